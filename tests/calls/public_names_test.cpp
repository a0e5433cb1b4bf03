// The package's public names: the map, the lookup's adapters and errors, and the
// facade names against the modules' own functions and kelvora-call's output.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/temp_tree.hpp"
#include "kelvora/foundation/public_names.hpp"
#include "kelvora/kelvora.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora {
namespace {

TEST(PublicNames, MapLookupAndErrors) {
  struct Case {
    std::string name;
    std::optional<std::string> module;  // the map's module; absent: not in the map
    std::optional<ErrorKind> kind;      // absent: the lookup gives the adapter
    std::string message;
  };
  // to_wiki is in the map but its lookup fails, so the map and the lookup are checked separately.
  // The last rows are outside the map: an unknown name, an empty one, a wrong capital, a name with
  // an apostrophe, which switches the message to double quotes, and detect.
  const Case cases[] = {
      {"build_from_json", "build", {}, ""},
      {"cluster", "cluster", {}, ""},
      {"cohesion_score", "cluster", {}, ""},
      {"collect_files", "extract", {}, ""},
      {"extract", "extract", {}, ""},
      {"generate", "report", {}, ""},
      {"god_nodes", "analyze", {}, ""},
      {"reflect", "reflect", {}, ""},
      {"save_query_result", "ingest", {}, ""},
      {"score_all", "cluster", {}, ""},
      {"suggest_questions", "analyze", {}, ""},
      {"surprising_connections", "analyze", {}, ""},
      {"to_canvas", "export", {}, ""},
      {"to_html", "export", {}, ""},
      {"to_json", "export", {}, ""},
      {"to_svg", "export", {}, ""},
      {"to_wiki", "wiki", ErrorKind::ModuleNotFound, "No module named 'kelvora.wiki'"},
      {"foo", {}, ErrorKind::Attribute, "module 'kelvora' has no attribute 'foo'"},
      {"", {}, ErrorKind::Attribute, "module 'kelvora' has no attribute ''"},
      {"Cluster", {}, ErrorKind::Attribute, "module 'kelvora' has no attribute 'Cluster'"},
      {"it's", {}, ErrorKind::Attribute, "module 'kelvora' has no attribute \"it's\""},
      {"detect", {}, ErrorKind::Attribute, "module 'kelvora' has no attribute 'detect'"},
  };
  std::size_t mapped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const foundation::PublicName* entry = foundation::find_public_name(c.name);
    // Fatal on purpose: past this point entry and c.module are both set or both absent, which
    // makes reading *c.module below legal.
    ASSERT_EQ(entry != nullptr, c.module.has_value());
    if (entry) {
      ++mapped;
      EXPECT_EQ(entry->module, *c.module);
    }
    if (!c.kind) {
      const calls::CallEntry& first = public_function(c.name);
      // Addresses are compared, so two lookups and find_call must all give the same entry, not
      // equal copies.
      EXPECT_EQ(&first, &public_function(c.name));
      EXPECT_EQ(&first, calls::find_call(c.name));
      continue;
    }
    try {
      public_function(c.name);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), *c.kind);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
  // A name added to the map without a row here makes the counts differ. The 17 rows with a module
  // include to_wiki.
  EXPECT_EQ(mapped, foundation::public_names().size());
  EXPECT_EQ(mapped, 17u);
}

// Two triangles joined by one edge: two communities, a bridge to ask about.
Json fixture_record() {
  Json nodes = Json::array();
  for (const char* id : {"a1", "a2", "a3", "b1", "b2", "b3"}) {
    // The first letter of the id picks the file, so a1 to a3 lie in a.py and b1 to b3 in b.py.
    const std::string file = std::string(1, id[0]) + ".py";
    nodes.push_back({{"id", id}, {"label", std::string(id) + "()"}, {"file_type", "code"}, {"source_file", file}});
  }
  Json edges = Json::array();
  const std::pair<const char*, const char*> pairs[] = {{"a1", "a2"}, {"a2", "a3"}, {"a1", "a3"}, {"b1", "b2"},
                                                       {"b2", "b3"}, {"b1", "b3"}, {"a3", "b1"}};
  for (const auto& [s, t] : pairs) {
    // An edge takes its source's file, so the joining edge from a3 to b1 is recorded under a.py.
    edges.push_back({{"source", s}, {"target", t}, {"relation", "calls"}, {"confidence", "EXTRACTED"},
                     {"source_file", std::string(1, s[0]) + ".py"}});
  }
  return {{"nodes", nodes}, {"edges", edges}};
}

// Writes args to a file named after the function, runs kelvora-call on it and parses what it
// prints. The exit code uses EXPECT because a fatal ASSERT needs a function that returns void;
// after a failure the output is still parsed.
Json run_call_program(const testing::TempTree& tree, const std::string& function, const Json& args) {
  const std::string file = tree.write(function + "-args.json", args.dump());
  support::ProcessOptions opts;
  opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", function, file};
  opts.timeout_seconds = 60;
  const support::ProcessResult r = support::run_process(opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return support::parse_json(r.out);
}

TEST(PublicNames, FacadeAndLookupMatchTheModulesAndTheCallProgram) {
  testing::TempTree tree;
  graph::KnowledgeGraph G = kelvora::build_from_json(fixture_record());
  const graph::CommunityMap communities = kelvora::cluster(G);
  // A second clustering of the same graph must give the same map, ids included, or the comparisons
  // below would have no fixed reference.
  EXPECT_EQ(communities, graph::cluster(G));
  // Fatal, since the labels and questions below assume communities 0 and 1.
  ASSERT_EQ(communities.size(), 2u);
  const graph::CommunityLabels labels = {{0, "Left"}, {1, "Right"}};
  EXPECT_EQ(kelvora::suggest_questions(G, communities, labels), graph::suggest_questions(G, communities, labels));

  graph::ToJsonOptions options;
  options.built_at_commit = "";
  // Each writer gets its own copy, so nothing one call does to the graph can affect the other's
  // file.
  graph::KnowledgeGraph G_facade = G;
  graph::KnowledgeGraph G_direct = G;
  ASSERT_TRUE(kelvora::to_json(G_facade, communities, tree.path("facade.json"), options));
  ASSERT_TRUE(graph::to_json(G_direct, communities, tree.path("direct.json"), options));
  EXPECT_EQ(tree.read("facade.json"), tree.read("direct.json"));

  const Json graph_data = calls::graph_result(G);
  const Json community_data = calls::community_map_result(communities);
  const Json cluster_args = {{"G", graph_data}};
  // The graph arrives here as node-link data instead of an object, first in process through the
  // lookup, then through a child process; both must agree with the direct call.
  EXPECT_EQ(public_function("cluster").fn(cluster_args).value, community_data);
  EXPECT_EQ(run_call_program(tree, "cluster", cluster_args), community_data);

  const Json question_args = {{"G", graph_data}, {"communities", community_data},
                              {"community_labels", {{"0", "Left"}, {"1", "Right"}}}};
  const Json questions = graph::suggest_questions(G, communities, labels);
  EXPECT_EQ(public_function("suggest_questions").fn(question_args).value, questions);
  EXPECT_EQ(run_call_program(tree, "suggest_questions", question_args), questions);

  // The same arguments go once through the lookup and once through the program. built_at_commit
  // matches the options used for direct.json, so the files can be compared byte for byte.
  for (const char* out : {"lookup.json", "program.json"}) {
    const Json args = {{"G", graph_data}, {"communities", community_data}, {"output_path", tree.path(out)},
                       {"built_at_commit", ""}};
    const Json written = std::string_view(out) == "lookup.json" ? public_function("to_json").fn(args).value
                                                                : run_call_program(tree, "to_json", args);
    EXPECT_EQ(written, true);
    EXPECT_EQ(tree.read(out), tree.read("direct.json")) << out;
  }
}

}  // namespace
}  // namespace kelvora
