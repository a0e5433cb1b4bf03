#pragma once
// The C++ extractor: the generic walker over a C++ source, with C++/CLI
// spellings rewritten into standard C++ of the same length first (so the grammar
// parses them and every location still points into the file on disk), and the
// string-named test cases of doctest- and Catch-style macros, which the grammar
// turns into error nodes, added afterwards.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_cpp(const std::string& path);

namespace detail {

// Test macros whose first argument is the test's name as a string literal.
inline constexpr std::array<std::string_view, 3> CPP_STRING_TEST_MACROS = {"TEST_CASE", "TEST_CASE_TEMPLATE",
                                                                         "SCENARIO"};

// Spaces over [start, end) of `text`, every CR and LF byte left in place.
void blank_keeping_newlines(std::string& text, std::size_t start, std::size_t end);

// The source with its C++/CLI spellings rewritten (same length, same line
// breaks); nothing when the source carries no C++/CLI marker.
std::optional<std::string> normalize_cpp_cli(std::string_view source);

// The record with a node, contained by the file, for each string-named test
// case of the file. A file that cannot be read leaves the record as it is.
FileRecord augment_cpp_string_tests(const std::string& path, FileRecord record);
// The same over the file's text already read (any line ends).
FileRecord augment_cpp_string_tests_text(const std::string& path, std::string_view bytes, FileRecord record);

}  // namespace detail

}  // namespace kelvora::extractors
