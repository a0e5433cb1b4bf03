/*
 * Turns the raw C# member calls into edges from the calling method to the method called. Indexes
 * of types, methods, enclosing types and bases are built from the whole graph first; then each
 * call goes through two stages, finding the receiver's type and finding the method on that type or
 * its bases. A call that stays ambiguous at either stage gets no edge. A call whose type name is
 * declared nowhere in the run is parked instead.
 */
#include "kelvora/resolution/csharp_member_calls.hpp"

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/resolution/csharp_names.hpp"
#include "kelvora/resolution/member_calls.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// Each class's bases in edge order, each once, and the classes with a base the run lacks.
struct CsharpBases {
  // A class with one base in the run and one outside it has an entry both here and in
  // `unresolved`, so readers must ask both.
  BaseLists lists;
  std::unordered_set<std::string> unresolved;

  CsharpBases(const RecordList& edges, const NodeMap& nodes) {
    for (const auto& e : edges) {
      if (str_field(*e, "relation") != "inherits" || !support::ends_with(str_field(*e, "source_file"), ".cs"))
        continue;
      const auto source = e->find("source");
      const auto target = e->find("target");
      // Both ends must be text before get_ref reads them as strings.
      if (source == e->end() || target == e->end() || !source->is_string() || !target->is_string()) continue;
      const std::string& from = source->get_ref<const std::string&>();
      const std::string& to = target->get_ref<const std::string&>();
      const Record* base = find_node(nodes, to);
      // A node without a source file is only a stub, so its methods are unknown and it counts as a
      // base the run lacks.
      if (!base || str_field(*base, "source_file").empty()) {
        unresolved.insert(from);
        continue;
      }
      auto& list = lists[from];
      bool known = false;
      for (const auto& have : list) known = known || have == to;
      if (!known) list.push_back(to);
    }
  }
};

// The method of `key` on `type` or, where a class declares none, on its bases;
// an out-of-run base reached on the way makes the lookup fail.
std::optional<std::string> method_up_the_chain(const MethodIndex& methods, const CsharpBases& bases,
                                               const std::string& type, const std::string& key) {
  // A set, so one method reached by two paths still counts once.
  std::set<std::string> found;
  // Each class is visited once, which also ends the walk when the bases form a cycle.
  std::unordered_set<std::string> seen{type};
  std::vector<std::string> stack{type};
  while (!stack.empty()) {
    const std::string cls = std::move(stack.back());
    stack.pop_back();
    // A declaration hides those further up, so this branch stops here while the other branches go
    // on.
    if (const std::string* method = methods.find(cls, key)) {
      found.insert(*method);
      continue;
    }
    // Asked only after the class's own methods: a class that declares the method needs no base.
    // Otherwise the absent base might declare it, so the whole lookup fails, even if another
    // branch already found a method.
    if (bases.unresolved.count(cls)) return std::nullopt;
    auto list = bases.lists.find(cls);
    if (list == bases.lists.end()) continue;
    for (auto it = list->second.rbegin(); it != list->second.rend(); ++it)
      if (seen.insert(*it).second) stack.push_back(*it);
  }
  // Two bases that declare different methods of this name leave two ids, and no choice is made
  // between them.
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

}  // namespace

void resolve_csharp_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const NodeMap node_map = build_node_map(nodes);
  const TypeIndex types = build_type_definition_index(nodes, edges);
  const CsharpNameResolver names(nodes, edges);
  MethodIndex methods;
  EnclosingTypes enclosing;
  add_method_edges(edges, node_map, "method", methods, &enclosing);
  const CsharpBases bases(edges, node_map);
  PairSet pairs = existing_pairs(edges);

  // The scoped answer first; a decisive miss (an alias claims the name, two
  // definitions in scope) allows no corpus-wide fall-back.
  auto resolve = [&](const std::string& name, const Record* caller, const std::string& file) -> std::string {
    // Without a caller node there is no namespace or scope to search from, which leaves only the
    // corpus-wide match.
    if (caller) {
      const CsharpTypeResolution scoped = names.resolve_type_name(name, *caller, file);
      if (scoped.id) return *scoped.id;
      if (scoped.decisive) return "";
    }
    const TypeLookup loose = lookup_type(types, name);
    return loose.unique() ? loose.id : "";
  };

  for (const Record* raw : collect_raw_calls(per_file)) {
    if (str_field(*raw, "lang") != "csharp") continue;
    const auto call = member_call_of(*raw);
    if (!call) continue;
    Record* caller = find_node(node_map, call->caller);
    const std::string& file = str_field(*raw, "source_file");
    const std::string& stamped = str_field(*raw, "receiver_type");
    auto own = enclosing.find(call->caller);
    const std::string own_type = own == enclosing.end() ? "" : own->second;
    std::string type;
    Binding binding = Binding::Named;
    if (call->receiver == "this") {
      type = own_type;
    } else if (call->receiver == "base") {
      // The absent base may be the very one that `base` means. With several known bases the type
      // stays empty, and the call is dropped below.
      if (own_type.empty() || bases.unresolved.count(own_type)) continue;
      auto list = bases.lists.find(own_type);
      if (list != bases.lists.end() && list->second.size() == 1) type = list->second.front();
    } else {
      if (begins_upper_case(call->receiver)) type = resolve(call->receiver, caller, file);
      // The stamped type is tried only after the receiver's own name fails. For a receiver
      // "Orders" stamped "OrderStore", with no type "Orders" found, the edge is bound through
      // OrderStore and marked Inferred.
      if (type.empty() && !stamped.empty()) {
        type = resolve(stamped, caller, file);
        binding = Binding::Inferred;
      }
      if (type.empty()) {
        // Only a name the run declares nowhere is parked; an ambiguous one is not.
        const std::string parked = !stamped.empty() ? stamped
                                   : begins_upper_case(call->receiver) ? call->receiver
                                                                       : "";
        if (!parked.empty() && lookup_type(types, parked).count == 0)
          park_unresolved_member_call(caller, call->callee, parked, "csharp", *raw);
        continue;
      }
    }
    // Still empty for `this` outside a known type, and for `base` with no single known base.
    if (type.empty()) continue;
    // For `base` the walk starts at the base itself, so the caller's own override is not picked.
    const auto method = method_up_the_chain(methods, bases, type, name_key(call->callee));
    if (method) append_bound_call(edges, pairs, *raw, call->caller, *method, "calls", binding);
  }
}

}  // namespace kelvora::resolution
