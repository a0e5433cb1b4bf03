// Adapters for the page, vault, Cypher, GraphML and the database pushes.
#include "kelvora/calls.hpp"

namespace kelvora::calls {

std::span<const CallEntry> export_calls() {
  static const std::vector<CallEntry> table = {};
  return table;
}

}  // namespace kelvora::calls
