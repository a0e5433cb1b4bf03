#pragma once
// Updating a graph without extracting the whole tree again, and joining the
// graphs of several repositories. Stored source paths are matched in three
// forms (as stored, root-relative, resolved absolute) because a path may be
// written in any of them, under a root reached through a symbolic link.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

struct MergeOptions {
  // Absent: the default graph path.
  std::optional<std::string> graph_path;
  std::optional<std::vector<std::string>> prune_sources;
  // Absent: the stored graph's own flag (false without one).
  std::optional<bool> directed;
  bool dedup = true;
  std::optional<std::string> dedup_llm_backend;
  std::optional<std::string> root;
  std::optional<std::vector<std::string>> ast_sources;
};

// The merged graph; the graph file is only read.
KnowledgeGraph build_merge(const Json& new_chunks, const MergeOptions& options = {});

// `new_record` with the kept stored items put first; no graph is built.
Json merge_raw_extraction(Json new_record, const std::string& graph_path,
                          const std::optional<std::vector<std::string>>& prune_sources = std::nullopt,
                          const std::optional<std::string>& root = std::nullopt,
                          const std::optional<std::vector<std::string>>& ast_sources = std::nullopt);

// One node per id (the last map, at the id's first place); ids absent or null are left out.
Json dedupe_nodes(const Json& nodes);
// The first edge of each (source, target, relation).
Json dedupe_edges(const Json& edges);

// A copy with every id "{tag}::{id}", `repo` and `local_id` set, communities offset.
KnowledgeGraph prefix_graph_for_global(const KnowledgeGraph& G, const std::string& tag, long long community_offset = 0);
// One distinct repository tag per graph-file path, in order.
std::vector<std::string> distinct_repo_tags(const std::vector<std::string>& paths);
// Removes the nodes whose `repo` is the tag; how many went.
std::size_t prune_repo_from_graph(KnowledgeGraph& G, const std::string& tag);

namespace detail {

// Resolved absolute "/" form; relative paths joined to the root. nullopt for "".
std::optional<std::string> abs_identity(const std::string& path, const std::optional<std::string>& root);
// The scan root from a given root, the ".kelvora_root" marker or the output-folder layout.
std::optional<std::string> infer_merge_root(const std::string& graph_path, const std::optional<std::string>& root);

}  // namespace detail

}  // namespace kelvora::graph
