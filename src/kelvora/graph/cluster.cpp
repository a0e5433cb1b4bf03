#include "kelvora/graph/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <set>

#include "kelvora/graph/algorithms.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Louvain settings of the partition step.
constexpr double LOUVAIN_THRESHOLD = 0.0001;
constexpr int LOUVAIN_MAX_LEVEL = 10;
constexpr std::uint64_t LOUVAIN_SEED = 42;

// Per-node scratch reused across the partition calls of one run: a node's
// position in the set being worked on, NONE outside it.
struct Marks {
  std::vector<std::uint32_t> rank;
  explicit Marks(std::size_t n) : rank(n, NONE) {}
  // Each node's place in id order, worked out on first use: the many sorts by id
  // of one run then compare numbers, not texts. The order itself is the graph's,
  // which the writer reads again.
  const std::vector<std::uint32_t>& id_places(const KnowledgeGraph& g) {
    if (id_place.empty() && g.number_of_nodes() > 0) {
      by_id = &g.id_order();
      id_place.resize(by_id->size());
      for (std::uint32_t i = 0; i < by_id->size(); ++i) id_place[(*by_id)[i]] = i;
    }
    return id_place;
  }
  std::vector<std::uint32_t> id_place;
  const std::vector<NodeIndex>* by_id = nullptr;  // the nodes in id order, the inverse of id_place
  std::vector<char> member;      // all 0 between calls
  // Edge weights by edge index, read once: the splits visit the same edges again.
  const std::vector<double>& weights(const KnowledgeGraph& g) {
    if (weight.size() != g.number_of_edges()) {
      weight.resize(g.number_of_edges());
      for (EdgeIndex e = 0; e < weight.size(); ++e) weight[e] = edge_weight(g.edge_attrs(e));
    }
    return weight;
  }
  std::vector<double> weight;
  std::vector<WeightedEdge> edges;  // the partition step's scratch
  void set(const std::vector<NodeIndex>& nodes) {
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
      rank[nodes[i]] = i;
    }
  }
  void clear(const std::vector<NodeIndex>& nodes) {
    for (NodeIndex x : nodes) {
      rank[x] = NONE;
    }
  }
};

// RAII for Marks::set / clear, so an exception leaves the scratch clean.
class MarkScope {
 public:
  MarkScope(Marks& marks, const std::vector<NodeIndex>& nodes) : marks_(marks), nodes_(nodes) { marks_.set(nodes_); }
  ~MarkScope() { marks_.clear(nodes_); }
  MarkScope(const MarkScope&) = delete;
  MarkScope& operator=(const MarkScope&) = delete;

 private:
  Marks& marks_;
  const std::vector<NodeIndex>& nodes_;
};

// Node ids are distinct, so their places order the nodes as the ids do. A set
// that covers much of the graph is read off the id order instead of sorted.
std::vector<NodeIndex> sorted_by_id(const KnowledgeGraph& g, std::vector<NodeIndex> nodes, Marks& marks) {
  const std::vector<std::uint32_t>& place = marks.id_places(g);
  const std::size_t n = place.size();
  if (nodes.size() < 2 || nodes.size() * 16 < n) {
    std::sort(nodes.begin(), nodes.end(), [&](NodeIndex a, NodeIndex b) { return place[a] < place[b]; });
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    return nodes;
  }
  marks.member.resize(n, 0);
  std::size_t distinct = 0;
  for (NodeIndex x : nodes) {
    distinct += marks.member[x] == 0;
    marks.member[x] = 1;
  }
  nodes.resize(distinct);
  std::size_t out = 0;
  for (NodeIndex x : *marks.by_id) {
    if (marks.member[x]) {
      marks.member[x] = 0;
      nodes[out++] = x;
    }
  }
  return nodes;
}

// The partition step: Louvain on the canonical copy of the subgraph induced by
// `order`, distinct nodes in id order, in the undirected graph `g`. The copy
// lists nodes by id and edges by their (smaller id, larger id) key, so the
// result never depends on insertion order. Each part lists its nodes in id order.
std::vector<std::vector<NodeIndex>> partition_sorted(const KnowledgeGraph& g, const std::vector<NodeIndex>& order,
                                                     double resolution, Marks& marks) {
  if (order.empty()) {
    return {};
  }
  const std::vector<double>& weight = marks.weights(g);
  // Room for every edge of the graph, each listed from one end at most, made
  // once for all the sets of a run.
  std::vector<WeightedEdge>& edges = marks.edges;
  edges.clear();
  edges.reserve(g.number_of_edges());
  {
    MarkScope scope(marks, order);
    // Edges come grouped by their first end already and a pair is never listed
    // twice, so sorting each group by its second end orders them all by pair.
    for (std::uint32_t a = 0; a < order.size(); ++a) {
      const std::size_t first = edges.size();
      for (const Neighbor& nb : g.adjacency(order[a])) {
        std::uint32_t b = marks.rank[nb.node];
        if (b != NONE && b >= a) {
          edges.push_back(WeightedEdge{a, b, weight[nb.edge]});
        }
      }
      std::sort(edges.begin() + static_cast<std::ptrdiff_t>(first), edges.end(),
                [](const WeightedEdge& x, const WeightedEdge& y) { return x.b < y.b; });
    }
  }
  LouvainOptions options;
  options.resolution = resolution;
  options.threshold = LOUVAIN_THRESHOLD;
  options.max_level = LOUVAIN_MAX_LEVEL;
  options.seed = LOUVAIN_SEED;
  auto communities = louvain_communities(order.size(), edges, options);
  std::vector<std::vector<NodeIndex>> result;
  result.reserve(communities.size());
  // Members come by ascending position, so each part is in id order.
  for (const auto& members : communities) {
    std::vector<NodeIndex>& part = result.emplace_back();
    part.reserve(members.size());
    for (std::uint32_t r : members) {
      part.push_back(order[r]);
    }
  }
  return result;
}

std::vector<std::vector<NodeIndex>> partition_impl(const KnowledgeGraph& g, const std::vector<NodeIndex>& nodes,
                                                   double resolution, Marks& marks) {
  return partition_sorted(g, sorted_by_id(g, nodes, marks), resolution, marks);
}

bool has_internal_edge(const KnowledgeGraph& g, const std::vector<NodeIndex>& members, Marks& marks) {
  MarkScope scope(marks, members);
  for (NodeIndex x : members) {
    for (const Neighbor& nb : g.adjacency(x)) {
      if (marks.rank[nb.node] != NONE) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::vector<NodeIndex>> split_impl(const KnowledgeGraph& g, const std::vector<NodeIndex>& members,
                                               Marks& marks) {
  std::vector<NodeIndex> sorted = sorted_by_id(g, members, marks);
  if (!has_internal_edge(g, sorted, marks)) {
    std::vector<std::vector<NodeIndex>> singles;
    for (NodeIndex x : sorted) {
      singles.push_back({x});
    }
    return singles;
  }
  std::vector<std::vector<NodeIndex>> parts;
  try {
    parts = partition_sorted(g, sorted, 1.0, marks);
  } catch (const std::exception&) {
    return {sorted};  // a community that cannot be split stays whole
  }
  if (parts.size() <= 1) {
    return {sorted};
  }
  return parts;  // each in id order already
}

// Edges of the subgraph induced by the marked nodes; self-loops count once.
std::size_t internal_edges(const KnowledgeGraph& g, const std::vector<NodeIndex>& nodes, Marks& marks) {
  std::vector<NodeIndex> unique = nodes;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  MarkScope scope(marks, unique);
  std::size_t count = 0;
  for (NodeIndex x : unique) {
    for (const Neighbor& nb : g.adjacency(x)) {
      if (marks.rank[nb.node] != NONE && (g.is_directed() || nb.node >= x)) {
        ++count;
      }
    }
  }
  return count;
}

double cohesion_of(const KnowledgeGraph& g, const std::vector<NodeIndex>& present, std::size_t listed, Marks& marks) {
  if (listed <= 1) {
    return 1.0;
  }
  double possible = static_cast<double>(listed * (listed - 1)) / 2;
  return static_cast<double>(internal_edges(g, present, marks)) / possible;
}

// Text of a node's label for display: strings as they are, other values as JSON.
template <class Attrs>
std::string label_text(const Attrs* attrs) {
  if (!attrs || !attrs->is_object()) {
    return "";
  }
  auto it = attrs->find("label");
  if (it == attrs->end() || it->is_null()) {
    return "";
  }
  if (it->is_string()) {
    return it->template get<std::string>();
  }
  return support::dump_json(*it);
}

}  // namespace

namespace detail {

std::vector<std::vector<NodeIndex>> partition(const KnowledgeGraph& G, const std::vector<NodeIndex>& nodes,
                                              double resolution) {
  if (G.is_directed()) {
    return partition(to_undirected(G), nodes, resolution);
  }
  Marks marks(G.number_of_nodes());
  return partition_impl(G, nodes, resolution, marks);
}

std::vector<std::vector<NodeIndex>> split_community(const KnowledgeGraph& G, const std::vector<NodeIndex>& members) {
  if (G.is_directed()) {
    return split_community(to_undirected(G), members);
  }
  Marks marks(G.number_of_nodes());
  return split_impl(G, members, marks);
}

std::size_t hub_degree_threshold(std::vector<std::size_t> degrees, double percentile) {
  if (degrees.empty()) {
    return 0;
  }
  std::sort(degrees.begin(), degrees.end());
  const std::size_t n = degrees.size();
  const double at = static_cast<double>(n) * percentile / 100;
  std::size_t pos = 0;
  if (at >= static_cast<double>(n) + 1) {
    pos = n - 1;  // a percentile above 100 reads as the largest degree
  } else if (at >= 1) {
    pos = static_cast<std::size_t>(at) - 1;
  }
  return degrees[pos];
}

}  // namespace detail

CommunityMap cluster(const KnowledgeGraph& G, double resolution, std::optional<double> exclude_hubs_percentile) {
  CommunityMap result;
  const std::size_t n = G.number_of_nodes();
  if (n == 0) {
    return result;
  }
  KnowledgeGraph undirected_copy;
  const KnowledgeGraph& g = G.is_directed() ? (undirected_copy = to_undirected(G)) : G;

  if (g.number_of_edges() == 0) {
    int id = 0;
    for (NodeIndex x : g.id_order()) {
      result[id++] = {g.node_id(x)};
    }
    return result;
  }

  const std::vector<std::size_t> deg = degrees(g);
  std::vector<char> hub(n, 0);
  if (exclude_hubs_percentile) {
    std::size_t threshold = detail::hub_degree_threshold(deg, *exclude_hubs_percentile);
    for (NodeIndex x = 0; x < n; ++x) {
      hub[x] = deg[x] > threshold;
    }
  }
  std::vector<NodeIndex> partitioned;
  std::vector<NodeIndex> isolates;
  std::vector<NodeIndex> hubs;
  for (NodeIndex x = 0; x < n; ++x) {
    if (deg[x] == 0) {
      isolates.push_back(x);
    } else if (hub[x]) {
      hubs.push_back(x);
    } else {
      partitioned.push_back(x);
    }
  }

  Marks marks(n);
  // Raw communities by number; the partition numbers them 0..k-1, the rest follow.
  std::vector<std::vector<NodeIndex>> raw;
  std::vector<std::uint32_t> community_of(n, NONE);
  if (!partitioned.empty()) {
    raw = partition_impl(g, partitioned, resolution, marks);
  }
  for (std::uint32_t c = 0; c < raw.size(); ++c) {
    for (NodeIndex x : raw[c]) {
      community_of[x] = c;
    }
  }
  for (NodeIndex x : isolates) {
    community_of[x] = static_cast<std::uint32_t>(raw.size());
    raw.push_back({x});
  }
  for (NodeIndex h : sorted_by_id(g, hubs, marks)) {
    std::map<std::uint32_t, std::size_t> votes;
    for (const Neighbor& nb : g.adjacency(h)) {
      if (community_of[nb.node] != NONE) {
        ++votes[community_of[nb.node]];
      }
    }
    std::uint32_t chosen = NONE;
    std::size_t most = 0;
    for (const auto& [c, count] : votes) {
      if (count > most) {  // ascending numbers: a tie keeps the smaller one
        most = count;
        chosen = c;
      }
    }
    if (chosen == NONE) {
      chosen = static_cast<std::uint32_t>(raw.size());
      raw.emplace_back();
    }
    raw[chosen].push_back(h);
    community_of[h] = chosen;
  }

  // Oversized communities are split.
  const std::size_t limit = std::max(detail::MIN_SPLIT_SIZE, n / 4);
  std::vector<std::vector<NodeIndex>> sized;
  for (auto& members : raw) {
    if (members.size() > limit) {
      for (auto& part : split_impl(g, members, marks)) {
        sized.push_back(std::move(part));
      }
    } else {
      sized.push_back(std::move(members));
    }
  }
  // Large loose communities are split once more; the parts are final.
  std::vector<std::vector<NodeIndex>> final_parts;
  for (auto& members : sized) {
    if (members.size() >= detail::COHESION_SPLIT_MIN_SIZE &&
        cohesion_of(g, members, members.size(), marks) < detail::COHESION_SPLIT_THRESHOLD) {
      auto parts = split_impl(g, members, marks);
      if (parts.size() > 1) {
        for (auto& part : parts) {
          final_parts.push_back(std::move(part));
        }
        continue;
      }
    }
    final_parts.push_back(std::move(members));
  }

  // Parts are ordered by their ids' places, which order as the ids do: numbers
  // are compared, not texts, and the texts are copied once, in their final order.
  const std::vector<std::uint32_t>& place = marks.id_places(g);
  std::vector<std::vector<std::uint32_t>> placed;
  placed.reserve(final_parts.size());
  for (const auto& members : final_parts) {
    std::vector<std::uint32_t>& places = placed.emplace_back();
    places.reserve(members.size());
    for (NodeIndex x : members) {
      places.push_back(place[x]);
    }
    std::sort(places.begin(), places.end());
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  int id = 0;
  for (const auto& places : placed) {
    std::vector<std::string>& ids = result[id++];
    ids.reserve(places.size());
    for (std::uint32_t p : places) {
      ids.push_back(g.node_id((*marks.by_id)[p]));
    }
  }
  return result;
}

double cohesion_score(const KnowledgeGraph& G, const std::vector<std::string>& community_nodes) {
  if (community_nodes.size() <= 1) {
    return 1.0;
  }
  std::vector<NodeIndex> present;
  for (const std::string& id : community_nodes) {
    if (auto x = G.index_of(id)) {
      present.push_back(*x);
    }
  }
  Marks marks(G.number_of_nodes());
  return cohesion_of(G, present, community_nodes.size(), marks);
}

std::map<int, double> score_all(const KnowledgeGraph& G, const CommunityMap& communities) {
  std::map<int, double> result;
  Marks marks(G.number_of_nodes());
  for (const auto& [id, members] : communities) {
    std::vector<NodeIndex> present;
    for (const std::string& m : members) {
      if (auto x = G.index_of(m)) {
        present.push_back(*x);
      }
    }
    result[id] = cohesion_of(G, present, members.size(), marks);
  }
  return result;
}

std::string community_placeholder(int id) { return "Community " + std::to_string(id); }

CommunityLabels label_communities_by_hub(const KnowledgeGraph& G, const CommunityMap& communities) {
  CommunityLabels result;
  for (const auto& [id, members] : communities) {
    std::optional<NodeIndex> best;
    std::size_t best_degree = 0;
    for (const std::string& m : members) {
      auto x = G.index_of(m);
      if (!x) {
        continue;
      }
      std::size_t d = G.degree(*x);
      if (!best || d > best_degree || (d == best_degree && G.node_id(*x) < G.node_id(*best))) {
        best = x;
        best_degree = d;
      }
    }
    std::string name;
    if (best) {
      name = label_text(&G.node_attrs(*best));
      if (name.empty()) {
        name = G.node_id(*best);
      }
      name = support::strip(name);
      if (support::ends_with(name, "()")) {
        name.resize(name.size() - 2);
      }
    }
    result[id] = name.empty() ? community_placeholder(id) : name;
  }
  return result;
}

std::map<int, std::string> community_member_sigs(const CommunityMap& communities) {
  std::map<int, std::string> result;
  for (const auto& [id, members] : communities) {
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    support::Digest digest(support::Digest::Algorithm::SHA256);
    for (const std::string& m : sorted) {
      // Ill-formed UTF-8 cannot be encoded as text; each bad sequence is fed as "?".
      std::string clean;
      clean.reserve(m.size());
      for (std::size_t i = 0; i < m.size();) {
        support::Utf8Step step = support::utf8_step(m, i);
        if (step.ok) {
          clean.append(m, i, step.len);
        } else {
          clean.push_back('?');
        }
        i += step.len;
      }
      clean.push_back('\0');
      digest.update(clean);
    }
    result[id] = digest.hex().substr(0, 16);
  }
  return result;
}

CommunityMap remap_communities_to_previous(const CommunityMap& communities,
                                           const std::unordered_map<std::string, int>& previous_node_community) {
  CommunityMap result;
  if (communities.empty()) {
    return result;
  }
  struct Overlap {
    std::size_t shared;
    int old_id;
    int new_id;
  };
  std::vector<Overlap> overlaps;
  for (const auto& [new_id, members] : communities) {
    std::set<std::string> unique(members.begin(), members.end());
    std::map<int, std::size_t> shared;
    for (const std::string& m : unique) {
      auto it = previous_node_community.find(m);
      if (it != previous_node_community.end()) {
        ++shared[it->second];
      }
    }
    for (const auto& [old_id, count] : shared) {
      overlaps.push_back(Overlap{count, old_id, new_id});
    }
  }
  std::sort(overlaps.begin(), overlaps.end(), [](const Overlap& a, const Overlap& b) {
    if (a.shared != b.shared) return a.shared > b.shared;
    if (a.old_id != b.old_id) return a.old_id < b.old_id;
    return a.new_id < b.new_id;
  });
  std::set<int> taken;
  std::map<int, int> final_id;  // new id -> final id
  for (const Overlap& o : overlaps) {
    if (!taken.count(o.old_id) && !final_id.count(o.new_id)) {
      taken.insert(o.old_id);
      final_id[o.new_id] = o.old_id;
    }
  }
  std::vector<std::pair<int, std::vector<std::string>>> leftover;
  for (const auto& [new_id, members] : communities) {
    if (!final_id.count(new_id)) {
      std::vector<std::string> sorted = members;
      std::sort(sorted.begin(), sorted.end());
      leftover.emplace_back(new_id, std::move(sorted));
    }
  }
  std::stable_sort(leftover.begin(), leftover.end(), [](const auto& a, const auto& b) {
    return a.second.size() != b.second.size() ? a.second.size() > b.second.size() : a.second < b.second;
  });
  int next_free = 0;
  for (const auto& [new_id, members] : leftover) {
    while (taken.count(next_free)) {
      ++next_free;
    }
    taken.insert(next_free);
    final_id[new_id] = next_free;
  }
  for (const auto& [new_id, members] : communities) {
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    result[final_id[new_id]] = std::move(sorted);
  }
  return result;
}

}  // namespace kelvora::graph
