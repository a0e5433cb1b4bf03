// Header/implementation merge and colliding-id split: node and edge lists in and out.
#include "kelvora/resolution/id_collisions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/support/digest.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::make_id;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;
using kelvora::testing::ids;
using kelvora::testing::json_of;
using kelvora::testing::record_list;
using kelvora::testing::records_of;
using kelvora::testing::Triple;
using kelvora::testing::triples;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Json located_code(const std::string& id, const std::string& file, const std::string& loc = "L1",
          const std::string& label = "Foo") {
  return {{"id", id}, {"label", label}, {"file_type", "code"}, {"source_file", file}, {"source_location", loc}};
}
// An edge without a file has no source_file key at all, rather than an empty one, so it cannot say
// which file's node it means.
Json call_edge(const std::string& s, const std::string& t, const std::string& rel = "calls", const std::string& file = "") {
  Json e{{"source", s}, {"target", t}, {"relation", rel}, {"context", "call"}};
  if (!file.empty()) e["source_file"] = file;
  return e;
}

// kept and kept_files are read side by side: entry i of both describes the node left at place i,
// so the order of the result is checked too.
struct MergeCase {
  const char* name;
  std::vector<Json> nodes;
  std::vector<std::string> kept;  // node ids after, with the file that kept each
  std::vector<std::string> kept_files;
};

TEST(DeclDefMerge, Groups) {
  // A group shares id and folder and needs one header to keep. Foo.h absorbs Foo.cpp, and the
  // category file Foo+Cat.m even when that is listed first. Foo.h and Foo.hpp leave no single
  // keeper, so all three nodes stay; with category headers alone the first path in text order
  // wins, Foo+A.h over the earlier listed Foo+B.h. The .cu suffix, a second folder or a lack of
  // headers leaves the nodes as they were.
  const std::vector<MergeCase> table = {
      {"header and implementation", {located_code("foo", "s/Foo.h"), located_code("foo", "s/Foo.cpp", "L7")}, {"foo"}, {"s/Foo.h"}},
      {"category file", {located_code("foo", "s/Foo+Cat.m"), located_code("foo", "s/Foo.h")}, {"foo"}, {"s/Foo.h"}},
      {"two plain headers", {located_code("foo", "s/Foo.h"), located_code("foo", "s/Foo.hpp"), located_code("foo", "s/Foo.cpp")},
       {"foo", "foo", "foo"}, {"s/Foo.h", "s/Foo.hpp", "s/Foo.cpp"}},
      {"category headers only", {located_code("foo", "s/Foo+B.h"), located_code("foo", "s/Foo+A.h")}, {"foo"}, {"s/Foo+A.h"}},
      {"a file of another suffix", {located_code("foo", "s/Foo.h"), located_code("foo", "s/Foo.cu")}, {"foo", "foo"},
       {"s/Foo.h", "s/Foo.cu"}},
      {"another folder", {located_code("foo", "s/Foo.h"), located_code("foo", "t/Foo.cpp")}, {"foo", "foo"}, {"s/Foo.h", "t/Foo.cpp"}},
      {"implementations only", {located_code("foo", "s/Foo.c"), located_code("foo", "s/Foo.m")}, {"foo", "foo"}, {"s/Foo.c", "s/Foo.m"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RecordList nodes;
    for (const auto& n : c.nodes) nodes.push_back(kelvora::extraction::make_record(n));
    RecordList edges;
    kelvora::resolution::merge_decl_def_classes_impl(nodes, edges);
    EXPECT_THAT(ids(nodes), ElementsAreArray(c.kept));
    std::vector<std::string> files;
    for (const auto& n : nodes) files.push_back(str_field(*n, "source_file"));
    EXPECT_THAT(files, ElementsAreArray(c.kept_files));
  }
}

TEST(DeclDefMerge, KeeperTakesTheFirstDefinitionsPlace) {
  RecordList nodes = record_list({located_code("foo", "s/Foo.h"), located_code("foo_bar", "s/Foo.h", "L3", ".bar()"),
                           located_code("foo_bar", "s/Foo.mm", "L9", ".bar()"), located_code("foo_bar", "s/Foo.cpp", "L10", ".bar()"),
                           located_code("foo_bar", "s/Foo.cpp", "L9", ".bar()")});
  RecordList edges;
  kelvora::resolution::merge_decl_def_classes_impl(nodes, edges);
  ASSERT_THAT(ids(nodes), ElementsAre("foo", "foo_bar"));
  EXPECT_EQ(str_field(*nodes[1], "definition_file"), "s/Foo.cpp");
  EXPECT_EQ(str_field(*nodes[1], "definition_location"), "L10");  // text order: L10 before L9
  EXPECT_EQ(str_field(*nodes[1], "source_location"), "L3");
  // foo has a single node, so there was no merge to record a definition for.
  EXPECT_FALSE(nodes[0]->contains("definition_file"));
}

// None of these edges touches foo, yet the merge of foo cleans the whole list: of five edges the
// loop from a to a and one copy of each repeated pair go, and two remain in their first order.
TEST(DeclDefMerge, AnyMergeDropsSelfLoopsAndDuplicatesOfTheWholeRun) {
  const auto run_edges = [] {
    return record_list({call_edge("a", "a"), call_edge("a", "b"), call_edge("a", "b"), call_edge("x", "y", "uses"), call_edge("x", "y", "uses")});
  };
  RecordList merged_nodes = record_list({located_code("foo", "s/Foo.h"), located_code("foo", "s/Foo.c")});
  RecordList merged_edges = run_edges();
  kelvora::resolution::merge_decl_def_classes_impl(merged_nodes, merged_edges);
  EXPECT_THAT(triples(merged_edges), ElementsAre(Triple{"a", "b", "calls"}, Triple{"x", "y", "uses"}));

  // One node merges with nothing, and then even the loop and the repeats stay.
  RecordList plain_nodes = record_list({located_code("foo", "s/Foo.h")});
  RecordList plain_edges = run_edges();
  kelvora::resolution::merge_decl_def_classes_impl(plain_nodes, plain_edges);
  EXPECT_EQ(plain_edges.size(), 5u);
}

class Split : public ::testing::Test {
 protected:
  kelvora::testing::TempTree tree;
  std::string P(const std::string& rel) const { return tree.path(rel); }
  void split(RecordList& nodes, RecordList& edges, RecordList& calls) {
    kelvora::resolution::disambiguate_colliding_node_ids_impl(nodes, edges, calls, tree.root());
  }
};

TEST_F(Split, EachFileGetsItsOwnIdAndEdgesFollowTheirFile) {
  // Each id comes from two files. Nodes of type module are left out of the split, so both mod
  // nodes keep theirs.
  RecordList nodes = record_list({located_code("foo", P("a.py")), located_code("foo", P("b.py")), located_code("util", P("u.h")),
                           located_code("util", P("u.c")), {{"id", "mod"}, {"type", "module"}, {"source_file", P("a.py")}},
                           {{"id", "mod"}, {"type", "module"}, {"source_file", P("b.py")}}});
  Json to_third = call_edge("z", "foo", "calls", P("c.py"));
  Json imp = call_edge("m", "util", "imports", P("main.c"));
  imp["target_file"] = P("u.c");
  // Both ends of the first edge are foo, and its source_file b.py picks the b.py variant for each.
  RecordList edges = record_list({call_edge("foo", "foo", "calls", P("b.py")), to_third, imp});
  RecordList calls = record_list({{{"caller_nid", "foo"}, {"callee", "x"}, {"source_file", P("a.py")}}});
  split(nodes, edges, calls);
  EXPECT_THAT(ids(nodes), ElementsAre(make_id("a.py", "foo"), make_id("b.py", "foo"), make_id("u.h", "util"),
                                      make_id("u.c", "util"), "mod", "mod"));
  EXPECT_THAT(triples(edges), ElementsAre(Triple{make_id("b.py", "foo"), make_id("b.py", "foo"), "calls"},
                                          // a third file's key matches neither variant: the old id stays
                                          Triple{"z", "foo", "calls"},
                                          // imports go to the header whatever the target_file says
                                          Triple{"m", make_id("u.h", "util"), "imports"}));
  for (const auto& e : edges) EXPECT_FALSE(e->contains("target_file"));
  // A raw call follows its source_file too, or its caller would name an id that no node has any
  // more.
  EXPECT_EQ(str_field(*calls[0], "caller_nid"), make_id("a.py", "foo"));
}

TEST_F(Split, CoincidingSplitIdsAreSaltedApart) {
  // The paths differ only in _ against /, so their plain split ids coincide. Then both nodes, not
  // just the second, take the first six hex digits of the SHA-1 of their relative path as a
  // further part of the id.
  RecordList nodes = record_list({located_code("x", P("src/a_b.py")), located_code("x", P("src/a/b.py"))});
  RecordList edges, calls;
  split(nodes, edges, calls);
  const std::string a = make_id("src/a_b.py", "x", kelvora::support::sha1_hex("src/a_b.py").substr(0, 6));
  const std::string b = make_id("src/a/b.py", "x", kelvora::support::sha1_hex("src/a/b.py").substr(0, 6));
  EXPECT_NE(a, b);
  EXPECT_THAT(ids(nodes), ElementsAre(a, b));
}

TEST_F(Split, StubsOfTwoFilesSplitByTheFileThatMadeThem) {
  // With an empty source_file a stub is told apart by origin_file, which the edges match through
  // their own source_file.
  RecordList nodes = record_list({{{"id", "Base"}, {"label", "Base"}, {"source_file", ""}, {"origin_file", P("a.java")}},
                           {{"id", "Base"}, {"label", "Base"}, {"source_file", ""}, {"origin_file", P("b.java")}}});
  RecordList edges = record_list({call_edge("A", "Base", "inherits", P("a.java")), call_edge("B", "Base", "inherits", P("b.java"))});
  RecordList calls;
  split(nodes, edges, calls);
  EXPECT_THAT(triples(edges), ElementsAre(Triple{"A", make_id("a.java", "Base"), "inherits"},
                                          Triple{"B", make_id("b.java", "Base"), "inherits"}));
}

TEST_F(Split, WithoutCollisionOnlyTargetFileGoes) {
  RecordList nodes = record_list({located_code("foo", P("a.py"))});
  // An import whose target_file is the node's own file: the target is already right and nothing
  // has to be split.
  Json e = call_edge("foo", "foo", "imports", P("a.py"));
  e["target_file"] = P("a.py");
  RecordList edges = record_list({e});
  RecordList calls;
  split(nodes, edges, calls);
  // Comparing whole records shows that the edge lost this key and changed in no other way.
  e.erase("target_file");
  EXPECT_EQ(json_of(edges), Json::array({e}));
  EXPECT_THAT(ids(nodes), ElementsAre("foo"));
}

}  // namespace
