#include "kelvora/extractors/scan.hpp"

#include <exception>

#include "kelvora/support/fileio.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

std::string lf_text(std::string_view bytes) { return support::unify_line_breaks(support::utf8_sanitize(bytes)); }

std::optional<std::string> read_lf_text(const std::string& path, std::string* error) {
  try {
    return lf_text(support::read_file_bytes(path));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

support::Regex py_regex(std::string_view pattern, unsigned flags) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char n = pattern[i + 1];
      ++i;
      if (n == 's') {
        out += in_class ? "\\s\\x1c-\\x1f" : "[\\s\\x1c-\\x1f]";
      } else if (n == 'S' && !in_class) {
        out += "[^\\s\\x1c-\\x1f]";
      } else {
        out.push_back(c);
        out.push_back(n);
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" or "^]" right after the opening bracket is literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return support::Regex(out, flags);
}

LineIndex::LineIndex(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') breaks_.push_back(i);
}

}  // namespace kelvora::extractors
