/*
 * Gathers the adapter tables of the areas into one name-sorted list, looks adapters up in it, and
 * converts between JSON arguments and the library's types. The argument helpers all go through
 * arg(), so a missing key and an explicit null look the same to them. A value that fails a type
 * check raises ValueError with the argument's name. graph_arg and community_map_arg turn JSON into
 * graph types, while graph_result and community_map_result turn results back into JSON. The only
 * lasting state is the sorted list, built on first use and unchanged afterwards.
 */
#include "kelvora/calls.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "kelvora/graph/node_link.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

const std::vector<const CallEntry*>& all_calls() {
  // Built once, on the first lookup. It holds pointers into the area tables, so each table needs
  // static storage; a span over a temporary array would leave dangling entries here.
  static const std::vector<const CallEntry*> entries = [] {
    std::vector<const CallEntry*> out;
    for (std::span<const CallEntry> table : {core_calls(), graph_calls(), export_calls(), semantic_calls(),
                                                   memory_calls(), naming_calls(), corpus_calls()}) {
      for (const CallEntry& entry : table) out.push_back(&entry);
    }
    // find_call searches by halves and depends on this order. Names must be unique across areas:
    // the sort is not stable, so with two equal names either adapter could be the one found.
    std::sort(out.begin(), out.end(), [](const CallEntry* a, const CallEntry* b) { return a->name < b->name; });
    return out;
  }();
  return entries;
}

}  // namespace

const CallEntry* find_call(std::string_view name) {
  const auto& entries = all_calls();
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [](const CallEntry* e, std::string_view n) { return e->name < n; });
  // lower_bound stops at the first name not less than the one asked for, which for an unknown name
  // is its neighbour or the end, so both must be ruled out.
  return it != entries.end() && (*it)->name == name ? *it : nullptr;
}

std::vector<std::string_view> call_names() {
  std::vector<std::string_view> names;
  for (const CallEntry* entry : all_calls()) names.push_back(entry->name);
  return names;
}

// The pointer leads into args and is valid only as long as args is. If args is not an object,
// every argument counts as absent instead of raising an error.
const Json* arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(name));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// An explicit null fails here as missing, because arg() hides it.
const Json& required_arg(const Json& args, std::string_view name) {
  const Json* value = arg(args, name);
  if (!value) throw ValueError(fmt::format("missing argument '{}'", name));
  return *value;
}

std::string string_arg(const Json& args, std::string_view name, std::string_view fallback) {
  const Json* value = arg(args, name);
  if (!value) return std::string(fallback);
  if (!value->is_string()) throw ValueError(fmt::format("argument '{}' must be a string", name));
  return value->get<std::string>();
}

std::size_t count_arg(const Json& args, std::string_view name, long long fallback) {
  // The fallback passes through the same check, so a negative default would throw as well.
  // Checking before the cast keeps -1 from wrapping to a huge size.
  const long long n = int_arg(args, name, fallback);
  if (n < 0) throw ValueError(fmt::format("argument '{}' must not be negative", name));
  return static_cast<std::size_t>(n);
}

std::optional<std::string> optional_string_arg(const Json& args, std::string_view name) {
  // Presence is tested first so that an absent argument gives none, while a given "" stays an
  // empty text.
  if (!arg(args, name)) return std::nullopt;
  return string_arg(args, name, "");
}

std::optional<std::string> nullable_string_arg(const Json& args, std::string_view name) {
  const Json* value = arg(args, name);
  if (!value || value->is_null()) return std::nullopt;
  return string_arg(args, name, "");
}

std::optional<std::string> text_or_null_arg(const Json& args, std::string_view name) {
  const Json* value = arg(args, name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw ValueError("argument '" + std::string(name) + "' must be a string or null");
  return value->get<std::string>();
}

bool bool_arg(const Json& args, std::string_view name, bool fallback) {
  const Json* value = arg(args, name);
  if (!value) return fallback;
  if (!value->is_boolean()) throw ValueError(fmt::format("argument '{}' must be true or false", name));
  return value->get<bool>();
}

long long int_arg(const Json& args, std::string_view name, long long fallback) {
  const Json* value = arg(args, name);
  if (!value) return fallback;
  // The test is on the JSON type, not the value: 5 passes but 5.0 is refused. number_arg takes
  // both.
  if (!value->is_number_integer()) throw ValueError(fmt::format("argument '{}' must be an integer", name));
  return value->get<long long>();
}

double number_arg(const Json& args, std::string_view name, double fallback) {
  const Json* value = arg(args, name);
  if (!value) return fallback;
  if (!value->is_number()) throw ValueError(fmt::format("argument '{}' must be a number", name));
  return value->get<double>();
}

graph::KnowledgeGraph graph_arg(const Json& args, std::string_view name) {
  const Json& value = required_arg(args, name);
  graph::KnowledgeGraph G = value.is_string() ? graph::load_node_link_graph(value.get<std::string>())
                                              : graph::load_node_link_graph(value);
  for (const graph::EdgeRef& ref : G.edges()) {
    // A reference into the graph, so the assignments below change the graph that is returned.
    Record& attrs = G.edge_attrs(ref.edge);
    const graph::EdgeRecord& record = G.edge(ref.edge);
    // Filled in only when absent, so a direction already recorded in the data survives. The ends
    // come from the stored edge record, not from the ref that the walk yields.
    if (!attrs.contains("_src")) attrs["_src"] = G.node_id(record.u);
    if (!attrs.contains("_tgt")) attrs["_tgt"] = G.node_id(record.v);
  }
  return G;
}

namespace {

// The whole key must be used up: for "12abc" stoi reads 12 and sets used to 2, which differs from
// the size 5, so it is refused. An empty or overflowing key makes stoi throw and ends in the same
// error. Negative ids pass.
int community_key(const std::string& key, std::string_view name) {
  std::size_t used = 0;
  int id = 0;
  try {
    id = std::stoi(key, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != key.size()) {
    throw ValueError(fmt::format("argument '{}' must be keyed by decimal community ids, not '{}'", name, key));
  }
  return id;
}

const Json* object_arg(const Json& args, std::string_view name) {
  const Json* value = arg(args, name);
  if (value && !value->is_object()) throw ValueError(fmt::format("argument '{}' must be an object", name));
  return value;
}

}  // namespace

graph::CommunityMap community_map_arg(const Json& args, std::string_view name) {
  graph::CommunityMap out;
  const Json* value = object_arg(args, name);
  if (!value) return out;
  for (const auto& [key, members] : value->items()) {
    // Keys that parse to the same id, such as "7" and "07", append to one list. The entry is made
    // before the member check, so an empty list still yields a community.
    auto& list = out[community_key(key, name)];
    if (!members.is_array()) throw ValueError(fmt::format("argument '{}' must map ids to lists of node ids", name));
    // Ids that are not strings become their JSON text, so 42 matches a node called "42".
    for (const Json& m : members) list.push_back(m.is_string() ? m.get<std::string>() : m.dump());
  }
  return out;
}

graph::CommunityLabels community_labels_arg(const Json& args, std::string_view name) {
  graph::CommunityLabels out;
  const Json* value = object_arg(args, name);
  if (!value) return out;
  for (const auto& [key, label] : value->items()) {
    if (!label.is_string()) throw ValueError(fmt::format("argument '{}' must map ids to names", name));
    // Unlike the member lists, a second key with the same id replaces the earlier label.
    out[community_key(key, name)] = label.get<std::string>();
  }
  return out;
}

std::map<int, double> community_scores_arg(const Json& args, std::string_view name) {
  std::map<int, double> out;
  const Json* value = object_arg(args, name);
  if (!value) return out;
  for (const auto& [key, score] : value->items()) {
    if (!score.is_number()) throw ValueError(fmt::format("argument '{}' must map ids to numbers", name));
    out[community_key(key, name)] = score.get<double>();
  }
  return out;
}

Json community_map_result(const graph::CommunityMap& communities) {
  // Started as an object so that an empty map gives {} and not null.
  Json out = Json::object();
  for (const auto& [id, members] : communities) out[std::to_string(id)] = members;
  return out;
}

std::vector<std::string> string_list_arg(const Json& args, std::string_view name) {
  const Json& value = required_arg(args, name);
  std::vector<std::string> out;
  // An empty list is accepted; only an absent or null argument is an error.
  if (!value.is_array()) throw ValueError(fmt::format("argument '{}' must be a list of texts", name));
  for (const Json& item : value) {
    if (!item.is_string()) throw ValueError(fmt::format("argument '{}' must be a list of texts", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json graph_result(const graph::KnowledgeGraph& G) {
  Json nodes = Json::array();
  for (graph::NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    Json node = Json::object();
    node["id"] = G.node_id(n);
    for (const auto& [key, value] : G.node_attrs(n).items()) {
      // The id comes from the graph itself; an attribute of the same name must not overwrite it.
      if (key != "id") node[key] = value;
    }
    nodes.push_back(std::move(node));
  }
  Json links = Json::array();
  for (const graph::EdgeRef& ref : G.edges()) {
    Json link = Json::object();
    link["source"] = G.node_id(ref.u);
    link["target"] = G.node_id(ref.v);
    for (const auto& [key, value] : G.edge_attrs(ref.edge).items()) {
      // Only the two end names are held back, so _src and _tgt, added by graph_arg, appear in the
      // output.
      if (key != "source" && key != "target") link[key] = value;
    }
    links.push_back(std::move(link));
  }
  Json out = Json::object();
  out["directed"] = G.is_directed();
  out["multigraph"] = false;
  out["graph"] = G.graph_attrs();
  out["nodes"] = std::move(nodes);
  out["links"] = std::move(links);
  return out;
}

}  // namespace kelvora::calls
