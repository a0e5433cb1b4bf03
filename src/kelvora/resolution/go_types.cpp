/*
 * Redirects Go `embeds` and `references` edges from stubs labelled like `alias.Type` to the type
 * they mean. It first gathers each file's import map, then indexes the contained type definitions
 * by import path and name, and finally expands each stub's alias through the map of the edge's own
 * file. A unique definition becomes the new target, and anything else goes to an external stub
 * named by the full import path. New stubs join the node list only after the edge loop, and
 * abandoned old ones are cleaned up last.
 */
#include "kelvora/resolution/go_types.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/go_import_path.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kelvora::resolution {

namespace {

using ImportMap = std::unordered_map<std::string, std::string>;  // local package name -> import path

// A record without an import object gives an empty map, and entries whose value is not a string
// are skipped.
ImportMap import_map_of(const extraction::FileRecord& record) {
  ImportMap out;
  auto it = record.extra.find("go_imports");
  if (it == record.extra.end() || !it->is_object()) return out;
  for (auto item = it->begin(); item != it->end(); ++item)
    if (item->is_string()) out.emplace(item.key(), item->get<std::string>());
  return out;
}

}  // namespace

void resolve_go_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                     RecordList& edges, const std::string& root, const RecordList& context_nodes,
                                     const RecordList& context_edges) {
  std::unordered_map<std::string, ImportMap> imports;         // source file -> its record's import map
  std::unordered_map<std::string, std::string> input_of;      // source file -> the record's input path
  for (size_t i = 0; i < records.size() && i < paths.size(); ++i) {
    const ImportMap map = import_map_of(*records[i]);
    for (const auto& n : records[i]->nodes) {
      const std::string& file = str_field(*n, "source_file");
      if (file.empty()) continue;
      // Stored even when the map is empty. Nodes may name their file differently from the input
      // path, so both tables are keyed by the nodes' spelling.
      imports[file] = map;
      input_of[file] = paths[i];
    }
  }
  if (imports.empty()) return;

  // Views into the edges: none changes before the definitions are read.
  std::unordered_set<std::string_view> contained;
  // Context edges count as well, so that a definition found only in the context nodes can pass the
  // `contains` test below. The context lists are read and not changed.
  for (const RecordList* list : {static_cast<const RecordList*>(&edges), &context_edges})
    for (const auto& p : *list)
      if (str_field(*p, "relation") == "contains") contained.insert(str_field(*p, "target"));

  // Definitions by import path and label, in order; one go.mod lookup per folder.
  extraction::GoModuleMemo memo;
  std::unordered_map<std::string, std::optional<std::string>> package_of;  // folder as written -> import path
  std::unordered_map<std::string, std::vector<std::string>> definitions;
  for (const RecordList* list : {static_cast<const RecordList*>(&nodes), &context_nodes}) {
    for (const auto& p : *list) {
      const Record& n = *p;
      const std::string& file = str_field(n, "source_file");
      const std::string& label = str_field(n, "label");
      const std::string& id = str_field(n, "id");
      if (file.empty() || label.empty() || id.empty() || !contained.count(id) || !is_type_like_definition(n))
        continue;
      auto input = input_of.find(file);
      // The input path is preferred for locating the package; a file without a record, such as one
      // known from context alone, falls back to its source path.
      const std::string& where = input == input_of.end() ? file : input->second;
      const std::string folder = support::path_parent(where);
      auto known = package_of.find(folder);
      if (known == package_of.end())
        known = package_of.emplace(folder, extraction::go_import_path_for_file(where, root, &memo)).first;
      // A type `Handler` in package path net/http is filed under "net/http.Handler". Ids are
      // collected in a list so that duplicates show up as ambiguous later.
      if (known->second) definitions[*known->second + "." + label].push_back(id);
    }
  }

  std::unordered_map<std::string, std::string> qualified_stubs;  // id -> label
  std::unordered_set<std::string> present;
  for (const auto& p : nodes) {
    const Record& n = *p;
    const std::string& id = str_field(n, "id");
    if (id.empty()) continue;
    present.insert(id);
    const std::string& label = str_field(n, "label");
    if (str_field(n, "source_file").empty() && label.find('.') != std::string::npos) qualified_stubs.try_emplace(id, label);
  }
  if (qualified_stubs.empty()) return;

  ExternalStubs external(present);
  std::unordered_set<std::string> old_targets;
  for (auto& p : edges) {
    Record& e = *p;
    const std::string& relation = str_field(e, "relation");
    if (relation != "embeds" && relation != "references") continue;
    // Copied because the edge's field is overwritten below while the old id is still needed.
    const std::string target = str_field(e, "target");
    auto stub = qualified_stubs.find(target);
    if (stub == qualified_stubs.end()) continue;
    const std::string& label = stub->second;
    // Splits at the last dot: "http.Handler" gives alias "http" and type "Handler". Every label in
    // this table contains a dot, so the search cannot fail.
    const auto dot = label.rfind('.');
    const std::string alias = label.substr(0, dot), type_name = label.substr(dot + 1);
    // The alias has meaning only within the file that wrote it, so the edge's source file picks
    // the map.
    auto map = imports.find(str_field(e, "source_file"));
    if (map == imports.end() || type_name.empty()) continue;
    auto path = map->second.find(alias);
    if (path == map->second.end()) continue;
    const std::string qualified = path->second + "." + type_name;
    auto defs = definitions.find(qualified);
    // With no definition, or with two or more, no candidate is chosen; the edge goes to a stub for
    // the qualified name, where files using different aliases for one package meet.
    const std::string new_target = defs != definitions.end() && defs->second.size() == 1
                                       ? defs->second.front()
                                       : external.id_for(qualified, extraction::make_id("go", "type", qualified),
                                                         qualified);
    if (new_target == target) continue;
    old_targets.insert(target);
    e["target"] = new_target;
  }
  external.append_to(nodes);
  remove_unreferenced_stubs(nodes, edges, old_targets);
}

}  // namespace kelvora::resolution
