/*
 * Drives the program's commands from argument list to exit status and printed text. Most tests
 * call run(), which passes the arguments to main_entry and collects both output channels through
 * the line sink; some call the text builders and helpers directly, and the last ones start the
 * built program as a process. Graph files, workspaces and outputs live in a TempTree made for the
 * test. Expected outputs are mostly whole texts, so wording, order and line breaks are all part of
 * what is checked.
 */
#include "sidecar/cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/graph/node_link.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::sidecar {
namespace {

using Args = std::vector<std::string>;

// What one run left behind: the exit status and the lines of each channel, each followed by a line
// break.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the program in-process with both streams captured through the line sink.
Outcome run(const Args& args) {
  Outcome r{0, "", ""};
  // Lines arrive without their line break and get it here. That is why a command's output ends in
  // "\n" while the texts returned by query_text and explain_text do not.
  support::set_line_sink([&](support::Channel ch, std::string_view line) {
    (ch == support::Channel::Stdout ? r.out : r.err) += std::string(line) + "\n";
  });
  // The sink holds a reference to r, so it must not outlive this call. A destructor removes it
  // even when main_entry throws, and later tests then print normally again.
  struct Reset {
    ~Reset() { support::reset_line_sink(); }
  } reset;
  r.status = main_entry(args);
  return r;
}

// Two equally scored "widget" nodes around a hub, a chain beyond it and an island.
const char* WIDGETS = R"({"directed": false, "multigraph": false, "graph": {},
  "nodes": [
    {"id": "a_widget", "label": "Widget Loader", "source_file": "a.py", "source_location": "L1", "file_type": "code"},
    {"id": "b_widget", "label": "Widget Saver", "source_file": "b.py", "source_location": "L2"},
    {"id": "hub", "label": "Hub"},
    {"id": "leaf", "label": null, "source_file": null},
    {"id": "far"},
    {"id": "z_other", "label": "Other"},
    {"id": "island", "label": "Island"}
  ],
  "links": [
    {"source": "a_widget", "target": "hub", "relation": "calls", "confidence": "EXTRACTED"},
    {"source": "hub", "target": "b_widget", "relation": "uses"},
    {"source": "hub", "target": "leaf", "relation": null, "confidence": 0.5},
    {"source": "leaf", "target": "far"},
    {"source": "far", "target": "z_other"}
  ]})";

// GoogleTest builds a new fixture for each test, so each one reads its own copy of the graph and
// cannot disturb another.
class ReadingCommands : public ::testing::Test {
 protected:
  // write() gives back the path of the file, which the tests pass on as the graph argument.
  void SetUp() override { graph_ = tree_.write("graph.json", WIDGETS); }
  testing::TempTree tree_;
  std::string graph_;
};

// The walk ends three hops from the start nodes: Hub is one hop away, leaf two and far three, so
// Other at four is left out and 5 nodes remain. A node with a null or missing label is shown by
// its id, and missing attributes leave their place empty.
TEST_F(ReadingCommands, QueryBreadthFirst) {
  Outcome r = run({"query", graph_, "which widget"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Equal scores: the greater id starts first.
  EXPECT_EQ(r.out,
            "Traversal: BFS | Start: ['Widget Saver', 'Widget Loader'] | 5 nodes\n"
            "  NODE Widget Saver [src=b.py loc=L2]\n"
            "  NODE Widget Loader [src=a.py loc=L1]\n"
            "  NODE Hub [src= loc=]\n"
            "  NODE leaf [src= loc=]\n"
            "  NODE far [src= loc=]\n"
            "  EDGE Widget Saver --uses []--> Hub\n"
            "  EDGE Widget Loader --calls [EXTRACTED]--> Hub\n"
            "  EDGE Hub -- [0.5]--> leaf\n"
            "  EDGE leaf -- []--> far\n");
}

// Going deep reaches Other as well, which makes 6 nodes. The graph is undirected and an edge is
// printed the way it was walked: the file stores a_widget to hub, but the walk came from Hub, so
// the line reads from Hub to Widget Loader.
TEST_F(ReadingCommands, QueryDepthFirst) {
  Outcome r = run({"query", graph_, "widget", "--dfs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Traversal: DFS | Start: ['Widget Saver', 'Widget Loader'] | 6 nodes\n"
            "  NODE Widget Saver [src=b.py loc=L2]\n"
            "  NODE Widget Loader [src=a.py loc=L1]\n"
            "  NODE Hub [src= loc=]\n"
            "  NODE leaf [src= loc=]\n"
            "  NODE far [src= loc=]\n"
            "  NODE Other [src= loc=]\n"
            "  EDGE Widget Saver --uses []--> Hub\n"
            "  EDGE Hub --calls [EXTRACTED]--> Widget Loader\n"
            "  EDGE Hub -- [0.5]--> leaf\n"
            "  EDGE leaf -- []--> far\n"
            "  EDGE far -- []--> Other\n");
}

TEST(QueryText, DepthFirstStopsAfterSixHopsAndDropsEdgesToUnenteredNodes) {
  graph::KnowledgeGraph g;
  g.add_node("s", Json{{"label", "start"}});
  // Builds the chain s, n1, ... n8. Only s is added by hand; add_edge is given ids that do not
  // exist yet and is relied on to create those nodes.
  for (int i = 1; i <= 8; ++i) {
    g.add_edge(i == 1 ? "s" : "n" + std::to_string(i - 1), "n" + std::to_string(i));
  }
  std::string text = query_text(g, "start", 2000, true);
  // s and the six nodes n1 to n6 make 7. The edge from n6 to n7 exists in the graph, but n7 was
  // not entered, so its name must not turn up in an edge line either.
  EXPECT_EQ(text.substr(0, text.find('\n')), "Traversal: DFS | Start: ['start'] | 7 nodes");
  EXPECT_NE(text.find("  EDGE n5 -- []--> n6"), std::string::npos);
  EXPECT_EQ(text.find("n7"), std::string::npos);
}

TEST_F(ReadingCommands, QueryTermsAndBudget) {
  struct Case {
    const char* name;
    Args extra;
    std::string out;
  };
  // Words of three letters or fewer are not used as search terms, so the first question has none
  // left. For the last case, 10 tokens allow 40 characters, and the output up to the comma after
  // 'Widget Saver' is exactly 40 long. Finding nothing and cutting the text are both normal
  // results with status 0.
  const std::vector<Case> cases = {
      {"short words only", {"the and for"}, "No graph nodes matched: []\n"},
      {"terms lower-cased and listed", {"Zzzz is QQQQ"}, "No graph nodes matched: ['zzzz', 'qqqq']\n"},
      {"budget 0", {"widget", "--budget", "0"}, "\n... (truncated at ~0 token budget)\n"},
      {"negative budget reads as 0", {"widget", "--budget=-4"}, "\n... (truncated at ~0 token budget)\n"},
      {"budget cuts at four characters a token", {"widget", "--bud", "10"},
       "Traversal: BFS | Start: ['Widget Saver',\n... (truncated at ~10 token budget)\n"},
  };
  for (const Case& c : cases) {
    Args args{"query", graph_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Words are lower-cased but not reduced to distinct ones, so "loader LOADER" speaks twice for
// Widget Loader and puts it ahead of Widget Saver.
TEST_F(ReadingCommands, QueryCountsARepeatedWordEachTime) {
  // Once each, Loader and Saver would tie and the greater id (Saver) would lead.
  Outcome r = run({"query", graph_, "loader LOADER saver", "--dfs"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Traversal: DFS | Start: ['Widget Loader', 'Widget Saver'] | 6 nodes");
}

TEST(QueryText, BudgetCountsCharactersNotBytes) {
  graph::KnowledgeGraph g;
  // The literal is split before "code" because a hex escape takes as many hex digits as follow,
  // and the c would otherwise become part of it.
  g.add_node("u", Json{{"label", "\xc3\x9cn\xc3\xaf" "code node"}});  // "Ünïcode node"
  // 7 tokens allow 28 characters: 26 up to and including the opening quote, then the two letters
  // shown. The first of them takes two bytes, so counting bytes would stop one letter earlier. The
  // question is in capitals, so matching has to ignore case for letters beyond ASCII too.
  EXPECT_EQ(query_text(g, "\xc3\x9cN\xc3\x8f" "CODE", 7, false),
            "Traversal: BFS | Start: ['\xc3\x9cn\n... (truncated at ~7 token budget)");
}

TEST(QueryText, ACutTextIsTheStartOfTheWholeOne) {
  // Many nodes of wide and broken characters: a cut text keeps exactly the
  // characters the whole text starts with, however early it stops writing.
  graph::KnowledgeGraph g;
  g.add_node("hub", Json{{"label", "hub node"}});
  for (int i = 0; i < 300; ++i) {
    const std::string id = "n" + std::to_string(i);
    // Three kinds of label take turns: characters of three and four bytes, bytes that are not
    // valid UTF-8, and plain ASCII. A count that treats any of them differently from the utf8
    // helpers shifts the place of the cut.
    std::string label = i % 3 == 0 ? "\xe2\x82\xac\xf0\x9f\x98\x80 node " : i % 3 == 1 ? "\xff\xc3 node " : "node ";
    g.add_node(id, Json{{"label", label + std::to_string(i)}, {"source_file", "\xc3\xa9/" + id + ".py"}});
    g.add_edge("hub", id, Json{{"relation", "calls"}, {"confidence", "EXTRACTED"}});
  }
  // The largest possible budget has to give the whole text, so turning tokens into characters must
  // not overflow into a small limit.
  const std::string whole = query_text(g, "node", std::numeric_limits<long long>::max(), false);
  ASSERT_GT(whole.size(), 12000u);
  for (long long budget : {0LL, 1LL, 3LL, 7LL, 50LL, 333LL, 1000LL, 2999LL, 100000LL}) {
    const std::size_t chars = static_cast<std::size_t>(budget) * 4;
    // The expected text is worked out from the whole one: it is cut only when it has more than
    // four characters per token, so 2999 keeps the first 11996. A text that fits comes back
    // without the truncation note.
    const std::string want = support::utf8_length(whole) > chars
                                 ? support::utf8_prefix(whole, chars) + "\n... (truncated at ~" +
                                       std::to_string(budget) + " token budget)"
                                 : whole;
    EXPECT_EQ(query_text(g, "node", budget, false), want) << budget;
  }
}

TEST_F(ReadingCommands, Explain) {
  struct Case {
    const char* text;
    std::string out;
  };
  // Unlike a query, explain accepts the three-letter word "hub". The node's own missing source and
  // type read "unknown", while a neighbor's missing file leaves empty parentheses. A null relation
  // puts nothing between the dashes and the arrow, hence "---->". The text in a no-match message
  // is repeated as typed, with its capitals and double blank, and empty text matches nothing.
  const std::vector<Case> cases = {
      {"hub",
       "NODE: Hub\n  source: unknown\n  type: unknown\n  degree: 3\n\nCONNECTIONS:\n"
       "  --calls--> Widget Loader [EXTRACTED] (a.py)\n"
       "  --uses--> Widget Saver [] (b.py)\n"
       "  ----> leaf [0.5] ()\n"},
      {"LOADER", "NODE: Widget Loader\n  source: a.py\n  type: code\n  degree: 1\n\nCONNECTIONS:\n"
                 "  --calls--> Hub [EXTRACTED] ()\n"},
      // A tie goes to the greater id.
      {"widget", "NODE: Widget Saver\n  source: b.py\n  type: unknown\n  degree: 1\n\nCONNECTIONS:\n"
                 "  --uses--> Hub [] ()\n"},
      {"Island", "NODE: Island\n  source: unknown\n  type: unknown\n  degree: 0\n\nCONNECTIONS:\n"},
      {"nothing  Here", "No graph node matching: nothing  Here\n"},
      {"", "No graph node matching: \n"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"explain", graph_, c.text});
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
  }
}

// Both ends of the edge touch the node, so the degree is 2, yet the connection is listed only
// once.
TEST(ExplainText, SelfLoopCountsTwiceAndListsTheNodeItself) {
  graph::KnowledgeGraph g;
  g.add_node("r", Json{{"label", "recursive"}, {"source_file", "r.py"}});
  g.add_edge("r", "r", Json{{"relation", "calls"}});
  EXPECT_EQ(explain_text(g, "recursive"),
            "NODE: recursive\n  source: r.py\n  type: unknown\n  degree: 2\n\nCONNECTIONS:\n"
            "  --calls--> recursive [] (r.py)");
}

TEST_F(ReadingCommands, Path) {
  struct Case {
    const char* a;
    const char* b;
    std::string out;
  };
  // Each line names a node and the edge that leaves it towards the next, so the last node stands
  // alone and a path of n hops has n + 1 lines. Edges may be walked against their stored
  // direction. When both texts lead to the same node the path has 0 hops. Names in messages are
  // quoted as Python would: double quotes around a text with an apostrophe, and a tab written as
  // \t.
  const std::vector<Case> cases = {
      {"loader", "saver",
       "Shortest path (2 hops):\n  Widget Loader --calls--> [EXTRACTED]\n  Hub --uses--> []\n  Widget Saver\n"},
      {"loader", "widget loader", "Shortest path (0 hops):\n  Widget Loader\n"},
      {"hub", "leaf hub", "Shortest path (0 hops):\n  Hub\n"},
      {"saver", "other",
       "Shortest path (4 hops):\n  Widget Saver --uses--> []\n  Hub ----> [0.5]\n  leaf ----> []\n"
       "  far ----> []\n  Other\n"},
      {"loader", "island", "No path between 'loader' and 'island'\n"},
      {"nothing", "it's", "Could not find graph node matching: 'nothing' or \"it's\"\n"},
      {"loader", "tab\there", "Could not find graph node matching: 'loader' or 'tab\\there'\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"path", graph_, c.a, c.b});
    EXPECT_EQ(r.status, 0) << c.a << " / " << c.b;
    EXPECT_EQ(r.out, c.out) << c.a << " / " << c.b;
  }
}

// A graph file that cannot be used ends each of the three reading commands in the same way: status
// 1, nothing on stdout, and an error line that names the program first.
TEST(GraphFileFailures, UnreadableOrMalformedGraphFileEndsWithStatusOne) {
  testing::TempTree tree;
  tree.write("edges.json", R"({"nodes": [{"id": "a", "label": "alpha"}], "edges": []})");
  tree.write("bad.json", R"({"nodes": [)");
  tree.write("list.json", "[]");
  tree.write("noid.json", R"({"nodes": [{"label": "alpha"}], "links": []})");
  tree.mkdir("folder.json");
  // A valid graph, then a NUL and garbage the parser's own reading would stop before.
  tree.write("nul.json", std::string(R"({"nodes": [], "links": []})") + std::string("\0garbage", 8));
  // Opening a pipe that has no writer blocks a plain read, so the command has to find out what
  // kind of file it is before it starts reading.
  ASSERT_EQ(::mkfifo(tree.path("pipe.json").c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string message_part;
  };
  // Each kind of fault has its own message. "edges.json" is valid JSON with its links under
  // another key, which must be reported and not read as a graph without edges.
  const std::vector<Case> cases = {
      {"missing.json", "No such file or directory"},
      {"folder.json", "Is a directory"},
      {"edges.json", "no 'links' list"},
      {"bad.json", "is not valid JSON"},
      {"list.json", "not a node-link graph"},
      {"noid.json", "has no 'id'"},
      {"nul.json", "is not valid JSON"},
      {"pipe.json", "not a regular file"},
      {"/dev/zero", "cannot read graph file '/dev/zero': not a regular file"},
  };
  for (const Case& c : cases) {
    // A name with a leading slash is a real path of the system; the others are looked up in the
    // temporary tree.
    const std::string path = c.file.front() == '/' ? c.file : tree.path(c.file);
    for (const Args& args : {Args{"query", path, "alpha"}, Args{"explain", path, "alpha"},
                             Args{"path", path, "alpha", "alpha"}}) {
      Outcome r = run(args);
      EXPECT_EQ(r.status, 1) << c.file << " " << args[0];
      EXPECT_EQ(r.out, "") << c.file << " " << args[0];
      EXPECT_EQ(r.err.rfind("brovane-graph: error: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    }
  }
}

TEST(Summary, SummaryPathReplacesTheLastSuffix) {
  struct Case {
    const char* graph;
    const char* summary;
  };
  // Only a suffix of the last path component is replaced: in /a/b.c/graph the dot belongs to a
  // folder, so the new ending is simply added.
  const std::vector<Case> cases = {
      {"graph.json", "graph.summary.json"},
      {"my.graph.json", "my.graph.summary.json"},
      {"out/graph", "out/graph.summary.json"},
      {"/a/b.c/graph", "/a/b.c/graph.summary.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary_path_for(c.graph), c.summary) << c.graph;
  }
}

TEST(Summary, WrittenInPlaceAsIndentedAsciiJsonWithoutFinalNewline) {
  testing::TempTree tree;
  const std::string graph = tree.path("out/graph");
  tree.write("out/graph.summary.json", "old");
  // A second name for the same file sees the new text only when it is written in place.
  ASSERT_EQ(::link(tree.path("out/graph.summary.json").c_str(), tree.path("alias.json").c_str()), 0);
  Json gods = Json::array();
  gods.push_back(Json{{"label", "caf\xc3\xa9()"}, {"source_file", "src/a.py"}});
  gods.push_back(Json{{"label", "\xf0\x9f\x98\x80"}, {"source_file", nullptr}});
  // Together with the two entries above this makes 14, more than the summary keeps.
  for (int i = 0; i < 12; ++i) {
    gods.push_back(Json{{"label", "n" + std::to_string(i)}, {"source_file", nullptr}});
  }
  // The summary's path is not passed in but derived from the graph's: out/graph leads to
  // out/graph.summary.json, the file prepared above.
  write_summary(graph, 30, 41, 4, gods);

  std::string expected =
      "{\n"
      "  \"nodes\": 30,\n"
      "  \"edges\": 41,\n"
      "  \"communities\": 4,\n"
      "  \"god_nodes\": [\n"
      "    {\n"
      "      \"label\": \"caf\\u00e9()\",\n"
      "      \"source_file\": \"src/a.py\"\n"
      "    },\n"
      "    {\n"
      "      \"label\": \"\\ud83d\\ude00\",\n"
      "      \"source_file\": null\n"
      "    }";
  // Only ten of the twelve numbered entries are expected: with the two before them that gives the
  // limit of 12.
  for (int i = 0; i < 10; ++i) {
    expected += ",\n    {\n      \"label\": \"n" + std::to_string(i) + "\",\n      \"source_file\": null\n    }";
  }
  // The path is inserted without escaping, so this holds as long as the temporary path has no
  // character that JSON must escape.
  expected += "\n  ],\n  \"graph_path\": \"" + graph + "\"\n}";
  EXPECT_EQ(tree.read("out/graph.summary.json"), expected);
  EXPECT_EQ(tree.read("alias.json"), expected);
}

TEST(Summary, ZeroSummaryIsPrintedBackByTheSummaryCommand) {
  testing::TempTree tree;
  const std::string graph = tree.path("graph.json");
  write_empty_graph_file(graph);
  write_summary(graph, 0, 0, 0, Json::array());
  // An empty list stays on one line as [], even in indented output.
  const std::string zero = "{\n  \"nodes\": 0,\n  \"edges\": 0,\n  \"communities\": 0,\n  \"god_nodes\": [],\n"
                           "  \"graph_path\": \"" + graph + "\"\n}";
  EXPECT_EQ(tree.read("graph.summary.json"), zero);
  Outcome r = run({"summary", graph});
  EXPECT_EQ(r.status, 0);
  // The file has no final line break, so the one at the end comes from printing.
  EXPECT_EQ(r.out, zero + "\n");
  EXPECT_EQ(tree.read("graph.json"),
            R"({"directed": false, "multigraph": false, "graph": {}, "nodes": [], "links": []})");
  // The empty graph file is a readable graph.
  EXPECT_EQ(graph::load_node_link_graph(graph).number_of_nodes(), 0u);
}

TEST(Summary, AnExistingSummaryFileIsPrintedUnchanged) {
  testing::TempTree tree;
  tree.write("g.summary.json", "{\"nodes\": 1}\r\n\n");
  Outcome r = run({"summary", tree.path("g.json")});  // the graph itself need not exist
  EXPECT_EQ(r.status, 0);
  // The file's own ending "\r\n\n" is passed through and printing adds one more "\n". Parsing the
  // JSON and writing it anew would lose these bytes.
  EXPECT_EQ(r.out, "{\"nodes\": 1}\r\n\n\n");
}

TEST(Summary, WithoutASummaryFileCountsAreRecomputed) {
  testing::TempTree tree;
  tree.write("g.json", WIDGETS);
  Outcome r = run({"summary", tree.path("g.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  Json s = kelvora::support::parse_json(r.out);
  // WIDGETS has 7 nodes and 5 links. None of its nodes carries a community, and the expected count
  // is 0.
  EXPECT_EQ(s["nodes"], 7);
  EXPECT_EQ(s["edges"], 5);
  EXPECT_EQ(s["communities"], 0);
  EXPECT_TRUE(s["god_nodes"].is_array());
  EXPECT_EQ(s["graph_path"], tree.path("g.json"));
  EXPECT_EQ(r.out.rfind("{\n  \"nodes\": 7,\n", 0), 0u) << r.out;

  // With no summary to print the command turns to the graph, so the failure is reported for the
  // graph file.
  Outcome neither = run({"summary", tree.path("none.json")});
  EXPECT_EQ(neither.status, 1);
  EXPECT_NE(neither.err.find("cannot read graph file"), std::string::npos) << neither.err;
}

// A pipe or device named where a file is expected would be read for ever.
TEST(Summary, ASummaryOrGraphThatIsNoRegularFileIsRefused) {
  testing::TempTree tree;
  tree.write("g.json", WIDGETS);
  ASSERT_EQ(::mkfifo(tree.path("g.summary.json").c_str(), 0600), 0);
  // In the first round the graph is readable but its summary is a pipe: the command must fail and
  // not fall back to counting. In the second round the graph itself is a device.
  for (const std::string& graph : {tree.path("g.json"), std::string("/dev/zero")}) {
    Outcome r = run({"summary", graph});
    EXPECT_EQ(r.status, 1) << graph;
    EXPECT_EQ(r.out, "") << graph;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  }
  // The loader refuses by itself, so other callers are covered as well as the summary command.
  EXPECT_THROW(graph::load_node_link_graph("/dev/zero"), OSError);
}

// The blanks after colons and commas matter because build prints this line and the tests below
// compare it as text.
TEST(CountsLine, KeysInOrderWithSpacedSeparators) {
  EXPECT_EQ(counts_line(12, 30, 4), R"({"nodes": 12, "edges": 30, "communities": 4})");
}

TEST(IncludeExt, ValuesBecomeSortedLowerCaseSuffixes) {
  // Values are lower-cased, given a leading dot if they have none, freed of duplicates and sorted:
  // CS, .Go and cs become .cs and .go.
  EXPECT_EQ(detail::wanted_suffixes({"CS", ".Go", "cs"}), (std::vector<std::string>{".cs", ".go"}));
  EXPECT_EQ(detail::wanted_suffixes({""}), (std::vector<std::string>{"."}));
  const std::vector<std::string> files = {"/w/A.CS", "/w/view.blade.php", "/w/main.go", "/w/.bashrc",
                                          "/w/Makefile", "/w/x.py"};
  // Only the comparison ignores case; the path keeps its spelling and the files keep their order.
  EXPECT_EQ(detail::filter_by_suffix(files, detail::wanted_suffixes({"CS", ".Go"})),
            (std::vector<std::string>{"/w/A.CS", "/w/main.go"}));
  // The suffix is what follows the last dot, so view.blade.php counts as .php.
  EXPECT_EQ(detail::filter_by_suffix(files, detail::wanted_suffixes({"php"})),
            (std::vector<std::string>{"/w/view.blade.php"}));
  // An empty value becomes the suffix ".", which matches none of these files, not even Makefile,
  // which has no suffix, or .bashrc.
  EXPECT_TRUE(detail::filter_by_suffix(files, detail::wanted_suffixes({""})).empty());
}

TEST(Build, ScopingLinesThenTheEmptyGraphWhenNoCodeIsFound) {
  testing::TempTree tree;
  tree.mkdir("ws/sub/inner");
  tree.write("ws/Assets", "a file, not a folder");
  tree.mkdir("elsewhere");
  const std::string ws = tree.path("ws");
  // These two lines end the output of each case below, as none of the folders holds a code file.
  const std::string tail = "[brovane-graph] no code files found\n{\"nodes\": 0, \"edges\": 0, \"communities\": 0}\n";
  struct Case {
    const char* name;
    Args root_args;
    std::string progress;
  };
  // A --root that is not a folder, whether missing or a plain file, only gives a warning and the
  // whole workspace is scanned. An empty one counts as not given. The scoping line shows the
  // folder relative to the workspace without the final slash, or its full path when it lies
  // outside.
  const std::vector<Case> cases = {
      {"no root", {}, "[brovane-graph] scanning " + ws + "\n"},
      {"empty root", {"--root", ""}, "[brovane-graph] scanning " + ws + "\n"},
      {"dot", {"--root", "."}, "[brovane-graph] scoping to .\n[brovane-graph] scanning " + ws + "\n"},
      {"nested", {"--ro=sub/inner/"},
       "[brovane-graph] scoping to sub/inner\n[brovane-graph] scanning " + ws + "/sub/inner\n"},
      {"names a file", {"--root", "Assets"},
       "[brovane-graph] warn: --root 'Assets' not found; scanning whole workspace\n"
       "[brovane-graph] scanning " + ws + "\n"},
      {"missing", {"--root", "it's"},
       "[brovane-graph] warn: --root \"it's\" not found; scanning whole workspace\n"
       "[brovane-graph] scanning " + ws + "\n"},
      {"outside the workspace", {"--root", "../elsewhere"},
       "[brovane-graph] scoping to " + tree.path("elsewhere") + "\n[brovane-graph] scanning " +
           tree.path("elsewhere") + "\n"},
  };
  for (const Case& c : cases) {
    // out/deep does not exist at first, so build has to create the missing folders itself.
    Args args{"build", ws, "--out", tree.path("out/deep/graph.json")};
    args.insert(args.end(), c.root_args.begin(), c.root_args.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.progress + tail) << c.name;
  }
  // All cases write to the same place, so this looks at what the last of them left. Even a scan
  // without code files has to leave a graph and a summary that can be read.
  EXPECT_EQ(tree.read("out/deep/graph.json"), EMPTY_GRAPH_FILE_TEXT);
  Json summary = kelvora::support::parse_json(tree.read("out/deep/graph.summary.json"));
  EXPECT_EQ(summary["nodes"], 0);
  EXPECT_EQ(summary["god_nodes"], Json::array());
  EXPECT_EQ(summary["graph_path"], tree.path("out/deep/graph.json"));
}

TEST(Build, MissingWorkspaceIsScannedAsEmpty) {
  testing::TempTree tree;
  // The output name has no suffix, so the summary is expected at out/graph.summary.json.
  Outcome r = run({"build", tree.path("nope"), "--out", tree.path("out/graph")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{\"nodes\": 0, \"edges\": 0, \"communities\": 0}\n"), std::string::npos);
  EXPECT_TRUE(tree.exists("out/graph.summary.json"));
}

TEST(Build, ExtractsAssemblesAndWritesGraphAndSummary) {
  testing::TempTree tree({{"ws/pkg/a.py", "class Base:\n    def run(self):\n        return 1\n\nclass Child(Base):\n    pass\n"},
                          {"ws/pkg/b.py", "def helper(x):\n    return x\n"},
                          {"ws/Main.java", "public class Main { void run() {} }\n"}});
  const std::string out = tree.path("out/graph.json");
  Outcome r = run({"build", tree.path("ws"), "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = kelvora::support::splitlines(r.out);
  // The lines are read by index below, so too few of them must stop the test here.
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "[brovane-graph] scanning " + tree.path("ws"));
  EXPECT_EQ(lines[1], "[brovane-graph] extracting from 3 code files (AST-only)");
  EXPECT_EQ(lines[2].rfind("[brovane-graph] clustering ", 0), 0u);
  // The last line is the JSON with the counts. It is compared with the graph file and then with
  // the summary, so the three must agree.
  Json counts = kelvora::support::parse_json(lines.back());
  Json graph = kelvora::support::parse_json(tree.read("out/graph.json"));
  EXPECT_EQ(counts["nodes"], graph["nodes"].size());
  EXPECT_EQ(counts["edges"], graph["links"].size());
  Json summary = kelvora::support::parse_json(tree.read("out/graph.summary.json"));
  EXPECT_EQ(summary["nodes"], counts["nodes"]);
  EXPECT_EQ(summary["communities"], counts["communities"]);
  // The cache lies beside the graph file and not in the workspace.
  EXPECT_TRUE(tree.exists("out/.ast-cache"));

  // A second build gives the same bytes, served from the cache.
  const std::string first = tree.read("out/graph.json");
  Outcome again = run({"build", tree.path("ws"), "--out", out});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tree.read("out/graph.json"), first);

  // The suffix filter keeps only the asked-for files.
  Outcome java = run({"build", tree.path("ws"), "--out", tree.path("java/graph.json"), "--include-ext", "JAVA"});
  ASSERT_EQ(java.status, 0) << java.err;
  EXPECT_NE(java.out.find("[brovane-graph] filtered to 1/3 files matching ['.java']\n"), std::string::npos)
      << java.out;
  // An empty extension matches none of the files, which ends like a workspace without code: status
  // 0, not an error.
  Outcome none = run({"build", tree.path("ws"), "--out", tree.path("none/graph.json"), "--include-ext", ""});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("no code files found"), std::string::npos);
}

// The shrink guard is kept, but a kept file fails the build: nothing may claim a
// graph that is not on disk, and the user is told how to let the new one through.
TEST(Build, AGraphFileTheWriterKeepsFailsTheBuildAndLeavesBothFiles) {
  testing::TempTree tree({{"ws/a.py", "def f():\n    return 1\n"}, {"ws/b.py", "def g():\n    return 2\n"}});
  const std::string out = tree.path("out/graph.json");
  const Args build = {"build", tree.path("ws"), "--out", out};
  Outcome first = run(build);
  ASSERT_EQ(first.status, 0) << first.err;
  // Each of the two files gives two nodes. The cases below depend on the 4, because without b.py a
  // build comes to only 2.
  ASSERT_NE(first.out.find("{\"nodes\": 4,"), std::string::npos) << first.out;
  std::filesystem::remove(tree.path("ws/b.py"));

  struct Case {
    const char* name;
    std::string stored;  // empty: the file the first build wrote
    const char* warning;
    const char* reason;
  };
  // The order matters: "larger" needs the graph of the first build still in place, and
  // "unreadable" then overwrites it.
  const std::vector<Case> cases = {
      {"larger", "", "new graph has 2 nodes but existing graph.json has 4", "it holds more nodes than the new graph"},
      {"unreadable", "{not json", "could not be read to verify", "it could not be read"},
  };
  for (const Case& c : cases) {
    if (!c.stored.empty()) tree.write("out/graph.json", c.stored);
    // Both files are read just before the build, so the comparison also catches a new summary
    // beside an old graph.
    const std::string graph_before = tree.read("out/graph.json");
    const std::string summary_before = tree.read("out/graph.summary.json");
    Outcome kept = run(build);
    EXPECT_EQ(kept.status, 1) << c.name;
    EXPECT_EQ(tree.read("out/graph.json"), graph_before) << c.name;
    EXPECT_EQ(tree.read("out/graph.summary.json"), summary_before) << c.name;
    // The line with the counts would tell a calling program that the graph was written, so it must
    // be absent.
    EXPECT_EQ(kept.out.find("{\"nodes\""), std::string::npos) << c.name << ": " << kept.out;
    // The last two lines of stderr are the writer's warning and then the error that ends the
    // build. The size check keeps the index size - 2 from wrapping.
    std::vector<std::string> err = kelvora::support::splitlines(kept.err);
    ASSERT_GE(err.size(), 2u) << c.name << ": " << kept.err;
    EXPECT_NE(err[err.size() - 2].find(c.warning), std::string::npos) << c.name << ": " << kept.err;
    EXPECT_EQ(err.back(), "brovane-graph: error: kept the existing graph file '" + out + "': " + c.reason +
                              "; remove it to let build write the new graph")
        << c.name;
  }

  // Does what the error message advises: with the old file gone there is nothing to compare with,
  // and the smaller graph is written.
  std::filesystem::remove(out);
  Outcome fresh = run(build);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("{\"nodes\": 2,"), std::string::npos) << fresh.out;
  EXPECT_EQ(kelvora::support::parse_json(tree.read("out/graph.json"))["nodes"].size(), 2u);
  EXPECT_EQ(kelvora::support::parse_json(tree.read("out/graph.summary.json"))["nodes"], 2);
}

// The writer reads the existing graph first; one that is valid JSON up to a NUL is
// not JSON, so it is kept rather than taken for a graph and replaced.
TEST(Build, AnExistingGraphFileWithANulByteIsKept) {
  // The length 5 is given because a string made from the bare literal would end at the NUL. The
  // stored graph has no nodes, so it is kept because it cannot be read, not because it is larger.
  const std::string existing = std::string(R"({"nodes": [], "links": []})") + std::string("\0junk", 5);
  testing::TempTree tree({{"ws/a.py", "def main():\n    return 1\n"}, {"out/graph.json", existing}});
  Outcome r = run({"build", tree.path("ws"), "--out", tree.path("out/graph.json")});
  EXPECT_EQ(tree.read("out/graph.json"), existing);
  EXPECT_NE(r.err.find("unexpected NUL byte"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(Build, AGraphWithoutNodesEndsWithStatusTwo) {
  // A file with an extractor that yields nothing: an empty Python file still gives its file node,
  // so use a suffix whose extractor is not there yet.
  testing::TempTree tree({{"ws/x.m", "% no objective-c markers here\n"}});
  Outcome r = run({"build", tree.path("ws"), "--out", tree.path("out/graph.json")});
  // Differs from a workspace without code files, which ends with status 0 and writes an empty
  // graph. Here a file was found but gave no nodes, so neither a graph nor a summary may appear.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("[brovane-graph] graph is empty after extraction\n"), std::string::npos) << r.out;
  EXPECT_FALSE(tree.exists("out/graph.json"));
  EXPECT_FALSE(tree.exists("out/graph.summary.json"));
}

// Every entry below the root (links not followed), with file contents.
std::vector<std::string> snapshot(const testing::TempTree& tree) {
  std::vector<std::string> out;
  // The iterator does not enter linked folders by default, so a link counts as one entry and its
  // target is not walked a second time.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree.root())) {
    // The rest of the path still begins with a slash, which is dropped again before the file is
    // read.
    const std::string rel = e.path().string().substr(tree.root().size());
    // is_regular_file() looks through a link at its target, so the second check is needed to list
    // a link by name only.
    out.push_back(rel + (e.is_regular_file() && !e.is_symlink() ? "=" + tree.read(rel.substr(1)) : ""));
  }
  // Directory order is unspecified, so without sorting two snapshots of the same tree could
  // differ.
  std::sort(out.begin(), out.end());
  return out;
}

// A repository that ships its output path as a link out of itself must not steer
// the graph, the summary or the cache there; links of the user's own are followed.
TEST(Build, ALinkInsideTheWorkspaceLeadingOutIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // {link, target}, relative to the tree
    std::string out;                                          // --out, relative to the tree
    std::string refused_link;                                 // empty: the build goes ahead
    std::string written;                                      // then: where the graph lands
  };
  // What counts is where the link finally leads, whether or not the target exists yet. "out and
  // back in" leaves the workspace through hop but ends in ws/real, so it is allowed, and "mine"
  // lies outside the workspace to begin with. The summary and cache cases show that paths the user
  // did not name are checked too. The error names the link itself, such as ws/kelvora-out, not the
  // --out path below it.
  const std::vector<Case> cases = {
      {"graph file", {{"ws/kelvora-out/graph.json", "home/.bash_profile"}}, "ws/kelvora-out/graph.json",
       "ws/kelvora-out/graph.json", ""},
      {"graph file not there yet", {{"ws/kelvora-out/graph.json", "home/new/graph.json"}},
       "ws/kelvora-out/graph.json", "ws/kelvora-out/graph.json", ""},
      {"folder on the way", {{"ws/kelvora-out", "home"}}, "ws/kelvora-out/sub/graph.json", "ws/kelvora-out", ""},
      {"relative link climbing out", {{"ws/kelvora-out", "../home"}}, "ws/kelvora-out/graph.json",
       "ws/kelvora-out", ""},
      {"summary beside the graph", {{"ws/kelvora-out/graph.summary.json", "home/.bash_profile"}},
       "ws/kelvora-out/graph.json", "ws/kelvora-out/graph.summary.json", ""},
      {"cache beside the graph", {{"ws/kelvora-out/.ast-cache", "home"}}, "ws/kelvora-out/graph.json",
       "ws/kelvora-out/.ast-cache", ""},
      {"link staying inside", {{"ws/out", "ws/real"}}, "ws/out/graph.json", "", "ws/real/graph.json"},
      {"user's own link outside", {{"mine", "home"}}, "mine/graph.json", "", "home/graph.json"},
      {"out and back in", {{"ws/kelvora-out", "hop"}, {"hop", "ws/real"}}, "ws/kelvora-out/graph.json", "",
       "ws/real/graph.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new tree, since links and outputs of one would change the result of the
    // next.
    testing::TempTree tree({{"ws/a.py", "def main():\n    return 1\n"}, {"home/.bash_profile", "keep\n"}});
    tree.mkdir("ws/real");
    for (const auto& [link, target] : c.links) {
      tree.mkdir(std::filesystem::path(link).parent_path().string());
      // A target that starts with "../" is stored as it stands, so the link is resolved from its
      // own folder; the others become absolute paths.
      tree.symlink(target.rfind("../", 0) == 0 ? target : tree.path(target), link);
    }
    const std::vector<std::string> before = snapshot(tree);
    Outcome r = run({"build", tree.path("ws"), "--out", tree.path(c.out)});
    if (!c.refused_link.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Only the start of the message is compared; the target that follows the last quote differs
      // from case to case.
      EXPECT_EQ(r.err.rfind("brovane-graph: error: refusing to write through '" + tree.path(c.refused_link) +
                                "': a link inside the workspace that leads outside it, to '",
                            0),
                0u)
          << r.err;
      // The full listing must match, so a stray folder or a started cache would be noticed as well
      // as a changed file.
      EXPECT_EQ(snapshot(tree), before);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(tree.exists(c.written));
    }
  }
}

TEST(Version, PrintsTheVersion) {
  Outcome r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.1.0\n");
}

// Help and usage errors come back from main_entry as a status, without ending the process, and
// their text passes through the same sink as other output.
TEST(Program, HelpAndUsageErrorsInProcess) {
  Outcome help = run({"query", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: brovane-graph query [-h]", 0), 0u);

  Outcome bad = run({"query", "g", "q", "--budget", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "usage: brovane-graph query [-h] [--budget BUDGET] [--dfs] graph question\n"
            "brovane-graph query: error: argument --budget: invalid int value: 'x'\n");
}

// ---- the real program ------------------------------------------------------------

support::ProcessResult run_binary(const Args& args) {
  support::ProcessOptions opts;
  // The folder macro has to expand to a string literal, because it is joined to the program name
  // at compile time.
  opts.argv = {KELVORA_TEST_BIN_DIR "/brovane-graph"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout_seconds = 60;
  return support::run_process(opts);
}

TEST(Binary, ExitStatuses) {
  testing::TempTree tree;
  const std::string graph = tree.write("g.json", WIDGETS);
  const std::string edges_only = tree.write("e.json", R"({"nodes": [], "edges": []})");
  struct Case {
    Args args;
    int status;
    bool has_out;
    bool has_err;
  };
  // Status 0 covers help and a query without a match, 2 means the arguments were wrong, and 1
  // means that a graph could not be used. In each case exactly one of the two streams has text.
  const std::vector<Case> cases = {
      {{"version"}, 0, true, false},
      {{"-h"}, 0, true, false},
      {{"path", "-h"}, 0, true, false},
      {{"query", graph, "widget", "--bud", "5"}, 0, true, false},
      {{"query", graph, "no"}, 0, true, false},
      {{}, 2, false, true},
      {{"nope"}, 2, false, true},
      {{"query", graph, "q", "--budget", "x"}, 2, false, true},
      {{"build", tree.root()}, 2, false, true},
      {{"query", tree.path("missing.json"), "widget"}, 1, false, true},
      {{"explain", edges_only, "widget"}, 1, false, true},
  };
  for (const Case& c : cases) {
    support::ProcessResult r = run_binary(c.args);
    ASSERT_TRUE(r.started) << r.error;
    // The case without arguments has no first word to name it by.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.status) << name << ": " << r.err;
    EXPECT_EQ(!r.out.empty(), c.has_out) << name;
    EXPECT_EQ(!r.err.empty(), c.has_err) << name;
  }
  EXPECT_EQ(run_binary({"version"}).out, "0.1.0\n");
  EXPECT_EQ(run_binary({"query", graph, "widget", "--budget", "0"}).out, "\n... (truncated at ~0 token budget)\n");
}

// The program takes its syntax trees and their arrays from an allocator heap of
// their own, which the library in-process does not: both must build the same
// graph, cold and from the cache, over trees freed and made again file after file.
TEST(Binary, BuildsTheGraphTheLibraryBuilds) {
  testing::TempTree tree;
  // One class with 400 methods gives a large syntax tree. Each method calls the next, and the
  // remainder makes m399 call m0, so the calls form a ring.
  std::string big = "class Big:\n";
  for (int i = 0; i < 400; ++i)
    big += "    def m" + std::to_string(i) + "(self, x):\n        return self.m" + std::to_string((i + 1) % 400) +
           "(x) + helper(x)\n";
  tree.write("pkg/big.py", big);
  tree.write("pkg/__init__.py", "from .big import Big\n");
  tree.write("pkg/use.py", "from pkg.big import Big\n\ndef helper(x):\n    return Big().m0(x)\n");
  // Broken syntax is included on purpose: both builds must treat it alike.
  tree.write("pkg/broken.py", "def f(:\n    return (\n");
  tree.write("src/Main.java", "class Main { void run() { new Util().go(); } }\nclass Util { void go() {} }\n");
  tree.write("src/lib.c", "int add(int a, int b) { return a + b; }\nint twice(int a) { return add(a, a); }\n");
  tree.write("src/app.js", "import { go } from './util.js';\nexport function main() { return go(); }\n");
  tree.write("src/util.js", "export function go() { return 1; }\n");
  const std::string out = tree.path("out/graph.json");
  const auto graph_and_summary = [&] { return tree.read("out/graph.json") + tree.read("out/graph.summary.json"); };

  // Both builds write to the same path because the summary contains it; another path would make
  // the texts differ.
  const Outcome in_process = run({"build", tree.root(), "--out", out});
  ASSERT_EQ(in_process.status, 0) << in_process.err;
  const std::string expected = graph_and_summary();
  // Proves that the large class was read to its last method, so the comparison below is not
  // between two graphs that both lack it.
  ASSERT_NE(expected.find("\".m399()\""), std::string::npos);
  // Removes the cache along with the graph, so that the first pass below starts from nothing.
  std::filesystem::remove_all(tree.path("out"));

  // The second pass finds the graph and cache that the first one left, and has to arrive at the
  // same bytes.
  for (const char* pass : {"cold", "warm"}) {
    support::ProcessResult r = run_binary({"build", tree.root(), "--out", out});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0) << pass << ": " << r.err;
    EXPECT_EQ(graph_and_summary(), expected) << pass;
  }
}

}  // namespace
}  // namespace kelvora::sidecar
