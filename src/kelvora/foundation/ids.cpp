#include "kelvora/foundation/ids.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

constexpr int MAX_FOLD_ROUNDS = 6;

constexpr bool is_ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_strip_char(char c) { return c == '_' || c == '.'; }

std::string_view strip_parts_edges(std::string_view part) {
  size_t b = 0, e = part.size();
  while (b < e && is_strip_char(part[b])) ++b;
  while (e > b && is_strip_char(part[e - 1])) --e;
  return part.substr(b, e - b);
}

template <class Range>
std::string make_id_of(const Range& parts) {
  std::string joined;
  bool first = true;
  for (const auto& p : parts) {
    std::string_view part(p);
    if (part.empty()) continue;
    if (!first) joined += '_';
    first = false;
    joined += strip_parts_edges(part);
  }
  return normalize_id(joined);
}

}  // namespace

namespace detail {

std::string normalize_id_ascii(std::string_view text) {
  // Case folding of ASCII is lower-casing and NFKC leaves ASCII alone, so one
  // pass does the whole recipe. "_" is a word character but every run of it
  // collapses and is trimmed, so it behaves as a separator here. The result is
  // never longer than the text, so it is written in place and cut to length.
  static constexpr auto LOWER_WORD = [] {
    std::array<char, 256> t{};  // 0: a separator
    for (int c = 0; c < 256; ++c)
      if (is_ascii_word(static_cast<unsigned char>(c)))
        t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
  }();
  std::string out(text.size(), '\0');
  char* const begin = out.data();
  char* o = begin;
  const char* const s = text.data();
  const std::size_t n = text.size();
  bool pending_sep = false;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t width = n - i >= 16 ? 16 : n - i >= 8 ? 8 : n - i;
#if defined(__SSE2__)
    // Ids are mostly runs of letters and digits with single "_" between: a
    // stretch of 8 or 16 such bytes with no "_" twice in a row comes out as it
    // went in, lower-cased, a separator pending before it written first and
    // one at its end left pending.
    if (width >= 8) {
      const __m128i v = width == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))
                                    : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
      const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                           _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
      const __m128i digit =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const unsigned all = width == 16 ? 0xffffu : 0xffu;
      const unsigned last = width == 16 ? 0x8000u : 0x80u;
      const unsigned word = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit))) & all;
      const unsigned unders =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')))) & all;
      // A "_" first with nothing written yet is trimmed: left to the bytes below.
      if ((word | unders) == all && (unders & (unders >> 1)) == 0 && !((unders & 1u) && o == begin)) {
        if (pending_sep && (word & 1u) && o != begin) *o++ = '_';
        const __m128i lowered = _mm_or_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
        if (width == 16)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lowered);
        else
          _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lowered);
        pending_sep = (unders & last) != 0;
        o += pending_sep ? width - 1 : width;
        i += width;
        continue;
      }
    }
#endif
    // Byte by byte for a stretch the shortcut did not take.
    const std::size_t stop = i + width;
    for (; i < stop; ++i) {
      if (const char w = LOWER_WORD[static_cast<unsigned char>(s[i])]) {
        if (pending_sep && o != begin) *o++ = '_';
        pending_sep = false;
        *o++ = w;
      } else {
        pending_sep = true;
      }
    }
  }
  out.resize(static_cast<std::size_t>(o - begin));
  return out;
}

std::string normalize_id_unicode(std::string_view text) {
  // Folding can leave a mark that NFKC then composes with a neighbour, so the
  // rounds repeat until the text is stable.
  std::string current(text);
  for (int round = 0; round < MAX_FOLD_ROUNDS; ++round) {
    std::string next = support::nfkc(support::casefold(current));
    if (next == current) break;
    current = std::move(next);
  }
  std::string out;
  out.reserve(current.size());
  bool pending_sep = false;
  for (char32_t cp : support::utf8_decode(current)) {
    if (cp != U'_' && support::is_word_char(cp)) {
      if (pending_sep && !out.empty()) out += '_';
      pending_sep = false;
      support::utf8_append(out, cp);
    } else {
      pending_sep = true;
    }
  }
  return out;
}

}  // namespace detail

std::string normalize_id(std::string_view text) {
  if (support::is_ascii(text)) return detail::normalize_id_ascii(text);
  return detail::normalize_id_unicode(text);
}

std::string make_id(const std::vector<std::string>& parts) { return make_id_of(parts); }

std::string make_id(std::initializer_list<std::string_view> parts) { return make_id_of(parts); }

}  // namespace kelvora::foundation
