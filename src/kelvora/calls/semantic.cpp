// Adapters for the model back ends and semantic extraction.
#include "kelvora/calls.hpp"
#include "kelvora/semantic/backends.hpp"

namespace kelvora::calls {

namespace {

CallResult call_backends(const Json&) { return semantic::BACKENDS(); }

CallResult call_detect_backend(const Json&) {
  const std::optional<std::string> name = semantic::detect_backend();
  return name ? Json(*name) : Json(nullptr);
}

}  // namespace

std::span<const CallEntry> semantic_calls() {
  static const CallEntry table[] = {
      {"BACKENDS", call_backends},
      {"detect_backend", call_detect_backend},
  };
  return table;
}

}  // namespace kelvora::calls
