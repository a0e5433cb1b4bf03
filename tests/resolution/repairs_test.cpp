// Repair merges and stub rewiring: node and edge lists in and out, with
// temporary trees where package markers and project files matter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/canonical.hpp"
#include "kelvora/resolution/repair_merges.hpp"
#include "kelvora/resolution/stub_rewiring.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::FileRecord;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;
using kelvora::testing::ids;
using kelvora::testing::record_list;
using kelvora::testing::TempTree;
using kelvora::testing::Triple;
using kelvora::testing::triples;
using ::testing::ElementsAre;

// A definition node: it has file_type "code" and, in nearly every case, a source file whose suffix
// tells the repairs which language it belongs to.
Json code(const std::string& id, const std::string& file, const std::string& label, const std::string& loc = "L1") {
  return {{"id", id}, {"label", label}, {"file_type", "code"}, {"source_file", file}, {"source_location", loc}};
}
// A name that is referred to but has no definition of its own: file and location are empty and
// there is no file_type. The rewiring cases replace such a node by the one definition that fits
// its label.
Json stub(const std::string& id, const std::string& label) {
  return {{"id", id}, {"label", label}, {"source_file", ""}, {"source_location", ""}};
}
// The file is the one the reference is written in, not the one its target lives in, and the
// repairs choose edges by its suffix. Two calls with the same arguments give equal edges, which
// the duplicate checks below rely on.
Json edge(const std::string& s, const std::string& t, const std::string& rel, const std::string& file,
          const std::string& loc = "L1") {
  return {{"source", s}, {"target", t}, {"relation", rel}, {"source_file", file}, {"source_location", loc}};
}
// Expected ids come from the library's own function, so the tests keep holding if the id scheme
// changes. It takes the path relative to the root, while nodes and edges carry the absolute path
// from the tree.
std::string fid(const std::string& rel) { return kelvora::extraction::detail::file_node_id(rel); }

// src has no marker and src/pkg has one, so Python code names the module pkg.mod and the extracted
// target is pkg_mod, while the file's node id is built from the whole relative path. The repair
// bridges the two.
TEST(PythonPackageImports, ModuleNamesMoveToTheFileUnderANestedRoot) {
  TempTree tree({{"src/pkg/__init__.py", ""}, {"src/pkg/mod.py", ""}, {"main.py", ""}, {"top/__init__.py", ""},
                 {"top/x.py", ""}});
  const std::vector<std::string> paths = {tree.path("src/pkg/__init__.py"), tree.path("src/pkg/mod.py"),
                                          tree.path("main.py"), tree.path("top/x.py")};
  // Only mod.py gets a node. The pkg edge is still expected to move to the id of pkg/__init__.py,
  // so a target need not be among the nodes.
  RecordList nodes = record_list({code(fid("src/pkg/mod.py"), tree.path("src/pkg/mod.py"), "mod.py")});
  const std::string main = tree.path("main.py");
  // The first two edges should move. The other three each miss one condition: top lies directly
  // under the root, m.js is not a Python file, and "calls" is not an import relation.
  RecordList edges = record_list({edge("main", "pkg_mod", "imports", main), edge("main", "pkg", "imports_from", main),
                           edge("main", "top_x", "imports", main), edge("main", "pkg_mod", "imports", tree.path("m.js")),
                           edge("main", "pkg_mod", "calls", main)});
  kelvora::resolution::repoint_python_package_imports_impl(paths, nodes, edges, tree.root());
  EXPECT_THAT(triples(edges), ElementsAre(Triple{"main", fid("src/pkg/mod.py"), "imports"},
                                          Triple{"main", fid("src/pkg/__init__.py"), "imports_from"},
                                          Triple{"main", "top_x", "imports"},  // root is the package root
                                          Triple{"main", "pkg_mod", "imports"}, Triple{"main", "pkg_mod", "calls"}));
}

// The two edges stay for different reasons. pkg_mod could be a/pkg/mod.py or b/pkg/mod.py, and no
// choice is made between them. lib_util has the single candidate c/lib/util.py, but a node already
// owns that id.
TEST(PythonPackageImports, TwoClaimantsOrAShadowedNodeLeaveTheEdge) {
  TempTree tree({{"a/pkg/__init__.py", ""}, {"a/pkg/mod.py", ""}, {"b/pkg/__init__.py", ""}, {"b/pkg/mod.py", ""},
                 {"c/lib/__init__.py", ""}, {"c/lib/util.py", ""}});
  const std::vector<std::string> paths = {tree.path("a/pkg/mod.py"), tree.path("b/pkg/mod.py"),
                                          tree.path("c/lib/util.py")};
  // This node has no source file, and its id alone is enough to hold the edge in place.
  RecordList nodes = record_list({code("lib_util", "", "util")});
  RecordList edges = record_list({edge("m", "pkg_mod", "imports", "m.py"), edge("m", "lib_util", "imports", "m.py")});
  kelvora::resolution::repoint_python_package_imports_impl(paths, nodes, edges, tree.root());
  EXPECT_THAT(triples(edges),
              ElementsAre(Triple{"m", "pkg_mod", "imports"}, Triple{"m", "lib_util", "imports"}));
}

// No folder here has a package marker, so a bare module name is looked up only beside the
// importing file. main.py finds greeter.py in scripts, x.py sits in another folder and finds
// nothing, and greeter.py naming itself is left alone instead of becoming a self-loop.
TEST(PythonSiblingImports, SameFolderModuleWithoutMarker) {
  TempTree tree({{"scripts/main.py", ""}, {"scripts/greeter.py", ""}, {"other/x.py", ""}});
  const std::vector<std::string> paths = {tree.path("scripts/main.py"), tree.path("scripts/greeter.py"),
                                          tree.path("other/x.py")};
  RecordList nodes = record_list({code(fid("scripts/main.py"), paths[0], "main.py"),
                           code(fid("scripts/greeter.py"), paths[1], "greeter.py"),
                           code(fid("other/x.py"), paths[2], "x.py")});
  // The extra key is there to see whether it survives the change of target.
  Json aliased = edge(fid("scripts/main.py"), "greeter", "imports", paths[0]);
  aliased["local_alias"] = "g";
  RecordList edges = record_list({aliased, edge(fid("other/x.py"), "greeter", "imports", paths[2]),
                           edge(fid("scripts/greeter.py"), "greeter", "imports", paths[1])});
  kelvora::resolution::repoint_python_sibling_imports_impl(paths, nodes, edges, tree.root());
  EXPECT_THAT(triples(edges), ElementsAre(Triple{fid("scripts/main.py"), fid("scripts/greeter.py"), "imports"},
                                          Triple{fid("other/x.py"), "greeter", "imports"},
                                          Triple{fid("scripts/greeter.py"), "greeter", "imports"}));
  // The repair has to alter the target within the record; an edge rebuilt from its ends and
  // relation would lose the alias.
  EXPECT_EQ(str_field(*edges[0], "local_alias"), "g");
}

// The two repairs run as one share the inputs and the node ids they read: the
// package repair's changed targets must still reach the sibling repair, and a
// node id either asks about must be seen by both.
TEST(PythonImports, BothRepairsAtOnceMatchTheTwoInTurn) {
  // pkg_mod is claimed twice here: by the package module src/pkg/mod.py and by the sibling
  // scripts/pkg_mod.py. Once the package repair has moved that edge, the sibling repair no longer
  // sees the name, so a joint run that read the old targets could end at the other file.
  TempTree tree({{"src/pkg/__init__.py", ""}, {"src/pkg/mod.py", ""}, {"scripts/main.py", ""},
                 {"scripts/greeter.py", ""}, {"scripts/pkg_mod.py", ""}});
  const std::vector<std::string> paths = {tree.path("src/pkg/__init__.py"), tree.path("src/pkg/mod.py"),
                                          tree.path("scripts/main.py"), tree.path("scripts/greeter.py"),
                                          tree.path("scripts/pkg_mod.py")};
  const std::string main = paths[2];
  // The lists hold pointers and the repairs write into the records, so copying a list would let
  // the first run change the input of the second. Each run therefore builds its records anew.
  auto fresh_nodes = [&] {
    return record_list({code(fid("src/pkg/mod.py"), paths[1], "mod.py"), code(fid("scripts/main.py"), main, "main.py"),
                 code(fid("scripts/greeter.py"), paths[3], "greeter.py"),
                 code(fid("scripts/pkg_mod.py"), paths[4], "pkg_mod.py")});
  };
  auto fresh_edges = [&] {
    return record_list({edge(fid("scripts/main.py"), "pkg_mod", "imports", main),
                 edge(fid("scripts/main.py"), "greeter", "imports", main),
                 edge(fid("scripts/main.py"), "pkg", "imports_from", main)});
  };
  // Package first, then sibling: this order decides who gets a name both could claim, and the
  // joint run has to reproduce it.
  RecordList nodes_in_turn = fresh_nodes(), edges_in_turn = fresh_edges();
  kelvora::resolution::repoint_python_package_imports_impl(paths, nodes_in_turn, edges_in_turn, tree.root());
  kelvora::resolution::repoint_python_sibling_imports_impl(paths, nodes_in_turn, edges_in_turn, tree.root());
  RecordList nodes_at_once = fresh_nodes(), edges_at_once = fresh_edges();
  kelvora::resolution::repoint_python_imports_impl(paths, nodes_at_once, edges_at_once, tree.root());
  EXPECT_EQ(triples(edges_at_once), triples(edges_in_turn));
  EXPECT_EQ(ids(nodes_at_once), ids(nodes_in_turn));
  // The greeter import moved to its file: the fixture reaches the sibling repair.
  EXPECT_EQ(str_field(*edges_at_once[1], "target"), fid("scripts/greeter.py"));
}

// Two files extend the same name. Both extension nodes fold into the class only if exactly one
// contained class has that name and the name is not a built-in type; the String row has a single
// class and still must not merge.
TEST(SwiftExtensions, MergeOntoTheOneContainedClass) {
  struct Row {
    const char* name;
    std::vector<Json> classes;
    std::string extended;
    // When false, nothing at all may be removed: both extension nodes and every class stay.
    bool merged;
  };
  const std::vector<Row> table = {
      {"one class", {code("foo", "Foo.swift", "Foo")}, "Foo", true},
      {"two classes", {code("foo", "Foo.swift", "Foo"), code("foo2", "Bar.swift", "Foo")}, "Foo", false},
      {"a built-in type", {code("str", "S.swift", "String")}, "String", false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::vector<FileRecord> per_file(2);
    // The extension nodes carry the same label and file_type as a class, so this side list, tied
    // to them by nid, is what sets them apart.
    per_file[0].extra["swift_extensions"] = Json::array({{{"nid", "a_ext"}, {"label", row.extended}}});
    per_file[1].extra["swift_extensions"] = Json::array({{{"nid", "b_ext"}, {"label", row.extended}}});
    RecordList nodes = record_list({code("a_ext", "A.swift", row.extended), code("b_ext", "B.swift", row.extended)});
    // The two equal "uses" edges touch no merged node. Unlike the C# merge below, this one must
    // not drop the second.
    RecordList edges = record_list({edge("a_ext", "m1", "method", "A.swift"), edge("b_ext", "m2", "method", "B.swift"),
                             edge("x", "y", "uses", "C.swift"), edge("x", "y", "uses", "C.swift")});
    for (const auto& c : row.classes) {
      nodes.push_back(make_record(c));
      // Every class hangs from a file by a "contains" edge, which the extension nodes lack. The
      // source "file" is a bare id with no node behind it.
      edges.push_back(make_record(edge("file", str_field(c, "id"), "contains", str_field(c, "source_file"))));
    }
    kelvora::resolution::merge_swift_extensions_impl(per_file, nodes, edges);
    if (row.merged) {
      EXPECT_THAT(ids(nodes), ElementsAre("foo"));
      EXPECT_EQ(str_field(*edges[0], "source"), "foo");
      EXPECT_EQ(str_field(*edges[1], "source"), "foo");
      // Two method edges, two equal "uses" edges and the one "contains" edge of the class.
      EXPECT_EQ(edges.size(), 5u);  // unchanged duplicates stay
    } else {
      EXPECT_EQ(nodes.size(), 2 + row.classes.size());
    }
  }
}

// Each test gets a new fixture object and so an empty tree, but several merges within one test
// share the tree and see the project files written before them. merge() returns the surviving node
// ids and leaves the callers of the raw calls in `calls`.
class CsharpPartials : public ::testing::Test {
 protected:
  TempTree tree;
  // All halves are labelled Foo, so only namespace, nesting and folder can keep them apart. The
  // nested flag is added only when set; otherwise the key is absent. `rel` must be the path also
  // given to merge() for this half.
  Json half(const std::string& id, const std::string& rel, const std::string& ns = "App", bool nested = false) {
    Json n = code(id, tree.path(rel), "Foo");
    n["metadata"] = {{"is_partial", true}, {"namespace", ns}};
    if (nested) n["metadata"]["is_nested_type"] = true;
    return n;
  }
  // One record per file, each holding its half, then the merge.
  std::vector<std::string> merge(const std::vector<std::pair<std::string, Json>>& halves, RecordList& edges) {
    // per_file and paths are filled in step: the record at an index belongs to the path at the
    // same index.
    std::vector<FileRecord> per_file;
    std::vector<std::string> paths;
    RecordList nodes;
    for (const auto& [rel, n] : halves) {
      FileRecord r;
      r.nodes.push_back(make_record(n));
      // A raw call names its caller by node id, so when a half is merged away this id has to
      // follow, just as edge ends do.
      r.raw_calls = RecordList{make_record({{"caller_nid", str_field(n, "id")}, {"callee", "x"}})};
      // The run's list gets the same record object as the per-file list, not a copy.
      nodes.push_back(r.nodes[0]);
      per_file.push_back(std::move(r));
      paths.push_back(tree.path(rel));
    }
    kelvora::resolution::merge_csharp_partial_class_nodes_impl(per_file, nodes, edges, paths, tree.root());
    // A test may merge more than once, so the callers of the previous merge are dropped first.
    calls.clear();
    for (const auto& r : per_file) calls.push_back(str_field(*(*r.raw_calls)[0], "caller_nid"));
    return ids(nodes);
  }
  std::vector<std::string> calls;
};

// The project file lies one folder above both halves and is found by walking up from each. Half b
// is passed first, yet a survives, so the order of the input does not decide.
TEST_F(CsharpPartials, HalvesOfOneAssemblyMerge) {
  tree.write("p/App.csproj", "<Project/>");
  // After the merge both method edges read a to m, but they differ in source_file, b.cs against
  // a.cs, and both stay. The two x to y edges are equal in every field, so one goes.
  RecordList edges = record_list({edge("b", "m", "method", "b.cs"), edge("a", "m", "method", "a.cs"),
                           edge("x", "y", "uses", "c.cs"), edge("x", "y", "uses", "c.cs")});
  EXPECT_THAT(merge({{"p/b/Foo.cs", half("b", "p/b/Foo.cs")}, {"p/a/Foo.cs", half("a", "p/a/Foo.cs")}}, edges),
              ElementsAre("a"));
  // A duplicate anywhere in the run goes, rewritten or not.
  EXPECT_THAT(triples(edges), ElementsAre(Triple{"a", "m", "method"}, Triple{"a", "m", "method"},
                                          Triple{"x", "y", "uses"}));
  // Both records now name the survivor, including the one whose own half was removed.
  EXPECT_THAT(calls, ElementsAre("a", "a"));
}

TEST_F(CsharpPartials, TwoProjectsOrANestedTypeStayApart) {
  tree.write("one/One.csproj", "");
  tree.write("two/Two.csproj", "");
  RecordList edges;
  // Same name and namespace, but each half has its own nearest project file, which makes them two
  // assemblies.
  EXPECT_THAT(merge({{"one/Foo.cs", half("a", "one/Foo.cs")}, {"two/Foo.cs", half("b", "two/Foo.cs")}}, edges),
              ElementsAre("a", "b"));
  // x and y have no project file above them, so here only the nested flag keeps the halves apart.
  EXPECT_THAT(merge({{"x/Foo.cs", half("a", "x/Foo.cs", "App", true)}, {"y/Foo.cs", half("b", "y/Foo.cs", "App", true)}},
                    edges),
              ElementsAre("a", "b"));
  // Again only one difference, the namespace. The last merge below takes that away too and the
  // halves join, which shows that the flag and the namespace were what counted.
  EXPECT_THAT(merge({{"x/Foo.cs", half("a", "x/Foo.cs")}, {"y/Foo.cs", half("b", "y/Foo.cs", "Other")}}, edges),
              ElementsAre("a", "b"));
  // No project file anywhere up to the root: one assembly.
  EXPECT_THAT(merge({{"x/Foo.cs", half("a", "x/Foo.cs")}, {"y/Foo.cs", half("b", "y/Foo.cs")}}, edges),
              ElementsAre("a"));
}

// The names are crossed on purpose: `a` holds ns_b from b.cs and comes first in the list, so
// keeping the first node listed would give the wrong answer. The edges use ns_b once as source and
// once as target, and both ends must move to ns_a.
TEST(CsharpNamespaces, TheFirstFileByPathKeepsTheNode) {
  Json a = code("ns_b", "b.cs", "App");
  a["type"] = "namespace";
  Json b = code("ns_a", "a.cs", "App");
  b["type"] = "namespace";
  RecordList nodes = record_list({a, b});
  RecordList edges = record_list({edge("ns_b", "C", "contains", "b.cs"), edge("f", "ns_b", "imports", "c.cs")});
  kelvora::resolution::canonicalize_csharp_namespace_nodes_impl(nodes, edges);
  EXPECT_THAT(ids(nodes), ElementsAre("ns_a"));
  EXPECT_THAT(triples(edges), ElementsAre(Triple{"ns_a", "C", "contains"}, Triple{"f", "ns_a", "imports"}));
}

struct StubCase {
  const char* name;
  std::vector<Json> nodes;
  std::vector<Json> edges;
  // One target per edge, in edge order. Sources are not compared, so the row with the stub as
  // source is judged by its node list.
  std::vector<std::string> targets_after;
  // A stub missing here was dropped because its edges moved away; one edge that still needs it
  // keeps it in the list.
  std::vector<std::string> ids_after;
};

// An edge leaves its stub only if a single definition fits, and the choice is made per edge. In
// the built-in row the edge from a.php stays on Exception while the one from b.ts moves to
// t_Exception; in the C# row A.cs stays and A.java moves to c_Base. Both stubs survive because one
// edge still uses them.
TEST(StubRewiring, Table) {
  // Functions are labelled with "()", so stub load can match load(). A call in m.py accepts it
  // from u.py, refuses it from u.go, and accepts it from u.txt, whose suffix belongs to no family.
  // Case is ignored for PHP, so foo finds Foo, but not for Java. A label such as "()" leaves
  // nothing to compare once only letters and digits count, so it never matches.
  const std::vector<StubCase> table = {
      {"one class", {stub("Foo", "Foo"), code("a_Foo", "a.ts", "Foo")}, {edge("x", "Foo", "references", "b.ts")},
       {"a_Foo"}, {"a_Foo"}},
      {"two classes", {stub("Foo", "Foo"), code("a_Foo", "a.ts", "Foo"), code("b_Foo", "b.ts", "Foo")},
       {edge("x", "Foo", "references", "c.ts")}, {"Foo"}, {"Foo", "a_Foo", "b_Foo"}},
      {"folded PHP class", {stub("foo", "foo"), code("a_Foo", "a.php", "Foo")}, {edge("x", "foo", "uses", "b.php")},
       {"a_Foo"}, {"a_Foo"}},
      {"not folded for Java", {stub("foo", "foo"), code("a_Foo", "A.java", "Foo")}, {edge("x", "foo", "uses", "B.java")},
       {"foo"}, {"foo", "a_Foo"}},
      {"built-in base of another language",
       {stub("Exception", "Exception"), code("t_Exception", "e.ts", "Exception")},
       {edge("p", "Exception", "inherits", "a.php"), edge("t", "Exception", "inherits", "b.ts")},
       {"Exception", "t_Exception"},
       {"Exception", "t_Exception"}},
      {"function in the caller's family", {stub("load", "load"), code("u_load", "u.py", "load()")},
       {edge("x", "load", "calls", "m.py")}, {"u_load"}, {"u_load"}},
      {"function of another family", {stub("load", "load"), code("u_load", "u.go", "load()")},
       {edge("x", "load", "calls", "m.py")}, {"load"}, {"load", "u_load"}},
      {"function of no family", {stub("load", "load"), code("u_load", "u.txt", "load()")},
       {edge("x", "load", "calls", "m.py")}, {"u_load"}, {"u_load"}},
      {"supertype never binds a function", {stub("Base", "Base"), code("u_Base", "u.py", "Base()")},
       {edge("x", "Base", "inherits", "m.py")}, {"Base"}, {"Base", "u_Base"}},
      {"C# edge keeps its stub", {stub("Base", "Base"), code("c_Base", "Base.cs", "Base")},
       {edge("x", "Base", "inherits", "A.cs"), edge("y", "Base", "inherits", "A.java")}, {"Base", "c_Base"},
       {"Base", "c_Base"}},
      {"no letter or digit", {stub("_", "()"), code("f", "f.py", "()")}, {edge("x", "_", "calls", "m.py")}, {"_"},
       {"_", "f"}},
      {"stub as source", {stub("Foo", "Foo"), code("a_Foo", "a.ts", "Foo")}, {edge("Foo", "y", "uses", "a.ts")},
       {"y"}, {"a_Foo"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RecordList nodes, edges;
    for (const auto& n : c.nodes) nodes.push_back(make_record(n));
    for (const auto& e : c.edges) edges.push_back(make_record(e));
    kelvora::resolution::rewire_unique_stub_nodes_impl(nodes, edges);
    std::vector<std::string> targets;
    for (const auto& e : edges) targets.push_back(str_field(*e, "target"));
    EXPECT_EQ(targets, c.targets_after);
    EXPECT_EQ(ids(nodes), c.ids_after);
  }
}

// One look at a node tells the type, the top-level function and the rest apart,
// as both of their tests read them.
TEST(StubRewiring, DefinitionShapes) {
  using kelvora::resolution::DefinitionShape;
  struct Case {
    Json node;
    DefinitionShape shape;
  };
  // Blanks around a label are trimmed, so " Foo " is still a type. A dot rules out both shapes,
  // which keeps methods such as .run() from passing as top-level functions. The type "namespace"
  // excludes a plain name but not one ending in "()". A label that is blank or not a string, or a
  // file_type other than "code", gives none.
  const std::vector<Case> cases = {
      {{{"file_type", "code"}, {"label", "Foo"}}, DefinitionShape::type},
      {{{"file_type", "code"}, {"label", " Foo "}, {"type", "class"}}, DefinitionShape::type},
      {{{"file_type", "code"}, {"label", "run()"}}, DefinitionShape::function},
      {{{"file_type", "code"}, {"label", "run()"}, {"type", "namespace"}}, DefinitionShape::function},
      {{{"file_type", "code"}, {"label", "Foo"}, {"type", "namespace"}}, DefinitionShape::none},
      {{{"file_type", "code"}, {"label", "a.Foo"}}, DefinitionShape::none},
      {{{"file_type", "code"}, {"label", ".run()"}}, DefinitionShape::none},
      {{{"file_type", "code"}, {"label", "  "}}, DefinitionShape::none},
      {{{"file_type", "code"}, {"label", 3}}, DefinitionShape::none},
      {{{"file_type", "document"}, {"label", "Foo"}}, DefinitionShape::none},
      {{{"label", "run()"}}, DefinitionShape::none},
  };
  for (const Case& c : cases) {
    const kelvora::Record node(c.node);
    EXPECT_EQ(kelvora::resolution::definition_shape(node), c.shape) << c.node.dump();
    // Each predicate must be true for exactly its own shape, so for none both have to be false.
    EXPECT_EQ(kelvora::resolution::is_type_like_definition(node), c.shape == DefinitionShape::type) << c.node.dump();
    EXPECT_EQ(kelvora::resolution::is_top_level_function_definition(node), c.shape == DefinitionShape::function)
        << c.node.dump();
  }
}

TEST(StubRewiring, WrongKindFieldsAreSkipped) {
  // The first node has the id of a stub but a numeric label, the second a fitting label but a
  // numeric id. Neither may be paired with a_Foo, and reading them must not throw.
  RecordList nodes = record_list({{{"id", "Foo"}, {"label", 7}}, {{"id", 3}, {"label", "Foo"}}, code("a_Foo", "a.ts", "Foo")});
  // The second edge has a number and a null as its ends, so reading either as a string has to be
  // tolerated.
  RecordList edges = record_list({{{"source", "x"}, {"target", "Foo"}}, {{"source", 1}, {"target", nullptr}}});
  kelvora::resolution::rewire_unique_stub_nodes_impl(nodes, edges);
  EXPECT_EQ(nodes.size(), 3u);
}

}  // namespace
