#include "kelvora/resolution/passes.hpp"

namespace kelvora::resolution {

void augment_symbol_resolution_edges(const Paths&, RecordList&, RecordList&, const std::string&) {}

void merge_decl_def_classes(RecordList&, RecordList&) {}

void repoint_python_package_imports(const Paths&, RecordList&, RecordList&, const std::string&) {}

void repoint_python_sibling_imports(const Paths&, RecordList&, RecordList&, const std::string&) {}

void merge_swift_extensions(std::vector<FileRecord>&, RecordList&, RecordList&) {}

void merge_csharp_partial_class_nodes(std::vector<FileRecord>&, RecordList&, RecordList&, const Paths&,
                                      const std::string&) {}

void disambiguate_colliding_node_ids(RecordList&, RecordList& edges, RecordList&, const std::string&) {
  // Import targets were only needed by the id rewrites before this pass.
  for (const auto& e : edges)
    if (e && e->is_object()) e->erase("target_file");
}

void canonicalize_csharp_namespace_nodes(RecordList&, RecordList&) {}

void rewire_unique_stub_nodes(RecordList&, RecordList&) {}

void resolve_php_type_references(const FileRecordRefs&, const Paths&, RecordList&, RecordList&) {}

void resolve_java_type_references(const FileRecordRefs&, const Paths&, RecordList&, RecordList&) {}

void resolve_go_type_references(const FileRecordRefs&, const Paths&, RecordList&, RecordList&, const std::string&,
                                const RecordList&, const RecordList&) {}

RecordList resolve_cross_file_imports(const FileRecordRefs&, const Paths&, RecordList&, RecordList&) { return {}; }

RecordList resolve_cross_file_java_imports(const FileRecordRefs&, const Paths&) { return {}; }

void resolve_csharp_type_references(const FileRecordRefs&, const Paths&, RecordList&, RecordList&) {}

void resolve_cross_file_csharp_imports(const FileRecordRefs&, const Paths&, RecordList&, RecordList&) {}

RecordList resolve_bash_source_edges(const FileRecordRefs&, const Paths&, const std::string&, const RecordList&) {
  return {};
}

void resolve_kotlin_import_targets(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_swift_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_python_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_ruby_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_typescript_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_cpp_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_objc_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_csharp_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_java_member_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_pascal_inherited_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_kotlin_qualified_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_csharp_qualified_calls(std::vector<FileRecord>&, RecordList&, RecordList&) {}
void resolve_csharp_interface_dispatch(std::vector<FileRecord>&, RecordList&, RecordList&) {}

}  // namespace kelvora::resolution
