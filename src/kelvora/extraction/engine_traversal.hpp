#pragma once
// Walks over a syntax subtree with an explicit stack, so that no tree depth
// can exhaust the call stack. `fn` returns false to keep out of a node's subtree.
#include <tree_sitter/api.h>

#include <vector>

#include "kelvora/extraction/engine_syntax.hpp"

namespace kelvora::extraction::detail {

// `root` and its descendants, depth first in source order. A tree cursor
// moves through the nodes without building child lists.
template <class Fn>
void each_in_order(const Syntax&, TSNode root, Fn&& fn) {
  if (ts_node_is_null(root)) return;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  struct Release {
    TSTreeCursor* c;
    ~Release() { ts_tree_cursor_delete(c); }
  } release{&cursor};
  for (;;) {
    if (fn(ts_tree_cursor_current_node(&cursor)) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor))
      if (!ts_tree_cursor_goto_parent(&cursor)) return;
  }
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
