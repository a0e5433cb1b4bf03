#pragma once
// What the passes that read a file a second time share: one parse under the
// extraction budget, a reader of node types, fields and texts, and walks of the
// tree that never recurse (a file nested however deep costs no stack).
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/parse.hpp"

namespace kelvora::resolution::syntax {

// One parsed file: the bytes the tree points into live as long as the tree.
struct Parsed {
  std::string source;
  extraction::TreePtr tree;
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

class Reader {
 public:
  explicit Reader(std::string_view source) : src_(source) {}
  static std::string_view type(TSNode n) { return ts_node_is_null(n) ? std::string_view() : ts_node_type(n); }
  static TSNode field(TSNode n, const char* name) {
    return ts_node_child_by_field_name(n, name, static_cast<uint32_t>(std::strlen(name)));
  }
  static int line(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }
  std::string text(TSNode n) const { return ts_node_is_null(n) ? std::string() : extraction::read_text(n, src_); }

  static std::vector<TSNode> children(TSNode n, bool named_only = false) {
    std::vector<TSNode> out;
    if (ts_node_is_null(n)) return out;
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
  if (ts_node_is_null(root)) return;
  TSTreeCursor c = ts_tree_cursor_new(root);
  unsigned depth = 0;
  for (;;) {
    if (visit(ts_tree_cursor_current_node(&c), depth) && ts_tree_cursor_goto_first_child(&c)) {
      ++depth;
      continue;
    }
    for (;;) {
      if (depth == 0) {
        ts_tree_cursor_delete(&c);
        return;
      }
      if (ts_tree_cursor_goto_next_sibling(&c)) break;
      ts_tree_cursor_goto_parent(&c);
      --depth;
    }
  }
}

// Every node under `root`, itself first, each before its children, in source order.
template <class F>
void walk_tree(TSNode root, F&& visit) {
  walk_pruned(root, [&](TSNode n, unsigned) {
    visit(n);
    return true;
  });
}

// Node types and fields that the passes reading files again ask for, per grammar
// (PHP, Java and Python), for the grammar check.
struct Vocabulary {
  std::string_view grammar;
  std::vector<std::string_view> types;
  std::vector<std::string_view> fields;
};
const std::vector<Vocabulary>& reread_vocabulary();

// The source parsed with a linked grammar; nothing when the grammar is absent or
// refuses, the text is too long, or the parse fails or runs out of budget.
std::optional<Parsed> parse_bytes(const std::string& grammar_name, std::string source, const std::string& path);
// The file read and parsed the same way; nothing when it cannot be read.
std::optional<Parsed> parse_file(const std::string& grammar_name, const std::string& path);

}  // namespace kelvora::resolution::syntax
