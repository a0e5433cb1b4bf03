#pragma once
// What the Java type-reference and import passes read from a Java file: its
// package and its imports as written. The extractor reads them from the tree it
// already holds, so neither pass parses the file again, cold or warm; a pass
// reads the file itself only for a record that carries none.
//
// The facts travel in the per-file record under JAVA_FACTS_KEY, so they are
// stored with the cache entry; they never reach the extraction result. The
// value is plain text and lines:
//   "package"       the first package declaration among the file's top-level items, or ""
//   "last_package"  the last package declaration anywhere in the tree, or ""
//   "imports"       [name, line] per import declaration in tree order; the name
//                   as written after "import", "static " dropped, without ";"
#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

inline constexpr const char* JAVA_FACTS_KEY = "java_facts";

struct JavaFileFacts {
  std::string package;
  std::string last_package;
  std::vector<std::pair<std::string, int>> imports;  // name, line
};

// The facts of a tree of the "java" grammar; `source` is the text it was parsed from.
JavaFileFacts scan_java_facts(TSNode root, std::string_view source);

Json java_facts_to_json(const JavaFileFacts& facts);
// Nothing when the record has no facts or they are not of this form.
std::optional<JavaFileFacts> java_facts_in(const FileRecord& record);

// Adds the facts of a parsed file to its record, for a tree of the "java"
// grammar only: another grammar's tree would not give what the passes read.
void add_java_facts(TSNode root, std::string_view source, FileRecord& record);

}  // namespace kelvora::extraction
