#pragma once
// Community detection over the knowledge graph, and the community helpers built
// on it: cohesion, names after hubs, membership signatures, renumbering.
//
// A partition is reproducible: the back end sees a canonical copy of the graph
// (nodes and edges sorted by id), runs seeded, oversized and loose communities
// are split by fixed rules, and ids follow a total order.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvora/graph/graph.hpp"

namespace kelvora::graph {

// Community id -> member ids (sorted by code point); ids 0, 1, ... from the largest.
using CommunityMap = std::map<int, std::vector<std::string>>;
// Community id -> display name.
using CommunityLabels = std::map<int, std::string>;

// Partitions `G` (directed graphs are read as undirected). `resolution` > 1
// gives more and smaller communities. With `exclude_hubs_percentile` p, nodes
// whose degree exceeds the degree at that percentile stay out of the partition
// and join the community most of their neighbours have.
CommunityMap cluster(const KnowledgeGraph& G, double resolution = 1.0,
                     std::optional<double> exclude_hubs_percentile = std::nullopt);

// Edges among the listed nodes over the pairs they could form; 1.0 for at most one node.
double cohesion_score(const KnowledgeGraph& G, const std::vector<std::string>& community_nodes);
std::map<int, double> score_all(const KnowledgeGraph& G, const CommunityMap& communities);

// "Community {id}", the name of a community that has no other.
std::string community_placeholder(int id);

// Each community named after its best-connected member's label.
CommunityLabels label_communities_by_hub(const KnowledgeGraph& G, const CommunityMap& communities);

// 16 hex digits per community that identify its member set.
std::map<int, std::string> community_member_sigs(const CommunityMap& communities);

// Gives each new community the id of the earlier community it overlaps most,
// the rest the smallest free ids.
CommunityMap remap_communities_to_previous(const CommunityMap& communities,
                                           const std::unordered_map<std::string, int>& previous_node_community);

namespace detail {

inline constexpr double MAX_COMMUNITY_FRACTION = 0.25;
inline constexpr std::size_t MIN_SPLIT_SIZE = 10;
inline constexpr double COHESION_SPLIT_THRESHOLD = 0.05;
inline constexpr std::size_t COHESION_SPLIT_MIN_SIZE = 50;

// The partition step on the subgraph of `G` induced by `nodes` (an undirected
// graph): community number -> member nodes, numbers in order of first appearance.
std::vector<std::vector<NodeIndex>> partition(const KnowledgeGraph& G, const std::vector<NodeIndex>& nodes,
                                              double resolution = 1.0);

// Parts of one community, each sorted by id; the community whole when it does not split.
std::vector<std::vector<NodeIndex>> split_community(const KnowledgeGraph& G, const std::vector<NodeIndex>& members);

// Degree at position max(0, floor(N*p/100) - 1) of the ascending degree list;
// positions past the end take the largest degree. Shared with the god-node ranking.
std::size_t hub_degree_threshold(std::vector<std::size_t> degrees, double percentile);

}  // namespace detail

}  // namespace kelvora::graph
