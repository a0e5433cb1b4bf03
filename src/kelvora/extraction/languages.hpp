#pragma once
// What differs between the grammars that the generic walker serves: one
// LanguageConfig per configured language, built once and only read after,
// and the thin extractors that run the walker with one of them.
#include <tree_sitter/api.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

// (module node id, label) pairs an import handler asks the walker to add as module nodes.
using ModuleAnchors = std::vector<std::pair<std::string, std::string>>;

// Called for each node of an import type with the node, the source bytes, the
// file node id, the file stem, the edge list to append to, the path text and
// the scope stack.
using ImportHandler = ModuleAnchors (*)(TSNode node, std::string_view source, const std::string& file_nid,
                                        const std::string& stem, RecordList& edges, const std::string& path,
                                        const std::vector<std::string>& scope_stack);
// Given a function's "declarator" child: the function's name, or nothing.
using ResolveFunctionNameFn = std::optional<std::string> (*)(TSNode declarator, std::string_view source);
// A function's name in the form its node id uses.
using SanitizeSymbolNameFn = std::string (*)(const std::string& name);

struct LanguageConfig {
  std::string ts_module;                     // grammar module name; error texts show it
  std::string ts_language_fn = "language";   // entry point for modules that offer several
  std::set<std::string> class_types;
  std::set<std::string> function_types;
  std::set<std::string> import_types;
  std::set<std::string> call_types;
  std::set<std::string> static_prop_types;
  std::set<std::string> helper_fn_names;
  std::set<std::string> container_bind_methods;
  std::set<std::string> event_listener_properties;
  std::string name_field = "name";
  std::vector<std::string> name_fallback_child_types;
  std::string body_field = "body";
  std::vector<std::string> body_fallback_child_types;
  std::string call_function_field = "function";  // "": the call node has none
  std::set<std::string> call_accessor_node_types;
  std::string call_accessor_field = "attribute";  // "": none
  std::string call_accessor_object_field;         // "": receivers not recorded through it
  std::set<std::string> function_boundary_types;
  ImportHandler import_handler = nullptr;
  ResolveFunctionNameFn resolve_function_name_fn = nullptr;
  SanitizeSymbolNameFn sanitize_symbol_name_fn = nullptr;
};

const LanguageConfig& PYTHON_CONFIG();
const LanguageConfig& JS_CONFIG();
const LanguageConfig& TS_CONFIG();
const LanguageConfig& TSX_CONFIG();
const LanguageConfig& JAVA_CONFIG();
const LanguageConfig& GROOVY_CONFIG();
const LanguageConfig& C_CONFIG();
const LanguageConfig& CPP_CONFIG();
const LanguageConfig& RUBY_CONFIG();
const LanguageConfig& CSHARP_CONFIG();
const LanguageConfig& KOTLIN_CONFIG();
const LanguageConfig& SCALA_CONFIG();
const LanguageConfig& PHP_CONFIG();
const LanguageConfig& LUA_CONFIG();
const LanguageConfig& SWIFT_CONFIG();

// The fifteen configurations in the order above, with their names.
const std::vector<std::pair<std::string_view, const LanguageConfig*>>& all_language_configs();

// Naming hooks. C: the innermost name of a declarator (pointer, parenthesised
// and function declarators unwrapped).
std::optional<std::string> get_c_func_name(TSNode declarator, std::string_view source);
// Ruby: a trailing "!", "?" or "=" becomes "_bang", "_pred" or "_eq" (ids only).
std::string ruby_sanitize_method_name(const std::string& name);

// Thin extractors: the walker with one configuration each.
FileRecord extract_python(const std::string& path);
FileRecord extract_java(const std::string& path);
FileRecord extract_c(const std::string& path);
FileRecord extract_ruby(const std::string& path);
FileRecord extract_csharp(const std::string& path);
FileRecord extract_kotlin(const std::string& path);
FileRecord extract_scala(const std::string& path);
FileRecord extract_php(const std::string& path);
FileRecord extract_lua(const std::string& path);
FileRecord extract_swift(const std::string& path);

namespace detail {
// The Python rationale pass (rationale.cpp) over the walker's tree and bytes:
// given the walker's record (only when it has no error) it adds its nodes and edges.
void add_python_rationale(const std::string& path, TSNode root, std::string_view source, FileRecord& record);
}  // namespace detail

}  // namespace kelvora::extraction
