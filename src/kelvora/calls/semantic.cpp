// Adapters for the model back ends and semantic extraction.
#include "kelvora/calls.hpp"

namespace kelvora::calls {

std::span<const CallEntry> semantic_calls() {
  static const std::vector<CallEntry> table = {};
  return table;
}

}  // namespace kelvora::calls
