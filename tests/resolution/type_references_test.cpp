// PHP and Java type references bound by namespace, package and import: whole
// runs over small trees, the pass alone over node and edge lists, and the
// qualified name of a raw PHP reference.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/resolution/java_types.hpp"
#include "kelvora/resolution/php_types.hpp"
#include "pass_fixtures.hpp"

namespace {

using namespace kelvora::testing;  // runs, cases, edge texts and the record types
using ::testing::Contains;
using ::testing::Not;

// Pins down which class a PHP or Java type name ends at. The table tests give check_run whole
// source trees and state the wanted and unwanted edges as text. The qualified-name test calls
// php_fqn_from_raw alone with a hand-made use map. The JavaTypePass fixture skips extraction: it
// writes one Java file, builds nodes and edges by hand, and lets the pass change both lists in
// place. The two classes here share the name Page on purpose of the cases: the base name alone
// cannot choose between them, so a bound edge shows that the namespace or import did.
const Files PHP_PAGES = {
    {"App/Models/Page.php", "<?php\nnamespace App\\Models;\nclass Page {}\n"},
    {"Filament/Pages/Page.php", "<?php\nnamespace Filament\\Pages;\nclass Page {}\n"},
};

// The rows fix an order of lookup. A use declaration comes first, then the file's own namespace.
// With "use App\Models\Page" in namespace App\Http, Page becomes App\Models\Page and ends at
// App/Models/Page.php. An import that matches no class still decides: the edge goes to a stub with
// the full name, such as Filament\Pages\Page, and not to the one class that happens to be called
// Page.
TEST(PhpTypeReferences, RunsOverSmallTrees) {
  // An edge text reads label@file, relation, label@file. A part after a slash is the edge's
  // context, as in imports/import, and nothing after the last @ means an end without a source
  // file. The first list of edges in a row must be found and the second must not. The helper
  // with() adds the row's files to the shared ones.
  const std::vector<RunCase> cases = {
      {"the use declaration chooses between two namespaces",
       with(PHP_PAGES, {{"X.php", "<?php\nnamespace App\\Http;\nuse App\\Models\\Page;\nclass X extends Page {}\n"}}),
       {"X@X.php inherits Page@App/Models/Page.php", "X.php@X.php imports/import Page@App/Models/Page.php"},
       {},
       {},
       {}},
      {"an import proves the name external although the corpus has one class of it",
       {PHP_PAGES[0],
        {"X.php", "<?php\nnamespace App\\Http;\nuse Filament\\Pages\\Page;\nclass X extends Page {}\n"}},
       {"X@X.php inherits Filament\\Pages\\Page@"},
       {"X@X.php inherits Page@App/Models/Page.php"},
       {},
       {"Filament\\Pages\\Page"}},
      {"a fully qualified global name is external",
       {{"X.php", "<?php\nnamespace App;\nclass X extends \\Exception {}\n"}},
       {"X@X.php inherits Exception@"},
       {},
       {},
       {"Exception"}},
      {"a file without namespace whose name is not imported is left to the stub rewiring",
       with(PHP_PAGES, {{"X.php", "<?php\nclass X extends Page {}\n"}}),
       {"X@X.php inherits Page@"},
       {},
       {},
       {}},
      {"a file with two namespace blocks is left alone",
       with(PHP_PAGES, {{"X.php", "<?php\nnamespace A { use App\\Models\\Page; class X extends Page {} }\n"
                                  "namespace B { class Y {} }\n"}}),
       {"X@X.php inherits Page@"},
       {},
       {},
       {}},
      {"the own namespace binds a name that is not imported",
       with(PHP_PAGES, {{"App/Models/Sub.php", "<?php\nnamespace App\\Models;\nclass Sub extends Page {}\n"}}),
       {"Sub@App/Models/Sub.php inherits Page@App/Models/Page.php"},
       {},
       {},
       {}},
      {"group prefixes and aliases",
       {{"App/Foo.php", "<?php\nnamespace App;\nclass Foo {}\n"},
        {"App/Bar.php", "<?php\nnamespace App;\ntrait Bar {}\n"},
        {"Lib/Foo.php", "<?php\nnamespace Lib;\nclass Foo {}\nclass Baz {}\n"},
        {"X.php", "<?php\nnamespace Web;\nuse App\\{Foo, Bar as Baz};\nclass X extends Foo { use Baz; }\n"}},
       {"X@X.php inherits Foo@App/Foo.php", "X@X.php mixes_in Bar@App/Bar.php",
        "X.php@X.php imports/import Foo@App/Foo.php", "X.php@X.php imports/import Bar@App/Bar.php"},
       {},
       {},
       {}},
      {"names match without regard to case",
       with(PHP_PAGES, {{"X.php", "<?php\nnamespace Web;\nuse app\\models\\page;\nclass X extends Page {}\n"}}),
       {"X@X.php inherits Page@App/Models/Page.php"},
       {},
       {},
       {}},
      {"two raw texts of one base name cancel, and the use map decides",
       with(PHP_PAGES, {{"X.php", "<?php\nnamespace Web;\nuse App\\Models\\Page;\n"
                                  "class X extends \\Filament\\Pages\\Page {}\nclass Y extends Other\\Page {}\n"}}),
       {"X@X.php inherits Page@App/Models/Page.php", "Y@X.php inherits Page@App/Models/Page.php"},
       {},
       {},
       {}},
      {"one raw qualified name goes through the use map of its first segment",
       with(PHP_PAGES, {{"X.php", "<?php\nnamespace Web;\nuse Filament\\Pages as P;\nclass X extends P\\Page {}\n"}}),
       {"X@X.php inherits Page@Filament/Pages/Page.php"},
       {},
       {},
       {}},
      {"function and const imports name no class",
       with(PHP_PAGES, {{"X.php", "<?php\nnamespace Web;\nuse function Lib\\{Page};\nuse function Lib\\page;\n"
                                  "use const Lib\\PAGE;\nuse App\\Models\\Page;\nclass X extends Page {}\n"}}),
       {"X@X.php inherits Page@App/Models/Page.php"},
       {},
       {},
       {}},
      {"an external stub that no longer has an edge goes, a real stub stays",
       {PHP_PAGES[0], {"X.php", "<?php\nnamespace Web;\nuse App\\Models\\Page;\nclass X extends Page {}\n"}},
       {"X@X.php inherits Page@App/Models/Page.php"},
       {"X.php@X.php imports/import Page@"},
       {},
       {}},
  };
  // Two rows show how raw texts work. P\Page under "use Filament\Pages as P" has its first segment
  // replaced and becomes Filament\Pages\Page. When one file writes two different qualified texts
  // that both end in Page, neither is used, and both classes go by the use line. A file with no
  // namespace, or with two namespace blocks, keeps its edge to the bare stub, since Page alone
  // fits two classes.
  for (const auto& c : cases) check_run(c);
}

// Follows the stub itself and not the edge. Once "extends Page" has been moved to the real class,
// nothing points at the bare stub Page any more, so it has to leave the node list.
TEST(PhpTypeReferences, UnreferencedOldStubsAreRemoved) {
  TempTree tree;
  const Files files = with(PHP_PAGES, {{"X.php", "<?php\nnamespace W;\nuse App\\Models\\Page;\nclass X extends Page {}\n"}});
  // The tree starts empty here, so the files must be written before the run.
  for (const auto& [rel, content] : files) tree.write(rel, content);
  const Json record = run_tree(tree, files);
  // Only the bare label is ruled out; the run may hold other stubs.
  EXPECT_THAT(stub_labels(record), Not(Contains("Page")));
}

// Steps of the lookup, in order: trim the text; a leading backslash makes the rest the full name;
// otherwise look up the first segment, lower-cased, in the use map; otherwise put the namespace in
// front, if there is one. "MODELS\User" is looked up as "models", which gives App\Models, and the
// remaining \User is added to make App\Models\User.
TEST(PhpTypeReferences, QualifiedNameOfARawReference) {
  // Keys are lower-cased by whoever builds the map, because the function lower-cases the segment
  // it looks up. Values keep their written case and appear so in the result.
  const std::unordered_map<std::string, std::string> uses = {{"models", "App\\Models"}, {"page", "App\\Models\\Page"}};
  struct Case {
    const char* raw;
    const char* namespace_name;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"\\Exception", "App", "Exception"},          // absolute
      {" \\Lib\\Thing ", "App", "Lib\\Thing"},      // trimmed first
      {"Models\\User", "App", "App\\Models\\User"},  // first segment through the use map
      {"MODELS\\User", "", "App\\Models\\User"},     // the map's keys are lower-cased
      {"Other\\User", "App", "App\\Other\\User"},    // else relative to the namespace
      {"Other\\User", "", "Other\\User"},            // no global fall-back
      {"Page", "Web", "App\\Models\\Page"},          // a plain imported name
      {"Thing", "Web", "Web\\Thing"},
      {"Thing", "", "Thing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kelvora::resolution::php_fqn_from_raw(c.raw, c.namespace_name, uses), c.expected) << c.raw;
}

// ---- Java ----------------------------------------------------------------------------

// Folders other than the packages, so no id made from a dotted import meets a
// class id by chance.
const Files JAVA_HANDLERS = {
    {"src/com/a/handler/AIResponseHandler.java", "package com.a.handler;\npublic interface AIResponseHandler {}\n"},
    {"src/com/b/AIResponseHandler.java", "package com.b;\npublic interface AIResponseHandler {}\n"},
};

// An import is asked before the file's own package, and when two imports end in the same name the
// later one wins. An import that matches no class in the tree ends at a stub with the full dotted
// name. For "import org.lib.AIResponseHandler" that is org.lib.AIResponseHandler, although two
// classes of that simple name exist.
TEST(JavaTypeReferences, RunsOverSmallTrees) {
  // Nested types are found through the class that encloses them. "import com.a.Outer.Inner" picks
  // the Inner inside Outer, not the one inside Other. If no Outer is known, the same import falls
  // back to package com.a and its top-level Inner. Without an import, a member type can be named
  // by its bare name only inside its own file: User in the same package gets no edge to Outer's
  // Inner, while Sub, declared next to Inner in Other.java, does.
  const std::vector<RunCase> cases = {
      {"the import chooses between two packages",
       with(JAVA_HANDLERS, {{"src/com/c/Impl.java", "package com.c;\nimport com.a.handler.AIResponseHandler;\n"
                                                "public class Impl implements AIResponseHandler {}\n"}}),
       {"Impl@src/com/c/Impl.java implements AIResponseHandler@src/com/a/handler/AIResponseHandler.java"},
       {},
       {},
       {}},
      {"of two imports of one name the last binds",
       with(JAVA_HANDLERS, {{"src/com/c/Impl.java", "package com.c;\nimport com.b.AIResponseHandler;\n"
                                                "import com.a.handler.AIResponseHandler;\n"
                                                "public class Impl implements AIResponseHandler {}\n"}}),
       {"Impl@src/com/c/Impl.java implements AIResponseHandler@src/com/a/handler/AIResponseHandler.java"},
       {"Impl@src/com/c/Impl.java implements AIResponseHandler@src/com/b/AIResponseHandler.java"},
       {},
       {}},
      {"an import proves an annotation external although the corpus has one class of its name",
       {{"src/com/x/Component.java", "package com.x;\npublic class Component {}\n"},
        {"src/com/c/Impl.java", "package com.c;\nimport org.springframework.stereotype.Component;\n"
                            "@Component\npublic class Impl {}\n"}},
       {"Impl@src/com/c/Impl.java references/attribute org.springframework.stereotype.Component@"},
       {"Impl@src/com/c/Impl.java references/attribute Component@src/com/x/Component.java"},
       {},
       {"org.springframework.stereotype.Component"},
       // The bare stub lost its one edge.
       {"Component"}},
      {"without an import the own package binds",
       with(JAVA_HANDLERS, {{"src/com/b/Impl.java", "package com.b;\npublic class Impl implements AIResponseHandler {}\n"}}),
       {"Impl@src/com/b/Impl.java implements AIResponseHandler@src/com/b/AIResponseHandler.java"},
       {},
       {},
       {}},
      {"a static import reads like a plain one",
       with(JAVA_HANDLERS, {{"src/com/c/Impl.java", "package com.c;\nimport static com.a.handler.AIResponseHandler;\n"
                                                "public class Impl implements AIResponseHandler {}\n"}}),
       {"Impl@src/com/c/Impl.java implements AIResponseHandler@src/com/a/handler/AIResponseHandler.java"},
       {},
       {},
       {}},
      {"wildcard and lower-case imports are ignored",
       with(JAVA_HANDLERS, {{"src/com/c/Impl.java", "package com.c;\nimport com.a.handler.*;\nimport com.b.AIResponseHandler.x;\n"
                                                "public class Impl implements AIResponseHandler {}\n"}}),
       {"Impl@src/com/c/Impl.java implements AIResponseHandler@"},
       {},
       {},
       {}},
      {"an import of a nested type names its enclosing class",
       {{"src/com/a/Other.java", "package com.a;\npublic class Other {\n  public static class Inner {}\n}\n"},
        {"src/com/a/Outer.java", "package com.a;\npublic class Outer {\n  public static class Inner {}\n}\n"},
        {"src/com/c/Impl.java", "package com.c;\nimport com.a.Outer.Inner;\npublic class Impl extends Inner {}\n"}},
       {"Impl@src/com/c/Impl.java inherits Inner@src/com/a/Outer.java"},
       {"Impl@src/com/c/Impl.java inherits Inner@src/com/a/Other.java"},
       {},
       {}},
      {"a member type of another class is no name of the package",
       {{"src/com/a/Outer.java", "package com.a;\npublic class Outer {\n  public static class Inner {}\n}\n"},
        {"src/com/a/Other.java", "package com.a;\npublic class Other {\n  public static class Inner {}\n}\n"},
        {"src/com/a/User.java", "package com.a;\npublic class User extends Inner {}\n"}},
       {"User@src/com/a/User.java inherits Inner@"},
       {"User@src/com/a/User.java inherits Inner@src/com/a/Outer.java"},
       {},
       {},
       {}},
      {"inside its file a member type is named by its own name",
       {{"src/com/a/Outer.java", "package com.a;\npublic class Outer {\n  public static class Inner {}\n}\n"},
        {"src/com/a/Other.java", "package com.a;\npublic class Other {\n  public static class Sub extends Inner {}\n"
                                 "  public static class Inner {}\n}\n"}},
       {"Sub@src/com/a/Other.java inherits Inner@src/com/a/Other.java"},
       {},
       {},
       {},
       {}},
      {"an import through a class the index does not nest falls back to the package",
       {{"src/com/a/Inner.java", "package com.a;\npublic class Inner {}\n"},
        {"src/com/b/Inner.java", "package com.b;\npublic class Inner {}\n"},
        {"src/com/c/Impl.java", "package com.c;\nimport com.a.Outer.Inner;\npublic class Impl extends Inner {}\n"}},
       {"Impl@src/com/c/Impl.java inherits Inner@src/com/a/Inner.java"},
       {},
       {},
       {}},
      {"an imported name without a definition ends at the qualified stub",
       with(JAVA_HANDLERS, {{"src/com/c/Impl.java", "package com.c;\nimport org.lib.AIResponseHandler;\n"
                                                "public class Impl implements AIResponseHandler {}\n"}}),
       {"Impl@src/com/c/Impl.java implements org.lib.AIResponseHandler@"},
       {},
       {},
       {"org.lib.AIResponseHandler"}},
  };
  // In the row on ignored imports, "com.a.handler.*" names no single type and
  // "com.b.AIResponseHandler.x" ends in a lower-case part. Neither binds the name, package com.c
  // has no such class, and two classes share the name, so the edge stays at the bare stub.
  for (const auto& c : cases) check_run(c);
}

// The pass over hand-made lists: stubs of other languages, dotted stub labels,
// the attribute de-duplication and the early end.
class JavaTypePass : public ::testing::Test {
 protected:
  // The file is real because the record gets nodes but no facts: the import of q.Thing can only be
  // learnt from the text on disk. No class q.Thing is declared, so in these tests a reference to
  // Thing from this file moves to a new stub for q.Thing.
  void SetUp() override {
    a = tree.write("A.java", "package p;\nimport q.Thing;\n@Thing class A {}\n");
    // The node's source_file must be the very path that run hands to the pass. The id "a" is a
    // plain literal and has nothing to do with the member that holds the path.
    per_file.nodes = records_of(R"([{"id":"a","label":"A","file_type":"code","source_file":")" + a + R"("}])");
  }
  // Both lists are changed in place, so a test reads the outcome from the lists it passed in. The
  // record goes in by address and is not copied.
  void run(RecordList& nodes, RecordList& edges) {
    kelvora::resolution::resolve_java_type_references_impl({&per_file}, {a}, nodes, edges);
  }
  // Builds an annotation edge that starts at class A. Leaving out the file means the Java file of
  // the fixture; another path makes the edge belong to a file the pass was not given.
  Json ref(const std::string& target, const std::string& loc, const std::string& file = "") {
    return {{"source", "a"}, {"target", target}, {"relation", "references"}, {"context", "attribute"},
            {"source_file", file.empty() ? a : file}, {"source_location", loc}};
  }
  // Keeps the Java file on disk for the length of the test, since the pass reads it during run.
  TempTree tree;
  std::string a;
  FileRecord per_file;
};

TEST_F(JavaTypePass, RepeatedAnnotationReferencesCountOnce) {
  // A copy, so that what the pass adds or removes does not reach the record it also reads.
  RecordList nodes = per_file.nodes;
  nodes.push_back(make_record({{"id", "thing"}, {"label", "Thing"}, {"source_file", ""}}));
  // Three edges come from A.java, at L3, L3 and L4, and two equal ones from a Kotlin file. The
  // three move to q.Thing, where the second L3 repeats the first and is dropped. The Kotlin edges
  // do not move, and although they are equal both are kept. Five edges become four.
  RecordList edges = {make_record(ref("thing", "L3")), make_record(ref("thing", "L3")),
                      make_record(ref("thing", "L4")), make_record(ref("thing", "L3", "/elsewhere/B.kt")),
                      make_record(ref("thing", "L3", "/elsewhere/B.kt"))};
  run(nodes, edges);
  // A triple leaves out the location, so the two equal entries at the top are the edges at L3 and
  // L4 and not a missed duplicate.
  EXPECT_EQ(triples(edges), (std::vector<Triple>{{"a", make_id("q.Thing"), "references"},
                                                 {"a", make_id("q.Thing"), "references"},
                                                 {"a", "thing", "references"},
                                                 {"a", "thing", "references"}}));
  // The old stub still has edges (the other file's), so it stays; the new one is added.
  EXPECT_EQ(kelvora::testing::ids(nodes), (std::vector<std::string>{"a", "thing", make_id("q.Thing")}));
}

// The new end is worked out once for a file and a label: stubs that share the
// label move alike from that file, and an edge of another file is asked anew.
TEST_F(JavaTypePass, StubsOfOneLabelMoveAlikeFromOneFileOnly) {
  // Two stubs with different ids but the same label, Thing.
  RecordList nodes = per_file.nodes;
  nodes.push_back(make_record({{"id", "thing"}, {"label", "Thing"}, {"source_file", ""}}));
  nodes.push_back(make_record({{"id", "thing2"}, {"label", "Thing"}, {"source_file", ""}}));
  // The third edge has the same target and line as the second and differs only in its file, which
  // is what keeps it at the old stub. The locations L3, L5 and L7 differ, so no moved edge is
  // dropped as a repeat.
  RecordList edges = {make_record(ref("thing", "L3")), make_record(ref("thing2", "L5")),
                      make_record(ref("thing2", "L5", "/elsewhere/B.kt")), make_record(ref("thing", "L7"))};
  run(nodes, edges);
  EXPECT_EQ(triples(edges), (std::vector<Triple>{{"a", make_id("q.Thing"), "references"},
                                                 {"a", make_id("q.Thing"), "references"},
                                                 {"a", "thing2", "references"},
                                                 {"a", make_id("q.Thing"), "references"}}));
  // The stub "thing" lost both its edges and goes, while "thing2" is still named by the Kotlin
  // edge. The new stub is added once although three edges point at it.
  EXPECT_EQ(kelvora::testing::ids(nodes), (std::vector<std::string>{"a", "thing2", make_id("q.Thing")}));
}

TEST_F(JavaTypePass, AStubGoesWhenNoEdgeNamesItAtEitherEnd) {
  struct Case {
    const char* name;
    std::vector<Json> more_edges;
    std::vector<std::string> ids;
  };
  // Both rows start with the same two references to the stub, which move away and become one. In
  // the second row the stub is also the source of an edge. The pass moves targets, so that edge
  // still names the stub and the node has to stay, or the edge would start at nothing.
  const std::vector<Case> cases = {
      {"every edge re-pointed", {}, {"a", make_id("q.Thing")}},
      {"an edge from the stub keeps it",
       {{{"source", "thing"}, {"target", "a"}, {"relation", "calls"}}},
       {"a", "thing", make_id("q.Thing")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh lists for each row, because run changes them in place.
    RecordList nodes = per_file.nodes;
    nodes.push_back(make_record({{"id", "thing"}, {"label", "Thing"}, {"source_file", ""}}));
    RecordList edges = {make_record(ref("thing", "L3")), make_record(ref("thing", "L3"))};
    for (const Json& e : c.more_edges) edges.push_back(make_record(e));
    run(nodes, edges);
    EXPECT_EQ(kelvora::testing::ids(nodes), c.ids);
  }
}

// The label "thing" has neither a capital nor a dot, so no stub here can be a type name and the
// pass ends early.
TEST_F(JavaTypePass, WithoutCapitalisedOrDottedStubsNothingChanges) {
  RecordList nodes = per_file.nodes;
  nodes.push_back(make_record({{"id", "thing"}, {"label", "thing"}, {"source_file", ""}}));
  RecordList edges = {make_record(ref("thing", "L3")), make_record(ref("thing", "L3"))};
  run(nodes, edges);
  // The two equal edges are the evidence: had the pass gone on to drop repeats, as in the tests
  // above, one would be left.
  EXPECT_EQ(edges.size(), 2u);
  EXPECT_EQ(nodes.size(), 2u);
}

// A dotted label carries its own package, so it can be looked up without any import. "p.A" is
// class A of package p and its edge moves to node "a". "p.Missing" is not in the index and stays
// where it is.
TEST_F(JavaTypePass, DottedStubsAndOtherLanguagesLookUpTheIndex) {
  RecordList nodes = per_file.nodes;
  for (const char* stub : {R"({"id":"s1","label":"p.A","source_file":""})", R"({"id":"s2","label":"A","source_file":""})",
                           R"({"id":"s3","label":"p.Missing","source_file":""})"})
    nodes.push_back(make_record(Json::parse(stub)));
  // The source "k" has no node in the list, and the edges have no context; the pass needs neither
  // to move a target.
  auto edge = [](const std::string& target, const std::string& relation, const std::string& file) {
    return make_record({{"source", "k"}, {"target", target}, {"relation", relation}, {"source_file", file}});
  };
  // The fourth edge points at the same stub as the first but is a call. Calls are not type
  // references, so it keeps its target, and that in turn keeps the stub s1 in use.
  RecordList edges = {edge("s1", "inherits", "/x/K.kt"), edge("s2", "implements", "/x/K.kt"),
                      edge("s3", "extends", "/x/K.kt"), edge("s1", "calls", "/x/K.kt")};
  run(nodes, edges);
  // A Kotlin file has no package: "A" alone is not "p.A".
  EXPECT_EQ(triples(edges), (std::vector<Triple>{{"k", "a", "inherits"}, {"k", "s2", "implements"},
                                                 {"k", "s3", "extends"}, {"k", "s1", "calls"}}));
}

}  // namespace
