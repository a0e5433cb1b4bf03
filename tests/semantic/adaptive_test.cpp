// The retry tree of one chunk per failure kind and depth, against a scripted
// request: file names say how the fake model answers a chunk holding them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_capture.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/semantic/adaptive.hpp"
#include "kelvora/semantic/errors.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::semantic {
namespace {

using testing::TempTree;

// Matches by substring of the unit's path, so one word in a file name is enough to steer the reply
// for the whole chunk that holds it. Longer words include shorter ones: "bigalways" also holds
// "big".
bool holds(const Chunk& chunk, const std::string& word) {
  for (const Unit& unit : chunk)
    if (unit_path(unit).find(word) != std::string::npos) return true;
  return false;
}

// One Script serves every request of a retry tree, because the context's lambda captures it by
// reference. Its counters therefore describe the whole tree, not a single reply.
struct Script {
  int requests = 0;
  int hollow_left = 0;  // "hollow1" answers hollow this many times
  std::vector<double> sleeps;

  // The throwing kinds are tested before any reply is built, and the count goes up first, so
  // failed requests are counted too.
  Json answer(const Chunk& chunk) {
    ++requests;
    if (holds(chunk, "denied")) throw RuntimeError("Error code: 401 - invalid api key");
    // Plain "big" fails only in company, so a split cures it. "bigalways" fails alone as well,
    // which reaches the branch where nothing is left to split.
    if (holds(chunk, "big") && (chunk.size() > 1 || holds(chunk, "bigalways")))
      throw RuntimeError("Error code: 400 - This model's Maximum Context length is 8192 tokens");
    // Same scheme as "big", but with a time-out: "slow" recovers once alone, "slowalways" does
    // not.
    if (holds(chunk, "slow") && (chunk.size() > 1 || holds(chunk, "slowalways")))
      throw ApiTimeoutError("Request timed out.");
    std::string reason = "stop";
    // Truncation ignores the chunk's size, so splitting never cures a "trunc" file and the tree
    // runs down to it.
    if (holds(chunk, "trunc")) reason = "length";
    // The countdown moves only for a chunk with "hollow1" and without "hollowalways", since the
    // other operands short-circuit. Hollow also overrides a truncation.
    if (holds(chunk, "hollowalways") || (holds(chunk, "hollow1") && hollow_left-- > 0)) reason = "hollow";
    Json nodes = Json::array();
    if (reason != "hollow")
      for (const Unit& unit : chunk) nodes.push_back(Json{{"id", unit_path(unit)}, {"source_file", unit_path(unit)}});
    // The token counts are fixed per reply, so a merged sum shows how many replies went into it.
    return Json{{"nodes", nodes},     {"edges", Json::array()}, {"hyperedges", Json::array()},
                {"input_tokens", 10}, {"output_tokens", 5},     {"model", "served-model"},
                {"finish_reason", reason}};
  }
};

TEST(AdaptiveRetry, TreePerFailureKindAndDepth) {
  TempTree tree{{"trunc-doc.md", "first line\nsecond line\nthird line\n"}};
  // The offsets span the whole text: 11 + 12 + 11 = 34 bytes, newlines included.
  const Unit slice = FileSlice{tree.path("trunc-doc.md"), 0, 34, 0, 1};
  struct Case {
    std::string name;
    Chunk chunk;
    int depth;
    // Counts every request, failed or not. For the four files at depth 3: all four, then trunc-a
    // with b, then trunc-a, then b, then c with d, which makes 5.
    int requests;
    // The pauses asked for between hollow attempts, in seconds. Three attempts give two pauses, 2
    // and 8; splits ask for none.
    std::vector<double> sleeps;
    // A merge after a split reports "stop" even when one half stayed truncated; "length" survives
    // only where the truncated reply itself is returned, as at depth 0.
    std::string finish;
    // The script gives one node per unit, so this tells whose replies were kept. The bisected
    // slice gives 2 nodes with the same path.
    std::size_t nodes;
    // Sorted and without duplicates: both halves of the slice stay truncated, yet their file is
    // listed once. Files dropped after an overflow or a time-out are not listed here.
    std::vector<std::string> partial;
    std::string line;  // one standard-error line that must appear
  };
  const std::vector<Case> cases = {
      {"clean", {"a", "b"}, 3, 1, {}, "stop", 2, {}, ""},
      {"truncated splits down to the lone file", {"trunc-a", "b", "c", "d"}, 3, 5, {}, "stop", 4, {"trunc-a"},
       "[kelvora] single-file chunk trunc-a truncated at max_completion_tokens — partial result kept (not cached as "
       "complete)"},
      {"truncated at depth 0 keeps the partial reply", {"trunc-a", "b"}, 0, 1, {}, "length", 2, {"b", "trunc-a"},
       "[kelvora] chunk of 2 still truncated at recursion depth 0 (max 0) — partial result kept (not cached as "
       "complete)"},
      {"truncated slice is bisected", {slice}, 1, 3, {}, "stop", 2, {tree.path("trunc-doc.md")},
       "[kelvora] slice of " + tree.path("trunc-doc.md") + " truncated at depth 0; splitting the slice and retrying"},
      {"hollow always", {"hollowalways", "b"}, 3, 3, {2.0, 8.0}, "stop", 0, {"b", "hollowalways"},
       "[kelvora] chunk of 2 still hollow after 3 attempt(s) — giving up on this chunk. Its files are marked for "
       "re-extraction on the next run. A hollow response usually means a rate limit, a transport hiccup, a refusal, "
       "or a model that answered in prose rather than JSON."},
      {"hollow once", {"hollow1"}, 3, 2, {2.0}, "stop", 1, {},
       "[kelvora] retrying the same chunk of 1 in 2s after a hollow response"},
      {"hollow at depth 0: one attempt", {"hollowalways"}, 0, 1, {}, "stop", 0, {"hollowalways"},
       "[kelvora] chunk of 1 still hollow after 1 attempt(s)"},
      {"overflow splits", {"big", "x"}, 3, 3, {}, "stop", 2, {},
       "[kelvora] chunk of 2 exceeded context at depth 0 (RuntimeError); splitting in half and retrying"},
      {"overflow of a lone file", {"bigalways"}, 3, 1, {}, "stop", 0, {},
       "[kelvora] single-file chunk bigalways exceeds model context and cannot be split further: Error code: 400 - "
       "This model's Maximum Context length is 8192 tokens"},
      {"time-out splits then drops the lone file", {"slowalways", "x"}, 1, 3, {}, "stop", 1, {},
       "[kelvora] single-file chunk slowalways timed out and cannot be split further: Request timed out."},
      {"time-out at the depth limit", {"slow", "x"}, 0, 1, {}, "stop", 0, {},
       "[kelvora] chunk of 2 still times out at recursion depth 0 (max 0) — dropping"},
  };
  for (const Case& c : cases) {
    Script script;
    // Only the first "hollow1" reply is hollow, so the second attempt succeeds after a single 2 s
    // pause.
    script.hollow_left = 1;
    // The last member stands in for sleeping: it records the pause and returns at once, so the
    // test does not wait.
    RetryContext context{[&](const Chunk& chunk) { return script.answer(chunk); }, std::string("asked-model"), c.depth,
                         [&](double s) { script.sleeps.push_back(s); }};
    testing::LineCapture err;
    const Json got = extract_with_adaptive_retry(c.chunk, context);
    EXPECT_EQ(script.requests, c.requests) << c.name;
    EXPECT_EQ(script.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(got["finish_reason"], c.finish) << c.name;
    EXPECT_EQ(got["nodes"].size(), c.nodes) << c.name;
    EXPECT_EQ(merged_partial_files({got}), c.partial) << c.name;
    if (!c.line.empty()) {
      bool seen = false;
      // A starts-with test, so a case may give just the beginning of a long line, and other lines
      // may appear around it.
      for (const std::string& line : err.lines) seen = seen || line.rfind(c.line, 0) == 0;
      EXPECT_TRUE(seen) << c.name << ": " << c.line;
    }
  }
}

TEST(AdaptiveRetry, OtherErrorsPassOnAndMergesKeepTheRightModel) {
  Script script;
  RetryContext context{[&](const Chunk& chunk) { return script.answer(chunk); }, std::nullopt, 3, [](double) {}};
  // An error that is neither an overflow nor a time-out leaves the tree unchanged. The single
  // request below proves that it was neither retried nor split.
  EXPECT_THROW(extract_with_adaptive_retry({"denied", "b"}, context), RuntimeError);
  EXPECT_EQ(script.requests, 1);
  // a split after an overflow names the caller's model; one after a truncation the truncated reply's
  EXPECT_EQ(extract_with_adaptive_retry({"big", "x"}, context)["model"], nullptr);
  const Json truncated = extract_with_adaptive_retry({"trunc-a", "x"}, context);
  EXPECT_EQ(truncated["model"], "served-model");
  // The two halves at 10 tokens each; the 10 of the truncated first reply, which they replace, are
  // not added.
  EXPECT_EQ(truncated["input_tokens"], 20);
}

TEST(PartialBookkeeping, MarksTravelAndStrip) {
  Json result{{"nodes", Json::array({Json{{"id", "n"}, {"source_file", "a.md"}}})},
              {"edges", Json::array({Json{{"source", "n"}, {"target", "m"}, {"source_file", "c.md"}}})},
              {"_partial_files", Json::array({"z.md"})}};
  // The two slices of a.md fold into one entry, and z.md, already listed, is kept.
  mark_partial(result, {"b.md", FileSlice{"a.md", 0, 5, 0, 2}, FileSlice{"a.md", 5, 9, 1, 2}});
  EXPECT_EQ(result["_partial_files"], Json::array({"a.md", "b.md", "z.md"}));
  // c.md stands in no list, only in the edge's source_file, so this function looks at the items as
  // well as at _partial_files.
  EXPECT_EQ(partial_source_files(result), (std::vector<std::string>{"a.md", "b.md", "c.md", "z.md"}));
  strip_partial_markers(result);
  EXPECT_FALSE(result["nodes"][0].contains("_partial"));
  EXPECT_FALSE(result["edges"][0].contains("_partial"));
}

TEST(FailureKinds, ContextMarkersInAnyCaseAndTheThreeTimeOuts) {
  // The "x " put before each text shows that the marker may stand anywhere in the message.
  for (const char* text : {"CONTEXT SIZE", "context length", "n_keep", "exceeds the available", "N_CTX",
                           "too many tokens", "Prompt is too long", "context window", "context_length_exceeded"})
    EXPECT_TRUE(looks_like_context_exceeded(RuntimeError(std::string("x ") + text))) << text;
  EXPECT_FALSE(looks_like_context_exceeded(RuntimeError("rate limited")));
  EXPECT_TRUE(looks_like_timeout(ApiTimeoutError("t")));
  EXPECT_TRUE(looks_like_timeout(AwsReadTimeoutError("t")));
  EXPECT_TRUE(looks_like_timeout(ProcessTimeoutError("t")));
  // The general TimeoutError does not count, so a chunk is not split because some unrelated timer
  // ran out.
  EXPECT_FALSE(looks_like_timeout(TimeoutError("a timer of another kind")));
}

}  // namespace
}  // namespace kelvora::semantic
