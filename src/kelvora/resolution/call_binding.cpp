/*
 * Gives call resolvers indexes over the node and edge lists and builds the edge for a bound call.
 * NodeMap and PairSet are filled once from those lists; PairSet then grows through insert, while
 * member_call_edge only builds a record and registers nothing.
 */
#include "kelvora/resolution/call_binding.hpp"

#include <unicode/uchar.h>

#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// A NUL cannot occur inside an id, so the joined text is unambiguous.
std::string pair_key(const std::string& source, const std::string& target) {
  return std::string(source).append(1, '\0').append(target);
}

}  // namespace

// Holds plain pointers to the records, so these must outlive the map.
NodeMap::NodeMap(const RecordList& nodes) {
  by_id_.reserve(nodes.size());
  for (const auto& node : nodes) by_id_[str_field(*node, "id")] = node.get();
}

Json* NodeMap::find(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

PairSet::PairSet(const RecordList& edges, std::string_view relation) {
  pairs_.reserve(edges.size());
  for (const auto& edge : edges)
    if (relation.empty() || str_field(*edge, "relation") == relation)
      pairs_.insert(pair_key(str_field(*edge, "source"), str_field(*edge, "target")));
}

bool PairSet::contains(const std::string& source, const std::string& target) const {
  return pairs_.count(pair_key(source, target)) > 0;
}

// Checks and claims the pair in one step. The relation filter applies only to the constructor;
// pairs added here go in regardless.
bool PairSet::insert(const std::string& source, const std::string& target) {
  return pairs_.insert(pair_key(source, target)).second;
}

Json member_call_edge(const Json& raw_call, const std::string& target, const char* relation, bool named) {
  Json edge = Json::object();
  edge["source"] = str_field(raw_call, "caller_nid");
  edge["target"] = target;
  edge["relation"] = relation;
  edge["context"] = "call";
  edge["confidence"] = named ? "EXTRACTED" : "INFERRED";
  edge["confidence_score"] = named ? 1.0 : 0.8;
  edge["source_file"] = str_field(raw_call, "source_file");
  auto location = raw_call.find("source_location");
  // A missing location becomes an explicit null, so the edge has the key either way.
  edge["source_location"] = location == raw_call.end() ? Json(nullptr) : *location;
  edge["weight"] = 1.0;
  return edge;
}

bool starts_upper(std::string_view text) {
  return !text.empty() && u_isupper(static_cast<UChar32>(support::utf8_step(text, 0).cp));
}

}  // namespace kelvora::resolution
