/*
 * Links Pascal calls to methods that the caller's class inherits. The "method" edges are read once
 * into two maps, method to owner and owner plus name to method ids; each raw call is then followed
 * from caller to owner to bases to a named method. A step that finds nothing ends the call without
 * an edge.
 */
#include "kelvora/resolution/pascal_resolution.hpp"

#include <algorithm>

#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// A method's name as the extractor writes callees: no trailing "()", lower-cased.
std::string procedure_name(std::string label) {
  if (support::ends_with(label, "()")) label.resize(label.size() - 2);
  return support::to_lower(label);
}

}  // namespace

namespace detail {

std::vector<const Record*> pascal_raw_calls(const std::vector<FileRecord>& per_file) {
  return collect_raw_calls_of_files(per_file, {PASCAL_SUFFIXES.begin(), PASCAL_SUFFIXES.end()});
}

}  // namespace detail

void resolve_pascal_inherited_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const auto calls = detail::pascal_raw_calls(per_file);
  if (calls.empty()) return;
  const NodeMap node_map = build_node_map(nodes);
  const BaseLists bases = build_base_lists(edges);
  std::unordered_map<std::string, std::string> owner_of;
  // Owner to lower-cased name to its method ids, each once, in edge order.
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> procedures;
  for (const auto& p : edges) {
    if (str_field(*p, "relation") != "method") continue;
    const std::string& owner = str_field(*p, "source");
    const std::string& method = str_field(*p, "target");
    // Recorded before the node check, so a caller without a node still has a class; a later edge
    // for the same method replaces the owner.
    owner_of[method] = owner;
    const Record* node = find_node(node_map, method);
    if (!node) continue;
    auto& ids = procedures[owner][procedure_name(str_field(*node, "label"))];
    // A repeated edge would otherwise make one method look like two and fail the size test below.
    if (std::find(ids.begin(), ids.end(), method) == ids.end()) ids.push_back(method);
  }
  PairSet pairs = existing_pairs(edges);

  for (const Record* call : calls) {
    const std::string& caller = str_field(*call, "caller_nid");
    const std::string& callee = str_field(*call, "callee");
    if (caller.empty() || callee.empty()) continue;
    auto owner = owner_of.find(caller);
    if (owner == owner_of.end()) continue;
    std::string target;
    // If TMid lacks `draw` and the next base TRoot holds one, the call binds to TRoot; two in TMid
    // end the search unbound.
    for (const std::string& base : breadth_first_bases(bases, owner->second, false)) {
      auto procs = procedures.find(base);
      if (procs == procedures.end()) continue;
      auto named = procs->second.find(callee);
      if (named == procs->second.end() || named->second.empty()) continue;
      // The nearest base holding the name decides, even when it holds two.
      if (named->second.size() == 1) target = named->second.front();
      break;
    }
    if (!target.empty()) append_bound_call(edges, pairs, *call, caller, target, "calls", Binding::Named);
  }
}

}  // namespace kelvora::resolution
