// The per-language extra walks: the nodes and edges that constructs outside
// the configurations give (JavaScript assignments and module constants,
// TypeScript enums and namespaces, C# namespaces, enum cases and constants,
// Ruby factory classes), and the bodies they hand to the call pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::testing::ParsedFile;

// "id label" per node but the file node, then "source > target relation" per
// edge, then "owner <- body text head" per collected body.
struct Outline {
  // Entries stay in the order in which the walks made them, and the tests compare whole lists, so
  // a changed order fails just like a missing entry.
  std::vector<std::string> nodes, edges, bodies;
};

// Turns one extraction into strings. They are copies, so the outline can outlive the parse held by
// p.
Outline outline_of(const LanguageConfig& cfg, const std::string& path, const std::string& source) {
  ParsedFile p(cfg, path, source);
  // Comes before walker() is read below, since the pass fills function_bodies while it runs.
  const FileRecord r = p.run();
  Outline o;
  // Starts at 1 because node 0 is the file's own node; an empty list ends the loop at once. The
  // file node still shows as an edge source, such as h_js for h.js.
  for (size_t i = 1; i < r.nodes.size(); ++i)
    o.nodes.push_back(r.nodes[i]->value("id", "") + " " + r.nodes[i]->value("label", ""));
  for (const auto& e : r.edges)
    o.edges.push_back(e->value("source", "") + " > " + e->value("target", "") + " " + e->value("relation", ""));
  // Cut to 12 bytes: "{ a(); }" has 8 and stays whole, while "{ save(req); }" has 14 and becomes
  // "{ save(req);".
  for (const auto& [owner, body] : p.walker().function_bodies)
    o.bodies.push_back(owner + " <- " + p.text(body).substr(0, 12));
  return o;
}

struct WalkCase {
  const char* what;
  // A pointer that is called in the test body, so filling the table at program start builds no
  // configuration.
  const LanguageConfig& (*config)();
  // Feeds the ids in lower case: E.java gives the file id e_java and the prefix e_ for what the
  // file declares.
  const char* path;
  const char* source;
  Outline expected;
};

// An empty third list is a check too: no body may be collected, as for the Ruby row, where norm
// gets a method node but has nothing in its body. In the o.js row Store's own body comes after
// those of the functions inside it. In the C# row the ids take the whole namespace but not the
// outer class: E inside C is n_a_b_e, not n_a_b_c_e.
const WalkCase WALK_CASES[] = {
    {"exports and module.exports members are functions of the file", JS_CONFIG, "h.js",
     "exports.handler = function () { a(); };\nmodule.exports.other = () => { b(); };\nexports.n = 5;\n",
     {{"h_handler handler()", "h_other other()"},
      {"h_js > h_handler contains", "h_js > h_other contains"},
      {"h_handler <- { a(); }", "h_other <- { b(); }"}}},
    {"prototype members are methods of the constructor; without it the edge is dropped", JS_CONFIG, "p.js",
     "function Foo() {}\nFoo.prototype.bar = function () {};\nBaz.prototype.qux = function () {};\n",
     {{"p_foo Foo()", "p_foo_bar .bar()", "p_baz_qux .qux()"},
      {"p_js > p_foo contains", "p_foo > p_foo_bar method"},
      {"p_foo <- {}", "p_foo_bar <- {}", "p_baz_qux <- {}"}}},
    {"object literals and this members inside a function; undeclared objects give nothing", JS_CONFIG, "o.js",
     "function Store() {\n  const api = {};\n  api.get = function () {};\n  other.put = function () {};\n"
     "  this.save = function () {};\n}\n",
     {{"o_store Store()", "o_store_api api", "o_store_api_get .get()", "o_store_save .save()"},
      {"o_js > o_store contains", "o_store > o_store_api contains", "o_store_api > o_store_api_get method",
       "o_store > o_store_save method"},
      {"o_store_api_get <- {}", "o_store_save <- {}", "o_store <- {\n  const ap"}}},
    {"this members inside a statement-level callback are functions of the file", JS_CONFIG, "i.js",
     "(function () { this.save = function () {}; })();\nregister(function () { this.load = () => {}; });\n",
     {{"i_js_save save()", "i_js_load load()"},
      {"i_js > i_js_save contains", "i_js > i_js_load contains"},
      {"i_js_save <- {}", "i_js_load <- {}"}}},
    {"module-level const and let: functions, constants and what gives nothing", JS_CONFIG, "m.js",
     "const handler = () => { go(); };\nlet x = 5;\nexport const LIMIT = 5;\nconst config = { a: 1 };\n"
     "var f = function () {};\nexport const route = wrap(async (req) => { save(req); });\n",
     {{"m_handler handler()", "m_limit LIMIT", "m_config config", "m_route route"},
      {"m_js > m_handler contains", "m_js > m_limit contains", "m_js > m_config contains",
       "m_js > m_route contains"},
      {"m_handler <- { go(); }", "m_route <- { save(req);"}}},
    {"exports assigned a call with closures becomes a callable function", JS_CONFIG, "r.js",
     "exports.route = wrap(async (req) => { run(req); });\n",
     {{"r_route route()"}, {"r_js > r_route contains"}, {"r_route <- { run(req); "}}},
    {"class fields holding functions are methods", JS_CONFIG, "c.js", "class C { onClick = () => { go(); }; n = 1; }\n",
     {{"c_c C", "c_c_onclick .onClick()"}, {"c_js > c_c contains", "c_c > c_c_onclick method"},
      {"c_c_onclick <- { go(); }"}}},
    {"typescript enum members and namespaces", TS_CONFIG, "e.ts",
     "enum Color { Red, Green = 2, \"Blue\" = 3 }\nnamespace Geo { function area() {} }\n"
     "declare module \"ext\" { }\n",
     {{"e_color Color", "e_color_red Red", "e_color_green Green", "e_color_blue Blue", "e_geo Geo", "e_area area()",
       "e_ext ext"},
      {"e_ts > e_color contains", "e_color > e_color_red case_of", "e_color > e_color_green case_of",
       "e_color > e_color_blue case_of", "e_ts > e_geo contains", "e_ts > e_area contains", "e_ts > e_ext contains"},
      {"e_area <- {}"}}},
    {"c# namespaces nest, a file-scoped one holds for the rest; enum members", CSHARP_CONFIG, "n.cs",
     "namespace A { namespace B { class C { enum E { X, Y } } } }\nnamespace F;\nclass D {}\n",
     {{"csharp_namespace:6dcd4ce23d88e2ee A", "csharp_namespace:95f96070012eef5c A.B", "n_a_b_c C", "n_a_b_e E",
       "n_a_b_e_x X", "n_a_b_e_y Y", "csharp_namespace:e69f20e9f683920d F", "n_f_d D"},
      {"n_cs > csharp_namespace:6dcd4ce23d88e2ee contains", "n_cs > csharp_namespace:95f96070012eef5c contains",
       "n_cs > n_a_b_c contains", "n_a_b_c > n_a_b_e contains", "n_a_b_e > n_a_b_e_x case_of",
       "n_a_b_e > n_a_b_e_y case_of", "n_cs > csharp_namespace:e69f20e9f683920d contains", "n_cs > n_f_d contains"},
      {}}},
    {"c# members inside conditional-compilation regions belong to the type", CSHARP_CONFIG, "p.cs",
     "class A {\n#if DEBUG\n  void F() {}\n#endif\n}\n",
     {{"p_a A", "p_a_f .F()"}, {"p_cs > p_a contains", "p_a > p_a_f method"}, {"p_a_f <- {}"}}},
    {"swift enum cases and the types of associated values", SWIFT_CONFIG, "s.swift",
     "enum Shape { case circle(Radius), square\n case poly([Point]) }\n",
     {{"s_shape Shape", "s_shape_circle circle", "s_shape_square square", "radius Radius", "s_shape_poly poly",
       "point Point"},
      {"s_swift > s_shape contains", "s_shape > s_shape_circle case_of", "s_shape > s_shape_square case_of",
       "s_shape > radius references", "s_shape > s_shape_poly case_of", "s_shape > point references"},
      {}}},
    {"java enum constants with bodies own their methods", JAVA_CONFIG, "E.java",
     "enum E { A { void run() {} }, B }\n",
     {{"e_e E", "e_e_a A", "e_e_a_run .run()", "e_e_b B"},
      {"e_java > e_e contains", "e_e > e_e_a case_of", "e_e_a > e_e_a_run method", "e_e > e_e_b case_of"},
      {"e_e_a_run <- {}"}}},
    {"kotlin enum entries with bodies own their methods", KOTLIN_CONFIG, "e.kt",
     "enum class E { A { fun run() {} }, B }\n",
     {{"e_e E", "e_e_a A", "e_e_a_run .run()", "e_e_b B"},
      {"e_kt > e_e contains", "e_e > e_e_a case_of", "e_e_a > e_e_a_run method", "e_e > e_e_b case_of"},
      {"e_e_a_run <- {}"}}},
    {"ruby classes made by Struct.new, Class.new and Data.define", RUBY_CONFIG, "g.rb",
     "module Geo\n  Point = Struct.new(:x, :y) do\n    def norm; end\n  end\nend\n"
     "Err = Class.new(StandardError)\nVal = Data.define(:a)\nX = Foo.new\n",
     {{"g_geo Geo", "g_geo_point Geo::Point", "g_geo_point_norm .norm()", "g_err Err", "standarderror StandardError",
       "g_val Val"},
      {"g_rb > g_geo contains", "g_rb > g_geo_point contains", "g_geo_point > g_geo_point_norm method",
       "g_rb > g_err contains", "g_err > standarderror inherits", "g_rb > g_val contains"},
      {}}},
};

// Parameterized cases run under the name Cases/ExtraWalks, apart from the plain ExtraWalks tests
// below, so a filter of ExtraWalks.* picks up just the plain ones.
class ExtraWalks : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ExtraWalks, NodesEdgesAndBodies) {
  const WalkCase& c = GetParam();
  const Outline got = outline_of(c.config(), c.path, c.source);
  // EXPECT rather than ASSERT, so one run shows the differences in all three lists.
  EXPECT_EQ(got.nodes, c.expected.nodes) << c.what;
  EXPECT_EQ(got.edges, c.expected.edges) << c.what;
  EXPECT_EQ(got.bodies, c.expected.bodies) << c.what;
}

// No name generator is given, so cases are named by index; a row put in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Cases, ExtraWalks, ::testing::ValuesIn(WALK_CASES));

// Covers the three ways a name becomes local to a closure: a plain parameter, a destructured one
// and a declaration in the body.
TEST(ExtraWalks, ClosureLocalsOfCollectedClosures) {
  ParsedFile p(JS_CONFIG(), "m.js", "export const route = wrap(async (req, { user }) => { const t = 1; });\n");
  p.run();
  // Has to stop the test on failure, because the next line indexes element 0.
  ASSERT_EQ(p.walker().function_bodies.size(), 1u);
  // The locals are filed under the key of the body node, not under the owner id. at() throws if
  // the body has no entry, which fails the test.
  const auto& locals = p.walker().closure_locals.at(kelvora::extraction::detail::key_of(p.walker().function_bodies[0].second));
  // The set compares without regard to source order; wrap and route, which come from outside the
  // closure, must be absent.
  EXPECT_EQ(locals, (std::set<std::string>{"req", "t", "user"}));
  EXPECT_EQ(p.walker().callable_defs.count("m_route"), 0u);  // a constant, not a callable
}

// Bodies under the constructs the extra walks take, 50,000 brackets deep: the
// walks hand the subtree to the structure pass's own stack and finish.
TEST(ExtraWalks, DeepExpressionsInsideHandledConstructs) {
  const int depth = 50000;
  const std::string open(depth, '('), close(depth, ')');
  // A single 1 inside 50,000 pairs of parentheses, 100,001 characters in all, is still a valid
  // expression.
  const std::string deep = open + "1" + close;
  // The Ruby row uses nested empty arrays instead of parentheses.
  const std::string brackets = std::string(depth, '[') + std::string(depth, ']');
  struct Row {
    const LanguageConfig* cfg;
    const char* path;
    std::string source;
    // Counts the file node as well. In d.ts these are the file, E, A and N, which makes 4; the
    // const x inside the namespace adds none. In d.rb they are the file and P.
    size_t nodes;
  } rows[] = {
      {&JS_CONFIG(), "d.js", "exports.f = function () { return " + deep + "; };\nconst c = { a: " + deep + " };\n", 3},
      {&TS_CONFIG(), "d.ts", "enum E { A = " + deep + " }\nnamespace N { const x = " + deep + "; }\n", 4},
      {&CSHARP_CONFIG(), "d.cs", "namespace N { enum E { A = " + deep + " } }\n", 4},
      {&JAVA_CONFIG(), "D.java", "enum E { A { int f() { return " + deep + "; } } }\n", 4},
      {&KOTLIN_CONFIG(), "d.kt", "enum class E { A { fun f() = " + deep + " } }\n", 4},
      {&SWIFT_CONFIG(), "d.swift", "enum E { case a }\nlet x = " + deep + "\n", 3},
      {&RUBY_CONFIG(), "d.rb", "P = Struct.new(:x) do\n  X = " + brackets + "\nend\n", 2},
  };
  for (const auto& row : rows) {
    const FileRecord r = extract_generic(row.path, *row.cfg, row.source);
    // Checked apart from the count, so that a failure prints the record's own error text.
    EXPECT_FALSE(r.has_error()) << row.path << ": " << r.error();
    EXPECT_EQ(r.nodes.size(), row.nodes) << row.path;
  }
}

// The extra walks nest through Walker::walk, so nesting them beyond the
// recursion allowance ends the file with the depth error, never a crash.
TEST(ExtraWalks, NestingBeyondTheRecursionLimitThrowsTheDepthError) {
  // Ten times shallower than the brackets above, yet past the limit, because here the handled
  // constructs themselves nest.
  const int depth = 5000;
  std::string ts, cs, rb;
  // Gives "namespace N0 { namespace N1 { " and so on; the 5,000 closing braces that follow balance
  // it.
  for (int i = 0; i < depth; ++i) ts += "namespace N" + std::to_string(i) + " { ";
  ts += std::string(depth, '}');
  for (int i = 0; i < depth; ++i) cs += "namespace N" + std::to_string(i) + " { ";
  cs += std::string(depth, '}');
  // Each do block holds the next assignment, so every level is a factory class within a factory
  // class, closed by its own end.
  for (int i = 0; i < depth; ++i) rb += "P" + std::to_string(i) + " = Struct.new do\n";
  for (int i = 0; i < depth; ++i) rb += "end\n";
  // The error leaves extract_generic as an exception rather than as an error in a returned record,
  // so a caller has to catch it. Another exception type would fail the check too.
  EXPECT_THROW(extract_generic("d.ts", TS_CONFIG(), ts), RecursionLimitExceeded);
  EXPECT_THROW(extract_generic("d.cs", CSHARP_CONFIG(), cs), RecursionLimitExceeded);
  EXPECT_THROW(extract_generic("d.rb", RUBY_CONFIG(), rb), RecursionLimitExceeded);
}

}  // namespace
