#pragma once
// Library functions by name, for `kelvora-call`: each adapter takes one JSON object
// of arguments (named as the function names them; an absent one takes its default)
// and returns the function's result as JSON. Adapters live beside the subsystem they
// call (calls/<area>.cpp), each area contributing one table.
#include <functional>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::calls {

// What an adapter returns: a JSON value, or bare text (a report) written as it is.
struct CallResult {
  CallResult(Json v = nullptr) : value(std::move(v)) {}  // NOLINT: results convert from JSON
  static CallResult bare_text(std::string t) {
    CallResult r;
    r.is_text = true;
    r.text = std::move(t);
    return r;
  }
  Json value;
  bool is_text = false;
  std::string text;
};

using CallFn = std::function<CallResult(const Json& args)>;

struct CallEntry {
  std::string_view name;
  CallFn fn;
};

// The adapter for `name`, nullptr when none has it.
const CallEntry* find_call(std::string_view name);
// Every name, sorted.
std::vector<std::string_view> call_names();

// Argument helpers shared by the adapters. `args` is the object given; a missing
// required argument or one of the wrong type fails with ValueError naming it.
const Json* arg(const Json& args, std::string_view name);
const Json& required_arg(const Json& args, std::string_view name);
std::string string_arg(const Json& args, std::string_view name, std::string_view fallback);
bool bool_arg(const Json& args, std::string_view name, bool fallback);
long long int_arg(const Json& args, std::string_view name, long long fallback);
double number_arg(const Json& args, std::string_view name, double fallback);
// A count: an integer not below zero.
std::size_t count_arg(const Json& args, std::string_view name, long long fallback);
// Absent: none; else a text (null fails).
std::optional<std::string> optional_string_arg(const Json& args, std::string_view name);
// Absent or null: none; else a text. The first fails as "must be a string", the
// second as "must be a string or null".
std::optional<std::string> nullable_string_arg(const Json& args, std::string_view name);
std::optional<std::string> text_or_null_arg(const Json& args, std::string_view name);

// A graph argument: a graph-file path or inline node-link data. Each edge takes
// `_src`/`_tgt` from its link's ends unless the link already has them.
graph::KnowledgeGraph graph_arg(const Json& args, std::string_view name);
// A graph as node-link data: node order, the edge walk, every attribute kept.
Json graph_result(const graph::KnowledgeGraph& G);

// Community maps, labels and scores are objects keyed by decimal community ids.
graph::CommunityMap community_map_arg(const Json& args, std::string_view name);
graph::CommunityLabels community_labels_arg(const Json& args, std::string_view name);
std::map<int, double> community_scores_arg(const Json& args, std::string_view name);
Json community_map_result(const graph::CommunityMap& communities);
// A list of texts (ValueError naming the argument otherwise).
std::vector<std::string> string_list_arg(const Json& args, std::string_view name);

// The tables, one per area (calls/<area>.cpp).
std::span<const CallEntry> core_calls();    // extraction, detection, assembly, analysis
std::span<const CallEntry> graph_calls();   // dedup, merges, report, diff, cycles
std::span<const CallEntry> export_calls();  // page, vault, Cypher, GraphML, pushes
std::span<const CallEntry> semantic_calls();  // model back ends, semantic extraction
std::span<const CallEntry> memory_calls();    // work memory, lessons, learning overlay
std::span<const CallEntry> naming_calls();    // community naming, transcription
std::span<const CallEntry> corpus_calls();    // corpus slicing, estimates and packing

}  // namespace kelvora::calls
