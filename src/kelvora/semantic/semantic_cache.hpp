#pragma once
// Per-file cache of model output: one entry per source file a model attributed
// items to, in a namespace per extraction mode and a folder per extraction prompt.
// Partial entries are misses; write guards keep a model from overwriting the entry
// of a file it was not given.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

// The lists an extraction result holds.
inline constexpr const char* RESULT_BUCKETS[] = {"nodes", "edges", "hyperedges"};

struct SemanticCacheCheck {
  Json nodes = Json::array();
  Json edges = Json::array();
  Json hyperedges = Json::array();
  std::vector<std::string> uncached;  // as the caller gave them
};

struct SemanticCacheOptions {
  std::optional<std::string> root;  // absent: the working directory
  std::optional<std::string> mode;
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_file;
  std::optional<std::string> cache_root;
};

SemanticCacheCheck check_semantic_cache(const std::vector<std::string>& files, const SemanticCacheOptions& options = {});

// Entries written. `allowed_source_files` none: no write guard.
int save_semantic_cache(const Json& nodes, const Json& edges, const Json& hyperedges,
                        const SemanticCacheOptions& options = {}, bool merge_existing = false,
                        const std::optional<std::vector<std::string>>& allowed_source_files = std::nullopt,
                        const std::optional<std::vector<std::string>>& partial_source_files = std::nullopt);

// Drops from `result` (in place) the items whose source file is not allowed, and the
// edges and hyperedges left dangling; gives the dropped files' portable values and
// the number of items dropped for their source file. No allowed files: nothing changes.
std::pair<std::set<std::string>, int> scope_semantic_result(
    Json& result, const std::optional<std::string>& root,
    const std::optional<std::vector<std::string>>& allowed_source_files);

// Entries deleted from both semantic namespaces whose hash is not live.
int prune_semantic_cache(const std::string& root, const std::set<std::string>& live_hashes);

// Source matching for one root: a value's identity (absolute, unresolved) and its
// portable form (relative to the root where it lies inside).
class SourceMatcher {
 public:
  explicit SourceMatcher(const std::string& root);
  std::string identity(const std::string& value) const;
  std::string portable(const std::string& value) const;

 private:
  std::string walked_;
  std::string resolved_;
};

// True when any node, edge or hyperedge of the group is a map with a true `_partial`.
bool group_has_partial_marker(const Json& group);

namespace detail {
// Node ids are compared by their JSON text; ids that are none or structured never match.
bool names_any(const Json& value, const std::set<std::string>& ids);
// Drops the edges whose `source` or `target` and the hyperedges with a member among `ids`.
void drop_dangling(Json& edges, Json& hyperedges, const std::set<std::string>& ids);
}  // namespace detail

}  // namespace kelvora::semantic
