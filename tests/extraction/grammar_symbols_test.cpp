// Every node type and field name that the language configurations and the
// generic walker's branches rely on exists in the pinned grammar. Node and
// field names change between grammar versions; this catches a silent drift.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <set>
#include <string>
#include <vector>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/ts_normalize.hpp"
#include "kelvora/extractors/bash.hpp"
#include "kelvora/extractors/commonlisp.hpp"
#include "kelvora/extractors/config_json.hpp"
#include "kelvora/extractors/elixir.hpp"
#include "kelvora/extractors/go.hpp"
#include "kelvora/extractors/julia.hpp"
#include "kelvora/extractors/objc.hpp"
#include "kelvora/extractors/ocaml.hpp"
#include "kelvora/extractors/powershell.hpp"
#include "kelvora/extractors/pascal.hpp"
#include "kelvora/extractors/rust.hpp"
#include "kelvora/extractors/sql.hpp"
#include "kelvora/extractors/terraform.hpp"
#include "kelvora/extractors/verilog.hpp"
#include "kelvora/extractors/zig.hpp"
#include "kelvora/resolution/fact_collectors.hpp"
#include "kelvora/resolution/syntax.hpp"

namespace {

using kelvora::extraction::LanguageConfig;

// Looks names up directly in the compiled tree-sitter grammars; no source text is parsed here. The
// uses() and dedicated_uses() tables drive parameterised tests with one case per row, while plain
// tests loop over the lists of the call pass, the TypeScript rewrite and the passes that read
// trees themselves. Each path fetches a TSLanguage by grammar name, stops if it is null, then
// hands each name to has_named, has_anonymous or has_field. The rows of uses() must also stay in
// the order of all_language_configs(), because one test compares the two by position.
struct GrammarUse {
  // Serves as the prefix of failure messages and as the name of the generated test case, so it
  // must be unique in the table and a valid identifier.
  const char* config_name;
  // Kept as a function, not a copied configuration, so that the coverage test can compare the
  // address of the returned object with the registry's entry.
  const LanguageConfig& (*config)();
  // The key passed to grammar(). It is a separate column because it differs from the
  // configuration's name, as with CSHARP_CONFIG and "c_sharp".
  const char* grammar;
  std::vector<std::string> named_types;     // must exist as named nodes
  std::vector<std::string> anonymous_types;  // tokens the walker tests by type
  // Checked in addition to the fields taken from the configuration itself. Fields have no
  // counterpart of known_absent, so each one listed here has to exist in the grammar.
  std::vector<std::string> fields;
  // Names the configuration carries although the pinned grammar no longer has them.
  std::set<std::string> known_absent;
};

// Symbol id 0 is what tree-sitter returns for a name it does not find, so any other id means the
// type exists. The final argument matters because one spelling can be both a rule and a keyword:
// "class" is listed as a named node for JavaScript but as a token for Swift.
bool has_named(const TSLanguage* l, const std::string& n) {
  return ts_language_symbol_for_name(l, n.data(), static_cast<uint32_t>(n.size()), true) != 0;
}
// The same lookup restricted to anonymous symbols, that is keywords and punctuation such as
// "partial" or "=". A name that exists only as a named node gives false here, so a row must put
// each name in the list that matches how the walker meets it.
bool has_anonymous(const TSLanguage* l, const std::string& n) {
  return ts_language_symbol_for_name(l, n.data(), static_cast<uint32_t>(n.size()), false) != 0;
}
// Field ids start at 1 and 0 means no such field. This shows that the grammar defines the field
// somewhere, not that a particular node type carries it.
bool has_field(const TSLanguage* l, const std::string& n) {
  return ts_language_field_id_for_name(l, n.data(), static_cast<uint32_t>(n.size())) != 0;
}

// Returns one shared table, built on the first call, so test registration can read it whatever the
// order in which other static objects are initialised. The tests keep references into it, which
// stay valid because it is never changed afterwards.
const std::vector<GrammarUse>& uses() {
  using namespace kelvora::extraction;
  // Row i must describe the same configuration as entry i of all_language_configs(). Besides the
  // names the configurations hold, rows list names that appear in no configuration set but are
  // tested in code. A new row also needs the upper bound of the AllConfigurations range raised,
  // otherwise no test case is generated for it.
  static const std::vector<GrammarUse> table = {
      {"PYTHON_CONFIG", PYTHON_CONFIG, "python",
       {"decorated_definition", "decorator", "identifier", "typed_parameter", "default_parameter",
        "typed_default_parameter", "list_splat_pattern", "dictionary_splat_pattern", "pattern_list", "tuple_pattern",
        "list_pattern", "assignment", "for_statement", "for_in_clause", "with_statement", "with_clause", "with_item",
        "as_pattern", "as_pattern_target", "named_expression", "lambda", "tuple", "list", "parenthesized_expression",
        "type", "attribute", "generic_type", "type_parameter", "subscript", "call"},
       {},
       {"superclasses", "definition", "parameters", "return_type", "left", "value", "alias", "type", "function",
        "attribute"},
       {}},
      {"JS_CONFIG", JS_CONFIG, "javascript",
       {"string", "arrow_function", "function_expression", "generator_function", "class", "variable_declarator",
        "for_in_statement", "identifier", "shorthand_property_identifier_pattern", "assignment_pattern",
        "pair_pattern", "import_clause", "namespace_import", "named_imports", "import_specifier", "object", "pair",
        "shorthand_property_identifier", "array", "expression_statement", "call_expression", "new_expression",
        "assignment_expression", "member_expression", "this", "lexical_declaration", "variable_declaration",
        "program", "export_statement", "object_pattern", "method_definition", "class_body", "class_declaration",
        "decorator", "statement_block", "field_definition"},
       {"function"},
       {"parameters", "parameter", "value", "left", "source", "right", "property", "object", "body", "name",
        "function", "arguments", "key", "constructor"},
       {}},
      {"TS_CONFIG", TS_CONFIG, "typescript",
       {"string", "required_parameter", "accessibility_modifier", "type_identifier", "type_annotation",
        "variable_declarator", "import_clause", "named_imports", "import_specifier", "expression_statement",
        "call_expression", "new_expression", "assignment_expression", "member_expression", "this",
        "lexical_declaration", "variable_declaration", "program", "export_statement", "object_pattern",
        "method_definition", "class_body", "class_declaration", "decorator", "statement_block",
        "public_field_definition", "as_expression", "satisfies_expression", "enum_body", "enum_assignment",
        "property_identifier", "internal_module", "module", "nested_identifier", "optional_parameter",
        "abstract_class_declaration"},
       {"readonly"},
       {"parameters", "pattern", "type", "value", "source", "property", "name", "body", "right", "object", "function",
        "constructor"},
       {}},
      {"TSX_CONFIG", TSX_CONFIG, "tsx", {"required_parameter", "type_annotation"}, {}, {"pattern", "type"}, {}},
      {"JAVA_CONFIG", JAVA_CONFIG, "java",
       {"field_declaration", "annotation_type_element_declaration", "formal_parameter", "spread_parameter",
        "modifiers", "variable_declarator", "type_list", "extends_interfaces", "type_identifier",
        "scoped_type_identifier", "generic_type", "type_arguments", "array_type", "integral_type",
        "floating_point_type", "boolean_type", "void_type", "type_parameter", "marker_annotation", "annotation",
        "scoped_identifier", "class_literal", "enum_constant", "class_body", "lambda_expression",
        "inferred_parameters", "local_variable_declaration", "constructor_declaration", "interface_declaration",
        "record_declaration", "enum_declaration", "annotation_type_declaration", "method_declaration"},
       {},
       {"superclass", "interfaces", "parameters", "type", "type_parameters", "arguments", "name", "body"},
       {}},
      {"GROOVY_CONFIG", GROOVY_CONFIG, "groovy", {}, {}, {"superclass", "interfaces"}, {}},
      {"C_CONFIG", C_CONFIG, "c", {"identifier", "primitive_type", "sized_type_specifier", "type_identifier",
       "pointer_declarator", "array_declarator", "type_qualifier", "type_descriptor", "abstract_pointer_declarator",
       "abstract_array_declarator"}, {}, {"declarator"}, {}},
      {"CPP_CONFIG", CPP_CONFIG, "cpp",
       {"field_declaration", "function_declarator", "pointer_declarator", "reference_declarator", "base_class_clause",
        "type_identifier", "qualified_identifier", "template_type", "parameter_declaration", "identifier",
        "field_identifier", "destructor_name", "operator_name", "primitive_type", "sized_type_specifier",
        "array_declarator", "type_qualifier", "type_descriptor", "abstract_pointer_declarator",
        "abstract_reference_declarator", "abstract_array_declarator", "placeholder_type_specifier", "auto",
        "declaration", "init_declarator", "function_definition", "lambda_expression"},
       {},
       {"declarator", "type", "arguments", "parameters", "name"},
       {}},
      {"RUBY_CONFIG", RUBY_CONFIG, "ruby", {"constant", "scope_resolution", "assignment", "call", "argument_list",
       "do_block", "block", "body_statement", "method", "singleton_method", "identifier"}, {},
       {"superclass", "receiver", "method", "arguments", "left", "right"}, {}},
      {"CSHARP_CONFIG", CSHARP_CONFIG, "c_sharp",
       {"field_declaration", "property_declaration", "variable_declaration", "variable_declarator", "modifier",
        "base_list", "identifier", "generic_name", "qualified_name", "type_argument_list", "parameter_list",
        "parameter", "predefined_type", "nullable_type", "array_type", "pointer_type", "ref_type",
        "type_parameter_list", "type_parameter", "attribute_list", "attribute", "interface_declaration",
        "namespace_declaration", "file_scoped_namespace_declaration", "enum_member_declaration", "lambda_expression",
        "implicit_parameter", "local_function_statement", "local_declaration_statement", "object_creation_expression",
        "declaration_expression", "declaration_pattern", "block", "method_declaration", "struct_declaration",
        "record_declaration", "enum_declaration", "class_declaration"},
       {"partial"},
       {"type", "parameters", "returns", "name", "body"},
       {}},
      {"KOTLIN_CONFIG", KOTLIN_CONFIG, "kotlin",
       {"property_declaration", "property_delegate", "companion_object", "class_body", "delegation_specifiers",
        "delegation_specifier", "constructor_invocation", "user_type", "explicit_delegation", "type_arguments",
        "type_projection", "function_value_parameters", "parameter", "nullable_type", "type_reference",
        "object_literal", "identifier", "package_header", "qualified_identifier", "enum_entry",
        "variable_declaration", "parenthesized_type", "simple_user_type", "type_identifier", "integral_literal",
        "boolean_literal"},
       {"=", ":"},
       {},
       // The grammar calls the import statement "import" and every name "identifier",
       // writes types without a type_reference wrapper and user types without
       // simple_user_type parts, and has number_literal (booleans are identifiers).
       {"import_header", "simple_identifier", "type_reference", "simple_user_type", "type_identifier",
        "integral_literal", "boolean_literal"}},
      {"SCALA_CONFIG", SCALA_CONFIG, "scala",
       {"val_definition", "var_definition", "self_type", "extends_clause", "type_identifier",
        "stable_type_identifier", "generic_type", "class_parameters", "class_parameter", "parameters", "parameter",
        "type_arguments", "compound_type", "infix_type", "function_type", "tuple_type", "annotated_type",
        "projected_type"},
       {},
       {"extend", "type", "return_type"},
       {}},
      {"PHP_CONFIG", PHP_CONFIG, "php",
       {"property_declaration", "property_element", "variable_name", "name", "array_creation_expression",
        "array_element_initializer", "qualified_name", "base_clause", "class_interface_clause", "use_declaration",
        "formal_parameters", "simple_parameter", "property_promotion_parameter", "named_type", "primitive_type",
        "nullable_type", "union_type", "intersection_type", "optional_type"},
       {},
       {},
       // A nullable type is an optional_type here.
       {"nullable_type"}},
      {"LUA_CONFIG", LUA_CONFIG, "lua", {}, {}, {}, {}},
      {"SWIFT_CONFIG", SWIFT_CONFIG, "swift",
       {"property_declaration", "computed_property", "willset_didset_block", "navigation_expression",
        "simple_identifier", "inheritance_specifier", "user_type", "type_arguments", "parameter", "type_identifier",
        "type_annotation", "optional_type", "array_type", "dictionary_type", "tuple_type", "protocol_declaration",
        "class_declaration", "enum_entry", "enum_type_parameters", "navigation_suffix", "pattern", "modifiers",
        "attribute", "self_expression", "function_declaration", "call_expression"},
       {"extension", "class", "struct", "enum", "actor"},
       {"return_type", "name"},
       {}},
  };
  return table;
}

// The parameter is an index into uses(), not the row itself, so the table is read again inside
// each test.
class GrammarSymbols : public ::testing::TestWithParam<size_t> {};

// Gathers the node types of one configuration and its table row into one list and checks them,
// then does the tokens, then the fields. Apart from the null check on the grammar, the checks are
// EXPECTs, so one run reports each missing name instead of stopping at the first.
TEST_P(GrammarSymbols, ConfigurationAndBranchNamesExist) {
  const GrammarUse& use = uses()[GetParam()];
  const LanguageConfig& cfg = use.config();
  const TSLanguage* lang = kelvora::extraction::grammar(use.grammar);
  // Has to be fatal: the lookups below all take this pointer, and a null language would make them
  // meaningless.
  ASSERT_NE(lang, nullptr) << use.grammar;
  std::vector<std::string> types;
  // Loops over pointers to the sets, so none of them is copied before its members are appended to
  // the list. A set added to LanguageConfig is not covered until it is named here.
  for (const auto* set : {&cfg.class_types, &cfg.function_types, &cfg.import_types, &cfg.call_types,
                          &cfg.static_prop_types, &cfg.call_accessor_node_types, &cfg.function_boundary_types})
    types.insert(types.end(), set->begin(), set->end());
  // The fallback lists hold child node types that are looked for by type instead of through a
  // field, so they are checked as node types along with the sets above.
  types.insert(types.end(), cfg.name_fallback_child_types.begin(), cfg.name_fallback_child_types.end());
  types.insert(types.end(), cfg.body_fallback_child_types.begin(), cfg.body_fallback_child_types.end());
  types.insert(types.end(), use.named_types.begin(), use.named_types.end());
  // A name may occur more than once, since a configuration and its row can both list it. That only
  // repeats the check and does no harm.
  for (const auto& t : types) {
    // The JavaScript function-value kind "function" is only a keyword in this grammar version.
    if (t == "function" && std::string(use.grammar) != "python") {
      // Accepts the keyword in place of a named node. If the token is missing too, control falls
      // through to the ordinary checks below, so the name is still reported. Python is left out of
      // this exception, so there "function" would have to be a named node.
      if (has_anonymous(lang, t)) continue;
    }
    // Reached only for names already gathered above, so an entry in known_absent has no effect
    // unless the configuration or named_types also carries it. For example, Kotlin's row lists
    // "type_reference" in both places.
    if (use.known_absent.count(t)) {
      // The exemption is itself tested. If a grammar update brings the name back, this fails and
      // asks for the entry to be removed, so the list cannot quietly hide names that exist again.
      EXPECT_FALSE(has_named(lang, t)) << use.config_name << ": " << t << " is back; drop it from known_absent";
      continue;
    }
    EXPECT_TRUE(has_named(lang, t)) << use.config_name << ": node type " << t;
  }
  // Tokens are checked strictly as anonymous symbols, and neither the "function" exception nor
  // known_absent applies to them.
  for (const auto& t : use.anonymous_types) EXPECT_TRUE(has_anonymous(lang, t)) << use.config_name << ": token " << t;

  // A copy, because the table is const and shared, and the configuration's own fields are appended
  // below.
  std::vector<std::string> fields = use.fields;
  // Added unconditionally, so each configuration needs a name field that its grammar defines, even
  // when it also has fallback child types for names.
  fields.push_back(cfg.name_field);
  // With fallback child types the body can be found by node type, so the grammar need not have the
  // body field. Without them the field is the only way the configuration gives, and it must exist.
  if (cfg.body_fallback_child_types.empty()) fields.push_back(cfg.body_field);
  // An empty string means that the configuration names no such field. Pushing it would look up an
  // empty name and fail the test.
  if (!cfg.call_function_field.empty()) fields.push_back(cfg.call_function_field);
  // The accessor fields matter only when there are accessor node types to read them from. With an
  // empty set they are skipped even if they hold a name, and otherwise each is checked when it is
  // not empty.
  if (!cfg.call_accessor_node_types.empty()) {
    if (!cfg.call_accessor_field.empty()) fields.push_back(cfg.call_accessor_field);
    if (!cfg.call_accessor_object_field.empty()) fields.push_back(cfg.call_accessor_object_field);
  }
  for (const auto& f : fields) EXPECT_TRUE(has_field(lang, f)) << use.config_name << ": field " << f;
}

// Range excludes its end, so 0 to 15 gives indices 0 through 14, one for each of the fifteen rows.
// The bound is a literal: one set too high would index past the table, and one set too low would
// leave rows untested.
INSTANTIATE_TEST_SUITE_P(AllConfigurations, GrammarSymbols, ::testing::Range<size_t>(0, 15),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Puts the configuration's name in the test name in place of a bare
                           // index, so a failing case can be read and filtered by name. GoogleTest
                           // accepts only letters, digits and underscores here and rejects
                           // duplicates.
                           return std::string(uses()[info.param].config_name);
                         });

// A plain test with no parameter, although it shares the fixture's name. The parameterised cases
// run under the AllConfigurations/ prefix, so the two suites do not collide.
TEST(GrammarSymbols, EveryConfigurationIsCovered) {
  const auto& all = kelvora::extraction::all_language_configs();
  // Fatal because the loop below indexes uses() with positions from the registry. A configuration
  // registered without a row here stops the test at this line.
  ASSERT_EQ(all.size(), uses().size());
  // Compares addresses, not contents. The configuration function therefore has to return the very
  // object the registry points to, and two rows in swapped order fail even though both
  // configurations are present.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].second, &uses()[i].config()) << all[i].first;
}

// The dedicated extractors test node types (named nodes or tokens) and fields
// through their vocabularies: every name in them must exist in the pinned grammar.
struct DedicatedUse {
  // Names the test case and prefixes its messages, so it must be unique and limited to letters,
  // digits and underscores. It can differ from the grammar: the terraform row uses the "hcl"
  // grammar.
  const char* extractor;
  const char* grammar;
  // Called by the test to get the name lists, so names added to an extractor's vocabulary are
  // checked without any change to this table.
  const kelvora::extractors::Vocabulary& (*vocabulary)();
};

const std::vector<DedicatedUse>& dedicated_uses() {
  using namespace kelvora::extractors;
  // One row per pair of extractor and grammar. The OCaml vocabulary appears twice, once for
  // "ocaml" and once for "ocaml_interface", so a name in it has to exist in both grammars.
  static const std::vector<DedicatedUse> table = {
      {"go", "go", go_vocabulary},
      {"rust", "rust", rust_vocabulary},
      {"objc", "objc", objc_vocabulary},
      {"zig", "zig", zig_vocabulary},
      {"elixir", "elixir", elixir_vocabulary},
      {"julia", "julia", julia_vocabulary},
      {"ocaml", "ocaml", ocaml_vocabulary},
      {"ocaml_interface", "ocaml_interface", ocaml_vocabulary},
      {"bash", "bash", bash_vocabulary},
      {"powershell", "powershell", powershell_vocabulary},
      {"sql", "sql", sql_vocabulary},
      {"terraform", "hcl", terraform_vocabulary},
      {"commonlisp", "commonlisp", commonlisp_vocabulary},
      {"verilog", "verilog", verilog_vocabulary},
      {"json", "json", config_json_vocabulary},
      {"pascal", "pascal", pascal_vocabulary},
  };
  return table;
}

// As with GrammarSymbols, the parameter is a row index, here into dedicated_uses().
class DedicatedSymbols : public ::testing::TestWithParam<size_t> {};

TEST_P(DedicatedSymbols, VocabularyExists) {
  const DedicatedUse& use = dedicated_uses()[GetParam()];
  const TSLanguage* lang = kelvora::extraction::grammar(use.grammar);
  ASSERT_NE(lang, nullptr) << use.grammar;
  // The vocabulary comes back by reference, so looping over a member of the call's result does not
  // leave the loop on a destroyed temporary.
  for (std::string_view t : use.vocabulary().types) {
    // The lookup helpers take std::string, and a string_view does not convert to one implicitly.
    const std::string name(t);
    // Either kind passes because a vocabulary keeps rules and tokens in one list. The check
    // therefore cannot notice a name that changes from named node to token.
    EXPECT_TRUE(has_named(lang, name) || has_anonymous(lang, name)) << use.extractor << ": node type " << name;
  }
  for (std::string_view f : use.vocabulary().fields)
    EXPECT_TRUE(has_field(lang, std::string(f))) << use.extractor << ": field " << f;
}

// The end of the range is the table's size, so a new row gets its test case with no other edit,
// unlike the literal bound used for AllConfigurations.
INSTANTIATE_TEST_SUITE_P(Extractors, DedicatedSymbols, ::testing::Range<size_t>(0, dedicated_uses().size()),
                         [](const auto& info) { return std::string(dedicated_uses()[info.param].extractor); });


// What the TypeScript import-type rewrite tests, in both grammars it parses with.
TEST(GrammarSymbols, TypeScriptRewriteNamesExist) {
  // The same names are required of both grammars. A name known only to "typescript" would still
  // fail on the "tsx" pass.
  for (const char* name : {"typescript", "tsx"}) {
    const TSLanguage* lang = kelvora::extraction::grammar(name);
    ASSERT_NE(lang, nullptr) << name;
    for (std::string_view t : kelvora::extraction::detail::TS_NORMALIZE_NAMED_TYPES)
      EXPECT_TRUE(has_named(lang, std::string(t))) << name << ": node type " << t;
    // Looked up as an anonymous symbol because the rewrite compares against a punctuation token,
    // not a named node.
    EXPECT_TRUE(has_anonymous(lang, std::string(kelvora::extraction::detail::TS_NORMALIZE_LESS_THAN))) << name;
  }
}

// What the call pass reads, per grammar: node types (named), tokens and fields.
struct CallPassUse {
  // Used both as the lookup key and as the message prefix, since these rows have no configuration
  // or extractor name.
  const char* grammar;
  std::vector<std::string> named_types;
  std::vector<std::string> anonymous_types;
  std::vector<std::string> fields;
};

// Runs as a single test over a local table, so a failure is told apart by the grammar name in its
// message and not by the test name.
TEST(GrammarSymbols, CallPassNamesExist) {
  // Shared by the javascript, typescript and tsx rows, so each name must exist in all three
  // grammars. A type that only one of them has needs a row with its own list.
  const std::vector<std::string> js_types = {
      "call_expression",   "new_expression",  "member_expression",   "identifier",           "this",
      "super",             "import",          "arguments",           "template_string",      "template_substitution",
      "string",            "lexical_declaration", "variable_declaration", "arrow_function", "function_expression",
      "function_declaration", "generator_function_declaration", "generator_function", "catch_clause", "object",
      "array",             "pair",            "shorthand_property_identifier"};
  const std::vector<std::string> js_fields = {"function", "constructor", "object", "property", "arguments",
                                              "body",     "parameter",   "value"};
  // Token lists are mostly empty. C# is the exception: "this" and "base" are checked as keywords
  // there, while the Java and C++ rows expect "this" as a named node.
  const std::vector<CallPassUse> table = {
      {"python",
       {"call", "attribute", "identifier", "argument_list", "keyword_argument", "dictionary", "list", "set", "tuple",
        "pair", "assignment", "return_statement", "expression_list", "string", "string_content", "interpolation",
        "comment", "function_definition", "class_definition"},
       {},
       {"function", "attribute", "object", "arguments", "value", "right"}},
      {"javascript", js_types, {}, js_fields},
      {"typescript", js_types, {}, js_fields},
      {"tsx", js_types, {}, js_fields},
      {"java", {"method_invocation", "object_creation_expression", "identifier", "this", "field_access"}, {},
       {"name", "object", "type", "field"}},
      {"groovy", {"method_invocation", "identifier"}, {}, {"name"}},
      {"c", {"call_expression", "identifier", "field_expression"}, {}, {"function", "field"}},
      {"cpp", {"call_expression", "identifier", "field_expression", "field_identifier", "qualified_identifier", "this"},
       {}, {"function", "field", "argument", "name", "scope"}},
      {"ruby", {"call", "identifier", "constant", "scope_resolution"}, {}, {"method", "receiver"}},
      {"c_sharp",
       {"invocation_expression", "object_creation_expression", "identifier", "generic_name",
        "member_access_expression", "type_argument_list"},
       {"this", "base"},
       {"function", "name", "expression", "type"}},
      // Every name is an "identifier" here; a navigation's member follows the "." directly.
      {"kotlin", {"call_expression", "identifier", "navigation_expression"}, {}, {}},
      {"scala", {"call_expression", "identifier", "field_expression"}, {}, {"field"}},
      {"php",
       {"function_call_expression", "scoped_call_expression", "object_creation_expression", "member_call_expression",
        "class_constant_access_expression", "scoped_property_access_expression", "name", "qualified_name",
        "argument", "arguments", "string", "string_content"},
       {},
       {"function", "scope", "name", "arguments"}},
      // A method call's method is the "method" field of method_index_expression (no "name" field there).
      {"lua", {"function_call", "identifier", "method_index_expression"}, {}, {"name", "method"}},
      {"swift", {"call_expression", "simple_identifier", "navigation_expression", "navigation_suffix"}, {}, {}},
  };
  for (const auto& use : table) {
    const TSLanguage* lang = kelvora::extraction::grammar(use.grammar);
    // Ends the whole test, not just this row, so the grammars after a missing one go unchecked in
    // that run.
    ASSERT_NE(lang, nullptr) << use.grammar;
    for (const auto& t : use.named_types) EXPECT_TRUE(has_named(lang, t)) << use.grammar << ": node type " << t;
    for (const auto& t : use.anonymous_types) EXPECT_TRUE(has_anonymous(lang, t)) << use.grammar << ": token " << t;
    for (const auto& f : use.fields) EXPECT_TRUE(has_field(lang, f)) << use.grammar << ": field " << f;
  }
}

// Every node type (named or token) and field a reader of its own trees names.
void expect_reader_names(std::string_view grammar, const std::vector<std::string_view>& types,
                         const std::vector<std::string_view>& fields) {
  // The parameter hides the function of the same name, so the call has to be fully qualified.
  const TSLanguage* lang = kelvora::extraction::grammar(grammar);
  // A fatal assertion returns only from this helper, which is why the helper returns void. The
  // calling loop goes on to its next entry, so one missing grammar does not keep the others from
  // being checked.
  ASSERT_NE(lang, nullptr) << grammar;
  for (std::string_view t : types) {
    const std::string name(t);
    EXPECT_TRUE(has_named(lang, name) || has_anonymous(lang, name)) << grammar << ": node type " << name;
  }
  for (std::string_view f : fields) EXPECT_TRUE(has_field(lang, std::string(f))) << grammar << ": field " << f;
}

// The symbol-fact collectors read the JavaScript-family and Python trees themselves.
TEST(GrammarSymbols, FactCollectorNamesExist) {
  // The names come from the collectors' own vocabulary, so there is no second list to maintain
  // here. An empty vocabulary would pass without checking anything.
  for (const auto& use : kelvora::resolution::detail::collector_vocabulary())
    expect_reader_names(use.grammar, use.types, use.fields);
}

// The type-reference and import passes read PHP, Java and Python trees again.
TEST(GrammarSymbols, RereadPassNamesExist) {
  // Works the same way for the passes that parse again: each entry brings its grammar together
  // with the types and fields read from it.
  for (const auto& use : kelvora::resolution::syntax::reread_vocabulary())
    expect_reader_names(use.grammar, use.types, use.fields);
}

}  // namespace
