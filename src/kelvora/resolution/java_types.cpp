#include "kelvora/resolution/java_types.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/java_scan.hpp"
#include "kelvora/resolution/syntax.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

std::string last_dotted(const std::string& name) {
  const auto cut = name.rfind('.');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

struct JavaFacts {
  std::string package;
  std::unordered_map<std::string, std::string> imports;  // simple name -> qualified name
};

// The facts the record carries, else those of the file parsed here.
std::optional<extraction::JavaFileFacts> file_facts(const extraction::FileRecord& record, const std::string& path) {
  if (auto facts = extraction::java_facts_in(record)) return facts;
  const auto parsed = syntax::parse_file("java", path);
  if (!parsed) return std::nullopt;
  return extraction::scan_java_facts(parsed->root(), parsed->source);
}

// Packages are read the way the type pass always has: the last declaration in the tree.
JavaFacts type_pass_facts(const extraction::JavaFileFacts& file) {
  JavaFacts facts;
  facts.package = file.last_package;
  for (const auto& import : file.imports) {
    const std::string& name = import.first;
    if (support::ends_with(name, ".*") || name.find('.') == std::string::npos) continue;
    const std::string simple = last_dotted(name);
    if (begins_upper(simple)) facts.imports[simple] = name;
  }
  return facts;
}

std::string dotted(const std::string& package, const std::string& name) {
  return package.empty() ? name : package + "." + name;
}

bool is_class_label(const std::string& label) {
  return begins_upper(label) && !support::ends_with(label, ")") && !support::ends_with(label, ".java");
}

// Every dotted segment begins with an upper-case letter (a nested type's path).
bool all_capitalised(const std::string& dotted_name) {
  if (dotted_name.empty()) return false;
  for (const auto& seg : support::split(dotted_name, "."))
    if (!begins_upper(seg)) return false;
  return true;
}

bool package_matches(const std::string& import_package, const std::string& candidate_package) {
  if (import_package == candidate_package) return true;
  if (candidate_package.empty()) return all_capitalised(import_package);
  const std::string head = candidate_package + ".";
  return support::starts_with(import_package, head) && all_capitalised(import_package.substr(head.size()));
}

class JavaTypePass {
 public:
  JavaTypePass(RecordList& nodes, RecordList& edges) : nodes_(nodes), edges_(edges) {}

  void run(const FileRecordRefs& records, const Paths& paths) {
    if (!extraction::grammar("java")) return;
    for (size_t i = 0; i < records.size() && i < paths.size(); ++i) {
      const auto files = record_source_files(*records[i]);
      if (files.empty()) continue;
      const auto file = file_facts(*records[i], paths[i]);
      if (!file) continue;
      kept_.push_back(std::make_unique<JavaFacts>(type_pass_facts(*file)));
      for (const auto& file : files) facts_[file] = kept_.back().get();
    }
    build_index();
    if (stubs_.empty()) return;
    ExternalStubs external(present_);
    std::unordered_set<std::string> old_targets;
    for (auto& p : edges_) {
      Record& e = *p;
      if (!one_of(str_field(e, "relation"), {"extends", "imports", "inherits", "implements", "references"})) continue;
      const std::string target = str_field(e, "target");
      auto stub = stubs_.find(target);
      if (stub == stubs_.end()) continue;
      const std::string new_target = resolve(e, stub->second, external);
      if (new_target.empty() || new_target == target) continue;
      old_targets.insert(target);
      e["target"] = new_target;
    }
    external.append_to(nodes_);
    drop_repeated_attribute_references();
    remove_unreferenced_stubs(nodes_, edges_, old_targets);
  }

 private:
  const JavaFacts* facts_of(const std::string& file) const {
    auto it = facts_.find(file);
    return it == facts_.end() ? nullptr : it->second;
  }
  const std::string* indexed(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &it->second;
  }

  void build_index() {
    // Views into the nodes' ids: the pass changes no id.
    std::unordered_map<std::string_view, const Record*> by_id;
    by_id.reserve(nodes_.size());
    for (const auto& p : nodes_) {
      const std::string& id = str_field(*p, "id");
      if (id.empty()) continue;
      present_.insert(id);
      by_id.try_emplace(id, p.get());
    }
    // Nested types: the enclosing type of each contained type of the same file.
    std::unordered_map<std::string_view, std::string_view> enclosing;
    for (const auto& p : edges_) {
      const Record& e = *p;
      if (str_field(e, "relation") != "contains") continue;
      auto parent = by_id.find(str_field(e, "source"));
      auto child = by_id.find(str_field(e, "target"));
      if (parent == by_id.end() || child == by_id.end()) continue;
      const std::string& file = str_field(*parent->second, "source_file");
      if (file != str_field(*child->second, "source_file")) continue;
      const std::string& label = str_field(*parent->second, "label");
      if (!begins_upper(label) || support::ends_with(label, ".java")) continue;
      enclosing[child->first] = parent->first;
    }
    for (const auto& p : nodes_) {
      const Record& n = *p;
      const std::string& id = str_field(n, "id");
      const std::string& label = str_field(n, "label");
      const std::string& file = str_field(n, "source_file");
      if (id.empty() || label.empty()) continue;
      if (file.empty()) {
        if (begins_upper(label) || label.find('.') != std::string::npos) stubs_.try_emplace(id, label);
        continue;
      }
      const JavaFacts* facts = facts_of(file);
      if (!facts || !is_class_label(label)) continue;
      // A nested type is named through its enclosing types only: a bare name of
      // the package is a top-level type, never another class's member.
      auto up = enclosing.find(id);
      if (up == enclosing.end()) {
        index_.try_emplace(dotted(facts->package, label), id);
        continue;
      }
      member_types_.try_emplace({file, label}, id);
      std::vector<std::string> chain{label};
      std::unordered_set<std::string_view> seen{id};
      for (; up != enclosing.end() && seen.insert(up->second).second; up = enclosing.find(up->second))
        chain.push_back(str_field(*by_id[up->second], "label"));
      std::reverse(chain.begin(), chain.end());
      index_.try_emplace(dotted(facts->package, support::join(chain, ".")), id);
    }
  }

  // The id the edge should end at; "" to leave it.
  std::string resolve(const Record& e, const std::string& label, ExternalStubs& external) const {
    if (label.find('.') != std::string::npos) {
      const std::string* hit = indexed(label);
      return hit ? *hit : std::string();
    }
    const JavaFacts* facts = facts_of(str_field(e, "source_file"));
    if (facts) {
      auto imported = facts->imports.find(label);
      if (imported != facts->imports.end()) {
        const std::string& name = imported->second;
        if (const std::string* hit = indexed(name)) return *hit;
        // An import through an outer class the index does not know: try the
        // package without the capitalised segments before the name.
        std::vector<std::string> leading = support::split(name, ".");
        leading.pop_back();
        while (!leading.empty() && begins_upper(leading.back())) {
          leading.pop_back();
          if (const std::string* hit = indexed(dotted(support::join(leading, "."), label))) return *hit;
        }
        return external.id_for(name, extraction::make_id(name), name);
      }
    }
    // Inside its file a member type is named by its own name.
    if (facts) {
      auto member = member_types_.find({str_field(e, "source_file"), label});
      if (member != member_types_.end()) return member->second;
    }
    const std::string* hit = indexed(dotted(facts ? facts->package : std::string(), label));
    return hit ? *hit : std::string();
  }

  // Repeated identical annotation references of one Java file count once.
  void drop_repeated_attribute_references() {
    // Relation and context are fixed, so the rest of the key tells repeats apart.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
    std::vector<bool> drop(edges_.size(), false);
    for (size_t i = 0; i < edges_.size(); ++i) {
      const Record& e = *edges_[i];
      if (str_field(e, "relation") != "references" || str_field(e, "context") != "attribute") continue;
      const std::string& file = str_field(e, "source_file");
      if (!facts_of(file)) continue;
      drop[i] = !seen.emplace(str_field(e, "source"), str_field(e, "target"), file, str_field(e, "source_location"))
                     .second;
    }
    erase_marked(edges_, drop);
  }

  RecordList& nodes_;
  RecordList& edges_;
  std::vector<std::unique_ptr<JavaFacts>> kept_;
  std::unordered_map<std::string, const JavaFacts*> facts_;
  std::unordered_set<std::string> present_;
  std::unordered_map<std::string, std::string> index_;  // qualified name -> id
  std::unordered_map<std::string, std::string> stubs_;  // id -> label
  std::map<std::pair<std::string, std::string>, std::string> member_types_;  // (file, label) -> first nested type
};

// The id the run gives an input's file node: the record's own file node when it
// has one (so a relative input's edges start where its absolute form's would).
std::string file_node_id(const extraction::FileRecord& record, const std::string& path) {
  const std::string name = support::path_name(path);
  for (const auto& n : record.nodes) {
    const Record& node = *n;
    if (str_field(node, "label") == name && !str_field(node, "source_file").empty()) {
      const std::string& id = str_field(node, "id");
      if (!id.empty()) return id;
    }
  }
  return extraction::make_id(path);
}

}  // namespace

void resolve_java_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                       RecordList& edges) {
  JavaTypePass(nodes, edges).run(records, paths);
}

RecordList resolve_cross_file_java_imports_impl(const FileRecordRefs& records, const Paths& paths) {
  RecordList out;
  if (!extraction::grammar("java")) return out;
  const size_t n = std::min(records.size(), paths.size());
  // Each file's imports as written, with their lines; a tree lives only while its file is read.
  struct Import {
    std::string name;
    int line;
  };
  std::vector<std::optional<std::vector<Import>>> imports(n);
  std::unordered_map<std::string, std::string> packages;
  for (size_t i = 0; i < n; ++i) {
    const auto file = file_facts(*records[i], paths[i]);
    if (!file) continue;
    packages[paths[i]] = file->package;
    for (const auto& source_file : record_source_files(*records[i])) packages.try_emplace(source_file, file->package);
    auto& list = imports[i].emplace();
    for (const auto& [name, line] : file->imports) list.push_back({name, line});
  }

  struct Candidate {
    std::string id;
    std::string package;
  };
  std::unordered_map<std::string, std::vector<Candidate>> candidates;
  for (size_t i = 0; i < n; ++i) {
    for (const auto& p : records[i]->nodes) {
      const Record& node = *p;
      const std::string& label = str_field(node, "label");
      const std::string& id = str_field(node, "id");
      const std::string& file = str_field(node, "source_file");
      if (label.empty() || id.empty() || file.empty() || !is_class_label(label)) continue;
      auto pkg = packages.find(file);
      candidates[label].push_back({id, pkg == packages.end() ? std::string() : pkg->second});
    }
  }

  std::set<std::pair<std::string, std::string>> linked;
  for (size_t i = 0; i < n; ++i) {
    if (!imports[i]) continue;
    const std::string file_id = file_node_id(*records[i], paths[i]);
    const std::string source_file = own_source_file(*records[i], paths[i]);
    for (const Import& import : *imports[i]) {
      if (support::ends_with(import.name, ".*")) continue;
      std::vector<std::string> segments = support::split(import.name, ".");
      if (segments.empty()) continue;
      std::string simple = segments.back();
      segments.pop_back();
      // A static member import names the member of a class: link the class.
      if (begins_lower(simple) && !segments.empty()) {
        simple = segments.back();
        segments.pop_back();
      }
      const std::string package = support::join(segments, ".");
      auto found = candidates.find(simple);
      if (found == candidates.end()) continue;
      for (const Candidate& c : found->second) {
        if (c.id == file_id || !package_matches(package, c.package)) continue;
        if (!linked.emplace(file_id, c.id).second) continue;
        Json edge = Json::object();
        edge["source"] = file_id;
        edge["target"] = c.id;
        edge["relation"] = "imports";
        edge["confidence"] = "EXTRACTED";
        edge["confidence_score"] = 1.0;
        edge["source_file"] = source_file;
        edge["source_location"] = "L" + std::to_string(import.line);
        edge["weight"] = 1.0;
        out.push_back(extraction::make_record(std::move(edge)));
      }
    }
  }
  return out;
}

}  // namespace kelvora::resolution
