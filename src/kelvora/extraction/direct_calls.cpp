#include "kelvora/extraction/direct_calls.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/canonical.hpp"
#include "kelvora/extraction/go_import_path.hpp"
#include "kelvora/extraction/resolver_registry.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

// An edge for a call; `extracted` when an import shows the binding. Built as a
// record, with room for the origin mark every edge gets once the passes are done.
RecordPtr call_edge(const Record& call, std::string_view caller, std::string_view target, std::string_view relation,
                    std::string_view context, bool extracted) {
  RecordPtr edge = make_record();
  Record& e = *edge;
  e.reserve(10);
  e.set("source", caller);
  e.set("target", target);
  e.set("relation", relation);
  e.set("context", context);
  e.set("confidence", extracted ? std::string_view("EXTRACTED") : std::string_view("INFERRED"));
  e.set("confidence_score", Json(extracted ? 1.0 : 0.85));
  e.set("source_file", call.str("source_file"));
  const RecordField* location = call.get("source_location");
  e.set("source_location", location == nullptr ? Json(nullptr) : location->to_json());
  e.set("weight", Json(1.0));
  return edge;
}

// Asked of every node and call, mostly of a field they lack or a boolean: the
// value's kind is read once.
bool truthy(const Record& record, RecordKey key) {
  const RecordField* v = record.get(key);
  if (v == nullptr) return false;
  if (const std::string* text = v->text_if()) return !text->empty();
  const Json& j = *v->json_if();
  switch (j.type()) {
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return j.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return j.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object:
      return !j.empty();
    default:
      return false;
  }
}

std::string lower_suffix(const std::string& source_file) {
  if (source_file.empty()) return {};
  return support::to_lower(support::path_suffix(source_file));
}

// The key a definition is found by: its label without surrounding "(" / ")"
// and without leading ".", so "f()" and ".method()" meet the bare callee.
std::string_view label_key(std::string_view label) {
  size_t b = 0, e = label.size();
  while (b < e && (label[b] == '(' || label[b] == ')')) ++b;
  while (e > b && (label[e - 1] == '(' || label[e - 1] == ')')) --e;
  while (b < e && label[b] == '.') ++b;
  return label.substr(b, e - b);
}

bool ends_with_any_jsts(const std::string& path) {
  static constexpr std::string_view suffixes[] = {".ts", ".tsx", ".mts", ".cts", ".js", ".jsx", ".mjs", ".cjs"};
  for (auto suffix : suffixes) {
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Views into the run's records: the pass changes no node and no edge it has
// read (it only appends edges), so they stay valid while it runs.
using IdSet = std::unordered_set<std::string_view>;

// The families of the table, each once. A family is known by its place in
// `names` plus one, 0 standing for none, so a definition keeps it in a byte.
struct Families {
  std::vector<std::string_view> names;
  std::unordered_map<std::string, uint8_t> by_suffix;
};

const Families& families() {
  static const Families table = [] {
    Families t;
    for (const auto& [suffix, family] : detail::LANG_FAMILY_BY_EXT) {
      auto known = std::find(t.names.begin(), t.names.end(), family);
      if (known == t.names.end()) known = t.names.insert(known, family);
      t.by_suffix.emplace(suffix, static_cast<uint8_t>(known - t.names.begin() + 1));
    }
    return t;
  }();
  return table;
}

uint8_t family_of(const std::string& source_file) {
  const std::string suffix = lower_suffix(source_file);
  if (suffix.empty()) return 0;
  const auto& by_suffix = families().by_suffix;
  auto it = by_suffix.find(suffix);
  return it == by_suffix.end() ? 0 : it->second;
}

// The family of a source file as a view into the table; "" when none.
std::string_view family_view(const std::string& source_file) {
  const uint8_t family = family_of(source_file);
  return family == 0 ? std::string_view() : families().names[family - 1];
}

std::string_view text_or_none(const std::string* text) { return text == nullptr ? std::string_view() : *text; }

// Definitions by the key their label is found by, each key's in node order:
// one list of targets and where each key's stretch of it starts, in place of a
// table of small lists.
class LabelIndex {
 public:
  struct Stretch {
    const uint32_t* first = nullptr;
    const uint32_t* last = nullptr;
    const uint32_t* begin() const { return first; }
    const uint32_t* end() const { return last; }
    std::size_t size() const { return static_cast<std::size_t>(last - first); }
  };

  explicit LabelIndex(std::size_t expected) {
    slots_.reserve(expected);
    pending_.reserve(expected);
  }

  void add(std::string_view key, uint32_t target) {
    const uint64_t hash = resolution::hash_text(key);
    uint32_t k = slots_.find(hash, same_key(key));
    if (k == resolution::PositionSet::NONE) {
      k = static_cast<uint32_t>(keys_.size());
      keys_.push_back(key);
      slots_.add(hash, k);
    }
    pending_.emplace_back(k, target);
  }

  // Lays the added pairs out by key, each key's in the order added.
  void build() {
    starts_.assign(keys_.size() + 1, 0);
    for (const auto& [k, target] : pending_) ++starts_[k + 1];
    for (std::size_t k = 1; k < starts_.size(); ++k) starts_[k] += starts_[k - 1];
    targets_.resize(pending_.size());
    std::vector<uint32_t> next(starts_.begin(), starts_.end() - 1);
    for (const auto& [k, target] : pending_) targets_[next[k]++] = target;
    std::vector<std::pair<uint32_t, uint32_t>>().swap(pending_);
  }

  // The targets under `key`; none when it names no definition.
  std::optional<Stretch> find(std::string_view key) const {
    const uint32_t k = slots_.find(resolution::hash_text(key), same_key(key));
    if (k == resolution::PositionSet::NONE) return std::nullopt;
    return Stretch{targets_.data() + starts_[k], targets_.data() + starts_[k + 1]};
  }

 private:
  struct SameKey {
    const std::vector<std::string_view>& keys;
    std::string_view key;
    bool operator()(uint32_t k) const { return keys[k] == key; }
  };
  SameKey same_key(std::string_view key) const { return SameKey{keys_, key}; }

  std::vector<std::string_view> keys_;  // views into the nodes' labels
  resolution::PositionSet slots_;
  std::vector<std::pair<uint32_t, uint32_t>> pending_;  // (key, target) until built
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> targets_;
};

}  // namespace

const std::vector<detail::BuiltinBaseClasses>& detail::language_builtin_base_classes() {
  static const std::vector<BuiltinBaseClasses> table = {
      {"php",
       {"Error", "Exception", "Throwable", "TypeError", "ValueError", "JsonException", "ErrorException",
        "LogicException", "RangeException", "ArithmeticError", "DomainException", "LengthException",
        "RuntimeException", "OverflowException", "ArgumentCountError", "UnderflowException", "DivisionByZeroError",
        "OutOfRangeException", "OutOfBoundsException", "BadMethodCallException", "BadFunctionCallException",
        "InvalidArgumentException", "UnexpectedValueException"}},
      {"jvm",
       {"Error", "Exception", "Throwable", "IOException", "RuntimeException", "NullPointerException",
        "IllegalStateException", "IllegalArgumentException", "IndexOutOfBoundsException",
        "UnsupportedOperationException"}},
      {"python",
       {"IOError", "OSError", "Warning", "KeyError", "Exception", "TypeError", "IndexError", "ValueError",
        "UserWarning", "RuntimeError", "BaseException", "StopIteration", "AttributeError", "DeprecationWarning",
        "NotImplementedError"}},
      {"jsts", {"Error", "URIError", "EvalError", "TypeError", "RangeError", "SyntaxError", "AggregateError",
                "ReferenceError"}},
      {"dotnet",
       {"Exception", "SystemException", "ArgumentException", "ApplicationException", "ArgumentNullException",
        "NotSupportedException", "NotImplementedException", "InvalidOperationException",
        "ArgumentOutOfRangeException"}},
      {"ruby", {"IOError", "Exception", "NameError", "TypeError", "RuntimeError", "ArgumentError", "NoMethodError",
                "StandardError"}},
  };
  return table;
}

const std::vector<detail::BuiltinBaseClasses>& detail::language_builtin_base_classes_ci() {
  // Views into one lower-cased copy that lives as long as the table.
  static const std::vector<std::string> storage = [] {
    std::vector<std::string> out;
    for (const auto& row : language_builtin_base_classes())
      for (auto n : row.names) out.push_back(support::ascii_lower(n));
    return out;
  }();
  static const std::vector<BuiltinBaseClasses> table = [] {
    std::vector<BuiltinBaseClasses> out;
    size_t k = 0;
    for (const auto& row : language_builtin_base_classes()) {
      BuiltinBaseClasses lower{row.family, {}};
      for (size_t i = 0; i < row.names.size(); ++i) lower.names.push_back(storage[k++]);
      out.push_back(std::move(lower));
    }
    return out;
  }();
  return table;
}

bool detail::is_language_builtin_base_class(std::string_view family, std::string_view name, bool folded) {
  const auto& table = folded ? language_builtin_base_classes_ci() : language_builtin_base_classes();
  const std::string lowered = folded ? support::ascii_lower(name) : std::string();
  for (const auto& row : table) {
    if (row.family != family) continue;
    for (auto n : row.names)
      if (n == (folded ? std::string_view(lowered) : name)) return true;
  }
  return false;
}

std::optional<std::string> lang_family(const std::string& source_file) {
  const std::string_view family = family_view(source_file);
  if (family.empty()) return std::nullopt;
  return std::string(family);
}

bool lang_is_case_insensitive(const std::string& source_file) {
  const std::string suffix = lower_suffix(source_file);
  if (suffix.empty()) return false;
  for (auto ext : detail::CASE_INSENSITIVE_EXTS) {
    if (suffix == ext) return true;
  }
  return false;
}

void resolve_direct_calls(ExtractionRun& run) {
  // Resolution nodes: the run's, then the context nodes it does not already hold.
  std::vector<const Record*> nodes;
  nodes.reserve(run.nodes.size() + run.context_nodes.size());
  for (const auto& node : run.nodes) nodes.push_back(node.get());
  if (!run.context_nodes.empty()) {
    IdSet run_ids;
    run_ids.reserve(run.nodes.size() * 2);
    for (const auto& node : run.nodes) run_ids.insert(str_field(*node, "id"));
    for (const auto& node : run.context_nodes) {
      const std::string& id = str_field(*node, "id");
      if (!id.empty() && run_ids.count(id) == 0) nodes.push_back(node.get());
    }
  }

  // One entry per distinct id, so a candidate costs no further lookups. Its
  // texts are the records' pooled ones (or the minted file ids below), which
  // outlive the pass.
  struct Target {
    const std::string* id = nullptr;
    const std::string* source_file = nullptr;  // the last one seen; none when empty
    const std::string* file_id = nullptr;      // only with a source file
    const std::optional<std::string>* go_path = nullptr;  // once asked for
    uint8_t family = 0;                                   // 0: none
    bool callable = false;
    bool is_class = false;
  };
  using resolution::PositionSet;
  std::vector<Target> targets;
  PositionSet target_by_id;  // positions in targets, by id
  target_by_id.reserve(nodes.size());
  targets.reserve(nodes.size());
  const auto same_id = [&targets](std::string_view id) {
    return [&targets, id](uint32_t t) { return *targets[t].id == id; };
  };
  auto target_of = [&](const std::string& id) -> uint32_t {
    const uint64_t hash = resolution::hash_text(id);
    uint32_t t = target_by_id.find(hash, same_id(id));
    if (t == PositionSet::NONE) {
      t = static_cast<uint32_t>(targets.size());
      targets.emplace_back().id = &id;
      target_by_id.add(hash, t);
    }
    return t;
  };
  auto find_target = [&](std::string_view id) { return target_by_id.find(resolution::hash_text(id), same_id(id)); };
  using Candidates = std::vector<uint32_t>;
  LabelIndex label_index(nodes.size());
  std::unordered_map<std::string, Candidates> ci_index;  // lower-cased copies
  std::unordered_map<std::string_view, const std::string*> file_id_by_source_file;
  // File ids made from a path, for files no node of the run names; pooled, as
  // the ids they are matched against are.
  std::unordered_map<std::string_view, const std::string*> minted_file_ids;

  // Source files repeat across a file's definitions: work each one out once.
  struct FileFacts {
    std::string name;
    bool case_insensitive;
    uint8_t family;
  };
  std::unordered_map<std::string_view, FileFacts> facts;
  // A file's nodes and calls come together: the last answer mostly serves again.
  std::string_view last_file;
  const FileFacts* last_facts = nullptr;
  auto facts_of = [&](std::string_view source_file) -> const FileFacts& {
    // The texts are pooled: the same file is mostly the same pointer.
    if (last_facts != nullptr && ((source_file.data() == last_file.data() && source_file.size() == last_file.size()) ||
                                  source_file == last_file))
      return *last_facts;
    auto it = facts.find(source_file);
    if (it == facts.end()) {
      const std::string path(source_file);
      it = facts.emplace(source_file, FileFacts{support::path_name(path), lang_is_case_insensitive(path), family_of(path)})
               .first;
    }
    last_file = it->first;
    last_facts = &it->second;
    return it->second;
  };

  for (const Record* ptr : nodes) {
    const Record& node = *ptr;
    const std::string& id = str_field(node, "id");
    const std::string& source_file = str_field(node, "source_file");
    const std::string& label = str_field(node, "label");
    const uint32_t t = target_of(id);
    // As views: a text's length is told before its bytes are compared.
    if (std::string_view(str_field(node, "file_type")) != "rationale" &&
        std::string_view(str_field(node, "type")) != "namespace") {
      const std::string_view key = label_key(label);
      if (!key.empty()) {
        if (facts_of(source_file).case_insensitive) ci_index[support::to_lower(key)].push_back(t);
        label_index.add(key, t);
      }
    }
    if (truthy(node, "_callable")) targets[t].callable = true;
    if (truthy(node, "_callable_class")) targets[t].is_class = true;
    if (!source_file.empty()) {
      if (label == facts_of(source_file).name) file_id_by_source_file.try_emplace(source_file, &id);
      targets[t].source_file = &source_file;
    }
  }
  label_index.build();
  // A file's targets come together, and a pooled path is one pointer: the last
  // file's id mostly serves again.
  const std::string* last_source_file = nullptr;
  const std::string* last_file_id = nullptr;
  for (auto& target : targets) {
    if (target.source_file == nullptr) continue;
    target.family = facts_of(*target.source_file).family;
    if (target.source_file != last_source_file) {
      last_source_file = target.source_file;
      if (auto known = file_id_by_source_file.find(*target.source_file); known != file_id_by_source_file.end()) {
        last_file_id = known->second;
      } else {
        auto [minted, fresh] = minted_file_ids.try_emplace(*target.source_file);
        if (fresh) {
          const std::string& source_file = *target.source_file;
          std::string rel;
          if (support::is_posix_absolute(source_file) && support::relative_to(source_file, run.anchor, rel)) {
            minted->second = intern_record_text(detail::file_node_id(rel));
          } else {
            minted->second = intern_record_text(detail::file_node_id(source_file));
          }
        }
        last_file_id = minted->second;
      }
    }
    target.file_id = last_file_id;
  }

  // Kotlin imports re-targeted here count as evidence below.
  run_language_resolvers(run.inputs, run.per_file, run.nodes, run.edges,
                         std::vector<LanguageResolver>{detail::kotlin_import_target_resolver()});

  // (importing file id, imported id) of the imports: every id here is a pooled
  // text, so a pair is asked by address; the empty id, absent or pooled, is null.
  using EndPair = std::pair<const std::string*, const std::string*>;
  resolution::FlatMap<EndPair, char, resolution::FlatHash> symbol_imports;
  resolution::FlatMap<EndPair, char, resolution::FlatHash> module_imports;
  const auto end_of = [](const std::string* text) -> const std::string* {
    return text == nullptr || text->empty() ? nullptr : text;
  };
  // (source, target) of the edges, by position in run.edges: the ones of any
  // relation, and the calls among them.
  PositionSet existing_pairs;
  PositionSet call_like_pairs;
  // Every end is a record's pooled text, and equal texts are one pooled
  // object: an end's address stands for its text here (the empty text, absent
  // or pooled, counting as one), so no edge's ends are hashed byte by byte.
  const auto pair_hash = [](const std::string& source, const std::string& target) {
    const auto address = [](const std::string& text) -> uint64_t {
      return text.empty() ? 0 : static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(&text));
    };
    return resolution::hash_combine(address(source), address(target));
  };
  // The same pooled text is told by its address before its bytes are read.
  const auto same_text = [](std::string_view a, std::string_view b) {
    return (a.data() == b.data() && a.size() == b.size()) || a == b;
  };
  const auto same_pair = [&run, same_text](std::string_view source, std::string_view target) {
    return [&run, same_text, source, target](uint32_t i) {
      const Record& e = *run.edges[i];
      return same_text(str_field(e, "source"), source) && same_text(str_field(e, "target"), target);
    };
  };
  // Sized for the edges there are: the calls bound below add a few, and the
  // table grows for them as it must.
  existing_pairs.reserve(run.edges.size());
  for (uint32_t i = 0; i < run.edges.size(); ++i) {
    const Record& edge = *run.edges[i];
    const std::string_view relation = str_field(edge, "relation");  // told by its length first
    const std::string& source = str_field(edge, "source");
    const std::string& target = str_field(edge, "target");
    if (relation == "imports") symbol_imports.try_emplace(EndPair{end_of(&source), end_of(&target)});
    if (relation == "imports_from") module_imports.try_emplace(EndPair{end_of(&source), end_of(&target)});
    const uint64_t hash = pair_hash(source, target);
    if (relation == "calls" || relation == "indirect_call") call_like_pairs.insert(hash, i, same_pair(source, target));
    existing_pairs.insert(hash, i, same_pair(source, target));
  }

  GoModuleMemo go_memo;
  std::unordered_map<std::string_view, std::optional<std::string>> go_path_by_file;
  auto go_path_of = [&](Target& target) -> const std::optional<std::string>& {
    if (target.go_path == nullptr) {
      const std::string_view source_file = text_or_none(target.source_file);
      auto it = go_path_by_file.find(source_file);
      if (it == go_path_by_file.end()) {
        it = go_path_by_file
                 .emplace(source_file, go_import_path_for_file(std::string(source_file), run.anchor, &go_memo))
                 .first;
      }
      target.go_path = &it->second;
    }
    return *target.go_path;
  };

  // Keyed by the candidates and the calling file's pooled path: asked, never walked.
  using TieKey = std::pair<Candidates, const std::string*>;
  struct TieHash {
    uint64_t operator()(const TieKey& key) const {
      uint64_t h = resolution::FlatHash::of(key.second);
      for (uint32_t c : key.first) h = resolution::hash_combine(h, c);
      return h;
    }
  };
  resolution::FlatMap<TieKey, std::optional<uint32_t>, TieHash> disambiguated;
  TieKey tie;  // one room for every lookup
  // A file's calls come together: its file id is looked up once per stretch of them.
  struct CallingFile {
    std::string_view path;
    bool named = false;  // by a node of the run
    const std::string* file_id = nullptr;
  } calling;
  Candidates candidates, kept;  // one room for every call
  for (const auto& ptr : run.raw_calls) {
    const Record& call = *ptr;
    const std::string& callee = str_field(call, "callee");
    const std::string_view language = str_field(call, "language");
    if (callee.empty()) continue;
    if (truthy(call, "is_member_call") || truthy(call, "is_mixin")) continue;
    if (language == "bash") continue;
    const std::string& caller = str_field(call, "caller_nid");
    if (caller.empty()) continue;  // an edge needs a source
    const std::string& call_file = str_field(call, "source_file");
    const FileFacts& call_facts = facts_of(call_file);

    std::optional<LabelIndex::Stretch> found = label_index.find(callee);
    if (!found && call_facts.case_insensitive) {
      if (auto it = ci_index.find(support::to_lower(callee)); it != ci_index.end())
        found = LabelIndex::Stretch{it->second.data(), it->second.data() + it->second.size()};
    }
    // Most calls name nothing the run defines: the built-in tests come after.
    if (!found || is_language_builtin_global(callee)) continue;
    if (language == "go" && is_go_predeclared_func(callee)) continue;

    candidates.clear();
    if (call_facts.family != 0) {
      for (uint32_t c : *found) {
        const uint8_t other = targets[c].family;
        if (other == 0 || other == call_facts.family) candidates.push_back(c);
      }
      if (candidates.empty()) continue;
    } else {
      candidates.assign(found->begin(), found->end());
    }

    bool exact_go_import = false;
    const std::string& import_path = str_field(call, "import_path");
    if (language == "go" && !import_path.empty()) {
      kept.clear();
      for (uint32_t c : candidates) {
        const auto& path = go_path_of(targets[c]);
        if (path && *path == import_path) kept.push_back(c);
      }
      if (kept.empty()) continue;
      candidates.swap(kept);
      exact_go_import = true;
    }

    if (calling.path.data() != call_file.data() || calling.path.size() != call_file.size()) {
      calling.path = call_file;
      auto it = file_id_by_source_file.find(call_file);
      calling.named = it != file_id_by_source_file.end();
      if (calling.named) calling.file_id = end_of(it->second);
    }
    const std::string* caller_file_id = nullptr;
    if (calling.named) {
      caller_file_id = calling.file_id;
    } else if (const uint32_t t = find_target(caller); t != PositionSet::NONE) {
      caller_file_id = end_of(targets[t].file_id);
    }
    auto symbol_imported = [&](uint32_t c) {
      return symbol_imports.find(EndPair{caller_file_id, end_of(targets[c].id)}) != nullptr;
    };
    auto module_imported = [&](uint32_t c) {
      const std::string* file_id = end_of(targets[c].file_id);
      return file_id != nullptr && module_imports.find(EndPair{caller_file_id, file_id}) != nullptr;
    };

    std::optional<uint32_t> chosen;
    bool evidence = false;
    if (candidates.size() == 1) {
      chosen = candidates.front();
      evidence = exact_go_import || symbol_imported(*chosen) || module_imported(*chosen);
    } else {
      auto only = [&](auto&& keep) -> std::optional<uint32_t> {
        std::optional<uint32_t> hit;
        for (uint32_t c : candidates) {
          if (!keep(c)) continue;
          if (hit) return std::nullopt;
          hit = c;
        }
        return hit;
      };
      if ((chosen = only(symbol_imported)) || (chosen = only(module_imported))) {
        evidence = true;
      } else {
        // The choice depends on the candidates and the calling file alone, and a
        // file calls the same names again and again.
        tie.first.assign(candidates.begin(), candidates.end());
        tie.second = &call_file;
        const std::optional<uint32_t>* known = disambiguated.find(tie);
        if (known == nullptr) {
          std::vector<std::string> ids;
          std::map<std::string, std::string> candidate_files;
          for (uint32_t c : candidates) {
            ids.emplace_back(*targets[c].id);
            if (targets[c].source_file != nullptr) candidate_files.emplace(*targets[c].id, *targets[c].source_file);
          }
          std::optional<uint32_t> pick;
          if (auto winner = foundation::disambiguate_ambiguous_candidates(ids, candidate_files, call_file))
            pick = find_target(*winner);
          known = disambiguated.try_emplace(tie, pick).first;
        }
        if (!*known) continue;
        chosen = **known;
      }
    }
    const Target& target = targets[*chosen];
    const std::string& target_id = *target.id;

    const uint64_t hash = pair_hash(caller, target_id);
    const auto position = static_cast<uint32_t>(run.edges.size());  // of the edge, when it is made
    if (truthy(call, "indirect")) {
      if (target_id != caller && target.callable && !target.is_class &&
          call_like_pairs.find(hash, same_pair(caller, target_id)) == PositionSet::NONE) {
        const std::string& context = str_field(call, "context");
        run.edges.push_back(call_edge(call, caller, target_id, "indirect_call",
                                      context.empty() ? std::string_view("argument") : std::string_view(context), false));
        call_like_pairs.insert(hash, position, same_pair(caller, target_id));
      }
      continue;
    }
    // JavaScript and TypeScript bind across files only through imports.
    if (!evidence && ends_with_any_jsts(call_file)) continue;
    if (target_id == caller) continue;
    if (existing_pairs.find(hash, same_pair(caller, target_id)) != PositionSet::NONE) continue;
    run.edges.push_back(call_edge(call, caller, target_id, "calls", "call", evidence));
    existing_pairs.insert(hash, position, same_pair(caller, target_id));
  }
}

}  // namespace kelvora::extraction
