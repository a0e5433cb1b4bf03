/*
 * Merges newly extracted records into a graph stored on disk, so that a partial run can update it
 * without losing the rest. Stored items are split into an AST tier and a semantic tier, and a
 * stored item gives way when its source was extracted again in its own tier. Prune entries remove
 * further sources, matched by several spellings of their paths against a root that may be given,
 * inferred or derived. build_merge runs these steps and builds a graph, while merge_raw_extraction
 * applies the same filters to plain JSON lists. The remaining functions deduplicate raw lists, and
 * tag or remove the nodes of one repository in a combined graph.
 */
#include "kelvora/graph/merge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/graph/build.hpp"
#include "kelvora/graph/dedup.hpp"
#include "kelvora/graph/identity.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

namespace {

// A failed stat of whatever kind reads as absent, so a dangling symlink or a folder without search
// permission looks the same as no file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
// An empty string stands for "no known source": it comes back for a non-object, a missing key and
// a non-string value alike, and callers test for empty before they match.
template <class Attrs>

std::string source_of(const Attrs& item) {
  if (!item.is_object()) return {};
  const auto it = item.find("source_file");
  return it != item.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

struct Stored {
  Json nodes = Json::array();
  Json links = Json::array();
  Json hyperedges = Json::array();
  bool directed = false;
};

// Being noreturn, it lets callers use it as a guard and go on as if the check had passed.
[[noreturn]] void unreadable(const std::string& path, const std::string& error) {
  throw ValueError(fmt::format(
      "Cannot read {} for incremental merge: {}. Delete the file and run a full rebuild.", path, error));
}

// An absent or null list counts as empty, but a wrong type stops the merge. Since each entry
// returned is an object, later loops over stored items can call find and contains without testing
// again.
Json stored_list(const Json& data, const char* key, const std::string& path) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return Json::array();
  if (!it->is_array()) unreadable(path, fmt::format("'{}' is not a list", key));
  for (const Json& item : *it) {
    if (!item.is_object()) unreadable(path, fmt::format("'{}' holds an entry that is not an object", key));
  }
  return *it;
}

// An empty result means there is no stored graph and the merge starts fresh. A file that exists
// but can't be parsed throws instead; treating it as empty would silently discard the stored
// nodes.
std::optional<Stored> load_existing_graph(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  // Checked before the file is read into memory, and outside the try block so that its own error
  // reaches the caller unchanged.
  foundation::check_graph_file_size_cap(path);
  Json data;
  try {
    const std::string bytes = support::read_file_bytes(path);
    // Thrown inside the try block so that the handler below adds the path and the rebuild advice.
    if (!support::is_valid_utf8(bytes)) throw ValueError("the file is not UTF-8 text");
    data = support::parse_json_fast(bytes);
  } catch (const std::exception& e) {
    unreadable(path, e.what());
  }
  if (!data.is_object()) unreadable(path, "the top level is not a JSON object");
  Stored stored;
  stored.nodes = stored_list(data, "nodes", path);
  // If both keys are present, "links" wins, even when it is null and so reads as an empty list.
  stored.links = stored_list(data, data.contains("links") ? "links" : "edges", path);
  stored.hyperedges = stored_list(data, "hyperedges", path);
  const auto d = data.find("directed");
  stored.directed = d != data.end() && d->is_boolean() && d->get<bool>();
  for (Json* list : {&stored.nodes, &stored.links}) {
    for (Json& item : *list) {
      // Writes the tier down for nodes and links that lack one. Hyperedges get no such mark.
      if (!item.contains("_origin")) item["_origin"] = is_ast_tier(item) ? "ast" : "semantic";
    }
  }
  return stored;
}

// Sources re-extracted this run, per tier, each as given and root-relative.
struct Replacement {
  std::unordered_set<std::string> ast;
  std::unordered_set<std::string> semantic;
  bool empty() const { return ast.empty() && semantic.empty(); }
  // The tiers are kept apart so that extracting a file again in one tier leaves its stored items
  // in the other. A file present in ast but not in semantic keeps its stored semantic nodes.
  const std::unordered_set<std::string>& tier_of(const Json& item) const { return is_ast_tier(item) ? ast : semantic; }
};

// Storing both spellings lets a lookup succeed whether the stored item holds the path as given or
// relative to the root.
void add_forms(std::unordered_set<std::string>& set, const std::string& source, const std::optional<std::string>& root) {
  if (source.empty()) return;
  set.insert(source);
  set.insert(norm_source_file(source, root));
}

// AST sources come from explicit lists, if there are any, and otherwise from the AST nodes
// themselves. An explicit list can name a file that now yields no nodes, so its old ones still go.
// Semantic sources are read from the nodes in either case.
Replacement tier_replacement_sources(const Json& records, const std::optional<std::string>& root,
                                     const std::optional<std::vector<std::string>>& ast_sources) {
  Replacement out;
  std::vector<std::string> explicit_sources;
  if (ast_sources) {
    for (const std::string& s : *ast_sources) {
      if (!s.empty()) explicit_sources.push_back(s);
    }
  }
  for (const Json& record : records) {
    const auto it = record.is_object() ? record.find("extracted_sources") : record.end();
    if (!record.is_object() || it == record.end() || !it->is_array()) continue;
    for (const Json& s : *it) {
      // Null becomes empty and is dropped below; other non-string values are matched by their text
      // form.
      const std::string text = s.is_string() ? s.get<std::string>() : s.is_null() ? "" : support::text_form(s);
      if (!text.empty()) explicit_sources.push_back(text);
    }
  }
  for (const std::string& s : explicit_sources) add_forms(out.ast, s, root);
  for (const Json& record : records) {
    if (!record.is_object() || !record.contains("nodes") || !record["nodes"].is_array()) continue;
    for (const Json& node : record["nodes"]) {
      if (!node.is_object()) continue;
      const bool ast = is_ast_tier(node);
      // With explicit sources ["a.py"], a new AST node from b.py does not add b.py to the set, so
      // the stored AST nodes of b.py stay.
      if (ast && !explicit_sources.empty()) continue;
      add_forms(ast ? out.ast : out.semantic, source_of(node), root);
    }
  }
  return out;
}

// An item without a source is never replaced, because nothing links it to an extracted file.
bool replaced(const Replacement& sets, const Json& item, const std::optional<std::string>& root) {
  const std::string source = source_of(item);
  if (source.empty()) return false;
  const auto& set = sets.tier_of(item);
  return set.count(source) || set.count(norm_source_file(source, root));
}

// Prune entries by their match forms, and the entries that matched anything.
class PruneSets {
 public:
  PruneSets(const std::vector<std::string>& entries, const Replacement& reextracted) : entries_(entries), re_(reextracted) {}

  // May be called again with another root, so both maps are cleared first. matched_ is not
  // cleared; settle_prune_root therefore probes without recording before it rebuilds.
  void build(const std::optional<std::string>& root) {
    root_ = root;
    forms_.clear();
    absolute_.clear();
    for (const std::string& entry : entries_) {
      if (entry.empty()) continue;
      // The value is the entry as the caller wrote it, so a hit on whichever spelling leads back
      // to the same entry. emplace keeps the first entry when two share a spelling.
      forms_.emplace(entry, entry);
      forms_.emplace(norm_source_file(entry, root), entry);
      if (auto a = detail::abs_identity(entry, root)) absolute_.emplace(*a, entry);
    }
    // A source re-extracted this run is replaced, never deleted.
    for (const auto* set : {&re_.ast, &re_.semantic}) {
      for (const std::string& source : *set) {
        // Both maps lose the raw, normalised and absolute spellings, since the prune entry and the
        // source may be written differently. With root /r, source a.py also cancels an entry
        // /r/a.py through its absolute form, provided no symlink changes the path.
        for (const std::string& form : {source, norm_source_file(source, root)}) {
          forms_.erase(form);
          absolute_.erase(form);
        }
        if (auto a = detail::abs_identity(source, root)) {
          forms_.erase(*a);
          absolute_.erase(*a);
        }
      }
    }
  }

  // Also true when entries were given but each one was cancelled by a source extracted again.
  bool empty() const { return forms_.empty() && absolute_.empty(); }
  const std::optional<std::string>& root() const { return root_; }

  // Tries the path as given, then its normalised form, and resolves an absolute path last. Pass
  // record as false to ask without affecting matched_count, which the messages after pruning
  // depend on.
  bool match(const std::string& source, bool record = true) {
    if (source.empty() || empty()) return false;
    const std::string* hit = nullptr;
    if (auto it = forms_.find(source); it != forms_.end()) {
      hit = &it->second;
    } else if (auto it2 = forms_.find(norm_source_file(source, root_)); it2 != forms_.end()) {
      hit = &it2->second;
    } else if (auto a = detail::abs_identity(source, root_)) {
      if (auto it3 = absolute_.find(*a); it3 != absolute_.end()) hit = &it3->second;
    }
    if (hit && record) matched_.insert(*hit);
    return hit != nullptr;
  }

  std::size_t matched_count() const { return matched_.size(); }

  // The prefix that, cut from absolute entries, leaves stored relative sources.
  std::optional<std::string> derive_root(const std::vector<std::string>& stored_sources) const {
    std::vector<std::string> relative;
    for (const std::string& s : stored_sources) {
      const std::string slashed = support::to_slashes(s);
      // Absolute sources say nothing about a missing prefix, so they are left out.
      if (!slashed.empty() && !support::is_posix_absolute(slashed) && !support::is_windows_absolute(slashed)) {
        relative.push_back(slashed);
      }
    }
    std::set<std::string> all;
    for (const std::string& entry : entries_) {
      const std::string e = support::to_slashes(entry);
      if (e.empty() || !(support::is_posix_absolute(e) || support::is_windows_absolute(e))) continue;
      std::set<std::string> mine;
      for (const std::string& rel : relative) {
        // Entry /old/proj/src/a.py with stored src/a.py gives 18 - 8 - 1 = 9, the index of a
        // slash, so the prefix is /old/proj. The slash test stops a.py from matching data.py, and
        // the size test rules out an empty prefix, as with /a.py and a.py.
        if (e.size() > rel.size() + 1 && support::ends_with(e, rel) && e[e.size() - rel.size() - 1] == '/') {
          mine.insert(e.substr(0, e.size() - rel.size() - 1));
        }
      }
      // If both a.py and src/a.py are stored, /old/proj/src/a.py fits two prefixes. A wrong guess
      // could delete the wrong nodes, so no root is derived.
      if (mine.size() > 1) return std::nullopt;
      all.insert(mine.begin(), mine.end());
    }
    // Entries that fit no stored source are ignored, but those that do must agree on a single
    // prefix.
    if (all.size() != 1) return std::nullopt;
    return *all.begin();
  }

 private:
  std::vector<std::string> entries_;
  // Held by reference, so the Replacement must outlive this object and build reads its current
  // content.
  const Replacement& re_;
  std::optional<std::string> root_;
  std::unordered_map<std::string, std::string> forms_;
  std::unordered_map<std::string, std::string> absolute_;
  // Holds entries rather than spellings, so an entry hit in two forms counts once.
  std::set<std::string> matched_;
};

// One stored source that already matches is enough to keep the current root. A root is derived
// just when none matches, which happens when the entries are absolute paths under a folder other
// than the known root.
void settle_prune_root(PruneSets& prune, const std::vector<std::string>& stored_sources) {
  if (prune.empty()) return;
  for (const std::string& s : stored_sources) {
    if (prune.match(s, false)) return;
  }
  const std::optional<std::string> derived = prune.derive_root(stored_sources);
  if (derived && derived != prune.root()) prune.build(derived);
}

std::vector<std::string> stored_sources_of(const std::initializer_list<const Json*> lists) {
  std::vector<std::string> out;
  for (const Json* list : lists) {
    for (const Json& item : *list) {
      const std::string s = source_of(item);
      if (!s.empty()) out.push_back(s);
    }
  }
  return out;
}

// Source -> [stored count, fresh count] of semantic nodes for sources that shrank.
Json semantic_shrink(const Json& stored_nodes, const Json& records, const Replacement& sets,
                     const std::optional<std::string>& root) {
  Json out = Json::object();
  if (sets.semantic.empty()) return out;
  // Stored and fresh nodes must land on the same key even when one side has an absolute path, so
  // both are counted under the normalised form. The raw source serves if that form is empty.
  auto key_of = [&](const Json& node) {
    const std::string s = source_of(node);
    const std::string rel = norm_source_file(s, root);
    return rel.empty() ? s : rel;
  };
  std::map<std::string, std::size_t> before;
  std::map<std::string, std::size_t> after;
  std::vector<std::string> order;
  for (const Json& node : stored_nodes) {
    if (is_ast_tier(node) || source_of(node).empty()) continue;
    const std::string k = key_of(node);
    // Sources that were not extracted again keep their stored nodes, so they can't shrink and are
    // not counted.
    if (!sets.semantic.count(k) && !sets.semantic.count(source_of(node))) continue;
    if (before[k]++ == 0) order.push_back(k);
  }
  for (const Json& record : records) {
    if (!record.is_object() || !record.contains("nodes") || !record["nodes"].is_array()) continue;
    for (const Json& node : record["nodes"]) {
      if (node.is_object() && !is_ast_tier(node) && !source_of(node).empty()) ++after[key_of(node)];
    }
  }
  for (const std::string& k : order) {
    // Five stored and two fresh nodes give [5, 2]. A source with a single stored node is not
    // reported.
    if (before[k] > 1 && after[k] < before[k]) out[k] = Json::array({before[k], after[k]});
  }
  return out;
}

// The graph without some edges, everything else in its order.
KnowledgeGraph without_edges(const KnowledgeGraph& G, const std::vector<char>& drop) {
  KnowledgeGraph out(G.is_directed());
  out.graph_attrs() = G.graph_attrs();
  // Nodes are copied in index order, so the edges below can reuse their u and v as they are.
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) out.add_node(G.node_id(n), G.node_attrs(n));
  for (EdgeIndex e = 0; e < G.number_of_edges(); ++e) {
    if (!drop[e]) out.add_edge(G.edge(e).u, G.edge(e).v, G.edge(e).attrs);
  }
  return out;
}

std::string node_source(const KnowledgeGraph& G, NodeIndex n) { return source_of(G.node_attrs(n)); }

// Runs in a fixed order: note the nodes that are already isolated, remove matching nodes, then
// matching edges, then the nodes that pruning itself left stranded. Each stage needs the graph as
// the one before left it.
void prune_built_graph(KnowledgeGraph& G, PruneSets& prune, std::size_t entry_count, const std::vector<std::string>& entries) {
  std::vector<char> isolated_before(G.number_of_nodes(), 0);
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    // A node with no source and no edges before pruning was not orphaned by it, so it has to
    // survive the orphan sweep below.
    isolated_before[n] = node_source(G, n).empty() && G.degree(n) == 0;
  }
  std::vector<std::string> removed_ids;
  std::vector<NodeIndex> removed;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    if (prune.match(node_source(G, n))) removed.push_back(n);
  }
  std::vector<std::string> remembered;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    // Remembered by id, because an index taken now need not name the same node after remove_nodes.
    if (isolated_before[n]) remembered.push_back(G.node_id(n));
  }
  std::size_t removed_nodes = removed.size();
  G.remove_nodes(removed);
  // Sized after the nodes are gone, since drop is indexed by the edges that remain. The count
  // reported thus leaves out edges that went away with their nodes.
  std::vector<char> drop(G.number_of_edges(), 0);
  std::size_t removed_edges = 0;
  for (EdgeIndex e = 0; e < G.number_of_edges(); ++e) {
    if (prune.match(source_of(G.edge(e).attrs))) {
      drop[e] = 1;
      ++removed_edges;
    }
  }
  if (removed_edges) G = without_edges(G, drop);
  const std::unordered_set<std::string> kept_isolated(remembered.begin(), remembered.end());
  std::vector<NodeIndex> orphans;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    if (node_source(G, n).empty() && G.degree(n) == 0 && !kept_isolated.count(G.node_id(n))) orphans.push_back(n);
  }
  removed_nodes += orphans.size();
  G.remove_nodes(orphans);

  if (removed_nodes) {
    support::err_line(fmt::format("[kelvora] Pruned {} node(s) from {} deleted or excluded source file(s).",
                                  removed_nodes, prune.matched_count()));
  }
  if (removed_edges) {
    support::err_line(
        fmt::format("[kelvora] Pruned {} edge(s) from deleted or excluded source file(s).", removed_edges));
  }
  if (removed_nodes || removed_edges) return;
  // The warning is for entries that hit nothing at all. If they matched a stored hyperedge in
  // build_merge, or were cancelled because their sources were extracted again, the milder message
  // at the end applies.
  if (!prune.empty() && prune.matched_count() == 0) {
    std::string first;
    for (const std::string& e : entries) {
      if (!e.empty()) {
        first = norm_source_file(e, prune.root());
        break;
      }
    }
    std::vector<std::string> sources;
    for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
      if (!node_source(G, n).empty()) sources.push_back(node_source(G, n));
    }
    // Taking the smallest source makes the example independent of node order.
    const std::string example =
        sources.empty() ? std::string("the graph holds no source_file to compare")
                        : "e.g. " + support::quoted(*std::min_element(sources.begin(), sources.end()));
    support::err_line(fmt::format(
        "[kelvora] WARNING: {} prune source(s) matched no nodes or edges \u2014 nothing was removed. Prune entry {} "
        "does not correspond to any stored source_file ({}). If these files should have been pruned, pass root= to "
        "build_merge so absolute paths relativize to the graph's source_file keys. (#2446)",
        entry_count, support::quoted(first), example));
    return;
  }
  support::err_line(fmt::format(
      "[kelvora] {} source file(s) deleted or excluded since last run \u2014 no matching nodes or edges in graph, "
      "already clean.",
      entry_count));
}

// Checks that each stored node with a usable id is still in the graph or has a known reason to be
// gone: no source, a source extracted again, or a pruned one. Anything else throws, so the caller
// gets no graph that has quietly lost nodes.
void loss_guard(const KnowledgeGraph& G, const Stored& stored, const Replacement& sets, PruneSets& prune,
                const std::optional<std::string>& root) {
  std::size_t lost = 0;
  std::string first;
  for (const Json& node : stored.nodes) {
    const auto it = node.find("id");
    if (it == node.end() || it->is_null() || !hashable(*it)) continue;
    const Json coerced = coerce_id(*it);
    if (!coerced.is_string()) continue;
    const std::string id = coerced.get<std::string>();
    if (G.has_node(id)) continue;
    const std::string source = source_of(node);
    // A node may live on under its id plus "_doc". If "readme" is gone but "readme_doc" has the
    // same source, it does not count as lost.
    if (const Record* twin = G.node_data(id + "_doc"); twin && source_of(*twin) == source) continue;
    if (source.empty() || replaced(sets, node, root) || prune.match(source, false)) continue;
    if (lost++ == 0) first = id;
  }
  if (!lost) return;
  throw RuntimeError(fmt::format(
      "kelvora: build_merge would drop {} node(s) from sources that were neither re-extracted nor pruned this run "
      "(e.g. {}); graph would go {} \u2192 {} nodes. Pass prune_sources explicitly if you intend to remove them. "
      "(#479)",
      lost, support::quoted(first), stored.nodes.size(), G.number_of_nodes()));
}

Json hyperedges_of(const Json& record) {
  if (!record.is_object()) return Json::array();
  const auto it = record.find("hyperedges");
  return it != record.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

namespace detail {

// Gives a path one absolute spelling for comparison. A relative path is joined to the root if
// there is one, and a path that fails to resolve is used unresolved rather than dropped.
std::optional<std::string> abs_identity(const std::string& path, const std::optional<std::string>& root) {
  if (path.empty()) return std::nullopt;
  std::string p = support::to_slashes(path);
  // A drive path such as C:/x gets its slashes unified and is not passed to resolve_path.
  if (support::is_windows_absolute(p) && !support::is_posix_absolute(p)) return p;
  if (!support::is_posix_absolute(p) && root) p = support::path_join(*root, p);
  try {
    return support::to_slashes(support::resolve_path(p));
  } catch (const std::exception&) {
    return p;
  }
}

// Tries the caller's root first, then the path written in the marker file, then the parent of the
// graph's folder if that folder looks like an output folder. With none of these it returns
// nothing, and sources are matched without a root.
std::optional<std::string> infer_merge_root(const std::string& graph_path, const std::optional<std::string>& root) {
  if (root) return support::resolve_path(*root);
  const std::string folder = support::path_parent(support::absolute_path(graph_path));
  const std::string marker = support::path_join(folder, ".kelvora_root");
  try {
    if (exists(marker)) {
      std::string text = support::read_file_bytes(marker);
      // Removes a UTF-8 byte order mark, which would otherwise become part of the path.
      if (support::starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
      text = support::strip(text);
      if (!text.empty()) return support::resolve_path(text);
    }
  } catch (const std::exception&) {
    // An unreadable marker is no marker.
  }
  try {
    // The marker's mere existence counts here, so an empty or unreadable one still identifies the
    // folder.
    if (support::path_name(folder) == foundation::KELVORA_OUT_NAME() || exists(marker) ||
        exists(support::path_join(folder, "manifest.json"))) {
      return support::resolve_path(support::path_parent(folder));
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace detail

// Replaced items are filtered out before the build, so stale nodes can't mix with fresh ones,
// whereas pruning works on the finished graph, where it can also find nodes left without edges. A
// run without a stored graph takes the same path with the chunks alone.
KnowledgeGraph build_merge(const Json& new_chunks, const MergeOptions& options) {
  const std::string graph_path = options.graph_path ? *options.graph_path : foundation::default_graph_json();
  const Json empty = Json::array();
  const Json& chunks = new_chunks.is_array() ? new_chunks : empty;
  const std::optional<Stored> stored = load_existing_graph(graph_path);
  // The caller's choice wins over the stored flag; without either the graph is undirected.
  const bool directed = options.directed ? *options.directed : (stored && stored->directed);
  const std::optional<std::string> root = detail::infer_merge_root(graph_path, options.root);
  const Replacement sets = tier_replacement_sources(chunks, root, options.ast_sources);

  Json shrink = stored ? semantic_shrink(stored->nodes, chunks, sets, root) : Json::object();

  Json kept_nodes = Json::array();
  Json kept_links = Json::array();
  if (stored) {
    std::size_t dropped = 0;
    for (const Json& node : stored->nodes) {
      if (!sets.empty() && replaced(sets, node, root)) {
        ++dropped;
      } else {
        kept_nodes.push_back(node);
      }
    }
    for (const Json& link : stored->links) {
      if (sets.empty() || !replaced(sets, link, root)) kept_links.push_back(link);
    }
    if (dropped) support::err_line(fmt::format("[kelvora] Replaced {} node(s) from re-extracted source file(s).", dropped));
  }

  const std::vector<std::string> entries = options.prune_sources ? *options.prune_sources : std::vector<std::string>{};
  PruneSets prune(entries, sets);
  prune.build(root);
  if (stored) settle_prune_root(prune, stored_sources_of({&stored->nodes, &kept_links, &stored->hyperedges}));

  Json records = Json::array();
  if (stored) {
    // A stored hyperedge gives way to a new one with the same id, even if their sources differ.
    std::unordered_set<std::string> new_ids;
    for (const Json& record : chunks) {
      for (const Json& he : hyperedges_of(record)) {
        if (he.is_object() && he.contains("id") && he["id"].is_string()) new_ids.insert(he["id"].get<std::string>());
      }
    }
    Json carried = Json::array();
    for (const Json& he : stored->hyperedges) {
      const std::string source = source_of(he);
      // Hyperedges are compared with the semantic set alone, whatever their own tier, so an
      // AST-only run keeps them.
      if (!source.empty() && (sets.semantic.count(source) || sets.semantic.count(norm_source_file(source, root)))) {
        continue;
      }
      // This match is recorded, so an entry that removes just a hyperedge still counts as matched
      // in prune_built_graph.
      if (prune.match(source)) continue;
      if (he.contains("id") && he["id"].is_string() && new_ids.count(he["id"].get<std::string>())) continue;
      carried.push_back(he);
    }
    records.push_back({{"nodes", std::move(kept_nodes)}, {"edges", std::move(kept_links)}, {"hyperedges", std::move(carried)}});
  }
  for (const Json& record : chunks) records.push_back(record);

  BuildOptions build_options;
  build_options.directed = directed;
  build_options.dedup = options.dedup;
  build_options.dedup_llm_backend = options.dedup_llm_backend;
  build_options.root = root;
  KnowledgeGraph G = build(records, build_options);

  if (!entries.empty()) prune_built_graph(G, prune, entries.size(), entries);
  // With dedup on, ids can vanish because duplicates were merged, which the guard could not tell
  // from a loss.
  if (stored && !options.dedup) loss_guard(G, *stored, sets, prune, root);
  if (!shrink.empty()) G.graph_attrs()["_unverified_semantic_shrink"] = std::move(shrink);
  return G;
}

// Returns the new record untouched if nothing is stored. Otherwise it joins lists without building
// a graph, so there is no orphan sweep and no loss guard, and one id may appear twice in the
// result.
Json merge_raw_extraction(Json new_record, const std::string& graph_path,
                          const std::optional<std::vector<std::string>>& prune_sources,
                          const std::optional<std::string>& root, const std::optional<std::vector<std::string>>& ast_sources) {
  const std::optional<Stored> stored = load_existing_graph(graph_path);
  if (!stored) return new_record;
  if (!new_record.is_object()) throw ValueError("merge_raw_extraction: the new record is not an object");
  const std::optional<std::string> scan_root = detail::infer_merge_root(graph_path, root);
  const Json records = Json::array({new_record});
  const Replacement sets = tier_replacement_sources(records, scan_root, ast_sources);
  const std::vector<std::string> entries = prune_sources ? *prune_sources : std::vector<std::string>{};
  PruneSets prune(entries, sets);
  prune.build(scan_root);
  settle_prune_root(prune, stored_sources_of({&stored->nodes, &stored->links, &stored->hyperedges}));
  auto keep = [&](const Json& item) {
    if (replaced(sets, item, scan_root)) return false;
    const std::string source = source_of(item);
    return source.empty() || !prune.match(source, false);
  };
  // Stored items come first and fresh ones after them, so dedupe_nodes, where the last wins, would
  // prefer the fresh version.
  auto joined = [&](const Json& old_items, const char* key) {
    Json out = Json::array();
    for (const Json& item : old_items) {
      if (keep(item)) out.push_back(item);
    }
    const auto it = new_record.find(key);
    if (it != new_record.end() && it->is_array()) {
      for (const Json& item : *it) out.push_back(item);
    }
    return out;
  };
  Json shrink = semantic_shrink(stored->nodes, records, sets, scan_root);
  Json nodes = joined(stored->nodes, "nodes");
  Json edges = joined(stored->links, "edges");
  Json hyperedges = joined(stored->hyperedges, "hyperedges");
  // Assigned after the three joins, because joined reads the fresh items from new_record.
  new_record["nodes"] = std::move(nodes);
  new_record["edges"] = std::move(edges);
  if (!hyperedges.empty()) new_record["hyperedges"] = std::move(hyperedges);
  if (!shrink.empty()) new_record["_unverified_semantic_shrink"] = std::move(shrink);
  return new_record;
}

// The last node with an id supplies the content, but it stays where the first one stood: a, b, a
// gives the second a, then b. Entries that are not objects or have no id are dropped.
Json dedupe_nodes(const Json& nodes) {
  Json out = Json::array();
  std::unordered_map<std::string, std::size_t> at;
  if (!nodes.is_array()) return out;
  for (const Json& node : nodes) {
    if (!node.is_object()) continue;
    const auto it = node.find("id");
    if (it == node.end() || it->is_null()) continue;
    const std::optional<std::string> key = detail::value_key(*it);
    const std::string k = key ? *key : it->dump();
    auto [slot, fresh] = at.emplace(k, out.size());
    if (fresh) {
      out.push_back(node);
    } else {
      out[slot->second] = node;
    }
  }
  return out;
}

// Unlike the nodes, the first edge wins here. A missing part counts as null, so entries that are
// not objects share one key and just the first of them is kept.
Json dedupe_edges(const Json& edges) {
  Json out = Json::array();
  std::unordered_set<std::string> seen;
  if (!edges.is_array()) return out;
  for (const Json& edge : edges) {
    auto part = [&](const char* key) {
      const auto it = edge.is_object() ? edge.find(key) : edge.end();
      return edge.is_object() && it != edge.end() ? it->dump() : std::string("null");
    };
    // JSON text escapes control characters, so the separator can't occur inside a part and two
    // different triples can't produce the same key.
    if (seen.insert(part("source") + "\x1f" + part("target") + "\x1f" + part("relation")).second) out.push_back(edge);
  }
  return out;
}

// Makes ids unique across repositories: with tag web, node a becomes web::a. Nodes keep their
// order, so edges are copied by index, while ids held in edge attributes and hyperedges must be
// rewritten to match.
KnowledgeGraph prefix_graph_for_global(const KnowledgeGraph& G, const std::string& tag, long long community_offset) {
  KnowledgeGraph out(G.is_directed());
  auto prefixed = [&](const std::string& id) { return tag + "::" + id; };
  out.graph_attrs() = G.graph_attrs();
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    Record attrs = G.node_attrs(n);
    attrs["repo"] = tag;
    // An existing local_id is kept, so prefixing a second time does not overwrite the first id.
    if (!attrs.contains("local_id")) attrs["local_id"] = G.node_id(n);
    // With offset 100, community 3 becomes 103 and local_community holds 3. An offset of zero
    // changes neither field.
    if (community_offset != 0 && attrs.contains("community") && attrs["community"].is_number_integer()) {
      const long long old = attrs["community"].get<long long>();
      attrs["local_community"] = old;
      attrs["community"] = old + community_offset;
    }
    out.add_node(prefixed(G.node_id(n)), attrs);
  }
  for (EdgeIndex e = 0; e < G.number_of_edges(); ++e) {
    const EdgeRecord& rec = G.edge(e);
    Record attrs = rec.attrs;
    for (const char* key : {"_src", "_tgt"}) {
      if (attrs.contains(key) && attrs[key].is_string()) attrs[key] = prefixed(attrs[key].get<std::string>());
    }
    out.add_edge(rec.u, rec.v, attrs);
  }
  Json& graph_attrs = out.graph_attrs();
  if (graph_attrs.contains("hyperedges") && graph_attrs["hyperedges"].is_array()) {
    Json list = Json::array();
    for (const Json& he : graph_attrs["hyperedges"]) {
      if (!he.is_object()) {
        list.push_back(he);
        continue;
      }
      Json copy = he;
      if (copy.contains("nodes") && copy["nodes"].is_array()) {
        for (Json& member : copy["nodes"]) {
          // Null and unhashable members can't serve as node ids and stay as they are.
          if (!hashable(member) || member.is_null()) continue;
          member = prefixed(member.is_string() ? member.get<std::string>() : support::text_form(coerce_id(member)));
        }
      }
      if (copy.contains("id") && copy["id"].is_string() && !copy["id"].get<std::string>().empty()) {
        copy["id"] = prefixed(copy["id"].get<std::string>());
      }
      list.push_back(std::move(copy));
    }
    graph_attrs["hyperedges"] = std::move(list);
  }
  return out;
}

// Names each graph after the folder two levels above its file, so /w/api/out/graph.json gives api.
// The tags come back in the order of the paths.
std::vector<std::string> distinct_repo_tags(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  std::vector<std::string> parents;
  for (const std::string& p : paths) {
    const std::string repo = support::path_parent(support::path_parent(support::absolute_path(p)));
    names.push_back(repo == "/" ? std::string() : support::path_name(repo));
    const std::string up = support::path_parent(repo);
    parents.push_back(up == "/" || repo == "/" ? std::string() : support::path_name(up));
  }
  std::vector<std::string> tags;
  for (const std::string& n : names) tags.push_back(n.empty() ? "repo" : n);
  const std::set<std::string> distinct(tags.begin(), tags.end());
  // One clash requalifies the whole list, not just the clashing names: /w/api, /x/api and /w/web
  // become w_api, x_api and w_web.
  if (distinct.size() != tags.size()) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (!names[i].empty() && !parents[i].empty()) {
        tags[i] = parents[i] + "_" + names[i];
      } else {
        tags[i] = names[i].empty() ? "repo" : names[i];
      }
    }
  }
  std::map<std::string, std::size_t> seen;
  for (std::string& t : tags) {
    // Settles repeats that remain after qualifying: three tags "repo" become repo, repo-2 and
    // repo-3.
    const std::size_t n = ++seen[t];
    if (n >= 2) t = fmt::format("{}-{}", t, n);
  }
  return tags;
}

// Removes the nodes that prefix_graph_for_global marked with this tag and returns how many there
// were. Indexes are collected first so that the graph does not change during the scan.
std::size_t prune_repo_from_graph(KnowledgeGraph& G, const std::string& tag) {
  std::vector<NodeIndex> doomed;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    const Record& attrs = G.node_attrs(n);
    const auto it = attrs.find("repo");
    if (it != attrs.end() && it->is_string() && it->get<std::string>() == tag) doomed.push_back(n);
  }
  G.remove_nodes(doomed);
  return doomed.size();
}

}  // namespace kelvora::graph
