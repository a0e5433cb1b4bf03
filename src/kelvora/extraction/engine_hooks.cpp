// The walker's later parts, not built yet: each yields nothing, so the
// structure pass runs whole and emits only what it derives itself.
#include "kelvora/extraction/engine_hooks.hpp"

namespace kelvora::extraction::detail {

void prepare_call_pass(Walker&) {}
void walk_calls(Walker&, TSNode, const std::string&, const std::set<std::string>*) {}
void module_dispatch_scan(Walker&, TSNode) {}

}  // namespace kelvora::extraction::detail
