#pragma once
// JavaScript and TypeScript import specifiers turned into the source files they
// name: relative paths, tsconfig/jsconfig path aliases and base URLs, package
// "imports" maps, workspace packages with their "exports", and the "@/"
// project anchor. Reads only tsconfig.json, jsconfig.json, package.json and
// pnpm-workspace.yaml, never runs package code, and otherwise only tests paths.
// What it reads is cached for one extraction run (the run empties the caches).
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::extraction::detail {

inline constexpr std::array<std::string_view, 9> JS_RESOLVE_EXTS = {".ts",  ".tsx", ".mts", ".cts", ".svelte",
                                                                    ".js",  ".jsx", ".mjs", ".cjs"};
inline constexpr std::array<std::string_view, 6> JS_INDEX_FILES = {"index.ts",  "index.tsx", "index.svelte",
                                                                   "index.js",  "index.jsx", "index.mjs"};
inline constexpr std::array<std::string_view, 7> EXPORT_CONDITION_PRIORITY = {"source", "import",  "module", "svelte",
                                                                              "types",  "require", "default"};
inline constexpr std::array<std::string_view, 2> WORKSPACE_MANIFEST_NAMES = {"pnpm-workspace.yaml", "package.json"};

// Alias pattern as written -> its target patterns joined onto the declaring
// configuration's paths base, "*" kept; in the order patterns first entered.
using AliasMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
// (package folder, the "imports" object of its package.json)
using PackageImports = std::pair<std::string, Json>;
// Package name -> package folder, in the order names were first found.
using WorkspacePackages = std::vector<std::pair<std::string, std::string>>;
// Smaller wins; pairs compare element by element.
using AliasSpecificity = std::pair<int, int>;

struct JsImportTarget {
  std::string target_id;
  std::optional<std::string> file;  // the resolved path, existing or not
};

// The target of one import: (id of the resolved path, path), or (id of
// ("ref", specifier), none) for a specifier that resolves nowhere; none for an
// empty specifier or one whose last "/" segment is empty.
std::optional<JsImportTarget> resolve_js_import_target(const std::string& specifier, const std::string& path);
// Without a start folder: the probe of the specifier as a path.
std::optional<std::string> resolve_js_module_path(const std::string& specifier,
                                                  const std::optional<std::string>& start_dir);
// The probe: the candidate itself, its .ts/.tsx twin, with each suffix added,
// or its index file; else the normalised candidate (which does not exist).
std::string resolve_js_import_path(const std::string& candidate);

// (configuration file, its folder) nearest at or above the start folder.
std::optional<std::pair<std::string, std::string>> find_js_config(const std::string& start_dir);
AliasMap load_tsconfig_aliases(const std::string& start_dir);
std::optional<std::string> load_tsconfig_base_url(const std::string& start_dir);
std::optional<std::string> resolve_tsconfig_alias(const std::string& specifier, const AliasMap& aliases,
                                                  const std::optional<std::string>& base_url);
std::optional<std::tuple<AliasSpecificity, std::string, bool>> match_tsconfig_alias(const std::string& specifier,
                                                                                     const std::string& pattern);
AliasMap read_tsconfig_aliases(const std::string& config_path, const std::string& config_dir,
                               std::set<std::string>& visited);
// An object, or none for a file that cannot be read, parsed or is no object.
std::optional<Json> read_json_config(const std::string& path);
// Comments out, strings kept, then every "," before "}" or "]" removed
// anywhere (inside strings too: only used on text that failed strict JSON).
std::string strip_jsonc(std::string_view text);

std::optional<std::string> find_workspace_root(const std::string& start_dir);
std::vector<std::string> workspace_globs(const std::string& root);
std::vector<std::string> pnpm_workspace_globs(const std::string& file);
WorkspacePackages load_workspace_packages(const std::string& start_dir);
std::optional<std::string> resolve_export_target(const Json& value);
bool contained_in_package(const std::string& path, const std::string& package_dir);
std::vector<std::string> package_entry_candidates(const std::string& package_dir, const std::string& subpath);
std::optional<std::string> resolve_workspace_import(const std::string& specifier, const std::string& start_dir);

std::string find_js_project_anchor(const std::string& start_dir);

std::optional<PackageImports> load_package_imports(const std::string& start_dir);
std::optional<std::tuple<long long, std::string, bool>> match_subpath_import(const std::string& specifier,
                                                                             const std::string& pattern);
std::optional<std::string> resolve_package_import(const std::string& specifier, const std::string& start_dir);

// A specifier the dynamic-import rescue found in the text: relative and
// aliased specifiers probed, "@/" through the project anchor, anything else
// the id of its last "/" segment (package imports and workspaces are not
// consulted). `stub_source` is what a stub node for it records as its file.
struct RescuedSpecifier {
  std::string target_id;
  std::string stub_source;
  std::optional<std::string> file;  // only an existing file
};
std::optional<RescuedSpecifier> resolve_rescued_specifier(const std::string& path, const std::string& specifier,
                                                          const AliasMap& aliases,
                                                          const std::optional<std::string>& base_url);

// Paths under `root` that a workspace glob ("*", "?", "[...]", "**") matches,
// each folder's entries in name order.
std::vector<std::string> glob_under(const std::string& root, const std::string& pattern);

// Empties the four per-run caches (aliases, base URLs, package imports, workspaces).
void reset_js_resolution_caches();

}  // namespace kelvora::extraction::detail
