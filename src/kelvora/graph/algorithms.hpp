#pragma once
// Graph algorithms of the analysis layer: a seeded generator, Louvain community
// detection, betweenness (node and edge), connected components, subgraphs.
//
// Everything is deterministic: random choices come from one seeded generator and
// every walk follows the graph's node order and each node's adjacency order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// MT19937 seeded through the reference generator's `init_by_array` with the
// seed's 32-bit words (least significant first; 0 gives the key {0}). Uniform
// integers are drawn by rejection on the fewest bits that cover the range, and
// shuffles and samples follow the usual Fisher-Yates / selection schemes. These
// are exactly the draws of Python's seeded `random.Random`, which is what lets
// tests hold our partitions against networkx's.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed = 42);

  // Inline: the shuffles of every Louvain level draw one word per node.
  std::uint32_t next_u32() {
    if (index_ >= N) {
      refill();
    }
    std::uint32_t y = mt_[index_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9D2C5680U;
    y ^= (y << 15) & 0xEFC60000U;
    y ^= (y >> 18);
    return y;
  }
  // An integer of k random bits (0 <= k <= 64); words are taken least significant first.
  std::uint64_t random_bits(unsigned k);
  // Uniform in [0, n); n must be positive. Inline for n below 2^32, whose
  // draws are one word each (the shuffles' case); wider and zero go out of line.
  std::uint64_t below(std::uint64_t n) {
    if (n - 1 < 0xFFFFFFFFULL) {
      // The top bit_length(n) bits of a word, as random_bits takes them.
      const unsigned shift = static_cast<unsigned>(__builtin_clzll(n)) - 32;
      std::uint32_t r = next_u32() >> shift;
      while (r >= n) {
        r = next_u32() >> shift;
      }
      return r;
    }
    return below_wide(n);
  }

  // In place, last position first: item i swaps with a uniform pick of [0, i].
  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i-- > 1;) {
      std::size_t j = static_cast<std::size_t>(below(i + 1));
      std::swap(items[i], items[j]);
    }
  }

  // k distinct positions of [0, population) in selection order (k <= population).
  std::vector<std::size_t> sample(std::size_t population, std::size_t k);

 private:
  static constexpr int N = 624;
  void refill();
  std::uint64_t below_wide(std::uint64_t n);
  std::uint32_t mt_[N];
  int index_ = N;
};

// An edge's `weight` as a double: 1.0 when absent or not a finite number.
double edge_weight(const Json& attrs);
double edge_weight(const Record& attrs);

struct LouvainOptions {
  double resolution = 1.0;
  // A level whose modularity gain is at most this ends the descent.
  double threshold = 0.0000001;
  // At most this many levels (aggregations) are run; none: until no gain.
  std::optional<int> max_level;
  std::uint64_t seed = 42;
};

// One weighted undirected edge between node positions a and b (a == b: a self-loop).
struct WeightedEdge {
  std::uint32_t a;
  std::uint32_t b;
  double weight;
};

// Louvain community detection on nodes 0..node_count-1. The edge order is the
// graph's: it fixes every node's neighbour order, which decides ties between
// equal gains. An edge given twice keeps its first place and its last weight.
// Each level visits the nodes in an order shuffled by the one seeded generator,
// moves each into the neighbouring community of largest positive modularity gain
// until a whole pass moves nothing, then aggregates communities into nodes.
// The result lists the communities (node positions, ascending) in community-number
// order. A graph whose total weight is not positive keeps every node alone.
std::vector<std::vector<std::uint32_t>> louvain_communities(std::size_t node_count,
                                                            const std::vector<WeightedEdge>& edges,
                                                            const LouvainOptions& options = {});

// The same over a knowledge graph: its edges in walk order, weights by
// `edge_weight`; a directed graph is read as undirected.
std::vector<std::vector<NodeIndex>> louvain_communities(const KnowledgeGraph& g, const LouvainOptions& options = {});

// Every node's degree (a self-loop counts twice; in + out when directed).
std::vector<std::size_t> degrees(const KnowledgeGraph& g);

// The undirected form: nodes in order with their attributes; edges walked from
// each node's adjacency in node order, so of two opposite edges the attributes of
// the later one in that walk win key by key.
KnowledgeGraph to_undirected(const KnowledgeGraph& g);

// The subgraph induced by `nodes` (duplicates and out-of-range indices ignored):
// nodes in the graph's order, edges in their original insertion order, so every
// node keeps its adjacency order. Attributes are copied.
KnowledgeGraph subgraph(const KnowledgeGraph& g, const std::vector<NodeIndex>& nodes);
KnowledgeGraph subgraph(const KnowledgeGraph& g, const std::vector<std::string>& node_ids);

// Connected components (weakly connected when directed), ordered by their first
// node in node order, each listing its nodes in ascending node order.
std::vector<std::vector<NodeIndex>> connected_components(const KnowledgeGraph& g);

// Unweighted betweenness of every node (Brandes), normalised: for each ordered
// pair of distinct nodes other than the node, the share of their shortest paths
// through it, summed and divided by (n - 1)(n - 2) (no scaling for n <= 2).
// With `sample_size` k < n the sums run over k source nodes drawn by
// SeededRandom(seed).sample and are scaled by n / k; otherwise over all sources.
std::vector<double> betweenness_centrality(const KnowledgeGraph& g, std::optional<std::size_t> sample_size = std::nullopt,
                                           std::uint64_t seed = 42);

// Exact unweighted edge betweenness, indexed by EdgeIndex: for each ordered pair
// of distinct nodes the share of their shortest paths that use the edge, summed
// and divided by n(n - 1) (no scaling for n <= 1). Self-loops score 0.
std::vector<double> edge_betweenness_centrality(const KnowledgeGraph& g);

// Elementary cycles of a directed graph with at most `length_bound` nodes (a
// self-loop is a cycle of one node). Each cycle starts at its smallest node
// index and follows the arcs; cycles come by start node, then in depth-first
// order over each node's adjacency. Stops once `max_cycles` are collected.
// Only nodes that can still close the cycle within the bound are entered, so
// the work follows the output rather than the number of paths.
std::vector<std::vector<NodeIndex>> simple_cycles(const KnowledgeGraph& g, std::size_t length_bound,
                                                  std::optional<std::size_t> max_cycles = std::nullopt);

}  // namespace kelvora::graph
