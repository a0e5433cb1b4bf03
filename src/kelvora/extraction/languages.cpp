/*
 * Describes each supported grammar to the shared walker as a table of node type and field names,
 * and runs the walker with such a table for most of the languages. The make_ functions fill a
 * fresh LanguageConfig, the _CONFIG functions each keep one for the process, and the extract_
 * functions hand one to extract_generic with the path. Python, Java and PHP also pass a callback
 * that adds facts to the record from the tree the walker has already parsed. The helpers for C and
 * Ruby names are reached through function pointers in the tables. Type and field names are plain
 * strings that must match the grammar's spelling exactly; the compiler cannot catch a wrong one.
 */
#include "kelvora/extraction/languages.hpp"

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/import_handlers.hpp"
#include "kelvora/extraction/java_scan.hpp"
#include "kelvora/extraction/php_scan.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/extraction/rationale.hpp"
#include "kelvora/extraction/symbol_scan.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

using Names = std::set<std::string>;

LanguageConfig make_python() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_python";
  c.class_types = {"class_definition"};
  c.function_types = {"function_definition"};
  c.import_types = {"import_from_statement", "import_statement"};
  c.import_handler = &detail::import_python;
  c.call_types = {"call"};
  // In `a.b()` the callee is an attribute node: its "attribute" field holds b and its "object"
  // field holds a.
  c.call_accessor_node_types = {"attribute"};
  c.call_accessor_field = "attribute";
  c.call_accessor_object_field = "object";
  // A copy, not a link: function_types must be filled before this line, and a later change to it
  // would not reach the boundaries. The same holds for the other tables that end this way.
  c.function_boundary_types = c.function_types;
  return c;
}

// `language_fn` names the grammar function inside the TypeScript module, which offers one for
// plain TypeScript and one for TSX. Null selects the JavaScript module and leaves ts_language_fn
// at its default.
LanguageConfig make_js_family(const char* language_fn) {
  LanguageConfig c;
  c.ts_module = language_fn ? "tree_sitter_typescript" : "tree_sitter_javascript";
  if (language_fn) c.ts_language_fn = language_fn;
  if (language_fn) {
    // Interfaces, enums and type aliases exist only in the TypeScript grammars, so they are listed
    // on this branch alone and become class-like nodes beside the classes.
    c.class_types = {"abstract_class_declaration", "class_declaration", "enum_declaration", "interface_declaration",
                     "type_alias_declaration"};
    c.function_types = {"function_declaration", "generator_function_declaration", "method_definition",
                        "method_signature"};
  } else {
    c.class_types = {"class_declaration"};
    c.function_types = {"function_declaration", "generator_function_declaration", "method_definition"};
  }
  // Exports are listed too because `export { x } from "./m"` names a module just as an import
  // does.
  c.import_types = {"export_statement", "import_statement"};
  c.import_handler = &detail::import_js;
  c.call_types = {"call_expression", "new_expression"};
  c.call_accessor_node_types = {"member_expression"};
  c.call_accessor_field = "property";
  c.call_accessor_object_field = "object";
  // Wider than function_types: arrow functions and function expressions bound a body without being
  // listed as functions themselves. method_signature is left out, as a signature has no body.
  c.function_boundary_types = {"arrow_function",         "function_declaration",           "function_expression",
                               "generator_function",     "generator_function_declaration", "method_definition"};
  return c;
}

// Java and Groovy share the import handler, the function types and the "name" field; they differ
// in module, class types and call types. Only the Java table counts `new X()` as a call.
LanguageConfig make_java_family(bool groovy) {
  LanguageConfig c;
  c.ts_module = groovy ? "tree_sitter_groovy" : "tree_sitter_java";
  if (groovy) {
    c.class_types = {"class_declaration", "interface_declaration"};
    c.call_types = {"method_invocation"};
  } else {
    c.class_types = {"annotation_type_declaration", "class_declaration", "enum_declaration", "interface_declaration",
                     "record_declaration"};
    c.call_types = {"method_invocation", "object_creation_expression"};
  }
  c.function_types = {"constructor_declaration", "method_declaration"};
  c.import_types = {"import_declaration"};
  // A method_invocation carries the method's name in its own "name" field, so `a.f()` needs no
  // accessor node types here.
  c.call_function_field = "name";
  c.import_handler = &detail::import_java;
  c.function_boundary_types = c.function_types;
  return c;
}

// The C table sets no class types, so structs count as classes only under the C++ grammar.
LanguageConfig make_c_family(bool cpp) {
  LanguageConfig c;
  c.ts_module = cpp ? "tree_sitter_cpp" : "tree_sitter_c";
  if (cpp) c.class_types = {"class_specifier", "struct_specifier"};
  c.function_types = {"function_definition"};
  c.import_types = {"preproc_include"};
  c.import_handler = &detail::import_c;
  c.call_types = {"call_expression"};
  // Both branches spell out Names because a bare braced list cannot be an operand of the
  // conditional operator. The C++ set adds qualified_identifier for calls such as `A::f()`.
  c.call_accessor_node_types = cpp ? Names{"field_expression", "qualified_identifier"} : Names{"field_expression"};
  c.call_accessor_field = "field";
  c.function_boundary_types = c.function_types;
  // A C function definition has no name field: the name sits at the end of a chain of declarators,
  // so a resolver has to follow it.
  c.resolve_function_name_fn = cpp ? &get_cpp_func_name : &get_c_func_name;
  return c;
}

// No import types or handler are set: `require` is an ordinary method call in Ruby's grammar, not
// a statement of its own.
LanguageConfig make_ruby() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_ruby";
  c.class_types = {"class", "module"};
  c.function_types = {"method", "singleton_method"};
  c.call_types = {"call"};
  c.call_function_field = "method";
  // A class name is a constant, as in `class Foo`, or a scope_resolution, as in `class A::Foo`.
  c.name_fallback_child_types = {"constant", "scope_resolution", "identifier"};
  c.body_fallback_child_types = {"body_statement"};
  c.function_boundary_types = c.function_types;
  c.sanitize_symbol_name_fn = &ruby_sanitize_method_name;
  return c;
}

LanguageConfig make_csharp() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_c_sharp";
  c.class_types = {"class_declaration", "enum_declaration", "interface_declaration", "record_declaration",
                   "struct_declaration"};
  // Constructors are a separate node type in the C# grammar and are not listed, unlike in the Java
  // table.
  c.function_types = {"method_declaration"};
  c.import_types = {"using_directive"};
  c.import_handler = &detail::import_csharp;
  c.call_types = {"invocation_expression", "object_creation_expression"};
  c.call_accessor_node_types = {"member_access_expression"};
  c.call_accessor_field = "name";
  c.body_fallback_child_types = {"declaration_list"};
  c.function_boundary_types = c.function_types;
  return c;
}

LanguageConfig make_kotlin() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_kotlin";
  c.class_types = {"class_declaration", "object_declaration"};
  c.function_types = {"function_declaration"};
  // Two node names for the same statement, so that either spelling in a Kotlin grammar is matched.
  c.import_types = {"import", "import_header"};
  c.import_handler = &detail::import_kotlin;
  c.call_types = {"call_expression"};
  // An empty string names no field. Kotlin and Swift leave both the callee and the accessor field
  // empty; Scala empties only the callee field.
  c.call_function_field = "";
  c.call_accessor_node_types = {"navigation_expression"};
  c.call_accessor_field = "";
  c.name_fallback_child_types = {"simple_identifier", "identifier"};
  c.body_fallback_child_types = {"function_body", "class_body", "enum_class_body"};
  c.function_boundary_types = c.function_types;
  return c;
}

LanguageConfig make_scala() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_scala";
  // Objects and traits are treated like classes.
  c.class_types = {"class_definition", "object_definition", "trait_definition"};
  c.function_types = {"function_definition"};
  c.import_types = {"import_declaration"};
  c.import_handler = &detail::import_scala;
  c.call_types = {"call_expression"};
  c.call_function_field = "";
  c.call_accessor_node_types = {"field_expression"};
  c.call_accessor_field = "field";
  c.name_fallback_child_types = {"identifier"};
  c.body_fallback_child_types = {"template_body"};
  c.function_boundary_types = c.function_types;
  return c;
}

LanguageConfig make_php() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_php";
  // The PHP module offers more than one grammar function, so the one wanted is named here.
  c.ts_language_fn = "language_php";
  c.class_types = {"class_declaration", "enum_declaration", "interface_declaration", "trait_declaration"};
  c.function_types = {"function_definition", "method_declaration"};
  // The clause is matched, not the whole statement: `use A\B, A\C;` holds two clauses and so gives
  // two import nodes.
  c.import_types = {"namespace_use_clause"};
  c.import_handler = &detail::import_php;
  // Class constant accesses such as `Foo::BAR` are listed with the calls, so a use of a class
  // through its constant is seen as well.
  c.call_types = {"class_constant_access_expression", "function_call_expression", "member_call_expression",
                  "object_creation_expression", "scoped_call_expression"};
  c.static_prop_types = {"scoped_property_access_expression"};
  // This set and the next two hold identifiers from PHP source, not grammar node types: a helper
  // function, container methods and property names.
  c.helper_fn_names = {"config"};
  c.container_bind_methods = {"bind", "instance", "scoped", "singleton"};
  c.event_listener_properties = {"listen", "subscribe"};
  // member_call_expression is also among the call types: `$a->b()` is a single node that holds
  // both the object and the method name.
  c.call_accessor_node_types = {"member_call_expression"};
  c.call_accessor_field = "name";
  c.name_fallback_child_types = {"name"};
  c.body_fallback_child_types = {"declaration_list", "compound_statement", "enum_declaration_list"};
  c.function_boundary_types = c.function_types;
  return c;
}

LanguageConfig make_lua() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_lua";
  c.ts_language_fn = "language";
  c.function_types = {"function_declaration"};
  // Lua has no import statement; `local x = require("x")` is a variable declaration. The type
  // therefore also matches locals that require nothing, and telling them apart is left to the
  // handler.
  c.import_types = {"variable_declaration"};
  c.import_handler = &detail::import_lua;
  c.call_types = {"function_call"};
  c.call_function_field = "name";
  c.call_accessor_node_types = {"method_index_expression"};
  c.call_accessor_field = "name";
  // `function M:f()` is named by a method_index_expression instead of a plain identifier.
  c.name_fallback_child_types = {"identifier", "method_index_expression"};
  c.body_fallback_child_types = {"block"};
  c.function_boundary_types = c.function_types;
  return c;
}

LanguageConfig make_swift() {
  LanguageConfig c;
  c.ts_module = "tree_sitter_swift";
  // The Swift grammar uses class_declaration for structs, enums and extensions too, which is why
  // user_type and enum_class_body appear in the fallbacks below.
  c.class_types = {"class_declaration", "protocol_declaration"};
  c.function_types = {"deinit_declaration", "function_declaration", "init_declaration", "subscript_declaration"};
  c.import_types = {"import_declaration"};
  c.import_handler = &detail::import_swift;
  c.call_types = {"call_expression"};
  c.call_function_field = "";
  c.call_accessor_node_types = {"navigation_expression"};
  c.call_accessor_field = "";
  c.name_fallback_child_types = {"simple_identifier", "type_identifier", "user_type"};
  c.body_fallback_child_types = {"class_body", "protocol_body", "function_body", "enum_class_body"};
  c.function_boundary_types = c.function_types;
  return c;
}

}  // namespace

// Each configuration is built on first use and never changed afterwards.
const LanguageConfig& PYTHON_CONFIG() { static const LanguageConfig c = make_python(); return c; }
// Callers may compare addresses to tell which configuration they hold, as extract_js does, so
// these functions must go on returning the same object on each call.
const LanguageConfig& JS_CONFIG() { static const LanguageConfig c = make_js_family(nullptr); return c; }
const LanguageConfig& TS_CONFIG() { static const LanguageConfig c = make_js_family("language_typescript"); return c; }
const LanguageConfig& TSX_CONFIG() { static const LanguageConfig c = make_js_family("language_tsx"); return c; }
const LanguageConfig& JAVA_CONFIG() { static const LanguageConfig c = make_java_family(false); return c; }
const LanguageConfig& GROOVY_CONFIG() { static const LanguageConfig c = make_java_family(true); return c; }
const LanguageConfig& C_CONFIG() { static const LanguageConfig c = make_c_family(false); return c; }
const LanguageConfig& CPP_CONFIG() { static const LanguageConfig c = make_c_family(true); return c; }
const LanguageConfig& RUBY_CONFIG() { static const LanguageConfig c = make_ruby(); return c; }
const LanguageConfig& CSHARP_CONFIG() { static const LanguageConfig c = make_csharp(); return c; }
const LanguageConfig& KOTLIN_CONFIG() { static const LanguageConfig c = make_kotlin(); return c; }
const LanguageConfig& SCALA_CONFIG() { static const LanguageConfig c = make_scala(); return c; }
const LanguageConfig& PHP_CONFIG() { static const LanguageConfig c = make_php(); return c; }
const LanguageConfig& LUA_CONFIG() { static const LanguageConfig c = make_lua(); return c; }
const LanguageConfig& SWIFT_CONFIG() { static const LanguageConfig c = make_swift(); return c; }

// The first call builds all the configurations. The pointers stay usable because they refer to the
// function-local statics above. A new configuration does not appear here by itself; it has to be
// added to the list.
const std::vector<std::pair<std::string_view, const LanguageConfig*>>& all_language_configs() {
  static const std::vector<std::pair<std::string_view, const LanguageConfig*>> all = {
      {"PYTHON_CONFIG", &PYTHON_CONFIG()}, {"JS_CONFIG", &JS_CONFIG()},         {"TS_CONFIG", &TS_CONFIG()},
      {"TSX_CONFIG", &TSX_CONFIG()},       {"JAVA_CONFIG", &JAVA_CONFIG()},     {"GROOVY_CONFIG", &GROOVY_CONFIG()},
      {"C_CONFIG", &C_CONFIG()},           {"CPP_CONFIG", &CPP_CONFIG()},       {"RUBY_CONFIG", &RUBY_CONFIG()},
      {"CSHARP_CONFIG", &CSHARP_CONFIG()}, {"KOTLIN_CONFIG", &KOTLIN_CONFIG()}, {"SCALA_CONFIG", &SCALA_CONFIG()},
      {"PHP_CONFIG", &PHP_CONFIG()},       {"LUA_CONFIG", &LUA_CONFIG()},       {"SWIFT_CONFIG", &SWIFT_CONFIG()},
  };
  return all;
}

// Follows the "declarator" fields down to the identifier: for `int *f(int a)` it goes from the
// pointer declarator to the function declarator to `f`. The identifier test comes first, so a bare
// identifier passed in is its own answer.
std::optional<std::string> get_c_func_name(TSNode declarator, std::string_view source) {
  // Iterative: declarator chains in generated code can be long.
  TSNode node = declarator;
  while (!ts_node_is_null(node)) {
    if (std::string_view(ts_node_type(node)) == "identifier") return read_text(node, source);
    // 10 is the length of "declarator"; the field lookup takes the length separately.
    TSNode inner = ts_node_child_by_field_name(node, "declarator", 10);
    if (ts_node_is_null(inner)) {
      const uint32_t n = ts_node_child_count(node);
      // Without the field, only the direct children are searched and the first identifier wins.
      // Nothing deeper is tried, so the chain ends here with none.
      for (uint32_t i = 0; i < n; ++i) {
        TSNode child = ts_node_child(node, i);
        if (std::string_view(ts_node_type(child)) == "identifier") return read_text(child, source);
      }
      return std::nullopt;
    }
    node = inner;
  }
  // Reached only when the declarator passed in is null, since a null inner node is handled inside
  // the loop.
  return std::nullopt;
}

// Spells a trailing mark as a word, so that `save` and `save!` differ by more than punctuation:
// "save!" gives "save_bang", "empty?" gives "empty_pred" and "name=" gives "name_eq". Only the
// last character is looked at, so "[]=" gives "[]_eq" and "[]" stays as it is.
std::string ruby_sanitize_method_name(const std::string& name) {
  // back() and the size() - 1 below need at least one character.
  if (name.empty()) return name;
  const std::string head = name.substr(0, name.size() - 1);
  switch (name.back()) {
    case '!': return head + "_bang";
    case '?': return head + "_pred";
    case '=': return head + "_eq";
    default: return name;
  }
}

FileRecord extract_python(const std::string& path) {
  // The rationale pass reads the walker's own tree: the same bytes, parsed once.
  return extract_generic(path, PYTHON_CONFIG(), std::nullopt,
                         [&](TSNode root, std::string_view source, FileRecord& record) {
                           // Two passes ask whether the text is valid UTF-8: asked once.
                           const bool valid_utf8 = support::is_valid_utf8(source);
                           // Only the rationale pass is skipped when the walker has recorded an
                           // error; the two fact passes below run either way.
                           if (!record.extra.contains("error"))
                             detail::add_python_rationale(path, root, source, record, valid_utf8);
                           add_symbol_facts(path, root, source, record);
                           add_python_use_facts(path, root, source, record, valid_utf8);
                         });
}

// The cross-file passes read their facts from the walker's own tree.
FileRecord extract_java(const std::string& path) { return extract_generic(path, JAVA_CONFIG(), std::nullopt, add_java_facts); }
// Without a callback, the walker's record is returned as it stands; the same goes for the others
// below that pass only a path and a configuration.
FileRecord extract_c(const std::string& path) { return extract_generic(path, C_CONFIG()); }
FileRecord extract_ruby(const std::string& path) { return extract_generic(path, RUBY_CONFIG()); }
FileRecord extract_csharp(const std::string& path) { return extract_generic(path, CSHARP_CONFIG()); }
FileRecord extract_kotlin(const std::string& path) { return extract_generic(path, KOTLIN_CONFIG()); }
FileRecord extract_scala(const std::string& path) { return extract_generic(path, SCALA_CONFIG()); }
FileRecord extract_php(const std::string& path) { return extract_generic(path, PHP_CONFIG(), std::nullopt, add_php_facts); }
FileRecord extract_lua(const std::string& path) { return extract_generic(path, LUA_CONFIG()); }
FileRecord extract_swift(const std::string& path) { return extract_generic(path, SWIFT_CONFIG()); }

}  // namespace kelvora::extraction
