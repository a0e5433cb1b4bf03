#pragma once
// Reading a built graph for what to ask next, what changed between two graphs,
// and which files import each other in a circle. The graph is never changed.
#include <cstddef>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// Question records {type, question, why}; never empty (a lone "no_signal" record
// when nothing stands out).
Json suggest_questions(const KnowledgeGraph& G, const CommunityMap& communities,
                       const CommunityLabels& community_labels, std::size_t top_n = 7);

// {new_nodes, removed_nodes, new_edges, removed_edges, summary}.
Json graph_diff(const KnowledgeGraph& G_old, const KnowledgeGraph& G_new);

// Cycle records {cycle, length, why} over the file graph of "imports_from" and
// "re_exports" edges, shortest first, each starting at its smallest path.
Json find_import_cycles(const KnowledgeGraph& G, std::size_t max_cycle_length = 5, std::size_t top_n = 20);

namespace detail {

// The directed file graph of the import arcs, files in the order arcs name them.
KnowledgeGraph import_file_graph(const KnowledgeGraph& G);
// Nodes of degree at most 1 that are neither file nor concept nodes nor rationale.
std::vector<NodeIndex> weakly_connected_nodes(const KnowledgeGraph& G);
// A node's `label`, else its id.
std::string label_or_id(const KnowledgeGraph& G, NodeIndex n);

}  // namespace detail

}  // namespace kelvora::graph
