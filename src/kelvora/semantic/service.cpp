/*
 * Forwards the graph layer's service callbacks to this namespace's back ends, overlay and memory
 * functions, turning JSON arrays into vectors and back where the two sides differ. The table is
 * read, edited as a local copy and set back once, after the callbacks below are filled in.
 */
#include "kelvora/semantic/service.hpp"

#include <utility>

#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/ingest.hpp"
#include "kelvora/semantic/llm.hpp"
#include "kelvora/semantic/memory.hpp"
#include "kelvora/semantic/overlay.hpp"
#include "kelvora/semantic/transcribe.hpp"

namespace kelvora::semantic {

void install_semantic_service() {
  // Starts from the current table so that entries not assigned below keep their values.
  graph::SemanticService service = graph::semantic_service();
  service.backend_known = [](std::string_view name) { return is_backend(name); };
  service.get_backend_api_key = [](std::string_view name) { return get_backend_api_key(name); };
  service.format_backend_env_keys = [](std::string_view name) { return format_backend_env_keys(name); };
  service.call_llm = [](const std::string& prompt, const std::string& backend, int max_tokens) {
    return detail::call_llm(prompt, backend, max_tokens);
  };
  service.load_learning_overlay = [](const std::string& path) { return load_learning_overlay(path); };
  service.load_memory_docs = [](const std::string& folder) {
    Json docs = Json::array();
    for (Json& doc : load_memory_docs(folder)) docs.push_back(std::move(doc));
    return docs;
  };
  // A value that is not an array becomes an empty list, and the aggregation still runs on it.
  service.aggregate_lessons = [](const Json& docs) {
    std::vector<Json> list;
    if (docs.is_array()) list.assign(docs.begin(), docs.end());
    return aggregate_lessons(list);
  };
  graph::set_semantic_service(std::move(service));
  set_audio_downloader(download_audio);
}

}  // namespace kelvora::semantic
