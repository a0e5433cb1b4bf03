#include "kelvora/graph/node_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/graph_pairs.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph {
namespace {

TEST(NodeLinkRead, NodesAttributesAndLinksInFileOrder) {
  KnowledgeGraph g = read_node_link_text(R"({
    "directed": false, "multigraph": false, "graph": {"hyperedges": []},
    "nodes": [
      {"label": "Beta", "id": "b", "source_file": "b.py"},
      {"id": "a", "label": "Alpha"},
      {"id": "c"}
    ],
    "links": [
      {"source": "c", "target": "a", "relation": "calls", "_src": "c", "_tgt": "a"},
      {"relation": "imports", "source": "a", "target": "b"}
    ]})");

  EXPECT_FALSE(g.is_directed());
  EXPECT_EQ(g.node_ids(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(g.node_data("b")->dump(), R"({"label":"Beta","source_file":"b.py"})");
  EXPECT_EQ(g.node_data("c")->dump(), "{}");
  EXPECT_EQ(g.edge_data("a", "c")->dump(), R"({"relation":"calls","_src":"c","_tgt":"a"})");
  EXPECT_EQ(g.neighbors("a"), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(edge_pairs(g), (Pairs{{"b", "a"}, {"a", "c"}}));
  EXPECT_EQ(g.graph_attrs().dump(), R"({"hyperedges":[]})");
}

TEST(NodeLinkRead, LinksJoiningOnePairMergeLaterWinning) {
  // Also when the file calls itself a multigraph: its `key` is identity, not an attribute.
  for (const char* multigraph : {"false", "true"}) {
    KnowledgeGraph g = read_node_link_text(std::string(R"({"multigraph": )") + multigraph + R"(,
      "nodes": [{"id": "a"}, {"id": "b"}, {"id": "c"}],
      "links": [
        {"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED", "key": 0},
        {"source": "a", "target": "c"},
        {"source": "b", "target": "a", "relation": "uses", "key": 1}
      ]})");
    EXPECT_EQ(g.number_of_edges(), 2u) << multigraph;
    EXPECT_EQ(g.neighbors("a"), (std::vector<std::string>{"b", "c"})) << multigraph;
    const std::string expected = std::string(multigraph) == "true"
                                     ? R"({"relation":"uses","confidence":"EXTRACTED"})"
                                     : R"({"relation":"uses","confidence":"EXTRACTED","key":1})";
    EXPECT_EQ(g.edge_data("a", "b")->dump(), expected) << multigraph;
  }
}

TEST(NodeLinkRead, DirectedFlagGivesSuccessors) {
  KnowledgeGraph g = read_node_link_text(R"({"directed": true,
    "nodes": [{"id": "a"}, {"id": "b"}],
    "links": [{"source": "b", "target": "a"}, {"source": "a", "target": "b", "relation": "r"}]})");
  ASSERT_TRUE(g.is_directed());
  EXPECT_EQ(g.number_of_edges(), 2u);
  EXPECT_EQ(g.successors("b"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.edge_data("a", "b")->dump(), R"({"relation":"r"})");
}

TEST(NodeLinkRead, NumericIdsAreKeyedByTheirTextAndUnknownEndsAreAdded) {
  KnowledgeGraph g = read_node_link_text(R"({
    "nodes": [{"id": 7, "label": "seven"}, {"id": 1.5}, {"id": "x"}],
    "links": [{"source": "7", "target": 1.5}, {"source": "x", "target": "ghost"}, {"source": 9, "target": 7}]})");
  EXPECT_EQ(g.node_ids(), (std::vector<std::string>{"7", "1.5", "x", "ghost", "9"}));
  EXPECT_EQ(g.node_data("7")->at("label"), "seven");
  EXPECT_EQ(g.node_data("ghost")->dump(), "{}");
  EXPECT_TRUE(g.has_edge("1.5", "7"));
  EXPECT_TRUE(g.has_edge("7", "9"));
}

TEST(NodeLinkRead, MalformedDataIsAValueError) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"[]", "must be a JSON object"},
      {R"({"links": []})", "no 'nodes' list"},
      {R"({"nodes": {}, "links": []})", "'nodes' member that is not a list"},
      {R"({"nodes": []})", "no 'links' list"},
      {R"({"nodes": [], "edges": []})", "no 'links' list"},
      {R"({"nodes": [], "links": {}})", "'links' member that is not a list"},
      {R"({"nodes": [3], "links": []})", "node 0 is not an object"},
      {R"({"nodes": [{"id": "a"}, {"label": "x"}], "links": []})", "node 1 has no 'id'"},
      {R"({"nodes": [{"id": null}], "links": []})", "neither a string nor a number"},
      {R"({"nodes": [{"id": ["a"]}], "links": []})", "neither a string nor a number"},
      {R"({"nodes": [], "links": ["a"]})", "link 0 is not an object"},
      {R"({"nodes": [], "links": [{"target": "a"}]})", "link 0 has no 'source'"},
      {R"({"nodes": [], "links": [{"source": "a"}]})", "link 0 has no 'target'"},
      {R"({"nodes": [], "links": [{"source": true, "target": "a"}]})", "neither a string nor a number"},
      {R"({"graph": [], "nodes": [], "links": []})", "'graph' member that is not an object"},
  };
  for (const Case& c : cases) {
    try {
      read_node_link_text(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

TEST(NodeLinkRead, BadJsonTextFailsWithoutCrashing) {
  const std::vector<std::string> texts = {
      "", "{", "\xff\xfe{}", R"({"nodes": [{"id": "\xc3"}], "links": []})",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& t : texts) {
    EXPECT_THROW(read_node_link_text(t), ValueError) << t.substr(0, 20);
  }
}

TEST(LoadNodeLinkGraph, EdgesStandInForMissingLinks) {
  Json data = Json::parse(R"({"nodes": [{"id": "a"}, {"id": "b"}], "edges": [{"source": "a", "target": "b"}]})");
  EXPECT_EQ(load_node_link_graph(data).number_of_edges(), 1u);
  // With both, the links are read.
  data["links"] = Json::array();
  EXPECT_EQ(load_node_link_graph(data).number_of_edges(), 0u);
}

TEST(LoadNodeLinkGraph, ReadsAPathAndReportsAMissingOne) {
  testing::TempTree tree;
  tree.write("g.json", R"({"nodes": [{"id": "a"}], "edges": [{"source": "a", "target": "a"}]})");
  KnowledgeGraph g = load_node_link_graph(tree.path("g.json"));
  EXPECT_EQ(g.degree("a"), 2u);
  try {
    load_node_link_graph(tree.path("missing.json"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FileNotFound);
  }
  EXPECT_THROW(load_node_link_graph(tree.root()), Error);
}

TEST(LoadNodeLinkGraph, FromAPathTheSizeCapApplies) {
  testing::TempTree tree;
  const std::string path = tree.write("g.json", R"({"nodes": [], "links": []})");  // 26 bytes
  {
    testing::ScopedEnv cap("KELVORA_MAX_GRAPH_BYTES", "25");
    EXPECT_THROW(load_node_link_graph(path), ValueError);
    // Parsed data is not size-checked.
    EXPECT_EQ(load_node_link_graph(Json::parse(tree.read("g.json"))).number_of_nodes(), 0u);
  }
  testing::ScopedEnv cap("KELVORA_MAX_GRAPH_BYTES", "26");
  EXPECT_EQ(load_node_link_graph(path).number_of_nodes(), 0u);
}

}  // namespace
}  // namespace kelvora::graph
