#pragma once
// What the text-scanned extractors share: the file read as UTF-8 text with
// bad bytes replaced and line ends unified, and offsets turned into lines.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/regex.hpp"

namespace kelvora::extractors {

// A pattern written with Python's white-space class: "\\s" also takes
// U+001C to U+001F there, as it does in the readers these scans follow.
support::Regex py_regex(std::string_view pattern, unsigned flags = support::Regex::NONE);

// The file as UTF-8 text, undecodable bytes replaced by U+FFFD, "\r\n" and a
// lone "\r" read as "\n". On failure nothing, with the failure's message.
std::optional<std::string> read_lf_text(const std::string& path, std::string* error = nullptr);
// The same for bytes already read.
std::string lf_text(std::string_view bytes);

// 1-based line of a byte offset: 1 plus the number of "\n" before it.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  int operator()(size_t offset) const { return count_before(offset) + 1; }

 private:
  int count_before(size_t offset) const {
    return static_cast<int>(std::lower_bound(breaks_.begin(), breaks_.end(), offset) - breaks_.begin());
  }
  std::vector<size_t> breaks_;
};

// The pieces of a list split at the commas that stand outside angle brackets.
std::vector<std::string> split_top_level_commas(std::string_view list);

// A node as the text-scanned extractors write it; source_file and
// source_location may be null.
Json scan_node(const std::string& id, const std::string& label, std::string_view file_type, const Json& source_file,
               const Json& location);
// An edge with confidence "EXTRACTED" and confidence_score 1.0; its location
// may be null; `context` last, when not empty.
Json scored_edge(const std::string& source, const std::string& target, std::string_view relation,
                 const std::string& source_file, const Json& location, std::string_view context = {});

}  // namespace kelvora::extractors
