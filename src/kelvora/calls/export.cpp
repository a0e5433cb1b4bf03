// Adapters for the page, vault, Cypher, GraphML and the database pushes.
#include "kelvora/calls.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kelvora/graph/export.hpp"
#include "kelvora/graph/exporters/cypher.hpp"
#include "kelvora/graph/exporters/graphdb.hpp"
#include "kelvora/graph/exporters/graphml.hpp"
#include "kelvora/graph/exporters/html.hpp"
#include "kelvora/graph/exporters/obsidian.hpp"
#include "kelvora/graph/exporters/svg.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

namespace ex = graph::exporters;

// Stricter than the function of the same name in calls.cpp: from_chars skips no spaces and takes
// no plus sign, so " 7" and "+7" fail here but pass there. "-1" is accepted. The end check refuses
// "12x", where parsing stops at the x, and an empty or overflowing key sets ec.
int community_key(const std::string& key, std::string_view name) {
  int id = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (ec != std::errc() || end != key.data() + key.size()) {
    throw ValueError(fmt::format("argument '{}' must have integer keys", name));
  }
  return id;
}

// Takes the value itself, already looked up, and returns the same reference. Its result may
// therefore be kept as a pointer for as long as args lives.
const Json& object_arg(const Json& value, std::string_view name) {
  if (!value.is_object()) throw ValueError(fmt::format("argument '{}' must be a map", name));
  return value;
}

// {"0": ["a", "b"], ...}; absent gives an empty map.
graph::CommunityMap communities_arg(const Json& args, std::string_view name) {
  graph::CommunityMap out;
  const Json* value = arg(args, name);
  if (!value) return out;
  // Keys that parse to one id share a list, and members that are not strings are stored as their
  // JSON text.
  for (const auto& [key, members] : object_arg(*value, name).items()) {
    if (!members.is_array()) throw ValueError(fmt::format("argument '{}' must be a map of lists", name));
    std::vector<std::string>& list = out[community_key(key, name)];
    for (const Json& m : members) list.push_back(m.is_string() ? m.get<std::string>() : m.dump());
  }
  return out;
}

std::optional<graph::CommunityLabels> labels_arg(const Json& args, std::string_view name) {
  const Json* value = arg(args, name);
  // Absent gives none, which callers pass on as a null pointer, while {} gives an empty map and a
  // real pointer. The two must stay distinct.
  if (!value) return std::nullopt;
  graph::CommunityLabels out;
  for (const auto& [key, label] : object_arg(*value, name).items()) {
    // A label that is not a string is kept as its JSON text, where community_labels_arg would
    // refuse it.
    out[community_key(key, name)] = label.is_string() ? label.get<std::string>() : label.dump();
  }
  return out;
}

template <typename T>
std::optional<std::map<int, T>> numbers_arg(const Json& args, std::string_view name) {
  const Json* value = arg(args, name);
  if (!value) return std::nullopt;
  std::map<int, T> out;
  for (const auto& [key, n] : object_arg(*value, name).items()) {
    // Any JSON number passes, so with an integer T a fraction is cut off: 2.7 is stored as 2.
    if (!n.is_number()) throw ValueError(fmt::format("argument '{}' must map ids to numbers", name));
    out[community_key(key, name)] = n.template get<T>();
  }
  return out;
}

// Serves for any required text, including the uri, user and password of the pushes. An empty
// string passes.
std::string path_arg(const Json& args, std::string_view name) {
  const Json& value = required_arg(args, name);
  if (!value.is_string()) throw ValueError(fmt::format("argument '{}' must be a string", name));
  return value.get<std::string>();
}

// The nested pairs make a JSON object, for example {"nodes": 3, "edges": 5}.
Json push_result(const ex::PushResult& r) { return {{"nodes", r.nodes}, {"edges", r.edges}}; }

CallResult call_to_html(const Json& args) {
  const auto labels = labels_arg(args, "community_labels");
  const auto counts = numbers_arg<long long>(args, "member_counts");
  ex::HtmlOptions options;
  // The options hold bare pointers to labels and counts, so both must stay alive in this function
  // until to_html returns.
  options.community_labels = labels ? &*labels : nullptr;
  options.member_counts = counts ? &*counts : nullptr;
  if (arg(args, "node_limit")) options.node_limit = int_arg(args, "node_limit", 0);
  const Json* overlay = arg(args, "learning_overlay");
  // Points at the caller's JSON inside args; nothing is copied.
  if (overlay) options.learning_overlay = &object_arg(*overlay, "learning_overlay");
  // C++ does not fix the order in which these arguments are evaluated, so if several are bad,
  // which error comes out is not settled.
  return Json(ex::to_html(graph_arg(args, "G"), communities_arg(args, "communities"), path_arg(args, "output_path"),
                          options));
}

CallResult call_to_svg(const Json& args) {
  const auto labels = labels_arg(args, "community_labels");
  ex::SvgOptions options;
  options.community_labels = labels ? &*labels : nullptr;
  if (const Json* size = arg(args, "figsize")) {
    // The length is tested before the elements are read. [12, 8] passes; [12] and [12, "8"] are
    // refused.
    if (!size->is_array() || size->size() != 2 || !(*size)[0].is_number() || !(*size)[1].is_number()) {
      throw ValueError("argument 'figsize' must be [width, height]");
    }
    options.figsize = {(*size)[0].get<double>(), (*size)[1].get<double>()};
  }
  ex::to_svg(graph_arg(args, "G"), communities_arg(args, "communities"), path_arg(args, "output_path"), options);
  // The drawing goes to output_path, so the call itself has only null to return.
  return Json(nullptr);
}

CallResult call_to_obsidian(const Json& args) {
  const auto labels = labels_arg(args, "community_labels");
  const auto cohesion = numbers_arg<double>(args, "cohesion");
  // Labels and cohesion are both optional, and each is passed as a null pointer when absent.
  return Json(ex::to_obsidian(graph_arg(args, "G"), communities_arg(args, "communities"), path_arg(args, "output_dir"),
                              labels ? &*labels : nullptr, cohesion ? &*cohesion : nullptr));
}

CallResult call_to_canvas(const Json& args) {
  const auto labels = labels_arg(args, "community_labels");
  std::optional<ex::NodeFilenames> stems;
  if (const Json* value = arg(args, "node_filenames")) {
    // Made before the loop so that an empty object still counts as given; otherwise {} would reach
    // to_canvas as a null pointer.
    stems.emplace();
    for (const auto& [id, stem] : object_arg(*value, "node_filenames").items()) {
      if (!stem.is_string()) throw ValueError("argument 'node_filenames' must map ids to texts");
      (*stems)[id] = stem.get<std::string>();
    }
  }
  ex::to_canvas(graph_arg(args, "G"), communities_arg(args, "communities"), path_arg(args, "output_path"),
                labels ? &*labels : nullptr, stems ? &*stems : nullptr);
  return Json(nullptr);
}

CallResult call_to_cypher(const Json& args) {
  ex::to_cypher(graph_arg(args, "G"), path_arg(args, "output_path"));
  return Json(nullptr);
}

CallResult call_to_graphml(const Json& args) {
  // Absent communities arrive as an empty map, so this call cannot tell them from {}.
  ex::to_graphml(graph_arg(args, "G"), communities_arg(args, "communities"), path_arg(args, "output_path"));
  return Json(nullptr);
}

// The graph file; the result is false when the shrink guard kept the existing one.
CallResult call_to_json(const Json& args) {
  graph::KnowledgeGraph G = graph_arg(args, "G");
  graph::ToJsonOptions options;
  options.force = bool_arg(args, "force", false);
  // An absent or null commit is passed on as none, while an empty string counts as given.
  options.built_at_commit = optional_string_arg(args, "built_at_commit");
  options.community_labels = labels_arg(args, "community_labels");
  return Json(graph::to_json(G, communities_arg(args, "communities"), path_arg(args, "output_path"), options));
}

CallResult call_push_to_neo4j(const Json& args) {
  // Recorded separately because communities_arg returns an empty map both for an absent argument
  // and for {}. Only the absent one is passed to the push as a null pointer.
  const bool given = arg(args, "communities") != nullptr;
  const graph::CommunityMap communities = communities_arg(args, "communities");
  return push_result(ex::push_to_neo4j(graph_arg(args, "G"), path_arg(args, "uri"), path_arg(args, "user"),
                                       path_arg(args, "password"), given ? &communities : nullptr));
}

CallResult call_push_to_falkordb(const Json& args) {
  const bool given = arg(args, "communities") != nullptr;
  const graph::CommunityMap communities = communities_arg(args, "communities");
  // The user and password may be left out here, while call_push_to_neo4j requires both. Without a
  // graph_name the data goes to the graph "kelvora".
  return push_result(ex::push_to_falkordb(graph_arg(args, "G"), path_arg(args, "uri"), optional_string_arg(args, "user"),
                                          optional_string_arg(args, "password"), given ? &communities : nullptr,
                                          string_arg(args, "graph_name", "kelvora")));
}

}  // namespace

std::span<const CallEntry> export_calls() {
  // generate_html and to_html share one adapter, so a change to call_to_html affects both names. A
  // new entry needs a name that no other area uses, since all tables end up in one list.
  static const CallEntry table[] = {
      {"generate_html", call_to_html},
      {"push_to_falkordb", call_push_to_falkordb},
      {"push_to_neo4j", call_push_to_neo4j},
      {"to_canvas", call_to_canvas},
      {"to_cypher", call_to_cypher},
      {"to_graphml", call_to_graphml},
      {"to_html", call_to_html},
      {"to_json", call_to_json},
      {"to_obsidian", call_to_obsidian},
      {"to_svg", call_to_svg},
  };
  return table;
}

}  // namespace kelvora::calls
