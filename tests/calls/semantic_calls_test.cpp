// kelvora-call on the extraction request and the plain-prompt call: each case a
// fresh process (its own registry) against a fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/http_fake.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora {
namespace {

using testing::FakeHttpService;
using testing::FakeReply;

// Builds a chat-completions response with one finished choice and a fixed usage of 11 prompt and 7
// completion tokens, which the usage sums below rely on.
std::string chat_reply(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}}
      .dump();
}

// Runs kelvora-call in a private folder with the back-end variables removed, so a case sees only
// the settings it adds to env before call().
struct Child {
  testing::TempTree tree;
  std::map<std::string, std::optional<std::string>> env;
  Child() {
    for (const std::string& name : semantic::backend_detection_env_vars()) env[name] = std::nullopt;
    for (const char* name : {"KELVORA_MAX_RETRIES", "KELVORA_API_TIMEOUT", "KELVORA_MAX_OUTPUT_TOKENS",
                             "KELVORA_LLM_TEMPERATURE", "KELVORA_DISABLE_THINKING"})
      env[name] = std::nullopt;
    // HOME points into the temporary tree, so the user's own providers file is not read; a case
    // may put one under home/.kelvora.
    env["HOME"] = tree.mkdir("home");
  }
  support::ProcessResult call(const std::string& function, const Json& args) {
    support::ProcessOptions opts;
    opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", function, tree.write("args.json", args.dump())};
    opts.env = env;
    opts.cwd = tree.root();
    opts.timeout_seconds = 60;
    return support::run_process(opts);
  }
};

TEST(SemanticCalls, ExtractFilesDirectPerBackEndSetting) {
  const std::string fragment =
      R"({"nodes": [{"id": "notes_alpha", "label": "alpha", "file_type": "document", "source_file": "notes.md"}], "edges": []})";
  struct Case {
    std::string label;
    std::string backend;
    std::vector<std::pair<std::string, std::string>> env;  // "{url}" stands for the fake's address
    std::string providers;                                 // global providers file, "" for none
    std::string target;
    std::string model;
  };
  // The rows reach the fake by three routes: a base URL variable, a base URL in the providers
  // file, and a URL with a user name and password. The model passed is null, so the last column is
  // each back end's default.
  const Case cases[] = {
      {"openai", "openai", {{"OPENAI_BASE_URL", "{url}/v1"}, {"OPENAI_API_KEY", "k"}}, "", "/v1/chat/completions",
       "gpt-4.1-mini"},
      {"custom provider", "mine", {{"MINE_KEY", "k"}},
       R"({"mine": {"base_url": "{url}/p", "default_model": "m7", "env_key": "MINE_KEY"}})", "/p/chat/completions",
       "m7"},
      {"local server with a user part", "ollama", {{"OLLAMA_BASE_URL", "http://u:s3cret@{url_host}/v1"}}, "",
       "/v1/chat/completions", "qwen2.5-coder:7b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHttpService fake({FakeReply::json(chat_reply(fragment))});
    // Puts the fake's address into a row's text, which cannot be done in the table because the
    // port is known only once the service exists. {url} does not match inside {url_host}, since
    // its closing brace must follow directly.
    const auto fill = [&](std::string text) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{url}", fake.url()},
                                        {"{url_host}", "127.0.0.1:" + std::to_string(fake.port())}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
      }
      return text;
    };
    Child child;
    for (const auto& [name, value] : c.env) child.env[name] = fill(value);
    if (!c.providers.empty()) child.tree.write("home/.kelvora/providers.json", fill(c.providers));
    const std::string notes = child.tree.write("notes.md", "# Notes\n\nalpha then beta\n");
    // Characters 0 up to but not including 8 are the heading's seven characters and one line
    // break. The request must show them followed by a second line break and a <, so the slice
    // stops before alpha while the plain path beside it sends the whole text.
    const Json slice{{"path", notes}, {"start", 0}, {"end", 8}, {"index", 0}, {"total", 2}};
    const support::ProcessResult r = child.call(
        "extract_files_direct",
        Json{{"files", Json::array({notes, slice})}, {"backend", c.backend}, {"model", nullptr},
             {"root", child.tree.root()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json result = support::parse_json(r.out);
    EXPECT_EQ(result["nodes"][0]["id"], "notes_alpha");
    EXPECT_EQ(result["model"], c.model);
    EXPECT_EQ(fake.last().target, c.target);
    const std::string user = support::parse_json(fake.last().body)["messages"][1]["content"];
    EXPECT_NE(user.find("# Notes\n\nalpha then beta"), std::string::npos);
    EXPECT_NE(user.find("# Notes\n\n<"), std::string::npos) << user;  // the slice's eight characters
    // The password in the base URL must appear in neither output stream.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  }
}

TEST(SemanticCalls, PlainPromptCallReturnsAGivenUsageCounter) {
  FakeHttpService fake({FakeReply::json(chat_reply("1. yes"))});
  Child child;
  child.env["DEEPSEEK_BASE_URL"] = fake.url();
  child.env["DEEPSEEK_API_KEY"] = "dk";
  const support::ProcessResult with_usage = child.call(
      "_call_llm", Json{{"prompt", "Same?"}, {"backend", "deepseek"}, {"max_tokens", 30}, {"usage", {{"input", 1}}}});
  ASSERT_EQ(with_usage.exit_code, 0) << with_usage.err;
  // The given counter is added to: 1 + 11 input tokens make 12, and output, absent at first,
  // becomes 7.
  EXPECT_EQ(support::parse_json(with_usage.out),
            (Json{{"result", "1. yes"}, {"usage", {{"input", 12}, {"output", 7}}}}));
  // max_tokens travels under the field name max_completion_tokens.
  EXPECT_EQ(support::parse_json(fake.last().body)["max_completion_tokens"], 30);

  const support::ProcessResult bare = child.call("_call_llm", Json{{"prompt", "Same?"}, {"backend", "deepseek"}});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  // With no usage argument the result is the bare text, not an object with result and usage.
  EXPECT_EQ(support::parse_json(bare.out), "1. yes");

  // The cleared environment leaves openai without a key, so the call ends with status 1 and names
  // the variable to set.
  const support::ProcessResult keyless = child.call("_call_llm", Json{{"prompt", "p"}, {"backend", "openai"}});
  EXPECT_EQ(keyless.exit_code, 1);
  EXPECT_NE(keyless.err.find("No API key for backend 'openai'. Set OPENAI_API_KEY."), std::string::npos) << keyless.err;
}

}  // namespace
}  // namespace kelvora
