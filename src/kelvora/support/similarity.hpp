#pragma once
// String similarity on Unicode code points: Jaro and Jaro-Winkler on a 0-100
// scale, and the (unrestricted) Damerau-Levenshtein edit distance.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora::support {

// Jaro similarity of two UTF-8 texts, 0..100. Two empty texts score 100.
double jaro_similarity(std::u32string_view a, std::u32string_view b);
double jaro_similarity(std::string_view a, std::string_view b);

// Jaro-Winkler, standard form: prefix weight 0.1 over a common prefix of at
// most four characters, the bonus applied only when Jaro exceeds 0.7. 0..100.
double jaro_winkler_similarity(std::u32string_view a, std::u32string_view b);
double jaro_winkler_similarity(std::string_view a, std::string_view b);

// Fewest insertions, deletions, substitutions and swaps of adjacent characters.
std::size_t damerau_levenshtein_distance(std::u32string_view a, std::u32string_view b);
std::size_t damerau_levenshtein_distance(std::string_view a, std::string_view b);

}  // namespace kelvora::support
