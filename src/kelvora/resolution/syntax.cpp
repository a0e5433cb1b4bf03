/*
 * Parses source text with a linked grammar and returns the text and its tree as one value, or
 * nothing at all. The file variant only adds the read and then takes the same path, so both refuse
 * input on the same terms. The vocabulary table stands apart from parsing and is plain constant
 * data.
 */
#include "kelvora/resolution/syntax.hpp"

#include "kelvora/extraction/grammars.hpp"

namespace kelvora::resolution::syntax {

const std::vector<Vocabulary>& reread_vocabulary() {
  static const std::vector<Vocabulary> table = {
      {"php",
       {"namespace_definition", "namespace_name", "namespace_use_declaration", "namespace_use_clause",
        "namespace_use_group", "function", "const", "as", "name", "qualified_name", "class_declaration", "base_clause",
        "class_interface_clause", "declaration_list", "use_declaration"},
       {}},
      {"java", {"package_declaration", "import_declaration"}, {}},
      {"python",
       {"import_from_statement", "relative_import", "import_prefix", "dotted_name", "aliased_import", "import",
        "class_definition", "function_definition", "identifier"},
       {"name", "alias"}},
  };
  return table;
}

std::optional<Parsed> parse_bytes(const std::string& grammar_name, std::string source, const std::string& path) {
  try {
    const TSLanguage* language = extraction::grammar(grammar_name);
    // Tree-sitter counts source bytes in 32 bits, so a longer text is turned away before a parser
    // is created.
    if (!language || source.size() > 0xFFFFFFFFull) return std::nullopt;
    extraction::ParserPtr parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
    Parsed out;
    // The parameter is empty after this move, so the parse below has to read `out.source`.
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
