#pragma once
// One syntax tree read as an array: the nodes in depth-first source order, so
// that the many walks over a file step through memory instead of moving a
// tree cursor, which costs hundreds of instructions a step.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvora/extraction/flat_walk.h"

// The parser's allocator, which the runtime exports: the array lives and dies
// with its tree, so it is taken where the tree is (a program may keep that
// memory apart from what its run holds on to).
extern "C" {
extern void* (*ts_current_malloc)(size_t);
extern void (*ts_current_free)(void*);
}

namespace kelvora::extraction::detail {

// Makes a vector's new elements without zeroing them first: the node array is
// sized to the tree's count and every entry is written by the walk before it is
// read. Its room comes from the parser's allocator.
template <class T>
struct UnzeroedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U>
  UnzeroedAllocator(const UnzeroedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  T* allocate(std::size_t n) { return static_cast<T*>(ts_current_malloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ts_current_free(p); }
};

// The nodes of one syntax tree in depth-first source order, each with the
// index just past its subtree and its depth. A file is walked many times over
// (structure, calls, scopes, facts); moving a tree cursor costs hundreds of
// instructions a step, so the walks read this array, made by one walk over the
// parser's own subtrees (flat_walk.h).
class FlatTree {
 public:
  // The node, the index past its subtree and its depth below the root.
  using Entry = KelvoraFlatEntry;
  using Entries = std::vector<Entry, UnzeroedAllocator<Entry>>;
  explicit FlatTree(TSNode root);
  // False when the tree's order could not be read (the walks then use cursors).
  bool usable() const { return usable_; }
  // The index of `n`, or entries().size() when it is not in this tree.
  std::size_t index_of(TSNode n) const;
  const Entries& entries() const { return entries_; }
  // Remembers where `n` lies, for a lookup of it soon after.
  void note(std::size_t i) const { last_ = i; }
  // The same for a node a field lookup gave: it is mostly read next. The one
  // before is kept too: a node's fields are often read in turn.
  void note_found(std::size_t i) const {
    found_before_ = found_;
    found_ = i;
  }
  // Where the walk's node lies (what note last kept).
  std::size_t noted() const { return last_; }

 private:
  static bool grow(KelvoraFlatSink* sink);
  bool holds(std::size_t i, TSNode n) const {
    return i < entries_.size() && entries_[i].node.id == n.id && entries_[i].node.tree == n.tree;
  }
  Entries entries_;
  bool usable_ = true;
  // The walk's node, the last node searched for and the last two field
  // lookups' answers: a node is mostly asked about several times in a row.
  mutable std::size_t last_ = 0, searched_ = 0, found_ = 0, found_before_ = 0;
};

// While a file's tree is alive, the walks over it read one FlatTree, made
// when the scope opens. One scope per thread at a time; the tree must
// outlive the scope.
class FlatTreeScope {
 public:
  explicit FlatTreeScope(TSNode root);
  ~FlatTreeScope();
  FlatTreeScope(const FlatTreeScope&) = delete;
  FlatTreeScope& operator=(const FlatTreeScope&) = delete;
  // The array for a walk from `start`, or null where cursors serve.
  static const FlatTree* for_walk(TSNode start);

 private:
  FlatTree flat_;
  FlatTreeScope* outer_;
};

// The walk of walk_in_order over the file's node array, the leaves passed over
// unread unless `Leaves`; false when the array does not hold `root` (the
// caller then walks by cursor).
template <bool Leaves, class Fn>
bool walk_in_order_flat(TSNode root, Fn& fn) {
  const FlatTree* flat = FlatTreeScope::for_walk(root);
  if (flat == nullptr) return false;
  const FlatTree::Entries& e = flat->entries();
  std::size_t i = flat->index_of(root);
  if (i >= e.size()) return false;
  const std::size_t stop = e[i].end;
  const uint32_t base = e[i].depth;
  while (i < stop) {
    if (!Leaves && e[i].end == i + 1) {
      ++i;
      continue;
    }
    flat->note(i);
    i = fn(e[i].node, e[i].depth - base) ? i + 1 : e[i].end;
  }
  return true;
}

// `root` and its descendants, depth first in source order, each with its
// depth below `root` (0 for `root`): `fn(node, depth)` returns whether to go
// into the node's children. From the file's node array where there is one,
// else by a tree cursor; the two visit alike.
template <class Fn>
void walk_in_order(TSNode root, Fn&& fn) {
  if (ts_node_is_null(root)) return;
  if (walk_in_order_flat<true>(root, fn)) return;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  struct Release {
    TSTreeCursor* c;
    ~Release() { ts_tree_cursor_delete(c); }
  } release{&cursor};
  uint32_t depth = 0;
  for (;;) {
    if (fn(ts_tree_cursor_current_node(&cursor), depth) && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(&cursor)) return;
      --depth;
    }
  }
}

// ts_node_child_by_field_id(n, id), read from the file's node array where the
// field names one of `n`'s own children: the runtime's lookup computes the
// position of every child before it.
TSNode field_child(TSNode n, TSFieldId id);

// The children of `n` in order, `fn(child)`; false when the node array does
// not hold `n` (the caller then reads them by cursor).
template <class Fn>
bool each_flat_child(TSNode n, Fn&& fn) {
  const FlatTree* flat = FlatTreeScope::for_walk(n);
  if (flat == nullptr) return false;
  const FlatTree::Entries& e = flat->entries();
  const std::size_t i = flat->index_of(n);
  if (i >= e.size()) return false;
  for (std::size_t j = i + 1; j < e[i].end; j = e[j].end) fn(e[j].node);
  return true;
}

}  // namespace kelvora::extraction::detail
