#include "kelvora/support/text_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::support {
namespace {

// Every byte of a text takes part, whatever its length: a text changed in any
// one byte hashes apart in the low bits a table masks with. The lengths cover
// the short forms, whole words and the overlapping last word.
TEST(TextHash, EveryByteOfEveryLengthCounts) {
  for (std::size_t n = 1; n <= 40; ++n) {
    const std::string base(n, 'a');
    const std::uint64_t base_hash = text_hash(base);
    for (std::size_t at = 0; at < n; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      EXPECT_NE(text_hash(changed) & 0xFFFFu, base_hash & 0xFFFFu) << "length " << n << ", byte " << at;
    }
  }
}

// The length counts too: a text and the same text with a NUL more are two keys.
TEST(TextHash, TrailingNulsAndEmptyTextsDiffer) {
  std::string text;
  std::uint64_t previous = text_hash(text);
  for (int i = 0; i < 16; ++i) {
    text.push_back('\0');
    const std::uint64_t next = text_hash(text);
    EXPECT_NE(next, previous) << "length " << text.size();
    previous = next;
  }
  EXPECT_EQ(text_hash(std::string("same text")), text_hash(std::string_view("same text")));
}

}  // namespace
}  // namespace kelvora::support
