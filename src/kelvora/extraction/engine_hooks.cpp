// The walker's later parts, not built yet: each yields nothing, so the
// structure pass runs whole and emits only what it derives itself.
#include "kelvora/extraction/engine_hooks.hpp"

namespace kelvora::extraction::detail {

// Gives each hook a body that ignores its arguments and returns the neutral value of its type: an
// absent optional, an empty container or string, a null node, or false. Output parameters such as
// the reference lists and Json tables stay just as the caller passed them, and a Walker is never
// changed. No body calls another or keeps state, so the hooks may be called in any order and any
// number of times with the same outcome.
void python_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}
TypeRefs python_collect_param_refs(const Syntax&, TSNode) { return {}; }
// The set pointer is not read here, so null and a filled set act alike. The header gives null a
// meaning of its own (the type parameters in scope of the node), so a body that reads it must keep
// null apart from an empty set.
void csharp_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&, const std::set<std::string>*) {}
void java_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&, const std::set<std::string>*, bool) {}
void php_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}
void kotlin_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}
void swift_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}
void c_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}
void cpp_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}
void scala_collect_type_refs(const Syntax&, TSNode, bool, TypeRefs&) {}

std::set<std::string> csharp_type_parameters_in_scope(const Syntax&, TSNode) { return {}; }
std::optional<CsharpTypeName> read_csharp_type_name(const Syntax&, TSNode) { return std::nullopt; }
std::optional<std::string> php_name_text(const Syntax&, TSNode) { return std::nullopt; }
// A zero-filled TSNode has a null id, so ts_node_is_null is true for it. Callers must make that
// test before they ask for its type or text. The same holds for the three node readers below.
TSNode php_method_return_type_node(const Syntax&, TSNode) { return TSNode{}; }
TSNode kotlin_property_type_node(const Syntax&, TSNode) { return TSNode{}; }
TSNode kotlin_function_return_type_node(const Syntax&, TSNode) { return TSNode{}; }
TSNode swift_property_type_node(const Syntax&, TSNode) { return TSNode{}; }
// The return type has no separate absent state, so the empty string is the answer for no name,
// here and in the Swift reader below.
std::string kotlin_user_type_name(const Syntax&, TSNode) { return ""; }
std::string swift_user_type_name(const Syntax&, TSNode) { return ""; }
std::optional<std::string> swift_declaration_keyword(const Syntax&, TSNode) { return std::nullopt; }
std::set<std::string> csharp_pre_scan_interfaces(const Syntax&, TSNode) { return {}; }
// An absent result is neither "implements" nor "inherits": the caller has to treat it as a third
// case.
std::optional<std::string> csharp_classify_base(const std::string&, const std::set<std::string>&) {
  return std::nullopt;
}
SwiftPreScan swift_pre_scan(const Syntax&, TSNode) { return {}; }
std::optional<std::string> swift_classify_base(const std::string&, const std::string&, bool,
                                               const std::set<std::string>&, const std::set<std::string>&) {
  return std::nullopt;
}
std::vector<std::pair<std::string, std::string>> java_annotation_names(const Syntax&, TSNode) { return {}; }
std::vector<std::string> java_annotation_class_literal_refs(const Syntax&, TSNode) { return {}; }
std::vector<CsharpTypeName> csharp_attribute_names(const Syntax&, TSNode) { return {}; }
std::optional<std::string> python_decorator_name(const Syntax&, TSNode) { return std::nullopt; }
void ts_emit_decorator_edges(Walker&, TSNode, const std::string&) {}

std::optional<std::string> csharp_receiver_type_name(const Syntax&, TSNode) { return std::nullopt; }
std::optional<std::string> java_receiver_type_name(const Syntax&, TSNode) { return std::nullopt; }
std::vector<std::string> java_declarator_names(const Syntax&, TSNode) { return {}; }
std::optional<std::string> swift_constructor_type(const Syntax&, TSNode) { return std::nullopt; }
std::optional<std::pair<std::string, std::string>> swift_factory_call(const Syntax&, TSNode) { return std::nullopt; }
std::optional<std::string> swift_attribute_type_name(const Syntax&, TSNode) { return std::nullopt; }
std::optional<std::string> swift_property_name(const Syntax&, TSNode) { return std::nullopt; }
std::optional<std::string> kotlin_package_name(const Syntax&, TSNode) { return std::nullopt; }
void build_receiver_tables(Walker&) {}
std::optional<std::string> csharp_scoped_receiver_type(const CsharpMethodBindings&, const std::string&, uint32_t) {
  return std::nullopt;
}
// The mapped value is itself optional, so a missing key and a key bound to nothing are different
// answers; an empty map gives only the first.
std::map<std::string, std::optional<std::string>> ruby_local_class_bindings(const Syntax&, TSNode) { return {}; }
void cpp_local_var_types(const Syntax&, TSNode, Json&) {}
void swift_local_var_types(const Syntax&, TSNode, Json&, Json&) {}
std::optional<std::string> swift_receiver_name(const Syntax&, TSNode) { return std::nullopt; }
void complete_js_type_table(Walker&, TSNode) {}

// False says the node was not handled. Returning true without doing the work would claim the node
// for this walk, so false is the neutral answer in this whole group.
bool js_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
bool ts_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
bool csharp_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
bool swift_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
bool java_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
bool kotlin_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
bool ruby_extra_walk(Walker&, TSNode, const std::optional<std::string>&) { return false; }
std::string ruby_const_full_name(const Syntax&, TSNode) { return ""; }
void js_scan_member_assignments(Walker&, TSNode, const std::string&, bool) {}
bool require_imports_js(Walker&, TSNode, const std::string&) { return false; }

// An absent target makes import_js return before it builds an edge, so with this body a JavaScript
// import or re-export adds neither its module edge nor its symbol edges.
std::optional<JsImportTarget> resolve_js_import_target(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace kelvora::extraction::detail
