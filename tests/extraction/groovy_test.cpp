// The Groovy extractor: plain Groovy through the walker, Spock specifications
// through the line-pattern fallback with the walker's import edges, the Spock
// test itself, and inputs that must not crash or hang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/groovy.hpp"
#include "kelvora/support/errors.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::extract_inline;
using kelvora::testing::TempTree;

namespace {

const char* const FOO_SPEC =
    "import spock.lang.Specification\n"
    "\n"
    "class FooSpec extends Specification {\n"
    "  def \"adds two numbers\"() {\n"
    "    expect: add(1, 1) == 2\n"
    "  }\n"
    "  def setup() { helper() }\n"
    "  def 'single quoted'() {}\n"
    "}\n";

// The whole record is compared as text, so the order of nodes, of edges and of the fields inside
// them is part of the contract. A quoted feature has double quotes in its label even when the
// source used single ones, while setup() gets the dotted form of an ordinary method. The import
// edge comes first and points at an id, specification, for which no node is made.
TEST(GroovySpock, SpecificationRecord) {
  const Json r = extract_inline(ke::extract_groovy, "FooSpec.groovy", FOO_SPEC);
  EXPECT_EQ(r.dump(),
            R"j({"nodes":[)j"
            R"j({"id":"foospec_groovy","label":"FooSpec.groovy","file_type":"code","source_file":"FooSpec.groovy","source_location":"L1"},)j"
            R"j({"id":"foospec_foospec","label":"FooSpec","file_type":"code","source_file":"FooSpec.groovy","source_location":"L3"},)j"
            R"j({"id":"foospec_foospec_adds_two_numbers","label":"\"adds two numbers\"","file_type":"code","source_file":"FooSpec.groovy","source_location":"L4"},)j"
            R"j({"id":"foospec_foospec_setup","label":".setup()","file_type":"code","source_file":"FooSpec.groovy","source_location":"L7"},)j"
            R"j({"id":"foospec_foospec_single_quoted","label":"\"single quoted\"","file_type":"code","source_file":"FooSpec.groovy","source_location":"L8"}],)j"
            R"j("edges":[)j"
            R"j({"source":"foospec_groovy","target":"specification","relation":"imports","confidence":"EXTRACTED","source_file":"FooSpec.groovy","source_location":"L1","weight":1.0,"context":"import"},)j"
            R"j({"source":"foospec_groovy","target":"foospec_foospec","relation":"contains","confidence":"EXTRACTED","source_file":"FooSpec.groovy","source_location":"L3","weight":1.0},)j"
            R"j({"source":"foospec_foospec","target":"foospec_foospec_adds_two_numbers","relation":"method","confidence":"EXTRACTED","source_file":"FooSpec.groovy","source_location":"L4","weight":1.0},)j"
            R"j({"source":"foospec_foospec","target":"foospec_foospec_setup","relation":"method","confidence":"EXTRACTED","source_file":"FooSpec.groovy","source_location":"L7","weight":1.0},)j"
            R"j({"source":"foospec_foospec","target":"foospec_foospec_single_quoted","relation":"method","confidence":"EXTRACTED","source_file":"FooSpec.groovy","source_location":"L8","weight":1.0}]})j");
}

// Every source is written as s.groovy, so ids start with s_ and a feature of class A reads like
// s_a_one. Each source holds a quoted def, without which extraction would stay with the walker.
TEST(GroovySpock, LinePatterns) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> edges;  // source>target:relation, imports left out
  };
  // A def counts only under a class: early and early2 have none above them and vanish, and if and
  // while are refused as method names. Among the names that are not features, the empty one, the
  // one with a quote inside, the assignment and the unclosed quote leave no edge, while extra
  // blanks around the name and inside the parentheses are accepted.
  const std::vector<Case> cases = {
      {"control words and lines before the first class",
       "def \"early\"() {}\ndef early2() {}\nclass S {\n  def if(x)\n  def while (y)\n  def \"f\"() {}\n}\n",
       {"s_groovy>s_s:contains", "s_s>s_s_f:method"}},
      // A class stays current until the next class line, braces or not.
      {"class switches",
       "class A extends Specification {\n  def \"one\"() {}\n}\ndef \"two\"() {}\n@Stepwise public final class B {\n"
       "def 'three' () {}\n}\n",
       {"s_groovy>s_a:contains", "s_a>s_a_one:method", "s_a>s_a_two:method", "s_groovy>s_b:contains", "s_b>s_b_three:method"}},
      // A node is added once, an edge for every line.
      {"repeated lines", "class A {\n  def \"x\"() {}\n  def \"x\"() {}\n  def run() {}\n  def run () {}\n}\n",
       {"s_groovy>s_a:contains", "s_a>s_a_x:method", "s_a>s_a_x:method", "s_a>s_a_run:method", "s_a>s_a_run:method"}},
      {"names that are not features",
       "class A {\n  def \"\"() {}\n  def \"a\"b\"() {}\n  def x = 'y'\n  def 'open() {}\n  def  \"ok\" ( ) {}\n}\n",
       {"s_groovy>s_a:contains", "s_a>s_a_ok:method"}},
      // Lines split at every Unicode line boundary, form feed included.
      {"form feed ends a line", "class A {\n  def \"a\"() {}\f  def \"ff\"() {}\n}\n",
       {"s_groovy>s_a:contains", "s_a>s_a_a:method", "s_a>s_a_ff:method"}},
  };
  for (const auto& c : cases) {
    const Json r = extract_inline(ke::extract_groovy, "s.groovy", c.source);
    // Edges are compared as an ordered list with repeats, so the second def "x" of the repeated
    // case must give an edge of its own.
    EXPECT_EQ(edge_keys(r, false, "imports"), c.edges) << c.name;
    // Neither the walker's raw calls nor an error may leak into a fallback record.
    EXPECT_FALSE(r.contains("raw_calls")) << c.name;
    EXPECT_FALSE(r.contains("error")) << c.name;
  }
  // Locations follow the lines the patterns read.
  const Json ff = extract_inline(ke::extract_groovy, "s.groovy", "class A {\n  def \"a\"() {}\f  def \"ff\"() {}\n}\n");
  // One node each for the file, class A, a and ff; stopping on a wrong count keeps index 3 below
  // in range.
  ASSERT_EQ(ff["nodes"].size(), 4u);
  EXPECT_EQ(ff["nodes"][3]["id"], "s_a_ff");
  EXPECT_EQ(ff["nodes"][3]["source_location"], "L3");
}

// The test looks for a line that starts, after optional blanks, with def, then blanks and a quoted
// name. A comment marker in front, a longer word such as undef, or an unquoted name fails it. A
// tab works as well as a space, and parentheses are not needed.
TEST(GroovySpock, SpockTest) {
  struct Case {
    const char* source;
    bool spock;
  };
  const std::vector<Case> cases = {
      {"def 'x'() {}", true},
      {"class A {\n\t  def \"x y\"() {}\n}", true},
      {"def\t\"x\"", true},
      {"def x() {}", false},
      {"// def 'x'()", false},
      {"undef 'x'", false},
      {"", false},
  };
  TempTree tree;
  for (const auto& c : cases)
    EXPECT_EQ(ke::detail::is_spock_file(tree.write("t.groovy", c.source), kx::FileRecord{}), c.spock) << c.source;
  // A missing file answers no instead of throwing, unlike the fallback itself, which throws for
  // one.
  EXPECT_FALSE(ke::detail::is_spock_file(tree.path("missing.groovy"), kx::FileRecord{}));
}

TEST(GroovySpock, PlainGroovyKeepsTheWalkerRecord) {
  const std::string source =
      "package a\nimport x.Y\nclass Util {\n  static int helper(int a) { return other(a) }\n  def run() { helper(1) }\n}\n";
  TempTree tree;
  tree.write("Util.groovy", source);
  // The relative name below resolves only while the tree is the working directory. Both
  // extractions get the same name, so their ids and source_file values agree.
  kelvora::testing::ScopedCwd cwd(tree.root());
  const Json walker = kx::extract_generic("Util.groovy", kx::GROOVY_CONFIG()).to_json();
  EXPECT_EQ(ke::extract_groovy("Util.groovy").to_json(), walker);
  // A fallback record carries no raw_calls, so their presence shows that the compared record is
  // the walker's.
  EXPECT_TRUE(walker.contains("raw_calls"));
}

TEST(GroovySpock, FallbackStartsFromTheWalkerRecord) {
  TempTree tree;
  kelvora::testing::ScopedCwd cwd(tree.root());
  tree.write("S.groovy", "class S {\n  def \"f\"() {}\n}\n");
  // A walker that failed: the file node is made afresh, no error is carried.
  const Json fresh = ke::detail::extract_spock_fallback("S.groovy", kx::FileRecord::error_record("boom")).to_json();
  EXPECT_FALSE(fresh.contains("error"));
  EXPECT_EQ(fresh["nodes"][0].dump(),
            R"({"id":"s_groovy","label":"S.groovy","file_type":"code","source_file":"S.groovy","source_location":"L1"})");

  // The walker's first node labelled with the file name and its import edges are kept; the rest is dropped.
  kx::FileRecord walker;
  // Two nodes check the choice by label: Other comes first and must be passed over, and marker
  // tells whether the walker's own file node was kept or a new one built.
  walker.nodes.push_back(kx::make_record({{"id", "other"}, {"label", "Other"}}));
  walker.nodes.push_back(kx::make_record({{"id", "s_groovy"}, {"label", "S.groovy"}, {"marker", 1}}));
  // Of the two edges only the import one may survive. The raw call and the extra entry are set so
  // that their absence later means they were dropped, not that they were never there.
  walker.edges.push_back(kx::make_record({{"source", "s_groovy"}, {"target", "m"}, {"relation", "imports"}, {"context", "import"}}));
  walker.edges.push_back(kx::make_record({{"source", "s_groovy"}, {"target", "c"}, {"relation", "calls"}, {"context", "call"}}));
  walker.raw_calls = kx::RecordList{kx::make_record(Json{{"callee", "x"}})};
  walker.extra["parse_errors"] = 3;
  const kx::FileRecord kept = ke::detail::extract_spock_fallback("S.groovy", walker);
  ASSERT_EQ(kept.nodes.size(), 3u);
  EXPECT_EQ(*kept.nodes[0], *walker.nodes[1]);
  // Kept import edges come before the edges found by the line patterns.
  EXPECT_EQ(edge_keys(kept.to_json()), (std::vector<std::string>{"s_groovy>m:imports", "s_groovy>s_s:contains", "s_s>s_s_f:method"}));
  EXPECT_FALSE(kept.raw_calls.has_value());
  EXPECT_TRUE(kept.extra.empty());

  // Unreadable between the test and the fallback: the failure reaches the driver's guard.
  EXPECT_THROW(ke::detail::extract_spock_fallback("gone.groovy", walker), kelvora::OSError);
}

TEST(GroovySpock, DispatchAndHostileInputs) {
  // The text starts with a NUL and also holds an invalid UTF-8 byte, a stray continuation byte and
  // a cut-off two-byte sequence. Its length has to come from sizeof less one, which drops only the
  // terminator; a length found by scanning would be zero.
  static const char BINARY[] = "\0\xff def '\x80'(\nclass \xc3\0";
  TempTree tree;
  // A .gradle build script is Groovy too, so it must be dispatched although its suffix differs.
  EXPECT_TRUE(kx::get_extractor(tree.write("build.gradle", "apply plugin: 'java'\n")));
  EXPECT_TRUE(kx::get_extractor(tree.write("A.groovy", "class A {}\n")));

  // The first case uses this run of 400,000 characters twice and ends in clas, a near miss for
  // class. A pattern that retried from every word would take quadratic time on it.
  std::string words;
  for (int i = 0; i < 200'000; ++i) words += "w ";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"many words and no class", "def 'x'()\n" + words + "\n" + words + "clas Foo\n"},
      {"unterminated feature names", "class A {\n" + std::string("  def \"") + std::string(1'000'000, 'a') + "\n"},
      {"deep nesting", "def 'x'()\nclass A { def y() { " + std::string(50'000, '{') + "\n"},
      {"binary", std::string(BINARY, sizeof BINARY - 1)},
  };
  for (const auto& [name, source] : cases) {
    // The check asks only for a record with nodes, not for particular findings, since what can be
    // read from such text does not matter here.
    const Json r =
        extract_inline([](const std::string& p) { return kx::detail::safe_extract(ke::extract_groovy, p); },
                       "h.groovy", source);
    EXPECT_TRUE(r.contains("nodes")) << name;
  }
}

}  // namespace
