/*
 * Re-targets PHP import, supertype and reference edges to the class that the file's namespace and
 * use clauses denote. Facts are gathered per source file and defined classes are indexed by
 * qualified name; each edge's target is then turned back into a label, the label into a qualified
 * name, and that into a node id or an external stub. New stubs are appended and abandoned ones
 * removed only after the edge loop.
 */
#include "kelvora/resolution/php_types.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/php_scan.hpp"
#include "kelvora/resolution/syntax.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

bool is_php_supertype_relation(const std::string& r) { return one_of(r, {"inherits", "implements", "mixes_in"}); }

// `use_keys` exists beside `uses` because the import search takes the first matching key, and
// walking an unordered map would make that choice unstable.
struct PhpFacts {
  std::string namespace_name;
  std::vector<std::string> use_keys;  // in the order the clauses came
  std::unordered_map<std::string, std::string> uses;
  std::map<std::pair<std::string, std::string>, extraction::PhpRawName> raw;  // (relation, base-name key)
};

// The facts the record carries, else those of the file parsed here; nothing for
// a file that declares two namespaces: its names cannot be placed.
std::optional<PhpFacts> php_file_facts(const extraction::FileRecord& record, const std::string& path) {
  auto file = extraction::php_facts_in(record);
  if (!file) {
    const auto parsed = syntax::parse_file(extraction::php_fact_grammar(), path);
    if (!parsed) return std::nullopt;
    file = extraction::scan_php_facts(parsed->root(), parsed->source);
  }
  if (file->namespaces.size() > 1) return std::nullopt;
  PhpFacts facts;
  if (!file->namespaces.empty()) facts.namespace_name = file->namespaces.front();
  for (auto& [key, qualified] : file->uses) {
    // The key is copied here before the next line moves it away, so these two lines cannot be
    // swapped.
    facts.use_keys.push_back(key);
    facts.uses.emplace(std::move(key), std::move(qualified));
  }
  facts.raw = std::move(file->raw);
  return facts;
}

}  // namespace

// In namespace App with `http` mapped to Lib\Http, "\Foo\Bar" gives Foo\Bar, "Http\Client" gives
// Lib\Http\Client and "User" gives App\User.
std::string php_fqn_from_raw(const std::string& raw, const std::string& namespace_name,
                             const std::unordered_map<std::string, std::string>& uses) {
  const std::string name = support::strip(raw);
  auto relative = [&](const std::string& n) { return namespace_name.empty() ? n : namespace_name + "\\" + n; };
  // Tested before the search for a separator, which would otherwise find this backslash at 0 and
  // look up an empty first segment.
  if (!name.empty() && name[0] == '\\') return extraction::php_strip_leading_backslashes(name);
  const auto cut = name.find('\\');
  if (cut != std::string::npos) {
    auto it = uses.find(support::to_lower(name.substr(0, cut)));
    if (it != uses.end()) return it->second + name.substr(cut);
    return relative(name);
  }
  auto it = uses.find(support::to_lower(name));
  if (it != uses.end()) return it->second;
  return relative(name);
}

void resolve_php_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                      RecordList& edges) {
  // Without the PHP grammar nothing is changed, even for records that carry their own facts.
  if (!extraction::grammar(extraction::php_fact_grammar())) return;

  // Facts by every source file its record's nodes name.
  std::vector<std::shared_ptr<const PhpFacts>> kept;
  std::unordered_map<std::string, const PhpFacts*> facts_by_file;
  for (size_t i = 0; i < records.size() && i < paths.size(); ++i) {
    const std::vector<std::string> files = record_source_files(*records[i]);
    if (files.empty()) continue;
    auto facts = php_file_facts(*records[i], paths[i]);
    if (!facts) continue;
    // The map below holds bare pointers, so each set of facts lives on the heap, where growth of
    // `kept` does not move it. Files of one record share one set.
    kept.push_back(std::make_shared<const PhpFacts>(std::move(*facts)));
    for (const auto& file : files) facts_by_file[file] = kept.back().get();
  }
  if (facts_by_file.empty()) return;

  auto qualified_key = [](const PhpFacts& f, const std::string& label) {
    return support::to_lower(f.namespace_name.empty() ? label : f.namespace_name + "\\" + label);
  };
  std::unordered_map<std::string, std::string> index;  // lower-cased qualified name -> id
  std::unordered_map<std::string, std::string> stub_labels;
  std::unordered_set<std::string> present;
  for (const auto& p : nodes) {
    const Record& n = *p;
    const std::string& id = str_field(n, "id");
    const std::string& label = str_field(n, "label");
    const std::string& file = str_field(n, "source_file");
    if (!id.empty()) present.insert(id);
    // A node with an id and a label but no source file counts as a stub; its label is the name to
    // resolve.
    if (!id.empty() && file.empty() && !label.empty()) stub_labels.try_emplace(id, label);
    if (label.empty() || id.empty() || file.empty()) continue;
    // Labels such as `run()` or `User.php` stay out of the class index.
    if (support::ends_with(label, ")") || label.find('.') != std::string::npos) continue;
    auto f = facts_by_file.find(file);
    // When two nodes have the same qualified name, the first in node order keeps it.
    if (f != facts_by_file.end()) index.try_emplace(qualified_key(*f->second, label), id);
  }

  ExternalStubs external(present);
  std::unordered_set<std::string> old_targets;
  for (auto& p : edges) {
    Record& e = *p;
    const std::string& relation = str_field(e, "relation");
    if (!one_of(relation, {"imports", "inherits", "mixes_in", "implements", "references"})) continue;
    auto f = facts_by_file.find(str_field(e, "source_file"));
    if (f == facts_by_file.end()) continue;
    const PhpFacts& facts = *f->second;
    const std::string target = str_field(e, "target");

    std::string label;
    if (auto s = stub_labels.find(target); s != stub_labels.end()) {
      label = s->second;
    } else if (relation == "imports") {
      // The per-file extractor points a use declaration at the id of its alias or last segment.
      for (const auto& key : facts.use_keys)
        if (extraction::make_id(key) == target) {
          label = key;
          break;
        }
    }
    if (label.empty()) continue;
    const std::string bare = extraction::php_name_key(label);

    std::string qualified;
    bool explicit_ref = false;
    const extraction::PhpRawName* raw = nullptr;
    if (is_php_supertype_relation(relation)) {
      auto r = facts.raw.find({relation, bare});
      if (r != facts.raw.end() && !r->second.voided) raw = &r->second;
    }
    // A supertype written with a backslash outranks the use map: in namespace App, "Core\Model"
    // becomes App\Core\Model even if the file imports Lib\Model.
    if (raw && raw->text.find('\\') != std::string::npos) {
      qualified = php_fqn_from_raw(raw->text, facts.namespace_name, facts.uses);
      explicit_ref = true;
    } else if (auto u = facts.uses.find(bare); u != facts.uses.end()) {
      qualified = u->second;
      explicit_ref = true;
    } else if (!facts.namespace_name.empty()) {
      // The namespace is only assumed here, so `explicit_ref` stays false: the edge moves if the
      // index has the name and is otherwise left alone, with no stub made.
      qualified = facts.namespace_name + "\\" + label;
    } else {
      continue;
    }

    // PHP class names ignore case, so the lookup uses the same lower-cased form as the index.
    const std::string key = support::to_lower(qualified);
    std::string new_target;
    if (auto hit = index.find(key); hit != index.end()) {
      new_target = hit->second;
    } else if (explicit_ref) {
      new_target = external.id_for(key, extraction::make_id(qualified), qualified);
    }
    if (new_target.empty() || new_target == target) continue;
    old_targets.insert(target);
    e["target"] = new_target;
  }
  external.append_to(nodes);
  // Whether an old target has lost its last edge is known only once all edges are re-targeted.
  remove_unreferenced_stubs(nodes, edges, old_targets);
}

}  // namespace kelvora::resolution
