// Adapters for the work memory, the lessons and the learning overlay.
#include "kelvora/calls.hpp"
#include "kelvora/semantic/memory.hpp"
#include "kelvora/semantic/overlay.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

// The result of required_arg is dropped on purpose: the call is there for its check, so that a
// missing argument is not quietly replaced by the default given to string_arg.
std::string required_text(const Json& args, std::string_view name) {
  required_arg(args, name);
  return string_arg(args, name, "");
}

CallResult call_save_query_result(const Json& args) {
  std::vector<std::string> nodes;
  // A null source_nodes counts as absent and leaves the list empty.
  if (const Json* v = arg(args, "source_nodes"); v && !v->is_null()) {
    if (!v->is_array()) throw ValueError("source_nodes must be a list");
    // Elements that are not strings are kept as their JSON text, so 42 becomes "42" and nothing is
    // dropped.
    for (const auto& n : *v) nodes.push_back(n.is_string() ? n.get<std::string>() : n.dump());
  }
  return Json(semantic::save_query_result(required_text(args, "question"), required_text(args, "answer"),
                                          required_text(args, "memory_dir"),
                                     string_arg(args, "query_type", "query"), nodes, nullable_string_arg(args, "outcome"),
                                          nullable_string_arg(args, "correction")));
}

CallResult call_reflect(const Json& args) {
  semantic::ReflectOptions options;
  options.graph_path = nullable_string_arg(args, "graph_path");
  options.analysis_path = nullable_string_arg(args, "analysis_path");
  options.labels_path = nullable_string_arg(args, "labels_path");
  if (const auto now = nullable_string_arg(args, "now")) {
    options.now = semantic::detail::parse_dt(*now);
    // parse_dt reports failure as an empty optional. It must be caught here, because reflect would
    // otherwise see the same state as when no "now" was given.
    if (!options.now) throw ValueError("Invalid isoformat string: '" + *now + "'");
  }
  // The fallbacks are the options' own current values, so these defaults live in ReflectOptions
  // alone.
  options.half_life_days = number_arg(args, "half_life_days", options.half_life_days);
  options.min_corroboration = static_cast<int>(int_arg(args, "min_corroboration", options.min_corroboration));
  auto [path, aggregate] = semantic::reflect(required_text(args, "memory_dir"), required_text(args, "out_path"), options);
  // The pair goes back as a two-element list: the path first, then the aggregate.
  return Json::array({path, std::move(aggregate)});
}

CallResult call_load_learning_overlay(const Json& args) {
  return semantic::load_learning_overlay(string_arg(args, "graph_path", ""));
}

}  // namespace

// Each name is bound to its adapter here, and the static storage keeps the returned span valid.
std::span<const CallEntry> memory_calls() {
  static const CallEntry table[] = {
      {"load_learning_overlay", call_load_learning_overlay},
      {"reflect", call_reflect},
      {"save_query_result", call_save_query_result},
  };
  return table;
}

}  // namespace kelvora::calls
