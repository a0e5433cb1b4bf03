/*
 * Provides the entry points of the cross-file passes, each handing its arguments to the function
 * of the same name ending in `_impl`. No pass logic and no state live here, and nothing here fixes
 * the order of the passes: that is up to the caller. Results come back through the mutable lists
 * or, for three of the passes, as a returned list.
 */
#include "kelvora/resolution/passes.hpp"

#include "kelvora/resolution/csharp_dispatch.hpp"
#include "kelvora/resolution/csharp_member_calls.hpp"
#include "kelvora/resolution/csharp_types.hpp"
#include "kelvora/resolution/go_types.hpp"
#include "kelvora/resolution/id_collisions.hpp"
#include "kelvora/resolution/java_member_calls.hpp"
#include "kelvora/resolution/java_types.hpp"
#include "kelvora/resolution/objc_member_calls.hpp"
#include "kelvora/resolution/pascal_resolution.hpp"
#include "kelvora/resolution/php_types.hpp"
#include "kelvora/resolution/python_import_uses.hpp"
#include "kelvora/resolution/python_member_calls.hpp"
#include "kelvora/resolution/qualified_calls.hpp"
#include "kelvora/resolution/repair_merges.hpp"
#include "kelvora/resolution/ruby_resolution.hpp"
#include "kelvora/resolution/shell_sources.hpp"
#include "kelvora/resolution/stub_rewiring.hpp"
#include "kelvora/resolution/symbol_resolution.hpp"
#include "kelvora/resolution/typed_member_calls.hpp"

namespace kelvora::resolution {

// Nodes come before edges wherever a pass takes both. The two share the type RecordList, so
// swapped arguments would still compile.
void augment_symbol_resolution_edges(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root) {
  augment_symbol_resolution_edges_impl(paths, nodes, edges, root);
}

void merge_decl_def_classes(RecordList& nodes, RecordList& edges) { merge_decl_def_classes_impl(nodes, edges); }

void repoint_python_package_imports(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root) {
  repoint_python_package_imports_impl(paths, nodes, edges, root);
}

void repoint_python_sibling_imports(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root) {
  repoint_python_sibling_imports_impl(paths, nodes, edges, root);
}

// Has an implementation of its own and does not go through the two wrappers above, so a change
// made in either of them does not reach this combined pass.
void repoint_python_imports(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root) {
  repoint_python_imports_impl(paths, nodes, edges, root);
}

// The records are passed as mutable because they share their node and edge objects with the joined
// lists, which lets the implementation change both sides.
void merge_swift_extensions(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  merge_swift_extensions_impl(per_file, nodes, edges);
}

void merge_csharp_partial_class_nodes(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges,
                                      const Paths& paths, const std::string& root) {
  merge_csharp_partial_class_nodes_impl(per_file, nodes, edges, paths, root);
}

// Raw calls are mutable here because they carry node ids too, such as the `caller_nid` that the
// Pascal resolver looks up. A caller id left at its old value after a split would no longer lead
// to the right owner, so the split belongs before the call resolvers.
void disambiguate_colliding_node_ids(RecordList& nodes, RecordList& edges, RecordList& raw_calls,
                                     const std::string& root) {
  disambiguate_colliding_node_ids_impl(nodes, edges, raw_calls, root);
}

void canonicalize_csharp_namespace_nodes(RecordList& nodes, RecordList& edges) {
  canonicalize_csharp_namespace_nodes_impl(nodes, edges);
}

void rewire_unique_stub_nodes(RecordList& nodes, RecordList& edges) { rewire_unique_stub_nodes_impl(nodes, edges); }

// Records and paths are matched by index, so both lists must be in the same order; the
// implementation stops at the end of the shorter one. It re-targets existing edges in place.
void resolve_php_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                 RecordList& edges) {
  resolve_php_type_references_impl(records, paths, nodes, edges);
}

void resolve_java_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                  RecordList& edges) {
  resolve_java_type_references_impl(records, paths, nodes, edges);
}

// The context lists are const and can only be consulted; new or changed records go through `nodes`
// and `edges`.
void resolve_go_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                RecordList& edges, const std::string& root, const RecordList& context_nodes,
                                const RecordList& context_edges) {
  resolve_go_type_references_impl(records, paths, nodes, edges, root, context_nodes, context_edges);
}

// The returned edges are lost if the caller ignores the result, even though `nodes` and `edges`
// are also open to change.
RecordList resolve_cross_file_imports(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                      RecordList& edges) {
  return resolve_cross_file_imports_impl(records, paths, nodes, edges);
}

// Receives neither joined list, so the caller has to add the returned edges to the run itself.
RecordList resolve_cross_file_java_imports(const FileRecordRefs& records, const Paths& paths) {
  return resolve_cross_file_java_imports_impl(records, paths);
}

// Records and paths are left unnamed because the implementation is given the nodes and edges
// alone. The driver's choice of files therefore does not narrow what it sees.
void resolve_csharp_type_references(const FileRecordRefs&, const Paths&, RecordList& nodes, RecordList& edges) {
  resolve_csharp_type_references_impl(nodes, edges);
}

// Ignores records and paths in the same way as the C# type pass above.
void resolve_cross_file_csharp_imports(const FileRecordRefs&, const Paths&, RecordList& nodes, RecordList& edges) {
  resolve_cross_file_csharp_imports_impl(nodes, edges);
}

// Existing edges are const here, so new ones can only come back through the return value.
RecordList resolve_bash_source_edges(const FileRecordRefs& records, const Paths& paths, const std::string& root,
                                     const RecordList& existing_edges) {
  return resolve_bash_source_edges_impl(records, paths, root, existing_edges);
}

// From here down the parameter lists are identical, so that the registry can call the resolvers
// alike. An extra argument for one of them would break that shared signature.
void resolve_kotlin_import_targets(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_kotlin_import_targets_impl(per_file, nodes, edges);
}
void resolve_swift_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_swift_member_calls_impl(per_file, nodes, edges);
}
void resolve_python_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_python_member_calls_impl(per_file, nodes, edges);
}
void resolve_ruby_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_ruby_member_calls_impl(per_file, nodes, edges);
}
void resolve_typescript_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_typescript_member_calls_impl(per_file, nodes, edges);
}
void resolve_cpp_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_cpp_member_calls_impl(per_file, nodes, edges);
}
// Takes method owners and class bases from the edges present at the time of the call, so edges
// added by a later pass have no effect on it.
void resolve_objc_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_objc_member_calls_impl(per_file, nodes, edges);
}
void resolve_csharp_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_csharp_member_calls_impl(per_file, nodes, edges);
}
void resolve_java_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_java_member_calls_impl(per_file, nodes, edges);
}
// Also depends on the "method" and base edges already in the list; it returns before building any
// table when there are no Pascal calls.
void resolve_pascal_inherited_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_pascal_inherited_calls_impl(per_file, nodes, edges);
}
void resolve_kotlin_qualified_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_kotlin_qualified_calls_impl(per_file, nodes, edges);
}
void resolve_csharp_qualified_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_csharp_qualified_calls_impl(per_file, nodes, edges);
}
// C# calls are spread over this pass, the member calls and the qualified calls. Nothing here
// chains them, so the run has to call each one.
void resolve_csharp_interface_dispatch(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  resolve_csharp_interface_dispatch_impl(per_file, nodes, edges);
}

}  // namespace kelvora::resolution
