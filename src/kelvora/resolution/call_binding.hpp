#pragma once
// What the qualified-call, dispatch and member-call resolvers share: the node
// map, the set of (source, target) pairs already joined and the call edge record.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

using extraction::make_record;

// Id -> node; with duplicate ids the last node in list order wins.
class NodeMap {
 public:
  explicit NodeMap(const RecordList& nodes);
  Json* find(const std::string& id) const;

 private:
  std::unordered_map<std::string, Json*> by_id_;
};

// The (source, target) pairs of the edges present when a resolver starts, of
// every relation or of one, grown by each edge it makes.
class PairSet {
 public:
  explicit PairSet(const RecordList& edges, std::string_view relation = {});
  bool contains(const std::string& source, const std::string& target) const;
  // False when the pair is already there.
  bool insert(const std::string& source, const std::string& target);

 private:
  std::unordered_set<std::string> pairs_;
};

// The edge of a bound call: the raw call's caller, file and location; context
// "call"; "EXTRACTED" 1.0 when `named`, else "INFERRED" 0.8.
Json member_call_edge(const Json& raw_call, const std::string& target, const char* relation, bool named);

// Whether the first code point is an upper-case letter.
bool starts_upper(std::string_view text);

}  // namespace kelvora::resolution
