#include "kelvora/foundation/validate.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::foundation {

namespace {

template <size_t N, class Value>
bool contains(const std::array<std::string_view, N>& table, const Value& value) {
  if (!value.is_string()) return false;
  const auto& s = value.template get_ref<const std::string&>();
  for (auto member : table) {
    if (member == s) return true;
  }
  return false;
}

// A table's members as pooled texts. A record's text is its pooled copy, one
// address per distinct text, so it is a member exactly when its address is
// one of these: no text is compared.
template <std::size_t N>
class PooledTable {
 public:
  explicit PooledTable(const std::array<std::string_view, N>& table) {
    for (std::size_t i = 0; i < N; ++i) texts_[i] = intern_record_text(table[i]);
  }
  bool has(const RecordField& value) const {
    const std::string* text = value.text_if();
    for (const std::string* member : texts_)
      if (member == text) return text != nullptr;
    return false;
  }

 private:
  std::array<const std::string*, N> texts_;
};

template <std::size_t N>
bool is_member(const std::array<std::string_view, N>& table, const PooledTable<N>&, const Json& value) {
  return contains(table, value);
}
template <std::size_t N>
bool is_member(const std::array<std::string_view, N>&, const PooledTable<N>& pooled, const RecordField& value) {
  return pooled.has(value);
}

using support::literal_form;
using support::text_form;

// Neither a list nor an object.
bool is_hashable(const Json& v) { return !v.is_structured(); }
bool is_hashable(const RecordField& v) {
  const Json* value = v.json_if();
  return value == nullptr || !value->is_structured();
}

// The required names are common record names: their ids are settled here, so a
// record is asked by id and never matches a name at run time.
template <std::size_t N>
constexpr std::array<RecordKeyId, N> key_ids(const std::array<std::string_view, N>& names) {
  std::array<RecordKeyId, N> ids{};
  for (std::size_t i = 0; i < N; ++i) ids[i] = record_keys::find(names[i]);
  return ids;
}
constexpr auto REQUIRED_NODE_IDS = key_ids(REQUIRED_NODE_FIELDS);
constexpr auto REQUIRED_EDGE_IDS = key_ids(REQUIRED_EDGE_FIELDS);
template <std::size_t N>
constexpr bool all_settled(const std::array<RecordKeyId, N>& ids) {
  for (RecordKeyId id : ids)
    if (id >= record_keys::COUNT) return false;
  return true;
}
static_assert(all_settled(REQUIRED_NODE_IDS) && all_settled(REQUIRED_EDGE_IDS));

template <std::size_t N>
constexpr std::uint64_t mask_of(const std::array<RecordKeyId, N>& ids) {
  std::uint64_t mask = 0;
  for (RecordKeyId id : ids) mask |= std::uint64_t{1} << id;
  return mask;
}
constexpr std::uint64_t NODE_NAMES = mask_of(REQUIRED_NODE_IDS);
constexpr std::uint64_t EDGE_NAMES = mask_of(REQUIRED_EDGE_IDS);

// The fields a check reads.
class JsonItem {
 public:
  explicit JsonItem(const Json& item) : item_(item) {}
  bool has(std::string_view key, RecordKeyId) const { return item_.contains(std::string(key)); }
  template <std::size_t N>
  bool has_all(std::uint64_t, const std::array<std::string_view, N>& names) const {
    for (std::string_view name : names)
      if (!has(name, 0)) return false;
    return true;
  }
  const Json* get(const char* key, RecordKeyId) const {
    auto it = item_.find(key);
    return it == item_.end() ? nullptr : &*it;
  }

 private:
  const Json& item_;
};

// A record is read in one pass over its fields, each asked name noted with its
// field, rather than one scan of the fields for each name asked.
class RecordItem {
 public:
  static_assert(record_keys::COUNT <= 64, "a common id must fit the mask");
  // `wanted`: the ids the check asks about, and the only ones it may ask; the
  // pass ends once it has them all (a record holds a name once).
  RecordItem(const Record& item, std::uint64_t wanted) {
    // A local, not the member, so that it stays in a register.
    std::uint64_t missing = wanted;
    for (const RecordField& field : item.fields()) {
      const std::size_t id = field.key_id();
      if (id >= record_keys::COUNT) continue;
      at_[id] = &field;  // read only once its bit is cleared
      missing &= ALL_BUT[id];
      if (missing == 0) break;
    }
    missing_ = missing;
  }
  bool has(std::string_view, RecordKeyId id) const { return ((missing_ >> id) & 1) == 0; }
  template <std::size_t N>
  bool has_all(std::uint64_t ids, const std::array<std::string_view, N>&) const {
    return (missing_ & ids) == 0;
  }
  const RecordField* get(const char*, RecordKeyId id) const { return has({}, id) ? at_[id] : nullptr; }

 private:
  // Every mask but an id's own bit: one `and` per field where a shift takes three more.
  static constexpr auto ALL_BUT = [] {
    std::array<std::uint64_t, record_keys::COUNT> all_but{};
    for (std::size_t id = 0; id < all_but.size(); ++id) all_but[id] = ~(std::uint64_t{1} << id);
    return all_but;
  }();
  std::uint64_t missing_;
  const RecordField* at_[record_keys::COUNT];
};

constexpr RecordKeyId ID = record_keys::find("id");
constexpr RecordKeyId FILE_TYPE = record_keys::find("file_type");
constexpr RecordKeyId CONFIDENCE = record_keys::find("confidence");
constexpr RecordKeyId SOURCE = record_keys::find("source");
constexpr RecordKeyId TARGET = record_keys::find("target");
static_assert(ID < record_keys::COUNT && FILE_TYPE < record_keys::COUNT && CONFIDENCE < record_keys::COUNT &&
              SOURCE < record_keys::COUNT && TARGET < record_keys::COUNT);
// The required names hold every one read by a lookup.
static_assert((NODE_NAMES >> ID & 1) && (NODE_NAMES >> FILE_TYPE & 1) && (EDGE_NAMES >> CONFIDENCE & 1) &&
              (EDGE_NAMES >> SOURCE & 1) && (EDGE_NAMES >> TARGET & 1));

JsonItem item_of(const Json& item, std::uint64_t) { return JsonItem(item); }
RecordItem item_of(const Record& item, std::uint64_t wanted) { return RecordItem(item, wanted); }

// A value that is not a text, as the messages and number keys read it.
const Json& as_json(const Json& v) { return v; }
const Json& as_json(const RecordField& v) { return v.json(); }
// Any value for a message.
const Json& message_form(const Json& v) { return v; }
Json message_form(const RecordField& v) { return v.to_json(); }

// Node ids as they stand. Numbers compare by value (7 and 7.0 are one id), but
// never equal a text.
// The texts are viewed where they lie: the checked items outlive the check.
class KnownIds {
 public:
  // `keep` false: only whether there is any id is remembered.
  explicit KnownIds(bool keep = true) : keep_(keep) {}
  template <class Value>
  void add(const Value& id) {
    any_ = true;
    if (!keep_) return;
    if (id.is_string()) {
      texts_.insert(id.template get_ref<const std::string&>());
    } else if (auto key = other_key(as_json(id)); !key.empty()) {
      others_.insert(std::move(key));
    }
  }
  // Out of line, so that the checks of edge ends that ask it stay inlined.
  template <class Value>
  [[gnu::noinline]] bool contains(const Value& v) const {
    if (v.is_string()) return texts_.count(v.template get_ref<const std::string&>()) > 0;
    auto key = other_key(as_json(v));
    return !key.empty() && others_.count(key) > 0;
  }
  bool empty() const { return !any_; }
  bool kept() const { return keep_; }

 private:
  // "" for a value that equals nothing (NaN).
  static std::string other_key(const Json& v) {
    switch (v.type()) {
      case Json::value_t::number_integer: {
        auto i = v.get<std::int64_t>();
        return i < 0 ? "n" + std::to_string(i) : "n" + std::to_string(static_cast<std::uint64_t>(i));
      }
      case Json::value_t::number_unsigned: return "n" + std::to_string(v.get<std::uint64_t>());
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) return "";
        if (d == std::floor(d)) {
          if (d >= 0 && d < 18446744073709551616.0) return "n" + std::to_string(static_cast<std::uint64_t>(d));
          if (d < 0 && d >= -9223372036854775808.0) return "n" + std::to_string(static_cast<std::int64_t>(d));
        }
        std::string s = "f";
        s += support::literal_form(Json(d));
        return s;
      }
      case Json::value_t::boolean: return v.get<bool>() ? "b1" : "b0";
      default: return "z";
    }
  }

  bool keep_;
  bool any_ = false;
  std::unordered_set<std::string_view> texts_;
  std::unordered_set<std::string> others_;
};

std::string join_table(const auto& table) {
  std::string out = "[";
  bool first = true;
  for (auto member : table) {
    if (!first) out += ", ";
    first = false;
    out += support::quoted(member);
  }
  return out + "]";
}

struct PooledTables {
  PooledTable<VALID_FILE_TYPES.size()> file_types{VALID_FILE_TYPES};
  PooledTable<VALID_CONFIDENCES.size()> confidences{VALID_CONFIDENCES};
};
// Asked once per check, not once per item.
const PooledTables& pooled_tables() {
  static const PooledTables tables;
  return tables;
}

// The findings are made out of line: most items have none, and the checks of
// the rest stay small enough to be inlined.
#define KELVORA_FINDING [[gnu::cold, gnu::noinline]]

template <class Value>
KELVORA_FINDING std::string id_text(const Value* id) {
  return id != nullptr ? literal_form(message_form(*id)) : support::quoted("?");
}

template <class Node, class Value>
KELVORA_FINDING void node_missing(const Node& node, size_t index, const Value* id, std::vector<std::string>& errors) {
  for (std::size_t k = 0; k < REQUIRED_NODE_FIELDS.size(); ++k) {
    const std::string_view field = REQUIRED_NODE_FIELDS[k];
    if (!node.has(field, REQUIRED_NODE_IDS[k])) {
      errors.push_back(fmt::format("Node {} (id={}) missing required field '{}'", index, id_text(id), field));
    }
  }
}

template <class Value>
KELVORA_FINDING void node_unhashable(size_t index, const Value* id, std::vector<std::string>& errors) {
  errors.push_back(fmt::format("Node {} has non-hashable id {} - id must be a string", index, id_text(id)));
}

template <class Value>
KELVORA_FINDING void node_file_type(size_t index, const Value* id, const Value& file_type,
                                    std::vector<std::string>& errors) {
  static const std::string valid_types = join_table(VALID_FILE_TYPES);
  errors.push_back(fmt::format("Node {} (id={}) has invalid file_type '{}' - must be one of {}", index, id_text(id),
                               text_form(message_form(file_type)), valid_types));
}

template <class Edge>
KELVORA_FINDING void edge_missing(const Edge& edge, size_t index, std::vector<std::string>& errors) {
  for (std::size_t k = 0; k < REQUIRED_EDGE_FIELDS.size(); ++k) {
    const std::string_view field = REQUIRED_EDGE_FIELDS[k];
    if (!edge.has(field, REQUIRED_EDGE_IDS[k])) {
      errors.push_back(fmt::format("Edge {} missing required field '{}'", index, field));
    }
  }
}

template <class Value>
KELVORA_FINDING void edge_confidence(size_t index, const Value& confidence, std::vector<std::string>& errors) {
  static const std::string valid_confidences = join_table(VALID_CONFIDENCES);
  errors.push_back(fmt::format("Edge {} has invalid confidence '{}' - must be one of {}", index,
                               text_form(message_form(confidence)), valid_confidences));
}

template <class Value>
KELVORA_FINDING void end_unhashable(size_t index, const char* endpoint, const Value& end,
                                    std::vector<std::string>& errors) {
  errors.push_back(fmt::format("Edge {} {} {} is non-hashable - must be a string", index, endpoint,
                               literal_form(message_form(end))));
}

template <class Value>
KELVORA_FINDING void end_unmatched(size_t index, const char* endpoint, const Value& end,
                                   std::vector<std::string>& errors) {
  errors.push_back(
      fmt::format("Edge {} {} '{}' does not match any node id", index, endpoint, text_form(message_form(end))));
}

#undef KELVORA_FINDING

template <class Node>
void check_node(const Node& item, size_t index, std::vector<std::string>& errors, KnownIds& known,
                const PooledTables& pooled) {
  const auto node = item_of(item, NODE_NAMES);
  const auto* id = node.get("id", ID);
  if (!node.has_all(NODE_NAMES, REQUIRED_NODE_FIELDS)) node_missing(node, index, id, errors);
  if (id != nullptr) {
    if (!is_hashable(*id)) {
      node_unhashable(index, id, errors);
    } else {
      known.add(*id);
    }
  }
  const auto* file_type = node.get("file_type", FILE_TYPE);
  if (file_type != nullptr && !is_member(VALID_FILE_TYPES, pooled.file_types, *file_type)) {
    node_file_type(index, id, *file_type, errors);
  }
}

template <class Value>
[[gnu::always_inline]] inline void check_end(const Value* end, size_t index, const char* endpoint,
                                             std::vector<std::string>& errors, const KnownIds& known) {
  if (end == nullptr) return;
  if (!is_hashable(*end)) {
    end_unhashable(index, endpoint, *end, errors);
  } else if (known.kept() && !known.contains(*end)) {
    end_unmatched(index, endpoint, *end, errors);
  }
}

template <class Edge>
void check_edge(const Edge& item, size_t index, std::vector<std::string>& errors, const KnownIds& known,
                const PooledTables& pooled) {
  const auto edge = item_of(item, EDGE_NAMES);
  if (!edge.has_all(EDGE_NAMES, REQUIRED_EDGE_FIELDS)) edge_missing(edge, index, errors);
  const auto* confidence = edge.get("confidence", CONFIDENCE);
  if (confidence != nullptr && !is_member(VALID_CONFIDENCES, pooled.confidences, *confidence)) {
    edge_confidence(index, *confidence, errors);
  }
  if (known.empty()) return;
  check_end(edge.get("source", SOURCE), index, "source", errors, known);
  check_end(edge.get("target", TARGET), index, "target", errors, known);
}

void check_nodes(const Json& data, std::vector<std::string>& errors, KnownIds& known) {
  auto nodes_it = data.find("nodes");
  if (nodes_it == data.end()) {
    errors.emplace_back("Missing required key 'nodes'");
    return;
  }
  if (!nodes_it->is_array()) {
    errors.emplace_back("'nodes' must be a list");
    return;
  }
  size_t i = 0;
  for (const auto& node : *nodes_it) {
    const size_t index = i++;
    if (!node.is_object()) {
      errors.push_back(fmt::format("Node {} must be an object", index));
      continue;
    }
    check_node(node, index, errors, known, pooled_tables());
  }
}

void check_edges(const Json& data, std::vector<std::string>& errors, const KnownIds& known) {
  // "edges" wins whenever the key is there, even as null.
  auto edges_it = data.find("edges");
  if (edges_it == data.end()) edges_it = data.find("links");
  if (edges_it == data.end() || edges_it->is_null()) {
    errors.emplace_back("Missing required key 'edges'");
    return;
  }
  if (!edges_it->is_array()) {
    errors.emplace_back("'edges' must be a list");
    return;
  }
  size_t i = 0;
  for (const auto& edge : *edges_it) {
    const size_t index = i++;
    if (!edge.is_object()) {
      errors.push_back(fmt::format("Edge {} must be an object", index));
      continue;
    }
    check_edge(edge, index, errors, known, pooled_tables());
  }
}

}  // namespace

std::vector<std::string> validate_extraction(const Json& data) {
  std::vector<std::string> errors;
  if (!data.is_object()) {
    errors.emplace_back("Extraction must be a JSON object");
    return errors;
  }
  KnownIds known;
  check_nodes(data, errors, known);
  check_edges(data, errors, known);
  return errors;
}

std::vector<std::string> validate_records(const std::vector<const Record*>& nodes,
                                          const std::vector<const Record*>& edges, bool unmatched_ends) {
  std::vector<std::string> errors;
  KnownIds known(unmatched_ends);
  const PooledTables& pooled = pooled_tables();
  const size_t node_count = nodes.size();
  const size_t edge_count = edges.size();
  for (size_t i = 0; i < node_count; ++i) check_node(*nodes[i], i, errors, known, pooled);
  for (size_t i = 0; i < edge_count; ++i) check_edge(*edges[i], i, errors, known, pooled);
  return errors;
}

void assert_valid(const Json& data) {
  auto errors = validate_extraction(data);
  if (errors.empty()) return;
  std::string message = fmt::format("Extraction JSON has {} error(s):", errors.size());
  for (const auto& e : errors) {
    message += "\n  \u2022 ";
    message += e;
  }
  throw ValueError(message);
}

}  // namespace kelvora::foundation
