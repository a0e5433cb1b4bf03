#pragma once
// The Verilog extractor: one Verilog or SystemVerilog file into its modules,
// functions, tasks, package imports and instantiations (from the syntax
// tree), and its SystemVerilog classes with their bases, field types and
// methods (from a scan of the text, which the grammar leaves alone).
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_verilog(const std::string& path);

const Vocabulary& verilog_vocabulary();

inline constexpr std::string_view VERILOG_MISSING_TEXT = "tree_sitter_verilog not installed";

// Built-in type words: never referenced.
inline constexpr std::array<std::string_view, 20> SV_BUILTIN_TYPES{
    "bit",   "int",    "reg",     "byte",    "real",    "time",    "type",     "void",      "wire",    "event",
    "logic", "string", "chandle", "integer", "longint", "mailbox", "process", "shortint", "semaphore", "shortreal"};
// Keywords that can stand where a type is expected.
inline constexpr std::array<std::string_view, 15> SV_NON_TYPE_WORDS{
    "if",    "end",   "for",   "case",   "else",    "task",     "begin",       "class",
    "while", "return", "endtask", "foreach", "endclass", "function", "endfunction"};

// The text pass: classes found in `text` (the file decoded with replacement
// characters) are appended to the builder, which already holds the syntax-tree
// pass's nodes and edges.
void augment_systemverilog_semantics(const std::string& text, const std::string& stem, const std::string& file_id,
                                     RecordBuilder& record);

namespace detail {
// Block and line comments removed; a block comment leaves its line breaks.
std::string sv_strip_comments(const std::string& text);
// Pieces between commas outside parentheses, trimmed, empty ones dropped.
std::vector<std::string> sv_split_type_list(std::string_view text);
// (name, role) pairs of a type text; role "type", or "generic_arg" for a
// type argument (and for every pair when `generic`).
TypeRefs sv_collect_type_refs(std::string_view type_text, bool generic, const std::set<std::string>& skip);
}  // namespace detail

}  // namespace kelvora::extractors
