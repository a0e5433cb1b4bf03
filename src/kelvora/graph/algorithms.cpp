#include "kelvora/graph/algorithms.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/support/errors.hpp"

namespace kelvora::graph {

// ---------------------------------------------------------------------------
// SeededRandom

SeededRandom::SeededRandom(std::uint64_t seed) {
  // init_genrand(19650218), then init_by_array(key) as in the reference generator.
  mt_[0] = 19650218U;
  for (int i = 1; i < N; ++i) {
    mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  std::vector<std::uint32_t> key;
  for (std::uint64_t s = seed; s != 0; s >>= 32) {
    key.push_back(static_cast<std::uint32_t>(s & 0xFFFFFFFFU));
  }
  if (key.empty()) {
    key.push_back(0);
  }
  const int key_length = static_cast<int>(key.size());
  int i = 1;
  int j = 0;
  for (int k = std::max(N, key_length); k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
    ++i;
    ++j;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
    if (j >= key_length) {
      j = 0;
    }
  }
  for (int k = N - 1; k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
    ++i;
    if (i >= N) {
      mt_[0] = mt_[N - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000U;
  index_ = N;
}

void SeededRandom::refill() {
  constexpr int M = 397;
  constexpr std::uint32_t UPPER = 0x80000000U;
  constexpr std::uint32_t LOWER = 0x7FFFFFFFU;
  constexpr std::uint32_t MATRIX = 0x9908B0DFU;
  // The wrap of k + 1 and k + M split out of the loops, so no step divides.
  auto twist = [&](int k, int next, int far) {
    std::uint32_t y = (mt_[k] & UPPER) | (mt_[next] & LOWER);
    mt_[k] = mt_[far] ^ (y >> 1) ^ ((y & 1U) ? MATRIX : 0U);
  };
  int k = 0;
  for (; k < N - M; ++k) twist(k, k + 1, k + M);
  for (; k < N - 1; ++k) twist(k, k + 1, k + M - N);
  twist(N - 1, 0, M - 1);
  index_ = 0;
}

std::uint64_t SeededRandom::random_bits(unsigned k) {
  if (k == 0) {
    return 0;
  }
  if (k > 64) {
    throw ValueError("at most 64 random bits at a time");
  }
  if (k <= 32) {
    return next_u32() >> (32 - k);
  }
  std::uint64_t low = next_u32();
  std::uint64_t high = next_u32() >> (64 - k);
  return low | (high << 32);
}

std::uint64_t SeededRandom::below_wide(std::uint64_t n) {
  if (n == 0) {
    throw ValueError("empty range");
  }
  // Bit length of n itself, so n == 1 still draws one bit.
  const auto k = static_cast<unsigned>(64 - __builtin_clzll(n));
  std::uint64_t r = random_bits(k);
  while (r >= n) {
    r = random_bits(k);
  }
  return r;
}

std::vector<std::size_t> SeededRandom::sample(std::size_t population, std::size_t k) {
  if (k > population) {
    throw ValueError("Sample larger than population or is negative");
  }
  std::vector<std::size_t> result(k);
  // Small populations: pick from a shrinking pool; large ones: redraw repeats.
  std::size_t setsize = 21;
  if (k > 5) {
    double exponent = std::ceil(std::log(static_cast<double>(k * 3)) / std::log(4.0));
    setsize += static_cast<std::size_t>(std::pow(4.0, exponent));
  }
  if (population <= setsize) {
    std::vector<std::size_t> pool(population);
    std::iota(pool.begin(), pool.end(), std::size_t{0});
    for (std::size_t i = 0; i < k; ++i) {
      std::size_t j = static_cast<std::size_t>(below(population - i));
      result[i] = pool[j];
      pool[j] = pool[population - i - 1];
    }
  } else {
    std::unordered_set<std::size_t> selected;
    for (std::size_t i = 0; i < k; ++i) {
      std::size_t j = static_cast<std::size_t>(below(population));
      while (selected.count(j)) {
        j = static_cast<std::size_t>(below(population));
      }
      selected.insert(j);
      result[i] = j;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Small helpers

double edge_weight(const Json& attrs) {
  if (!attrs.is_object()) {
    return 1.0;
  }
  auto it = attrs.find("weight");
  if (it == attrs.end() || !it->is_number()) {
    return 1.0;
  }
  double w = it->get<double>();
  return std::isfinite(w) ? w : 1.0;
}

double edge_weight(const Record& attrs) {
  auto it = attrs.find("weight");
  if (it == attrs.end() || !it->is_number()) {
    return 1.0;
  }
  double w = it->get<double>();
  return std::isfinite(w) ? w : 1.0;
}

std::vector<std::size_t> degrees(const KnowledgeGraph& g) {
  std::vector<std::size_t> result(g.number_of_nodes());
  for (NodeIndex n = 0; n < result.size(); ++n) {
    result[n] = g.degree(n);
  }
  return result;
}

KnowledgeGraph to_undirected(const KnowledgeGraph& g) {
  KnowledgeGraph out(false);
  out.graph_attrs() = g.graph_attrs();
  for (NodeIndex n = 0; n < g.number_of_nodes(); ++n) {
    out.add_node(g.node_id(n), g.node_attrs(n));
  }
  for (NodeIndex u = 0; u < g.number_of_nodes(); ++u) {
    for (const Neighbor& nb : g.adjacency(u)) {
      out.add_edge(u, nb.node, g.edge_attrs(nb.edge));
    }
  }
  return out;
}

KnowledgeGraph subgraph(const KnowledgeGraph& g, const std::vector<NodeIndex>& nodes) {
  const std::size_t n = g.number_of_nodes();
  std::vector<char> keep(n, 0);
  for (NodeIndex x : nodes) {
    if (x < n) {
      keep[x] = 1;
    }
  }
  KnowledgeGraph out(g.is_directed());
  out.graph_attrs() = g.graph_attrs();
  std::vector<NodeIndex> local(n, 0);
  for (NodeIndex x = 0; x < n; ++x) {
    if (keep[x]) {
      local[x] = out.add_node(g.node_id(x), g.node_attrs(x));
    }
  }
  // Edge indices are insertion order; adding in that order keeps every adjacency order.
  for (EdgeIndex e = 0; e < g.number_of_edges(); ++e) {
    const EdgeRecord& rec = g.edge(e);
    if (keep[rec.u] && keep[rec.v]) {
      out.add_edge(local[rec.u], local[rec.v], rec.attrs);
    }
  }
  return out;
}

KnowledgeGraph subgraph(const KnowledgeGraph& g, const std::vector<std::string>& node_ids) {
  std::vector<NodeIndex> nodes;
  nodes.reserve(node_ids.size());
  for (const std::string& id : node_ids) {
    if (auto n = g.index_of(id)) {
      nodes.push_back(*n);
    }
  }
  return subgraph(g, nodes);
}

std::vector<std::vector<NodeIndex>> connected_components(const KnowledgeGraph& g) {
  const std::size_t n = g.number_of_nodes();
  std::vector<char> seen(n, 0);
  std::vector<std::vector<NodeIndex>> result;
  std::vector<NodeIndex> queue;
  for (NodeIndex start = 0; start < n; ++start) {
    if (seen[start]) {
      continue;
    }
    seen[start] = 1;
    queue.assign(1, start);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      NodeIndex x = queue[head];
      auto visit = [&](const std::vector<Neighbor>& list) {
        for (const Neighbor& nb : list) {
          if (!seen[nb.node]) {
            seen[nb.node] = 1;
            queue.push_back(nb.node);
          }
        }
      };
      visit(g.adjacency(x));
      if (g.is_directed()) {
        visit(g.in_adjacency(x));
      }
    }
    std::sort(queue.begin(), queue.end());
    result.push_back(queue);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Louvain

namespace {

// One level's graph: edges in creation order and, per node, its neighbours in
// the order their edges were created (a self-loop once).
struct LevelGraph {
  std::size_t n = 0;
  std::vector<WeightedEdge> edges;
  std::vector<std::size_t> offset;
  std::vector<std::uint32_t> nbr;
  std::vector<double> nbr_weight;
  std::vector<double> loop_weight;  // 0 when the node has no self-loop
  std::vector<double> degree;       // weighted, a self-loop counted twice

  void index() {
    offset.assign(n + 1, 0);
    loop_weight.assign(n, 0.0);
    for (const WeightedEdge& e : edges) {
      ++offset[e.a + 1];
      if (e.a != e.b) {
        ++offset[e.b + 1];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      offset[i + 1] += offset[i];
    }
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    nbr.assign(offset[n], 0);
    nbr_weight.assign(offset[n], 0.0);
    for (const WeightedEdge& e : edges) {
      nbr[fill[e.a]] = e.b;
      nbr_weight[fill[e.a]++] = e.weight;
      if (e.a != e.b) {
        nbr[fill[e.b]] = e.a;
        nbr_weight[fill[e.b]++] = e.weight;
      } else {
        loop_weight[e.a] = e.weight;
      }
    }
    // A node without a self-loop adds its loop weight of +0.0, which leaves the
    // sum as it is: a sum started at +0.0 is never -0.0.
    degree.assign(n, 0.0);
    for (std::size_t x = 0; x < n; ++x) {
      double d = 0.0;
      for (std::size_t k = offset[x]; k < offset[x + 1]; ++k) {
        d += nbr_weight[k];
      }
      degree[x] = d + loop_weight[x];
    }
  }

  // Each edge once, from the end that comes first in node order.
  template <class F>
  void walk_edges(F&& f) const {
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::size_t k = offset[x]; k < offset[x + 1]; ++k) {
        if (nbr[k] >= x) {
          f(x, nbr[k], nbr_weight[k]);
        }
      }
    }
  }
};

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
  if (b < a) {
    std::swap(a, b);
  }
  return (static_cast<std::uint64_t>(a) << 32) | b;
}

double degree_sum(const LevelGraph& lg) {
  double s = 0.0;
  for (double d : lg.degree) {
    s += d;
  }
  return s;
}

// Modularity of the level graph under `community` (k communities).
double modularity(const LevelGraph& lg, const std::vector<std::uint32_t>& community, std::size_t k, double resolution) {
  const double deg_sum = degree_sum(lg);
  const double m = deg_sum / 2;
  const double norm = 1 / (deg_sum * deg_sum);
  std::vector<double> inner(k, 0.0);
  std::vector<double> total(k, 0.0);
  lg.walk_edges([&](std::uint32_t a, std::uint32_t b, double w) {
    if (community[a] == community[b]) {
      inner[community[a]] += w;
    }
  });
  for (std::size_t x = 0; x < lg.n; ++x) {
    total[community[x]] += lg.degree[x];
  }
  double q = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    q += inner[c] / m - resolution * total[c] * total[c] * norm;
  }
  return q;
}

// One pass of local moves until nothing moves; returns each node's community
// (a node position of this level) and whether anything moved.
std::pair<std::vector<std::uint32_t>, bool> one_level(const LevelGraph& lg, double m, double resolution,
                                                      SeededRandom& rng) {
  const std::size_t n = lg.n;
  std::vector<std::uint32_t> node2com(n);
  std::iota(node2com.begin(), node2com.end(), 0U);
  std::vector<double> stot(lg.degree);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  rng.shuffle(order);

  // A community is met in the current visit when its stamp is the visit's; no
  // clearing between visits. `at` is its place in the visit's list of met
  // communities, whose weights are summed in place.
  struct Tally {
    std::uint32_t stamp;
    std::uint32_t at;
  };
  std::vector<Tally> tally(n, Tally{0, 0});
  std::uint32_t stamp = 0;
  const std::size_t* const offset = lg.offset.data();
  const std::uint32_t* const nbr = lg.nbr.data();
  const double* const nbr_weight = lg.nbr_weight.data();
  const double* const degrees = lg.degree.data();
  std::uint32_t* const com = node2com.data();
  double* const total = stot.data();
  Tally* const t = tally.data();
  // A visit reads only its neighbours' communities and the totals of the
  // communities it meets, so a node that stayed put stays again while none of
  // those changed: its visit is skipped. settled[u] is the clock of u's last
  // visit that kept it (0: none since it or a neighbour moved); changed[c] the clock of the
  // last change to community c's members or total (bit for bit).
  std::vector<std::uint64_t> settled_at(n, 0);
  std::vector<std::uint64_t> changed_at(n, 0);
  std::uint64_t* const settled = settled_at.data();
  std::uint64_t* const changed = changed_at.data();
  // A settled node none of whose neighbours moved since meets the same
  // communities with the same weights as when it settled, so those are kept
  // from that visit: the skip test reads them, and a revisit works out only the
  // gains. A move unsettles the neighbours too, so a settled node's kept list
  // holds; u's lives at offset[u] + u, room for its neighbours and its own community.
  const std::unique_ptr<std::uint32_t[]> kept_met_com(new std::uint32_t[lg.nbr.size() + n]);
  const std::unique_ptr<double[]> kept_met_weight(new double[lg.nbr.size() + n]);
  const std::unique_ptr<std::uint32_t[]> kept_met_count(new std::uint32_t[n]);
  const std::unique_ptr<double[]> kept_own_weight(new double[n]);
  std::uint64_t clock = 0;
  const double two_m2 = 2 * (m * m);
  // A pass depends only on the communities and totals it starts from, so when
  // rounded gains bring back the state an earlier pass ended in, the passes
  // would cycle for ever: the level stops there. Levels rarely take many
  // passes, so the state is kept only after passes 32, 64, 128, ..., which meets
  // any cycle once the kept pass is past its start and its length.
  constexpr std::size_t FIRST_KEPT_PASS = 32;
  std::vector<std::uint32_t> kept_com;
  std::vector<double> kept_total;
  std::size_t passes = 0;
  std::size_t keep_at = FIRST_KEPT_PASS;
  bool improvement = false;
  std::size_t moves = 1;
  while (moves > 0) {
    if (passes > FIRST_KEPT_PASS && std::memcmp(kept_com.data(), com, n * sizeof *com) == 0 &&
        std::memcmp(kept_total.data(), total, n * sizeof *total) == 0) {
      break;
    }
    if (passes == keep_at) {
      kept_com.assign(com, com + n);
      kept_total.assign(total, total + n);
      keep_at *= 2;
    }
    ++passes;
    moves = 0;
    for (std::uint32_t u : order) {
      ++clock;
      const std::uint32_t own = com[u];
      const std::uint64_t since = settled[u];
      std::uint32_t* const met_com = kept_met_com.get() + offset[u] + u;
      // 0: every neighbour is read; 1: the kept list, every gain; 2: the kept
      // list, only the gains of communities whose totals changed.
      int kept = 0;
      if (since != 0) {
        kept = 1;
        if (changed[own] < since) {
          const std::uint32_t met = kept_met_count[u];
          std::uint32_t i = 0;
          while (i < met && changed[met_com[i]] < since) ++i;
          if (i == met) [[likely]] {  // laid out first: most revisits find nothing changed
            continue;
          }
          kept = 2;
        }
      }
      double best_gain = 0;
      std::uint32_t best = own;
      const double degree = degrees[u];
      const double own_total = total[own];
      if (kept != 0) {
        double* const met_weight = kept_met_weight.get() + offset[u] + u;
        const std::uint32_t met = kept_met_count[u];
        total[own] -= degree;
        const double remove_cost = -kept_own_weight[u] / m + resolution * (total[own] * degree) / two_m2;
        // With its own community's total as it was, a community whose total is
        // unchanged has its old gain, which lost to the own community's then:
        // it loses again, and skipping it keeps the first of the best.
        for (std::uint32_t i = 0; i < met; ++i) {
          const std::uint32_t c = met_com[i];
          if (kept == 2 && c != own && changed[c] < since) {
            continue;
          }
          double gain = remove_cost + met_weight[i] / m - resolution * (total[c] * degree) / two_m2;
          if (gain > best_gain) {
            best_gain = gain;
            best = c;
          }
        }
      } else {
        if (++stamp == 0) {
          for (Tally& x : tally) x.stamp = 0;
          stamp = 1;
        }
        // Neighbouring communities in the order they are first met; the node's
        // own community goes last when no neighbour shares it. The list is the
        // node's kept one, so a visit that keeps it in place has it stored.
        double* const met_weight = kept_met_weight.get() + offset[u] + u;
        std::uint32_t met = 0;
        for (std::size_t k = offset[u], end = offset[u + 1]; k < end; ++k) {
          const std::uint32_t v = nbr[k];
          if (v == u) {
            continue;
          }
          const std::uint32_t c = com[v];
          if (t[c].stamp != stamp) {
            t[c] = Tally{stamp, met};
            met_com[met] = c;
            met_weight[met++] = 0.0;
          }
          met_weight[t[c].at] += nbr_weight[k];
        }
        if (t[own].stamp != stamp) {
          t[own] = Tally{stamp, met};
          met_com[met] = own;
          met_weight[met++] = 0.0;
        }
        const double own_weight = met_weight[t[own].at];
        total[own] -= degree;
        const double remove_cost = -own_weight / m + resolution * (total[own] * degree) / two_m2;
        for (std::uint32_t i = 0; i < met; ++i) {
          const std::uint32_t c = met_com[i];
          double gain = remove_cost + met_weight[i] / m - resolution * (total[c] * degree) / two_m2;
          if (gain > best_gain) {
            best_gain = gain;
            best = c;
          }
        }
        if (best == own) {
          kept_met_count[u] = met;
          kept_own_weight[u] = own_weight;
        }
      }
      total[best] += degree;
      if (best != own) {
        com[u] = best;
        settled[u] = 0;
        for (std::size_t k = offset[u], end = offset[u + 1]; k < end; ++k) settled[nbr[k]] = 0;
        changed[own] = clock;
        changed[best] = clock;
        improvement = true;
        ++moves;
      } else {
        settled[u] = clock;
        // Taking the degree out and back in may round the total.
        if (std::bit_cast<std::uint64_t>(total[own]) != std::bit_cast<std::uint64_t>(own_total)) {
          changed[own] = clock;
        }
      }
    }
  }
  return {std::move(node2com), improvement};
}

// Renumbers the communities that kept members 0, 1, ... in ascending order of
// their old numbers; returns the count.
std::size_t compress(std::vector<std::uint32_t>& node2com) {
  const std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> renumber(node2com.size(), none);
  for (std::uint32_t c : node2com) {
    renumber[c] = 0;
  }
  std::uint32_t next = 0;
  for (auto& r : renumber) {
    if (r != none) {
      r = next++;
    }
  }
  for (auto& c : node2com) {
    c = renumber[c];
  }
  return next;
}

LevelGraph aggregate(const LevelGraph& lg, const std::vector<std::uint32_t>& community, std::size_t k) {
  LevelGraph out;
  out.n = k;
  // Pairs to their place in out.edges by open addressing: a table of at least
  // twice the edges, so probes stay short and nothing is allocated per pair.
  struct Slot {
    std::uint64_t key;
    std::uint32_t place;  // NO_PLACE: empty
  };
  constexpr std::uint32_t NO_PLACE = std::numeric_limits<std::uint32_t>::max();
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * lg.edges.size()) ++bits;
  std::vector<Slot> table(std::size_t{1} << bits, Slot{0, NO_PLACE});
  const std::size_t mask = table.size() - 1;
  out.edges.reserve(lg.edges.size());
  lg.walk_edges([&](std::uint32_t a, std::uint32_t b, double w) {
    std::uint32_t ca = community[a];
    std::uint32_t cb = community[b];
    const std::uint64_t key = pair_key(ca, cb);
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
    while (table[i].place != NO_PLACE && table[i].key != key) i = (i + 1) & mask;
    if (table[i].place == NO_PLACE) {
      table[i] = Slot{key, static_cast<std::uint32_t>(out.edges.size())};
      out.edges.push_back(WeightedEdge{ca, cb, w});
    } else {
      out.edges[table[i].place].weight = w + out.edges[table[i].place].weight;
    }
  });
  out.index();
  return out;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> louvain_communities(std::size_t node_count,
                                                            const std::vector<WeightedEdge>& edges,
                                                            const LouvainOptions& options) {
  if (options.max_level && *options.max_level <= 0) {
    throw ValueError("max_level argument must be a positive integer or None");
  }
  if (node_count > std::numeric_limits<std::uint32_t>::max() - 1) {
    throw ValueError("graph holds too many nodes");
  }
  auto singletons = [&] {
    std::vector<std::vector<std::uint32_t>> result(node_count);
    for (std::uint32_t x = 0; x < node_count; ++x) {
      result[x] = {x};
    }
    return result;
  };

  LevelGraph level;
  level.n = node_count;
  for (const WeightedEdge& e : edges) {
    if (e.a >= node_count || e.b >= node_count) {
      throw ValueError("edge end is not a node of the graph");
    }
  }
  // A repeated pair keeps its first place and its last weight. Edges listed in
  // order of their pair, as the partition step lists them, repeat a pair only
  // next to itself, so no table is needed to find the repeats.
  const bool in_pair_order =
      std::is_sorted(edges.begin(), edges.end(), [](const WeightedEdge& x, const WeightedEdge& y) {
        return pair_key(x.a, x.b) < pair_key(y.a, y.b);
      });
  if (in_pair_order) {
    level.edges.reserve(edges.size());
    for (const WeightedEdge& e : edges) {
      if (!level.edges.empty() && pair_key(level.edges.back().a, level.edges.back().b) == pair_key(e.a, e.b)) {
        level.edges.back().weight = e.weight;
      } else {
        level.edges.push_back(e);
      }
    }
  } else {
    std::unordered_map<std::uint64_t, std::size_t> where;
    where.reserve(edges.size());
    for (const WeightedEdge& e : edges) {
      auto [it, fresh] = where.try_emplace(pair_key(e.a, e.b), level.edges.size());
      if (fresh) {
        level.edges.push_back(e);
      } else {
        level.edges[it->second].weight = e.weight;
      }
    }
  }
  if (level.edges.empty()) {
    return singletons();
  }
  level.index();
  const double m = degree_sum(level) / 2;
  if (!(m > 0)) {
    return singletons();  // modularity is undefined without positive total weight
  }

  SeededRandom rng(options.seed);
  double mod = 0.0;
  {
    const double deg_sum = 2 * m;
    const double norm = 1 / (deg_sum * deg_sum);
    for (std::size_t x = 0; x < level.n; ++x) {
      mod += level.loop_weight[x] / m - options.resolution * level.degree[x] * level.degree[x] * norm;
    }
  }

  std::vector<std::uint32_t> orig_to_level(node_count);
  std::iota(orig_to_level.begin(), orig_to_level.end(), 0U);
  auto descend = [&](const LevelGraph& lg, std::vector<std::uint32_t>& community, std::size_t& k) {
    auto [node2com, improved] = one_level(lg, m, options.resolution, rng);
    k = compress(node2com);
    for (auto& c : orig_to_level) {
      c = node2com[c];
    }
    community = std::move(node2com);
    return improved;
  };

  std::vector<std::uint32_t> community;
  std::size_t k = 0;
  descend(level, community, k);
  bool improvement = true;
  int levels = 0;
  while (improvement) {
    ++levels;  // the partition of orig_to_level is this level's result
    if (options.max_level && levels >= *options.max_level) {
      break;
    }
    double new_mod = modularity(level, community, k, options.resolution);
    if (new_mod - mod <= options.threshold) {
      break;
    }
    mod = new_mod;
    level = aggregate(level, community, k);
    // A level without moves leaves the partition as it was.
    improvement = descend(level, community, k);
  }

  std::vector<std::vector<std::uint32_t>> result(k);
  for (std::uint32_t x = 0; x < node_count; ++x) {
    result[orig_to_level[x]].push_back(x);
  }
  return result;
}

std::vector<std::vector<NodeIndex>> louvain_communities(const KnowledgeGraph& g, const LouvainOptions& options) {
  if (g.is_directed()) {
    return louvain_communities(to_undirected(g), options);
  }
  std::vector<WeightedEdge> edges;
  edges.reserve(g.number_of_edges());
  for (const EdgeRef& e : g.edges()) {
    edges.push_back(WeightedEdge{e.u, e.v, edge_weight(g.edge_attrs(e.edge))});
  }
  return louvain_communities(g.number_of_nodes(), edges, options);
}

// ---------------------------------------------------------------------------
// Betweenness

namespace {

// Shortest-path counts from one source by breadth-first search over the
// adjacency: the visiting order, each node's predecessors (with the joining
// edge) in discovery order, and the path counts.
struct SingleSource {
  std::vector<NodeIndex> order;
  std::vector<std::vector<Neighbor>> preds;
  std::vector<double> sigma;
  std::vector<std::int64_t> dist;

  explicit SingleSource(std::size_t n) : preds(n), sigma(n, 0.0), dist(n, -1) {}

  void run(const KnowledgeGraph& g, NodeIndex s) {
    for (NodeIndex x : order) {
      preds[x].clear();
      sigma[x] = 0.0;
      dist[x] = -1;
    }
    order.clear();
    sigma[s] = 1.0;
    dist[s] = 0;
    order.push_back(s);
    for (std::size_t head = 0; head < order.size(); ++head) {
      NodeIndex v = order[head];
      const std::int64_t dv = dist[v];
      const double sv = sigma[v];
      for (const Neighbor& nb : g.adjacency(v)) {
        NodeIndex w = nb.node;
        if (dist[w] < 0) {
          dist[w] = dv + 1;
          order.push_back(w);
        }
        if (dist[w] == dv + 1) {
          sigma[w] += sv;
          preds[w].push_back(Neighbor{v, nb.edge});
        }
      }
    }
  }
};

}  // namespace

std::vector<double> betweenness_centrality(const KnowledgeGraph& g, std::optional<std::size_t> sample_size,
                                           std::uint64_t seed) {
  const std::size_t n = g.number_of_nodes();
  std::vector<double> result(n, 0.0);
  std::vector<NodeIndex> sources;
  bool sampled = sample_size && *sample_size < n;
  if (sampled) {
    SeededRandom rng(seed);
    for (std::size_t pos : rng.sample(n, *sample_size)) {
      sources.push_back(static_cast<NodeIndex>(pos));
    }
  } else {
    sources.resize(n);
    std::iota(sources.begin(), sources.end(), NodeIndex{0});
  }
  SingleSource sp(n);
  std::vector<double> delta(n, 0.0);
  for (NodeIndex s : sources) {
    sp.run(g, s);
    for (NodeIndex x : sp.order) {
      delta[x] = 0.0;
    }
    for (std::size_t i = sp.order.size(); i-- > 0;) {
      NodeIndex w = sp.order[i];
      const double coeff = (1 + delta[w]) / sp.sigma[w];
      for (const Neighbor& p : sp.preds[w]) {
        delta[p.node] += sp.sigma[p.node] * coeff;
      }
      if (w != s) {
        result[w] += delta[w];
      }
    }
  }
  if (n > 2) {
    double scale = 1 / static_cast<double>((n - 1) * (n - 2));
    if (sampled) {
      scale = scale * static_cast<double>(n) / static_cast<double>(*sample_size);
    }
    for (double& b : result) {
      b *= scale;
    }
  }
  return result;
}

std::vector<double> edge_betweenness_centrality(const KnowledgeGraph& g) {
  const std::size_t n = g.number_of_nodes();
  std::vector<double> result(g.number_of_edges(), 0.0);
  SingleSource sp(n);
  std::vector<double> delta(n, 0.0);
  for (NodeIndex s = 0; s < n; ++s) {
    sp.run(g, s);
    for (NodeIndex x : sp.order) {
      delta[x] = 0.0;
    }
    for (std::size_t i = sp.order.size(); i-- > 0;) {
      NodeIndex w = sp.order[i];
      const double coeff = (1 + delta[w]) / sp.sigma[w];
      for (const Neighbor& p : sp.preds[w]) {
        const double c = sp.sigma[p.node] * coeff;
        result[p.edge] += c;
        delta[p.node] += c;
      }
    }
  }
  if (n > 1) {
    const double scale = 1 / static_cast<double>(n * (n - 1));
    for (double& b : result) {
      b *= scale;
    }
  }
  return result;
}

}  // namespace kelvora::graph

namespace kelvora::graph {

std::vector<std::vector<NodeIndex>> simple_cycles(const KnowledgeGraph& g, std::size_t length_bound,
                                                  std::optional<std::size_t> max_cycles) {
  std::vector<std::vector<NodeIndex>> cycles;
  const std::size_t n = g.number_of_nodes();
  if (length_bound == 0 || n == 0) return cycles;
  auto full = [&] { return max_cycles && cycles.size() >= *max_cycles; };
  constexpr std::size_t FAR = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> to_start(n, FAR);  // arcs from a node back to the start
  std::vector<char> on_path(n, 0);
  std::vector<NodeIndex> touched;
  for (NodeIndex s = 0; s < n && !full(); ++s) {
    // Backward breadth-first distances to s over nodes above s.
    for (NodeIndex t : touched) to_start[t] = FAR;
    touched.assign(1, s);
    to_start[s] = 0;
    for (std::size_t head = 0; head < touched.size(); ++head) {
      const NodeIndex x = touched[head];
      if (to_start[x] + 1 >= length_bound) continue;
      for (const Neighbor& p : g.in_adjacency(x)) {
        if (p.node > s && to_start[p.node] == FAR) {
          to_start[p.node] = to_start[x] + 1;
          touched.push_back(p.node);
        }
      }
    }
    // Depth-first over successors; an explicit stack keeps deep bounds safe.
    struct Frame {
      NodeIndex node;
      std::size_t next;
    };
    std::vector<NodeIndex> path{s};
    std::vector<Frame> stack{{s, 0}};
    on_path[s] = 1;
    while (!stack.empty() && !full()) {
      Frame& top = stack.back();
      const auto& adj = g.adjacency(top.node);
      if (top.next >= adj.size()) {
        on_path[top.node] = 0;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const NodeIndex w = adj[top.next++].node;
      if (w == s) {
        cycles.push_back(path);
        continue;
      }
      if (w < s || on_path[w] || to_start[w] == FAR || path.size() + to_start[w] > length_bound) continue;
      on_path[w] = 1;
      path.push_back(w);
      stack.push_back({w, 0});
    }
    for (NodeIndex x : path) on_path[x] = 0;
  }
  return cycles;
}

}  // namespace kelvora::graph
