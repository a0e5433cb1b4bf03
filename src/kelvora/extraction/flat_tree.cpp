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
  // The tree counts its nodes, so the array is mostly made in one allocation.
  // The walk visits at least as many, so a tree counted past the limit is
  // left to cursors at once.
  const std::size_t count = kelvora_flat_count(root);
  if (count > MAX_FLAT_NODES) {
    usable_ = false;
    return;
  }
  entries_.resize(count);
  KelvoraFlatSink sink{entries_.data(), 0, entries_.size(), MAX_FLAT_NODES, &entries_, &grow};
  usable_ = kelvora_flat_walk(root, &sink);
  if (usable_)
    entries_.resize(sink.size);
  else
    Entries().swap(entries_);
}

bool FlatTree::grow(KelvoraFlatSink* sink) {
  auto& entries = *static_cast<Entries*>(sink->owner);
  entries.resize(std::max<std::size_t>(64, entries.size() * 2));
  sink->data = entries.data();
  sink->capacity = entries.size();
  return true;
}

std::size_t FlatTree::index_of(TSNode n) const {
  // A walk mostly asks for the node it was just given.
  if (holds(last_, n)) return last_;
  if (holds(searched_, n)) return searched_;
  if (holds(found_, n)) return found_;
  if (holds(found_before_, n)) return found_before_;
  // A node keeps its start byte first in its context (what ts_node_start_byte
  // reads): read in place, the search makes no call per step.
  const uint32_t start = n.context[0];
  auto it = std::lower_bound(entries_.begin(), entries_.end(), start,
                             [](const Entry& e, uint32_t s) { return e.node.context[0] < s; });
  for (; it != entries_.end() && it->node.context[0] == start; ++it)
    if (it->node.id == n.id && it->node.tree == n.tree) return searched_ = static_cast<std::size_t>(it - entries_.begin());
  return entries_.size();
}

TSNode field_child(TSNode n, TSFieldId id) {
  if (const FlatTree* flat = FlatTreeScope::for_walk(n)) {
    bool none = false;
    const void* target = kelvora_field_target(n, id, &none);
    if (none) return TSNode{};
    if (target) {
      // The node lies in n's own children or in a hidden one's, and so is
      // one of n's children in the array.
      const FlatTree::Entries& e = flat->entries();
      const std::size_t i = flat->index_of(n);
      if (i < e.size())
        for (std::size_t j = i + 1; j < e[i].end; j = e[j].end)
          if (e[j].node.id == target) {
            flat->note_found(j);
            return e[j].node;
          }
    }
  }
  return ts_node_child_by_field_id(n, id);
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
