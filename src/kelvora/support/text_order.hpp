#pragma once
// The byte order of many texts, as std::string_view compares them, worked out
// with each text's first eight bytes read once as a number: most comparisons of
// a sort then compare two numbers, and only texts that share those bytes are
// read again. Ids and paths share long heads, which a plain sort reads at every
// step.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

namespace kelvora::support {

// The positions of `texts` in byte order; equal texts stand in no set order
// among themselves.
inline std::vector<std::uint32_t> text_order(const std::vector<std::string_view>& texts) {
  struct Item {
    std::uint64_t head;  // the first eight bytes, the first the highest, zeros past the end
    std::uint32_t at;
  };
  std::vector<Item> items(texts.size());
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    const std::string_view t = texts[i];
    std::uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b)
      head = head << 8 | (b < t.size() ? static_cast<unsigned char>(t[b]) : 0u);
    items[i] = {head, i};
  }
  // Heads that differ order the texts as the texts do: where a head has a zero
  // past its text's end, the other text is either longer with that prefix or
  // holds a byte of its own there, at least zero.
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.head != b.head) return a.head < b.head;
    return texts[a.at] < texts[b.at];
  });
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order[i] = items[i].at;
  return order;
}

}  // namespace kelvora::support
