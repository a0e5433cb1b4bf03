#pragma once
// The shared direct-call pass: binds plain raw calls across the files of a run
// by the callee's name, narrowed by language family, Go import path and import
// evidence, with the shared tie-break for what remains.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

namespace detail {

// Lower-cased last suffix -> language family (16 families over 57 suffixes).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 57> LANG_FAMILY_BY_EXT{{
    {".js", "jsts"},       {".jsx", "jsts"},     {".mjs", "jsts"},    {".cjs", "jsts"},
    {".ts", "jsts"},       {".tsx", "jsts"},     {".mts", "jsts"},    {".cts", "jsts"},
    {".vue", "jsts"},      {".svelte", "jsts"},  {".astro", "jsts"},  {".java", "jvm"},
    {".kt", "jvm"},        {".kts", "jvm"},      {".scala", "jvm"},   {".groovy", "jvm"},
    {".gradle", "jvm"},    {".c", "native"},     {".h", "native"},    {".cpp", "native"},
    {".cc", "native"},     {".cxx", "native"},   {".hpp", "native"},  {".cu", "native"},
    {".cuh", "native"},    {".metal", "native"}, {".m", "native"},    {".mm", "native"},
    {".swift", "native"},  {".py", "python"},    {".go", "go"},       {".rs", "rust"},
    {".rb", "ruby"},       {".rake", "ruby"},    {".php", "php"},     {".phtml", "php"},
    {".php3", "php"},      {".php4", "php"},     {".php5", "php"},    {".php7", "php"},
    {".phps", "php"},      {".cs", "dotnet"},    {".razor", "dotnet"}, {".cshtml", "dotnet"},
    {".xaml", "dotnet"},   {".lua", "lua"},      {".luau", "lua"},    {".zig", "zig"},
    {".ex", "elixir"},     {".exs", "elixir"},   {".jl", "julia"},    {".dart", "dart"},
    {".sh", "shell"},      {".bash", "shell"},   {".ps1", "powershell"}, {".psm1", "powershell"},
    {".psd1", "powershell"},
}};

// Suffixes of languages whose names compare without case.
inline constexpr std::array<std::string_view, 11> CASE_INSENSITIVE_EXTS{
    ".nim", ".nimble", ".nims", ".php", ".php3", ".php4", ".php5", ".php7", ".phps", ".phtml", ".sql",
};

// Per family, the built-in exception and error base classes: a class that
// extends its own language's Exception never extends a same-named class of
// another language. The _CI twin holds the same names lower-cased.
struct BuiltinBaseClasses {
  std::string_view family;
  std::vector<std::string_view> names;
};
const std::vector<BuiltinBaseClasses>& language_builtin_base_classes();
const std::vector<BuiltinBaseClasses>& language_builtin_base_classes_ci();
// Whether `name` is a built-in base class of `family` (lower-cased compare when `folded`).
bool is_language_builtin_base_class(std::string_view family, std::string_view name, bool folded);

}  // namespace detail

// The family of a source file by its lower-cased last suffix; absent for an
// empty path or a suffix outside the table.
std::optional<std::string> lang_family(const std::string& source_file);
bool lang_is_case_insensitive(const std::string& source_file);

// Appends `calls` and `indirect_call` edges for the run's plain raw calls; runs
// the Kotlin import-target resolver first so its re-targeted imports count as
// evidence.
void resolve_direct_calls(ExtractionRun& run);

}  // namespace kelvora::extraction
