// The Markdown report as golden text at a fixed date, and its helpers.
#include <gtest/gtest.h>

#include <string>

#include "common/temp_tree.hpp"
#include "kelvora/graph/report.hpp"
#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kelvora::graph {
namespace {

ReportOptions fixed_day() {
  ReportOptions options;
  // The date in the title comes from this callback; pinning it keeps the expected text the same on
  // every day the tests run.
  options.today = [] { return std::string("2026-01-02"); };
  return options;
}

TEST(Report, GoldenDocument) {
  KnowledgeGraph G;
  auto code = [](const char* label) { return Json{{"label", label}, {"source_file", "a.py"}, {"file_type", "code"}}; };
  G.add_node("a_py", code("a.py"));
  G.add_node("f1", code("run"));
  G.add_node("f2", code("stop"));
  G.add_node("f3", code("go"));
  // The concept has no edges and no source file. It counts towards the total of nodes with at most
  // one connection but is not listed by name as isolated.
  G.add_node("c1", {{"label", "Idea"}, {"file_type", "concept"}});
  // An edge without a confidence counts as EXTRACTED. Together with the self-import below that
  // makes 2 of 4 edges, the 50% in the summary.
  G.add_edge("a_py", "f1", {{"relation", "contains"}});
  G.add_edge("f1", "f2", {{"relation", "calls"}, {"confidence", "INFERRED"}, {"confidence_score", 0.8}});
  G.add_edge("f2", "f3", {{"relation", "calls"}, {"confidence", "AMBIGUOUS"}, {"source_file", "a.py"}});
  // The self-arc supplies the one-file import cycle.
  G.add_edge("a_py", "a_py", {{"relation", "imports_from"}, {"source_file", "a.py"}});
  // Hyperedges live in the graph's attributes, not among its edges, so the edge count stays at 4.
  // Their members are printed by id, and the missing confidence shows as INFERRED.
  G.graph_attrs()["hyperedges"] = Json::array({{{"id", "h1"}, {"label", "Flow"}, {"nodes", {"f1", "f2"}}, {"confidence_score", 0.9}}});
  // Community 1 has a single member and is omitted as thin, yet it still gets a line among the
  // hubs. Community 0 has four members but lists three, because the file node a_py is left out.
  const CommunityMap communities = {{0, {"a_py", "f1", "f2", "f3"}}, {1, {"c1"}}};
  ReportOptions options = fixed_day();
  options.built_at_commit = "0123456789abcdef";
  // Only the preferred entry is expected in the lessons section; the tentative f2 leaves no line.
  // The stale flag adds the "code changed" remark.
  options.learning = Json{{"overlay",
                           {{"f1", {{"status", "preferred"}, {"uses", 3}, {"score", 0.5}, {"label", "run"}, {"stale", true}}},
                            {"f2", {{"status", "tentative"}}}}},
                          {"dead_ends", Json::array({{{"question", "Why?"}, {"nodes", {"f2", "f3"}}}})}};
  // The second entry has a null question and must vanish from the list, along with its reason.
  options.suggested_questions = Json::array({{{"type", "x"}, {"question", "Q1?"}, {"why", "because"}},
                                             {{"type", "y"}, {"question", nullptr}, {"why", "skipped"}}});
  // God nodes and surprises are printed as handed in, not worked out from the graph: the surprise
  // below links run to Idea although no such edge exists.
  const Json gods = Json::array({{{"id", "f1"}, {"label", "run"}, {"degree", 2}}});
  // When both are present, note is printed and why is not.
  const Json surprises = Json::array({{{"source", "run"},
                                       {"target", "Idea"},
                                       {"relation", "uses"},
                                       {"confidence", "INFERRED"},
                                       {"confidence_score", 0.75},
                                       {"source_files", {"a.py", "b.md"}},
                                       {"note", "cross"},
                                       {"why", "not shown"}}});
  // The token counts lack an output value, which prints as 0, and only the last component of the
  // root path reaches the title.
  const std::string report =
      generate(G, communities, {{0, 0.5}}, {{0, "Core"}}, gods, surprises,
               Json{{"total_files", 12}, {"total_words", 1234567}}, Json{{"input", 1500}}, "/home/u/proj", options);
  // Comparing the whole text pins section order, blank lines and the missing newline at the end.
  // In the gaps section, go has one edge and c1 none, hence one symbol listed but 2 nodes in
  // total.
  EXPECT_EQ(report,
            "# Graph Report - proj  (2026-01-02)\n"
            "\n"
            "## Corpus Check\n"
            "- 12 files \u00b7 ~1,234,567 words\n"
            "- Verdict: corpus is large enough that graph structure adds value.\n"
            "\n"
            "## Summary\n"
            "- 5 nodes \u00b7 4 edges \u00b7 2 communities (1 shown, 1 thin omitted)\n"
            "- Extraction: 50% EXTRACTED \u00b7 25% INFERRED \u00b7 25% AMBIGUOUS \u00b7 INFERRED: 1 edges (avg "
            "confidence: 0.8)\n"
            "- Token cost: 1,500 input \u00b7 0 output\n"
            "\n"
            "## Graph Freshness\n"
            "- Built from commit: `01234567`\n"
            "- Run `git rev-parse HEAD` and compare to check if the graph is stale.\n"
            "- Run `kelvora update .` after code changes (no API cost).\n"
            "\n"
            "## Community Hubs (Navigation)\n"
            "- Core\n"
            "- Community 1\n"
            "\n"
            "## God Nodes (most connected - your core abstractions)\n"
            "1. `run` - 2 edges\n"
            "\n"
            "## Surprising Connections (you probably didn't know these)\n"
            "- `run` --uses--> `Idea`  [INFERRED 0.75]\n"
            "  a.py \u2192 b.md  _cross_\n"
            "\n"
            "## Import Cycles\n"
            "- 1-file cycle: `a.py -> a.py`\n"
            "\n"
            "## Hyperedges (group relationships)\n"
            "- **Flow** \u2014 f1, f2 [INFERRED 0.90]\n"
            "\n"
            "## Communities (2 total, 1 thin omitted)\n"
            "\n"
            "### Community 0 - \"Core\"\n"
            "Cohesion: 0.50\n"
            "Nodes (3): run, stop, go\n"
            "\n"
            "## Ambiguous Edges - Review These\n"
            "- `stop` \u2192 `go`  [AMBIGUOUS]\n"
            "  a.py \u00b7 relation: calls\n"
            "\n"
            "## Knowledge Gaps\n"
            "- **1 isolated node(s):** `go`\n"
            "  These have \u22641 connection - possible missing edges or undocumented components. (Counts symbols only; "
            "2 node(s) total have \u22641 connection when file, concept and rationale nodes are included.)\n"
            "- **1 thin communities (<3 nodes) omitted from report** \u2014 run `kelvora query` to explore isolated "
            "nodes.\n"
            "- **High ambiguity: 25% of edges are AMBIGUOUS.** Review the Ambiguous Edges section above.\n"
            "\n"
            "## Work-memory lessons\n"
            "\n"
            "**Preferred sources** \u2014 corroborated by past sessions; start here.\n"
            "- `run` (3\u00d7 useful, score=0.5) _(code changed \u2014 re-verify)_\n"
            "\n"
            "**Known dead ends** \u2014 questions that led nowhere; don't re-derive.\n"
            "- \"Why?\" -> `f2`, `f3`\n"
            "\n"
            "## Suggested Questions\n"
            "_Questions this graph is uniquely positioned to answer:_\n"
            "\n"
            "- **Q1?**\n"
            "  _because_");
}

TEST(Report, SmallGraphsAndWarnings) {
  KnowledgeGraph G;
  G.add_node("x", {{"label", "X"}, {"source_file", "docs/x"}});
  ReportOptions options = fixed_day();
  // A lone no_signal entry is the exception to dropping null questions: its reason is printed as
  // the section's only line.
  options.suggested_questions = Json::array({{{"type", "no_signal"}, {"question", nullptr}, {"why", "Nothing."}}});
  // The warning takes the place of the file and word counts. With no edges the shares must come
  // out as 0% instead of dividing by zero. Sections such as import cycles and hyperedges disappear
  // when empty, while god nodes, surprises and communities keep their headings.
  EXPECT_EQ(generate(G, {}, {}, {}, Json::array(), Json::array(), Json{{"warning", "Too small."}}, Json::object(), "proj",
                     options),
            "# Graph Report - proj  (2026-01-02)\n\n## Corpus Check\n- Too small.\n\n## Summary\n"
            "- 1 nodes \u00b7 0 edges \u00b7 0 communities\n"
            "- Extraction: 0% EXTRACTED \u00b7 0% INFERRED \u00b7 0% AMBIGUOUS\n- Token cost: 0 input \u00b7 0 output\n\n"
            "## God Nodes (most connected - your core abstractions)\n\n"
            "## Surprising Connections (you probably didn't know these)\n"
            "- None detected - all connections are within the same source files.\n\n"
            "## Communities (0 total, 0 thin omitted)\n\n## Suggested Questions\n_Nothing._");

  // One edge in eight AMBIGUOUS is 12% (half to even); three edges with one INFERRED 67/33.
  KnowledgeGraph E;
  // The other seven edges make 87.5%, which rounds to the even 88, so the shares add up to 100.
  // Rounding halves up would give 88 and 13.
  for (int i = 0; i < 8; ++i) {
    E.add_edge("u" + std::to_string(i), "v" + std::to_string(i),
               i == 0 ? Json{{"confidence", "AMBIGUOUS"}} : Json::object());
  }
  const std::string text = generate(E, {}, {}, {}, Json::array(), Json::array(), Json{{"warning", "w"}}, Json::object(),
                                    "p", fixed_day());
  EXPECT_NE(text.find("- Extraction: 88% EXTRACTED \u00b7 0% INFERRED \u00b7 12% AMBIGUOUS\n"), std::string::npos);
}

TEST(Report, Helpers) {
  // Both kinds of slash separate components whatever the host system, and a trailing one is
  // ignored.
  const std::pair<const char*, const char*> roots[] = {
      {"/home/u/proj", "proj"}, {"proj", "proj"}, {"./proj", "proj"}, {"C:\\w\\proj\\", "proj"}, {"/home/u/proj/", "proj"}};
  for (const auto& [root, label] : roots) EXPECT_EQ(detail::portable_root_label(root), label) << root;
  // A bare dot names no folder, so the label comes from the current directory; the expected value
  // is computed because it depends on where the tests run.
  EXPECT_EQ(detail::portable_root_label("."), support::path_name(support::current_dir()));

  // Punctuation is removed without leaving a gap, while a line break becomes one space, with \r\n
  // counting as a single break. Only one .md suffix is stripped, in either case, and a name with
  // nothing left becomes "unnamed".
  const std::pair<const char*, const char*> names[] = {
      {"Auth: core/#1", "Auth core1"}, {"a\r\nb\rc\nd", "a b c d"}, {"Notes.MD", "Notes"}, {" [*] ", "unnamed"},
      {"x.md.md", "x.md"}};
  for (const auto& [name, safe] : names) EXPECT_EQ(detail::safe_community_name(name), safe) << name;

  KnowledgeGraph G;
  G.add_node("n", {{"label", "N"}, {"source_file", "docs/x"}});
  ReportOptions options = fixed_day();
  options.obsidian = true;
  const std::string text = generate(G, {{0, {"n"}}}, {}, {{0, "Auth: core/#1"}}, Json::array(), Json::array(),
                                    Json{{"warning", "w"}}, Json::object(), "p", options);
  // The link target uses the cleaned name and the text after the bar keeps the original. The
  // community has one member, so even a thin one is linked.
  EXPECT_NE(text.find("\n- [[_COMMUNITY_Auth core1|Auth: core/#1]]\n"), std::string::npos) << text;
  // 999 and 1000 sit on either side of the first separator.
  EXPECT_EQ(detail::grouped(999), "999");
  EXPECT_EQ(detail::grouped(1000), "1,000");
}

TEST(Report, LearningInputThroughTheService) {
  testing::TempTree tree;
  tree.mkdir("out/memory");
  const std::string graph_path = tree.path("out/graph.json");
  EXPECT_FALSE(load_learning_for_report(graph_path));  // nothing installed
  SemanticService s;
  // These lambdas hold references to the tree and the path, so they must not stay installed after
  // the test returns.
  s.load_learning_overlay = [&](const std::string& path) {
    EXPECT_EQ(path, graph_path);
    return Json::object();
  };
  // The memory folder is derived from the graph's path, as its sibling in the same directory.
  s.load_memory_docs = [&](const std::string& folder) {
    EXPECT_EQ(folder, tree.path("out/memory"));
    return Json::array({{{"q", 1}}});
  };
  s.aggregate_lessons = [](const Json&) { return Json{{"dead_ends", Json::array({{{"question", "Q"}}})}}; };
  set_semantic_service(s);
  // The result joins two sources: the overlay from its own hook and the dead ends from the
  // aggregated lessons.
  EXPECT_EQ(load_learning_for_report(graph_path),
            (Json{{"overlay", Json::object()}, {"dead_ends", Json::array({{{"question", "Q"}}})}}));
  // The explicit return type is needed because a body that only throws would be deduced as void,
  // which cannot serve as a hook yielding Json.
  s.aggregate_lessons = [](const Json&) -> Json { throw std::runtime_error("broken"); };
  set_semantic_service(s);
  // An exception in a hook does not escape; it ends as no learning data, just as when nothing is
  // installed.
  EXPECT_FALSE(load_learning_for_report(graph_path));
  // The service outlives a single test, so it is cleared for those that follow. The checks above
  // are EXPECTs, so a failed one still reaches this line.
  reset_semantic_service();
}

}  // namespace
}  // namespace kelvora::graph
