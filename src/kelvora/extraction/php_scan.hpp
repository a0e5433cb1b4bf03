#pragma once
// What the PHP type-reference pass reads from a PHP file: its namespaces, its
// class-name `use` clauses and the supertype names its classes write. The
// extractor reads them from the tree it already holds, so the pass parses the
// file again only for a record that carries none.
//
// The facts travel in the per-file record under PHP_FACTS_KEY, so they are
// stored with the cache entry; they never reach the extraction result. The
// value is plain text:
//   "namespaces"  the distinct namespace names the file defines, sorted
//   "uses"        [key, qualified name] per class import in clause order, the
//                 key lower-cased (the alias, else the last segment); a key
//                 already taken is not repeated
//   "raw"         [relation, base-name key, name as written, voided] sorted by
//                 relation and key; "inherits", "implements" or "mixes_in", and
//                 voided when one class of the file writes the name another way
#include <tree_sitter/api.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

inline constexpr const char* PHP_FACTS_KEY = "php_facts";

struct PhpRawName {
  std::string text;
  bool voided = false;
};

struct PhpFileFacts {
  std::vector<std::string> namespaces;
  std::vector<std::pair<std::string, std::string>> uses;  // key, qualified name
  std::map<std::pair<std::string, std::string>, PhpRawName> raw;  // (relation, key)
};

// A name without its leading backslashes; a name's key: trimmed and lower-cased.
std::string php_strip_leading_backslashes(const std::string& text);
std::string php_name_key(const std::string& text);

// The grammar PHP facts are read with: "php", else "php_only".
const char* php_fact_grammar();

// The facts of a tree of that grammar; `source` is the text it was parsed from.
PhpFileFacts scan_php_facts(TSNode root, std::string_view source);

Json php_facts_to_json(const PhpFileFacts& facts);
// Nothing when the record has no facts or they are not of this form.
std::optional<PhpFileFacts> php_facts_in(const FileRecord& record);

// Adds the facts of a parsed file to its record, for a tree of the fact grammar only.
void add_php_facts(TSNode root, std::string_view source, FileRecord& record);

}  // namespace kelvora::extraction
