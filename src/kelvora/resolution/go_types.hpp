#pragma once
// Go type references written with a package qualifier (models.User) bound
// through the file's import aliases and the module path of go.mod to the one
// definition of that type in the imported package, or to a stub named by the
// package's import path.
#include <string>

#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/passes.hpp"

namespace kelvora::resolution {

void resolve_go_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                     RecordList& edges, const std::string& root, const RecordList& context_nodes,
                                     const RecordList& context_edges);

}  // namespace kelvora::resolution
