#pragma once
// Configuration JSON: manifests and tool settings become a bounded tree of key
// nodes with "extends", "$ref" and dependency edges; data-shaped JSON is skipped.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_json(const std::string& path);

// File names (after full case folding) that always count as configuration.
inline constexpr std::array<std::string_view, 22> CONFIG_JSON_NAMES{
    ".babelrc",      ".babelrc.json", ".eslintrc.json", ".prettierrc",  ".prettierrc.json",
    "angular.json",  "app.json",      "babel.config.json", "biome.json", "biome.jsonc",
    "bower.json",    "composer.json", "deno.json",      "deno.jsonc",   "jsconfig.json",
    "manifest.json", "nest-cli.json", "now.json",       "package.json", "renovate.json",
    "tsconfig.json", "vercel.json"};
inline constexpr std::array<std::string_view, 5> CONFIG_JSON_NAME_ENDINGS{
    ".eslintrc.json", ".prettierrc.json", ".babelrc.json", "tsconfig.json", "jsconfig.json"};
// Top-level keys that make any other file count.
inline constexpr std::array<std::string_view, 10> CONFIG_JSON_KEYS{
    "$schema", "$ref", "extends", "compilerOptions", "dependencies", "devDependencies", "peerDependencies",
    "optionalDependencies", "bundleDependencies", "bundledDependencies"};
inline constexpr std::array<std::string_view, 6> CONFIG_JSON_DEPENDENCY_KEYS{
    "dependencies", "devDependencies", "peerDependencies", "optionalDependencies", "bundleDependencies",
    "bundledDependencies"};

inline constexpr std::size_t CONFIG_JSON_MAX_BYTES = 1048576;
inline constexpr int CONFIG_JSON_MAX_DEPTH = 6;
inline constexpr int CONFIG_JSON_MAX_PAIRS = 500;

const Vocabulary& config_json_vocabulary();

}  // namespace kelvora::extractors
