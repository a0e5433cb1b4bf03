// Jaro, Jaro-Winkler and Damerau-Levenshtein on code points.
#include <gtest/gtest.h>

#include "kelvora/support/similarity.hpp"

namespace kelvora::support {
namespace {

TEST(Similarity, JaroAndJaroWinklerKnownValues) {
  struct Case {
    const char* a;
    const char* b;
    double jaro;
    double jw;
  };
  // Scores run from 0 to 100, rounded here to four decimals, hence the 0.001 tolerance below. For
  // martha / marhta all six letters match with one transposition, so Jaro is (1 + 1 + 5/6) / 3 =
  // 94.4444; the shared prefix of three then adds 3 * 0.1 of the gap to 100, giving 96.1111.
  const Case cases[] = {
      {"martha", "marhta", 94.4444, 96.1111},
      {"dwayne", "duane", 82.2222, 84.0},
      {"dixon", "dicksonx", 76.6667, 81.3333},
      {"payment gateway", "paymentgateway", 97.7778, 98.6667},
      {"asset contribution flow", "asset consumption flow", 87.9031, 92.7418},
      {"", "", 100.0, 100.0},
      {"abc", "", 0.0, 0.0},
      {"a", "a", 100.0, 100.0},
      // The bonus needs a Jaro above 0.7, whatever the common prefix.
      {"abcdxyz", "abcduvw", 71.4286, 82.8571},
      {"abzzzzz", "abyyyyy", 52.381, 52.381},
      // Code points, not bytes: one accented letter is one character.
      {"caf\u00e9", "cafe", 83.3333, 88.3333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_NEAR(jaro_similarity(std::string_view(c.a), std::string_view(c.b)), c.jaro, 0.001);
    EXPECT_NEAR(jaro_winkler_similarity(std::string_view(c.a), std::string_view(c.b)), c.jw, 0.001);
  }
}

TEST(Similarity, DamerauLevenshteinCountsAdjacentSwapsOnce) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  // The pair ca / abc tells the unrestricted distance from the simpler variant that never edits a
  // swapped pair again: swapping to ac and inserting b between the two costs 2, where that variant
  // gives 3.
  const Case cases[] = {
      {"", "", 0},         {"abc", "", 3},        {"abc", "acb", 1},     {"ca", "abc", 2},
      {"kitten", "sitting", 3}, {"cranel", "cranelr", 1}, {"m1", "m2", 1}, {"\u00e9t\u00e9", "t\u00e9\u00e9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(damerau_levenshtein_distance(std::string_view(c.a), std::string_view(c.b)), c.distance)
        << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kelvora::support
