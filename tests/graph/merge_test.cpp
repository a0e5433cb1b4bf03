// Incremental and multi-repository merges on temporary trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/graph/merge.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {
namespace {

// Two nodes with different ids share a label only where a test sets one by hand, so folding by
// label stays out of the tests that do not ask for it. The `_origin` value puts the node in the
// syntax tier.
Json ast(const std::string& id, const std::string& source) {
  return {{"id", id}, {"label", id}, {"source_file", source}, {"file_type", "code"}, {"_origin", "ast"}};
}
// The semantic counterpart of ast(). When a file is re-extracted, build_merge replaces its stored
// nodes tier by tier, so a fresh node from here displaces stored semantic nodes of that file and
// leaves its syntax nodes in place.
Json sem(const std::string& id, const std::string& source) {
  return {{"id", id}, {"label", id}, {"source_file", source}, {"file_type", "concept"}, {"_origin", "semantic"}};
}
// `source` is the file the link was recorded from, which need not be the file of either end.
// PruneCases relies on that difference.
Json link(const std::string& s, const std::string& t, const std::string& source, const char* origin = "ast") {
  return {{"source", s}, {"target", t}, {"relation", "calls"}, {"source_file", source}, {"_origin", origin}};
}

std::vector<std::string> node_ids_of(const KnowledgeGraph& G) { return G.node_ids(); }

class MergeTest : public ::testing::Test {
 protected:
  // Lines reach `err` in the order they are emitted, and the tests compare the whole vector, so
  // one extra message or a changed order fails them. The lambda holds `this`, which is why
  // TearDown has to reset the sink before the fixture is destroyed.
  void SetUp() override {
    // rfind with position 0 can match only at the start of the line, so a line that has the same
    // words further in is still collected.
    support::set_line_sink([this](support::Channel ch, std::string_view line) {
      // Assembly's own schema summary is not what these tests look at.
      if (ch == support::Channel::Stderr && line.rfind("[kelvora] Extraction warning", 0) != 0) err.emplace_back(line);
    });
  }
  void TearDown() override { support::reset_line_sink(); }
  // Each call writes the same path, so a second store() in a test replaces the graph that
  // options.graph_path already names. The kelvora-out folder gives build_merge a root to infer;
  // PruneRootIsDerivedFromAbsoluteEntries writes elsewhere to do without one.
  std::string store(const Json& nodes, const Json& links, bool directed = false) {
    return tree.write("kelvora-out/graph.json",
                      Json{{"directed", directed}, {"nodes", nodes}, {"links", links}}.dump());
  }
  testing::TempTree tree;
  std::vector<std::string> err;
};

TEST_F(MergeTest, TiersAreReplacedSeparately) {
  // Three stored nodes cover the three outcomes. a_idea shares both file and tier with the fresh
  // node and is replaced, a_go shares only the file, and n_idea shares only the tier.
  const std::string path = store(Json::array({ast("a_go", "a.go"), sem("a_idea", "a.go"), sem("n_idea", "notes.md")}),
                                 Json::array());
  MergeOptions options;
  options.graph_path = path;
  // build_merge takes a list of extractions, each with its own `nodes`. An empty list, as other
  // tests pass, means that nothing was re-extracted.
  const Json fresh = Json::array({Json{{"nodes", Json::array({sem("a_new", "a.go")})}}});
  const KnowledgeGraph G = build_merge(fresh, options);
  // Stored survivors come first in their stored order, and the fresh nodes follow.
  EXPECT_EQ(node_ids_of(G), (std::vector<std::string>{"a_go", "n_idea", "a_new"}));
  EXPECT_EQ(err, std::vector<std::string>{"[kelvora] Replaced 1 node(s) from re-extracted source file(s)."});
}

TEST_F(MergeTest, SemanticShrinkAndStoredHyperedges) {
  // notes.md goes from three semantic nodes to one, while other.md is not re-extracted. Of the
  // hyperedges, h_keep stays because its file is untouched, h_sem goes with the old contents of
  // notes.md although its member nodes both survive, and h_new exists on both sides so that the
  // choice between them shows.
  const std::string path = tree.write(
      "kelvora-out/graph.json",
      Json{{"nodes", Json::array({sem("n1", "notes.md"), sem("n2", "notes.md"), sem("n3", "notes.md"), sem("o1", "other.md"),
                                  sem("o2", "other.md")})},
           {"links", Json::array()},
           {"hyperedges", Json::array({{{"id", "h_keep"}, {"nodes", {"o1", "o2"}}, {"source_file", "other.md"}},
                                       {{"id", "h_new"}, {"nodes", {"o1", "o2"}}, {"source_file", "other.md"}},
                                       {{"id", "h_sem"}, {"nodes", {"o1", "o2"}}, {"source_file", "notes.md"}}})}}
          .dump());
  MergeOptions options;
  options.graph_path = path;
  const Json fresh = Json::array({Json{{"nodes", Json::array({sem("n1", "notes.md")})},
                                       {"hyperedges", Json::array({{{"id", "h_new"}, {"nodes", {"o1", "n1"}}}})}}});
  const KnowledgeGraph G = build_merge(fresh, options);
  // The pair is the stored count, then the fresh count. other.md has no entry because it was not
  // part of this run.
  EXPECT_EQ(G.graph_attrs()["_unverified_semantic_shrink"], (Json{{"notes.md", {3, 1}}}));
  std::vector<std::string> hyperedge_ids;
  for (const Json& he : G.graph_attrs()["hyperedges"]) hyperedge_ids.push_back(he["id"].get<std::string>());
  EXPECT_EQ(hyperedge_ids, (std::vector<std::string>{"h_keep", "h_new"}));
  EXPECT_EQ(G.graph_attrs()["hyperedges"][1]["nodes"], (Json::array({"o1", "n1"})));  // the fresh one
}

TEST_F(MergeTest, PruneCases) {
  struct Case {
    const char* name;
    std::vector<std::string> prune;  // "@" stands for the tree's root
    Json fresh;
    std::vector<std::string> kept;
    std::vector<std::string> err;
  };
  // Pruning x.go removes x_go, x_f and the stub, hence 3 nodes. Two of the three stored links lose
  // an end with them, so the 1 edge reported is y_go-y2, whose ends both stay. In the
  // re-extraction case the stored x_go and x_f count as replaced, the stub stays, and the fresh
  // x_go lands at the end of the order; the prune entry then finds nothing left to remove.
  const Case cases[] = {
      {"prune a file with its orphaned stub; an isolated sourceless node stays",
       {"x.go"}, Json::array(),
       {"y_go", "y2", "lonely"},
       {"[kelvora] Pruned 3 node(s) from 1 deleted or excluded source file(s).",
        "[kelvora] Pruned 1 edge(s) from deleted or excluded source file(s)."}},
      {"an absolute entry under the root", {"@/x.go"}, Json::array(), {"y_go", "y2", "lonely"},
       {"[kelvora] Pruned 3 node(s) from 1 deleted or excluded source file(s).",
        "[kelvora] Pruned 1 edge(s) from deleted or excluded source file(s)."}},
      {"listed and re-extracted: replaced, not removed", {"x.go"},
       Json::array({Json{{"nodes", Json::array({ast("x_go", "x.go")})}}}),
       {"stub", "y_go", "y2", "lonely", "x_go"},
       {"[kelvora] Replaced 2 node(s) from re-extracted source file(s).",
        "[kelvora] 1 source file(s) deleted or excluded since last run \u2014 no matching nodes or edges in graph, "
        "already clean."}},
      {"an entry that matches nothing", {"gone.go"}, Json::array(), {"x_go", "x_f", "stub", "y_go", "y2", "lonely"},
       {"[kelvora] WARNING: 1 prune source(s) matched no nodes or edges \u2014 nothing was removed. Prune entry "
        "'gone.go' does not correspond to any stored source_file (e.g. 'x.go'). If these files should have been "
        "pruned, pass root= to build_merge so absolute paths relativize to the graph's source_file keys. (#2446)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so without this the lines of earlier cases would
    // still be in `err` at the comparison.
    err.clear();
    // stub and lonely are built alike, both without a source_file. Only the link from x_f to stub
    // sets them apart: stub is orphaned when x_f goes, while lonely had no link to lose.
    Json stub = {{"id", "stub"}, {"label", "stub"}, {"_origin", "ast"}};
    Json lonely = {{"id", "lonely"}, {"label", "lonely"}, {"_origin", "ast"}};
    // x.go's stub goes with it; the y_go-y2 edge was recorded from x.go.
    const std::string path =
        store(Json::array({ast("x_go", "x.go"), ast("x_f", "x.go"), stub, ast("y_go", "y.go"), ast("y2", "y.go"), lonely}),
              Json::array({link("x_f", "stub", "x.go"), link("y_go", "x_go", "y.go"), link("y_go", "y2", "x.go")}));
    MergeOptions options;
    options.graph_path = path;
    // Deduplication off keeps the loss guard active, so these cases also show that replaced and
    // pruned nodes do not count as unexplained losses.
    options.dedup = false;
    // The optional has to hold a list before the loop can push into it through `->`.
    options.prune_sources = std::vector<std::string>{};
    // The root is known only at run time, so "@/x.go" becomes the root followed by "/x.go".
    // Entries without the mark are passed on as relative paths.
    for (std::string p : c.prune) options.prune_sources->push_back(p[0] == '@' ? tree.root() + p.substr(1) : p);
    const KnowledgeGraph G = build_merge(c.fresh, options);
    EXPECT_EQ(node_ids_of(G), c.kept);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(MergeTest, PruneRootIsDerivedFromAbsoluteEntries) {
  // A graph file outside any output folder: no root to infer.
  const std::string path =
      tree.write("store/g.json", Json{{"nodes", Json::array({ast("src_x", "src/x.go"), ast("src_y", "src/y.go")})},
                                      {"links", Json::array()}}
                                     .dump());
  MergeOptions options;
  options.graph_path = path;
  options.prune_sources = std::vector<std::string>{"/home/u/repo/src/x.go"};
  const KnowledgeGraph G = build_merge(Json::array(), options);
  EXPECT_EQ(node_ids_of(G), std::vector<std::string>{"src_y"});
  EXPECT_EQ(err, std::vector<std::string>{"[kelvora] Pruned 1 node(s) from 1 deleted or excluded source file(s)."});
}

TEST_F(MergeTest, SymlinkedRootMatchesThreeForms) {
  tree.write("real/proj/x.go", "package x\n");
  // The same project can now be reached as real/proj and as link, while the graph file is named
  // through the real folder.
  tree.symlink(tree.path("real/proj"), "link");
  const std::string path = tree.write("real/proj/kelvora-out/graph.json",
                                      Json{{"nodes", Json::array({ast("x_go", "x.go"), ast("y_go", "y.go")})},
                                           {"links", Json::array()}}
                                          .dump());
  MergeOptions options;
  options.graph_path = path;
  // First form: the root and the prune entry both go through the link, and must still match the
  // relative key x.go.
  options.root = tree.path("link");
  options.prune_sources = std::vector<std::string>{tree.path("link/x.go")};
  EXPECT_EQ(node_ids_of(build_merge(Json::array(), options)), std::vector<std::string>{"y_go"});
  // Second form: the root comes from the marker file beside the graph, which names the link, while
  // the prune entry uses the real folder. The byte order mark, the space and the line end around
  // the path have to be stripped before it can serve as a root.
  tree.write("real/proj/kelvora-out/.kelvora_root", "\xEF\xBB\xBF " + tree.path("link") + "\n");
  // An explicit root left in place would hide whether the marker file is read.
  options.root.reset();
  options.prune_sources = std::vector<std::string>{tree.path("real/proj/x.go")};
  EXPECT_EQ(node_ids_of(build_merge(Json::array(), options)), std::vector<std::string>{"y_go"});
}

TEST_F(MergeTest, LossGuardAndDirection) {
  Json doc = {{"id", "docs_x"}, {"label", "x"}, {"source_file", "docs/x.md"}, {"file_type", "document"}, {"_origin", "ast"}};
  // The twin has the label and the file of docs_x and differs in id alone, which is what lets the
  // build fold the two together.
  Json twin = doc;
  twin["id"] = "docs_x_doc";
  const std::string path = store(Json::array({ast("a_go", "a.go"), ast("keep", "b.go"), doc}), Json::array(), true);
  MergeOptions options;
  options.graph_path = path;
  options.dedup = false;
  // docs_x folds into its twin of the same file: present, not lost.
  const Json fresh = Json::array({Json{{"nodes", Json::array({ast("a_go", "a.go"), twin})}}});
  const KnowledgeGraph G = build_merge(fresh, options);
  // options.directed is still unset here, so the flag of the stored graph decides. Once it is set
  // to false below, the option overrides the stored flag.
  EXPECT_TRUE(G.is_directed());
  EXPECT_TRUE(G.has_node("keep"));
  EXPECT_FALSE(G.has_node("docs_x"));
  options.directed = false;
  EXPECT_FALSE(build_merge(fresh, options).is_directed());

  // A semantic copy of a syntax node of untouched b.go is folded away by the
  // build: a loss nothing explains.
  Json ghost = sem("b_fn_idea", "b.go");
  // The label shared with the syntax node `keep` causes the fold; with its own label the ghost
  // would stay a separate node.
  ghost["label"] = "keep";
  // This overwrites the file that options.graph_path already points to, so the returned path is
  // not needed.
  store(Json::array({ast("a_go", "a.go"), ast("keep", "b.go"), ghost}), Json::array());
  try {
    // No fresh data and no prune list: the drop from 3 nodes to 2 has no re-extracted or pruned
    // file to account for it, and the call must throw.
    build_merge(Json::array(), options);
    FAIL() << "the loss guard must refuse";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "kelvora: build_merge would drop 1 node(s) from sources that were neither re-extracted nor pruned this "
              "run (e.g. 'b_fn_idea'); graph would go 3 \u2192 2 nodes. Pass prune_sources explicitly if you intend "
              "to remove them. (#479)");
  }
  options.dedup = true;  // with deduplication the guard stands aside
  // The same stored graph and the same fold, now accepted: a_go and keep remain.
  EXPECT_EQ(build_merge(Json::array(), options).number_of_nodes(), 2u);
}

TEST_F(MergeTest, DamagedStoredGraphsFailWithTheirName) {
  // Each text is paired with the reason expected after the fixed start of the message. The last
  // one is not JSON at all; its reason is left blank so that the test does not depend on the
  // wording of the parser.
  const std::pair<const char*, std::string> cases[] = {
      {"[1, 2]", "the top level is not a JSON object"},
      {"{\"nodes\": [1]}", "'nodes' holds an entry that is not an object"},
      {"{\"nodes\": [], \"links\": {}}", "'links' is not a list"},
      {"{nope", ""},
  };
  for (const auto& [text, why] : cases) {
    const std::string path = tree.write("kelvora-out/graph.json", text);
    MergeOptions options;
    options.graph_path = path;
    try {
      build_merge(Json::array(), options);
      // FAIL leaves the whole test, so the first text that is accepted also ends the loop.
      FAIL() << text;
    } catch (const ValueError& e) {
      const std::string message = e.what();
      // rfind with position 0 returns 0 only if the message starts with the given text, so
      // whatever follows the reason is free to vary.
      EXPECT_EQ(message.rfind("Cannot read " + path + " for incremental merge: " + why, 0), 0u) << message;
      EXPECT_TRUE(message.find("Delete the file and run a full rebuild.") != std::string::npos);
    }
    // The raw merge has to reject the same files; here only the error type is checked.
    EXPECT_THROW(merge_raw_extraction(Json::object(), path), ValueError);
  }
}

TEST_F(MergeTest, RawMergeKeepsStoredFirst) {
  const std::string path = store(Json::array({ast("a_go", "a.go"), ast("b_go", "b.go")}),
                                 Json::array({link("a_go", "b_go", "a.go"), link("b_go", "a_go", "b.go")}));
  Json fresh = {{"nodes", Json::array({ast("a_go", "a.go")})}, {"edges", Json::array()}, {"input_tokens", 5}};
  const Json merged = merge_raw_extraction(fresh, path);
  // The fresh data covers a.go, so the stored a_go and the link recorded from a.go are dropped.
  // b_go comes first as a stored survivor, and the fresh a_go follows.
  EXPECT_EQ(merged["nodes"], (Json::array({ast("b_go", "b.go"), ast("a_go", "a.go")})));
  // The link from b_go survives because it was recorded from b.go, even though it points at the
  // replaced a_go. Stored `links` come out under `edges`, the name the fresh extraction uses.
  EXPECT_EQ(merged["edges"], (Json::array({link("b_go", "a_go", "b.go")})));
  EXPECT_EQ(merged["input_tokens"], 5);
  EXPECT_FALSE(merged.contains("hyperedges"));
  // An absent graph file is not an error, unlike a damaged one: the fresh extraction comes back
  // unchanged.
  EXPECT_EQ(merge_raw_extraction(fresh, tree.path("absent.json")), fresh);
}

TEST(MergeHelpers, DedupeNodesAndEdges) {
  const Json nodes = Json::array({{{"id", "x"}, {"label", "A"}}, {{"id", "y"}}, {{"label", "no id"}},
                                  {{"id", nullptr}}, {{"id", "x"}, {"label", "B"}}});
  // The later x wins but takes the place of the first, so the order is x, y. Entries whose id is
  // missing or null are dropped.
  EXPECT_EQ(dedupe_nodes(nodes), (Json::array({{{"id", "x"}, {"label", "B"}}, {{"id", "y"}}})));
  const Json edges = Json::array({{{"source", "a"}, {"target", "b"}, {"relation", "r"}, {"w", 1}},
                                  {{"source", "a"}, {"target", "b"}, {"relation", "r"}, {"w", 2}},
                                  {{"source", "a"}, {"target", "b"}, {"relation", "s"}}});
  // For edges the first one wins, the reverse of the rule for nodes. Source, target and relation
  // form the key: `w` does not tell the first two apart, while relation "s" keeps the third.
  EXPECT_EQ(dedupe_edges(edges), (Json::array({edges[0], edges[2]})));
}

TEST(MergeHelpers, RepoTags) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> tags;
  };
  // A tag is the name of the folder above the output folder. Where it clashes, as with two `src`
  // folders, the parent's name goes in front; if that still clashes, as with w_t, the second and
  // later ones get -2, -3. With no folder above the output folder the tag falls back to "repo".
  const Case cases[] = {
      {{"/w/app/src/kelvora-out/graph.json", "/w/frontend/src/kelvora-out/graph.json"}, {"app_src", "frontend_src"}},
      {{"/w/app/kelvora-out/graph.json"}, {"app"}},
      {{"/a/w/t/o/g.json", "/b/w/t/o/g.json", "/c/w/t/o/g.json"}, {"w_t", "w_t-2", "w_t-3"}},
      {{"/o/g.json", "/p/g.json"}, {"repo", "repo-2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(distinct_repo_tags(c.paths), c.tags);
}

TEST(MergeHelpers, PrefixAndPruneRepo) {
  KnowledgeGraph G;
  G.add_node("util", {{"community", 2}});
  // This node already carries a local_id, which prefixing must keep rather than overwrite with
  // "main".
  G.add_node("main", {{"local_id", "m"}});
  G.add_edge("main", "util", {{"_src", "main"}, {"_tgt", "util"}});
  G.graph_attrs()["hyperedges"] = Json::array({{{"id", "h1"}, {"nodes", {"util", "main"}}}, "odd"});
  const KnowledgeGraph P = prefix_graph_for_global(G, "api", 10);
  EXPECT_EQ(P.node_ids(), (std::vector<std::string>{"api::util", "api::main"}));
  // The offset of 10 moves community 2 to 12, and the old number is kept as local_community.
  EXPECT_EQ(P.node_attrs(0), (Json{{"community", 12}, {"repo", "api"}, {"local_id", "util"}, {"local_community", 2}}));
  EXPECT_EQ(P.node_attrs(1)["local_id"], "m");
  EXPECT_EQ(P.edge_attrs(0), (Json{{"_src", "api::main"}, {"_tgt", "api::util"}}));
  // Hyperedge ids and members get the prefix too, or they would point at ids that P does not have.
  // The entry that is not an object passes through as it is.
  EXPECT_EQ(P.graph_attrs()["hyperedges"],
            (Json::array({{{"id", "api::h1"}, {"nodes", {"api::util", "api::main"}}}, "odd"})));
  EXPECT_FALSE(G.node_attrs(0).contains("repo"));  // the input is untouched

  // Pruning changes the graph it is given and returns the number of nodes removed, so it works on
  // a copy of P.
  KnowledgeGraph both = P;
  both.add_node("web::x", {{"repo", "web"}});
  EXPECT_EQ(prune_repo_from_graph(both, "api"), 2u);
  EXPECT_EQ(both.node_ids(), std::vector<std::string>{"web::x"});
}

}  // namespace
}  // namespace kelvora::graph
