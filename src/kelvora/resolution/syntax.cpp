#include "kelvora/resolution/syntax.hpp"

#include "kelvora/extraction/grammars.hpp"

namespace kelvora::resolution::syntax {

std::optional<Parsed> parse_bytes(const std::string& grammar_name, std::string source, const std::string& path) {
  try {
    const TSLanguage* language = extraction::grammar(grammar_name);
    if (!language || source.size() > 0xFFFFFFFFull) return std::nullopt;
    extraction::ParserPtr parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
    Parsed out;
    out.source = std::move(source);
    out.tree = extraction::parse_source(parser.get(), out.source, path);
    if (!out.tree) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Parsed> parse_file(const std::string& grammar_name, const std::string& path) {
  std::string source;
  std::string error;
  if (!extraction::read_source_bytes(path, source, error)) return std::nullopt;
  return parse_bytes(grammar_name, std::move(source), path);
}

}  // namespace kelvora::resolution::syntax
