/*
 * Adds, looks up, walks and removes the nodes and edges of a graph held in vectors, with two hash
 * tables leading from an id or a pair of ends to an index. Every insertion first probes its table:
 * a hit merges the new attributes into the stored record, a miss appends to the vectors and fills
 * a slot. The tables keep neither ids nor ends, so growing one reads the vectors back, and the two
 * must agree whenever a table is resized. Adding a node drops the cached id order, and changes to
 * the edge table's slots raise a version that exposes outdated spots. Removal renumbers everything
 * and refills both tables.
 */
#include "kelvora/graph/graph.hpp"

#include <algorithm>
#include <limits>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text_hash.hpp"
#include "kelvora/support/text_order.hpp"

namespace kelvora::graph {

namespace {

// Fields named in `from` overwrite those of the same name and the others stay. A value that is not
// an object, null included, changes nothing.
void merge_attrs(Record& into, const Json& from) {
  if (!from.is_object()) {
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    into[it.key()] = it.value();
  }
}

// The name of a field as a lookup takes it, settled already: a common name by
// its id, any other by its text alone.
RecordKey settled_key(const RecordField& f) {
  RecordKeyId id = f.key_id();
  if (id == record_keys::NONE) id = 0;  // a field with no name left reads as ""
  if (id < record_keys::COUNT) {
    RecordKey key(record_keys::NAMES[id]);
    key.id = id;
    return key;
  }
  RecordKey key(record_key_name(id));
  key.id = record_keys::NONE;
  return key;
}

// Works in two passes: the first finds where each incoming field belongs without changing `into`,
// the second moves the fields there. Knowing the number of new names in between lets the storage
// grow at most once.
void merge_attrs(Record& into, Record&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  // Each field is looked up once and `into` grows once, by the fields it lacks.
  constexpr std::size_t ROOM = 64;
  constexpr std::uint32_t ABSENT = ~std::uint32_t{0};
  // The positions are kept in a fixed array on the stack, so a record of more than 64 fields takes
  // the plain way, one lookup and assignment per field.
  if (from.size() > ROOM) {
    for (RecordField& f : from) into[settled_key(f)] = std::move(f);
    return;
  }
  // Positions are kept rather than pointers, because the reserve between the passes may move the
  // fields of `into`.
  std::uint32_t at[ROOM];
  std::size_t added = 0;
  std::uint32_t i = 0;
  // Records of one kind mostly list their names in one order, so the field
  // after the last one found is tried first: a name is held once, so a field
  // of the same id there is the one a lookup would find.
  const RecordField* const base = into.fields().data();
  // With a, b, c in `into` and a, b, d coming in, a and b are met at positions 0 and 1 by the
  // guess alone. Then c does not match d, the full lookup finds nothing, and `at` ends as 0, 1,
  // ABSENT with `added` at 1.
  std::size_t next = 0;
  for (const RecordField& f : from) {
    const RecordKeyId id = f.key_id();
    const RecordField* have = nullptr;
    // Names without a common id all share NONE, so equal ids prove nothing for them and they go
    // through the lookup by text.
    if (id != record_keys::NONE && next < into.size() && base[next].key_id() == id)
      have = base + next;
    else
      have = into.get(settled_key(f));
    if (have != nullptr) next = static_cast<std::size_t>(have - base) + 1;
    at[i++] = have == nullptr ? ABSENT : static_cast<std::uint32_t>(have - base);
    added += have == nullptr ? 1 : 0;
  }
  // Must come after the first pass, whose `base` and `have` point into the old storage.
  if (into.fields().capacity() < into.size() + added) into.reserve(into.size() + added);
  i = 0;
  for (RecordField& f : from) {
    const std::uint32_t place = at[i++];
    if (place == ABSENT)
      into.add_absent(std::move(f));
    else
      *(into.begin() + place) = std::move(f);
  }
}

}  // namespace

namespace {

std::uint64_t id_hash(std::string_view id) { return support::text_hash(id); }

// Spreads a packed edge key over the table.
std::uint64_t key_hash(std::uint64_t key) {
  // The key has one end in its upper half and the other in its lower half. Unmixed, the low bits
  // that choose a slot would come from the second end alone, and all edges into one busy node
  // would start probing at the same place. The shifts bring high bits down and the multiplication
  // carries low bits up, so both the slot and the bits stored in it depend on both ends.
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return key;
}

// Slots for `n` entries at most half full, a power of two.
std::size_t table_size(std::size_t n) {
  // For 8 entries 16 slots are enough; 9 need 18 and so get 32. A power of two lets `hash & (size
  // - 1)` stand in for a remainder.
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  return size;
}

// A table of `slots` (0, or a power of two of 16 or more) holds `n` entries at
// most half full: asked on every insertion, so without working out the size.
bool holds(std::size_t slots, std::size_t n) { return slots >= 16 && slots >= 2 * n; }

// Masks the lower half of a slot, which holds the index + 1; the upper half holds the top 32 bits
// of the hash. Index 4 is therefore stored as 5, and 0 stays free to mean empty.
constexpr std::uint64_t SLOT_INDEX = 0xFFFFFFFFULL;

}  // namespace

// Takes the first empty slot from the hash's own place onward, wrapping at the end. It neither
// grows the table nor looks for a duplicate: the caller must have made room, or the loop would
// find no gap to stop at.
void KnowledgeGraph::IdTable::place(std::uint64_t slot, std::uint64_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot;
}

void KnowledgeGraph::IdTable::reserve(std::size_t n, const std::vector<std::string>& ids) {
  if (holds(slots_.size(), n)) return;
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(table_size(n), 0);
  // A slot has kept only the upper half of its hash, while its place comes from the lower bits, so
  // each id is hashed again. `ids` must therefore still hold every node the table names, under the
  // same index.
  for (std::uint64_t slot : old) {
    if (slot != 0) place(slot, id_hash(ids[(slot & SLOT_INDEX) - 1]));
  }
}

std::uint64_t KnowledgeGraph::IdTable::hash(std::string_view id) { return id_hash(id); }

// Probes from the hash's own place until an empty slot proves the id absent; a table at most half
// full always has one. Ids are compared only when the upper hash bits agree, and that comparison
// decides, since different ids can share those bits.
std::optional<NodeIndex> KnowledgeGraph::IdTable::find(std::string_view id, std::uint64_t hash,
                                                      const std::vector<std::string>& ids) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t high = hash & ~SLOT_INDEX;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((slot & ~SLOT_INDEX) == high) {
      const auto n = static_cast<NodeIndex>((slot & SLOT_INDEX) - 1);
      if (ids[n] == id) return n;
    }
  }
}

// Only a hint to the processor that changes no result. The check for an empty table matters
// because size - 1 would wrap round and give no usable mask.
void KnowledgeGraph::IdTable::prefetch(std::uint64_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

// Gives up after four slots and never compares the id itself, so a nonzero answer may name another
// node and 0 does not prove the id absent.
std::uint64_t KnowledgeGraph::IdTable::guess(std::uint64_t hash) const {
  if (slots_.empty()) return 0;
  // A few slots on: they mostly share the first one's cache line.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask, tries = 0; tries < 4; at = (at + 1) & mask, ++tries) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return 0;
    if ((slot & ~SLOT_INDEX) == (hash & ~SLOT_INDEX)) return slot & SLOT_INDEX;
  }
  return 0;
}

void KnowledgeGraph::IdTable::insert(NodeIndex n, std::uint64_t hash, const std::vector<std::string>& ids) {
  // Room comes first, so that `place` is sure to meet an empty slot. With 16 slots the ninth entry
  // makes the table grow to 32.
  reserve(size_ + 1, ids);
  place((hash & ~SLOT_INDEX) | (static_cast<std::uint64_t>(n) + 1), hash);
  ++size_;
}

void KnowledgeGraph::IdTable::rebuild(const std::vector<std::string>& ids) {
  // The old slots must go before `reserve`, which would otherwise rehash them through ids that may
  // have been renumbered.
  slots_.clear();
  size_ = 0;
  reserve(ids.size(), ids);
  for (NodeIndex n = 0; n < ids.size(); ++n) insert(n, id_hash(ids[n]), ids);
}

void KnowledgeGraph::EdgeTable::place(std::uint64_t slot, std::uint64_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = slot;
  // Counted on every write, so a spot remembered before it is seen to be outdated.
  ++version_;
}

// As for the ids, a slot lacks the low hash bits, so each key is rebuilt from the ends in `edges`.
// `directed` must be the same as when the edges went in, or the undirected keys, ordered by
// smaller end, would come out differently.
void KnowledgeGraph::EdgeTable::reserve(std::size_t n, const std::vector<EdgeRecord>& edges, bool directed) {
  if (holds(slots_.size(), n)) return;
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(table_size(n), 0);
  ++version_;
  for (std::uint64_t slot : old) {
    if (slot == 0) continue;
    const EdgeRecord& rec = edges[(slot & SLOT_INDEX) - 1];
    place(slot, key_hash(edge_key(rec.u, rec.v, directed)));
  }
}

std::optional<EdgeIndex> KnowledgeGraph::EdgeTable::find(std::uint64_t key, const std::vector<EdgeRecord>& edges,
                                                        bool directed) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t hash = key_hash(key);
  const std::uint64_t high = hash & ~SLOT_INDEX;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((slot & ~SLOT_INDEX) == high) {
      const auto e = static_cast<EdgeIndex>((slot & SLOT_INDEX) - 1);
      // Equal hash bits are not proof, so the key is rebuilt from the stored ends. On an
      // undirected graph both 5-2 and 2-5 give the key with 2 in the upper half, and either call
      // finds the edge.
      if (edge_key(edges[e].u, edges[e].v, directed) == key) return e;
    }
  }
}

void KnowledgeGraph::EdgeTable::insert(std::uint64_t key, EdgeIndex e, const std::vector<EdgeRecord>& edges,
                                       bool directed) {
  reserve(size_ + 1, edges, directed);
  const std::uint64_t hash = key_hash(key);
  place((hash & ~SLOT_INDEX) | (static_cast<std::uint64_t>(e) + 1), hash);
  ++size_;
}

std::optional<EdgeIndex> KnowledgeGraph::EdgeTable::find_or_insert(std::uint64_t key, EdgeIndex e,
                                                                  const std::vector<EdgeRecord>& edges,
                                                                  bool directed) {
  // Growing before the search guarantees that a miss reports a real empty slot, and that no rehash
  // comes between finding that slot and filling it. The table may thus grow even when the key
  // turns out to be present.
  if (!holds(slots_.size(), size_ + 1)) reserve(size_ + 1, edges, directed);
  std::size_t free_at = 0;
  if (auto found = find(key, edges, directed, free_at)) return found;
  insert_at(free_at, key, e);
  return std::nullopt;
}

std::optional<EdgeIndex> KnowledgeGraph::EdgeTable::find(std::uint64_t key, const std::vector<EdgeRecord>& edges,
                                                        bool directed, std::size_t& free_at) const {
  free_at = ~std::size_t{0};
  // A table with no room for one more entry must be rebuilt before an insertion, which would make
  // a slot found now worthless. The plain search still answers, and `free_at` stays at all ones.
  if (!holds(slots_.size(), size_ + 1)) return find(key, edges, directed);
  const std::uint64_t hash = key_hash(key);
  const std::uint64_t high = hash & ~SLOT_INDEX;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) {
      free_at = at;
      return std::nullopt;
    }
    if ((slot & ~SLOT_INDEX) == high) {
      const auto e = static_cast<EdgeIndex>((slot & SLOT_INDEX) - 1);
      if (edge_key(edges[e].u, edges[e].v, directed) == key) return e;
    }
  }
}

// Writes without probing or checking for room. The slot must come from a miss on this same key
// with no change since; elsewhere in the table the edge could be cut off from its probe path and
// never be found.
void KnowledgeGraph::EdgeTable::insert_at(std::size_t at, std::uint64_t key, EdgeIndex e) {
  slots_[at] = (key_hash(key) & ~SLOT_INDEX) | (static_cast<std::uint64_t>(e) + 1);
  ++size_;
  ++version_;
}

void KnowledgeGraph::EdgeTable::prefetch(std::uint64_t key) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[key_hash(key) & (slots_.size() - 1)]);
}

void KnowledgeGraph::EdgeTable::clear() {
  slots_.clear();
  size_ = 0;
  ++version_;
}

KnowledgeGraph::KnowledgeGraph(bool directed) : directed_(directed) {}

// The vectors and both tables are sized together, as each grows by its own rule. `in_` is left
// alone on an undirected graph, which has no use for it.
void KnowledgeGraph::reserve(std::size_t nodes, std::size_t edges) {
  ids_.reserve(nodes);
  node_attrs_.reserve(nodes);
  index_.reserve(nodes, ids_);
  out_.reserve(nodes);
  if (directed_) in_.reserve(nodes);
  edges_.reserve(edges);
  edge_index_.reserve(edges, edges_, directed_);
}

const std::vector<NodeIndex>& KnowledgeGraph::id_order() const {
  // Comparing sizes is enough to notice an outdated order, because both adding and removing nodes
  // empty it. An empty graph matches at once and returns the empty vector.
  if (id_order_.size() != ids_.size()) {
    const std::vector<std::string_view> ids(ids_.begin(), ids_.end());
    id_order_ = support::text_order(ids);  // ids are distinct: one order
  }
  return id_order_;
}

std::optional<NodeIndex> KnowledgeGraph::index_of(std::string_view id) const {
  return index_.find(id, ids_);
}

NodeIndex KnowledgeGraph::require_node(std::string_view id) const {
  auto n = index_of(id);
  if (!n) {
    throw ValueError("The node " + support::quoted(id) + " is not in the graph.");
  }
  return *n;
}

// An existing node takes the fields straight into its record; a new one gets them through a fresh
// record, so that it joins by the same path as every other node.
NodeIndex KnowledgeGraph::add_node(const std::string& id, const Json& attrs) {
  if (auto found = index_of(id)) {
    merge_attrs(node_attrs_[*found], attrs);
    return *found;
  }
  Record fresh;
  merge_attrs(fresh, attrs);
  return add_node_record(id, std::move(fresh));
}

NodeIndex KnowledgeGraph::add_node_record(const std::string& id, Record&& attrs) {
  // Hashed once and used twice, for the search and, on a miss, for the insertion.
  const std::uint64_t hash = IdTable::hash(id);
  if (auto found = index_.find(id, hash, ids_)) {
    merge_attrs(node_attrs_[*found], std::move(attrs));
    return *found;
  }
  return append_node(std::string(id), std::move(attrs), hash);
}

NodeIndex KnowledgeGraph::add_node_record(std::string&& id, Record&& attrs) {
  const std::uint64_t hash = IdTable::hash(id);
  if (auto found = index_.find(id, hash, ids_)) {
    merge_attrs(node_attrs_[*found], std::move(attrs));
    return *found;
  }
  // The id is moved from only here, once the search has shown it to be new; on a hit the caller's
  // string is left as it was.
  return append_node(std::move(id), std::move(attrs), hash);
}

// The entries pushed here must stay in step: index `n` has to be valid in the ids, the attributes
// and the adjacency lists alike.
NodeIndex KnowledgeGraph::append_node(std::string&& id, Record&& attrs, std::uint64_t hash) {
  // The largest index handed out is one below the type's maximum. Its index + 1 still fits the
  // lower half of a slot, and the maximum itself stays free as the mark for unseen or removed
  // nodes.
  if (ids_.size() >= std::numeric_limits<NodeIndex>::max()) {
    throw ValueError("graph holds too many nodes");
  }
  auto n = static_cast<NodeIndex>(ids_.size());
  ids_.push_back(std::move(id));
  id_order_.clear();
  node_attrs_.push_back(std::move(attrs));
  index_.insert(n, hash, ids_);
  out_.emplace_back();
  if (directed_) {
    in_.emplace_back();
  }
  return n;
}

// The pointer leads into a vector, so adding or removing nodes can leave it dangling.
const Record* KnowledgeGraph::node_data(std::string_view id) const {
  auto n = index_of(id);
  return n ? &node_attrs_[*n] : nullptr;
}

Record* KnowledgeGraph::node_data(std::string_view id) {
  auto n = index_of(id);
  return n ? &node_attrs_[*n] : nullptr;
}

EdgeIndex KnowledgeGraph::add_edge(const std::string& u, const std::string& v, const Json& attrs) {
  // Called without attributes, so an end that already exists keeps its record unchanged. For a
  // self-loop the second call finds the node the first one added.
  NodeIndex a = add_node(u);
  NodeIndex b = add_node(v);
  return add_edge(a, b, attrs);
}

EdgeIndex KnowledgeGraph::add_edge(NodeIndex u, NodeIndex v, const Json& attrs) {
  // Indices out of range skip the search and go on to `add_edge_record`, which throws for them.
  if (u < ids_.size() && v < ids_.size()) {
    if (auto found = edge_index_.find(edge_key(u, v), edges_, directed_)) {
      merge_attrs(edges_[*found].attrs, attrs);
      return *found;
    }
  }
  Record fresh;
  merge_attrs(fresh, attrs);
  return add_edge_record(u, v, std::move(fresh));
}

EdgeIndex KnowledgeGraph::add_edge_record(NodeIndex u, NodeIndex v, Record&& attrs) {
  if (u >= ids_.size() || v >= ids_.size()) {
    throw ValueError("edge end is not a node of the graph");
  }
  const std::uint64_t key = edge_key(u, v);
  // With no index left for a new edge, `find_or_insert` must not run, since it would enter `e` in
  // the table on a miss. A plain search still lets an existing edge take new attributes.
  if (edges_.size() >= std::numeric_limits<EdgeIndex>::max()) {
    if (auto found = edge_index_.find(key, edges_, directed_)) {
      merge_attrs(edges_[*found].attrs, std::move(attrs));
      return *found;
    }
    throw ValueError("graph holds too many edges");
  }
  const auto e = static_cast<EdgeIndex>(edges_.size());
  // The table names the new edge before edges_ holds it, so the push that
  // follows must not fail: its room is made first.
  if (edges_.size() == edges_.capacity()) edges_.reserve(std::max<std::size_t>(16, 2 * edges_.capacity()));
  if (auto found = edge_index_.find_or_insert(key, e, edges_, directed_)) {
    merge_attrs(edges_[*found].attrs, std::move(attrs));
    return *found;
  }
  append_edge(e, u, v, std::move(attrs));
  return e;
}

// Undirected, edge 7 between 2 and 5 puts {5, 7} in the list of 2 and {2, 7} in the list of 5.
// Directed, the second entry goes to the predecessors of 5 instead. An undirected self-loop is
// entered once, as both ends share one list.
void KnowledgeGraph::append_edge(EdgeIndex e, NodeIndex u, NodeIndex v, Record&& attrs) {
  edges_.push_back(EdgeRecord{u, v, std::move(attrs)});
  out_[u].push_back(Neighbor{v, e});
  if (directed_) {
    in_[v].push_back(Neighbor{u, e});
  } else if (u != v) {
    out_[v].push_back(Neighbor{u, e});
  }
}

// Ends out of range leave the spot with neither an edge nor a slot, so adding through it ends in
// `add_edge_record`, which rejects them.
KnowledgeGraph::EdgeSpot KnowledgeGraph::find_edge_spot(NodeIndex u, NodeIndex v) const {
  EdgeSpot spot;
  spot.u_ = u;
  spot.v_ = v;
  spot.version_ = edge_index_.version();
  if (u < ids_.size() && v < ids_.size()) spot.edge_ = edge_index_.find(edge_key(u, v), edges_, directed_, spot.at_);
  return spot;
}

EdgeIndex KnowledgeGraph::add_edge(const EdgeSpot& spot, Record&& attrs) {
  const NodeIndex u = spot.u_, v = spot.v_;
  // Only a spot of the table as it stands is taken as it is.
  if (spot.version_ != edge_index_.version() || u >= ids_.size() || v >= ids_.size())
    return add_edge_record(u, v, std::move(attrs));
  // The version still matches, so the edge index found earlier still names the same edge.
  if (spot.edge_) {
    merge_attrs(edges_[*spot.edge_].attrs, std::move(attrs));
    return *spot.edge_;
  }
  // No slot was remembered because the table has to grow first, or no index is left;
  // `add_edge_record` handles both.
  if (spot.at_ == ~std::size_t{0} || edges_.size() >= std::numeric_limits<EdgeIndex>::max())
    return add_edge_record(u, v, std::move(attrs));
  const auto e = static_cast<EdgeIndex>(edges_.size());
  // As in add_edge_record: the push must not fail once the table names the edge.
  if (edges_.size() == edges_.capacity()) edges_.reserve(std::max<std::size_t>(16, 2 * edges_.capacity()));
  edge_index_.insert_at(spot.at_, edge_key(u, v), e);
  append_edge(e, u, v, std::move(attrs));
  return e;
}

std::optional<EdgeIndex> KnowledgeGraph::find_edge(NodeIndex u, NodeIndex v) const {
  if (u >= ids_.size() || v >= ids_.size()) {
    return std::nullopt;
  }
  return edge_index_.find(edge_key(u, v), edges_, directed_);
}

bool KnowledgeGraph::has_edge(std::string_view u, std::string_view v) const {
  auto a = index_of(u);
  auto b = index_of(v);
  return a && b && find_edge(*a, *b).has_value();
}

const Record* KnowledgeGraph::edge_data(std::string_view u, std::string_view v) const {
  auto a = index_of(u);
  auto b = index_of(v);
  if (!a || !b) {
    return nullptr;
  }
  auto e = find_edge(*a, *b);
  return e ? &edges_[*e].attrs : nullptr;
}

Record* KnowledgeGraph::edge_data(std::string_view u, std::string_view v) {
  // Casting the const away is allowed because this overload runs on a graph that is not const.
  return const_cast<Record*>(static_cast<const KnowledgeGraph*>(this)->edge_data(u, v));
}

std::vector<EdgeRef> KnowledgeGraph::edges() const {
  std::vector<EdgeRef> result;
  result.reserve(edges_.size());
  for (NodeIndex u = 0; u < out_.size(); ++u) {
    for (const Neighbor& nb : out_[u]) {
      // An undirected edge stands in the lists of both ends, and this keeps the entry seen from
      // the lower index. An edge added as 5-2 is reported as 2-5, though its record still says 5,
      // 2. The equality lets self-loops through.
      if (directed_ || nb.node >= u) {
        result.push_back(EdgeRef{u, nb.node, nb.edge});
      }
    }
  }
  return result;
}

std::vector<std::string> KnowledgeGraph::neighbors(std::string_view id) const {
  std::vector<std::string> result;
  // An unknown id throws rather than giving an empty list. On a directed graph these are the
  // successors.
  for (const Neighbor& nb : out_[require_node(id)]) {
    result.push_back(ids_[nb.node]);
  }
  return result;
}

std::vector<std::string> KnowledgeGraph::successors(std::string_view id) const { return neighbors(id); }

std::vector<std::string> KnowledgeGraph::predecessors(std::string_view id) const {
  std::vector<std::string> result;
  for (const Neighbor& nb : in_adjacency(require_node(id))) {
    result.push_back(ids_[nb.node]);
  }
  return result;
}

std::size_t KnowledgeGraph::degree(NodeIndex n) const {
  if (directed_) {
    // A directed self-loop stands in both lists and so already counts twice.
    return out_[n].size() + in_[n].size();
  }
  std::size_t d = out_[n].size();
  // An undirected self-loop stands only once in its list, so the table is asked for it rather than
  // the list scanned. A node joined to two others and to itself has a list of 3 and a degree of 4.
  if (edge_index_.find(edge_key(n, n), edges_, directed_)) {
    ++d;  // the self-loop's second end
  }
  return d;
}

std::size_t KnowledgeGraph::degree(std::string_view id) const { return degree(require_node(id)); }

std::optional<std::vector<NodeIndex>> KnowledgeGraph::shortest_path(NodeIndex source, NodeIndex target) const {
  if (source >= ids_.size() || target >= ids_.size()) {
    return std::nullopt;
  }
  if (source == target) {
    return std::vector<NodeIndex>{source};
  }
  constexpr NodeIndex UNSEEN = std::numeric_limits<NodeIndex>::max();
  // Serves both as the seen mark and as the way back: each reached node holds the node it was
  // first reached from.
  std::vector<NodeIndex> parent(ids_.size(), UNSEEN);
  // Making the source its own parent marks it as seen, so no edge leads the search back into it.
  parent[source] = source;
  std::vector<NodeIndex> queue{source};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied out, as the pushes below may move the queue's storage. Nodes are never popped; `head`
    // just passes them.
    NodeIndex n = queue[head];
    for (const Neighbor& nb : out_[n]) {
      if (parent[nb.node] != UNSEEN) {
        continue;
      }
      parent[nb.node] = n;
      // The search can stop when the target is first reached, without waiting for its turn in the
      // queue: nodes are reached in order of distance, so no later route is shorter.
      if (nb.node == target) {
        std::vector<NodeIndex> path{target};
        // With 0-1 and 1-2, going from 0 to 2 collects 2, 1, 0 by way of the parents, which is
        // then reversed.
        for (NodeIndex at = target; at != source;) {
          at = parent[at];
          path.push_back(at);
        }
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(nb.node);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> KnowledgeGraph::shortest_path(std::string_view source,
                                                                      std::string_view target) const {
  // An id not in the graph throws, while two known nodes without a connection give nullopt.
  auto path = shortest_path(require_node(source), require_node(target));
  if (!path) {
    return std::nullopt;
  }
  std::vector<std::string> ids;
  ids.reserve(path->size());
  for (NodeIndex n : *path) {
    ids.push_back(ids_[n]);
  }
  return ids;
}

void KnowledgeGraph::remove_nodes(const std::vector<std::string>& ids) {
  std::vector<NodeIndex> nodes;
  nodes.reserve(ids.size());
  for (const std::string& id : ids) {
    if (auto n = index_of(id)) nodes.push_back(*n);
  }
  remove_nodes(nodes);
}

// Builds maps from old to new indices, rewrites edges and adjacency through them, and refills both
// tables last. Removing 1 and 3 from five nodes maps 0, 2, 4 to 0, 1, 2. Indices, references and
// record pointers held by callers from before no longer apply.
void KnowledgeGraph::remove_nodes(const std::vector<NodeIndex>& nodes) {
  constexpr std::uint32_t GONE = std::numeric_limits<std::uint32_t>::max();
  std::vector<NodeIndex> node_map(ids_.size(), 0);
  bool any = false;
  for (NodeIndex n : nodes) {
    // Skips indices out of range and repeated ones.
    if (n < ids_.size() && node_map[n] != GONE) {
      node_map[n] = GONE;
      any = true;
    }
  }
  // With nothing to remove, the graph is left untouched and all indices stay valid.
  if (!any) {
    return;
  }
  NodeIndex next_node = 0;
  // Counting upward keeps the survivors in their old order.
  for (NodeIndex n = 0; n < ids_.size(); ++n) {
    if (node_map[n] != GONE) {
      node_map[n] = next_node++;
    }
  }
  std::vector<EdgeIndex> edge_map(edges_.size(), GONE);
  std::vector<EdgeRecord> kept_edges;
  kept_edges.reserve(edges_.size());
  for (EdgeIndex e = 0; e < edges_.size(); ++e) {
    EdgeRecord& rec = edges_[e];
    if (node_map[rec.u] == GONE || node_map[rec.v] == GONE) {
      continue;
    }
    edge_map[e] = static_cast<EdgeIndex>(kept_edges.size());
    // The attributes are moved out of the old record, but its place in `edge_map` is settled
    // first, and the adjacency rewrite below needs only that map.
    kept_edges.push_back(EdgeRecord{node_map[rec.u], node_map[rec.v], std::move(rec.attrs)});
  }
  auto remap_adjacency = [&](std::vector<std::vector<Neighbor>>& adjacency) {
    std::vector<std::vector<Neighbor>> kept;
    kept.reserve(next_node);
    for (NodeIndex n = 0; n < adjacency.size(); ++n) {
      if (node_map[n] == GONE) {
        continue;
      }
      std::vector<Neighbor> list;
      for (const Neighbor& nb : adjacency[n]) {
        // An edge survives only if both its ends do, so a kept edge also guarantees a valid new
        // index for the neighbour.
        if (edge_map[nb.edge] != GONE) {
          list.push_back(Neighbor{node_map[nb.node], edge_map[nb.edge]});
        }
      }
      kept.push_back(std::move(list));
    }
    adjacency = std::move(kept);
  };
  remap_adjacency(out_);
  if (directed_) {
    remap_adjacency(in_);
  }
  std::vector<std::string> kept_ids;
  std::vector<Record> kept_attrs;
  kept_ids.reserve(next_node);
  kept_attrs.reserve(next_node);
  for (NodeIndex n = 0; n < ids_.size(); ++n) {
    if (node_map[n] != GONE) {
      kept_ids.push_back(std::move(ids_[n]));
      kept_attrs.push_back(std::move(node_attrs_[n]));
    }
  }
  ids_ = std::move(kept_ids);
  id_order_.clear();
  node_attrs_ = std::move(kept_attrs);
  edges_ = std::move(kept_edges);
  // Must follow the replacement of `ids_`, since the table is filled by hashing the ids at their
  // new indices.
  index_.rebuild(ids_);
  // Edge keys are made of node indices, so renumbering outdates them all and the table is filled
  // anew. It is emptied before `reserve`, which would otherwise look up old slots in the new
  // edges, and the version change outdates earlier spots. Renumbering is one to one, so no two
  // kept edges end up with the same key.
  edge_index_.clear();
  edge_index_.reserve(edges_.size(), edges_, directed_);
  for (EdgeIndex e = 0; e < edges_.size(); ++e) {
    edge_index_.insert(edge_key(edges_[e].u, edges_[e].v), e, edges_, directed_);
  }
}

}  // namespace kelvora::graph
