#pragma once
// Walks over a syntax subtree with an explicit stack, so that no tree depth
// can exhaust the call stack. `fn` returns false to keep out of a node's subtree.
#include <tree_sitter/api.h>

#include <vector>

#include "kelvora/extraction/engine_syntax.hpp"

namespace kelvora::extraction::detail {

// `root` and its descendants, depth first in source order.
template <class Fn>
void each_in_order(const Syntax& sx, TSNode root, Fn&& fn) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (!fn(n)) continue;
    auto kids = sx.children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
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
