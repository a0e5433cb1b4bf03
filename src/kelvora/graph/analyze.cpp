/*
 * Ranks a knowledge graph's best-connected nodes and its least expected edges, and returns both as
 * JSON arrays. The node ranking sorts by degree, then drops file, concept, JSON-key and
 * builtin-noise nodes. The edge search first tries edges between different source files, each
 * scored from confidence, file category, directory, community and degree; when no edge qualifies,
 * it falls back to edges joining communities, or to edge betweenness if no communities were given.
 * Attributes are read through small helpers that tolerate absent keys and non-string values, and
 * stable sorts keep ties in graph order, so equal input gives equal output.
 */
#include "kelvora/graph/analyze.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "kelvora/foundation/classify.hpp"
#include "kelvora/graph/algorithms.hpp"
#include "kelvora/graph/identity.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

namespace {

// Binary search, so the table must be sorted in ascending order; an entry out of place could be
// missed.
template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::binary_search(table.begin(), table.end(), key);
}

// An attribute as text: strings as they are, absent or null as "", anything else as JSON.
template <class Attrs>
std::string text_attr(const Attrs& attrs, const char* key) {
  if (!attrs.is_object()) {
    return "";
  }
  auto it = attrs.find(key);
  if (it == attrs.end() || it->is_null()) {
    return "";
  }
  if (it->is_string()) {
    return it->template get<std::string>();
  }
  // The number 3 becomes "3" and true becomes "true", so callers can compare and join the result
  // as plain text.
  return support::dump_json(*it);
}

// An attribute's value, or `fallback` when the key is absent.
template <class Attrs>
Json attr_or(const Attrs& attrs, const char* key, const Json& fallback) {
  if (attrs.is_object()) {
    auto it = attrs.find(key);
    // A key that is present but null returns that null. Only an absent key, or attributes that are
    // not an object, give the fallback; `text_attr` instead treats null as empty.
    if (it != attrs.end()) {
      return *it;
    }
  }
  return fallback;
}

// The node's label as shown in records: its `label` value, the id when absent.
Json label_value(const KnowledgeGraph& G, NodeIndex n) { return attr_or(G.node_attrs(n), "label", G.node_id(n)); }

// The same as text for messages.
std::string label_display(const KnowledgeGraph& G, NodeIndex n) {
  // A label that is not a string is shown as its JSON text, so 42 reads as "42"; a string is
  // returned without quotes.
  Json v = label_value(G, n);
  return v.is_string() ? v.get<std::string>() : support::dump_json(v);
}

bool is_structural_relation(std::string_view relation) {
  return in_table(detail::STRUCTURAL_RELATIONS, relation);
}

// The edge's true ends: `_src` / `_tgt` when they name nodes, else u / v.
template <class Attrs>
std::pair<NodeIndex, NodeIndex> true_direction(const KnowledgeGraph& G, NodeIndex u, NodeIndex v, const Attrs& data) {
  // Each end is resolved on its own, so an unknown id or a non-string value in one key falls back
  // for that end only and leaves the other as recorded.
  auto end = [&](const char* key, NodeIndex fallback) {
    if (data.is_object()) {
      auto it = data.find(key);
      if (it != data.end() && it->is_string()) {
        if (auto n = G.index_of(it->template get_ref<const std::string&>())) {
          return *n;
        }
      }
    }
    return fallback;
  };
  return {end("_src", u), end("_tgt", v)};
}

// A surprise record without its explanation.
template <class Attrs>
Json surprise_record(const KnowledgeGraph& G, NodeIndex source, NodeIndex target, const Attrs& data) {
  Json record = Json::object();
  record["source"] = label_value(G, source);
  record["target"] = label_value(G, target);
  // The two files keep the order of the ends: the first belongs to `source`, the second to
  // `target`, and a node without a file contributes "".
  record["source_files"] = Json::array({attr_or(G.node_attrs(source), "source_file", ""),
                                        attr_or(G.node_attrs(target), "source_file", "")});
  record["confidence"] = attr_or(data, "confidence", "EXTRACTED");
  record["relation"] = attr_or(data, "relation", "");
  return record;
}
// Only an absent key counts as "EXTRACTED". A null value becomes the text "null", which matches
// none of the known levels and is then scored like an extracted edge.
template <class Attrs>

std::string confidence_text(const Attrs& data) {
  if (data.is_object()) {
    auto it = data.find("confidence");
    if (it != data.end()) {
      return it->is_string() ? it->template get<std::string>() : support::dump_json(*it);
    }
  }
  return "EXTRACTED";
}

// Sort key in which lower comes first, so the least certain edges lead. A value that is none of
// the three strings, including one that is not a string, ranks last.
int confidence_rank(const Json& confidence) {
  if (confidence == "AMBIGUOUS") return 0;
  if (confidence == "INFERRED") return 1;
  if (confidence == "EXTRACTED") return 2;
  return 3;
}

// An empty result means the node belongs to no community, which callers must keep apart from
// community 0.
std::optional<int> community_of(const std::unordered_map<std::string, int>& node_community, const std::string& id) {
  auto it = node_community.find(id);
  if (it == node_community.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Suffix of a file name (from its last "."), lower-cased; "" without one.
std::string name_suffix(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Directories are cut off first so that a dot in one is not taken for a suffix: "v1.2/Makefile"
  // gives "" rather than ".2/makefile".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return "";
  }
  return support::to_lower(name.substr(dot));
}

// Binary search by lower-cased suffix, which needs `LANG_FAMILY` sorted by its first member.
// `lower_bound` only finds where the suffix would stand, hence the equality check afterwards.
std::optional<std::string_view> language_family(std::string_view path) {
  std::string suffix = name_suffix(path);
  auto it = std::lower_bound(detail::LANG_FAMILY.begin(), detail::LANG_FAMILY.end(), suffix,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it != detail::LANG_FAMILY.end() && it->first == suffix) {
    return it->second;
  }
  return std::nullopt;
}

Json community_bridges(const KnowledgeGraph& G, const CommunityMap& communities,
                       const std::unordered_map<std::string, int>& node_community, std::size_t top_n) {
  Json result = Json::array();
  if (communities.empty()) {
    // Exact edge betweenness searches from every node, so its cost grows with nodes times edges;
    // above the limit the answer is an empty array.
    if (G.number_of_edges() == 0 || G.number_of_nodes() > detail::BETWEENNESS_NODE_LIMIT) {
      return result;
    }
    const std::vector<double> betweenness = edge_betweenness_centrality(G);
    std::vector<EdgeRef> edges = G.edges();
    std::stable_sort(edges.begin(), edges.end(), [&](const EdgeRef& a, const EdgeRef& b) {
      // Scores are looked up by the edge's own index, not by its position in `edges`, since
      // sorting changes the positions.
      return betweenness[a.edge] > betweenness[b.edge];
    });
    for (std::size_t i = 0; i < edges.size() && i < top_n; ++i) {
      const EdgeRef& e = edges[i];
      Json record = surprise_record(G, e.u, e.v, G.edge_attrs(e.edge));
      record["note"] = fmt::format("Bridges graph structure (betweenness={:.3f})", betweenness[e.edge]);
      result.push_back(std::move(record));
    }
    return result;
  }

  struct Bridge {
    int rank;
    int cu;
    int cv;
    Json record;
  };
  std::vector<Bridge> bridges;
  for (const EdgeRef& e : G.edges()) {
    auto cu = community_of(node_community, G.node_id(e.u));
    auto cv = community_of(node_community, G.node_id(e.v));
    // An edge qualifies only if both ends have a community and the two differ.
    if (!cu || !cv || *cu == *cv) {
      continue;
    }
    if (detail::is_file_node(G, e.u) || detail::is_file_node(G, e.v)) {
      continue;
    }
    const Record& data = G.edge_attrs(e.edge);
    if (is_structural_relation(text_attr(data, "relation"))) {
      continue;
    }
    auto [source, target] = true_direction(G, e.u, e.v, data);
    Json record = surprise_record(G, source, target, data);
    record["note"] = fmt::format("Bridges community {} \u2192 community {}", *cu, *cv);
    // Braced initialisers are evaluated left to right, so the rank is read from `record` before
    // the last member moves it away. Reordering the members of `Bridge` would break this.
    bridges.push_back(Bridge{confidence_rank(record["confidence"]), *cu, *cv, std::move(record)});
  }
  // Sorting before the pair filter below decides which edge stands for a pair of communities: the
  // one with the lowest rank, and among equals the earliest in edge order.
  std::stable_sort(bridges.begin(), bridges.end(), [](const Bridge& a, const Bridge& b) { return a.rank < b.rank; });
  std::set<std::pair<int, int>> seen;
  for (Bridge& b : bridges) {
    if (result.size() >= top_n) {
      break;
    }
    // `minmax` makes the pair unordered: edges 3 to 1 and 1 to 3 both give the key {1, 3}, so each
    // pair of communities yields one record at most.
    if (!seen.insert(std::minmax(b.cu, b.cv)).second) {
      continue;
    }
    result.push_back(std::move(b.record));
  }
  return result;
}

// Collects every non-structural edge between two real entities from different files, scores it,
// and keeps the `top_n` highest. File and concept nodes are left out at either end.
Json cross_file_surprises(const KnowledgeGraph& G, const std::unordered_map<std::string, int>& node_community,
                          std::size_t top_n, bool& any_candidate) {
  // Computed once for the whole graph and passed to each scoring call, which indexes it by node.
  const std::vector<std::size_t> deg = degrees(G);
  struct Candidate {
    int score;
    Json record;
  };
  std::vector<Candidate> candidates;
  for (const EdgeRef& e : G.edges()) {
    const Record& data = G.edge_attrs(e.edge);
    if (is_structural_relation(text_attr(data, "relation"))) {
      continue;
    }
    if (detail::is_concept_node(G, e.u) || detail::is_concept_node(G, e.v) || detail::is_file_node(G, e.u) ||
        detail::is_file_node(G, e.v)) {
      continue;
    }
    std::string fu = text_attr(G.node_attrs(e.u), "source_file");
    std::string fv = text_attr(G.node_attrs(e.v), "source_file");
    // Both files must be known: an edge with one missing source cannot be shown to cross files.
    if (fu.empty() || fv.empty() || fu == fv) {
      continue;
    }
    detail::SurpriseScore s = detail::surprise_score(G, e.u, e.v, data, node_community, fu, fv, deg);
    auto [source, target] = true_direction(G, e.u, e.v, data);
    Json record = surprise_record(G, source, target, data);
    // The reasons are empty for, say, an EXTRACTED edge within one category, directory and
    // community whose degrees show no hub; it scores 1 and gets the general text.
    record["why"] = s.reasons.empty() ? std::string("cross-file semantic connection") : support::join(s.reasons, "; ");
    candidates.push_back(Candidate{s.score, std::move(record)});
  }
  // Reported separately because the result alone is ambiguous: with `top_n` 0 it is empty even
  // when candidates exist.
  any_candidate = !candidates.empty();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  Json result = Json::array();
  for (std::size_t i = 0; i < candidates.size() && i < top_n; ++i) {
    result.push_back(std::move(candidates[i].record));
  }
  return result;
}

}  // namespace

namespace detail {

// True for a node that stands for a file, judged by label against source path, and also for method
// stubs. "run()" with degree 3 is kept as a real entity, while ".run()" counts as a stub at any
// degree.
bool is_file_node(const KnowledgeGraph& G, NodeIndex node) {
  const Record& attrs = G.node_attrs(node);
  std::string label = text_attr(attrs, "label");
  if (label.empty()) {
    return false;
  }
  std::string source = text_attr(attrs, "source_file");
  if (!source.empty() && is_file_node_label(label, source)) {
    return true;
  }
  if (support::ends_with(label, "()")) {
    // A method stub: a ".name()" label, or a call target seen only once.
    return support::starts_with(label, ".") || G.degree(node) <= 1;
  }
  return false;
}

// An id that is not in the graph gives false; the same holds for the other two overloads that take
// an id.
bool is_file_node(const KnowledgeGraph& G, std::string_view node) {
  auto n = G.index_of(node);
  return n && is_file_node(G, *n);
}

bool is_concept_node(const KnowledgeGraph& G, NodeIndex node) {
  std::string source = text_attr(G.node_attrs(node), "source_file");
  if (source.empty()) {
    return true;
  }
  std::size_t slash = source.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(source) : std::string_view(source).substr(slash + 1);
  return name.find('.') == std::string_view::npos;
}

bool is_concept_node(const KnowledgeGraph& G, std::string_view node) {
  auto n = G.index_of(node);
  return n && is_concept_node(G, *n);
}

// Applies only to nodes from ".json" files. Case is ignored in the path, and the label is stripped
// and lower-cased before the lookup.
bool is_json_key_node(const KnowledgeGraph& G, NodeIndex node) {
  const Record& attrs = G.node_attrs(node);
  if (!support::ends_with(support::to_lower(text_attr(attrs, "source_file")), ".json")) {
    return false;
  }
  return in_table(JSON_NOISE_LABELS, support::to_lower(support::strip(text_attr(attrs, "label"))));
}

bool is_json_key_node(const KnowledgeGraph& G, std::string_view node) {
  auto n = G.index_of(node);
  return n && is_json_key_node(G, *n);
}

// Inverts the map from community to members. A node listed in several communities keeps the one
// walked last.
std::unordered_map<std::string, int> node_community_map(const CommunityMap& communities) {
  std::unordered_map<std::string, int> result;
  for (const auto& [id, members] : communities) {
    for (const std::string& m : members) {
      result[m] = id;
    }
  }
  return result;
}

// A suffix without a known family on either side gives false, so unknown languages never count as
// a crossing.
bool cross_language(std::string_view path_a, std::string_view path_b) {
  auto a = language_family(path_a);
  auto b = language_family(path_b);
  return a && b && *a != *b;
}

// The tables are tried in order and the first match wins; a suffix found in none of them falls
// through to "doc".
std::string file_category(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string suffix = dot == std::string_view::npos ? std::string() : "." + support::to_lower(path.substr(dot + 1));
  if (foundation::table_contains(foundation::CODE_EXTENSIONS, suffix)) return "code";
  if (foundation::table_contains(foundation::PAPER_EXTENSIONS, suffix)) return "paper";
  if (foundation::table_contains(foundation::IMAGE_EXTENSIONS, suffix)) return "image";
  return "doc";
}

// A path without a slash is returned whole, so "a.py" and "b.py" have different top levels while
// "src/a.py" and "src/b.py" share "src".
std::string top_level_dir(std::string_view path) {
  std::size_t slash = path.find('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
}

// Adds points and a readable reason per signal. An INFERRED edge between code and doc files in
// different top-level directories and communities scores 2 + 2 + 2 + 1 = 7. If its relation is
// "calls" or "uses", it is damped and these points are all withheld. `degrees` must be indexed by
// node of this same graph.
SurpriseScore surprise_score(const KnowledgeGraph& G, NodeIndex u, NodeIndex v, const Record& data,
                             const std::unordered_map<std::string, int>& node_community, const std::string& u_source,
                             const std::string& v_source, const std::vector<std::size_t>& degrees) {
  SurpriseScore s;
  const std::string confidence = confidence_text(data);
  const std::string relation = text_attr(data, "relation");
  const std::string cat_u = file_category(u_source);
  const std::string cat_v = file_category(v_source);
  const bool code_doc = (cat_u == "code" && cat_v == "doc") || (cat_u == "doc" && cat_v == "code");
  // An inferred call across languages or between code and prose is most likely
  // a name collision, not a finding.
  const bool damped = confidence == "INFERRED" && (relation == "calls" || relation == "uses") &&
                      (cross_language(u_source, v_source) || code_doc);

  const bool uncertain = confidence == "AMBIGUOUS" || confidence == "INFERRED";
  if (!damped) {
    s.score += confidence == "AMBIGUOUS" ? 3 : confidence == "INFERRED" ? 2 : 1;
  }
  // Stands outside the damping check, so a damped edge still carries this reason although it earns
  // no points for it.
  if (uncertain) {
    s.reasons.push_back(support::to_lower(confidence) + " connection - not explicitly stated in source");
  }
  if (!damped) {
    if (cat_u != cat_v) {
      s.score += 2;
      s.reasons.push_back("crosses file types (" + cat_u + " \u2194 " + cat_v + ")");
    }
    if (top_level_dir(u_source) != top_level_dir(v_source)) {
      s.score += 2;
      s.reasons.push_back("connects across different repos/directories");
    }
    auto cu = community_of(node_community, G.node_id(u));
    auto cv = community_of(node_community, G.node_id(v));
    if (cu && cv && *cu != *cv) {
      s.score += 1;
      s.reasons.push_back("bridges separate communities");
    }
  }
  if (relation == "semantically_similar_to") {
    // Scales only what has been added so far and rounds down: 7 becomes 10.5, then 10. The hub
    // point below comes afterwards and is not multiplied.
    s.score = static_cast<int>(std::floor(s.score * 1.5));
    s.reasons.push_back("semantically similar concepts with no structural link");
  }
  const std::size_t du = degrees[u];
  const std::size_t dv = degrees[v];
  // The two ranges do not overlap, so exactly one end has degree 2 or less and testing `du` alone
  // tells which is peripheral. Degrees 1 and 9 qualify; 3 and 9 do not.
  if (std::min(du, dv) <= 2 && std::max(du, dv) >= 5) {
    NodeIndex peripheral = du <= 2 ? u : v;
    NodeIndex hub = du <= 2 ? v : u;
    s.score += 1;
    s.reasons.push_back("peripheral node `" + label_display(G, peripheral) + "` unexpectedly reaches hub `" +
                        label_display(G, hub) + "`");
  }
  return s;
}

}  // namespace detail

Json god_nodes(const KnowledgeGraph& G, std::size_t top_n, std::optional<double> exclude_hubs_percentile) {
  Json result = Json::array();
  const std::vector<std::size_t> deg = degrees(G);
  std::optional<std::size_t> threshold;
  // A graph without nodes has no degrees to take a percentile of, so the threshold stays unset.
  if (exclude_hubs_percentile && !deg.empty()) {
    threshold = detail::hub_degree_threshold(deg, *exclude_hubs_percentile);
  }
  std::vector<NodeIndex> order(deg.size());
  for (NodeIndex n = 0; n < order.size(); ++n) {
    order[n] = n;
  }
  // `order` starts in index order and the sort is stable, so nodes of equal degree stay in graph
  // order.
  std::stable_sort(order.begin(), order.end(), [&](NodeIndex a, NodeIndex b) { return deg[a] > deg[b]; });
  for (NodeIndex n : order) {
    if (result.size() >= top_n) {
      break;
    }
    // Strictly greater: a node whose degree equals the threshold is kept.
    if (threshold && deg[n] > *threshold) {
      continue;
    }
    // Filtering happens during the walk rather than after a cut to `top_n`, so skipped nodes do
    // not use up places in the result.
    if (detail::is_file_node(G, n) || detail::is_concept_node(G, n) || detail::is_json_key_node(G, n)) {
      continue;
    }
    const Record& attrs = G.node_attrs(n);
    auto label = attrs.find("label");
    if (label != attrs.end() && label->is_string() &&
        in_table(detail::BUILTIN_NOISE_LABELS, label->get_ref<const std::string&>())) {
      continue;
    }
    Json record = Json::object();
    record["id"] = G.node_id(n);
    record["label"] = label_value(G, n);
    record["degree"] = deg[n];
    result.push_back(std::move(record));
  }
  return result;
}

Json surprising_connections(const KnowledgeGraph& G, const CommunityMap& communities, std::size_t top_n) {
  const auto node_community = detail::node_community_map(communities);
  std::set<std::string> files;
  // Only whether there are at least two distinct source files matters, so the scan stops at the
  // second.
  for (NodeIndex n = 0; n < G.number_of_nodes() && files.size() < 2; ++n) {
    std::string source = text_attr(G.node_attrs(n), "source_file");
    if (!source.empty()) {
      files.insert(std::move(source));
    }
  }
  if (files.size() > 1) {
    bool any_candidate = false;
    Json result = cross_file_surprises(G, node_community, top_n, any_candidate);
    // Tests for candidates rather than for a non-empty result, so a small `top_n` does not trigger
    // the fallback. A graph with several files but no qualifying edge goes on to the community
    // search, as a single-file graph does.
    if (any_candidate) {
      return result;
    }
  }
  return community_bridges(G, communities, node_community, top_n);
}

}  // namespace kelvora::graph
