#pragma once
// Repairs of what per-file extraction cannot know: Python imports of a module
// name moved to the module's file node, and one node for a type spread over
// files (Swift extensions, C# partial types) or declared by several files (C#
// namespaces). All run after the file ids became anchor-relative.
#include <string>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

using Paths = std::vector<std::string>;

void repoint_python_package_imports_impl(const Paths& paths, RecordList& nodes, RecordList& edges,
                                         const std::string& root);
void repoint_python_sibling_imports_impl(const Paths& paths, RecordList& nodes, RecordList& edges,
                                         const std::string& root);
// Both in that order; the inputs and the node ids are read once for the two.
void repoint_python_imports_impl(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root);
void merge_swift_extensions_impl(std::vector<extraction::FileRecord>& per_file, RecordList& nodes,
                                 RecordList& edges);
void merge_csharp_partial_class_nodes_impl(std::vector<extraction::FileRecord>& per_file, RecordList& nodes,
                                           RecordList& edges, const Paths& paths, const std::string& root);
void canonicalize_csharp_namespace_nodes_impl(RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
