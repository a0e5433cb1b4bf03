// Entity deduplication: the exact-id pass, exact and fuzzy label merges, the
// vetoes, the model tie-break through its seam, and the deduplicating build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvora/graph/dedup.hpp"
#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph {
namespace {

// Catches the diagnostic lines of both channels so that a test can compare exact wording. The line
// sink and the semantic service are set for the whole process, so TearDown resets both; otherwise
// the next test would inherit them.
class DedupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds `this` and writes into the two vectors below, so it must not outlive the
    // fixture. Whatever is not Stdout lands in `err`.
    support::set_line_sink([this](support::Channel ch, std::string_view line) {
      (ch == support::Channel::Stdout ? out : err).emplace_back(line);
    });
  }
  void TearDown() override {
    support::reset_line_sink();
    reset_semantic_service();
  }
  std::vector<std::string> out;
  std::vector<std::string> err;
};

Json typed_node(const std::string& id, const std::string& label, const std::string& source, const std::string& type) {
  return {{"id", id}, {"label", label}, {"source_file", source}, {"file_type", type}};
}

std::vector<std::string> ids(const Json& nodes) {
  std::vector<std::string> out;
  for (const Json& n : nodes) out.push_back(n["id"].get<std::string>());
  return out;
}

// Fills in an empty edge list and default options, so a test names only what it varies. The
// options are taken by value, but a hyperedge pointer inside them still refers to the caller's
// list.
DedupResult run(const Json& nodes, const Json& edges = Json::array(), DedupOptions options = {}) {
  return deduplicate_entities(nodes, edges, options);
}

TEST_F(DedupTest, LabelNormalisationAndIdPrefixes) {
  // Outer blanks go, each run of underscores or hyphens becomes one blank, and case is folded.
  EXPECT_EQ(detail::norm(Json("  Payment__Gateway--v2 ")), "payment gateway v2");
  // U+FF21, the full-width A, becomes a plain A and then "a", while the sharp s folds to "ss": two
  // characters give "ass". Plain lowercasing would leave the sharp s as it is.
  EXPECT_EQ(detail::norm(Json("\uFF21\u00DF")), "ass");  // NFKC then full case folding
  EXPECT_EQ(detail::norm(Json(nullptr)), "");
  EXPECT_EQ(detail::norm(Json(12)), "12");
  // The prefixes run from longest to shortest, each one dropping the leading folder of the one
  // before. The extension is removed and case is folded.
  EXPECT_EQ(detail::id_prefixes("docs/api/Guide.md"), (std::vector<std::string>{"docs_api_guide", "api_guide", "guide"}));
  // A backslash also separates folders, and the drive letter counts as one. Characters outside
  // ASCII letters turn into an underscore here (the u with two dots gives "w_rk"), and of "tar.gz"
  // only the last extension goes.
  EXPECT_EQ(detail::id_prefixes("C:\\W\u00fcrk\\my file.tar.gz"),
            (std::vector<std::string>{"c_w_rk_my_file_tar", "w_rk_my_file_tar", "my_file_tar"}));
  // "docs/guide.md" yields the prefix "docs_guide", which "docs_guide_intro" starts with, so that
  // file defines the id. "notes/plan.md" yields no prefix the id starts with, so there the node is
  // only a reference.
  EXPECT_TRUE(detail::defines_id(typed_node("docs_guide_intro", "Intro", "docs/guide.md", "document")));
  EXPECT_FALSE(detail::defines_id(typed_node("docs_guide_intro", "Intro", "notes/plan.md", "document")));
  // The node that stands for the file itself answers false, although the name suggests otherwise.
  // An entity found inside the file answers true, and marking that same node as a heading turns
  // the answer to false.
  EXPECT_FALSE(detail::reads_as_file_entity(typed_node("guide", "guide.md", "docs/guide.md", "document")));
  EXPECT_TRUE(detail::reads_as_file_entity(typed_node("guide_intro", "Intro", "docs/guide.md", "document")));
  Json heading = typed_node("guide_intro", "Intro", "docs/guide.md", "document");
  heading["node_kind"] = "heading";
  EXPECT_FALSE(detail::reads_as_file_entity(heading));
}

TEST_F(DedupTest, LifecyclePenalty) {
  // Lower is better: 0 for work in progress, 1 for an ordinary path, 2 for archived, old or done.
  // Only folder names count, so "x/done.md" stays at 1, letter case is ignored, and a
  // work-in-progress folder wins over an archive folder around it.
  const std::pair<const char*, int> cases[] = {
      {"x/a.md", 1},         {"archive/x/a.md", 2}, {"wip/x/a.md", 0},     {"Done/a.md", 2},
      {"x/done.md", 1},      {"archive/wip/a.md", 0}, {"/abs/old/a.md", 2}, {"in-progress/a.md", 0},
  };
  for (const auto& [path, penalty] : cases) EXPECT_EQ(detail::lifecycle_penalty(path), penalty) << path;
}

// Each case gives two nodes of one id and expects one survivor. Together they show the criteria: a
// defining file beats a reference, then the lifecycle penalty decides between files, then the
// shorter label wins within one file. A dropped reference is silent, since the entity itself is
// not lost.
TEST_F(DedupTest, ExactIdSurvivorOrderAndMessages) {
  struct Case {
    const char* name;
    Json nodes;
    std::string label;  // survivor's label
    std::string source;  // survivor's source
    std::vector<std::string> err;
  };
  // Shared by the cases where two files both define the id. It is appended to the expected line,
  // so a change of wording has to be made in one place.
  const std::string warning_tail =
      " An ID is derived from the source path plus the entity name, so this one does not identify a single entity and "
      "the dropped node is lost. To keep them distinct, run 'kelvora extract' per subfolder and merge with 'kelvora "
      "merge-graphs'.";
  const Case cases[] = {
      {"definition beats reference, either order",
       Json::array({typed_node("docs_guide_intro", "Intro", "notes/plan.md", "document"),
                    typed_node("docs_guide_intro", "Intro", "docs/guide.md", "document")}),
       "Intro", "docs/guide.md", {}},
      {"wip beats archive", Json::array({typed_node("x_a_foo", "Foo", "archive/x/a.md", "document"),
                                         typed_node("x_a_foo", "Foo", "wip/x/a.md", "document")}),
       "Foo", "wip/x/a.md",
       {"[kelvora] WARNING: node 'x_a_foo' is minted by two different files \u2014 keeping 'Foo' from 'wip/x/a.md', "
        "dropping 'Foo' from 'archive/x/a.md'." + warning_tail}},
      {"plain beats archive", Json::array({typed_node("x_a_foo", "Foo", "archive/x/a.md", "document"),
                                           typed_node("x_a_foo", "Foo", "x/a.md", "document")}),
       "Foo", "x/a.md",
       {"[kelvora] WARNING: node 'x_a_foo' is minted by two different files \u2014 keeping 'Foo' from 'x/a.md', "
        "dropping 'Foo' from 'archive/x/a.md'." + warning_tail}},
      {"shorter label", Json::array({typed_node("p", "Parser Core", "a.md", "concept"), typed_node("p", "Parser", "a.md", "concept")}),
       "Parser", "a.md",
       {"[kelvora] note: node 'p' was extracted twice from 'a.md' under different labels \u2014 keeping 'Parser', "
        "dropping 'Parser Core'."}},
      {"labels equal once normalised", Json::array({typed_node("p", "foo", "a.md", "concept"), typed_node("p", "Foo", "a.md", "concept")}),
       "Foo", "a.md", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This is the fixture's captured list, not the case's member of the same name; without
    // clearing it, lines of earlier cases would fail the comparison below.
    err.clear();
    const Json result = detail::exact_id_pass(c.nodes, std::nullopt);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["label"], c.label);
    EXPECT_EQ(result[0]["source_file"], c.source);
    EXPECT_EQ(err, c.err);
  }
}

// A survivor takes missing fields from duplicates of its own source file only. "type" arrives from
// the second a.md record, "colour" of b.md does not, and "_origin" is left behind even though it
// comes from the same file.
TEST_F(DedupTest, ExactIdFillsFromSameFileOnly) {
  Json survivor = typed_node("p", "P", "a.md", "concept");
  Json same = typed_node("p", "P", "a.md", "concept");
  same["type"] = "class";
  same["_origin"] = "semantic";
  Json other = typed_node("p", "P", "b.md", "concept");
  other["colour"] = "red";
  const Json nodes = Json::array({survivor, same, other, Json{{"label", "no id"}}});
  const Json result = detail::exact_id_pass(nodes, std::nullopt);
  ASSERT_EQ(result.size(), 1u);  // the record without id is dropped
  EXPECT_EQ(result[0].value("type", ""), "class");
  EXPECT_FALSE(result[0].contains("_origin"));
  EXPECT_FALSE(result[0].contains("colour"));
}

// Runs the whole pass on small node sets. A case with two nodes kept and an empty line documents a
// veto; the others also fix how merges are counted as exact or fuzzy in the summary.
TEST_F(DedupTest, VetoesAndMerges) {
  struct Case {
    const char* name;
    Json nodes;
    std::size_t kept;
    std::string line;  // the summary line, "" when nothing merged
  };
  // The last case adds the counts up: three equal labels need two exact merges, "PaymentGateway"
  // joins by one fuzzy merge, and four nodes minus three leaves one.
  const Case cases[] = {
      {"concepts of one label across files",
       Json::array({typed_node("a_pg", "Payment Gateway", "a.md", "concept"), typed_node("b_pg", "Payment Gateway", "b.md", "concept")}),
       1, "[kelvora] Deduplicated 1 node(s) (1 exact)."},
      {"code nodes never merge by label",
       Json::array({typed_node("a_draw", "draw", "a.py", "code"), typed_node("b_draw", "draw", "b.py", "code")}), 2, ""},
      {"images of one file merge", Json::array({typed_node("l1", "Logo", "a.md", "image"), typed_node("l2", "Logo", "a.md", "image")}),
       1, "[kelvora] Deduplicated 1 node(s) (1 exact)."},
      {"images of two files do not",
       Json::array({typed_node("l1", "Logo", "a.md", "image"), typed_node("l2", "Logo", "b.md", "image")}), 2, ""},
      {"low entropy never merges across files",
       Json::array({typed_node("a_api", "API", "a.md", "concept"), typed_node("b_api", "API", "b.md", "concept")}), 2, ""},
      {"prefix extension", Json::array({typed_node("x1", "Payment Gateways", "a.md", "concept"),
                                        typed_node("x2", "Payment Gateway", "a.md", "concept")}),
       2, ""},
      {"content-word swap", Json::array({typed_node("x1", "Asset Contribution Flow", "a.md", "concept"),
                                         typed_node("x2", "Asset Consumption Flow", "a.md", "concept")}),
       2, ""},
      {"numeric difference",
       Json::array({typed_node("x1", "ADR 0011 Scope", "a.md", "concept"), typed_node("x2", "ADR 0013 Scope", "a.md", "concept")}), 2,
       ""},
      {"blanks removed: one fuzzy merge", Json::array({typed_node("x1", "Payment Gateway", "a.md", "concept"),
                                                       typed_node("x2", "PaymentGateway", "a.md", "concept")}),
       1, "[kelvora] Deduplicated 1 node(s) (1 fuzzy)."},
      {"short label, lengths differ",
       Json::array({typed_node("x1", "cranel", "a.md", "concept"), typed_node("x2", "cranelr", "a.md", "concept")}), 2, ""},
      {"variants m1 m2", Json::array({typed_node("x1", "m1", "a.md", "concept"), typed_node("x2", "m2", "a.md", "concept")}), 2, ""},
      {"variants block3 block13",
       Json::array({typed_node("x1", "block3", "a.md", "concept"), typed_node("x2", "block13", "a.md", "concept")}), 2, ""},
      {"documents of two files", Json::array({typed_node("a_s", "Install the service now", "a.md", "document"),
                                              typed_node("b_s", "Install the services now", "b.md", "document")}),
       2, ""},
      {"two exact and one fuzzy",
       Json::array({typed_node("a_pg", "Payment Gateway", "a.md", "concept"), typed_node("b_pg", "Payment Gateway", "b.md", "concept"),
                    typed_node("c_pg", "Payment Gateway", "c.md", "concept"), typed_node("d_pg", "PaymentGateway", "a.md", "concept")}),
       1, "[kelvora] Deduplicated 3 node(s) (2 exact, 1 fuzzy)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    const DedupResult r = run(c.nodes);
    EXPECT_EQ(r.nodes.size(), c.kept);
    // A run that merges nothing must print nothing at all, so an empty expected line stands for an
    // empty list, not for a blank line.
    EXPECT_EQ(out, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

TEST_F(DedupTest, CommunityBoost) {
  // Jaro 91.27 across files (one shared band); the boost lifts it over the threshold.
  const Json nodes = Json::array({typed_node("a1", "Customer Billing Account Ledger of of", "a.md", "concept"),
                                  typed_node("b1", "Customer Billing Account Ledger the and", "b.md", "concept")});
  // The scorer takes labels already normalised, plus the nodes they came from.
  const double score = detail::pair_score("customer billing account ledger of of",
                                          "customer billing account ledger the and", nodes[0], nodes[1]);
  // Pins the score just under the merge threshold of 92. If a change to the scorer moved it out of
  // this range, the test would stop here instead of passing or failing for another reason.
  ASSERT_GE(score, 87.0);
  ASSERT_LT(score, 92.0);
  // The control run: without communities both nodes stay, so the merge below can only come from
  // the boost.
  EXPECT_EQ(run(nodes).nodes.size(), 2u);
  DedupOptions options;
  // Communities are keyed by node id; the boost needs both ends in the same one, here 3.
  options.communities = {{"a1", 3}, {"b1", 3}};
  EXPECT_EQ(run(nodes, Json::array(), options).nodes.size(), 1u);
}

TEST_F(DedupTest, EdgesAndHyperedgesAreRewired) {
  const Json nodes = Json::array({typed_node("a_pg", "Payment Gateway", "a.md", "concept"),
                                  typed_node("b_pg", "Payment Gateway", "b.md", "concept"), typed_node("x", "Other thing", "a.md", "concept")});
  // One edge of each kind: the from/to spelling, a pair that the merge turns into a loop, a loop
  // the input already had, and an edge without a target. The second and the fourth are dropped, so
  // four edges become two.
  const Json edges = Json::array({{{"from", "b_pg"}, {"to", "x"}, {"relation", "uses"}},
                                  {{"source", "a_pg"}, {"target", "b_pg"}},
                                  {{"source", "x"}, {"target", "x"}},
                                  {{"source", "x"}}});
  // Members may be plain ids or objects with an id. Once b_pg is replaced by a_pg, both forms
  // repeat the first member and are dropped, while the number 7 is no id and stays: four members
  // become two.
  Json hyperedges = Json::array({{{"id", "h"}, {"nodes", Json::array({"a_pg", "b_pg", Json{{"id", "b_pg"}}, 7})}}});
  DedupOptions options;
  // The list is edited in place through this pointer, so it must live until the run returns.
  options.hyperedges = &hyperedges;
  const DedupResult r = run(nodes, edges, options);
  EXPECT_EQ(ids(r.nodes), (std::vector<std::string>{"a_pg", "x"}));
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(r.edges[0], (Json{{"relation", "uses"}, {"source", "a_pg"}, {"target", "x"}}));
  EXPECT_EQ(r.edges[1], (Json{{"source", "x"}, {"target", "x"}}));  // a loop the input held stays
  EXPECT_EQ(hyperedges[0]["nodes"], (Json::array({"a_pg", 7})));

  // Nothing merged: the edges come back as given, aliases included.
  const Json plain = Json::array({typed_node("p", "Alpha thing", "a.md", "concept"), typed_node("q", "Beta matter", "a.md", "concept")});
  const Json alias_edges = Json::array({{{"from", "p"}, {"to", "q"}}});
  EXPECT_EQ(run(plain, alias_edges).edges, alias_edges);
}

// Nodes of two repositories stop the pass with an exception before a result is returned. The
// message lists the names sorted, "api" before "web", though "web" comes first in the input.
TEST_F(DedupTest, RepositoriesAreRefused) {
  Json a = typed_node("a", "A", "a.md", "concept");
  Json b = typed_node("b", "B", "b.md", "concept");
  a["repo"] = "web";
  b["repo"] = "api";
  try {
    run(Json::array({a, b}));
    // Reached only if nothing was thrown.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "deduplicate_entities: nodes span multiple repos ['api', 'web']. Cross-project dedup is disabled \u2014 "
                 "run dedup per-repo before merging.");
  }
  // Choosing a winner needs at least one candidate; an empty list is an error, not an empty
  // answer.
  EXPECT_THROW(detail::pick_winner({}), ValueError);
}

// Puts a scripted model behind the semantic service. Prompts are recorded and replies are served
// in order, so no real backend is called.
class TieBreakTest : public DedupTest {
 protected:
  // Pairs scoring in the grey zone: one file, words apart only where they are
  // stopwords; the numbers keep the pairs apart from each other.
  Json grey_nodes(std::size_t pairs) {
    Json nodes = Json::array();
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::string n = std::to_string(i);
      nodes.push_back(typed_node("n" + n + "a", "Harbour " + n + " of the by at", "a.md", "concept"));
      nodes.push_back(typed_node("n" + n + "b", "Harbour " + n + " to and in on", "a.md", "concept"));
    }
    return nodes;
  }
  // `known` and `key` are copied into the callbacks, which live on in the service after this call
  // returns. The model callback holds `this`, which is sound because TearDown of the base class
  // resets the service.
  void install(bool known = true, std::string key = "k") {
    SemanticService s;
    s.backend_known = [known](std::string_view) { return known; };
    s.get_backend_api_key = [key](std::string_view) { return key; };
    s.format_backend_env_keys = [](std::string_view) { return std::string("FAKE_API_KEY"); };
    s.call_llm = [this](const std::string& prompt, const std::string& backend, int max_tokens) {
      prompts.push_back(prompt);
      EXPECT_EQ(backend, "fake");
      EXPECT_EQ(max_tokens, 200);
      // An empty queue acts as a failing backend, so a test must supply one reply for each batch
      // it expects to succeed.
      if (replies.empty()) throw RuntimeError("no reply");
      std::string r = replies.front();
      replies.erase(replies.begin());
      return r;
    };
    set_semantic_service(std::move(s));
  }
  std::vector<std::string> prompts;
  std::vector<std::string> replies;
};

TEST_F(TieBreakTest, PromptBatchesAndReplies) {
  // Pairs are numbered from 1, and the reply parser relies on those numbers.
  EXPECT_EQ(detail::tiebreak_prompt({{"A b", "A c"}, {"x", "y"}}),
            "For each pair below, answer only 'yes' or 'no': are they the same real-world concept?\n\n"
            "1. \"A b\" vs \"A c\"\n2. \"x\" vs \"y\"\n\nReply with one line per pair: '1. yes', '2. no', etc.");
  // With five pairs asked, "7. yes" is out of range and "maybe. yes" has no number, so both are
  // ignored. Case, blanks around the number and words after the yes do not matter.
  EXPECT_EQ(detail::tiebreak_yes("1. no\n2. Yes, same\nmaybe. yes\n7. yes\n 3 . YES \n", 5),
            (std::vector<std::size_t>{2, 3}));

  const Json nodes = grey_nodes(31);
  const double score = detail::pair_score("harbour 0 of the by at", "harbour 0 to and in on", nodes[0], nodes[1]);
  // The pair must score below 92, or it would merge without the model, and at least 75, or the
  // model would not be asked.
  ASSERT_GE(score, 75.0);
  ASSERT_LT(score, 92.0);
  install();
  // Numbering restarts in each batch, so the second reply's "1. yes" means the 31st pair. With
  // pairs 1 and 30 that makes three merges; pairs the reply leaves out are not merged.
  replies = {"1. yes\n2. no\n30. yes", "1. yes"};
  DedupOptions options;
  options.dedup_llm_backend = "fake";
  const DedupResult r = run(nodes, Json::array(), options);
  ASSERT_EQ(prompts.size(), 2u);  // 31 pairs: a batch of 30 and one of 1
  EXPECT_EQ(r.nodes.size(), 62u - 3u);
  // Merges by the model add to the total but get no count of their own, hence no brackets here.
  EXPECT_EQ(out, std::vector<std::string>{"[kelvora] Deduplicated 3 node(s)."});
}

TEST_F(TieBreakTest, NoticesAndFailingBatch) {
  const Json nodes = grey_nodes(31);
  DedupOptions options;
  options.dedup_llm_backend = "fake";
  // Not installed: silent.
  EXPECT_EQ(run(nodes, Json::array(), options).nodes.size(), 62u);
  EXPECT_TRUE(out.empty());

  install(false);
  run(nodes, Json::array(), options);
  EXPECT_EQ(out, std::vector<std::string>{"[kelvora] --dedup-llm: unknown backend 'fake', skipping LLM tiebreaker."});

  out.clear();
  install(true, "");
  run(nodes, Json::array(), options);
  // The variable named in the notice is the one format_backend_env_keys returns.
  EXPECT_EQ(out, std::vector<std::string>{"[kelvora] --dedup-llm: FAKE_API_KEY not set, skipping LLM tiebreaker."});

  out.clear();
  install();
  replies = {};  // the first batch fails; the second answers
  replies.clear();
  // Copies the installed service and swaps only the model callback, so the backend and key checks
  // still pass.
  SemanticService s = semantic_service();
  int calls = 0;
  // `calls` is a local captured by reference while the service stays installed until TearDown, so
  // nothing may call the model once this test body has ended.
  s.call_llm = [&calls](const std::string&, const std::string&, int) -> std::string {
    if (++calls == 1) throw RuntimeError("boom");
    return "1. yes";
  };
  set_semantic_service(s);
  const DedupResult r = run(nodes, Json::array(), options);
  EXPECT_EQ(calls, 2);
  // The failed batch merges nothing and does not stop the next one, whose single yes joins the
  // 31st pair: 62 minus 1.
  EXPECT_EQ(r.nodes.size(), 61u);
  EXPECT_EQ(out, (std::vector<std::string>{"[kelvora] --dedup-llm batch failed: boom", "[kelvora] Deduplicated 1 node(s)."}));
}

TEST_F(DedupTest, BuildEntryAndLabelOnlyMerge) {
  const Json records = Json::array({Json{{"nodes", Json::array({typed_node("x", "X", "a.py", "code")})}},
                                    Json{{"nodes", Json::array({typed_node("x", "X", "a.py", "code")})}, {"edges", Json::array()}}});
  // Both records carry the same node, and a record may lack "edges" altogether.
  const KnowledgeGraph G = build(records);
  EXPECT_EQ(G.number_of_nodes(), 1u);

  // Two "X" nodes merge; the empty-label node keeps its place and its edge.
  const Json nodes = Json::array({typed_node("x1", "X", "a.py", "code"), typed_node("e", "", "a.py", "code"), typed_node("x", "X", "b.py", "code")});
  // After x1 gives way to x, the first edge points at x and the second would be a loop, so only
  // the first survives.
  const Json edges = Json::array({{{"source", "e"}, {"target", "x1"}}, {{"source", "x1"}, {"target", "x"}}});
  const DedupResult r = deduplicate_by_label(nodes, edges);
  // The survivor x takes the place of x1, the first of its group, which puts it ahead of "e".
  // Unlike the main pass, this one merges code nodes of different files by label alone.
  EXPECT_EQ(ids(r.nodes), (std::vector<std::string>{"x", "e"}));
  EXPECT_EQ(r.edges, (Json::array({{{"source", "e"}, {"target", "x"}}})));
  // This summary goes to stderr, whereas deduplicate_entities reports its merges on stdout.
  EXPECT_EQ(err, std::vector<std::string>{"[kelvora] Deduplicated 1 duplicate node(s) by label."});
}

}  // namespace
}  // namespace kelvora::graph
