#include "kelvora/resolution/python_member_calls.hpp"

#include <algorithm>

#include "kelvora/support/pathutil.hpp"

namespace kelvora::resolution {

namespace {

// A record's text is pooled, one copy per distinct text, so its address stands
// for it: the tables below key ids, ends and relations by address and hash no
// id byte by byte. Every empty text is the one key null (pooled_key).
using Texts = std::vector<const std::string*>;

void add_once(Texts& list, const std::string* text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}
using PooledSet = PooledMap<char>;

struct PythonIndexes {
  const RecordList& nodes;
  PooledMap<std::uint32_t> node_at;  // id to its last node's position
  std::unordered_map<std::string, Texts> classes;  // name key to distinct owner ids
  MethodIndex methods;
  // Container to name key of a child's label to the children.
  PooledMap<std::unordered_map<std::string, Texts>> children;
  PooledMap<const std::string*> container;
  PooledMap<Texts> imports;  // importer to imported, first edge order
  PooledMap<PooledMap<std::unordered_set<std::string>>> alias_keys;
  std::vector<std::uint32_t> method_edges;  // positions, in edge order

  PythonIndexes(const RecordList& edges, const RecordList& node_list) : nodes(node_list) {
    node_at.reserve(nodes.size());
    // The last node of an id is the one asked for.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]) continue;
      if (const std::string* id = pooled_field(*nodes[i], "id")) node_at[id] = static_cast<std::uint32_t>(i);
    }
    const std::string* method_relation = pooled_text("method");
    const std::string* contains_relation = pooled_text("contains");
    const std::string* imports_relation = pooled_text("imports");
    const std::string* imports_from_relation = pooled_text("imports_from");
    // Only a module some file imports is ever asked for its children, so the
    // containment edges wait until every import is known.
    PooledSet imported;
    std::vector<std::pair<const std::string*, const std::string*>> contained;
    // An owner's method edges come together, and the lists are made distinct below.
    const std::string* last_owner = nullptr;
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const Record& e = *edges[i];
      const std::string* relation = &str_field(e, "relation");
      if (relation == method_relation) {
        method_edges.push_back(static_cast<std::uint32_t>(i));
        const std::string* source = &str_field(e, "source");
        if (source == last_owner) continue;
        last_owner = source;
        // Any node that owns a method counts as a class.
        if (const Record* owner = node(pooled_key(*source)))
          classes[name_key(str_field(*owner, "label"))].push_back(source);
      } else if (relation == contains_relation) {
        contained.emplace_back(pooled_field(e, "source"), pooled_field(e, "target"));
      } else if (relation == imports_relation || relation == imports_from_relation) {
        const std::string* source = pooled_field(e, "source");
        const std::string* target = pooled_field(e, "target");
        add_once(imports[source], target);
        imported[target] = 1;
        const std::string& alias = str_field(e, "local_alias");
        if (!alias.empty()) alias_keys[source][target].insert(name_key(alias));
      }
    }
    for (const auto& [source, target] : contained) {
      const Record* child = node(target);
      if (!child) continue;
      if (imported.find(source)) add_once(children[source][name_key(str_field(*child, "label"))], target);
      container[target] = source;
    }
    for (auto& [key, ids] : classes) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }

  const Record* node(const std::string* id) const {
    const std::uint32_t* at = node_at.find(id);
    return at == nullptr ? nullptr : nodes[*at].get();
  }

  // The one class a receiver names, or null.
  const std::string* class_of(std::string_view receiver) const {
    auto owners = classes.find(name_key(receiver));
    return owners == classes.end() || owners->second.size() != 1 ? nullptr : owners->second.front();
  }

  // The methods of the classes some call names: no other owner is asked for,
  // so the method index is built from their method edges and the nodes those
  // name alone.
  void index_methods(const RecordList& edges, const Texts& owner_ids) {
    if (owner_ids.empty()) return;
    PooledSet wanted;
    IdViewSet owners;
    for (const std::string* id : owner_ids) {
      wanted[id] = 1;
      owners.insert(*id);
    }
    RecordList owned_edges, targets;
    PooledSet seen;
    for (std::uint32_t i : method_edges) {
      const Record& e = *edges[i];
      if (!wanted.find(&str_field(e, "source"))) continue;
      owned_edges.push_back(edges[i]);
      const std::string* target = pooled_field(e, "target");
      const std::uint32_t* at = node_at.find(target);
      if (at != nullptr && seen.try_emplace(target).second) targets.push_back(nodes[*at]);
    }
    add_method_edges(owned_edges, build_node_map(targets), "method", methods, nullptr, &owners);
  }

  // Every call of a file asks again for the same imported modules.
  mutable PooledMap<std::string> module_keys;

  const std::string& module_key(const std::string* id) const {
    if (const std::string* known = module_keys.find(id)) return *known;
    std::string key;
    if (const Record* module = node(id)) {
      const std::string& file = str_field(*module, "source_file");
      key = name_key(file.empty() ? str_field(*module, "label") : support::path_stem(support::path_name(file)));
    }
    return *module_keys.try_emplace(id, std::move(key)).first;
  }

  // A file's imported modules that have children, by each name that calls them
  // (the module's own key, the aliases the file gives it): made on a file's
  // first call, since its every call asks the same of them.
  using ModulesByName = std::unordered_map<std::string, Texts>;
  mutable PooledMap<ModulesByName> file_modules;

  const ModulesByName& modules_of(const std::string* file) const {
    if (const ModulesByName* known = file_modules.find(file)) return *known;
    ModulesByName by_name;
    if (const Texts* imported = imports.find(file)) {
      const auto* aliases = alias_keys.find(file);
      for (const std::string* target : *imported) {
        const auto* kids = children.find(target);
        if (kids == nullptr || kids->empty()) continue;
        add_once(by_name[module_key(target)], target);
        if (aliases == nullptr) continue;
        if (const auto* keys = aliases->find(target))
          for (const std::string& key : *keys) add_once(by_name[key], target);
      }
    }
    return *file_modules.try_emplace(file, std::move(by_name)).first;
  }

  // Receivers repeat across calls: each one's key is made once.
  mutable PooledMap<std::string> receiver_keys;

  const std::string& receiver_key(const std::string& receiver) const {
    if (const std::string* known = receiver_keys.find(&receiver)) return *known;
    return *receiver_keys.try_emplace(&receiver, name_key(receiver)).first;
  }

  // The one member of a module imported by the caller's file under the receiver's name.
  const std::string* module_member(const MemberCall& call) const {
    const std::string* const* file = container.find(&call.caller);
    if (file == nullptr || imports.find(*file) == nullptr) return nullptr;
    const ModulesByName& modules = modules_of(*file);
    if (modules.empty()) return nullptr;
    auto named = modules.find(receiver_key(call.receiver));
    if (named == modules.end() || named->second.size() != 1) return nullptr;
    const auto& kids = *children.find(named->second.front());
    auto found = kids.find(name_key(call.callee));
    return found != kids.end() && found->second.size() == 1 ? found->second.front() : nullptr;
  }
};

}  // namespace

void resolve_python_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  // One test of every call: the list's doublings copy fewer calls than a
  // counting walk would read.
  std::vector<MemberCall> calls;
  for (const Record* raw : collect_raw_calls(per_file))
    if (auto call = member_call_of(*raw)) calls.push_back(std::move(*call));
  if (calls.empty()) return;
  // A class receiver is told by its first letter, asked once per call.
  std::vector<char> upper(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) upper[i] = begins_upper_case(calls[i].receiver);
  PythonIndexes index(edges, nodes);
  {
    Texts owners;
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (upper[i])
        if (const std::string* owner = index.class_of(calls[i].receiver)) owners.push_back(owner);
    index.index_methods(edges, owners);
  }

  // The targets depend on the indexes alone, not on the edges added: every
  // call is bound first, so that the pairs are read for the binding callers only.
  std::vector<std::pair<const MemberCall*, const std::string*>> bound;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const MemberCall& call = calls[i];
    const std::string* target = nullptr;
    if (upper[i]) {
      const std::string* owner = index.class_of(call.receiver);
      if (owner == nullptr) continue;
      target = index.methods.find(*owner, name_key(call.callee));
    } else {
      target = index.module_member(call);
    }
    // Neither an empty target nor the caller itself is bound.
    if (target != nullptr && !target->empty() && target != &call.caller) bound.emplace_back(&call, target);
  }
  if (bound.empty()) return;
  // The pairs already joined, from the binding callers only; every end is a
  // record's pooled text, so a pair is two addresses.
  PooledSet callers;
  for (const auto& [call, target] : bound) callers[&call->caller] = 1;
  FlatMap<std::pair<const std::string*, const std::string*>, char, FlatHash> pairs;
  for (const auto& p : edges) {
    if (!p) continue;
    const std::string* source = &str_field(*p, "source");
    if (callers.find(source)) pairs.try_emplace(std::make_pair(source, &str_field(*p, "target")));
  }
  for (const auto& [call, target] : bound)
    if (pairs.try_emplace(std::make_pair(&call->caller, target)).second)
      append_call_edge(edges, *call->raw, &call->caller, target, "calls", Binding::Named);
}

}  // namespace kelvora::resolution
