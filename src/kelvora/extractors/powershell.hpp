#pragma once
// The PowerShell extractors: scripts and script modules into functions,
// classes, enums, methods, their types, imports and calls; module manifests
// into the modules they name.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_powershell(const std::string& path);
FileRecord extract_powershell_manifest(const std::string& path);

const Vocabulary& powershell_vocabulary();

// Command words that are never calls (compared in lower case).
inline constexpr std::array<std::string_view, 22> PS_SKIP{
    "do",    "if",    "end",   "for",    "try",    "else",   "exit",    "begin",   "break",    "catch",        "param",
    "throw", "using", "while", "elseif", "return", "switch", "finally", "foreach", "process", "continue", "import-module",
};
// The manifest keys read, in exact case.
inline constexpr std::array<std::string_view, 3> PSD1_IMPORT_KEYS{"RootModule", "NestedModules", "RequiredModules"};

// The bare module name of a manifest string: last "/" segment (backslashes
// count), its final extension removed, trimmed.
std::string psd1_module_name(const std::string& raw);

}  // namespace kelvora::extractors
