#pragma once
// The C# passes built on the name resolver: every C# `inherits`, `implements`
// and `references` target is settled by namespace scoping (bound to the one
// definition, else moved to a sourceless placeholder of its name), and `using`
// edges are pointed at the namespace node or, for an alias, the aliased type.
#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

void resolve_csharp_type_references_impl(RecordList& nodes, RecordList& edges);
void resolve_cross_file_csharp_imports_impl(RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
