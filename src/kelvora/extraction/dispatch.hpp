#pragma once
// Which extractor reads a file: by file name, by suffix (as written, then
// lower-cased), by content markers for ".h" and ".m", and by the interpreter of
// a suffix-less script's first line. The tables name every extractor of the
// system; one that is not part of this build yet answers as "no extractor".
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

// The extractor of one file; an empty function when it has none. The choice is
// made afresh on every call.
Extractor get_extractor(const std::string& path);

namespace detail {

struct DispatchEntry {
  std::string_view key;        // suffix, or interpreter name
  std::string_view extractor;  // extractor name
};

// Suffix to extractor, compared as written first (".F" and ".f" differ), then lower-cased.
inline constexpr std::array<DispatchEntry, 103> DISPATCH = {{
    {".py", "extract_python"},
    {".js", "extract_js"},
    {".jsx", "extract_js"},
    {".mjs", "extract_js"},
    {".cjs", "extract_js"},
    {".ts", "extract_js"},
    {".tsx", "extract_js"},
    {".mts", "extract_js"},
    {".cts", "extract_js"},
    {".vue", "extract_vue"},
    {".svelte", "extract_svelte"},
    {".astro", "extract_astro"},
    {".java", "extract_java"},
    {".groovy", "extract_groovy"},
    {".gradle", "extract_groovy"},
    {".c", "extract_c"},
    {".h", "extract_c"},
    {".cpp", "extract_cpp"},
    {".cc", "extract_cpp"},
    {".cxx", "extract_cpp"},
    {".hpp", "extract_cpp"},
    {".cu", "extract_cpp"},
    {".cuh", "extract_cpp"},
    {".metal", "extract_cpp"},
    {".rb", "extract_ruby"},
    {".rake", "extract_ruby"},
    {".cs", "extract_csharp"},
    {".kt", "extract_kotlin"},
    {".kts", "extract_kotlin"},
    {".scala", "extract_scala"},
    {".php", "extract_php"},
    {".swift", "extract_swift"},
    {".lua", "extract_lua"},
    {".luau", "extract_lua"},
    {".toc", "extract_lua"},
    {".go", "extract_go"},
    {".rs", "extract_rust"},
    {".zig", "extract_zig"},
    {".ps1", "extract_powershell"},
    {".psm1", "extract_powershell"},
    {".psd1", "extract_powershell_manifest"},
    {".ex", "extract_elixir"},
    {".exs", "extract_elixir"},
    {".m", "extract_objc"},
    {".mm", "extract_objc"},
    {".jl", "extract_julia"},
    {".f", "extract_fortran"},
    {".F", "extract_fortran"},
    {".f90", "extract_fortran"},
    {".F90", "extract_fortran"},
    {".f95", "extract_fortran"},
    {".F95", "extract_fortran"},
    {".f03", "extract_fortran"},
    {".F03", "extract_fortran"},
    {".f08", "extract_fortran"},
    {".F08", "extract_fortran"},
    {".dart", "extract_dart"},
    {".ml", "extract_ocaml"},
    {".mli", "extract_ocaml"},
    {".lisp", "extract_commonlisp"},
    {".cl", "extract_commonlisp"},
    {".lsp", "extract_commonlisp"},
    {".asd", "extract_commonlisp"},
    {".v", "extract_verilog"},
    {".sv", "extract_verilog"},
    {".svh", "extract_verilog"},
    {".sql", "extract_sql"},
    {".md", "extract_markdown"},
    {".mdx", "extract_markdown"},
    {".qmd", "extract_markdown"},
    {".skill", "extract_markdown"},
    {".pas", "extract_pascal"},
    {".pp", "extract_pascal"},
    {".dpr", "extract_pascal"},
    {".dpk", "extract_pascal"},
    {".lpr", "extract_pascal"},
    {".inc", "extract_pascal"},
    {".dfm", "extract_delphi_form"},
    {".lfm", "extract_lazarus_form"},
    {".lpk", "extract_lazarus_package"},
    {".sh", "extract_bash"},
    {".bash", "extract_bash"},
    {".json", "extract_json"},
    {".tf", "extract_terraform"},
    {".tfvars", "extract_terraform"},
    {".hcl", "extract_terraform"},
    {".dm", "extract_dm"},
    {".dme", "extract_dm"},
    {".dmi", "extract_dmi"},
    {".dmm", "extract_dmm"},
    {".dmf", "extract_dmf"},
    {".sln", "extract_sln"},
    {".slnx", "extract_slnx"},
    {".csproj", "extract_csproj"},
    {".fsproj", "extract_csproj"},
    {".vbproj", "extract_csproj"},
    {".xaml", "extract_xaml"},
    {".razor", "extract_razor"},
    {".cshtml", "extract_razor"},
    {".robot", "extract_robot"},
    {".resource", "extract_robot"},
    {".cls", "extract_apex"},
    {".trigger", "extract_apex"},
}};

// Interpreter named by the first line of a suffix-less file, compared exactly.
inline constexpr std::array<DispatchEntry, 14> SHEBANG_DISPATCH = {{
    {"python", "extract_python"},
    {"python2", "extract_python"},
    {"python3", "extract_python"},
    {"bash", "extract_bash"},
    {"sh", "extract_bash"},
    {"dash", "extract_bash"},
    {"zsh", "extract_bash"},
    {"ksh", "extract_bash"},
    {"node", "extract_js"},
    {"nodejs", "extract_js"},
    {"ruby", "extract_ruby"},
    {"lua", "extract_lua"},
    {"php", "extract_php"},
    {"julia", "extract_julia"},
}};

// Extractors chosen by file name before any suffix.
inline constexpr std::string_view BLADE_EXTRACTOR = "extract_blade";
inline constexpr std::string_view MCP_CONFIG_EXTRACTOR = "extract_mcp_config";
inline constexpr std::string_view PACKAGE_MANIFEST_EXTRACTOR = "extract_package_manifest";

// A marker counts anywhere in the first MARKER_SNIFF_BYTES bytes of the file.
inline constexpr std::size_t MARKER_SNIFF_BYTES = 262144;
inline constexpr std::array<std::string_view, 5> OBJC_HEADER_MARKERS = {"@interface", "@protocol", "@implementation",
                                                                        "@import", "#import"};
inline constexpr std::array<std::string_view, 7> CPP_HEADER_MARKERS = {"class ",  "namespace ", "template", "::",
                                                                       "public:", "private:",   "protected:"};

// Lower-cased suffix to the optional component group that supplies its grammar or reader.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> EXTRA_FOR_EXTENSION = {{
    {".sql", "sql"},
    {".tf", "terraform"},
    {".tfvars", "terraform"},
    {".hcl", "terraform"},
    {".dm", "dm"},
    {".dme", "dm"},
    {".ml", "ocaml"},
    {".mli", "ocaml"},
    {".lisp", "commonlisp"},
    {".cl", "commonlisp"},
    {".lsp", "commonlisp"},
    {".asd", "commonlisp"},
    {".robot", "robot"},
    {".resource", "robot"},
}};
inline constexpr std::string_view DEP_MISSING_MARKER = "not installed";
inline constexpr std::string_view DEP_LOAD_FAILED_MARKER = "failed to load";

// Never served from or stored in the per-file cache; compared as written.
inline constexpr std::array<std::string_view, 10> JS_CACHE_BYPASS_SUFFIXES = {
    ".cjs", ".cts", ".js", ".jsx", ".mjs", ".mts", ".svelte", ".ts", ".tsx", ".vue"};

// The extractor name of a `DISPATCH` suffix: exact match first, then the lower-cased form.
// `normalized` receives the key that matched.
std::optional<std::string_view> dispatch_lookup(const std::string& suffix, std::string* normalized = nullptr);
// The extractor name of an interpreter, or none.
std::optional<std::string_view> shebang_lookup(std::string_view interpreter);
// Whether the suffix, as written or lower-cased, is a key of `DISPATCH`.
bool is_dispatch_suffix(const std::string& suffix);

// Objective-C or C++ markers in the first bytes; an unreadable file has none.
bool is_objc_header(const std::string& path);
bool is_cpp_header(const std::string& path);
bool is_objc_source(const std::string& path);

// The name of the extractor the dispatch rules choose for a file, whether or not
// this build has that extractor yet.
std::optional<std::string_view> extractor_name_for(const std::string& path);
// The function of an extractor name; empty when this build does not have it.
Extractor extractor_function(std::string_view name);

// Whether the path's last suffix, as written, is a cache-bypass suffix.
bool is_cache_bypass_path(const std::string& path);
// The optional component group of a lower-cased suffix.
std::optional<std::string_view> extra_for_extension(std::string_view lower_suffix);

// Tests: serve `name` with `fn` (an empty function makes it absent) until cleared.
void set_extractor_override_for_tests(const std::string& name, Extractor fn);
void clear_extractor_overrides_for_tests();

}  // namespace detail

}  // namespace kelvora::extraction
