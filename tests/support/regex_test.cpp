#include "kelvora/support/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kelvora/support/errors.hpp"

namespace kelvora::support {
namespace {

std::vector<std::pair<size_t, size_t>> spans_of(const std::vector<RegexMatch>& ms) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& m : ms) out.emplace_back(m.start(), m.end());
  return out;
}

TEST(Regex, NamedAndUnsetGroups) {
  Regex re(R"((?P<key>\w+)=(?P<val>\d+)?(x)?)");
  auto m = re.search("  alpha=42 ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "alpha=42");
  EXPECT_EQ(m->group("key"), "alpha");
  EXPECT_EQ(m->group("val"), "42");
  EXPECT_EQ(m->start(1), 2u);
  EXPECT_EQ(m->end(1), 7u);
  EXPECT_FALSE(m->matched(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(m->start(3), std::string::npos);
  EXPECT_THROW(m->group("nope"), ValueError);
  EXPECT_THROW(m->group(9), ValueError);

  auto empty_val = re.search("k=");
  ASSERT_TRUE(empty_val);
  EXPECT_FALSE(empty_val->matched(2));
  EXPECT_EQ(empty_val->group("val"), "");
}

TEST(Regex, MatchSearchFullmatch) {
  Regex re("a|ab");
  EXPECT_FALSE(re.match("xab"));
  ASSERT_TRUE(re.match("xab", 1));
  EXPECT_EQ(re.match("xab", 1)->group(), "a");
  // fullmatch backtracks into the longer alternative rather than failing.
  ASSERT_TRUE(re.fullmatch("ab"));
  EXPECT_EQ(re.fullmatch("ab")->group(), "ab");
  EXPECT_FALSE(re.fullmatch("abx"));
  ASSERT_TRUE(re.search("xxab", 1));
  EXPECT_EQ(re.search("xxab", 1)->start(), 2u);
  EXPECT_FALSE(re.search("xxab", 4));
  // A start past the end is taken as the end, where an empty pattern still matches.
  EXPECT_TRUE(Regex("").search("ab", 10));
  // "$" matches before a final line feed, "\z" only at the very end.
  EXPECT_TRUE(Regex("a$").search("a\n"));
  EXPECT_FALSE(Regex("a\\z").search("a\n"));
  // Lookbehind sees text before the start position, as "^" does not match there.
  EXPECT_TRUE(Regex("(?<=x)a").match("xa", 1));
  EXPECT_FALSE(Regex("^a").match("xa", 1));
}

TEST(Regex, UnicodeClassesAndBytesMode) {
  struct Case {
    std::string pattern;
    unsigned flags;
    std::string subject;
    bool full;
  };
  const std::vector<Case> cases = {
      {R"(\w+)", Regex::NONE, "\xC3\xA9t\xC3\xA9", true},  // été
      {R"(\w)", Regex::BYTES, "\xC3\xA9", false},
      {R"(\d+)", Regex::NONE, "\xD9\xA3\xD9\xA4", true},  // Arabic-Indic 3 4
      {R"(\s)", Regex::NONE, "\xE3\x80\x80", true},         // ideographic space
      {"\xC3\x89", Regex::ICASE, "\xC3\xA9", true},         // É matches é
      {".", Regex::NONE, "\xC3\xA9", true},                 // one character, two bytes
      {"..", Regex::BYTES, "\xC3\xA9", true},
      {"a.b", Regex::NONE, "a\nb", false},
      {"a.b", Regex::DOTALL, "a\nb", true},
      {"a b # comment", Regex::EXTENDED, "ab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Regex(c.pattern, c.flags).fullmatch(c.subject).has_value(), c.full);
  }
  Regex ml("^b$", Regex::MULTILINE);
  ASSERT_TRUE(ml.search("a\nb\nc"));
  EXPECT_EQ(ml.search("a\nb\nc")->start(), 2u);
}

TEST(Regex, InvalidUtf8SubjectNeverErrors) {
  const std::string subject = "ab\xFF" "cd\xC3 \xE2\x82";
  Regex word(R"(\w+)");
  std::vector<std::string> words;
  for (const auto& m : word.find_all(subject)) words.push_back(m.group());
  EXPECT_EQ(words, (std::vector<std::string>{"ab", "cd"}));
  ASSERT_TRUE(Regex("cd").search(subject));
  EXPECT_EQ(Regex("cd").search(subject)->start(), 3u);
  EXPECT_FALSE(Regex("zz").search(subject));
  // Bytes mode matches the invalid bytes themselves.
  EXPECT_TRUE(Regex("\\xff", Regex::BYTES).search(subject));
  EXPECT_EQ(Regex("b.c", Regex::NONE).sub(subject, "_"), subject);
}

TEST(Regex, FindAllAdvancesPastEmptyMatches) {
  EXPECT_EQ(spans_of(Regex("x*").find_all("abxd")),
            (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}));
  // Steps by a character, not a byte.
  EXPECT_EQ(spans_of(Regex("").find_all("\xC3\xA9z")),
            (std::vector<std::pair<size_t, size_t>>{{0, 0}, {2, 2}, {3, 3}}));
  // A non-empty match may start where an empty one just ended.
  EXPECT_EQ(spans_of(Regex(R"(\b|\w+)").find_all("ab cd")),
            (std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 2}, {2, 2}, {3, 3}, {3, 5}, {5, 5}}));
  EXPECT_TRUE(Regex("q").find_all("abc").empty());
}

TEST(Regex, Substitution) {
  struct Case {
    std::string pattern, subject, replacement, want;
  };
  const std::vector<Case> cases = {
      {"x*", "abxd", "-", "-a-b--d-"},
      {R"((?P<w>\w+))", "hi you", "${w}!", "hi! you!"},
      {R"((\w)(\d)?)", "a1b", "[$2$1]", "[1a][b]"},  // an unset group is empty
      {R"(\.)", "a.b.c", "\\n", "a\nb\nc"},           // extended escapes
      {"zz", "abc", "q", "abc"},
      {"b", "", "q", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Regex(c.pattern).sub(c.subject, c.replacement), c.want);
  }
  // Output far larger than the first buffer guess.
  EXPECT_EQ(Regex("a").sub(std::string(1000, 'a'), "bbbb"), std::string(4000, 'b'));
  EXPECT_THROW(Regex("(a)").sub("a", "$7"), ValueError);
}

TEST(Regex, CompileErrorNamesPatternAndReason) {
  try {
    Regex bad("ab(c");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("'ab(c'"), std::string::npos) << msg;
    EXPECT_NE(msg.find("missing closing parenthesis"), std::string::npos) << msg;
  }
  EXPECT_THROW(Regex("[z-a]"), ValueError);
  EXPECT_THROW(Regex("(?P<n>a)(?P<n>b)"), ValueError);
}

TEST(Regex, CatastrophicBacktrackingIsNoMatch) {
  Regex evil(R"((a+)+$)");
  Regex evil_b(R"((a|a)*b)", Regex::BYTES);
  const std::string subject = std::string(40, 'a') + "!";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(evil.search(subject));
  EXPECT_FALSE(evil.fullmatch(subject));
  EXPECT_TRUE(evil.find_all(subject).empty());
  EXPECT_EQ(evil.sub(subject, "x"), subject);
  EXPECT_FALSE(evil_b.search(std::string(40, 'a')));
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 30.0);
}

TEST(Regex, CopiesAndThreadsShareCompiledCode) {
  Regex original(R"((?P<n>\d+))");
  Regex copy = original;
  Regex moved = std::move(original);
  EXPECT_EQ(copy.pattern(), moved.pattern());
  // A moved-from value keeps working instead of crashing.
  EXPECT_TRUE(original.search("7"));  // NOLINT(bugprone-use-after-move)

  // Many threads at once, including the first use of the lazily built anchored forms.
  Regex shared(R"((?P<n>\d+)-(\w+))");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        std::string s = std::to_string(i * 1000 + k) + "-w" + std::to_string(k);
        auto f = shared.fullmatch(s);
        auto m = shared.match(s);
        if (f && m && f->group("n") == std::to_string(i * 1000 + k)) ++ok[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 200);
}

}  // namespace
}  // namespace kelvora::support
