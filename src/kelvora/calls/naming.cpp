// Adapters for community naming and transcription.
#include "kelvora/calls.hpp"
#include "kelvora/semantic/naming.hpp"
#include "kelvora/semantic/transcribe.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

// JSON object keys must be strings, so community id 3 becomes "3". Starting from Json::object()
// makes an empty map come out as {} and not as null.
Json labels_result(const graph::CommunityLabels& labels) {
  Json out = Json::object();
  for (const auto& [cid, name] : labels) out[std::to_string(cid)] = name;
  return out;
}

CallResult call_generate_community_labels(const Json& args) {
  const graph::KnowledgeGraph G = graph_arg(args, "G");
  const graph::CommunityMap communities = community_map_arg(args, "communities");
  semantic::LabelOptions options;
  options.backend = nullable_string_arg(args, "backend");
  options.model = nullable_string_arg(args, "model");
  // Null means the same as absent here, while any other value that is not a list is an error.
  if (const Json* gods = arg(args, "god_nodes"); gods && !gods->is_null()) {
    if (!gods->is_array()) throw ValueError("argument 'god_nodes' must be a list or null");
    options.god_nodes.assign(gods->begin(), gods->end());
  }
  options.concurrency = int_arg(args, "concurrency", 4);
  const long long batch_size = int_arg(args, "batch_size", 100);
  // Tested while still signed: cast to size_t first, -1 would turn into a huge positive size and
  // pass. Zero is refused too.
  if (batch_size < 1) throw ValueError("argument 'batch_size' must be positive");
  options.batch_size = static_cast<std::size_t>(batch_size);
  const Json* given_usage = arg(args, "usage");
  // args is const, so counting happens in a copy. Anything but an object, including an absent
  // argument, becomes null and turns the usage report off.
  Json usage = given_usage && given_usage->is_object() ? *given_usage : Json(nullptr);
  // Points at the local above, which must therefore outlive the labelling call.
  options.usage = usage.is_object() ? &usage : nullptr;
  auto [labels, source] = semantic::generate_community_labels(G, communities, options, bool_arg(args, "quiet", false));
  Json result = Json::array({labels_result(labels), source});
  // The answer has two shapes. With a usage object it is {"result": [labels, source], "usage":
  // {...}}; without one it is the bare [labels, source] pair.
  if (usage.is_object()) return Json{{"result", std::move(result)}, {"usage", std::move(usage)}};
  return result;
}

CallResult call_transcribe(const Json& args) {
  const Json& path = required_arg(args, "path");
  if (!path.is_string()) throw ValueError("argument 'path' must be a string");
  return Json(semantic::transcribe(path.get<std::string>(), nullable_string_arg(args, "output_dir"), nullable_string_arg(args, "hint"),
                                   bool_arg(args, "force", false)));
}

CallResult call_transcribe_all(const Json& args) {
  Json out = Json::array();
  // The strings are bound by non-const reference so that each can be moved into the list, in the
  // order transcribe_all gave them. With no results the answer is an empty list, not null.
  for (std::string& p : semantic::transcribe_all(string_list_arg(args, "paths"), nullable_string_arg(args, "output_dir"),
                                                 nullable_string_arg(args, "hint")))
    out.push_back(std::move(p));
  return out;
}

}  // namespace

std::span<const CallEntry> naming_calls() {
  static const CallEntry table[] = {
      {"generate_community_labels", call_generate_community_labels},
      {"transcribe", call_transcribe},
      {"transcribe_all", call_transcribe_all},
  };
  return table;
}

}  // namespace kelvora::calls
