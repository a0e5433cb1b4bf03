#pragma once
// A hash of a text for the tables that are only ever asked, never walked in
// order: eight bytes a step, each mixed in by multiplies, the whole avalanched
// at the end so that the low bits a table masks with change with every byte.
// It takes a fraction of the library's byte-at-a-time hash on ids and paths of
// a few dozen bytes. Its values never reach any output: a table that is walked
// keeps the library's hash.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvora::support {

namespace detail {

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace detail

inline std::uint64_t text_hash(std::string_view text) noexcept {
  constexpr std::uint64_t M1 = 0x87c37b91114253d5ULL, M2 = 0x4cf5ad432745937fULL;
  const char* p = text.data();
  const std::size_t n = text.size();
  const char* const end = p + n;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (static_cast<std::uint64_t>(n) * M2);
  const auto mix = [&h](std::uint64_t w) {
    w *= M1;
    w = (w << 31) | (w >> 33);
    w *= M2;
    h ^= w;
    h = (h << 27) | (h >> 37);
    h = h * 5 + 0x52dce729;
  };
  if (n >= 8) {
    for (; end - p > 8; p += 8) mix(detail::load64(p));
    // The last word, overlapping the one before when the length is no multiple of 8.
    mix(detail::load64(end - 8));
  } else if (n >= 4) {
    mix(detail::load32(p) << 32 | detail::load32(end - 4));
  } else if (n > 0) {
    const auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
    mix(byte(p[0]) << 16 | byte(p[n / 2]) << 8 | byte(end[-1]));
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace kelvora::support
