#pragma once
// The interactive page: one self-contained HTML file that draws the graph with
// vis-network in the browser, with search, a node panel, a community legend,
// shaded group relations and rings for nodes that saved answers found useful or
// disputed. Above the node limit it refuses, or draws one node per community.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph::exporters {

inline constexpr int MAX_NODES_FOR_VIZ = 5000;

struct HtmlOptions {
  const CommunityLabels* community_labels = nullptr;
  // Community id -> member count; given only for the aggregated view.
  const std::map<int, long long>* member_counts = nullptr;
  std::optional<long long> node_limit;
  // Node id -> overlay entry; absent: read beside the page.
  const Json* learning_overlay = nullptr;
};

// True when the page was written; false when an aggregated view of a single
// community was skipped. ValueError when the graph is above the limit and no
// node_limit was given.
bool to_html(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
             const HtmlOptions& options = {});

// Without an overlay in the options, the page reads the one beside its output
// through the semantic service (none while that service is not installed).

namespace detail {

// Where the page loads vis-network from, and the digest of that published file.
inline constexpr std::string_view VIS_NETWORK_CDN = "https://cdn.jsdelivr.net/npm/";
inline constexpr std::string_view VIS_NETWORK_PATH = "vis-network@9.1.6/standalone/umd/vis-network.min.js";
inline constexpr std::string_view VIS_NETWORK_SRI = "sha384-Ux6phic9PEHJ38YtrijhkzyJ8yQlH8i/+buBR8s3mAZOJrP1gwyvAcIYl3GWtpX1";

// KELVORA_VIZ_NODE_LIMIT when it holds an integer, else MAX_NODES_FOR_VIZ.
long long viz_node_limit();
std::string html_document_title(const std::string& output_path);
// JSON with non-ASCII as \u escapes and every "</" as "<\/".
std::string js_safe(const Json& value);
std::string html_styles();
std::string html_script();
std::string hyperedge_script();

}  // namespace detail

}  // namespace kelvora::graph::exporters
