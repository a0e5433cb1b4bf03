// The graph-library adapters of kelvora-call: argument names, defaults and result forms.
#include <gtest/gtest.h>

#include <string>

#include "common/call_adapter.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora {
namespace {

using kelvora::testing::call;

const Json CYCLE_GRAPH = {
    {"directed", true},
    {"nodes", Json::array({{{"id", "a"}, {"source_file", "a.py"}, {"file_type", "code"}},
                           {{"id", "b"}, {"source_file", "b.py"}, {"file_type", "code"}}})},
    {"links", Json::array({{{"source", "a"}, {"target", "b"}, {"relation", "imports_from"}, {"source_file", "a.py"}},
                           {{"source", "b"}, {"target", "a"}, {"relation", "imports_from"}, {"source_file", "b.py"}}})}};

TEST(GraphCalls, AdaptersByName) {
  struct Case {
    const char* name;
    Json args;
    Json expected;
  };
  const Json two = {{"nodes", Json::array({{{"id", "x"}}, {{"id", "y"}}})}, {"links", Json::array({{{"source", "x"}, {"target", "y"}}})}};
  // Both paths share the folder name app, so the tags take in the parent: w_app and v_app. For
  // equal node ids the later attributes win, v 2 here. Merging q into p turns the edge from q to p
  // into a self-loop, which is dropped, and the hyperedge over p and q shrinks to the single
  // member p.
  const Case cases[] = {
      {"distinct_repo_tags", {{"paths", {"/w/app/o/g.json", "/v/app/o/g.json"}}}, {"w_app", "v_app"}},
      {"dedupe_nodes", {{"nodes", Json::array({{{"id", 1}, {"v", 1}}, {{"id", 1}, {"v", 2}}})}},
       Json::array({{{"id", 1}, {"v", 2}}})},
      {"dedupe_edges", {{"edges", Json::array({{{"source", "a"}, {"target", "b"}}, {{"source", "a"}, {"target", "b"}}})}},
       Json::array({{{"source", "a"}, {"target", "b"}}})},
      {"find_import_cycles", {{"G", CYCLE_GRAPH}, {"top_n", 5}},
       Json::array({{{"cycle", {"a.py", "b.py"}}, {"length", 2}, {"why", "circular dependency"}}})},
      {"prune_repo_from_graph",
       {{"G", {{"nodes", Json::array({{{"id", "a::x"}, {"repo", "a"}}, {{"id", "y"}}})}, {"links", Json::array()}}},
        {"tag", "a"}},
       1},
      {"graph_diff", {{"G_old", two}, {"G_new", two}}, nullptr},
      {"deduplicate_entities",
       {{"nodes", Json::array({{{"id", "p"}, {"label", "Payment Gateway"}, {"source_file", "a.md"}, {"file_type", "concept"}},
                               {{"id", "q"}, {"label", "Payment Gateway"}, {"source_file", "b.md"}, {"file_type", "concept"}}})},
        {"edges", Json::array({{{"source", "q"}, {"target", "p"}}})},
        {"hyperedges", Json::array({{{"id", "h"}, {"nodes", {"p", "q"}}}})}},
       {{"nodes", Json::array({{{"id", "p"}, {"label", "Payment Gateway"}, {"source_file", "a.md"}, {"file_type", "concept"}}})},
        {"edges", Json::array()},
        {"hyperedges", Json::array({{{"id", "h"}, {"nodes", {"p"}}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = call(c.name, c.args);
    // For graph_diff only the summary is compared; the null in its row is not used.
    if (std::string_view(c.name) == "graph_diff") {
      EXPECT_EQ(result["summary"], "no changes");
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
  // Community maps come keyed by decimal ids; graphs come back as node-link data.
  const Json scores = call("score_all", {{"G", two}, {"communities", {{"0", {"x", "y"}}}}});
  // Two nodes allow one undirected edge and it is present; the community scores 1.0 under its
  // decimal key.
  EXPECT_EQ(scores, (Json{{"0", 1.0}}));
  const Json prefixed = call("prefix_graph_for_global", {{"G", two}, {"tag", "api"}});
  EXPECT_EQ(prefixed["nodes"][0]["id"], "api::x");
  // The stored link ends must be renamed along with the ids, or the link would point at ids that
  // no longer exist.
  EXPECT_EQ(prefixed["links"][0]["_src"], "api::x");
  // Argument faults surface as ValueError: a community key that is not an integer, a missing tag,
  // and a context node that is a number.
  EXPECT_THROW(call("suggest_questions", {{"G", two}, {"communities", {{"zero", {"x"}}}}}), ValueError);
  EXPECT_THROW(call("prune_repo_from_graph", {{"G", two}}), ValueError);
  EXPECT_THROW(call("extract", {{"paths", Json::array()}, {"resolution_context_nodes", Json::array({1})}}), ValueError);
}

TEST(GraphCalls, ReportIsBareTextAndErrorsExitOne) {
  testing::TempTree tree;
  // The report's title takes its project name from the last part of root, so /x/proj gives proj.
  const std::string args = tree.write(
      "args.json", Json{{"G", CYCLE_GRAPH}, {"detection_result", {{"warning", "small"}}}, {"root", "/x/proj"}}.dump());
  support::ProcessOptions opts;
  opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", "generate", args};
  const support::ProcessResult r = support::run_process(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // rfind with position 0 can match only at the start, so it acts as a prefix test. What follows
  // the parenthesis is left open.
  EXPECT_EQ(r.out.rfind("# Graph Report - proj  (", 0), 0u);
  // The cycle is shown closed: its first file is repeated at the end, though it is counted as two
  // files.
  EXPECT_NE(r.out.find("- 2-file cycle: `a.py -> b.py -> a.py`"), std::string::npos) << r.out;
  // Unlike a JSON result, the report text gets no newline added.
  EXPECT_NE(r.out.back(), '\n');

  // Nodes a and b belong to repos x and y, which deduplicate_entities refuses; the process then
  // ends with status 1, not the usage status 2.
  const std::string repos = tree.write(
      "repos.json", Json{{"nodes", Json::array({{{"id", "a"}, {"repo", "x"}}, {{"id", "b"}, {"repo", "y"}}})}}.dump());
  opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", "deduplicate_entities", repos};
  const support::ProcessResult failed = support::run_process(opts);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err.rfind("kelvora-call: error: deduplicate_entities: nodes span multiple repos ['x', 'y'].", 0), 0u)
      << failed.err;
}

}  // namespace
}  // namespace kelvora
