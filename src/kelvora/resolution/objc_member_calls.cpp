/*
 * Turns recorded Objective-C message sends into "calls" or "references" edges. The lookup tables
 * are built first from the records, nodes and edges; one pass over the raw calls then settles a
 * class for each receiver, asks for the method on it and appends an edge. A call whose receiver
 * cannot be tied to one class adds nothing. The pair set is filled from the edge list before that
 * pass and goes along with it into each append.
 */
#include "kelvora/resolution/objc_member_calls.hpp"

#include <set>
#include <utility>

#include "kelvora/resolution/member_calls.hpp"
#include "kelvora/resolution/member_fields.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace detail {

FieldTables merge_objc_property_types(const std::vector<FileRecord>& per_file) {
  FieldTables merged;
  std::set<std::pair<std::string, std::string>> conflicting;
  for (const auto& record : per_file) {
    auto entry = record.extra.find("objc_field_types");
    if (entry == record.extra.end() || !entry->is_object()) continue;
    auto tables = entry->find("tables");
    if (tables == entry->end() || !tables->is_object()) continue;
    for (const auto& [cls, fields] : tables->items()) {
      if (!fields.is_object()) continue;
      for (const auto& [field, type] : fields.items()) {
        // The type check comes first because `get` throws on a value that is not a string.
        if (!type.is_string() || conflicting.count({cls, field})) continue;
        auto& table = merged[cls];
        auto [it, fresh] = table.try_emplace(field, type.get<std::string>());
        if (fresh || it->second == type.get_ref<const std::string&>()) continue;
        table.erase(it);
        // Erasing alone is not enough: after types A and B clash, a third record with A would be
        // inserted as fresh. Remembering the pair keeps the outcome independent of record order.
        conflicting.emplace(cls, field);
      }
    }
  }
  return merged;
}

}  // namespace detail

namespace {

bool is_protocol_label(const Record& node) {
  // The size test keeps `front` and `back` off an empty label; " <Copying> " passes once stripped.
  const std::string label = support::strip(str_field(node, "label"));
  return label.size() >= 2 && label.front() == '<' && label.back() == '>';
}

}  // namespace

void resolve_objc_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const TypeTables locals = read_type_tables(per_file, "objc_type_table");
  const auto properties = detail::merge_objc_property_types(per_file);
  const NodeMap node_map = build_node_map(nodes);
  const TypeIndex types =
      build_type_definition_index(nodes, edges, [](const Record& node) { return !is_protocol_label(node); });
  // A method edge names its owner even when the method node itself is gone.
  EnclosingTypes enclosing;
  // `try_emplace` lets the first edge decide the owner when several name the same method.
  for (const auto& e : edges)
    if (str_field(*e, "relation") == "method" && !str_field(*e, "source").empty())
      enclosing.try_emplace(str_field(*e, "target"), str_field(*e, "source"));
  MethodIndex methods;
  add_method_edges(edges, node_map, "method", methods);
  PairSet pairs = existing_pairs(edges);
  const BaseLists bases = build_base_lists(edges);


  for (const Record* raw : collect_raw_calls(per_file)) {
    if (str_field(*raw, "lang") != "objc") continue;
    const auto call = member_call_of(*raw);
    if (!call) continue;
    auto own = enclosing.find(call->caller);
    const std::string own_type = own == enclosing.end() ? "" : own->second;
    std::string type_name, type_id;
    Binding binding = Binding::Inferred;
    if (str_field(*raw, "receiver_kind") == "self_field") {
      // The receiver is known to be a field here, so the locals are not asked.
      if (!own_type.empty()) type_name = field_type_up_the_chain(properties, bases, own_type, call->receiver);
    } else if (call->receiver == "self" || call->receiver == "super") {
      // `super` names the caller's own class: the method found is the class's, not the base's.
      type_id = own_type;
      binding = Binding::Named;
      // Without an owner, the empty id would otherwise fall through to a lookup of an empty type
      // name.
      if (type_id.empty()) continue;
    } else if (begins_upper_case(call->receiver)) {
      type_name = call->receiver;
      binding = Binding::Named;
    } else {
      // A local shadows a field of the same name.
      type_name = table_type(locals, str_field(*raw, "source_file"), call->receiver);
      if (type_name.empty() && !own_type.empty()) type_name = field_type_up_the_chain(properties, bases, own_type, call->receiver);
    }
    if (type_id.empty()) {
      const TypeLookup type = lookup_type(types, type_name);
      if (!type.unique()) continue;
      type_id = type.id;
    }
    // With a local `cart` of type Cart and the callee `total`, the edge goes to Cart's `total` if
    // the index has it, else to Cart itself.
    if (const std::string* method = methods.find(type_id, name_key(call->callee)))
      append_bound_call(edges, pairs, *raw, call->caller, *method, "calls", binding);
    else
      append_bound_call(edges, pairs, *raw, call->caller, type_id, "references", binding);
  }
}

}  // namespace kelvora::resolution
