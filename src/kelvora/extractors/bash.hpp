#pragma once
// The Bash extractor: one shell script into its entry node, functions,
// top-level declared variables, sourced files and invoked scripts, the calls
// among its own functions and a raw call per other command, with the
// `bash_sources` table for the shell source pass.
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_bash(const std::string& path);

const Vocabulary& bash_vocabulary();

// The literal remainder of a variable-built path: the leading run of
// expansions (each optionally followed by one "/") and any leading "/"
// removed; none when nothing is left, a "$" remains, or a ".." segment is
// present and not allowed.
std::optional<std::string> bash_source_suffix(std::string_view raw, bool allow_dotdot = false);
// True when the target is the ceiling or lies beneath it, both normalised lexically.
bool within_tree(std::string_view ceiling, std::string_view target);
// The directory an assignment's value names, or none when it is built from
// other variables or commands.
std::optional<std::string> bash_assignment_base(std::string_view value, const std::string& script_dir);

}  // namespace kelvora::extractors
