#include "kelvora/graph/node_link.hpp"
#include "kelvora/graph/identity.hpp"

#include <type_traits>
#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kelvora/foundation/security.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/record_json.hpp"

namespace kelvora::graph {

namespace {

// The node key of an id value; nullopt for values that cannot be keys.
std::optional<std::string> key_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return support::format_double(v.get<double>());
    default:
      return std::nullopt;
  }
}

std::string end_key(const Json& link, const char* member, std::size_t index) {
  auto it = link.find(member);
  if (it == link.end()) {
    throw ValueError("link " + std::to_string(index) + " has no '" + member + "'");
  }
  auto key = key_of(*it);
  if (!key) {
    throw ValueError("link " + std::to_string(index) + " has a '" + member +
                     "' that is neither a string nor a number");
  }
  return *key;
}

}  // namespace

namespace {

// Attributes added the way the graph merges them (later wins, new keys last).
template <class Attrs>
void merge_moved(Attrs& into, Json&& from) {
  if (into.empty()) {
    into = Attrs(std::move(from));
    return;
  }
  for (auto m = from.begin(); m != from.end(); ++m) into[m.key()] = std::move(m.value());
}

// Json: the data is spent and its attributes move into the graph; const Json: copied.
template <typename J>
KnowledgeGraph assemble_node_link(J& data, std::string_view link) {
  constexpr bool take = !std::is_const_v<J>;
  if (!data.is_object()) {
    throw ValueError("node-link data must be a JSON object");
  }
  bool directed = false;
  bool multigraph = false;
  if (auto it = data.find("directed"); it != data.end()) {
    directed = !detail::is_falsy(*it);
  }
  if (auto it = data.find("multigraph"); it != data.end()) {
    multigraph = !detail::is_falsy(*it);
  }
  KnowledgeGraph g(directed);

  if (auto it = data.find("graph"); it != data.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw ValueError("node-link data has a 'graph' member that is not an object");
    }
    g.graph_attrs() = *it;
  }

  auto nodes = data.find("nodes");
  if (nodes == data.end()) {
    throw ValueError("node-link data has no 'nodes' list");
  }
  if (!nodes->is_array()) {
    throw ValueError("node-link data has a 'nodes' member that is not a list");
  }
  const std::string link_key(link);
  auto links = data.find(link_key);
  if (links == data.end()) {
    throw ValueError("node-link data has no '" + link_key + "' list");
  }
  if (!links->is_array()) {
    throw ValueError("node-link data has a '" + link_key + "' member that is not a list");
  }

  g.reserve(nodes->size(), links->size());
  std::size_t index = 0;
  for (auto& node : *nodes) {
    if (!node.is_object()) {
      throw ValueError("node " + std::to_string(index) + " is not an object");
    }
    auto id = node.find("id");
    if (id == node.end()) {
      throw ValueError("node " + std::to_string(index) + " has no 'id'");
    }
    auto key = key_of(*id);
    if (!key) {
      throw ValueError("node " + std::to_string(index) + " has an 'id' that is neither a string nor a number");
    }
    Json attrs = Json::object();
    if constexpr (take) {
      attrs = std::move(node);
      attrs.erase("id");
    } else {
      for (auto m = node.begin(); m != node.end(); ++m) {
        if (m.key() != "id") {
          attrs[m.key()] = m.value();
        }
      }
    }
    merge_moved(g.node_attrs(g.add_node(*key)), std::move(attrs));
    ++index;
  }

  index = 0;
  for (auto& l : *links) {
    if (!l.is_object()) {
      throw ValueError("link " + std::to_string(index) + " is not an object");
    }
    std::string source = end_key(l, "source", index);
    std::string target = end_key(l, "target", index);
    Json attrs = Json::object();
    if constexpr (take) {
      attrs = std::move(l);
      attrs.erase("source");
      attrs.erase("target");
      if (multigraph) attrs.erase("key");
    } else {
      for (auto m = l.begin(); m != l.end(); ++m) {
        const std::string& k = m.key();
        if (k == "source" || k == "target" || (multigraph && k == "key")) {
          continue;
        }
        attrs[k] = m.value();
      }
    }
    const auto end_node = [&](const std::string& id) {
      const auto n = g.index_of(id);
      return n ? *n : g.add_node(id);
    };
    const NodeIndex u = end_node(source);
    merge_moved(g.edge_attrs(g.add_edge(u, end_node(target))), std::move(attrs));
    ++index;
  }
  return g;
}

}  // namespace

namespace {

// ---- straight from the fast reader's elements: each node and link object
// becomes a record with no Json in between. The checks, their order and their
// texts are assemble_node_link's.

using DomElement = simdjson::dom::element;
using DomElementType = simdjson::dom::element_type;

// Members nested in a node or link object stand this deep.
constexpr int ITEM_MEMBER_DEPTH = 3;

std::optional<std::string> key_of(DomElement e) {
  switch (e.type()) {
    case DomElementType::STRING: return std::string(e.get_string().value_unsafe());
    case DomElementType::INT64: return std::to_string(e.get_int64().value_unsafe());
    case DomElementType::UINT64: return std::to_string(e.get_uint64().value_unsafe());
    case DomElementType::DOUBLE: return support::format_double(e.get_double().value_unsafe());
    default: return std::nullopt;
  }
}

KnowledgeGraph assemble_elements(DomElement data, std::string_view link) {
  simdjson::dom::object top;
  if (data.get(top) != simdjson::SUCCESS) throw ValueError("node-link data must be a JSON object");
  DomElement e;
  const bool directed = support::last_member(top, "directed", e) && !detail::is_falsy(support::json_from_element(e, 1));
  const bool multigraph = support::last_member(top, "multigraph", e) && !detail::is_falsy(support::json_from_element(e, 1));
  KnowledgeGraph g(directed);

  if (support::last_member(top, "graph", e) && e.type() != DomElementType::NULL_VALUE) {
    if (e.type() != DomElementType::OBJECT) throw ValueError("node-link data has a 'graph' member that is not an object");
    g.graph_attrs() = support::json_from_element(e, 1);
  }

  DomElement nodes_e, links_e;
  if (!support::last_member(top, "nodes", nodes_e)) throw ValueError("node-link data has no 'nodes' list");
  if (nodes_e.type() != DomElementType::ARRAY) throw ValueError("node-link data has a 'nodes' member that is not a list");
  const std::string link_key(link);
  if (!support::last_member(top, link_key, links_e)) throw ValueError("node-link data has no '" + link_key + "' list");
  if (links_e.type() != DomElementType::ARRAY)
    throw ValueError("node-link data has a '" + link_key + "' member that is not a list");
  const simdjson::dom::array nodes = nodes_e.get_array().value_unsafe();
  const simdjson::dom::array links = links_e.get_array().value_unsafe();

  g.reserve(nodes.size(), links.size());
  // The attributes of a node or link object: every member but its id or ends.
  // One reader a list: its objects repeat their names and many of their values.
  support::ObjectReader node_attrs, link_attrs;
  std::size_t index = 0;
  for (DomElement node : nodes) {
    if (node.type() != DomElementType::OBJECT) throw ValueError("node " + std::to_string(index) + " is not an object");
    static constexpr std::string_view ID[] = {"id"};
    std::optional<DomElement> id;
    Record attrs = node_attrs.read(node, ITEM_MEMBER_DEPTH - 1, ID, 1, &id);
    if (!id) throw ValueError("node " + std::to_string(index) + " has no 'id'");
    auto key = key_of(*id);
    if (!key) throw ValueError("node " + std::to_string(index) + " has an 'id' that is neither a string nor a number");
    g.add_node(*key, std::move(attrs));
    ++index;
  }

  index = 0;
  // Links mostly come grouped by their source: its node is found once a run.
  std::string_view last_source;
  std::optional<NodeIndex> last_u;
  for (DomElement l : links) {
    if (l.type() != DomElementType::OBJECT) throw ValueError("link " + std::to_string(index) + " is not an object");
    // A multigraph link's key is its identity, not an attribute.
    static constexpr std::string_view ENDS[] = {"source", "target", "key"};
    std::optional<DomElement> ends[3];
    Record attrs = link_attrs.read(l, ITEM_MEMBER_DEPTH - 1, ENDS, multigraph ? 3 : 2, ends);
    // An end's text is read where it lies; a number's is made in its own room.
    std::string_view keys[2];
    std::string numbers[2];
    const char* members[2] = {"source", "target"};
    for (int k = 0; k < 2; ++k) {
      if (!ends[k]) throw ValueError("link " + std::to_string(index) + " has no '" + members[k] + "'");
      if (ends[k]->type() == DomElementType::STRING) {
        keys[k] = ends[k]->get_string().value_unsafe();
        continue;
      }
      auto end = key_of(*ends[k]);
      if (!end) {
        throw ValueError("link " + std::to_string(index) + " has a '" + members[k] +
                         "' that is neither a string nor a number");
      }
      numbers[k] = std::move(*end);
      keys[k] = numbers[k];
    }
    const auto end_node = [&](std::string_view id) {
      const auto n = g.index_of(id);
      return n ? *n : g.add_node(std::string(id));
    };
    // A text end lies in the document, which outlives the loop; a number's does not.
    const bool source_is_text = numbers[0].empty();
    NodeIndex u;
    if (source_is_text && last_u && keys[0] == last_source) {
      u = *last_u;
    } else {
      u = end_node(keys[0]);
      last_u = source_is_text ? std::optional<NodeIndex>(u) : std::nullopt;
      last_source = source_is_text ? keys[0] : std::string_view();
    }
    g.add_edge(u, end_node(keys[1]), std::move(attrs));
    ++index;
  }
  return g;
}

// Graph files written without community data keep their edges under "edges".
const char* link_list_of(const Json& data) {
  return data.is_object() && !data.contains("links") && data.contains("edges") ? "edges" : "links";
}

const char* link_list_of(support::JsonDom& doc) {
  if (!doc.fast()) return link_list_of(doc.json());
  simdjson::dom::object top;
  DomElement e;
  if (doc.root().get(top) != simdjson::SUCCESS || support::last_member(top, "links", e)) return "links";
  return support::last_member(top, "edges", e) ? "edges" : "links";
}

}  // namespace

KnowledgeGraph node_link_graph(const Json& data, std::string_view link) { return assemble_node_link(data, link); }
KnowledgeGraph node_link_graph(Json&& data, std::string_view link) { return assemble_node_link(data, link); }

KnowledgeGraph node_link_graph(support::JsonDom&& doc, std::string_view link) {
  if (!doc.fast()) return node_link_graph(std::move(doc.json()), link);
  try {
    return assemble_elements(doc.root(), link);
  } catch (const support::FastReadRefused&) {
    // A fast document holds nothing too deep to convert; should one, it reads as parse_json would refuse it.
    throw ValueError(fmt::format("JSON text nested deeper than {} levels", support::JSON_MAX_DEPTH));
  }
}

KnowledgeGraph read_node_link_text(std::string_view text) {
  return node_link_graph(support::JsonDom(std::string(text)), "links");
}

KnowledgeGraph load_node_link_graph(const std::string& path) {
  // Refuse an oversized file before it fills memory.
  foundation::check_graph_file_size_cap(path);
  // The cap holds for the read too, should the file grow after the check.
  support::FileBytes text =
      support::read_regular_file_with_room(path, simdjson::SIMDJSON_PADDING, foundation::detail::max_graph_file_bytes());
  support::JsonDom doc(text.view(), support::JsonDom::Padded{});
  text.reset();
  const char* link = link_list_of(doc);
  return node_link_graph(std::move(doc), link);
}

KnowledgeGraph load_node_link_graph(std::string_view path) { return load_node_link_graph(std::string(path)); }

KnowledgeGraph load_node_link_graph(const char* path) { return load_node_link_graph(std::string(path)); }

KnowledgeGraph load_node_link_graph(const Json& data) { return node_link_graph(data, link_list_of(data)); }

}  // namespace kelvora::graph
