/*
 * Reads source text, adapts regular expressions and builds JSON records for extractors that scan
 * plain text. lf_text can change the length of its input, so an offset fits a LineIndex only when
 * both come from the same converted string. The functions keep no state between calls.
 */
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
        // Inside a class the extra range joins the open brackets, elsewhere it needs its own:
        // "[\s,]" becomes "[\s\x1c-\x1f,]".
        out += in_class ? "\\s\\x1c-\\x1f" : "[\\s\\x1c-\\x1f]";
      } else if (n == 'S' && !in_class) {
        out += "[^\\s\\x1c-\\x1f]";
      } else {
        // Other escapes are copied as a pair, so an escaped bracket neither opens nor closes a
        // class.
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

std::vector<std::string> split_top_level_commas(std::string_view list) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  for (char c : list) {
    if (c == '<') ++depth;
    // A ">" with nothing open is ignored, so depth cannot go negative and hide later commas.
    if (c == '>' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last piece is added even when empty, so an empty list gives one empty string. Pieces keep
  // their spaces: "A<B, C>, D" gives "A<B, C>" and " D".
  parts.push_back(current);
  return parts;
}

Json scan_node(const std::string& id, const std::string& label, std::string_view file_type, const Json& source_file,
               const Json& location) {
  Json n = Json::object();
  n["id"] = id;
  n["label"] = label;
  n["file_type"] = file_type;
  n["source_file"] = source_file;
  n["source_location"] = location;
  return n;
}

Json scored_edge(const std::string& source, const std::string& target, std::string_view relation,
                 const std::string& source_file, const Json& location, std::string_view context) {
  Json e = Json::object();
  e["source"] = source;
  e["target"] = target;
  e["relation"] = relation;
  e["confidence"] = "EXTRACTED";
  e["confidence_score"] = 1.0;
  e["source_file"] = source_file;
  e["source_location"] = location;
  e["weight"] = 1.0;
  if (!context.empty()) e["context"] = context;
  return e;
}

}  // namespace kelvora::extractors
