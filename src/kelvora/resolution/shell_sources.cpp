/*
 * Links shell scripts by walking the same records twice. The first walk resolves each
 * `bash_sources` entry to a path, keeps those that match an input of the run, and notes them per
 * file id in `sourced`. The second walk looks up each raw call's callee in the function maps of
 * the files its script sources, so it needs `sourced` and `functions` filled beforehand. Both
 * walks share one set of edge triples, which stops an edge from being added twice.
 */
#include "kelvora/resolution/shell_sources.hpp"

#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// The result points into `record`, so it holds only while that record stays unchanged.
const Json* member_of(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Function name -> node id, one map per file id.
using FunctionsByFile = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// Labels lose their trailing "()" so that the key equals the callee text of a raw call: "build ()"
// becomes "build". When a file defines a name twice, the later node in record order replaces the
// earlier one.
void collect_functions(const RecordList& nodes, std::unordered_map<std::string, std::string>& into) {
  for (const auto& p : nodes) {
    if (!p || !p->is_object()) continue;
    const Json* meta = extraction::json_field(*p, "metadata");
    if (!meta || !meta->is_object() || str_field(*meta, "kind") != "bash_function") continue;
    std::string name = support::strip(str_field(*p, "label"));
    if (support::ends_with(name, "()")) name = support::strip(name.substr(0, name.size() - 2));
    const std::string& id = str_field(*p, "id");
    if (!name.empty() && !id.empty()) into[name] = id;
  }
}

// `origin` is the raw call or the side-table entry the edge comes from.
template <class Origin>
RecordPtr pass_edge(const std::string& source, const std::string& target, const char* relation, const char* context,
                    const Origin& origin, const std::string& script) {
  // The entry's own file wins; the script's path as passed stands in when the entry has none.
  const std::string& file = str_field(origin, "source_file");
  return extraction::make_record({{"source", source},
                                  {"target", target},
                                  {"relation", relation},
                                  {"confidence", "EXTRACTED"},
                                  {"confidence_score", 1.0},
                                  {"source_file", file.empty() ? script : file},
                                  {"source_location", str_field(origin, "source_location")},
                                  {"weight", 1.0},
                                  {"context", context}});
}

}  // namespace

namespace detail {

std::string bash_make_id(const std::vector<std::string>& parts) { return extraction::make_id(parts); }

std::string file_node_id_for_path(const std::string& path, const std::string& root) {
  // Both sides are resolved before they are compared, so a relative root and an absolute path
  // still match. An empty root goes straight to the whole-path id.
  const std::string resolved = support::resolve_path(path);
  std::string rel;
  if (!root.empty() && support::relative_to(resolved, support::resolve_path(root), rel))
    return bash_make_id({extraction::file_stem(rel)});
  return bash_make_id({resolved});
}

}  // namespace detail

EdgeTriples existing_edge_pairs(const RecordList& edges) {
  EdgeTriples out;
  for (const auto& p : edges) {
    if (!p) continue;
    const std::string& s = str_field(*p, "source");
    const std::string& t = str_field(*p, "target");
    if (!s.empty() && !t.empty()) out.emplace(s, t, str_field(*p, "relation"));
  }
  return out;
}

RecordList resolve_bash_source_edges_impl(const FileRecordRefs& records, const Paths& paths, const std::string& root,
                                          const RecordList& existing_edges) {
  // The two lists run in parallel, record i belonging to path i; a surplus in the longer one is
  // ignored.
  const size_t n = std::min(records.size(), paths.size());
  std::vector<std::string> resolved(n), file_ids(n);
  std::unordered_map<std::string, std::string> input_ids;  // resolved input path -> file id
  for (size_t i = 0; i < n; ++i) {
    resolved[i] = support::resolve_path(paths[i]);
    file_ids[i] = detail::file_node_id_for_path(resolved[i], root);
    input_ids.emplace(resolved[i], file_ids[i]);
  }
  // Inputs that share a file id also share one function map.
  FunctionsByFile functions;
  for (size_t i = 0; i < n; ++i)
    if (records[i]) collect_functions(records[i]->nodes, functions[file_ids[i]]);
  // Built on first need: most scripts source nothing the run holds.
  std::optional<EdgeTriples> triples;
  // Asking also records the triple, so this must stay the last test before the edge is pushed; a
  // test placed after it could drop an edge that the set already counts as present.
  auto is_new = [&](const std::string& source, const std::string& target, const char* relation) {
    if (!triples) triples = existing_edge_pairs(existing_edges);
    return triples->emplace(source, target, relation).second;
  };

  RecordList imports, calls;
  std::unordered_map<std::string, std::vector<std::string>> sourced;  // file id -> sourced file ids, first-seen order
  for (size_t i = 0; i < n; ++i) {
    if (!records[i]) continue;
    const Json* entries = member_of(records[i]->extra, "bash_sources");
    if (!entries || !entries->is_array()) continue;
    const std::string script_dir = support::path_parent(resolved[i]);
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const std::string target_text = str_field(entry, "target_path");
      // Only the blank test strips; the path is joined with the text as written.
      if (support::strip(target_text).empty()) continue;
      // Relative to the sourcing script, as the shell reads it from there; a
      // file-system failure skips the entry.
      std::string target;
      try {
        target = support::resolve_path(support::path_join(script_dir, target_text));
      } catch (const std::exception&) {
        continue;
      }
      auto hit = input_ids.find(target);
      if (hit == input_ids.end()) continue;
      const std::string& target_id = hit->second;
      // Filled before the checks for self-sourcing and known edges: the call walk needs the
      // sourced file even when its import edge already exists.
      auto& list = sourced[file_ids[i]];
      if (std::find(list.begin(), list.end(), target_id) == list.end()) list.push_back(target_id);
      if (target_id == file_ids[i]) continue;
      if (!is_new(file_ids[i], target_id, "imports_from")) continue;
      imports.push_back(pass_edge(file_ids[i], target_id, "imports_from", "import", entry, paths[i]));
    }
  }

  for (size_t i = 0; i < n; ++i) {
    if (!records[i] || !records[i]->raw_calls) continue;
    auto src = sourced.find(file_ids[i]);
    if (src == sourced.end() || src->second.empty()) continue;
    for (const auto& p : *records[i]->raw_calls) {
      if (!p || !p->is_object()) continue;
      const Record& call = *p;
      if (str_field(call, "language") != "bash") continue;
      const std::string& callee = str_field(call, "callee");
      const std::string& caller = str_field(call, "caller_nid");
      if (callee.empty() || caller.empty()) continue;
      std::string target;
      // Counts the sourced files that define the callee, each file id being listed once. With
      // `log` in both a.sh and b.sh the count is 2 and no edge is made, since the name alone
      // cannot tell which one is meant.
      int matches = 0;
      for (const std::string& file_id : src->second) {
        auto f = functions.find(file_id);
        if (f == functions.end()) continue;
        if (auto fn = f->second.find(callee); fn != f->second.end()) {
          ++matches;
          target = fn->second;
        }
      }
      // A function that calls its own name gets no edge to itself.
      if (matches != 1 || target == caller) continue;
      if (!is_new(caller, target, "calls")) continue;
      calls.push_back(pass_edge(caller, target, "calls", "call", call, paths[i]));
    }
  }
  // The moved-from pointers left in `calls` are not read again.
  imports.insert(imports.end(), std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
  return imports;
}

}  // namespace kelvora::resolution
