#pragma once
// What the graph layer uses of the language-model and work-memory subsystem,
// reached only through this table so the graph never includes its headers.
//
// Until that subsystem installs itself every entry is empty: the dedup
// tie-break is then silently not available, and the report's work-memory
// section is left out. Tests install fakes.
#include <functional>
#include <string>
#include <string_view>

#include "kelvora/support/json.hpp"

namespace kelvora::graph {

struct SemanticService {
  // Whether a name is a key of the model back-end registry (BACKENDS).
  std::function<bool(std::string_view backend)> backend_known;
  // The first set, non-empty key variable of the back end, else "".
  std::function<std::string(std::string_view backend)> get_backend_api_key;
  // The back end's key variable names joined by " or ", for messages.
  std::function<std::string(std::string_view backend)> format_backend_env_keys;
  // One plain prompt as a user message; the reply's text. May throw.
  std::function<std::string(const std::string& prompt, const std::string& backend, int max_tokens)> call_llm;

  // Node id -> lesson entry from the overlay beside `path`; {} when none. Never throws.
  std::function<Json(const std::string& path)> load_learning_overlay;
  // Parsed front matter of a folder's memory documents (a list).
  std::function<Json(const std::string& folder)> load_memory_docs;
  // The lessons aggregate of parsed documents, with its defaults; the report reads `dead_ends`.
  std::function<Json(const Json& docs)> aggregate_lessons;
};

// The installed service (all entries empty by default).
const SemanticService& semantic_service();
void set_semantic_service(SemanticService service);
void reset_semantic_service();

}  // namespace kelvora::graph
