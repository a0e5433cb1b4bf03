#include "kelvora/extractors/cpp.hpp"

#include <unordered_set>
#include <utility>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/pattern.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/regex.hpp"

namespace kelvora::extractors {

namespace detail {

namespace {

using support::Regex;

// The C++/CLI patterns, in their order of use. They work on bytes: ASCII
// classes, and any encoding passes through untouched.
struct CliPatterns {
  Regex marker;
  Regex class_head;  // what stands before the class key; the key stays
  Regex gcnew;
  Regex suffix_unambiguous;
  // A type-like token directly before the symbol. Possessive runs and a
  // look-ahead for the lower-case letter keep a long identifier linear.
  Regex suffix_decl;
  Regex attribute;
};

const CliPatterns& cli() {
  static const CliPatterns p{
      Regex(R"re(\b(?:ref|value)\s+(?:class|struct)\b|\binterface\s+class\b|\bgcnew\b|\[\s*(?:assembly|module)\s*:)re",
            Regex::BYTES),
      Regex(R"re((?:\b(?:public|private|protected)\s+)?\b(?:ref|value)\s+(?=(?:class|struct)\b))re"
            R"re(|(?:\b(?:public|private|protected)\s+)?\binterface\s+(?=class\b))re",
            Regex::BYTES),
      Regex(R"re(\bgcnew\b)re", Regex::BYTES),
      Regex(R"re((?<=[A-Za-z0-9_>])[\^%](?=\s*[,)\]>;]))re", Regex::BYTES),
      Regex(R"re((?:\b[A-Za-z_]\w*+(?:::[A-Za-z_]\w*+)++|\b[A-Z](?=\w*[a-z])\w*+|\b[A-Z])re"
            R"re(|\b(?:bool|char|wchar_t|short|int|long|float|double|unsigned|signed)|>)[\^%](?=\s+[A-Za-z_]))re",
            Regex::BYTES),
      Regex(R"re(\[\s*(?:assembly|module)\s*:[^\[\]]*+\])re", Regex::BYTES),
  };
  return p;
}

// The name may hold escaped quotes; possessive, so an unterminated name costs one pass.
const Regex& string_test_re() {
  static const Regex re = py_regex(R"re(^[ \t]*(?:TEST_CASE_TEMPLATE|TEST_CASE|SCENARIO)\s*\(\s*"((?:[^"\\]++|\\.)++)")re",
                                   Regex::MULTILINE);
  return re;
}

// Each match of `re` in `text` blanked, line breaks kept, then `replacement`
// (no longer than any match) written at its start. All matches are found
// before the first is written.
void overwrite_matches(std::string& text, const Regex& re, std::string_view replacement) {
  for (const auto& m : re.find_all(text)) {
    blank_keeping_newlines(text, m.start(), m.end());
    text.replace(m.start(), replacement.size(), replacement);
  }
}

bool mentions_string_test_macro(std::string_view text) {
  for (std::string_view macro : CPP_STRING_TEST_MACROS)
    if (text.find(macro) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void blank_keeping_newlines(std::string& text, std::size_t start, std::size_t end) {
  for (std::size_t i = start; i < end && i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') text[i] = ' ';
}

std::optional<std::string> normalize_cpp_cli(std::string_view source) {
  const CliPatterns& p = cli();
  if (!p.marker.search(source)) return std::nullopt;
  std::string text(source);
  overwrite_matches(text, p.class_head, "");
  overwrite_matches(text, p.gcnew, "new");
  overwrite_matches(text, p.suffix_unambiguous, " ");
  // The token stays; only its trailing symbol goes.
  for (const auto& m : p.suffix_decl.find_all(text)) text[m.end() - 1] = ' ';
  overwrite_matches(text, p.attribute, "");
  return text;
}

FileRecord augment_cpp_string_tests_text(const std::string& path, std::string_view bytes, FileRecord record) {
  if (!mentions_string_test_macro(bytes)) return record;
  const std::string text = lf_text(bytes);
  const auto matches = string_test_re().find_all(text);
  if (matches.empty()) return record;

  RecordBuilder added(path);
  const std::string& stem = added.stem();
  const std::string file_nid = make_id(path);
  const std::string collapse_id = make_id(stem);
  std::unordered_set<std::string> ids;
  for (const auto& node : record.nodes) ids.insert(extraction::str_field(*node, "id"));
  const LineIndex line_of(text);
  for (const auto& m : matches) {
    const std::string name = m.group(1);
    const int line = line_of(m.start());
    std::string id = make_id(stem, name);
    if (id == collapse_id) id = make_id(stem, std::string("test"), loc(line));
    if (!ids.insert(id).second) continue;
    added.add_node(id, "\"" + name + "\"", line);
    added.add_edge(file_nid, id, "contains", line);
  }
  FileRecord extra = added.finish(false);
  record.nodes.insert(record.nodes.end(), extra.nodes.begin(), extra.nodes.end());
  record.edges.insert(record.edges.end(), extra.edges.begin(), extra.edges.end());
  return record;
}

FileRecord augment_cpp_string_tests(const std::string& path, FileRecord record) {
  std::string bytes, error;
  if (!extraction::read_source_bytes(path, bytes, error)) return record;
  return augment_cpp_string_tests_text(path, bytes, std::move(record));
}

}  // namespace detail

FileRecord extract_cpp(const std::string& path) {
  std::string bytes, error;
  if (!extraction::read_source_bytes(path, bytes, error)) {
    // The walker reports the read failure as its error; the recovery then finds nothing.
    return detail::augment_cpp_string_tests(path, extraction::extract_generic(path, extraction::CPP_CONFIG()));
  }
  std::optional<std::string> normalized = detail::normalize_cpp_cli(bytes);
  FileRecord record = extraction::extract_generic(path, extraction::CPP_CONFIG(), normalized ? std::move(normalized)
                                                                                            : std::optional(bytes));
  return detail::augment_cpp_string_tests_text(path, bytes, std::move(record));
}

}  // namespace kelvora::extractors
