#include "kelvora/resolution/java_member_calls.hpp"

#include <optional>
#include <utility>
#include <vector>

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

// The key as a view into the label, which java_key copies.
std::string_view java_key_view(std::string_view label) {
  std::string_view key = strip_view(label);
  if (!key.empty() && key.front() == '.') key.remove_prefix(1);
  if (key.ends_with("()")) key.remove_suffix(2);
  return key;
}

using Text = const std::string*;  // a record's pooled text, null for ""

// The Java key keeps case and every other character, so it is an index of its own.
// Every text is a record's own (pooled, or a view into a pooled label): the
// pass changes no id or label, and the records outlive it.
struct JavaIndexes {
  PooledMap<Record*> nodes;                                      // id -> last node of it
  FlatMap<std::string_view, std::vector<Text>, FlatHash> types;  // key -> ids, node order
  // The distinct methods of an owner's key: the one, unless there are several.
  struct Methods {
    Text one = nullptr;
    bool several = false;
  };
  FlatMap<std::pair<Text, std::string_view>, Methods, FlatHash> methods;  // (owner, key)
  PooledMap<Text> enclosing;                                              // method -> its first owner
  std::vector<std::pair<Text, Text>> inherits;                            // (source, target), edge order
  std::vector<std::pair<Text, Text>> ends;                                // every edge's (source, target)

  JavaIndexes(const RecordList& node_list, const RecordList& edges) {
    static const Text CONTAINS = pooled_text("contains");
    static const Text METHOD = pooled_text("method");
    static const Text INHERITS = pooled_text("inherits");
    // From the end, so that the last node of an id is the one kept.
    nodes.reserve(node_list.size());
    for (auto it = node_list.rbegin(); it != node_list.rend(); ++it)
      if (*it)
        if (Text id = pooled_field(**it, "id")) nodes.try_emplace(id, it->get());
    // Sized once for about an entry per node, the most these hold in practice.
    PooledMap<bool> contained;
    contained.reserve(node_list.size());
    methods.reserve(node_list.size());
    enclosing.reserve(node_list.size());
    ends.reserve(edges.size());
    for (const auto& p : edges) {
      if (!p) {
        ends.emplace_back(nullptr, nullptr);
        continue;
      }
      const Record& e = *p;
      const Text relation = pooled_field(e, "relation");
      const Text source = pooled_field(e, "source");
      const Text target = pooled_field(e, "target");
      ends.emplace_back(source, target);
      if (relation == CONTAINS) {
        contained.try_emplace(target, true);
      } else if (relation == METHOD) {
        Record* const* method = nodes.find(target);
        if (!method || !source) continue;
        enclosing.try_emplace(target, source);
        Methods& m = methods[std::pair(source, java_key_view(str_field(**method, "label")))];
        if (!m.one)
          m.one = target;
        else if (m.one != target)
          m.several = true;
      } else if (relation == INHERITS && source && target) {
        inherits.emplace_back(source, target);
      }
    }
    for (const auto& n : node_list) {
      const Text id = pooled_field(*n, "id");
      if (!id || str_field(*n, "source_file").empty() || !contained.find(id) || !is_type_like_definition(*n))
        continue;
      types[java_key_view(str_field(*n, "label"))].push_back(id);
    }
  }

  Record* node(Text id) const {
    Record* const* n = nodes.find(id);
    return n ? *n : nullptr;
  }
  Text owner_of(Text method) const {
    const Text* owner = enclosing.find(method);
    return owner ? *owner : nullptr;
  }
  // The owner's one method of the key, else null.
  Text only_method(Text owner, std::string_view key) const {
    const Methods* m = methods.find(std::pair(owner, key));
    return m && !m->several ? m->one : nullptr;
  }
};

// A call bound to its method, appended once the edges were asked for the pairs they join.
struct Bound {
  const Record* raw;
  Text caller;
  Text method;
  Binding binding;
};

}  // namespace

void resolve_java_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const JavaIndexes index(nodes, edges);
  // Built on the first `this.field` receiver: no edge or node they read changes before.
  std::optional<BaseLists> bases;
  std::optional<FieldTables> fields;

  std::vector<Bound> bound;
  for (const Record* raw : collect_raw_calls(per_file)) {
    if (str_field(*raw, "lang") != "java") continue;
    const auto call = member_call_of(*raw);
    if (!call) continue;
    const Text own_type = index.owner_of(pooled_key(call->caller));
    Text type = nullptr;
    Binding binding = Binding::Named;
    if (call->receiver == "this") {
      if (!own_type) continue;
      type = own_type;
    } else {
      std::string_view type_name = str_field(*raw, "receiver_type");
      std::string field_type;
      if (!type_name.empty()) {
        binding = Binding::Inferred;
      } else if (begins_upper_case(call->receiver)) {
        type_name = call->receiver;
      } else if (support::starts_with(call->receiver, "this.") && own_type) {
        if (!bases) {
          bases.emplace();
          for (const auto& [source, target] : index.inherits) (*bases)[*source].push_back(*target);
        }
        if (!fields) fields = bind_member_field_tables(per_file, nodes, "java");
        field_type = field_type_up_the_chain(*fields, *bases, *own_type, call->receiver.substr(5));
        type_name = field_type;
        binding = Binding::Inferred;
      }
      if (type_name.empty()) continue;
      const std::vector<Text>* defs = index.types.find(java_key_view(type_name));
      if (!defs) {
        park_unresolved_member_call(index.node(pooled_key(call->caller)), call->callee, type_name, "java", *raw);
        continue;
      }
      if (defs->size() != 1) continue;
      type = defs->front();
    }
    // Only the type's own methods: inherited ones are not searched.
    const Text method = index.only_method(type, java_key_view(call->callee));
    if (!method) continue;
    bound.push_back({raw, pooled_key(call->caller), method, binding});
  }
  if (bound.empty()) return;

  // A pair already joined by an edge, or by an earlier bound call, gets no new edge.
  FlatMap<std::pair<Text, Text>, bool, FlatHash> joined;  // (caller, method) -> has an edge
  joined.reserve(bound.size());
  for (const Bound& b : bound) joined.try_emplace(std::pair(b.caller, b.method), false);
  for (const auto& end : index.ends)
    if (bool* hit = joined.find(end)) *hit = true;
  for (const Bound& b : bound) {
    if (b.method == b.caller) continue;
    bool& has = *joined.find(std::pair(b.caller, b.method));
    if (has) continue;
    has = true;
    append_call_edge(edges, *b.raw, b.caller, b.method, "calls", b.binding);
  }
}

}  // namespace kelvora::resolution
