#pragma once
// Names a Python file takes from another file with a from-import: "uses" edges
// from the file's top-level classes and functions that mention a name to the
// class or constant it names, and the file's type edges moved from stubs of that
// name to it.
#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/passes.hpp"

namespace kelvora::resolution {

// The new "uses" edges, for the driver to append; type edges re-pointed in place.
RecordList resolve_cross_file_imports_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                           RecordList& edges);

}  // namespace kelvora::resolution
