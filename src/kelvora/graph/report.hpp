#pragma once
// The Markdown report of a built, clustered and analysed graph: one document
// for people, reproducible for the same inputs and day, naming only the last
// folder of the scanned tree.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

struct ReportOptions {
  std::optional<Json> suggested_questions;
  std::size_t min_community_size = 3;
  std::optional<std::string> built_at_commit;
  // {overlay, dead_ends}, as load_learning_for_report gives it.
  std::optional<Json> learning;
  bool obsidian = false;
  // Today's local date as YYYY-MM-DD; absent: the wall clock.
  std::function<std::string()> today;
};

// The document: lines joined by line feeds, no final line feed.
std::string generate(const KnowledgeGraph& G, const CommunityMap& communities,
                     const std::map<int, double>& cohesion_scores, const CommunityLabels& community_labels,
                     const Json& god_node_list, const Json& surprise_list, const Json& detection_result,
                     const Json& token_cost, const std::string& root, const ReportOptions& options = {});

// The work-memory input beside a graph file, or nullopt when there is nothing
// to show or anything fails.
std::optional<Json> load_learning_for_report(const std::string& graph_path);

namespace detail {

std::string portable_root_label(const std::string& root);
std::string safe_community_name(const std::string& name);
void learning_section(std::vector<std::string>& lines, const std::optional<Json>& learning);
// 1234567 -> "1,234,567".
std::string grouped(long long n);
// The local date now, YYYY-MM-DD.
std::string local_date_today();

}  // namespace detail

}  // namespace kelvora::graph
