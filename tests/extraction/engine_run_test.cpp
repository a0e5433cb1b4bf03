// The generic walker's run as a whole: grammar and read failures, the file
// node, parse-error summaries, module anchors, the edge cleanup, deep trees,
// and the shared emission helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::Json;

// A record without the key yields an empty string, so the result has one entry per record and a
// gap shows up in the comparison. The list's order is kept, which lets callers check emission
// order too.
std::vector<std::string> values_of(const RecordList& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->value(key, ""));
  return out;
}

// Each failure happens before anything is emitted, so the whole record is compared: empty nodes
// and edges, the error text, and no "raw_calls" key, unlike the record of an empty file.
TEST(GenericRun, GrammarFailuresGiveErrorRecords) {
  // The config accessors return const references, so each case changes its own copy and the other
  // tests keep the configured values.
  LanguageConfig missing = PYTHON_CONFIG();
  missing.ts_module = "tree_sitter_fortran";
  LanguageConfig no_entry = TS_CONFIG();
  no_entry.ts_language_fn = "language_flow";
  // "language" is the name that an unknown entry point falls back to elsewhere, but it does not
  // resolve for tree_sitter_php, so even asking for it directly has to end in the error.
  LanguageConfig php_plain = PHP_CONFIG();
  php_plain.ts_language_fn = "language";
  struct Case {
    const LanguageConfig* cfg;
    const char* error;
  } cases[] = {
      {&missing, "tree_sitter_fortran not installed"},
      {&no_entry, "No language function in tree_sitter_typescript"},
      {&php_plain, "No language function in tree_sitter_php"},
  };
  for (const auto& c : cases) {
    const Json r = extract_generic("a.x", *c.cfg, std::string("x")).to_json();
    // The expected JSON is pasted together from text, which works because none of the error
    // strings holds a quote or backslash that would need escaping.
    EXPECT_EQ(r, Json::parse(std::string(R"({"nodes": [], "edges": [], "error": ")") + c.error + "\"}")) << c.error;
  }
}

// The counterpart of the failing TypeScript case: the JavaScript grammar does have a plain
// "language" entry, so a wrong name still ends in a normal parse with the file node a_js and the
// function a_f.
TEST(GenericRun, UnknownEntryPointFallsBackToLanguage) {
  LanguageConfig cfg = JS_CONFIG();
  cfg.ts_language_fn = "language_other";
  const FileRecord r = extract_generic("a.js", cfg, std::string("function f() {}\n"));
  EXPECT_FALSE(r.has_error());
  EXPECT_EQ(values_of(r.nodes), (std::vector<std::string>{"a_js", "a_f"}));
}

// A read failure is reported in the record's error field and not thrown. The wording follows
// Python's OSError text, with the path in single quotes and Linux error numbers: 2 for a path that
// does not exist, 21 for a directory.
TEST(GenericRun, UnreadableFilesGiveTheOsErrorText) {
  kelvora::testing::TempTree tree({{"pkg/mod.py", "def f():\n    pass\n"}});
  const FileRecord ok = extract_python(tree.path("pkg/mod.py"));
  EXPECT_FALSE(ok.has_error());
  // One node for the file and one for f, which shows that the path is readable before the failing
  // reads are tried.
  EXPECT_EQ(ok.nodes.size(), 2u);
  const std::string missing = tree.path("gone.py");
  EXPECT_EQ(extract_python(missing).error(), "[Errno 2] No such file or directory: '" + missing + "'");
  EXPECT_EQ(extract_python(tree.path("pkg")).error(), "[Errno 21] Is a directory: '" + tree.path("pkg") + "'");
}

TEST(GenericRun, EmptyFileGivesTheFileNodeOnly) {
  // An empty string still counts as given source: src/empty.py is not created here, so a read from
  // disk would end in an error record. The file node sits at L1 even though the text has no lines.
  const Json r = extract_generic("src/empty.py", PYTHON_CONFIG(), std::string()).to_json();
  EXPECT_EQ(r, Json::parse(R"({"nodes": [{"id": "src_empty_py", "label": "empty.py", "file_type": "code",
      "source_file": "src/empty.py", "source_location": "L1"}], "edges": [], "raw_calls": []})"));
}

TEST(GenericRun, SourceOverrideIsParsedButIdsComeFromThePath) {
  // The disk and the argument define different functions, so the label alone tells which text was
  // parsed.
  kelvora::testing::TempTree tree({{"m.py", "def on_disk():\n    pass\n"}});
  const FileRecord r = extract_generic(tree.path("m.py"), PYTHON_CONFIG(), std::string("def given():\n    pass\n"));
  // Later lines index nodes[1], so a wrong count has to end the test here.
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[1]->value("label", ""), "given()");
  EXPECT_EQ(r.nodes[1]->value("source_file", ""), tree.path("m.py"));
}

TEST(GenericRun, ParseErrorsTellTheFirstLineAndWhetherARegionSpansLines) {
  struct Case {
    const LanguageConfig* cfg;
    const char* source;
    // One-based line of the first error. In the Python case the stray "=" follows a two-line
    // function and a blank line, which gives 4.
    int first_line;
    // True when an error region covers more than one line, as with the unclosed parameter list in
    // the C case; the other two errors stay within their line.
    bool multiline;
  } cases[] = {
      {&PYTHON_CONFIG(), "def ok():\n    pass\n\nx = = 1\n", 4, false},
      {&JAVA_CONFIG(), "class A {\n  void f() {\n    int x = ;\n  }\n}\n", 3, false},
      {&C_CONFIG(), "int f( {\n  return 1;\n\n", 1, true},
  };
  for (const auto& c : cases) {
    // The extension .src belongs to none of the three languages; the grammar comes from the config
    // that is passed in.
    const FileRecord r = extract_generic("f.src", *c.cfg, std::string(c.source));
    ASSERT_TRUE(r.extra.contains("parse_errors")) << c.source;
    EXPECT_EQ(r.extra["parse_errors"]["first_error_line"], c.first_line) << c.source;
    EXPECT_EQ(r.extra["parse_errors"]["multiline_error"], c.multiline) << c.source;
    // A syntax error is only a note on the record. The error field is kept for runs that could not
    // produce a tree at all.
    EXPECT_FALSE(r.has_error());
  }
  // Clean source leaves the key out altogether, so its presence alone signals a parse error.
  EXPECT_FALSE(extract_generic("ok.py", PYTHON_CONFIG(), std::string("x = 1\n")).extra.contains("parse_errors"));
}

TEST(GenericRun, ErrorNodesAreWalkedThroughWithTheirClass) {
  // The recovery keeps both functions reachable inside the error region.
  const FileRecord r = extract_generic("e.py", PYTHON_CONFIG(), std::string("def a():\n    pass\n)\ndef b():\n    pass\n"));
  // The stray ")" between the functions costs neither of them its node, and both keep the ids they
  // would have in clean source.
  EXPECT_EQ(values_of(r.nodes), (std::vector<std::string>{"e_py", "e_a", "e_b"}));
}

// An import handler that exercises the anchors and the cleanup: an "imports"
// edge to an external module, a module anchor, and a "references" edge
// towards an id that never becomes a node.
ModuleAnchors test_import_handler(TSNode node, std::string_view, const std::string& file_nid, const std::string&,
                                  RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  // Tree-sitter rows start at zero and record locations at one: the import on the second line has
  // row 1 and gives L2.
  const int line = static_cast<int>(ts_node_start_point(node).row) + 1;
  auto edge = [&](const char* target, const char* relation) {
    Json e = {{"source", file_nid}, {"target", target}, {"relation", relation}, {"confidence", "EXTRACTED"},
              {"source_file", path}, {"source_location", "L" + std::to_string(line)}, {"weight", 1.0}};
    edges.push_back(make_record(e));
  };
  edge("external_mod", "imports");
  edge("anchored", "imports");
  // Cleanup treats relations differently: an "imports" edge may point at an id without a node, but
  // a "references" edge may not, so this one has to disappear.
  edge("never_made", "references");
  edge("external_mod", "imports");  // an exact duplicate
  // Each pair is a node id and its label. The first becomes a new node; the second names the file
  // node's own id and must neither add a node nor relabel the existing one.
  return {{"anchored", "anchored"}, {"m_py", "already a node"}};
}

TEST(GenericRun, ModuleAnchorsAndCleanupKeepImportsAndDropDanglingEdges) {
  LanguageConfig cfg = PYTHON_CONFIG();
  cfg.import_handler = &test_import_handler;
  const FileRecord r = extract_generic("m.py", cfg, std::string("x = 1\nimport os\n"));
  // The file node and the one new anchor; a third node would mean that the pair for m_py had been
  // added again.
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[1]->to_json(), Json::parse(R"({"id": "anchored", "label": "anchored", "file_type": "code",
      "type": "module", "source_file": "m.py", "source_location": "L2"})"));
  // Four edges went in. The duplicate and the dangling reference are gone, and the survivors keep
  // the order in which the handler added them.
  EXPECT_EQ(values_of(r.edges, "target"), (std::vector<std::string>{"external_mod", "anchored"}));
}

TEST(GenericRun, SecondDefinitionOfAnIdKeepsTheFirstNodeButAddsItsEdges) {
  const FileRecord r = extract_generic("d.py", PYTHON_CONFIG(),
                                       std::string("def f():\n    pass\n\ndef f():\n    pass\n\nclass A(B, B):\n    pass\n"));
  EXPECT_EQ(values_of(r.nodes), (std::vector<std::string>{"d_py", "d_f", "d_a", "b"}));
  std::vector<std::string> edges;
  // The location is part of each text because it decides what counts as a duplicate: equal
  // relation and target on different lines are two edges.
  for (const auto& e : r.edges)
    edges.push_back(e->value("relation", "") + ">" + e->value("target", "") + "@" + e->value("source_location", ""));
  // The two "contains" edges differ in their line and stay; the two equal "inherits" edges become one.
  EXPECT_EQ(edges, (std::vector<std::string>{"contains>d_f@L1", "contains>d_f@L4", "contains>d_a@L7",
                                             "inherits>b@L7"}));
}

TEST(GenericRun, TwoRunsGiveTheSameRecord) {
  // The source mixes a method, a function nested in it and a top-level function, so several kinds
  // of scope are walked twice.
  const std::string source = "class A:\n    def f(self):\n        def g():\n            pass\n\ndef _h():\n    pass\n";
  const Json one = extract_generic("r.py", PYTHON_CONFIG(), source).to_json();
  const Json two = extract_generic("r.py", PYTHON_CONFIG(), source).to_json();
  // Comparing the dumped texts makes key order count as well as the values; state left over from
  // the first run would show up here.
  EXPECT_EQ(one.dump(), two.dump());
}

// 50,000 nested brackets: the walks use explicit stacks, so each file ends in
// a complete record, never a stack overflow.
TEST(GenericRun, DeeplyNestedExpressionsDoNotOverflowTheStack) {
  const int depth = 50000;
  const std::string open(depth, '('), close(depth, ')');
  // The innermost pair is an empty list, so no filler is needed, whereas the parentheses below
  // need a "1" inside to be a valid expression.
  const std::string brackets = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    const LanguageConfig* cfg;
    std::string source;
    // In four of the cases a declaration follows the deep expression, so these ids also prove that
    // the walk carried on after it. Python has one deep value inside a function body and another
    // at the top level.
    std::vector<std::string> ids;
  } cases[] = {
      {&PYTHON_CONFIG(), "def f():\n    return " + brackets + "\nx = " + brackets + "\n", {"deep_src", "deep_f"}},
      {&JAVA_CONFIG(), "class A { int x = " + open + "1" + close + "; void f() {} }\n",
       {"deep_src", "deep_a", "deep_a_f"}},
      {&C_CONFIG(), "int x = " + open + "1" + close + ";\nint f(void) { return 0; }\n", {"deep_src", "deep_f"}},
      {&RUBY_CONFIG(), "x = " + brackets + "\ndef f\nend\n", {"deep_src", "deep_f"}},
      {&CSHARP_CONFIG(), "class A { int x = " + open + "1" + close + "; void F() {} }\n",
       {"deep_src", "deep_a", "deep_a_f"}},
  };
  for (const auto& c : cases) {
    const FileRecord r = extract_generic("deep.src", *c.cfg, c.source);
    EXPECT_FALSE(r.has_error()) << c.cfg->ts_module << ": " << r.error();
    EXPECT_EQ(values_of(r.nodes), c.ids) << c.cfg->ts_module;
  }
}

// A long list of siblings (top-level statements, the members of one class) is
// read through one cursor, so the walk's stack stays as small for 4,000 of them
// as for 40: a stack that held one item per sibling grew with the file and cost
// more memory than the source itself.
TEST(GenericRun, WalkStackDoesNotGrowWithTheNumberOfSiblings) {
  struct Case {
    const LanguageConfig* cfg;
    const char* path;
    // The source is the head, the repeated line and the tail. For Java that is one class opening,
    // n fields and the closing brace, so the nesting depth is the same for every n.
    std::string head, line, tail;
  } cases[] = {
      {&PYTHON_CONFIG(), "m.py", "", "x = 1\n", ""},
      {&PYTHON_CONFIG(), "c.py", "class A:\n", "    def f(self):\n        return 1\n", ""},
      {&JS_CONFIG(), "m.js", "", "x = 1;\n", ""},
      {&JAVA_CONFIG(), "A.java", "class A {\n", "  int x = 1;\n", "}\n"},
      {&C_CONFIG(), "m.c", "", "int x = 1;\n", ""},
      {&RUBY_CONFIG(), "m.rb", "module M\n", "  X = 1\n", "end\n"},
  };
  auto peak = [](const Case& c, int lines) {
    std::string source = c.head;
    for (int i = 0; i < lines; ++i) source += c.line;
    source += c.tail;
    kelvora::testing::ParsedFile parsed(*c.cfg, c.path, source);
    // The peak is recorded by the walk, so the run has to come before it is read.
    parsed.run();
    return parsed.walker().peak_walk_stack();
  };
  for (const auto& c : cases) {
    const size_t few = peak(c, 40), many = peak(c, 4000);
    EXPECT_EQ(few, many) << c.path;
    // The limit equals the sibling count of the shorter file, so a stack with an item per sibling
    // would fail here even for 40 lines.
    EXPECT_LT(many, 40u) << c.path;
  }
}

// Nested types and object literals are scheduled on the walk's own stack
// too, so nesting that no real file has still ends in a complete record.
TEST(GenericRun, DeeplyNestedTypesAreWalkedWithoutRecursion) {
  const int depth = 5000;  // well beyond WALK_RECURSION_LIMIT
  std::string cpp;
  for (int i = 0; i < depth; ++i) cpp += "struct S" + std::to_string(i) + " { ";
  // Closing runs from the innermost struct outwards so that each declarator follows its own type.
  // With two levels the text is "struct S0 { struct S1 { } m1; } m0;", where m1 is a member of S0
  // and m0 is a plain variable.
  for (int i = depth - 1; i >= 0; --i) cpp += "} m" + std::to_string(i) + "; ";
  const FileRecord r = extract_generic("deep.cpp", CPP_CONFIG(), cpp);
  // The file, every struct, and the member of each struct but the outermost.
  ASSERT_EQ(r.nodes.size(), 1u + depth + (depth - 1));
  // Structs are emitted from the outside in: the file is at 0, S0 at 1 and S1 at 2. The id has the
  // file stem and the struct's own name, not the chain of enclosing structs.
  EXPECT_EQ(r.nodes[2]->value("id", ""), "deep_s1");
  EXPECT_EQ(r.nodes.back()->value("id", ""), "deep_s0_m1");  // declarators follow their nested type

  const int literals = 1200;  // ids grow with nesting, so keep it moderate
  std::string kt;
  for (int i = 0; i < literals; ++i) kt += "fun f" + std::to_string(i) + "() { val o = object {\n";
  for (int i = 0; i < literals; ++i) kt += "} }\n";
  const FileRecord k = extract_generic("deep.kt", KOTLIN_CONFIG(), kt);
  EXPECT_FALSE(k.has_error());
  // 1 + 2 * 1200 gives 2401 nodes, so no literal or function is lost or merged with another at any
  // level.
  EXPECT_EQ(k.nodes.size(), 1u + 2u * literals);  // the file, each function and each literal
}

// The conversion can be applied twice without harm: text that already starts with L comes back
// unchanged, and null stays null and does not become a made-up line.
TEST(SourceLocation, NumbersAndTextsBecomeLForms) {
  EXPECT_EQ(source_location(Json(7)), "L7");
  EXPECT_EQ(source_location(Json("7")), "L7");
  EXPECT_EQ(source_location(Json("L7")), "L7");
  EXPECT_TRUE(source_location(Json()).is_null());
}

TEST(SemanticReferenceEdge, HasItsFieldsInOrderAndRefusesUnknownContexts) {
  // The dumped text is compared because field order is part of what is promised. The line arrives
  // as the number 3 and is stored as "L3".
  EXPECT_EQ(semantic_reference_edge("a", "b", "parameter_type", "f.py", Json(3)).dump(),
            R"({"source":"a","target":"b","relation":"references","context":"parameter_type",)"
            R"("confidence":"EXTRACTED","source_file":"f.py","source_location":"L3","weight":1.0})");
  for (const auto& ctx : REFERENCE_CONTEXTS) EXPECT_NO_THROW(semantic_reference_edge("a", "b", std::string(ctx), "f", Json(1)));
  try {
    // The walker does emit references with the context "decorator", but this helper's list does
    // not hold it, so those edges can't be built through here.
    semantic_reference_edge("a", "b", "decorator", "f.py", Json(1));
    // Reached only if nothing was thrown. An exception of another type passes the handler below
    // and fails the test as well.
    FAIL() << "no error";
  } catch (const kelvora::ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown reference context: decorator");
  }
}

TEST(CsharpNamespaceId, IsTheShortShaOfTheDottedName) {
  EXPECT_EQ(csharp_namespace_id("Acme.Core"), "csharp_namespace:38df1af4ac4b2c14");
  // Case matters in the hashed name, unlike in node ids, where class A becomes deep_a.
  EXPECT_NE(csharp_namespace_id("Acme.Core"), csharp_namespace_id("Acme.core"));
}

TEST(FindBody, UsesTheBodyFieldThenTheFallbacks) {
  kelvora::testing::ParsedFile ruby(RUBY_CONFIG(), "a.rb", "class A\n  def f; end\nend\n");
  TSNode cls = ruby.find("class");
  // ts_node_type returns a C string, so one side has to be a std::string for the text, not the
  // pointer, to be compared.
  EXPECT_EQ(ts_node_type(find_body(cls, RUBY_CONFIG())), std::string("body_statement"));
  kelvora::testing::ParsedFile kt(KOTLIN_CONFIG(), "a.kt", "class A {\n  fun f() {}\n}\n");
  EXPECT_EQ(ts_node_type(find_body(kt.find("class_declaration"), KOTLIN_CONFIG())), std::string("class_body"));
  // A node without a body gives the null node and no error, so callers have to test the result
  // with ts_node_is_null before using it.
  EXPECT_TRUE(ts_node_is_null(find_body(kt.find("identifier"), KOTLIN_CONFIG())));
}

}  // namespace
