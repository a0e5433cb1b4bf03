#pragma once
// Community names from a language model: one line per community (its id and its
// most representative member names), sent in batches through the plain-prompt
// call; unreadable batches are halved and retried, failures keep placeholders.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

struct LabelOptions {
  std::optional<std::string> backend;  // generate_community_labels: none means detect
  std::optional<std::string> model;
  std::vector<Json> god_nodes;          // records with "id", or bare ids
  std::optional<std::size_t> cap;       // communities described; none: all
  std::size_t names_per_line = 12;
  std::size_t batch_size = 100;
  long long concurrency = 4;
  Json* usage = nullptr;                // object whose "input"/"output" totals grow
};

// Raises when no batch named anything and some batch failed.
graph::CommunityLabels label_communities(const graph::KnowledgeGraph& G, const graph::CommunityMap& communities,
                                         const LabelOptions& options);
// (labels, "llm" or "placeholder"); never raises.
std::pair<graph::CommunityLabels, std::string> generate_community_labels(const graph::KnowledgeGraph& G,
                                                                         const graph::CommunityMap& communities,
                                                                         const LabelOptions& options,
                                                                         bool quiet = false);

namespace detail {

inline constexpr std::string_view LABEL_INSTRUCTION =
    "You are naming clusters in a knowledge graph. For each community below, return a concise 2-5 word "
    "plain-language name describing what it is about (e.g. \"Order Management\", \"Payment Flow\", \"Auth "
    "Middleware\"). Each input line is '<community id>: <representative member names>'. Respond ONLY with a "
    "JSON object mapping the community id (as a string) to its name - no prose, no markdown fences.\n\n";

graph::CommunityLabels placeholder_community_labels(const graph::CommunityMap& communities);
// (lines, their community ids)
std::pair<std::vector<std::string>, std::vector<int>> community_label_lines(
    const graph::KnowledgeGraph& G, const graph::CommunityMap& communities, const std::vector<Json>& god_nodes,
    std::optional<std::size_t> cap = std::nullopt, std::size_t names_per_line = 12);
std::map<int, std::string> parse_label_response(std::string_view reply, const std::vector<int>& ids);
std::map<int, std::string> label_batch_with_retry(const std::vector<int>& ids, const std::vector<std::string>& lines,
                                                  const std::string& backend,
                                                  const std::optional<std::string>& model, int depth = 0,
                                                  int max_depth = 3, Json* usage = nullptr);

}  // namespace detail
}  // namespace kelvora::semantic
