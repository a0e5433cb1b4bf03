/*
 * Scores how alike two texts are, code point by code point. The UTF-8 overloads decode both sides
 * with utf8_decode and hand the result to the u32string_view overloads, which do the work. Both
 * Jaro scores start from jaro_unit on a 0..1 scale and are multiplied by 100 only on return, so
 * the Winkler threshold and bonus work on the unit scale. The edit distance is computed separately
 * and returned as a plain count.
 */
#include "kelvora/support/similarity.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "kelvora/support/text.hpp"

namespace kelvora::support {

namespace {

// Jaro on a 0..1 scale.
double jaro_unit(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longer = std::max(a.size(), b.size());
  // Equal characters pair up only within this distance: a longer length of 6 gives 6 / 2 - 1 = 2.
  // The test keeps a length of 1 from wrapping the unsigned subtraction.
  const std::size_t window = longer / 2 >= 1 ? longer / 2 - 1 : 0;
  std::vector<char> a_matched(a.size(), 0);
  std::vector<char> b_matched(b.size(), 0);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i >= window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = 1;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Compares the k-th matched character of a with the k-th of b. Both sides carry the same number
  // of flags, so the inner loop stops inside b_matched. A swap is seen twice, hence the halving
  // below: "martha" and "marhta" have 6 matches and 2 mismatches, so (1 + 1 + 5/6) / 3 = 0.944.
  std::size_t transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions / 2)) / m) /
         3.0;
}

}  // namespace

double jaro_similarity(std::u32string_view a, std::u32string_view b) { return jaro_unit(a, b) * 100.0; }

double jaro_similarity(std::string_view a, std::string_view b) {
  return jaro_similarity(utf8_decode(a), utf8_decode(b));
}

double jaro_winkler_similarity(std::u32string_view a, std::u32string_view b) {
  double sim = jaro_unit(a, b);
  if (sim > 0.7) {
    std::size_t prefix = 0;
    const std::size_t limit = std::min<std::size_t>({a.size(), b.size(), 4});
    while (prefix < limit && a[prefix] == b[prefix]) ++prefix;
    // Closes part of the gap to 1, at most 0.4 of it, so the score cannot pass 1. "martha" and
    // "marhta" share 3 characters: 0.944 + 0.3 * 0.056 = 0.961.
    sim += static_cast<double>(prefix) * 0.1 * (1.0 - sim);
  }
  return sim * 100.0;
}

double jaro_winkler_similarity(std::string_view a, std::string_view b) {
  return jaro_winkler_similarity(utf8_decode(a), utf8_decode(b));
}

std::size_t damerau_levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  // Lowrance-Wagner: the table carries a border row and column of "infinity".
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // No real distance exceeds n + m, so a path through the border cannot win. The border shifts the
  // indexes: at(i + 1, j + 1) is the distance between the first i characters of a and the first j
  // of b.
  const std::size_t inf = n + m;
  const std::size_t width = m + 2;
  std::vector<std::size_t> d((n + 2) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
  at(0, 0) = inf;
  for (std::size_t i = 0; i <= n; ++i) {
    at(i + 1, 0) = inf;
    at(i + 1, 1) = i;
  }
  for (std::size_t j = 0; j <= m; ++j) {
    at(0, j + 1) = inf;
    at(1, j + 1) = j;
  }
  std::map<char32_t, std::size_t> last_row;
  for (std::size_t i = 1; i <= n; ++i) {
    std::size_t last_match_col = 0;
    for (std::size_t j = 1; j <= m; ++j) {
      const auto found = last_row.find(b[j - 1]);
      const std::size_t i1 = found == last_row.end() ? 0 : found->second;
      const std::size_t j1 = last_match_col;
      std::size_t cost = 1;
      if (a[i - 1] == b[j - 1]) {
        cost = 0;
        last_match_col = j;
      }
      // The last term swaps across a gap, paying one for each character between. For "ca" and
      // "abc" at i = 2, j = 3, both i1 and j1 are 1, giving 0 + 0 + 1 + 1 = 2. When either is 0,
      // the border rules the swap out.
      at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                   at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
    }
    // Recorded only after the row is done, so i1 stays below i and i - i1 - 1 cannot wrap.
    last_row[a[i - 1]] = i;
  }
  return at(n + 1, m + 1);
}

std::size_t damerau_levenshtein_distance(std::string_view a, std::string_view b) {
  return damerau_levenshtein_distance(utf8_decode(a), utf8_decode(b));
}

}  // namespace kelvora::support
