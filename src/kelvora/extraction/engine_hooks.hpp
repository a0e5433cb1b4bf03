#pragma once
// The places where the generic walker meets its later parts: the type-reference
// collectors and readers, the receiver-type tables, the per-language extra
// walks, the call pass and the JavaScript import resolution. The structure
// pass already calls each of them at its place; until a part lands, its
// functions here yield nothing (no names, no types, no edges, "not handled").
#include <tree_sitter/api.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/extraction/engine_syntax.hpp"
#include "kelvora/extraction/engine_walker.hpp"

namespace kelvora::extraction::detail {

// ---- type-reference collectors: append (name, role) entries for a type node ----
void python_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);
TypeRefs python_collect_param_refs(const Syntax& sx, TSNode parameters);
// `skip`: type parameters never taken as references (null: those in scope of the node).
void csharp_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out,
                              const std::set<std::string>* skip = nullptr);
void java_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out,
                            const std::set<std::string>* skip = nullptr, bool preserve_qualified = false);
void php_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);
void kotlin_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);
void swift_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);
void c_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);
void cpp_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);
void scala_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);

// ---- readers, scopes and base classifiers of type names ----
struct CsharpTypeName {
  std::string name;
  bool qualified = false;
  std::string qualifier;
};
std::set<std::string> csharp_type_parameters_in_scope(const Syntax& sx, TSNode node);
std::optional<CsharpTypeName> read_csharp_type_name(const Syntax& sx, TSNode type_node);
std::optional<std::string> php_name_text(const Syntax& sx, TSNode name_node);
TSNode php_method_return_type_node(const Syntax& sx, TSNode decl);
TSNode kotlin_property_type_node(const Syntax& sx, TSNode decl);
TSNode kotlin_function_return_type_node(const Syntax& sx, TSNode decl);
TSNode swift_property_type_node(const Syntax& sx, TSNode decl);
std::string kotlin_user_type_name(const Syntax& sx, TSNode user_type);
std::string swift_user_type_name(const Syntax& sx, TSNode user_type);
std::optional<std::string> swift_declaration_keyword(const Syntax& sx, TSNode decl);
std::set<std::string> csharp_pre_scan_interfaces(const Syntax& sx, TSNode root);
// Relation of a C# base: "implements" or "inherits"; nothing while unclassified.
std::optional<std::string> csharp_classify_base(const std::string& name, const std::set<std::string>& interfaces);
struct SwiftPreScan {
  std::set<std::string> protocols, class_names;
};
SwiftPreScan swift_pre_scan(const Syntax& sx, TSNode root);
std::optional<std::string> swift_classify_base(const std::string& name, const std::string& keyword, bool first_base,
                                               const std::set<std::string>& protocols,
                                               const std::set<std::string>& class_names);
// (last part of the name, whole text) per annotation.
std::vector<std::pair<std::string, std::string>> java_annotation_names(const Syntax& sx, TSNode decl);
std::vector<std::string> java_annotation_class_literal_refs(const Syntax& sx, TSNode decl);
std::vector<CsharpTypeName> csharp_attribute_names(const Syntax& sx, TSNode decl);
std::optional<std::string> python_decorator_name(const Syntax& sx, TSNode decorator);
void ts_emit_decorator_edges(Walker& w, TSNode class_node, const std::string& class_id);

// ---- receiver-type tables ----
std::optional<std::string> csharp_receiver_type_name(const Syntax& sx, TSNode type_node);
std::optional<std::string> java_receiver_type_name(const Syntax& sx, TSNode type_node);
std::vector<std::string> java_declarator_names(const Syntax& sx, TSNode decl);
std::optional<std::string> swift_constructor_type(const Syntax& sx, TSNode call);
std::optional<std::pair<std::string, std::string>> swift_factory_call(const Syntax& sx, TSNode call);
std::optional<std::string> swift_attribute_type_name(const Syntax& sx, TSNode property);
std::optional<std::string> swift_property_name(const Syntax& sx, TSNode property);
std::optional<std::string> kotlin_package_name(const Syntax& sx, TSNode root);
// The Java and C# tables of every recorded method scope (after the label index),
// into Walker::java_receiver_tables and Walker::csharp_receiver_bindings.
void build_receiver_tables(Walker& w);
// The C# receiver type at a byte offset of the method: the innermost binding, else the base scope.
std::optional<std::string> csharp_scoped_receiver_type(const CsharpMethodBindings& bindings,
                                                       const std::string& receiver, uint32_t byte);
// Ruby: local variable name to the class of its "new" assignments (nothing when ambiguous).
std::map<std::string, std::optional<std::string>> ruby_local_class_bindings(const Syntax& sx, TSNode body);
// C++ and Swift local variable types of one body, added to the file's table
// (Swift: and the factory bindings).
void cpp_local_var_types(const Syntax& sx, TSNode body, Json& table);
void swift_local_var_types(const Syntax& sx, TSNode body, Json& table, Json& factory);
// The receiver name of a Swift member call, from the navigation expression's first child.
std::optional<std::string> swift_receiver_name(const Syntax& sx, TSNode node);
// JavaScript: the type table completed from the whole tree before the result.
void complete_js_type_table(Walker& w, TSNode root);

// ---- extra walks: true when the node was handled ----
bool js_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
bool ts_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
bool csharp_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
bool swift_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
bool java_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
bool kotlin_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
bool ruby_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls);
std::string ruby_const_full_name(const Syntax& sx, TSNode node);
void js_scan_member_assignments(Walker& w, TSNode body, const std::string& owner, bool this_members_as_methods);
// CommonJS imports of one declaration with `importer` as their source; true when any was emitted.
bool require_imports_js(Walker& w, TSNode declaration, const std::string& importer);

// ---- the call pass ----
// Per-language preparations over the collected bodies (Ruby class bindings,
// C++ and Swift local variable types).
void prepare_call_pass(Walker& w);
// One subtree attributed to `caller`; `extra_names` are closure locals.
void walk_calls(Walker& w, TSNode node, const std::string& caller, const std::set<std::string>* extra_names);
// The module-level dispatch scan of Python and JavaScript.
void module_dispatch_scan(Walker& w, TSNode root);

// ---- JavaScript import resolution ----
struct JsImportTarget {
  std::string target_id;
  std::optional<std::string> file;  // the resolved file, when the specifier names one
};
std::optional<JsImportTarget> resolve_js_import_target(const std::string& specifier, const std::string& path);

}  // namespace kelvora::extraction::detail
