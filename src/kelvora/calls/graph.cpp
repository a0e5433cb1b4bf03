// Adapters for the dedup, merges, report, diff, cycles.
#include "kelvora/calls.hpp"

namespace kelvora::calls {

std::span<const CallEntry> graph_calls() {
  static const std::vector<CallEntry> table = {};
  return table;
}

}  // namespace kelvora::calls
