#include "kelvora/graph/node_link.hpp"

#include <type_traits>
#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvora/foundation/security.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::graph {

namespace {

// The reader's own test of a flag: absent and null are false, as are false, 0 and
// empty texts or lists.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
    default:
      return false;
  }
}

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
    directed = truthy(*it);
  }
  if (auto it = data.find("multigraph"); it != data.end()) {
    multigraph = truthy(*it);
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

KnowledgeGraph node_link_graph(const Json& data, std::string_view link) { return assemble_node_link(data, link); }
KnowledgeGraph node_link_graph(Json&& data, std::string_view link) { return assemble_node_link(data, link); }

KnowledgeGraph read_node_link_text(std::string_view text) {
  return node_link_graph(support::parse_json_fast(text), "links");
}


namespace {

// Graph files written without community data keep their edges under "edges".
const char* link_list_of(const Json& data) {
  return data.is_object() && !data.contains("links") && data.contains("edges") ? "edges" : "links";
}

}  // namespace

KnowledgeGraph load_node_link_graph(const std::string& path) {
  // Refuse an oversized file before it fills memory.
  foundation::check_graph_file_size_cap(path);
  // The cap holds for the read too, should the file grow after the check.
  Json data = support::parse_json_fast(
      support::read_regular_file_bytes(path, foundation::detail::max_graph_file_bytes()));
  const char* link = link_list_of(data);
  return node_link_graph(std::move(data), link);
}

KnowledgeGraph load_node_link_graph(std::string_view path) { return load_node_link_graph(std::string(path)); }

KnowledgeGraph load_node_link_graph(const char* path) { return load_node_link_graph(std::string(path)); }

KnowledgeGraph load_node_link_graph(const Json& data) { return node_link_graph(data, link_list_of(data)); }

}  // namespace kelvora::graph
