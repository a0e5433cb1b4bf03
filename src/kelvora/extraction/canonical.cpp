#include "kelvora/extraction/canonical.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/foundation/cache.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kelvora::extraction {

namespace detail {

std::string file_node_id(const std::string& relative_path) {
  return foundation::make_id({file_stem(relative_path)});
}

std::string portable_out_of_root_path(const std::string& path, const std::string& anchor) {
  const std::string rel = support::relative_path(path, anchor);
  int climbs = 0;
  for (const auto& part : support::path_parts(rel)) {
    if (part != "..") break;
    ++climbs;
  }
  if (climbs <= 3) return rel;
  return support::path_name(path);
}

namespace {

void append_canonical(const Json& value, std::string& out) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // Byte order of UTF-8 is code-point order.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out += '{';
    bool first = true;
    for (const std::string* key : keys) {
      if (!first) out += ',';
      first = false;
      out += support::dump_json(Json(*key), {std::nullopt, true, true});
      out += ':';
      append_canonical(value.at(*key), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_canonical(item, out);
    }
    out += ']';
  } else {
    out += support::dump_json(value, {std::nullopt, true, true});
  }
}

}  // namespace

std::string edge_key(const Record& edge) {
  // The canonical text of the edge's Json form without "target_file".
  std::vector<const RecordField*> fields;
  fields.reserve(edge.size());
  for (const RecordField& f : edge)
    if (f.key() != "target_file") fields.push_back(&f);
  std::sort(fields.begin(), fields.end(), [](const RecordField* a, const RecordField* b) { return a->key() < b->key(); });
  std::string out = "{";
  bool first = true;
  for (const RecordField* f : fields) {
    if (!first) out += ',';
    first = false;
    out += support::dump_json(Json(f->key()), {std::nullopt, true, true});
    out += ':';
    if (const Json* v = f->json_if())
      append_canonical(*v, out);
    else
      out += support::dump_json(Json(f->text()), {std::nullopt, true, true});
  }
  out += '}';
  return out;
}

}  // namespace detail

namespace {

// Asked with views: the prefix lookups below cut an id at every "_".
using IdMap = std::unordered_map<std::string, std::string, resolution::TextHash, std::equal_to<>>;
using PrefixPairs = std::vector<std::pair<std::string, std::string>>;  // (old stem id, new file id)

struct StemForms {
  std::string new_id;
  std::array<std::string, 3> ids;  // resolved-stem id, given-stem id, new id
};

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string id_of(const std::string& text) { return foundation::make_id({text}); }

// Resolution touches the file system once per distinct path text.
class PathResolver {
 public:
  const std::string& operator()(const std::string& path) {
    auto it = cache_.find(path);
    if (it == cache_.end()) it = cache_.emplace(path, support::resolve_path(path)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> cache_;
};

// New ids keyed by the pooled texts of the nodes' old ids, each new id pooled
// once. A record's text is pooled, one copy per distinct text, so a field holds
// a key exactly when it points at it: found with no hash of the text. Asked for
// every edge end, it keeps its pairs in one flat table rather than a node each;
// nothing walks it in an order that reaches output.
using PooledIdMap = resolution::PooledMap<const std::string*>;

// The map, asked by exact match: a record's field by its pooled text, and
// answered with a pooled text; a side table's text by the text. Records of one
// file or one caller come together and name the same id: the last answer
// mostly serves again.
class IdLookup {
 public:
  explicit IdLookup(const PooledIdMap& map) : pooled_(&map) {}

  bool empty() const { return pooled_->empty(); }
  const PooledIdMap& map() const { return *pooled_; }

  const std::string* operator()(const RecordField& field) { return pooled(&field.text()); }

  // The new id of a pooled text.
  const std::string* pooled(const std::string* text) {
    if (text == last_) return answer_;
    last_ = text;
    const std::string* const* hit = pooled_->find(text);
    return answer_ = hit == nullptr ? nullptr : *hit;
  }

  const std::string* operator()(const std::string& text) {
    if (views_.empty())
      pooled_->for_each([&](const std::string* key, const std::string* value) { views_.emplace(*key, value); });
    auto hit = views_.find(text);
    return hit == views_.end() ? nullptr : hit->second;
  }

 private:
  const PooledIdMap* pooled_ = nullptr;
  std::unordered_map<std::string_view, const std::string*, resolution::TextHash, std::equal_to<>> views_;
  const std::string* last_ = nullptr;
  const std::string* answer_ = nullptr;
};

// Rewrites `key` of a record through the map, then through `then` when given:
// one read of the field for two maps applied in turn.
void remap_field(Record& record, RecordKey key, IdLookup& lookup, IdLookup* then) {
  RecordField* value = find_field(record, key);
  if (value == nullptr || !value->is_string()) return;
  const std::string* text = &value->text();
  const std::string* hit = lookup.empty() ? nullptr : lookup.pooled(text);
  if (then != nullptr) {
    if (const std::string* more = then->pooled(hit == nullptr ? text : hit)) hit = more;
  }
  if (hit != nullptr) value->assign_pooled(hit);
}

bool remap_field(Json& record, std::string_view key, IdLookup& lookup) {
  Json* value = find_field(record, key);
  if (value == nullptr || !value->is_string()) return false;
  const std::string* hit = lookup(value->get_ref<const std::string&>());
  if (hit != nullptr) assign_text(value->get_ref<std::string&>(), *hit);
  return hit != nullptr;
}

// Edge ends and raw-call callers, through `lookup` and then through `then`
// when given. Nothing else reads them between the two maps, so the second one
// rides along on the first one's walk.
void remap_ends(ExtractionRun& run, IdLookup& lookup, IdLookup* then) {
  if (then != nullptr && then->empty()) then = nullptr;
  if (lookup.empty() && then == nullptr) return;
  // The two maps in turn are one map: each end is asked once, not twice.
  PooledIdMap composed;
  std::optional<IdLookup> both;
  if (then != nullptr && !lookup.empty()) {
    const PooledIdMap& first = lookup.map();
    const PooledIdMap& second = then->map();
    composed.reserve(first.size() + second.size());
    first.for_each([&](const std::string* key, const std::string* value) {
      const std::string* const* more = second.find(value);
      composed[key] = more == nullptr ? value : *more;
    });
    second.for_each([&](const std::string* key, const std::string* value) { composed.try_emplace(key, value); });
    both.emplace(composed);
  }
  IdLookup& ask = both ? *both : lookup;
  IdLookup* after = both ? nullptr : then;
  for (auto& edge : run.edges) {
    remap_field(*edge, "source", ask, after);
    remap_field(*edge, "target", ask, after);
  }
  for (auto& call : run.raw_calls) remap_field(*call, "caller_nid", ask, after);
}

// Node ids and the id-keyed side tables of the per-file records. The nodes
// change last, all at once: a map may hold their old ids.
void remap_nodes_and_tables(ExtractionRun& run, IdLookup& lookup) {
  if (lookup.empty()) return;
  for (auto& record : run.per_file) {
    if (!record.extra.is_object()) continue;
    auto ext = record.extra.find("swift_extensions");
    if (ext != record.extra.end() && ext->is_array()) {
      for (auto& entry : *ext) remap_field(entry, "nid", lookup);
    }
    auto objc = record.extra.find("objc_field_types");
    if (objc == record.extra.end() || !objc->is_object()) continue;
    auto tables = objc->find("tables");
    if (tables == objc->end() || !tables->is_object()) continue;
    bool touched = false;
    for (auto it = tables->begin(); it != tables->end() && !touched; ++it) touched = lookup(it.key()) != nullptr;
    if (!touched) continue;
    // Rebuilt in order; a key mapped onto an existing one takes the later value.
    Json rebuilt = Json::object();
    for (auto it = tables->begin(); it != tables->end(); ++it) {
      const std::string* hit = lookup(it.key());
      rebuilt[hit == nullptr ? it.key() : *hit] = it.value();
    }
    *tables = std::move(rebuilt);
  }
  std::vector<std::pair<RecordField*, const std::string*>> renamed;
  for (auto& node : run.nodes) {
    RecordField* id = find_field(*node, "id");
    if (id == nullptr || !id->is_string()) continue;
    if (const std::string* hit = lookup(*id)) renamed.emplace_back(id, hit);
  }
  for (const auto& [id, value] : renamed) id->assign_pooled(value);
}

// Views into the nodes' own id strings: valid while node ids stay unchanged.
using IdViews = std::unordered_set<std::string_view>;

IdViews node_id_set(const RecordList& nodes) {
  IdViews ids;
  ids.reserve(nodes.size() * 2);
  for (const auto& node : nodes) {
    const std::string& id = str_field(*node, "id");
    if (!id.empty()) ids.insert(id);
  }
  return ids;
}

// The canonical ids an old symbol id may stand for; only a single one is ever used.
struct AliasTarget {
  std::string first;
  bool several = false;
};
using Aliases = std::unordered_map<std::string, AliasTarget>;

// `id` begins with `stem` followed by "_".
bool has_stem(const std::string& id, const std::string& stem) {
  return id.size() > stem.size() && id[stem.size()] == '_' && id.compare(0, stem.size(), stem) == 0;
}

// An Objective-C category names its class through the class's own file stem,
// which need not be a file of the run (a category on a framework class), so a
// category file also rewrites that stem; its own stem comes first.
void add_category_base_pairs(const std::string& path, const std::string& resolved, const std::string& rel,
                             PrefixPairs& pairs) {
  const std::string suffix = support::path_suffix(path);
  if (suffix != ".h" && suffix != ".m" && suffix != ".mm") return;
  const std::string rel_stem = file_stem(rel);
  const std::string base = objc_category_base_stem(rel_stem);
  if (base == rel_stem) return;
  const std::string new_id = foundation::make_id({base});
  for (const std::string& from : {path, resolved}) {
    const std::string old_id = foundation::make_id({objc_category_base_stem(file_stem(from))});
    if (old_id == new_id) continue;
    bool known = false;
    for (const auto& pair : pairs) known = known || pair.first == old_id;
    if (!known) pairs.emplace_back(old_id, new_id);
  }
}

// The hash of the text `head` + `tail`, read in its two pieces so that it is
// the same however the text is cut.
// Goes on hashing from `h`, the hash of the text read so far.
std::uint64_t hash_more(std::uint64_t h, std::string_view piece) {
  for (unsigned char c : piece) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t HASH_START = 0xcbf29ce484222325ULL;
std::uint64_t hash_pieces(std::string_view head, std::string_view tail) {
  return hash_more(hash_more(HASH_START, head), tail);
}

// Whether texts[i] is `head` + `tail`.
auto same_pieces(const std::vector<std::string_view>& texts, std::string_view head, std::string_view tail) {
  return [&texts, head, tail](std::uint32_t i) {
    const std::string_view text = texts[i];
    return text.size() == head.size() + tail.size() && text.substr(0, head.size()) == head &&
           text.substr(head.size()) == tail;
  };
}

// Symbol ids of a rewritten file: the old stem prefix becomes the new file id.
// Returns the old forms of the canonical ids that import and re-export edges
// name (no other edge is ever looked up by its alias).
// `file_ids` has renamed the nodes already; the edge ends and callers it is
// still to rename go through it here, before the symbols' new ids.
Aliases rewrite_symbol_prefixes(ExtractionRun& run, PathResolver& resolve,
                                const std::unordered_map<std::string, PrefixPairs>& prefix_pairs,
                                IdLookup& file_ids) {
  // Every file's old stems, for ids a file mints from another file's path (a
  // Dart part file names its declarations after its library); a stem two files
  // share decides nothing.
  std::unordered_map<std::string, std::optional<std::string>, resolution::TextHash, std::equal_to<>> any_stem;
  for (const auto& [path, pairs] : prefix_pairs) {
    for (const auto& [old_stem, new_id] : pairs) {
      auto [it, fresh] = any_stem.try_emplace(old_stem, new_id);
      if (!fresh && it->second != new_id) it->second.reset();
    }
  }
  // The longest old stem that begins `id` followed by "_".
  auto other_file_id = [&](const std::string& id) -> std::optional<std::string> {
    for (size_t cut = id.rfind('_'); cut != std::string::npos && cut > 0; cut = id.rfind('_', cut - 1)) {
      auto hit = any_stem.find(std::string_view(id).substr(0, cut));
      if (hit != any_stem.end()) {
        if (!hit->second) return std::nullopt;
        return *hit->second + id.substr(cut);
      }
    }
    return std::nullopt;
  };
  // Each new id is pooled once, as the nodes will hold it; `fresh` never grows
  // past one id per node.
  std::vector<const std::string*> fresh;
  fresh.reserve(run.nodes.size());
  PooledIdMap renames;
  renames.reserve(run.nodes.size());
  auto rename = [&](const std::string& id, std::string&& to) {
    fresh.push_back(intern_record_text(std::move(to)));
    renames[&id] = fresh.back();
  };
  // (a node's canonical id in `fresh`, its file's pairs)
  std::vector<std::pair<std::size_t, const PrefixPairs*>> decided;
  // A file's nodes come together: remember the last lookup.
  const std::string* last_file = nullptr;
  const PrefixPairs* last_pairs = nullptr;
  for (const auto& node : run.nodes) {
    const std::string& source_file = str_field(*node, "source_file");
    if (source_file.empty() || std::string_view(str_field(*node, "type")) == "package") continue;
    if (last_file != &source_file && (last_file == nullptr || *last_file != source_file)) {
      // The node's own path decides: a link and its target have pairs of their own.
      auto found = prefix_pairs.find(support::absolute_path(source_file));
      if (found == prefix_pairs.end()) found = prefix_pairs.find(resolve(source_file));
      last_file = &source_file;
      last_pairs = found == prefix_pairs.end() ? nullptr : &found->second;
    }
    const std::string& id = str_field(*node, "id");
    if (last_pairs == nullptr) {
      if (auto other = other_file_id(id)) rename(id, std::move(*other));
      continue;
    }
    std::optional<std::string> canonical;
    for (const auto& [old_stem, new_id] : *last_pairs) {
      // A file node named after the stem alone (Common Lisp) follows its file.
      if (id == old_stem) {
        canonical = new_id;
        break;
      }
      if (has_stem(id, old_stem)) {
        std::string joined;
        joined.reserve(new_id.size() + id.size() - old_stem.size());
        joined.append(new_id).append(id, old_stem.size());
        canonical = std::move(joined);
        break;
      }
      if (has_stem(id, new_id)) {
        canonical = id;
        break;
      }
    }
    if (!canonical) {
      if (auto other = other_file_id(id)) rename(id, std::move(*other));
      continue;
    }
    if (*canonical != id) {
      rename(id, std::move(*canonical));
    } else {
      fresh.push_back(&id);
    }
    decided.emplace_back(fresh.size() - 1, last_pairs);
  }
  IdLookup symbol_ids(renames);
  remap_ends(run, file_ids, &symbol_ids);
  remap_nodes_and_tables(run, symbol_ids);

  // The targets, asked for the old form of every canonical id: found by its two
  // pieces, the old stem and the rest, with no copy made of one that is none.
  std::vector<std::string_view> wanted;
  resolution::PositionSet wanted_at;
  for (const auto& edge : run.edges) {
    const std::string_view relation = str_field(*edge, "relation");
    if (relation != "imports" && relation != "re_exports") continue;
    const std::string_view target = str_field(*edge, "target");
    const auto position = static_cast<std::uint32_t>(wanted.size());
    if (wanted_at.insert(hash_pieces(target, {}), position, same_pieces(wanted, target, {}))) wanted.push_back(target);
  }
  Aliases aliases;
  if (wanted.empty()) return aliases;
  // A file's nodes come together: the hashes of its old stems are read once for them.
  const PrefixPairs* hashed = nullptr;
  std::vector<std::uint64_t> stem_hashes;
  for (const auto& [place, pairs] : decided) {
    const std::string& canonical = *fresh[place];
    if (pairs != hashed) {
      hashed = pairs;
      stem_hashes.clear();
      for (const auto& pair : *pairs) stem_hashes.push_back(hash_more(HASH_START, pair.first));
    }
    for (std::size_t k = 0; k < pairs->size(); ++k) {
      const auto& [old_stem, new_id] = (*pairs)[k];
      if (!has_stem(canonical, new_id) || old_stem == new_id) continue;
      const std::string_view rest = std::string_view(canonical).substr(new_id.size());
      if (wanted_at.find(hash_more(stem_hashes[k], rest), same_pieces(wanted, old_stem, rest)) ==
          resolution::PositionSet::NONE)
        continue;
      std::string old_form = old_stem + std::string(rest);
      auto [it, fresh] = aliases.try_emplace(std::move(old_form), AliasTarget{canonical});
      if (!fresh && it->second.first != canonical) it->second.several = true;
    }
  }
  return aliases;
}

// An import that still names the old form of a symbol is a duplicate when its
// twin, pointed at the canonical id, exists.
void drop_alias_duplicates(ExtractionRun& run, const Aliases& aliases,
                           const IdViews& owned) {
  auto single = [&](const std::string& target) -> const std::string* {
    auto it = aliases.find(target);
    return it == aliases.end() || it->second.several ? nullptr : &it->second.first;
  };
  // A twin is an "imports" edge, so only those keys can ever be asked for.
  std::unordered_map<std::string, long> key_counts;
  for (const auto& edge : run.edges) {
    if (str_field(*edge, "relation") == "imports") ++key_counts[detail::edge_key(*edge)];
  }
  RecordList kept;
  kept.reserve(run.edges.size());
  for (auto& edge : run.edges) {
    const std::string_view relation = str_field(*edge, "relation");
    if (relation == "re_exports") {
      const std::string& target = str_field(*edge, "target");
      if (const std::string* canonical = single(target); canonical != nullptr && owned.count(target) == 0) {
        (*edge)["target"] = *canonical;
      }
    } else if (relation == "imports") {
      const std::string& target = str_field(*edge, "target");
      if (const std::string* canonical = single(target)) {
        Record twin = *edge;
        twin["target"] = *canonical;
        auto count = key_counts.find(detail::edge_key(twin));
        if (count != key_counts.end() && count->second > 0) {
          if (owned.count(target) > 0) --count->second;
          continue;
        }
      }
    }
    kept.push_back(edge);
  }
  run.edges = std::move(kept);
}

// Imports and re-exports that name a symbol through a file that only
// re-exports it end at the definition when every link is unambiguous.
void follow_reexport_chains(ExtractionRun& run, PathResolver& resolve,
                            const std::unordered_map<std::string, StemForms>& stem_forms,
                            const IdViews& node_ids) {
  constexpr int MAX_ROUNDS = 8;
  auto decompose = [&](const std::string& target,
                       const std::string& target_file) -> std::optional<std::pair<std::string, std::string>> {
    auto forms = stem_forms.find(resolve(target_file));
    if (forms == stem_forms.end()) return std::nullopt;
    for (const auto& stem : forms->second.ids) {
      if (stem.empty()) continue;
      if (has_stem(target, stem)) return std::make_pair(forms->second.new_id, target.substr(stem.size() + 1));
    }
    return std::nullopt;
  };
  // (file id, symbol) -> targets; ordered so that a single target is read the same way every run.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> chain;
  std::vector<RecordPtr> pending;
  for (const auto& edge : run.edges) {
    const std::string_view relation = str_field(*edge, "relation");
    if (relation != "re_exports" && relation != "imports") continue;
    const std::string& target_file = str_field(*edge, "target_file");
    if (target_file.empty()) continue;
    const std::string& target = str_field(*edge, "target");
    if (node_ids.count(target) > 0) {
      if (relation != "re_exports") continue;
      if (auto d = decompose(target, target_file)) chain[{str_field(*edge, "source"), d->second}].insert(target);
    } else {
      pending.push_back(edge);
    }
  }
  for (int round = 0; round < MAX_ROUNDS && !pending.empty(); ++round) {
    bool progressed = false;
    std::vector<RecordPtr> still;
    for (auto& edge : pending) {
      auto d = decompose(str_field(*edge, "target"), str_field(*edge, "target_file"));
      if (d) {
        auto link = chain.find(*d);
        if (link != chain.end() && link->second.size() == 1) {
          const std::string resolved = *link->second.begin();
          (*edge)["target"] = resolved;
          if (str_field(*edge, "relation") == "re_exports") {
            chain[{str_field(*edge, "source"), d->second}].insert(resolved);
          }
          progressed = true;
          continue;
        }
      }
      still.push_back(edge);
    }
    pending = std::move(still);
    if (!progressed) break;
  }
  for (auto& edge : pending) {
    if (auto d = decompose(str_field(*edge, "target"), str_field(*edge, "target_file"))) {
      (*edge)["target"] = d->first + "_" + d->second;
    }
  }
}

}  // namespace

void canonicalize_file_ids(ExtractionRun& run) {
  const std::string& anchor = run.anchor;
  PathResolver resolve;
  IdMap id_map;

  // The inputs, then the files under the anchor that edges point into.
  std::vector<std::string> to_rewrite(run.inputs);
  std::unordered_set<std::string> seen;
  for (const auto& input : run.inputs) seen.insert(resolve(input));
  for (const auto& edge : run.edges) {
    const std::string& target_file = str_field(*edge, "target_file");
    if (target_file.empty()) continue;
    const std::string resolved = resolve(target_file);
    if (!seen.insert(resolved).second) continue;
    std::string rel;
    if (!support::relative_to(resolved, anchor, rel)) {
      if (!foundation::is_regular_file(resolved)) continue;
      const std::string canonical = foundation::make_id({"ext", detail::portable_out_of_root_path(resolved, anchor)});
      std::vector<std::string> olds{id_of(resolved)};
      if (target_file != resolved) olds.push_back(id_of(target_file));
      for (const auto& old : olds) {
        id_map.try_emplace(old, canonical);
        id_map.try_emplace(old + "__entry", canonical + "__entry");
      }
      continue;
    }
    if (!foundation::is_regular_file(resolved)) continue;
    to_rewrite.push_back(resolved);
    if (target_file != resolved) {
      to_rewrite.push_back(target_file);
      seen.insert(target_file);
    }
  }

  std::unordered_map<std::string, PrefixPairs> prefix_pairs;
  std::unordered_map<std::string, StemForms> stem_forms;
  // What a path's resolved form gives yields to what a path given that way gives,
  // so that a link inside the tree never renames its target's ids.
  IdMap resolved_ids;
  std::unordered_map<std::string, PrefixPairs> resolved_pairs;
  for (const auto& path : to_rewrite) {
    const std::string resolved = resolve(path);
    // The path's own place, links left as they are.
    const std::string given = support::absolute_path(path);
    std::string rel;
    if (!support::relative_to(given, anchor, rel) && !support::relative_to(resolved, anchor, rel)) continue;
    // A path mostly is its resolved form already: its ids are made once.
    const bool same_path = path == resolved;
    const std::string old_id = id_of(path);
    const std::string resolved_old_id = same_path ? old_id : id_of(resolved);
    const std::string new_id = detail::file_node_id(rel);
    if (old_id != new_id) id_map[old_id] = new_id;
    if (resolved_old_id != new_id) resolved_ids.emplace(resolved_old_id, new_id);

    const std::string given_stem = detail::file_node_id(path);
    const std::string resolved_stem = same_path ? given_stem : detail::file_node_id(resolved);
    PrefixPairs pairs;
    if (given_stem != new_id) pairs.emplace_back(given_stem, new_id);
    if (resolved_stem != new_id && resolved_stem != given_stem) pairs.emplace_back(resolved_stem, new_id);
    add_category_base_pairs(path, resolved, rel, pairs);
    if (!pairs.empty()) {
      if (given != resolved) resolved_pairs.emplace(resolved, pairs);
      prefix_pairs[given] = std::move(pairs);
    }

    // A shell script's entry node is named after its file id.
    for (const auto& [old, stem, ids] : {std::tuple{old_id, given_stem, &id_map},
                                         std::tuple{resolved_old_id, resolved_stem, &resolved_ids}}) {
      if (!starts_with(old, stem)) continue;
      std::string key = old + "__entry";
      std::string value = new_id + old.substr(stem.size()) + "__entry";
      if (key != value && id_map.count(key) == 0) ids->emplace(std::move(key), std::move(value));
    }
    if (given == resolved || stem_forms.count(resolved) == 0) {
      stem_forms[resolved] = StemForms{new_id, {resolved_stem, given_stem, new_id}};
    }
  }
  for (auto& [old, canonical] : resolved_ids) id_map.try_emplace(old, std::move(canonical));
  for (auto& [resolved, pairs] : resolved_pairs) prefix_pairs.try_emplace(resolved, std::move(pairs));
  // Asked of every edge end by its field's pooled text: the map's texts pooled
  // once each, as the fields hold them.
  PooledIdMap pooled_ids;
  pooled_ids.reserve(id_map.size());
  for (const auto& [old, canonical] : id_map) pooled_ids[intern_record_text(old)] = intern_record_text(canonical);
  IdLookup file_ids(pooled_ids);
  remap_nodes_and_tables(run, file_ids);

  Aliases aliases;
  if (!prefix_pairs.empty()) {
    aliases = rewrite_symbol_prefixes(run, resolve, prefix_pairs, file_ids);
  } else {
    remap_ends(run, file_ids, nullptr);
  }
  if (aliases.empty() && stem_forms.empty()) return;
  const auto node_ids = node_id_set(run.nodes);
  if (!aliases.empty()) drop_alias_duplicates(run, aliases, node_ids);
  if (!stem_forms.empty()) follow_reexport_chains(run, resolve, stem_forms, node_ids);
}

void finalize_stored_paths(ExtractionRun& run) {
  const std::string& anchor = run.anchor;
  PathResolver resolve;

  struct Entry {
    std::string stored;
    const std::string* pooled_stored = nullptr;  // `stored` as records hold it
    std::string canonical;
    std::vector<std::string> keys;           // from the path as given
    std::vector<std::string> resolved_keys;  // from its resolved form, when they differ
    // Every key is mapped already (or is the canonical id): the file's other nodes add nothing.
    bool settled = false;
  };
  // The anchor as the inputs were written ("pkg" for "pkg/a.py"): a cache entry
  // restores ids minted from the root in that form, whichever form minted them.
  std::vector<std::string> given_roots;
  const std::string anchor_id = id_of(anchor);
  // A normalised absolute path below a normalised absolute anchor is its own
  // relative form once the anchor is cut: relative_path's part lists are not needed.
  const bool plain_anchor = support::is_posix_absolute(anchor) && support::normalize_path(anchor) == anchor;
  auto relative_to_anchor = [&](const std::string& path) {
    std::string rel;
    if (plain_anchor && support::is_posix_absolute(path) && support::normalize_path(path) == path &&
        support::relative_to(path, anchor, rel))
      return rel;
    return support::relative_path(path, anchor);
  };
  for (const auto& input : run.inputs) {
    const std::string form = foundation::detail::id_anchor(input, relative_to_anchor(resolve(input)));
    if (!form.empty() && form != anchor_id &&
        std::find(given_roots.begin(), given_roots.end(), form) == given_roots.end()) {
      given_roots.push_back(form);
    }
  }
  std::unordered_map<std::string, Entry> entries;
  // A file's items come together: the last answer mostly serves again. A
  // record's path is a pooled text, the same pointer for the same path.
  const std::string* last_path = nullptr;
  Entry* last_entry = nullptr;
  auto entry_of = [&](const std::string& path) -> Entry& {
    if (last_entry != nullptr && &path == last_path) return *last_entry;
    last_path = &path;
    auto it = entries.find(path);
    if (it != entries.end()) return *(last_entry = &it->second);
    const std::string resolved = resolve(path);
    Entry entry;
    std::string rel;
    const bool under = support::relative_to(path, anchor, rel) || support::relative_to(resolved, anchor, rel);
    if (under) {
      entry.stored = rel;
      entry.canonical = detail::file_node_id(rel);
    } else {
      entry.stored = detail::portable_out_of_root_path(resolved, anchor);
      entry.canonical = foundation::make_id({"ext", entry.stored});
    }
    entry.pooled_stored = intern_record_text(entry.stored);
    for (const auto& key : {id_of(path), detail::file_node_id(path)}) {
      if (std::find(entry.keys.begin(), entry.keys.end(), key) == entry.keys.end()) entry.keys.push_back(key);
    }
    // A path mostly is its resolved form already: its keys are those just made.
    std::vector<std::string> later =
        resolved == path ? entry.keys : std::vector<std::string>{id_of(resolved), detail::file_node_id(resolved)};
    if (under && !rel.empty()) {
      for (const auto& root_form : given_roots) {
        later.push_back(foundation::make_id({root_form, entry.stored}));
        later.push_back(foundation::make_id({root_form, file_stem(entry.stored)}));
      }
    }
    for (const auto& key : later) {
      if (std::find(entry.keys.begin(), entry.keys.end(), key) == entry.keys.end() &&
          std::find(entry.resolved_keys.begin(), entry.resolved_keys.end(), key) == entry.resolved_keys.end()) {
        entry.resolved_keys.push_back(key);
      }
    }
    return *(last_entry = &entries.emplace(path, std::move(entry)).first->second);
  };
  auto absolute_field = [](Record& item, RecordKey key) -> RecordField* {
    RecordField* field = find_field(item, key);
    return field != nullptr && field->is_string() && support::is_posix_absolute(field->text()) ? field : nullptr;
  };

  // The nodes' ids by their pooled texts (no id changes before the last step,
  // which settles every new id first): how many nodes hold each, and its new
  // id once settled. A key made here is pooled to be asked; a few per file are.
  struct Owned {
    long nodes = 0;
    bool planned = false;
    const std::string* canonical = nullptr;
  };
  resolution::PooledMap<Owned> owned;
  owned.reserve(run.nodes.size());
  for (const auto& node : run.nodes) {
    const std::string& id = str_field(*node, "id");
    if (!id.empty()) ++owned[&id].nodes;
  }
  auto owned_by_other = [&](const std::string& key, const std::string& own_id) {
    const Owned* it = key.empty() ? nullptr : owned.find(intern_record_text(key));
    if (it == nullptr) return false;
    return it->nodes > (key == own_id ? 1 : 0);
  };

  IdMap map;
  // Keys of a link's resolved form yield to the same keys of its target's own path.
  IdMap resolved_map;
  auto rewrite_paths = [&](Record& item, bool is_node) {
    if (RecordField* source_file = absolute_field(item, "source_file")) {
      Entry& entry = entry_of(source_file->text());
      if (is_node && !entry.settled) {
        const std::string& own_id = str_field(item, "id");
        bool settled = true;
        for (const auto* keys : {&entry.keys, &entry.resolved_keys}) {
          IdMap& into = keys == &entry.keys ? map : resolved_map;
          for (const auto& key : *keys) {
            if (key == entry.canonical || into.count(key) > 0) continue;
            // Another node holds the key: a later node of this file may still take it.
            if (owned_by_other(key, own_id)) {
              settled = false;
              continue;
            }
            into.emplace(key, entry.canonical);
          }
        }
        entry.settled = settled;
      }
      source_file->assign_pooled(entry.pooled_stored);
    }
    if (RecordField* definition_file = absolute_field(item, "definition_file")) {
      definition_file->assign_pooled(entry_of(definition_file->text()).pooled_stored);
    }
  };
  for (auto& node : run.nodes) rewrite_paths(*node, true);
  for (auto& edge : run.edges) rewrite_paths(*edge, false);
  for (auto& [key, canonical] : resolved_map) map.try_emplace(key, std::move(canonical));
  // An id minted from the absolute path of something under the anchor that is no
  // file of the run (a link to a missing file) keeps only its part below the
  // anchor. An anchor one folder deep ("/app") reads too much like a name to cut.
  const std::string root_prefix = anchor_id + "_";
  const bool cut_root = anchor_id.find('_') != std::string::npos;
  auto below_anchor = [&](const std::string& id) -> std::optional<std::string> {
    if (!cut_root || id.size() <= root_prefix.size() || !starts_with(id, root_prefix)) return std::nullopt;
    return id.substr(root_prefix.size());
  };

  // Most ids asked for are mapped by no key: a text of no key's length needs no lookup.
  resolution::TextLengths key_lengths;
  for (const auto& entry : map) key_lengths.add(entry.first.size());
  auto find_mapped = [&](std::string_view id) -> const std::string* {
    if (!key_lengths.may_hold(id.size())) return nullptr;
    auto hit = map.find(id);
    return hit == map.end() ? nullptr : &hit->second;
  };
  const std::string entry_suffix = "__entry";
  // `owned_id`: whether a node holds the id.
  auto canonical_id = [&](const std::string& id, bool owned_id) -> std::optional<std::string> {
    if (const std::string* hit = find_mapped(id)) return *hit;
    if (ends_with(id, entry_suffix)) {
      if (const std::string* hit = find_mapped(std::string_view(id).substr(0, id.size() - entry_suffix.size())))
        return *hit + entry_suffix;
    }
    if (owned_id) return std::nullopt;
    // An id derived from a mapped one: the longest mapped prefix cut at a "_".
    for (size_t cut = id.rfind('_'); cut != std::string::npos && cut > 0; cut = id.rfind('_', cut - 1)) {
      if (const std::string* hit = find_mapped(std::string_view(id).substr(0, cut))) return *hit + id.substr(cut);
    }
    return below_anchor(id);
  };
  std::vector<std::pair<RecordField*, const std::string*>> renamed;
  // Each distinct id (a pooled text: its pointer) is settled once, a node's
  // id in `owned`, any other here, and each new id pooled once; edges of one
  // caller or one file come together, so the last answer mostly serves again.
  PooledIdMap settled;
  const std::string* last_id = nullptr;
  const std::string* last_canonical = nullptr;
  auto settle = [&](const std::string& id, bool owned_id) -> const std::string* {
    std::optional<std::string> canonical = canonical_id(id, owned_id);
    return canonical ? intern_record_text(std::move(*canonical)) : nullptr;
  };
  auto plan_id = [&](Record& item, RecordKey key) {
    RecordField* field = find_field(item, key);
    if (field == nullptr || !field->is_string() || field->text().empty()) return;
    const std::string* id = &field->text();
    if (id != last_id) {
      last_id = id;
      if (Owned* node_id = owned.find(id)) {
        if (!node_id->planned) {
          node_id->planned = true;
          node_id->canonical = settle(*id, true);
        }
        last_canonical = node_id->canonical;
      } else {
        auto [value, fresh] = settled.try_emplace(id);
        if (fresh) *value = settle(*id, false);
        last_canonical = *value;
      }
    }
    if (last_canonical != nullptr) renamed.emplace_back(field, last_canonical);
  };
  for (auto& node : run.nodes) plan_id(*node, "id");
  for (auto& edge : run.edges) {
    plan_id(*edge, "source");
    plan_id(*edge, "target");
  }
  for (auto& [field, id] : renamed) field->assign_pooled(id);
}

}  // namespace kelvora::extraction
