#pragma once
// The byte order of many texts, as std::string_view compares them, worked out
// eight bytes at a time: each text's next eight bytes are read once as a number,
// so most comparisons of a sort compare two numbers, and only texts that share
// those bytes are read again, at the eight after. Ids and paths share long heads,
// which a plain sort reads at every step.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kelvora::support {

namespace detail {

struct TextOrderItem {
  std::uint64_t head;  // eight bytes from the run's offset, the first the highest, zeros past the end
  std::uint32_t at;
};

// Texts that share this many leading bytes are compared whole: the rounds stay few
// whatever the input.
constexpr std::size_t TEXT_ORDER_ROUNDS_BYTES = 64;

// Orders [first, last), whose texts agree on their bytes before `from`.
inline void text_order_from(const std::vector<std::string_view>& texts, TextOrderItem* first, TextOrderItem* last,
                            std::size_t from) {
  for (TextOrderItem* it = first; it != last; ++it) {
    const std::string_view t = texts[it->at];
    std::uint64_t bytes = 0;
    // Most texts hold eight more bytes: one fixed read.
    if (t.size() >= from + 8)
      std::memcpy(&bytes, t.data() + from, 8);
    else if (t.size() > from)
      std::memcpy(&bytes, t.data() + from, t.size() - from);
    // The first byte the highest, whatever the machine's byte order.
    it->head = std::endian::native == std::endian::little ? __builtin_bswap64(bytes) : bytes;
  }
  // Heads that differ order the texts as the texts do: where a head has a zero
  // past its text's end, the other text is either longer with that prefix or
  // holds a byte of its own there, at least zero.
  // Texts that agree on these bytes too (ids of one folder, the leading members
  // of a list) are one run already: no sort then.
  bool alike = true;
  for (const TextOrderItem* it = first + 1; it < last && alike; ++it) alike = it->head == first->head;
  if (!alike)
    std::sort(first, last, [](const TextOrderItem& a, const TextOrderItem& b) { return a.head < b.head; });
  for (TextOrderItem* run = first; run != last;) {
    TextOrderItem* end = run + 1;
    bool longer = texts[run->at].size() > from + 8;
    while (end != last && end->head == run->head) {
      longer = longer || texts[end->at].size() > from + 8;
      ++end;
    }
    if (end - run > 1) {
      // A run whose texts all end within the bytes read differs only in trailing
      // zero bytes, which the whole texts settle.
      if (longer && from + 8 < TEXT_ORDER_ROUNDS_BYTES) {
        text_order_from(texts, run, end, from + 8);
      } else {
        std::sort(run, end,
                  [&](const TextOrderItem& a, const TextOrderItem& b) { return texts[a.at] < texts[b.at]; });
      }
    }
    run = end;
  }
}

}  // namespace detail

// The positions of `texts` in byte order; equal texts stand in no set order
// among themselves. Texts that all agree on their bytes before `from` are read
// from there.
inline std::vector<std::uint32_t> text_order(const std::vector<std::string_view>& texts, std::size_t from = 0) {
  std::vector<detail::TextOrderItem> items(texts.size());
  for (std::uint32_t i = 0; i < texts.size(); ++i) items[i].at = i;
  detail::text_order_from(texts, items.data(), items.data() + items.size(), from);
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order[i] = items[i].at;
  return order;
}

// Each text's rank in byte order, equal texts sharing one: the ranks compare as
// the texts do.
inline std::vector<std::uint32_t> text_ranks(const std::vector<std::string_view>& texts) {
  const std::vector<std::uint32_t> order = text_order(texts);
  std::vector<std::uint32_t> rank(texts.size());
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && texts[order[i]] != texts[order[i - 1]]) ++next;
    rank[order[i]] = next;
  }
  return rank;
}

}  // namespace kelvora::support
