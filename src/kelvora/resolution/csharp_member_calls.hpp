#pragma once
// C# member calls: a receiver's type name is resolved with the file's
// namespaces, `using` directives and aliases (CsharpNameResolver), and the
// method is sought on that type and up its `inherits` chain, where the nearest
// declaration wins and a base outside the run blocks the edge.
#include <vector>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;

void resolve_csharp_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
