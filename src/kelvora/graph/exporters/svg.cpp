/*
 * Draws a graph as a standalone SVG picture. spring_layout moves the nodes under repulsion and
 * edge attraction until they settle and returns positions between -1 and 1. to_svg maps these onto
 * the page and appends the shapes to one string, written out at the end. SVG paints in document
 * order, so edges come first, then nodes, labels and the legend, each covering what came before.
 */
#include "kelvora/graph/exporters/svg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "kelvora/graph/exporters/base.hpp"
#include "kelvora/graph/exporters/graphml.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph::exporters {

// Starts from seeded random positions, so the same graph, seed and settings repeat the same run.
// The result is indexed by node, centred on the origin and scaled so that the largest coordinate
// is 1 in size.
std::vector<Point> spring_layout(const KnowledgeGraph& G, double k, unsigned seed, int iterations) {
  const std::size_t n = G.number_of_nodes();
  std::vector<Point> pos(n);
  if (n == 0) return pos;
  if (n == 1) return {Point{0, 0}};
  std::mt19937 rng(seed);
  // 53 random bits per coordinate, as a double in [0, 1).
  const auto uniform = [&rng] {
    // The 27 bits of a and the 26 bits of b join into one 53-bit integer, which is then divided by
    // 2^53. Drawing a before b is part of what makes a seed repeatable.
    const std::uint32_t a = rng() >> 5, b = rng() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
  };
  for (Point& p : pos) p.x = uniform(), p.y = uniform();
  // Symmetric weights: adjacency[i] holds (j, weight).
  std::vector<std::vector<std::pair<NodeIndex, double>>> adjacency(n);
  for (const EdgeRef& ref : G.edges()) {
    // A self-loop would pull a node towards itself, which has no direction.
    if (ref.u == ref.v) continue;
    const Record& attrs = G.edge_attrs(ref.edge);
    const auto w = attrs.find("weight");
    const double weight = w != attrs.end() && w->is_number() ? w->get<double>() : 1.0;
    adjacency[ref.u].emplace_back(ref.v, weight);
    adjacency[ref.v].emplace_back(ref.u, weight);
  }
  double min_x = pos[0].x, max_x = pos[0].x, min_y = pos[0].y, max_y = pos[0].y;
  for (const Point& p : pos) {
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  // The step length starts at a tenth of the larger side of the starting area and shrinks with
  // each pass, so nodes move far at first and settle later.
  double t = std::max(max_x - min_x, max_y - min_y) * 0.1;
  // Dividing by one more than the passes keeps the step above zero to the end: from 0.099 with 10
  // passes it falls by 0.009 and the last pass still moves nodes by 0.018.
  const double dt = t / (iterations + 1);
  std::vector<Point> disp(n);
  // One dense row of weights, reused for every node. It must be all zero when a node's turn
  // begins.
  std::vector<double> weight_to(n, 0.0);
  for (int it = 0; it < iterations; ++it) {
    // Forces for all nodes come from the same old positions, and the moves follow in a second
    // loop. Moving nodes here would make the result depend on their order.
    for (std::size_t i = 0; i < n; ++i) {
      // Adding instead of assigning lets parallel edges pull with their combined weight.
      for (const auto& [j, w] : adjacency[i]) weight_to[j] += w;
      double dx = 0, dy = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const double ex = pos[i].x - pos[j].x, ey = pos[i].y - pos[j].y;
        // The lower bound keeps the division below finite when two nodes share a place.
        const double d = std::max(0.01, std::sqrt(ex * ex + ey * ey));
        // Repulsion k^2/d^2 for every pair, attraction A*d/k along edges.
        const double f = k * k / (d * d) - weight_to[j] * d / k;
        dx += ex * f, dy += ey * f;
      }
      // Clears just the entries this node filled, instead of the whole row.
      for (const auto& [j, w] : adjacency[i]) weight_to[j] = 0;
      disp[i] = {dx, dy};
    }
    double moved = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double length = std::sqrt(disp[i].x * disp[i].x + disp[i].y * disp[i].y);
      // Normally a node moves by exactly t, whatever the size of the force. A tiny force is
      // divided by 0.1 instead, so a force of 0.005 moves the node 0.05 t, and a zero force does
      // not divide by zero.
      if (length < 0.01) length = 0.1;
      const double sx = disp[i].x * t / length, sy = disp[i].y * t / length;
      pos[i].x += sx, pos[i].y += sy;
      moved += sx * sx + sy * sy;
    }
    t -= dt;
    // Stops early once the pass has hardly moved anything.
    if (std::sqrt(moved) / static_cast<double>(n) < 1e-4) break;
  }
  double cx = 0, cy = 0;
  for (const Point& p : pos) cx += p.x, cy += p.y;
  cx /= static_cast<double>(n), cy /= static_cast<double>(n);
  double lim = 0;
  for (Point& p : pos) {
    p.x -= cx, p.y -= cy;
    // One limit serves both axes, so the scaling below does not distort the shape. It is zero when
    // all nodes share one point, and then the division is left out.
    lim = std::max({lim, std::abs(p.x), std::abs(p.y)});
  }
  if (lim > 0) {
    for (Point& p : pos) p.x /= lim, p.y /= lim;
  }
  return pos;
}

namespace {

// Removes characters that XML forbids before escaping the rest, since escaping would not make them
// legal.
std::string xml_text(std::string_view text) { return html_escape(detail::strip_xml_illegal(text)); }

std::string num(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

void to_svg(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
            const SvgOptions& options) {
  constexpr double PT = 72.0;  // points per inch: sizes below are in points
  const double width = options.figsize.first * PT, height = options.figsize.second * PT;
  const std::size_t n = G.number_of_nodes();
  // The rest distance shrinks as the graph grows: 100 nodes give 2 / 11, about 0.18. The added 1
  // keeps the divisor above zero for an empty graph.
  const std::vector<Point> pos = spring_layout(G, 2.0 / (std::sqrt(static_cast<double>(n)) + 1.0));
  std::size_t top = 0;
  for (NodeIndex i = 0; i < n; ++i) top = std::max(top, G.degree(i));
  // A graph without edges would otherwise divide zero by zero in the node areas.
  if (top == 0) top = 1;
  const NodeCommunity community = node_communities(communities);

  // Node areas are in square points; the drawing keeps the largest node inside.
  const double margin = std::sqrt(1500.0 / M_PI) + 12.0;
  const auto sx = [&](double x) { return margin + (x + 1.0) / 2.0 * (width - 2 * margin); };
  // SVG counts y downwards while the layout counts it upwards, so y = 1 lands at the top margin.
  const auto sy = [&](double y) { return margin + (1.0 - (y + 1.0) / 2.0) * (height - 2 * margin); };

  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n";
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}pt\" height=\"{}pt\" viewBox=\"0 0 {} {}\" version=\"1.1\">\n",
      num(width), num(height), num(width), num(height));
  out += fmt::format("<rect x=\"0\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#1a1a2e\"/>\n", num(width), num(height));
  out += "<g id=\"edges\">\n";
  for (const EdgeRef& ref : G.edges()) {
    // Edges with another confidence are drawn dashed and at half the opacity.
    const bool extracted = text_or(G.edge_attrs(ref.edge), "confidence", "EXTRACTED") == "EXTRACTED";
    out += fmt::format(
        "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#aaaaaa\" stroke-width=\"0.8\" stroke-opacity=\"{}\"{}/>\n",
        num(sx(pos[ref.u].x)), num(sy(pos[ref.u].y)), num(sx(pos[ref.v].x)), num(sy(pos[ref.v].y)),
        extracted ? "0.6" : "0.3", extracted ? "" : " stroke-dasharray=\"2.96,1.28\"");
  }
  out += "</g>\n<g id=\"nodes\">\n";
  for (NodeIndex i = 0; i < n; ++i) {
    const auto c = community.find(G.node_id(i));
    // The area, not the radius, grows with the degree: none gives 300 and a radius of 9.77, half
    // the top degree gives 900 and 16.93.
    const double area = 300.0 + 1200.0 * static_cast<double>(G.degree(i)) / static_cast<double>(top);
    // A node outside every community takes the colour of community 0.
    out += fmt::format("<circle cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"{}\" fill-opacity=\"0.9\"/>\n", num(sx(pos[i].x)),
                       num(sy(pos[i].y)), num(std::sqrt(area / M_PI)),
                       community_color(c == community.end() ? 0 : c->second));
  }
  out += "</g>\n<g id=\"labels\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"7\" fill=\"#ffffff\" "
         "text-anchor=\"middle\" dominant-baseline=\"central\">\n";
  for (NodeIndex i = 0; i < n; ++i) {
    out += fmt::format("<text x=\"{}\" y=\"{}\">{}</text>\n", num(sx(pos[i].x)), num(sy(pos[i].y)),
                       xml_text(node_label(G, i)));
  }
  out += "</g>\n";
  if (options.community_labels && !options.community_labels->empty()) {
    const double row = 14.0, pad = 8.0;
    const double box_h = pad * 2 + row * static_cast<double>(options.community_labels->size());
    double longest = 0;
    std::vector<std::string> titles;
    for (const auto& [cid, label] : *options.community_labels) {
      const auto it = communities.find(cid);
      // The number is the community's member count, or 0 for a label whose community is not in the
      // map.
      titles.push_back(fmt::format("{} ({})", label, it == communities.end() ? 0 : it->second.size()));
      longest = std::max(longest, static_cast<double>(titles.back().size()));
    }
    // The width is estimated from the longest title: 20 bytes give 16 + 18 + 96 = 130, where 18 is
    // the room for the colour swatch.
    const double box_w = pad * 2 + 18 + longest * 4.8;
    out += fmt::format("<g id=\"legend\"><rect x=\"10\" y=\"10\" width=\"{}\" height=\"{}\" rx=\"3\" fill=\"#2a2a4e\" "
                       "fill-opacity=\"0.7\" stroke=\"#cccccc\" stroke-opacity=\"0.7\"/>\n",
                       num(box_w), num(box_h));
    std::size_t r = 0;
    // Runs over the same map in the same order as the loop that built the titles, so row r belongs
    // to titles[r].
    for (const auto& [cid, label] : *options.community_labels) {
      const double y = 10 + pad + row * static_cast<double>(r);
      out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"14\" height=\"7\" fill=\"{}\"/>\n", num(10 + pad),
                         num(y + 3), community_color(cid));
      out += fmt::format("<text x=\"{}\" y=\"{}\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"8\" "
                         "fill=\"#ffffff\" dominant-baseline=\"central\">{}</text>\n",
                         num(10 + pad + 18), num(y + 6.5), xml_text(titles[r]));
      ++r;
    }
    out += "</g>\n";
  }
  out += "</svg>\n";
  write_text_in_place(output_path, out);
}

}  // namespace kelvora::graph::exporters
