#pragma once
// What every member-call resolver shares: the indexes it builds from the run's
// lists when it starts, the edge it appends and the parking of a call whose
// receiver type the run declares nowhere. A `recv.method()` call binds only
// when the receiver's type has exactly one definition, never by its bare
// method name; each resolver builds its own indexes from the lists it is given.
//
// The indexes hold pointers into the node list and ids by value: build them
// after the last node was added and do not keep them past the resolver.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/position_set.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;

// The metadata key of parked calls on a caller node, and their cap per node.
inline constexpr const char* UNRESOLVED_CALLS_KEY = "unresolved_calls";
inline constexpr std::size_t MAX_PARKED_CALLS_PER_NODE = 64;

// The name key is `name_key` (common.hpp): ASCII letters and digits, lower-cased.

// True when the first code point of `text` is an upper-case letter (Unicode).
bool begins_upper_case(std::string_view text);

// ---- per-run indexes -----------------------------------------------------------------

// A field's text as such a key: pooled_key of its text.
inline const std::string* pooled_field(const Record& record, RecordKey key) {
  return pooled_key(str_field(record, key));
}
// The pooled copy of a fixed text, to be compared with fields' texts by address
// (a literal would match both intern_record_text overloads).
inline const std::string* pooled_text(std::string_view text) { return intern_record_text(text); }

// Id to node; with duplicate ids the last node in list order wins. The map
// keeps no copy of an id: it reads the node's own, so a node may gain fields
// (parked calls) while the map serves, but no node may change its id.
class NodeMap {
 public:
  NodeMap() = default;
  explicit NodeMap(const RecordList& nodes);
  Record* find(std::string_view id) const;
  // Distinct ids.
  std::size_t size() const { return index_.size(); }

 private:
  std::vector<Record*> nodes_;
  PositionSet index_;  // over nodes_, by id
};
NodeMap build_node_map(const RecordList& nodes);
// The node of an id, or nullptr.
inline Record* find_node(const NodeMap& map, std::string_view id) { return map.find(id); }

// Name key of the label to the ids, in node order, of every node with a
// non-empty source_file that a "contains" edge names and that is type-like.
using TypeIndex = std::unordered_map<std::string, std::vector<std::string>>;
// `keep` (optional) drops further nodes, e.g. protocol declarations.
using NodeFilter = std::function<bool(const Record& node)>;
TypeIndex build_type_definition_index(const RecordList& nodes, const RecordList& edges, const NodeFilter& keep = {});

// How many definitions a type name has, and the id when it has one.
struct TypeLookup {
  std::size_t count = 0;
  std::string id;  // set when count == 1
  bool unique() const { return count == 1; }
};
TypeLookup lookup_type(const TypeIndex& index, std::string_view type_name);

// (owner id, name key of the method's label) to method id; later entries overwrite.
// The owner and method texts are held as views (an edge's own ends): they must
// outlive the index.
class MethodIndex {
 public:
  void set(const std::string& owner, std::string key, const std::string& method);
  // Room for `more` entries beyond those held.
  void reserve_more(std::size_t more);
  // nullptr when the owner has no method of that key.
  const std::string* find(std::string_view owner, std::string_view key) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string_view owner;
    std::string key;
    const std::string* method;
  };
  static std::uint64_t hash_of(std::string_view owner, std::string_view key);
  std::uint32_t position_of(std::string_view owner, std::string_view key, std::uint64_t hash) const;

  std::vector<Entry> entries_;
  PositionSet index_;  // over entries_
};

// Method id to the owner of the first method edge that names it.
using EnclosingTypes = std::unordered_map<std::string, std::string>;

// Ids by their text, as views into texts that outlive the set.
using IdViewSet = std::unordered_set<std::string_view, TextHash, std::equal_to<>>;

// Adds every `relation` edge whose target node exists to the method index (key
// from the target's label) and, when given, records its source as the target's
// enclosing type unless one is known. Call once per relation, first owners first.
// With `owners`, only the edges of those owners count: a resolver that asks
// about a few owners need not index the others.
void add_method_edges(const RecordList& edges, const NodeMap& nodes, std::string_view relation, MethodIndex& methods,
                      EnclosingTypes* enclosing = nullptr, const IdViewSet* owners = nullptr);

// Source to its targets of one relation, in edge order, repeats kept.
using BaseLists = std::unordered_map<std::string, std::vector<std::string>>;
BaseLists build_base_lists(const RecordList& edges, std::string_view relation = "inherits");
// The classes reached breadth first from `start` along `bases`, each once;
// `start` itself first when `include_start`.
std::vector<std::string> breadth_first_bases(const BaseLists& bases, const std::string& start, bool include_start);

// (source, target) pairs already joined by an edge. The pairs of the edge list
// it was taken from are read on first use, so a resolver that binds nothing
// never pays for them; the list must not change before then except through
// the edges this set admits.
class PairSet {
 public:
  PairSet() = default;
  PairSet(const PairSet&) = delete;  // the views would point into the other's copies
  PairSet& operator=(const PairSet&) = delete;
  PairSet(PairSet&&) = default;
  PairSet& operator=(PairSet&&) = default;

  bool contains(std::string_view source, std::string_view target) const;
  // False when the pair was already present. The texts are copied.
  bool insert(std::string_view source, std::string_view target);
  // The same without a copy: the texts must outlive the set (the ids of the
  // run's edge records do).
  bool insert_view(std::string_view source, std::string_view target);

 private:
  friend PairSet existing_pairs(const RecordList& edges, std::optional<std::string_view> relation);
  friend PairSet existing_pairs_from(const RecordList& edges, IdViewSet sources);
  using Pair = std::pair<std::string_view, std::string_view>;
  // A position below ADDED is an edge's in the list; one at or above it, an
  // added pair's in added_.
  static constexpr std::uint32_t ADDED = 0x80000000u;
  static std::uint64_t hash_of(const Pair& p);
  Pair pair_at(std::uint32_t position) const;
  std::uint32_t position_of(const Pair& p, std::uint64_t hash) const;
  void load() const;
  bool add(const Pair& p, bool copy);

  // Each pair once, by its position: the edges' own texts are read in place.
  mutable PositionSet index_;
  const RecordList* edges_ = nullptr;
  mutable bool pending_ = false;  // the edges not read yet
  std::size_t pending_size_ = 0;
  std::optional<std::string> relation_;
  std::optional<IdViewSet> sources_;
  std::vector<Pair> added_;
  std::deque<std::string> owned_;
};
// The pairs of every edge, or of the edges of one relation only.
PairSet existing_pairs(const RecordList& edges, std::optional<std::string_view> relation = std::nullopt);
// The pairs of the edges from one of `sources` only: for a resolver that knows
// every source it will ask about before it asks (views that outlive the set).
PairSet existing_pairs_from(const RecordList& edges, IdViewSet sources);

// Receiver-name-to-type tables of one side-table key (e.g. "cpp_type_table"):
// path to its `table` map, for entries with a non-empty text `path`; a later
// record with the same path replaces an earlier one.
using TypeTables = std::unordered_map<std::string, const Json*>;
TypeTables read_type_tables(const std::vector<FileRecord>& per_file, const char* key);
// The type name a table gives a receiver in a file; "" when none.
std::string table_type(const TypeTables& tables, const std::string& file, const std::string& receiver);

// The raw calls of every per-file record, in record order; non-object items skipped.
std::vector<const Record*> collect_raw_calls(const std::vector<FileRecord>& per_file);
// Only the calls whose source_file text ends in one of `suffixes` (as written).
std::vector<const Record*> collect_raw_calls_of_files(const std::vector<FileRecord>& per_file,
                                                    const std::vector<std::string_view>& suffixes);

// The fields of a member raw call; nullopt unless `is_member_call` is true and
// receiver, callee and caller_nid are non-empty texts. The texts are the raw
// call's own: no resolver changes a raw call while it binds them.
struct MemberCall {
  const Record* raw = nullptr;
  const std::string& caller;
  const std::string& callee;
  const std::string& receiver;
};
std::optional<MemberCall> member_call_of(const Record& raw_call);

// ---- the edge ------------------------------------------------------------------------

// EXTRACTED 1.0 when the receiver names the type or is the caller's own
// receiver keyword; INFERRED 0.8 when a table gave the type.
enum class Binding { Named, Inferred };

// An edge in the order its fields are written.
Json resolver_edge(const std::string& source, const std::string& target, std::string_view relation,
                   std::string_view context, std::string_view confidence, double score, const Json& source_file,
                   const Json& source_location);

// The edge of one bound raw call: source its caller_nid, source_file and
// source_location the call's (source_file "" when absent).
Json member_call_edge(const Record& raw_call, const std::string& target, std::string_view relation,
                      Binding binding = Binding::Named, std::string_view context = "call");

// Appends the edge from `caller` to `target` unless it would join the caller to
// itself or the pair already has an edge; adds the pair. True when appended.
bool append_bound_call(RecordList& edges, PairSet& pairs, const Record& raw_call, const std::string& caller,
                       const std::string& target, std::string_view relation, Binding binding,
                       std::string_view context = "call");

// The same edge, for a pair the resolver has checked itself, from a caller and
// a target that are record fields' own texts (pooled): neither is pooled again.
void append_call_edge(RecordList& edges, const Record& raw_call, const std::string* caller,
                      const std::string* target, std::string_view relation, Binding binding,
                      std::string_view context = "call");

// ---- parking -------------------------------------------------------------------------

// Records {callee, receiver_type, lang[, line]} in the caller node's metadata
// list UNRESOLVED_CALLS_KEY: names only, one per (callee, receiver type), at
// most MAX_PARKED_CALLS_PER_NODE; silently nothing when a name is empty, the
// node is missing, or its metadata or list has the wrong kind.
void park_unresolved_member_call(Record* caller_node, std::string_view callee, std::string_view receiver_type,
                                 std::string_view lang, const Record& raw_call);

}  // namespace kelvora::resolution
