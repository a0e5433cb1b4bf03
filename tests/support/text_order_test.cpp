#include "kelvora/support/text_order.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::support {
namespace {

// The order is the texts' own byte order wherever the first eight bytes decide
// it and wherever they tie: prefixes, NUL bytes past a shorter text's end,
// bytes above 0x7F (which a signed read would put first), long shared heads.
TEST(TextOrder, MatchesTheTextsOwnOrder) {
  using namespace std::string_literals;
  const std::vector<std::string> cases = {
      "",          "a",          "a\0"s,        "a\0\x05"s,      "ab",          "abcdefgh",    "abcdefgh\0"s,
      "abcdefghi", "abcdefgha",  "abcdefg",     "\xff",          "\x80z",       "z\x80",       "module_a_f",
      "module_a",  "module_b_f", "module_a_g",  "abcdefgh\xff",  "\x01",        "A",           "Z_long_tail"};
  // Heads shared past one round, past several, and past the point where whole
  // texts decide; differences and NUL bytes just after each eight-byte mark.
  std::vector<std::string> texts = cases;
  for (const std::size_t shared : {8u, 15u, 16u, 17u, 40u, 63u, 64u, 65u, 200u}) {
    const std::string head(shared, 'p');
    for (const std::string& tail : {""s, "\0"s, "\0\0"s, "a"s, "b"s, "\x80"s, "a\0"s, "ab"s})
      texts.push_back(head + tail);
  }
  texts.push_back(std::string(70, 'p'));  // the same text twice
  texts.push_back(std::string(70, 'p'));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::string_view> got;
  for (std::uint32_t at : text_order(views)) got.push_back(views[at]);
  std::vector<std::string_view> want = views;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(text_order({}).empty());

  // Texts that all share a head, read from its end or from anywhere before it.
  std::vector<std::string> prefixed;
  for (const std::string& text : texts) prefixed.push_back("pkg_module_" + text);
  const std::vector<std::string_view> prefixed_views(prefixed.begin(), prefixed.end());
  std::vector<std::string_view> prefixed_want = prefixed_views;
  std::sort(prefixed_want.begin(), prefixed_want.end());
  for (const std::size_t from : {0u, 4u, 11u}) {
    std::vector<std::string_view> in_order;
    for (std::uint32_t at : text_order(prefixed_views, from)) in_order.push_back(prefixed_views[at]);
    EXPECT_EQ(in_order, prefixed_want) << "from " << from;
  }
}

}  // namespace
}  // namespace kelvora::support
