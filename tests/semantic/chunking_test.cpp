// Corpus preparation: slice boundaries, oversized-file expansion, bisection, the
// character-count token estimate (the tokenizer off) and packing into chunks, on small trees.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/semantic/chunking.hpp"
#include "kelvora/semantic/tokenizer.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::semantic {
namespace {

using testing::TempTree;

// Checks corpus preparation on literal strings and small temporary trees against hand-computed
// results. A text is cut into code-point ranges, files over the cap become slices, a slice can be
// halved again, and the units are costed in tokens and packed into chunks. A unit is a path or a
// FileSlice, and that is what passes from one step to the next. The last test drives the same path
// through the call registry, feeding one call's JSON to another.
std::string join_ranges(const std::string& text, const std::vector<CharRange>& ranges) {
  std::string out;
  for (const auto& [start, end] : ranges) out += text.substr(start, end - start);  // ASCII texts only
  return out;
}

TEST(SliceBoundaries, CasesCoverTheTextWithinTheCap) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_chars;
    std::vector<CharRange> ranges;
  };
  const std::string para = std::string(7, 'a') + "\n\n";  // 9 characters ending in a blank line
  // In the heading case '#' is at 4, so the first window of 12 is cut there. In the window from 4
  // the same '#' is at the first position and is passed over, so the cut falls after the newline
  // at 9, giving 10. With no usable break, as in the last case, the cut is the cap itself.
  const std::vector<Case> cases = {
      {"exactly the cap", std::string(20000, 'x'), 20000, {{0, 20000}}},
      {"one past the cap", std::string(20001, 'x'), 20000, {{0, 20000}, {20000, 20001}}},
      {"one long line", std::string(50000, 'x'), 20000, {{0, 20000}, {20000, 40000}, {40000, 50000}}},
      {"empty", "", 10, {{0, 0}}},
      // the heading line begins the next slice
      {"heading", "abc\n#head\nmore text", 12, {{0, 4}, {4, 10}, {10, 19}}},
      // a heading marker at the window's first position does not count; the blank line does
      {"heading at window start", "\n#ab\n\ncdefgh", 8, {{0, 6}, {6, 12}}},
      {"blank lines", para + para + "tail", 12, {{0, 9}, {9, 18}, {18, 22}}},
      {"line break only", "abcde\nfghij\nk", 6, {{0, 6}, {6, 12}, {12, 13}}},
      {"marker only at start, then hard", "\n#" + std::string(10, 'z'), 6, {{0, 6}, {6, 12}}},
  };
  for (const Case& c : cases) {
    const std::vector<CharRange> got = slice_boundaries(c.text, c.max_chars);
    EXPECT_EQ(got, c.ranges) << c.name;
    EXPECT_EQ(join_ranges(c.text, got), c.text) << c.name;
    for (const auto& [start, end] : got) EXPECT_LE(end - start, c.max_chars) << c.name;
  }
  EXPECT_THROW(slice_boundaries("abc", 0), ValueError);
}

TEST(SliceBoundaries, CountsCodePointsNotBytes) {
  const std::string e = "\xc3\xa9";  // one code point, two bytes
  std::string text;
  for (int i = 0; i < 5; ++i) text += e;
  EXPECT_EQ(slice_boundaries(text, 5), (std::vector<CharRange>{{0, 5}}));
  // Eleven code points with the newline at index 5: the first window of 8 is cut after it at 6,
  // and the other five follow.
  EXPECT_EQ(slice_boundaries(text + "\n" + text, 8), (std::vector<CharRange>{{0, 6}, {6, 11}}));
}

TEST(ExpandOversizedFiles, SlicesOnlyOversizedSplittableFilesInPlace) {
  // The first part is 6 + 30 characters and a newline, so '# Two' starts at 37; the second is 6 +
  // 30 + 1, again 37, for 74 in all. Both fit the cap of 40.
  const std::string big = "# One\n" + std::string(30, 'a') + "\n# Two\n" + std::string(30, 'b') + "\n";
  TempTree tree{{"a/big.md", big},
                {"a/small.md", "short"},
                {"a/code.py", std::string(200, 'c')},
                {"a/crlf.txt", std::string(20, 'x') + "\r\n" + std::string(20, 'y')}};
  const std::vector<std::string> paths = {tree.path("a/small.md"), tree.path("a/big.md"), tree.path("a/code.py"),
                                          tree.path("a/missing.md"), tree.path("a/crlf.txt")};
  const std::vector<Unit> units = expand_oversized_files(paths, 40);
  // One unit each for small.md, code.py and missing.md, two each for big.md and crlf.txt. The
  // assertion is fatal because the indexes below run to 6.
  ASSERT_EQ(units.size(), 7u);
  EXPECT_EQ(units[0], Unit(paths[0]));
  EXPECT_EQ(units[1], Unit(FileSlice{paths[1], 0, 37, 0, 2}));
  EXPECT_EQ(units[2], Unit(FileSlice{paths[1], 37, 74, 1, 2}));
  EXPECT_EQ(units[3], Unit(paths[2]));
  EXPECT_EQ(units[4], Unit(paths[3]));  // unreadable: passed through
  // the slices of a file join back to its unit text ("\r\n" read as "\n")
  std::string joined;
  // crlf.txt is 42 bytes but 41 characters once its line end is read as one, still over 40, hence
  // two slices.
  for (std::size_t i = 5; i < units.size(); ++i) joined += read_slice_text(std::get<FileSlice>(units[i]));
  EXPECT_EQ(joined, std::string(20, 'x') + "\n" + std::string(20, 'y'));
  EXPECT_EQ(read_slice_text(std::get<FileSlice>(units[2])).rfind("# Two", 0), 0u);
}

TEST(BisectSlice, Cases) {
  TempTree tree{{"doc.md", "abcdefgh\nijklmnop"}, {"flat.md", "abcdefghij"}};
  struct Case {
    std::string name;
    FileSlice in;
    std::optional<std::pair<std::size_t, std::size_t>> halves;  // left end, right start
  };
  const std::string doc = tree.path("doc.md"), flat = tree.path("flat.md");
  // In doc.md the newline is at 8, which is also the midpoint of 0 to 17, and the cut goes just
  // after it, at 9. From 5 to 9 that newline is the last character; cutting after it would leave
  // the right half empty, so the midpoint 7 is used.
  const std::vector<Case> cases = {
      {"one character", {doc, 3, 4, 0, 1}, std::nullopt},
      {"empty", {doc, 3, 3, 0, 1}, std::nullopt},
      {"newline after the middle stays left", {doc, 0, 17, 2, 5}, std::make_pair(9, 9)},
      {"newline at the middle", {doc, 2, 14, 0, 1}, std::make_pair(9, 9)},
      {"no newline: midpoint", {flat, 0, 10, 0, 1}, std::make_pair(5, 5)},
      {"newline is the last character: midpoint", {doc, 5, 9, 0, 1}, std::make_pair(7, 7)},
      {"unreadable parent", {tree.path("gone.md"), 0, 10, 0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = bisect_slice(c.in);
    ASSERT_EQ(got.has_value(), c.halves.has_value()) << c.name;
    if (!got) continue;
    // Both halves start as copies of the parent, so path, index and total must come back
    // unchanged.
    FileSlice left = c.in, right = c.in;
    left.end = c.halves->first;
    right.start = c.halves->second;
    EXPECT_EQ(got->first, left) << c.name;
    EXPECT_EQ(got->second, right) << c.name;
  }
}

TEST(EstimateFileTokens, CountsCharactersWithoutATokenizer) {
  const detail::WithoutTokenizer off;
  TempTree tree{{"a.txt", std::string(100, 'x')}, {"big.txt", std::string(30000, 'x')}, {"p.PNG", "not read"}};
  struct Case {
    std::string name;
    Unit unit;
    long long tokens;
  };
  // The figure is characters plus 160, divided by 4: (100 + 160) / 4 = 65. The length is capped at
  // 20000, giving 5040, for file and slice alike. A missing text file costs 0, while a missing pdf
  // still carries the 160, thus 40.
  const std::vector<Case> cases = {
      {"100-byte file", tree.path("a.txt"), 65},
      {"capped file", tree.path("big.txt"), (20000 + 160) / 4},
      {"image by suffix, any case", tree.path("p.PNG"), 1600},
      {"missing file", tree.path("none.txt"), 0},
      {"slice, not read", FileSlice{tree.path("none.md"), 10, 110, 0, 2}, 65},
      {"slice over the cap", FileSlice{tree.path("none.md"), 0, 25000, 0, 2}, (20000 + 160) / 4},
      {"missing pdf", tree.path("none.pdf"), 40},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_file_tokens(c.unit), c.tokens) << c.name;
}

TEST(PackChunksByTokens, Cases) {
  const detail::WithoutTokenizer off;  // estimates from sizes alone
  TempTree tree;
  const auto file = [&](const std::string& rel, std::size_t bytes) { return tree.write(rel, std::string(bytes, 'x')); };
  const std::string b1 = file("b/1.txt", 100), a1 = file("a/1.txt", 100), a2 = file("a/2.txt", 100);
  // '-' sorts before '/', so comparing whole strings would put a-c ahead of a/b; comparing
  // component by component puts a first.
  const std::string ab = file("a/b/1.txt", 100), ac = file("a-c/1.txt", 100);
  const std::string huge = file("h/big.txt", 4000), after = file("h/z.txt", 100);
  std::vector<Unit> images;
  // 21 images at 1600 tokens come to 33600, far under the million allowed, so the cut after 20
  // comes from an image count and not from the budget.
  for (int i = 0; i < 21; ++i) images.emplace_back(tree.write("img/" + std::to_string(100 + i) + ".png", "x"));

  struct Case {
    std::string name;
    std::vector<Unit> units;
    long long budget;
    std::vector<Chunk> chunks;
  };
  std::vector<Unit> twenty(images.begin(), images.begin() + 20);
  // A 100-byte file costs 65 tokens, so two fill a budget of 130 exactly and still share a chunk;
  // the third opens a new one.
  const std::vector<Case> cases = {
      {"directories sorted, listed order inside", {b1, a2, a1}, 1000, {{a2, a1, b1}}},
      {"components: a/b before a-c", {ac, ab}, 1000, {{ab, ac}}},
      {"budget closes chunks across directories", {a1, a2, b1}, 130, {{a1, a2}, {b1}}},
      {"oversized unit alone", {huge, after}, 500, {{huge}, {after}}},
      {"21 images", images, 1000000, {twenty, {images[20]}}},
      {"nothing", {}, 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_chunks_by_tokens(c.units, c.budget), c.chunks) << c.name;

  for (long long budget : {0LL, -5LL}) {
    try {
      pack_chunks_by_tokens({a1}, budget);
      ADD_FAILURE() << budget;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "token_budget must be positive, got " + std::to_string(budget));
    }
  }
}

TEST(SplitFixedSize, RunsInListOrder) {
  std::vector<Unit> units;
  // The directories alternate between d0 and d1: grouping by directory would pair f0 with f2,
  // while the fixed split keeps f0 with f1.
  for (int i = 0; i < 5; ++i) units.emplace_back("d" + std::to_string(i % 2) + "/f" + std::to_string(i));
  const std::vector<Chunk> chunks = split_fixed_size(units, 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (Chunk{units[0], units[1]}));
  EXPECT_EQ(chunks[2], (Chunk{units[4]}));
  EXPECT_EQ(split_fixed_size(units).size(), 1u);
}

TEST(CorpusCalls, AdaptersTakeAndGiveUnits) {
  const detail::WithoutTokenizer off;
  TempTree tree{{"d/big.md", std::string(30, 'a') + "\n" + std::string(30, 'b')}, {"d/s.txt", "0123456789"}};
  const calls::CallEntry* expand = calls::find_call("expand_oversized_files");
  ASSERT_NE(expand, nullptr);
  const Json sliced = expand->fn(Json{{"paths", Json::array({tree.path("d/big.md")})}, {"max_chars", 40}}).value;
  EXPECT_EQ(sliced, (Json{{{"path", tree.path("d/big.md")}, {"start", 0}, {"end", 31}, {"index", 0}, {"total", 2}},
                          {{"path", tree.path("d/big.md")}, {"start", 31}, {"end", 61}, {"index", 1}, {"total", 2}}}));
  // (10 + 160) / 4 is 42.5, truncated to 42.
  EXPECT_EQ(calls::find_call("_estimate_file_tokens")->fn(Json{{"unit", tree.path("d/s.txt")}}).value, Json(42));
  // The slices go in as the JSON the first call returned. They cost 191 / 4 and 190 / 4, both 47,
  // so together they exceed 50 and get a chunk each.
  const Json packed =
      calls::find_call("_pack_chunks_by_tokens")->fn(Json{{"units", sliced}, {"token_budget", 50}}).value;
  EXPECT_EQ(packed, Json::array({Json::array({sliced[0]}), Json::array({sliced[1]})}));
  EXPECT_THROW(expand->fn(Json{{"paths", Json::array({"x"})}, {"max_chars", 0}}), ValueError);
}

}  // namespace
}  // namespace kelvora::semantic
