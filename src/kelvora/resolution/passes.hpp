#pragma once
// The cross-file passes that an extraction run calls, with the resolvers of the
// registry. Every pass works on the run's joined node and edge lists in place
// (or returns new edges for the driver to append) and reads the per-file
// records, whose nodes, edges and raw calls are the same objects as the joined
// lists'. The bodies live in their own modules of this folder; a pass whose
// module has not landed yet is a no-op that keeps its contract's signature, so
// the run's order of passes is already in place.
#include <optional>
#include <string>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;
using extraction::RecordList;
// The per-file records of the files a pass is given, in input order (parallel to its paths).
using FileRecordRefs = std::vector<FileRecord*>;
using Paths = std::vector<std::string>;

// ---- unguarded passes, in run order ----------------------------------------------

// Symbol-resolution facts of the JavaScript, TypeScript, Vue, Svelte and Python
// inputs turned into nodes and edges (symbol_resolution.hpp).
void augment_symbol_resolution_edges(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root);
// Header/implementation merge of nodes that share one id (id_collisions.hpp).
void merge_decl_def_classes(RecordList& nodes, RecordList& edges);
// Python import edges re-targeted to nested-package and same-folder modules (repair_merges.hpp).
void repoint_python_package_imports(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root);
void repoint_python_sibling_imports(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root);
// Both in that order, reading the inputs and the node ids once for the two.
void repoint_python_imports(const Paths& paths, RecordList& nodes, RecordList& edges, const std::string& root);
// Swift extension nodes merged onto their declaration.
void merge_swift_extensions(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
// C# partial type halves collapsed.
void merge_csharp_partial_class_nodes(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges,
                                      const Paths& paths, const std::string& root);
// The id split of nodes from different files that share one id; it also
// removes `target_file` from every edge, which the extraction record must
// never carry (id_collisions.hpp).
void disambiguate_colliding_node_ids(RecordList& nodes, RecordList& edges, RecordList& raw_calls,
                                     const std::string& root);
// C# namespace nodes of one label reduced to one.
void canonicalize_csharp_namespace_nodes(RecordList& nodes, RecordList& edges);
// Sourceless stubs mapped to the one real definition of their label (stub_rewiring.hpp).
void rewire_unique_stub_nodes(RecordList& nodes, RecordList& edges);

// ---- guarded, per-language passes (the driver selects their files) ------------------
// No-ops for now.

void resolve_php_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                 RecordList& edges);
void resolve_java_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                  RecordList& edges);
void resolve_go_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                RecordList& edges, const std::string& root, const RecordList& context_nodes,
                                const RecordList& context_edges);
// Returns new "uses" edges for the driver to append.
RecordList resolve_cross_file_imports(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                      RecordList& edges);
// Returns new "imports" edges for the driver to append.
RecordList resolve_cross_file_java_imports(const FileRecordRefs& records, const Paths& paths);
void resolve_csharp_type_references(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                    RecordList& edges);
void resolve_cross_file_csharp_imports(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                       RecordList& edges);
// Returns new "imports_from" and "calls" edges for shell "source" lines.
RecordList resolve_bash_source_edges(const FileRecordRefs& records, const Paths& paths, const std::string& root,
                                     const RecordList& existing_edges);

// ---- resolvers (registry signature: per-file records, nodes, edges) ----------------
// Each appends edges only where one target is certain. No-ops for now.

void resolve_kotlin_import_targets(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_swift_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_python_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_ruby_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_typescript_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_cpp_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_objc_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_csharp_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_java_member_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_pascal_inherited_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_kotlin_qualified_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_csharp_qualified_calls(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_csharp_interface_dispatch(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
