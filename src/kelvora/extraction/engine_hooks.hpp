#pragma once
// The places where the generic walker meets its other parts: the type-reference
// collectors and readers, the receiver-type tables, the per-language extra
// walks, the call pass and the JavaScript import resolution. The structure
// pass calls each of them at its place.
#include <tree_sitter/api.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/extraction/engine_syntax.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/extraction/import_specifiers.hpp"

namespace kelvora::extraction::detail {

// Whether a name's first character is an upper-case letter (any script).
bool starts_upper(std::string_view s);
// The node kinds a PHP type annotation is written with.
bool is_php_type_kind(K k);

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
std::set<std::string> java_type_parameters_in_scope(const Syntax& sx, TSNode node);
// Whether a Java declaration of this kind may open type parameters.
bool java_opens_type_scope(K k);
// The file's index of type-parameter scopes, made from its marked declarations
// (in source order) instead of by a walk over the whole tree on first use.
void java_type_scopes_from_marks(const Syntax& sx, const FlatTree& flat, const Marks& declarations);
// Standard-library type names that are never references in Java and Kotlin.
bool is_java_builtin_type(std::string_view name);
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
// Relation of a C# base of a class or struct: "implements" or "inherits".
std::optional<std::string> csharp_classify_base(const std::string& name, const std::set<std::string>& interfaces);
struct SwiftPreScan {
  std::set<std::string> protocols, class_names;
};
SwiftPreScan swift_pre_scan(const Syntax& sx, TSNode root);
std::optional<std::string> swift_classify_base(const std::string& name, const std::string& keyword, bool first_base,
                                               const std::set<std::string>& protocols,
                                               const std::set<std::string>& class_names);
std::vector<TSNode> java_annotation_nodes(const Syntax& sx, TSNode decl);
// (last part of the name, whole text) per annotation, of the annotations
// java_annotation_nodes gives (read once for both readers).
std::vector<std::pair<std::string, std::string>> java_annotation_names(const Syntax& sx,
                                                                       const std::vector<TSNode>& annotations);
std::vector<std::string> java_annotation_class_literal_refs(const Syntax& sx, const std::vector<TSNode>& annotations);
std::vector<CsharpTypeName> csharp_attribute_names(const Syntax& sx, TSNode decl);
std::optional<std::string> python_decorator_name(const Syntax& sx, TSNode decorator);
std::optional<std::string> ts_decorator_name(const Syntax& sx, TSNode decorator);
std::optional<std::string> ts_method_name(const Syntax& sx, TSNode method);
std::vector<TSNode> ts_descendant_decorators(const Syntax& sx, TSNode node);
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
// (name, type or nothing) per parameter of a Java lambda.
std::vector<std::pair<std::string, std::optional<std::string>>> java_lambda_parameters(const Syntax& sx,
                                                                                     TSNode lambda);
// Class id to the targets of its "inherits" edges, in edge order.
using InheritsGraph = std::unordered_map<std::string, std::vector<std::string>>;
InheritsGraph inherits_graph(const Walker& w);
// A class's field table merged with those of its in-file bases, nearest
// first; the first binding of a name wins.
std::map<std::string, std::string> fields_up_chain(const InheritsGraph& bases, const Json& field_tables,
                                                   const std::string& class_id);
// `marks`: the file's marked nodes, whose receiver marks stand for a walk of the body.
Walker::JavaReceiverTable java_method_receiver_types(const Syntax& sx, TSNode method,
                                                     std::shared_ptr<const Walker::JavaReceiverTable::Names> fields,
                                                     const Walker::JavaMarks* marks = nullptr);
// Java: fills Walker::java_marks from the file's node array and makes the
// type-parameter index from them; nothing without an array.
void mark_java_nodes(Walker& w, TSNode root);
Walker::CsharpReceiverTable csharp_method_receiver_types(const Syntax& sx, TSNode method,
                                                         const std::map<std::string, std::string>& fields);
// The type of a C# receiver at a call's start byte, or nothing (unknown or ambiguous).
std::optional<std::string> csharp_scoped_receiver_type(const Walker::CsharpReceiverTable* table,
                                                       const std::string& receiver, uint32_t offset);
void ts_receiver_type_table(const Syntax& sx, TSNode root, Json& table);
std::optional<std::string> cpp_declarator_name(const Syntax& sx, TSNode declarator);
void cpp_local_var_types(const Syntax& sx, TSNode body, Json& table);
void swift_local_var_types(const Syntax& sx, TSNode body, Json& table, Json& factory);
// The receiver name recorded for a Swift member call, from the navigation's first child.
std::optional<std::string> swift_receiver_name(const Syntax& sx, TSNode node);
std::optional<std::string> ruby_new_class_name(const Syntax& sx, TSNode node);
std::map<std::string, std::optional<std::string>> ruby_local_class_bindings(const Syntax& sx, TSNode body);
// Every receiver table of the call pass, after the label index: the Java and C#
// method tables, the Ruby local class bindings per caller, and the C++ and
// Swift local variable types over every collected body, in collection order.
void build_receiver_tables(Walker& w);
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
std::string ruby_const_last_name(const Syntax& sx, TSNode node);
// CommonJS: the imports of the require calls of one declaration, from `importer`;
// true when one was emitted.
bool require_imports_js(Walker& w, TSNode decl, const std::string& importer);
void js_scan_member_assignments(Walker& w, TSNode body, const std::string& owner, bool this_members_as_methods);
// The left side of a JavaScript member assignment: kind "this", "exports",
// "prototype" (owner: the constructor's name) or "object" (owner: the object's name).
struct JsMemberTarget {
  std::string kind, owner, member;
};
std::optional<JsMemberTarget> js_member_assignment_target(const Syntax& sx, TSNode left);
// The outermost function values below a node, in source order.
void js_topmost_closures(const Syntax& sx, TSNode node, std::vector<TSNode>& out);
// The require call that a declarator's value leads to, or null.
TSNode find_require_call(const Syntax& sx, TSNode value);
std::string csharp_namespace_name(const Syntax& sx, TSNode decl);
// The parent of a child of the program, of an export statement or of an enum
// body; null for any other node.
TSNode js_parent_of(Walker& w, TSNode node);

// ---- the call pass ----
// Per-language preparations over the collected bodies (Ruby class bindings,
// C++ and Swift local variable types).
void prepare_call_pass(Walker& w);
// One subtree attributed to `caller`; `extra_names` are closure locals.
void walk_calls(Walker& w, TSNode node, const std::string& caller, const std::set<std::string>* extra_names);
// Whether the Python call pass acts on `node` (calls, collections, assignments,
// returns): the nodes a walk gathers for walk_calls instead of walking again.
bool python_call_pass_acts_on(const Walker& w, TSNode node);
// The module-level dispatch scan of Python and JavaScript.
void module_dispatch_scan(Walker& w, TSNode root);

// ---- JavaScript import resolution: resolve_js_import_target (import_specifiers.hpp) ----

}  // namespace kelvora::extraction::detail
