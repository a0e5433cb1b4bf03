#pragma once
// Unicode text helpers over UTF-8 strings. Invalid UTF-8 is never fatal:
// a bad byte decodes to U+FFFD unless a function says otherwise.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::support {

// One decoding step at s[i] (i < s.size()). A well-formed sequence gives its
// code point; an ill-formed one gives ok == false and the length of its maximal
// ill-formed subpart, which the decoders count as one U+FFFD.
struct Utf8Step {
  char32_t cp;
  size_t len;
  bool ok;
};
inline Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned char t = b(i + k);
    if (t < lo || t > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (t & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, k, true};
}

std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
// Surrogates and values beyond U+10FFFF append U+FFFD.
void utf8_append(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence by U+FFFD.
std::string utf8_sanitize(std::string_view s);
// "\r\n" and a lone "\r" made "\n".
std::string unify_line_breaks(std::string_view s);
// Number of code points (an ill-formed subpart counts as one).
size_t utf8_length(std::string_view s);
// The first n code points, bytes kept as they are.
std::string utf8_prefix(std::string_view s, size_t n);

std::string to_lower(std::string_view s);   // full lower-case mapping, final sigma included
std::string to_upper(std::string_view s);
std::string casefold(std::string_view s);   // full case folding (ß -> ss)
std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
std::string nfd(std::string_view s);

bool is_unicode_space(char32_t cp);   // every Unicode white-space character
bool is_word_char(char32_t cp);       // letters, digits, other numerics and "_"; not marks
bool is_printable(char32_t cp);       // space, letters, marks, numbers, punctuation, symbols
bool is_combining_mark(char32_t cp);  // categories Mn, Mc, Me
bool is_alpha(char32_t cp);
bool is_decimal_digit(char32_t cp);

// Splitting and stripping cut at code-point boundaries and keep the bytes in
// between as they are; an ill-formed byte is never white space.
// Split at runs of Unicode white space; no empty items.
std::vector<std::string> split_whitespace(std::string_view s);
// The same items as views into `s`.
std::vector<std::string_view> split_whitespace_views(std::string_view s);
std::string strip(std::string_view s);    // Unicode white space at both ends
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strip the given characters (any code points) at both ends.
std::string strip_chars(std::string_view s, std::string_view chars);

// Lines at every Unicode line boundary: \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029.
// A trailing break gives no empty final line; "" gives no line.
std::vector<std::string> splitlines(std::string_view s, bool keep_ends = false);
// The same lines, handed to `fn` as views into `s` one by one, for scans of large
// texts that need not hold every line at once.
void each_line(std::string_view s, const std::function<void(std::string_view)>& fn, bool keep_ends = false);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string ascii_lower(std::string_view s);
// No byte of `s` is above 0x7f.
bool is_ascii(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Split at every occurrence of sep; "" gives {""}. An empty sep throws ValueError.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// An empty `from` inserts `to` at every code-point boundary, ends included.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// `to` = `value`; a much shorter text gets a buffer of its own size, since
// stored texts live long and a reused buffer keeps its old size.
void assign_fitted(std::string& to, std::string_view value);

}  // namespace kelvora::support
