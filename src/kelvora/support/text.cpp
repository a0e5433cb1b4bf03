/*
 * Decodes, repairs, maps, cuts and joins UTF-8 text. Code that needs whole characters moves
 * through a string by the length utf8_step reports, which is at least one byte even for ill-formed
 * input, so those loops end. Case mapping and normalisation return early for ASCII and otherwise
 * pass ICU a copy made well-formed by valid_copy. Splitting and stripping of white space rest on
 * space_at and the ASCII table, so they agree on what a space is. The tables are compile-time
 * constants, and the functions keep no state between calls.
 */
#include "kelvora/support/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <array>
#include <cstring>

#include "kelvora/support/errors.hpp"

namespace kelvora::support {

// Node labels are mostly ASCII: every helper checks for it first.
bool is_ascii(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  // Tests eight bytes at once: the mask picks the top bit of each byte, so byte order does not
  // matter. memcpy allows the load from an unaligned address. The loop after it handles the
  // remaining 0 to 7 bytes.
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; p < end; ++p)
    if (*p & 0x80) return false;
  return true;
}

namespace {

// Characters for which the white-space test holds in the ASCII range, the
// information separators \x1c-\x1f included.
constexpr std::array<bool, 128> make_ascii_space() {
  std::array<bool, 128> t{};
  for (int c : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x1c, 0x1d, 0x1e, 0x1f, 0x20}) t[c] = true;
  return t;
}
constexpr auto ASCII_SPACE = make_ascii_space();

inline bool ascii_alnum(unsigned char c) {
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range covers both cases. The
  // neighbours '@' and '[' become 0x60 and 0x7B, just outside it.
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Width of the white-space character at s[i], 0 when there is none.
inline size_t space_at(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ASCII_SPACE[c] ? 1 : 0;
  const Utf8Step st = utf8_step(s, i);
  // The ok test comes first, so an ill-formed byte has width 0 and is kept as text by the callers.
  return (st.ok && is_unicode_space(st.cp)) ? st.len : 0;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string valid_copy(std::string_view s) {
  return is_valid_utf8(s) ? std::string(s) : utf8_sanitize(s);
}

enum class CaseOp { Lower, Upper, Fold };

std::string map_case(std::string_view s, CaseOp op) {
  // For ASCII, folding and lower-casing give the same result, so Fold shares ascii_lower.
  if (is_ascii(s)) return op == CaseOp::Upper ? ascii_upper(s) : ascii_lower(s);
  const std::string src = valid_copy(s);
  std::string out;
  // Mapped text can be longer than its source, so a quarter is added up front; the string still
  // grows if that is too little.
  out.reserve(src.size() + src.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece piece(src.data(), static_cast<int32_t>(src.size()));
  // Root locale: the result must not change with the user's locale (no Turkic i).
  switch (op) {
    case CaseOp::Lower: icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, err); break;
    case CaseOp::Upper: icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, err); break;
    case CaseOp::Fold: icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, err); break;
  }
  if (U_FAILURE(err)) throw RuntimeError(std::string("case mapping failed: ") + u_errorName(err));
  return out;
}

enum class NormForm { C, KC, D, KD };

std::string normalize(std::string_view s, NormForm form) {
  if (is_ascii(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormForm::C: n = icu::Normalizer2::getNFCInstance(err); break;
    case NormForm::KC: n = icu::Normalizer2::getNFKCInstance(err); break;
    case NormForm::D: n = icu::Normalizer2::getNFDInstance(err); break;
    case NormForm::KD: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  if (U_FAILURE(err)) throw RuntimeError(std::string("normalizer unavailable: ") + u_errorName(err));
  std::string src = valid_copy(s);
  const icu::StringPiece piece(src.data(), static_cast<int32_t>(src.size()));
  // Text already in the wanted form is returned without a second pass. If the check itself failed,
  // control goes on to the full normalisation, and err must be reset first because ICU calls do
  // nothing when handed a failure code.
  if (n->isNormalizedUTF8(piece, err) && U_SUCCESS(err)) return src;
  err = U_ZERO_ERROR;
  std::string out;
  out.reserve(src.size() + src.size() / 4);
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, piece, sink, nullptr, err);
  if (U_FAILURE(err)) throw RuntimeError(std::string("normalization failed: ") + u_errorName(err));
  return out;
}

bool category_in(char32_t cp, uint32_t mask) {
  // U_MASK turns the category number into a single bit, so one test covers any set of categories.
  return (U_MASK(u_charType(static_cast<UChar32>(cp))) & mask) != 0;
}

constexpr uint32_t MASK_LETTER = U_GC_L_MASK;
constexpr uint32_t MASK_NUMBER = U_GC_N_MASK;
constexpr uint32_t MASK_MARK = U_GC_M_MASK;
// Separators are left out, so U+00A0 is not printable; the ASCII space is let through by
// is_printable itself.
constexpr uint32_t MASK_PRINTABLE = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;

}  // namespace

// ---- UTF-8 ---------------------------------------------------------------

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // Must run before the width is chosen, so that a replaced value takes the three-byte branch and
  // comes out as EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x800) {
    // Each branch writes all bytes but the last, which the shared line at the end adds. U+00E9
    // gives 0xC0 | 3 = C3 here and 0x80 | 0x29 = A9 there.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so this is enough room for any input.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const Utf8Step st = utf8_step(s, i);
    out.push_back(st.cp);  // U+FFFD when ill-formed
    i += st.len;
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) utf8_append(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  if (is_ascii(s)) return true;
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

std::string unify_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // Skips the "\n" of a pair so that it is not written twice: "\r\r\n" becomes two line feeds,
      // not three.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string utf8_sanitize(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the pending well-formed run
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (!st.ok) {
      // Well-formed bytes are copied in runs, not one by one. In "a\xFFb" the bad byte at 1
      // flushes "a", adds U+FFFD and moves run to 2; the append after the loop then adds "b".
      out.append(s.substr(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + st.len;
    }
    i += st.len;
  }
  out.append(s.substr(run));
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // The count goes up once per step, whether the step was well-formed or not, so it equals the
  // length of utf8_decode's result.
  for (size_t i = 0; i < s.size(); ++n)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_step(s, i).len;
  return n;
}

std::string utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  // Ends at whichever comes first, n steps or the end of the text, so a large n returns the whole
  // text.
  for (size_t k = 0; k < n && i < s.size(); ++k)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_step(s, i).len;
  return std::string(s.substr(0, i));
}

// ---- case and normalisation ---------------------------------------------

std::string to_lower(std::string_view s) { return map_case(s, CaseOp::Lower); }
std::string to_upper(std::string_view s) { return map_case(s, CaseOp::Upper); }
std::string casefold(std::string_view s) { return map_case(s, CaseOp::Fold); }
std::string nfc(std::string_view s) { return normalize(s, NormForm::C); }
std::string nfkc(std::string_view s) { return normalize(s, NormForm::KC); }
std::string nfkd(std::string_view s) { return normalize(s, NormForm::KD); }
std::string nfd(std::string_view s) { return normalize(s, NormForm::D); }

// ---- character classes ---------------------------------------------------

bool is_unicode_space(char32_t cp) {
  // The table must answer for ASCII, because ICU's White_Space property does not include
  // \x1c-\x1f.
  if (cp < 0x80) return ASCII_SPACE[cp];
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return cp == '_' || ascii_alnum(static_cast<unsigned char>(cp));
  // Takes all number categories, unlike is_decimal_digit: U+00B2 (superscript two) is a word
  // character but not a decimal digit.
  return category_in(cp, MASK_LETTER | MASK_NUMBER);
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return category_in(cp, MASK_PRINTABLE);
}

bool is_combining_mark(char32_t cp) {
  if (cp < 0x80) return false;
  return category_in(cp, MASK_MARK);
}

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return category_in(cp, MASK_LETTER);
}

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

// ---- splitting and stripping ----------------------------------------------

namespace {

// The items of split_whitespace, as texts or as views.
template <class Item>
std::vector<Item> whitespace_items(std::string_view s) {
  std::vector<Item> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    while (i < s.size() && (w = space_at(s, i)) != 0) i += w;
    // Trailing white space ends the loop here, before an empty item could be added.
    if (i >= s.size()) break;
    const size_t start = i;
    while (i < s.size() && space_at(s, i) == 0)
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_step(s, i).len;
    // With Item = std::string_view the item points into s, so the caller must keep those bytes
    // alive; with std::string it is a copy.
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::vector<std::string> split_whitespace(std::string_view s) { return whitespace_items<std::string>(s); }

std::vector<std::string_view> split_whitespace_views(std::string_view s) {
  return whitespace_items<std::string_view>(s);
}

namespace {

size_t lstrip_pos(std::string_view s) {
  size_t i = 0, w;
  while (i < s.size() && (w = space_at(s, i)) != 0) i += w;
  return i;
}

// End of the text without its trailing white space, looking no further back than `from`.
size_t rstrip_pos(std::string_view s, size_t from) {
  // `from` must lie on a character boundary, since the forward walk below starts decoding there.
  size_t end = s.size();
  while (end > from && static_cast<unsigned char>(s[end - 1]) < 0x80 &&
         ASCII_SPACE[static_cast<unsigned char>(s[end - 1])])
    --end;
  // The first test also covers empty text, where s[end - 1] would read before the start.
  if (end == from || static_cast<unsigned char>(s[end - 1]) < 0x80) return end;
  // A multi-byte character ends here: walk forward to find where the last
  // non-space character ends.
  size_t last = from;
  // In "a", U+00A0, " " (4 bytes) the loop above drops the last space, leaving end at 3. This walk
  // sets last to 1 after "a" and passes over the two-byte space without moving it, so 1 is
  // returned.
  for (size_t i = from; i < end;) {
    const size_t w = space_at(s, i);
    if (w != 0) {
      i += w;
      continue;
    }
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_step(s, i).len;
    last = i;
  }
  return last;
}

}  // namespace

std::string strip(std::string_view s) {
  const size_t b = lstrip_pos(s);
  // Starting the backward search at b keeps the length from going below zero: for text that is all
  // white space, both positions are equal and the result is empty.
  return std::string(s.substr(b, rstrip_pos(s, b) - b));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(lstrip_pos(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, rstrip_pos(s, 0))); }

std::string strip_chars(std::string_view s, std::string_view chars) {
  // With only ASCII to strip, single bytes can be compared from both ends, because every byte of a
  // multi-byte character is 0x80 or above and never matches.
  if (is_ascii(chars)) {
    std::array<bool, 128> set{};
    for (char c : chars) set[static_cast<unsigned char>(c)] = true;
    const auto in = [&](char c) {
      const unsigned char u = static_cast<unsigned char>(c);
      return u < 0x80 && set[u];
    };
    size_t b = 0, e = s.size();
    while (b < e && in(s[b])) ++b;
    while (e > b && in(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  const std::u32string set = utf8_decode(chars);
  const auto member = [&](const Utf8Step& st) {
    // Without the ok test, a bad byte, which decodes to U+FFFD, would be stripped whenever the set
    // holds U+FFFD.
    return st.ok && set.find(st.cp) != std::u32string::npos;
  };
  size_t b = 0;
  while (b < s.size()) {
    const Utf8Step st = utf8_step(s, b);
    if (!member(st)) break;
    b += st.len;
  }
  // Starts at b so that a fully stripped text gives an empty result. A listed character in the
  // middle stays, because the next kept one moves e past it.
  size_t e = b;  // end of the last character that is kept
  for (size_t i = b; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    i += st.len;
    if (!member(st)) e = i;
  }
  return std::string(s.substr(b, e - b));
}

namespace {
// The bytes a line break can begin with: most of a text is passed over by one table read a byte.
constexpr std::array<bool, 256> BREAK_LEADS = [] {
  std::array<bool, 256> t{};
  // 0xC2 and 0xE2 also begin ordinary characters, such as U+00A9 and U+20AC, so a hit is only a
  // candidate that each_line must check further. A break added there needs its lead byte here, or
  // the scan passes over it.
  for (unsigned char c : {'\r', '\n', '\x0b', '\x0c', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) t[c] = true;
  return t;
}();
}  // namespace

void each_line(std::string_view s, const std::function<void(std::string_view)>& fn, bool keep_ends) {
  // start is the beginning of the current line and i the scan position; start moves only once a
  // break is confirmed.
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && !BREAK_LEADS[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t brk = 0;  // width of the line break at i
    if (c < 0x20) {
      if (c == '\r')
        brk = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e)
        brk = 1;
    } else if (c == 0xC2) {
      if (i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) brk = 2;  // U+0085
    } else if (c == 0xE2) {
      // U+2028, U+2029: a lead byte cannot be a continuation, so a byte match suffices.
      if (i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        brk = 3;
    }
    // Only the lead byte matched, so the character belongs to the line and the scan goes on one
    // byte later.
    if (brk == 0) {
      ++i;
      continue;
    }
    // For "a\r\nb" with i = 1 and brk = 2, fn gets "a", or "a\r\n" with keep_ends, and the next
    // line starts at 3.
    fn(s.substr(start, (keep_ends ? i + brk : i) - start));
    i += brk;
    start = i;
  }
  // Hands over text after the last break. When a break ends the text, start equals n and nothing
  // more is sent.
  if (start < n) fn(s.substr(start));
}

std::vector<std::string> splitlines(std::string_view s, bool keep_ends) {
  std::vector<std::string> out;
  each_line(s, [&](std::string_view line) { out.emplace_back(line); }, keep_ends);
  return out;
}

// ---- small helpers -------------------------------------------------------

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  // The empty case is split off because parts.size() - 1 would wrap. "a" and "bc" joined by ", "
  // need 2 + 3 = 5 bytes, so the appends below do not reallocate.
  size_t total = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const auto& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.append(sep);
    out.append(parts[k]);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // An empty separator would be found at start every time without moving it, and the loop would
  // not end.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size())
    out.emplace_back(s.substr(start, pos - start));
  // Added even when nothing is left, so "a," gives "a" and "", and n separators give n + 1 items.
  out.emplace_back(s.substr(start));
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // One copy goes before the first character and one after each: "ab" with "-" becomes "-a-b-",
    // and empty text becomes just `to`.
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      const size_t w = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_step(s, i).len;
      out.append(s.substr(i, w));
      out.append(to);
      i += w;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  // The search runs over s and not over out, so inserted text is not matched again. Matches do not
  // overlap: "aaa" with "aa" replaced by "b" gives "ba".
  for (size_t pos; (pos = s.find(from, start)) != std::string_view::npos; start = pos + from.size()) {
    out.append(s.substr(start, pos - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

void assign_fitted(std::string& to, std::string_view value) {
  // Reuses the buffer only when the value fits with fewer than 16 bytes to spare: at capacity 100,
  // 90 bytes are copied in place, while 50 bytes get a new string. The size test must come first,
  // or the subtraction would wrap for a longer value.
  if (value.size() <= to.capacity() && to.capacity() - value.size() < 16)
    to.assign(value.data(), value.size());
  else
    std::string(value).swap(to);
}

}  // namespace kelvora::support
