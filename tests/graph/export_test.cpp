/*
 * Exercises the graph writer and the helpers around it on small graphs in a temporary folder, then
 * judges the files by their bytes, their parsed content and the lines printed. Most ordering tests
 * read the file back and compare its lists with detail::sort_text or with a list worked out by
 * hand. The shrink guard tests place an old file first and expect either a write or a refusal that
 * leaves the old file alone; the same kind of texts is then fed to the streaming scan and to the
 * full reader, which must agree. Dated backups and a read by Python's networkx close the round.
 */
#include "kelvora/graph/export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {
namespace {

using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;

Json parse(std::string_view text) { return support::parse_json(text); }

// The file at `path` as parsed JSON.
Json read_json(const TempTree& tree, const std::string& rel) { return parse(tree.read(rel)); }

// Callers cut this text at "], \"links\"", so its exact spacing matters to them as much as its
// node count.
std::string ids_json(int count) {
  std::string s = R"({"nodes": [)";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::string(R"({"id": "old)") + std::to_string(i) + "\"}";
  return s + "], \"links\": []}";
}

// A graph file of ten nodes whose last one holds `value`.
std::string ten_nodes_with(const std::string& value) {
  // Drops the end of a nine-node text and appends a tenth node and a new ending. The value is
  // pasted in unchecked, which lets a case plant text that is not valid JSON.
  const std::string nine = ids_json(9);
  return nine.substr(0, nine.find("], \"links\"")) + R"(, {"id": "x", "v": )" + value + "}], \"links\": []}";
}

// `count` nodes, each with a long label of plain text, escapes and characters
// of two to four bytes, and `tail` written just before the closing brace.
std::string large_graph_text(int count, const std::string& tail) {
  std::string label;
  // The doubled backslashes put real escapes into the file, while the bytes at the end are raw
  // characters of two, three and four bytes. Seven rounds give 315 bytes a label, so 3000 nodes
  // make a text of about a megabyte.
  for (int i = 0; i < 7; ++i) label += "plain words \\u00e9 \\ud83d\\ude00 \\n \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  std::string text = R"({"directed": false, "nodes": [)";
  for (int i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += R"({"id": "n)" + std::to_string(i) + R"(", "label": ")" + label + R"(", "weight": 1.5e3})";
  }
  // The "nodes" list of two items inside "graph" is a decoy: only the top-level list may be
  // counted.
  return text + R"(], "links": [], "graph": {"nodes": [1, 2]})" + tail + "}";
}

KnowledgeGraph nodes_only(int count) {
  KnowledgeGraph g;
  for (int i = 0; i < count; ++i) g.add_node("n" + std::to_string(i), {{"label", "N" + std::to_string(i)}});
  return g;
}

support::ProcessResult git(const std::string& dir, std::vector<std::string> args) {
  support::ProcessOptions o;
  o.argv = support::git_base_args();
  // An identity given on the command line lets the commit succeed on a machine without git
  // settings, and signing is switched off so that no key is needed.
  o.argv.insert(o.argv.end(), {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir;
  o.timeout_seconds = 30;
  return support::run_process(o);
}

// The local date, not UTC, in the form that names the backup folder. The buffer has room for the
// ten characters and the closing null.
std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Captures the process-wide diagnostic lines.
class ExportTest : public ::testing::Test {
 protected:
  // The sink writes into this object, so TearDown has to remove it before the fixture is
  // destroyed.
  void SetUp() override {
    support::set_line_sink([this](support::Channel ch, std::string_view line) {
      (ch == support::Channel::Stderr ? err_ : out_).emplace_back(line);
    });
  }
  void TearDown() override { support::reset_line_sink(); }

  std::string out_path() const { return tree_.path("graph.json"); }

  TempTree tree_;
  std::vector<std::string> err_;
  std::vector<std::string> out_;
};

// ---------------------------------------------------------------------------
// The written text

KnowledgeGraph golden_graph() {
  // Nodes and hyperedges are added out of order on purpose, so the expected text can only be met
  // by sorting. The graph also carries a control character, a character beyond the basic plane and
  // a small exponent number.
  KnowledgeGraph g;
  g.add_node("n2", {{"label", "\xC3\x89mile"}, {"source_file", "b.py"}});
  g.add_node("n1", {{"label", "caf\x7f"}, {"file_type", "code"}});
  g.add_node("n3", {{"label", "\xF0\x9D\x94\x98x"}});  // U+1D518, beyond the basic plane
  // Stored as (n2, n1); its true direction is n1 -> n2.
  g.add_edge("n2", "n1", {{"relation", "calls"}, {"confidence", "INFERRED"}, {"_src", "n1"}, {"_tgt", "n2"}});
  // Has no confidence but a given score, which the writer must keep instead of working one out.
  g.add_edge("n1", "n3", {{"relation", "uses"}, {"weight", 1e-05}, {"confidence_score", 0.9}});
  g.graph_attrs()["hyperedges"] = Json::array({
      {{"id", "h2"}, {"label", "Zed"}, {"nodes", {"n1", "n3"}}},
      {{"id", "h1"}, {"label", "\xC3\x89mile group"}, {"nodes", {"n2", "n1"}}, {"confidence_score", 1e-05}},
  });
  return g;
}

// The sorted list as it stands at the top level of the file. The hyperedges keep their own member
// order, but the list is sorted by texts with sorted keys: h1's text begins with
// "confidence_score" and h2's with "id", so h1 comes first.
constexpr std::string_view GOLDEN_HYPEREDGES = R"([
    {
      "id": "h1",
      "label": "\u00c9mile group",
      "nodes": [
        "n2",
        "n1"
      ],
      "confidence_score": 1e-05
    },
    {
      "id": "h2",
      "label": "Zed",
      "nodes": [
        "n1",
        "n3"
      ]
    }
  ])";

std::string golden_text() {
  // The file holds the hyperedges twice, once inside "graph" and once at the top level. The inner
  // copy differs only by two more blanks after each line break.
  std::string graph_hyperedges(GOLDEN_HYPEREDGES);
  // One level deeper inside "graph".
  graph_hyperedges = support::replace_all(graph_hyperedges, "\n", "\n  ");
  // Nodes start with id and label, links with source, target and relation; their other members
  // follow by name. In n3 the letter U+1D518 decomposes to a plain U, so its norm_label is "ux".
  // The first link gets 0.55 for being INFERRED, and its stored ends are turned round to follow
  // _src and _tgt. The text ends without a line break.
  return std::string(R"({
  "directed": false,
  "multigraph": false,
  "graph": {
    "hyperedges": )") +
         graph_hyperedges + R"(
  },
  "nodes": [
    {
      "id": "n1",
      "label": "caf\u007f",
      "community": 0,
      "community_name": "Parser",
      "file_type": "code",
      "norm_label": "caf\u007f"
    },
    {
      "id": "n2",
      "label": "\u00c9mile",
      "community": 0,
      "community_name": "Parser",
      "norm_label": "emile",
      "source_file": "b.py"
    },
    {
      "id": "n3",
      "label": "\ud835\udd18x",
      "community": null,
      "norm_label": "ux"
    }
  ],
  "links": [
    {
      "source": "n1",
      "target": "n2",
      "relation": "calls",
      "confidence": "INFERRED",
      "confidence_score": 0.55
    },
    {
      "source": "n1",
      "target": "n3",
      "relation": "uses",
      "confidence_score": 0.9,
      "weight": 1e-05
    }
  ],
  "hyperedges": )" + std::string(GOLDEN_HYPEREDGES) +
         R"(,
  "built_at_commit": "abc123"
})";
}

TEST_F(ExportTest, WritesTheCanonicalTextByteForByte) {
  KnowledgeGraph g = golden_graph();
  ToJsonOptions options;
  // A stamp given by hand keeps the expected text the same wherever the test runs.
  options.built_at_commit = "abc123";
  options.community_labels = std::map<int, std::string>{{0, "Parser"}};
  ASSERT_TRUE(to_json(g, {{0, {"n1", "n2"}}}, out_path(), options));
  EXPECT_EQ(tree_.read("graph.json"), golden_text());
  EXPECT_TRUE(err_.empty());
  // The graph is left holding the sorted hyperedges.
  EXPECT_EQ(g.graph_attrs()["hyperedges"][0]["id"], "h1");
}

TEST_F(ExportTest, TwoWritesInsideARepositoryGiveIdenticalBytesStampedWithItsHead) {
  // The commit is empty but still gives the repository a HEAD to be stamped.
  if (!git(tree_.root(), {"init", "-q"}).ok() || !git(tree_.root(), {"commit", "-q", "--allow-empty", "-m", "x"}).ok())
    GTEST_SKIP() << "git unavailable";
  // git prints the hash with a line break, which must go before the comparison at the end.
  const std::string head = support::strip(git(tree_.root(), {"rev-parse", "HEAD"}).out);
  // In a subfolder, and found from there, not from the working folder.
  const std::string path = tree_.path("out/graph.json");
  tree_.mkdir("out");
  KnowledgeGraph g = golden_graph();
  ASSERT_TRUE(to_json(g, {{0, {"n1", "n2"}}}, path));
  const std::string first = tree_.read("out/graph.json");
  // A freshly built graph is needed, because the first write left its graph with the hyperedges
  // already sorted. Only an unsorted one shows that the writer itself gives the same bytes again.
  KnowledgeGraph again = golden_graph();
  ASSERT_TRUE(to_json(again, {{0, {"n1", "n2"}}}, path));
  EXPECT_EQ(tree_.read("out/graph.json"), first);
  // No stamp was passed in, so this value was looked up from the folder of the output file.
  EXPECT_EQ(parse(first)["built_at_commit"], head);
}

TEST_F(ExportTest, CommitStampIsOmittedOutsideARepositoryOrWhenGivenEmpty) {
  // The test's working folder lies in a repository; the output folder does not.
  for (const std::optional<std::string>& given : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    KnowledgeGraph g = nodes_only(1);
    ToJsonOptions options;
    options.built_at_commit = given;
    // The second round writes over the file of the first; both hold one node, so the shrink guard
    // lets it pass.
    ASSERT_TRUE(to_json(g, {}, out_path(), options));
    EXPECT_FALSE(read_json(tree_, "graph.json").contains("built_at_commit")) << given.has_value();
  }
  EXPECT_EQ(detail::git_head(tree_.root()), std::nullopt);
  // A folder that does not exist gives no commit, just like one outside a repository, and does not
  // raise.
  EXPECT_EQ(detail::git_head(tree_.path("missing")), std::nullopt);
}

TEST_F(ExportTest, ElementsAreOrderedByTheirSortTextInCodePointOrder) {
  KnowledgeGraph g;
  // U+1F600 comes before U+FF5E in UTF-16 order but after it by code point.
  for (const char* id : {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E", "z", "a", "c2", "c10", "solo"}) g.add_node(id);
  // Community ids compare as text: 10 before 2, and null after digits.
  const CommunityMap communities{{0, {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E", "a", "z"}}, {2, {"c2"}}, {10, {"c10"}}};
  ASSERT_TRUE(to_json(g, communities, out_path()));
  const Json written = read_json(tree_, "graph.json");
  std::vector<std::string> order;
  for (const Json& n : written["nodes"]) order.push_back(n["id"]);
  // These nodes have no attributes, so the community opens each sort text and the id decides
  // within a community. UTF-8 bytes compare in code point order: U+FF5E starts with 0xEF and
  // U+1F600 with 0xF0.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "z", "\xEF\xBD\x9E", "\xF0\x9F\x98\x80", "c10", "c2", "solo"}));
}

// A community is a value each node is given here, not an attribute: nodes
// next to each other whose communities differ in kind or value (none after 0,
// 0 after none, 1 after 0) are each ordered by their own.
TEST_F(ExportTest, NodesAreOrderedByTheirOwnCommunityWhateverTheNodeBefore) {
  struct Case {
    const char* name;
    CommunityMap communities;
    std::vector<std::string> want;
  };
  // In the first case a and c carry community 0 and b and d carry null. The digit sorts before the
  // letter n, so a and c come first although the ids alternate. The second case swaps the two
  // groups, and the third uses two numbers.
  const std::vector<Case> cases = {
      {"none after 0", {{0, {"a", "c"}}}, {"a", "c", "b", "d"}},
      {"0 after none", {{0, {"b", "d"}}}, {"b", "d", "a", "c"}},
      {"1 after 0", {{0, {"b", "c"}}, {1, {"a", "d"}}}, {"b", "c", "a", "d"}},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g;
    for (const char* id : {"a", "b", "c", "d"}) g.add_node(id);
    ToJsonOptions options;
    options.force = true;
    ASSERT_TRUE(to_json(g, c.communities, out_path(), options)) << c.name;
    const Json written = read_json(tree_, "graph.json");
    std::vector<std::string> order;
    for (const Json& n : written["nodes"]) order.push_back(n["id"]);
    EXPECT_EQ(order, c.want) << c.name;
  }
}

TEST_F(ExportTest, ElementsAreOrderedByTheWrittenTextOfTheirMembers) {
  struct Case {
    const char* name;
    // The ids run against the wanted order in each case, so a writer that fell back on ids would
    // fail.
    std::vector<std::pair<const char*, Json>> nodes;  // added in this order
    std::vector<std::string> want;
  };
  // These attribute names sort before "community", so they decide the order. In the number case
  // the first byte separates -1 from the rest; after the shared 1 come a comma, a point and a
  // zero, which sort in that order: 1, 1.5, 10.
  const std::vector<Case> cases = {
      // An escaped name orders by its text: "#" before the quote's \" before \u001f,
      // though the raw characters run 0x1f, 0x22, 0x23; a node without one comes last.
      {"names that need escaping",
       {{"r", Json::object()}, {"s", Json{{"\x1f", 1}}}, {"q", Json{{"\"", 1}}}, {"p", Json{{"#", 1}}}},
       {"p", "q", "s", "r"}},
      // A name that starts another orders by the quote that ends it.
      {"a name that starts another", {{"x", Json{{"ab", 1}}}, {"y", Json{{"a", 1}}}, {"z", Json{{"a_", 1}}}},
       {"y", "z", "x"}},
      // A number that starts another orders by what follows it in the text.
      {"numbers that start one another",
       {{"d", Json{{"a", 10}}}, {"c", Json{{"a", 1.5}}}, {"b", Json{{"a", 1}}}, {"a", Json{{"a", -1}}}},
       {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    KnowledgeGraph g;
    for (const auto& [id, attrs] : c.nodes) g.add_node(id, attrs);
    ToJsonOptions options;
    // The cases write over one file, and the second has three nodes after the first had four.
    // Without force the shrink guard would refuse it.
    options.force = true;
    ASSERT_TRUE(to_json(g, {}, out_path(), options)) << c.name;
    const Json written = read_json(tree_, "graph.json");
    std::vector<std::string> order;
    for (const Json& n : written["nodes"]) order.push_back(n["id"]);
    EXPECT_EQ(order, c.want) << c.name;
  }
}

// Links whose members before their ends hold texts that start one another or
// need escaping, numbers that start one another, other kinds at the same
// member, and members some links lack: the file lists them in the order of
// their texts with every key sorted.
TEST_F(ExportTest, LinksAreOrderedByTheirSortedTextsWhateverTheirValues) {
  // The mix contains kinds that share a first byte or a whole prefix when written, such as 1, 1.5
  // and 10, or "a", "ab" and "a b". A comparison that stops too early or looks at the kind would
  // misplace some of them.
  const std::vector<Json> a_values = {Json("ab"),  Json("a"),       Json("a b"), Json("a\"b"), Json("a\x01"),
                                      Json("\xC3\xA9"), Json(10),        Json(1.5),   Json(1),       Json(-1),
                                      Json(1e22),  Json(nullptr),   Json(true),  Json(false),   Json::parse(R"({"k": [1, "x"]})"),
                                      Json::array(), Json::object(), Json::parse(R"([1, 2])")};
  // "r" and "r2", and 2 and 20, again start one another, this time at a member that stands further
  // into the text.
  const std::vector<Json> p_values = {Json("r"), Json("r2"), Json(2), Json(20)};
  KnowledgeGraph g;
  constexpr int NODES = 24;
  for (int i = 0; i < NODES; ++i) g.add_node(fmt::format("n{:02}", i));
  std::size_t k = 0;
  for (int i = 0; i < NODES; ++i) {
    // Taking j above i visits each pair of nodes once, which gives 24 * 23 / 2 = 276 links and no
    // pair twice.
    for (int j = i + 1; j < NODES; ++j, ++k) {
      Json attrs = {{"relation", k % 3 == 0 ? "calls" : "call"}};
      // The divisors 5, 4, 7 and 2 differ between members, so the presence of one says little
      // about the others and neighbours in the list differ in many ways.
      if (k % 5 != 0) attrs["a"] = a_values[k % a_values.size()];
      if (k % 4 != 1) attrs["p"] = p_values[(k / 3) % p_values.size()];
      if (k % 7 == 2) attrs["confidence"] = "INFERRED";
      // One value that ends some links and is followed by a member in others.
      if (k % 2 == 0) attrs["zz"] = "v";
      if (k % 4 == 2) attrs["zzz"] = 1;
      g.add_edge(fmt::format("n{:02}", i), fmt::format("n{:02}", j), attrs);
    }
  }
  ASSERT_TRUE(to_json(g, {}, out_path()));
  const Json written = read_json(tree_, "graph.json");
  ASSERT_EQ(written["links"].size(), k);
  std::string before;
  for (const Json& link : written["links"]) {
    const std::string text = detail::sort_text(link);
    // The text is worked out from the file as read back, not from the graph, so the check does not
    // lean on the writer's own keys. Equal texts are allowed to stand next to each other.
    EXPECT_LE(before, text);
    before = text;
  }
}

// Sort texts are held in a shorter form while a list's member names fit in a
// byte; lists on both sides of that bound, whose elements start at different
// names and end on an id or a value, are written in sort-text order.
TEST_F(ExportTest, ElementsAreOrderedAsTheirSortTextsWhateverNumberOfNamesTheyCarry) {
  // Names a list holds besides its attributes: id, label, community, norm_label and
  // community_name for nodes; source, target, relation and confidence_score for links.
  constexpr std::size_t NODE_NAMES = 5, LINK_NAMES = 4;
  // With 256 names in all, nodes get 251 attribute names spread over 40 elements.
  constexpr int COUNT = 40;
  // Element i of `count` carries a run of the `attrs` names (which sort before
  // every other), so that together they carry all of them.
  const auto window = [](int i, std::size_t attrs) {
    Json a = Json::object();
    // Worked for 251 names: element 0 starts at 0 and element 1 at 6, while each run is 251 / 40 +
    // 2 = 8 names long. Runs therefore overlap and no name is left out; the last one starts at 244
    // and is cut off at 251.
    const std::size_t from = static_cast<std::size_t>(i) * attrs / COUNT;
    for (std::size_t k = from; k < std::min(attrs, from + attrs / COUNT + 2); ++k)
      a[fmt::format("a{:03}", k)] = static_cast<int>(k % 3);
    return a;
  };
  // The number of distinct names in each list. 256 is the most that one byte can tell apart, 257
  // is the first count past it, and 300 lies well beyond.
  for (const std::size_t names : {std::size_t{256}, std::size_t{257}, std::size_t{300}}) {
    KnowledgeGraph g;
    // 17 and 40 share no factor, so the multiplication reaches each id exactly once but in a
    // scrambled order. The order of ids then says nothing about the order of the attribute runs.
    for (int i = 0; i < COUNT; ++i) g.add_node(fmt::format("n{:02}", (i * 17) % COUNT), window(i, names - NODE_NAMES));
    // Links each node to the next and the last to the first, which makes as many links as nodes.
    for (int i = 0; i < COUNT; ++i)
      g.add_edge(fmt::format("n{:02}", i), fmt::format("n{:02}", (i + 1) % COUNT), window(i, names - LINK_NAMES));
    ToJsonOptions options;
    options.force = true;
    ASSERT_TRUE(to_json(g, {}, out_path(), options)) << names;
    const Json written = read_json(tree_, "graph.json");
    for (const char* list : {"nodes", "links"}) {
      ASSERT_EQ(written[list].size(), static_cast<std::size_t>(COUNT)) << names << list;
      std::string before;
      for (const Json& element : written[list]) {
        // Both lists are judged by the same function, whichever form of key the writer used for
        // them.
        const std::string text = detail::sort_text(element);
        EXPECT_LE(before, text) << names << list;
        before = text;
      }
    }
  }
}

// The graph keeps three nodes because the raw bytes differ, but their written ids are equal.
// Community and id tie in the sort text, so the label, the next member, has to decide.
TEST_F(ExportTest, NodesWhoseIdsWriteAlikeAreOrderedByTheirWholeText) {
  KnowledgeGraph g;
  // Both ids are written as U+FFFD: the labels decide, not the order of adding.
  g.add_node("\xFF", Json{{"label", "b"}});
  g.add_node("\xFE", Json{{"label", "a"}});
  g.add_node("\xFD", Json{{"label", "c"}});
  ASSERT_TRUE(to_json(g, {}, out_path()));
  const Json written = read_json(tree_, "graph.json");
  std::vector<std::string> order;
  for (const Json& n : written["nodes"]) order.push_back(n["label"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ExportTest, AttributeNamesAreEscapedAndOrderedByCodePointAroundTheMembersMadeHere) {
  KnowledgeGraph g;
  // Names that need escaping, a name beyond ASCII, and attributes the writer
  // replaces with its own members (community, norm_label, confidence_score).
  g.add_node("n1", Json{{"label", "X"}, {"\xC3\xA9t\xC3\xA9", 1}, {"a\"q", 2}, {"Z", 3}, {"community", "old"},
                        {"norm_label", "old"}, {"\x7f", 4}});
  // A node without a label gets no "label" member, yet still an empty norm_label.
  g.add_node("n2", Json{{"z", 5}});
  // "source" here is an ordinary attribute whose name clashes with the link's own end; the file
  // must show the true end, n1. The score, in contrast, is taken over as given.
  g.add_edge("n1", "n2", Json{{"\xC3\xA9", true}, {"relation", "r"}, {"confidence_score", 0.25}, {"source", "n9"},
                              {"a", nullptr}});
  ToJsonOptions options;
  options.built_at_commit = "";
  ASSERT_TRUE(to_json(g, {{7, {"n1"}}}, out_path(), options));
  // After id and label the names follow by code point: "Z" (0x5A), "a\"q", "community",
  // "norm_label", then 0x7F and the accented name. The old community and norm_label values are
  // replaced in their places, and there is no community_name because no names were passed.
  EXPECT_EQ(tree_.read("graph.json"), R"({
  "directed": false,
  "multigraph": false,
  "graph": {},
  "nodes": [
    {
      "id": "n1",
      "label": "X",
      "Z": 3,
      "a\"q": 2,
      "community": 7,
      "norm_label": "x",
      "\u007f": 4,
      "\u00e9t\u00e9": 1
    },
    {
      "id": "n2",
      "community": null,
      "norm_label": "",
      "z": 5
    }
  ],
  "links": [
    {
      "source": "n1",
      "target": "n2",
      "relation": "r",
      "a": null,
      "confidence_score": 0.25,
      "\u00e9": true
    }
  ],
  "hyperedges": []
})");
}

TEST(PlainAscii, EveryByteAtEveryPlaceOfAWord) {
  // The reference the fast check is held against: printable ASCII without the quote and the
  // backslash, the two printable characters that JSON must escape.
  const auto plain_byte = [](unsigned c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; };
  // The lengths surround multiples of eight, so both whole words and the bytes left over are
  // tried.
  for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 16u, 19u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (unsigned c = 0; c < 256; ++c) {
        // The filler is itself plain, so the answer depends on the one byte that is changed.
        std::string text(length, 'a');
        text[at] = static_cast<char>(c);
        ASSERT_EQ(kelvora::support::plain_json_text(text), plain_byte(c)) << "byte " << c << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_TRUE(kelvora::support::plain_json_text(""));
  // Neighbours that would borrow from one another.
  EXPECT_FALSE(kelvora::support::plain_json_text(std::string("\x1F\x20\x7E\x7F\x21\x5B\x5D\x80", 8)));
  // Apart from the blank, the tilde and the exclamation mark, these bytes sit right beside the
  // excluded 0x22 and 0x5C; a check off by one would reject one of them. Eight bytes fill one
  // word.
  EXPECT_TRUE(kelvora::support::plain_json_text(std::string("\x20\x7E\x21\x23\x5B\x5D\x20\x7E", 8)));
}

// Texts of every length around the writer's blocks of sixteen bytes, with a
// byte that needs escaping (or does not) at every place: the file holds each as
// the JSON writer writes it, and the elements are ordered by the texts as the
// sort texts write them.
TEST_F(ExportTest, TextsAreWrittenAndOrderedAsTheJsonWriterWritesThemAtEveryPlace) {
  // The length is given because the first byte is a null, which would end a plain literal at once.
  // The literal is split before the last letter, as "\xFF" followed by "a" would be read as one
  // longer escape.
  const std::string bytes("\x00\x01\x1F\x20\"\\\x7E\x7F\x80\xC3\xFF" "a", 12);
  std::vector<std::string> texts;
  for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char b : bytes) {
        std::string text(length, 'a');
        text[at] = b;
        texts.push_back(text);
      }
      // One byte longer than the other texts, so the two-byte character fits even at the last
      // place. It slides across each position and so straddles the edge of a block at some of
      // them.
      std::string two(length + 1, 'b');
      two.replace(at, 2, "\xC3\xA9");
      texts.push_back(two);
    }
  }
  // The empty text has no place to change, so the loops above do not produce it.
  texts.emplace_back();
  support::JsonStyle written;
  written.indent = 2;
  // The form of the file: characters beyond ASCII become escapes.
  written.ensure_ascii = true;
  support::JsonStyle sorting;
  sorting.compact = true;
  // The form used for ordering: the same characters stay raw, so order and written text can
  // differ.
  sorting.ensure_ascii = false;

  // As labels, in the order of their ids.
  KnowledgeGraph labelled;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Five digits keep the order of ids equal to the order of the vector, which the comparison by
    // index below depends on; there are 2380 texts.
    const std::string id = fmt::format("n{:05}", i);
    labelled.add_node(id, {{"label", texts[i]}});
  }
  ASSERT_TRUE(to_json(labelled, {}, out_path()));
  std::vector<std::string> labels;
  // A label fills one line because line breaks inside it would be escaped. The prefix is six
  // blanks, "label" in quotes, a colon and a blank: 15 characters to cut off.
  for (const std::string& line : support::split(tree_.read("graph.json"), "\n"))
    if (support::starts_with(line, "      \"label\": ")) labels.push_back(line.substr(15));
  ASSERT_EQ(labels.size(), texts.size());
  // The comma is part of the line since community and norm_label always follow the label.
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(labels[i], support::dump_json(Json(texts[i]), written) + ",") << i;

  // As ids, which the order is decided by; ill-formed ones would write alike.
  KnowledgeGraph named;
  std::vector<std::pair<std::string, std::string>> expected;  // the sort text's form, the written form
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    // Ids must be unique to make separate nodes, and several ill-formed ones would be written as
    // the same text.
    if (!support::is_valid_utf8(text) || !seen.insert(text).second) continue;
    named.add_node(text, {});
    expected.emplace_back(support::dump_json(Json(text), sorting), support::dump_json(Json(text), written));
  }
  // Sorted by the first member only, which is the form the order is decided by. The second member
  // is merely carried along to be compared with the file.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ToJsonOptions fewer;  // the file written above holds more nodes
  fewer.force = true;
  ASSERT_TRUE(to_json(named, {}, out_path(), fewer));
  std::vector<std::string> ids;
  for (const std::string& line : support::split(tree_.read("graph.json"), "\n"))
    if (support::starts_with(line, "      \"id\": ")) ids.push_back(line.substr(12));
  ASSERT_EQ(ids.size(), expected.size());
  // These nodes differ in nothing but their id, so the file order shows the id order alone.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], expected[i].second + ",") << i;
}

// Nodes of plain ids are ordered by the graph's own id order, which holds only
// while every id writes as it stands and above the closing quote: one byte
// anywhere in one id that does not must order the nodes by their written ids.
TEST_F(ExportTest, NodesAreOrderedByTheirWrittenIdsWhereverAByteThatWritesOtherwiseStands) {
  support::JsonStyle sorting;
  sorting.compact = true;
  sorting.ensure_ascii = false;
  ToJsonOptions options;
  options.force = true;
  // The length is spelled out for the ten bytes. They include the blank and the exclamation mark,
  // which need no escape but sort below the closing quote.
  for (const char b : std::string("\x01\x1F !\"#\\~\x7F\xC3", 10)) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 32u, 33u}) {
      // The set removes repeated positions; for length 1 the start, middle and end are all 0.
      for (std::size_t at : std::set<std::size_t>{0, length / 2, length - 1}) {
        const std::string head(at, 'a'), tail(length - at - 1, 'a');
        // 0xC3 alone would be ill-formed, so it stands for a whole two-byte character, and that id
        // is one byte longer than its neighbours.
        const std::string odd = head + (b == '\xC3' ? std::string("\xC3\xA9") : std::string(1, b)) + tail;
        // The id the odd one starts, and one that differs from it at the odd byte.
        const std::vector<std::string> ids = {head + (b == '#' ? "$" : "#") + tail, odd, head};
        KnowledgeGraph g;
        for (const std::string& id : ids) g.add_node(id);
        std::vector<std::string> want = ids;
        // Compares the ids with their quotes. For the ids "a" and "a b" the closing quote (0x22)
        // meets the blank (0x20), so the longer id comes first, whereas plain string order would
        // put the shorter one first.
        std::sort(want.begin(), want.end(), [&](const std::string& x, const std::string& y) {
          return support::dump_json(Json(x), sorting) < support::dump_json(Json(y), sorting);
        });
        ASSERT_TRUE(to_json(g, {}, out_path(), options));
        const Json written = read_json(tree_, "graph.json");
        std::vector<std::string> order;
        for (const Json& n : written["nodes"]) order.push_back(n["id"]);
        EXPECT_EQ(order, want) << "byte " << int(static_cast<unsigned char>(b)) << " at " << at << " of " << length;
      }
    }
  }
}

TEST_F(ExportTest, ScalarAttributesAreWrittenAsTheJsonWriterWritesThem) {
  // Includes the ends of both integer ranges, the smallest and largest magnitudes of a double and
  // a fraction with 17 digits, so any fixed buffer in the writer meets its longest input.
  const std::vector<Json> values = {Json(0),    Json(-1),   Json(std::numeric_limits<std::int64_t>::min()),
                                    Json(std::numeric_limits<std::uint64_t>::max()), Json(1.0), Json(-2.5e-7),
                                    Json(1e22), Json(true), Json(false), Json(nullptr),
                                    // The longest shortest-form texts, and ones past a short string's room.
                                    Json(-2.2250738585072014e-308), Json(-1.7976931348623157e+308),
                                    Json(0.30000000000000004), Json(std::numeric_limits<double>::denorm_min())};
  KnowledgeGraph g;
  // Two digits keep the file in the order of the vector, which the check by index needs.
  for (std::size_t i = 0; i < values.size(); ++i) g.add_node(fmt::format("n{:02}", i), {{"v", values[i]}});
  ASSERT_TRUE(to_json(g, {}, out_path()));
  std::vector<std::string> written;
  // "v" sorts after "community" and "norm_label" and so ends the node. That is why the text cut
  // off after 11 characters has no comma to allow for.
  for (const std::string& line : support::split(tree_.read("graph.json"), "\n"))
    if (support::starts_with(line, "      \"v\": ")) written.push_back(line.substr(11));
  ASSERT_EQ(written.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(written[i], support::dump_json(values[i])) << i;
}

// Neighbours that repeat a member's value have it copied as written before:
// values that write alike only when they are alike (a number of each kind,
// both zeros, equal texts), and values the writer makes anew for each element
// (the folded label, the community).
TEST_F(ExportTest, MembersRepeatedFromTheElementBeforeAreWrittenAsTheirOwnValues) {
  // Neighbours such as 1, 1.0 and true, or 0.0 and -0.0, are the trap: some compare equal as
  // numbers but are written differently, so copying the previous text on mere equality would be
  // wrong.
  const std::vector<Json> runs = {Json(1),    Json(1.0),  Json(true),    Json(1u),  Json(0.0),
                                  Json(-0.0), Json(nullptr), Json("a"), Json("b"), Json("a"),
                                  Json(1e22), Json(std::numeric_limits<std::uint64_t>::max()), Json(-1)};
  KnowledgeGraph g;
  std::vector<std::pair<Json, std::string>> expected;  // the value, the label
  CommunityMap communities;
  // Each of the 13 values is held by three nodes in a row, 39 in all. Labels change every two
  // nodes and communities every four, so the runs begin and end at different places.
  for (std::size_t i = 0; i < runs.size() * 3; ++i) {
    const std::string id = fmt::format("n{:02}", i);
    const std::string label = i / 2 % 2 ? "Same" : "Other";
    g.add_node(id, {{"label", label}, {"v", runs[i / 3]}});
    expected.emplace_back(runs[i / 3], label);
    // 39 nodes give communities 0 to 9. An eleventh community would be written as 10 and sort
    // before 2, and the nodes would no longer stand in the order of their ids.
    communities[static_cast<int>(i / 4)].push_back(id);  // in order of the ids, which the nodes keep
  }
  ASSERT_TRUE(to_json(g, communities, out_path()));
  std::vector<std::string> values, folded, community;
  // The three prefixes are 11, 20 and 19 characters long; each node adds one entry to each list,
  // so index i means the same node in all of them.
  for (const std::string& line : support::split(tree_.read("graph.json"), "\n")) {
    if (support::starts_with(line, "      \"v\": ")) values.push_back(line.substr(11));
    if (support::starts_with(line, "      \"norm_label\": ")) folded.push_back(line.substr(20));
    if (support::starts_with(line, "      \"community\": ")) community.push_back(line.substr(19));
  }
  ASSERT_EQ(values.size(), expected.size());
  ASSERT_EQ(folded.size(), expected.size());
  ASSERT_EQ(community.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // No comma is expected here, unlike for the other two members, because "v" closes the node.
    EXPECT_EQ(values[i], support::dump_json(expected[i].first)) << i;
    EXPECT_EQ(folded[i], support::dump_json(Json(support::to_lower(expected[i].second))) + ",") << i;
    EXPECT_EQ(community[i], std::to_string(i / 4) + ",") << i;
  }
}

TEST(StripDiacritics, DropsMarksAndKeepsTheCompatibilityForms) {
  // Characters are decomposed by compatibility and then lose their marks: the ellipsis becomes
  // three points, the fi ligature two letters and the superscript two a plain 2. Case is kept, so
  // lowering the text for norm_label is a separate step.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"\xC3\x89mile", "Emile"},
      {"caf\xC3\xA9\xE2\x80\xA6 done", "cafe... done"},
      // A mark after an ASCII letter, and marks of two classes in a row.
      {"e\xCC\x81x", "ex"},
      {"a\xCC\x88\xCC\xA3" "b", "ab"},
      {"\xEF\xAC\x81le", "file"},
      {"x\xC2\xB2\xC2\xB7y", "x2\xC2\xB7y"},
      {"\xE2\x85\xAB\xC3\xA9\xCC\x81", "XIIe"},
      // Hangul decomposes to its jamo, every one a starter.
      {"\xED\x95\x9C ok", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB ok"},
      // An ill-formed byte reads as U+FFFD.
      {"a\xC3(b", "a\xEF\xBF\xBD(b"},
  };
  for (const auto& [text, stripped] : cases) EXPECT_EQ(detail::strip_diacritics(std::string_view(text)), stripped) << text;
}

TEST(SortText, SortsKeysAtEveryDepthAndKeepsNonAsciiText) {
  // The escapes are resolved by parsing, so the value holds the real characters. The expected text
  // then shows them raw, with keys sorted inside the list's object as well, and 1.0 keeps its
  // fraction.
  const Json value = parse(R"({"b": [{"z": 1, "a": 0.55}, "\u00e9\u007f"], "a": {"d": null, "c": 1e-05, "e": 1.0}})");
  EXPECT_EQ(detail::sort_text(value),
            "{\"a\":{\"c\":1e-05,\"d\":null,\"e\":1.0},\"b\":[{\"a\":0.55,\"z\":1},\"\xC3\xA9\x7f\"]}");
  // Deep nesting costs no stack.
  Json deep = Json::array();
  // Moving the nest into its new shell avoids copying it in each round, which would take quadratic
  // time.
  for (int i = 0; i < 100000; ++i) deep = Json::array({std::move(deep)});
  // The first empty list plus 100000 shells make 100001 pairs of brackets of two characters each.
  EXPECT_EQ(detail::sort_text(deep).size(), 2u * 100001u);
}

// ---------------------------------------------------------------------------
// Node and link fields

TEST_F(ExportTest, NodeCommunityNameAndNormalisedLabel) {
  KnowledgeGraph g;
  g.add_node("e", {{"label", "\xC3\x89mile"}});
  g.add_node("nolabel");
  // A label that is present but null, as opposed to absent: both give an empty norm_label, but
  // only this one is written as a member.
  g.add_node("nulllabel", {{"label", nullptr}});
  g.add_node("sigma", {{"label", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}});  // ΟΔΟΣ: final sigma when lowered
  g.add_node("lig", {{"label", "\xEF\xAC\x81le"}});                     // ﬁ decomposes by compatibility
  g.add_node("num", {{"label", 7}});
  g.add_node("twice");
  g.add_node("alone");
  // "twice" is listed under both communities to show which assignment stands.
  const CommunityMap communities{{0, {"e", "twice"}}, {1, {"lig", "nolabel", "twice"}}};
  ToJsonOptions options;
  // Names only community 0, so that community 1 has to fall back on "Community 1".
  options.community_labels = std::map<int, std::string>{{0, "Parser"}};
  ASSERT_TRUE(to_json(g, communities, out_path(), options));

  const Json written = read_json(tree_, "graph.json");
  std::map<std::string, Json> by_id;
  // The nodes are indexed by id because this test is about their fields and not their order.
  for (const Json& n : written["nodes"]) by_id[n["id"]] = n;
  struct Case {
    const char* id;
    Json community;
    const char* name;  // nullptr: no community_name key
    const char* norm;
  };
  const Case cases[] = {
      {"e", 0, "Parser", "emile"},
      {"nolabel", 1, "Community 1", ""},
      {"nulllabel", nullptr, nullptr, ""},
      {"sigma", nullptr, nullptr, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"lig", 1, "Community 1", "file"},
      {"num", nullptr, nullptr, "7"},
      {"twice", 1, "Community 1", ""},  // the later community wins
      {"alone", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    const Json& n = by_id.at(c.id);
    EXPECT_EQ(n["community"], c.community) << c.id;
    // Nodes without a community get a null community but no community_name at all.
    EXPECT_EQ(n.contains("community_name"), c.name != nullptr) << c.id;
    if (c.name) {
      EXPECT_EQ(n["community_name"], c.name) << c.id;
    }
    EXPECT_EQ(n["norm_label"], c.norm) << c.id;
  }
  EXPECT_TRUE(by_id.at("nulllabel").contains("label"));
  EXPECT_FALSE(by_id.at("nolabel").contains("label"));
}

TEST_F(ExportTest, EmptyLabelsGiveNoCommunityNames) {
  KnowledgeGraph g = nodes_only(1);
  ToJsonOptions options;
  // A set but empty map switches the names off. It does not lead to the fallback "Community 0",
  // which appears only when some names are given and this one is missing.
  options.community_labels = std::map<int, std::string>{};
  ASSERT_TRUE(to_json(g, {{0, {"n0"}}}, out_path(), options));
  EXPECT_FALSE(read_json(tree_, "graph.json")["nodes"][0].contains("community_name"));
}

TEST_F(ExportTest, LinkDirectionAndConfidenceScore) {
  KnowledgeGraph g;
  // `u` and `v` are the ends as stored in the graph, `source` and `target` the ends expected in
  // the file.
  struct Case {
    const char* u;
    const char* v;
    Json attrs;
    const char* source;
    const char* target;
    Json score;
  };
  // Without a score of its own a link gets one from its confidence: 0.55 for INFERRED, 0.2 for
  // AMBIGUOUS, 1.0 for none or an unknown word. A score that is present wins, even when it is
  // null.
  const std::vector<Case> cases = {
      {"a1", "a2", {{"confidence", "INFERRED"}}, "a1", "a2", 0.55},
      {"b1", "b2", Json::object(), "b1", "b2", 1.0},
      {"c1", "c2", {{"confidence", "AMBIGUOUS"}}, "c1", "c2", 0.2},
      {"d1", "d2", {{"confidence", "SPECULATIVE"}}, "d1", "d2", 1.0},
      {"e1", "e2", {{"confidence", "INFERRED"}, {"confidence_score", nullptr}}, "e1", "e2", nullptr},
      {"f1", "f2", {{"confidence", "INFERRED"}, {"confidence_score", 0.8}}, "f1", "f2", 0.8},
      // Stored as (B, A) with its true direction A -> B.
      {"gB", "gA", {{"_src", "gA"}, {"_tgt", "gB"}}, "gA", "gB", 1.0},
      // Only one true end known: the stored ends stand.
      {"hB", "hA", {{"_src", "hA"}, {"_tgt", nullptr}}, "hB", "hA", 1.0},
  };
  for (const Case& c : cases) g.add_edge(c.u, c.v, c.attrs);
  ASSERT_TRUE(to_json(g, {}, out_path()));
  const Json links = read_json(tree_, "graph.json")["links"];
  ASSERT_EQ(links.size(), cases.size());
  for (const Case& c : cases) {
    const Json* found = nullptr;
    for (const Json& l : links) {
      // The link may have been turned round, so the stored first end is sought at both ends. Each
      // case has node names of its own, so no other link can match.
      if (l["source"] == c.u || l["target"] == c.u) found = &l;
    }
    ASSERT_NE(found, nullptr) << c.u;
    EXPECT_EQ((*found)["source"], c.source) << c.u;
    EXPECT_EQ((*found)["target"], c.target) << c.u;
    EXPECT_EQ((*found)["confidence_score"], c.score) << c.u;
    // The two helper attributes are used up in finding the direction and must not reach the file.
    EXPECT_FALSE(found->contains("_src")) << c.u;
    EXPECT_FALSE(found->contains("_tgt")) << c.u;
  }
}

// ---------------------------------------------------------------------------
// The shrink guard

constexpr std::string_view UNREADABLE_PREFIX = "[kelvora] WARNING: existing ";
constexpr std::string_view UNREADABLE_SUFFIX = ". Refusing to overwrite; pass force=True to override.";

TEST_F(ExportTest, ShrinkGuardDecidesByTheExistingFile) {
  // A case that is neither written nor unreadable is one refused because the old file holds more
  // nodes.
  struct Case {
    const char* name;
    std::string existing;
    bool written;
    bool unreadable_warning;
  };
  // The new graph has nine nodes throughout, so an old count of ten refuses and nine passes. Blank
  // files, files with invalid UTF-8 and files without "nodes" do not block the write. Text that is
  // not valid JSON, or whose "nodes" has no length, does, because the count cannot be compared.
  const std::vector<Case> cases = {
      {"larger", ids_json(10), false, false},
      {"equal", ids_json(9), true, false},
      {"smaller", ids_json(3), true, false},
      {"empty", "", true, false},
      {"white space", " \n\t\xE2\x80\x83 ", true, false},
      {"not UTF-8", "{\"nodes\": [\"\xFF\"]}", true, false},
      {"nodes absent", "{\"links\": []}", true, false},
      // Only the top-level list's own items count.
      {"nested lists", R"({"graph": {"nodes": [1,2,3,4,5,6,7,8,9,10]}, "nodes": [[1,2,3],[4,5,6],[7,8,9],[10]]})",
       true, false},
      {"nodes as a map of 10", R"({"nodes": {"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1}})", false,
       false},
      // Counted in characters, not bytes.
      {"nodes as a text of 9", R"({"nodes": "\u00e9bcdefghi"})", true, false},
      {"not JSON", "{nodes", false, true},
      {"a list", "[1, 2]", false, true},
      {"nodes null", R"({"nodes": null})", false, true},
      {"nodes a number", R"({"nodes": 12})", false, true},
      // Files the fast reader declines or reads itself decide as any other.
      {"non-ASCII text", ten_nodes_with("\"\\u00e9t\\u00e9 \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\""), false, false},
      {"escaped key", R"({"\u006eodes": [1,2,3,4,5,6,7,8,9,10]})", false, false},
      {"repeated nodes, the last smaller", R"({"nodes": [1,2,3,4,5,6,7,8,9,10], "nodes": [1]})", true, false},
      {"repeated nodes, the last larger", R"({"nodes": [1], "nodes": [1,2,3,4,5,6,7,8,9,10]})", false, false},
      {"huge numbers", ten_nodes_with("[123456789012345678901234567890, -0, -0.0, 1E+2, 18446744073709551615]"), false,
       false},
      {"a number beyond any double", ten_nodes_with("1e400"), false, true},
      {"nested deeper than values may be", ten_nodes_with(std::string(1100, '[') + std::string(1100, ']')), false,
       false},
      {"invalid UTF-8 inside a text", ten_nodes_with("\"a\xC0\xAF" "b\""), true, false},
      {"a lone surrogate escape", ten_nodes_with(R"("\ud800")"), false, true},
      {"a high surrogate escape without its low half", ten_nodes_with(R"("\ud83dx")"), false, true},
      // Each escape, a surrogate pair among them, is one character.
      {"nodes as a text of 9 escapes and letters", R"({"nodes": "\n\t\"\\\/\ud83d\ude00abc"})", true, false},
      {"empty containers and literals around the nodes",
       R"({"graph": {}, "links": [], "x": [true, false, null, {}, [], -1.5e-3], "nodes": [1,2,3,4,5,6,7,8,9,10]})", false,
       false},
      {"a number with a leading zero", ten_nodes_with("012"), false, true},
      {"a number without digits after its point", ten_nodes_with("1."), false, true},
      {"a control character inside a text", ten_nodes_with("\"a\tb\""), false, true},
      {"truncated", ids_json(10).substr(0, ids_json(10).size() - 3), false, true},
      {"trailing text", ids_json(10) + " x", false, true},
  };
  // Each file read when writing, and read ahead as build does.
  for (const bool ahead : {false, true}) {
    for (const Case& c : cases) {
      err_.clear();
      tree_.write("graph.json", c.existing);
      KnowledgeGraph g = nodes_only(9);
      ToJsonOptions options;
      // The result of reading ahead is passed in through the options and must lead to the same
      // outcome as a read made during the write.
      if (ahead) options.existing = read_existing_graph(out_path());
      // Starts out as a refusal, so a None after a successful write shows that to_json really set
      // it.
      ShrinkRefusal refusal = ShrinkRefusal::HoldsMoreNodes;
      EXPECT_EQ(to_json(g, {}, out_path(), options, &refusal), c.written) << c.name;
      const ShrinkRefusal expected = c.written              ? ShrinkRefusal::None
                                     : c.unreadable_warning ? ShrinkRefusal::Unreadable
                                                            : ShrinkRefusal::HoldsMoreNodes;
      EXPECT_EQ(refusal, expected) << c.name;
      if (c.written) {
        EXPECT_EQ(read_json(tree_, "graph.json")["nodes"].size(), 9u) << c.name;
        EXPECT_TRUE(err_.empty()) << c.name;
        continue;
      }
      // A refused write must leave the old file as it was, byte for byte.
      EXPECT_EQ(tree_.read("graph.json"), c.existing) << c.name;
      ASSERT_EQ(err_.size(), 1u) << c.name;
      const std::string& w = err_[0];
      if (c.unreadable_warning) {
        // The reason in brackets comes from the reader and may vary, so only the text around it is
        // fixed.
        EXPECT_TRUE(support::starts_with(w, std::string(UNREADABLE_PREFIX) + out_path() +
                                                " could not be read to verify the new graph is not smaller ("))
            << w;
        EXPECT_TRUE(support::ends_with(w, std::string(")") + std::string(UNREADABLE_SUFFIX))) << w;
      } else {
        EXPECT_TRUE(support::starts_with(w, "[kelvora] WARNING: new graph has 9 nodes but existing graph.json has 10 "
                                            "(net -1). Refusing to overwrite."))
            << w;
      }
      // force overrides every refusal.
      KnowledgeGraph again = nodes_only(9);
      ToJsonOptions forced;
      forced.force = true;
      EXPECT_TRUE(to_json(again, {}, out_path(), forced)) << c.name;
      EXPECT_EQ(read_json(tree_, "graph.json")["nodes"].size(), 9u) << c.name;
    }
  }
}

TEST_F(ExportTest, ShrinkWarningTextNamesGraphJsonWhateverTheFileIsCalled) {
  tree_.write("my.graph.json", ids_json(4));
  KnowledgeGraph g = nodes_only(1);
  // One new node against four old ones gives the net -3 in the message. The file is named
  // differently here, yet the wording stays with graph.json.
  EXPECT_FALSE(to_json(g, {}, tree_.path("my.graph.json")));
  ASSERT_EQ(err_.size(), 1u);
  EXPECT_EQ(err_[0],
            "[kelvora] WARNING: new graph has 1 nodes but existing graph.json has 4 (net -3). Refusing to overwrite. "
            "Possible causes: missing chunk files from a previous session, or fuzzy dedup collapsed same-named "
            "symbols across files during an --update on an already-current graph. Run a full rebuild (/kelvora .) "
            "to be safe, or pass force=True only if you have verified the reduction is legitimate.");
}

TEST_F(ExportTest, FileOverTheSizeCapIsReplacedUnread) {
  tree_.write("graph.json", ids_json(10));
  // Ten nodes take far more than 16 bytes. Past the cap the old file is not counted, so two nodes
  // replace ten without force and without a warning.
  ScopedEnv cap("KELVORA_MAX_GRAPH_BYTES", "16");
  KnowledgeGraph g = nodes_only(2);
  EXPECT_TRUE(to_json(g, {}, out_path()));
  EXPECT_EQ(read_json(tree_, "graph.json")["nodes"].size(), 2u);
  EXPECT_TRUE(err_.empty());
}

TEST_F(ExportTest, FailedWriteRaisesAndLeavesNoTemporaryFile) {
  // Creates graph.json as a folder with a file in it, so a finished file cannot be put in its
  // place.
  tree_.write("graph.json/inner", "a folder where the file should be");
  KnowledgeGraph g = nodes_only(1);
  EXPECT_THROW(to_json(g, {}, out_path()), Error);
  // The prefix is that of the writer's temporary files. If it changed there, this loop would find
  // nothing and pass without testing anything.
  for (const auto& entry : std::filesystem::directory_iterator(tree_.root()))
    EXPECT_FALSE(support::starts_with(entry.path().filename().string(), ".kvo-")) << entry.path();
}

// ---------------------------------------------------------------------------
// Hyperedges

TEST_F(ExportTest, GraphWithoutHyperedgesOverAFileThatHeldSomeWarnsAndWritesAnEmptySet) {
  // Its node list is empty, so the shrink guard has no reason to refuse and only the hyperedge
  // warning is at work.
  const std::string existing = R"({"nodes": [], "hyperedges": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})";
  // The warning does not depend on force, and in neither round does it stop the write.
  for (bool force : {false, true}) {
    err_.clear();
    // Each round replaces the file, so the old hyperedges have to be put back before the next one.
    tree_.write("graph.json", existing);
    KnowledgeGraph g = nodes_only(1);
    ToJsonOptions options;
    options.force = force;
    ASSERT_TRUE(to_json(g, {}, out_path(), options));
    const Json written = read_json(tree_, "graph.json");
    EXPECT_EQ(written["hyperedges"], Json::array()) << force;
    EXPECT_EQ(written["graph"], Json::object()) << force;
    EXPECT_EQ(err_, std::vector<std::string>{"[kelvora] WARNING: graph carries no hyperedge metadata but " +
                                             out_path() +
                                             " already holds 3 hyperedge(s); writing an empty set. Rebuild from the "
                                             "original extraction if this is unexpected."})
        << force;
  }
  // A graph that carries the attribute, even empty, draws no warning.
  err_.clear();
  tree_.write("graph.json", existing);
  KnowledgeGraph g = nodes_only(1);
  g.graph_attrs()["hyperedges"] = Json::array();
  ASSERT_TRUE(to_json(g, {}, out_path()));
  EXPECT_TRUE(err_.empty());
  // The empty attribute is kept inside "graph", whereas a graph without it writes an empty object
  // there.
  EXPECT_EQ(read_json(tree_, "graph.json")["graph"], parse(R"({"hyperedges": []})"));
}

TEST_F(ExportTest, OtherGraphAttributesKeepTheirOrder) {
  KnowledgeGraph g = nodes_only(1);
  g.graph_attrs()["zeta"] = 1;
  g.graph_attrs()["hyperedges"] = Json::array({{{"id", "b"}}, {{"id", "a"}}});
  g.graph_attrs()["_unverified_semantic_shrink"] = {{"x.md", {3, 1}}};
  ASSERT_TRUE(to_json(g, {}, out_path()));
  const Json written = read_json(tree_, "graph.json");
  // dump() keeps the order of insertion, so this checks that the graph's attributes are not sorted
  // as node members are. Only the hyperedge list itself is reordered.
  EXPECT_EQ(written["graph"].dump(),
            R"({"zeta":1,"hyperedges":[{"id":"a"},{"id":"b"}],"_unverified_semantic_shrink":{"x.md":[3,1]}})");
  EXPECT_EQ(written["hyperedges"], written["graph"]["hyperedges"]);
}

TEST(AttachHyperedges, AppendsNewIdsOnlyInOrder) {
  KnowledgeGraph g;
  // Entries without an id or with an empty one are skipped, and of two with the same id in one
  // call the first is kept.
  attach_hyperedges(g, parse(R"([{"id": "h1", "n": 1}, {"label": "no id"}, {"id": ""}, {"id": "h1", "n": 2},
                                 {"id": "h2"}])"));
  EXPECT_EQ(g.graph_attrs()["hyperedges"], parse(R"([{"id": "h1", "n": 1}, {"id": "h2"}])"));
  // h2 is already attached, so its new content is ignored and not merged in; only h3 is appended.
  attach_hyperedges(g, parse(R"([{"id": "h2", "n": 3}, {"id": "h3"}])"));
  EXPECT_EQ(g.graph_attrs()["hyperedges"], parse(R"([{"id": "h1", "n": 1}, {"id": "h2"}, {"id": "h3"}])"));
}

TEST(PruneDanglingEdges, KeepsLinksWhoseEndsAreNodes) {
  struct Case {
    const char* name;
    const char* data;
    std::size_t removed;
    const char* expected;
  };
  // A link without a target counts as dangling, and ids compare with their kind, so the text "1"
  // does not match the number 1. If "links" exists, even empty, "edges" is left untouched.
  const Case cases[] = {
      {"links", R"({"nodes": [{"id": "a"}, {"id": "b"}], "links": [{"source": "a", "target": "b"},
                    {"source": "a", "target": "x"}, {"source": "y", "target": "b"}, {"source": "a"}]})",
       3, R"({"nodes": [{"id": "a"}, {"id": "b"}], "links": [{"source": "a", "target": "b"}]})"},
      {"edges when no links", R"({"nodes": [{"id": 1}, {"id": "b"}], "edges": [{"source": 1, "target": "b"},
                                  {"source": "1", "target": "b"}]})",
       1, R"({"nodes": [{"id": 1}, {"id": "b"}], "edges": [{"source": 1, "target": "b"}]})"},
      {"links win over edges", R"({"nodes": [], "links": [], "edges": [{"source": "a", "target": "b"}]})", 0,
       R"({"nodes": [], "links": [], "edges": [{"source": "a", "target": "b"}]})"},
  };
  for (const Case& c : cases) {
    // The value is edited in place; the call returns how many entries it removed.
    Json data = parse(c.data);
    EXPECT_EQ(prune_dangling_edges(data), c.removed) << c.name;
    EXPECT_EQ(data, parse(c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The node-count probe

TEST_F(ExportTest, NodeCountProbe) {
  struct Case {
    // The probe has three answers: nothing to count, malformed, or a number.
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    GraphNodeCount expected;
  };
  // The probe is stricter than the shrink guard: "nodes" has to be a list, so a map is malformed
  // here though the guard counts its entries, and invalid UTF-8 is malformed too. A missing or
  // blank file is simply nothing to count.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::monostate{}},
      {"empty", "", std::monostate{}},
      {"white space", " \n ", std::monostate{}},
      {"not UTF-8", "\xFF\xFE", MALFORMED_GRAPH},
      {"not JSON", "{", MALFORMED_GRAPH},
      {"list", "[]", MALFORMED_GRAPH},
      {"no nodes", "{}", MALFORMED_GRAPH},
      {"nodes a map", R"({"nodes": {"a": 1}})", MALFORMED_GRAPH},
      {"nodes list", ids_json(4), std::size_t{4}},
      {"empty nodes list", R"({"nodes": []})", std::size_t{0}},
      // Files far larger than one read, with texts, escapes and characters of
      // several bytes falling across the reads' edges.
      {"a large file", large_graph_text(3000, ""), std::size_t{3000}},
      {"a large file cut short inside a text", large_graph_text(3000, "").substr(0, 150001), MALFORMED_GRAPH},
      {"a large file with a fault near its end", large_graph_text(3000, "x"), MALFORMED_GRAPH},
  };
  for (const Case& c : cases) {
    // The first case needs the file to be absent; removing it when there is none is not an error.
    std::filesystem::remove(out_path());
    if (c.content) tree_.write("graph.json", *c.content);
    EXPECT_TRUE(existing_graph_node_count(out_path()) == c.expected) << c.name;
  }
  tree_.write("graph.json", ids_json(4));
  // Four nodes take more than 8 bytes. Over the cap the answer is the same as for no file, not
  // malformed.
  ScopedEnv cap("KELVORA_MAX_GRAPH_BYTES", "8");
  EXPECT_TRUE(existing_graph_node_count(out_path()) == GraphNodeCount{}) << "over the cap";
}

// ---------------------------------------------------------------------------
// The shrink guard's streaming scan against the full reader

std::string shape_text(const ExistingGraphFile& f) {
  // Joins all fields into one text, the error included, so two readings can be compared at once
  // and a failure shows them whole.
  return (f.counted ? "counted " : "uncounted ") + std::to_string(f.nodes) + " nodes, " +
         (f.hyperedges ? std::to_string(*f.hyperedges) : std::string("no")) + " hyperedges, error '" + f.error + "'";
}

// The scan may decline a text; whatever it reads, it reads as the full reader,
// and alike however the text is cut into reads.
void expect_scan_agrees(const std::string& text, const std::string& what, bool must_read = false) {
  const std::string full = shape_text(detail::read_existing_text(text));
  std::optional<std::string> first;
  bool first_set = false;
  // Reads of one byte cut the text at every possible place, and the largest size takes these texts
  // in a single read.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{16}, std::size_t{1} << 20}) {
    // An empty result means the scan declined and leaves the text to the full reader.
    const std::optional<ExistingGraphFile> fast = detail::scan_existing_text(text, chunk);
    const std::optional<std::string> got = fast ? std::optional<std::string>(shape_text(*fast)) : std::nullopt;
    if (got) {
      EXPECT_EQ(*got, full) << what << " in reads of " << chunk;
    }
    // Without this demand a scan that declined everything would pass the test.
    if (must_read) {
      EXPECT_TRUE(got.has_value()) << what << " declined in reads of " << chunk;
    }
    if (!first_set) {
      first = got;
      first_set = true;
    } else {
      // Declining has to be independent of the read size as well, so an empty first result is
      // compared like any other.
      EXPECT_EQ(got, first) << what << " in reads of " << chunk;
    }
  }
}

TEST(ShrinkGuardScan, EveryChangeOfOneByteIsReadAsTheFullReaderReadsIt) {
  // The first base has the writer's layout with each kind of value and escape, the second has
  // "nodes" as a map and the third has it as a text, with tabs and carriage returns between the
  // parts.
  const std::vector<std::string> bases = {
      "{\n  \"directed\": false,\n  \"graph\": {\"nodes\": [1]},\n  \"nodes\": [\n    {\n      \"id\": "
      "\"a\\u00e9\\ud83d\\ude00\",\n      \"label\": \"\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\",\n"
      "      \"n\": -1.5e+3,\n      \"t\": true,\n      \"f\": false,\n      \"z\": null,\n      \"e\": [],\n"
      "      \"o\": {}\n    },\n    {\"id\": \"b\", \"x\": [0, 12, 3.25E-2]}\n  ],\n"
      "  \"links\": [{\"source\": \"a\", \"target\": \"b\"}],\n  \"hyperedges\": [{\"id\": \"h\"}]\n}\n",
      "{\"nodes\":{\"a\":1,\"b\":[2]},\"hyperedges\":\"h\\u00e9\xC3\xA9\"}",
      "\t{\r\n\"nodes\" : \"\\ud83d\\ude00x\" , \"x\":[[{}]]}",
  };
  // Mostly bytes that mean something in JSON or that start or continue a UTF-8 sequence, since
  // these are the ones likely to change how the following text is read.
  const std::string bytes("\"\\/ \n\t\x01\x7F\x80\xBF\xC3\xE2\xF0\xF4{}[],:0-+.eEu9atfn", 31);
  for (const std::string& base : bases) {
    expect_scan_agrees(base, "the base text", true);
    // Runs one step past the last byte so that the uncut text is among the prefixes; the changes
    // below need a byte at i, hence the break.
    for (std::size_t i = 0; i <= base.size(); ++i) {
      const std::string at = " at " + std::to_string(i);
      expect_scan_agrees(base.substr(0, i), "cut" + at);
      if (i == base.size()) break;
      expect_scan_agrees(base.substr(0, i) + base.substr(i + 1), "byte dropped" + at);
      // Each byte is tried both in place of the one at i and in front of it. Together with the
      // cuts and the drops this covers the small faults a file may have at any place.
      for (const char b : bytes) {
        std::string changed = base;
        changed[i] = b;
        expect_scan_agrees(changed, "byte " + std::to_string(static_cast<unsigned char>(b)) + at);
        expect_scan_agrees(base.substr(0, i) + b + base.substr(i), "byte inserted" + at);
      }
    }
  }
}

TEST(ShrinkGuardScan, NamesValuesAndIndentsEndingAroundABlock) {
  // Members below the top two levels, laid out as the writer does, with each
  // run ending before, on and after the edge of the 16 and 32 bytes looked at
  // together; cut at every byte, the text is also shorter than a block.
  struct Case {
    const char* name;
    std::string tail;  // after the run of letters in a value
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a plain value", "", true},
      {"an escape after the run", "\\\"\\n", true},
      {"a character of two bytes after the run", "\xC3\xA9", true},
      {"a control character after the run", "\x01", false},
  };
  for (const Case& c : cases) {
    for (const std::size_t indent : {0, 1, 15, 16, 17, 31, 32, 33}) {
      for (std::size_t len = 0; len <= 34; ++len) {
        const std::string in(indent, ' ');
        const std::string run(len, 'k');
        // The run serves as a member name and as a value, and is followed by a number, a literal
        // after two blanks and a value on a line of its own. One length thus tests several kinds
        // of token end.
        const std::string text = "{\"nodes\": [\n" + in + "{\n" + in + "\"" + run + "\": \"" + run + c.tail + "\",\n" + in +
                                 "\"" + run + "\": 12,\n" + in + "\"" + run + "\":  true,\n" + in + "\"" + run + "\": \n" + in +
                                 "\"" + run + "\"\n" + in + "}\n]}";
        const std::string what = std::string(c.name) + ", indent " + std::to_string(indent) + ", run " + std::to_string(len);
        expect_scan_agrees(text, what, c.valid);
        // Cutting at each byte is costly, so it is done only for lengths 0, 1, 15, 16, 17, 31, 32
        // and 33, where len + 1 leaves 0, 1 or 2 when divided by 16.
        if ((len + 1) % 16 > 2) continue;  // cuts only where a run meets an edge
        for (std::size_t cut = 0; cut < text.size(); ++cut)
          expect_scan_agrees(text.substr(0, cut), what + " cut at " + std::to_string(cut));
      }
    }
  }
}

TEST(ShrinkGuardScan, TextsAndFaultsAcrossTheEdgesOfItsWindow) {
  struct Case {
    const char* name;
    std::string piece;  // written inside a text of the tenth node
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain letters", "abcdefgh", true},
      {"characters of two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"escapes", "\\u00e9\\ud83d\\ude00\\n\\\"", true},
      {"a control character", "ab\x01" "cd", false},
      {"a cut sequence", "ab\xE2\x82" "cd", false},
      {"a lone continuation byte", "ab\x80" "cd", false},
      {"an unknown escape", "ab\\x", false},
      {"a lone surrogate", "ab\\udc00", false},
      {"a high surrogate alone", "ab\\ud83d\\n", false},
  };
  // The reads come 64 KiB at a time, as from a file: each piece is placed so
  // that it starts at every place from some bytes before a read's edge to
  // some bytes after it, and the text's first and last bytes as well.
  constexpr std::size_t EDGE = std::size_t{1} << 16;
  // Nine whole nodes and the start of a tenth, left open inside its id text so that filler and
  // piece can follow.
  const std::string head = ids_json(9).substr(0, ids_json(9).find("], \"links\"")) + ", {\"id\": \"";
  for (const Case& c : cases) {
    // The first read ends at byte 65536, so the piece starts between 40 bytes before that edge and
    // 8 bytes after it.
    for (std::size_t start = EDGE - 40; start <= EDGE + 8; ++start) {
      // The filler is as long as `start` minus the head, which puts the first byte of the piece
      // exactly at `start`.
      const std::string text = head + std::string(start - head.size(), 'x') + c.piece + "\"}], \"links\": []}";
      const std::string what = std::string(c.name) + " from " + std::to_string(start);
      const std::optional<ExistingGraphFile> fast = detail::scan_existing_text(text, EDGE);
      if (c.valid) {
        ASSERT_TRUE(fast.has_value()) << what;
        EXPECT_EQ(shape_text(*fast), shape_text(detail::read_existing_text(text))) << what;
        EXPECT_EQ(fast->nodes, 10u) << what;
      } else {
        // The scan must decline a fault and not report a count; accepting it here would hide a
        // broken file from the full reader.
        EXPECT_FALSE(fast.has_value()) << what;
      }
    }
  }
  // White space and the structure around the edge.
  for (std::size_t pad = 0; pad < 48; ++pad) {
    // Twelve bytes come before the filler, so its closing quote moves from 12 bytes before the
    // edge to 35 bytes after it, and the blanks and brackets behind it move along.
    const std::string text = "{\"nodes\": [\"" + std::string(EDGE - 24 + pad, 'y') + "\" ,\n\t\r {}, [ ], 1e2 , true]}";
    const std::optional<ExistingGraphFile> fast = detail::scan_existing_text(text, EDGE);
    ASSERT_TRUE(fast.has_value()) << pad;
    // The long text, the empty object, the empty list, the number and the literal make five items.
    EXPECT_EQ(fast->nodes, 5u) << pad;
  }
}

// ---------------------------------------------------------------------------
// Dated backup

class BackupTest : public ExportTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since it installs the sink that the message checks need.
    ExportTest::SetUp();
    tree_.write("graph.json", "{\"nodes\": []}");
    tree_.write("manifest.json", "{}");
  }
  std::string labels(const char* name) { return std::string("{\"0\": \"") + name + "\"}"; }
  // A KELVORA_NO_BACKUP set where the tests run would switch the backups off and fail most of this
  // fixture, so the variable is taken out for each test.
  ScopedEnv no_backup_{"KELVORA_NO_BACKUP", nullptr};
};

TEST_F(BackupTest, PlaceholderNamesWithoutMarkerTakeNoBackup) {
  // None of these counts as curated: names of the form "Community N" for their own number, no
  // names, text that cannot be parsed, and a list in place of a map. An unreadable names file is
  // not reported either.
  for (const char* content : {R"({"0": "Community 0", "1": "Community 1"})", "{}", "not json", "[\"Parser\"]"}) {
    tree_.write(".kelvora_labels.json", content);
    EXPECT_EQ(backup_if_protected(tree_.root()), std::nullopt) << content;
  }
  EXPECT_FALSE(tree_.exists(today()));
  EXPECT_TRUE(out_.empty());
  EXPECT_TRUE(err_.empty());
}

TEST_F(BackupTest, CuratedNamesCopyTheArtifactsKeepingTimesAndModes) {
  tree_.write(".kelvora_labels.json", labels("Parser"));
  ::chmod(tree_.path("manifest.json").c_str(), 0600);
  // The first entry is the access time, the second the modification time. The nanoseconds are not
  // zero, so a copy that kept only whole seconds would be noticed.
  const struct timespec times[2] = {{1'000'000'000, 5}, {1'100'000'000, 123'456'789}};
  ::utimensat(AT_FDCWD, tree_.path("manifest.json").c_str(), times, 0);

  const auto folder = backup_if_protected(tree_.root());
  ASSERT_EQ(folder, tree_.path(today()));
  // Three files are counted because only three exist; cost.json is absent, and that is no error.
  EXPECT_EQ(out_, std::vector<std::string>{"[kelvora] backed up curated graph (3 files) -> " + today() + "/"});
  for (const char* name : {"graph.json", "manifest.json", ".kelvora_labels.json"})
    EXPECT_EQ(tree_.read(today() + "/" + name), tree_.read(name)) << name;
  EXPECT_FALSE(tree_.exists(today() + "/cost.json"));
  struct stat st {};
  ASSERT_EQ(::stat(tree_.path(today() + "/manifest.json").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'100'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);

  // Same day, same graph: nothing copied, nothing printed.
  out_.clear();
  // Only the manifest changes here. The graph alone decides whether a backup of the same day is up
  // to date, so the old manifest copy stays and the folder is still returned.
  tree_.write("manifest.json", "{\"changed\": true}");
  EXPECT_EQ(backup_if_protected(tree_.root()), tree_.path(today()));
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(tree_.read(today() + "/manifest.json"), "{}");

  // A changed graph replaces the copies.
  tree_.write("graph.json", "{\"nodes\": [{\"id\": \"a\"}]}");
  // The new copies go into the same dated folder, so the earlier ones of that day are gone, and
  // the manifest passed over before is now copied too.
  EXPECT_EQ(backup_if_protected(tree_.root()), tree_.path(today()));
  EXPECT_EQ(out_.size(), 1u);
  EXPECT_EQ(tree_.read(today() + "/graph.json"), tree_.read("graph.json"));
  EXPECT_EQ(tree_.read(today() + "/manifest.json"), "{\"changed\": true}");
  EXPECT_TRUE(err_.empty());
}

TEST_F(BackupTest, ReasonNamesSemanticCuratedOrBoth) {
  struct Case {
    bool marker;
    const char* labels;  // nullptr: no names file
    const char* reason;
    // The marker and the names file are copied as well and so are counted: the graph, the costs
    // and the marker make 3, and the names file makes it 4.
    int files;
  };
  // In the last case the name of community 0 is the placeholder, but the 42 under "3" is not
  // "Community 3", and that is enough to count as curated.
  const Case cases[] = {
      {true, nullptr, "semantic", 3},
      {true, "{\"0\": \"Parser\"}", "semantic+curated", 4},
      {false, "{\"0\": \"Community 0\", \"3\": 42}", "curated", 3},
  };
  for (const Case& c : cases) {
    // A folder of its own for each case, because the fixture's folder also holds manifest.json,
    // which would raise the counts.
    TempTree dir({{"graph.json", "{}"}, {"cost.json", "{}"}});
    if (c.marker) dir.write(".kelvora_semantic_marker", "");
    if (c.labels) dir.write(".kelvora_labels.json", c.labels);
    out_.clear();
    EXPECT_EQ(backup_if_protected(dir.root()), dir.path(today())) << c.reason;
    EXPECT_EQ(out_, std::vector<std::string>{std::string("[kelvora] backed up ") + c.reason + " graph (" +
                                             std::to_string(c.files) + " files) -> " + today() + "/"});
  }
}

TEST_F(BackupTest, SwitchedOffOrWithoutGraphNothingHappens) {
  // The marker alone would call for a backup, so in both parts below only the switch or the absent
  // graph can prevent it.
  tree_.write(".kelvora_semantic_marker", "");
  {
    ScopedEnv off("KELVORA_NO_BACKUP", "1");
    EXPECT_EQ(backup_if_protected(tree_.root()), std::nullopt);
  }
  std::filesystem::remove(tree_.path("graph.json"));
  EXPECT_EQ(backup_if_protected(tree_.root()), std::nullopt);
  EXPECT_FALSE(tree_.exists(today()));
  EXPECT_TRUE(out_.empty());
}

TEST_F(BackupTest, FailureWarnsAndReturnsNothing) {
  tree_.write(".kelvora_semantic_marker", "");
  // A plain file already has the name of today's folder, so the folder cannot be made.
  tree_.write(today(), "a file where the dated folder should go");
  // A backup that fails does not raise; it gives the same empty answer as no backup, so only the
  // warning tells the two apart.
  EXPECT_EQ(backup_if_protected(tree_.root()), std::nullopt);
  ASSERT_EQ(err_.size(), 1u);
  EXPECT_TRUE(support::starts_with(err_[0], "[kelvora] warning: backup failed (")) << err_[0];
  EXPECT_TRUE(support::ends_with(err_[0], ") - continuing with overwrite")) << err_[0];
}

// ---------------------------------------------------------------------------
// An outside reader

TEST_F(ExportTest, NetworkxReadsTheFileBack) {
  support::ProcessOptions probe;
  // Fails if either Python or the library is absent, and the test is then skipped, not failed.
  probe.argv = {"python3", "-c", "import networkx"};
  probe.timeout_seconds = 60;
  if (!support::run_process(probe).ok()) GTEST_SKIP() << "python3 with networkx unavailable";

  KnowledgeGraph g = golden_graph();
  ASSERT_TRUE(to_json(g, {{0, {"n1", "n2"}}}, out_path()));
  support::ProcessOptions reader;
  // "same_text" encodes the parsed file again with Python's defaults and an indent of 2, so it
  // covers escapes, number forms and layout. The sorting key uses sorted keys, compact separators
  // and raw characters, as detail::sort_text does, and Python compares texts by code point.
  reader.argv = {"python3", "-c", R"(
import json, sys
import networkx as nx
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
data = json.loads(text)
G = nx.node_link_graph(data, edges="links")
key = lambda e: json.dumps(e, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
print(json.dumps({
    "same_text": json.dumps(data, indent=2) == text,
    "sorted": all(data[k] == sorted(data[k], key=key) for k in ("nodes", "links", "hyperedges")),
    "directed": G.is_directed(), "multigraph": G.is_multigraph(),
    "nodes": {n: d for n, d in G.nodes(data=True)},
    "edges": sorted([sorted([u, v]), d] for u, v, d in G.edges(data=True)),
    "hyperedges": G.graph.get("hyperedges"),
}, sort_keys=True))
)",
                 out_path()};
  reader.timeout_seconds = 60;
  const support::ProcessResult r = support::run_process(reader);
  // Shows the script's error output, which is the only hint when the library rejects the file.
  ASSERT_TRUE(r.ok()) << r.err;
  const Json seen = parse(r.out);
  // Python's own encoder writes the parsed file back to the same text.
  EXPECT_EQ(seen["same_text"], true);
  EXPECT_EQ(seen["sorted"], true);
  EXPECT_EQ(seen["directed"], false);
  EXPECT_EQ(seen["multigraph"], false);
  ASSERT_EQ(seen["nodes"].size(), 3u);
  EXPECT_EQ(seen["nodes"]["n2"]["label"], "\xC3\x89mile");
  EXPECT_EQ(seen["nodes"]["n1"]["label"], "caf\x7f");
  EXPECT_EQ(seen["nodes"]["n3"]["label"], "\xF0\x9D\x94\x98x");
  EXPECT_EQ(seen["nodes"]["n3"]["community"], nullptr);
  EXPECT_EQ(seen["nodes"]["n1"]["community"], 0);
  // Each edge is printed with its two ends sorted, because an undirected graph does not promise
  // their order. source and target are absent from the attributes since the library uses them up
  // as ends.
  EXPECT_EQ(seen["edges"], parse(R"([[["n1", "n2"], {"confidence": "INFERRED", "confidence_score": 0.55,
                                        "relation": "calls"}],
                                     [["n1", "n3"], {"confidence_score": 0.9, "relation": "uses", "weight": 1e-05}]])"));
  // The library takes this from the "graph" member, so it checks the inner copy of the hyperedges
  // and not the one at the top level.
  EXPECT_EQ(seen["hyperedges"][0]["id"], "h1");
}

}  // namespace
}  // namespace kelvora::graph
