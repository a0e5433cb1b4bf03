// The exporters through kelvora-call's adapters: arguments by name, results as
// returned (null for none), argument errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/call_adapter.hpp"
#include "common/fake_peer.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::calls {
namespace {

namespace fs = std::filesystem;

using kelvora::testing::call;

const Json GRAPH = support::parse_json(R"({
  "directed": false, "multigraph": false, "graph": {},
  "nodes": [{"id": "a", "label": "A", "file_type": "code"}, {"id": "b", "label": "B"}],
  "links": [{"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED"}]
})");

TEST(ExportCalls, EveryExporterByName) {
  testing::TempTree tree;
  const Json communities = {{"0", {"a"}}, {"1", {"b"}}};
  const Json labels = {{"0", "Zero"}, {"1", "One"}};
  // A null result says nothing about the file itself, so its content is checked in a separate
  // step.
  EXPECT_EQ(call("to_cypher", {{"G", GRAPH}, {"output_path", tree.path("g.cypher")}}), nullptr);
  // Node a's file_type code becomes the Cypher label Code.
  EXPECT_NE(support::read_file_bytes(tree.path("g.cypher")).find("MERGE (n:Code {id: 'a', label: 'A'});"),
            std::string::npos);
  EXPECT_EQ(call("to_graphml", {{"G", GRAPH}, {"communities", communities}, {"output_path", tree.path("g.graphml")}}),
            nullptr);
  EXPECT_TRUE(fs::exists(tree.path("g.graphml")));
  for (const char* name : {"to_html", "generate_html"}) {
    EXPECT_EQ(call(name, {{"G", GRAPH}, {"communities", communities}, {"community_labels", labels},
                          {"output_path", tree.path(std::string(name) + ".html")}}),
              true);
  }
  // The graph's two nodes exceed a node_limit of 1, so the result is false where the calls above
  // gave true.
  EXPECT_EQ(call("to_html", {{"G", GRAPH}, {"communities", {{"0", {"a", "b"}}}}, {"node_limit", 1},
                             {"output_path", tree.path("skip.html")}}),
            false);
  EXPECT_EQ(call("to_svg", {{"G", GRAPH}, {"communities", communities}, {"figsize", {4, 3}},
                            {"output_path", tree.path("g.svg")}}),
            nullptr);
  // This exporter returns a number rather than null or a flag. cohesion covers community 0 alone,
  // so community 1 has to work without a score.
  EXPECT_EQ(call("to_obsidian", {{"G", GRAPH}, {"communities", communities}, {"community_labels", labels},
                                 {"cohesion", {{"0", 1.0}}}, {"output_dir", tree.path("vault")}}),
            4);
  EXPECT_EQ(call("to_canvas", {{"G", GRAPH}, {"communities", communities}, {"node_filenames", {{"a", "A"}, {"b", "B"}}},
                               {"output_path", tree.path("g.canvas")}}),
            nullptr);
  const Json canvas = support::parse_json(support::read_file_bytes(tree.path("g.canvas")));
  // The node_filenames entry A for node a comes out with .md added.
  EXPECT_EQ(canvas["nodes"][1]["file"], "A.md");
}

TEST(ExportCalls, PushesReturnTheirCounts) {
  // A RESP peer that answers every command with an empty statistics list.
  testing::FakePeer peer([](int fd) {
    std::string seen;
    char c;
    // One byte at a time, so the reply goes out as soon as a command is complete; a larger
    // read_exact could wait for bytes the client sends only after its answer.
    while (testing::read_exact(fd, &c, 1)) {
      seen += c;
      // Each command ends with the bulk string "--compact".
      if (seen.size() >= 11 && seen.compare(seen.size() - 11, 11, "--compact\r\n") == 0) {
        // An array of one element, itself an empty array. The size test above keeps size() - 11
        // from wrapping; 11 is the nine characters of --compact plus CR and LF.
        testing::write_all(fd, "*1\r\n*0\r\n");
        seen.clear();
      }
    }
  });
  const Json result = call("push_to_falkordb", {{"G", GRAPH}, {"uri", "127.0.0.1:" + std::to_string(peer.port())}});
  // The reply carries no counts, so 2 and 1 can only come from the graph that was pushed.
  EXPECT_EQ(result, support::parse_json(R"({"nodes": 2, "edges": 1})"));
}

TEST(ExportCalls, ArgumentErrors) {
  // Each row fails a different check: output_path is absent, the key zero is not an integer, and
  // the value under 0 is a string instead of a list.
  const std::pair<Json, std::string> cases[] = {
      {{{"G", GRAPH}}, "missing argument 'output_path'"},
      {{{"G", GRAPH}, {"output_path", "x"}, {"communities", {{"zero", {"a"}}}}},
       "argument 'communities' must have integer keys"},
      {{{"G", GRAPH}, {"output_path", "x"}, {"communities", {{"0", "a"}}}}, "argument 'communities' must be a map of lists"},
  };
  for (const auto& [args, message] : cases) {
    try {
      call("to_graphml", args);
      ADD_FAILURE() << "no error for " << args.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace kelvora::calls
