/*
 * Sends one chunk of units to a model back end and returns its reply, with the reply's nodes
 * checked against the sources. Back end, key and model are settled first, so an unknown name or a
 * missing key is thrown before the units are read; the Azure endpoint is checked later, in its own
 * branch. The units are then parted into text and images, the text becomes the user message, and
 * one branch makes the request. Evidence binding comes last and gets the same text units and root
 * that built the message.
 */
#include "kelvora/semantic/extract.hpp"

#include <algorithm>
#include <filesystem>

#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/http.hpp"
#include "kelvora/semantic/llm.hpp"
#include "kelvora/semantic/request.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

// A field that is absent or not an integer, such as the text "8192" or the number 8192.0, gives
// the fallback.
long long entry_limit(const Json& entry, const char* field, long long fallback) {
  const auto it = entry.find(field);
  return it != entry.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

// A null or a number reads like an absent field, so callers need one fallback for both cases.
std::optional<std::string> entry_text(const Json& entry, const char* field) {
  const auto it = entry.find(field);
  if (it != entry.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Sorted so that the error message lists the names alphabetically, whatever order the registry
// keeps.
std::vector<std::string> sorted_backend_names() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : BACKENDS().items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Json extract_files_direct(const std::vector<Unit>& files, const std::optional<std::string>& backend,
                          const std::optional<std::string>& api_key, const std::optional<std::string>& model,
                          const std::optional<std::string>& root, bool deep_mode) {
  const std::string corpus_root = root ? *root : std::filesystem::current_path().string();
  std::string name;
  // Detection runs for an absent back end alone; an empty string counts as a name and goes on to
  // the registry check.
  if (backend) {
    name = *backend;
  } else {
    const std::optional<std::string> detected = detect_backend();
    if (!detected) {
      throw ValueError(
          "No LLM backend configured. Set one of: GEMINI_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, "
          "DEEPSEEK_API_KEY, MOONSHOT_API_KEY, AZURE_OPENAI_API_KEY+AZURE_OPENAI_ENDPOINT, OLLAMA_BASE_URL, or AWS "
          "credentials. Pass backend= explicitly to select a provider.");
    }
    name = *detected;
  }
  // Has to come before the registry is indexed below, because a subscript with an absent key is
  // not a checked access.
  if (!is_backend(name)) {
    throw ValueError("Unknown backend " + support::quoted(name) +
                     ". Available: " + support::list_form(sorted_backend_names()));
  }
  const Json& entry = BACKENDS()[name];
  // An empty api_key counts as not given, so the back end's own key lookup still runs.
  std::string key = api_key && !api_key->empty() ? *api_key : get_backend_api_key(name);
  // A keyless ollama run has its URL validated and its destination logged here, before anything is
  // sent. The key then becomes a non-empty text, which lets it past the missing-key check below.
  if (name == "ollama" && key.empty()) {
    const std::string url = detail::resolve_ollama_base_url(entry_text(entry, "base_url").value_or(""));
    detail::validate_ollama_base_url(url);
    support::diag_warning("ollama backend selected with no OLLAMA_API_KEY set; sending corpus to " +
                          redact_url(url) +
                          ". Set OLLAMA_API_KEY (any non-empty value) to suppress this warning.");
    key = "ollama";
  }
  // These two back ends are exempt because their calls below take no key.
  if (key.empty() && name != "bedrock" && name != "claude-cli") {
    throw ValueError("No API key for backend '" + name + "'. Set " + format_backend_env_keys(name) +
                     " or pass api_key=.");
  }
  const std::string chosen = model && !model->empty() ? *model : default_model_for_backend(name);

  const auto [text_units, image_files] = detail::partition_semantic_files(files);
  const std::string message = detail::read_files(text_units, corpus_root);
  const bool vision = detail::backend_supports_vision(name);
  std::vector<detail::ImageRef> images;
  if (!image_files.empty()) {
    images = detail::build_image_refs(image_files, corpus_root, vision && name != "claude-cli");
  }
  const long long max_tokens =
      detail::resolve_max_tokens(entry_limit(entry, "max_tokens", detail::PATH_MAX_TOKENS));
  const std::optional<double> temperature =
      detail::resolve_temperature(detail::entry_temperature(entry), chosen);

  Json result;
  if (name == "claude") {
    result = detail::call_claude(key, chosen, message, max_tokens, deep_mode, images);
  } else if (name == "claude-cli") {
    result = detail::call_claude_cli(message, max_tokens, deep_mode, images);
  } else if (name == "bedrock") {
    result = detail::call_bedrock(chosen, message, max_tokens, deep_mode, images);
  } else if (name == "azure") {
    const char* raw = std::getenv("AZURE_OPENAI_ENDPOINT");
    // Stripped before the test, so an endpoint made of blanks counts as unset.
    const std::string endpoint = raw ? support::strip(raw) : std::string();
    if (endpoint.empty()) {
      throw ValueError(
          "Azure OpenAI backend requires AZURE_OPENAI_ENDPOINT to be set "
          "(e.g. https://my-resource.openai.azure.com).");
    }
    result = detail::call_azure(key, endpoint, chosen, message, temperature, max_tokens, deep_mode);
  } else {
    // This path prefers max_completion_tokens: an entry with 16384 there and 8192 in max_tokens
    // passes 16384 on, one with max_tokens alone passes 8192, and one with neither passes
    // PATH_MAX_TOKENS.
    const long long limit = detail::resolve_max_tokens(
        entry_limit(entry, "max_completion_tokens", entry_limit(entry, "max_tokens", detail::PATH_MAX_TOKENS)));
    detail::OpenAiOptions options;
    options.backend = name;
    options.deep = deep_mode;
    options.images = images;
    if (const auto extra = entry.find("extra_body"); extra != entry.end()) options.extra_body = *extra;
    result = detail::call_openai_compat(entry_text(entry, "base_url").value_or(""), key, chosen, message,
                                        temperature, entry_text(entry, "reasoning_effort"), limit, options);
  }

  // Binding is best effort: an exception from it is logged and swallowed, so a failed check does
  // not cost the caller a reply that has already been received.
  if (result.is_object()) {
    try {
      const std::size_t flagged = detail::bind_node_evidence(result, text_units, corpus_root);
      if (flagged > 0) {
        support::diag(std::to_string(flagged) +
                      " semantic node(s) had no evidence in the source and were flagged verification=unverified");
      }
    } catch (const std::exception& e) {
      support::diag(std::string("evidence-binding skipped: ") + e.what());
    }
  }
  return result;
}

}  // namespace kelvora::semantic
