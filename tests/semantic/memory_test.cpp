/*
 * Checks the path a work memory takes: a question and its answer are saved as markdown with
 * escaped front matter, parsed and loaded back, weighed by age and outcome into one aggregate,
 * then written out as a lessons file and a learning overlay tied to graph nodes. The helper `doc`
 * builds texts for the parser without going through the saver, and `at` pins the clock so that
 * decayed scores come out as fixed numbers. `MemoryAggregate` works on parsed texts in memory,
 * while `MemoryOverlay` needs a folder on disk because fingerprints and staleness depend on the
 * source files. Several expectations compare whole outputs, so a change of wording, key order or
 * rounding in the library has to be mirrored here.
 */
#include "kelvora/semantic/memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/semantic/overlay.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/regex.hpp"

namespace kelvora::semantic {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

// Accepts only text that `parse_dt` can read, because the optional is dereferenced without a
// check.
Timestamp at(const std::string& iso) { return *detail::parse_dt(iso); }

// A document as the saver writes it, dated by hand.
std::string doc(const std::string& date, const std::string& question, const std::string& outcome,
                const std::vector<std::string>& nodes, const std::string& correction = "") {
  // Values go in unescaped, so arguments must hold no quotes, backslashes or line breaks;
  // `EscapedValuesReadBackUnchanged` covers those through the real saver.
  std::string text = "---\ntype: \"query\"\n";
  // An empty argument leaves its key out altogether, which is how the tests get undated and
  // unmarked documents.
  if (!date.empty()) text += "date: \"" + date + "\"\n";
  text += "question: \"" + question + "\"\n";
  if (!outcome.empty()) text += "outcome: \"" + outcome + "\"\n";
  if (!correction.empty()) text += "correction: \"" + correction + "\"\n";
  std::string list;
  // The first item opens with a bare quote and later ones with a comma, so {a, b} becomes `"a",
  // "b"`.
  for (const auto& n : nodes) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  if (!nodes.empty()) text += "source_nodes: [" + list + "]\n";
  return text + "---\n\n# Q: " + question;
}

TEST(MemoryEscaping, EscapesEveryLineBreakAndReadsBack) {
  struct Case {
    std::string raw, escaped;
  };
  // The NUL case passes its length of 7 because a plain C string would end at the NUL. U+2028 and
  // U+2029 have escapes of their own, `\L` and `\P`, since they also count as line breaks; other
  // control bytes become `\x` plus two hex digits, and accented text stays as it is.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"l1\nl2\rl3\tx", "l1\\nl2\\rl3\\tx"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"sep\xE2\x80\xA8para\xE2\x80\xA9", "sep\\Lpara\\P"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"é ✓", "é ✓"},
  };
  // Each pair is checked in both directions, so a new escape has to be added to the writer and the
  // reader together.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::yaml_str(c.raw), c.escaped) << c.raw;
    EXPECT_EQ(detail::yaml_unescape(c.escaped), c.raw) << c.escaped;
  }
  // Unknown or malformed escapes leave the backslash.
  EXPECT_EQ(detail::yaml_unescape("\\u00e9\\x41"), "éA");
  EXPECT_EQ(detail::yaml_unescape("\\q\\xZZ\\u12"), "\\q\\xZZ\\u12");
  EXPECT_EQ(detail::yaml_unescape("end\\"), "end\\");
}

TEST(MemorySave, WritesNameFrontMatterAndBody) {
  TempTree t;
  const std::string dir = t.path("mem/deep");
  std::vector<std::string> nodes;
  // Twelve nodes go over the front matter's limit: its list stops at n10, while the body still
  // lists all twelve, as the checks on both show.
  for (int i = 1; i <= 12; ++i) nodes.push_back("n" + std::to_string(i));
  const std::string path = save_query_result("What is X? (beta)", "Because.", dir, "query", nodes, "useful", "do y");
  // The name is made of a date, a time, eight hex digits and a slug. In the slug the three
  // characters `? (` each turn into an underscore, giving `x___beta`, and nothing is left of the
  // closing bracket.
  static const support::Regex name(R"(^query_\d{8}_\d{6}_[0-9a-f]{8}_what_is_x___beta\.md$)");
  EXPECT_TRUE(name.match(fs::path(path).filename().string())) << path;
  const std::string text = support::read_file_bytes(path);
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "source_nodes: [\"n1\", \"n2\", \"n3\", \"n4\", \"n5\", \"n6\", \"n7\", \"n8\", \"n9\", \"n10\"]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("contributor: \"kelvora\"\noutcome: \"useful\"\ncorrection: \"do y\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "---\n\n# Q: What is X? (beta)\n\n## Answer\n\nBecause.\n\n## Outcome\n\n- Signal: useful\n"
                        "- Correction: do y\n\n## Source Nodes\n\n- n1\n"));
  EXPECT_THAT(text, ::testing::EndsWith("- n11\n- n12"));
  // The fraction is optional in the pattern, so a time printed without microseconds passes too;
  // the offset must be UTC.
  static const support::Regex date(R"(\ndate: "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00"\n)");
  EXPECT_TRUE(date.search(text));

  // A question with no usable characters leaves an empty slug, so the name ends right after the
  // separator. Without an outcome, both the key and the body section are left out.
  const std::string bare = save_query_result("?!", "a", dir);
  EXPECT_THAT(bare, ::testing::EndsWith("_.md"));
  const std::string bare_text = support::read_file_bytes(bare);
  EXPECT_EQ(bare_text.find("outcome"), std::string::npos);
  EXPECT_EQ(bare_text.find("## Outcome"), std::string::npos);
  EXPECT_THAT(bare_text, ::testing::EndsWith("## Answer\n\na"));
}

TEST(MemorySave, RefusesAnUnknownOutcomeAndWritesNothing) {
  TempTree t;
  // Caught by hand instead of with EXPECT_THROW so that the exact message can be compared; FAIL is
  // reached only if nothing is thrown.
  try {
    save_query_result("q", "a", t.path("mem"), "query", {}, "great");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "outcome must be one of ('useful', 'dead_end', 'corrected'), got 'great'");
  }
  // The outcome has to be checked before the folder is created, or a refused save would leave an
  // empty `mem` behind.
  EXPECT_FALSE(fs::exists(t.path("mem")));
}

TEST(MemorySave, EscapedValuesReadBackUnchanged) {
  TempTree t;
  // Each part could break a line-based reader: the quotes could end the value early, the newline
  // and U+2028 could split the line, and the final backslash could swallow the closing quote.
  const std::string tricky = "say \"x\"\nnext\xE2\x80\xA8line\\";
  const std::string path =
      save_query_result(tricky, "body", t.path("mem"), "ty\"pe\n", {tricky, "b\"]"}, "corrected", tricky);
  const auto parsed = parse_memory_doc(support::read_file_bytes(path));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["question"], tricky);
  EXPECT_EQ((*parsed)["type"], "ty\"pe\n");
  EXPECT_EQ((*parsed)["correction"], tricky);
  EXPECT_EQ((*parsed)["outcome"], "corrected");
  EXPECT_EQ((*parsed)["contributor"], "kelvora");
  // The second node contains `"]`, which would close the list early if the reader looked for the
  // bracket without honouring escapes.
  EXPECT_EQ((*parsed)["source_nodes"], Json::array({tricky, "b\"]"}));
}

TEST(MemoryParse, FrontMatterRules) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // dump of the parsed document
  };
  // In order: text without a fence, or with words after the opening one, is no memory document. A
  // repeated key keeps its last value, unknown keys are dropped and nothing after the closing
  // fence is read. Trailing blanks are fine, a missing closing fence is tolerated, and the
  // single-quoted item 'b' is skipped. `1type` doesn't count as `type`, while a missing space
  // after the colon does no harm. `source_nodes` is present even when the text has none.
  const std::vector<Case> cases = {
      {"no front matter", std::nullopt},
      {"--- x\nquestion: \"q\"\n---", std::nullopt},
      {"---\nquestion: \"q\"\nother: \"o\"\nquestion: \"q2\"\n---\nquestion: \"after\"",
       R"({"question":"q2","source_nodes":[]})"},
      {"---  \ndate: \"d\" \nsource_nodes:  [\"a\", 'b', \"c\\\"d\"]  \n", R"({"date":"d","source_nodes":["a","c\"d"]})"},
      {"---\n1type: \"x\"\ntype:\"t\"\n---", R"({"type":"t","source_nodes":[]})"},
  };
  for (const auto& c : cases) {
    const auto got = parse_memory_doc(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->dump(), *c.want) << c.text;
    }
  }
}

TEST(MemoryLoad, ReadsOnlyMarkdownWithFrontMatterSortedByDate) {
  // `c.md` comes first because an empty date sorts before any real one. The other four are left
  // out: no front matter, invalid UTF-8 (the byte `\xff`), a different extension, and a subfolder,
  // which isn't searched.
  TempTree t({{"mem/b.md", doc("2025-01-02", "later", "", {})},
              {"mem/a.md", doc("2025-01-03", "latest", "", {})},
              {"mem/c.md", doc("", "undated", "", {})},
              {"mem/LESSONS.md", "# Lessons\n"},
              {"mem/bad.md", "---\nquestion: \"\xff\"\n---"},
              {"mem/notes.txt", doc("2025-01-01", "txt", "", {})},
              {"mem/sub/d.md", doc("2025-01-01", "below", "", {})}});
  std::vector<std::string> order;
  // `_path` holds the bare file name, not the full path.
  for (const auto& d : load_memory_docs(t.path("mem"))) order.push_back(d["_path"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"c.md", "b.md", "a.md"}));
  // A folder that doesn't exist counts as one with no memories, not as an error.
  EXPECT_TRUE(load_memory_docs(t.path("missing")).empty());
}

TEST(MemoryTime, IsoReaderAndDecay) {
  const Timestamp now = at("2025-03-31T00:00:00Z");
  struct Case {
    std::string date;
    double half_life;
    double weight;
  };
  // The weight halves with every half-life: 1 March is 30 days before the clock, giving 0.5, and
  // 30 January is 60 days, giving 0.25. The +02:00 case is the same instant as midnight UTC, so
  // offsets are applied. An empty, unreadable or impossible date weighs a full 1, and so does
  // everything when the half-life is 0.
  const std::vector<Case> cases = {
      {"2025-03-01", 30, 0.5},
      {"2025-01-30T00:00:00", 30, 0.25},
      {"2025-03-01T02:00:00+02:00", 30, 0.5},
      {"2025-03-01T00:00:00.000000+00:00", 30, 0.5},
      {"", 30, 1},
      {"yesterday", 30, 1},
      {"2025-02-30", 30, 1},
      {"2026-01-01", 30, 1},  // future: age clamped at 0
      {"2025-03-01", 0, 1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(detail::decay(c.date, now, c.half_life), c.weight) << c.date;
  // The offset and the microseconds survive the round trip; a bare date is taken as midnight UTC.
  EXPECT_EQ(at("2025-03-14T09:30:05.120000+05:30").isoformat(), "2025-03-14T09:30:05.120000+05:30");
  EXPECT_EQ(at("2025-03-14").isoformat(), "2025-03-14T00:00:00+00:00");
  // In doubles 0.1 + 0.2 comes out slightly above 0.3. Rounding removes such noise, so equal
  // evidence prints equal scores.
  EXPECT_EQ(detail::quantise_score(0.1 + 0.2), 0.3);
  EXPECT_EQ(detail::quantise_score(-1e-12), 0.0);
}

class MemoryAggregate : public ::testing::Test {
 protected:
  Json aggregate(const std::vector<std::string>& texts, const std::optional<NodeCommunity>& lookup = std::nullopt,
                 const std::optional<std::set<std::string>>& known = std::nullopt) {
    std::vector<Json> docs;
    // Each text must have front matter, as the parser's optional is dereferenced directly.
    for (const auto& text : texts) docs.push_back(*parse_memory_doc(text));
    LessonOptions o;
    // The half-life keeps its default; the scores below, such as 0.5 for a memory 30 days old, fit
    // one of 30 days.
    o.now = at("2025-03-31T00:00:00+00:00");
    o.known_nodes = known;
    return aggregate_lessons(docs, lookup, o);
  }
};

TEST_F(MemoryAggregate, SplitsSourcesByCorroborationAndSign) {
  // `pref` earns 0.5 from q1, where naming it twice counts once, and 0.25 from q2: 0.75. `mixed`
  // earns 0.5 and loses 1 for a dead end dated on the clock's own day, so it ends at -0.5 and
  // leans to dead end. `once` has a single useful result and stays tentative. `older` and `bad`
  // have only negative signals and appear in none of the three source lists. The outcome `maybe`
  // is not a known one, so q5 counts as unmarked and adds nothing to `pref`.
  const Json agg = aggregate({
      doc("2025-03-01", "q1", "useful", {"pref", "mixed", "once", "pref"}),
      doc("2025-01-30", "q2", "useful", {"pref"}),
      doc("2025-03-30", "q3", "dead_end", {"older"}),
      doc("2025-03-31", "q3", "dead_end", {"mixed", "bad"}),
      doc("", "q4", "corrected", {"bad"}, "use z"),
      doc("2025-03-31", "q5", "maybe", {"pref"}),
  });
  EXPECT_EQ(agg["total"], 6);
  EXPECT_EQ(agg["counts"].dump(), R"({"useful":2,"dead_end":2,"corrected":1,"unmarked":1})");
  EXPECT_EQ(agg["preferred"].dump(), R"([{"node":"pref","n":2,"score":0.75}])");
  EXPECT_EQ(agg["tentative"].dump(), R"([{"node":"once","n":1,"score":0.5}])");
  EXPECT_EQ(agg["contested"].dump(),
            R"([{"node":"mixed","pos":1,"neg":1,"score":-0.5,"verdict":"dead end","last":"2025-03-31"}])");
  // One entry per question, the later document's; sorted by (date, question).
  EXPECT_EQ(agg["dead_ends"].dump(), R"([{"question":"q3","nodes":["mixed","bad"],"date":"2025-03-31"}])");
  EXPECT_EQ(agg["corrections"].dump(), R"([{"question":"q4","correction":"use z","date":""}])");
  EXPECT_EQ(agg["by_community"], Json::object());
  // The q3 dead end is not in this list although it names `bad`; useful and corrected results are
  // recorded here, dead ends aren't.
  EXPECT_EQ(agg["_node_provenance"]["bad"].dump(), R"([["","q4","corrected"]])");
  EXPECT_EQ(agg["_node_provenance"]["pref"].size(), 2u);
}

TEST_F(MemoryAggregate, GroupsByCommunityAndFiltersUnknownNodes) {
  const NodeCommunity lookup{{"a", "Beta"}, {"b", "Beta"}, {"c", "Alpha"}, {"d", "Alpha"}};
  // `tie` names two nodes from each community and is filed under Alpha with all four, so Alpha's
  // list also holds Beta's `a` and `b`. Beta gets its unmarked count from `x`.
  const Json agg = aggregate({doc("2025-03-31", "tie", "useful", {"a", "b", "c", "d"}),
                              doc("2025-03-31", "none", "useful", {"gone"}), doc("2025-03-31", "x", "", {"a"})},
                             lookup, std::set<std::string>{"a", "b", "c", "d"});
  std::vector<std::string> names;
  for (const auto& [k, _] : agg["by_community"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "Uncategorized"}));
  EXPECT_EQ(agg["by_community"]["Alpha"]["tentative"].size(), 4u);
  EXPECT_EQ(agg["by_community"]["Beta"]["counts"]["unmarked"], 1);
  // A memory whose nodes have no community is still counted, under Uncategorized, even though the
  // filter keeps `gone` out of the source lists.
  EXPECT_EQ(agg["by_community"]["Uncategorized"]["counts"]["useful"], 1);
  EXPECT_EQ(agg["tentative"].size(), 4u);  // "gone" is not in the graph
}

TEST_F(MemoryAggregate, RendersTheLessonsFileByteForByte) {
  const NodeCommunity lookup{{"pref", "Core"}, {"mixed", "Core"}};
  // `mixed` is a close call: its useful result is 30 days old and weighs 0.5, while the dead end,
  // about 27.6 days old, weighs about 0.53, so the balance falls just below zero. The time in q3's
  // date is cut off in the "latest" note. q5 names no nodes, so its line has no dash and its topic
  // is Uncategorized, as is q4's, because `y` has no community.
  const Json agg = aggregate({
      doc("2025-03-01", "q1", "useful", {"pref", "mixed"}),
      doc("2025-03-02", "q2", "useful", {"pref"}),
      doc("2025-03-03T10:00:00+00:00", "q3", "dead_end", {"mixed", "x"}),
      doc("2025-03-04", "q4", "corrected", {"y"}, "try w"),
      doc("2025-03-05", "q5", "dead_end", {}),
  },
                             lookup);
  EXPECT_EQ(render_lessons_md(agg),
            "# Lessons\n\n"
            "_Auto-generated by `kelvora reflect` from 5 session memories in kelvora-out/memory/. Deterministic; no "
            "LLM. Use for orientation — verify before relying, and revisit dead ends if the code has changed since._\n"
            "\n## Summary\n\n- 2 useful · 2 dead ends · 1 corrected · 0 unmarked\n\n## Lessons\n\n"
            "**Preferred sources** — corroborated by ≥2 useful results; start here.\n\n- `pref` (2× useful)\n\n"
            "**Contested** — mixed signals; recency decides.\n\n"
            "- `mixed` — 1× useful, 1× dead end/corrected → recency leans **dead end** (latest 2025-03-03)\n\n"
            "**Known dead ends** — led nowhere; don't re-derive.\n\n- \"q3\" — `mixed`, `x`\n- \"q5\"\n\n"
            "**Corrections** — do these differently.\n\n- \"q4\" → try w\n\n"
            "## By topic\n\n### Core\n\n"
            "**Preferred sources** — corroborated by ≥2 useful results; start here.\n\n- `pref` (2× useful)\n\n"
            "**Contested** — mixed signals; recency decides.\n\n"
            "- `mixed` — 1× useful, 1× dead end/corrected → recency leans **dead end** (latest 2025-03-03)\n\n"
            "**Known dead ends** — led nowhere; don't re-derive.\n\n- \"q3\" — `mixed`, `x`\n\n"
            "### Uncategorized\n\n"
            "**Known dead ends** — led nowhere; don't re-derive.\n\n- \"q5\"\n\n"
            "**Corrections** — do these differently.\n\n- \"q4\" → try w\n");
}

// With no marked outcome a placeholder line stands in for the lists, and the "By topic" section is
// left out.
TEST_F(MemoryAggregate, RendersAnEmptyAggregate) {
  EXPECT_EQ(render_lessons_md(aggregate({})),
            "# Lessons\n\n_Auto-generated by `kelvora reflect` from 0 session memories in kelvora-out/memory/. "
            "Deterministic; no LLM. Use for orientation — verify before relying, and revisit dead ends if the code "
            "has changed since._\n\n## Summary\n\n- 0 useful · 0 dead ends · 0 corrected · 0 unmarked\n\n"
            "## Lessons\n\n_No marked outcomes yet._\n");
}

TEST(MemoryFresh, ComparesAgainstTheNewestInput) {
  TempTree t({{"LESSONS.md", "x"}, {"mem/a.md", "---"}, {"graph.json", "{}"}});
  // Sets modification times outright, in whole seconds, so the comparisons don't depend on how
  // fast the files were written.
  const auto set_mtime = [&](const std::string& rel, long when) {
    struct utimbuf times {when, when};
    ASSERT_EQ(::utime(t.path(rel).c_str(), &times), 0);
  };
  set_mtime("LESSONS.md", 2000);
  set_mtime("mem/a.md", 1000);
  set_mtime("graph.json", 3000);
  EXPECT_TRUE(lessons_fresh(t.path("LESSONS.md"), t.path("mem")));
  // The graph counts as an input only when it is passed in; at 3000 it is newer than the lessons
  // at 2000.
  EXPECT_FALSE(lessons_fresh(t.path("LESSONS.md"), t.path("mem"), t.path("graph.json")));
  // Inputs that don't exist are ignored, here a graph and below a whole memory folder, but a
  // missing lessons file is never fresh.
  EXPECT_TRUE(lessons_fresh(t.path("LESSONS.md"), t.path("mem"), t.path("missing.json")));
  set_mtime("mem/a.md", 2001);
  EXPECT_FALSE(lessons_fresh(t.path("LESSONS.md"), t.path("mem")));
  EXPECT_FALSE(lessons_fresh(t.path("none.md"), t.path("mem")));
  EXPECT_TRUE(lessons_fresh(t.path("LESSONS.md"), t.path("nomem")));
}

}  // namespace
}  // namespace kelvora::semantic

namespace kelvora::semantic {
namespace {

// A graph folder with its source files, two nodes sharing a label, and memory documents.
class MemoryOverlay : public ::testing::Test {
 protected:
  // The sources have known contents so that the tests can work out their fingerprints. The marker
  // is written in the body because it holds the tree's absolute path, which exists only once
  // `tree_` has been built. Node `b_fn` gets two useful results and a dead end between them, which
  // makes it contested.
  MemoryOverlay()
      : tree_({{"proj/src/a.py", "def a(): pass\n"},
               {"proj/src/b.py", "def b(): pass\n"},
               {"proj/out/graph.json",
                R"js({"nodes": [{"id": "a_fn", "label": "a()", "source_file": "src/a.py"},
                              {"id": "b_fn", "label": "b()", "source_file": "src/b.py"},
                              {"id": "dup1", "label": "twin"}, {"id": "dup2", "label": "twin"},
                              {"id": "ü_node", "label": "ünï"}], "links": []})js"},
               {"mem/1.md", doc("2025-03-01", "q1", "useful", {"a_fn", "twin", "b_fn", "ü_node", "gone"})},
               {"mem/2.md", doc("2025-03-02", "q2", "useful", {"a_fn"})},
               {"mem/3.md", doc("2025-03-03", "q3", "dead_end", {"b_fn"})},
               {"mem/4.md", doc("2025-03-04", "q4", "useful", {"b_fn"})}}) {
    // The marker names the project root, as a BOM-prefixed line.
    tree_.write("proj/out/.kelvora_root", "\xEF\xBB\xBF" + tree_.path("proj") + "\n");
  }
  std::string graph() const { return tree_.path("proj/out/graph.json"); }
  std::pair<std::string, Json> run() {
    ReflectOptions o;
    o.graph_path = graph();
    // A fixed clock at noon makes the ages end in half days and lets repeated runs give identical
    // bytes.
    o.now = at("2025-03-31T12:00:00+00:00");
    return reflect(tree_.path("mem"), tree_.path("proj/out/LESSONS.md"), o);
  }
  TempTree tree_;
};

TEST_F(MemoryOverlay, ReflectWritesLessonsAndOverlayByteForByte) {
  const auto [path, agg] = run();
  EXPECT_EQ(path, tree_.path("proj/out/LESSONS.md"));
  EXPECT_EQ(agg["tentative"].size(), 2u);  // "gone" is not in the graph; the shared label resolves nowhere
  // A fingerprint is the SHA-256 of the whole source file, so an edit anywhere in the file changes
  // it.
  const std::string ha = support::sha256_hex("def a(): pass\n");
  const std::string hb = support::sha256_hex("def b(): pass\n");
  const std::string overlay = support::read_file_bytes(tree_.path("proj/out/.kelvora_learning.json"));
  // Keys are written in sorted order. For `a_fn`, ages of 29.5 and 30.5 days give 0.50581 +
  // 0.49426 = 1.00007. For `b_fn`, the useful results give 0.49426 and 0.52973 and the dead end
  // takes away 0.51763, leaving 0.50636 and a useful verdict. `uses` counts useful results alone,
  // with the dead end under `neg` and absent from `provenance`, which runs from newest to oldest.
  // `ü_node` has no source file, so its fingerprint is empty.
  EXPECT_EQ(overlay, R"js({
  "generated_at": "2025-03-31T12:00:00+00:00",
  "nodes": {
    "a_fn": {
      "code_fingerprint": ")js" + ha + R"js(",
      "label": "a()",
      "last": "2025-03-02",
      "provenance": [
        {
          "date": "2025-03-02",
          "outcome": "useful",
          "q": "q2"
        },
        {
          "date": "2025-03-01",
          "outcome": "useful",
          "q": "q1"
        }
      ],
      "score": 1.00006673,
      "source_file": "src/a.py",
      "status": "preferred",
      "uses": 2
    },
    "b_fn": {
      "code_fingerprint": ")js" + hb + R"js(",
      "label": "b()",
      "last": "2025-03-04",
      "neg": 1,
      "provenance": [
        {
          "date": "2025-03-04",
          "outcome": "useful",
          "q": "q4"
        },
        {
          "date": "2025-03-01",
          "outcome": "useful",
          "q": "q1"
        }
      ],
      "score": 0.506356095,
      "source_file": "src/b.py",
      "status": "contested",
      "uses": 2,
      "verdict": "useful"
    },
    "ü_node": {
      "code_fingerprint": "",
      "label": "ünï",
      "last": "2025-03-01",
      "provenance": [
        {
          "date": "2025-03-01",
          "outcome": "useful",
          "q": "q1"
        }
      ],
      "score": 0.49425701,
      "source_file": "",
      "status": "tentative",
      "uses": 1
    }
  },
  "version": 1
}
)js");
  // The second run overwrites its own output, which must not feed back into the result.
  run();
  EXPECT_EQ(support::read_file_bytes(tree_.path("proj/out/.kelvora_learning.json")), overlay);
}

TEST_F(MemoryOverlay, LoadRecomputesStaleness) {
  run();
  Json loaded = load_learning_overlay(graph());
  EXPECT_FALSE(loaded["a_fn"]["stale"]);
  EXPECT_FALSE(loaded["b_fn"]["stale"]);
  EXPECT_FALSE(loaded["ü_node"]["stale"]);  // no source file: never stale
  // No reflect runs between the two loads: staleness is worked out against the files on disk at
  // load time. A changed hash and a deleted file both count as stale.
  tree_.write("proj/src/a.py", "def a(): return 1\n");
  fs::remove(tree_.path("proj/src/b.py"));
  loaded = load_learning_overlay(graph());
  EXPECT_TRUE(loaded["a_fn"]["stale"]);
  EXPECT_TRUE(loaded["b_fn"]["stale"]);
}

TEST(MemoryOverlayLoad, MalformedOverlaysReadAsEmpty) {
  struct Case {
    std::string text, want;
  };
  // A wrong shape at the top, or under `nodes`, gives an empty overlay, but one bad entry such as
  // `x` is dropped alone. `y` names no source and can't go stale, while `z` names an existing file
  // and has an empty fingerprint, which never matches. `stale` is added after the stored keys,
  // which keep their order.
  const std::vector<Case> cases = {
      {"[1, 2]", "{}"},
      {"{\"nodes\": []}", "{}"},
      {"not json", "{}"},
      {"{\"nodes\": {\"x\": 1, \"y\": {\"source_file\": \"\"}}}", R"({"y":{"source_file":"","stale":false}})"},
      {"{\"nodes\": {\"z\": {\"source_file\": \"f.txt\", \"code_fingerprint\": \"\"}}}",
       R"({"z":{"source_file":"f.txt","code_fingerprint":"","stale":true}})"},
  };
  for (const auto& c : cases) {
    TempTree t({{"g/.kelvora_learning.json", c.text}, {"g/f.txt", "present"}});
    EXPECT_EQ(load_learning_overlay(t.path("g/graph.json")).dump(), c.want) << c.text;
  }
  EXPECT_EQ(load_learning_overlay("/nonexistent/graph.json").dump(), "{}");
}

TEST(MemoryOverlaySource, TriesTheLayoutsLikelyRootFirst) {
  TempTree t({{"kelvora-out/src/a.txt", "inner"}, {"src/a.txt", "outer"}, {"other/src/a.txt", "in other"}});
  // For a graph in a folder named `kelvora-out` the parent is tried first, so "outer" wins
  // although the inner copy exists too. For other folder names the graph's own folder comes first.
  EXPECT_EQ(detail::resolve_source_path("src/a.txt", t.path("kelvora-out/graph.json")), t.path("src/a.txt"));
  EXPECT_EQ(detail::resolve_source_path("src/a.txt", t.path("other/graph.json")), t.path("other/src/a.txt"));
  EXPECT_EQ(detail::resolve_source_path("", t.path("other/graph.json")), std::nullopt);
  // An absolute source path is used as it stands if the file exists, wherever the graph is.
  EXPECT_EQ(detail::resolve_source_path(t.path("src/a.txt"), "/x/graph.json"), t.path("src/a.txt"));
  EXPECT_EQ(detail::resolve_source_path(t.path("src/none.txt"), "/x/graph.json"), std::nullopt);
}

TEST(MemoryOverlayBuild, KeepsTheFirstStatusAndTheFiveNewestEvents) {
  TempTree t({{"graph.json", R"({"nodes": [{"id": "n1", "label": "one"}]})"}});
  std::vector<Json> docs;
  for (int day = 1; day <= 7; ++day) {
    // The date is built with a literal zero before the day, so the loop must stay below 10.
    docs.push_back(*parse_memory_doc(doc("2025-03-0" + std::to_string(day), "q" + std::to_string(day), "useful", {"n1"})));
  }
  // The aggregate has no list of known nodes and treats `one` as a source separate from `n1`; only
  // the overlay finds that both mean the same graph node.
  docs.push_back(*parse_memory_doc(doc("2025-03-08", "by label", "useful", {"one"})));
  LessonOptions o;
  o.now = at("2025-03-10");
  const Json overlay = build_learning_overlay(aggregate_lessons(docs, std::nullopt, o), t.path("graph.json"), o.now);
  const Json& entry = overlay["nodes"]["n1"];
  // The preferred entry for `n1` is taken first and the tentative one for `one` is then passed
  // over, not merged. So `uses` stays 7, and the newest event is q7 from 7 March although "by
  // label" is dated a day later.
  EXPECT_EQ(overlay["nodes"].size(), 1u);
  EXPECT_EQ(entry["status"], "preferred");
  EXPECT_EQ(entry["uses"], 7);
  ASSERT_EQ(entry["provenance"].size(), 5u);
  EXPECT_EQ(entry["provenance"][0]["q"], "q7");
  EXPECT_EQ(entry["provenance"][4]["q"], "q3");
}

}  // namespace
}  // namespace kelvora::semantic
