/*
 * Rewrites the run's node and edge lists in place, so that edges aimed at a module alias or at one
 * of several declarations of a type end on one node. Each pass first maps aliases or duplicate ids
 * to the id that stays, and leaves the edges alone when nothing could be mapped. The Python passes
 * change edge targets only. The Swift and C# type merges also erase the mapped nodes, then drop
 * self-loops and repeated edges; the namespace merge erases nodes but keeps its edges. The Python
 * passes and the C# partial merge look at folders on disk, so the file tree affects their result
 * too.
 */
#include "kelvora/resolution/repair_merges.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/canonical.hpp"
#include "kelvora/extraction/direct_calls.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// Drops the nodes whose ids were mapped onto another node.
void erase_mapped_nodes(RecordList& nodes, const std::unordered_map<std::string, std::string>& mapped) {
  // Every node whose id is a key of the map goes, so an id that is meant to survive must not be a
  // key as well. Marking by position first keeps the indexes valid until the one erase at the end.
  std::vector<bool> drop(nodes.size(), false);
  for (size_t i = 0; i < nodes.size(); ++i) drop[i] = mapped.count(str_field(*nodes[i], "id")) > 0;
  erase_marked(nodes, drop);
}

using extraction::detail::fs_is_file;

// Case is ignored, so "Mod.PY" counts as Python, while is_package_init compares whole names
// exactly.
bool has_python_suffix(const std::string& path) {
  const std::string s = support::ascii_lower(support::path_suffix(path));
  return s == ".py" || s == ".pyi";
}

bool is_package_init(const std::string& path) {
  const std::string name = support::path_name(path);
  return name == "__init__.py" || name == "__init__.pyi";
}

// Whether a folder holds a package marker. The files of a folder ask about it
// and its parents again and again: each folder is looked at once per pass.
class Markers {
 public:
  // With false, only __init__.py makes a folder a package, as the package pass wants it; with
  // true, __init__.pyi does too, as the sibling pass wants it.
  explicit Markers(bool stub_marker_too) : stub_marker_too_(stub_marker_too) {}
  bool operator()(const std::string& dir) {
    // A "no" is remembered like a "yes", so a marker that appears or vanishes during a pass goes
    // unnoticed.
    auto it = known_.find(dir);
    if (it == known_.end())
      it = known_
               .emplace(dir, fs_is_file(dir + "/__init__.py") || (stub_marker_too_ && fs_is_file(dir + "/__init__.pyi")))
               .first;
    return it->second;
  }

 private:
  bool stub_marker_too_;
  std::unordered_map<std::string, bool> known_;
};

// The nodes' ids, read on the first question: the passes that ask change
// edges only, so one set serves both of them. The ids are pooled texts, one
// per distinct text, so the set holds their addresses and a question (a few
// per file) is pooled to be asked.
class NodeIds {
 public:
  // Keeps a reference and reads nothing yet: the node list must outlive this object, and ids
  // changed after the first question are not seen.
  explicit NodeIds(const RecordList& nodes) : nodes_(nodes) {}
  bool has(std::string_view id) {
    if (!read_) {
      read_ = true;
      ids_.reserve(nodes_.size());
      for (const auto& n : nodes_) {
        // An absent id reads as an empty text that is not the pooled one.
        const std::string& own = str_field(*n, "id");
        if (own.empty())
          any_empty_ = true;
        else
          ids_.try_emplace(&own);
      }
    }
    // Answered from the flag, because empty ids are not entered in the address set.
    if (id.empty()) return any_empty_;
    return ids_.find(intern_record_text(id)) != nullptr;
  }

 private:
  const RecordList& nodes_;
  bool read_ = false;
  bool any_empty_ = false;
  PooledMap<char> ids_;
};

// Python inputs under the root: (resolved path, path relative to the root).
using PythonInputs = std::vector<std::pair<std::string, std::string>>;
// The root must already be resolved, since each input is resolved before the two are compared. For
// root /r, the input /r/a/b.py gives ("/r/a/b.py", "a/b.py"); inputs outside the root are left
// out.
PythonInputs python_inputs(const Paths& paths, const std::string& root) {
  PythonInputs out;
  for (const std::string& p : paths) {
    if (!has_python_suffix(p)) continue;
    const std::string resolved = support::resolve_path(p);
    std::string rel;
    if (support::relative_to(resolved, root, rel) && !rel.empty() && rel != ".") out.emplace_back(resolved, rel);
  }
  return out;
}

// A file's edges come together: its suffix is looked at once for them.
class PythonImportEdges {
 public:
  // Goes by the suffix of the importing file, not by the target, so import edges of other
  // languages are never moved by the Python passes.
  bool operator()(const Record& e) {
    const std::string_view r = str_field(e, "relation");
    if (r != "imports" && r != "imports_from") return false;
    const std::string& file = str_field(e, "source_file");
    if (file.empty()) return false;
    // Pooled: the same path is the same text.
    if (&file != last_file_) {
      last_file_ = &file;
      last_python_ = has_python_suffix(file);
    }
    return last_python_;
  }

 private:
  const std::string* last_file_ = nullptr;
  bool last_python_ = false;
};

// The Python import edges, which both repointing passes walk: their target is
// all a pass changes, so the list holds for the second pass too.
std::vector<Record*> python_import_edges(RecordList& edges) {
  // The pointers are borrowed from the edge list: no edge may be erased while this list is in use.
  std::vector<Record*> out;
  PythonImportEdges is_python_import_edge;
  for (auto& ep : edges)
    if (is_python_import_edge(*ep)) out.push_back(ep.get());
  return out;
}

// (source, target, relation, source_file, source_location) of the two type merges.
std::string merge_edge_key(const Record& e) {
  // Each field is closed by a control character, so that "ab" + "c" and "a" + "bc" give different
  // keys. The location is part of the key: two calls between the same nodes on different lines
  // stay two edges.
  std::string key;
  for (const char* f : {"source", "target", "relation", "source_file", "source_location"}) {
    key += str_field(e, f);
    key += '\x1f';
  }
  return key;
}

// Null stands for absent metadata and for metadata that is no object; truthy_field accepts that
// null.
const Json* node_metadata(const Record& node) {
  const Json* m = extraction::json_field(node, "metadata");
  return m && m->is_object() ? m : nullptr;
}

// Judges truth as Python does: null, false, 0, an empty text and an empty array or object are
// false. A text such as "false" is not empty and therefore true.
bool truthy_field(const Json* obj, const char* key) {
  if (!obj) return false;
  auto v = obj->find(key);
  if (v == obj->end() || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_number()) return v->get<double>() != 0;
  return !v->empty();
}

// Works on a bare name from a folder listing as well as on a full input path; case is ignored.
bool is_project_file(const std::string& name) {
  const std::string s = support::ascii_lower(support::path_suffix(name));
  return s == ".csproj" || s == ".fsproj" || s == ".vbproj";
}

}  // namespace

namespace {

// Finds for each file the path it has inside its topmost package, and moves edges aimed at the id
// of that path to the file's own id. For src/pkg/sub/mod.py with markers in pkg and sub, depth
// becomes 2, module is pkg/sub/mod.py, and the alias is made from that shorter path.
void repoint_package_imports(const PythonInputs& inputs, NodeIds& ids, const std::vector<Record*>& edges) {
  std::map<std::string, std::vector<std::string>> claims;  // alias -> claiming file ids
  Markers has_marker(false);
  for (const auto& [resolved, rel] : inputs) {
    const std::vector<std::string> parts = support::split(rel, "/");
    if (parts.size() < 2) continue;
    size_t depth = 0;
    std::string dir = support::path_parent(resolved);
    // Climbs while folders hold a marker. The bound is the number of folders below the root, so
    // the root itself is never asked for a marker.
    while (depth < parts.size() - 1 && has_marker(dir)) {
      ++depth;
      dir = support::path_parent(dir);
    }
    // Depth 0 means the file is in no package. If the package starts right under the root, as in
    // pkg/mod.py with depth 1 and two parts, the module path equals the relative path and there is
    // no prefix to bridge.
    if (depth == 0 || depth + 1 == parts.size()) continue;
    const std::vector<std::string> module(parts.end() - static_cast<std::ptrdiff_t>(depth + 1), parts.end());
    const std::string file_id = extraction::detail::file_node_id(rel);
    // A file is entered once per alias, so an input listed twice does not make its own alias
    // ambiguous.
    auto claim = [&](const std::string& alias) {
      auto& who = claims[alias];
      if (std::find(who.begin(), who.end(), file_id) == who.end()) who.push_back(file_id);
    };
    claim(extraction::make_id(extraction::file_stem(support::join(module, "/"))));
    // A package is also imported by its folder's path: src/pkg/__init__.py claims the id of "pkg"
    // besides the one made from the file's own path.
    if (is_package_init(resolved) && module.size() >= 2)
      claim(extraction::make_id(support::join(std::vector<std::string>(module.begin(), module.end() - 1), "/")));
  }
  if (claims.empty()) return;
  // An alias claimed by several files is left alone, because nothing here tells which one is
  // meant. An alias that is already a node's id is left alone too, since edges aimed at it have a
  // real target.
  std::unordered_map<std::string, std::string> alias_to_file;
  for (const auto& [alias, who] : claims)
    if (who.size() == 1 && !ids.has(alias)) alias_to_file[alias] = who[0];
  for (Record* ep : edges) {
    Record& e = *ep;
    auto it = alias_to_file.find(str_field(e, "target"));
    if (it != alias_to_file.end()) e["target"] = it->second;
  }
}

// Handles bare imports between files of one folder. Unlike the package pass, whose aliases hold
// for the whole run, a key counts only for edges whose source file lies in the same folder.
void repoint_sibling_imports(const PythonInputs& inputs, const std::string& root, NodeIds& ids,
                             const std::vector<Record*>& edges) {
  if (inputs.empty()) return;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> by_dir;  // dir -> key -> file ids
  Markers has_marker(true);
  for (const auto& [resolved, rel] : inputs) {
    const std::string file_id = extraction::detail::file_node_id(rel);
    // Only files that have a node can become targets, so a moved edge does not end at a missing
    // node.
    if (!ids.has(file_id)) continue;
    const std::string dir = support::path_parent(resolved);
    std::string home, key;
    // A package is filed in the folder above under its folder's name: /r/app/util/__init__.py goes
    // under /r/app with the key of "util". In either branch a marker in the home folder rules the
    // entry out, as modules there are imported through their package's path.
    if (is_package_init(resolved)) {
      home = support::path_parent(dir);
      if (has_marker(home)) continue;
      key = extraction::make_id(support::path_name(dir));
    } else {
      if (has_marker(dir)) continue;
      home = dir;
      key = extraction::make_id(support::path_stem(resolved));
    }
    auto& who = by_dir[home][key];
    if (std::find(who.begin(), who.end(), file_id) == who.end()) who.push_back(file_id);
  }
  if (by_dir.empty()) return;
  // by_dir is keyed by parents of resolved paths, so an edge's file has to be resolved against the
  // root before its folder can match. Each distinct path is resolved once.
  std::unordered_map<std::string, std::string> dir_memo;
  // A file's edges come together: its folder's keys are looked up once for them.
  const std::string* last_file = nullptr;
  const std::map<std::string, std::vector<std::string>>* keys = nullptr;
  for (Record* ep : edges) {
    Record& e = *ep;
    const std::string& file = str_field(e, "source_file");
    if (&file != last_file) {
      last_file = &file;
      auto d = dir_memo.find(file);
      if (d == dir_memo.end()) d = dir_memo.emplace(file, support::path_parent(lenient_resolve(file, root))).first;
      auto dir = by_dir.find(d->second);
      keys = dir == by_dir.end() ? nullptr : &dir->second;
    }
    // Null means that the folder of the current file offers no keys; the same answer serves all
    // edges that follow from that file.
    if (keys == nullptr) continue;
    auto hit = keys->find(str_field(e, "target"));
    // Two claims on one name, such as mod.py beside mod/__init__.py, leave the edge as it was.
    if (hit == keys->end() || hit->second.size() != 1) continue;
    // A file json.py that imports json means another module; without this test the edge from its
    // node would turn into a self-loop.
    if (hit->second[0] != str_field(e, "source")) e["target"] = hit->second[0];
  }
}

}  // namespace

void repoint_python_package_imports_impl(const Paths& paths, RecordList& nodes, RecordList& edges,
                                         const std::string& root_in) {
  extraction::detail::ProbeMemo probes;
  // python_inputs compares resolved inputs with the root, which must have the same form.
  const std::string root = support::resolve_path(root_in);
  NodeIds ids(nodes);
  repoint_package_imports(python_inputs(paths, root), ids, python_import_edges(edges));
}

void repoint_python_sibling_imports_impl(const Paths& paths, RecordList& nodes, RecordList& edges,
                                         const std::string& root_in) {
  extraction::detail::ProbeMemo probes;
  const std::string root = support::resolve_path(root_in);
  NodeIds ids(nodes);
  repoint_sibling_imports(python_inputs(paths, root), root, ids, python_import_edges(edges));
}

// The order counts for an edge that both passes could move: after the package pass the sibling
// pass looks up the new target, no longer the old alias.
void repoint_python_imports_impl(const Paths& paths, RecordList& nodes, RecordList& edges,
                                 const std::string& root_in) {
  extraction::detail::ProbeMemo probes;
  const std::string root = support::resolve_path(root_in);
  const PythonInputs inputs = python_inputs(paths, root);
  if (inputs.empty()) return;
  NodeIds ids(nodes);
  const std::vector<Record*> import_edges = python_import_edges(edges);
  repoint_package_imports(inputs, ids, import_edges);
  repoint_sibling_imports(inputs, root, ids, import_edges);
}

// Folds each extension node listed under "swift_extensions" into the type definition with the same
// label. It does so only if exactly one definition qualifies; otherwise the extension keeps its
// node.
void merge_swift_extensions_impl(std::vector<extraction::FileRecord>& per_file, RecordList& nodes,
                                 RecordList& edges) {
  std::vector<std::pair<std::string, std::string>> extensions;  // (nid, label)
  for (const auto& r : per_file) {
    auto it = r.extra.find("swift_extensions");
    if (it == r.extra.end() || !it->is_array()) continue;
    for (const auto& entry : *it)
      if (entry.is_object()) extensions.emplace_back(str_field(entry, "nid"), str_field(entry, "label"));
  }
  if (extensions.empty()) return;
  std::unordered_set<std::string> extension_ids;
  for (const auto& [nid, label] : extensions) extension_ids.insert(nid);
  // Ids that some "contains" edge points at; a definition must be among them to take in
  // extensions.
  std::unordered_set<std::string> contained;
  for (const auto& e : edges)
    if (str_field(*e, "relation") == "contains") contained.insert(str_field(*e, "target"));
  std::unordered_map<std::string, std::vector<std::string>> candidates;  // label -> ids
  for (const auto& p : nodes) {
    const Record& n = *p;
    const std::string& id = str_field(n, "id");
    const std::string& label = str_field(n, "label");
    // Extensions are no candidates themselves. So an extension of a type that has no definition in
    // the run is not folded into another extension, and no id that others are mapped to is itself
    // mapped away.
    if (extension_ids.count(id) || label.empty() || extraction::is_language_builtin_global(label)) continue;
    const auto family = extraction::lang_family(str_field(n, "source_file"));
    if (!family || *family != "native" || !contained.count(id) || !is_type_like_definition(n)) continue;
    candidates[label].push_back(id);
  }
  std::unordered_map<std::string, std::string> mapped;
  // With two definitions labelled Config the list has size 2 and the extension stays unmapped.
  for (const auto& [nid, label] : extensions) {
    auto c = candidates.find(label);
    if (c == candidates.end() || c->second.size() != 1 || c->second[0] == nid) continue;
    mapped[nid] = c->second[0];
  }
  if (mapped.empty()) return;
  erase_mapped_nodes(nodes, mapped);

  std::unordered_set<std::string> seen;
  std::vector<bool> drop_edge(edges.size(), false);
  for (size_t i = 0; i < edges.size(); ++i) {
    Record& e = *edges[i];
    auto s = mapped.find(str_field(e, "source"));
    auto t = mapped.find(str_field(e, "target"));
    // An edge with no mapped end is kept whatever came before it. It still enters its key, so that
    // a rewritten edge later in the list is recognised as its repeat.
    if (s == mapped.end() && t == mapped.end()) {
      seen.insert(merge_edge_key(e));
      continue;
    }
    if (s != mapped.end()) e["source"] = s->second;
    if (t != mapped.end()) e["target"] = t->second;
    // A rewritten edge goes when both ends became the same node, for example one from the type to
    // its own extension, or when an earlier edge has the same key.
    if (str_field(e, "source") == str_field(e, "target") || !seen.insert(merge_edge_key(e)).second)
      drop_edge[i] = true;
  }
  erase_marked(edges, drop_edge);
}

// Partial declarations become one node when namespace, label and nearest project folder all agree.
// The same name in two projects means two types, and those stay apart.
void merge_csharp_partial_class_nodes_impl(std::vector<extraction::FileRecord>& per_file, RecordList& nodes,
                                           RecordList& edges, const Paths& paths, const std::string& root_in) {
  // The groups point at records owned by the node list, so ids are copied out of them before nodes
  // are erased.
  std::map<std::pair<std::string, std::string>, std::vector<const Record*>> groups;
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& p : nodes) {
    const Record& n = *p;
    if (!support::ends_with(str_field(n, "source_file"), ".cs") || str_field(n, "file_type") != "code") continue;
    const Json* meta = node_metadata(n);
    // Nested types are left out because the key holds just namespace and label: an Inner in each
    // of two outer classes of one namespace would look like the same type.
    if (!truthy_field(meta, "is_partial") || truthy_field(meta, "is_nested_type")) continue;
    const std::string& label = str_field(n, "label");
    if (label.empty()) continue;
    std::pair<std::string, std::string> key{meta ? str_field(*meta, "namespace") : std::string(), label};
    auto& g = groups[key];
    if (g.empty()) order.push_back(key);
    g.push_back(&n);
  }
  // Decided before any path is resolved or folder listed, so a run without split types does no
  // disk work here.
  if (std::none_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.size() >= 2; })) return;

  const std::string root = support::resolve_path(root_in);
  std::unordered_map<std::string, std::string> input_of;  // node id -> input path
  // per_file[i] is taken to come from paths[i], so both lists must be in the same order. If
  // several files hold an id, the first one gives the path.
  for (size_t i = 0; i < per_file.size() && i < paths.size(); ++i)
    for (const auto& n : per_file[i].nodes) input_of.try_emplace(str_field(*n, "id"), paths[i]);
  // Project files among the inputs mark their folders in advance, which spares listing those
  // folders.
  std::unordered_set<std::string> project_dirs;
  for (const std::string& p : paths)
    if (is_project_file(p)) project_dirs.insert(support::path_parent(support::resolve_path(p)));

  std::unordered_map<std::string, std::string> dir_assembly;  // each folder listed once per run
  // Climbs from the file's folder to the nearest one with a project file. For
  // /r/App/Models/User.cs and /r/App/App.csproj it passes Models, stops at /r/App, and remembers
  // that answer for both folders. Nodes without an input path and files without a project get an
  // empty text, and so form one shared assembly.
  auto assembly_of = [&](const Record& n) -> std::string {
    auto in = input_of.find(str_field(n, "id"));
    if (in == input_of.end()) return "";
    std::string dir = support::path_parent(support::resolve_path(in->second));
    std::vector<std::string> walked;
    std::string found;
    for (;;) {
      // The answer of a folder holds for every folder walked on the way up to it, so a remembered
      // one ends the climb.
      if (auto memo = dir_assembly.find(dir); memo != dir_assembly.end()) {
        found = memo->second;
        break;
      }
      walked.push_back(dir);
      bool here = project_dirs.count(dir) > 0;
      if (!here) {
        for (const std::string& name : extraction::detail::fs_list_dir(dir))
          if (is_project_file(name)) {
            here = true;
            break;
          }
      }
      if (here) {
        found = dir;
        break;
      }
      const std::string parent = support::path_parent(dir);
      // Tested after the folder itself was searched, so a project file in the root still counts.
      // The second condition ends the climb at the top of the file system for inputs outside the
      // root.
      if (dir == root || parent == dir) break;
      dir = parent;
    }
    for (const std::string& d : walked) dir_assembly[d] = found;
    return found;
  };

  std::unordered_map<std::string, std::string> mapped;
  for (const auto& key : order) {
    const auto& g = groups[key];
    if (g.size() < 2) continue;
    std::map<std::string, std::vector<const Record*>> by_assembly;
    for (const Record* n : g) by_assembly[assembly_of(*n)].push_back(n);
    for (auto& [assembly, part] : by_assembly) {
      if (part.size() < 2) continue;
      // The first in text order survives, whatever order the files came in; nodes that compare
      // equal keep their list order.
      std::stable_sort(part.begin(), part.end(), [](const Record* a, const Record* b) { return text_order_less(*a, *b); });
      const std::string canonical = str_field(*part[0], "id");
      for (size_t i = 1; i < part.size(); ++i) {
        const std::string& id = str_field(*part[i], "id");
        // A declaration that shares the surviving id must not be mapped, or the erase below would
        // remove the survivor too.
        if (id != canonical) mapped[id] = canonical;
      }
    }
  }
  if (mapped.empty()) return;

  erase_mapped_nodes(nodes, mapped);

  // Once something was merged, every edge passes the test here, rewritten or not, so self-loops
  // and repeats that were there before go as well. The Swift merge tests rewritten edges only.
  std::unordered_set<std::string> seen;
  std::vector<bool> drop_edge(edges.size(), false);
  for (size_t i = 0; i < edges.size(); ++i) {
    Record& e = *edges[i];
    if (auto s = mapped.find(str_field(e, "source")); s != mapped.end()) e["source"] = s->second;
    if (auto t = mapped.find(str_field(e, "target")); t != mapped.end()) e["target"] = t->second;
    if (str_field(e, "source") == str_field(e, "target") || !seen.insert(merge_edge_key(e)).second)
      drop_edge[i] = true;
  }
  erase_marked(edges, drop_edge);

  // Calls not yet bound name their caller by id. They have to follow the merge, or edges made from
  // them later would start at an erased node.
  for (auto& r : per_file) {
    if (!r.raw_calls) continue;
    for (auto& c : *r.raw_calls)
      if (auto m = mapped.find(str_field(*c, "caller_nid")); m != mapped.end()) (*c)["caller_nid"] = m->second;
  }
}

// Leaves one node per namespace label over the whole run, whatever project or folder declares it.
void canonicalize_csharp_namespace_nodes_impl(RecordList& nodes, RecordList& edges) {
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Record& n = *nodes[i];
    auto label = n.find("label");
    if (str_field(n, "type") != "namespace" || label == n.end() || !label->is_string()) continue;
    groups[label->get<std::string>()].push_back(i);
  }
  std::unordered_map<std::string, std::string> mapped;
  std::vector<bool> drop(nodes.size(), false);
  for (auto& [label, g] : groups) {
    if (g.size() < 2) continue;
    // The least node in text order stays; on a tie the earlier one does, as only a strictly
    // smaller node replaces it.
    size_t canonical = g[0];
    for (size_t i : g)
      if (text_order_less(*nodes[i], *nodes[canonical])) canonical = i;
    // Copied, because the record's place in the list changes when nodes are erased.
    const std::string keep = str_field(*nodes[canonical], "id");
    for (size_t i : g) {
      if (i == canonical) continue;
      // Dropped by position and not by id, so the kept node remains even if another node of the
      // group has the same id.
      drop[i] = true;
      mapped[str_field(*nodes[i], "id")] = keep;
    }
  }
  if (mapped.empty()) return;
  erase_marked(nodes, drop);
  // Edges are redirected but not thinned out, so each declaring file keeps its own edge to the
  // shared node.
  for (auto& ep : edges) {
    Record& e = *ep;
    if (auto s = mapped.find(str_field(e, "source")); s != mapped.end()) e["source"] = s->second;
    if (auto t = mapped.find(str_field(e, "target")); t != mapped.end()) e["target"] = t->second;
  }
}

}  // namespace kelvora::resolution
