/*
 * Writes a graph as a GraphML document. It first builds a second graph whose values GraphML can
 * hold, then goes over that copy to collect one typed key per element kind and attribute name, and
 * only then builds the XML tree. The collecting pass has to finish first, because a key's type can
 * still widen with the last value seen. The document is saved under a temporary name and renamed
 * over the target, so a failed save leaves an earlier file as it was.
 */
#include "kelvora/graph/exporters/graphml.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "kelvora/graph/exporters/base.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph::exporters {

namespace detail {

std::string strip_xml_illegal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so testing single bytes cannot
    // split one. Zero bytes go too, which matters because add_data passes values on as C strings.
    if (b < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out += c;
  }
  return out;
}

}  // namespace detail

namespace {

// A copy with every map's keys in code-point order, for the JSON text of non-scalars.
Json sorted_keys(const Json& value) {
  if (value.is_object()) {
    // std::map compares bytes, which for UTF-8 gives the same order as code points. It holds
    // pointers into value, so nothing is copied until the recursion below.
    std::map<std::string, const Json*> items;
    for (const auto& [key, item] : value.items()) items.emplace(key, &item);
    Json out = Json::object();
    for (const auto& [key, item] : items) out[key] = sorted_keys(*item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  return value;
}

// Null as "", scalars as they are, text without illegal characters, the rest as JSON text.
Json graphml_safe(const Json& value) {
  // The empty text is typed as a string, so a single null among integers turns the whole key into
  // a string key.
  if (value.is_null()) return "";
  if (value.is_boolean() || value.is_number()) return value;
  if (value.is_string()) return detail::strip_xml_illegal(value.get_ref<const std::string&>());
  return detail::strip_xml_illegal(support::dump_json(sorted_keys(value)));
}

enum class KeyType { Boolean, Long, Double, String };

KeyType type_of(const Json& value) {
  // Booleans first: they would otherwise pass for integers.
  if (value.is_boolean()) return KeyType::Boolean;
  if (value.is_number_integer()) return KeyType::Long;
  if (value.is_number()) return KeyType::Double;
  return KeyType::String;
}

// One type for a key whose values differ: integers widen to doubles, anything else to text.
KeyType join(KeyType a, KeyType b) {
  if (a == b) return a;
  if ((a == KeyType::Long && b == KeyType::Double) || (a == KeyType::Double && b == KeyType::Long)) {
    return KeyType::Double;
  }
  // Reached for a boolean beside a number, and for text beside anything else. Since text absorbs
  // every other type, the order in which values are seen does not change the result.
  return KeyType::String;
}

const char* type_name(KeyType t) {
  switch (t) {
    case KeyType::Boolean: return "boolean";
    case KeyType::Long: return "long";
    case KeyType::Double: return "double";
    case KeyType::String: return "string";
  }
  return "string";
}

std::string value_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number()) return support::format_double(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  return support::dump_json(value);
}

struct Key {
  std::string id;
  KeyType type;
};

// Keys per element kind ("graph", "node", "edge"), ids in order of first use.
class Keys {
 public:
  template <class Attrs>
  void see(const std::string& kind, const Attrs& attrs) {
    for (const auto& [name, value] : attrs.items()) {
      // Kind and name together form the identity, so "label" on nodes and "label" on edges get
      // separate ids and types.
      const auto at = index_.find({kind, name});
      if (at == index_.end()) {
        // Both this index and the id below use the size before the push, so the first key is at
        // position 0 with id "d0" and the lookup stays in step with order_.
        index_.emplace(std::make_pair(kind, name), order_.size());
        order_.push_back({kind, name, {fmt::format("d{}", order_.size()), type_of(value)}});
      } else {
        Key& key = std::get<2>(order_[at->second]);
        key.type = join(key.type, type_of(value));
      }
    }
  }
  const Key& key(const std::string& kind, const std::string& name) const {
    // A pair that see was never given makes at() throw std::out_of_range, so every attribute set
    // to be written must have gone through see first. The reference lasts only until see adds
    // another key.
    return std::get<2>(order_[index_.at({kind, name})]);
  }
  const std::vector<std::tuple<std::string, std::string, Key>>& order() const { return order_; }

 private:
  std::map<std::pair<std::string, std::string>, std::size_t> index_;
  std::vector<std::tuple<std::string, std::string, Key>> order_;
};

template <class Attrs>
void add_data(pugi::xml_node parent, const Keys& keys, const std::string& kind, const Attrs& attrs) {
  for (const auto& [name, value] : attrs.items()) {
    pugi::xml_node data = parent.append_child("data");
    data.append_attribute("key") = keys.key(kind, name).id.c_str();
    // The key may have been widened after this value was seen: an integer 3 under a double key is
    // still written as "3", which reads as a double.
    data.text() = value_text(value).c_str();
  }
}

}  // namespace

void to_graphml(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path) {
  const NodeCommunity community = node_communities(communities);
  // The safe copy: ids renamed (coinciding ones merge, later attributes win), private
  // attributes dropped, every value made GraphML-safe.
  KnowledgeGraph H(G.is_directed());
  // Graph attributes keep names that begin with "_"; the private-name filter applies to nodes and
  // edges only.
  for (const auto& [name, value] : G.graph_attrs().items()) H.graph_attrs()[name] = graphml_safe(value);
  std::vector<NodeIndex> renamed(G.number_of_nodes());
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    Json attrs = Json::object();
    for (const auto& [name, value] : G.node_attrs(n).items()) {
      if (name.empty() || name[0] != '_') attrs[name] = graphml_safe(value);
    }
    const auto c = community.find(G.node_id(n));
    // Replaces an attribute of the same name. A node in no community gets -1 rather than no value,
    // so the key stays an integer on every node.
    attrs["community"] = c == community.end() ? -1 : c->second;
    // Merged ids make the indexes of H differ from those of G: if nodes 0 and 1 become the same
    // id, both map to 0 and node 2 maps to 1. The edges below therefore go through renamed.
    renamed[n] = H.add_node(detail::strip_xml_illegal(G.node_id(n)), attrs);
  }
  for (const EdgeRef& ref : G.edges()) {
    Json attrs = Json::object();
    for (const auto& [name, value] : G.edge_attrs(ref.edge).items()) {
      if (name.empty() || name[0] != '_') attrs[name] = graphml_safe(value);
    }
    H.add_edge(renamed[ref.u], renamed[ref.v], attrs);
  }

  // Graph, then nodes, then edges: this order fixes the ids. A weight of 1 on one edge and 0.5 on
  // another makes that key a double before any of it is written.
  Keys keys;
  keys.see("graph", H.graph_attrs());
  for (NodeIndex n = 0; n < H.number_of_nodes(); ++n) keys.see("node", H.node_attrs(n));
  const std::vector<EdgeRef> edges = H.edges();
  for (const EdgeRef& ref : edges) keys.see("edge", H.edge_attrs(ref.edge));

  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("graphml");
  root.append_attribute("xmlns") = "http://graphml.graphdrawing.org/xmlns";
  root.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  root.append_attribute("xsi:schemaLocation") =
      "http://graphml.graphdrawing.org/xmlns http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd";
  // GraphML expects the key declarations ahead of the graph element that refers to them.
  for (const auto& [kind, name, key] : keys.order()) {
    pugi::xml_node k = root.append_child("key");
    k.append_attribute("id") = key.id.c_str();
    k.append_attribute("for") = kind.c_str();
    k.append_attribute("attr.name") = name.c_str();
    k.append_attribute("attr.type") = type_name(key.type);
  }
  pugi::xml_node graph = root.append_child("graph");
  // Edges carry no direction of their own, so this default decides how a reader takes each source
  // and target.
  graph.append_attribute("edgedefault") = H.is_directed() ? "directed" : "undirected";
  add_data(graph, keys, "graph", H.graph_attrs());
  for (NodeIndex n = 0; n < H.number_of_nodes(); ++n) {
    pugi::xml_node node = graph.append_child("node");
    node.append_attribute("id") = H.node_id(n).c_str();
    add_data(node, keys, "node", H.node_attrs(n));
  }
  for (const EdgeRef& ref : edges) {
    pugi::xml_node edge = graph.append_child("edge");
    edge.append_attribute("source") = H.node_id(ref.u).c_str();
    edge.append_attribute("target") = H.node_id(ref.v).c_str();
    add_data(edge, keys, "edge", H.edge_attrs(ref.edge));
  }

  // Placed beside the target so that the rename stays within one file system and can replace the
  // old file in one step.
  const std::string tmp = output_path + ".tmp";
  try {
    if (!doc.save_file(tmp.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
      // Thrown inside the try, so a partly written temporary file is removed by the handlers below
      // before the error leaves.
      throw_os_error(errno ? errno : EIO, fmt::format("cannot write '{}'", tmp));
    }
    std::filesystem::rename(tmp, output_path);
  } catch (const std::filesystem::filesystem_error& e) {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot hide the error
    // being reported.
    std::filesystem::remove(tmp, ignored);
    throw_os_error(e.code().value(), fmt::format("cannot replace '{}'", output_path));
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
}

}  // namespace kelvora::graph::exporters
