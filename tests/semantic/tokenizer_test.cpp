// The cl100k_base byte-pair encoder against counts of the reference encoder over
// the same data (generated once, pinned here), and the token estimate that counts
// with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/semantic/chunking.hpp"
#include "kelvora/semantic/tokenizer.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::semantic {
namespace {

using testing::TempTree;

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Each case aims at one branch of the splitting pattern or one property of the merges, so a wrong
// count points to its cause by name.
TEST(Tokenizer, CountsAgreeWithTheReferenceEncoder) {
  const Tokenizer* tokenizer = get_tokenizer();
  ASSERT_NE(tokenizer, nullptr);
  // Ordinary tokens only; the special ones, such as the end-of-text mark, are not part of this
  // number.
  EXPECT_EQ(tokenizer->vocabulary_size(), 100256u);
  struct Case {
    std::string name;
    std::string text;
    std::size_t tokens;
  };
  // Some counts can be worked out: 1000 sevens split into 333 groups of three and one left over,
  // 334 tokens, and 3000 letters at eight to a token give 375. Look-alikes of special tokens are
  // encoded as ordinary text, hence 25 and not 4. Two literals are split before "f" and "abc"
  // because those letters are hex digits and would be read as part of the escape before them.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"plain words", "The quick brown fox jumps over the lazy dog.", 10},
      {"contractions any case", "I'm sure they'll say it's DON'T and we'VE 'Re", 16},
      {"long s folds into 's", "it'\u017f here", 5},
      {"curly apostrophe is punctuation", "it\u2019s", 2},
      {"digits in threes", "1234567 12 3.14159 2026-12-15", 17},
      {"other numerals", "\u0661\u0662\u0663\u0664 \u00bd\u00b2 \u216b", 14},
      {"whitespace runs", "a    b\t\t\tc \n\n\n   d   ", 9},
      {"spaces before a newline", "x   \n   y", 4},
      {"trailing spaces", "end   ", 2},
      {"line breaks only", "\n\n\n\n", 1},
      {"special token look-alikes", "<|endoftext|> <|fim_prefix|><|fim_middle|> <|endofprompt|>", 25},
      {"accents and sharp s", "Cr\u00e8me br\u00fbl\u00e9e, Stra\u00dfe, na\u00efve", 12},
      {"combining marks", "e\u0301 a\u0308o\u0308", 8},
      {"CJK", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3068\u4e2d\u6587", 11},
      {"Hangul", "\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8", 7},
      {"Cyrillic and Greek", "\u0440\u0443\u0441\u0441\u043a\u0438\u0439 \u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac", 12},
      {"right-to-left", "\u05e2\u05d1\u05e8\u05d9\u05ea \u0627\u0644\u0639\u0631\u0628\u064a\u0629", 10},
      {"emoji and joiners", "\U0001f600\U0001f389 \U0001f44d\U0001f3fd \U0001f9d1\u200d\U0001f4bb", 17},
      {"Unicode spaces", "a\u00a0b\u2003c\u3000d\u2028e\xc2\x85""f", 14},
      {"Mongolian vowel separator is not a space", "a\u180eb \u180e\u2019s", 10},
      {"zero width space and BOM", "\ufeffa\u200bb", 4},
      {"punctuation runs", "!!! ??? ... --- ===\n;;", 7},
      {"code", "int main(void) {\n    return x->y[0] + 0x1F;\n}\n", 21},
      {"markdown", "# Title\n\n- item one\n- item two\n\n```sh\n$ git log --oneline\n```\n", 23},
      {"html", "<p class=\"x\">Hello&nbsp;<b>world</b></p>", 16},
      {"a long word", std::string(3000, 'a'), 375},
      {"a long run of spaces", std::string(3000, ' ') + "x", 25},
      {"a long run of digits", std::string(1000, '7'), 334},
      {"repeated pairs", repeat("ab", 1500), 1500},
      {"invalid UTF-8 as U+FFFD", "\xff\xc3" "abc \xed\xa0\x80", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenizer->count(c.text), c.tokens) << c.name;
}

// Each rank line holds a label, the rank of its first token, and then tokens in Base64 whose ranks
// count up from there.
TEST(Tokenizer, RejectsMalformedRanks) {
  const std::string pattern = "\\p{L}+|.";
  struct Case {
    std::string name;
    std::string ranks;
  };
  // "====" passes as padding but decodes to nothing, and an empty token can never be matched, so
  // it is refused like the other malformed lines. An empty table is refused too.
  const std::vector<Case> cases = {
      {"nothing", ""}, {"no rank", "label"}, {"bad rank", "x 1a YQ=="}, {"bad Base64", "x 0 Y*=="},
      {"empty token", "x 0 ===="},
  };
  for (const Case& c : cases) EXPECT_THROW(Tokenizer(pattern, c.ranks), ValueError) << c.name;
  // a tiny vocabulary: "a", "b", "ab" by consecutive ranks, two lines
  const Tokenizer tiny(pattern, "first 0 YQ== Yg==\nsecond 2 YWI=");
  // The first line gives "a" rank 0 and "b" rank 1, the second gives "ab" rank 2. The pattern
  // takes all letters as one piece, so the pair merges into a single token.
  EXPECT_EQ(tiny.count("ab"), 1u);
  // Both pairs merge, but no token covers "abab", so two remain.
  EXPECT_EQ(tiny.count("abab"), 2u);
  // The vocabulary has no "ba", so the letters stay apart: merging depends on order.
  EXPECT_EQ(tiny.count("ba"), 2u);
}

TEST(EstimateFileTokens, CountsTokensOfTheCappedUnitText) {
  const std::string prose = "Alpha beta gamma.\r\nDelta epsilon.\n";
  const std::string big = repeat("word ", 5000);  // 25,000 characters
  TempTree tree{{"a.txt", prose}, {"big.md", big}, {"p.png", "x"}, {"code.py", "def f(x):\n    return x\n"}};
  const Tokenizer* tokenizer = get_tokenizer();
  ASSERT_NE(tokenizer, nullptr);
  // Each unit of text costs a fixed 40 tokens on top of its own.
  const auto tokens = [&](const std::string& text) { return static_cast<long long>(tokenizer->count(text)) + 40; };
  struct Case {
    std::string name;
    Unit unit;
    long long tokens;
  };
  // The slice from 6 to 11 is "beta ". The one from 10 to 25,000 has 24,990 characters and is cut
  // to 20,000 counted from its own start, not from the start of the file. An image costs a flat
  // 1600 whatever its bytes. A missing text file costs nothing, while a missing PDF still costs
  // the fixed 40.
  const std::vector<Case> cases = {
      {"line breaks unified", tree.path("a.txt"), tokens("Alpha beta gamma.\nDelta epsilon.\n")},
      {"first 20,000 characters", tree.path("big.md"), tokens(big.substr(0, 20000))},
      {"any other file", tree.path("code.py"), tokens("def f(x):\n    return x\n")},
      {"slice text", FileSlice{tree.path("a.txt"), 6, 11, 0, 2}, tokens("beta ")},
      {"slice over the cap", FileSlice{tree.path("big.md"), 10, 25000, 0, 2}, tokens(big.substr(10, 20000))},
      {"image", tree.path("p.png"), 1600},
      {"missing file", tree.path("none.txt"), 0},
      {"slice of a missing file", FileSlice{tree.path("none.md"), 0, 100, 0, 1}, 0},
      {"missing pdf", tree.path("none.pdf"), 40},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_file_tokens(c.unit), c.tokens) << c.name;
  // Has to come after the table: from here on get_tokenizer() returns null and the estimate takes
  // its other path.
  const detail::WithoutTokenizer off;
  EXPECT_EQ(get_tokenizer(), nullptr);
  // Without a tokenizer four bytes count as one token, and 160 is the fixed 40 in bytes. The raw
  // size is used, carriage return included: (34 + 160) / 4 = 48, rounded down.
  EXPECT_EQ(estimate_file_tokens(Unit(tree.path("a.txt"))), (static_cast<long long>(prose.size()) + 160) / 4);
}

}  // namespace
}  // namespace kelvora::semantic
