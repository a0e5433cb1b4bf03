/*
 * Rewrites the `target` of C# edges in place once all files' nodes are known, then erases nodes
 * those edges no longer need. The two entry points work independently but share one shape:
 * retarget edges while noting each old target, gather the ids the finished edge list still
 * mentions, and drop a noted node only if its id is not among them. The gathering has to follow
 * the last retargeting, or nodes would be judged by edges that have since moved. Type references
 * go through the name resolver and may add placeholder nodes on the way, while `using` edges are
 * matched by text against namespace labels and a type index.
 */
#include "kelvora/resolution/csharp_types.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/resolution/csharp_names.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// Missing or non-object metadata reads as one shared empty object, so callers can search the
// result without a null check. The reference otherwise points into the record itself.
const Json& metadata_or_empty(const Record& record) {
  static const Json empty = Json::object();
  const Json* m = extraction::json_field(record, "metadata");
  return m != nullptr && m->is_object() ? *m : empty;
}

bool is_placeholder(const Record& node) { return str_field(node, "source_file").empty(); }

bool is_type_reference(const std::string& relation) {
  return relation == "inherits" || relation == "implements" || relation == "references";
}

// Both ends of every edge count, whatever its relation, so a node with only outgoing edges is
// still referenced.
std::unordered_set<std::string> referenced_ids(const RecordList& edges) {
  std::unordered_set<std::string> out;
  for (const auto& p : edges) {
    if (!p) continue;
    out.insert(str_field(*p, "source"));
    out.insert(str_field(*p, "target"));
  }
  return out;
}

// The name a reference was written with. Without `ref_token` the target's
// label serves; a label ending ".cs" is a file node a type reference collided
// with, whose stem (or the file's alias of that stem) is the name.
std::string reference_name(const Json& meta, const Record& target, const CsharpNameResolver& resolver,
                           const std::string& file) {
  const std::string& token = str_field(meta, "ref_token");
  if (!token.empty()) return token;
  const std::string& label = str_field(target, "label");
  if (!support::ends_with(label, ".cs")) return label;
  // Cuts the three characters of ".cs". A label that is nothing more leaves an empty stem, and the
  // caller skips an edge whose name comes out empty.
  const std::string stem = label.substr(0, label.size() - 3);
  const std::string folded = support::to_lower(stem);
  const std::string& target_id = str_field(target, "id");
  // The alias is returned in its own spelling: for the label "widget.cs", a file alias `Widget`
  // matches the stem after lowercasing, and "Widget" is the name looked up. The id comparison
  // catches aliases that collide with the target only once turned into an id.
  for (const auto& [alias, entries] : resolver.aliases_of(file)) {
    if (support::to_lower(alias) == folded || extraction::make_id(alias) == target_id) return alias;
  }
  return stem;
}

// Hands out one placeholder per name for a whole pass. A new node enters the node list, the
// resolver and the label map together; leaving one out would let a later call make a duplicate or
// reuse a taken id.
class Placeholders {
 public:
  Placeholders(RecordList& nodes, CsharpNameResolver& resolver) : nodes_(nodes), resolver_(resolver) {
    for (const auto& p : nodes) {
      if (!p || !is_placeholder(*p)) continue;
      const std::string& id = str_field(*p, "id");
      // `try_emplace` keeps the first placeholder of a label, so among duplicates the earliest in
      // node order wins.
      if (!id.empty()) by_label_.try_emplace(str_field(*p, "label"), id);
    }
  }

  // The placeholder an unresolved reference of `name` ends on.
  std::string for_name(const std::string& name, const Record& current) {
    // An edge already on a placeholder of this name stays there, even if the map holds another
    // with the same label.
    if (is_placeholder(current) && str_field(current, "label") == name) return str_field(current, "id");
    if (auto it = by_label_.find(name); it != by_label_.end()) return it->second;
    std::string id = extraction::make_id(name);
    // Tries the plain id first, then one prefixed "csharp_type_ref", then the same with 2, 3 and
    // so on, until an id is non-empty and unknown to the resolver.
    for (int n = 1; id.empty() || resolver_.find_node(id); ++n)
      id = n == 1 ? extraction::make_id("csharp_type_ref", name)
                  : extraction::make_id("csharp_type_ref", name, std::to_string(n));
    RecordPtr node = extraction::make_record(external_stub(id, name));
    nodes_.push_back(node);
    resolver_.add_node(node);
    by_label_.emplace(name, id);
    return id;
  }

 private:
  RecordList& nodes_;
  CsharpNameResolver& resolver_;
  std::unordered_map<std::string, std::string> by_label_;
};

}  // namespace

void resolve_csharp_type_references_impl(RecordList& nodes, RecordList& edges) {
  CsharpNameResolver resolver(nodes, edges);
  Placeholders placeholders(nodes, resolver);
  std::set<std::string> left;  // placeholders that lost an edge
  for (const auto& p : edges) {
    if (!p || !p->is_object()) continue;
    Record& edge = *p;
    if (!is_type_reference(str_field(edge, "relation"))) continue;
    if (!detail::has_csharp_source_ending(str_field(edge, "source_file"))) continue;
    const RecordPtr* source = resolver.find_node(str_field(edge, "source"));
    const RecordPtr* target = resolver.find_node(str_field(edge, "target"));
    // With either end unknown there is no scope to resolve from or no node to judge, so the edge
    // stays as it is.
    if (!source || !target) continue;
    // Hold the target: a placeholder made below may grow the node map.
    const RecordPtr current = *target;
    const Record& old = *current;
    // Targets that are neither a namespace, nor a placeholder, nor defined in a ".cs" file are
    // left alone.
    if (!(str_field(old, "type") == "namespace" || is_placeholder(old) ||
          support::ends_with(str_field(old, "source_file"), ".cs")))
      continue;
    const Json& meta = metadata_or_empty(edge);
    const Record& from = **source;
    const std::string& file = str_field(from, "source_file");
    const std::string name = reference_name(meta, old, resolver, file);
    if (name.empty()) continue;
    auto q = meta.find("qualified");
    // Only a boolean true counts as qualified; an absent or differently typed value takes the
    // plain label lookup.
    const bool qualified = q != meta.end() && q->is_boolean() && q->get<bool>();
    std::optional<std::string> resolved = qualified
                                              ? resolver.resolve_qualified(name, str_field(meta, "ref_qualifier"), from, file)
                                              : resolver.resolve_label(name, from, file);
    // An unresolved name leaves its present target too, so the edge does not stay on a definition
    // that scoping did not confirm.
    const std::string desired = resolved ? *resolved : placeholders.for_name(name, old);
    const std::string old_id = str_field(old, "id");
    if (desired == old_id) continue;
    // Real definitions that lose an edge are not noted, which keeps them out of the removal below.
    if (is_placeholder(old)) left.insert(old_id);
    edge["target"] = desired;
  }
  if (left.empty()) return;
  const auto referenced = referenced_ids(edges);
  // Sized only now because placeholders may have been appended to `nodes` during the loop.
  std::vector<bool> drop(nodes.size(), false);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const std::string& id = str_field(*nodes[i], "id");
    drop[i] = left.count(id) && !referenced.count(id) && is_placeholder(*nodes[i]);
  }
  erase_marked(nodes, drop);
}

void resolve_cross_file_csharp_imports_impl(RecordList& nodes, RecordList& edges) {
  std::vector<const Record*> ordered;  // the namespace nodes, first by text order
  for (const auto& p : nodes)
    if (p && p->is_object() && str_field(*p, "type") == "namespace") ordered.push_back(p.get());
  std::stable_sort(ordered.begin(), ordered.end(), [](const Record* a, const Record* b) { return text_order_less(*a, *b); });
  std::unordered_map<std::string, std::string> namespace_ids;
  for (const Record* n : ordered) {
    const std::string& label = str_field(*n, "label");
    const std::string& id = str_field(*n, "id");
    // A namespace declared in several files has several nodes with one label; the first in text
    // order stands for all of them, independent of how the input was ordered.
    if (!label.empty() && !id.empty()) namespace_ids.try_emplace(label, id);
  }
  const CsharpTypeDefIndex index = detail::build_csharp_type_def_index(nodes, edges);
  if (namespace_ids.empty() && index.empty()) return;

  // Old target -> the files whose `using` edges left it.
  std::map<std::string, std::set<std::string>> left;
  for (const auto& p : edges) {
    if (!p || !p->is_object()) continue;
    Record& edge = *p;
    if (str_field(edge, "relation") != "imports") continue;
    auto m = edge.find("metadata");
    if (m == edge.end() || !m->is_object()) continue;
    const std::string& kind = str_field(*m, "using_kind");
    const std::string& target = str_field(*m, "target_fqn");
    if (kind.empty() || target.empty()) continue;
    std::optional<std::string> found;
    if (kind == "namespace") {
      if (auto it = namespace_ids.find(target); it != namespace_ids.end()) found = it->second;
    } else if (kind == "alias") {
      // No "." gives the global namespace, which no namespace node is labelled with.
      const auto split = detail::split_csharp_alias_target(target);
      if (namespace_ids.count(split.first)) {
        if (auto it = index.find(split); it != index.end()) found = it->second;
      }
    }
    const std::string old = str_field(edge, "target");
    // A `using` of something not found here keeps its target, and an edge that is already right
    // does not mark its target as left.
    if (!found || *found == old) continue;
    edge["target"] = *found;
    if (!old.empty()) left[old].insert(str_field(edge, "source_file"));
  }
  if (left.empty()) return;
  // Only what the directive itself stood for goes: a sourceless stub, or the
  // node its own file made for it (a Razor `@using` node); a same-id node of
  // another file is no leftover of this directive.
  const auto referenced = referenced_ids(edges);
  std::vector<bool> drop(nodes.size(), false);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const Record& n = *nodes[i];
    auto it = left.find(str_field(n, "id"));
    if (it == left.end() || referenced.count(it->first)) continue;
    // For example, if a.razor's directive left node X, X goes when it has no source file or comes
    // from a.razor, but stays when it comes from b.cs.
    drop[i] = is_placeholder(n) || it->second.count(str_field(n, "source_file"));
  }
  erase_marked(nodes, drop);
}

}  // namespace kelvora::resolution
