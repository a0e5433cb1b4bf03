/*
 * Checks the in-memory graph through its public calls: the order of walks, the merging of repeated
 * nodes and edges, degrees, shortest paths, and lookups by id or index. Most tests run a table of
 * small graphs, often built by one helper that adds nodes before edges, and compare with results
 * written out by hand. Insertion order matters throughout, since edge walks, neighbour lists and
 * ties between paths all follow it. The later tests generate larger graphs and mix adding, looking
 * up, removing and copying, because the lookup tables and the kept id order must stay in step with
 * the nodes and edges.
 */
#include "kelvora/graph/graph.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/graph_pairs.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph {
namespace {

// Nodes go in first, so their order is the one given and not the order in which edges mention
// them. Ends that are not listed are added by the edges, which lets some callers pass few nodes or
// none.
KnowledgeGraph make(bool directed, const std::vector<std::string>& nodes, const Pairs& edges) {
  KnowledgeGraph g(directed);
  for (const auto& n : nodes) {
    g.add_node(n);
  }
  for (const auto& [u, v] : edges) {
    g.add_edge(u, v);
  }
  return g;
}

TEST(KnowledgeGraphEdgeOrder, WalksNodesInOrderAndEachAdjacencyInOrder) {
  struct Case {
    const char* name;
    bool directed;
    std::vector<std::string> nodes;
    Pairs added;
    Pairs walked;
  };
  // In the first case a's list is c, b and b's list is c, a. The walk gives a-c and a-b at a, then
  // only b-c at b, since a-b has already been reported from its earlier end. A self-loop is
  // reported once, at its place in the node's list.
  const std::vector<Case> cases = {
      // Undirected: the edge is reported from the end first in node order, whatever
      // the direction it was added in.
      {"undirected", false, {"a", "b", "c"}, {{"c", "a"}, {"b", "c"}, {"a", "b"}},
       {{"a", "c"}, {"a", "b"}, {"b", "c"}}},
      {"undirected self-loop", false, {"a", "b"}, {{"b", "a"}, {"b", "b"}, {"a", "a"}},
       {{"a", "b"}, {"a", "a"}, {"b", "b"}}},
      // Directed: true direction, grouped by source in node order.
      {"directed", true, {"a", "b", "c"}, {{"c", "a"}, {"b", "c"}, {"a", "b"}, {"a", "c"}},
       {{"a", "b"}, {"a", "c"}, {"b", "c"}, {"c", "a"}}},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g = make(c.directed, c.nodes, c.added);
    EXPECT_EQ(edge_pairs(g), c.walked) << c.name;
    EXPECT_EQ(g.number_of_edges(), c.added.size()) << c.name;
  }
}

TEST(KnowledgeGraphEdges, DuplicateEdgeMergesAttributesAndKeepsItsPlace) {
  KnowledgeGraph g;
  g.add_edge("a", "b", Json{{"relation", "calls"}, {"confidence", "EXTRACTED"}});
  g.add_edge("a", "c", Json{{"relation", "imports"}});
  // In an undirected graph this is the a-b edge again. The new relation replaces the old value,
  // the confidence stays, and the weight is added at the end.
  g.add_edge("b", "a", Json{{"relation", "uses"}, {"weight", 2}});

  EXPECT_EQ(g.number_of_edges(), 2u);
  // b still stands before c: the repeated edge neither moved to the end nor was listed a second
  // time.
  EXPECT_EQ(g.neighbors("a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(g.neighbors("b"), (std::vector<std::string>{"a"}));
  const Record* d = g.edge_data("b", "a");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dump(), R"({"relation":"uses","confidence":"EXTRACTED","weight":2})");
  // Both directions lead to the same record in memory, not to two equal copies, so a change made
  // through one would show through the other.
  EXPECT_EQ(d, g.edge_data("a", "b"));
  EXPECT_EQ(edge_pairs(g), (Pairs{{"a", "b"}, {"a", "c"}}));
}

// Records merged into a node's or an edge's attributes: common and other names,
// new and known, and a record too wide for the merge's table of places.
TEST(KnowledgeGraphEdges, MergedRecordsReplaceKnownFieldsAndAppendTheRest) {
  // The first record gets the 35 even names and a relation, and the second gets all 70 names. The
  // merge thus has to replace 35 fields and append 35 in one go, on a record that is wide from the
  // start.
  Json wide_first = Json::object(), wide_then = Json::object(), wide_merged = Json::object();
  for (int i = 0; i < 70; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i % 2 == 0) wide_first[name] = i;
    // The negative sign makes a replaced value differ from the old one, except for 0.
    wide_then[name] = -i;
  }
  wide_first["relation"] = "calls";
  // The expected record is built in two steps: the first record's names in their order with the
  // newer values where there are any, then all of the second's. The relation is missing from the
  // second record and so keeps "calls".
  for (auto it = wide_first.begin(); it != wide_first.end(); ++it) wide_merged[it.key()] = wide_then.value(it.key(), it.value());
  for (auto it = wide_then.begin(); it != wide_then.end(); ++it) wide_merged[it.key()] = it.value();
  struct Case {
    const char* name;
    Json first, then, merged;
  };
  const std::vector<Case> cases = {
      {"common and other names, known and new",
       Json{{"relation", "calls"}, {"extra", 1}, {"weight", 1.0}, {"other", "o"}},
       Json{{"note", "n"}, {"weight", 2.0}, {"extra", 2}, {"label", "L"}},
       Json{{"relation", "calls"}, {"extra", 2}, {"weight", 2.0}, {"other", "o"}, {"note", "n"}, {"label", "L"}}},
      {"nothing known", Json{{"a", 1}}, Json{{"b", 2}, {"relation", "uses"}}, Json{{"a", 1}, {"b", 2}, {"relation", "uses"}}},
      {"the same names in the same order, one more after them",
       Json{{"relation", "calls"}, {"other", "o"}, {"weight", 1.0}},
       Json{{"relation", "uses"}, {"other", "p"}, {"weight", 2.0}, {"note", "n"}},
       Json{{"relation", "uses"}, {"other", "p"}, {"weight", 2.0}, {"note", "n"}}},
      {"known names out of step, one behind the last found",
       Json{{"a", 1}, {"relation", "calls"}, {"b", 2}, {"weight", 1.0}},
       Json{{"relation", "uses"}, {"weight", 2.0}, {"b", 3}},
       Json{{"a", 1}, {"relation", "uses"}, {"b", 3}, {"weight", 2.0}}},
      {"wider than the table of places", wide_first, wide_then, wide_merged},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g;
    // Adding the same id twice is what triggers the merge. The edge below is a loop on this one
    // node, so nodes and edges run through the same cases without a second node.
    g.add_node("u", Record(c.first));
    g.add_node("u", Record(c.then));
    EXPECT_EQ(g.node_data("u")->to_json(), c.merged) << c.name;
    g.add_edge(0, 0, Record(c.first));
    g.add_edge(0, 0, Record(c.then));
    EXPECT_EQ(g.edge_data("u", "u")->to_json(), c.merged) << c.name;
  }
}

// The pair a and b appears in both directions with different relations. A lookup that ignored
// direction would merge them and leave 2 edges instead of 3.
TEST(KnowledgeGraphEdges, DirectedEdgesAreDistinctByDirection) {
  KnowledgeGraph g(true);
  g.add_edge("a", "b", Json{{"relation", "calls"}});
  g.add_edge("c", "a");
  g.add_edge("b", "a", Json{{"relation", "returns"}});

  EXPECT_EQ(g.number_of_edges(), 3u);
  EXPECT_EQ(g.successors("a"), (std::vector<std::string>{"b"}));
  // In a directed graph, neighbours means the outgoing side only.
  EXPECT_EQ(g.neighbors("a"), g.successors("a"));
  // Incoming edges are listed in the order they were added, c before b, not by node order, which
  // is a, b, c.
  EXPECT_EQ(g.predecessors("a"), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(g.has_edge("c", "a"));
  EXPECT_FALSE(g.has_edge("a", "c"));
  EXPECT_EQ(g.edge_data("b", "a")->at("relation"), "returns");
  EXPECT_EQ(g.edge_data("a", "b")->at("relation"), "calls");
}

TEST(KnowledgeGraphNodes, AddingAgainMergesAndKeepsOrder) {
  KnowledgeGraph g;
  g.add_node("x", Json{{"label", "X"}, {"file_type", "code"}});
  g.add_node("y");
  g.add_node("x", Json{{"label", "X2"}});
  // add_edge adds missing ends, u before v.
  g.add_edge("w", "z");

  // Adding x again did not move it behind y, and the edge brought in w and z after the nodes
  // already there.
  EXPECT_EQ(g.node_ids(), (std::vector<std::string>{"x", "y", "w", "z"}));
  EXPECT_EQ(g.node_data("x")->dump(), R"({"label":"X2","file_type":"code"})");
  // Asking for the data of an unknown node gives a null pointer, whereas degree and neighbors
  // throw for one.
  EXPECT_EQ(g.node_data("nope"), nullptr);
  EXPECT_TRUE(g.has_node("z"));
  EXPECT_FALSE(g.has_node("Z"));
}

TEST(KnowledgeGraphDegree, SelfLoopCountsTwiceAndListsOnce) {
  struct Case {
    const char* name;
    bool directed;
    Pairs edges;
    std::size_t degree_of_a;
    std::vector<std::string> neighbours_of_a;
  };
  // In the second case the edges to b and c count 1 each and the loop 2, which makes 4, yet a
  // appears once among its own neighbours. In the last case the edge from c adds to the degree,
  // but c is not listed because it is only a predecessor.
  const std::vector<Case> cases = {
      {"undirected loop alone", false, {{"a", "a"}}, 2, {"a"}},
      {"undirected loop and edges", false, {{"a", "b"}, {"a", "a"}, {"c", "a"}}, 4, {"b", "a", "c"}},
      {"directed loop", true, {{"a", "a"}}, 2, {"a"}},
      {"directed in and out", true, {{"a", "b"}, {"c", "a"}, {"a", "a"}}, 4, {"b", "a"}},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g = make(c.directed, {"a"}, c.edges);
    EXPECT_EQ(g.degree("a"), c.degree_of_a) << c.name;
    EXPECT_EQ(g.neighbors("a"), c.neighbours_of_a) << c.name;
  }
}

// An unknown id must not pass for a node without edges, so these calls throw rather than return 0
// or an empty list.
TEST(KnowledgeGraphDegree, UnknownNodeIsAValueError) {
  KnowledgeGraph g;
  EXPECT_THROW(g.degree("missing"), ValueError);
  EXPECT_THROW(g.neighbors("missing"), ValueError);
}

TEST(KnowledgeGraphShortestPath, FewestEdgesFirstNeighbourWinsTies) {
  using Path = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool directed;
    Pairs edges;
    std::string from;
    std::string to;
    Path expected;
  };
  // In the tie, a's list is c, b because of the order of the edges, so the route through c is
  // reached first although b sorts before it. In the next case the direct edge was added last and
  // still wins with one hop against three. No route gives an empty optional, and a path from a
  // node to itself holds that one node.
  const std::vector<Case> cases = {
      {"same node", false, {{"a", "b"}}, "a", "a", std::vector<std::string>{"a"}},
      {"one hop", false, {{"b", "a"}}, "a", "b", std::vector<std::string>{"a", "b"}},
      // Two equally short routes: the one through the neighbour added first.
      {"tie", false, {{"a", "c"}, {"a", "b"}, {"b", "d"}, {"c", "d"}}, "a", "d",
       std::vector<std::string>{"a", "c", "d"}},
      {"shorter beats earlier", false, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"a", "d"}}, "a", "d",
       std::vector<std::string>{"a", "d"}},
      {"disconnected", false, {{"a", "b"}, {"c", "d"}}, "a", "d", std::nullopt},
      {"directed forward", true, {{"a", "b"}, {"b", "c"}}, "a", "c", std::vector<std::string>{"a", "b", "c"}},
      {"directed against the arrows", true, {{"a", "b"}, {"b", "c"}}, "c", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    // No nodes are passed, so both node order and neighbour order come from the edge list alone.
    KnowledgeGraph g = make(c.directed, {}, c.edges);
    EXPECT_EQ(g.shortest_path(c.from, c.to), c.expected) << c.name;
  }
}

TEST(KnowledgeGraphScale, LongChainStaysLinear) {
  // 200k nodes in a chain: building, walking and a path end to end must not be quadratic.
  constexpr NodeIndex N = 200000;
  KnowledgeGraph g;
  for (NodeIndex i = 0; i < N; ++i) {
    g.add_node("n" + std::to_string(i));
  }
  // The nodes were added in counting order, so the counter is also the index and no id has to be
  // looked up. The last node has no successor, which leaves N - 1 edges.
  for (NodeIndex i = 0; i + 1 < N; ++i) {
    g.add_edge(i, i + 1);
  }
  EXPECT_EQ(g.edges().size(), N - 1);
  auto path = g.shortest_path(NodeIndex{0}, N - 1);
  ASSERT_TRUE(path.has_value());
  // The path runs through the whole chain, so it must hold every node, both ends included.
  EXPECT_EQ(path->size(), N);
  EXPECT_EQ(g.degree(NodeIndex{5}), 2u);
}

// The id and edge lookups stay right as their tables grow and after removals
// renumber the nodes: every kept id and edge is found, nothing removed is.
TEST(KnowledgeGraphLookup, FindsEveryIdAndEdgeThroughGrowthAndRemoval) {
  struct Case {
    const char* name;
    bool directed;
    std::size_t reserved;
  };
  // Two cases let the tables grow from nothing in both modes; the third sets the room aside
  // beforehand.
  const Case cases[] = {{"undirected, grown", false, 0}, {"directed, grown", true, 0}, {"reserved", false, 3000}};
  constexpr int N = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnowledgeGraph g(c.directed);
    g.reserve(c.reserved, c.reserved);
    std::vector<std::string> ids = {""};
    // The prefix is 0 to 30 letters long, depending on i % 7, so the ids mix short and long
    // strings. Node 1, for instance, becomes "ppppp1".
    for (int i = 1; i < N; ++i) ids.push_back(std::string(i % 7 * 5, 'p') + std::to_string(i));
    for (const std::string& id : ids) g.add_node(id);
    for (int i = 0; i < N; ++i) {
      // Each node i points to (7i + 1) % 3000, which spreads the edges over the whole range. Every
      // tenth node also gets a loop.
      g.add_edge(static_cast<NodeIndex>(i), static_cast<NodeIndex>((i * 7 + 1) % N));
      if (i % 10 == 0) g.add_edge(static_cast<NodeIndex>(i), static_cast<NodeIndex>(i));
    }
    std::vector<std::string> gone;
    // Every third node goes, 1000 in all, so the indices of nearly all the kept nodes change.
    for (int i = 0; i < N; i += 3) gone.push_back(ids[i]);
    g.remove_nodes(gone);

    for (int i = 0; i < N; ++i) {
      const auto n = g.index_of(ids[i]);
      if (i % 3 == 0) {
        EXPECT_FALSE(n) << ids[i];
        continue;
      }
      ASSERT_TRUE(n) << ids[i];
      // The index may differ from i by now, so it is checked by going back from index to id.
      EXPECT_EQ(g.node_id(*n), ids[i]);
      const int j = (i * 7 + 1) % N;
      // Node i is known to be kept here, so the edge survives exactly when j was kept. For i = 1,
      // j is 8 and the edge stays; for i = 2, j is 15, which was removed, and the edge must be
      // gone.
      EXPECT_EQ(g.has_edge(ids[i], ids[j]), j % 3 != 0) << ids[i] << " -> " << ids[j];
      if (j % 3 != 0 && j != i) {
        // Undirected edges are found from both ends. In a directed graph the reverse exists only
        // if j's own edge happens to lead back to i.
        EXPECT_EQ(g.has_edge(ids[j], ids[i]), !c.directed || (j * 7 + 1) % N == i);
      }
      EXPECT_EQ(g.has_edge(ids[i], ids[i]), i % 10 == 0 || j == i);
    }
    // This id was never added, though it resembles ones that were: the real node 1 has five
    // letters before its digit.
    EXPECT_FALSE(g.index_of("p1"));
  }
}

// The id order is kept between asks: it must follow every change of the nodes.
TEST(KnowledgeGraphLookup, IdOrderFollowsNodesAddedAndRemovedAfterIt) {
  const auto ids_in_order = [](const KnowledgeGraph& g) {
    std::vector<std::string> ids;
    for (NodeIndex n : g.id_order()) ids.push_back(g.node_id(n));
    return ids;
  };
  KnowledgeGraph g;
  for (const char* id : {"m", "b", "x", "ba"}) g.add_node(id);
  EXPECT_EQ(ids_in_order(g), (std::vector<std::string>{"b", "ba", "m", "x"}));
  g.add_node("b");  // no new node
  // The edge adds node a without a call to add_node. The kept order has to notice this too, and a
  // must come first although it was added last.
  g.add_edge("a", "m");
  EXPECT_EQ(ids_in_order(g), (std::vector<std::string>{"a", "b", "ba", "m", "x"}));
  // An id that is not in the graph is passed over without an error.
  g.remove_nodes(std::vector<std::string>{"b", "nothing"});
  EXPECT_EQ(ids_in_order(g), (std::vector<std::string>{"a", "ba", "m", "x"}));
  // The copy is taken once the order has been worked out. Emptying the first graph afterwards must
  // not disturb the order that the copy gives.
  const KnowledgeGraph copy = g;
  g.remove_nodes(std::vector<std::string>{"a", "ba", "m", "x"});
  EXPECT_TRUE(g.id_order().empty());
  EXPECT_EQ(ids_in_order(copy), (std::vector<std::string>{"a", "ba", "m", "x"}));
}

// An edge added at the spot its lookup left: found or new, and a spot the
// table has moved on from since (edges added between, the table grown).
TEST(KnowledgeGraphLookup, EdgeAddedAtItsSpotLandsOnceWhateverChangedBetween) {
  struct Case {
    const char* name;
    bool directed;
    std::size_t reserved;
    Pairs before;  // edges there when the spot is found
    std::pair<NodeIndex, NodeIndex> at;
    int between;  // edges i -> i + 1 among the later nodes, added after the lookup
    bool found;
  };
  // The cases pair an edge that is new or already there with a table that is unchanged, fuller or
  // grown by the time the spot is used. Reserving 64 leaves room for the few edges added, while 0
  // with 200 edges in between forces growth. In the directed case b to a counts as new although a
  // to b exists.
  const Case cases[] = {
      {"new, table as found", false, 64, {{"a", "b"}}, {1, 2}, 0, false},
      {"known, merged", false, 64, {{"a", "b"}}, {0, 1}, 0, true},
      {"known the other way round", false, 64, {{"a", "b"}}, {1, 0}, 0, true},
      {"directed, other way is new", true, 64, {{"a", "b"}}, {1, 0}, 0, false},
      {"new, edges added between", false, 64, {}, {0, 1}, 40, false},
      {"new, table grown between", true, 0, {}, {0, 1}, 200, false},
      {"known, table grown between", false, 0, {{"a", "b"}}, {0, 1}, 200, true},
      {"new, table full when found", false, 0, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}, {"e", "f"}, {"f", "g"}, {"g", "h"}, {"h", "i"}}, {0, 2}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KnowledgeGraph g(c.directed);
    g.reserve(c.reserved, c.reserved);
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) g.add_node(id);
    // One node more than the edges in between need, since they join neighbours. Even with none in
    // between n0 exists, so the index lookup below always finds it.
    for (int i = 0; i <= c.between; ++i) g.add_node("n" + std::to_string(i));
    for (const auto& [u, v] : c.before) g.add_edge(u, v, Json{{"kept", true}});
    const std::size_t edges = g.number_of_edges();

    // The spot is taken before the edges in between are added, so it may be out of date when it is
    // used below.
    const KnowledgeGraph::EdgeSpot spot = g.find_edge_spot(c.at.first, c.at.second);
    EXPECT_EQ(spot.edge().has_value(), c.found);
    const NodeIndex first = *g.index_of("n0");
    for (int i = 0; i < c.between; ++i) g.add_edge(first + i, first + i + 1);
    Record attrs;
    attrs["added"] = true;
    const EdgeIndex e = g.add_edge(spot, std::move(attrs));

    // A found edge is merged and adds nothing to the count; a new one adds exactly 1.
    EXPECT_EQ(g.number_of_edges(), edges + c.between + (c.found ? 0 : 1));
    EXPECT_EQ(g.find_edge(c.at.first, c.at.second), std::optional<EdgeIndex>(e));
    // A found edge keeps the field it had and gains the new one, which shows that the merge
    // reached the right edge and not a neighbour in the table.
    EXPECT_EQ(g.edge_attrs(e).dump(), c.found ? R"({"kept":true,"added":true})" : R"({"added":true})");
    for (int i = 0; i < c.between; ++i) EXPECT_TRUE(g.has_edge(first + i, first + i + 1)) << i;
    for (const auto& [u, v] : c.before) EXPECT_TRUE(g.has_edge(u, v)) << u << "-" << v;
    // The new edge stands in its ends' adjacency once.
    std::size_t listed = 0;
    // A stale spot could leave the edge findable but listed twice, which neither the count nor the
    // lookup would show.
    for (const Neighbor& nb : g.adjacency(c.at.first)) listed += nb.edge == e ? 1 : 0;
    EXPECT_EQ(listed, 1u);
  }
}

}  // namespace
}  // namespace kelvora::graph
