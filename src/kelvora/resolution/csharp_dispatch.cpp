/*
 * Gives a call that ends on a C# interface method a way on to the code that runs, by adding an
 * edge from that method to the implementer's method of the same name. One walk over the edges
 * gathers, by node id, who implements what and which methods each type owns; a second loop pairs
 * the two sides, and whatever is ambiguous yields no edge. First-seen order is kept throughout, so
 * equal input gives new edges in equal order.
 */
#include "kelvora/resolution/csharp_dispatch.hpp"

#include <map>
#include <unordered_map>

#include "kelvora/resolution/member_calls.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace detail {

bool is_csharp(const Record* node) {
  if (!node) return false;
  const std::string& file = str_field(*node, "source_file");
  return !file.empty() && support::ends_with(file, ".cs");
}

std::string method_label(const Record& node) {
  std::string label = support::strip(str_field(node, "label"));
  if (!label.empty() && label.front() == '.') label.erase(0, 1);
  // The parameter list goes, so overloads fall together: ".Save(int)" and ".Save(string)" both
  // become "Save", and MethodsOf then holds two ids for that name.
  if (auto paren = label.find('('); paren != std::string::npos) label.resize(paren);
  return label;
}

}  // namespace detail

namespace {

// Distinct members in first-seen order.
template <class T>
struct Ordered {
  std::vector<T> items;
  bool add(const T& item) {
    for (const auto& have : items)
      if (have == item) return false;
    items.push_back(item);
    return true;
  }
};

// Method name -> its method ids, names in first-seen order.
struct MethodsOf {
  // Kept beside the map because an unordered_map has no dependable order, and this order decides
  // the order of the new edges.
  std::vector<std::string> names;
  std::unordered_map<std::string, Ordered<std::string>> ids;
  void add(const std::string& name, const std::string& id) {
    auto [it, fresh] = ids.try_emplace(name);
    if (fresh) names.push_back(name);
    it->second.add(id);
  }
  // Null both for a name that is absent and for one with several ids, since an overload cannot be
  // picked by name alone. The pointer leads into the map's own storage.
  const std::string* only(const std::string& name) const {
    auto it = ids.find(name);
    return it == ids.end() || it->second.items.size() != 1 ? nullptr : &it->second.items.front();
  }
};

bool touches_csharp(const std::vector<FileRecord>& per_file, const RecordList& nodes) {
  for (const auto& record : per_file)
    if (support::ends_with(str_field(record.extra, "source_file"), ".cs")) return true;
  // The nodes are looked at too, so C# nodes start the pass even when no per-file record names a
  // .cs file.
  for (const auto& node : nodes)
    if (detail::is_csharp(node.get())) return true;
  return false;
}

}  // namespace

void resolve_csharp_interface_dispatch_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  if (!touches_csharp(per_file, nodes)) return;
  const NodeMap node_map = build_node_map(nodes);
  std::vector<std::string> interfaces;
  std::unordered_map<std::string, Ordered<std::string>> implementers;
  std::unordered_map<std::string, MethodsOf> methods;
  for (const auto& edge : edges) {
    const Record& e = *edge;
    const std::string& relation = str_field(e, "relation");
    if (relation == "implements") {
      auto [it, fresh] = implementers.try_emplace(str_field(e, "target"));
      if (fresh) interfaces.push_back(it->first);
      // A repeated "implements" edge adds nothing here, so an implementer stated twice still
      // counts as the only one. The language is tested later, on the nodes themselves.
      it->second.add(str_field(e, "source"));
    } else if (relation == "method") {
      const std::string& target = str_field(e, "target");
      const Record* method = find_node(node_map, target);
      if (!detail::is_csharp(method)) continue;
      const std::string name = detail::method_label(*method);
      if (!name.empty()) methods[str_field(e, "source")].add(name, target);
    }
  }
  if (implementers.empty() || methods.empty()) return;

  PairSet pairs = existing_pairs(edges, DISPATCH_RELATION);
  RecordList made;
  for (const std::string& interface_id : interfaces) {
    const auto& sources = implementers[interface_id].items;
    // With two implementers, the one that runs is not known from the interface, so neither is
    // joined.
    if (sources.size() != 1) continue;
    const Record* interface_node = find_node(node_map, interface_id);
    const Record* implementer = find_node(node_map, sources.front());
    if (!detail::is_csharp(interface_node) || !detail::is_csharp(implementer)) continue;
    auto declared = methods.find(interface_id);
    auto own = methods.find(sources.front());
    if (declared == methods.end() || own == methods.end()) continue;
    for (const std::string& name : declared->second.names) {
      const std::string* from = declared->second.only(name);
      const std::string* to = own->second.only(name);
      // The insertion comes last because it also records the pair; a candidate refused by an
      // earlier test must leave no mark.
      if (!from || !to || *from == *to || !pairs.insert(*from, *to)) continue;
      // The edge carries the place of the implementing type's node, not of its method; a missing
      // location is written as null.
      auto location = implementer->find("source_location");
      Json edge = resolver_edge(*from, *to, DISPATCH_RELATION, "call", "INFERRED", 0.9,
                                str_field(*implementer, "source_file"),
                                location == implementer->end() ? Json(nullptr) : location->to_json());
      made.push_back(extraction::make_record(std::move(edge)));
    }
  }
  for (auto& edge : made) edges.push_back(std::move(edge));
}

}  // namespace kelvora::resolution
