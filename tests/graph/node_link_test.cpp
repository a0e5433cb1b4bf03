/*
 * Checks that node-link JSON gives the same KnowledgeGraph, or the same error, whether it comes as
 * parsed data, as a text or as a file read in pieces. The first tests compare single graphs with
 * literal results. The later ones turn each result into a string with outcome(), so that graphs
 * and error messages are compared alike. reading_cases() feeds two comparisons, text against
 * parsed JSON and file against text, which ties all three routes together; layout_cases() joins
 * the second. The last tests cover what load_node_link_graph adds: the `edges` fallback, path
 * errors and the size cap.
 */
#include "kelvora/graph/node_link.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "common/graph_pairs.hpp"
#include "kelvora/graph/export.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/record_json.hpp"

namespace kelvora::graph {
namespace {

TEST(NodeLinkRead, NodesAttributesAndLinksInFileOrder) {
  KnowledgeGraph g = read_node_link_text(R"({
    "directed": false, "multigraph": false, "graph": {"hyperedges": []},
    "nodes": [
      {"label": "Beta", "id": "b", "source_file": "b.py"},
      {"id": "a", "label": "Alpha"},
      {"id": "c"}
    ],
    "links": [
      {"source": "c", "target": "a", "relation": "calls", "_src": "c", "_tgt": "a"},
      {"relation": "imports", "source": "a", "target": "b"}
    ]})");

  EXPECT_FALSE(g.is_directed());
  EXPECT_EQ(g.node_ids(), (std::vector<std::string>{"b", "a", "c"}));
  // The id is taken out of the attributes and the rest keep their order in the file. The ends of a
  // link are taken out in the same way, while _src and _tgt stay as plain attributes.
  EXPECT_EQ(g.node_data("b")->dump(), R"({"label":"Beta","source_file":"b.py"})");
  EXPECT_EQ(g.node_data("c")->dump(), "{}");
  EXPECT_EQ(g.edge_data("a", "c")->dump(), R"({"relation":"calls","_src":"c","_tgt":"a"})");
  // Neighbours follow the order of the links: c-a comes before a-b in the file.
  EXPECT_EQ(g.neighbors("a"), (std::vector<std::string>{"c", "b"}));
  // Edges are listed by walking the nodes in their order, not by the order of the links: b comes
  // first and yields b-a, then a yields a-c.
  EXPECT_EQ(edge_pairs(g), (Pairs{{"b", "a"}, {"a", "c"}}));
  EXPECT_EQ(g.graph_attrs().dump(), R"({"hyperedges":[]})");
}

TEST(NodeLinkRead, LinksJoiningOnePairMergeLaterWinning) {
  // Also when the file calls itself a multigraph: its `key` is identity, not an attribute.
  for (const char* multigraph : {"false", "true"}) {
    KnowledgeGraph g = read_node_link_text(std::string(R"({"multigraph": )") + multigraph + R"(,
      "nodes": [{"id": "a"}, {"id": "b"}, {"id": "c"}],
      "links": [
        {"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED", "key": 0},
        {"source": "a", "target": "c"},
        {"source": "b", "target": "a", "relation": "uses", "key": 1}
      ]})");
    // Three links give two edges, because b-a joins the same undirected pair as a-b. The merge
    // overwrites `relation` in its place and keeps `confidence`, which the later link does not
    // mention.
    EXPECT_EQ(g.number_of_edges(), 2u) << multigraph;
    EXPECT_EQ(g.neighbors("a"), (std::vector<std::string>{"b", "c"})) << multigraph;
    const std::string expected = std::string(multigraph) == "true"
                                     ? R"({"relation":"uses","confidence":"EXTRACTED"})"
                                     : R"({"relation":"uses","confidence":"EXTRACTED","key":1})";
    EXPECT_EQ(g.edge_data("a", "b")->dump(), expected) << multigraph;
  }
}

TEST(NodeLinkRead, DirectedFlagGivesSuccessors) {
  KnowledgeGraph g = read_node_link_text(R"({"directed": true,
    "nodes": [{"id": "a"}, {"id": "b"}],
    "links": [{"source": "b", "target": "a"}, {"source": "a", "target": "b", "relation": "r"}]})");
  ASSERT_TRUE(g.is_directed());
  // The two links run opposite ways between the same nodes. A directed graph keeps them apart,
  // where an undirected one would merge them.
  EXPECT_EQ(g.number_of_edges(), 2u);
  EXPECT_EQ(g.successors("b"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.edge_data("a", "b")->dump(), R"({"relation":"r"})");
}

TEST(NodeLinkRead, NumericIdsAreKeyedByTheirTextAndUnknownEndsAreAdded) {
  KnowledgeGraph g = read_node_link_text(R"({
    "nodes": [{"id": 7, "label": "seven"}, {"id": 1.5}, {"id": "x"}],
    "links": [{"source": "7", "target": 1.5}, {"source": "x", "target": "ghost"}, {"source": 9, "target": 7}]})");
  // The number 7 and the text "7" name one node. Ends that no node entry declares are added after
  // the declared nodes, in the order the links meet them: ghost, then 9.
  EXPECT_EQ(g.node_ids(), (std::vector<std::string>{"7", "1.5", "x", "ghost", "9"}));
  EXPECT_EQ(g.node_data("7")->at("label"), "seven");
  EXPECT_EQ(g.node_data("ghost")->dump(), "{}");
  EXPECT_TRUE(g.has_edge("1.5", "7"));
  // The link runs from 9 to 7, and it is found the other way round because a text without a
  // `directed` member gives an undirected graph.
  EXPECT_TRUE(g.has_edge("7", "9"));
}

TEST(NodeLinkRead, MalformedDataIsAValueError) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // Positions in the messages count from 0, so the second node is "node 1". A text with `edges`
  // alone is an error for this reader; the fallback to `edges` belongs to load_node_link_graph.
  const std::vector<Case> cases = {
      {"[]", "must be a JSON object"},
      {R"({"links": []})", "no 'nodes' list"},
      {R"({"nodes": {}, "links": []})", "'nodes' member that is not a list"},
      {R"({"nodes": []})", "no 'links' list"},
      {R"({"nodes": [], "edges": []})", "no 'links' list"},
      {R"({"nodes": [], "links": {}})", "'links' member that is not a list"},
      {R"({"nodes": [3], "links": []})", "node 0 is not an object"},
      {R"({"nodes": [{"id": "a"}, {"label": "x"}], "links": []})", "node 1 has no 'id'"},
      {R"({"nodes": [{"id": null}], "links": []})", "neither a string nor a number"},
      {R"({"nodes": [{"id": ["a"]}], "links": []})", "neither a string nor a number"},
      {R"({"nodes": [], "links": ["a"]})", "link 0 is not an object"},
      {R"({"nodes": [], "links": [{"target": "a"}]})", "link 0 has no 'source'"},
      {R"({"nodes": [], "links": [{"source": "a"}]})", "link 0 has no 'target'"},
      {R"({"nodes": [], "links": [{"source": true, "target": "a"}]})", "neither a string nor a number"},
      {R"({"graph": [], "nodes": [], "links": []})", "'graph' member that is not an object"},
  };
  for (const Case& c : cases) {
    try {
      read_node_link_text(c.text);
      // ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

TEST(NodeLinkRead, BadJsonTextFailsWithoutCrashing) {
  // The first odd text holds real bytes that are not UTF-8. In the raw literal after it, \xc3
  // stays as four characters, which JSON sees as an unknown escape. The last text nests 100000
  // lists, enough to exhaust the stack of a parser that recurses without a limit.
  const std::vector<std::string> texts = {
      "", "{", "\xff\xfe{}", R"({"nodes": [{"id": "\xc3"}], "links": []})",
      std::string(100000, '[') + std::string(100000, ']'),
  };
  for (const std::string& t : texts) {
    EXPECT_THROW(read_node_link_text(t), ValueError) << t.substr(0, 20);
  }
}

// What a graph reads as: ids, attributes, edges with theirs; or the error text.
std::string outcome(const std::function<KnowledgeGraph()>& read) {
  // Only a ValueError becomes text. Another kind of exception passes through and fails the test
  // that called.
  try {
    const KnowledgeGraph g = read();
    std::string out = g.is_directed() ? "directed " : "undirected ";
    out += g.graph_attrs().dump() + "\n";
    // Node order and the member order of each dump are part of the string, so two graphs that
    // differ only in order compare as different.
    for (NodeIndex n = 0; n < g.number_of_nodes(); ++n) out += g.node_id(n) + " " + g.node_attrs(n).dump() + "\n";
    // Edges are printed as the graph lists them, with their ends as ids, which makes edge order
    // and direction part of the comparison as well.
    for (const EdgeRef& e : g.edges())
      out += g.node_id(e.u) + " -> " + g.node_id(e.v) + " " + g.edge_attrs(e.edge).dump() + "\n";
    return out;
  } catch (const ValueError& e) {
    return std::string("error: ") + e.what();
  }
}

// Links enough for the reader to look their ends up well ahead of adding
// them, with what such a look can get wrong: ends first met by a link, a
// repeated or late end member, a pair joined again either way round, and
// (with `fault`) a bad link among them.
std::string many_links(bool directed, const char* fault) {
  std::string text = std::string(R"({"directed": )") + (directed ? "true" : "false") + R"(, "nodes": [)";
  for (int i = 0; i < 6; ++i) text += std::string(i ? ", " : "") + R"({"id": "a)" + std::to_string(i) + "\"}";
  text += R"(], "links": [)";
  // Several entries lean on rules shown elsewhere: the repeated `source` resolves to a4, 7 and "7"
  // make a self-loop on one node, and a1-a0 merges with a0-a1 only when the graph is undirected.
  const std::vector<std::string> links = {
      R"({"source": "a0", "target": "a1", "w": 1})",
      R"({"source": "a0", "target": "new1"})",
      R"({"source": "a0", "target": "new1", "w": 2})",
      R"({"source": "new1", "target": "new2"})",
      R"({"source": "a1", "target": "a0", "w": 3})",
      R"({"source": "a2", "target": "a3", "source": "a4"})",
      R"({"w": 1, "x": 2, "y": 3, "z": 4, "target": "a5", "source": "a2"})",
      R"({"source": 7, "target": "7"})",
      R"({"source": "a2", "target": "new2"})",
      R"({"source": "a5", "target": "a5"})",
      R"({"source": "a5", "target": "a5", "w": 5})",
      R"({"source": "a3", "target": "a4"})",
      R"({"source": "a4", "target": "a3", "w": 6})",
  };
  // Three rounds of 13 links and the closing one make 40. The first round creates nodes and edges;
  // the later rounds meet only known ends and joined pairs, and so exercise merging.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < links.size(); ++i) {
      // The fault goes in after 13 + 6 = 19 good links, with more good links behind it, so a
      // reader that looks ahead must still report the right link and position.
      if (round == 1 && i == 6 && fault != nullptr) text += std::string(fault) + ", ";
      text += links[i] + ", ";
    }
  }
  // Each link above ends in a comma, so a last one without a comma is needed to close the list as
  // valid JSON.
  return text + R"({"source": "last", "target": "a0"}]})";
}

// Graph texts of every shape, good and bad, that the readers must agree on.
std::vector<std::string> reading_cases() {
  std::string wide = R"({"nodes": [{"id": "w")";
  // 40 members over 35 names: k0 to k4 come twice and end with the values 35 to 39. The id is
  // repeated after them, so the node is w2 and not w.
  for (int i = 0; i < 40; ++i) wide += ", \"k" + std::to_string(i % 35) + "\": " + std::to_string(i);
  wide += R"(, "id": "w2"}], "links": [{"source": "w2", "target": "w2", "source": "w3"}]})";
  // Some of the last entries depend on exact lengths. The text with the NUL is given its length,
  // 26 characters and the NUL, since the constructor would otherwise stop before it. The two
  // `deep` texts add 997 and 998 lists to the three levels around them, which puts them at depths
  // of 1000 and 1001, one on each side of a round limit.
  return {
      // escapes, non-ASCII, every kind of number
      R"({"nodes": [{"id": "a\"b\u00e9\ud83d\ude00", "label": "tab\there", "n": -0.0, "u": 18446744073709551615,
          "i": -9223372036854775808, "f": 1e-7, "g": 2.5E+30, "z": 0, "b": false, "nul": null}], "links": []})",
      R"({"nodes": [{"id": 3, "x": -0}], "links": [{"source": 3, "target": -0}]})",
      R"({"nodes": [{"id": 1e400}], "links": []})",
      R"({"nodes": [{"id": 123456789012345678901234567890}], "links": []})",
      // nesting and repeated members: the later value, in the first place
      R"({"directed": 1, "graph": {"a": [1, {"b": [[]]}], "a": 2}, "nodes": [{"id": "a", "m": {"k": [1, 2]}, "id": "b", "m": "t"}],
          "links": [{"source": "b", "target": "c", "w": 1, "target": "b", "w": {"x": 1}}], "nodes": [{"id": "z"}]})",
      R"({"multigraph": "yes", "nodes": [{"id": "a"}, {"id": "a", "x": 1}, {"x": 2, "id": "a"}],
          "links": [{"source": "a", "target": "a", "key": 1, "r": 1}, {"key": 2, "target": "a", "source": "a"}]})",
      R"({"multigraph": 0, "nodes": [], "links": [{"source": 1.5, "target": "1.5", "key": 0}]})",
      wide,
      // lists whose items repeat names and values at their places, and change
      // them: a number of another type, a text again, a name that moves
      R"({"nodes": [{"id": "a", "w": 1, "t": "x", "f": true}, {"w": 1.0, "id": "b", "t": "x", "f": 1},
          {"t": "y", "w": 1, "f": true, "id": "c", "w": 2}, {"id": "d", "t": "x", "x": null}, {"id": "e", "w": -1, "t": ["x"]}],
          "links": [{"source": "a", "target": "b", "r": "calls", "c": 0.5}, {"r": "calls", "source": "b", "c": 0.5, "target": "c"},
          {"source": 1, "target": "a", "r": "uses", "c": 1}, {"source": "c", "target": "d", "c": false, "r": "calls", "r": "x"}]})",
      // runs of one source, written as a text and as a number, ends unknown until met
      R"({"nodes": [{"id": "1"}], "links": [{"source": "1", "target": "a"}, {"source": 1, "target": "b"},
          {"source": "1", "target": "c"}, {"source": "2", "target": "a"}, {"source": "2", "target": "1"},
          {"source": 2.0, "target": "x"}, {"source": "2", "target": "2"}]})",
      many_links(false, nullptr),
      many_links(true, nullptr),
      // errors, also found after good items
      many_links(false, "7"),
      many_links(false, R"({"source": "a0"})"),
      many_links(true, R"({"source": "a0", "target": [1]})"),
      R"({"nodes": [{"id": "a"}, {"id": {}}], "links": []})",
      R"({"nodes": [{"id": "a"}], "links": [{"source": "a", "target": "b"}, {"source": "a", "target": null}]})",
      R"({"nodes": [{"id": "a"}], "links": [{"source": "a", "target": "a"}, 7]})",
      R"({"graph": 3, "nodes": [], "links": []})",
      R"({"graph": null, "nodes": [], "links": null})",
      R"({"nodes": "x", "links": []})",
      "[1]",
      // bad text
      R"({"nodes": [{"id": "a"}], "links": [)",
      R"({"nodes": [{"id": "\ud800"}], "links": []})",
      "{\"nodes\": [{\"id\": \"\xc3\x28\"}], \"links\": []}",
      std::string("{\"nodes\": [], \"links\": []}\0", 27),
      std::string(1000, '[') + std::string(1000, ']'),
      "{\"nodes\": [{\"id\": \"a\", \"deep\": " + std::string(997, '[') + std::string(997, ']') + "}], \"links\": []}",
      "{\"nodes\": [{\"id\": \"a\", \"deep\": " + std::string(998, '[') + std::string(998, ']') + "}], \"links\": []}",
  };
}

TEST(NodeLinkRead, StraightFromTextAsThroughJson) {
  const std::vector<std::string> texts = reading_cases();
  for (const std::string& text : texts) {
    // Parsing happens inside the lambda, so that a ValueError from bad text is also turned into a
    // string and its wording compared.
    const std::string through_json = outcome([&] { return node_link_graph(support::parse_json_fast(text), "links"); });
    EXPECT_EQ(outcome([&] { return read_node_link_text(text); }), through_json) << text.substr(0, 80);
  }
}

// The writer's layout and others, with the cuts the piece reader must get right.
std::vector<std::string> layout_cases() {
  // The inner object closes after six spaces and the item after four, so indentation can tell the
  // two ends apart here. Some of the cases below take that clue away.
  const std::string item = "    {\n      \"id\": \"n\",\n      \"m\": {\n        \"k\": [1, 2]\n      }\n    }";
  return {
      // pretty, as the writer lays it out; empty lists; CRLF and tabs
      "{\n  \"directed\": true,\n  \"nodes\": [\n" + item + ",\n    {\n      \"id\": \"b\"\n    }\n  ],\n"
      "  \"links\": [\n    {\n      \"source\": \"n\",\n      \"target\": \"b\"\n    }\n  ]\n}\n",
      "{\n  \"nodes\": [],\n  \"links\": []\n}",
      "{\r\n\t\"nodes\": [\r\n\t\t{\"id\": \"a\"},\r\n\t\t{\"id\": \"b\"}\r\n\t],\r\n\t\"links\": [{\"source\": \"a\", \"target\": \"b\"}]\r\n}",
      // a nested object closing where an item would, on a line of its own
      "{\"nodes\": [\n    {\"id\": \"a\", \"m\": {\n    },\n    \"x\": 1\n    },\n    {\"id\": \"b\"\n    }\n  ],\n  \"links\": [\n"
      "    {\"source\": \"a\", \"target\": \"b\"\n    }\n  ]\n}",
      // a text that looks like the end of an item
      "{\"nodes\": [\n    {\"id\": \"a\\n    }\", \"t\": \"},{\"\n    },\n    {\"id\": \"b\"\n    }\n  ], \"links\": []}",
      // members in an order of their own, and names the piece reader leaves alone
      R"({"links": [{"source": "a", "target": "b"}], "nodes": [{"id": "a"}]})",
      R"({"nodes": [{"id": "a"}], "directed": true, "links": [{"source": "a", "target": "b"}]})",
      R"({"nodes": [{"id": "a"}], "links": [], "graph": {"g": 1}, "hyperedges": [{"x": 1}], "built_at_commit": "c"})",
      R"({"nod\u0065s": [{"id": "a"}], "nodes": [{"id": "b"}], "links": []})",
      R"({"nodes": [{"id": "a"}], "links": [], "links": [{"source": "a", "target": "a"}]})",
      R"({"nodes": [{"id": "a"}], "edges": [{"source": "a", "target": "a"}], "links": []})",
      // faults the piece reader meets first
      R"({"nodes": [{"id": "a"},], "links": []})",
      R"({"nodes": [{"id": "a"}] "links": []})",
      R"({"nodes": [{"id": "a"}], "links": []} x)",
      R"({"nodes": [{"id": "a"}], "links": [], })",
      R"({"nodes": [{"id": "a"}], "links": [])",
      R"({"nodes": [{"id": "a"}], "links": [], "x": tru})",
      R"({"nodes": [{"id": "a", "n": -0}], "links": []})",
      R"( {} )",
  };
}

TEST(LoadNodeLinkGraph, AFileReadInPiecesReadsAsItsWholeText) {
  testing::TempTree tree;
  std::vector<std::string> texts = reading_cases();
  for (const std::string& text : layout_cases()) texts.push_back(text);
  // A text with `edges` but no `links` does not belong in these lists: loading from a path accepts
  // it, while read_node_link_text reports the missing list, so the two outcomes would differ.
  for (const std::string& text : texts) {
    const std::string path = tree.write("g.json", text);
    EXPECT_EQ(outcome([&] { return load_node_link_graph(path); }), outcome([&] { return read_node_link_text(text); }))
        << text.substr(0, 80);
  }
}

TEST(LoadNodeLinkGraph, AWrittenGraphIsReadInPiecesPastEveryBuffer) {
  // Enough text for the reader to refill, to parse its items in several
  // stretches and to cross from one list into the next; one node larger than
  // its first buffer.
  KnowledgeGraph g;
  // Labels hold quotes, backslashes, line breaks and a non-ASCII letter, so that a refill can fall
  // within an escape or a nested value. Each node after the first links to the one at half its
  // number, as 5 does to 2, and the weights switch between whole and half values.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "pkg_module_" + std::to_string(i);
    g.add_node(id, Json{{"label", "Label \"" + std::to_string(i) + "\" \\ with\nbreaks and \u00e9 " + std::string(120, 'x')},
                        {"source_file", "pkg/m" + std::to_string(i % 97) + ".py"},
                        {"metadata", Json{{"k", Json::array({1, Json{{"deep", Json::array()}}})}}}});
    if (i > 0)
      g.add_edge(id, "pkg_module_" + std::to_string(i / 2),
                 Json{{"relation", "calls"}, {"confidence", "EXTRACTED"}, {"w", i * 0.5}});
  }
  // 3 << 19 is 1,572,864 characters, about half of the 3 << 20 bytes that the text is required to
  // exceed below.
  g.add_node("huge", Json{{"label", std::string(std::size_t{3} << 19, 'h')}});
  testing::TempTree tree;
  const std::string path = tree.path("graph.json");
  ToJsonOptions options;
  options.built_at_commit = "";
  ASSERT_TRUE(to_json(g, {}, path, options));
  const std::string text = tree.read("graph.json");
  ASSERT_GT(text.size(), std::size_t{3} << 20);
  // The next check dereferences the result, so an empty one has to end the test here.
  ASSERT_TRUE(read_node_link_file(path, std::uint64_t{1} << 30).has_value());
  EXPECT_EQ(outcome([&] { return *read_node_link_file(path, std::uint64_t{1} << 30); }),
            outcome([&] { return read_node_link_text(text); }));
  // Past its cap, the piece reader leaves the file to the whole-text reader.
  EXPECT_FALSE(read_node_link_file(path, text.size() - 1).has_value());
  // A missing file and a folder give an empty result instead of an exception; load_node_link_graph
  // is the one that turns them into errors.
  EXPECT_FALSE(read_node_link_file(tree.path("missing.json"), std::uint64_t{1} << 30).has_value());
  EXPECT_FALSE(read_node_link_file(tree.root(), std::uint64_t{1} << 30).has_value());
}

TEST(LoadNodeLinkGraph, EdgesStandInForMissingLinks) {
  Json data = Json::parse(R"({"nodes": [{"id": "a"}, {"id": "b"}], "edges": [{"source": "a", "target": "b"}]})");
  EXPECT_EQ(load_node_link_graph(data).number_of_edges(), 1u);
  // With both, the links are read.
  data["links"] = Json::array();
  // An empty `links` list still counts as present, so the edge under `edges` is ignored and the
  // count falls from 1 to 0.
  EXPECT_EQ(load_node_link_graph(data).number_of_edges(), 0u);
}

TEST(LoadNodeLinkGraph, ReadsAPathAndReportsAMissingOne) {
  testing::TempTree tree;
  tree.write("g.json", R"({"nodes": [{"id": "a"}], "edges": [{"source": "a", "target": "a"}]})");
  KnowledgeGraph g = load_node_link_graph(tree.path("g.json"));
  // A self-loop adds 2 to the degree of its node, one for each end.
  EXPECT_EQ(g.degree("a"), 2u);
  try {
    load_node_link_graph(tree.path("missing.json"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FileNotFound);
  }
  // For a folder only the base Error is required, not the FileNotFound kind checked above.
  EXPECT_THROW(load_node_link_graph(tree.root()), Error);
}

TEST(LoadNodeLinkGraph, FromAPathTheSizeCapApplies) {
  testing::TempTree tree;
  const std::string path = tree.write("g.json", R"({"nodes": [], "links": []})");  // 26 bytes
  {
    // The block ends the life of this setting before the second cap is made. At 25 the 26-byte
    // file is one byte too large.
    testing::ScopedEnv cap("KELVORA_MAX_GRAPH_BYTES", "25");
    EXPECT_THROW(load_node_link_graph(path), ValueError);
    // Parsed data is not size-checked.
    EXPECT_EQ(load_node_link_graph(Json::parse(tree.read("g.json"))).number_of_nodes(), 0u);
  }
  // The cap is inclusive: a file of exactly 26 bytes loads.
  testing::ScopedEnv cap("KELVORA_MAX_GRAPH_BYTES", "26");
  EXPECT_EQ(load_node_link_graph(path).number_of_nodes(), 0u);
}

}  // namespace
}  // namespace kelvora::graph
