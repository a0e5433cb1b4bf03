#include "kelvora/graph/build.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <numeric>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/foundation/ids.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/validate.hpp"
#include "kelvora/graph/identity.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"
#include "kelvora/support/text_order.hpp"

namespace kelvora::graph {

using detail::is_falsy;
using detail::literal_form;
using detail::text_form;
using foundation::normalize_id;

namespace detail {

std::optional<std::string_view> edge_lang_family(std::string_view suffix) {
  for (const auto& [ext, family] : EDGE_LANG_FAMILY) {
    if (ext == suffix) return family;
  }
  return std::nullopt;
}

std::string canonical_file_type(const Json& file_type) {
  if (!file_type.is_string()) return "concept";
  return canonical_file_type_text(file_type.get_ref<const std::string&>());
}

std::string canonical_file_type_text(const std::string& ft) {
  for (auto valid : foundation::VALID_FILE_TYPES) {
    if (valid == ft) return ft;
  }
  for (const auto& [alias, canonical] : FILE_TYPE_SYNONYMS) {
    if (alias == ft) return std::string(canonical);
  }
  return "concept";
}

namespace {

// A numeric text as a float reads it: optional sign, "_" only between digits.
std::optional<double> parse_real(std::string_view text) {
  std::string s = support::strip(text);
  if (s.find('_') != std::string::npos) {
    std::string cleaned;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '_') {
        cleaned += s[i];
        continue;
      }
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
    }
    s = std::move(cleaned);
  }
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double out = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, like any float parser.
    auto e = body.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    return tiny ? 0.0 : (body.front() == '-' ? -HUGE_VAL : HUGE_VAL);
  }
  if (ec != std::errc()) return std::nullopt;
  return out;
}

}  // namespace

double edge_number(const Json& value) {
  std::optional<double> d;
  if (value.is_boolean()) {
    d = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    d = parse_real(value.get_ref<const std::string&>());
  }
  if (!d || !std::isfinite(*d) || *d < 0) return 1.0;
  return *d;
}

}  // namespace detail

namespace {
using detail::KeyOf;
using detail::string_field;

template <class Attrs>
bool is_missing(const Attrs& map, const KeyOf<Attrs>& key) {
  auto it = map.find(key);
  return it == map.end() || it->is_null();
}

Json take_value(Json& value) { return std::move(value); }
Json take_value(RecordField& value) { return std::move(value).take_json(); }

// Moves `from` into `to` (appended when `to` is new), as a rename does.
template <class Attrs>
void move_field(Attrs& map, const KeyOf<Attrs>& from, const KeyOf<Attrs>& to) {
  Json value = take_value(map[from]);
  map.erase(from);
  map[to] = std::move(value);
}

// Last suffix of a stored path, lower-cased; "" when the name has none.
template <class Value>
std::string file_suffix_lower(const Value& source_file) {
  if (!source_file.is_string()) return "";
  return support::to_lower(
      support::path_suffix(support::to_slashes(source_file.template get_ref<const std::string&>())));
}

template <class Value>
bool is_generic(const Value& relation) {
  if (!relation.is_string()) return false;
  const auto& r = relation.template get_ref<const std::string&>();
  return std::find(detail::GENERIC_RELATIONS.begin(), detail::GENERIC_RELATIONS.end(), r) !=
         detail::GENERIC_RELATIONS.end();
}

// The lists build_from_json works on: the caller's own, taken by the accepted spellings.
struct Lists {
  Json* nodes = nullptr;
  Json* edges = nullptr;
  Json* hyperedges = nullptr;
};

Lists find_lists(Json& extraction) {
  Lists lists;
  if (!extraction.is_object()) return lists;
  auto nodes = extraction.find("nodes");
  if (nodes != extraction.end() && nodes->is_array()) lists.nodes = &*nodes;
  auto edges = extraction.find("edges");
  if (edges == extraction.end()) edges = extraction.find("links");
  if (edges != extraction.end() && edges->is_array()) lists.edges = &*edges;
  auto hyper = extraction.find("hyperedges");
  if (hyper == extraction.end()) {
    auto graph = extraction.find("graph");
    if (graph != extraction.end() && graph->is_object()) {
      auto inner = graph->find("hyperedges");
      if (inner != graph->end() && inner->is_array()) lists.hyperedges = &*inner;
    }
  } else if (hyper->is_array()) {
    lists.hyperedges = &*hyper;
  }
  return lists;
}

std::vector<Json*> maps_of(Json* list) {
  std::vector<Json*> out;
  if (!list) return out;
  out.reserve(list->size());
  for (Json& item : *list) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

// A text is its own id already.
void coerce_in_place(Json& value) {
  if (!value.is_string()) value = coerce_id(value);
}
[[gnu::noinline]] void coerce_other(RecordField& value) { value = coerce_id(value.json()); }
// Ends are mostly texts already: told where the edge is read.
[[gnu::always_inline]] inline void coerce_in_place(RecordField& value) {
  if (!value.is_string()) coerce_other(value);
}

template <class Attrs>
void coerce_maps(const std::vector<Attrs*>& nodes, const std::vector<Attrs*>& edges) {
  for (Attrs* node : nodes) {
    if (auto it = node->find("id"); it != node->end()) coerce_in_place(*it);
  }
  if constexpr (std::is_same_v<Attrs, Record>) {
    // One pass over each edge's fields: the names not in the common table
    // ("from", "to") are told by their text, as a lookup by name would.
    static_assert(record_keys::find("from") == record_keys::NONE && record_keys::find("to") == record_keys::NONE);
    for (Record* edge : edges) {
      for (RecordField& f : *edge) {
        const RecordKeyId key = f.key_id();
        if (key == record_keys::find("source") || key == record_keys::find("target")) {
          coerce_in_place(f);
        } else if (key >= record_keys::COUNT && key != record_keys::NONE) {
          const std::string& name = record_key_name(key);
          if (name == "from" || name == "to") coerce_in_place(f);
        }
      }
    }
  } else {
    const auto coerce_end = [](Attrs& edge, const char* key) {
      if (auto it = edge.find(key); it != edge.end()) coerce_in_place(*it);
    };
    for (Attrs* edge : edges) {
      coerce_end(*edge, "source");
      coerce_end(*edge, "target");
      coerce_end(*edge, "from");
      coerce_end(*edge, "to");
    }
  }
}

void coerce_lists(const Lists& lists) {
  coerce_maps(maps_of(lists.nodes), maps_of(lists.edges));
  for (Json* he : maps_of(lists.hyperedges)) {
    auto members = he->find("nodes");
    if (members == he->end() || !members->is_array()) continue;
    for (Json& m : *members) m = coerce_id(m);
  }
}

// Replaces remapped string members of every hyperedge's member list.
void remap_members(Json* hyperedges, const IdMap& remap) {
  for (Json* he : maps_of(hyperedges)) {
    auto members = he->find("nodes");
    if (members == he->end() || !members->is_array()) continue;
    for (Json& m : *members) {
      if (!m.is_string()) continue;
      if (auto hit = remap.find(m.get_ref<const std::string&>()); hit != remap.end()) m = hit->second;
    }
  }
}

void report_validation(const std::vector<std::string>& errors) {
  struct Group {
    std::string cause;
    std::size_t count = 0;
    std::string example;
  };
  std::vector<Group> groups;
  std::size_t total = 0;
  static constexpr std::string_view MARK = "missing required field '";
  for (const std::string& error : errors) {
    if (error.find("does not match any node id") != std::string::npos) continue;
    ++total;
    std::string cause = "other schema issue";
    if (auto at = error.find(MARK); at != std::string::npos) {
      auto close = error.find('\'', at + MARK.size());
      if (close != std::string::npos && close > at + MARK.size()) cause = error.substr(at, close + 1 - at);
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.cause == cause; });
    if (g == groups.end()) {
      groups.push_back({cause, 0, error});
      g = groups.end() - 1;
    }
    ++g->count;
  }
  if (total == 0) return;
  std::vector<std::string> parts;
  for (const Group& g : groups) parts.push_back(fmt::format("{}x {} (e.g. {})", g.count, g.cause, g.example));
  support::err_line(fmt::format("[kelvora] Extraction warning ({} issues): {}", total, support::join(parts, "; ")));
}

// Edge ends and relation as sort texts; `fallback` names the alternative spelling.
// A text is its own sort text and is viewed where it lies; any other value's
// text is kept in `own`, whose items never move.
std::string_view other_sort_text(const RecordField* field, std::deque<std::string>& own) {
  if (field == nullptr || field->is_null()) return {};
  return own.emplace_back(text_form(field->to_json()));
}
// The common case, a text, where the edge is read.
[[gnu::always_inline]] inline std::string_view sort_text(const RecordField* field, std::deque<std::string>& own) {
  if (field != nullptr && field->is_string()) return field->text();
  return other_sort_text(field, own);
}

constexpr RecordKeyId ID_KEY = record_keys::find("id"), SOURCE_KEY = record_keys::find("source"),
                      TARGET_KEY = record_keys::find("target"), TARGET_FILE_KEY = record_keys::find("target_file"),
                      LOCAL_ALIAS_KEY = record_keys::find("local_alias"), RELATION_KEY = record_keys::find("relation");
static_assert(ID_KEY != record_keys::NONE && SOURCE_KEY != record_keys::NONE && TARGET_KEY != record_keys::NONE &&
              TARGET_FILE_KEY != record_keys::NONE && LOCAL_ALIAS_KEY != record_keys::NONE &&
              RELATION_KEY != record_keys::NONE);

// Where the fields an edge's assembly reads lie in its record, found in one pass
// over them rather than one per name; ABSENT for a name the record lacks.
struct EdgeSlots {
  static constexpr std::uint32_t ABSENT = ~std::uint32_t{0};
  std::uint32_t source = ABSENT, target = ABSENT, target_file = ABSENT, local_alias = ABSENT;
  std::uint32_t source_file = ABSENT, definition_file = ABSENT, relation = ABSENT, confidence = ABSENT;
  std::uint32_t weight = ABSENT, score = ABSENT, src = ABSENT, tgt = ABSENT;

  explicit EdgeSlots(const Record& edge) {
    std::uint32_t i = 0;
    for (const RecordField& f : edge) {
      switch (f.key_id()) {
        case SOURCE_KEY: source = i; break;
        case TARGET_KEY: target = i; break;
        case TARGET_FILE_KEY: target_file = i; break;
        case LOCAL_ALIAS_KEY: local_alias = i; break;
        case record_keys::find("source_file"): source_file = i; break;
        case record_keys::find("definition_file"): definition_file = i; break;
        case RELATION_KEY: relation = i; break;
        case record_keys::find("confidence"): confidence = i; break;
        case record_keys::find("weight"): weight = i; break;
        case record_keys::find("confidence_score"): score = i; break;
        case record_keys::find("_src"): src = i; break;
        case record_keys::find("_tgt"): tgt = i; break;
        default: break;
      }
      ++i;
    }
  }
  // A field's place once the edge's ends and target_file and local_alias are gone.
  std::uint32_t kept_place(std::uint32_t i) const {
    return i - (source < i) - (target < i) - (target_file < i) - (local_alias < i);
  }
};

// The field at `i`, or null for ABSENT.
const RecordField* field_at(const Record& rec, std::uint32_t i) {
  return i == EdgeSlots::ABSENT ? nullptr : &*(rec.begin() + i);
}

// A node's file suffix and its family, worked out once per node.
struct FileKind {
  bool has_suffix = false;
  std::optional<std::string_view> family;
};

class FileKinds {
 public:
  explicit FileKinds(const KnowledgeGraph& g) : g_(g), kinds_(g.number_of_nodes()) {}
  // The node attributes must not change while this is in use.
  const FileKind& of(NodeIndex n) {
    if (!kinds_[n]) [[unlikely]]
      settle(n);
    return *kinds_[n];
  }

 private:
  [[gnu::noinline]] void settle(NodeIndex n) {
    auto it = g_.node_attrs(n).find("source_file");
    if (it != g_.node_attrs(n).end() && it->is_string()) {
      // The nodes of one file share its kind, found by the pooled text's address.
      auto [known, fresh] = by_file_.try_emplace(&it->text());
      if (fresh) known->second = kind_of(*it);
      kinds_[n] = known->second;
    } else {
      kinds_[n] = it == g_.node_attrs(n).end() ? kind_of(Json()) : kind_of(*it);
    }
  }

  template <class Value>
  static FileKind kind_of(const Value& source_file) {
    const std::string ext = file_suffix_lower(source_file);
    return FileKind{!ext.empty(), detail::edge_lang_family(ext)};
  }

  const KnowledgeGraph& g_;
  std::vector<std::optional<FileKind>> kinds_;
  std::unordered_map<const std::string*, FileKind> by_file_;
};

// `relation` and `confidence`: the texts, null for an absent field or any other value.
bool family_filter_drops(const std::string* relation, const std::string* confidence, const FileKind& src,
                         const FileKind& tgt) {
  if (!relation) return false;
  // Views, so that a text of another length is told by its size alone.
  const std::string_view rel = *relation;
  bool is_calls = rel == "calls";
  if (!is_calls && rel != "imports" && rel != "imports_from" && rel != "references") return false;
  const bool s_ext = src.has_suffix, t_ext = tgt.has_suffix;
  const auto& s_fam = src.family;
  const auto& t_fam = tgt.family;
  if (is_calls) {
    if (!(confidence && std::string_view(*confidence) == "INFERRED")) return false;
    if (!s_ext || !t_ext) return false;
    // Unknown families count as one kind of their own.
    return s_fam != t_fam;
  }
  return s_fam && t_fam && *s_fam != *t_fam;
}

// Stored paths rewritten only where normalising changes them.
template <class Value>
void norm_in_place(Value& path, const std::optional<std::string>& root) {
  if (!path.is_string()) return;
  const auto& p = path.template get_ref<const std::string&>();
  if (p.find('\\') == std::string::npos && !(root && foundation::is_absolute_any_platform(p))) return;
  path = norm_source_file(p, root);
}

template <class Attrs>
bool has_source_file(const Attrs& node) {
  const auto it = node.find("source_file");
  return it != node.end() && it->is_string() && !it->template get_ref<const std::string&>().empty();
}
// The graph holds its attributes to the end of the run: a record that grew by
// merging gives its spare room back.
void fit(Record& attrs) {
  if (attrs.fields().capacity() > attrs.size()) attrs.shrink_to_fit();
}

// A weight or score as edge_number reads it; a real that reads as itself is left
// as it is, with no new value to pool.
[[gnu::noinline]] void set_other_edge_number(RecordField& value) {
  if (value.is_string()) {
    value = detail::edge_number(value.to_json());
    return;
  }
  const Json& json = std::as_const(value).json();  // read where it lies, not made the field's own
  if (json.is_number_float()) {
    // A finite, non-negative real reads as itself: the common case, settled here.
    const double d = json.get<double>();
    if (std::isfinite(d) && d >= 0) return;
  }
  const double number = detail::edge_number(json);
  if (!(json.is_number_float() && json.get<double>() == number)) value = number;
}
// The common case, a finite non-negative real, settled where the edge is read.
[[gnu::always_inline]] inline void set_edge_number(RecordField& value) {
  if (const Json* json = std::as_const(value).json_if(); json != nullptr && json->is_number_float()) {
    const double d = json->get<double>();
    if (std::isfinite(d) && d >= 0) return;
  }
  set_other_edge_number(value);
}

}  // namespace

Json coerce_id(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return text_form(value);
    default: return value;
  }
}

bool hashable(const Json& value) { return !value.is_array() && !value.is_object(); }

void coerce_non_string_ids(Json& extraction) { coerce_lists(find_lists(extraction)); }

namespace {

template <class Attrs>
void fold_node_aliases_in(Attrs& node) {
  auto fold = [&](const KeyOf<Attrs>& canonical, const KeyOf<Attrs>& alias) {
    auto have = node.find(canonical);
    if (have != node.end() && !is_falsy(*have)) return;
    const std::string* value = string_field(node, alias);
    if (value && !value->empty()) move_field(node, alias, canonical);
  };
  fold(KeyOf<Attrs>("label"), KeyOf<Attrs>("name"));
  fold(KeyOf<Attrs>("source_file"), KeyOf<Attrs>("path"));
}

template <class Attrs>
void fold_edge_aliases_in(Attrs& edge) {
  auto relation = edge.find("relation");
  if (relation == edge.end() || is_falsy(*relation)) {
    const std::string* type = string_field(edge, "type");
    if (type && !type->empty()) move_field(edge, "type", "relation");
  }
  auto confidence = edge.find("confidence");
  if (confidence != edge.end() && confidence->is_number()) {
    if (is_missing(edge, "confidence_score")) {
      double score = confidence->template get<double>();
      edge["confidence_score"] = score;
    }
    edge["confidence"] = "INFERRED";
  }
  confidence = edge.find("confidence");
  if ((confidence == edge.end() || is_falsy(*confidence)) && !is_missing(edge, "confidence_score")) {
    edge["confidence"] = "INFERRED";
  }
}

}  // namespace

void fold_node_aliases(Json& node) {
  if (node.is_object()) fold_node_aliases_in(node);
}

void fold_edge_aliases(Json& edge) {
  if (edge.is_object()) fold_edge_aliases_in(edge);
}

Json coerce_hyperedge_member_refs(const Json& hyperedge, const Json& members) {
  std::string he_id = "?";
  if (hyperedge.is_object()) {
    if (auto it = hyperedge.find("id"); it != hyperedge.end()) he_id = text_form(*it);
  }
  Json out = Json::array();
  if (!members.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const Json& m : members) {
    Json ref;
    if (m.is_object()) {
      auto it = m.find("id");
      ref = it == m.end() ? Json() : coerce_id(*it);
      if (ref.is_null() || (ref.is_string() && ref.get_ref<const std::string&>().empty()) || !hashable(ref)) {
        support::err_line(fmt::format(
            "[kelvora] WARNING: hyperedge '{}' has a member object with no usable 'id' ({}); dropping that member.",
            he_id, literal_form(m)));
        continue;
      }
    } else if (!hashable(m)) {
      support::err_line(
          fmt::format("[kelvora] WARNING: hyperedge '{}' has an unusable member reference {}; dropping that member.",
                      he_id, literal_form(m)));
      continue;
    } else {
      ref = m;
    }
    if (seen.insert(*detail::value_key(ref)).second) out.push_back(std::move(ref));
  }
  return out;
}

void normalize_hyperedge_members(Json& hyperedge) {
  if (!hyperedge.is_object()) return;
  auto nodes = hyperedge.find("nodes");
  if (nodes != hyperedge.end() && nodes->is_array()) {
    Json coerced = coerce_hyperedge_member_refs(hyperedge, *nodes);
    hyperedge["nodes"] = std::move(coerced);
  } else {
    for (std::string_view alias : detail::HE_MEMBER_ALIASES) {
      auto it = hyperedge.find(std::string(alias));
      if (it == hyperedge.end() || !it->is_array()) continue;
      auto id = hyperedge.find("id");
      support::err_line(
          fmt::format("[kelvora] WARNING: hyperedge '{}' uses field '{}' instead of 'nodes'; normalizing.",
                      id == hyperedge.end() ? std::string("?") : text_form(*id), alias));
      Json coerced = coerce_hyperedge_member_refs(hyperedge, *it);
      hyperedge["nodes"] = std::move(coerced);
      break;
    }
  }
  for (std::string_view alias : detail::HE_MEMBER_ALIASES) hyperedge.erase(std::string(alias));
}

const Record& edge_data(const KnowledgeGraph& g, std::string_view u, std::string_view v) {
  const Record* data = g.edge_data(u, v);
  if (!data) {
    throw ValueError("The edge " + support::quoted(u) + "-" + support::quoted(v) + " is not in the graph.");
  }
  return *data;
}

Record& edge_data(KnowledgeGraph& g, std::string_view u, std::string_view v) {
  return const_cast<Record&>(edge_data(static_cast<const KnowledgeGraph&>(g), u, v));
}

std::vector<const Record*> edge_datas(const KnowledgeGraph& g, std::string_view u, std::string_view v) {
  return {&edge_data(g, u, v)};
}

namespace {

using extraction::RecordList;
using extraction::RecordPtr;

// An edge with a relation and a text for its confidence has no alias to fold:
// the two are found in one pass, which ends once both are.
bool edge_needs_folding(const Record& edge) {
  const RecordField *relation = nullptr, *confidence = nullptr;
  for (const RecordField& f : edge) {
    const RecordKeyId key = f.key_id();
    if (key == RELATION_KEY)
      relation = &f;
    else if (key == record_keys::find("confidence"))
      confidence = &f;
    if (relation != nullptr && confidence != nullptr) break;
  }
  if (relation == nullptr || is_falsy(*relation) || confidence == nullptr) return true;
  const std::string* text = confidence->text_if();
  return text == nullptr || text->empty();
}

// The healing every item gets before it is checked, its ids already texts: field
// aliases folded, the file type made canonical.
template <class Attrs>
void heal_items(const std::vector<Attrs*>& node_maps, const std::vector<Attrs*>& edge_maps) {
  std::optional<std::unordered_map<std::string, std::size_t>> edges_naming;  // built on first need
  for (Attrs* node : node_maps) {
    if (node->contains("source") && !node->contains("source_file")) {
      if (!edges_naming) {
        edges_naming.emplace();
        for (Attrs* e : edge_maps) {
          std::optional<std::string> s, t;
          if (auto it = e->find("source"); it != e->end()) s = detail::value_key(*it);
          if (auto it = e->find("target"); it != e->end()) t = detail::value_key(*it);
          if (s) ++(*edges_naming)[*s];
          if (t && t != s) ++(*edges_naming)[*t];
        }
      }
      auto id = node->find("id");
      std::size_t naming = 0;
      if (id != node->end()) {
        if (auto key = detail::value_key(*id)) {
          if (auto hit = edges_naming->find(*key); hit != edges_naming->end()) naming = hit->second;
        }
      }
      support::err_line(fmt::format(
          "[kelvora] WARNING: node '{}' uses field 'source' instead of 'source_file' \u2014 {} edge(s) may be "
          "misrouted. Rename the field to 'source_file' to silence this warning.",
          id == node->end() ? std::string("?") : text_form(*id), naming));
      move_field(*node, "source", "source_file");
    }
    fold_node_aliases_in(*node);
    auto ft = node->find("file_type");
    if (ft == node->end() || !ft->is_string()) {
      (*node)["file_type"] = "concept";
      continue;
    }
    std::string canonical = detail::canonical_file_type_text(ft->template get_ref<const std::string&>());
    if (canonical != ft->template get_ref<const std::string&>()) *ft = std::move(canonical);
  }
  for (Attrs* edge : edge_maps) {
    if constexpr (std::is_same_v<Attrs, Record>) {
      if (!edge_needs_folding(*edge)) continue;
    }
    fold_edge_aliases_in(*edge);
  }
}

// The same value, an absent field reading as null.
bool same_value(const RecordField* a, const RecordField* b) {
  if (a && b) return a->is_string() ? (b->is_string() && a->text() == b->text()) : (!b->is_string() && a->json() == b->json());
  const RecordField* present = a ? a : b;
  return present == nullptr || present->is_null();
}

[[gnu::always_inline]] inline const std::string* text_of(const RecordField* field) { return field && field->is_string() ? &field->text() : nullptr; }

// The graph from healed and checked items; the lists are spent, each item freed
// once the graph holds it.
KnowledgeGraph assemble(RecordList& node_maps, RecordList& edge_maps, Json* hyperedges, bool directed,
                        const std::optional<std::string>& resolved_root) {
  // Older semantic ids onto the current recipe.
  {
    IdMap remap = semantic_id_remap(node_maps, resolved_root);
    if (!remap.empty()) {
      for (const auto& node : node_maps) {
        auto id = node->find("id");
        if (id == node->end() || !id->is_string()) continue;
        if (auto hit = remap.find(id->text()); hit != remap.end()) *id = hit->second;
      }
      for (const auto& edge : edge_maps) {
        for (const RecordKey& end : {RecordKey("source"), RecordKey("target")}) {
          auto it = edge->find(end);
          if (it == edge->end() || !it->is_string()) continue;
          if (auto hit = remap.find(it->text()); hit != remap.end()) *it = hit->second;
        }
      }
      remap_members(hyperedges, remap);
    }
  }

  // A document's bare node folds into its semantic twin.
  {
    IdMap twins = doc_twin_remap(node_maps);
    if (!twins.empty()) {
      std::erase_if(node_maps, [&](const RecordPtr& node) {
        const std::string* id = string_field(*node, "id");
        return id && twins.count(*id);
      });
      std::erase_if(edge_maps, [&](const RecordPtr& edge) {
        bool replaced = false;
        for (const RecordKey& end : {RecordKey("source"), RecordKey("target")}) {
          auto it = edge->find(end);
          if (it == edge->end() || !it->is_string()) continue;
          if (auto hit = twins.find(it->text()); hit != twins.end()) {
            *it = hit->second;
            replaced = true;
          }
        }
        if (!replaced) return false;
        const RecordField* s = edge->get("source");
        const RecordField* t = edge->get("target");
        return s && t && same_value(s, t);
      });
      remap_members(hyperedges, twins);
    }
  }

  // Nodes. Each node's id as pooled, by index, for the edges that name it.
  KnowledgeGraph g(directed);
  g.reserve(node_maps.size(), edge_maps.size());
  std::vector<const std::string*> pooled_ids;
  pooled_ids.reserve(node_maps.size());
  for (RecordPtr& item : node_maps) {
    RecordPtr node = std::move(item);  // freed at the end of the step
    auto id = node->find("id");
    if (id == node->end()) continue;
    if (!id->is_string()) {
      // Graph keys are texts; a null or boolean id cannot name a node either.
      support::err_line(fmt::format("[kelvora] WARNING: skipping node with non-hashable id {} (must be a string).",
                                    literal_form(id->to_json())));
      continue;
    }
    for (const RecordKey& key : {RecordKey("source_file"), RecordKey("definition_file")}) {
      if (auto it = node->find(key); it != node->end()) norm_in_place(*it, resolved_root);
    }
    // A sourceless stub that shares its id with a defined node (a file ast.py
    // and a base class AST named in it) stands for that node: it must not
    // replace the definition's label and source.
    if (!has_source_file(*node)) {
      if (const Record* existing = g.node_data(id->text()); existing && has_source_file(*existing)) continue;
    }
    const std::string& pooled = id->text();
    std::string node_id = pooled;  // the graph's own copy; the record's text stays pooled
    // The id goes in place and the record moves in whole: fit() below gives
    // back the room, with no field moved one by one into a new record.
    node->erase(id);
    const NodeIndex n = g.add_node(std::move(node_id), std::move(*node));
    if (n == pooled_ids.size()) pooled_ids.push_back(&pooled);
    fit(g.node_attrs(n));
  }
  RecordList().swap(node_maps);

  // Ghost nodes go; their ids still resolve.
  IdMap ghosts = ghost_node_map(g);
  if (!ghosts.empty()) {
    std::vector<std::string> gone;
    gone.reserve(ghosts.size());
    for (const auto& [ghost, _] : ghosts) gone.push_back(ghost);
    std::sort(gone.begin(), gone.end());
    std::erase_if(pooled_ids, [&](const std::string* id) { return ghosts.count(*id) != 0; });
    g.remove_nodes(gone);
  }

  // Resolution map from normalised references to the nodes they name (NO_NODE:
  // a name whose node is not in the graph). No node comes or goes from here on.
  constexpr NodeIndex NO_NODE = ~NodeIndex{0};
  NameMap resolve;
  resolve.reserve(g.number_of_nodes() * 2);
  // Each id is normalised once, as its own key and for the older-recipe aliases,
  // which read it from the key (keys stay where they are while the map grows).
  std::vector<const std::string*> normalized(g.number_of_nodes());
  for (NodeIndex n = 0; n < g.number_of_nodes(); ++n) {
    // Two ids of one normalised form: the first in code-point order answers.
    auto [it, fresh] = resolve.try_emplace(normalize_id(g.node_id(n)), NameTarget{n});
    if (!fresh && g.node_id(n) < g.node_id(it->second.node)) it->second.node = n;
    normalized[n] = &it->first;
  }
  {
    std::vector<std::pair<std::string, std::string>> ordered(ghosts.begin(), ghosts.end());
    IdMap().swap(ghosts);
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [ghost, canonical] : ordered) {
      const NodeIndex n = g.index_of(canonical).value_or(NO_NODE);
      resolve[ghost] = NameTarget{n};
      resolve[normalize_id(ghost)] = NameTarget{n};
    }
  }
  // Ids and ghosts answer before an alias of the same text.
  add_old_stem_aliases(g, resolve, &normalized);
  std::vector<const std::string*>().swap(normalized);

  auto resolve_end = [&](const std::string& ref) -> std::optional<NodeIndex> {
    if (auto n = g.index_of(ref)) return n;
    auto hit = resolve.find(normalize_id(ref));
    if (hit == resolve.end() || hit->second.node == NO_NODE) return std::nullopt;
    return hit->second.node;
  };

  // Edge order decides which of two conflicting edges stays. Each distinct end
  // and relation text is ranked once by its content, and the edges are sorted by
  // ranks: a text compared in every step of the sort is compared once here.
  // The views point into the edges, which stay as they are until the order is made.
  struct SortItem {
    std::uint32_t source, target, relation;
    // The ends' texts by their place in `texts`, which each edge resolves once.
    std::uint32_t source_text, target_text;
    RecordPtr* edge;
  };
  std::deque<std::string> sort_texts;
  std::vector<SortItem> order;
  order.reserve(edge_maps.size());
  // A pooled text has one address, so most repeats are found by it; two
  // addresses of one content (an own text, the empty one) get one rank below.
  std::vector<std::string_view> texts;
  {
    std::unordered_map<const void*, std::uint32_t> slot_of;
    slot_of.reserve(g.number_of_nodes() + 64);
    // Neighbouring edges mostly repeat a relation, and often an end: each of
    // the three remembers its last text's slot.
    struct Last {
      const void* text = nullptr;
      std::uint32_t slot = 0;
      bool known = false;
    };
    auto slot = [&](std::string_view text, Last& last) {
      if (last.known && last.text == text.data()) return last.slot;
      auto [it, fresh] = slot_of.try_emplace(text.data(), static_cast<std::uint32_t>(texts.size()));
      if (fresh) texts.push_back(text);
      last = {text.data(), it->second, true};
      return it->second;
    };
    Last last_source, last_target, last_relation;
    for (RecordPtr& edge : edge_maps) {
      // The three fields in one pass over the edge; "from" and "to" are sought
      // only where an end is absent or null.
      const RecordField *s = nullptr, *t = nullptr, *r = nullptr;
      for (const RecordField& f : *edge) {
        const RecordKeyId key = f.key_id();
        if (key == SOURCE_KEY)
          s = &f;
        else if (key == TARGET_KEY)
          t = &f;
        else if (key == RELATION_KEY)
          r = &f;
      }
      if (s == nullptr || s->is_null()) s = edge->get("from");
      if (t == nullptr || t->is_null()) t = edge->get("to");
      const std::uint32_t source = slot(sort_text(s, sort_texts), last_source);
      const std::uint32_t target = slot(sort_text(t, sort_texts), last_target);
      const std::uint32_t relation = slot(sort_text(r, sort_texts), last_relation);
      order.push_back({source, target, relation, source, target, &edge});
    }
    const std::vector<std::uint32_t> rank = support::text_ranks(texts);
    for (SortItem& item : order) {
      item.source = rank[item.source];
      item.target = rank[item.target];
      item.relation = rank[item.relation];
    }
  }
  // The ranks are dense, so the order (source, target, relation, then as listed)
  // is three stable counting passes, the last key first, over the items' places.
  std::vector<std::uint32_t> sorted(order.size());
  {
    std::vector<std::uint32_t> from(order.size());
    std::iota(from.begin(), from.end(), 0U);
    std::vector<std::uint32_t> start(texts.size() + 1);
    for (std::uint32_t SortItem::*key : {&SortItem::relation, &SortItem::target, &SortItem::source}) {
      std::fill(start.begin(), start.end(), 0U);
      for (const SortItem& item : order) ++start[item.*key + 1];
      for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
      for (std::uint32_t at : from) sorted[start[order[at].*key]++] = at;
      from.swap(sorted);
    }
    from.swap(sorted);
  }

  // An end's text as sorted is the text it resolves (a "from" or "to" is copied
  // to its end unchanged), so each distinct text is resolved once; a text seen
  // elsewhere is resolved as it stands.
  constexpr NodeIndex UNKNOWN = NO_NODE - 1;
  std::vector<NodeIndex> resolved_text(texts.size(), UNKNOWN);
  auto resolve_text = [&](std::uint32_t at, const std::string& ref) -> std::optional<NodeIndex> {
    if (texts[at].data() != ref.data()) return resolve_end(ref);
    NodeIndex& known = resolved_text[at];
    if (known == UNKNOWN) known = resolve_end(ref).value_or(NO_NODE);
    if (known == NO_NODE) return std::nullopt;
    return known;
  };

  // Edges.
  FileKinds kinds(g);
  // Consecutive edges mostly share a stored path: one found to need no
  // rewriting is not looked at again.
  const std::string* plain_path = nullptr;
  const auto norm_path = [&](RecordField& path) {
    const std::string* text = path.text_if();
    if (text != nullptr && text == plain_path) return;
    norm_in_place(path, resolved_root);
    if (text != nullptr && path.text_if() == text) plain_path = text;
  };
  for (std::uint32_t at : sorted) {
    const SortItem& item = order[at];
    RecordPtr held = std::move(*item.edge);  // freed at the end of the step
    Record& edge = *held;
    EdgeSlots where(edge);
    const auto missing = [&](std::uint32_t i) { return i == EdgeSlots::ABSENT || field_at(edge, i)->is_null(); };
    if (missing(where.source) || missing(where.target)) {
      // A copy first: a new field may move the others.
      if (is_missing(edge, "source") && !is_missing(edge, "from")) edge["source"] = edge["from"].to_json();
      if (is_missing(edge, "target") && !is_missing(edge, "to")) edge["target"] = edge["to"].to_json();
      where = EdgeSlots(edge);
      if (missing(where.source) || missing(where.target)) continue;
    }
    const RecordField& s = *field_at(edge, where.source);
    const RecordField& t = *field_at(edge, where.target);
    if (s.is_structured() || t.is_structured()) {
      support::err_line(fmt::format("[kelvora] WARNING: skipping edge with non-hashable endpoint (source={}, target={}).",
                                    literal_form(s.to_json()), literal_form(t.to_json())));
      continue;
    }
    if (!s.is_string() || !t.is_string()) continue;  // no node has such an id
    auto su = resolve_text(item.source_text, s.text());
    auto tu = resolve_text(item.target_text, t.text());
    if (!su || !tu) continue;

    // Whether the edge stays is settled before its attributes are made.
    const RecordField* relation = field_at(edge, where.relation);
    const std::string* relation_text = text_of(relation);
    if (family_filter_drops(relation_text, text_of(field_at(edge, where.confidence)), kinds.of(*su), kinds.of(*tu)))
      continue;
    if (*su == *tu && relation_text) {
      const std::string_view r = *relation_text;
      if (r == "imports" || r == "imports_from" || r == "re_exports") continue;
    }
    const std::string& src_id = g.node_id(*su);
    const std::string& tgt_id = g.node_id(*tu);
    // One lookup serves the check here and the adding below.
    const KnowledgeGraph::EdgeSpot spot = g.find_edge_spot(*su, *tu);
    if (const auto& existing = spot.edge()) {
      const Record& old = g.edge_attrs(*existing);
      const RecordField* old_relation = old.get("relation");
      if (!directed && same_value(old_relation, relation)) {
        const std::string* old_src = string_field(old, "_src");
        const std::string* old_tgt = string_field(old, "_tgt");
        if (old_src && old_tgt && *old_src == tgt_id && *old_tgt == src_id) continue;  // first direction stays
      }
      if (relation && is_generic(*relation) && old_relation && !old_relation->is_null() && !is_generic(*old_relation))
        continue;
    }

    // The edge's own fields become its attributes, in place: the ends go, and
    // room is made for the fields still to come (`_src`, `_tgt` and maybe
    // `source_file`) where the dropped ones leave too little.
    const std::size_t more = (where.source_file == EdgeSlots::ABSENT) + (where.src == EdgeSlots::ABSENT) +
                             (where.tgt == EdgeSlots::ABSENT);
    Record& attrs = edge;
    {
      // The places are known: each goes by its place, the last first, so the
      // places before it stand, with no lookup by name.
      if (where.target_file == EdgeSlots::ABSENT && where.local_alias == EdgeSlots::ABSENT) {
        attrs.erase(attrs.begin() + std::max(where.source, where.target));
        attrs.erase(attrs.begin() + std::min(where.source, where.target));
      } else {
        std::uint32_t gone[] = {where.source, where.target, where.target_file, where.local_alias};
        std::sort(std::begin(gone), std::end(gone), std::greater<>());
        for (std::uint32_t i : gone)
          if (i != EdgeSlots::ABSENT) attrs.erase(attrs.begin() + i);
      }
    }
    if (attrs.fields().capacity() < attrs.size() + more) attrs.reserve(attrs.size() + more);
    const auto kept = [&](std::uint32_t i) -> RecordField* {
      return i == EdgeSlots::ABSENT ? nullptr : &*(attrs.begin() + where.kept_place(i));
    };
    for (std::uint32_t i : {where.weight, where.score}) {
      if (RecordField* number = kept(i)) set_edge_number(*number);
    }
    RecordField* sf = kept(where.source_file);
    if (sf == nullptr || is_falsy(*sf)) {
      const RecordField* inherited = nullptr;
      for (const Record* end_attrs : {&g.node_attrs(*su), &g.node_attrs(*tu)}) {
        auto it = end_attrs->find("source_file");
        if (it != end_attrs->end() && !is_falsy(*it)) {
          inherited = &*it;
          break;
        }
      }
      sf = &attrs["source_file"];
      if (inherited)
        *sf = *inherited;
      else
        *sf = "";
    }
    norm_path(*sf);
    if (RecordField* df = kept(where.definition_file); df && !is_falsy(*df)) norm_path(*df);

    // The ids are set as pooled, with no hash of their texts.
    const auto set_id = [&](std::uint32_t i, RecordKeyId key, NodeIndex n) {
      if (RecordField* id = kept(i))
        id->assign_pooled(pooled_ids[n]);
      else
        attrs.add_absent(RecordField(key, pooled_ids[n]));
    };
    set_id(where.src, record_keys::find("_src"), *su);
    set_id(where.tgt, record_keys::find("_tgt"), *tu);
    fit(g.edge_attrs(g.add_edge(spot, std::move(attrs))));
  }
  RecordList().swap(edge_maps);
  std::vector<SortItem>().swap(order);
  std::vector<std::uint32_t>().swap(sorted);
  std::deque<std::string>().swap(sort_texts);

  // Hyperedges revalidated against the built nodes.
  if (hyperedges && !hyperedges->empty()) {
    Json kept = Json::array();
    for (Json& he : *hyperedges) {
      if (!he.is_object()) {
        kept.push_back(he);
        continue;
      }
      if (auto sf = he.find("source_file"); sf != he.end() && !is_falsy(*sf)) {
        norm_in_place(*sf, resolved_root);
      }
      auto members = he.find("nodes");
      if (members == he.end() || !members->is_array()) {
        kept.push_back(he);
        continue;
      }
      Json resolved_members = Json::array();
      for (const Json& m : *members) {
        if (!m.is_string()) continue;
        if (auto n = resolve_end(m.get_ref<const std::string&>())) resolved_members.push_back(g.node_id(*n));
      }
      if (resolved_members.empty()) {
        auto id = he.find("id");
        support::err_line(fmt::format("[kelvora] WARNING: dropping hyperedge {} \u2014 none of its members {} match built nodes.",
                                      literal_form(id == he.end() ? Json("?") : *id), literal_form(*members)));
        continue;
      }
      *members = std::move(resolved_members);
      kept.push_back(he);
    }
    if (kept.empty()) {
      support::err_line(fmt::format(
          "[kelvora] WARNING: all {} hyperedge(s) were dropped by member revalidation; graph.json's hyperedge set "
          "will be emptied on the next export.",
          hyperedges->size()));
    }
    g.graph_attrs()["hyperedges"] = std::move(kept);
  }

  // Colliding file names get their shortest distinguishing path.
  disambiguate_file_node_labels(g);
  return g;
}

std::optional<std::string> resolved(const std::optional<std::string>& root) {
  if (!root) return std::nullopt;
  return support::resolve_path(*root);
}

// `take`: the record is spent, so its maps move into the graph instead of being copied.
KnowledgeGraph assemble_json(Json& extraction, bool directed, const std::optional<std::string>& root, bool take) {
  const std::optional<std::string> resolved_root = resolved(root);
  // The lists under their accepted spellings, healed in place.
  const Lists lists = find_lists(extraction);
  coerce_lists(lists);
  std::vector<Json*> node_maps = maps_of(lists.nodes);
  std::vector<Json*> edge_maps = maps_of(lists.edges);
  heal_items(node_maps, edge_maps);
  if (lists.hyperedges) {
    for (Json& he : *lists.hyperedges) normalize_hyperedge_members(he);
  }
  // Schema findings, summarised; edge ends are reconciled below instead.
  report_validation(foundation::validate_extraction(extraction));

  auto records_of = [take](const std::vector<Json*>& maps) {
    RecordList out;
    out.reserve(maps.size());
    for (Json* map : maps) {
      if (take) {
        out.push_back(extraction::make_record(std::move(*map)));
        *map = Json();
      } else {
        out.push_back(extraction::make_record(*map));
      }
    }
    return out;
  };
  RecordList nodes = records_of(node_maps);
  RecordList edges = records_of(edge_maps);
  return assemble(nodes, edges, lists.hyperedges, directed, resolved_root);
}

}  // namespace

KnowledgeGraph build_from_json(Json&& extraction, bool directed, const std::optional<std::string>& root) {
  return assemble_json(extraction, directed, root, true);
}

KnowledgeGraph build_from_json(Json& extraction, bool directed, const std::optional<std::string>& root) {
  return assemble_json(extraction, directed, root, false);
}

KnowledgeGraph build_from_records(RecordList&& nodes, RecordList&& edges, bool directed,
                                  const std::optional<std::string>& root) {
  RecordList node_maps = std::move(nodes);
  RecordList edge_maps = std::move(edges);
  // Each item stands for itself: one listed twice, or still held elsewhere, is
  // copied, so that healing it here changes nothing outside.
  auto own = [](RecordList& list) {
    std::erase(list, nullptr);
    for (RecordPtr& item : list)
      if (item.use_count() > 1) item = extraction::make_record(Record(*item));
  };
  own(node_maps);
  own(edge_maps);
  auto views = [](const RecordList& list) {
    std::vector<Record*> out;
    out.reserve(list.size());
    for (const RecordPtr& item : list) out.push_back(item.get());
    return out;
  };
  const std::vector<Record*> node_views = views(node_maps);
  const std::vector<Record*> edge_views = views(edge_maps);
  coerce_maps(node_views, edge_views);
  heal_items(node_views, edge_views);
  // Edge ends are reconciled in assembly: the ends no node has are not looked for.
  report_validation(foundation::validate_records({node_views.begin(), node_views.end()},
                                                 {edge_views.begin(), edge_views.end()}, false));
  return assemble(node_maps, edge_maps, nullptr, directed, resolved(root));
}

}  // namespace kelvora::graph
