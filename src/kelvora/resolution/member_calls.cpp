/*
 * Turns raw member calls into call edges by way of indexes over the run's nodes and edges.
 * Collected calls are narrowed to those with a caller, callee and receiver; the type tables and
 * the type index supply an owner, and the method index gives the target id. Node, method and pair
 * lookups read ids from the records themselves, so those records must outlive the indexes and keep
 * their ids. The node map has to exist before method edges are added, because edges to unknown
 * targets are dropped there. A bound call becomes an edge once per pair, while an unbound one can
 * be parked on its caller node.
 */
#include "kelvora/resolution/member_calls.hpp"

#include <unicode/uchar.h>


#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

const RecordField& field_or_null(const Record& record, RecordKey key) { return record[key]; }

// Returns a reference in both cases, so a missing key needs a null that outlives the call: the
// function-local static serves as that one shared value.
const Json& field_or_null(const Json& record, const char* key) {
  static const Json null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(key);
  return it == record.end() ? null_value : *it;
}

}  // namespace

// Decodes a whole code point instead of testing the first byte, so "Élan" counts as upper case.
// Empty text and a leading underscore or digit give false.
bool begins_upper_case(std::string_view text) {
  return !text.empty() && u_isupper(static_cast<UChar32>(support::utf8_step(text, 0).cp));
}

NodeMap::NodeMap(const RecordList& nodes) {
  nodes_.reserve(nodes.size());
  index_.reserve(nodes.size());
  // From the end, so that the last node of an id is the one kept.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (!*it) continue;
    const std::string& id = str_field(**it, "id");
    if (id.empty()) continue;
    // The position is taken before the push and the node is pushed before the insert, so that the
    // equality callback can read every position the index holds.
    const auto position = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(it->get());
    // A refused insert means a later node already owns the id, and the pop keeps nodes_ and index_
    // in step. With ids a, b, a the reverse walk stores the last a at 0 and b at 1, then pushes
    // the first a at 2 and removes it.
    if (!index_.insert(hash_text(id), position, [&](std::uint32_t i) { return str_field(*nodes_[i], "id") == id; }))
      nodes_.pop_back();
  }
}

Record* NodeMap::find(std::string_view id) const {
  if (id.empty()) return nullptr;
  // The hash only narrows the candidates; the text comparison decides, so two ids with equal
  // hashes are still told apart.
  const std::uint32_t i =
      index_.find(hash_text(id), [&](std::uint32_t at) { return str_field(*nodes_[at], "id") == id; });
  return i == PositionSet::NONE ? nullptr : nodes_[i];
}

NodeMap build_node_map(const RecordList& nodes) { return NodeMap(nodes); }

TypeIndex build_type_definition_index(const RecordList& nodes, const RecordList& edges, const NodeFilter& keep) {
  // Views into the edges, which do not change while the index is built.
  std::unordered_set<std::string_view> contained;
  // Collected in a pass of its own because a node qualifies only if some edge contains it,
  // wherever that edge stands in the list.
  for (const auto& p : edges)
    if (p && str_field(*p, "relation") == "contains") contained.insert(str_field(*p, "target"));
  TypeIndex index;
  for (const auto& p : nodes) {
    if (!p) continue;
    const Record& n = *p;
    const std::string& id = str_field(n, "id");
    if (id.empty() || str_field(n, "source_file").empty() || !contained.count(id)) continue;
    if (!is_type_like_definition(n) || (keep && !keep(n))) continue;
    const std::string key = name_key(str_field(n, "label"));
    if (!key.empty()) index[key].push_back(id);
  }
  return index;
}

// Spellings with the same name key share one entry, so definitions labelled "Foo" and "foo" give a
// count of 2 and an empty id. Callers must check the count before using the id; 0 means unknown
// and 2 or more ambiguous.
TypeLookup lookup_type(const TypeIndex& index, std::string_view type_name) {
  const std::string key = name_key(type_name);
  if (key.empty()) return {};
  auto it = index.find(key);
  if (it == index.end()) return {};
  TypeLookup out{it->second.size(), {}};
  if (out.count == 1) out.id = it->second.front();
  return out;
}

std::uint64_t MethodIndex::hash_of(std::string_view owner, std::string_view key) {
  return hash_combine(hash_text(owner), hash_text(key));
}

std::uint32_t MethodIndex::position_of(std::string_view owner, std::string_view key, std::uint64_t hash) const {
  return index_.find(hash, [&](std::uint32_t i) { return entries_[i].owner == owner && entries_[i].key == key; });
}

// The key is hashed and looked up before it is moved into the entry. A repeated owner and key only
// redirects the method pointer, so positions already in the index stay valid.
void MethodIndex::set(const std::string& owner, std::string key, const std::string& method) {
  const std::uint64_t hash = hash_of(owner, key);
  const std::uint32_t at = position_of(owner, key, hash);
  if (at != PositionSet::NONE) {
    entries_[at].method = &method;
    return;
  }
  entries_.push_back({owner, std::move(key), &method});
  index_.add(hash, static_cast<std::uint32_t>(entries_.size() - 1));
}

void MethodIndex::reserve_more(std::size_t more) {
  entries_.reserve(entries_.size() + more);
  // The index is given the total wanted, not just the addition: with 10 entries held and 5 more
  // expected, both containers are sized for 15.
  index_.reserve(entries_.size() + more);
}

const std::string* MethodIndex::find(std::string_view owner, std::string_view key) const {
  const std::uint32_t at = position_of(owner, key, hash_of(owner, key));
  return at == PositionSet::NONE ? nullptr : entries_[at].method;
}

// A null owner set means no filter, whereas an empty one admits no owner and ends the call at
// once.
void add_method_edges(const RecordList& edges, const NodeMap& nodes, std::string_view relation, MethodIndex& methods,
                      EnclosingTypes* enclosing, const IdViewSet* owners) {
  if (owners != nullptr && owners->empty()) return;
  // Sized once: the entries of a large run would otherwise be copied at each
  // doubling. The few owners of a filtered index leave it small.
  if (owners == nullptr) {
    std::size_t count = 0;
    // An upper bound: edges without an owner or with an unknown target are counted here but
    // skipped below, and repeated keys share an entry.
    for (const auto& p : edges) count += p && str_field(*p, "relation") == relation;
    methods.reserve_more(count);
  }
  for (const auto& p : edges) {
    if (!p || str_field(*p, "relation") != relation) continue;
    const std::string& owner = str_field(*p, "source");
    if (owners != nullptr && owners->count(std::string_view(owner)) == 0) continue;
    const std::string& method = str_field(*p, "target");
    const Record* target = find_node(nodes, method);
    if (!target || owner.empty()) continue;
    // The two records resolve repeats in opposite ways: try_emplace keeps the first owner of a
    // method, while set lets the last method of an owner and key win. Edge order, and the order of
    // calls per relation, therefore affects the result.
    if (enclosing) enclosing->try_emplace(method, owner);
    methods.set(owner, name_key(str_field(*target, "label")), method);
  }
}

BaseLists build_base_lists(const RecordList& edges, std::string_view relation) {
  BaseLists bases;
  for (const auto& p : edges) {
    if (!p || str_field(*p, "relation") != relation) continue;
    const std::string& source = str_field(*p, "source");
    const std::string& target = str_field(*p, "target");
    if (!source.empty() && !target.empty()) bases[source].push_back(target);
  }
  return bases;
}

std::vector<std::string> breadth_first_bases(const BaseLists& bases, const std::string& start, bool include_start) {
  std::vector<std::string> order;
  // Holding the start from the outset keeps an inheritance cycle from listing it again, or from
  // listing it at all when it was not asked for.
  std::unordered_set<std::string> seen{start};
  std::deque<std::string> queue{start};
  if (include_start) order.push_back(start);
  while (!queue.empty()) {
    // Moved out before the pop, which destroys the queue's front element; the name is still needed
    // for the lookup.
    const std::string current = std::move(queue.front());
    queue.pop_front();
    auto it = bases.find(current);
    if (it == bases.end()) continue;
    for (const std::string& base : it->second) {
      // Marked when queued, not when visited, so a shared base is queued once. If D has bases B
      // and C, and both have A, the order is B, C, A.
      if (!seen.insert(base).second) continue;
      order.push_back(base);
      queue.push_back(base);
    }
  }
  return order;
}

std::uint64_t PairSet::hash_of(const Pair& p) { return hash_combine(hash_text(p.first), hash_text(p.second)); }

// Rebuilds the pair from its position: 5 reads edge 5 of the list, 0x80000002 reads added_[2].
// Using positions lets the edge list grow and reallocate, but an indexed edge must keep its place,
// source and target, since the stored hash comes from those texts.
PairSet::Pair PairSet::pair_at(std::uint32_t position) const {
  if (position >= ADDED) return added_[position - ADDED];
  const Record& e = *(*edges_)[position];
  return {str_field(e, "source"), str_field(e, "target")};
}

std::uint32_t PairSet::position_of(const Pair& p, std::uint64_t hash) const {
  return index_.find(hash, [&](std::uint32_t i) { return pair_at(i) == p; });
}

// Runs on the first query or insertion and returns at once afterwards. It changes mutable members
// from const methods, so a first contains call is not a pure read and must not run alongside
// another use of the set.
void PairSet::load() const {
  if (!pending_) return;
  pending_ = false;
  const RecordList& edges = *edges_;
  index_.reserve(index_.size() + pending_size_);
  // Stops at the size noted when the set was made, so edges appended later are not read from the
  // list. The second bound covers a list that has become shorter.
  for (std::size_t i = 0; i < pending_size_ && i < edges.size(); ++i) {
    const auto& p = edges[i];
    if (!p || (relation_ && str_field(*p, "relation") != *relation_)) continue;
    const Pair pair{str_field(*p, "source"), str_field(*p, "target")};
    // With a source filter, edges from other sources are left out, and contains reports false for
    // their pairs unless they were inserted.
    if (sources_ && sources_->count(pair.first) == 0) continue;
    const std::uint64_t hash = hash_of(pair);
    // Repeated edges with the same ends keep only the first one's position.
    if (position_of(pair, hash) == PositionSet::NONE) index_.add(hash, static_cast<std::uint32_t>(i));
  }
}

bool PairSet::add(const Pair& p, bool copy) {
  // Existing edges must be indexed first, or a pair they already join would be accepted as new.
  load();
  const std::uint64_t hash = hash_of(p);
  if (position_of(p, hash) != PositionSet::NONE) return false;
  if (copy) {
    // A deque keeps its elements in place when it grows at the end, so the views stored in added_
    // stay valid. A vector could relocate the strings and leave them dangling.
    const std::string& s = owned_.emplace_back(p.first);
    const std::string& t = owned_.emplace_back(p.second);
    added_.emplace_back(s, t);
  } else {
    added_.push_back(p);
  }
  // Computed after the push, so the first added pair gets ADDED itself and the second ADDED + 1.
  index_.add(hash, ADDED + static_cast<std::uint32_t>(added_.size() - 1));
  return true;
}

bool PairSet::contains(std::string_view source, std::string_view target) const {
  load();
  const Pair pair{source, target};
  return position_of(pair, hash_of(pair)) != PositionSet::NONE;
}

bool PairSet::insert(std::string_view source, std::string_view target) { return add({source, target}, true); }

bool PairSet::insert_view(std::string_view source, std::string_view target) { return add({source, target}, false); }

// Only notes what to read; no edge is looked at here. The set keeps the address of the list, which
// must therefore outlive it.
PairSet existing_pairs(const RecordList& edges, std::optional<std::string_view> relation) {
  PairSet pairs;
  pairs.edges_ = &edges;
  pairs.pending_ = true;
  pairs.pending_size_ = edges.size();
  // Copied, because the caller's view may be gone by the time the edges are read.
  if (relation) pairs.relation_ = std::string(*relation);
  return pairs;
}

PairSet existing_pairs_from(const RecordList& edges, IdViewSet sources) {
  PairSet pairs = existing_pairs(edges);
  // Setting the filter after construction works because the edges are still pending; load applies
  // it later.
  pairs.sources_ = std::move(sources);
  return pairs;
}

// The tables point into the records' own JSON, so per_file must stay alive and unchanged while
// they are used.
TypeTables read_type_tables(const std::vector<FileRecord>& per_file, const char* key) {
  TypeTables tables;
  for (const auto& record : per_file) {
    const Json& entry = field_or_null(record.extra, key);
    const std::string& path = str_field(entry, "path");
    if (path.empty()) continue;
    const Json& table = field_or_null(entry, "table");
    // An entry without a usable table still claims its path.
    tables[path] = table.is_object() ? &table : nullptr;
  }
  return tables;
}

std::string table_type(const TypeTables& tables, const std::string& file, const std::string& receiver) {
  auto it = tables.find(file);
  // A file with no entry and one whose entry had no usable table both give an empty type.
  if (it == tables.end() || !it->second) return "";
  return str_field(*it->second, receiver.c_str());
}

std::vector<const Record*> collect_raw_calls(const std::vector<FileRecord>& per_file) {
  std::vector<const Record*> calls;
  for (const auto& record : per_file) {
    if (!record.raw_calls) continue;
    for (const auto& p : *record.raw_calls)
      if (p && p->is_object()) calls.push_back(p.get());
  }
  return calls;
}

std::vector<const Record*> collect_raw_calls_of_files(const std::vector<FileRecord>& per_file,
                                                    const std::vector<std::string_view>& suffixes) {
  std::vector<const Record*> calls;
  for (const Record* call : collect_raw_calls(per_file)) {
    const std::string& file = str_field(*call, "source_file");
    for (std::string_view s : suffixes)
      if (support::ends_with(file, s)) {
        calls.push_back(call);
        // One match is enough: a call in "a.d.ts" would otherwise be listed twice for the suffixes
        // ".ts" and ".d.ts".
        break;
      }
  }
  return calls;
}

std::optional<MemberCall> member_call_of(const Record& raw_call) {
  const RecordField& flag = field_or_null(raw_call, "is_member_call");
  // Only a real boolean true passes; a text "true" or the number 1 is not taken as a member call.
  if (!flag.is_boolean() || !flag.get<bool>()) return std::nullopt;
  MemberCall call{&raw_call, str_field(raw_call, "caller_nid"), str_field(raw_call, "callee"),
                  str_field(raw_call, "receiver")};
  if (call.caller.empty() || call.callee.empty() || call.receiver.empty()) return std::nullopt;
  return call;
}

Json resolver_edge(const std::string& source, const std::string& target, std::string_view relation,
                   std::string_view context, std::string_view confidence, double score, const Json& source_file,
                   const Json& source_location) {
  Json e = Json::object();
  e["source"] = source;
  e["target"] = target;
  e["relation"] = relation;
  e["context"] = context;
  e["confidence"] = confidence;
  e["confidence_score"] = score;
  e["source_file"] = source_file;
  e["source_location"] = source_location;
  e["weight"] = 1.0;
  return e;
}

Json member_call_edge(const Record& raw_call, const std::string& target, std::string_view relation, Binding binding,
                      std::string_view context) {
  const bool named = binding == Binding::Named;
  const RecordField& file = field_or_null(raw_call, "source_file");
  // The two location fields treat null differently: a null file is written as empty text, while a
  // null source_location stays null.
  return resolver_edge(str_field(raw_call, "caller_nid"), target, relation, context, named ? "EXTRACTED" : "INFERRED",
                       named ? 1.0 : 0.8, file.is_null() ? Json("") : file.to_json(),
                       field_or_null(raw_call, "source_location").to_json());
}

namespace {

// The pooled copy of a text that is mostly the one asked for last (a
// resolver's relation or context): the pool is asked only when it differs.
const std::string* pooled_like_last(std::string_view text, const std::string*& last) {
  // Compares by text but returns the pooled address. A run of calls with one relation asks the
  // pool once; alternating relations ask it each time.
  if (last == nullptr || *last != text) last = intern_record_text(text);
  return last;
}

}  // namespace

// The fields of member_call_edge, with the caller as source, made in place.
// A resolver binds thousands of calls: the fixed values and the raw call's own
// are copied as pooled fields, never hashed again.
void append_call_edge(RecordList& edges, const Record& raw_call, const std::string* caller, const std::string* target,
                      std::string_view relation, Binding binding, std::string_view context) {
  static const RecordField named_score(record_keys::find("confidence_score"), Json(1.0));
  static const RecordField inferred_score(record_keys::find("confidence_score"), Json(0.8));
  static const RecordField unit_weight(record_keys::find("weight"), Json(1.0));
  static const std::string* const extracted = intern_record_text(std::string_view("EXTRACTED"));
  static const std::string* const inferred = intern_record_text(std::string_view("INFERRED"));
  // Kept per thread, so the remembered pointers can be updated without a lock.
  thread_local const std::string* last_relation = nullptr;
  thread_local const std::string* last_context = nullptr;
  const bool named = binding == Binding::Named;
  auto edge = extraction::make_record();
  // Nine is the number of fields added below, each key once; adding a field means raising it.
  edge->reserve(9);
  edge->add_absent(RecordField(record_keys::find("source"), caller));
  edge->add_absent(RecordField(record_keys::find("target"), target));
  edge->add_absent(RecordField(record_keys::find("relation"), pooled_like_last(relation, last_relation)));
  edge->add_absent(RecordField(record_keys::find("context"), pooled_like_last(context, last_context)));
  edge->add_absent(RecordField(record_keys::find("confidence"), named ? extracted : inferred));
  // The shared static field is copied, so it remains intact for the next edge; the same holds for
  // the weight.
  edge->add_absent(RecordField(named ? named_score : inferred_score));
  // A null file is treated like an absent one, matching member_call_edge.
  if (const RecordField* file = raw_call.get("source_file"); file != nullptr && !file->is_null())
    edge->add_absent(RecordField(*file));
  else
    edge->add_absent("source_file", std::string_view(""));
  if (const RecordField* location = raw_call.get("source_location"))
    edge->add_absent(RecordField(*location));
  else
    edge->add_absent("source_location", Json());
  edge->add_absent(RecordField(unit_weight));
  edges.push_back(std::move(edge));
}

bool append_bound_call(RecordList& edges, PairSet& pairs, const Record& raw_call, const std::string& caller,
                       const std::string& target, std::string_view relation, Binding binding,
                       std::string_view context) {
  // The insert comes last because it changes the set: an empty target or a call to itself must not
  // be recorded as a joined pair.
  if (target.empty() || target == caller || !pairs.insert(caller, target)) return false;
  append_call_edge(edges, raw_call, intern_record_text(caller), intern_record_text(target), relation, binding, context);
  return true;
}

void park_unresolved_member_call(Record* caller_node, std::string_view callee, std::string_view receiver_type,
                                 std::string_view lang, const Record& raw_call) {
  if (!caller_node || !caller_node->is_object() || callee.empty() || receiver_type.empty()) return;
  Record& node = *caller_node;
  // Created only when absent. Metadata of another kind is left as it is, and the check below then
  // gives up instead of overwriting it.
  if (!node.contains("metadata")) node["metadata"] = Json::object();
  RecordField& metadata_field = node["metadata"];
  if (!metadata_field.is_object()) return;
  Json& metadata = metadata_field.json();
  if (!metadata.contains(UNRESOLVED_CALLS_KEY)) metadata[UNRESOLVED_CALLS_KEY] = Json::array();
  Json& parked = metadata[UNRESOLVED_CALLS_KEY];
  // The cap is tested before the search for a duplicate, which keeps that linear scan below 64
  // entries; once 64 are parked, further calls are dropped.
  if (!parked.is_array() || parked.size() >= MAX_PARKED_CALLS_PER_NODE) return;
  for (const Json& entry : parked) {
    if (!entry.is_object()) continue;
    if (str_field(entry, "callee") == callee && str_field(entry, "receiver_type") == receiver_type) return;
  }
  Json entry = Json::object();
  entry["callee"] = callee;
  entry["receiver_type"] = receiver_type;
  entry["lang"] = lang;
  const RecordField& location = field_or_null(raw_call, "source_location");
  // The location text is stored unchanged under "line"; without a non-empty text the key is left
  // out.
  if (location.is_string() && !location.get_ref<const std::string&>().empty()) entry["line"] = location.to_json();
  parked.push_back(std::move(entry));
}

}  // namespace kelvora::resolution
