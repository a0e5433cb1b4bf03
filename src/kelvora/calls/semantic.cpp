// Adapters for the model back ends and semantic extraction.
#include "kelvora/calls.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/extract.hpp"
#include "kelvora/semantic/file_slice.hpp"
#include "kelvora/semantic/llm.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

CallResult call_backends(const Json&) { return semantic::BACKENDS(); }

// When no back end is found the answer is JSON null, so callers must expect either a string or
// null.
CallResult call_detect_backend(const Json&) {
  const std::optional<std::string> name = semantic::detect_backend();
  return name ? Json(*name) : Json(nullptr);
}

CallResult call_extract_files_direct(const Json& args) {
  const Json& files = required_arg(args, "files");
  if (!files.is_array()) throw ValueError("argument 'files' must be a list");
  std::vector<semantic::Unit> units;
  // Every entry is converted before extraction starts, in the order given, so an entry that
  // unit_from_json refuses ends the call before any file is extracted.
  for (const Json& file : files) units.push_back(semantic::unit_from_json(file));
  return semantic::extract_files_direct(units, text_or_null_arg(args, "backend"), text_or_null_arg(args, "api_key"),
                                        text_or_null_arg(args, "model"), text_or_null_arg(args, "root"),
                                        bool_arg(args, "deep_mode", false));
}

CallResult call_call_llm(const Json& args) {
  const Json& prompt = required_arg(args, "prompt");
  if (!prompt.is_string()) throw ValueError("argument 'prompt' must be a string");
  const std::optional<std::string> backend = text_or_null_arg(args, "backend");
  // text_or_null_arg reports a lack of text as an empty optional, but the call below dereferences
  // backend. This check must stay ahead of it.
  if (!backend) throw ValueError("missing argument 'backend'");
  const Json* given_usage = arg(args, "usage");
  // Usage is opt-in: only a given object is copied and passed by address. Otherwise usage is null
  // and the callee gets a null pointer.
  Json usage = given_usage && given_usage->is_object() ? *given_usage : Json(nullptr);
  std::string reply = semantic::detail::call_llm(prompt.get<std::string>(), *backend,
                                                 int_arg(args, "max_tokens", 200), text_or_null_arg(args, "model"),
                                                 usage.is_object() ? &usage : nullptr);
  // Callers who sent a usage object get the reply wrapped together with the copy as the call left
  // it; the others get the reply alone as a JSON string.
  if (usage.is_object()) return Json{{"result", std::move(reply)}, {"usage", std::move(usage)}};
  return Json(std::move(reply));
}

}  // namespace

// These names are what callers use, so the underscore in "_call_llm" and the capitals in
// "BACKENDS" are part of the interface.
std::span<const CallEntry> semantic_calls() {
  static const CallEntry table[] = {
      {"BACKENDS", call_backends},
      {"_call_llm", call_call_llm},
      {"detect_backend", call_detect_backend},
      {"extract_files_direct", call_extract_files_direct},
  };
  return table;
}

}  // namespace kelvora::calls
