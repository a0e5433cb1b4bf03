// Suggested questions, graph diff and import cycles; bounded cycle enumeration
// held against networkx's simple_cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelvora/graph/algorithms.hpp"
#include "kelvora/graph/questions.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora::graph {
namespace {

using Cycle = std::vector<std::string>;

// A cycle in its rotation that starts at the smallest id.
Cycle canonical(Cycle c) {
  // Ids in a simple cycle are distinct, so the smallest is unique and every rotation of one cycle
  // ends up equal: {c, a, b} becomes {a, b, c}. Direction is kept, so a-b-c and a-c-b stay two
  // different cycles.
  std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
  return c;
}

// networkx's cycles for each {arcs, bound} case, in one run.
std::optional<std::vector<std::set<Cycle>>> networkx_cycles(const Json& cases) {
  support::ProcessOptions options;
  options.argv = {"python3", "-c",
                  "import json, sys\n"
                  "import networkx as nx\n"
                  "out = []\n"
                  "for case in json.load(sys.stdin):\n"
                  "    g = nx.DiGraph()\n"
                  "    g.add_edges_from(case['arcs'])\n"
                  "    out.append(list(nx.simple_cycles(g, length_bound=case['bound'])))\n"
                  "print(json.dumps(out))\n"};
  options.input = support::dump_json(cases);
  const support::ProcessResult r = support::run_process(options);
  // A failed run yields nullopt rather than an empty list, so the caller can skip the test instead
  // of reporting mismatches.
  if (!r.ok()) return std::nullopt;
  std::vector<std::set<Cycle>> out;
  for (const Json& list : support::parse_json(r.out)) {
    out.emplace_back();
    // networkx is free to choose the order of cycles and where each one starts; rotating and
    // storing them in a set removes both differences before the comparison.
    for (const Json& c : list) out.back().insert(canonical(c.get<Cycle>()));
  }
  return out;
}

// Code nodes, one per file, joined by "imports_from" edges at random (self-arcs included).
KnowledgeGraph random_import_graph(std::uint32_t seed, int files, int edges, Json& arcs) {
  // The standard fixes the output of mt19937 for a given seed. Taking the remainder directly,
  // rather than going through a distribution whose algorithm is up to the library, draws the same
  // graph on every platform.
  std::mt19937 gen(seed);
  KnowledgeGraph G;
  for (int f = 0; f < files; ++f) {
    const std::string file = "pkg/f" + std::to_string(f) + ".py";
    G.add_node("n" + std::to_string(f), {{"label", "f" + std::to_string(f) + ".py"}, {"source_file", file}, {"file_type", "code"}});
  }
  KnowledgeGraph directed(true);
  for (int k = 0; k < edges; ++k) {
    const int a = static_cast<int>(gen() % files);
    const int b = static_cast<int>(gen() % files);
    const std::string fa = "pkg/f" + std::to_string(a) + ".py";
    const std::string fb = "pkg/f" + std::to_string(b) + ".py";
    // A pair already joined is dropped before arcs is touched, so the graph and the arc list keep
    // describing the same imports. The graph can therefore hold fewer than the requested number of
    // edges.
    if (G.has_edge("n" + std::to_string(a), "n" + std::to_string(b))) continue;
    G.add_edge("n" + std::to_string(a), "n" + std::to_string(b), {{"relation", "imports_from"}, {"source_file", fa}});
    // Arcs are recorded by file path, not node id, because the cycles compared later are made of
    // the file graph's ids.
    arcs.push_back(Json::array({fa, fb}));
  }
  return G;
}

TEST(ImportCycles, BoundedEnumerationMatchesNetworkx) {
  Json cases = Json::array();
  std::vector<std::set<Cycle>> ours;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    // The seed alone decides the graph, so each one is searched at all three bounds, 36 cases in
    // total. Bound 1 leaves room only for self-arcs.
    for (std::size_t bound : {1u, 3u, 5u}) {
      Json arcs = Json::array();
      // The file count runs from 9 to 12: seed 4 gives 9 + 0, seed 7 gives 9 + 3.
      const KnowledgeGraph G = random_import_graph(seed, 9 + static_cast<int>(seed % 4), 22, arcs);
      const KnowledgeGraph files = detail::import_file_graph(G);
      std::set<Cycle> found;
      for (const auto& c : simple_cycles(files, bound)) {
        Cycle ids;
        for (NodeIndex n : c) ids.push_back(files.node_id(n));
        // The set would silently swallow a cycle reported twice from different starting nodes, so
        // the result of the insert is checked.
        EXPECT_TRUE(found.insert(canonical(ids)).second) << "cycle found twice";
        EXPECT_LE(ids.size(), bound);
      }
      ours.push_back(std::move(found));
      // Both lists grow once per pass; the final loop relies on this to pair results by index.
      cases.push_back({{"arcs", arcs}, {"bound", bound}});
    }
  }
  // Collecting the cases first costs one Python start instead of 36. The duplicate and length
  // checks have already run by now, so they count even where the comparison is skipped.
  const auto expected = networkx_cycles(cases);
  if (!expected) GTEST_SKIP() << "python3 with networkx is not available";
  // This has to be an ASSERT, since the loop below indexes expected by positions in ours.
  ASSERT_EQ(expected->size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], (*expected)[i]) << "case " << i;
}

TEST(ImportCycles, ArcRuleRotationAndLimits) {
  KnowledgeGraph G(true);
  // Ids and file names are crossed on purpose: node a lives in b.py and node b in a.py. The
  // expected cycle starting at a.py thus shows that rotation goes by file name, not by node id.
  G.add_node("a", {{"source_file", "b.py"}, {"file_type", "code"}});
  G.add_node("b", {{"source_file", "a.py"}, {"file_type", "code"}});
  G.add_node("c", {{"source_file", "c.py"}, {"file_type", "code"}});
  G.add_node("c2", {{"source_file", "c.py"}, {"file_type", "code"}});
  G.add_edge("a", "b", {{"relation", "imports_from"}, {"source_file", "b.py"}});
  G.add_edge("b", "a", {{"relation", "re_exports"}, {"source_file", "a.py"}});
  // Type-only, deferred and plain imports never close a cycle.
  G.add_edge("c", "a", {{"relation", "imports_from"}, {"source_file", "c.py"}, {"type_only", true}});
  // This arc b.py -> c.py does count, which gives the excluded edges something to close. If
  // type-only imports counted, b.py -> c.py -> b.py would appear as well.
  G.add_edge("a", "c", {{"relation", "imports_from"}, {"source_file", "b.py"}});
  // Counting the deferred arc c.py -> a.py would add the three-file cycle b.py -> c.py -> a.py ->
  // b.py.
  G.add_edge("c2", "b", {{"relation", "imports_from"}, {"source_file", "c.py"}, {"deferred", true}});
  G.add_edge("b", "c2", {{"relation", "imports"}, {"source_file", "c.py"}});
  // Two nodes of one file: a one-file cycle.
  G.add_edge("c", "c2", {{"relation", "imports_from"}, {"source_file", "c.py"}});
  const Json cycles = find_import_cycles(G);
  EXPECT_EQ(cycles, (Json::array({{{"cycle", {"c.py"}}, {"length", 1}, {"why", "circular dependency"}},
                                  {{"cycle", {"a.py", "b.py"}}, {"length", 2}, {"why", "circular dependency"}}})));
  // The last argument caps the number of cycles: the same graph that gave two entries above gives
  // one here.
  EXPECT_EQ(find_import_cycles(G, 5, 1).size(), 1u);
  EXPECT_TRUE(find_import_cycles(KnowledgeGraph()).empty());
}

TEST(GraphDiff, NodesEdgesAndSummary) {
  KnowledgeGraph old_g;
  old_g.add_edge("a", "b", {{"relation", "calls"}});
  old_g.add_edge("b", "c", {{"relation", "uses"}, {"confidence", "INFERRED"}});
  // Index 0 is a, the first node that add_edge created.
  old_g.node_attrs(0)["label"] = "A";
  EXPECT_EQ(graph_diff(old_g, old_g)["summary"], "no changes");

  KnowledgeGraph new_g;
  new_g.add_edge("b", "a", {{"relation", "calls"}, {"weight", 3}});  // same undirected key
  // Adding c by hand keeps the node while its edge to b is gone, so the diff must report a removed
  // edge without a removed node.
  new_g.add_node("c");
  new_g.add_node("d", {{"label", "D"}});
  const Json diff = graph_diff(old_g, new_g);
  EXPECT_EQ(diff["new_nodes"], (Json::array({{{"id", "d"}, {"label", "D"}}})));
  EXPECT_EQ(diff["removed_nodes"], Json::array());
  EXPECT_EQ(diff["removed_edges"],
            (Json::array({{{"source", "b"}, {"target", "c"}, {"relation", "uses"}, {"confidence", "INFERRED"}}})));
  // Kinds of change with a count of zero are left out of the summary, and a count of one takes the
  // singular.
  EXPECT_EQ(diff["summary"], "1 new node, 1 edge removed");
}

Json types(const Json& questions) {
  Json out = Json::array();
  for (const Json& q : questions) out.push_back(q["type"]);
  return out;
}

TEST(SuggestQuestions, KindsOrderAndCuts) {
  KnowledgeGraph empty;
  empty.add_node("x", {{"label", "X"}, {"source_file", "docs/x"}});  // a concept node: not weak
  // With nothing to ask, the result is one no_signal entry with a null question, not an empty
  // list, so callers must check for null before printing.
  const Json none = suggest_questions(empty, {}, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["type"], "no_signal");
  EXPECT_TRUE(none[0]["question"].is_null());

  KnowledgeGraph amb;
  // Ten separate ambiguous pairs give more candidates than the default limit, which cuts the list
  // to seven.
  for (int i = 0; i < 10; ++i) {
    amb.add_edge("u" + std::to_string(i), "v" + std::to_string(i), {{"confidence", "AMBIGUOUS"}});
  }
  const Json seven = suggest_questions(amb, {}, {});
  ASSERT_EQ(seven.size(), 7u);
  // Nodes made by add_edge carry no label here, so the id stands in; likewise the missing relation
  // reads "related to" below.
  EXPECT_EQ(seven[0]["question"], "What is the exact relationship between `u0` and `v0`?");
  EXPECT_EQ(seven[0]["why"], "Edge tagged AMBIGUOUS (relation: related to) - confidence is low.");

  // A path a-b-c across two communities (labels without "()": a call target of
  // degree 1 would read as a stub): b bridges; a and c are weak; b has two inferred edges.
  KnowledgeGraph G;
  auto code = [](const char* label) { return Json{{"label", label}, {"source_file", "m.py"}, {"file_type", "code"}}; };
  G.add_node("a", code("alpha"));
  G.add_node("b", code("beta"));
  G.add_node("c", code("gamma"));
  // _src and _tgt turn the stored ends around, making b the source of both its edges. The question
  // must still name alpha, the far end, and not beta itself.
  G.add_edge("a", "b", {{"confidence", "INFERRED"}, {"_src", "b"}, {"_tgt", "a"}});
  G.add_edge("b", "c", {{"confidence", "INFERRED"}});
  const CommunityMap communities = {{0, {"a", "b"}}, {1, {"c"}}};
  // Only community 1 has a name, so the other falls back to "Community 0" in the bridge question.
  const Json q = suggest_questions(G, communities, {{1, "Gamma side"}});
  EXPECT_EQ(types(q), (Json::array({"bridge_node", "verify_inferred", "isolated_nodes"})));
  EXPECT_EQ(q[0]["question"], "Why does `beta` connect `Community 0` to `Gamma side`?");
  // Leaving b out, a and c form the only pair, and their one shortest path runs through b: 1 / 1 =
  // 1.000.
  EXPECT_EQ(q[0]["why"], "High betweenness centrality (1.000) - this node is a cross-community bridge.");
  EXPECT_EQ(q[1]["question"],
            "Are the 2 inferred relationships involving `beta` (e.g. with `alpha` and `gamma`) actually correct?");
  EXPECT_EQ(q[2]["question"], "What connects `alpha`, `gamma` to the rest of the system?");

  // One edge among six members: cohesion 1/15.
  KnowledgeGraph loose;
  for (int i = 0; i < 6; ++i) loose.add_node("m" + std::to_string(i), {{"label", "M"}, {"source_file", "docs/x"}});
  loose.add_edge("m0", "m1");
  const Json low = suggest_questions(loose, {{4, {"m0", "m1", "m2", "m3", "m4", "m5"}}}, {});
  // Six members allow 6 * 5 / 2 = 15 pairs and one is joined. The score is printed at full
  // precision, unlike the three decimals of the centrality above. Only the last entry is checked,
  // so other kinds of question may come before it.
  EXPECT_EQ(low.back()["why"], "Cohesion score 0.06666666666666667 - nodes in this community are weakly interconnected.");
}

}  // namespace
}  // namespace kelvora::graph
