#include "kelvora/extraction/ts_normalize.hpp"

#include <algorithm>
#include <functional>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/support/regex.hpp"

namespace kelvora::extraction::detail {

namespace {

std::string_view node_type_of(TSNode n) { return ts_node_type(n); }

bool is_call_like(TSNode n) {
  if (ts_node_is_null(n)) return false;
  const std::string_view t = node_type_of(n);
  return t == "call_expression" || t == "new_expression";
}

// Every node below and including `root`, each with its parent (null for the
// root), in document order; iterative, so nesting costs no recursion.
void for_each_node(TSNode root, const std::function<void(TSNode node, TSNode parent)>& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  struct Free {
    TSTreeCursor* c;
    ~Free() { ts_tree_cursor_delete(c); }
  } free_cursor{&cursor};
  visit(root, TSNode{});
  std::vector<TSNode> parents;
  for (;;) {
    const TSNode current = ts_tree_cursor_current_node(&cursor);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      parents.push_back(current);
      visit(ts_tree_cursor_current_node(&cursor), current);
      continue;
    }
    for (;;) {
      if (!parents.empty() && ts_tree_cursor_goto_next_sibling(&cursor)) {
        visit(ts_tree_cursor_current_node(&cursor), parents.back());
        break;
      }
      if (parents.empty() || !ts_tree_cursor_goto_parent(&cursor)) return;
      parents.pop_back();
    }
  }
}

// The path from the root to the smallest node that spans the byte at an
// offset, for offsets that never decrease. One cursor moves forward through
// the tree and never returns to a node it has passed, so a run of lookups
// costs about one walk of the tree. Each step of the path also knows whether
// its byte is code, as `ts_import_is_code` decides walking up.
class PathLocator {
 public:
  struct Step {
    TSNode node;
    bool code;        // walking up from here with no template substitution noted
    bool code_after;  // the same with one noted below
  };

  explicit PathLocator(TSNode root) : cursor_(ts_tree_cursor_new(root)) { push(root); }
  ~PathLocator() { ts_tree_cursor_delete(&cursor_); }
  PathLocator(const PathLocator&) = delete;
  PathLocator& operator=(const PathLocator&) = delete;

  // The number of leading steps of path() that span the byte (0: none does).
  size_t locate(uint32_t offset) {
    // Leave every node that ends at or before the offset.
    for (;;) {
      if (path_.empty()) return 0;
      if (ts_node_end_byte(path_.back().node) > offset) break;
      if (path_.size() == 1) {
        path_.clear();
        return 0;
      }
      path_.pop_back();
      if (ts_tree_cursor_goto_next_sibling(&cursor_)) {
        push(ts_tree_cursor_current_node(&cursor_));
      } else {
        ts_tree_cursor_goto_parent(&cursor_);
        exhausted_ = true;  // every child ended before the offset
      }
    }
    if (ts_node_start_byte(path_.back().node) > offset) return path_.size() - 1;
    while (!exhausted_ && ts_tree_cursor_goto_first_child(&cursor_)) {
      bool more = true;
      while (more && ts_node_end_byte(ts_tree_cursor_current_node(&cursor_)) <= offset)
        more = ts_tree_cursor_goto_next_sibling(&cursor_);
      if (!more) {
        ts_tree_cursor_goto_parent(&cursor_);
        exhausted_ = true;
        break;
      }
      push(ts_tree_cursor_current_node(&cursor_));
      // A byte between two children belongs to their parent.
      if (ts_node_start_byte(path_.back().node) > offset) return path_.size() - 1;
    }
    return path_.size();
  }
  const std::vector<Step>& path() const { return path_; }

 private:
  void push(TSNode node) {
    const bool up = path_.empty() ? true : path_.back().code;
    const bool up_after = path_.empty() ? true : path_.back().code_after;
    const std::string_view t = node_type_of(node);
    Step s{node, up, up_after};
    if (t == "comment" || t == "string" || t == "regex" || t == "regex_pattern") {
      s.code = s.code_after = false;
    } else if (t == "template_string") {
      // Template text is not code; a substitution below makes it code again.
      s.code = false;
      s.code_after = up;
    } else if (t == "template_substitution") {
      s.code = s.code_after = up_after;
    }
    path_.push_back(s);
    exhausted_ = false;
  }

  TSTreeCursor cursor_;
  std::vector<Step> path_;
  bool exhausted_ = false;  // the cursor's node has no child left to enter
};

bool is_code_at(PathLocator& locator, uint32_t offset) {
  const size_t n = locator.locate(offset);
  return n == 0 || locator.path()[n - 1].code;
}

bool malformed_at(PathLocator& locator, ByteRange range, const TsRangeIndex& errors) {
  const size_t n = locator.locate(range.first);
  if (n < 2) return true;
  const TSNode smallest = locator.path()[n - 1].node;
  if (ts_node_is_named(smallest) || node_type_of(smallest) != "<" ||
      node_type_of(locator.path()[n - 2].node) != "binary_expression")
    return true;
  // A real comparison, unless an error sits next to the closing angle bracket.
  const uint32_t end = range.second;
  return errors.any_overlapping(end + 2, end == 0 ? 0 : end - 1);
}

struct ParsedSource {
  ParserPtr parser;
  TreePtr tree;
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

std::optional<ParsedSource> parse(const TSLanguage* language, std::string_view source) {
  ParsedSource p{ParserPtr(ts_parser_new()), nullptr};
  if (!ts_parser_set_language(p.parser.get(), language)) return std::nullopt;
  try {
    p.tree = parse_source(p.parser.get(), source, "");
  } catch (...) {
    return std::nullopt;  // the walker reports what the parser refuses
  }
  if (!p.tree) return std::nullopt;
  return p;
}

}  // namespace

TsRangeIndex::TsRangeIndex(std::vector<ByteRange> ranges) : ranges_(std::move(ranges)) {
  std::sort(ranges_.begin(), ranges_.end());
  starts_.reserve(ranges_.size());
  max_end_.reserve(ranges_.size());
  uint32_t running = 0;
  for (const auto& [start, end] : ranges_) {
    starts_.push_back(start);
    running = std::max(running, end);
    max_end_.push_back(running);
  }
  while (leaves_ < ranges_.size()) leaves_ <<= 1;
  end_tree_.assign(2 * leaves_, 0);
  for (size_t i = 0; i < ranges_.size(); ++i) end_tree_[leaves_ + i] = ranges_[i].second;
  for (size_t i = leaves_; i-- > 1;) end_tree_[i] = std::max(end_tree_[2 * i], end_tree_[2 * i + 1]);
}

bool TsRangeIndex::any_contains(uint32_t offset) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  if (it == starts_.begin()) return false;
  return max_end_[static_cast<size_t>(it - starts_.begin()) - 1] > offset;
}

bool TsRangeIndex::any_overlapping(uint32_t last_start, uint32_t min_end) const {
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), last_start);
  if (it == starts_.begin()) return false;
  return max_end_[static_cast<size_t>(it - starts_.begin()) - 1] >= min_end;
}

long TsRangeIndex::previous_ending_after(long i, uint32_t offset) const {
  if (i < 0) return -1;
  size_t j = leaves_ + static_cast<size_t>(i);
  if (end_tree_[j] > offset) return i;
  for (;;) {
    if (j == 1) return -1;
    if ((j & 1) && end_tree_[j - 1] > offset) {
      --j;
      break;
    }
    j >>= 1;
  }
  while (j < leaves_) {
    j = 2 * j + 1;
    if (end_tree_[j] <= offset) --j;
  }
  return static_cast<long>(j - leaves_);
}

std::vector<size_t> TsRangeIndex::positions_containing(uint32_t offset) const {
  std::vector<size_t> hits;
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  // Every range at or before the last start not past the offset may enclose it;
  // the walk leftwards ends where the running maximum of ends falls to it.
  long i = static_cast<long>(it - starts_.begin()) - 1;
  while (i >= 0 && max_end_[static_cast<size_t>(i)] > offset) {
    i = previous_ending_after(i, offset);
    if (i < 0) break;
    hits.push_back(static_cast<size_t>(i));
    --i;
  }
  std::reverse(hits.begin(), hits.end());
  return hits;
}

std::string ts_import_placeholder(std::string_view match) {
  std::string out(match);
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] != '\r' && out[i] != '\n') out[i] = ' ';
  if (!out.empty()) out[0] = 'T';
  return out;
}

bool ts_import_is_code(TSNode root, uint32_t offset) {
  PathLocator locator(root);
  return is_code_at(locator, offset);
}

std::vector<ByteRange> ts_type_argument_ranges(TSNode root, bool calls_only) {
  std::vector<ByteRange> out;
  for_each_node(root, [&](TSNode node, TSNode parent) {
    if (node_type_of(node) != "type_arguments") return;
    if (calls_only && !is_call_like(parent)) return;
    out.emplace_back(ts_node_start_byte(node), ts_node_end_byte(node));
  });
  return out;
}

TsRangeIndex ts_build_range_index(TSNode root, bool calls_only) {
  return TsRangeIndex(ts_type_argument_ranges(root, calls_only));
}

std::vector<ByteRange> ts_ranges_containing(const TsRangeIndex& index, uint32_t offset) {
  std::vector<ByteRange> out;
  for (size_t i : index.positions_containing(offset)) out.push_back(index.ranges()[i]);
  return out;
}

TsRangeIndex ts_error_nodes(TSNode root) {
  std::vector<ByteRange> out;
  for_each_node(root, [&](TSNode node, TSNode) {
    if (ts_node_is_error(node) || ts_node_is_missing(node))
      out.emplace_back(ts_node_start_byte(node), ts_node_end_byte(node));
  });
  return TsRangeIndex(std::move(out));
}

bool ts_mask_candidate_is_malformed(TSNode unmasked_root, ByteRange range, const TsRangeIndex& error_nodes) {
  PathLocator locator(unmasked_root);
  return malformed_at(locator, range, error_nodes);
}

std::optional<std::string> normalize_ts_import_types(std::string_view source, bool tsx) {
  static const support::Regex import_call(TS_IMPORT_CALL_RE, support::Regex::BYTES);
  std::vector<ByteRange> matches;
  for (const auto& m : import_call.find_all(source))
    matches.emplace_back(static_cast<uint32_t>(m.start()), static_cast<uint32_t>(m.end()));
  if (matches.empty()) return std::nullopt;

  const TSLanguage* language = grammar(tsx ? "tsx" : "typescript");
  if (!language || source.size() > UINT32_MAX) return std::nullopt;
  const auto unmasked = parse(language, source);
  if (!unmasked) return std::nullopt;
  const TSNode root = unmasked->root();

  {
    PathLocator locator(root);
    std::erase_if(matches, [&](const ByteRange& m) { return !is_code_at(locator, m.first); });
  }
  if (matches.empty()) return std::nullopt;

  // Type arguments the grammar read already need no help.
  const TsRangeIndex read_already = ts_build_range_index(root, false);
  std::erase_if(matches, [&](const ByteRange& m) { return read_already.any_contains(m.first); });
  if (matches.empty()) return std::nullopt;

  std::string masked(source);
  for (const auto& [start, end] : matches)
    masked.replace(start, end - start, ts_import_placeholder(source.substr(start, end - start)));
  const auto masked_tree = parse(language, masked);
  if (!masked_tree) return std::nullopt;
  const TsRangeIndex calls = ts_build_range_index(masked_tree->root(), true);
  if (calls.empty()) return std::nullopt;
  const TsRangeIndex errors = ts_error_nodes(root);

  // Each call range judged once, in order of start, so one cursor serves them all.
  std::vector<bool> malformed(calls.ranges().size());
  {
    PathLocator locator(root);
    for (size_t i = 0; i < calls.ranges().size(); ++i)
      malformed[i] = malformed_at(locator, calls.ranges()[i], errors);
  }

  std::string out(source);
  bool replaced = false;
  for (const auto& [start, end] : matches) {
    const auto hits = calls.positions_containing(start);
    if (std::none_of(hits.begin(), hits.end(), [&](size_t i) { return malformed[i]; })) continue;
    out.replace(start, end - start, ts_import_placeholder(source.substr(start, end - start)));
    replaced = true;
  }
  if (!replaced) return std::nullopt;
  return out;
}

}  // namespace kelvora::extraction::detail
