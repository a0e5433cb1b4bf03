#include "kelvora/resolution/python_import_uses.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// Insertion order kept, a later value replacing an earlier one in its place.
template <class V>
class OrderedMap {
 public:
  V& operator[](const std::string& key) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, V>> items_;
};

// What every Python file of the run defines, by module stem.
struct Modules {
  std::unordered_set<std::string> stems;
  std::vector<std::string> stem_order;
  std::string base;  // the folder that holds every module, without its last "/"
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> entities;  // stem -> label -> id
  std::unordered_map<std::string, std::string> by_bare_name;  // file-name stem -> first module stem

  const std::string* entity(const std::string& stem, const std::string& name) const {
    auto m = entities.find(stem);
    if (m == entities.end()) return nullptr;
    auto e = m->second.find(name);
    return e == m->second.end() ? nullptr : &e->second;
  }

  // Each "/"-led ending of a stem below `base` -> how many stems end so, and the first.
  std::unordered_map<std::string, std::pair<int, size_t>> endings;

  void index_endings() {
    for (size_t i = 0; i < stem_order.size(); ++i) {
      std::string below = stem_order[i].substr(base.size());
      if (below.empty() || below[0] != '/') below.insert(below.begin(), '/');
      for (size_t pos = below.find('/'); pos != std::string::npos; pos = below.find('/', pos + 1)) {
        auto [it, fresh] = endings.try_emplace(below.substr(pos), 0, i);
        ++it->second.first;
      }
    }
  }

  // The module a dotted name denotes: the stem itself, else the one stem ending
  // with it, else the first module of its last part's name. Stems end with the
  // name only below the folder that holds every module, so where the tree lies
  // never decides.
  std::optional<std::string> dotted(const std::vector<std::string>& parts) const {
    const std::string joined = support::join(parts, "/");
    if (stems.count(joined)) return joined;
    auto ending = endings.find("/" + joined);
    if (ending != endings.end() && ending->second.first == 1) return stem_order[ending->second.second];
    auto bare = by_bare_name.find(parts.back());
    if (bare != by_bare_name.end()) return bare->second;
    return std::nullopt;
  }
};

bool is_entity_label(const std::string& label) {
  return !label.empty() && !support::ends_with(label, ")") && !support::ends_with(label, ".py") && label[0] != '_';
}

// The longest run of leading "/"-separated folders that every path shares ("" for none).
std::string common_folder(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::string prefix = support::path_parent(paths.front());
  for (const auto& p : paths) {
    while (!prefix.empty() && !(support::starts_with(p, prefix) && p.size() > prefix.size() && p[prefix.size()] == '/')) {
      const auto cut = prefix.rfind('/');
      prefix = cut == std::string::npos ? std::string() : prefix.substr(0, cut);
    }
  }
  return prefix;
}

Modules gather_modules(const FileRecordRefs& records) {
  Modules m;
  // A record's nodes mostly share one source file: its stem and entity table serve again.
  std::string last_file;
  std::unordered_map<std::string, std::string>* last_entities = nullptr;
  for (const auto* record : records) {
    for (const auto& p : record->nodes) {
      const Record& n = *p;
      const std::string& file = str_field(n, "source_file");
      if (file.empty()) continue;
      if (last_entities == nullptr || file != last_file) {
        const std::string stem = extraction::file_stem(file);
        if (m.stems.insert(stem).second) m.stem_order.push_back(stem);
        m.by_bare_name.try_emplace(support::path_name(stem), stem);
        last_file = file;
        last_entities = &m.entities[stem];
      }
      const std::string& label = str_field(n, "label");
      if (is_entity_label(label) && str_field(n, "file_type") != "rationale") (*last_entities)[label] = str_field(n, "id");
    }
  }
  m.base = common_folder(m.stem_order);
  m.index_endings();
  return m;
}

struct Mention {
  std::string owner;
  int line;
};

// A file's own definitions: name (its label without "()") to id, as views into
// the nodes' pooled texts, which outlive the pass.
using OwnNames = std::unordered_map<std::string_view, const std::string*>;

// One file's bindings and mentions, replayed from the facts its extractor read.
class PythonFile {
 public:
  PythonFile(const Modules& modules, const std::string& file, const OwnNames& own_names)
      : modules_(modules), file_(file), own_names_(own_names) {}

  void read(const extraction::PythonUseFacts& facts) {
    for (const auto& imp : facts.imports) from_import(imp);
    // Only the outermost definition named by the file owns what lies inside it.
    const std::string* owner = nullptr;
    size_t owner_end = 0;
    for (size_t i = 0; i < facts.events.size(); ++i) {
      const auto& event = facts.events[i];
      if (owner && i >= owner_end) owner = nullptr;
      if (event.definition) {
        if (owner) continue;
        auto own = own_names_.find(event.name);
        if (own == own_names_.end() || own->second->empty()) continue;
        owner = own->second;
        owner_end = static_cast<size_t>(std::max(event.value, 0));
      } else if (owner) {
        auto& owners = mentions_[event.name];
        if (!owners.find(*owner)) owners[*owner] = event.value;
      }
    }
  }

  const OrderedMap<std::string>& bindings() const { return bindings_; }

  void uses_edges(RecordList& out) const {
    for (const auto& [local, entity] : bindings_) {
      const auto* owners = mentions_.find(local);
      if (!owners) continue;
      for (const auto& [owner, line] : *owners) {
        if (owner == entity) continue;
        Json edge = Json::object();
        edge["source"] = owner;
        edge["target"] = entity;
        edge["relation"] = "uses";
        edge["confidence"] = "INFERRED";
        edge["confidence_score"] = 0.95;
        edge["source_file"] = file_;
        edge["source_location"] = "L" + std::to_string(line);
        edge["weight"] = 0.8;
        out.push_back(extraction::make_record(std::move(edge)));
      }
    }
  }

 private:
  std::optional<std::string> module_stem(const extraction::PythonUseFacts::FromImport& imp) const {
    if (imp.level > 0) {
      std::string base = support::path_parent(file_);
      for (long i = 1; i < imp.level; ++i) base = support::path_parent(base);
      std::string module_file;
      if (!imp.has_parts) {
        module_file = support::path_join(base, "__init__.py");
      } else {
        module_file = base;
        for (const auto& part : imp.parts) module_file = support::path_join(module_file, part);
        module_file += ".py";
      }
      return extraction::file_stem(module_file);
    }
    if (!imp.parts.empty()) return modules_.dotted(imp.parts);
    return std::nullopt;
  }

  void from_import(const extraction::PythonUseFacts::FromImport& imp) {
    const auto stem = module_stem(imp);
    if (!stem || !modules_.stems.count(*stem)) return;
    for (const auto& [imported, local] : imp.names)
      if (const std::string* entity = modules_.entity(*stem, imported)) bindings_[local] = *entity;
  }

  const Modules& modules_;
  const std::string file_;
  const OwnNames& own_names_;
  OrderedMap<std::string> bindings_;      // local name -> entity id
  OrderedMap<OrderedMap<int>> mentions_;  // name -> owner -> first line
};

// The facts the extractor left in the record, else the file read again.
std::shared_ptr<const extraction::PythonUseFacts> use_facts(const extraction::FileRecord& record,
                                                            const std::string& path) {
  if (auto facts = extraction::python_use_facts_of(record)) return facts;
  auto read = extraction::read_python_use_facts(path);
  return read ? std::make_shared<const extraction::PythonUseFacts>(std::move(*read)) : nullptr;
}

}  // namespace

RecordList resolve_cross_file_imports_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                           RecordList& edges) {
  RecordList out;
  if (!extraction::grammar("python")) return out;
  const Modules modules = gather_modules(records);

  std::unordered_map<std::string, std::string> stubs;  // id -> label, as the pass began
  for (const auto& p : nodes) {
    const std::string& id = str_field(*p, "id");
    if (!id.empty() && str_field(*p, "source_file").empty()) stubs.try_emplace(id, str_field(*p, "label"));
  }
  // The type edges of each file whose target may move.
  std::unordered_map<std::string, std::vector<Record*>> type_edges;
  for (const auto& p : edges) {
    const std::string& relation = str_field(*p, "relation");
    if (relation == "extends" || relation == "inherits" || relation == "implements" || relation == "references")
      type_edges[str_field(*p, "source_file")].push_back(p.get());
  }

  std::unordered_set<std::string> moved_stubs;
  for (size_t i = 0; i < records.size() && i < paths.size(); ++i) {
    const extraction::FileRecord& record = *records[i];
    const std::string file = own_source_file(record, paths[i]);
    OwnNames own_names;
    own_names.reserve(record.nodes.size());
    for (const auto& p : record.nodes) {
      const Record& n = *p;
      const std::string& source = str_field(n, "source_file");
      if ((source != file && source != paths[i]) || str_field(n, "file_type") == "rationale") continue;
      std::string_view label = str_field(n, "label");
      if (label.empty() || support::ends_with(label, ".py")) continue;
      if (support::ends_with(label, "()")) label.remove_suffix(2);
      own_names.try_emplace(label, &str_field(n, "id"));
    }
    if (own_names.empty()) continue;
    const auto facts = use_facts(record, paths[i]);
    if (!facts) continue;
    PythonFile reader(modules, file, own_names);
    reader.read(*facts);
    reader.uses_edges(out);
    if (reader.bindings().empty()) continue;

    std::unordered_set<std::string> forms{paths[i], support::to_slashes(paths[i])};
    // A file's nodes mostly name one path, the same pooled text: asked once.
    const std::string* last_form = nullptr;
    for (const auto& p : record.nodes) {
      const std::string& source = str_field(*p, "source_file");
      if (source.empty() || &source == last_form) continue;
      last_form = &source;
      forms.insert(source);
    }
    for (const auto& form : forms) {
      auto list = type_edges.find(form);
      if (list == type_edges.end()) continue;
      for (Record* e : list->second) {
        const std::string target = str_field(*e, "target");
        auto stub = stubs.find(target);
        if (stub == stubs.end()) continue;
        const std::string* entity = reader.bindings().find(stub->second);
        if (!entity || *entity == target) continue;
        (*e)["target"] = *entity;
        moved_stubs.insert(target);
      }
    }
  }
  remove_unreferenced_stubs(nodes, edges, moved_stubs);
  return out;
}

}  // namespace kelvora::resolution
