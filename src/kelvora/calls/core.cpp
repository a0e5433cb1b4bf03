// Adapters for the extraction, detection, assembly and analysis functions.
#include "kelvora/calls.hpp"
#include <fmt/format.h>

#include "kelvora/extraction/collect.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/graph/analyze.hpp"
#include "kelvora/graph/build.hpp"
#include "kelvora/graph/cluster.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

// Lets an adapter tell "not given" from a given 0. The fallback 0 is never used, since presence is
// checked first.
std::optional<double> optional_number(const Json& args, std::string_view name) {
  if (!arg(args, name)) return std::nullopt;
  return number_arg(args, name, 0);
}

// A list of record maps (absent: empty).
extraction::RecordList record_list(const Json& args, std::string_view name) {
  extraction::RecordList out;
  const Json* value = arg(args, name);
  if (!value) return out;
  if (!value->is_array()) throw ValueError(fmt::format("argument '{}' must be a list of objects", name));
  for (const Json& item : *value) {
    if (!item.is_object()) throw ValueError(fmt::format("argument '{}' must be a list of objects", name));
    out.push_back(extraction::make_record(item));
  }
  return out;
}

// Only paths is required. Options that are tested with arg() first are left untouched when absent,
// so the defaults of ExtractOptions hold for root and max_workers, and cache_root stays unset.
// parallel is different: its default, true, is fixed here.
CallResult call_extract(const Json& args) {
  const std::vector<std::string> paths = string_list_arg(args, "paths");
  std::optional<std::string> cache_root;
  if (arg(args, "cache_root")) cache_root = string_arg(args, "cache_root", "");
  extraction::ExtractOptions options;
  if (arg(args, "root")) options.root = string_arg(args, "root", "");
  options.parallel = bool_arg(args, "parallel", true);
  if (arg(args, "max_workers")) options.max_workers = static_cast<int>(int_arg(args, "max_workers", 0));
  // Each context list is copied into records one object at a time; one item that is not an object
  // rejects the whole call before extraction starts.
  options.resolution_context_nodes = record_list(args, "resolution_context_nodes");
  options.resolution_context_edges = record_list(args, "resolution_context_edges");
  return extraction::extract(paths, cache_root, options);
}

CallResult call_collect_files(const Json& args) {
  extraction::CollectOptions options;
  options.follow_symlinks = bool_arg(args, "follow_symlinks", false);
  if (arg(args, "root")) options.root = string_arg(args, "root", "");
  // Called only for its error. string_arg below would otherwise turn a missing target into an
  // empty path.
  required_arg(args, "target");
  return Json(extraction::collect_files(string_arg(args, "target", ""), options));
}

CallResult call_detect(const Json& args) {
  foundation::DetectOptions options;
  // Assigned only when given, so the value DetectOptions starts with stands otherwise; the false
  // passed as fallback is never used. The same holds for google_workspace below. gitignore, by
  // contrast, is always set and is on unless switched off.
  if (arg(args, "follow_symlinks")) options.follow_symlinks = bool_arg(args, "follow_symlinks", false);
  if (arg(args, "google_workspace")) options.google_workspace = bool_arg(args, "google_workspace", false);
  if (arg(args, "extra_excludes")) options.extra_excludes = string_list_arg(args, "extra_excludes");
  if (arg(args, "cache_root")) options.cache_root = string_arg(args, "cache_root", "");
  options.gitignore = bool_arg(args, "gitignore", true);
  // With no root given, detection runs on the current folder.
  return foundation::detect(string_arg(args, "root", "."), options);
}

CallResult call_build_from_json(const Json& args) {
  // Copied because args is const, while the builder is handed a value to take over. The caller's
  // JSON stays unchanged.
  Json extraction = required_arg(args, "extraction");
  if (!extraction.is_object()) throw ValueError("argument 'extraction' must be an object");
  std::optional<std::string> root;
  if (arg(args, "root")) root = string_arg(args, "root", "");
  return graph_result(graph::build_from_json(std::move(extraction), bool_arg(args, "directed", false), root));
}

CallResult call_cluster(const Json& args) {
  const graph::KnowledgeGraph G = graph_arg(args, "G");
  // The resolution defaults to 1.0, while an absent percentile is passed on as none and not as a
  // number. The ids in the result become text keys, so community 0 is found under "0".
  return community_map_result(
      graph::cluster(G, number_arg(args, "resolution", 1.0), optional_number(args, "exclude_hubs_percentile")));
}

CallResult call_cohesion_score(const Json& args) {
  // community_nodes must be present, though the list may be empty. A node id given as a number is
  // refused here, whereas community_map_arg would turn it into text.
  return Json(graph::cohesion_score(graph_arg(args, "G"), string_list_arg(args, "community_nodes")));
}

// A map keyed by community id as an object keyed by decimal ids.
template <class Map>
Json by_community(const Map& values) {
  // JSON object keys must be text, so {2: 0.5} becomes {"2": 0.5}. Starting from an object keeps
  // an empty map as {}.
  Json out = Json::object();
  for (const auto& [id, value] : values) out[std::to_string(id)] = value;
  return out;
}

CallResult call_score_all(const Json& args) {
  // An absent communities argument reaches score_all as an empty map and raises no error.
  return by_community(graph::score_all(graph_arg(args, "G"), community_map_arg(args, "communities")));
}

CallResult call_label_communities_by_hub(const Json& args) {
  return by_community(graph::label_communities_by_hub(graph_arg(args, "G"), community_map_arg(args, "communities")));
}

CallResult call_god_nodes(const Json& args) {
  const graph::KnowledgeGraph G = graph_arg(args, "G");
  // count_arg refuses a negative top_n, but 0 is passed on as it is.
  return graph::god_nodes(G, count_arg(args, "top_n", 10), optional_number(args, "exclude_hubs_percentile"));
}

CallResult call_surprising_connections(const Json& args) {
  const graph::KnowledgeGraph G = graph_arg(args, "G");
  // Communities are optional here too, and top_n defaults to 5 where call_god_nodes takes 10.
  return graph::surprising_connections(G, community_map_arg(args, "communities"), count_arg(args, "top_n", 5));
}

}  // namespace

std::span<const CallEntry> core_calls() {
  // Static because the returned span, and the pointers all_calls() keeps, refer to these entries
  // long after this returns. The order is free, since all_calls() sorts, but each name is what
  // callers look up.
  static const CallEntry table[] = {
      {"build_from_json", call_build_from_json},
      {"cluster", call_cluster},
      {"cohesion_score", call_cohesion_score},
      {"collect_files", call_collect_files},
      {"detect", call_detect},
      {"extract", call_extract},
      {"god_nodes", call_god_nodes},
      {"label_communities_by_hub", call_label_communities_by_hub},
      {"score_all", call_score_all},
      {"surprising_connections", call_surprising_connections},
  };
  return table;
}

}  // namespace kelvora::calls
