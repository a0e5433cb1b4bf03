#pragma once
// The knowledge graph: a simple graph keyed by node id, directed or undirected.
//
// Nodes are held by integer index in insertion order; every algorithm works on
// indices and adjacency vectors, the id map is only the way in from outside.
// Each node's neighbours stand in the order their edges were first added; adding
// an existing edge merges its attributes (later wins) and keeps its place.
// Attributes are records (support/record.hpp): fields in insertion order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/record.hpp"

namespace kelvora::graph {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

// One adjacency entry: the node at the other end and the edge that joins them.
struct Neighbor {
  NodeIndex node;
  EdgeIndex edge;
};

// An edge as first added: `u` -> `v` (for undirected graphs merely the order of the call).
struct EdgeRecord {
  NodeIndex u;
  NodeIndex v;
  Record attrs;
};

// One step of the edge walk: each edge once, `u` before `v` in node order when undirected.
struct EdgeRef {
  NodeIndex u;
  NodeIndex v;
  EdgeIndex edge;
};

class KnowledgeGraph {
 public:
  explicit KnowledgeGraph(bool directed = false);

  bool is_directed() const noexcept { return directed_; }
  Json& graph_attrs() noexcept { return graph_attrs_; }
  const Json& graph_attrs() const noexcept { return graph_attrs_; }

  // Room for this many nodes and edges in all, so filling a graph of known size
  // never rehashes or regrows.
  void reserve(std::size_t nodes, std::size_t edges);

  // Nodes. Adding an existing node merges the attributes (later wins) and keeps its place.
  NodeIndex add_node(const std::string& id, const Json& attrs = Json::object());
  // A record moves in (or is copied when passed as an lvalue). A template, so
  // that a braced list of members still reads as Json.
  template <class R, std::enable_if_t<std::is_same_v<std::decay_t<R>, Record>, int> = 0>
  NodeIndex add_node(const std::string& id, R&& attrs) {
    return add_node_record(id, Record(std::forward<R>(attrs)));
  }
  // The same taking the id too, which a new node keeps without a copy.
  template <class R, std::enable_if_t<std::is_same_v<std::decay_t<R>, Record>, int> = 0>
  NodeIndex add_node(std::string&& id, R&& attrs) {
    return add_node_record(std::move(id), Record(std::forward<R>(attrs)));
  }
  bool has_node(std::string_view id) const { return index_of(id).has_value(); }
  std::optional<NodeIndex> index_of(std::string_view id) const;
  std::size_t number_of_nodes() const noexcept { return ids_.size(); }
  const std::string& node_id(NodeIndex n) const { return ids_[n]; }
  const std::vector<std::string>& node_ids() const noexcept { return ids_; }
  // The node indices in byte order of their ids. Worked out on first use and
  // kept until the nodes change, so the steps of a run that order nodes by id
  // (clustering, then writing) sort them once. Not for concurrent first use.
  const std::vector<NodeIndex>& id_order() const;
  Record& node_attrs(NodeIndex n) { return node_attrs_[n]; }
  const Record& node_attrs(NodeIndex n) const { return node_attrs_[n]; }
  // Attributes of a node by id; nullptr when there is no such node.
  const Record* node_data(std::string_view id) const;
  Record* node_data(std::string_view id);

  // Edges. Missing ends are added as nodes (u first). Self-loops are allowed.
  EdgeIndex add_edge(const std::string& u, const std::string& v, const Json& attrs = Json::object());
  EdgeIndex add_edge(NodeIndex u, NodeIndex v, const Json& attrs = Json::object());
  template <class R, std::enable_if_t<std::is_same_v<std::decay_t<R>, Record>, int> = 0>
  EdgeIndex add_edge(NodeIndex u, NodeIndex v, R&& attrs) {
    return add_edge_record(u, v, Record(std::forward<R>(attrs)));
  }
  template <class R, std::enable_if_t<std::is_same_v<std::decay_t<R>, Record>, int> = 0>
  EdgeIndex add_edge(const std::string& u, const std::string& v, R&& attrs) {
    const NodeIndex a = add_node(u);
    const NodeIndex b = add_node(v);
    return add_edge_record(a, b, Record(std::forward<R>(attrs)));
  }
  bool has_edge(std::string_view u, std::string_view v) const;
  bool has_edge(NodeIndex u, NodeIndex v) const { return find_edge(u, v).has_value(); }
  // On a directed graph only u -> v; undirected either way round.
  std::optional<EdgeIndex> find_edge(NodeIndex u, NodeIndex v) const;
  // A lookup of u-v that remembers where it ended, so that adding the same
  // edge next takes no second probe. It holds until the edge table changes.
  class EdgeSpot {
   public:
    const std::optional<EdgeIndex>& edge() const noexcept { return edge_; }

   private:
    friend class KnowledgeGraph;
    std::optional<EdgeIndex> edge_;
    NodeIndex u_ = 0, v_ = 0;
    std::uint64_t version_ = 0;
    std::size_t at_ = ~std::size_t{0};  // the empty slot a new edge takes; none when the table must grow
  };
  EdgeSpot find_edge_spot(NodeIndex u, NodeIndex v) const;
  // As add_edge(u, v, attrs) for the ends `spot` was found for; a spot the
  // table has moved on from is looked up again.
  EdgeIndex add_edge(const EdgeSpot& spot, Record&& attrs);
  const Record* edge_data(std::string_view u, std::string_view v) const;
  Record* edge_data(std::string_view u, std::string_view v);
  std::size_t number_of_edges() const noexcept { return edges_.size(); }
  const EdgeRecord& edge(EdgeIndex e) const { return edges_[e]; }
  Record& edge_attrs(EdgeIndex e) { return edges_[e].attrs; }
  const Record& edge_attrs(EdgeIndex e) const { return edges_[e].attrs; }
  // Every edge once: nodes in order, each node's adjacency in order; an undirected
  // edge is reported from the end that comes first in node order.
  std::vector<EdgeRef> edges() const;

  // Adjacency: neighbours when undirected, successors when directed. A self-loop
  // stands once in its node's list.
  const std::vector<Neighbor>& adjacency(NodeIndex n) const { return out_[n]; }
  // Predecessors of a directed graph; the adjacency itself when undirected.
  const std::vector<Neighbor>& in_adjacency(NodeIndex n) const { return directed_ ? in_[n] : out_[n]; }
  std::vector<std::string> neighbors(std::string_view id) const;
  std::vector<std::string> successors(std::string_view id) const;
  std::vector<std::string> predecessors(std::string_view id) const;

  // Number of incident edge ends: a self-loop counts twice; in + out when directed.
  std::size_t degree(NodeIndex n) const;
  std::size_t degree(std::string_view id) const;

  // Fewest-edge path by breadth-first search over the adjacency (successors when
  // directed), neighbours tried in adjacency order, so ties always give the same path.
  // Both ends included; nullopt when no path exists.
  std::optional<std::vector<NodeIndex>> shortest_path(NodeIndex source, NodeIndex target) const;
  std::optional<std::vector<std::string>> shortest_path(std::string_view source, std::string_view target) const;

  // Removes the nodes (ignoring ids not in the graph) and every edge that touches
  // them. What remains keeps its order: nodes, adjacency lists and edges; node and
  // edge indices are renumbered. O(nodes + edges) per call, so batch removals.
  void remove_nodes(const std::vector<NodeIndex>& nodes);
  void remove_nodes(const std::vector<std::string>& ids);

 private:
  NodeIndex add_node_record(const std::string& id, Record&& attrs);
  NodeIndex add_node_record(std::string&& id, Record&& attrs);
  NodeIndex append_node(std::string&& id, Record&& attrs, std::uint64_t hash);  // `id` must be new
  EdgeIndex add_edge_record(NodeIndex u, NodeIndex v, Record&& attrs);
  // `e` is the next index and already in the table.
  void append_edge(EdgeIndex e, NodeIndex u, NodeIndex v, Record&& attrs);

  // Open-addressed tables of indices: one probe usually answers, and the ids
  // themselves are not stored twice. A slot is 0 when empty, else the index + 1
  // with the key's hash bits above it, so most mismatches are seen in the slot.
  // Lookups never iterate the tables, so their layout never reaches output.
  class IdTable {
   public:
    static std::uint64_t hash(std::string_view id);
    void reserve(std::size_t n, const std::vector<std::string>& ids);
    std::optional<NodeIndex> find(std::string_view id, const std::vector<std::string>& ids) const {
      return find(id, hash(id), ids);
    }
    // The same with the id's hash worked out already.
    std::optional<NodeIndex> find(std::string_view id, std::uint64_t hash, const std::vector<std::string>& ids) const;
    // `n` must not be in the table yet; `hash` is its id's.
    void insert(NodeIndex n, std::uint64_t hash, const std::vector<std::string>& ids);
    void rebuild(const std::vector<std::string>& ids);
    // Brings the slot an id of this hash is first sought in near, ahead of its lookup.
    void prefetch(std::uint64_t hash) const;
    // The node that slot names when its hash bits agree (index + 1), else 0:
    // only a guess, for bringing that node's data near.
    std::uint64_t guess(std::uint64_t hash) const;

   private:
    void place(std::uint64_t slot, std::uint64_t hash);
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
  };
  // A slot is one word: the edge's index + 1 below the key's hash bits, so the
  // table is half the size and an edge is compared by its ends only when the
  // hash bits agree. 0 when empty.
  class EdgeTable {
   public:
    void reserve(std::size_t n, const std::vector<EdgeRecord>& edges, bool directed);
    std::optional<EdgeIndex> find(std::uint64_t key, const std::vector<EdgeRecord>& edges, bool directed) const;
    // `key` must not be in the table yet.
    void insert(std::uint64_t key, EdgeIndex e, const std::vector<EdgeRecord>& edges, bool directed);
    // The edge under `key`; when there is none, `e` goes in under it, in one probe.
    std::optional<EdgeIndex> find_or_insert(std::uint64_t key, EdgeIndex e, const std::vector<EdgeRecord>& edges,
                                            bool directed);
    // As find; on a miss `free_at` is the empty slot the key would take, or
    // none (all ones) when one more entry needs a larger table.
    std::optional<EdgeIndex> find(std::uint64_t key, const std::vector<EdgeRecord>& edges, bool directed,
                                  std::size_t& free_at) const;
    // Fills the slot a miss left, which must still be empty at this version.
    void insert_at(std::size_t at, std::uint64_t key, EdgeIndex e);
    // Changes with every change of the slots.
    std::uint64_t version() const noexcept { return version_; }
    void clear();
    void prefetch(std::uint64_t key) const;

   private:
    void place(std::uint64_t slot, std::uint64_t hash);
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    std::uint64_t version_ = 0;
  };

  std::uint64_t edge_key(NodeIndex u, NodeIndex v) const { return edge_key(u, v, directed_); }
  static std::uint64_t edge_key(NodeIndex u, NodeIndex v, bool directed) {
    if (!directed && v < u) std::swap(u, v);
    return (static_cast<std::uint64_t>(u) << 32) | v;
  }
  NodeIndex require_node(std::string_view id) const;  // throws ValueError

  // The node-link reader looks the ends of links up ahead of adding them.
  friend class LinkEndsAhead;

  bool directed_;
  Json graph_attrs_ = Json::object();
  std::vector<std::string> ids_;
  mutable std::vector<NodeIndex> id_order_;  // empty until asked for, and whenever the nodes change
  std::vector<Record> node_attrs_;
  IdTable index_;
  std::vector<std::vector<Neighbor>> out_;
  std::vector<std::vector<Neighbor>> in_;  // directed only
  std::vector<EdgeRecord> edges_;
  EdgeTable edge_index_;
};

}  // namespace kelvora::graph
