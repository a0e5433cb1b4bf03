#pragma once
// Java names bound by each file's package and single-type imports: type
// references re-pointed from their bare-name stubs to the class the import or
// the package really names (or to a stub of the qualified name when the import
// proves it external), and each file linked to the classes it imports.
#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/passes.hpp"

namespace kelvora::resolution {

void resolve_java_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                       RecordList& edges);

// New "imports" edges from each Java file to the classes its imports name.
RecordList resolve_cross_file_java_imports_impl(const FileRecordRefs& records, const Paths& paths);

}  // namespace kelvora::resolution
