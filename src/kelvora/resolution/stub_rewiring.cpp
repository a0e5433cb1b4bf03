/*
 * Moves the edges of nodes without a source file onto the one definition that shares their name.
 * It collects such stubs, indexes the definitions whose names they use, then reads the edges to
 * learn which language families touch each stub and whether it serves as a supertype. From that it
 * picks at most one target per stub, rewrites the edge ends, and passes the moved ids to the
 * removal step. Ids are compared by the address of their pooled text, so lookups go through
 * `pooled_key`.
 */
#include "kelvora/resolution/stub_rewiring.hpp"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/direct_calls.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

bool is_supertype_relation(const std::string& r) { return r == "extends" || r == "inherits" || r == "implements"; }

// Such an edge keeps its stub end when the replacement lies in a .cs file; the rewriting loop
// tests this for each end separately.
bool is_csharp_scoped(const Record& edge) {
  const std::string& file = str_field(edge, "source_file");
  const std::string& r = str_field(edge, "relation");
  const bool cs_file =
      support::ends_with(file, ".cs") || support::ends_with(file, ".razor") || support::ends_with(file, ".cshtml");
  return cs_file && (r == "imports" || r == "inherits" || r == "implements" || r == "references");
}

// `node` points into the caller's node list. `families` and `supertype` are gathered from the
// edges and decide whether a function may replace the stub.
struct Stub {
  const Record* node = nullptr;
  std::set<std::string> families;
  bool supertype = false;
};

}  // namespace

bool is_top_level_function_definition(const Record& node) {
  return definition_shape(node) == DefinitionShape::function;
}

void rewire_unique_stub_nodes_impl(RecordList& nodes, RecordList& edges) {
  // The stubs first: most runs hold few, and only definitions that share a
  // stub's name are worth an index entry.
  // Stubs and the edges' ends are known by their pooled ids: an end names a stub
  // exactly when it holds the stub's own text. A stub without an id is never
  // rewired, so it is not kept.
  PooledMap<Stub> stubs;
  std::vector<const std::string*> stub_order;
  std::unordered_set<std::string, TextHash, std::equal_to<>> stub_keys, folded_stub_keys;
  std::string key;
  for (const auto& p : nodes) {
    const Record& n = *p;
    if (!str_field(n, "source_file").empty()) continue;
    label_key_into(n, false, key);
    if (key.empty()) continue;
    const std::string* id = pooled_key(str_field(n, "id"));
    if (!id) continue;
    auto [stub, fresh] = stubs.try_emplace(id);
    // Of several stubs with one id the first is kept, and the names of the later ones are not
    // indexed.
    if (!fresh) continue;
    stub->node = &n;
    stub_order.push_back(id);
    stub_keys.insert(key);
    label_key_into(n, true, key);
    folded_stub_keys.insert(key);
  }
  if (stubs.empty()) return;

  // `types` and `functions` use the exact name, `folded_types` the case-folded one, and that only
  // for files of case-insensitive languages.
  std::unordered_map<std::string, std::vector<const Record*>> types, folded_types, functions;
  for (const auto& p : nodes) {
    const Record& n = *p;
    const std::string& file = str_field(n, "source_file");
    if (file.empty()) continue;
    const DefinitionShape shape = definition_shape(n);
    if (shape == DefinitionShape::none) continue;
    const bool type_like = shape == DefinitionShape::type;
    label_key_into(n, false, key);
    if (key.empty()) continue;
    // Looked up before `key` is overwritten with the folded form below.
    const bool named = stub_keys.find(std::string_view(key)) != stub_keys.end();
    if (!type_like) {
      if (named) functions[key].push_back(&n);
      continue;
    }
    if (named) types[key].push_back(&n);
    label_key_into(n, true, key);
    if (folded_stub_keys.find(std::string_view(key)) != folded_stub_keys.end() &&
        extraction::lang_is_case_insensitive(file))
      folded_types[key].push_back(&n);
  }

  // A file's edges come together: its family is worked out once for them.
  std::string last_file;
  std::optional<std::string> last_family;
  // The returned reference shows the latest file asked for, so a call with another file changes
  // what an earlier caller still holds.
  auto family_of = [&](const std::string& file) -> const std::optional<std::string>& {
    if (file != last_file) {
      last_file = file;
      last_family = file.empty() ? std::nullopt : extraction::lang_family(file);
    }
    return last_family;
  };
  for (const auto& p : edges) {
    const Record& e = *p;
    Stub* const from = stubs.find(pooled_key(str_field(e, "source")));
    Stub* const to = stubs.find(pooled_key(str_field(e, "target")));
    // Most edges touch no stub: only those need their file's family.
    if (from == nullptr && to == nullptr) continue;
    const auto& family = family_of(str_field(e, "source_file"));
    if (from != nullptr && family) from->families.insert(*family);
    // Only the target end marks a supertype: in "A extends B" it is B that must be a type.
    if (to != nullptr) {
      if (family) to->families.insert(*family);
      if (is_supertype_relation(str_field(e, "relation"))) to->supertype = true;
    }
  }

  // The stub's id to the node it moves to, in stub order.
  PooledMap<const Record*> mapped;
  for (const std::string* id : stub_order) {
    const Stub& stub = *stubs.find(id);
    const Record& n = *stub.node;
    // The choice falls through exact types, folded types and functions, moving on whenever a step
    // does not yield exactly one. Two types named `Foo` are thus no match at the first step.
    std::vector<const Record*> candidates;
    if (auto t = types.find(node_label_key(n)); t != types.end()) candidates = t->second;
    if (candidates.size() != 1) {
      candidates.clear();
      if (auto f = folded_types.find(node_label_key(n, true)); f != folded_types.end()) candidates = f->second;
    }
    if (candidates.size() != 1) {
      candidates.clear();
      auto f = functions.find(node_label_key(n));
      // A function replaces a stub only if it is the sole one of that name and nothing inherits
      // from the stub. Families must also agree: a stub touched by family A alone rejects a
      // function of family B, while an unknown family on either side passes.
      if (f != functions.end() && f->second.size() == 1 && !stub.supertype) {
        const auto fn_family = extraction::lang_family(str_field(*f->second[0], "source_file"));
        if (stub.families.empty() || !fn_family || stub.families.count(*fn_family)) candidates = f->second;
      }
    }
    if (candidates.size() != 1) continue;
    const std::string& target = str_field(*candidates[0], "id");
    // Comparing addresses is enough because ids are pooled; a definition that carries the stub's
    // own id needs no move.
    if (target.empty() || &target == id) continue;
    mapped.try_emplace(id, candidates[0]);
  }
  if (mapped.empty()) return;

  // A node's id is pooled: an end takes it as it is.
  for (auto& p : edges) {
    Record& e = *p;
    const std::string* const source = pooled_key(str_field(e, "source"));
    const std::string* const target = pooled_key(str_field(e, "target"));
    // Both ends are looked up before either is rewritten, and each moves on its own: the source
    // may change while the target stays.
    const Record* const* s = mapped.find(source);
    const Record* const* t = mapped.find(target);
    if (s == nullptr && t == nullptr) continue;
    const bool cs_scoped = is_csharp_scoped(e);
    if (s != nullptr) {
      if (!(cs_scoped && support::ends_with(str_field(**s, "source_file"), ".cs")))
        e["source"].assign_pooled(&str_field(**s, "id"));
    }
    if (t == nullptr) continue;
    const Record& replacement = **t;
    if (cs_scoped && support::ends_with(str_field(replacement, "source_file"), ".cs")) continue;
    // A class extending its own language's built-in base keeps the stub.
    const std::string& file = str_field(e, "source_file");
    const auto& family = family_of(file);
    if (is_supertype_relation(str_field(e, "relation")) && family) {
      const std::string label = support::strip(str_field(*stubs.find(target)->node, "label"));
      if (extraction::detail::is_language_builtin_base_class(*family, label,
                                                             extraction::lang_is_case_insensitive(file))) {
        // Computed directly, since `family_of` would overwrite the value that `family` refers to.
        const auto replacement_family = extraction::lang_family(str_field(replacement, "source_file"));
        if (replacement_family && *replacement_family != *family) continue;
      }
    }
    e["target"].assign_pooled(&str_field(replacement, "id"));
  }

  // Only stubs that were given a target are offered for removal; edges skipped above may still
  // name some of them.
  std::vector<const std::string*> moved;
  moved.reserve(mapped.size());
  mapped.for_each([&](const std::string* id, const Record*) { moved.push_back(id); });
  remove_unreferenced_stubs(nodes, edges, moved);
}

}  // namespace kelvora::resolution
