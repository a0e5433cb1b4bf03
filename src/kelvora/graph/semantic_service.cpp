/*
 * Keeps one process-wide service table in a function-local static; setting or resetting assigns
 * into that object, so references already handed out see the change.
 */
#include "kelvora/graph/semantic_service.hpp"

#include <utility>

namespace kelvora::graph {

namespace {

SemanticService& installed() {
  static SemanticService service;
  return service;
}

}  // namespace

const SemanticService& semantic_service() { return installed(); }

void set_semantic_service(SemanticService service) { installed() = std::move(service); }

void reset_semantic_service() { installed() = SemanticService{}; }

}  // namespace kelvora::graph
