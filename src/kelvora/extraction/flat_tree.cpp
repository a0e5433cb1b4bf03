#include "kelvora/extraction/flat_tree.hpp"

#include <algorithm>

namespace kelvora::extraction::detail {

namespace {
thread_local FlatTreeScope* active_scope = nullptr;
// A larger tree is walked by cursors: the array would add half again to what
// the tree itself holds.
constexpr std::size_t MAX_FLAT_NODES = std::size_t{1} << 21;
}  // namespace

FlatTree::FlatTree(TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<uint32_t> open;  // indexes of the nodes whose subtree is being read
  uint32_t last_start = 0;
  for (;;) {
    const TSNode n = ts_tree_cursor_current_node(&cursor);
    const uint32_t start = ts_node_start_byte(n);
    // The lookup of a walk's first node searches by start byte.
    if (start < last_start || entries_.size() >= MAX_FLAT_NODES) {
      usable_ = false;
      break;
    }
    last_start = start;
    entries_.push_back(Entry{n, 0, static_cast<uint32_t>(open.size())});
    open.push_back(static_cast<uint32_t>(entries_.size() - 1));
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool done = false;
    for (;;) {
      entries_[open.back()].end = static_cast<uint32_t>(entries_.size());
      open.pop_back();
      if (ts_tree_cursor_goto_next_sibling(&cursor)) break;
      if (open.empty() || !ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  // A cursor that stopped early leaves subtrees open: their ends are the array's.
  for (uint32_t i : open) entries_[i].end = static_cast<uint32_t>(entries_.size());
  ts_tree_cursor_delete(&cursor);
  if (!usable_) std::vector<Entry>().swap(entries_);
}

std::size_t FlatTree::index_of(TSNode n) const {
  // A walk mostly asks for the node it was just given.
  if (last_ < entries_.size() && entries_[last_].node.id == n.id && entries_[last_].node.tree == n.tree) return last_;
  const uint32_t start = ts_node_start_byte(n);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), start,
                             [](const Entry& e, uint32_t s) { return ts_node_start_byte(e.node) < s; });
  for (; it != entries_.end() && ts_node_start_byte(it->node) == start; ++it)
    if (it->node.id == n.id && it->node.tree == n.tree) return static_cast<std::size_t>(it - entries_.begin());
  return entries_.size();
}

FlatTreeScope::FlatTreeScope(TSNode root) : flat_(root), outer_(active_scope) { active_scope = this; }

FlatTreeScope::~FlatTreeScope() { active_scope = outer_; }

const FlatTree* FlatTreeScope::for_walk(TSNode start) {
  const FlatTreeScope* scope = active_scope;
  if (scope == nullptr || !scope->flat_.usable() || scope->flat_.entries().empty() ||
      start.tree != scope->flat_.entries().front().node.tree)
    return nullptr;
  return &scope->flat_;
}

}  // namespace kelvora::extraction::detail
