#include "kelvora/extraction/base.hpp"

#include <algorithm>

#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

std::string file_stem(std::string_view path) {
  // Lexical clean-up as the host's path type does it: repeated and trailing
  // separators and "." components go, a leading "/" stays.
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  if (parts.empty()) return "";
  std::string_view name = parts.back();
  // A name that begins with its only dot, or ends in a dot, has no suffix.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    out.append(parts[k]);
    out.push_back('/');
  }
  out.append(name);
  return out;
}

std::string read_text(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return "";
  const size_t start = std::min<size_t>(ts_node_start_byte(node), source.size());
  const size_t end = std::clamp<size_t>(ts_node_end_byte(node), start, source.size());
  return support::utf8_sanitize(source.substr(start, end - start));
}

bool is_language_builtin_global(std::string_view name) {
  return std::binary_search(LANGUAGE_BUILTIN_GLOBALS.begin(), LANGUAGE_BUILTIN_GLOBALS.end(), name);
}

}  // namespace kelvora::extraction
