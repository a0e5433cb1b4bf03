#pragma once
// TypeScript source normalisation: the grammar cannot parse import("...")
// written as a type argument of a call, as in f<import("./t").T>(x). Exactly
// such occurrences are replaced by a placeholder of the same length ("T" and
// blanks, line breaks kept), so every other offset, line and column stays
// where it was; everything else is left byte for byte.
#include <tree_sitter/api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::extraction::detail {

// The word "import", "(", a quoted specifier without line breaks and ")",
// white space allowed between the parts; matched over bytes.
inline constexpr std::string_view TS_IMPORT_CALL_RE = R"(import\s*\(\s*['"][^'"\r\n]+['"]\s*\))";

// The node types the normalisation tests, named but for the "<" token.
inline constexpr std::array<std::string_view, 10> TS_NORMALIZE_NAMED_TYPES = {
    "type_arguments", "call_expression", "new_expression",   "binary_expression",     "comment",
    "string",         "regex",           "regex_pattern",    "template_string",       "template_substitution"};
inline constexpr std::string_view TS_NORMALIZE_LESS_THAN = "<";

using ByteRange = std::pair<uint32_t, uint32_t>;  // [start, end)

// Byte ranges sorted by start then end, their starts, and the running maximum
// of ends, for finding the ranges that contain an offset without a scan of all.
class TsRangeIndex {
 public:
  explicit TsRangeIndex(std::vector<ByteRange> ranges);
  const std::vector<ByteRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  // Whether some range contains the offset (start <= offset < end).
  bool any_contains(uint32_t offset) const;
  // Positions (into ranges()) of the ranges that contain the offset, ascending.
  std::vector<size_t> positions_containing(uint32_t offset) const;
  // Whether some range starts at or before `last_start` and ends at or after `min_end`.
  bool any_overlapping(uint32_t last_start, uint32_t min_end) const;

 private:
  // The last position at or before `i` whose range ends after `offset`, or -1.
  long previous_ending_after(long i, uint32_t offset) const;

  std::vector<ByteRange> ranges_;
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> max_end_;   // running maximum of ends
  std::vector<uint32_t> end_tree_;  // maximum of ends per segment, for skipping runs that end early
  size_t leaves_ = 1;
};

// The placeholder of a match: "T", then every byte but CR and LF blanked.
std::string ts_import_placeholder(std::string_view match);

// The rewritten source, or none when nothing is rewritten (no candidate, the
// grammar cannot be loaded, a parse fails or runs out of budget).
std::optional<std::string> normalize_ts_import_types(std::string_view source, bool tsx);

// Whether the byte at `offset` is code: not inside a comment, string, regular
// expression or template text (a template substitution is code again).
bool ts_import_is_code(TSNode root, uint32_t offset);
// The ranges of every `type_arguments` node, or with `calls_only` of those
// whose parent is a call or `new` expression.
std::vector<ByteRange> ts_type_argument_ranges(TSNode root, bool calls_only);
TsRangeIndex ts_build_range_index(TSNode root, bool calls_only);
// The ranges that contain the offset, in ascending order of start.
std::vector<ByteRange> ts_ranges_containing(const TsRangeIndex& index, uint32_t offset);
// The ranges of the tree's error nodes (type "ERROR" or missing), indexed.
TsRangeIndex ts_error_nodes(TSNode root);
// Whether a call's type-argument range of the masked tree is something the
// unmasked tree did not read as a comparison, or read as one only next to an
// error at its closing bracket.
bool ts_mask_candidate_is_malformed(TSNode unmasked_root, ByteRange range, const TsRangeIndex& error_nodes);

}  // namespace kelvora::extraction::detail
