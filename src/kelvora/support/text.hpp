#pragma once
// Unicode text helpers over UTF-8 strings. Invalid UTF-8 is never fatal:
// a bad byte decodes to U+FFFD unless a function says otherwise.
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::support {

std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
void utf8_append(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);
// Replaces every invalid sequence by U+FFFD.
std::string utf8_sanitize(std::string_view s);
// Number of code points.
size_t utf8_length(std::string_view s);
// The first n code points.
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

// Split at runs of Unicode white space; no empty items.
std::vector<std::string> split_whitespace(std::string_view s);
std::string strip(std::string_view s);    // Unicode white space at both ends
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strip the given ASCII characters at both ends.
std::string strip_chars(std::string_view s, std::string_view chars);

// Lines at every Unicode line boundary: \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029.
std::vector<std::string> splitlines(std::string_view s, bool keep_ends = false);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string ascii_lower(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace kelvora::support
