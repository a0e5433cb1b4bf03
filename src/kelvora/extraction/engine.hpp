#pragma once
// The generic syntax-tree walker: one extractor for every grammar that has a
// LanguageConfig. It parses a file, runs the structure pass (definitions and
// their containment, inheritance and type-reference edges) and the call pass,
// and returns the per-file extraction record.
#include <tree_sitter/api.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

// How deeply walks may re-enter the structure pass (a branch that walks a
// subtree itself). The structure pass schedules its own subtrees on an
// explicit stack, so nesting in the file costs no recursion; the limit keeps
// re-entrant walks well inside an 8 MB stack, sanitizers included.
inline constexpr int WALK_RECURSION_LIMIT = 1000;

// A pass over the walker's record that still needs the syntax tree and the
// parsed bytes (the Python rationale): it runs before the tree is freed.
using TreePass = std::function<void(TSNode root, std::string_view source, FileRecord& record)>;

// The per-file record of one file. `source_override` is parsed instead of the
// file's content; ids and every source_file still come from `path`. `after`,
// when set, runs on the walker's record whenever the file was parsed.
FileRecord extract_generic(const std::string& path, const LanguageConfig& config,
                           const std::optional<std::string>& source_override = std::nullopt,
                           const TreePass& after = nullptr);

// "csharp_namespace:" + the first 16 hex digits of the SHA-1 of the dotted name.
std::string csharp_namespace_id(std::string_view dotted_name);

// The name of a C or C++ declarator: an identifier, field identifier,
// destructor or operator name or qualified name gives its text; pointer,
// reference, parenthesised and function declarators are unwrapped.
std::optional<std::string> get_cpp_func_name(TSNode node, std::string_view source);

// The child in the configuration's body field, else the first child of a body fallback type.
TSNode find_body(TSNode node, const LanguageConfig& config);

// 1-based line of the first error region, and whether some error region spans lines.
int first_parse_error_line(TSNode root);
bool has_multiline_error(TSNode root);

}  // namespace kelvora::extraction
