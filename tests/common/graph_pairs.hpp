#pragma once
// The edges of a graph as (u, v) id pairs, in the graph's edge walk order.
#include <string>
#include <utility>
#include <vector>

#include "kelvora/graph/graph.hpp"

namespace kelvora::graph {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs edge_pairs(const KnowledgeGraph& g) {
  Pairs out;
  for (const EdgeRef& e : g.edges()) out.emplace_back(g.node_id(e.u), g.node_id(e.v));
  return out;
}

}  // namespace kelvora::graph
