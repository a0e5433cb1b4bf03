#pragma once
// What a JavaScript-family or Python file declares, imports, aliases, exports
// and uses, read from the syntax tree its extractor already has, for the
// cross-file symbol-fact pass. The facts are kept as the file wrote them
// (module specifiers and module names unresolved): whether a target exists
// depends on other files, so the pass resolves them in each run, and the
// per-file record, and with it the cache entry, stays a function of the file.
//
// The facts travel in the per-file record under SYMBOL_FACTS_KEY, so they are
// stored with the cache entry and carried by worker messages like any other
// key. The value is an object of lists of small arrays:
//   JavaScript family, "js":
//     "declarations"  [name, line]
//     "imports"       [line, specifier, [name, local, ...], default local or null]
//     "aliases"       [alias, target, line]
//     "exports"       [line, type_only, specifier or null, namespace name or null, star,
//                      [name, exposed, ...] or null, [declared name, ...], default name or null]
//     "calls"         [function id, callee, line]
//     "members"       [source id, name, relation, context, line]
//   Python, "py":
//     "from_imports"  [line, module, level, [imported, local, ...]]
//     "calls"         [function id, callee, line]
#include <tree_sitter/api.h>

#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

inline constexpr const char* SYMBOL_FACTS_KEY = "symbol_facts";

// The inputs whose facts the pass reads: the ten JavaScript-family suffixes, and ".py".
bool is_js_fact_input(const std::string& path);
bool is_python_fact_input(const std::string& path);

// The facts of one parsed file; `source` is the text the tree was parsed from.
Json scan_js_symbol_facts(const std::string& path, TSNode root, std::string_view source);
Json scan_python_symbol_facts(const std::string& path, TSNode root, std::string_view source);

// The facts of a file read and parsed here, as the pass's fallback for a record
// that carries none; null when the file cannot be read or parsed. JavaScript
// family: a Vue component's script, in the grammar its declared language picks.
Json read_js_symbol_facts(const std::string& path);
Json read_python_symbol_facts(const std::string& path);

// Adds the facts of a parsed file to its record. A failure adds nothing, and
// the pass reads the file itself.
void add_symbol_facts(const std::string& path, TSNode root, std::string_view source, FileRecord& record);

// The grammar a JavaScript-family file is parsed with ("tsx", "typescript" or
// "javascript"); a Vue component's declared script language decides for ".vue".
std::string js_fact_grammar(const std::string& path, const std::string& vue_lang);

}  // namespace kelvora::extraction
