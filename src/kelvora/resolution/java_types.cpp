#include "kelvora/resolution/java_types.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/java_scan.hpp"
#include "kelvora/resolution/member_calls.hpp"
#include "kelvora/resolution/syntax.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

std::string last_dotted(const std::string& name) {
  const auto cut = name.rfind('.');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

using Text = const std::string*;  // a record's pooled text, null for ""

struct JavaFacts {
  std::string package;
  // (simple name, qualified name) by simple name, the last import of each name only.
  std::vector<std::pair<std::string, std::string>> imports;

  const std::string* import_of(std::string_view simple) const {
    auto it = std::lower_bound(imports.begin(), imports.end(), simple,
                               [](const auto& entry, std::string_view name) { return entry.first < name; });
    return it != imports.end() && it->first == simple ? &it->second : nullptr;
  }
};

// The facts the record carries, else those of the file parsed here.
std::optional<extraction::JavaFileFacts> file_facts(const extraction::FileRecord& record, const std::string& path) {
  if (auto facts = extraction::java_facts_in(record)) return facts;
  const auto parsed = syntax::parse_file("java", path);
  if (!parsed) return std::nullopt;
  return extraction::scan_java_facts(parsed->root(), parsed->source);
}

// Packages are read the way the type pass always has: the last declaration in the tree.
JavaFacts type_pass_facts(extraction::JavaFileFacts&& file) {
  JavaFacts facts;
  facts.package = std::move(file.last_package);
  // Latest first, so that a stable sort leaves each name's last import at the head of its run.
  for (auto it = file.imports.rbegin(); it != file.imports.rend(); ++it) {
    std::string& name = it->first;
    if (support::ends_with(name, ".*") || name.find('.') == std::string::npos) continue;
    std::string simple = last_dotted(name);
    if (begins_upper(simple)) facts.imports.emplace_back(std::move(simple), std::move(name));
  }
  std::stable_sort(facts.imports.begin(), facts.imports.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  facts.imports.erase(std::unique(facts.imports.begin(), facts.imports.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      facts.imports.end());
  return facts;
}

std::string dotted(std::string_view package, std::string_view name) {
  std::string out;
  out.reserve(package.size() + 1 + name.size());
  if (!package.empty()) out.append(package).push_back('.');
  out.append(name);
  return out;
}

bool is_class_label(const std::string& label) {
  return begins_upper(label) && !support::ends_with(label, ")") && !support::ends_with(label, ".java");
}

// Every dotted segment begins with an upper-case letter (a nested type's path).
bool all_capitalised(std::string_view dotted_name) {
  if (dotted_name.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t cut = dotted_name.find('.', start);
    if (!begins_upper(dotted_name.substr(start, cut == std::string_view::npos ? cut : cut - start))) return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

bool package_matches(std::string_view import_package, std::string_view candidate_package) {
  if (import_package == candidate_package) return true;
  if (candidate_package.empty()) return all_capitalised(import_package);
  return import_package.size() > candidate_package.size() && import_package.starts_with(candidate_package) &&
         import_package[candidate_package.size()] == '.' &&
         all_capitalised(import_package.substr(candidate_package.size() + 1));
}

// The sourceless stubs of the qualified names an import proves external: one
// per id, none for an id the run already holds, appended after the pass's visit.
class ImportedStubs {
 public:
  explicit ImportedStubs(const PooledMap<const Record*>& present) : present_(present) {}

  Text id_for(const std::string& name) {
    auto [id, fresh] = ids_.try_emplace(name, nullptr);
    if (!fresh) return *id;
    const Text made = intern_record_text(extraction::make_id(name));
    *id = made;
    if (!present_.find(pooled_key(*made)) && made_.try_emplace(made, true).second)
      stubs_.push_back(extraction::make_record(external_stub(*made, name)));
    return made;
  }
  void append_to(RecordList& nodes) {
    for (auto& s : stubs_) nodes.push_back(std::move(s));
    stubs_.clear();
  }

 private:
  const PooledMap<const Record*>& present_;
  FlatMap<std::string, Text, FlatHash> ids_;  // qualified name -> id
  PooledMap<bool> made_;
  RecordList stubs_;
};

class JavaTypePass {
  // A sourceless node whose edges the pass may re-point, and the edge ends that name it.
  struct Stub {
    Text label;
    std::uint32_t ends = 0;
    bool left = false;  // an edge was re-pointed from it
  };

 public:
  JavaTypePass(RecordList& nodes, RecordList& edges) : nodes_(nodes), edges_(edges) {}

  void run(const FileRecordRefs& records, const Paths& paths) {
    if (!extraction::grammar("java")) return;
    for (size_t i = 0; i < records.size() && i < paths.size(); ++i) {
      const extraction::FileRecord& record = *records[i];
      if (std::none_of(record.nodes.begin(), record.nodes.end(),
                       [](const auto& n) { return !str_field(*n, "source_file").empty(); }))
        continue;
      auto file = file_facts(record, paths[i]);
      if (!file) continue;
      kept_.push_back(std::make_unique<JavaFacts>(type_pass_facts(std::move(*file))));
      Text last = nullptr;
      for (const auto& n : record.nodes) {
        const Text source_file = pooled_field(*n, "source_file");
        if (!source_file || source_file == last) continue;
        last = source_file;
        facts_[source_file] = kept_.back().get();
      }
    }
    read_nodes();
    if (stubs_.size() == 0) return;
    read_edges();
    build_index();

    ImportedStubs external(by_id_);
    // An edge's new end follows from its file and its stub's label alone, and a
    // file names one type from many of its edges: each pair is resolved once.
    FlatMap<std::pair<Text, Text>, Text, FlatHash> resolved;  // (file, label) -> new end
    bool moved = false;
    for (std::size_t i : to_stubs_) {
      Record& e = *edges_[i];
      const Text target = pooled_field(e, "target");
      Stub& stub = *stubs_.find(target);
      const Text file = pooled_field(e, "source_file");
      auto [known, fresh] = resolved.try_emplace(std::pair(file, stub.label), nullptr);
      if (fresh) *known = resolve(file, stub.label, external);
      const Text new_target = *known;
      if (!new_target || new_target->empty() || new_target == target) continue;
      stub.left = moved = true;
      --stub.ends;
      if (Stub* to = stubs_.find(new_target)) ++to->ends;
      e["target"].assign_pooled(new_target);
    }
    external.append_to(nodes_);
    drop_repeated_attribute_references();
    if (moved) drop_unreferenced_stubs();
  }

 private:
  const JavaFacts* facts_of(Text file) const {
    const JavaFacts* const* facts = facts_.find(file);
    return facts ? *facts : nullptr;
  }
  Text indexed(std::string_view name) const {
    const Text* id = index_.find(name);
    return id ? *id : nullptr;
  }

  // The first node of each id, the sourceless nodes and the stubs among them,
  // and the nodes that may name a class.
  void read_nodes() {
    by_id_.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Record& n = *nodes_[i];
      const Text id = pooled_field(n, "id");
      if (!id) continue;
      by_id_.try_emplace(id, &n);
      const Text file = pooled_field(n, "source_file");
      if (!file) sourceless_.emplace_back(i, id);
      const std::string& label = str_field(n, "label");
      if (label.empty()) continue;
      if (!file) {
        if (begins_upper(label) || label.find('.') != std::string::npos) stubs_.try_emplace(id, Stub{&label});
        continue;
      }
      if (facts_of(file) && is_class_label(label)) classes_.push_back(&n);
    }
  }

  // Nested types; the edges that end at a stub, and the annotation references, in edge order.
  void read_edges() {
    static const Text CONTAINS = pooled_text("contains");
    static const Text REFERENCES = pooled_text("references");
    static const Text ATTRIBUTE = pooled_text("attribute");
    static const Text TYPE_RELATIONS[] = {pooled_text("extends"), pooled_text("imports"),
                                          pooled_text("inherits"), pooled_text("implements"),
                                          REFERENCES};
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      const Record& e = *edges_[i];
      const Text relation = pooled_field(e, "relation");
      Stub* const to_stub = count_end(pooled_field(e, "target"));
      count_end(pooled_field(e, "source"));
      if (relation == CONTAINS) {
        // The enclosing type of each contained type of the same file.
        const Record* const* parent = by_id_.find(pooled_field(e, "source"));
        const Record* const* child = by_id_.find(pooled_field(e, "target"));
        if (!parent || !child) continue;
        const Text file = pooled_field(**parent, "source_file");
        if (file != pooled_field(**child, "source_file")) continue;
        const std::string& label = str_field(**parent, "label");
        if (!begins_upper(label) || support::ends_with(label, ".java")) continue;
        enclosing_[pooled_field(**child, "id")] = pooled_field(**parent, "id");
        continue;
      }
      if (std::find(std::begin(TYPE_RELATIONS), std::end(TYPE_RELATIONS), relation) == std::end(TYPE_RELATIONS))
        continue;
      if (to_stub) to_stubs_.push_back(i);
      if (relation == REFERENCES && pooled_field(e, "context") == ATTRIBUTE && facts_of(pooled_field(e, "source_file")))
        attribute_references_.push_back(i);
    }
  }

  void build_index() {
    for (const Record* n : classes_) {
      const Text id = pooled_field(*n, "id");
      const Text label = pooled_field(*n, "label");
      const Text file = pooled_field(*n, "source_file");
      const JavaFacts* facts = facts_of(file);
      // A nested type is named through its enclosing types only: a bare name of
      // the package is a top-level type, never another class's member.
      const Text* up = enclosing_.find(id);
      if (!up) {
        index_.try_emplace(dotted(facts->package, *label), id);
        continue;
      }
      member_types_.try_emplace(std::pair(file, label), id);
      std::vector<Text> chain{label};
      std::vector<Text> seen{id};
      for (; up && std::find(seen.begin(), seen.end(), *up) == seen.end(); up = enclosing_.find(*up)) {
        seen.push_back(*up);
        chain.push_back(&str_field(**by_id_.find(*up), "label"));
      }
      std::string name;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) name.push_back('.');
        name.append(**it);
      }
      index_.try_emplace(dotted(facts->package, name), id);
    }
  }

  // The id an edge of the file that ends at a stub of the label should end at; null to leave it.
  Text resolve(Text file, Text stub_label, ImportedStubs& external) {
    const std::string& label = *stub_label;
    if (label.find('.') != std::string::npos) return indexed(label);
    const JavaFacts* facts = facts_of(file);
    if (facts) {
      if (const std::string* imported = facts->import_of(label)) {
        const std::string& name = *imported;
        if (Text hit = indexed(name)) return hit;
        // An import through an outer class the index does not know: try the
        // package without the capitalised segments before the name.
        std::vector<std::string> leading = support::split(name, ".");
        leading.pop_back();
        while (!leading.empty() && begins_upper(leading.back())) {
          leading.pop_back();
          if (Text hit = indexed(dotted(support::join(leading, "."), label))) return hit;
        }
        return external.id_for(name);
      }
      // Inside its file a member type is named by its own name.
      if (const Text* member = member_types_.find(std::pair(file, stub_label))) return *member;
      scratch_.assign(facts->package);
    } else {
      scratch_.clear();
    }
    if (!scratch_.empty()) scratch_.push_back('.');
    scratch_.append(label);
    return indexed(scratch_);
  }

  // Repeated identical annotation references of one Java file count once.
  void drop_repeated_attribute_references() {
    // Relation and context are fixed, so the rest of the key tells repeats apart.
    FlatMap<std::array<Text, 4>, bool, FlatHash> seen;
    std::vector<bool> drop(edges_.size(), false);
    bool any = false;
    for (std::size_t i : attribute_references_) {
      const Record& e = *edges_[i];
      const std::array<Text, 4> key{pooled_field(e, "source"), pooled_field(e, "target"), pooled_field(e, "source_file"),
                                    pooled_field(e, "source_location")};
      drop[i] = !seen.try_emplace(key, true).second;
      if (!drop[i]) continue;
      any = true;
      for (const Text end : {key[0], key[1]})
        if (Stub* stub = stubs_.find(end)) --stub->ends;
    }
    if (any) erase_marked(edges_, drop);
  }

  // The stub at an edge's end counts it.
  Stub* count_end(Text id) {
    Stub* stub = stubs_.find(id);
    if (stub) ++stub->ends;
    return stub;
  }

  // The sourceless nodes of a stub that lost edges go when no edge names the
  // stub at either end any longer.
  void drop_unreferenced_stubs() {
    std::vector<bool> drop(nodes_.size(), false);
    bool any = false;
    for (const auto& [i, id] : sourceless_) {
      const Stub* stub = stubs_.find(id);
      if (!stub || !stub->left || stub->ends != 0) continue;
      drop[i] = any = true;
    }
    if (any) erase_marked(nodes_, drop);
  }

  RecordList& nodes_;
  RecordList& edges_;
  std::vector<std::unique_ptr<JavaFacts>> kept_;
  PooledMap<const JavaFacts*> facts_;  // source file -> its facts
  PooledMap<const Record*> by_id_;     // id -> first node of it
  PooledMap<Stub> stubs_;  // id -> the first stub of it
  std::vector<std::pair<std::size_t, Text>> sourceless_;  // (position, id) of every sourceless node
  std::vector<const Record*> classes_;  // nodes of a Java file that may name a class, node order
  PooledMap<Text> enclosing_;           // type -> the type it is nested in
  std::vector<std::size_t> to_stubs_;
  std::vector<std::size_t> attribute_references_;
  FlatMap<std::string, Text, FlatHash> index_;                       // qualified name -> id
  FlatMap<std::pair<Text, Text>, Text, FlatHash> member_types_;      // (file, label) -> first nested type
  std::string scratch_;
};

// The id the run gives an input's file node: the record's own file node when it
// has one (so a relative input's edges start where its absolute form's would).
Text file_node_id(const extraction::FileRecord& record, const std::string& path) {
  const std::string name = support::path_name(path);
  for (const auto& n : record.nodes) {
    const Record& node = *n;
    if (str_field(node, "label") == name && !str_field(node, "source_file").empty()) {
      const std::string& id = str_field(node, "id");
      if (!id.empty()) return &id;
    }
  }
  return intern_record_text(extraction::make_id(path));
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
  std::vector<std::optional<extraction::JavaFileFacts>> facts(n);
  FlatMap<std::string_view, const std::string*, FlatHash> packages;  // path or source file -> package
  for (size_t i = 0; i < n; ++i) {
    facts[i] = file_facts(*records[i], paths[i]);
    if (!facts[i]) continue;
    const std::string* package = &facts[i]->package;
    packages[paths[i]] = package;
    // A file's nodes mostly name one source file: each run of it is asked once.
    const std::string* last = nullptr;
    for (const auto& node : records[i]->nodes) {
      const std::string& file = str_field(*node, "source_file");
      if (file.empty() || &file == last) continue;
      last = &file;
      packages.try_emplace(file, package);
    }
  }

  struct Candidate {
    Text id;
    const std::string* package;
  };
  static const std::string no_package;
  FlatMap<std::string_view, std::vector<Candidate>, FlatHash> candidates;  // label -> classes, node order
  for (size_t i = 0; i < n; ++i) {
    for (const auto& p : records[i]->nodes) {
      const Record& node = *p;
      const std::string& label = str_field(node, "label");
      const std::string& id = str_field(node, "id");
      const std::string& file = str_field(node, "source_file");
      if (label.empty() || id.empty() || file.empty() || !is_class_label(label)) continue;
      const std::string* const* package = packages.find(file);
      candidates[label].push_back({&id, package ? *package : &no_package});
    }
  }

  // The edge's fixed fields, pooled once.
  static const RecordField relation(record_keys::find("relation"), pooled_text("imports"));
  static const RecordField confidence(record_keys::find("confidence"), pooled_text("EXTRACTED"));
  static const RecordField score(record_keys::find("confidence_score"), Json(1.0));
  static const RecordField weight(record_keys::find("weight"), Json(1.0));
  FlatMap<std::pair<Text, Text>, bool, FlatHash> linked;
  for (size_t i = 0; i < n; ++i) {
    if (!facts[i]) continue;
    const Text file_id = file_node_id(*records[i], paths[i]);
    Text source_file = nullptr;  // pooled at the file's first edge
    for (const auto& [name, line] : facts[i]->imports) {
      if (support::ends_with(name, ".*")) continue;
      // The last dotted segment is the name, the ones before it the package.
      std::string_view simple = name, package;
      if (const std::size_t cut = simple.rfind('.'); cut != std::string_view::npos) {
        package = simple.substr(0, cut);
        simple.remove_prefix(cut + 1);
        // A static member import names the member of a class: link the class.
        if (begins_lower(simple)) {
          const std::size_t outer = package.rfind('.');
          simple = outer == std::string_view::npos ? package : package.substr(outer + 1);
          package = outer == std::string_view::npos ? std::string_view() : package.substr(0, outer);
        }
      }
      const std::vector<Candidate>* found = candidates.find(simple);
      if (!found) continue;
      for (const Candidate& c : *found) {
        if (c.id == file_id || !package_matches(package, *c.package)) continue;
        if (!linked.try_emplace(std::pair(file_id, c.id), true).second) continue;
        if (!source_file) source_file = intern_record_text(own_source_file(*records[i], paths[i]));
        auto edge = extraction::make_record();
        edge->reserve(8);
        edge->add_absent(RecordField(record_keys::find("source"), file_id));
        edge->add_absent(RecordField(record_keys::find("target"), c.id));
        edge->add_absent(RecordField(relation));
        edge->add_absent(RecordField(confidence));
        edge->add_absent(RecordField(score));
        edge->add_absent(RecordField(record_keys::find("source_file"), source_file));
        edge->add_absent("source_location", "L" + std::to_string(line));
        edge->add_absent(RecordField(weight));
        out.push_back(std::move(edge));
      }
    }
  }
  return out;
}

}  // namespace kelvora::resolution
