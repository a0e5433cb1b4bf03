#pragma once
// A static SVG picture of the graph for documents: a seeded force-directed
// layout, nodes in their community colours, an optional legend.
#include <string>
#include <utility>
#include <vector>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"

namespace kelvora::graph::exporters {

struct SvgOptions {
  const CommunityLabels* community_labels = nullptr;
  // Width and height in inches.
  std::pair<double, double> figsize{20.0, 14.0};
};

// Writes the picture in place.
void to_svg(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
            const SvgOptions& options = {});

struct Point {
  double x;
  double y;
};

// Fruchterman-Reingold over 50 rounds from seeded uniform starting points, optimal
// distance `k`, centred and scaled into [-1, 1]. Edge weights from `weight` (1 when absent).
std::vector<Point> spring_layout(const KnowledgeGraph& G, double k, unsigned seed = 42, int iterations = 50);

}  // namespace kelvora::graph::exporters
