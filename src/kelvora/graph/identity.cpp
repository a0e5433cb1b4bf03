/*
 * Works out which node records stand for the same entity, and answers mostly with maps from an id
 * or alias to the id that should be used. Paths are first brought to "/" form and, given a root,
 * made relative; a stem built from the path is then compared with the normalised node id. The
 * remaps run one template over JSON lists and record lists alike, while the ghost and alias passes
 * read a KnowledgeGraph. Label changes are computed by one grouping function that two in-place
 * editors share. Nothing is remembered between calls.
 */
#include "kelvora/graph/identity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_set>

#include "kelvora/foundation/ids.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

using foundation::make_id;
using foundation::normalize_id;

namespace detail {

std::string literal_form(const Json& root) { return support::literal_form(root); }

std::string text_form(const Json& v) { return support::text_form(v); }

// NaN is not falsy, since it compares unequal to 0.0, while -0.0 is. Types without a case, such as
// binary, also count as present.
bool is_falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

// A record field can hold its text apart from JSON, so the text is tested first and json() is
// reached only for other values.
bool is_falsy(const RecordField& v) { return v.is_string() ? v.text().empty() : is_falsy(v.json()); }

// The leading letter keeps kinds apart: the text "1" gives "s1", while 1, 1.0 and true all give
// "n1". Null falls to the default and gives "z".
std::optional<std::string> value_key(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "s" + v.get<std::string>();
    case Json::value_t::boolean: return std::string(v.get<bool>() ? "n1" : "n0");
    case Json::value_t::number_integer: return "n" + std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return "n" + std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Whole doubles take the integer form so that 2.0 meets 2 at "n2", while 2.5 goes on to the
      // "f" form. The bound lies below the largest int64 (about 9.22e18), because casting a double
      // outside that range is undefined.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) {
        return "n" + std::to_string(static_cast<std::int64_t>(d));
      }
      std::string s = "f";
      s += support::literal_form(Json(d));
      return s;
    }
    case Json::value_t::array:
    case Json::value_t::object: return std::nullopt;
    default: return std::string("z");
  }
}

std::string file_stem(std::string_view path) {
  if (support::path_name(path).empty()) return "";
  return support::path_with_suffix(path, "");
}

std::string current_file_stem(std::string_view rel_path) { return make_id({file_stem(rel_path)}); }

}  // namespace detail

namespace {

using detail::is_falsy;
using detail::string_field;
using detail::text_form;

// Text after the last "/", backslashes read as "/".
std::string_view base_name(std::string_view slashed) {
  auto slash = slashed.rfind('/');
  return slash == std::string_view::npos ? slashed : slashed.substr(slash + 1);
}

// The "_" after the stem stops a match in the middle of a word: "app_main_run" starts with
// "app_main", but "app_mainly" does not. An id equal to the stem is not a match either, so callers
// test equality themselves. The strict size test also keeps the index in range.
bool starts_with_id_prefix(std::string_view id, std::string_view stem) {
  return id.size() > stem.size() && id.substr(0, stem.size()) == stem && id[stem.size()] == '_';
}

bool has_name(std::string_view path) { return !support::path_name(path).empty(); }

}  // namespace

namespace {

template <class Item>
bool ast_tier(const Item& item) {
  auto origin = item.find("_origin");
  // A non-null `_origin` settles the matter alone, even when it is not a text; the location is
  // consulted only without one.
  if (origin != item.end() && !origin->is_null()) {
    return origin->is_string() && origin->template get_ref<const std::string&>() == "ast";
  }
  const std::string* loc = string_field(item, "source_location");
  if (!loc || loc->size() < 2 || (*loc)[0] != 'L') return false;
  // The digit is read as a whole code point, not as a byte, so it may be a decimal digit outside
  // ASCII. "L12" passes; "L" and "Lx" do not.
  auto step = support::utf8_step(*loc, 1);
  return step.ok && support::is_decimal_digit(step.cp);
}

// These overloads let one template walk both JSON lists and lists of shared records. usable must
// be asked before item_of, which dereferences the pointer unchecked.
const Json& item_of(const Json& item) { return item; }
const Record& item_of(const std::shared_ptr<Record>& item) { return *item; }
bool usable(const Json& item) { return item.is_object(); }
bool usable(const std::shared_ptr<Record>& item) { return item != nullptr; }

}  // namespace

bool is_ast_tier(const Json& item) { return item.is_object() && ast_tier(item); }
bool is_ast_tier(const Record& item) { return ast_tier(item); }

std::string norm_source_file(std::string_view path, const std::optional<std::string>& root) {
  if (path.empty()) return std::string(path);
  std::string p = support::to_slashes(path);
  // Without a root, or for a path that is already relative, only the slashes change.
  if (root && foundation::is_absolute_any_platform(p)) {
    std::string rel;
    if (support::relative_to(p, *root, rel)) return rel;
    // Resolving only means something for paths of this host: a Windows drive
    // path read on POSIX would otherwise be taken relative to the working folder.
    if (support::is_posix_absolute(p) &&
        support::relative_to(support::resolve_path(p), support::resolve_path(*root), rel)) {
      return rel;
    }
  }
  return p;
}

Json norm_source_value(const Json& path, const std::optional<std::string>& root) {
  if (!path.is_string()) return path;
  return norm_source_file(path.get_ref<const std::string&>(), root);
}

std::vector<std::string> old_file_stems(std::string_view rel_path) {
  std::vector<std::string> out;
  auto add = [&](std::string form) {
    // Callers that rewrite ids stop at the first form that fits, so the longer one has to be added
    // first. For "src/app/app.go" the forms are "app_app" and "app": in "app_app_run" the longer
    // leaves "run", the shorter would leave "app_run".
    if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  std::string name_stem = support::path_stem(rel_path);
  std::string parent_name = support::path_name(support::path_parent(rel_path));
  // A file at the top of the tree has no usable parent name and yields the name stem alone.
  if (!parent_name.empty() && parent_name != ".") add(make_id({parent_name, ".", name_stem}));
  add(make_id({name_stem}));
  return out;
}

namespace {

// Each semantic node's id is tested against the stem its path gives today, then against older
// stems, and the part after a matching older stem is carried over. With current stem
// "src_app_main", the id "app_main_run" matches the older "app_main" and becomes
// "src_app_main_run". Syntax-tier nodes, and nodes lacking an id or a source, are passed over.
template <class List>
IdMap semantic_id_remap_of(const List& nodes, const std::optional<std::string>& resolved_root) {
  IdMap remap;
  for (const auto& item : nodes) {
    if (!usable(item)) continue;
    const auto& node = item_of(item);
    if (is_ast_tier(node)) continue;
    const std::string* raw_id = string_field(node, "id");
    const std::string* source = string_field(node, "source_file");
    if (!raw_id || raw_id->empty() || !source || source->empty()) continue;

    std::string src = norm_source_file(*source, resolved_root);
    if (src.empty()) src = *source;
    // A path still absolute here lies outside the root, or there was no root, so it has no
    // relative stem to compare with.
    if (foundation::is_absolute_any_platform(src) || !has_name(src)) continue;
    std::string current = detail::current_file_stem(src);
    if (current.empty()) continue;
    std::string nid = normalize_id(*raw_id);
    // This has to come before the older forms are tried, because an older form can be a prefix of
    // the current one. With current "main_main" and older form "main", the id "main_main_run"
    // would otherwise be rewritten as "main_main_main_run".
    if (nid == current || starts_with_id_prefix(nid, current)) continue;

    std::vector<std::string> candidates = old_file_stems(src);
    std::string raw = support::to_slashes(*source);
    // A source stored as an absolute path may have given its whole stem to the id, so that stem is
    // a candidate too. It goes to the front, ahead of the shorter forms, because the first match
    // wins.
    if (raw != src && foundation::is_absolute_any_platform(raw)) {
      std::string raw_stem = detail::current_file_stem(raw);
      if (!raw_stem.empty() && raw_stem != current &&
          std::find(candidates.begin(), candidates.end(), raw_stem) == candidates.end()) {
        candidates.insert(candidates.begin(), raw_stem);
      }
    }

    std::optional<std::string> new_id;
    for (const std::string& cand : candidates) {
      if (cand == current) continue;
      if (cand == nid) {
        new_id = current;
        break;
      }
      if (starts_with_id_prefix(nid, cand)) {
        // The + 1 steps over the "_" that starts_with_id_prefix has just confirmed, so the
        // substring start is always in range.
        new_id = make_id({current, std::string_view(nid).substr(cand.size() + 1)});
        break;
      }
    }
    // The key is the id as stored, not its normalised form, so references written with the stored
    // id can be looked up directly. If an id occurs twice with different answers, the later one
    // stays.
    if (new_id && *new_id != *raw_id) remap[*raw_id] = *new_id;
  }
  return remap;
}

// Runs in passes: look for any id ending in the suffix, note the ids worth remembering, index the
// records that have them, then pair them up. "guide" and "guide_doc" give the entry "guide" ->
// "guide_doc" when both are documents with equal sources.
template <class List>
IdMap doc_twin_remap_of(const List& nodes) {
  using Node = std::remove_cvref_t<decltype(item_of(*nodes.begin()))>;
  static constexpr std::string_view SUFFIX = "_doc";
  IdMap remap;
  // Most lists hold no twin at all: then no id needs remembering.
  bool any_twin = false;
  for (const auto& item : nodes) {
    if (!usable(item)) continue;
    const std::string* id = string_field(item_of(item), "id");
    if (id && support::ends_with(*id, SUFFIX)) {
      any_twin = true;
      break;
    }
  }
  if (!any_twin) return remap;
  // Only the twins and the bare ids they name are looked up: the other ids
  // are passed over by their length, with no copy and no hash.
  std::unordered_set<std::string> wanted;
  // Indexed by text length, as a cheap filter before hashing: the twin "guide_doc" marks lengths 9
  // and 5, so an id of 7 bytes is rejected without touching the set.
  std::vector<bool> wanted_length;
  auto want = [&](std::string text) {
    if (text.size() >= wanted_length.size()) wanted_length.resize(text.size() + 1, false);
    wanted_length[text.size()] = true;
    wanted.insert(std::move(text));
  };
  for (const auto& item : nodes) {
    if (!usable(item)) continue;
    const std::string* id = string_field(item_of(item), "id");
    if (!id || !support::ends_with(*id, SUFFIX)) continue;
    want(*id);
    want(id->substr(0, id->size() - SUFFIX.size()));
  }
  std::vector<std::string> order;
  std::unordered_map<std::string, const Node*> by_id;
  for (const auto& item : nodes) {
    if (!usable(item)) continue;
    const Node& node = item_of(item);
    const std::string* id = string_field(node, "id");
    // The size test must precede the lookup in wanted_length, which is only as long as the longest
    // wanted text. Empty ids are dropped here, so an id that is just "_doc" never finds a bare
    // partner.
    if (!id || id->empty() || id->size() >= wanted_length.size() || !wanted_length[id->size()] || !wanted.count(*id))
      continue;
    auto [it, fresh] = by_id.try_emplace(*id, &node);
    if (fresh) {
      order.push_back(*id);
    } else {
      it->second = &node;  // a later record of the same id replaces the earlier
    }
  }
  // An id can be a twin and a bare id at once: "a", "a_doc" and "a_doc_doc" can give both "a" ->
  // "a_doc" and "a_doc" -> "a_doc_doc". Such chains are not followed here.
  for (const std::string& twin_id : order) {
    if (!support::ends_with(twin_id, SUFFIX)) continue;
    std::string bare_id = twin_id.substr(0, twin_id.size() - SUFFIX.size());
    auto bare_it = by_id.find(bare_id);
    if (bare_it == by_id.end()) continue;
    const Node& twin = *by_id.at(twin_id);
    const Node& bare = *bare_it->second;
    auto is_document = [](const Node& n) {
      const std::string* ft = string_field(n, "file_type");
      return ft && *ft == "document";
    };
    if (!is_document(twin) || !is_document(bare)) continue;
    auto twin_src = twin.find("source_file");
    auto bare_src = bare.find("source_file");
    // Two missing or empty sources are no evidence of a shared file, so the twin's source must
    // hold something before equality counts.
    if (twin_src == twin.end() || is_falsy(*twin_src) || bare_src == bare.end() || *bare_src != *twin_src) {
      continue;
    }
    remap[bare_id] = twin_id;
  }
  return remap;
}

}  // namespace

IdMap semantic_id_remap(const Json& nodes, const std::optional<std::string>& resolved_root) {
  if (!nodes.is_array()) return {};
  return semantic_id_remap_of(nodes, resolved_root);
}

IdMap semantic_id_remap(const std::vector<std::shared_ptr<Record>>& nodes,
                        const std::optional<std::string>& resolved_root) {
  return semantic_id_remap_of(nodes, resolved_root);
}

IdMap doc_twin_remap(const Json& nodes) {
  if (!nodes.is_array()) return {};
  return doc_twin_remap_of(nodes);
}

IdMap doc_twin_remap(const std::vector<std::shared_ptr<Record>>& nodes) { return doc_twin_remap_of(nodes); }

bool has_global_id(const Json& node) {
  if (!node.is_object()) return false;
  auto meta = node.find("metadata");
  if (meta == node.end() || !meta->is_object()) return false;
  const std::string* kind = string_field(*meta, "mcp_kind");
  return kind && std::find(detail::MCP_GLOBAL_ID_KINDS.begin(), detail::MCP_GLOBAL_ID_KINDS.end(), *kind) !=
                     detail::MCP_GLOBAL_ID_KINDS.end();
}

bool is_file_node_label(std::string_view label, std::string_view source) {
  if (label.empty() || source.empty() || label.size() > source.size()) return false;
  // Every match ends the path, whose last byte reads as "/" for a backslash: most
  // labels (the nodes that are not files) fail here, before the path is read.
  if (label.back() != (source.back() == '\\' ? '/' : source.back())) return false;
  // Most stored paths hold no backslash: they are read where they lie.
  std::string slashed;
  std::string_view src = source;
  // The view points into `slashed`, which is declared outside the branch so that the text outlives
  // this line.
  if (source.find('\\') != std::string_view::npos) src = slashed = support::to_slashes(source);
  if (label == base_name(src)) return true;
  if (label.find('/') == std::string_view::npos) return false;
  if (src == label) return true;
  // The byte before the match must be "/", so that only whole segments count: for
  // "src/app/main.go" the label "app/main.go" fits and "pp/main.go" does not.
  return src.size() > label.size() && src[src.size() - label.size() - 1] == '/' &&
         src.substr(src.size() - label.size()) == label;
}

// Finds ghosts in two passes. The first pairs an unstamped node with the holder of the same source
// and label; the second matches unstamped nodes left over against stamped file nodes by label
// alone. The results are then followed to their end, so a value in the map is never itself a key.
IdMap ghost_node_map(const KnowledgeGraph& g) {
  const std::size_t n = g.number_of_nodes();
  // Only an unstamped node can be a ghost: a graph of stamped nodes alone has none.
  bool any_unstamped = false;
  for (NodeIndex i = 0; i < n && !any_unstamped; ++i) {
    const std::string* origin = string_field(g.node_attrs(i), "_origin");
    any_unstamped = !(origin && *origin == "ast");
  }
  if (!any_unstamped) return {};
  std::vector<NodeIndex> order(n);
  std::iota(order.begin(), order.end(), NodeIndex{0});
  // Visiting nodes by id makes the choice of holder and ghost independent of the order in which
  // they were added to the graph.
  std::sort(order.begin(), order.end(), [&](NodeIndex a, NodeIndex b) { return g.node_id(a) < g.node_id(b); });

  struct View {
    std::string label;
    std::string source;
    bool stamped = false;
  };
  std::vector<View> views(n);
  for (NodeIndex i = 0; i < n; ++i) {
    const Record& a = g.node_attrs(i);
    auto text_of = [&](RecordKey key) {
      auto it = a.find(key);
      return it == a.end() || it->is_null() ? std::string() : text_form(*it);
    };
    views[i].label = support::strip(text_of("label"));
    views[i].source = text_of("source_file");
    const std::string* origin = string_field(a, "_origin");
    views[i].stamped = origin && *origin == "ast";
  }
  auto key_of = [&](NodeIndex i) {
    // The length in front fixes where the source ends: source "ab" with label "c" gives "2:abc",
    // source "a" with label "bc" gives "1:abc". Without it the two would share a key.
    return std::to_string(views[i].source.size()) + ":" + views[i].source + views[i].label;
  };

  // What is known of one source and label pair: the node that stays, whether it is stamped, and
  // the unstamped node to fold into it. `colliding` means that several stamped nodes share the
  // pair, so none can be called canonical.
  struct Key {
    NodeIndex holder = 0;
    bool has_holder = false;
    bool holder_stamped = false;
    bool colliding = false;
    std::optional<NodeIndex> ghost;
  };
  std::unordered_map<std::string, Key> keys;
  struct FileNode {
    NodeIndex node;
    std::string source;
  };
  std::vector<FileNode> syntax_files;

  for (NodeIndex i : order) {
    const View& v = views[i];
    if (v.label.empty() || v.source.empty()) continue;
    if (v.stamped) {
      Key& k = keys[key_of(i)];
      // A stamped node takes the key over from an unstamped holder without a collision; only a
      // second stamped node marks one.
      if (k.has_holder && k.holder_stamped) k.colliding = true;
      k.holder = i;
      k.has_holder = true;
      k.holder_stamped = true;
      if (is_file_node_label(v.label, v.source)) syntax_files.push_back({i, v.source});
    } else {
      auto loc = g.node_attrs(i).find("source_location");
      if (loc != g.node_attrs(i).end() && !is_falsy(*loc)) {
        Key& k = keys[key_of(i)];
        // A located but unstamped node holds the key only while nobody else does. As a stamped
        // node replaces it whenever it comes, a stamped holder wins in either order.
        if (!k.has_holder) {
          k.holder = i;
          k.has_holder = true;
        }
      }
    }
  }

  std::vector<std::optional<NodeIndex>> canonical(n);
  for (NodeIndex i : order) {
    const View& v = views[i];
    if (v.stamped || v.label.empty() || v.source.empty()) continue;
    auto it = keys.find(key_of(i));
    // The holder is itself met in this loop when it is unstamped, and must not become its own
    // ghost.
    if (it == keys.end() || it->second.colliding || !it->second.has_holder || it->second.holder == i) continue;
    // There is one ghost per key: if several unstamped nodes share it, the last in id order is
    // kept, and the others are left to the file label pass below.
    it->second.ghost = i;
  }
  for (const auto& [_, k] : keys) {
    // The order of the hash map does not matter here, since each key names a different ghost.
    if (k.ghost) canonical[*k.ghost] = k.holder;
  }

  if (!syntax_files.empty()) {
    // Stamped file nodes by base name; a file label always ends in its source's base name.
    std::unordered_map<std::string, std::vector<const FileNode*>> by_base;
    for (const FileNode& f : syntax_files) {
      // The pointers stay valid because syntax_files is no longer added to after this point.
      by_base[std::string(base_name(support::to_slashes(f.source)))].push_back(&f);
    }
    // The answer depends on the label alone, so it is worked out once per distinct label, and a
    // label without a single match is remembered as nullopt.
    std::unordered_map<std::string, std::optional<NodeIndex>> memo;
    for (NodeIndex i : order) {
      const View& v = views[i];
      // Unlike the keyed pass, this one asks for no source, so a node that has only a label can
      // still be matched.
      if (canonical[i] || v.stamped || v.label.empty()) continue;
      auto [m, fresh] = memo.try_emplace(v.label);
      if (fresh) {
        auto bucket = by_base.find(std::string(base_name(v.label)));
        std::optional<NodeIndex> only;
        std::size_t matches = 0;
        if (bucket != by_base.end()) {
          for (const FileNode* f : bucket->second) {
            // Counting stops at the second match, since two already make the label ambiguous. With
            // file nodes for "src/a/main.go" and "src/b/main.go", the label "main.go" fits both
            // and maps to nothing, while "a/main.go" fits one.
            if (is_file_node_label(v.label, f->source) && ++matches > 1) break;
            if (matches == 1 && !only) only = f->node;
          }
        }
        m->second = matches == 1 ? only : std::nullopt;
      }
      if (m->second) canonical[i] = m->second;
    }
  }

  IdMap ghosts;
  for (NodeIndex i = 0; i < n; ++i) {
    if (!canonical[i]) continue;
    // A located holder may itself have been folded into a file node: follow to the node that stays.
    NodeIndex target = *canonical[i];
    // If a ghost points to a located holder and that holder to a file node, both end at the file
    // node. Stamped nodes never get a canonical entry, so the walk stops there; the hop count
    // bounds it in any case.
    for (std::size_t hops = 0; canonical[target] && hops < n; ++hops) target = *canonical[target];
    ghosts.emplace(g.node_id(i), g.node_id(target));
  }
  return ghosts;
}

// Each node claims its older ids in `names`, and contested claims are dropped at the end. Entries
// present on entry must have kind `name`: an entry already marked `alias` or `shared` would be
// mistaken for a claim made here.
void add_old_stem_aliases(const KnowledgeGraph& g, NameMap& names, const std::vector<const std::string*>* normalized) {
  using Kind = NameTarget::Kind;
  // Claims go straight into `names`: the key is copied only when it is new there.
  auto claim = [&](const std::string& key, NodeIndex i) {
    auto [it, fresh] = names.try_emplace(key, NameTarget{i, Kind::alias});
    // A contested alias is marked rather than erased, because erasing it now would let a third
    // node claim it as if it were new. Repeated claims by the same node do no harm, and a real
    // name is never altered.
    if (!fresh && it->second.kind == Kind::alias && it->second.node != i) it->second.kind = Kind::shared;
  };
  struct FileStems {
    std::string source;
    std::string current;
    std::string base;
    std::vector<std::string> older;
    bool older_ascii = true;  // every older form is ASCII
  };
  // Keyed by the pooled source text: one address per distinct path.
  std::unordered_map<const std::string*, FileStems> stems_by_source;
  std::string alias;
  bool claimed = false;
  for (NodeIndex i = 0; i < g.number_of_nodes(); ++i) {
    const Record& a = g.node_attrs(i);
    const std::string* source_ptr = string_field(a, "source_file");
    if (!source_ptr || source_ptr->empty() || foundation::is_absolute_any_platform(*source_ptr)) continue;
    // Many nodes share a file: its stems are worked out once.
    auto [stems_it, fresh] = stems_by_source.try_emplace(source_ptr);
    FileStems& stems = stems_it->second;
    if (fresh) {
      stems.source = support::to_slashes(*source_ptr);
      stems.current = detail::current_file_stem(stems.source);
      stems.base = base_name(stems.source);
      for (std::string& form : old_file_stems(stems.source)) {
        // A form equal to the current stem is no alias. When no other form remains, the node is
        // skipped below.
        if (form == stems.current) continue;
        stems.older_ascii = stems.older_ascii && support::is_ascii(form);
        stems.older.push_back(std::move(form));
      }
    }
    if (stems.older.empty()) continue;
    auto label_it = a.find("label");
    // A text label is compared where it lies; any other value by its text form.
    const bool no_label = label_it == a.end() || label_it->is_null();
    // A label equal to the base name marks the node as the file itself, which claims the older
    // stems without a suffix.
    const bool is_base = no_label ? stems.base.empty()
                                  : label_it->is_string() ? label_it->text() == stems.base : text_form(*label_it) == stems.base;
    std::string own_nid;
    // The reference is to own_nid or to a text that may be a key in `names`. Inserting into an
    // unordered_map can rehash it but leaves references to its elements valid, and nothing is
    // erased until this loop is over.
    const std::string& nid = normalized ? *(*normalized)[i] : (own_nid = normalize_id(g.node_id(i)));
    std::string_view suffix;
    if (!is_base && support::starts_with(nid, stems.current)) {
      // The suffix keeps its leading "_", so it can be appended as it is: current "src_app_main"
      // and id "src_app_main_run" leave "_run", giving the aliases "app_main_run" and "main_run".
      suffix = std::string_view(nid).substr(stems.current.size());
    }
    // Both parts are normalised ids, so an ASCII alias is its own normal form;
    // the forms are told once per file and the suffix once per node.
    const bool all_ascii = stems.older_ascii && support::is_ascii(suffix);
    for (const std::string& form : stems.older) {
      alias.assign(form);
      alias += suffix;
      if (!all_ascii && !support::is_ascii(alias)) {
        std::string normal = normalize_id(alias);
        // Both spellings are claimed when normalising changes the text, so a lookup by either one
        // finds the node.
        if (normal != alias) claim(normal, i);
      }
      claim(alias, i);
      claimed = true;
    }
  }
  // With no claim made, every entry is as the caller left it and the sweep over the whole map can
  // be skipped.
  if (!claimed) return;
  for (auto it = names.begin(); it != names.end();) {
    if (it->second.kind == Kind::shared) {
      it = names.erase(it);
    } else {
      // Surviving aliases become ordinary names, which leaves the map ready for another call.
      it->second.kind = Kind::name;
      ++it;
    }
  }
}

IdMap old_stem_alias_map(const KnowledgeGraph& g) {
  NameMap names;
  add_old_stem_aliases(g, names);
  IdMap aliases;
  aliases.reserve(names.size());
  // The map started empty, so an alias that equals a real node's id is listed here too; in a map
  // already filled with ids, that name would have stayed with its node.
  for (const auto& [alias, target] : names) aliases.emplace(alias, g.node_id(target.node));
  return aliases;
}

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and a path rebuilt from the segments has
// no leading slash.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::string p = support::to_slashes(path);
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The last k segments joined, or all of them when there are fewer.
std::string tail(const std::vector<std::string>& segs, std::size_t k) {
  std::size_t from = segs.size() > k ? segs.size() - k : 0;
  std::string out;
  for (std::size_t s = from; s < segs.size(); ++s) {
    if (s > from) out += '/';
    out += segs[s];
  }
  return out;
}

}  // namespace

// Tries ever longer tails until no other path shares one: "src/a/main.go" against "src/b/main.go"
// fails with "main.go" and returns "a/main.go". Entries equal to the path itself are left out, as
// they would match at every length.
std::string shortest_unique_suffix(std::string_view path, const std::vector<std::string>& colliding) {
  std::vector<std::string> mine = segments(path);
  std::vector<std::vector<std::string>> others;
  for (const std::string& other : colliding) {
    if (other != path) others.push_back(segments(other));
  }
  for (std::size_t k = 1; k <= mine.size(); ++k) {
    std::string t = tail(mine, k);
    bool unique = std::none_of(others.begin(), others.end(), [&](const auto& o) { return tail(o, k) == t; });
    if (unique) return t;
  }
  // Reached when the whole path is a tail of another one, as "a/b.go" is of "x/a/b.go", or when
  // the path has no segments.
  return tail(mine, mine.size());
}

// Gives each source in a group the answer shortest_unique_suffix would find, but by counting tails
// for the whole group at each length. Entries whose label is not a file label of their source take
// no part.
std::map<std::size_t, std::string> file_label_reassignments(const std::vector<FileLabelEntry>& entries) {
  // Group by base name, keeping each group's distinct sources in first-seen order.
  struct Group {
    std::vector<const FileLabelEntry*> members;
    std::vector<std::string> sources;
    std::unordered_set<std::string> seen;
  };
  std::vector<std::string> group_order;
  std::unordered_map<std::string, Group> groups;
  for (const FileLabelEntry& e : entries) {
    if (e.label.empty() || e.source.empty() || !is_file_node_label(e.label, e.source)) continue;
    std::string base(base_name(support::to_slashes(e.source)));
    auto [it, fresh] = groups.try_emplace(base);
    if (fresh) group_order.push_back(base);
    it->second.members.push_back(&e);
    if (it->second.seen.insert(e.source).second) it->second.sources.push_back(e.source);
  }

  std::map<std::size_t, std::string> result;
  for (const std::string& base : group_order) {
    const Group& grp = groups.at(base);
    // Several entries from one source are no collision, so their labels stay as they are.
    if (grp.sources.size() < 2) continue;
    // Count every tail length at once rather than comparing each path with every other.
    std::vector<std::vector<std::string>> segs;
    std::size_t depth = 0;
    for (const std::string& s : grp.sources) {
      segs.push_back(segments(s));
      depth = std::max(depth, segs.back().size());
    }
    std::vector<std::optional<std::string>> answer(grp.sources.size());
    std::size_t open = grp.sources.size();
    for (std::size_t k = 1; k <= depth && open > 0; ++k) {
      std::unordered_map<std::string, std::size_t> counts;
      std::vector<std::string> tails(segs.size());
      for (std::size_t s = 0; s < segs.size(); ++s) {
        tails[s] = tail(segs[s], k);
        ++counts[tails[s]];
      }
      for (std::size_t s = 0; s < segs.size(); ++s) {
        // Sources already answered are still counted, so a tail is accepted only when it is unique
        // in the whole group. For "a/b.go" and "x/a/b.go", lengths 1 and 2 tie; at length 3 the
        // longer path gets its answer, and the shorter has run out of segments.
        if (!answer[s] && k <= segs[s].size() && counts[tails[s]] == 1) {
          answer[s] = tails[s];
          --open;
        }
      }
    }
    std::unordered_map<std::string, std::string> label_of;
    for (std::size_t s = 0; s < grp.sources.size(); ++s) {
      // A source without an answer takes its whole path, so "a/b.go" from the case above keeps all
      // its segments.
      label_of[grp.sources[s]] = answer[s] ? *answer[s] : tail(segs[s], segs[s].size());
    }
    // Entries that share a source receive the same label.
    for (const FileLabelEntry* e : grp.members) result[e->key] = label_of.at(e->source);
  }
  return result;
}

void disambiguate_file_node_labels(KnowledgeGraph& g) {
  std::vector<FileLabelEntry> entries;
  for (NodeIndex i = 0; i < g.number_of_nodes(); ++i) {
    const Record& a = g.node_attrs(i);
    const std::string* label = string_field(a, "label");
    const std::string* source = string_field(a, "source_file");
    // Only a file node's label can be reassigned: the others are not copied.
    if (label && source && is_file_node_label(*label, *source)) entries.push_back({i, *label, *source});
  }
  // The entry key is the node index, which leads each new label back to its node.
  for (const auto& [i, label] : file_label_reassignments(entries)) {
    g.node_attrs(static_cast<NodeIndex>(i))["label"] = label;
  }
}

void disambiguate_file_labels_in_nodes(Json& nodes) {
  if (!nodes.is_array()) return;
  std::vector<FileLabelEntry> entries;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Json& node = nodes[i];
    if (!node.is_object()) continue;
    const std::string* label = string_field(node, "label");
    const std::string* source = string_field(node, "source_file");
    // Only a file node's label can be reassigned: the others are not copied.
    if (label && source && is_file_node_label(*label, *source)) entries.push_back({i, *label, *source});
  }
  // Here the key is the position in the list, which holds because only labels change and no entry
  // is added or removed.
  for (const auto& [i, label] : file_label_reassignments(entries)) nodes[i]["label"] = label;
}

// Returns true at the first older id found; false means that none turned up among the nodes
// sampled, not that the whole list was read.
bool graph_has_legacy_ids(const Json& nodes, const std::optional<std::string>& root, std::size_t sample_size) {
  if (!nodes.is_array()) return false;
  std::size_t checked = 0;
  for (const Json& node : nodes) {
    if (checked >= sample_size) return false;
    if (!node.is_object()) continue;
    auto loc = node.find("source_location");
    if (loc == node.end() || text_form(*loc) != "L1") continue;
    // Such an id does not come from the file path, so its shape says nothing about which recipe
    // was used.
    if (has_global_id(node)) continue;
    const std::string* id = string_field(node, "id");
    const std::string* source = string_field(node, "source_file");
    if (!id || id->empty() || !source || source->empty()) continue;
    std::string src = norm_source_file(*source, root);
    if (foundation::is_absolute_any_platform(src) || !has_name(src)) continue;
    std::string current = detail::current_file_stem(src);
    if (current.empty()) continue;
    std::string nid = normalize_id(*id);
    // As in the remap, the current form is ruled out first, because a current id may also begin
    // with an older stem.
    if (nid != current && !starts_with_id_prefix(nid, current)) {
      for (const std::string& form : old_file_stems(src)) {
        if (form != current && (form == nid || starts_with_id_prefix(nid, form))) return true;
      }
    }
    // Only nodes that reach this point use up the sample; those skipped above do not, so a long
    // run of other nodes cannot exhaust it.
    ++checked;
  }
  return false;
}

}  // namespace kelvora::graph
