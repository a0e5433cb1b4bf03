#include "kelvora/resolution/java_member_calls.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/resolution/member_calls.hpp"
#include "kelvora/resolution/member_fields.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace detail {

std::string java_key(std::string_view label) {
  std::string key = support::strip(label);
  if (!key.empty() && key.front() == '.') key.erase(0, 1);
  if (support::ends_with(key, "()")) key.resize(key.size() - 2);
  return key;
}

}  // namespace detail

namespace {

using detail::java_key;

// The Java key keeps case and every other character, so it is an index of its own.
// Ids are views into the records, which the pass changes no id of.
struct JavaIndexes {
  std::unordered_map<std::string, std::vector<std::string_view>> types;  // key -> ids, node order
  // owner -> key -> methods
  std::unordered_map<std::string_view, std::unordered_map<std::string, std::set<std::string_view>>> methods;
  std::unordered_map<std::string_view, std::string_view> enclosing;  // method -> its first owner

  JavaIndexes(const RecordList& nodes, const RecordList& edges, const NodeMap& node_map) {
    // Views into the edges, which the indexes outlive unchanged.
    std::unordered_set<std::string_view> contained;
    for (const auto& e : edges) {
      const std::string& relation = str_field(*e, "relation");
      const std::string& target = str_field(*e, "target");
      if (relation == "contains") {
        contained.insert(target);
      } else if (relation == "method") {
        const Record* method = find_node(node_map, target);
        const std::string& owner = str_field(*e, "source");
        if (!method || owner.empty()) continue;
        enclosing.try_emplace(target, owner);
        methods[owner][java_key(str_field(*method, "label"))].insert(target);
      }
    }
    for (const auto& n : nodes) {
      const std::string& id = str_field(*n, "id");
      if (id.empty() || str_field(*n, "source_file").empty() || !contained.count(id) || !is_type_like_definition(*n))
        continue;
      types[java_key(str_field(*n, "label"))].push_back(id);
    }
  }

  const std::set<std::string_view>* methods_of(std::string_view owner, const std::string& key) const {
    auto o = methods.find(owner);
    if (o == methods.end()) return nullptr;
    auto m = o->second.find(key);
    return m == o->second.end() ? nullptr : &m->second;
  }
};

}  // namespace

void resolve_java_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const NodeMap node_map = build_node_map(nodes);
  const JavaIndexes index(nodes, edges, node_map);
  PairSet pairs = existing_pairs(edges);
  const BaseLists bases = build_base_lists(edges);
  const FieldTables fields = bind_member_field_tables(per_file, nodes, "java");

  for (const Record* raw : collect_raw_calls(per_file)) {
    if (str_field(*raw, "lang") != "java") continue;
    const auto call = member_call_of(*raw);
    if (!call) continue;
    auto enclosing = index.enclosing.find(call->caller);
    const std::string_view own_type = enclosing == index.enclosing.end() ? std::string_view() : enclosing->second;
    std::string type;
    Binding binding = Binding::Named;
    if (call->receiver == "this") {
      if (own_type.empty()) continue;
      type = std::string(own_type);
    } else {
      std::string type_name = str_field(*raw, "receiver_type");
      if (!type_name.empty()) {
        binding = Binding::Inferred;
      } else if (begins_upper_case(call->receiver)) {
        type_name = call->receiver;
      } else if (support::starts_with(call->receiver, "this.") && !own_type.empty()) {
        type_name = field_type_up_the_chain(fields, bases, std::string(own_type), call->receiver.substr(5));
        binding = Binding::Inferred;
      }
      if (type_name.empty()) continue;
      auto defs = index.types.find(java_key(type_name));
      if (defs == index.types.end()) {
        park_unresolved_member_call(find_node(node_map, call->caller), call->callee, type_name, "java", *raw);
        continue;
      }
      if (defs->second.size() != 1) continue;
      type = std::string(defs->second.front());
    }
    // Only the type's own methods: inherited ones are not searched.
    const std::set<std::string_view>* methods = index.methods_of(type, java_key(call->callee));
    if (!methods || methods->size() != 1) continue;
    append_bound_call(edges, pairs, *raw, call->caller, std::string(*methods->begin()), "calls", binding);
  }
}

}  // namespace kelvora::resolution
