#pragma once
// Dart sources, read with patterns over the text with its comments blanked:
// type declarations and their heritage, functions and variables, typedefs and
// extensions, imports and exports, annotations, and the Flutter idioms of
// blocs, Riverpod providers and route navigation. A part file's declarations
// belong to its library.
#include <cstddef>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_dart(const std::string& path);

namespace detail {

// The text with every comment replaced by the line breaks it held; strings
// stay as they are.
std::string dart_blank_comments(std::string_view text);
// The end (one past the "}") of the body whose "{" is the first at or after
// `offset`; the end of the text when it never closes. With a budget, each
// character walked takes one from it, and the walk stops at the end of the
// text once it is spent.
std::size_t find_matching_brace(std::string_view text, std::size_t offset, std::size_t* budget = nullptr);

}  // namespace detail

}  // namespace kelvora::extractors
