/*
 * Binds Kotlin and C# calls that carry a qualified prefix to the node which that prefix and the
 * callee pick out, and re-points Kotlin import edges by the same kind of lookup. Each pass first
 * builds an index from package or namespace and name to candidate ids, then looks up its calls or
 * imports. A name with no candidate, or with several distinct ids, is left as it was. The Kotlin
 * passes work from the package each file record declares, while the C# pass reads namespaces from
 * the node list. Both call passes finish in one shared binding step, which is handed the pairs
 * already joined.
 */
#include "kelvora/resolution/qualified_calls.hpp"

#include <unordered_map>
#include <unordered_set>

#include "kelvora/resolution/member_calls.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// Distinct ids in first-seen order: a node listed twice is still one candidate.
struct IdList {
  std::vector<std::string> ids;
  void add(const std::string& id) {
    // A linear search is enough: lookups act only on a list of exactly one id, so the list just
    // has to tell one from several.
    for (const auto& have : ids)
      if (have == id) return;
    ids.push_back(id);
  }
};

using NameIndex = std::unordered_map<std::string, IdList>;

std::string strip_parens(const std::string& label) { return support::strip_chars(label, "()"); }

// Reads a field as a truth value. Missing and null are false, a number is true unless zero, and
// text, arrays and objects are true unless empty, so even the text "false" counts as true.
bool flag(const Record& node, RecordKey key) {
  auto it = node.find(key);
  if (it == node.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->is_null() && !it->empty();
}

// Member labels (".name()") are never named through a package.
bool package_level_name(const Record& node, std::string& name) {
  if (str_field(node, "source_file").empty()) return false;
  const std::string& label = str_field(node, "label");
  if (label.empty() || label.front() == '.') return false;
  // "run()" gives "run". A label of parentheses alone gives an empty name and still returns true.
  name = strip_parens(label);
  return true;
}

// "app.model.User" splits into "app.model" and "User". Without a dot the outputs stay untouched; a
// leading or trailing dot leaves one part empty, so callers test the parts they need.
bool split_last_dot(const std::string& text, std::string& head, std::string& tail) {
  const auto dot = text.rfind('.');
  if (dot == std::string::npos) return false;
  head = text.substr(0, dot);
  tail = text.substr(dot + 1);
  return true;
}

// The raw calls of every record carrying `lang` and a qualified prefix, in record order.
std::vector<const Record*> qualified_raw_calls(std::vector<FileRecord>& per_file, const char* lang) {
  // The pointers lead into the records' own raw calls, so those must stay in place while the
  // result is in use.
  std::vector<const Record*> out;
  for (auto& record : per_file) {
    if (!record.raw_calls) continue;
    for (const auto& call : *record.raw_calls) {
      const Record& c = *call;
      if (str_field(c, "lang") != lang || str_field(c, "qualified_prefix").empty() ||
          str_field(c, "callee").empty() || str_field(c, "caller_nid").empty())
        continue;
      out.push_back(&c);
    }
  }
  return out;
}

// Binds `call` to its one candidate unless that is the caller or the pair exists.
void bind_qualified(const Record& call, const IdList* candidates, PairSet& pairs, RecordList& edges) {
  // Two candidates are as good as none: no edge is added on a guess.
  if (!candidates || candidates->ids.size() != 1) return;
  append_bound_call(edges, pairs, call, str_field(call, "caller_nid"), candidates->ids.front(), "calls",
                    Binding::Named);
}

}  // namespace

// Files that declare the same package share one entry. The pointers go into `per_file`, which must
// not grow or shrink while the index is used.
std::map<std::string, std::vector<FileRecord*>> kotlin_package_index(std::vector<FileRecord>& per_file) {
  std::map<std::string, std::vector<FileRecord*>> out;
  for (auto& record : per_file) {
    const std::string& package = str_field(record.extra, "kotlin_package");
    if (!package.empty()) out[package].push_back(&record);
  }
  return out;
}

// Changes the targets of existing import edges in place and adds no edge. For a target_fqn of
// "app.model.User" it looks for "User" among the names of the files that declare "app.model".
void resolve_kotlin_import_targets_impl(std::vector<FileRecord>& per_file, RecordList&, RecordList& edges) {
  const auto packages = kotlin_package_index(per_file);
  if (packages.empty()) return;
  std::unordered_map<std::string, NameIndex> symbols;
  for (const auto& [package, records] : packages) {
    NameIndex& names = symbols[package];
    for (const FileRecord* record : records)
      for (const auto& node : record->nodes) {
        std::string name;
        // Namespace nodes are kept out so that they cannot compete with a real declaration of the
        // same name.
        if (str_field(*node, "type") == "namespace" || !package_level_name(*node, name)) continue;
        const std::string& id = str_field(*node, "id");
        if (!id.empty()) names[name].add(id);
      }
  }
  for (auto& edge : edges) {
    Record& e = *edge;
    if (str_field(e, "relation") != "imports") continue;
    const std::string& file = str_field(e, "source_file");
    if (!support::ends_with(file, ".kt") && !support::ends_with(file, ".kts")) continue;
    auto meta = e.find("metadata");
    if (meta == e.end() || !meta->is_object()) continue;
    std::string package, name;
    if (!split_last_dot(str_field(*meta, "target_fqn"), package, name) || package.empty() || name.empty()) continue;
    auto in_package = symbols.find(package);
    if (in_package == symbols.end()) continue;
    auto hit = in_package->second.find(name);
    // If a class and a function of the package share the name under different ids, the edge keeps
    // its present target.
    if (hit != in_package->second.end() && hit->second.ids.size() == 1) e["target"] = hit->second.ids.front();
  }
}

// A prefix is read in one of two ways: as a declared package holding the callee, or else as a
// package followed by a type that owns the callee as a method.
void resolve_kotlin_qualified_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const auto packages = kotlin_package_index(per_file);
  if (packages.empty()) return;
  const auto calls = qualified_raw_calls(per_file, "kotlin");
  if (calls.empty()) return;

  const NodeMap node_map = build_node_map(nodes);
  std::unordered_map<std::string, std::vector<std::string>> contained, methods;
  for (const auto& edge : edges) {
    const std::string& relation = str_field(*edge, "relation");
    if (relation == "contains")
      contained[str_field(*edge, "source")].push_back(str_field(*edge, "target"));
    else if (relation == "method")
      methods[str_field(*edge, "source")].push_back(str_field(*edge, "target"));
  }
  std::unordered_map<std::string, NameIndex> callables, types;
  for (const auto& [package, records] : packages) {
    NameIndex& package_callables = callables[package];
    NameIndex& package_types = types[package];
    for (const FileRecord* record : records) {
      const Record* file_node = nullptr;
      for (const auto& node : record->nodes) {
        const std::string& source = str_field(*node, "source_file");
        // The file's own node is the first one labelled with its file name, such as "User.kt" for
        // source "src/User.kt". Its "contains" edges lead to the top-level declarations; a record
        // without such a node adds no names.
        if (!source.empty() && str_field(*node, "label") == support::path_name(source)) {
          file_node = node.get();
          break;
        }
      }
      if (!file_node) continue;
      auto children = contained.find(str_field(*file_node, "id"));
      if (children == contained.end()) continue;
      for (const std::string& child_id : children->second) {
        const Record* child = find_node(node_map, child_id);
        std::string name;
        if (!child || !package_level_name(*child, name) || name.empty()) continue;
        // The two flags are tested apart, so a child with both can be called by name and can also
        // stand as the type before a method.
        if (flag(*child, "_callable")) package_callables[name].add(child_id);
        if (flag(*child, "_callable_class")) package_types[name].add(child_id);
      }
    }
  }
  PairSet pairs = existing_pairs(edges);

  // An unknown package and an unknown name both give null. The pointer stays good because the
  // indexes no longer change once calls are being bound.
  auto lookup = [](const std::unordered_map<std::string, NameIndex>& index, const std::string& package,
                   const std::string& name) -> const IdList* {
    auto p = index.find(package);
    if (p == index.end()) return nullptr;
    auto n = p->second.find(name);
    return n == p->second.end() ? nullptr : &n->second;
  };
  for (const Record* call : calls) {
    const std::string& prefix = str_field(*call, "qualified_prefix");
    const std::string& callee = str_field(*call, "callee");
    if (packages.count(prefix)) {
      // A declared package is never read again as a package and a type.
      bind_qualified(*call, lookup(callables, prefix, callee), pairs, edges);
      continue;
    }
    std::string package, type_name;
    // With prefix "app.model.User" and callee "create", the type is "User" in "app.model", and the
    // method wanted is the one labelled ".create()".
    if (!split_last_dot(prefix, package, type_name) || package.empty()) continue;
    const IdList* type = lookup(types, package, type_name);
    if (!type || type->ids.size() != 1) continue;
    IdList candidates;
    if (auto owned = methods.find(type->ids.front()); owned != methods.end())
      for (const std::string& method_id : owned->second) {
        const Record* method = find_node(node_map, method_id);
        // Method labels keep their leading dot after the parentheses are stripped, hence the dot
        // put before the callee. Overloads with distinct ids make the call ambiguous and leave it
        // unbound.
        if (method && strip_parens(str_field(*method, "label")) == "." + callee) candidates.add(method_id);
      }
    bind_qualified(*call, &candidates, pairs, edges);
  }
}

// Here the callee itself is the class name and the whole prefix its namespace: "App.Models" with
// "User" finds only a class "User" whose namespace is exactly "App.Models".
void resolve_csharp_qualified_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const auto calls = qualified_raw_calls(per_file, "csharp");
  if (calls.empty()) return;
  std::map<std::pair<std::string, std::string>, IdList> classes;
  for (const auto& node : nodes) {
    const Record& n = *node;
    if (!flag(n, "_callable_class") || str_field(n, "source_file").empty()) continue;
    std::string ns;
    if (auto meta = n.find("metadata"); meta != n.end() && meta->is_object()) ns = str_field(*meta, "namespace");
    const std::string name = strip_parens(str_field(n, "label"));
    const std::string& id = str_field(n, "id");
    // A class without a namespace is not indexed, since every call collected above has a non-empty
    // prefix and could not match it. Several nodes for one class still bind if they share an id.
    if (!ns.empty() && !name.empty() && !id.empty()) classes[{ns, name}].add(id);
  }
  if (classes.empty()) return;
  // Only an earlier call edge stands in the way; a "references" edge to the class does not.
  PairSet pairs = existing_pairs(edges, "calls");
  for (const Record* call : calls) {
    auto hit = classes.find({str_field(*call, "qualified_prefix"), str_field(*call, "callee")});
    if (hit != classes.end()) bind_qualified(*call, &hit->second, pairs, edges);
  }
}

}  // namespace kelvora::resolution
