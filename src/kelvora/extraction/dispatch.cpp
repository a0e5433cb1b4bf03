/*
 * Picks the extractor for a path in two steps: the path, and where needed the file's content, is
 * turned into an extractor name, and the name into a function. Names decided by the file name win
 * over the suffix tables, and a file without a suffix is decided by its interpreter. The two steps
 * share only the name string, so a file can have a name and still get no function. The second step
 * asks a process-wide override map before the built-in table, which lets tests replace or hide an
 * extractor without touching the name rules.
 */
#include "kelvora/extraction/dispatch.hpp"

#include <fstream>
#include <map>
#include <vector>

#include "kelvora/extraction/js_family.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/bash.hpp"
#include "kelvora/extractors/apex.hpp"
#include "kelvora/extractors/blade.hpp"
#include "kelvora/extractors/commonlisp.hpp"
#include "kelvora/extractors/config_json.hpp"
#include "kelvora/extractors/cpp.hpp"
#include "kelvora/extractors/dart.hpp"
#include "kelvora/extractors/dm.hpp"
#include "kelvora/extractors/elixir.hpp"
#include "kelvora/extractors/fortran.hpp"
#include "kelvora/extractors/go.hpp"
#include "kelvora/extractors/groovy.hpp"
#include "kelvora/extractors/julia.hpp"
#include "kelvora/extractors/markdown.hpp"
#include "kelvora/extractors/mcp_config.hpp"
#include "kelvora/extractors/objc.hpp"
#include "kelvora/extractors/ocaml.hpp"
#include "kelvora/extractors/powershell.hpp"
#include "kelvora/extractors/robot.hpp"
#include "kelvora/extractors/package_manifest.hpp"
#include "kelvora/extractors/pascal.hpp"
#include "kelvora/extractors/pascal_forms.hpp"
#include "kelvora/extractors/project_files.hpp"
#include "kelvora/extractors/razor.hpp"
#include "kelvora/extractors/rust.hpp"
#include "kelvora/extractors/sql.hpp"
#include "kelvora/extractors/terraform.hpp"
#include "kelvora/extractors/verilog.hpp"
#include "kelvora/extractors/xaml.hpp"
#include "kelvora/extractors/zig.hpp"
#include "kelvora/foundation/classify.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace detail {

namespace {

using ExtractorFn = FileRecord (*)(const std::string& path);

// Joined to the dispatch tables by `name` alone, so the spelling must match theirs exactly; a
// mismatch compiles and simply yields no extractor.
struct ImplementedExtractor {
  std::string_view name;
  ExtractorFn fn;
  std::string_view language_key = {};  // the dedicated extractors' language key
};

// The extractors this build has. A name of the dispatch tables that is missing
// here is dispatched as "no extractor" until its module lands.
const std::vector<ImplementedExtractor>& implemented_extractors() {
  // Built on the first call and constant afterwards, so the returned reference stays valid between
  // calls.
  static const std::vector<ImplementedExtractor> table = {
      {"extract_python", extract_python}, {"extract_java", extract_java},     {"extract_c", extract_c},
      {"extract_ruby", extract_ruby},     {"extract_csharp", extract_csharp}, {"extract_kotlin", extract_kotlin},
      {"extract_scala", extract_scala},   {"extract_php", extract_php},       {"extract_lua", extract_lua},
      {"extract_swift", extract_swift},
      {"extract_js", extract_js}, {"extract_vue", extract_vue}, {"extract_svelte", extract_svelte},
      {"extract_astro", extract_astro},
      {"extract_cpp", extractors::extract_cpp},
      {"extract_groovy", extractors::extract_groovy},
      {"extract_go", extractors::extract_go, "go"},
      {"extract_rust", extractors::extract_rust, "rust"},
      {"extract_objc", extractors::extract_objc, "objc"},
      {"extract_zig", extractors::extract_zig, "zig"},
      {"extract_elixir", extractors::extract_elixir, "elixir"},
      {"extract_julia", extractors::extract_julia, "julia"},
      {"extract_ocaml", extractors::extract_ocaml, "ocaml"},
      {"extract_fortran", extractors::extract_fortran, "fortran"},
      {"extract_bash", extractors::extract_bash, "bash"},
      {"extract_powershell", extractors::extract_powershell, "powershell"},
      {"extract_powershell_manifest", extractors::extract_powershell_manifest, "powershell_manifest"},
      {"extract_sql", extractors::extract_sql, "sql"},
      {"extract_terraform", extractors::extract_terraform, "terraform"},
      {"extract_commonlisp", extractors::extract_commonlisp, "commonlisp"},
      {"extract_verilog", extractors::extract_verilog, "verilog"},
      {"extract_json", extractors::extract_json, "json"},
      {"extract_package_manifest", extractors::extract_package_manifest},
      {"extract_mcp_config", extractors::extract_mcp_config},
      {"extract_apex", extractors::extract_apex, "apex"},
      {"extract_blade", extractors::extract_blade, "blade"},
      {"extract_markdown", extractors::extract_markdown, "markdown"},
      {"extract_dart", extractors::extract_dart, "dart"},
      {"extract_robot", extractors::extract_robot},
      {"extract_pascal", extractors::extract_pascal},
      {"extract_lazarus_form", extractors::extract_lazarus_form},
      {"extract_delphi_form", extractors::extract_delphi_form},
      {"extract_lazarus_package", extractors::extract_lazarus_package},
      {"extract_sln", extractors::extract_sln},
      {"extract_slnx", extractors::extract_slnx},
      {"extract_csproj", extractors::extract_csproj},
      {"extract_xaml", extractors::extract_xaml},
      {"extract_razor", extractors::extract_razor},
      {"extract_dm", extractors::extract_dm},
      {"extract_dmi", extractors::extract_dmi},
      {"extract_dmm", extractors::extract_dmm},
      {"extract_dmf", extractors::extract_dmf},
  };
  return table;
}

// Ordered with `std::less<>` so that a `string_view` can be looked up without building a string.
// No lock guards the map, so setting or clearing entries must not overlap with lookups on another
// thread.
std::map<std::string, Extractor, std::less<>>& overrides() {
  static std::map<std::string, Extractor, std::less<>> map;
  return map;
}

// The first bytes of a file; empty when it cannot be read.
std::string read_head(const std::string& path, std::size_t limit) {
  // Binary mode keeps the bytes as stored, so the limit counts bytes of the file itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string buf(limit, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit ends the read early; cutting to `gcount()` drops the unused zero
  // bytes. A 100-byte file gives a 100-byte string, and an empty file looks the same as an
  // unreadable one.
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

// Plain substring search with no parsing, so a marker inside a comment or string literal counts
// too. One that starts within the limit but ends beyond it is not found.
template <std::size_t N>
bool has_marker(const std::string& path, const std::array<std::string_view, N>& markers) {
  const std::string head = read_head(path, MARKER_SNIFF_BYTES);
  if (head.empty()) return false;
  for (std::string_view m : markers)
    if (head.find(m) != std::string::npos) return true;
  return false;
}

// Exact, case-sensitive scan in table order. The result points into a constant table, so callers
// may keep it.
template <std::size_t N>
std::optional<std::string_view> find_entry(const std::array<DispatchEntry, N>& table, std::string_view key) {
  for (const auto& e : table)
    if (e.key == key) return e.extractor;
  return std::nullopt;
}

}  // namespace

// The written form goes first because the table has keys that differ only in case. ".F90" matches
// at once and is reported as ".F90", while ".PY" misses, is lowered and is reported as ".py".
// `normalized` is left untouched when nothing matches.
std::optional<std::string_view> dispatch_lookup(const std::string& suffix, std::string* normalized) {
  if (suffix.empty()) return std::nullopt;
  if (auto hit = find_entry(DISPATCH, suffix)) {
    if (normalized) *normalized = suffix;
    return hit;
  }
  const std::string lower = foundation::detail::lower_name(suffix);
  if (auto hit = find_entry(DISPATCH, lower)) {
    if (normalized) *normalized = lower;
    return hit;
  }
  return std::nullopt;
}

// No version trimming happens here: "python3" is a key, but "python3.11" would give none.
std::optional<std::string_view> shebang_lookup(std::string_view interpreter) {
  return find_entry(SHEBANG_DISPATCH, interpreter);
}

bool is_dispatch_suffix(const std::string& suffix) { return dispatch_lookup(suffix).has_value(); }

bool is_objc_header(const std::string& path) { return has_marker(path, OBJC_HEADER_MARKERS); }
bool is_cpp_header(const std::string& path) { return has_marker(path, CPP_HEADER_MARKERS); }
// Sources and headers share one marker list, so a change to it affects both ".h" and ".m" files.
bool is_objc_source(const std::string& path) { return is_objc_header(path); }

std::optional<std::string_view> extractor_name_for(const std::string& path) {
  const std::string name = support::path_name(path);
  const std::string lower_name = foundation::detail::lower_name(name);
  // Must precede the suffix lookup: the last suffix of "page.blade.php" is ".php", which would
  // select the PHP extractor.
  if (support::ends_with(lower_name, ".blade.php")) return BLADE_EXTRACTOR;
  if (extractors::is_mcp_config_name(name)) return MCP_CONFIG_EXTRACTOR;
  if (foundation::detail::is_package_manifest_name(lower_name)) return PACKAGE_MANIFEST_EXTRACTOR;

  const std::string written = support::path_suffix(path);
  if (written.empty()) {
    // Scripts without a suffix go by their interpreter alone.
    const auto interpreter = foundation::detail::shebang_interpreter(path);
    if (!interpreter) return std::nullopt;
    return shebang_lookup(*interpreter);
  }
  std::string suffix;
  const auto entry = dispatch_lookup(written, &suffix);
  if (!entry) return std::nullopt;
  // Tests the key that matched, not the written suffix, so "A.H" gets the same content check as
  // "a.h".
  if (suffix == ".h") {
    // Objective-C is asked first, so a header with both "@interface" and "::" goes to it. With
    // neither kind of marker, or when unreadable, the header keeps the table's answer,
    // `extract_c`.
    if (is_objc_header(path)) return std::string_view("extract_objc");
    if (is_cpp_header(path)) return std::string_view("extract_cpp");
  } else if (suffix == ".m") {
    // Without a marker a ".m" file is MATLAB or Octave.
    if (!is_objc_source(path)) return std::nullopt;
  }
  return entry;
}

// An override that is found ends the search even when its function is empty; that is how a test
// makes a built-in extractor absent.
Extractor extractor_function(std::string_view name) {
  const auto& ov = overrides();
  if (auto it = ov.find(name); it != ov.end()) return it->second;
  for (const auto& e : implemented_extractors())
    if (e.name == name) return Extractor(e.fn);
  return Extractor();
}

// The listed suffixes must match in their exact spelling, whereas ".xaml" matches in any letter
// case.
bool is_cache_bypass_path(const std::string& path) {
  const std::string suffix = support::path_suffix(path);
  for (std::string_view s : JS_CACHE_BYPASS_SUFFIXES)
    if (s == suffix) return true;
  // A view's record copies its code-behind and view model, which an entry keyed
  // by the view's own text would never see change.
  return support::ascii_lower(suffix) == ".xaml";
}

// The caller must lower the suffix first: ".sql" gives "sql", but ".SQL" gives none.
std::optional<std::string_view> extra_for_extension(std::string_view lower_suffix) {
  for (const auto& [suffix, group] : EXTRA_FOR_EXTENSION)
    if (suffix == lower_suffix) return group;
  return std::nullopt;
}

// A second call for the same name replaces the first. The map outlives a single test, so each test
// that sets an override has to clear it.
void set_extractor_override_for_tests(const std::string& name, Extractor fn) { overrides()[name] = std::move(fn); }

void clear_extractor_overrides_for_tests() { overrides().clear(); }

}  // namespace detail

// Test the result before calling it: it is empty both when no rule matches the path and when the
// chosen name has no function. Nothing is remembered between calls, so edited markers or changed
// overrides take effect on the next one.
Extractor get_extractor(const std::string& path) {
  const auto name = detail::extractor_name_for(path);
  if (!name) return Extractor();
  return detail::extractor_function(*name);
}

}  // namespace kelvora::extraction
