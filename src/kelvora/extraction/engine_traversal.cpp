/*
 * Steps a ChildList through a node's children: the constructor settles once whether they come from
 * the flat node array or a tree cursor, and advance() stays with that source.
 */
#include "kelvora/extraction/engine_traversal.hpp"

namespace kelvora::extraction::detail {

ChildList::ChildList(TSNode parent) {
  if (ts_node_is_null(parent)) return;
  if (const FlatTree* flat = FlatTreeScope::for_walk(parent)) {
    const std::size_t i = flat->index_of(parent);
    if (i < flat->entries().size()) {
      if (i + 1 < flat->entries()[i].end) {
        flat_ = flat;
        next_ = i + 1;
        stop_ = flat->entries()[i].end;
      }
      return;
    }
  }
  cursor_ = first_child_cursor(parent);
}

bool ChildList::advance() {
  if (flat_ != nullptr) {
    flat_->note(next_);
    // An entry's `end` is the index just past its subtree, so it is the next sibling or `stop_`.
    next_ = flat_->entries()[next_].end;
    return next_ < stop_;
  }
  if (ts_tree_cursor_goto_next_sibling(cursor_.get())) return true;
  cursor_.reset();
  return false;
}

}  // namespace kelvora::extraction::detail
