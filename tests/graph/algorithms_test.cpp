/*
 * Checks the graph algorithms against fixed sequences, values worked out by hand, and networkx run
 * in a python3 child process. For the networkx comparisons, planted builds a seeded random graph,
 * graph_input turns it into JSON and run_networkx feeds that to a script. Results come back as
 * JSON and are compared in order, so node and edge order must survive the trip. Those tests skip
 * themselves when networkx is not available.
 */
#include "kelvora/graph/algorithms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/networkx.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora::graph {
namespace {

using kelvora::testing::networkx_available;

// --- networkx as an outside oracle -------------------------------------------

// Runs `body` with `graph` (an nx.Graph built from the JSON on standard input:
// nodes in order, then edges in creation order) and `params` bound; the script
// prints one JSON value. Empty when python3 or networkx is missing.
std::optional<Json> run_networkx(const std::string& body, const Json& input) {
  support::ProcessOptions options;
  options.argv = {"python3", "-c",
                  "import json, sys\n"
                  "import networkx as nx\n"
                  "data = json.load(sys.stdin)\n"
                  "graph = nx.DiGraph() if data.get('directed') else nx.Graph()\n"
                  "graph.add_nodes_from(data['nodes'])\n"
                  "for u, v, w in data['edges']:\n"
                  "    graph.add_edge(u, v, weight=w)\n"
                  "params = data.get('params', {})\n" +
                      body};
  // The graph goes through standard input, so its size is not bound by the limits on a command
  // line.
  options.input = support::dump_json(input);
  options.timeout_seconds = 120;
  support::ProcessResult result = support::run_process(options);
  // A failed run gives an empty result and leaves the verdict to the caller: most oracle tests
  // assert on it, while the sampled betweenness test skips.
  if (!result.ok()) {
    return std::nullopt;
  }
  return support::parse_json(result.out);
}

// Writes nodes in node order and edges by rising index, each as [u, v, weight]. networkx keeps
// insertion order for its adjacency, and the comparisons depend on both sides walking the graph
// alike.
Json graph_input(const KnowledgeGraph& g) {
  Json input = Json::object();
  input["directed"] = g.is_directed();
  input["nodes"] = g.node_ids();
  Json edges = Json::array();
  for (EdgeIndex e = 0; e < g.number_of_edges(); ++e) {
    const EdgeRecord& rec = g.edge(e);
    // edge_weight gives 1.0 where an edge has no usable weight, so the script gets a number for
    // each edge.
    edges.push_back(Json::array({g.node_id(rec.u), g.node_id(rec.v), edge_weight(rec.attrs)}));
  }
  input["edges"] = std::move(edges);
  return input;
}

// --- fixtures -----------------------------------------------------------------

struct PlantedSpec {
  int groups;
  int group_size;
  // Chance of an edge between two nodes of the same group; p_out is the chance for nodes of
  // different groups.
  double p_in;
  double p_out;
  // When false, edges get no weight attribute and `inexact` has no effect.
  bool weighted;
  // Gives each node a self-loop with a chance of 0.05.
  bool self_loops;
  // Seeds the single generator behind node order, edge choice, edge order, edge direction and
  // weights, so one changed draw shifts those after it.
  unsigned seed;
  bool inexact;  // weights that do not add up exactly
};

// Groups of densely linked nodes with sparse links between them, nodes and
// edges added in a shuffled order so adjacency orders are not sorted.
KnowledgeGraph planted(const PlantedSpec& s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const int n = s.groups * s.group_size;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  KnowledgeGraph g;
  // Nodes go in before the edges, so node order is the shuffled one and a node that gets no edge
  // still exists.
  for (int i : order) g.add_node("n" + std::to_string(i));
  std::vector<std::pair<int, int>> pairs;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      // Groups are runs of consecutive numbers: with a group size of 12, nodes 0 to 11 share
      // quotient 0 and node 12 starts the next group.
      bool same = a / s.group_size == b / s.group_size;
      if (coin(rng) < (same ? s.p_in : s.p_out)) pairs.emplace_back(a, b);
    }
    // The flag is tested first, so no coin is drawn for loops when they are off.
    if (s.self_loops && coin(rng) < 0.05) pairs.emplace_back(a, a);
  }
  std::shuffle(pairs.begin(), pairs.end(), rng);
  // Each of these is a sum of powers of two, so a double holds it, and small totals of it, without
  // rounding.
  const double weights[] = {1.0, 0.5, 2.5, 1.25};
  // Totals of these round when a degree is taken out and put back.
  const double inexact[] = {0.1, 0.3, 0.7, 1.1};
  for (auto [a, b] : pairs) {
    // About half the edges are added with the higher number first, so the order of the ends says
    // nothing about the numbering.
    if (coin(rng) < 0.5) std::swap(a, b);
    Json attrs = Json::object();
    if (s.weighted) attrs["weight"] = (s.inexact ? inexact : weights)[rng() % 4];
    g.add_edge("n" + std::to_string(a), "n" + std::to_string(b), attrs);
  }
  return g;
}

// Turns node indexes into ids and sorts them within each part. The order of the parts is kept, so
// comparing two results also compares how the communities are numbered.
std::vector<std::vector<std::string>> named(const KnowledgeGraph& g, const std::vector<std::vector<NodeIndex>>& parts) {
  std::vector<std::vector<std::string>> out;
  for (const auto& part : parts) {
    auto& ids = out.emplace_back();
    for (NodeIndex x : part) ids.push_back(g.node_id(x));
    std::sort(ids.begin(), ids.end());
  }
  return out;
}

// Nodes come into being through add_edge, so node order is the order in which the ids are first
// mentioned in the pairs.
KnowledgeGraph from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs, bool directed = false) {
  KnowledgeGraph g(directed);
  for (const auto& [u, v] : pairs) g.add_edge(u, v);
  return g;
}

// --- SeededRandom -------------------------------------------------------------

TEST(SeededRandom, DrawsTheReferenceSequence) {
  // The expected words are those of Python's random.Random(42), which the sampled betweenness test
  // relies on to pick the same sources as the script.
  SeededRandom r(42);
  EXPECT_EQ(r.next_u32(), 2746317213U);
  EXPECT_EQ(r.next_u32(), 478163327U);
  EXPECT_EQ(r.next_u32(), 107420369U);

  // Wide draws fill from the low word up. 40 bits take 2746317213 whole and the top 8 bits of
  // 478163327, which are 28: 28 * 2^32 + 2746317213 = 123005401501. The 64-bit draw then starts at
  // the third word, 107420369, so the unused bits of the second word are dropped.
  SeededRandom wide(42);
  EXPECT_EQ(wide.random_bits(40), 123005401501ULL);
  EXPECT_EQ(wide.random_bits(64), 13679192365072849617ULL);

  // Seed 0 and seeds wider than one word go through the same key schedule.
  EXPECT_EQ(SeededRandom(0).next_u32(), 3626764237U);
  EXPECT_EQ(SeededRandom((1ULL << 40) + 7).next_u32(), 2635837658U);
}

TEST(SeededRandom, ShuffleSampleAndBelowFollowTheReferenceSchemes) {
  SeededRandom r(42);
  std::vector<int> items(12);
  for (int i = 0; i < 12; ++i) items[i] = i;
  r.shuffle(items);
  EXPECT_EQ(items, (std::vector<int>{7, 5, 2, 8, 9, 6, 11, 3, 4, 0, 1, 10}));

  // A small population is drawn from a pool, a large one by redrawing repeats.
  EXPECT_EQ(SeededRandom(42).sample(30, 10), (std::vector<std::size_t>{20, 3, 0, 23, 8, 7, 24, 4, 28, 17}));
  EXPECT_EQ(SeededRandom(42).sample(5000, 8),
            (std::vector<std::size_t>{912, 204, 2253, 2006, 1828, 1143, 839, 4467}));

  // The first results are the top three bits of the words checked above: 2746317213 >> 29 is 5,
  // while 478163327 >> 29 and 107420369 >> 29 are 0.
  SeededRandom b(42);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 8; ++i) draws.push_back(b.below(7));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{5, 0, 0, 5, 2, 1, 1, 1}));

  // Neither request can be met: four distinct items out of three, and a number from an empty
  // range.
  EXPECT_THROW(SeededRandom(1).sample(3, 4), ValueError);
  EXPECT_THROW(SeededRandom(1).below(0), ValueError);
}

// --- Louvain ------------------------------------------------------------------

TEST(Louvain, MatchesNetworkxOnPlantedGraphs) {
  if (!networkx_available()) GTEST_SKIP() << "python3 with networkx unavailable";
  struct Case {
    const char* name;
    PlantedSpec spec;
    double resolution;
    double threshold;
    // Empty means no cap. The key is then left out of the params, and params.get hands None to
    // networkx.
    std::optional<int> max_level;
  };
  // The inner braces follow the field order of PlantedSpec: {5, 12, 0.6, 0.02, ...} is 5 groups of
  // 12, so 60 nodes, with edge chances of 0.6 inside a group and 0.02 across. Resolution,
  // threshold and level cap come after it.
  const std::vector<Case> cases = {
      {"clear groups", {5, 12, 0.6, 0.02, false, false, 1, false}, 1.0, 0.0001, 10},
      {"weighted with loops", {6, 10, 0.5, 0.05, true, true, 2, false}, 1.0, 0.0001, 10},
      {"fuzzy groups", {8, 15, 0.25, 0.04, true, false, 3, false}, 1.0, 0.0000001, std::nullopt},
      {"high resolution", {4, 20, 0.3, 0.05, false, true, 4, false}, 2.5, 0.0001, 10},
      {"low resolution", {10, 8, 0.5, 0.03, true, false, 5, false}, 0.3, 0.0001, 10},
      {"level cap", {12, 10, 0.4, 0.03, false, false, 6, false}, 1.0, 0.0000001, 1},
      {"inexact weights", {8, 15, 0.25, 0.05, true, true, 7, true}, 1.0, 0.0000001, std::nullopt},
      {"inexact weights, fine resolution", {20, 6, 0.5, 0.05, true, false, 8, true}, 1.7, 0.0000001, std::nullopt},
      // Sparse and many passes: settled nodes are revisited from what they met
      // when they settled, while the totals round around them.
      {"sparse inexact weights", {30, 14, 0.12, 0.01, true, true, 9, true}, 1.0, 0.0000001, std::nullopt},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g = planted(c.spec);
    // The seed is left at its default, so the match with networkx depends on that default drawing
    // as seed=42 does in the script.
    LouvainOptions options;
    options.resolution = c.resolution;
    options.threshold = c.threshold;
    options.max_level = c.max_level;
    auto ours = named(g, louvain_communities(g, options));

    Json input = graph_input(g);
    input["params"] = {{"resolution", c.resolution}, {"threshold", c.threshold}};
    if (c.max_level) input["params"]["max_level"] = *c.max_level;
    auto theirs = run_networkx(
        "parts = nx.community.louvain_communities(graph, seed=42, resolution=params['resolution'],\n"
        "    threshold=params['threshold'], max_level=params.get('max_level'))\n"
        "print(json.dumps([sorted(p) for p in parts]))\n",
        input);
    // networkx is known to be present here, so an empty result is a failure. ASSERT ends the test
    // before `theirs` is dereferenced.
    ASSERT_TRUE(theirs) << c.name;
    EXPECT_EQ(Json(ours), *theirs) << c.name;
    // Keeps a case from passing on a trivial answer in which both sides put all nodes into one
    // community.
    EXPECT_GT(ours.size(), 1u) << c.name;
  }
}

TEST(Louvain, SeparatesDisjointCliquesAndNumbersThemInOrder) {
  // Two triangles and a lone edge: three components, three communities.
  KnowledgeGraph g = from_pairs({{"a", "b"}, {"b", "c"}, {"c", "a"}, {"x", "y"}, {"d", "e"}, {"e", "f"}, {"f", "d"}});
  auto parts = named(g, louvain_communities(g));
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e", "f"}, {"x", "y"}}));
}

TEST(Louvain, DegenerateGraphsKeepEveryNodeAlone) {
  // No edges; only zero weights (modularity undefined); only a self-loop.
  KnowledgeGraph lonely;
  lonely.add_node("a");
  lonely.add_node("b");
  KnowledgeGraph weightless;
  weightless.add_edge("a", "b", Json{{"weight", 0}});
  KnowledgeGraph loop;
  loop.add_edge("a", "a");
  loop.add_node("b");
  for (const KnowledgeGraph* g : {&lonely, &weightless, &loop}) {
    // All three graphs hold just a and b, added in that order, so one expected value serves them
    // all.
    EXPECT_EQ(named(*g, louvain_communities(*g)), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  }
  EXPECT_TRUE(louvain_communities(KnowledgeGraph()).empty());
}

TEST(Louvain, RejectsALevelCapBelowOne) {
  LouvainOptions options;
  // The smallest value that must be refused; running without a cap is expressed by an empty
  // max_level, not by 0.
  options.max_level = 0;
  EXPECT_THROW(louvain_communities(from_pairs({{"a", "b"}}), options), ValueError);
}

TEST(Louvain, EdgeWeightReadsNumbersOnly) {
  EXPECT_EQ(edge_weight(Json{{"weight", 2.5}}), 2.5);
  EXPECT_EQ(edge_weight(Json{{"weight", 3}}), 3.0);
  // A weight that is not a number counts as 1.0, the same as an absent one; it does not throw.
  EXPECT_EQ(edge_weight(Json{{"weight", "heavy"}}), 1.0);
  EXPECT_EQ(edge_weight(Json{{"weight", true}}), 1.0);
  EXPECT_EQ(edge_weight(Json::object()), 1.0);
}

TEST(Louvain, LargeGraphFinishesQuickly) {
  // 100,000 nodes, 300,000 edges with local structure.
  constexpr std::uint32_t n = 100000;
  std::mt19937 rng(7);
  std::vector<WeightedEdge> edges;
  edges.reserve(3 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      // One edge in eight goes to any node, the others stay in the block of 50 that holds i: for i
      // = 123 that is 100 to 149. As n is a multiple of 50 the last block is full, so j stays
      // below n. Self-loops and repeated edges can occur.
      std::uint32_t j = rng() % 8 == 0 ? rng() % n : (i / 50) * 50 + rng() % 50;
      edges.push_back(WeightedEdge{i, j, 1.0});
    }
  }
  LouvainOptions options;
  options.threshold = 0.0001;
  options.max_level = 10;
  // Started after the edges are built, so the limit covers the community search alone.
  auto start = std::chrono::steady_clock::now();
  auto parts = louvain_communities(n, edges, options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t covered = 0;
  for (const auto& p : parts) covered += p.size();
  // A node left out of the result, or listed twice, would move this sum away from n.
  EXPECT_EQ(covered, n);
  // There are 2000 blocks of 50 nodes, so this is a loose lower bound that still catches a
  // collapse into a few large communities.
  EXPECT_GT(parts.size(), 100u);
  EXPECT_LT(seconds, 10.0);
}

TEST(Louvain, PassesThatComeBackToAnEarlierStateStop) {
  // A random graph (weights k * 0.3, some 0) where rounded gains move one node
  // back and forth at this seed and resolution: the local moves used to run
  // for ever on it.
  std::ifstream in(KELVORA_SOURCE_DIR "/tests/graph/fixtures/louvain_rounding_cycle.txt");
  ASSERT_TRUE(in) << "fixture missing";
  std::size_t n = 0;
  in >> n;
  std::vector<WeightedEdge> edges;
  std::uint32_t a = 0, b = 0;
  int k = 0;
  while (in >> a >> b >> k) edges.push_back(WeightedEdge{a, b, k * 0.3});
  // The read loop stops without a word at the first token it cannot parse, so the count shows that
  // the whole fixture was read.
  ASSERT_EQ(edges.size(), 5034u);
  LouvainOptions options;
  options.resolution = 2.0;
  options.seed = 890;
  const auto parts = louvain_communities(n, edges, options);
  // Getting here at all shows that the passes ended; the sum then checks that stopping early still
  // places the nodes.
  std::size_t covered = 0;
  for (const auto& p : parts) covered += p.size();
  EXPECT_EQ(covered, n);
}

// --- betweenness --------------------------------------------------------------

TEST(Betweenness, PathValuesByHand) {
  KnowledgeGraph g = from_pairs({{"a", "b"}, {"b", "c"}});
  // b lies on the one shortest path between a and c, and with three nodes there is just one pair
  // that leaves b out, so its share is 1.
  EXPECT_EQ(betweenness_centrality(g), (std::vector<double>{0.0, 1.0, 0.0}));
  auto eb = edge_betweenness_centrality(g);
  ASSERT_EQ(eb.size(), 2u);
  // Edge a-b carries the paths a to b and a to c, each in both directions: 4 of the 3 * 2 = 6
  // ordered pairs. Edge b-c mirrors it.
  EXPECT_DOUBLE_EQ(eb[0], 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(eb[1], 4.0 / 6.0);
  // A self-loop carries no shortest path.
  g.add_edge("b", "b");
  // Results are indexed by edge index, and the loop is the third edge added, so it is at 2.
  EXPECT_EQ(edge_betweenness_centrality(g)[2], 0.0);
}

TEST(Betweenness, TinyGraphsAreNotScaled) {
  // The scale factor divides by (n - 1) * (n - 2), which is 0 for two nodes, so such graphs must
  // take another path.
  EXPECT_EQ(betweenness_centrality(from_pairs({{"a", "b"}})), (std::vector<double>{0.0, 0.0}));
  KnowledgeGraph one;
  one.add_node("a");
  EXPECT_EQ(edge_betweenness_centrality(one), std::vector<double>{});
  EXPECT_TRUE(betweenness_centrality(KnowledgeGraph()).empty());
}

TEST(Betweenness, MatchesNetworkxExactly) {
  if (!networkx_available()) GTEST_SKIP() << "python3 with networkx unavailable";
  KnowledgeGraph sparse = planted({4, 10, 0.3, 0.03, false, true, 11, false});
  KnowledgeGraph dense = planted({3, 12, 0.5, 0.1, false, false, 12, false});
  KnowledgeGraph directed(true);
  {
    std::mt19937 rng(13);
    // Adding the nodes first fixes their order as d0 to d39 and keeps those that the random edges
    // miss.
    for (int i = 0; i < 40; ++i) directed.add_node("d" + std::to_string(i));
    for (int k = 0; k < 120; ++k) {
      // The order of the two rng() calls is up to the compiler, so the graph may differ between
      // builds; both sides still work from the same one.
      directed.add_edge("d" + std::to_string(rng() % 40), "d" + std::to_string(rng() % 40));
    }
  }
  for (const KnowledgeGraph* g : {&sparse, &dense, &directed}) {
    auto theirs = run_networkx(
        "eb = nx.edge_betweenness_centrality(graph)\n"
        "nb = nx.betweenness_centrality(graph)\n"
        "print(json.dumps({'edges': [eb[e] for e in graph.edges()], 'nodes': [nb[n] for n in graph]}))\n",
        graph_input(*g));
    ASSERT_TRUE(theirs);
    // networkx walks edges as our graph does; compare in that order.
    auto eb = edge_betweenness_centrality(*g);
    auto walk = g->edges();
    // Both lists are indexed by the same i below, so the sizes must agree before the loop starts.
    ASSERT_EQ((*theirs)["edges"].size(), walk.size());
    for (std::size_t i = 0; i < walk.size(); ++i) {
      // `i` is a position in the walk, while eb is indexed by edge index; walk[i].edge leads from
      // one to the other.
      EXPECT_DOUBLE_EQ(eb[walk[i].edge], (*theirs)["edges"][i].get<double>()) << i;
    }
    auto nb = betweenness_centrality(*g);
    for (std::size_t i = 0; i < nb.size(); ++i) {
      EXPECT_DOUBLE_EQ(nb[i], (*theirs)["nodes"][i].get<double>()) << i;
    }
  }
}

TEST(Betweenness, SampledSourcesAreSeededAndScaled) {
  if (!networkx_available()) GTEST_SKIP() << "python3 with networkx unavailable";
  KnowledgeGraph g = planted({6, 25, 0.2, 0.01, false, false, 21, false});
  // With 6 * 25 = 150 nodes and 20 sources the script's scale is 1 / (149 * 148) * 150 / 20. There
  // is no factor 2 for the undirected graph, since each pair is counted from both of its ends.
  const std::size_t k = 20;
  auto ours = betweenness_centrality(g, k, 42);
  // Sources drawn as networkx draws them, sums over those sources, scaled by n/k.
  auto theirs = run_networkx(
      "import random\n"
      "from networkx.algorithms.centrality.betweenness import _single_source_shortest_path_basic as sssp,"
      " _accumulate_basic as acc\n"
      "k = params['k']\n"
      "b = dict.fromkeys(graph, 0.0)\n"
      "for s in random.Random(42).sample(list(graph.nodes()), k):\n"
      "    S, P, sigma, _ = sssp(graph, s)\n"
      "    b, _ = acc(b, S, P, sigma, s)\n"
      "n = len(graph)\n"
      "scale = 1 / ((n - 1) * (n - 2)) * n / k\n"
      "print(json.dumps([b[v] * scale for v in graph]))\n",
      [&] {
        Json input = graph_input(g);
        input["params"] = {{"k", k}};
        return input;
      }());
  // An empty result skips here, because the script imports underscore-named networkx functions,
  // which a release may change or drop.
  if (!theirs) GTEST_SKIP() << "networkx internals unavailable";
  ASSERT_EQ(theirs->size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_DOUBLE_EQ(ours[i], (*theirs)[i].get<double>()) << i;
  }
  // A sample as large as the graph is the exact computation.
  EXPECT_EQ(betweenness_centrality(g, g.number_of_nodes()), betweenness_centrality(g));
}

// --- components, subgraphs, undirected form ------------------------------------

TEST(GraphViews, ConnectedComponentsInNodeOrder) {
  // Node order is c, d, a, b, e, then z. The component of c therefore comes first although a sorts
  // before it, and e belongs to it although it was added after b.
  KnowledgeGraph g = from_pairs({{"c", "d"}, {"a", "b"}, {"d", "e"}});
  g.add_node("z");
  auto comps = named(g, connected_components(g));
  EXPECT_EQ(comps, (std::vector<std::vector<std::string>>{{"c", "d", "e"}, {"a", "b"}, {"z"}}));
  // Directed graphs split by weak connectivity.
  KnowledgeGraph d = from_pairs({{"a", "b"}, {"c", "b"}, {"x", "y"}}, true);
  // a and c both point at b and cannot reach each other along the arrows; they share a component
  // because direction is ignored.
  EXPECT_EQ(named(d, connected_components(d)), (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"x", "y"}}));
}

TEST(GraphViews, SubgraphKeepsNodeAndAdjacencyOrder) {
  KnowledgeGraph g;
  for (const char* n : {"a", "b", "c", "d"}) g.add_node(n);
  g.add_edge("c", "a", Json{{"relation", "calls"}});
  g.add_edge("d", "c");
  g.add_edge("a", "b");
  g.add_edge("c", "b");
  // The request is out of order, names a twice and includes an id the graph lacks. The result
  // follows the node order of g and passes over the other two.
  KnowledgeGraph sub = subgraph(g, std::vector<std::string>{"c", "b", "a", "missing", "a"});
  EXPECT_EQ(sub.node_ids(), (std::vector<std::string>{"a", "b", "c"}));
  // c met a, d and b in that order; with d gone, a and b keep their places.
  EXPECT_EQ(sub.neighbors("c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sub.neighbors("a"), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(sub.number_of_edges(), 3u);
  // The edge was added as c-a and is looked up as a-c: its attributes came along, and either order
  // of the ends finds them.
  EXPECT_EQ((*sub.edge_data("a", "c"))["relation"], "calls");
}

TEST(GraphViews, UndirectedFormMergesOppositeEdges) {
  KnowledgeGraph d(true);
  d.add_node("a", Json{{"label", "A"}});
  d.add_edge("a", "b", Json{{"relation", "calls"}, {"weight", 1}});
  d.add_edge("b", "a", Json{{"weight", 3}});
  d.add_edge("b", "c");
  // Three directed edges become two: a -> b and b -> a fold into one, and b -> c stays by itself.
  KnowledgeGraph u = to_undirected(d);
  EXPECT_FALSE(u.is_directed());
  EXPECT_EQ(u.number_of_edges(), 2u);
  // b -> a is walked after a -> b, so its keys win.
  EXPECT_EQ(u.edge_data("a", "b")->dump(), R"({"relation":"calls","weight":3})");
  EXPECT_EQ((*u.node_data("a"))["label"], "A");
  EXPECT_EQ(degrees(u), (std::vector<std::size_t>{1, 2, 1}));
}

}  // namespace
}  // namespace kelvora::graph
