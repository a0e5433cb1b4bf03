/*
 * Gives the walker integer ids for node types and field names, plus the helpers that read a parsed
 * tree through them. Two macro lists are expanded into the enums K and F here and into matching
 * text tables in the source file, so one list entry defines both sides. grammar_tables() ties
 * those enums to the numbering of one grammar; a Syntax joins that table with the source bytes of
 * one file, and a SymbolSet is filled from the same table. Symbol and field ids differ between
 * grammars, so the table, the sets and the nodes used together must belong to one language.
 */
#pragma once
// Syntax-tree access for the generic walker: node types and field names are
// interned per grammar once, so the hot path compares small integers.
#include <tree_sitter/api.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvora/extraction/flat_tree.hpp"

namespace kelvora::extraction::detail {

// Node types read by the type-reference collectors, the receiver-type tables
// and the extra walks.
#define KELVORA_TYPE_NODE_KINDS(X) \
  X(abstract_array_declarator, "abstract_array_declarator") \
  X(abstract_pointer_declarator, "abstract_pointer_declarator") \
  X(abstract_reference_declarator, "abstract_reference_declarator") \
  X(annotated_type, "annotated_type") \
  X(annotation, "annotation") \
  X(annotation_type_declaration, "annotation_type_declaration") \
  X(array_declarator, "array_declarator") \
  X(as_expression, "as_expression") \
  X(assignment_expression, "assignment_expression") \
  X(attribute_list, "attribute_list") \
  X(auto_, "auto") \
  X(block, "block") \
  X(body_statement, "body_statement") \
  X(boolean_literal, "boolean_literal") \
  X(boolean_type, "boolean_type") \
  X(class_literal, "class_literal") \
  X(compound_type, "compound_type") \
  X(constructor_declaration, "constructor_declaration") \
  X(declaration, "declaration") \
  X(declaration_expression, "declaration_expression") \
  X(declaration_pattern, "declaration_pattern") \
  X(do_block, "do_block") \
  X(enum_assignment, "enum_assignment") \
  X(enum_body, "enum_body") \
  X(enum_constant, "enum_constant") \
  X(enum_declaration, "enum_declaration") \
  X(enum_entry, "enum_entry") \
  X(enum_member_declaration, "enum_member_declaration") \
  X(enum_type_parameters, "enum_type_parameters") \
  X(expression_statement, "expression_statement") \
  X(field_definition, "field_definition") \
  X(file_scoped_namespace_declaration, "file_scoped_namespace_declaration") \
  X(floating_point_type, "floating_point_type") \
  X(function_type, "function_type") \
  X(implicit_parameter, "implicit_parameter") \
  X(inferred_parameters, "inferred_parameters") \
  X(infix_type, "infix_type") \
  X(init_declarator, "init_declarator") \
  X(integral_literal, "integral_literal") \
  X(integral_type, "integral_type") \
  X(internal_module, "internal_module") \
  X(lambda_expression, "lambda_expression") \
  X(local_declaration_statement, "local_declaration_statement") \
  X(local_function_statement, "local_function_statement") \
  X(local_variable_declaration, "local_variable_declaration") \
  X(marker_annotation, "marker_annotation") \
  X(method, "method") \
  X(method_declaration, "method_declaration") \
  X(module, "module") \
  X(namespace_declaration, "namespace_declaration") \
  X(nested_identifier, "nested_identifier") \
  X(object_pattern, "object_pattern") \
  X(optional_parameter, "optional_parameter") \
  X(package_header, "package_header") \
  X(pattern, "pattern") \
  X(placeholder_type_specifier, "placeholder_type_specifier") \
  X(predefined_type, "predefined_type") \
  X(program, "program") \
  X(projected_type, "projected_type") \
  X(property_identifier, "property_identifier") \
  X(public_field_definition, "public_field_definition") \
  X(satisfies_expression, "satisfies_expression") \
  X(scoped_identifier, "scoped_identifier") \
  X(scoped_type_identifier, "scoped_type_identifier") \
  X(self_expression, "self_expression") \
  X(simple_user_type, "simple_user_type") \
  X(singleton_method, "singleton_method") \
  X(sized_type_specifier, "sized_type_specifier") \
  X(statement_block, "statement_block") \
  X(subscript, "subscript") \
  X(tuple_type, "tuple_type") \
  X(type_descriptor, "type_descriptor") \
  X(type_parameter, "type_parameter") \
  X(type_parameter_list, "type_parameter_list") \
  X(type_qualifier, "type_qualifier") \
  X(void_type, "void_type")

// Every node type name the walker tests by name. A name maps to every symbol
// of that name in a grammar, named or not, as a comparison of type texts would.
#define KELVORA_NODE_KINDS(X)                                                                             \
  X(ERROR, "ERROR")                                                                                       \
  X(abstract_class_declaration, "abstract_class_declaration")                                             \
  X(accessibility_modifier, "accessibility_modifier")                                                     \
  X(alias, "alias")                                                                                       \
  X(annotation_type_element_declaration, "annotation_type_element_declaration")                           \
  X(argument, "argument")                                                                                 \
  X(argument_list, "argument_list")                                                                       \
  X(arguments, "arguments")                                                                               \
  X(array, "array")                                                                                       \
  X(array_creation_expression, "array_creation_expression")                                               \
  X(array_element_initializer, "array_element_initializer")                                               \
  X(arrow_function, "arrow_function")                                                                     \
  X(as_pattern, "as_pattern")                                                                             \
  X(as_pattern_target, "as_pattern_target")                                                               \
  X(assignment, "assignment")                                                                             \
  X(assignment_pattern, "assignment_pattern")                                                             \
  X(attribute, "attribute")                                                                               \
  X(base, "base")                                                                                         \
  X(base_class_clause, "base_class_clause")                                                               \
  X(base_clause, "base_clause")                                                                           \
  X(base_list, "base_list")                                                                               \
  X(call, "call")                                                                                         \
  X(call_expression, "call_expression")                                                                   \
  X(catch_clause, "catch_clause")                                                                         \
  X(class_, "class")                                                                                      \
  X(class_body, "class_body")                                                                             \
  X(class_constant_access_expression, "class_constant_access_expression")                                 \
  X(class_declaration, "class_declaration")                                                               \
  X(class_definition, "class_definition")                                                                 \
  X(class_interface_clause, "class_interface_clause")                                                     \
  X(class_parameter, "class_parameter")                                                                   \
  X(class_parameters, "class_parameters")                                                                 \
  X(comment, "comment")                                                                                   \
  X(companion_object, "companion_object")                                                                 \
  X(computed_property, "computed_property")                                                               \
  X(constant, "constant")                                                                                 \
  X(constructor_invocation, "constructor_invocation")                                                     \
  X(declaration_list, "declaration_list")                                                                 \
  X(decorated_definition, "decorated_definition")                                                         \
  X(decorator, "decorator")                                                                               \
  X(default_parameter, "default_parameter")                                                               \
  X(deinit_declaration, "deinit_declaration")                                                             \
  X(delegation_specifier, "delegation_specifier")                                                         \
  X(delegation_specifiers, "delegation_specifiers")                                                       \
  X(destructor_name, "destructor_name")                                                                   \
  X(dictionary, "dictionary")                                                                             \
  X(dictionary_splat_pattern, "dictionary_splat_pattern")                                                 \
  X(explicit_delegation, "explicit_delegation")                                                           \
  X(export_statement, "export_statement")                                                                 \
  X(expression_list, "expression_list")                                                                   \
  X(extends_clause, "extends_clause")                                                                     \
  X(extends_interfaces, "extends_interfaces")                                                             \
  X(extension, "extension")                                                                               \
  X(field_access, "field_access")                                                                         \
  X(field_declaration, "field_declaration")                                                               \
  X(field_expression, "field_expression")                                                                 \
  X(field_identifier, "field_identifier")                                                                 \
  X(for_in_clause, "for_in_clause")                                                                       \
  X(for_in_statement, "for_in_statement")                                                                 \
  X(for_statement, "for_statement")                                                                       \
  X(formal_parameter, "formal_parameter")                                                                 \
  X(formal_parameters, "formal_parameters")                                                               \
  X(function, "function")                                                                                 \
  X(function_call, "function_call")                                                                       \
  X(function_call_expression, "function_call_expression")                                                 \
  X(function_declaration, "function_declaration")                                                         \
  X(function_declarator, "function_declarator")                                                           \
  X(function_definition, "function_definition")                                                           \
  X(function_expression, "function_expression")                                                           \
  X(function_value_parameters, "function_value_parameters")                                               \
  X(generator_function, "generator_function")                                                             \
  X(generator_function_declaration, "generator_function_declaration")                                     \
  X(generic_name, "generic_name")                                                                         \
  X(generic_type, "generic_type")                                                                         \
  X(identifier, "identifier")                                                                             \
  X(import_, "import")                                                                                    \
  X(import_clause, "import_clause")                                                                       \
  X(import_specifier, "import_specifier")                                                                 \
  X(import_statement, "import_statement")                                                                 \
  X(inheritance_specifier, "inheritance_specifier")                                                       \
  X(interface_declaration, "interface_declaration")                                                       \
  X(interpolation, "interpolation")                                                                       \
  X(intersection_type, "intersection_type")                                                               \
  X(invocation_expression, "invocation_expression")                                                       \
  X(keyword_argument, "keyword_argument")                                                                 \
  X(lambda, "lambda")                                                                                     \
  X(lexical_declaration, "lexical_declaration")                                                           \
  X(list, "list")                                                                                         \
  X(list_pattern, "list_pattern")                                                                         \
  X(list_splat_pattern, "list_splat_pattern")                                                             \
  X(member_access_expression, "member_access_expression")                                                 \
  X(member_call_expression, "member_call_expression")                                                     \
  X(member_expression, "member_expression")                                                               \
  X(method_definition, "method_definition")                                                               \
  X(method_index_expression, "method_index_expression")                                                   \
  X(method_invocation, "method_invocation")                                                               \
  X(modifier, "modifier")                                                                                 \
  X(modifiers, "modifiers")                                                                               \
  X(name, "name")                                                                                         \
  X(named_expression, "named_expression")                                                                 \
  X(named_imports, "named_imports")                                                                       \
  X(named_type, "named_type")                                                                             \
  X(namespace_import, "namespace_import")                                                                 \
  X(navigation_expression, "navigation_expression")                                                       \
  X(navigation_suffix, "navigation_suffix")                                                               \
  X(new_expression, "new_expression")                                                                     \
  X(nullable_type, "nullable_type")                                                                       \
  X(object, "object")                                                                                     \
  X(object_creation_expression, "object_creation_expression")                                             \
  X(object_literal, "object_literal")                                                                     \
  X(operator_name, "operator_name")                                                                       \
  X(optional_type, "optional_type")                                                                       \
  X(pair, "pair")                                                                                         \
  X(pair_pattern, "pair_pattern")                                                                         \
  X(parameter, "parameter")                                                                               \
  X(parameter_declaration, "parameter_declaration")                                                       \
  X(parameter_list, "parameter_list")                                                                     \
  X(parameters, "parameters")                                                                             \
  X(parenthesized_expression, "parenthesized_expression")                                                 \
  X(pattern_list, "pattern_list")                                                                         \
  X(pointer_declarator, "pointer_declarator")                                                             \
  X(primitive_type, "primitive_type")                                                                     \
  X(property_declaration, "property_declaration")                                                         \
  X(property_delegate, "property_delegate")                                                               \
  X(property_element, "property_element")                                                                 \
  X(property_promotion_parameter, "property_promotion_parameter")                                         \
  X(protocol_declaration, "protocol_declaration")                                                         \
  X(qualified_identifier, "qualified_identifier")                                                         \
  X(qualified_name, "qualified_name")                                                                     \
  X(readonly, "readonly")                                                                                 \
  X(record_declaration, "record_declaration")                                                             \
  X(required_parameter, "required_parameter")                                                             \
  X(reference_declarator, "reference_declarator")                                                         \
  X(return_statement, "return_statement")                                                                 \
  X(scope_resolution, "scope_resolution")                                                                 \
  X(scoped_call_expression, "scoped_call_expression")                                                     \
  X(scoped_property_access_expression, "scoped_property_access_expression")                               \
  X(self_type, "self_type")                                                                               \
  X(set, "set")                                                                                           \
  X(shorthand_property_identifier, "shorthand_property_identifier")                                       \
  X(shorthand_property_identifier_pattern, "shorthand_property_identifier_pattern")                       \
  X(simple_identifier, "simple_identifier")                                                               \
  X(simple_parameter, "simple_parameter")                                                                 \
  X(spread_parameter, "spread_parameter")                                                                 \
  X(stable_type_identifier, "stable_type_identifier")                                                     \
  X(string, "string")                                                                                     \
  X(string_content, "string_content")                                                                     \
  X(struct_declaration, "struct_declaration")                                                             \
  X(subscript_declaration, "subscript_declaration")                                                       \
  X(super, "super")                                                                                       \
  X(template_string, "template_string")                                                                   \
  X(template_substitution, "template_substitution")                                                       \
  X(template_type, "template_type")                                                                       \
  X(this_, "this")                                                                                        \
  X(tuple, "tuple")                                                                                       \
  X(tuple_pattern, "tuple_pattern")                                                                       \
  X(type_annotation, "type_annotation")                                                                   \
  X(type_argument_list, "type_argument_list")                                                             \
  X(type_arguments, "type_arguments")                                                                     \
  X(type_identifier, "type_identifier")                                                                   \
  X(type_list, "type_list")                                                                               \
  X(type_projection, "type_projection")                                                                   \
  X(type_reference, "type_reference")                                                                     \
  X(typed_default_parameter, "typed_default_parameter")                                                   \
  X(typed_parameter, "typed_parameter")                                                                   \
  X(union_type, "union_type")                                                                             \
  X(use_declaration, "use_declaration")                                                                   \
  X(user_type, "user_type")                                                                               \
  X(val_definition, "val_definition")                                                                     \
  X(var_definition, "var_definition")                                                                     \
  X(variable_declaration, "variable_declaration")                                                         \
  X(variable_declarator, "variable_declarator")                                                           \
  X(variable_name, "variable_name")                                                                       \
  X(willset_didset_block, "willset_didset_block")                                                         \
  X(with_clause, "with_clause")                                                                           \
  X(with_item, "with_item")                                                                               \
  X(with_statement, "with_statement")                                                                     \
  KELVORA_TYPE_NODE_KINDS(X)

// Every field name the walker reads by name.
#define KELVORA_FIELDS(X)            \
  X(alias, "alias")                  \
  X(argument, "argument")            \
  X(arguments, "arguments")          \
  X(attribute, "attribute")          \
  X(body, "body")                    \
  X(constructor, "constructor")      \
  X(declarator, "declarator")        \
  X(definition, "definition")        \
  X(expression, "expression")        \
  X(extend, "extend")                \
  X(field, "field")                  \
  X(function, "function")            \
  X(interfaces, "interfaces")        \
  X(left, "left")                    \
  X(method, "method")                \
  X(name, "name")                    \
  X(object, "object")                \
  X(parameter, "parameter")          \
  X(parameters, "parameters")        \
  X(pattern, "pattern")              \
  X(property, "property")            \
  X(receiver, "receiver")            \
  X(return_type, "return_type")      \
  X(returns, "returns")              \
  X(right, "right")                  \
  X(scope, "scope")                  \
  X(source, "source")                \
  X(superclass, "superclass")        \
  X(superclasses, "superclasses")    \
  X(type, "type")                    \
  X(value, "value")                  \
  X(key, "key")                      \
  X(type_parameters, "type_parameters")

// Numbered by position in KELVORA_NODE_KINDS, with the type-node list appended at its end: ERROR
// is 1, abstract_class_declaration is 2, accessibility_modifier is 3. Inserting an entry shifts
// the ones after it, so the numbers hold only within one build and should not be stored. An id
// listed in both macros would be a duplicate enumerator and fail to compile. Some ids end in an
// underscore because the bare word is a C++ keyword, as with class_ for "class" and this_ for
// "this"; lookups use the text, not the id.
enum class K : uint16_t {
  // Zero is kept for "no listed kind". It must stay first, because the text table has its empty
  // entry at index 0 and the name lookup starts at 1.
  other = 0,
#define KELVORA_KIND_ENUM(id, text) id,
  // Expanding the same list as the text table is what keeps number and text in step; an enumerator
  // added here by hand would shift one against the other.
  KELVORA_NODE_KINDS(KELVORA_KIND_ENUM)
#undef KELVORA_KIND_ENUM
      count_
};

// Unlike K, this enum has no placeholder at the front: alias is 0, argument is 1, and
// type_parameters, the last of the 33 entries, is 32. The values index GrammarTables::field_ids
// directly. They are not tree-sitter field ids, where 0 means "no field", so an F must go through
// that array before it is compared with anything a cursor reports.
enum class F : uint8_t {
#define KELVORA_FIELD_ENUM(id, text) id,
  KELVORA_FIELDS(KELVORA_FIELD_ENUM)
#undef KELVORA_FIELD_ENUM
      count_
};

// Reads the text straight from the table by the kind's number, so K::other gives an empty view and
// K::class_ gives "class". K::count_ is one past the last entry and must not be passed. The view
// points at a string literal and stays valid for the whole run.
std::string_view kind_name(K kind);
// Works by index like kind_name, with F::count_ just as much out of range. The text is the name in
// the list, whether or not a given grammar has such a field.
std::string_view field_name(F field);

// Interned names of one grammar, built once per language and kept for the process.
struct GrammarTables {
  // Kept so that Syntax::field_id can still ask the grammar about names that are not in F. The
  // table does not own the language.
  const TSLanguage* language = nullptr;
  // The length of kind_of_symbol and of the bits in a filled SymbolSet. Valid symbols run from 0
  // to symbol_count - 1; the error symbol, 65535, is not among them, so readers test for it before
  // they index.
  uint32_t symbol_count = 0;
  // Filled with K::other first and then overwritten for each symbol whose name is in the kind
  // list. Several symbols may map to one kind: where a grammar has both a node type called "class"
  // and the keyword token "class", both become K::class_. Code that needs only one of them must
  // also ask whether the node is named.
  std::vector<K> kind_of_symbol;  // by symbol; K::other for names the walker never tests
  // Indexed by F, holding this grammar's own id for each field name. An entry is 0 when the
  // grammar has no field of that name, so a walker can ask for a field that only some languages
  // have and simply get a null node back.
  std::array<TSFieldId, static_cast<size_t>(F::count_)> field_ids{};
  // Symbols whose name is the given text (both named and anonymous).
  std::unordered_map<std::string, std::vector<TSSymbol>> symbols_by_name;
  // Returns an empty list, not an error, for a name the grammar does not know. The result is a
  // reference into this table, or to one shared empty vector, so the caller need not copy it. The
  // map is keyed by std::string, so each call builds a temporary string; this suits the filling of
  // sets better than a per-node test.
  const std::vector<TSSymbol>& symbols_named(std::string_view name) const;
};
// Finds or builds the table for this language under a mutex, so it may be called from several
// threads. The language pointer itself is the key: two pointers get two tables even if their
// grammars are alike. Entries are never dropped, which is why a Syntax can hold a plain reference
// to the result. As each call takes the lock, fetch the table once per file and not once per node.
const GrammarTables& grammar_tables(const TSLanguage* language);

// A set of node types, as a membership table over a grammar's symbols.
class SymbolSet {
 public:
  // A default set has no table at all: it contains nothing, and empty() is true until the first
  // add().
  SymbolSet() = default;
  // Takes a range whose elements convert to std::string_view and sizes the table up front, so the
  // add() calls that follow do not have to grow it. An empty range leaves all bits false and
  // empty() true, the same answers as from a default set.
  template <class Names>
  SymbolSet(const GrammarTables& g, const Names& names) : bits_(g.symbol_count, false) {
    // Names are joined as a union, so their order does not matter and a repeated name sets the
    // same bits again.
    for (const auto& n : names) add(g, n);
  }
  // Marks every symbol of the grammar that has this name, named and anonymous alike. A name the
  // grammar lacks sets no bit, but the set then no longer counts as empty. The table grows to the
  // grammar's symbol count when needed, so a default set can be filled this way. All calls on one
  // set must pass the same grammar, because the bits are bare symbol numbers.
  void add(const GrammarTables& g, std::string_view name);
  // Costs one comparison and one bit read, with no text involved, since the names were resolved to
  // symbols when the set was filled.
  bool contains(TSSymbol s) const {
    // Tree-sitter gives error nodes the highest symbol value, (TSSymbol)-1 or 65535. This test has
    // to come before the range check, which would answer false for it even when "ERROR" was added.
    if (s == static_cast<TSSymbol>(-1)) return error_;
    // The bound matters for a default set, whose table has size 0: symbol 0 would already be out
    // of range there. Beyond the table the answer is false.
    return s < bits_.size() && bits_[s];
  }
  // A null node has no symbol to read, so the id is tested first and the answer is false. This
  // lets callers pass the result of a field or child lookup without checking it themselves.
  bool contains(TSNode n) const { return n.id != nullptr && contains(ts_node_symbol(n)); }
  // Tells whether a name was ever added, not whether a symbol can match. A set holding only names
  // foreign to the grammar is not empty, yet contains() is false for each node of that grammar.
  bool empty() const { return empty_; }

 private:
  // One bit per symbol, indexed by the symbol number of the grammar the set was filled from.
  std::vector<bool> bits_;
  // Membership of error nodes, held apart because their symbol lies outside bits_.
  bool error_ = false;
  // Cleared by the first add() and never set again, as names cannot be removed.
  bool empty_ = true;
};

// Children through a cursor, `fn(child)` or with WithField `fn(child, field
// id)`: indexed child access costs a scan per call. Without fields they are
// read from the file's node array where there is one. The field id is looked up
// only when asked for: under a long list the cursor sits below a balanced tree
// of hidden repeat nodes, and each lookup climbs it.
template <bool WithField = false, class Fn>
void each_child(TSNode n, Fn&& fn) {
  // Makes a null node act like a node without children, so results of failed lookups can be passed
  // straight in.
  if (ts_node_is_null(n)) return;
  if constexpr (!WithField) {
    // A true result means the flat array has already passed the children to fn, so going on would
    // visit each of them twice. Calls with fields skip this step and use the cursor, which can
    // report the field id of the child it stands on.
    if (each_flat_child(n, fn)) return;
  }
  // Leaves are common in a syntax tree, and this spares them the creation and deletion of a
  // cursor.
  if (ts_node_child_count(n) == 0) return;
  // The cursor is rooted at n and cannot move to n's own siblings, so the loop below ends with n's
  // last child. It holds memory of its own and has to be released at the end.
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    // The cursor already stands on the first child here, so that child is handled before the first
    // step; a plain while loop on the sibling call would skip it. The result of fn is ignored, so
    // a search that wants to stop early needs a loop of its own, as first_child_where has.
    do {
      if constexpr (WithField)
        fn(ts_tree_cursor_current_node(&cursor), ts_tree_cursor_current_field_id(&cursor));
      else
        fn(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// Read access to one parsed file.
class Syntax {
 public:
  // Keeps a reference and a view and copies nothing: both the table and the source bytes must
  // outlive this object and the views raw() returns. The source has to be the same text the tree
  // was parsed from, since node positions are byte offsets into it.
  Syntax(const GrammarTables& g, std::string_view source) : g_(g), source_(source) {}

  // A null node gives K::other, the same as a node type missing from the list, so this result
  // alone cannot tell the two apart. The way is node to symbol to kind: one table read, with no
  // type names compared.
  K kind(TSNode n) const {
    if (n.id == nullptr) return K::other;
    return kind_of(ts_node_symbol(n));
  }
  // The kind of a symbol already read, for a walk that also tests the symbol itself.
  K kind_of(TSSymbol s) const {
    // Without this case an error node would fall through the range check below and come out as
    // K::other, so tests for K::ERROR would never match.
    if (s == static_cast<TSSymbol>(-1)) return K::ERROR;
    // Covers a symbol past the end of the table. Within range, K::other comes from the table
    // itself for each symbol whose name is not in the kind list.
    return s < g_.kind_of_symbol.size() ? g_.kind_of_symbol[s] : K::other;
  }
  // False for a null node with any listed kind, so no null check is needed before it. With
  // K::other it is true for a null node too.
  bool is(TSNode n, K k) const { return kind(n) == k; }
  // Translates f through this grammar's table and then follows the id path below. The result is
  // null when n is null, when the grammar has no such field, or when no child fills it. F::count_
  // is not a field and would index past the array.
  TSNode field(TSNode n, F f) const { return field_by_id(n, g_.field_ids[static_cast<size_t>(f)]); }
  // For an id the caller already holds, such as one from field_id() for a name outside F. It is
  // static because the id is all it needs, but that id must come from the grammar n was parsed
  // with.
  static TSNode field_by_id(TSNode n, TSFieldId id) {
    // Id 0 is how an unknown field name arrives here, so it ends as a null node before any child
    // is looked at.
    if (n.id == nullptr || id == 0) return TSNode{};
    return field_child(n, id);
  }
  // Asks the grammar on every call, whereas the ids behind field() were resolved when the table
  // was built. Keep the result when the same name is read from many nodes. An empty or unknown
  // name gives 0, which field_by_id accepts and answers with null.
  TSFieldId field_id(std::string_view name) const;
  // Returns a string of its own, so the result may outlive the source, unlike the view from raw().
  std::string text(TSNode n) const;
  // The view points into the source and copies nothing, so it is valid only as long as that
  // buffer. A null node gives an empty view, and positions past the end of the source are cut back
  // to it.
  std::string_view raw(TSNode n) const;  // bytes as they are, no decoding
  static int line(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }

  // Children in order (all, or named only).
  std::vector<TSNode> children(TSNode n) const;
  // Leaves out anonymous nodes such as punctuation and keywords, so an index into this list is not
  // an index into children(). The nodes are gathered into a new vector on each call; each_child
  // avoids that where a single pass is enough.
  std::vector<TSNode> named_children(TSNode n) const;
  // All children in one field.
  std::vector<TSNode> field_children(TSNode n, F f) const;
  // First child of the given kind, or null.
  TSNode first_child(TSNode n, K k) const;
  // Takes the first direct child, in source order, whose symbol is in the set; the order in which
  // names were added plays no part, and deeper descendants are not searched. An empty set returns
  // null without touching the children. The set must have been filled from this object's grammar.
  TSNode first_child_in(TSNode n, const SymbolSet& set) const;

  // The table to fill a SymbolSet from when it will be tested against nodes of this file.
  const GrammarTables& grammar() const { return g_; }
  // The whole source, for callers that work with byte offsets themselves; it is the same view
  // raw() cuts from.
  std::string_view source() const { return source_; }

  // Where the type-parameter readers keep the index of one file's generic
  // declarations, built on first use (finding a node's ancestors through the
  // tree costs a walk from the root per step).
  std::shared_ptr<void>& type_scope_cache() const { return type_scopes_; }

 private:
  // Not owned. Being a reference, it also means that a Syntax can be copied but not assigned to.
  const GrammarTables& g_;
  // Not owned either; the buffer behind it belongs to the caller.
  std::string_view source_;
  // Mutable so that readers holding a const Syntax can fill it on first use. The void pointer
  // keeps the index type out of this header, while shared_ptr still remembers how to destroy the
  // real object. Copies of a Syntax made after it is filled share the same index. No lock guards
  // it, so threads sharing one Syntax must order the first use themselves.
  mutable std::shared_ptr<void> type_scopes_;
};

// What ts_node_is_null tests, read in place: the walks ask it of millions of nodes.
inline bool is_null(TSNode n) { return n.id == nullptr; }

}  // namespace kelvora::extraction::detail
