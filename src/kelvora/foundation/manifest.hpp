#pragma once
// The file manifest ("manifest.json" in the output folder) and incremental detection.
#include <optional>
#include <string>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::foundation {

// out_path("manifest.json"), formed once.
const std::string& default_manifest_path();

// Rows keyed by NFC path; with a root, stored relative keys come back absolute.
Json load_manifest(const std::string& manifest_path = default_manifest_path(),
                   const std::optional<std::string>& root = std::nullopt);

struct SaveManifestOptions {
  std::string kind = "both";  // "ast", "semantic" or "both"
  std::optional<std::string> root;
  std::optional<std::vector<std::string>> scan_corpus;
  std::optional<std::vector<std::string>> clear_semantic;
  std::optional<std::vector<std::string>> clear_ast;
};

// `files` maps any key to a list of paths (a detection record's "files").
void save_manifest(const Json& files, const std::string& manifest_path = default_manifest_path(),
                   const SaveManifestOptions& options = {});

struct DetectOptions;  // detect.hpp

struct IncrementalOptions {
  std::optional<bool> follow_symlinks;
  std::optional<bool> google_workspace;
  std::string kind = "semantic";
  std::optional<std::vector<std::string>> extra_excludes;
  bool gitignore = true;
};

Json detect_incremental(const std::string& root, const std::string& manifest_path = default_manifest_path(),
                        const IncrementalOptions& options = {});

namespace detail {
inline constexpr double MTIME_COARSE_S = 2.0;
inline constexpr double MTIME_SUBSECOND_S = 0.05;

// Lower-case hex MD5 of a file's bytes; "" when it cannot be read.
std::string md5_file(const std::string& path);
bool mtime_may_hide_a_rewrite(double current_mtime, const Json& row);
std::string to_relative_for_storage(const std::string& key, const std::string& root);
std::string to_absolute_from_storage(const std::string& key, const std::string& root);
// A legacy row in its current form; std::nullopt for values that are neither numbers nor objects.
std::optional<Json> normalize_row(const Json& row);
// Modification time in seconds; std::nullopt when the status cannot be read.
std::optional<double> file_mtime(const std::string& path);
}  // namespace detail

}  // namespace kelvora::foundation
