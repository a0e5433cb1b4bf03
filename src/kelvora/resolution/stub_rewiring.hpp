#pragma once
// Sourceless stubs whose name the run defines exactly once: their edges move to
// that definition, and the stubs nothing names any longer go.
#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

void rewire_unique_stub_nodes_impl(RecordList& nodes, RecordList& edges);

// A free function: a code node whose trimmed label ends with ")" and holds no ".".
bool is_top_level_function_definition(const Record& node);

}  // namespace kelvora::resolution
