#include "kelvora/graph/cluster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/graph/algorithms.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora::graph {
namespace {

using Ids = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct GraphSpec {
  Ids nodes;  // added first, in this order
  Pairs edges;
};

KnowledgeGraph spec_graph(const GraphSpec& spec, bool directed = false) {
  KnowledgeGraph g(directed);
  for (const auto& n : spec.nodes) g.add_node(n);
  for (const auto& [u, v] : spec.edges) g.add_edge(u, v);
  return g;
}

// The same nodes and edges, inserted in another order and with edge ends swapped.
GraphSpec scrambled(GraphSpec spec, unsigned seed) {
  std::mt19937 rng(seed);
  std::shuffle(spec.nodes.begin(), spec.nodes.end(), rng);
  std::shuffle(spec.edges.begin(), spec.edges.end(), rng);
  for (auto& [u, v] : spec.edges) {
    if (rng() % 2) std::swap(u, v);
  }
  return spec;
}

std::string member_name(const std::string& prefix, int i) { return prefix + std::to_string(i); }

void add_clique(GraphSpec& spec, const std::string& prefix, int size) {
  for (int i = 0; i < size; ++i) {
    spec.nodes.push_back(member_name(prefix, i));
    for (int j = 0; j < i; ++j) spec.edges.emplace_back(member_name(prefix, j), member_name(prefix, i));
  }
}

void add_path(GraphSpec& spec, const std::string& prefix, int size) {
  for (int i = 0; i < size; ++i) {
    spec.nodes.push_back(member_name(prefix, i));
    if (i > 0) spec.edges.emplace_back(member_name(prefix, i - 1), member_name(prefix, i));
  }
}

void add_isolates(GraphSpec& spec, int count) {
  for (int i = 0; i < count; ++i) spec.nodes.push_back(member_name("zz", i));
}

// Groups with dense insides and sparse links between, plus isolates and a self-loop.
GraphSpec planted_spec(int groups, int size, double p_in, double p_out, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  GraphSpec spec;
  const int n = groups * size;
  for (int i = 0; i < n; ++i) spec.nodes.push_back(member_name("v", i));
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (coin(rng) < (a / size == b / size ? p_in : p_out)) spec.edges.emplace_back(member_name("v", a), member_name("v", b));
    }
  }
  spec.nodes.push_back("loop");
  spec.edges.emplace_back("loop", "loop");
  add_isolates(spec, 3);
  return spec;
}

std::vector<std::size_t> sizes(const CommunityMap& map) {
  std::vector<std::size_t> out;
  for (const auto& [id, members] : map) out.push_back(members.size());
  return out;
}

// Every node in exactly one community, ids 0.. without gaps, members sorted,
// larger communities first and equal sizes by their member lists.
void expect_well_formed(const KnowledgeGraph& g, const CommunityMap& map) {
  std::vector<std::string> all;
  int expected_id = 0;
  const Ids* previous = nullptr;
  for (const auto& [id, members] : map) {
    EXPECT_EQ(id, expected_id++);
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
    if (previous) {
      EXPECT_TRUE(previous->size() > members.size() || (previous->size() == members.size() && *previous < members));
    }
    previous = &members;
    all.insert(all.end(), members.begin(), members.end());
  }
  std::sort(all.begin(), all.end());
  Ids ids = g.node_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(all, ids);
}

CommunityMap as_map(const std::vector<Ids>& lists) {
  CommunityMap map;
  int id = 0;
  for (const auto& l : lists) map[id++] = l;
  return map;
}

// --- cluster: trivial graphs --------------------------------------------------

TEST(Cluster, EmptyGraphAndGraphWithoutEdges) {
  EXPECT_TRUE(cluster(KnowledgeGraph()).empty());
  // One community per node, by ascending id whatever the insertion order.
  KnowledgeGraph g = spec_graph({{"b", "é", "a", "B"}, {}});
  EXPECT_EQ(cluster(g), as_map({{"B"}, {"a"}, {"b"}, {"é"}}));
}

TEST(Cluster, SeparatesCliquesAndOrdersBySizeThenMembers) {
  GraphSpec spec;
  add_clique(spec, "b", 4);
  add_clique(spec, "a", 4);
  add_clique(spec, "c", 6);
  spec.edges.emplace_back("a0", "c0");
  spec.nodes.push_back("lone");
  KnowledgeGraph g = spec_graph(spec);
  EXPECT_EQ(cluster(g), as_map({{"c0", "c1", "c2", "c3", "c4", "c5"},
                                {"a0", "a1", "a2", "a3"},
                                {"b0", "b1", "b2", "b3"},
                                {"lone"}}));
}

TEST(Cluster, NodeWithOnlyASelfLoopIsItsOwnCommunity) {
  GraphSpec spec;
  add_clique(spec, "a", 3);
  spec.edges.emplace_back("s", "s");
  spec.nodes.push_back("s");
  KnowledgeGraph g = spec_graph(spec);
  EXPECT_EQ(g.degree("s"), 2u);
  EXPECT_EQ(cluster(g), as_map({{"a0", "a1", "a2"}, {"s"}}));
}

// --- cluster: order independence -----------------------------------------------

TEST(Cluster, SameNodesAndEdgesInAnotherOrderGiveTheSameMap) {
  struct Case {
    const char* name;
    GraphSpec spec;
    double resolution;
    std::optional<double> hubs;
  };
  const std::vector<Case> cases = {
      {"planted", planted_spec(6, 12, 0.45, 0.03, 1), 1.0, std::nullopt},
      {"fuzzy", planted_spec(10, 9, 0.2, 0.04, 2), 1.0, std::nullopt},
      {"hubs excluded", planted_spec(5, 14, 0.4, 0.05, 3), 1.0, 90.0},
      {"low resolution splits", planted_spec(8, 10, 0.4, 0.05, 4), 0.05, std::nullopt},
      {"high resolution", planted_spec(4, 20, 0.3, 0.04, 5), 3.0, 75.0},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g = spec_graph(c.spec);
    CommunityMap expected = cluster(g, c.resolution, c.hubs);
    expect_well_formed(g, expected);
    EXPECT_GT(expected.size(), 4u) << c.name;
    for (unsigned seed : {11u, 12u, 13u}) {
      KnowledgeGraph other = spec_graph(scrambled(c.spec, seed));
      EXPECT_EQ(cluster(other, c.resolution, c.hubs), expected) << c.name << " seed " << seed;
    }
    // A directed graph is partitioned as its undirected form.
    EXPECT_EQ(cluster(spec_graph(scrambled(c.spec, 14), true), c.resolution, c.hubs), expected) << c.name;
  }
}

TEST(Cluster, MatchesNetworkxLouvainOnTheCanonicalCopy) {
  support::ProcessOptions probe;
  probe.argv = {"python3", "-c", "import networkx"};
  if (!support::run_process(probe).ok()) GTEST_SKIP() << "python3 with networkx unavailable";
  // No hubs, isolates or splits: the map is the ordered Louvain partition.
  GraphSpec spec = planted_spec(8, 12, 0.4, 0.02, 7);
  spec.nodes.erase(std::remove_if(spec.nodes.begin(), spec.nodes.end(),
                                  [](const std::string& n) { return n.rfind("zz", 0) == 0; }),
                   spec.nodes.end());
  KnowledgeGraph g = spec_graph(scrambled(spec, 8));
  CommunityMap ours = cluster(g);

  Json input = Json::object();
  input["nodes"] = g.node_ids();
  Json edges = Json::array();
  for (const EdgeRef& e : g.edges()) edges.push_back(Json::array({g.node_id(e.u), g.node_id(e.v)}));
  input["edges"] = std::move(edges);
  support::ProcessOptions run;
  run.argv = {"python3", "-c", R"(
import json, sys
import networkx as nx
data = json.load(sys.stdin)
copy = nx.Graph()
copy.add_nodes_from(sorted(data['nodes']))
copy.add_edges_from(sorted(tuple(sorted(e)) for e in data['edges']))
parts = nx.community.louvain_communities(copy, seed=42, threshold=0.0001, max_level=10)
parts = sorted((sorted(p) for p in parts), key=lambda p: (-len(p), p))
print(json.dumps(parts))
)"};
  run.input = support::dump_json(input);
  support::ProcessResult result = support::run_process(run);
  ASSERT_TRUE(result.ok()) << result.err;
  Json theirs = support::parse_json(result.out);
  Json mine = Json::array();
  for (const auto& [id, members] : ours) mine.push_back(members);
  EXPECT_EQ(mine, theirs);
}

// --- cluster: splits --------------------------------------------------------------

// Two cliques of sizes a and b joined by one edge, padded with isolates to n nodes.
// At a tiny resolution the partition keeps the pair as one community.
GraphSpec dumbbell(int a, int b, int n) {
  GraphSpec spec;
  add_clique(spec, "l", a);
  add_clique(spec, "r", b);
  spec.edges.emplace_back("l0", "r0");
  add_isolates(spec, n - a - b);
  return spec;
}

TEST(Cluster, SizeSplitAppliesOnlyAboveTheLimit) {
  struct Case {
    const char* name;
    GraphSpec spec;
    std::vector<std::size_t> leading_sizes;  // the communities before the isolates
  };
  const std::vector<Case> cases = {
      // 30 nodes: limit max(10, 7) = 10.
      {"30 nodes, exactly 10", dumbbell(5, 5, 30), {10}},
      {"30 nodes, 11", dumbbell(5, 6, 30), {6, 5}},
      // 100 nodes: limit 25.
      {"100 nodes, exactly 25", dumbbell(12, 13, 100), {25}},
      {"100 nodes, 26", dumbbell(13, 13, 100), {13, 13}},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g = spec_graph(c.spec);
    // The partition itself keeps the pair together.
    std::vector<NodeIndex> linked;
    for (NodeIndex x = 0; x < g.number_of_nodes(); ++x) {
      if (g.degree(x) > 0) linked.push_back(x);
    }
    ASSERT_EQ(detail::partition(g, linked, 0.01).size(), 1u) << c.name;

    CommunityMap map = cluster(g, 0.01);
    expect_well_formed(g, map);
    std::vector<std::size_t> got = sizes(map);
    std::vector<std::size_t> expected = c.leading_sizes;
    expected.resize(map.size(), 1);
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(Cluster, CohesionSplitNeedsFiftyMembers) {
  struct Case {
    const char* name;
    int path_length;
    bool split;
  };
  // A path is loose (n-1 edges of n(n-1)/2 pairs) and splits when partitioned alone;
  // 200 nodes keep the size limit (50) out of the way.
  for (const Case& c : {Case{"49 members", 49, false}, Case{"50 members", 50, true}}) {
    GraphSpec spec;
    add_path(spec, "p", c.path_length);
    add_isolates(spec, 200 - c.path_length);
    KnowledgeGraph g = spec_graph(spec);
    std::vector<NodeIndex> linked;
    for (NodeIndex x = 0; x < g.number_of_nodes(); ++x) {
      if (g.degree(x) > 0) linked.push_back(x);
    }
    ASSERT_EQ(detail::partition(g, linked, 0.001).size(), 1u) << c.name;
    Ids path_ids;
    for (int i = 0; i < c.path_length; ++i) path_ids.push_back(member_name("p", i));
    ASSERT_LT(cohesion_score(g, path_ids), detail::COHESION_SPLIT_THRESHOLD);

    CommunityMap map = cluster(g, 0.001);
    expect_well_formed(g, map);
    if (c.split) {
      EXPECT_LT(map.at(0).size(), 50u) << c.name;
      EXPECT_GT(map.size(), 151u) << c.name;
    } else {
      EXPECT_EQ(map.at(0).size(), 49u) << c.name;
      EXPECT_EQ(map.size(), 152u) << c.name;
    }
  }
}

TEST(Cluster, SplitCommunityRules) {
  GraphSpec spec;
  add_clique(spec, "a", 5);
  add_clique(spec, "b", 5);
  spec.edges.emplace_back("a0", "b0");
  spec.nodes.insert(spec.nodes.end(), {"y", "x"});
  KnowledgeGraph g = spec_graph(spec);
  auto ids = [&](const std::vector<std::vector<NodeIndex>>& parts) {
    std::vector<Ids> out;
    for (const auto& p : parts) {
      auto& l = out.emplace_back();
      for (NodeIndex n : p) l.push_back(g.node_id(n));
    }
    return out;
  };
  auto idx = [&](const Ids& names) {
    std::vector<NodeIndex> out;
    for (const auto& n : names) out.push_back(*g.index_of(n));
    return out;
  };
  // Members without edges among them: one part each, ascending.
  EXPECT_EQ(ids(detail::split_community(g, idx({"y", "a1", "x"}))), (std::vector<Ids>{{"a1"}, {"x"}, {"y"}}));
  // One clique stays one sorted part.
  EXPECT_EQ(ids(detail::split_community(g, idx({"a3", "a1", "a0", "a2", "a4"}))),
            (std::vector<Ids>{{"a0", "a1", "a2", "a3", "a4"}}));
  // Two joined cliques come apart, each part sorted.
  auto parts = ids(detail::split_community(g, idx({"b4", "a4", "b0", "a0", "b1", "a1", "b2", "a2", "b3", "a3"})));
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<Ids>{{"a0", "a1", "a2", "a3", "a4"}, {"b0", "b1", "b2", "b3", "b4"}}));
}

// Ids ordered as texts, byte by byte: long shared heads, ids that differ only
// past the first eight or sixteen bytes, trailing and inner zero bytes, bytes
// above 0x7F. Edgeless members split into singles in that order, both for a
// small share of the graph and for all of it.
TEST(Cluster, SplitOrdersIdsAsTexts) {
  using namespace std::string_literals;
  const Ids tricky = {"packages_module_b"s, "packages_module_a"s, "packages"s, "packages\0"s, "packages\0\0"s,
                      "pack"s, "pack\0age"s, "packages_module_aa_0123456789"s, "packages_module_aa_0123456788"s,
                      "\xc3\xa9t\xc3\xa9"s, "zeta"s, ""s, "a"s, "A"s, "packages_module_a\xff"s};
  GraphSpec spec;
  for (int i = 0; i < 300; ++i) spec.nodes.push_back(member_name("filler_", i));
  spec.nodes.insert(spec.nodes.begin() + 150, tricky.begin(), tricky.end());
  KnowledgeGraph g = spec_graph(spec);
  auto singles = [&](const Ids& names) {
    std::vector<NodeIndex> members;
    for (const auto& n : names) members.push_back(*g.index_of(n));
    Ids out;
    for (const auto& part : detail::split_community(g, members)) {
      EXPECT_EQ(part.size(), 1U);
      out.push_back(g.node_id(part.front()));
    }
    return out;
  };
  for (const Ids& names : {tricky, spec.nodes}) {
    Ids expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(singles(names), expected);
  }
}

// --- cluster: hubs -----------------------------------------------------------------

TEST(Cluster, HubThresholdPosition) {
  struct Case {
    std::vector<std::size_t> degrees;
    double percentile;
    std::size_t threshold;
  };
  const std::vector<std::size_t> ten = {5, 1, 9, 2, 8, 3, 7, 4, 6, 10};
  const std::vector<Case> cases = {
      {ten, 90, 9},    // position 8: the 9th smallest
      {ten, 95, 9},    // floor(9.5) - 1 = 8
      {ten, 50, 5},    // position 4
      {ten, 0, 1},     // position max(0, -1)
      {ten, 5, 1},     // floor(0.5) - 1 < 0
      {ten, 100, 10},  // the largest: nobody exceeds it
      {ten, 250, 10},  // beyond 100 reads as the largest
      {{3}, 90, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::hub_degree_threshold(c.degrees, c.percentile), c.threshold) << c.percentile;
  }
}

// Two triangles and a path without the hubs; returns the non-hub part's partition
// numbers by member so the tests can tell which community is numbered lower.
struct HubFixture {
  GraphSpec spec;
  std::string low;   // first member of the lower-numbered triangle
  std::string high;  // first member of the higher-numbered triangle
  Ids low_members, high_members;

  HubFixture() {
    for (const char* t : {"x", "y"}) {
      for (int i = 0; i < 3; ++i) spec.nodes.push_back(member_name(t, i));
      spec.edges.emplace_back(member_name(t, 0), member_name(t, 1));
      spec.edges.emplace_back(member_name(t, 1), member_name(t, 2));
      spec.edges.emplace_back(member_name(t, 2), member_name(t, 0));
    }
    add_path(spec, "q", 3);
    KnowledgeGraph g = spec_graph(spec);
    std::vector<NodeIndex> all;
    for (NodeIndex x = 0; x < g.number_of_nodes(); ++x) all.push_back(x);
    auto parts = detail::partition(g, all);
    int x_num = -1, y_num = -1;
    for (int c = 0; c < static_cast<int>(parts.size()); ++c) {
      for (NodeIndex m : parts[c]) {
        if (g.node_id(m) == "x0") x_num = c;
        if (g.node_id(m) == "y0") y_num = c;
      }
    }
    bool x_low = x_num < y_num;
    low = x_low ? "x" : "y";
    high = x_low ? "y" : "x";
    for (int i = 0; i < 3; ++i) {
      low_members.push_back(member_name(low, i));
      high_members.push_back(member_name(high, i));
    }
  }
};

Ids community_of(const CommunityMap& map, const std::string& id) {
  for (const auto& [c, members] : map) {
    if (std::find(members.begin(), members.end(), id) != members.end()) return members;
  }
  return {};
}

TEST(Cluster, HubJoinsTheSmallerNumberOnATie) {
  HubFixture f;
  // h reaches all six triangle nodes: degree 6 against at most 3 elsewhere; with
  // p = 90 over ten nodes the threshold is the 9th smallest degree (3).
  GraphSpec spec = f.spec;
  spec.nodes.push_back("h");
  for (const auto& m : f.low_members) spec.edges.emplace_back("h", m);
  for (const auto& m : f.high_members) spec.edges.emplace_back("h", m);
  KnowledgeGraph g = spec_graph(spec);
  ASSERT_EQ(g.number_of_nodes(), 10u);
  CommunityMap map = cluster(g, 1.0, 90.0);
  expect_well_formed(g, map);
  Ids expected = f.low_members;
  expected.push_back("h");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(community_of(map, "h"), expected);
  EXPECT_EQ(community_of(map, f.high_members[0]), f.high_members);
}

TEST(Cluster, HubsAttachInIdOrderAndCountEarlierHubs) {
  HubFixture f;
  // h1 leans to the higher-numbered triangle. h2 has one neighbour in each
  // triangle, so only h1's vote (h1 is attached first) takes it away from the
  // lower number. h3 is a third hub, attached last.
  GraphSpec spec = f.spec;
  spec.nodes.insert(spec.nodes.end(), {"h3", "h2", "h1"});
  for (const auto& e : Pairs{{"h1", f.high_members[0]}, {"h1", f.high_members[1]}, {"h1", f.low_members[0]},
                             {"h1", "h2"}, {"h1", "h3"}, {"h2", f.high_members[2]}, {"h2", f.low_members[1]},
                             {"h2", "h3"}, {"h3", "q0"}, {"h3", "q2"}}) {
    spec.edges.push_back(e);
  }
  KnowledgeGraph g = spec_graph(spec);
  // Twelve nodes; p = 75 puts the threshold at the 9th smallest degree (3), so
  // exactly h1 (5), h2 (4) and h3 (4) are hubs.
  std::size_t threshold = detail::hub_degree_threshold(degrees(g), 75.0);
  ASSERT_EQ(threshold, 3u);
  for (NodeIndex x = 0; x < g.number_of_nodes(); ++x) {
    bool is_hub = g.node_id(x)[0] == 'h';
    EXPECT_EQ(g.degree(x) > threshold, is_hub) << g.node_id(x);
  }
  CommunityMap map = cluster(g, 1.0, 75.0);
  expect_well_formed(g, map);
  Ids joined = community_of(map, "h2");
  for (const auto& m : f.high_members) EXPECT_NE(std::find(joined.begin(), joined.end(), m), joined.end()) << m;
  EXPECT_NE(std::find(joined.begin(), joined.end(), "h1"), joined.end());
  for (const auto& m : f.low_members) EXPECT_EQ(std::find(joined.begin(), joined.end(), m), joined.end()) << m;
}

TEST(Cluster, HubWithoutVotersFormsItsOwnCommunity) {
  // Five hubs that neighbour only each other: h0, attached first, has no voting
  // neighbour and starts a community, which h1..h4 then join.
  GraphSpec spec;
  add_clique(spec, "h", 5);
  for (const auto& [u, v] : Pairs{{"a", "b"}, {"c", "d"}, {"e", "f"}}) {
    spec.nodes.insert(spec.nodes.end(), {u, v});
    spec.edges.emplace_back(u, v);
  }
  KnowledgeGraph g = spec_graph(spec);
  ASSERT_EQ(detail::hub_degree_threshold(degrees(g), 50.0), 1u);
  EXPECT_EQ(cluster(g, 1.0, 50.0), as_map({{"h0", "h1", "h2", "h3", "h4"}, {"a", "b"}, {"c", "d"}, {"e", "f"}}));
}

// --- cohesion, labels, signatures, remapping ---------------------------------------------

TEST(Cohesion, EdgesOverPossiblePairs) {
  KnowledgeGraph g = spec_graph({{}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "d"}}});
  struct Case {
    Ids nodes;
    double score;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, 2.0 / 3.0},
      {{"a"}, 1.0},
      {{}, 1.0},
      {{"a", "c"}, 0.0},
      {{"c", "d"}, 2.0},             // the self-loop counts as an edge
      {{"a", "b", "ghost"}, 1.0 / 3.0},  // absent nodes count in n only
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(cohesion_score(g, c.nodes), c.score) << ::testing::PrintToString(c.nodes);
  }
  EXPECT_EQ(score_all(g, as_map({{"a", "b", "c"}, {"d"}})), (std::map<int, double>{{0, 2.0 / 3.0}, {1, 1.0}}));
}

TEST(Labels, NamedAfterTheBestConnectedMember) {
  KnowledgeGraph g;
  g.add_node("f", Json{{"label", "  save()  "}});
  g.add_node("e", Json{{"label", "load()"}});
  g.add_node("k", Json{{"label", ""}});
  g.add_node("j");
  g.add_node("p", Json{{"label", "()"}});
  g.add_edge("f", "x");
  g.add_edge("f", "y");
  g.add_edge("e", "x");
  g.add_edge("e", "y");
  g.add_edge("k", "j");
  CommunityMap map = {{0, {"f", "e"}},         // tie on degree: "e" is the smaller id
                      {1, {"x", "f"}},         // tie again: "f" before "x"
                      {2, {"k"}},              // empty label: the id
                      {3, {"missing", "gone"}},
                      {4, {"p"}},              // nothing left after "()"
                      {7, {}}};
  EXPECT_EQ(label_communities_by_hub(g, map),
            (CommunityLabels{{0, "load"}, {1, "save"}, {2, "k"}, {3, "Community 3"}, {4, "Community 4"},
                             {7, "Community 7"}}));
}

TEST(Signatures, IdentifyTheMemberSet) {
  auto sigs = community_member_sigs(CommunityMap{{0, {"a", "b"}}, {5, {"b", "a"}}, {2, {"ab"}}, {3, {}}});
  EXPECT_EQ(sigs.at(0), "8fb20ef63ced4145");  // sha256("a\0b\0"), first 16 digits
  EXPECT_EQ(sigs.at(5), sigs.at(0));
  EXPECT_NE(sigs.at(2), sigs.at(0));
  EXPECT_EQ(sigs.at(3).size(), 16u);
}

TEST(Remap, KeepsOldIdsOfTheBestOverlap) {
  struct Case {
    const char* name;
    CommunityMap fresh;
    std::unordered_map<std::string, int> previous;
    CommunityMap expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {{"a", 0}}, {}},
      {"renumbered", {{0, {"c", "d", "e"}}, {1, {"a", "b"}}},
       {{"a", 0}, {"b", 0}, {"c", 1}, {"d", 1}, {"e", 1}},
       {{0, {"a", "b"}}, {1, {"c", "d", "e"}}}},
      // New 0 shares 2 with old 5 and 1 with old 3; new 1 shares 1 with old 5.
      {"most shared wins", {{0, {"a", "b", "c"}}, {1, {"d", "e"}}},
       {{"a", 5}, {"b", 5}, {"c", 3}, {"d", 5}},
       {{0, {"d", "e"}}, {5, {"a", "b", "c"}}}},
      // Nothing overlaps: smallest free ids, larger community first; old 0 is taken.
      {"fresh communities", {{0, {"x"}}, {1, {"p", "q"}}, {2, {"a", "b"}}},
       {{"a", 0}, {"b", 0}},
       {{0, {"a", "b"}}, {1, {"p", "q"}}, {2, {"x"}}}},
      // Equal overlaps: the smaller old id goes first, then the smaller new id.
      {"ties", {{0, {"a", "c"}}, {1, {"b", "d"}}},
       {{"a", 4}, {"b", 4}, {"c", 2}, {"d", 9}},
       {{2, {"a", "c"}}, {4, {"b", "d"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remap_communities_to_previous(c.fresh, c.previous), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvora::graph
