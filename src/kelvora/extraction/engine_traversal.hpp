#pragma once
// Walks over a syntax subtree with an explicit stack, so that no tree depth
// can exhaust the call stack. `fn` returns false to keep out of a node's subtree.
#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvora/extraction/engine_syntax.hpp"

namespace kelvora::extraction::detail {

// A cursor on the heap, deleted with its owner: the lazy form of a child list.
struct CursorDeleter {
  void operator()(TSTreeCursor* c) const {
    ts_tree_cursor_delete(c);
    delete c;
  }
};
using CursorPtr = std::unique_ptr<TSTreeCursor, CursorDeleter>;

// A cursor on the first child of `n`; null when `n` is null or has no children.
inline CursorPtr first_child_cursor(TSNode n) {
  if (ts_node_is_null(n) || ts_node_child_count(n) == 0) return nullptr;
  CursorPtr c(new TSTreeCursor(ts_tree_cursor_new(n)));
  if (!ts_tree_cursor_goto_first_child(c.get())) return nullptr;
  return c;
}

// The children of a node one after another, read from the file's node array
// where there is one, else by a tree cursor. Empty when there are none.
class ChildList {
 public:
  ChildList() = default;
  explicit ChildList(TSNode parent);
  explicit operator bool() const { return flat_ != nullptr ? next_ < stop_ : cursor_ != nullptr; }
  TSNode current() const {
    return flat_ != nullptr ? flat_->entries()[next_].node : ts_tree_cursor_current_node(cursor_.get());
  }
  // To the next child; false (and empty) when the list is done.
  bool advance();

 private:
  const FlatTree* flat_ = nullptr;
  std::size_t next_ = 0, stop_ = 0;
  CursorPtr cursor_;
};

// `root` and its descendants, depth first in source order, each with its
// depth below `root` (0 for `root`): `fn(node, depth)`, which returns whether
// to go into the node's children. A walker keeps what a subtree opened (a
// scope) in a stack and drops what nodes at or above its depth opened.
template <class Fn>
void each_in_order_at_depth(TSNode root, Fn&& fn) {
  walk_in_order(root, fn);
}

// `root` and its descendants, depth first in source order.
template <class Fn>
void each_in_order(const Syntax&, TSNode root, Fn&& fn) {
  each_in_order_at_depth(root, [&](TSNode n, uint32_t) { return fn(n); });
}

// The descendants of `start` (not `start` itself), depth first in source order.
template <class Fn>
void each_descendant(const Syntax& sx, TSNode start, Fn&& fn) {
  bool first = true;
  each_in_order(sx, start, [&](TSNode n) {
    if (first) {
      first = false;
      return true;
    }
    return fn(n);
  });
}

// The indices in a file's node array of the nodes one pass acts on, in array
// order, found in a single walk over the array: a pass over a subtree then
// steps through the subtree's marks only, not through every node of it.
using Marks = std::vector<uint32_t>;

// The marked nodes of the subtree at index `root` (itself included when it is
// marked), in source order, `fn(node)`, which returns whether to go into the
// node's subtree. A walk of the subtree that does nothing on unmarked nodes and
// goes into each of them acts alike.
template <class Fn>
void each_marked(const FlatTree& flat, const Marks& marks, std::size_t root, Fn&& fn) {
  const FlatTree::Entries& e = flat.entries();
  if (root >= e.size()) return;
  const uint32_t stop = e[root].end;
  auto it = std::lower_bound(marks.begin(), marks.end(), static_cast<uint32_t>(root));
  while (it != marks.end() && *it < stop) {
    const uint32_t i = *it;
    flat.note(i);
    if (fn(e[i].node)) {
      ++it;
    } else {
      it = std::lower_bound(it + 1, marks.end(), e[i].end);
    }
  }
}

// `root` and its descendants, depth first, each node before its children and
// siblings from last to first.
template <class Fn>
void each_last_first(const Syntax& sx, TSNode root, Fn&& fn) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (!fn(n)) continue;
    for (TSNode c : sx.children(n)) stack.push_back(c);
  }
}

}  // namespace kelvora::extraction::detail
