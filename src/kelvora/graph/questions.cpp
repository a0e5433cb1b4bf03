/*
 * Turns a built knowledge graph into JSON records: questions worth asking, the difference between
 * two graphs, and circular imports between files. suggest_questions runs its checks in a fixed
 * order and appends each hit to one list, which is cut to top_n at the end, so earlier checks win
 * the places. graph_diff reduces edges to comparable keys and looks each one up in the other
 * graph's set. find_import_cycles first projects the graph onto file paths with import_file_graph,
 * then keeps one rotation of each cycle. The rankings use stable sorts, so ties stay in the order
 * the graph gave them.
 */
#include "kelvora/graph/questions.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kelvora/graph/algorithms.hpp"
#include "kelvora/graph/analyze.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

namespace {
// A missing key and a null value both come back as empty text, so a caller that must tell them
// apart has to look the key up itself. Values other than strings go through text_form and can
// still be compared as text.
template <class Attrs>

std::string attr_text(const Attrs& attrs, const char* key) {
  const auto it = attrs.find(key);
  if (it == attrs.end() || it->is_null()) return {};
  return it->is_string() ? it->template get<std::string>() : support::text_form(*it);
}
// Judges by value: null, false, 0, "" and an empty list or object are all false. A flag stored as
// 1 therefore counts as set, and so does the text "false", because it is not empty.
template <class Attrs>

bool truthy(const Attrs& attrs, const char* key) {
  const auto it = attrs.find(key);
  if (it == attrs.end()) return false;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // empty() on a Json string is false even for "", since a string counts as one value there; the
  // text itself has to be tested as well.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty() && !(v.is_string() && v.get<std::string>().empty());
  return true;
}

// The end named by `_src` / `_tgt` when it names a node, else the reported end.
template <class Attrs>
NodeIndex true_end(const KnowledgeGraph& G, const Attrs& data, const char* key, NodeIndex reported) {
  // A value that is not a string, or an id that G does not hold, falls through to `reported`, so
  // the result is a usable index whenever `reported` is one.
  const auto it = data.find(key);
  if (it != data.end() && it->is_string()) {
    if (auto n = G.index_of(it->template get<std::string>())) return *n;
  }
  return reported;
}

std::string community_name(const CommunityLabels& labels, int id) {
  const auto it = labels.find(id);
  return it == labels.end() ? community_placeholder(id) : it->second;
}

// Incident edges of a node: its adjacency, then (directed) its predecessors'.
std::vector<Neighbor> incident(const KnowledgeGraph& G, NodeIndex n) {
  std::vector<Neighbor> out = G.adjacency(n);
  if (G.is_directed()) {
    for (const Neighbor& p : G.in_adjacency(n)) {
      // A self-loop already stands in the adjacency copied above; taking it again from the
      // predecessors would count that edge twice.
      if (p.node != n) out.push_back(p);
    }
  }
  return out;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

namespace detail {

// Only an absent or null label falls back to the id; an empty label is returned as it is.
std::string label_or_id(const KnowledgeGraph& G, NodeIndex n) {
  const Record& attrs = G.node_attrs(n);
  const auto it = attrs.find("label");
  if (it != attrs.end() && !it->is_null()) return it->is_string() ? it->get<std::string>() : support::text_form(*it);
  return G.node_id(n);
}

// The result keeps node index order. Callers quote just the first few entries, so this order
// decides which names a reader sees.
std::vector<NodeIndex> weakly_connected_nodes(const KnowledgeGraph& G) {
  std::vector<NodeIndex> out;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    if (G.degree(n) > 1 || is_file_node(G, n) || is_concept_node(G, n)) continue;
    if (attr_text(G.node_attrs(n), "file_type") == "rationale") continue;
    out.push_back(n);
  }
  return out;
}

KnowledgeGraph import_file_graph(const KnowledgeGraph& G) {
  KnowledgeGraph files(true);
  for (const EdgeRef& e : G.edges()) {
    const Record& data = G.edge_attrs(e.edge);
    const std::string relation = attr_text(data, "relation");
    if (relation != "imports_from" && relation != "re_exports") continue;
    // Deferred and type-only imports add no arc, so a circle that closes only through one of them
    // is not found.
    if (truthy(data, "deferred") || truthy(data, "type_only")) continue;
    const auto sf = data.find("source_file");
    if (sf == data.end() || !sf->is_string() || sf->get<std::string>().empty()) continue;
    // The edge's own source_file says which file does the importing. The order of u and v does
    // not, so both ends are compared with it below.
    const std::string importing = sf->get<std::string>();
    auto file_of = [&](NodeIndex n) {
      const auto it = G.node_attrs(n).find("source_file");
      return it != G.node_attrs(n).end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string fu = file_of(e.u);
    const std::string fv = file_of(e.v);
    std::string imported;
    // With importing "a.ts", u in "b.ts" and v in "a.ts", the second branch picks "b.ts" and the
    // arc runs a.ts -> b.ts. If both ends lie in "a.ts", the first branch makes the file import
    // itself.
    if (fu == importing) {
      imported = fv;
    } else if (fv == importing) {
      imported = fu;
    } else if (!fv.empty() && fv != importing) {
      // Reached when neither end lies in the importing file: v's file is preferred, and u's serves
      // only when v has none.
      imported = fv;
    } else {
      imported = fu;
    }
    // Ends without a source_file leave `imported` empty; adding the arc anyway would create a file
    // node with an empty name.
    if (!imported.empty()) files.add_edge(importing, imported);
  }
  return files;
}

}  // namespace detail

Json suggest_questions(const KnowledgeGraph& G, const CommunityMap& communities,
                       const CommunityLabels& community_labels, std::size_t top_n) {
  Json questions = Json::array();
  auto add = [&](const char* type, std::string question, std::string why) {
    questions.push_back({{"type", type}, {"question", std::move(question)}, {"why", std::move(why)}});
  };
  const std::vector<EdgeRef> edges = G.edges();

  for (const EdgeRef& e : edges) {
    const Record& data = G.edge_attrs(e.edge);
    if (attr_text(data, "confidence") != "AMBIGUOUS") continue;
    std::string rel = attr_text(data, "relation");
    // The default wording is for an absent relation only; a null one stays empty text.
    if (data.find("relation") == data.end()) rel = "related to";
    add("ambiguous_edge",
        fmt::format("What is the exact relationship between `{}` and `{}`?", detail::label_or_id(G, e.u),
                    detail::label_or_id(G, e.v)),
        fmt::format("Edge tagged AMBIGUOUS (relation: {}) - confidence is low.", rel));
  }

  const std::unordered_map<std::string, int> node_community = detail::node_community_map(communities);
  auto community_of = [&](NodeIndex n) -> std::optional<int> {
    const auto it = node_community.find(G.node_id(n));
    if (it == node_community.end()) return std::nullopt;
    return it->second;
  };

  // Without edges no node can lie between others, so the centrality run is skipped.
  if (!edges.empty()) {
    const std::size_t n = G.number_of_nodes();
    const std::vector<double> between =
        n <= 1000 ? betweenness_centrality(G) : betweenness_centrality(G, std::size_t{100}, 42);
    std::vector<NodeIndex> ranked;
    for (NodeIndex v = 0; v < n; ++v) {
      // `between` is read by node index, so it must hold one value for each node of G.
      if (between[v] > 0 && !detail::is_file_node(G, v) && !detail::is_concept_node(G, v)) ranked.push_back(v);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [&](NodeIndex a, NodeIndex b) { return between[a] > between[b]; });
    // The cut comes before the community test below. A top-three node whose neighbours are all in
    // its own community is dropped without a replacement, so fewer than three bridge questions may
    // result.
    if (ranked.size() > 3) ranked.resize(3);
    for (NodeIndex v : ranked) {
      const std::optional<int> own = community_of(v);
      const std::string cl = own ? community_name(community_labels, *own) : "unknown";
      std::vector<int> others;
      for (const Neighbor& nb : incident(G, v)) {
        const std::optional<int> c = community_of(nb.node);
        // If v has no community, `own` is empty and differs from every c, so each neighbouring
        // community counts as another one. The search keeps each community once, in the order
        // neighbours name it.
        if (c && c != own && std::find(others.begin(), others.end(), *c) == others.end()) others.push_back(*c);
      }
      if (others.empty()) continue;
      std::vector<std::string> names;
      for (int c : others) names.push_back("`" + community_name(community_labels, c) + "`");
      add("bridge_node",
          fmt::format("Why does `{}` connect `{}` to {}?", detail::label_or_id(G, v), cl, support::join(names, ", ")),
          fmt::format("High betweenness centrality ({:.3f}) - this node is a cross-community bridge.", between[v]));
    }
  }

  std::vector<NodeIndex> by_degree;
  for (NodeIndex v = 0; v < G.number_of_nodes(); ++v) {
    // Concept nodes stay in this ranking, unlike in the bridge ranking above.
    if (!detail::is_file_node(G, v)) by_degree.push_back(v);
  }
  std::stable_sort(by_degree.begin(), by_degree.end(),
                   [&](NodeIndex a, NodeIndex b) { return G.degree(a) > G.degree(b); });
  if (by_degree.size() > 5) by_degree.resize(5);
  for (NodeIndex v : by_degree) {
    std::vector<std::pair<EdgeIndex, NodeIndex>> inferred;  // edge, reported other end
    for (const Neighbor& nb : incident(G, v)) {
      if (attr_text(G.edge_attrs(nb.edge), "confidence") == "INFERRED") inferred.emplace_back(nb.edge, nb.node);
    }
    // The question quotes inferred[0] and inferred[1], so two entries are the minimum here.
    if (inferred.size() < 2) continue;
    auto other_end = [&](const std::pair<EdgeIndex, NodeIndex>& item) {
      const EdgeRecord& rec = G.edge(item.first);
      const Record& data = rec.attrs;
      // The stored ends may be swapped against the real direction. For an edge stored as (a, b)
      // with _src b and _tgt a, node a gets b as its other end, and b gets a.
      const NodeIndex src = true_end(G, data, "_src", rec.u);
      const NodeIndex tgt = true_end(G, data, "_tgt", rec.v);
      if (src == v && tgt == v) return v;
      return src == v ? tgt : src;
    };
    const std::string label = detail::label_or_id(G, v);
    add("verify_inferred",
        fmt::format("Are the {} inferred relationships involving `{}` (e.g. with `{}` and `{}`) actually correct?",
                    inferred.size(), label, detail::label_or_id(G, other_end(inferred[0])),
                    detail::label_or_id(G, other_end(inferred[1]))),
        fmt::format("`{}` has {} INFERRED edges - model-reasoned connections that need verification.", label,
                    inferred.size()));
  }

  const std::vector<NodeIndex> weak = detail::weakly_connected_nodes(G);
  if (!weak.empty()) {
    std::vector<std::string> names;
    // At most three names are quoted, while the reason text gives the full count.
    for (std::size_t i = 0; i < weak.size() && i < 3; ++i) names.push_back("`" + detail::label_or_id(G, weak[i]) + "`");
    add("isolated_nodes", fmt::format("What connects {} to the rest of the system?", support::join(names, ", ")),
        fmt::format("{} weakly-connected nodes found - possible documentation gaps or missing edges.", weak.size()));
  }

  for (const auto& [cid, members] : communities) {
    const double score = cohesion_score(G, members);
    // Communities under five members are left alone however low they score; a score of exactly
    // 0.15 also passes without a question.
    if (score >= 0.15 || members.size() < 5) continue;
    add("low_cohesion",
        fmt::format("Should `{}` be split into smaller, more focused modules?", community_name(community_labels, cid)),
        fmt::format("Cohesion score {} - nodes in this community are weakly interconnected.",
                    support::format_double(score)));
  }

  // Tested before the cut to top_n, so this record means that no check found anything. Its
  // question is null, and generate in report.cpp recognises it by its type.
  if (questions.empty()) {
    return Json::array(
        {{{"type", "no_signal"},
          {"question", nullptr},
          {"why",
           "Not enough signal to generate questions. This usually means the corpus has no AMBIGUOUS edges, no bridge "
           "nodes, no INFERRED relationships, and all communities are tightly cohesive. Add more files or run with "
           "--mode deep to extract richer edges."}}});
  }
  if (questions.size() > top_n) questions.erase(questions.begin() + static_cast<std::ptrdiff_t>(top_n), questions.end());
  return questions;
}

Json graph_diff(const KnowledgeGraph& G_old, const KnowledgeGraph& G_new) {
  using Key = std::tuple<std::string, std::string, std::string>;
  // An edge's identity is its two ids plus its relation. A changed relation therefore shows as one
  // removed and one new edge, while a changed confidence alone shows nothing.
  auto key_of = [](const KnowledgeGraph& G, const EdgeRef& e) {
    std::string u = G.node_id(e.u);
    std::string v = G.node_id(e.v);
    // An undirected edge may be stored either way round; ordering the ids makes ("b", "a") and
    // ("a", "b") one key. Directed edges keep their order, since it carries meaning.
    if (!G.is_directed() && v < u) std::swap(u, v);
    return Key{u, v, attr_text(G.edge_attrs(e.edge), "relation")};
  };
  auto keys = [&](const KnowledgeGraph& G) {
    std::set<Key> out;
    for (const EdgeRef& e : G.edges()) out.insert(key_of(G, e));
    return out;
  };
  auto node_list = [](const KnowledgeGraph& from, const KnowledgeGraph& against) {
    Json out = Json::array();
    for (NodeIndex n = 0; n < from.number_of_nodes(); ++n) {
      // Nodes are matched by id alone, so a node whose label changed is not listed.
      if (against.has_node(from.node_id(n))) continue;
      out.push_back({{"id", from.node_id(n)}, {"label", detail::label_or_id(from, n)}});
    }
    return out;
  };
  auto edge_list = [&](const KnowledgeGraph& from, const std::set<Key>& against) {
    Json out = Json::array();
    for (const EdgeRef& e : from.edges()) {
      if (against.count(key_of(from, e))) continue;
      const Record& data = from.edge_attrs(e.edge);
      // Source and target come from the edge as stored, not from the key, whose ids may have been
      // swapped.
      out.push_back({{"source", from.node_id(e.u)},
                     {"target", from.node_id(e.v)},
                     {"relation", attr_text(data, "relation")},
                     {"confidence", attr_text(data, "confidence")}});
    }
    return out;
  };
  Json result = Json::object();
  result["new_nodes"] = node_list(G_new, G_old);
  result["removed_nodes"] = node_list(G_old, G_new);
  result["new_edges"] = edge_list(G_new, keys(G_old));
  result["removed_edges"] = edge_list(G_old, keys(G_new));
  std::vector<std::string> parts;
  // Kinds with no entries are left out, giving for example "2 new nodes, 1 edge removed".
  if (const std::size_t k = result["new_nodes"].size()) parts.push_back(plural(k, "new node", "new nodes"));
  if (const std::size_t k = result["new_edges"].size()) parts.push_back(plural(k, "new edge", "new edges"));
  if (const std::size_t k = result["removed_nodes"].size()) parts.push_back(plural(k, "node removed", "nodes removed"));
  if (const std::size_t k = result["removed_edges"].size()) parts.push_back(plural(k, "edge removed", "edges removed"));
  result["summary"] = parts.empty() ? std::string("no changes") : support::join(parts, ", ");
  return result;
}

Json find_import_cycles(const KnowledgeGraph& G, std::size_t max_cycle_length, std::size_t top_n) {
  Json result = Json::array();
  const KnowledgeGraph files = detail::import_file_graph(G);
  if (files.number_of_edges() == 0 || top_n == 0) return result;
  std::vector<std::vector<NodeIndex>> cycles = simple_cycles(files, max_cycle_length, 10 * top_n);
  // Sorting comes before the top_n cut in the loop, so the shortest of the cycles found are the
  // ones kept.
  std::stable_sort(cycles.begin(), cycles.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::set<std::vector<std::string>> seen;
  for (const std::vector<NodeIndex>& cycle : cycles) {
    if (result.size() >= top_n) break;
    std::vector<std::string> paths;
    for (NodeIndex n : cycle) paths.push_back(files.node_id(n));
    const auto smallest = std::min_element(paths.begin(), paths.end());
    // Rotation keeps the import direction: c, a, b becomes a, b, c. The same circle entered at
    // another file then yields equal paths and is dropped by `seen`, while the reverse circle a,
    // c, b stays distinct.
    std::rotate(paths.begin(), smallest, paths.end());
    if (!seen.insert(paths).second) continue;
    Json record = Json::object();
    record["cycle"] = paths;
    record["length"] = paths.size();
    record["why"] = "circular dependency";
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace kelvora::graph
