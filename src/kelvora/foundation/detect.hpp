#pragma once
// Detection: the walk of a workspace into the detection record, and the folder
// tests (noise, containment, regular files) that the file collector shares.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::foundation {

struct DetectOptions {
  std::optional<bool> follow_symlinks;   // absent: links to folders are not entered
  std::optional<bool> google_workspace;  // absent: the environment setting decides
  std::optional<std::vector<std::string>> extra_excludes;  // ignore lines anchored at the root
  std::optional<std::string> cache_root;  // output folder under this folder instead of the root
  bool gitignore = true;
};

Json detect(const std::string& root, const DetectOptions& options = {});

inline constexpr long long CORPUS_WARN_THRESHOLD = 50'000;
inline constexpr long long CORPUS_UPPER_THRESHOLD = 500'000;
inline constexpr long long FILE_COUNT_UPPER = 500;

// Whether the folder named `part` inside `parent` is noise; without a parent only
// the name rules answer.
bool is_noise_dir(const std::string& part, const std::optional<std::string>& parent = std::nullopt);
// A regular file, links followed; false when the status cannot be read.
bool is_regular_file(const std::string& path);
// Anything at `path`, links followed.
bool path_exists(const std::string& path);
// `path` with its links resolved lies at or below `root` with its links resolved;
// false on any failure to resolve (a link loop), a missing component being none.
bool resolves_under_root(const std::string& path, const std::string& root);
// Whether the folder has a direct child that is a link.
bool auto_follow_symlinks(const std::string& root);

namespace detail {

// Sorted by byte for binary search.
inline constexpr std::array<std::string_view, 10> SKIP_FILES = {
    ".kelvorainclude", "Cargo.lock",        "Gemfile.lock",   "composer.lock", "go.sum",
    "go.work.sum",     "package-lock.json", "pnpm-lock.yaml", "poetry.lock",   "yarn.lock"};
inline constexpr std::array<std::string_view, 38> SKIP_DIRS = {
    "*.egg-info",     ".angular",     ".cache",          ".eggs",        ".git",         ".idea",
    ".kelvora",       ".mypy_cache",  ".next",           ".nox",         ".nuxt",        ".obsidian",
    ".parcel-cache",  ".pytest_cache", ".ruff_cache",    ".serverless",  ".smart-env",   ".svelte-kit",
    ".terraform",     ".tox",         ".turbo",          ".venv",        ".worktrees",   "__pycache__",
    "__snapshots__",  "build",        "dist",            "dist-protected", "kelvora-out", "lcov-report",
    "lib64",          "node_modules", "site-packages",   "storybook-static", "target",   "venv",
    "visual-test",    "visual-tests"};
inline constexpr std::array<std::string_view, 9> COVERAGE_ARTIFACT_FILES = {
    ".coverage",           "clover.xml",   "cobertura-coverage.xml", "coverage-final.json", "coverage-summary.json",
    "coverage.xml",        "index.html",   "jacoco.xml",             "lcov.info"};
inline constexpr std::array<std::string_view, 2> COVERAGE_ARTIFACT_DIRS = {"html-report", "lcov-report"};
inline constexpr std::array<std::string_view, 10> BUILD_OUTPUT_SUFFIXES = {
    ".class", ".jar", ".o", ".obj", ".exe", ".dll", ".pyc", ".js.map", ".css.map", ".d.ts"};
inline constexpr std::array<std::string_view, 2> JS_SNAPSHOT_TEST_ROOTS = {"__tests__", "__test__"};
inline constexpr int OUT_SECOND_LEVEL_BUDGET = 4000;

bool is_skip_file(std::string_view name);
bool in_skip_dirs(std::string_view name);
// "12,345,678"
std::string group_thousands(long long n);

}  // namespace detail

}  // namespace kelvora::foundation
