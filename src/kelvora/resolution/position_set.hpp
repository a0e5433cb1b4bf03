#pragma once
// A set of items known by their position in a list (edges, nodes, targets) and
// compared through values the caller reads from the item itself. A pass that
// asks "is there already an edge with these ends?" keeps 8 bytes a slot here
// instead of a copy of every key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/support/text_hash.hpp"

namespace kelvora::resolution {

// The lengths of a few keys: a text of any other length is none of them, told
// without a hash. Passes that map few ids ask it of every edge end first.
class TextLengths {
 public:
  void add(std::size_t n) {
    if (n >= seen_.size()) seen_.resize(n + 1, false);
    seen_[n] = true;
  }
  bool may_hold(std::size_t n) const { return n < seen_.size() && seen_[n]; }

 private:
  std::vector<bool> seen_;
};

// Mixes hashes of the parts of a composite key.
inline std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
// For the tables that are asked and never walked (these position sets, the
// pass's pair maps): their order never reaches output.
inline std::uint64_t hash_text(std::string_view text) { return support::text_hash(text); }

// Lets a table keyed by std::string be asked with a view, no temporary string
// (with std::equal_to<> as its key equality). Such a table may be walked, so it
// keeps the library's hash.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class PositionSet {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < n * 2) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  // The position of the item whose key hashes to `hash` and for which
  // `same(position)` holds; NONE when there is none.
  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same&& same) const {
    if (slots_.empty()) return NONE;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == EMPTY) return NONE;
      if (s.position != GONE && s.tag == tag && same(s.position)) return s.position;
    }
  }

  // Adds `position` unless an item with its key is held; true when added.
  template <class Same>
  bool insert(std::uint64_t hash, std::uint32_t position, Same&& same) {
    if (find(hash, same) != NONE) return false;
    add(hash, position);
    return true;
  }

  // Adds `position`, whose key the caller knows is not held.
  void add(std::uint64_t hash, std::uint32_t position) {
    if ((used_ + 1) * 2 > slots_.size()) {
      // Full of live items: grow; mostly of gone ones: sweep them at the same size.
      std::size_t capacity = slots_.empty() ? 16 : slots_.size();
      if ((live_ + 1) * 4 > capacity) capacity *= 2;
      rehash(capacity);
    }
    place(tag_of(hash), position);
    ++live_;
  }

  // Drops `position`, held under `hash`; nothing when it is not held.
  void erase(std::uint64_t hash, std::uint32_t position) {
    if (slots_.empty()) return;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.position == EMPTY) return;
      if (s.position == position && s.tag == tag) {
        s.position = GONE;
        --live_;
        return;
      }
    }
  }

  std::size_t size() const { return live_; }

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  static constexpr std::uint32_t GONE = 0xFFFFFFFEu;
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = EMPTY;
  };

  static std::uint32_t tag_of(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return static_cast<std::uint32_t>(hash);
  }

  void place(std::uint32_t tag, std::uint32_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = tag & mask;
    while (slots_[i].position != EMPTY) i = (i + 1) & mask;
    slots_[i] = Slot{tag, position};
    ++used_;
  }

  // The tag alone places a slot, so growing reads no item.
  void rehash(std::size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{});
    used_ = 0;
    for (const Slot& s : old)
      if (s.position != EMPTY && s.position != GONE) place(s.tag, s.position);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;  // live and gone slots
  std::size_t live_ = 0;
};

// A table asked by key and walked only where order does not reach output:
// entries in a vector, found through a position set. `Hash` gives a key's
// 64-bit hash and is asked with any type a key compares equal to (a view for a
// text key). A value's address holds until the next insertion.
template <class Key, class Value, class Hash>
class FlatMap {
 public:
  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  std::size_t size() const { return entries_.size(); }
  template <class K>
  Value* find(const K& key) {
    const std::uint32_t at = position_of(key, Hash{}(key));
    return at == PositionSet::NONE ? nullptr : &entries_[at].second;
  }
  template <class K>
  const Value* find(const K& key) const {
    return const_cast<FlatMap*>(this)->find(key);
  }
  // The value of the key, and whether it was added (as `value`) here.
  template <class K>
  std::pair<Value*, bool> try_emplace(const K& key, Value value = Value()) {
    const std::uint64_t hash = Hash{}(key);
    const std::uint32_t at = position_of(key, hash);
    if (at != PositionSet::NONE) return {&entries_[at].second, false};
    entries_.emplace_back(Key(key), std::move(value));
    index_.add(hash, static_cast<std::uint32_t>(entries_.size() - 1));
    return {&entries_.back().second, true};
  }
  template <class K>
  Value& operator[](const K& key) {
    return *try_emplace(key).first;
  }
  bool empty() const { return entries_.empty(); }
  // Every (key, value), in the order they were added.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [key, value] : entries_) visit(key, value);
  }

 private:
  template <class K>
  std::uint32_t position_of(const K& key, std::uint64_t hash) const {
    return index_.find(hash, [&](std::uint32_t i) { return entries_[i].first == key; });
  }

  std::vector<std::pair<Key, Value>> entries_;
  PositionSet index_;
};

// Hashes of the keys the passes' flat tables use: pooled texts (whose address
// is the text), tuples of them, and texts.
struct FlatHash {
  static std::uint64_t of(const std::string* text) { return reinterpret_cast<std::uintptr_t>(text); }
  std::uint64_t operator()(const std::string* text) const { return of(text); }
  std::uint64_t operator()(std::string_view text) const { return hash_text(text); }
  template <class A, class B>
  std::uint64_t operator()(const std::pair<A, B>& p) const {
    return hash_combine((*this)(p.first), (*this)(p.second));
  }
  template <std::size_t N>
  std::uint64_t operator()(const std::array<const std::string*, N>& texts) const {
    std::uint64_t h = 0;
    for (const std::string* t : texts) h = hash_combine(h, of(t));
    return h;
  }
};
template <class Value>
using PooledMap = FlatMap<const std::string*, Value, FlatHash>;

}  // namespace kelvora::resolution
