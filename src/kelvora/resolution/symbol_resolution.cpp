/*
 * Turns facts about declarations, imports, aliases, exports and uses into graph edges, adding a
 * symbol node where a declared name has none. `Pass` indexes the nodes by resolved file and name,
 * fills its tables of bindings and exports, and then follows imports and uses through those tables
 * to the node that holds the definition. The `augment_` functions differ in how they gather the
 * facts and share the step that applies them. The tables mostly hold views into paths, facts and
 * node fields, so that text must stay in place until the pass ends.
 */
#include "kelvora/resolution/symbol_resolution.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/canonical.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/foundation/cache.hpp"
#include "kelvora/resolution/fact_collectors.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

using extraction::make_id;
using extraction::make_record;

// (resolved file, name): views into the pass's path tables, the facts and the
// nodes' own fields, none of which change while the pass runs.
using Pair = std::pair<std::string_view, std::string_view>;

// Walks of export chains recurse once per hop; a chain this long is treated as
// the cycle it most likely is.
constexpr int MAX_WALK_DEPTH = 4000;

// Paths under one root share long prefixes, which an ordered map compares at
// every step; nothing walks these maps in order. Not noexcept on purpose: the
// table then keeps each key's hash instead of hashing again on bucket walks.
struct PairHash {
  std::size_t operator()(const Pair& p) const {
    return hash_combine(hash_text(p.first), hash_text(p.second));
  }
};

// `member` is set when the stripped label starts with "."; such an entry gives up its slot to a
// non-member of the same name.
struct IndexEntry {
  std::string_view id;  // the node's own id field
  bool member = false;
};

std::string location(int line) { return "L" + std::to_string(line); }

// The stripped label without surrounding "(" / ")" and leading ".".
std::string_view symbol_name(std::string_view stripped_label) {
  // For ".render()" the trailing parentheses go first and then the dot, leaving "render"; a label
  // of "()" leaves nothing. The result is a view into the argument.
  std::string_view s = stripped_label;
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == '(' || s[b] == ')')) ++b;
  while (e > b && (s[e - 1] == '(' || s[e - 1] == ')')) --e;
  while (b < e && s[b] == '.') ++b;
  return s.substr(b, e - b);
}

// Serves one run over one set of lists. It keeps references to the constructor's arguments, which
// must outlive it.
class Pass {
 public:
  Pass(const std::vector<std::string>& paths, RecordList& nodes, RecordList& edges, const std::string& root,
       const SymbolResolutionFacts& facts)
      : paths_(paths), nodes_(nodes), edges_(edges), root_(root), facts_(facts), source_paths_(root) {}

  // The order matters. Indexing comes first so that declarations reuse existing nodes. Aliases
  // extend the import bindings, and named exports read both. `follow` reads the star and named
  // tables, so imports and uses wait until all export steps are done.
  void run() {
    for (const std::string& p : paths_) {
      const std::string& r = resolved(p);
      // When two inputs resolve to one path, the later spelling supplies both the text and the id.
      input_path_[r] = p;
      input_id_[r] = make_id(p);
    }
    build_index();
    seed_edge_keys();
    declarations();
    import_bindings();
    alias_closure();
    star_exports();
    namespace_exports();
    named_exports();
    repoint_reexport_edges();
    imports();
    submodule_imports();
    uses();
  }

 private:
  // Other tables keep views into the returned strings. That works because entries are not erased
  // and the elements of a std::unordered_map stay put when it grows; a container that moves its
  // elements would leave those views dangling.
  const std::string& resolved(std::string_view path) {
    auto it = resolved_.find(path);
    if (it == resolved_.end()) {
      std::string key(path);
      std::string value = support::resolve_path(key);
      it = resolved_.emplace(std::move(key), std::move(value)).first;
    }
    return it->second;
  }

  // A path as the run stores it on fresh records, so the added items cannot
  // tell how the inputs were passed (see the driver's anchoring of records).
  const std::string& stored(const std::string& path) {
    auto it = stored_.find(path);
    if (it == stored_.end()) {
      using namespace foundation::detail;
      it = stored_.emplace(path, absolute_source_file(relative_source_file(path, root_), root_)).first;
    }
    return it->second;
  }

  const IndexEntry* index_at(const Pair& key) const { return index_.find(key); }
  // False both for a missing entry and for a member.
  bool non_member(const Pair& key) const {
    const IndexEntry* e = index_at(key);
    return e && !e->member;
  }

  // Node ids: the nodes are only ever appended to while the pass runs.
  bool present(std::string_view id) const {
    // The set stores positions and compares the id in the node itself, so a node's id must not
    // change once it has been marked.
    return present_.find(hash_text(id), [&](std::uint32_t i) { return str_field(*nodes_[i], "id") == id; }) !=
           PositionSet::NONE;
  }
  void mark_present(std::uint32_t position) {
    const std::string& id = str_field(*nodes_[position], "id");
    present_.insert(hash_text(id), position, [&](std::uint32_t i) { return str_field(*nodes_[i], "id") == id; });
  }

  void build_index() {
    // Only declarations and namespace exports can add nodes, at most one per fact.
    present_.reserve(nodes_.size() + facts_.declarations.size() + facts_.namespace_exports.size());
    index_.reserve(nodes_.size());
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) mark_present(i);
    for (const auto& p : nodes_) {
      const Record& n = *p;
      const std::string& file = str_field(n, "source_file");
      const std::string& id = str_field(n, "id");
      // Without a file there is no key, and without an id nothing an edge could point to.
      if (file.empty() || id.empty()) continue;
      const std::string_view label = strip_view(str_field(n, "label"));
      const std::string_view name = symbol_name(label);
      if (name.empty()) continue;
      // The label cannot be empty here, because the name cut from it is not.
      const bool member = label.front() == '.';
      Pair key{source_paths_(file), name};
      if (member) {
        // A member never displaces an entry, while a non-member always does. With ".run()" and
        // "run()" in one file the name "run" leads to "run()" whichever comes first. Among members
        // the first stays, among non-members the last.
        index_.try_emplace(std::move(key), IndexEntry{id, true});
      } else {
        index_[std::move(key)] = IndexEntry{id, false};
      }
    }
  }

  // An edge's (source, target, relation, context), the values no two edges of the pass share.
  struct EdgeKey {
    // The fields are views, so a key holds only as long as the record or the arguments it was made
    // from.
    std::string_view source, target, relation, context;
    bool operator==(const EdgeKey&) const = default;
    std::uint64_t hash() const {
      std::uint64_t h = hash_text(source);
      for (std::string_view part : {target, relation, context}) h = hash_combine(h, hash_text(part));
      return h;
    }
    // The separator after each part keeps the pairs "ab", "c" and "a", "bc" from giving the same
    // text.
    std::string text() const {
      std::string out;
      for (std::string_view part : {source, target, relation, context}) (out += part) += '\x1f';
      return out;
    }
  };
  EdgeKey key_of(std::uint32_t position) const {
    const Record& e = *edges_[position];
    return {str_field(e, "source"), str_field(e, "target"), str_field(e, "relation"), str_field(e, "context")};
  }
  // The predicate refers to `key` instead of copying it, so it must not outlive the key.
  auto same_key(const EdgeKey& key) const {
    return [this, &key](std::uint32_t i) { return key_of(i) == key; };
  }
  // The text form is built only once some key has been retired, which spares most lookups a
  // string.
  bool has_edge(const EdgeKey& key, std::uint64_t hash) const {
    return keys_.find(hash, same_key(key)) != PositionSet::NONE ||
           (!retired_keys_.empty() && retired_keys_.count(key.text()) > 0);
  }

  // Only an edge of a (relation, context) the pass adds can ever be asked for.
  void seed_edge_keys() {
    // These are the kinds that add_edge is called with by literal; uses bring their own. A step
    // that adds another kind must list it here, or existing edges of that kind go unseen and are
    // added again.
    std::vector<std::pair<std::string_view, std::string_view>> kinds{{"re_exports", "export"},
                                                                     {"contains", "namespace_export"},
                                                                     {"imports", "import"},
                                                                     {"imports_from", "submodule_import"}};
    for (const auto& f : facts_.uses) {
      const std::pair<std::string_view, std::string_view> kind{f.relation, f.context};
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    // A record's text is pooled, one copy per distinct text: an edge's kind is
    // told by the addresses of its two texts, the empty text (absent or empty)
    // counting as one.
    const auto key = [](std::string_view text) { return text.empty() ? nullptr : &text.front(); };
    std::vector<std::pair<const char*, const char*>> pooled_kinds;
    pooled_kinds.reserve(kinds.size());
    for (const auto& [relation, context] : kinds) {
      // Interning yields the pool's own copy, whose address can be compared with that of a
      // record's field; the text in a fact lies elsewhere.
      pooled_kinds.emplace_back(key(*intern_record_text(relation)), key(*intern_record_text(context)));
    }
    // Sized to the edges it holds, a small share of all: the set stands at the run's peak.
    std::vector<std::uint32_t> seeded;
    for (std::uint32_t i = 0; i < edges_.size(); ++i) {
      const Record& e = *edges_[i];
      const std::pair<const char*, const char*> kind{key(str_field(e, "relation")), key(str_field(e, "context"))};
      if (std::find(pooled_kinds.begin(), pooled_kinds.end(), kind) != pooled_kinds.end()) seeded.push_back(i);
    }
    keys_.reserve(seeded.size() + facts_.uses.size() + facts_.imports.size());
    for (const std::uint32_t i : seeded) {
      const EdgeKey key = key_of(i);
      keys_.insert(key.hash(), i, same_key(key));
    }
  }

  // The set knows edges by their values in place: an edge about to change its
  // target leaves its old key behind as text, the way a set of copies would.
  void retarget(std::uint32_t position, std::string_view target) {
    const EdgeKey old = key_of(position);
    const std::uint64_t hash = old.hash();
    // Another edge with the same four values may hold the entry instead. In that case the old key
    // is still live and must not be retired.
    if (keys_.find(hash, same_key(old)) == position) {
      // Has to happen before the target is written: afterwards the record no longer matches the
      // hash it was entered under.
      keys_.erase(hash, position);
      retired_keys_.insert(old.text());
    }
    (*edges_[position])["target"] = target;
  }

  // The new edge, or null when an edge with the same four values exists.
  Record* add_edge(std::string_view source, std::string_view target, std::string_view relation,
                   std::string_view context, const std::string& file, int line) {
    const EdgeKey key{source, target, relation, context};
    // Computed once and used for both the lookup and the insertion.
    const std::uint64_t hash = key.hash();
    // The existing edge is left as it is; a null result tells callers to add no extra fields
    // either.
    if (has_edge(key, hash)) return nullptr;
    Record e;
    e.reserve(8);
    e.set("source", source);
    e.set("target", target);
    e.set("relation", relation);
    e.set("context", context);
    e.set("confidence", std::string_view("EXTRACTED"));
    e.set("source_file", std::string_view(stored(file)));
    e.set("source_location", location(line));
    e.set("weight", Json(1.0));
    edges_.push_back(make_record(std::move(e)));
    const auto position = static_cast<std::uint32_t>(edges_.size() - 1);
    keys_.insert(hash, position, same_key(key));
    // Records are held by pointer, so the result stays valid when the edge list grows.
    return edges_.back().get();
  }

  // The id of a file of the run: an input's id, else the id of its resolved path.
  std::string file_id(std::string_view resolved_path) const {
    // An input's id comes from its path as passed, not from the resolved one: "src/a.ts" gives
    // make_id("src/a.ts"), while a file outside the run gives the id of its whole resolved path.
    auto it = input_id_.find(resolved_path);
    return it != input_id_.end() ? it->second : make_id(std::string(resolved_path));
  }
  std::string_view file_text(std::string_view resolved_path) const {
    auto it = input_path_.find(resolved_path);
    return it != input_path_.end() ? it->second : resolved_path;
  }
  bool is_input(std::string_view resolved_path) const { return input_id_.count(resolved_path) > 0; }

  void add_reexport(std::string_view from, std::string_view to, const std::string& fact_file, int line,
                    bool type_only) {
    // Callers check beforehand that `from` is an input. The `target_file` field set below is what
    // repoint_reexport_edges later reads to find the export statement.
    Record* e = add_edge(file_id(from), file_id(to), "re_exports", "export", fact_file, line);
    if (!e) return;
    (*e)["target_file"] = file_text(to);
    if (type_only) (*e)["type_only"] = true;
  }

  // The index holder of (file, name), a new symbol node when there is none.
  std::string_view ensure_symbol(const std::string& recorded_file, const std::string& name, int line) {
    Pair key{resolved(recorded_file), name};
    // A member entry counts as known too, so no second node is made for its name.
    if (const IndexEntry* known = index_.find(key)) return known->id;
    Record n;
    n.reserve(5);
    n.set("id", make_id(extraction::file_stem(recorded_file), name));
    n.set("label", std::string_view(name));
    n.set("file_type", std::string_view("code"));
    n.set("source_file", std::string_view(stored(recorded_file)));
    n.set("source_location", location(line));
    nodes_.push_back(make_record(std::move(n)));
    // Without this mark, `uses` and the re-export step would take the new node's id for a missing
    // one.
    mark_present(static_cast<std::uint32_t>(nodes_.size() - 1));
    // Read back from the stored node: the index keeps a view, and `n` has been moved from.
    const std::string_view id = str_field(*nodes_.back(), "id");
    return index_.try_emplace(key, IndexEntry{id, false}).first->id;
  }

  void declarations() {
    for (const auto& f : facts_.declarations) ensure_symbol(f.file_path, f.name, f.line);
  }

  void import_bindings() {
    // Records just one hop; chains are followed later, when all exports are known. A later import
    // of the same local name replaces the earlier one.
    for (const auto& f : facts_.imports)
      bindings_[resolved(f.file_path)][f.local_name] = Pair{resolved(f.target_path), f.imported_name};
  }

  // Gives each alias the origin of the name it copies, repeating until a round adds nothing. Take
  // an imported `a` with the aliases `c = b` and `b = a`, read in that order: the first round
  // binds `b`, the second binds `c`, the third changes nothing. A repeated round has bound at
  // least one new alias, so the loop ends.
  void alias_closure() {
    std::unordered_map<std::string_view, std::vector<const SymbolAliasFact*>> by_file;
    std::vector<std::string_view> order;
    for (const auto& f : facts_.aliases) {
      auto& list = by_file[resolved(f.file_path)];
      // Remembers files in order of first appearance, since the map itself has no fixed order.
      if (list.empty()) order.push_back(resolved(f.file_path));
      list.push_back(&f);
    }
    for (std::string_view file : order) {
      auto& bound = bindings_[file];
      for (bool changed = true; changed;) {
        changed = false;
        for (const SymbolAliasFact* f : by_file[file]) {
          // A name already bound, by an import or an earlier alias, keeps its origin.
          if (bound.count(f->alias)) continue;
          auto t = bound.find(f->target_name);
          if (t == bound.end()) continue;
          Pair copy = t->second;
          bound.emplace(f->alias, std::move(copy));
          changed = true;
        }
      }
    }
  }

  void star_exports() {
    for (const auto& f : facts_.star_exports) {
      const std::string& file = resolved(f.file_path);
      const std::string& target = resolved(f.target_path);
      // The table takes each star, also those of files that are not inputs; the edge below is made
      // for inputs only. Fact order is kept because follow_from returns the first star that leads
      // to a symbol.
      stars_[file].push_back(target);
      if (is_input(file)) add_reexport(file, target, f.file_path, f.line, f.type_only);
    }
  }

  // Keeps each distinct origin once, so that a list longer than one really means competing
  // origins.
  void add_origin(const Pair& of, const Pair& origin) {
    auto& list = origins_[of];
    for (const Pair& o : list)
      if (o == origin) return;
    list.push_back(origin);
  }

  void namespace_exports() {
    for (const auto& f : facts_.namespace_exports) {
      const std::string_view symbol = ensure_symbol(f.file_path, f.exported_name, f.line);
      const std::string& file = resolved(f.file_path);
      const Pair self{file, f.exported_name};
      // Mapping the pair to itself ends a walk here: follow_from steps to the same pair, finds it
      // visited and returns it, without looking through the file's stars.
      named_[self] = self;
      if (!is_input(file)) continue;
      add_edge(file_id(file), symbol, "contains", "namespace_export", f.file_path, f.line);
      add_reexport(file, resolved(f.target_path), f.file_path, f.line, f.type_only);
    }
  }

  // Finds what each exported name stands for: the named target of a re-export, else the import or
  // alias behind the local name, else the file's own symbol. If a.ts imports `z` from b.ts as `x`
  // and exports it as `y`, then (a.ts, y) leads to (b.ts, z) and a re-export edge runs from a.ts
  // to b.ts.
  void named_exports() {
    for (const auto& f : facts_.exports) {
      const std::string& file = resolved(f.file_path);
      const Pair exported{file, f.exported_name};
      std::optional<Pair> origin;
      if (f.target_path && f.target_name) {
        origin = Pair{resolved(*f.target_path), *f.target_name};
      } else if (f.local_name) {
        auto b = bindings_.find(file);
        if (b != bindings_.end()) {
          auto hit = b->second.find(*f.local_name);
          if (hit != b->second.end()) origin = hit->second;
        }
        if (!origin && index_at({file, *f.local_name})) origin = Pair{file, *f.local_name};
      }
      if (!origin) {
        // The local name has no node, so it is noted as an origin for `candidates` but gives
        // `follow` nothing to step to.
        if (f.local_name) add_origin(exported, {file, *f.local_name});
        continue;
      }
      add_origin(exported, *origin);
      // A later export of the same name replaces this entry, whereas `origins_` keeps them all.
      named_[exported] = *origin;
      if (origin->first != file && is_input(file)) add_reexport(file, origin->first, f.file_path, f.line, f.type_only);
    }
  }

  const std::vector<std::string_view>* stars_of(std::string_view file) const {
    auto it = stars_.find(file);
    return it == stars_.end() ? nullptr : &it->second;
  }

  // Returns the last pair reached, whether or not a node stands there; callers must look it up in
  // the index. The result may hold a view of `name`.
  Pair follow(std::string_view path, std::string_view name) {
    std::set<Pair> visited;
    return follow_from(Pair{resolved(path), name}, visited, 0);
  }

  // Follows named exports hop by hop, then searches the stars depth first. If a file stars a.ts
  // and b.ts and only b.ts has `f`, the walk through a.ts finds no symbol and (b.ts, f) is
  // returned. `visited` is shared by the branches, so a pair reached by two routes is searched
  // once and a cycle ends.
  Pair follow_from(Pair pair, std::set<Pair>& visited, int depth) {
    for (;;) {
      if (depth > MAX_WALK_DEPTH || !visited.insert(pair).second) return pair;
      auto n = named_.find(pair);
      if (n == named_.end()) break;
      pair = n->second;
      ++depth;
    }
    if (const auto* stars = stars_of(pair.first)) {
      for (std::string_view star : *stars) {
        Pair candidate{star, pair.second};
        // Only non-members count as found, so a method that happens to share the name is passed
        // over.
        if (non_member(candidate)) return candidate;
        Pair found = follow_from(candidate, visited, depth + 1);
        if (non_member(found)) return found;
      }
    }
    return pair;
  }

  // Candidate origins of a pair; `cyclic` is set when a walk met a visited pair.
  void candidates(const Pair& pair, std::set<Pair>& visited, std::vector<Pair>& out, bool& cyclic, int depth) {
    if (depth > MAX_WALK_DEPTH || !visited.insert(pair).second) {
      cyclic = true;
      return;
    }
    auto add = [&](const Pair& p) {
      for (const Pair& o : out)
        if (o == p) return;
      out.push_back(p);
    };
    auto o = origins_.find(pair);
    // Without a named origin the stars are searched. If there are none, `out` stays empty, which
    // the calling level reads as the end of the chain.
    if (o == origins_.end()) {
      if (const auto* stars = stars_of(pair.first))
        for (std::string_view star : *stars) candidates({star, pair.second}, visited, out, cyclic, depth + 1);
      return;
    }
    const std::vector<Pair> origins = o->second;
    for (const Pair& origin : origins) {
      // The file exports its own symbol, so the chain ends at this pair.
      if (origin == pair) {
        add(origin);
        continue;
      }
      std::vector<Pair> inner;
      bool inner_cyclic = false;
      candidates(origin, visited, inner, inner_cyclic, depth + 1);
      // An empty result without a cycle means that nothing leads further, so the origin itself is
      // the answer. After a cycle it is unknown where the chain ends, and nothing is added.
      if (inner.empty() && !inner_cyclic) add(origin);
      for (const Pair& c : inner) add(c);
      cyclic = cyclic || inner_cyclic;
    }
  }

  // Repairs re-export edges whose target id has no node. Suppose a.ts re-exports `f` from b.ts,
  // which only forwards it from c.ts: the edge names an id built from b.ts and `f`. The matching
  // export fact is found by file, line and target file, its origins are traced, and the edge moves
  // to the node for `f` in c.ts.
  void repoint_reexport_edges() {
    using Site = std::tuple<std::string, std::string, std::string>;
    std::map<Site, std::vector<const SymbolExportFact*>> sites;
    for (const auto& f : facts_.exports) {
      if (!f.target_path) continue;
      // One statement can export several names, so a site holds a list.
      sites[{resolved(f.file_path), location(f.line), resolved(*f.target_path)}].push_back(&f);
    }
    if (sites.empty()) return;
    for (std::uint32_t position = 0; position < edges_.size(); ++position) {
      Record& e = *edges_[position];
      if (std::string_view(str_field(e, "relation")) != "re_exports" || present(str_field(e, "target"))) continue;
      const std::string target_file = str_field(e, "target_file");
      const std::string& source_file = str_field(e, "source_file");
      if (target_file.empty() || source_file.empty()) continue;
      auto site = sites.find({source_paths_(source_file), str_field(e, "source_location"), resolved(target_file)});
      if (site == sites.end()) continue;
      const std::string target = str_field(e, "target");
      for (const SymbolExportFact* f : site->second) {
        // Rebuilding the id from the file stem and the name tells which of the site's exports this
        // edge stands for.
        if (!f->target_name || make_id(extraction::file_stem(target_file), *f->target_name) != target) continue;
        std::set<Pair> visited;
        std::vector<Pair> found;
        bool cyclic = false;
        candidates({resolved(*f->target_path), *f->target_name}, visited, found, cyclic, 0);
        // With no origin or several the edge stays as it is, since a choice between them would be
        // a guess.
        if (found.size() == 1) {
          const IndexEntry* entry = index_at(found[0]);
          if (entry && present(entry->id)) {
            retarget(position, entry->id);
            e["target_file"] = file_text(found[0].first);
          }
        }
        // The first export that matches the edge settles it, even if no target was found.
        break;
      }
    }
  }

  void imports() {
    for (const auto& f : facts_.imports) {
      const std::string& file = resolved(f.file_path);
      if (!is_input(file)) continue;
      // An import is linked to where its chain of exports ends, not to the file it names. If no
      // node stands there, no edge is made.
      const IndexEntry* entry = index_at(follow(f.target_path, f.imported_name));
      if (!entry) continue;
      add_edge(file_id(file), entry->id, "imports", "import", f.file_path, f.line);
    }
  }

  void submodule_imports() {
    for (const auto& m : facts_.module_imports) {
      std::string from, to;
      // Both ids are built from root-relative paths, so a module outside the root gets no edge.
      if (!support::relative_to(m.importing_path, root_, from) || !support::relative_to(m.submodule_path, root_, to))
        continue;
      Record* e = add_edge(extraction::detail::file_node_id(from), extraction::detail::file_node_id(to), "imports_from",
                         "submodule_import", m.importing_path, m.line);
      // The local name is noted only when it differs from the file's stem: for pkg/util.py,
      // `import util as u` stores "u" and a plain `import util` stores nothing.
      if (e && m.local_name != support::path_stem(m.submodule_path)) (*e)["local_alias"] = m.local_name;
    }
  }

  void uses() {
    for (const auto& f : facts_.uses) {
      const std::string& file = resolved(f.file_path);
      const IndexEntry* entry = nullptr;
      auto b = bindings_.find(file);
      if (b != bindings_.end()) {
        auto hit = b->second.find(f.local_name);
        if (hit != b->second.end()) {
          const Pair origin = hit->second;
          entry = index_at(follow(origin.first, origin.second));
        }
      }
      // Supertypes may also be defined in the same file, so they fall back to its own symbols;
      // calls and references need an imported or aliased name.
      if (!entry && (f.relation == "inherits" || f.relation == "implements")) entry = index_at({file, f.local_name});
      if (!entry) continue;
      std::string source = f.source_id;
      // A call whose source id has no node is credited to the file itself, provided the file is an
      // input. Other relations need a real definition as their source and are dropped.
      if (!present(source)) {
        if (f.relation != "calls" || !is_input(file)) continue;
        source = file_id(file);
      }
      add_edge(source, entry->id, f.relation, f.context, f.file_path, f.line);
    }
  }

  const std::vector<std::string>& paths_;
  RecordList& nodes_;
  RecordList& edges_;
  const std::string& root_;
  const SymbolResolutionFacts& facts_;
  JsSourcePaths source_paths_;

  // Owns the resolved path text that the view-keyed tables below refer to, so its entries must
  // stay until the pass ends.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> resolved_;
  std::unordered_map<std::string, std::string> stored_;
  // Keyed by views into resolved_.
  std::unordered_map<std::string_view, std::string_view> input_path_;
  std::unordered_map<std::string_view, std::string> input_id_;
  // Asked, never walked; an entry's address holds until the next one is added,
  // which no caller of index_at waits for.
  FlatMap<Pair, IndexEntry, PairHash> index_;
  PositionSet present_;  // over nodes_, by id
  PositionSet keys_;     // over edges_, by EdgeKey
  // Former keys of retargeted edges; has_edge still counts them as taken.
  std::unordered_set<std::string> retired_keys_;
  // Per resolved file, a local name and the (file, exported name) it was imported from.
  std::unordered_map<std::string_view, std::map<std::string_view, Pair>> bindings_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> stars_;
  // All distinct origins of an export, used to tell whether there is exactly one; `named_` holds a
  // single next hop for `follow`.
  std::unordered_map<Pair, std::vector<Pair>, PairHash> origins_;
  std::unordered_map<Pair, Pair, PairHash> named_;
};

}  // namespace

// Runs of records from one file are answered by a single comparison with the last key. `last_key_`
// and `last_value_` point into `memo_`, so its entries must not move when others are added.
const std::string& JsSourcePaths::operator()(const std::string& source_file) {
  if (last_key_ != nullptr && *last_key_ == source_file) return *last_value_;
  auto it = memo_.find(source_file);
  if (it == memo_.end()) it = memo_.emplace(source_file, lenient_resolve(source_file, root_)).first;
  last_key_ = &it->first;
  last_value_ = &it->second;
  return it->second;
}

void apply_symbol_resolution_facts(const std::vector<std::string>& paths, RecordList& nodes, RecordList& edges,
                                   const std::string& root, const SymbolResolutionFacts& facts) {
  // Without facts there is nothing to add, and the cost of indexing the whole graph is saved.
  if (facts.empty()) return;
  Pass(paths, nodes, edges, root, facts).run();
}

void augment_symbol_resolution_edges_impl(const std::vector<std::string>& paths, RecordList& nodes,
                                          RecordList& edges, const std::string& root) {
  // The module paths the facts name are probed many times over.
  extraction::detail::ProbeMemo probes;
  SymbolResolutionFacts facts;
  // Both collectors append to one container, so a single pass applies the two language groups
  // together.
  collect_js_symbol_resolution_facts(paths, facts);
  collect_python_symbol_resolution_facts(paths, root, facts);
  apply_symbol_resolution_facts(paths, nodes, edges, root, facts);
}

void augment_symbol_resolution_edges_from_records(const std::vector<std::string>& paths,
                                                  const std::vector<extraction::FileRecord>& records,
                                                  RecordList& nodes, RecordList& edges, const std::string& root) {
  // The module paths the facts name are probed many times over.
  extraction::detail::ProbeMemo probes;
  SymbolResolutionFacts facts;
  // Here the collector is also given the extracted records, not just the paths.
  collect_symbol_resolution_facts(paths, records, root, facts);
  apply_symbol_resolution_facts(paths, nodes, edges, root, facts);
}

void augment_symbol_resolution_edges_taking_facts(const std::vector<std::string>& paths,
                                                  std::vector<extraction::FileRecord>& records, RecordList& nodes,
                                                  RecordList& edges, const std::string& root) {
  // The module paths the facts name are probed many times over.
  extraction::detail::ProbeMemo probes;
  SymbolResolutionFacts facts;
  // `records` is handed over as non-const, so callers should not count on finding it unchanged
  // afterwards.
  take_symbol_resolution_facts(paths, records, root, facts);
  apply_symbol_resolution_facts(paths, nodes, edges, root, facts);
}

}  // namespace kelvora::resolution
