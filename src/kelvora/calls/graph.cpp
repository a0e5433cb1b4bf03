// Adapters for deduplication, the merges, the report, questions, diff and cycles.
#include "kelvora/calls.hpp"

#include <fmt/format.h>

#include "kelvora/graph/dedup.hpp"
#include "kelvora/graph/merge.hpp"
#include "kelvora/graph/questions.hpp"
#include "kelvora/graph/report.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

// An absent argument gives nullopt and a present empty list gives an engaged, empty vector, so the
// graph layer can tell "not said" from "none".
std::optional<std::vector<std::string>> optional_strings(const Json& args, std::string_view name) {
  if (!arg(args, name)) return std::nullopt;
  return string_list_arg(args, name);
}

// Checks only that the value is a list; what the elements look like is left to the graph function
// that receives them. The result is a reference, so this step copies nothing.
const Json& list_arg(const Json& args, std::string_view name) {
  const Json& value = required_arg(args, name);
  if (!value.is_array()) throw ValueError(fmt::format("argument '{}' must be a list", name));
  return value;
}

// The two arms of the conditional become one Json value, so a given list is copied here. A value
// that is present but not a list still throws through list_arg; only absence gives the empty list.
Json optional_list(const Json& args, std::string_view name) {
  return arg(args, name) ? list_arg(args, name) : Json::array();
}

std::string tag_arg(const Json& args) {
  const Json& tag = required_arg(args, "tag");
  if (!tag.is_string()) throw ValueError("argument 'tag' must be a string");
  return tag.get<std::string>();
}

// Checks the loose arguments into DedupOptions, runs the merge and packs nodes and edges into one
// object. Hyperedges travel by pointer: the callee works on a local copy, which is handed back
// afterwards.
CallResult call_deduplicate_entities(const Json& args) {
  graph::DedupOptions options;
  const Json* communities = arg(args, "communities");
  if (communities) {
    if (!communities->is_object()) throw ValueError("argument 'communities' must be an object");
    for (const auto& [id, c] : communities->items()) {
      // Only JSON integers pass: 2 is accepted, while 2.0 and "2" are refused, so get<int> is
      // never asked to convert another type. One bad entry fails the whole call before any merging
      // starts.
      if (!c.is_number_integer()) throw ValueError("argument 'communities' must map node ids to community ids");
      options.communities[id] = c.get<int>();
    }
  }
  options.dedup_llm_backend = optional_string_arg(args, "dedup_llm_backend");
  options.root = optional_string_arg(args, "root");
  // Declared outside the branch because options keeps its address; it must live until
  // deduplicate_entities has returned.
  Json hyperedges;
  const bool with_hyperedges = arg(args, "hyperedges") != nullptr;
  if (with_hyperedges) {
    hyperedges = list_arg(args, "hyperedges");
    options.hyperedges = &hyperedges;
  }
  graph::DedupResult r = graph::deduplicate_entities(list_arg(args, "nodes"), optional_list(args, "edges"), options);
  Json out = {{"nodes", std::move(r.nodes)}, {"edges", std::move(r.edges)}};
  // The key appears in the answer only when the caller sent hyperedges. The move must come after
  // the call, since the list is read through options.hyperedges until then.
  if (with_hyperedges) out["hyperedges"] = std::move(hyperedges);
  return out;
}

// Without flags this builds an undirected graph with deduplication on.
CallResult call_build(const Json& args) {
  graph::BuildOptions options;
  options.directed = bool_arg(args, "directed", false);
  options.dedup = bool_arg(args, "dedup", true);
  options.dedup_llm_backend = optional_string_arg(args, "dedup_llm_backend");
  options.root = optional_string_arg(args, "root");
  return graph_result(graph::build(list_arg(args, "extractions"), options));
}

// Missing edges count as an empty list, and the answer still carries both keys.
CallResult call_deduplicate_by_label(const Json& args) {
  graph::DedupResult r = graph::deduplicate_by_label(list_arg(args, "nodes"), optional_list(args, "edges"));
  return Json{{"nodes", std::move(r.nodes)}, {"edges", std::move(r.edges)}};
}

CallResult call_build_merge(const Json& args) {
  graph::MergeOptions options;
  options.graph_path = optional_string_arg(args, "graph_path");
  options.prune_sources = optional_strings(args, "prune_sources");
  // The option is set only when the caller names a direction; otherwise it keeps the value
  // MergeOptions starts with. call_build differs: there an absent flag means false.
  if (arg(args, "directed")) options.directed = bool_arg(args, "directed", false);
  options.dedup = bool_arg(args, "dedup", true);
  options.dedup_llm_backend = optional_string_arg(args, "dedup_llm_backend");
  options.root = optional_string_arg(args, "root");
  options.ast_sources = optional_strings(args, "ast_sources");
  return graph_result(graph::build_merge(list_arg(args, "new_chunks"), options));
}

CallResult call_merge_raw_extraction(const Json& args) {
  // Unlike the other adapters, this one does not require a list: "new" is passed on in whatever
  // JSON shape it came.
  return graph::merge_raw_extraction(required_arg(args, "new"), string_arg(args, "graph_path", ""),
                                     optional_strings(args, "prune_sources"), optional_string_arg(args, "root"),
                                     optional_strings(args, "ast_sources"));
}

CallResult call_dedupe_nodes(const Json& args) { return graph::dedupe_nodes(list_arg(args, "nodes")); }
CallResult call_dedupe_edges(const Json& args) { return graph::dedupe_edges(list_arg(args, "edges")); }

CallResult call_prefix_graph_for_global(const Json& args) {
  return graph_result(graph::prefix_graph_for_global(graph_arg(args, "G"), tag_arg(args),
                                                     int_arg(args, "community_offset", 0)));
}

CallResult call_distinct_repo_tags(const Json& args) {
  return Json(graph::distinct_repo_tags(string_list_arg(args, "paths")));
}

CallResult call_prune_repo_from_graph(const Json& args) {
  // The graph needs a name here because it is handed over as a local object. Only the value the
  // prune returns goes into the answer; G itself ends with this call.
  graph::KnowledgeGraph G = graph_arg(args, "G");
  return Json(graph::prune_repo_from_graph(G, tag_arg(args)));
}

CallResult call_suggest_questions(const Json& args) {
  return graph::suggest_questions(graph_arg(args, "G"), community_map_arg(args, "communities"),
                                  community_labels_arg(args, "community_labels"), count_arg(args, "top_n", 7));
}

CallResult call_graph_diff(const Json& args) { return graph::graph_diff(graph_arg(args, "G_old"), graph_arg(args, "G_new")); }

CallResult call_find_import_cycles(const Json& args) {
  return graph::find_import_cycles(graph_arg(args, "G"), count_arg(args, "max_cycle_length", 5),
                                   count_arg(args, "top_n", 20));
}

CallResult call_generate(const Json& args) {
  graph::ReportOptions options;
  // The optional JSON values are copied in as they came, with no type check at this level. When
  // one is absent, its option keeps the default from ReportOptions.
  if (const Json* q = arg(args, "suggested_questions")) options.suggested_questions = *q;
  options.min_community_size = count_arg(args, "min_community_size", 3);
  options.built_at_commit = optional_string_arg(args, "built_at_commit");
  if (const Json* l = arg(args, "learning")) options.learning = *l;
  options.obsidian = bool_arg(args, "obsidian", false);
  // Returns a copy of the argument, or the fallback when it is absent. The fallback also picks the
  // empty shape: a list for god_node_list and surprise_list, an object for token_cost.
  auto json_or = [&](std::string_view name, Json fallback) {
    const Json* v = arg(args, name);
    return v ? *v : fallback;
  };
  // The report goes back as bare text, not as a JSON value. C++ does not fix the order in which
  // these arguments are evaluated, so with several bad ones, which error is raised first is not
  // settled.
  return CallResult::bare_text(graph::generate(
      graph_arg(args, "G"), community_map_arg(args, "communities"), community_scores_arg(args, "cohesion_scores"),
      community_labels_arg(args, "community_labels"), json_or("god_node_list", Json::array()),
      json_or("surprise_list", Json::array()), required_arg(args, "detection_result"),
      json_or("token_cost", Json::object()), string_arg(args, "root", "."), options));
}

CallResult call_load_learning_for_report(const Json& args) {
  std::optional<Json> learning = graph::load_learning_for_report(string_arg(args, "graph_path", ""));
  // No overlay is an ordinary result here, answered with JSON null and not with an error.
  return learning ? *learning : Json(nullptr);
}

}  // namespace

// The adapters above have internal linkage, so a row here is what makes one reachable from
// outside; a new adapter needs both. The table is static, so the span stays valid after the
// return. Rows are kept in name order.
std::span<const CallEntry> graph_calls() {
  static const CallEntry table[] = {
      {"build", call_build},
      {"build_merge", call_build_merge},
      {"dedupe_edges", call_dedupe_edges},
      {"dedupe_nodes", call_dedupe_nodes},
      {"deduplicate_by_label", call_deduplicate_by_label},
      {"deduplicate_entities", call_deduplicate_entities},
      {"distinct_repo_tags", call_distinct_repo_tags},
      {"find_import_cycles", call_find_import_cycles},
      {"generate", call_generate},
      {"graph_diff", call_graph_diff},
      {"load_learning_for_report", call_load_learning_for_report},
      {"merge_raw_extraction", call_merge_raw_extraction},
      {"prefix_graph_for_global", call_prefix_graph_for_global},
      {"prune_repo_from_graph", call_prune_repo_from_graph},
      {"suggest_questions", call_suggest_questions},
  };
  return table;
}

}  // namespace kelvora::calls
