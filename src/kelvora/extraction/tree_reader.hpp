#pragma once
// Reading a parsed tree without recursion: node types, fields and texts, and
// walks that go into a node's children only when asked (a file nested however
// deep costs no stack). Shared by the extractors' side scans and the passes
// that read a file a second time.
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/flat_tree.hpp"

namespace kelvora::extraction::tree {

class Reader {
 public:
  explicit Reader(std::string_view source) : src_(source) {}
  static std::string_view type(TSNode n) { return ts_node_is_null(n) ? std::string_view() : ts_node_type(n); }
  static TSNode field(TSNode n, const char* name) {
    return ts_node_child_by_field_name(n, name, static_cast<uint32_t>(std::strlen(name)));
  }
  // The same by a field id read once for a tree (`field_id`): a walk that asks
  // at many nodes looks no name up among the grammar's fields each time.
  static TSFieldId field_id(TSNode of_tree, const char* name) {
    if (ts_node_is_null(of_tree)) return 0;
    return ts_language_field_id_for_name(ts_node_language(of_tree), name, static_cast<uint32_t>(std::strlen(name)));
  }
  static TSNode field(TSNode n, TSFieldId id) { return detail::field_child(n, id); }
  static int line(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }
  std::string text(TSNode n) const { return ts_node_is_null(n) ? std::string() : read_text(n, src_); }

  static std::vector<TSNode> children(TSNode n, bool named_only = false) {
    std::vector<TSNode> out;
    if (ts_node_is_null(n)) return out;
    if (detail::each_flat_child(n, [&](TSNode child) {
          if (!named_only || ts_node_is_named(child)) out.push_back(child);
        }))
      return out;
    TSTreeCursor c = ts_tree_cursor_new(n);
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&c);
        if (!named_only || ts_node_is_named(child)) out.push_back(child);
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    ts_tree_cursor_delete(&c);
    return out;
  }
  static TSNode first_child_of(TSNode n, std::string_view t) {
    for (TSNode c : children(n))
      if (type(c) == t) return c;
    return TSNode{};
  }
  static bool has_child_of(TSNode n, std::string_view t, bool unnamed_only = false) {
    for (TSNode c : children(n))
      if (type(c) == t && (!unnamed_only || !ts_node_is_named(c))) return true;
    return false;
  }

 private:
  std::string_view src_;
};

// Every node under `root` (itself first, at depth 0), each before its children,
// in source order. `visit(node, depth)` returns whether to go into the node's
// children.
template <class F>
void walk_pruned(TSNode root, F&& visit) {
  detail::walk_in_order(root, [&](TSNode n, uint32_t depth) { return visit(n, static_cast<unsigned>(depth)); });
}

// Every node under `root`, itself first, each before its children, in source order.
template <class F>
void walk_tree(TSNode root, F&& visit) {
  walk_pruned(root, [&](TSNode n, unsigned) {
    visit(n);
    return true;
  });
}

}  // namespace kelvora::extraction::tree
