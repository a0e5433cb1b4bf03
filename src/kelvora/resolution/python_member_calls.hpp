#pragma once
// Python member calls: `ClassName.method()` on the one class of that name that
// owns methods, and `module.func()` from a top-level function on the one
// imported module of that name (or local alias) with one member of that name.
#include <vector>

#include "kelvora/resolution/member_calls.hpp"

namespace kelvora::resolution {

// Member calls of any language; every edge "EXTRACTED"; never parks.
void resolve_python_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
