/*
 * Keeps the table of model back ends and answers questions about it: which keys, model, price and
 * endpoint belong to a name, and which back end the environment points to. Built-in entries and
 * accepted custom providers are merged into one JSON registry on the first call of BACKENDS() and
 * kept after that, guarded by a mutex. Base URLs and default models are therefore fixed at that
 * moment, while API keys, model override variables and limits are read again on each call. Token,
 * time-out and retry settings fall back to the caller's value when unset or unusable.
 */
#include "kelvora/semantic/backends.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "kelvora/foundation/security.hpp"
#include "kelvora/foundation/url.hpp"
#include "kelvora/semantic/http.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

// Public endpoints used when a back end's base-URL variable is unset.
constexpr std::string_view ANTHROPIC_PUBLIC_URL = "https://api.anthropic.com";
constexpr std::string_view KIMI_PUBLIC_URL = "https://api.moonshot.ai/v1";
constexpr std::string_view GEMINI_PUBLIC_URL = "https://generativelanguage.googleapis.com/v1beta/openai/";
constexpr std::string_view OPENAI_PUBLIC_URL = "https://api.openai.com/v1";
constexpr std::string_view DEEPSEEK_PUBLIC_URL = "https://api.deepseek.com";

// Instance-metadata services of the big clouds, by name and by their fixed addresses.
constexpr std::array<std::string_view, 8> METADATA_HOSTS{
    "metadata.google.internal", "metadata.goog",          "metadata",        "instance-data",
    "instance-data.ec2.internal", "metadata.azure.com", "100.100.100.200", "fd00:ec2::254"};

// Guards the built-in names: custom providers may not take one, and detect_backend skips them in
// its last pass. A back end added to builtin_entries must be added here too, or a providers file
// could replace it.
constexpr std::array<std::string_view, 9> BUILTIN_NAMES{"claude", "kimi",  "ollama",  "gemini",    "openai",
                                                        "deepseek", "azure", "bedrock", "claude-cli"};

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string env_or(const char* name, std::string_view fallback) {
  const std::optional<std::string> value = env_raw(name);
  return value ? *value : std::string(fallback);
}

std::string trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || support::starts_with(host, "127.");
}

// Prices are per million tokens, the unit estimate_cost divides by.
Json pricing(double in, double out) { return Json{{"input", in}, {"output", out}}; }

// One built-in entry; the key is one variable name or a list of them, null for none.
Json builtin(std::optional<std::string> base_url, std::string default_model, Json key, const char* model_env_key,
             double price_in, double price_out, Json temperature, bool vision) {
  Json e = Json::object();
  if (base_url) e["base_url"] = std::move(*base_url);
  e["default_model"] = std::move(default_model);
  // A list goes to env_keys and a single name to env_key; backend_env_keys reads the first before
  // the second.
  if (key.is_array()) e["env_keys"] = std::move(key);
  if (key.is_string()) e["env_key"] = std::move(key);
  if (model_env_key) e["model_env_key"] = model_env_key;
  e["pricing"] = pricing(price_in, price_out);
  // A null stays in the entry, and entry_temperature turns it into no temperature, whereas a
  // missing field would read as 0.
  e["temperature"] = std::move(temperature);
  e["max_tokens"] = DEFAULT_MAX_TOKENS;
  e["vision"] = vision;
  return e;
}

Json builtin_entries() {
  std::string azure_model = "gpt-4o";
  // Sets only the entry's default_model, and takes the deployment name even when it is empty.
  // default_model_for_backend still puts a non-empty KELVORA_AZURE_MODEL ahead of it at call time.
  if (auto v = env_raw("AZURE_OPENAI_DEPLOYMENT")) {
    azure_model = *v;
  } else if (auto m = env_raw("KELVORA_AZURE_MODEL")) {
    azure_model = *m;
  }
  Json b = Json::object();
  b["claude"] = builtin(env_or("ANTHROPIC_BASE_URL", ANTHROPIC_PUBLIC_URL), env_or("ANTHROPIC_MODEL", "claude-sonnet-4-6"),
                        "ANTHROPIC_API_KEY", nullptr, 3.0, 15.0, 0, true);
  // The null after the prices makes entry_temperature return nothing for this back end.
  b["kimi"] = builtin(env_or("KIMI_BASE_URL", KIMI_PUBLIC_URL), "kimi-k2.6", "MOONSHOT_API_KEY", nullptr, 0.74, 4.66,
                      nullptr, true);
  b["ollama"] = builtin(detail::resolve_ollama_base_url(DEFAULT_OLLAMA_BASE_URL),
                        env_or("OLLAMA_MODEL", "qwen2.5-coder:7b"), "OLLAMA_API_KEY", nullptr, 0.0, 0.0, 0,
                        env_raw("KELVORA_OLLAMA_VISION") == std::optional<std::string>("1"));
  Json gemini = builtin(env_or("GEMINI_BASE_URL", GEMINI_PUBLIC_URL), "gemini-3-flash-preview",
                        Json::array({"GEMINI_API_KEY", "GOOGLE_API_KEY"}), "KELVORA_GEMINI_MODEL", 0.5, 3.0, 0, true);
  // This entry names its limit max_completion_tokens, so the field that builtin wrote must go, or
  // the entry would hold both.
  gemini.erase("max_tokens");
  gemini["max_completion_tokens"] = DEFAULT_MAX_TOKENS;
  gemini["reasoning_effort"] = "low";
  b["gemini"] = std::move(gemini);
  b["openai"] = builtin(env_or("OPENAI_BASE_URL", OPENAI_PUBLIC_URL), env_or("OPENAI_MODEL", "gpt-4.1-mini"),
                        "OPENAI_API_KEY", "KELVORA_OPENAI_MODEL", 0.4, 1.6, 0, true);
  b["deepseek"] = builtin(env_or("DEEPSEEK_BASE_URL", DEEPSEEK_PUBLIC_URL), "deepseek-v4-flash", "DEEPSEEK_API_KEY",
                          "KELVORA_DEEPSEEK_MODEL", 0.44, 1.32, 0, false);
  b["azure"] = builtin(std::nullopt, azure_model, "AZURE_OPENAI_API_KEY", "KELVORA_AZURE_MODEL", 2.5, 10.0, 0, false);
  b["bedrock"] = builtin(std::nullopt, "anthropic.claude-3-5-sonnet-20241022-v2:0", nullptr, "KELVORA_BEDROCK_MODEL",
                         3.0, 15.0, 0, true);
  b["claude-cli"] = builtin(std::nullopt, "claude-code-plan", nullptr, nullptr, 0.0, 0.0, 0, true);
  return b;
}

Json build_registry() {
  Json registry = builtin_entries();
  Json custom = detail::load_custom_providers();
  // Cannot overwrite a built-in entry, because load_custom_providers has already refused those
  // names.
  for (auto& [name, entry] : custom.items()) registry[name] = std::move(entry);
  return registry;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<const Json>& registry_slot() {
  static std::unique_ptr<const Json> slot;
  return slot;
}

// Throws for an unknown name, so functions that go through it need a name is_backend accepts.
const Json& entry_of(std::string_view name) {
  const Json& registry = BACKENDS();
  const auto it = registry.find(std::string(name));
  if (it == registry.end()) throw ValueError("Unknown backend '" + std::string(name) + "'");
  return *it;
}

std::string text_field(const Json& entry, const char* field) {
  const auto it = entry.find(field);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool host_resolves_link_local(const std::string& host) {
  if (host.empty()) return false;
  std::vector<foundation::detail::ResolvedAddress> answers;
  try {
    answers = foundation::detail::system_resolve(host, std::nullopt);
  } catch (const std::exception&) {
    return false;
  }
  // One link-local answer among several is enough for a yes.
  for (const auto& answer : answers) {
    const auto ip = foundation::detail::parse_ip(answer.address);
    if (!ip) continue;
    if (ip->v4 && ip->bytes[0] == 169 && ip->bytes[1] == 254) return true;
    // This is fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xbf match
    // and 0xc0 does not.
    if (!ip->v4 && ip->bytes[0] == 0xfe && (ip->bytes[1] & 0xc0) == 0x80) return true;
  }
  return false;
}

bool executable_on_path(const std::string& name) {
  const std::optional<std::string> path = env_raw("PATH");
  if (!path) return false;
  for (const std::string& dir : support::split(*path, ":")) {
    // An empty PATH element means the current directory by Unix convention.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // The regular-file test is needed because a directory may carry the execute bit too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Built under the lock, so threads that arrive together see one build. The mutex is not recursive:
// nothing that build_registry calls may call BACKENDS(), or it would block on itself. If the build
// throws, the slot stays empty and the next call tries again. The reference stays valid until the
// registry is replaced.
const Json& BACKENDS() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& slot = registry_slot();
  if (!slot) slot = std::make_unique<const Json>(build_registry());
  return *slot;
}

bool is_backend(std::string_view name) { return BACKENDS().contains(std::string(name)); }

// The first non-empty variable in list order wins: for gemini GEMINI_API_KEY comes before
// GOOGLE_API_KEY. An empty result means no key; an unknown name throws.
std::string get_backend_api_key(std::string_view name) {
  for (const std::string& key : detail::backend_env_keys(name)) {
    if (auto value = env_raw(key.c_str()); value && !value->empty()) return *value;
  }
  return "";
}

std::string format_backend_env_keys(std::string_view name) {
  const std::vector<std::string> keys = detail::backend_env_keys(name);
  return keys.empty() ? "AWS_PROFILE or AWS_REGION" : support::join(keys, " or ");
}

std::string default_model_for_backend(std::string_view name) {
  const Json& entry = entry_of(name);
  const std::string variable = text_field(entry, "model_env_key");
  if (!variable.empty()) {
    if (auto value = env_raw(variable.c_str()); value && !value->empty()) return *value;
  }
  return text_field(entry, "default_model");
}

// For claude at 3.0 in and 15.0 out, 200,000 input and 10,000 output tokens give (600,000 +
// 150,000) / 1,000,000 = 0.75. An unknown name or a missing price costs 0, with no throw.
double estimate_cost(std::string_view name, long long input_tokens, long long output_tokens) {
  const Json& registry = BACKENDS();
  const auto it = registry.find(std::string(name));
  if (it == registry.end()) return 0.0;
  double in = 0.0, out = 0.0;
  if (const auto p = it->find("pricing"); p != it->end() && p->is_object()) {
    if (const auto i = p->find("input"); i != p->end() && i->is_number()) in = i->get<double>();
    if (const auto o = p->find("output"); o != p->end() && o->is_number()) out = o->get<double>();
  }
  return (static_cast<double>(input_tokens) * in + static_cast<double>(output_tokens) * out) / 1'000'000.0;
}

std::vector<std::string> backend_detection_env_vars() {
  std::vector<std::string> out;
  const auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const auto& [name, entry] : BACKENDS().items()) {
    for (const std::string& key : detail::backend_env_keys(name)) add(key);
  }
  // detect_backend reads these as well, though no built-in entry lists them as keys. A new
  // variable used there belongs here too.
  for (const char* name :
       {"AZURE_OPENAI_ENDPOINT", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "OLLAMA_BASE_URL", "OLLAMA_HOST"})
    add(name);
  return out;
}

// The order is the priority: hosted keys first, then azure, bedrock, Ollama and last custom
// providers. claude-cli is never chosen here.
std::optional<std::string> detect_backend() {
  for (const char* name : {"gemini", "kimi", "claude", "openai", "deepseek"}) {
    if (!get_backend_api_key(name).empty()) return std::string(name);
  }
  // A key alone does not pick azure, since its entry holds no base_url to fall back on.
  if (!get_backend_api_key("azure").empty() && !env_or("AZURE_OPENAI_ENDPOINT", "").empty()) return "azure";
  // Setting a region is enough to choose bedrock; whether credentials exist is not looked at here.
  for (const char* name : {"AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (!env_or(name, "").empty()) return "bedrock";
  }
  // The empty default makes an unconfigured Ollama come back as "" instead of the local address,
  // so the search goes on.
  const std::string local = detail::resolve_ollama_base_url("");
  if (!local.empty()) {
    // May throw ValueError, which ends detection instead of moving on to the custom providers.
    detail::validate_ollama_base_url(local);
    return "ollama";
  }
  for (const auto& [name, entry] : BACKENDS().items()) {
    if (std::find(BUILTIN_NAMES.begin(), BUILTIN_NAMES.end(), name) != BUILTIN_NAMES.end()) continue;
    if (!get_backend_api_key(name).empty()) return name;
  }
  return std::nullopt;
}

// Only a URL that cannot be parsed or has another scheme is refused. Plain http to a remote host
// passes with a warning, so true does not mean encrypted.
bool provider_base_url_ok(std::string_view base_url, std::string_view name) {
  foundation::SplitUrl url;
  foundation::HostInfo host;
  try {
    url = foundation::split_url(base_url);
    host = foundation::host_info(url.netloc);
  } catch (const std::exception&) {
    support::diag_warning("provider '" + std::string(name) + "' has an unparseable base_url; ignoring.");
    return false;
  }
  if (url.scheme != "http" && url.scheme != "https") {
    support::diag_warning("provider '" + std::string(name) + "' base_url scheme '" + url.scheme +
                          "' is not http/https; ignoring.");
    return false;
  }
  const std::string hostname = support::ascii_lower(host.hostname.value_or(""));
  if (url.scheme == "http" && !is_loopback_host(hostname)) {
    support::diag_warning("provider '" + std::string(name) + "' sends your corpus to '" + hostname +
                          "' over plaintext http. Use https unless this is a trusted local endpoint.");
  }
  return true;
}

namespace detail {

// OLLAMA_BASE_URL is returned untouched, with no scheme, port or /v1 added. OLLAMA_HOST is
// completed in steps: "11500" gains localhost, then the http scheme, then /v1, while a bare host
// name also gains port 11434.
std::string resolve_ollama_base_url(std::string_view default_url) {
  if (auto base = env_raw("OLLAMA_BASE_URL")) return *base;
  std::string value = trim_ascii(env_or("OLLAMA_HOST", ""));
  if (value.empty()) return std::string(default_url);
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (all_digits(value)) {
    value = "localhost:" + value;
  } else if (value.front() == ':' && all_digits(std::string_view(value).substr(1))) {
    value = "localhost" + value;
  }
  if (!support::starts_with(value, "http://") && !support::starts_with(value, "https://")) value = "http://" + value;
  try {
    foundation::SplitUrl url = foundation::split_url(value);
    const foundation::HostInfo host = foundation::host_info(url.netloc);
    const std::optional<int> port = foundation::url_port(host);
    if (host.hostname && !host.hostname->empty() && !port) {
      const auto at = url.netloc.rfind('@');
      std::string netloc = at == std::string::npos ? std::string() : url.netloc.substr(0, at + 1);
      const std::string& name = *host.hostname;
      // A name with a colon is an IPv6 address and needs its brackets back, or the port could not
      // be told apart: ::1 becomes [::1]:11434.
      netloc += name.find(':') != std::string::npos ? "[" + name + "]" : name;
      netloc += ":11434";
      url.netloc = netloc;
      value = foundation::unsplit_url(url);
    }
  } catch (const std::exception&) {
    // the splitter refused it (a bad port, say): the value goes on as it is
  }
  while (!value.empty() && value.back() == '/') value.pop_back();
  // Trailing slashes are gone by now, so "/v1/" is recognised and not doubled.
  if (!support::ends_with(value, "/v1")) value += "/v1";
  return value;
}

std::string custom_providers_path(bool global) {
  if (!global) return ".kelvora/providers.json";
  const std::string home = env_or("HOME", "");
  return (home.empty() ? std::string(".") : home) + "/.kelvora/providers.json";
}

// Reads the project file first, if allowed, then the one under HOME; for a name in both, the first
// accepted entry stays.
Json load_custom_providers() {
  Json providers = Json::object();
  const std::string lowered = support::ascii_lower(trim_ascii(env_or("KELVORA_ALLOW_LOCAL_PROVIDERS", "")));
  const bool allow_local = lowered == "1" || lowered == "true" || lowered == "yes";
  const std::string project = custom_providers_path(false);
  struct stat st {};
  const bool project_exists = ::stat(project.c_str(), &st) == 0;
  if (project_exists && !allow_local) {
    support::diag_warning("ignoring project-local " + project +
                          " (custom providers control where your corpus and API key are sent). "
                          "Set KELVORA_ALLOW_LOCAL_PROVIDERS=1 to load it.");
  }
  std::vector<std::string> files;
  if (allow_local) files.push_back(project);
  files.push_back(custom_providers_path(true));
  for (const std::string& file : files) {
    if (::stat(file.c_str(), &st) != 0) continue;
    try {
      const Json data = support::parse_json(support::read_file_bytes(file));
      if (!data.is_object()) continue;
      for (const auto& [name, entry] : data.items()) {
        if (!entry.is_object()) continue;
        if (std::find(BUILTIN_NAMES.begin(), BUILTIN_NAMES.end(), name) != BUILTIN_NAMES.end()) continue;
        if (providers.contains(name)) continue;
        const auto base = entry.find("base_url");
        const std::string base_url = base != entry.end() && base->is_string() ? base->get<std::string>() : "";
        // A refused entry does not reserve its name, so the later file may still supply it.
        if (!provider_base_url_ok(base_url, name)) continue;
        Json taken = entry;
        if (!taken.contains("pricing")) taken["pricing"] = pricing(0.0, 0.0);
        providers[name] = std::move(taken);
      }
    } catch (const std::exception&) {
      // an unreadable or broken file adds nothing more; what it gave stays
    }
  }
  return providers;
}

// Unset gives nothing, blank gives an empty string. The number parsers refuse the empty string, so
// both end at the fallback.
std::optional<std::string> env_setting(const char* name) {
  const std::optional<std::string> value = env_raw(name);
  if (!value) return std::nullopt;
  return trim_ascii(*value);
}

std::optional<long long> parse_decimal_integer(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits at most stay below the long long limit of about 9.2e18, so the loop cannot
  // overflow. Leading zeros count towards the 18.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Checks the whole text by hand first, because strtod alone would also take "inf", "nan", hex or a
// number with trailing text. ".5", "5." and "1e3" pass; "." and "1e" do not.
std::optional<double> parse_decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  // "1e999" is well formed but overflows to infinity, so it is refused here.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Zero and negative limits are treated like unreadable text and give the fallback.
long long resolve_max_tokens(long long fallback) {
  const auto text = env_setting("KELVORA_MAX_OUTPUT_TOKENS");
  if (!text) return fallback;
  const auto value = parse_decimal_integer(*text);
  return value && *value > 0 ? *value : fallback;
}

bool model_requires_default_temperature(std::string_view model) {
  std::string name = support::ascii_lower(model);
  // Looks only at the part after the last slash, so "openai/gpt-5-mini" is judged as "gpt-5-mini".
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (support::starts_with(name, "gpt-5")) return true;
  for (std::string_view family : {"o1", "o3", "o4"}) {
    // The hyphen keeps the match to whole family names: "o1" and "o1-mini" match, "o10" does not.
    if (name == family || support::starts_with(name, std::string(family) + "-")) return true;
  }
  return false;
}

// No value means the request should carry no temperature. The variable comes first, so a number
// set there is used even for a model that otherwise gets none; text that is neither a number nor a
// keyword is reported and then ignored.
std::optional<double> resolve_temperature(std::optional<double> fallback, std::string_view model) {
  if (const auto text = env_setting("KELVORA_LLM_TEMPERATURE"); text && !text->empty()) {
    const std::string lowered = support::ascii_lower(*text);
    if (lowered == "none" || lowered == "omit" || lowered == "default") return std::nullopt;
    if (const auto value = parse_decimal_number(*text)) return value;
    support::diag("KELVORA_LLM_TEMPERATURE='" + *text +
                  "' is not a number or 'none'; falling back to the backend default.");
  }
  if (model_requires_default_temperature(model)) return std::nullopt;
  return fallback;
}

// The temperature key is absent, not null, when resolve_temperature gives nothing.
Json bedrock_inference_config(long long max_tokens, std::string_view model) {
  Json config = Json{{"maxTokens", max_tokens}};
  if (const auto temperature = resolve_temperature(0.0, model)) config["temperature"] = *temperature;
  return config;
}

double resolve_api_timeout(double fallback) {
  const auto text = env_setting("KELVORA_API_TIMEOUT");
  if (!text) return fallback;
  const auto value = parse_decimal_number(*text);
  return value && *value > 0 ? *value : fallback;
}

// Zero is accepted here, unlike in resolve_max_tokens; a negative number gives the fallback.
long long resolve_max_retries(long long fallback) {
  const auto text = env_setting("KELVORA_MAX_RETRIES");
  if (!text) return fallback;
  const auto value = parse_decimal_integer(*text);
  return value && *value >= 0 ? *value : fallback;
}

long long resolve_max_retry_depth(long long fallback) {
  const auto text = env_setting("KELVORA_MAX_RETRY_DEPTH");
  if (!text) return fallback;
  const auto value = parse_decimal_integer(*text);
  return value && *value >= 0 ? *value : fallback;
}

bool thinking_disabled_via_env() {
  const std::string lowered = support::ascii_lower(env_setting("KELVORA_DISABLE_THINKING").value_or(""));
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

std::vector<std::string> backend_env_keys(std::string_view name) {
  const Json& entry = entry_of(name);
  std::vector<std::string> keys;
  // A non-empty list hides env_key completely. Custom entries come from JSON that a user wrote, so
  // list elements that are not strings are skipped.
  if (const auto list = entry.find("env_keys"); list != entry.end() && list->is_array() && !list->empty()) {
    for (const Json& key : *list) {
      if (key.is_string()) keys.push_back(key.get<std::string>());
    }
    return keys;
  }
  const std::string single = text_field(entry, "env_key");
  if (!single.empty()) keys.push_back(single);
  return keys;
}

std::string backend_pkg_hint(std::string_view library, std::string_view feature) {
  return std::string(library) + " is required for this backend but is not installed. Install kelvora with its '" +
         std::string(feature) + "' feature (a build that includes the " + std::string(library) + " client).";
}

bool ollama_host_is_link_local_or_metadata(std::string_view host) {
  const std::string h = support::ascii_lower(host);
  // Exact names and literal addresses are tested first, so they are matched without a lookup; only
  // other hosts reach the resolver.
  if (std::find(METADATA_HOSTS.begin(), METADATA_HOSTS.end(), h) != METADATA_HOSTS.end()) return true;
  if (h == "0.0.0.0" || h == "::" || h == "[::]" || support::starts_with(h, "169.254.")) return true;
  return host_resolves_link_local(h);
}

// Throws only for a link-local or metadata host. An unparseable URL, an odd scheme or a remote
// host gets a warning and the call returns normally.
void validate_ollama_base_url(std::string_view base_url) {
  foundation::SplitUrl url;
  foundation::HostInfo host;
  try {
    url = foundation::split_url(base_url);
    host = foundation::host_info(url.netloc);
  } catch (const std::exception&) {
    support::diag_warning("OLLAMA_BASE_URL='" + redact_url(base_url) + "' is not a parseable URL.");
    return;
  }
  if (url.scheme != "http" && url.scheme != "https") {
    support::diag_warning("OLLAMA_BASE_URL has unexpected scheme '" + url.scheme + "'; expected http or https.");
    return;
  }
  const std::string hostname = support::ascii_lower(host.hostname.value_or(""));
  if (ollama_host_is_link_local_or_metadata(hostname)) {
    throw ValueError("OLLAMA_BASE_URL points at a link-local/metadata address ('" + hostname +
                     "'); refusing to send the corpus there. Set it to a real Ollama host.");
  }
  if (!is_loopback_host(hostname)) {
    support::diag_warning("OLLAMA_BASE_URL points to non-loopback host '" + hostname + "'" +
                          (url.scheme == "http" ? " (UNENCRYPTED)" : "") +
                          ". Your full corpus will be sent to that endpoint. Set OLLAMA_BASE_URL=" +
                          std::string(DEFAULT_OLLAMA_BASE_URL) + " to keep extraction local.");
  }
}

bool claude_cli_available() { return executable_on_path("claude"); }

// Three cases: a missing field gives 0.0, a number gives itself, and null or another type gives
// none.
std::optional<double> entry_temperature(const Json& entry) {
  const auto it = entry.find("temperature");
  if (it == entry.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}

// Builds the new registry from the current environment and then frees the old one, so references
// taken from BACKENDS() earlier must not be used afterwards.
void reload_backends_for_tests() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry_slot() = std::make_unique<const Json>(build_registry());
}

}  // namespace detail

}  // namespace kelvora::semantic
