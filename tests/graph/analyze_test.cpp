/*
 * Checks how nodes are classified, ranked as god nodes, and reported as surprising connections, on
 * small graphs built by hand. node_attrs sets the label and source file that the predicates read,
 * and fan_out raises a node's degree with leaves. Those leaves have no source file, so they count
 * as concepts and stay out of the rankings themselves. Many records are compared as dumped text,
 * which also pins the order of their keys.
 */
#include "kelvora/graph/analyze.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvora/graph/algorithms.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {
namespace {

// An empty `source` leaves the key out altogether, so "" in the tables below stands for a node
// without a source file.
Json node_attrs(const std::string& label, const std::string& source) {
  Json a = Json::object();
  a["label"] = label;
  if (!source.empty()) a["source_file"] = source;
  return a;
}

// Gives node `id` `count` fresh neighbours (leaves without a source file).
void fan_out(KnowledgeGraph& g, const std::string& id, int count) {
  // add_edge creates the leaf, so each round adds one to the degree of `id`. Leaf names derive
  // from the id, so a second call for the same id names the same leaves again.
  for (int i = 0; i < count; ++i) g.add_edge(id, id + "_leaf" + std::to_string(i));
}

// Reduces the records to their ids in ranking order, so that a test can compare the order alone.
std::vector<std::string> god_ids(const Json& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r["id"].get<std::string>());
  return out;
}

// --- tables -----------------------------------------------------------------------

TEST(AnalyzeTables, AreSortedAndComplete) {
  EXPECT_TRUE(std::is_sorted(detail::BUILTIN_NOISE_LABELS.begin(), detail::BUILTIN_NOISE_LABELS.end()));
  // In a sorted table equal entries are neighbours, so finding no equal pair side by side means
  // there are no duplicates.
  EXPECT_TRUE(std::adjacent_find(detail::BUILTIN_NOISE_LABELS.begin(), detail::BUILTIN_NOISE_LABELS.end()) ==
              detail::BUILTIN_NOISE_LABELS.end());
  EXPECT_TRUE(std::is_sorted(detail::JSON_NOISE_LABELS.begin(), detail::JSON_NOISE_LABELS.end()));
  EXPECT_TRUE(std::is_sorted(detail::LANG_FAMILY.begin(), detail::LANG_FAMILY.end()));
  EXPECT_TRUE(std::is_sorted(detail::STRUCTURAL_RELATIONS.begin(), detail::STRUCTURAL_RELATIONS.end()));
  for (auto label : detail::BUILTIN_NOISE_LABELS) EXPECT_FALSE(label.empty());
  for (const auto& [suffix, family] : detail::LANG_FAMILY) EXPECT_FALSE(family.empty()) << suffix;
}

// --- node predicates ------------------------------------------------------------------

TEST(NodePredicates, FileConceptAndJsonKeyNodes) {
  struct Case {
    const char* name;
    std::string label;
    std::string source;
    // Number of leaves attached, which is the node's whole degree as it has no other edges.
    int degree;
    bool file, concept_node, json_key;
  };
  // Several rows differ in one input to pin a rule. "helper()" counts as a file node with one edge
  // but not with two, while ".run()" counts even with nine. A source whose file name has no suffix
  // makes a concept, and the dot in the folder of "a.b/Makefile" does not change that. JSON keys
  // match after trimming and without regard to case, but only with a .json source.
  const std::vector<Case> cases = {
      {"file label", "auth.py", "src/auth.py", 5, true, false, false},
      {"path label", "src/auth.py", "repo/src/auth.py", 5, true, false, false},
      {"backslash source", "auth.py", "src\\auth.py", 5, true, false, false},
      {"function", "login", "src/auth.py", 5, false, false, false},
      {"call stub, one edge", "helper()", "src/a.py", 1, true, false, false},
      {"call stub, two edges", "helper()", "src/a.py", 2, false, false, false},
      {"method stub", ".run()", "src/a.py", 9, true, false, false},
      {"no label", "", "src/a.py", 1, false, false, false},
      {"no source", "Thing", "", 3, false, true, false},
      {"Makefile", "all", "Makefile", 3, false, true, false},
      {"dotless name in dotted dir", "x", "a.b/Makefile", 3, false, true, false},
      {"json key", " Dependencies ", "package.json", 3, false, false, true},
      {"json key, upper suffix", "name", "conf/App.JSON", 3, false, false, true},
      {"yaml key", "dependencies", "deps.yaml", 3, false, false, false},
      {"json non-key", "scripts", "package.json", 3, false, false, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own graph, since they all use the id "n" and the stub rule depends on the
    // exact degree.
    KnowledgeGraph g;
    g.add_node("n", node_attrs(c.label, c.source));
    fan_out(g, "n", c.degree);
    EXPECT_EQ(detail::is_file_node(g, "n"), c.file) << c.name;
    EXPECT_EQ(detail::is_concept_node(g, "n"), c.concept_node) << c.name;
    EXPECT_EQ(detail::is_json_key_node(g, "n"), c.json_key) << c.name;
  }
  KnowledgeGraph empty;
  // An id that is not in the graph answers false; it does not throw.
  EXPECT_FALSE(detail::is_file_node(empty, "missing"));
  EXPECT_FALSE(detail::is_concept_node(empty, "missing"));
}

TEST(NodePredicates, CommunityMapInversionKeepsTheLaterId) {
  // b is listed under both communities and can have only one entry in the inverted map, so the one
  // from community 1 replaces the one from 0.
  auto map = detail::node_community_map(CommunityMap{{0, {"a", "b"}}, {1, {"b", "c"}}});
  EXPECT_EQ(map.at("a"), 0);
  EXPECT_EQ(map.at("b"), 1);
  EXPECT_EQ(map.at("c"), 1);
}

TEST(NodePredicates, PathHelpers) {
  // The suffix is compared without regard to case, so .PY is still code.
  EXPECT_EQ(detail::file_category("src/a.PY"), "code");
  EXPECT_EQ(detail::file_category("paper.pdf"), "paper");
  EXPECT_EQ(detail::file_category("img/logo.svg"), "image");
  EXPECT_EQ(detail::file_category("docs/a.md"), "doc");
  // A name without a suffix falls into "doc", the same category as Markdown.
  EXPECT_EQ(detail::file_category("Makefile"), "doc");
  EXPECT_EQ(detail::top_level_dir("src/a/b.py"), "src");
  // Without a folder the file name itself comes back, so two files at the root have different
  // top-level values.
  EXPECT_EQ(detail::top_level_dir("b.py"), "b.py");
  EXPECT_TRUE(detail::cross_language("a/x.py", "b/y.ts"));
  EXPECT_FALSE(detail::cross_language("a/x.ts", "b/y.VUE"));  // same family
  EXPECT_FALSE(detail::cross_language("a/x.py", "README.md"));  // no family never differs
  // Both suffixes have a family, and the families differ; that is what it takes to count as
  // cross-language.
  EXPECT_TRUE(detail::cross_language("x.kt", "y.swift"));
}

// --- god nodes ------------------------------------------------------------------------------

TEST(GodNodes, SkipsFileConceptJsonKeyAndNoiseNodes) {
  KnowledgeGraph g;
  struct Entry {
    const char* id;
    std::string label;
    std::string source;
    // Degrees fall down the table, so each node to be skipped above the two kept ones would take a
    // place ahead of them if its rule failed.
    int degree;
  };
  const std::vector<Entry> entries = {
      {"auth_file", "auth.py", "src/auth.py", 20},   // file node
      {"string", "String", "src/t.swift", 19},        // builtin noise
      {"str", "str", "src/a.py", 18},                 // builtin noise
      {"deps", "Dependencies", "package.json", 17},   // JSON key
      {"concept", "Idea", "", 16},                    // concept
      {"make", "build", "Makefile", 15},              // concept (no suffix)
      {"yaml_deps", "dependencies", "deps.yaml", 14},  // kept
      {"login", "login", "src/auth.py", 13},         // kept
      {"stub", "helper()", "src/a.py", 1},           // call stub
  };
  for (const Entry& e : entries) {
    g.add_node(e.id, node_attrs(e.label, e.source));
    fan_out(g, e.id, e.degree);
  }
  Json records = god_nodes(g);
  // The records are indexed next, so a short list has to end the test here.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].dump(), R"({"id":"yaml_deps","label":"dependencies","degree":14})");
  EXPECT_EQ(records[1].dump(), R"({"id":"login","label":"login","degree":13})");
  // The stub has the lowest degree in the table and could not show up in the first two places, so
  // the whole list is searched for it.
  for (const Json& r : records) {
    EXPECT_NE(r["id"], "stub");
    EXPECT_NE(r["id"], "auth_file");
  }
}

TEST(GodNodes, OrderTopNAndHubExclusion) {
  // The degrees add up to 21 leaves, so there are 26 nodes: 22 of degree 1, then 3, 3, 5 and 9.
  // The percentile cut further down therefore lands on a's degree of 5; d with 9 is above it and
  // goes, while a, exactly at the cut, stays.
  KnowledgeGraph g;
  // Leaves have no source file, so they are concepts and never ranked.
  for (const auto& [id, degree] : std::vector<std::pair<std::string, int>>{
           {"c", 3}, {"a", 5}, {"b", 3}, {"d", 9}, {"e", 1}}) {
    g.add_node(id, node_attrs(id, "src/" + id + ".go"));
    fan_out(g, id, degree);
  }
  // Equal degrees keep node order (c before b).
  EXPECT_EQ(god_ids(god_nodes(g)), (std::vector<std::string>{"d", "a", "c", "b", "e"}));
  // The limit is applied after ranking, so the two highest degrees remain and not the first two
  // nodes added.
  EXPECT_EQ(god_ids(god_nodes(g, 2)), (std::vector<std::string>{"d", "a"}));
  EXPECT_TRUE(god_nodes(g, 0).empty());
  // 26 nodes; p = 97 puts the threshold at the 25th smallest degree (5): d is a hub.
  EXPECT_EQ(god_ids(god_nodes(g, 10, 97.0)), (std::vector<std::string>{"a", "c", "b", "e"}));
  // With no nodes there are no degrees to take a percentile of; the result is empty.
  EXPECT_TRUE(god_nodes(KnowledgeGraph(), 10, 50.0).empty());
}

TEST(GodNodes, LabelFallsBackToTheId) {
  KnowledgeGraph g;
  // The label key is absent, not empty, and the record shows the id in its place.
  g.add_node("f", Json{{"source_file", "src/f.rs"}});
  fan_out(g, "f", 2);
  EXPECT_EQ(god_nodes(g).dump(), R"([{"id":"f","label":"f","degree":2}])");
}

// --- surprise score ----------------------------------------------------------------------------

struct ScoreCase {
  const char* name;
  // Source files of u and v, handed to surprise_score and also stored on the two nodes.
  std::string fu, fv;
  Json data;
  // Communities of u and v. An empty value leaves the node out of the map, and then no point is
  // given for bridging communities.
  std::optional<int> cu, cv;
  // Total degrees of u and v, with the edge between them included, so neither can be below 1.
  int du, dv;
  int score;
  // Compared as a list, so the order of the reasons counts as well as their text.
  std::vector<std::string> reasons;
};

TEST(SurpriseScore, PointsAndReasons) {
  // Points add up: 3 for ambiguous, 2 for inferred, 1 for extracted or absent confidence, 2 each
  // for crossing file types and top-level folders, 1 each for bridging communities and for a
  // peripheral node reaching a hub. "Across everything" is 3 + 2 + 2 + 1 = 8. Semantic similarity
  // then multiplies by 1.5 and rounds down: (1 + 2 + 1) * 1.5 = 6, and (2 + 1) * 1.5 = 4.5 gives
  // 4. Damped rows score 0 and list neither the folder nor the community reason, although their
  // folders differ.
  const std::vector<ScoreCase> cases = {
      {"inferred call across languages is damped", "a/x.py", "b/y.ts",
       {{"confidence", "INFERRED"}, {"relation", "calls"}}, 0, 1, 1, 1, 0,
       {"inferred connection - not explicitly stated in source"}},
      {"inferred use between code and doc is damped", "src/a.go", "src/b.md",
       {{"confidence", "INFERRED"}, {"relation", "uses"}}, std::nullopt, std::nullopt, 1, 1, 0,
       {"inferred connection - not explicitly stated in source"}},
      {"inferred call in one language is not damped", "src/x.ts", "lib/y.js",
       {{"confidence", "INFERRED"}, {"relation", "calls"}}, std::nullopt, std::nullopt, 1, 1, 4,
       {"inferred connection - not explicitly stated in source", "connects across different repos/directories"}},
      {"ambiguous reference across everything", "docs/a.md", "src/b.py",
       {{"confidence", "AMBIGUOUS"}, {"relation", "references"}}, 0, 1, 1, 1, 8,
       {"ambiguous connection - not explicitly stated in source",
        "crosses file types (doc \u2194 code)", "connects across different repos/directories",
        "bridges separate communities"}},
      {"extracted, absent confidence", "src/a.py", "src/b.py", {{"relation", "references"}}, 2, 2, 1, 1, 1, {}},
      {"semantic similarity scales down", "src/a.py", "lib/b.py",
       {{"confidence", "EXTRACTED"}, {"relation", "semantically_similar_to"}}, 0, 1, 1, 1, 6,
       {"connects across different repos/directories", "bridges separate communities",
        "semantically similar concepts with no structural link"}},
      {"odd score floors", "src/a.py", "src/b.py",
       {{"confidence", "INFERRED"}, {"relation", "semantically_similar_to"}}, 0, 1, 1, 1, 4,
       {"inferred connection - not explicitly stated in source", "bridges separate communities",
        "semantically similar concepts with no structural link"}},
      {"peripheral reaches hub", "src/a.py", "src/b.py", {{"relation", "references"}}, std::nullopt, std::nullopt,
       7, 2, 2, {"peripheral node `V` unexpectedly reaches hub `U`"}},
      {"not peripheral enough", "src/a.py", "src/b.py", {{"relation", "references"}}, std::nullopt, std::nullopt, 4,
       3, 1, {}},
  };
  for (const ScoreCase& c : cases) {
    KnowledgeGraph g;
    g.add_node("u", node_attrs("U", c.fu));
    g.add_node("v", node_attrs("V", c.fv));
    g.add_edge("u", "v", c.data);
    // The edge u-v already gives each end a degree of 1, so the leaves make up the rest: a degree
    // of 7 takes 6 leaves.
    fan_out(g, "u", c.du - 1);
    fan_out(g, "v", c.dv - 1);
    std::unordered_map<std::string, int> communities;
    if (c.cu) communities["u"] = *c.cu;
    if (c.cv) communities["v"] = *c.cv;
    // 0 and 1 are the node indexes of u and v, which holds because they are added before the
    // leaves.
    auto s = detail::surprise_score(g, 0, 1, Record(c.data), communities, c.fu, c.fv, degrees(g));
    EXPECT_EQ(s.score, c.score) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
  }
}

// --- surprising connections: cross-file ---------------------------------------------------------------

TEST(SurprisingConnections, RanksCrossFileEdgesByScore) {
  KnowledgeGraph g;
  g.add_node("parse", node_attrs("parse", "src/parser.py"));
  g.add_node("render", node_attrs("render", "src/view.ts"));
  g.add_node("guide", node_attrs("Guide", "docs/guide.md"));
  g.add_node("util", node_attrs("util", "src/util.py"));
  g.add_node("auth_file", node_attrs("auth.py", "src/auth.py"));
  g.add_node("idea", node_attrs("Idea", ""));
  // Score 1 (extracted, same dir, same category), walked first.
  g.add_edge("parse", "util", Json{{"relation", "calls"}});
  // Score 3 + 2 + 2 = 7: ambiguous doc-to-code across directories; its true
  // direction is util -> guide.
  g.add_edge("guide", "util",
             Json{{"relation", "references"}, {"confidence", "AMBIGUOUS"}, {"_src", "util"}, {"_tgt", "guide"}});
  // Excluded: structural relation, file node end, concept end, same file.
  g.add_edge("parse", "render", Json{{"relation", "imports_from"}, {"confidence", "AMBIGUOUS"}});
  g.add_edge("auth_file", "render", Json{{"relation", "references"}, {"confidence", "AMBIGUOUS"}});
  g.add_edge("idea", "render", Json{{"relation", "references"}, {"confidence", "AMBIGUOUS"}});
  // Score 1 as well; keeps its place after parse-util.
  g.add_edge("render", "util", Json{{"relation", "uses"}, {"_src", "nowhere"}});

  // No community map is passed, so the scores come from confidence, file types and folders. Of the
  // six edges three remain, ordered by score, and equal scores keep the order in which the edges
  // are walked.
  Json result = surprising_connections(g);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].dump(),
            R"({"source":"util","target":"Guide","source_files":["src/util.py","docs/guide.md"],)"
            R"("confidence":"AMBIGUOUS","relation":"references","why":"ambiguous connection - not explicitly stated)"
            R"( in source; crosses file types (doc ↔ code); connects across different repos/directories"})");
  // An absent confidence is reported as EXTRACTED, and since this edge collects no reasons, `why`
  // gets a general phrase instead of an empty string.
  EXPECT_EQ(result[1].dump(),
            R"({"source":"parse","target":"util","source_files":["src/parser.py","src/util.py"],)"
            R"("confidence":"EXTRACTED","relation":"calls","why":"cross-file semantic connection"})");
  // `_src` naming no node falls back to the reported end.
  EXPECT_EQ(result[2]["source"], "render");
  // `_src` names no node, so the ends stay as the graph reports them: render first, because it was
  // added before util.
  EXPECT_EQ(result[2]["target"], "util");
  EXPECT_EQ(surprising_connections(g, {}, 1).size(), 1u);
}

TEST(SurprisingConnections, FallsBackToBridgesWithoutCrossFileCandidates) {
  KnowledgeGraph g;
  g.add_node("a", node_attrs("A", "src/a.py"));
  g.add_node("b", node_attrs("B", "src/b.py"));
  g.add_node("c", node_attrs("C", "src/b.py"));
  // The one edge between two files has a structural relation and is dropped. What is left, b-c,
  // lies within src/b.py, so the cross-file search finds nothing and the community search takes
  // over.
  g.add_edge("a", "b", Json{{"relation", "imports"}});
  g.add_edge("b", "c", Json{{"relation", "calls"}, {"confidence", "INFERRED"}});
  Json result = surprising_connections(g, CommunityMap{{0, {"a", "b"}}, {1, {"c"}}});
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["note"], "Bridges community 0 \u2192 community 1");
}

// --- surprising connections: community bridges ---------------------------------------------------------

TEST(SurprisingConnections, CommunityBridgesByConfidenceOncePerPair) {
  KnowledgeGraph g;
  // The nodes share one source file, so there are no cross-file candidates and the edges are
  // judged as community bridges.
  for (const char* id : {"a", "b", "c", "d", "e"}) g.add_node(id, node_attrs(std::string(id) + "_fn", "src/m.py"));
  g.add_node("file", node_attrs("m.py", "src/m.py"));
  g.add_edge("a", "b", Json{{"relation", "calls"}});                                // 0-1 extracted
  g.add_edge("b", "c", Json{{"relation", "calls"}, {"confidence", "INFERRED"}});   // 1-2 inferred
  g.add_edge("a", "c", Json{{"relation", "uses"}, {"confidence", "AMBIGUOUS"}, {"_src", "c"}, {"_tgt", "a"}});  // 0-2
  g.add_edge("d", "b", Json{{"relation", "uses"}, {"confidence", "AMBIGUOUS"}});   // 0-1 ambiguous, beats a-b
  g.add_edge("a", "e", Json{{"relation", "calls"}});                                // same community
  g.add_edge("file", "c", Json{{"relation", "calls"}, {"confidence", "AMBIGUOUS"}});  // file node end
  g.add_edge("d", "c", Json{{"relation", "contains"}, {"confidence", "AMBIGUOUS"}});  // structural
  g.add_edge("e", "c", Json{{"relation", "calls"}, {"confidence", "guess"}});      // 0-2 again, unknown rank
  // a, d, e and the file node form community 0, while b and c are alone in theirs, so three pairs
  // of communities can be bridged.
  CommunityMap communities = {{0, {"a", "d", "e", "file"}}, {1, {"b"}}, {2, {"c"}}};

  Json result = surprising_connections(g, communities);
  // One record per pair of communities. The two ambiguous edges come first, a-c ahead of b-d
  // because the edges of a are walked first, and the inferred b-c follows. For pair 0-2 the edge
  // e-c loses to a-c, and for pair 0-1 the edge a-b loses to d-b.
  ASSERT_EQ(result.size(), 3u);
  // True direction c -> a; the note names the communities as the graph reports the ends.
  EXPECT_EQ(result[0].dump(),
            R"({"source":"c_fn","target":"a_fn","source_files":["src/m.py","src/m.py"],"confidence":"AMBIGUOUS",)"
            R"("relation":"uses","note":"Bridges community 0 → community 2"})");
  EXPECT_EQ(result[1]["source"], "b_fn");  // d-b walked as (b, d): b comes first in node order
  EXPECT_EQ(result[1]["note"], "Bridges community 1 \u2192 community 0");
  EXPECT_EQ(result[2]["confidence"], "INFERRED");
  EXPECT_EQ(result[2]["note"], "Bridges community 1 \u2192 community 2");
  // The limit counts bridges after one has been chosen for each pair, so two of the three remain.
  EXPECT_EQ(surprising_connections(g, communities, 2).size(), 2u);
}

TEST(SurprisingConnections, BetweennessBridgesWithoutCommunities) {
  // One file: a path a-b-c-d plus a pendant e on b.
  KnowledgeGraph g;
  // With one source file and no community map, edge betweenness is what ranks the edges. Adding
  // the nodes first fixes the walk order as a to e; left to the add_edge calls below, b would come
  // first and the tie at 0.4 would be settled differently.
  for (const char* id : {"a", "b", "c", "d", "e"}) g.add_node(id, node_attrs(std::string(id) + "_fn", "one.py"));
  g.add_edge("b", "a", Json{{"relation", "calls"}, {"confidence", "INFERRED"}});
  g.add_edge("b", "c", Json{{"relation", "calls"}});
  g.add_edge("c", "d", Json{{"relation", "calls"}});
  g.add_edge("e", "b", Json{{"relation", "calls"}});
  // The limit of 2 takes the clear winner and just one of the three tied edges, so the tie-break
  // shows in the result.
  Json result = surprising_connections(g, {}, 2);
  ASSERT_EQ(result.size(), 2u);
  // b-c separates {a, b, e} from {c, d}: 2 * 3 * 2 / (5 * 4) = 0.6.
  EXPECT_EQ(result[0]["note"], "Bridges graph structure (betweenness=0.600)");
  EXPECT_EQ(result[0]["source"], "b_fn");
  EXPECT_EQ(result[0]["target"], "c_fn");
  // a-b, c-d and b-e tie at 2 * 4 / 20 = 0.4; the graph's edge order decides:
  // a-b is walked first (as (a, b)), reported with its ends as walked.
  EXPECT_EQ(result[1].dump(),
            R"({"source":"a_fn","target":"b_fn","source_files":["one.py","one.py"],"confidence":"INFERRED",)"
            R"x("relation":"calls","note":"Bridges graph structure (betweenness=0.400)"})x");
}

TEST(SurprisingConnections, BetweennessBridgesHaveLimits) {
  // Two nodes and no edge: neither the cross-file search nor the betweenness step has anything to
  // report.
  KnowledgeGraph lonely;
  lonely.add_node("a", node_attrs("A", "x.py"));
  lonely.add_node("b", node_attrs("B", "x.py"));
  EXPECT_TRUE(surprising_connections(lonely).empty());

  KnowledgeGraph big;
  // 5001 nodes are over the size limit of the betweenness step, so the edge n0-n1 goes unreported
  // although it would be the only candidate.
  for (int i = 0; i < 5001; ++i) big.add_node("n" + std::to_string(i), node_attrs("N", "x.py"));
  big.add_edge("n0", "n1");
  EXPECT_TRUE(surprising_connections(big).empty());
  // n2 and n3 are in no community of the map passed below, so this edge is no bridge and the
  // single result is n0-n1.
  big.add_edge("n2", "n3");
  // With a community map the size limit does not apply.
  EXPECT_EQ(surprising_connections(big, CommunityMap{{0, {"n0"}}, {1, {"n1"}}}).size(), 1u);
}

}  // namespace
}  // namespace kelvora::graph
