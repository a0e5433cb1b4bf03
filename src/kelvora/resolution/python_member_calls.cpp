#include "kelvora/resolution/python_member_calls.hpp"

#include <algorithm>

#include "kelvora/support/pathutil.hpp"

namespace kelvora::resolution {

namespace {

// Views into the edges' ends: the pass only appends edges, so they stay put.
using Ids = std::vector<std::string_view>;

void add_once(Ids& list, std::string_view id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// A record's text is pooled, one copy per distinct text, so its address
// stands for it and the tables below hash no id byte by byte. The empty text
// (a field absent or empty) is one key.
const std::string* text_key(const std::string& text) {
  static const std::string empty;
  return text.empty() ? &empty : &text;
}
using Texts = std::vector<const std::string*>;

void add_once(Texts& list, const std::string* text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}
template <class Value>
using ByText = std::unordered_map<const std::string*, Value>;

struct PythonIndexes {
  std::unordered_map<std::string, Ids> classes;  // name key to sorted owner ids
  MethodIndex methods;
  // Container to name key of a child's label to the children.
  ByText<std::unordered_map<std::string, Ids>> children;
  ByText<const std::string*> container;
  ByText<Texts> imports;  // importer to imported, first edge order
  ByText<ByText<std::unordered_set<std::string>>> alias_keys;

  PythonIndexes(const RecordList& edges, const NodeMap& nodes) {
    // Only a module some file imports is ever asked for its children.
    std::unordered_set<const std::string*> imported;
    container.reserve(nodes.size());
    // An owner's method edges come together, and the lists are made distinct below.
    const std::string* last_owner = nullptr;
    for (const auto& p : edges) {
      const Record& e = *p;
      const std::string& relation = str_field(e, "relation");
      const std::string& source = str_field(e, "source");
      const std::string& target = str_field(e, "target");
      if (relation == "method") {
        if (&source == last_owner) continue;
        last_owner = &source;
        // Any node that owns a method counts as a class.
        if (const Record* owner = find_node(nodes, source)) classes[name_key(str_field(*owner, "label"))].push_back(source);
      } else if (relation == "imports" || relation == "imports_from") {
        add_once(imports[text_key(source)], text_key(target));
        imported.insert(text_key(target));
        const std::string& alias = str_field(e, "local_alias");
        if (!alias.empty()) alias_keys[text_key(source)][text_key(target)].insert(name_key(alias));
      }
    }
    for (const auto& p : edges) {
      const Record& e = *p;
      if (str_field(e, "relation") != "contains") continue;
      const std::string& source = str_field(e, "source");
      const std::string& target = str_field(e, "target");
      const Record* child = find_node(nodes, target);
      if (!child) continue;
      if (imported.count(text_key(source)))
        add_once(children[text_key(source)][name_key(str_field(*child, "label"))], target);
      container[text_key(target)] = text_key(source);
    }
    for (auto& [key, ids] : classes) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }

  // The one class a receiver names, or null.
  const std::string_view* class_of(std::string_view receiver) const {
    auto owners = classes.find(name_key(receiver));
    return owners == classes.end() || owners->second.size() != 1 ? nullptr : &owners->second.front();
  }

  // The methods of the classes some call names: no other owner is asked for.
  void index_methods(const RecordList& edges, const NodeMap& nodes, const IdViewSet& owners) {
    add_method_edges(edges, nodes, "method", methods, nullptr, &owners);
  }

  // Every call of a file asks again for the same imported modules.
  mutable ByText<std::string> module_keys;

  const std::string& module_key(const NodeMap& nodes, const std::string* id) const {
    auto known = module_keys.find(id);
    if (known != module_keys.end()) return known->second;
    std::string key;
    if (const Record* module = find_node(nodes, *id)) {
      const std::string& file = str_field(*module, "source_file");
      key = name_key(file.empty() ? str_field(*module, "label") : support::path_stem(support::path_name(file)));
    }
    return module_keys.emplace(id, std::move(key)).first->second;
  }

  // The one member of a module imported by the caller's file under the receiver's name.
  std::string module_member(const NodeMap& nodes, const MemberCall& call) const {
    auto file = container.find(text_key(call.caller));
    if (file == container.end()) return "";
    auto imported = imports.find(file->second);
    if (imported == imports.end()) return "";
    const std::string receiver = name_key(call.receiver);
    auto aliases = alias_keys.find(file->second);
    const Ids* members = nullptr;
    std::size_t modules = 0;
    for (const std::string* target : imported->second) {
      auto kids = children.find(target);
      if (kids == children.end() || kids->second.empty()) continue;
      bool named = module_key(nodes, target) == receiver;
      if (!named && aliases != alias_keys.end()) {
        auto keys = aliases->second.find(target);
        named = keys != aliases->second.end() && keys->second.count(receiver);
      }
      if (!named) continue;
      if (++modules > 1) return "";
      auto found = kids->second.find(name_key(call.callee));
      members = found == kids->second.end() ? nullptr : &found->second;
    }
    return members && members->size() == 1 ? std::string(members->front()) : std::string();
  }
};

}  // namespace

void resolve_python_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  std::vector<MemberCall> calls;
  {
    const std::vector<const Record*> raws = collect_raw_calls(per_file);
    // Room for every call flagged as a member call: the few without a usable
    // receiver cost a slot each, a second full test of every call costs more.
    std::size_t flagged = 0;
    for (const Record* raw : raws) {
      const RecordField* flag = raw->get("is_member_call");
      flagged += flag != nullptr && flag->is_boolean() && flag->get<bool>();
    }
    calls.reserve(flagged);
    for (const Record* raw : raws)
      if (auto call = member_call_of(*raw)) calls.push_back(std::move(*call));
  }
  if (calls.empty()) return;
  const NodeMap node_map = build_node_map(nodes);
  PythonIndexes index(edges, node_map);
  {
    IdViewSet owners;
    for (const MemberCall& call : calls) {
      if (!begins_upper_case(call.receiver)) continue;
      if (const std::string_view* owner = index.class_of(call.receiver)) owners.insert(*owner);
    }
    index.index_methods(edges, node_map, owners);
  }

  // The targets depend on the indexes alone, not on the edges added: every
  // call is bound first, so that the pairs are read for the binding callers only.
  std::vector<std::pair<const MemberCall*, std::string>> bound;
  for (const MemberCall& call : calls) {
    std::string target;
    if (begins_upper_case(call.receiver)) {
      const std::string_view* owner = index.class_of(call.receiver);
      if (owner == nullptr) continue;
      if (const std::string* method = index.methods.find(*owner, name_key(call.callee))) target = *method;
    } else {
      target = index.module_member(node_map, call);
    }
    if (!target.empty()) bound.emplace_back(&call, std::move(target));
  }
  if (bound.empty()) return;
  IdViewSet callers;
  for (const auto& [call, target] : bound) callers.insert(call->caller);
  PairSet pairs = existing_pairs_from(edges, std::move(callers));
  for (const auto& [call, target] : bound)
    append_bound_call(edges, pairs, *call->raw, call->caller, target, "calls", Binding::Named);
}

}  // namespace kelvora::resolution
