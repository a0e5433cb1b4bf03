/*
 * Turns member calls such as `x.run()` into graph edges by finding the receiver's type first and
 * the method on that type second. The C++, Swift and TypeScript resolvers share this route: a
 * receiver starting in upper case is taken as a type name itself, and another is looked up in the
 * type table of the call's file. The name must then lead to a single definition. Each resolver
 * builds its indexes from the edges as they stand on entry, before its loop appends new ones, and
 * a policy settles what happens to builtins, unknown types and missing methods.
 */
#include "kelvora/resolution/typed_member_calls.hpp"

#include <set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// The receiver's type, once typed.
struct ReceiverType {
  std::string type_name;  // as written or as the table gave it, for parking
  Binding binding = Binding::Named;
};

// What a resolver does with a call once its receiver has a type name.
struct Policy {
  const char* park_lang = nullptr;  // nullptr: never park
  // When set, a type name that is a language builtin ends the call with neither an edge nor
  // parking.
  bool refuse_builtins = false;
  bool type_fallback = false;  // a type without the method gets "references"
};

// The lookup shared by every resolver of this module: one definition of the
// type name, then its method, else the type itself or nothing. Returns the
// type id when the call binds to it or its method, "" otherwise (parked or not).
struct Binder {
  // The binder owns nothing: all five objects must outlive it. Its methods are const, yet `bind`
  // still hands `pairs` and `edges` on to be changed, because they are held by reference.
  const NodeMap& nodes;
  const TypeIndex& types;
  const MethodIndex& methods;
  PairSet& pairs;
  RecordList& edges;

  // The one definition of the name, parking the call when the run has none.
  std::string definition(const MemberCall& call, const ReceiverType& typed, const Policy& policy,
                         bool may_park) const {
    if (policy.refuse_builtins && extraction::is_language_builtin_global(typed.type_name)) return "";
    const TypeLookup found = lookup_type(types, typed.type_name);
    // Only a count of zero parks the call. With two definitions of the same name the count is 2,
    // so the call is neither parked nor bound, since choosing one would be a guess.
    if (found.count == 0 && policy.park_lang && may_park)
      park_unresolved_member_call(find_node(nodes, call.caller), call.callee, typed.type_name, policy.park_lang,
                                  *call.raw);
    return found.unique() ? found.id : "";
  }

  // Expects a type id already settled by the caller. With the fallback on, a call `Widget.draw`
  // whose type has no `draw` gives a "references" edge to Widget; with it off, nothing is added.
  void bind(const MemberCall& call, const std::string& type_id, Binding binding, const Policy& policy) const {
    if (const std::string* method = methods.find(type_id, name_key(call.callee))) {
      append_bound_call(edges, pairs, *call.raw, call.caller, *method, "calls", binding);
    } else if (policy.type_fallback) {
      append_bound_call(edges, pairs, *call.raw, call.caller, type_id, "references", binding);
    }
  }
};

// Lets a resolver leave before it builds any index when no record carries a table it could use. An
// entry with an empty path does not count, as no call could be matched to it by file.
bool any_table_with_path(const std::vector<FileRecord>& per_file, const char* key) {
  for (const auto& record : per_file) {
    auto it = record.extra.find(key);
    if (it != record.extra.end() && !str_field(*it, "path").empty()) return true;
  }
  return false;
}

MethodIndex method_index(const RecordList& edges, const NodeMap& nodes) {
  MethodIndex methods;
  add_method_edges(edges, nodes, "method", methods);
  return methods;
}

// ---- Swift factory typing ------------------------------------------------------------

// A method's targets of "references" edges marked as its one plain return type.
std::unordered_map<std::string, std::set<std::string>> plain_returns(const RecordList& edges) {
  // A set per method folds repeated edges to the same target into one, so a size above 1 means the
  // targets really differ.
  std::unordered_map<std::string, std::set<std::string>> out;
  for (const auto& p : edges) {
    const Record& e = *p;
    if (str_field(e, "relation") != "references" || str_field(e, "context") != "return_type") continue;
    const Json* meta = extraction::json_field(e, "metadata");
    if (meta == nullptr || !meta->is_object()) continue;
    auto flag = meta->find("swift_plain_return");
    // The type is tested before the value is read, because `get<bool>` throws on a JSON value of
    // another type.
    if (flag == meta->end() || !flag->is_boolean() || !flag->get<bool>()) continue;
    out[str_field(e, "source")].insert(str_field(e, "target"));
  }
  return out;
}

// The type a factory binding [type, method] gives, "" when any step is not unique.
std::string factory_result(const Json& binding, const TypeIndex& types, const MethodIndex& methods,
                           const NodeMap& nodes,
                           const std::unordered_map<std::string, std::set<std::string>>& returns) {
  // For example, ["Factory", "make"] gives "Job" when Factory has one definition, its `make` has
  // one plain return target, and that target is labelled Job, itself a name with one definition.
  if (!binding.is_array() || binding.size() != 2 || !binding[0].is_string() || !binding[1].is_string()) return "";
  const std::string& factory_type = binding[0].get_ref<const std::string&>();
  if (extraction::is_language_builtin_global(factory_type)) return "";
  const TypeLookup owner = lookup_type(types, factory_type);
  if (!owner.unique()) return "";
  const std::string* method = methods.find(owner.id, name_key(binding[1].get_ref<const std::string&>()));
  if (!method) return "";
  auto ret = returns.find(*method);
  if (ret == returns.end() || ret->second.size() != 1) return "";
  const Record* target = find_node(nodes, *ret->second.begin());
  if (!target) return "";
  const std::string& label = str_field(*target, "label");
  // The result is stored as a name and looked up again when a call is bound, so the label itself
  // has to be unique; knowing the target's id is not enough.
  if (label.empty() || extraction::is_language_builtin_global(label) || !lookup_type(types, label).unique())
    return "";
  return label;
}

// The Swift tables by path, each completed by its file's factory bindings.
std::unordered_map<std::string, Json> swift_tables(const std::vector<FileRecord>& per_file, const RecordList& edges,
                                                   const TypeIndex& types, const MethodIndex& methods,
                                                   const NodeMap& nodes) {
  // These pointers reach into `per_file`, which must stay unchanged while they are in use.
  std::unordered_map<std::string, const Json*> entries;  // path to its last record's entry
  for (const auto& record : per_file) {
    auto it = record.extra.find("swift_type_table");
    if (it == record.extra.end()) continue;
    const std::string& path = str_field(*it, "path");
    if (!path.empty()) entries[path] = &*it;
  }
  std::unordered_map<std::string, Json> tables;
  bool any_factory = false;
  for (const auto& [path, entry] : entries) {
    auto table = entry->find("table");
    // The table is copied, so adding factory results leaves the record as it was. A missing or
    // malformed table becomes an empty object that can still take them.
    tables[path] = table != entry->end() && table->is_object() ? *table : Json::object();
    auto factory = entry->find("factory");
    any_factory = any_factory || (factory != entry->end() && factory->is_object());
  }
  // Without factory bindings the tables are complete, and the scan over all edges is spared.
  if (!any_factory) return tables;
  const auto returns = plain_returns(edges);
  for (const auto& [path, entry] : entries) {
    auto factory = entry->find("factory");
    if (factory == entry->end() || !factory->is_object()) continue;
    Json& table = tables[path];
    for (auto it = factory->begin(); it != factory->end(); ++it) {
      // A type already in the table wins over one worked out from a factory.
      if (table.contains(it.key())) continue;
      std::string type = factory_result(it.value(), types, methods, nodes, returns);
      // An unresolved factory adds no key, so its receiver stays untyped and its calls are skipped
      // later.
      if (!type.empty()) table[it.key()] = std::move(type);
    }
  }
  return tables;
}

// ---- TypeScript origin gate ----------------------------------------------------------

struct OriginGate {
  // Maps a node to the source of its "contains" edge, or for a method to the entry of its owner.
  // If several "contains" edges share a target, the last one stands.
  std::unordered_map<std::string, std::string> file_of;
  std::unordered_map<std::string, std::unordered_set<std::string>> imports;

  explicit OriginGate(const RecordList& edges) {
    // This pass has to finish first: a "method" edge may come before the "contains" edge of its
    // owner, and the owner's file must be known by then.
    for (const auto& p : edges)
      if (str_field(*p, "relation") == "contains") file_of[str_field(*p, "target")] = str_field(*p, "source");
    for (const auto& p : edges) {
      const Record& e = *p;
      const std::string& relation = str_field(e, "relation");
      if (relation == "method") {
        const std::string& target = str_field(e, "target");
        // A node placed by its own "contains" edge keeps that file; the owner's is only used for
        // methods without one.
        if (file_of.count(target)) continue;
        auto owner = file_of.find(str_field(e, "source"));
        if (owner != file_of.end()) file_of[target] = owner->second;
      } else if (relation == "imports" || relation == "imports_from") {
        imports[str_field(e, "source")].insert(str_field(e, "target"));
      }
    }
  }

  // A type name that is unique in the run may still be unrelated to the caller. The type is
  // accepted if it lives in the caller's file, or if that file imports the type or the type's
  // file. A caller with no known file is refused.
  bool admits(const std::string& caller, const std::string& type_id) const {
    auto caller_file = file_of.find(caller);
    if (caller_file == file_of.end()) return false;
    auto type_file = file_of.find(type_id);
    if (type_file != file_of.end() && type_file->second == caller_file->second) return true;
    auto imported = imports.find(caller_file->second);
    if (imported == imports.end()) return false;
    // A type with no known file can still pass when the import edge names the type node itself.
    return imported->second.count(type_id) || (type_file != file_of.end() && imported->second.count(type_file->second));
  }
};

}  // namespace

void resolve_cpp_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  std::vector<MemberCall> calls;
  for (const Record* raw : collect_raw_calls(per_file)) {
    auto call = member_call_of(*raw);
    if (call && str_field(*raw, "lang") == "cpp") calls.push_back(std::move(*call));
  }
  // Leaves before the tables and indexes are built when there is no C++ member call to serve.
  if (calls.empty()) return;
  const TypeTables tables = read_type_tables(per_file, "cpp_type_table");
  const NodeMap node_map = build_node_map(nodes);
  const TypeIndex types = build_type_definition_index(nodes, edges);
  MethodIndex methods;
  EnclosingTypes enclosing;
  // Methods are gathered from both "defines" and "method" edges into the same index, and
  // `enclosing` is filled along the way for calls on `this`.
  add_method_edges(edges, node_map, "defines", methods, &enclosing);
  add_method_edges(edges, node_map, "method", methods, &enclosing);
  PairSet pairs = existing_pairs(edges);
  const Binder binder{node_map, types, methods, pairs, edges};
  // Unknown types are parked under "cpp", builtin names are not refused, and a type lacking the
  // method still gets a reference.
  const Policy policy{"cpp", false, true};

  for (const MemberCall& call : calls) {
    const Record* raw = call.raw;
    // The caller's enclosing type is already an id, so no name lookup takes place and a second
    // type of the same name does no harm. A caller without an enclosing type is dropped.
    if (call.receiver == "this") {
      auto owner = enclosing.find(call.caller);
      if (owner != enclosing.end()) binder.bind(call, owner->second, Binding::Named, policy);
      continue;
    }
    ReceiverType typed{call.receiver, Binding::Named};
    // A receiver such as `Widget` serves as its own type name and binds as Named. One such as
    // `widget` needs a table entry and binds as Inferred; without an entry the call is skipped.
    if (!begins_upper_case(call.receiver)) {
      typed = {table_type(tables, str_field(*raw, "source_file"), call.receiver), Binding::Inferred};
      if (typed.type_name.empty()) continue;
    }
    const std::string type_id = binder.definition(call, typed, policy, true);
    if (!type_id.empty()) binder.bind(call, type_id, typed.binding, policy);
  }
}

void resolve_swift_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  if (!any_table_with_path(per_file, "swift_type_table")) return;
  const NodeMap node_map = build_node_map(nodes);
  const TypeIndex types = build_type_definition_index(nodes, edges);
  const MethodIndex methods = method_index(edges, node_map);
  // Comes after the type and method indexes because factory bindings are resolved through them.
  const auto tables = swift_tables(per_file, edges, types, methods, node_map);
  const auto calls = collect_raw_calls(per_file);
  PairSet pairs = existing_pairs(edges);
  const Binder binder{node_map, types, methods, pairs, edges};
  const Policy policy{"swift", true, true};

  for (const Record* raw : calls) {
    const auto call = member_call_of(*raw);
    if (!call) continue;
    const std::string& file = str_field(*raw, "source_file");
    ReceiverType typed{call->receiver, Binding::Named};
    if (!begins_upper_case(call->receiver)) {
      auto table = tables.find(file);
      if (table == tables.end()) continue;
      typed = {str_field(table->second, call->receiver.c_str()), Binding::Inferred};
      if (typed.type_name.empty()) continue;
    }
    // The loop does not filter calls by language, so parking is held to files ending in .swift, in
    // upper or lower case. Binding has no such limit.
    const bool swift_file = support::ends_with(support::to_lower(file), ".swift");
    const std::string type_id = binder.definition(*call, typed, policy, swift_file);
    if (!type_id.empty()) binder.bind(*call, type_id, typed.binding, policy);
  }
}

void resolve_typescript_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  if (!any_table_with_path(per_file, "ts_type_table")) return;
  const TypeTables tables = read_type_tables(per_file, "ts_type_table");
  const NodeMap node_map = build_node_map(nodes);
  const TypeIndex types = build_type_definition_index(nodes, edges);
  const MethodIndex methods = method_index(edges, node_map);
  const OriginGate gate(edges);
  const auto calls = collect_raw_calls(per_file);
  PairSet pairs = existing_pairs(edges);
  const Binder binder{node_map, types, methods, pairs, edges};
  // No parking and no fallback: a TypeScript call ends in a "calls" edge to a known method or
  // leaves no trace.
  const Policy policy{nullptr, true, false};

  for (const Record* raw : calls) {
    const auto call = member_call_of(*raw);
    if (!call) continue;
    ReceiverType typed{call->receiver, Binding::Named};
    if (!begins_upper_case(call->receiver)) {
      typed = {table_type(tables, str_field(*raw, "source_file"), call->receiver), Binding::Inferred};
      if (typed.type_name.empty()) continue;
    }
    const std::string type_id = binder.definition(*call, typed, policy, false);
    // The gate runs after the name lookup because it compares node ids, so a lone definition
    // elsewhere in the run is not enough without an import.
    if (!type_id.empty() && gate.admits(call->caller, type_id)) binder.bind(*call, type_id, typed.binding, policy);
  }
}

}  // namespace kelvora::resolution
