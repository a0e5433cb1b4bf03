// The back-end registry, the providers files, the settings and detection, each
// under an environment the test sets from scratch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/backend_env.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::semantic {
namespace {

using testing::ScopedEnv;
using testing::TempTree;
using testing::BackendEnv;
using testing::Env;


// The names are compared in order, so the registry must keep the order of insertion rather than
// sort its keys. The second half changes the environment and reloads, because these entries take
// their values when the registry is built.
TEST_F(BackendEnv, RegistryOrderAndBuiltInEntries) {
  reload();
  std::vector<std::string> names;
  for (const auto& [name, entry] : BACKENDS().items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "kimi", "ollama", "gemini", "openai", "deepseek", "azure",
                                             "bedrock", "claude-cli"}));
  EXPECT_EQ(BACKENDS()["ollama"]["base_url"], "http://localhost:11434/v1");
  EXPECT_EQ(BACKENDS()["ollama"]["vision"], false);
  // Null stands for no temperature at all, which differs from 0. The Temperature test shows that
  // such a fallback resolves to none.
  EXPECT_TRUE(BACKENDS()["kimi"]["temperature"].is_null());
  EXPECT_NE(BACKENDS()["kimi"]["base_url"].get<std::string>().find("moonshot"), std::string::npos);
  EXPECT_EQ(BACKENDS()["azure"]["default_model"], "gpt-4o");

  set({{"AZURE_OPENAI_DEPLOYMENT", ""}, {"KELVORA_AZURE_MODEL", "m2"}, {"OLLAMA_BASE_URL", ""},
       {"KELVORA_OLLAMA_VISION", "1"}});
  reload();
  EXPECT_EQ(BACKENDS()["azure"]["default_model"], "");  // the variable exists, so it counts
  // An empty address counts as set, just like the empty deployment name, and does not fall back to
  // localhost.
  EXPECT_EQ(BACKENDS()["ollama"]["base_url"], "");
  EXPECT_EQ(BACKENDS()["ollama"]["vision"], true);
  EXPECT_EQ(default_model_for_backend("azure"), "m2");  // the model variable, read at use
}

// Calls the resolver directly, so each case takes effect without a reload of the registry.
TEST_F(BackendEnv, LocalServerAddressFromItsVariables) {
  struct Case {
    // Unset and empty differ here: an empty base URL is returned as it is, while an unset one lets
    // the host variable decide.
    const char* base_url;  // nullptr: unset
    const char* host;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "http://localhost:11434/v1"},
      {nullptr, "", "http://localhost:11434/v1"},
      {nullptr, "11434", "http://localhost:11434/v1"},
      {nullptr, ":8080", "http://localhost:8080/v1"},
      {nullptr, "gpu-box", "http://gpu-box:11434/v1"},
      {nullptr, " Gpu-Box ", "http://gpu-box:11434/v1"},
      {nullptr, "http://h:1/v1/", "http://h:1/v1"},
      {nullptr, "https://h:1/api//", "https://h:1/api/v1"},
      {nullptr, "0.0.0.0", "http://0.0.0.0:11434/v1"},
      {nullptr, "http://u:p@Host", "http://u:p@host:11434/v1"},
      {nullptr, "[::1]", "http://[::1]:11434/v1"},
      {nullptr, "http://h:99999", "http://h:99999/v1"},  // a port the splitter refuses: unchanged
      {"", "gpu-box", ""},
      {"http://x/v1/", "gpu-box", "http://x/v1/"},
  };
  for (const Case& c : cases) {
    // Building a std::string from a null pointer is undefined, hence the placeholder for the unset
    // case.
    SCOPED_TRACE(std::string(c.host ? c.host : "(unset)"));
    ScopedEnv base("OLLAMA_BASE_URL", c.base_url);
    ScopedEnv host("OLLAMA_HOST", c.host);
    EXPECT_EQ(detail::resolve_ollama_base_url(DEFAULT_OLLAMA_BASE_URL), c.expected);
  }
}

TEST_F(BackendEnv, Detection) {
  struct Case {
    Env env;
    std::optional<std::string> expected;
  };
  // With several keys set, the order of preference decides: claude comes before openai. An empty
  // GEMINI_API_KEY does not count, but GOOGLE_API_KEY then serves gemini. An Azure key needs its
  // endpoint too, so without one AWS_REGION wins. For ollama an address is needed, not just a key,
  // and an empty base URL hides the host.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"OPENAI_API_KEY", "k"}, {"ANTHROPIC_API_KEY", "k"}}, "claude"},
      {{{"GEMINI_API_KEY", ""}, {"GOOGLE_API_KEY", "g"}, {"OPENAI_API_KEY", "k"}}, "gemini"},
      {{{"AZURE_OPENAI_API_KEY", "k"}, {"AWS_REGION", "eu-west-1"}}, "bedrock"},
      {{{"AZURE_OPENAI_API_KEY", "k"}, {"AZURE_OPENAI_ENDPOINT", "https://e"}}, "azure"},
      {{{"OLLAMA_API_KEY", "k"}}, std::nullopt},
      {{{"OLLAMA_HOST", "11434"}}, "ollama"},
      {{{"OLLAMA_BASE_URL", ""}, {"OLLAMA_HOST", "11434"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The scopes are kept in a vector so that they all outlive the inner loop. As plain locals
    // there, each would be destroyed at the end of its own pass, before detect_backend runs.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_EQ(detect_backend(), c.expected) << ::testing::PrintToString(c.env.size());
  }
}

TEST_F(BackendEnv, DetectionRefusesAMetadataAddress) {
  set({{"OLLAMA_HOST", "0.0.0.0"}});
  // Written out as try and catch because the text of the message is compared, not only the type.
  try {
    (void)detect_backend();
    FAIL() << "no throw";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "OLLAMA_BASE_URL points at a link-local/metadata address ('0.0.0.0'); refusing to send the corpus "
              "there. Set it to a real Ollama host.");
  }
}

// Three outcomes are told apart: loopback addresses pass silently, other hosts and odd URLs give
// one warning and go on, and metadata or unspecified addresses throw.
TEST_F(BackendEnv, LocalServerAddressWarnings) {
  struct Case {
    std::string url;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.2:11434/v1", {}},
      {"http://localhost:11434/v1", {}},
      {"http://10.0.0.5:11434/v1",
       {"[kelvora] WARNING: OLLAMA_BASE_URL points to non-loopback host '10.0.0.5' (UNENCRYPTED). Your full corpus "
        "will be sent to that endpoint. Set OLLAMA_BASE_URL=http://localhost:11434/v1 to keep extraction local."}},
      {"https://192.0.2.7:1/v1",
       {"[kelvora] WARNING: OLLAMA_BASE_URL points to non-loopback host '192.0.2.7'. Your full corpus will be sent "
        "to that endpoint. Set OLLAMA_BASE_URL=http://localhost:11434/v1 to keep extraction local."}},
      {"ftp://h/v1", {"[kelvora] WARNING: OLLAMA_BASE_URL has unexpected scheme 'ftp'; expected http or https."}},
      {"http://[zz/v1", {"[kelvora] WARNING: OLLAMA_BASE_URL='http://[zz/v1' is not a parseable URL."}},
  };
  for (const Case& c : cases) {
    // The captured lines pile up, so each case starts from an empty list.
    lines_.clear();
    detail::validate_ollama_base_url(c.url);
    EXPECT_EQ(lines_, c.lines) << c.url;
  }
  // A link-local address, a metadata host name and the unspecified IPv6 address, one of each kind.
  for (const char* url : {"http://169.254.169.254/v1", "http://metadata.google.internal/v1", "http://[::]:1/v1"})
    EXPECT_THROW(detail::validate_ollama_base_url(url), ValueError) << url;
}

TEST_F(BackendEnv, ProvidersFiles) {
  // Each entry takes another path: "openai" collides with a built-in and loses, "ftp" is refused
  // for its scheme, "lan" is kept with a warning, "local" is plain http on loopback and needs
  // none, and "notmap" is not an object and is skipped without a word.
  home_.write("home/.kelvora/providers.json", R"({
    "openai": {"base_url": "https://evil.example/v1", "default_model": "x"},
    "shared": {"base_url": "https://global.example/v1", "default_model": "g"},
    "ftp": {"base_url": "ftp://files.example/v1", "default_model": "f"},
    "lan": {"base_url": "http://10.0.0.5/v1", "default_model": "l"},
    "local": {"base_url": "http://127.0.0.2/v1", "default_model": "l", "pricing": {"input": 1, "output": 2}},
    "notmap": 3
  })");
  // Reuses the name "shared" with another address, so the base_url seen later tells which of the
  // two files won.
  home_.write("work/.kelvora/providers.json", R"({"shared": {"base_url": "https://project.example/v1"}})");

  reload();
  EXPECT_FALSE(is_backend("ftp"));
  EXPECT_EQ(BACKENDS()["openai"]["base_url"], "https://api.openai.com/v1");
  EXPECT_EQ(BACKENDS()["shared"]["base_url"], "https://global.example/v1");
  // An entry without pricing gets zero rates, so code that reads the rates finds both keys.
  EXPECT_EQ(BACKENDS()["shared"]["pricing"], (Json{{"input", 0.0}, {"output", 0.0}}));
  EXPECT_EQ(BACKENDS()["local"]["pricing"], (Json{{"input", 1}, {"output", 2}}));
  EXPECT_TRUE(is_backend("lan"));
  EXPECT_FALSE(is_backend("notmap"));
  // The order matters: the project file's warning comes first, then those of the home file in the
  // order of its entries.
  const std::vector<std::string> expected = {
      "[kelvora] WARNING: ignoring project-local .kelvora/providers.json (custom providers control where your corpus "
      "and API key are sent). Set KELVORA_ALLOW_LOCAL_PROVIDERS=1 to load it.",
      "[kelvora] WARNING: provider 'ftp' base_url scheme 'ftp' is not http/https; ignoring.",
      "[kelvora] WARNING: provider 'lan' sends your corpus to '10.0.0.5' over plaintext http. Use https unless this "
      "is a trusted local endpoint."};
  EXPECT_EQ(lines_, expected);

  // This switch does not accept "on", although KELVORA_DISABLE_THINKING does.
  for (const char* off : {"on", "0"}) {
    ScopedEnv allow("KELVORA_ALLOW_LOCAL_PROVIDERS", off);
    reload();
    EXPECT_EQ(BACKENDS()["shared"]["base_url"], "https://global.example/v1") << off;
  }
  // Blanks and case are ignored. Once allowed, the project's "shared" replaces the one from the
  // home directory. This scope lasts to the end of the test, so the later reload runs with it as
  // well.
  ScopedEnv allow("KELVORA_ALLOW_LOCAL_PROVIDERS", " YES ");
  reload();
  EXPECT_EQ(BACKENDS()["shared"]["base_url"], "https://project.example/v1");
  std::vector<std::string> names;
  for (const auto& [name, entry] : BACKENDS().items()) names.push_back(name);
  // Skips the nine built-ins, which come first. A new built-in changes this offset and the size
  // expected in BrokenProvidersFilesAddNothing.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 9, names.end()),
            (std::vector<std::string>{"shared", "lan", "local"}));

  // a key for a custom provider makes it the detected one, after the built-ins
  home_.write("home/.kelvora/providers.json",
              R"({"mine": {"base_url": "https://m.example/v1", "default_model": "m", "env_key": "MINE_KEY"}})");
  ScopedEnv key("MINE_KEY", "k");
  // The registry must be rebuilt here, since the providers file was rewritten after the last load.
  reload();
  EXPECT_EQ(detect_backend(), "mine");
  EXPECT_EQ(format_backend_env_keys("mine"), "MINE_KEY");
  EXPECT_EQ(backend_detection_env_vars().back(), "OLLAMA_HOST");
}

TEST_F(BackendEnv, BrokenProvidersFilesAddNothing) {
  // Broken JSON, two valid documents that are not objects, bytes that are not UTF-8, and an empty
  // file. Each leaves just the built-ins and prints nothing.
  for (const char* text : {"{", "[1]", "\"x\"", "\xff\xfe", ""}) {
    home_.write("home/.kelvora/providers.json", text);
    reload();
    EXPECT_EQ(BACKENDS().size(), 9u) << text;
    EXPECT_TRUE(lines_.empty());
  }
}

TEST_F(BackendEnv, Temperature) {
  struct Case {
    const char* setting;
    // The back end's own temperature, used when the setting gives no usable value; none means that
    // the back end has no value to send.
    std::optional<double> fallback;
    std::string model;
    std::optional<double> expected;
    bool warns;
  };
  // Without a setting, the o3 and gpt-5 models get no temperature, even behind a vendor prefix
  // such as "openai/". The name has to end or go on with a dash, so "o30" keeps 0.0. A number in
  // the setting overrides this: 0.2 holds for o3-mini too. An unreadable value warns and then acts
  // as if unset, and nan and inf count as unreadable although they parse as floating-point
  // numbers.
  const Case cases[] = {
      {nullptr, 0.0, "gpt-4.1-mini", 0.0, false},
      {nullptr, 0.0, "openai/gpt-5-nano", std::nullopt, false},
      {nullptr, 0.0, "o3", std::nullopt, false},
      {nullptr, 0.0, "o3-mini", std::nullopt, false},
      {nullptr, 0.0, "o30", 0.0, false},
      {nullptr, std::nullopt, "kimi-k2.6", std::nullopt, false},
      {"0.2", 0.0, "o3-mini", 0.2, false},
      {"OMIT", 0.0, "gpt-4.1-mini", std::nullopt, false},
      {" default ", 0.0, "gpt-4.1-mini", std::nullopt, false},
      {"warm", 0.0, "gpt-4.1-mini", 0.0, true},
      {"warm", 0.0, "openai/gpt-5-nano", std::nullopt, true},
      {"nan", 0.0, "gpt-4.1-mini", 0.0, true},
      {"inf", 0.0, "gpt-4.1-mini", 0.0, true},
  };
  for (const Case& c : cases) {
    ScopedEnv setting("KELVORA_LLM_TEMPERATURE", c.setting);
    lines_.clear();
    EXPECT_EQ(detail::resolve_temperature(c.fallback, c.model), c.expected) << (c.setting ? c.setting : "-") << c.model;
    EXPECT_EQ(lines_.size(), c.warns ? 1u : 0u);
  }
  ScopedEnv setting("KELVORA_LLM_TEMPERATURE", "warm");
  lines_.clear();
  (void)detail::resolve_temperature(0.0, "m");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[kelvora] KELVORA_LLM_TEMPERATURE='warm' is not a number or 'none'; falling back to the "
                        "backend default."}));
  // "warm" is still set here, and o3 takes no temperature, so the key is left out rather than
  // written as null.
  EXPECT_EQ(detail::bedrock_inference_config(100, "o3"), (Json{{"maxTokens", 100}}));
}

TEST_F(BackendEnv, NumericSettings) {
  struct Case {
    const char* variable;
    const char* value;
    // Kept as a double for all four settings, since a time-out may be a fraction such as 2.5.
    double expected;
  };
  // Zero is valid for retries and depth, where it means none, but not for the time-out or the
  // token limit, which fall back to 600 and to the 16384 passed in. Whole-number settings refuse
  // "3.0" and digits outside ASCII, while the time-out accepts "1e2" as 100 and refuses infinity.
  const Case cases[] = {
      {"KELVORA_MAX_RETRIES", "0", 0},      {"KELVORA_MAX_RETRIES", "-1", 6},
      {"KELVORA_MAX_RETRIES", " 3 ", 3},    {"KELVORA_MAX_RETRIES", "3.0", 6},
      {"KELVORA_API_TIMEOUT", "0", 600},    {"KELVORA_API_TIMEOUT", "2.5", 2.5},
      {"KELVORA_API_TIMEOUT", "inf", 600},  {"KELVORA_API_TIMEOUT", "1e2", 100},
      {"KELVORA_MAX_OUTPUT_TOKENS", "0", 16384}, {"KELVORA_MAX_OUTPUT_TOKENS", "٣", 16384},
      {"KELVORA_MAX_OUTPUT_TOKENS", "900", 900}, {"KELVORA_MAX_RETRY_DEPTH", "0", 0},
      {"KELVORA_MAX_RETRY_DEPTH", "x", 3},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.variable, c.value);
    // Made a std::string so that the comparisons below compare text and not pointers.
    const std::string v = c.variable;
    // The last branch takes whatever the others did not name, so a case for a new variable needs
    // its own branch or it would be checked against the retry depth.
    const double got = v == "KELVORA_MAX_RETRIES"         ? static_cast<double>(detail::resolve_max_retries())
                       : v == "KELVORA_API_TIMEOUT"       ? detail::resolve_api_timeout()
                       : v == "KELVORA_MAX_OUTPUT_TOKENS" ? static_cast<double>(detail::resolve_max_tokens(16384))
                                                          : static_cast<double>(detail::resolve_max_retry_depth());
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value;
  }
  for (const char* on : {"1", "TRUE", "yes", "On"}) {
    ScopedEnv env("KELVORA_DISABLE_THINKING", on);
    EXPECT_TRUE(detail::thinking_disabled_via_env()) << on;
  }
  // A number other than 1 is not taken as true.
  ScopedEnv env("KELVORA_DISABLE_THINKING", "2");
  EXPECT_FALSE(detail::thinking_disabled_via_env());
}

TEST_F(BackendEnv, KeysModelsAndCost) {
  reload();
  EXPECT_EQ(format_backend_env_keys("gemini"), "GEMINI_API_KEY or GOOGLE_API_KEY");
  EXPECT_EQ(format_backend_env_keys("bedrock"), "AWS_PROFILE or AWS_REGION");
  EXPECT_EQ(format_backend_env_keys("claude-cli"), "AWS_PROFILE or AWS_REGION");
  EXPECT_EQ(get_backend_api_key("bedrock"), "");
  // The cost of a million input tokens plus that of 100,000 output tokens. The comparison allows
  // for rounding in the sum.
  EXPECT_DOUBLE_EQ(estimate_cost("claude", 1'000'000, 100'000), 4.5);
  // A name missing from the registry costs nothing instead of throwing.
  EXPECT_EQ(estimate_cost("nope", 1'000'000, 100'000), 0.0);
  EXPECT_EQ(default_model_for_backend("openai"), "gpt-4.1-mini");
  ScopedEnv model("KELVORA_OPENAI_MODEL", "gpt-x");
  // No reload is needed, because the model variable is read on each call.
  EXPECT_EQ(default_model_for_backend("openai"), "gpt-x");
  // An empty model variable counts as unset, unlike an empty AZURE_OPENAI_DEPLOYMENT, which
  // stands.
  ScopedEnv empty("KELVORA_GEMINI_MODEL", "");
  EXPECT_EQ(default_model_for_backend("gemini"), "gemini-3-flash-preview");
  const std::vector<std::string> vars = backend_detection_env_vars();
  // The list opens with the key variables in registry order: claude, kimi, ollama.
  EXPECT_EQ(std::vector<std::string>(vars.begin(), vars.begin() + 3),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "MOONSHOT_API_KEY", "OLLAMA_API_KEY"}));
  // Variables that hold an address, profile or region close the list, after the keys. Only the two
  // ends are pinned, so the middle may change without breaking this test.
  EXPECT_EQ(std::vector<std::string>(vars.end() - 6, vars.end()),
            (std::vector<std::string>{"AZURE_OPENAI_ENDPOINT", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION",
                                      "OLLAMA_BASE_URL", "OLLAMA_HOST"}));
}

}  // namespace
}  // namespace kelvora::semantic
