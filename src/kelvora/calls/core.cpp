// Adapters for the extraction, detection, assembly and analysis functions.
#include "kelvora/calls.hpp"
#include <fmt/format.h>

#include "kelvora/extraction/extract.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

std::vector<std::string> string_list(const Json& value, std::string_view name) {
  std::vector<std::string> out;
  if (!value.is_array()) throw ValueError(fmt::format("argument '{}' must be a list of paths", name));
  for (const Json& item : value) {
    if (!item.is_string()) throw ValueError(fmt::format("argument '{}' must be a list of paths", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

CallResult call_extract(const Json& args) {
  const std::vector<std::string> paths = string_list(required_arg(args, "paths"), "paths");
  std::optional<std::string> cache_root;
  if (arg(args, "cache_root")) cache_root = string_arg(args, "cache_root", "");
  extraction::ExtractOptions options;
  if (arg(args, "root")) options.root = string_arg(args, "root", "");
  options.parallel = bool_arg(args, "parallel", true);
  if (arg(args, "max_workers")) options.max_workers = static_cast<int>(int_arg(args, "max_workers", 0));
  return extraction::extract(paths, cache_root, options);
}

CallResult call_detect(const Json& args) {
  foundation::DetectOptions options;
  if (arg(args, "follow_symlinks")) options.follow_symlinks = bool_arg(args, "follow_symlinks", false);
  if (arg(args, "google_workspace")) options.google_workspace = bool_arg(args, "google_workspace", false);
  if (const Json* value = arg(args, "extra_excludes")) options.extra_excludes = string_list(*value, "extra_excludes");
  if (arg(args, "cache_root")) options.cache_root = string_arg(args, "cache_root", "");
  options.gitignore = bool_arg(args, "gitignore", true);
  return foundation::detect(string_arg(args, "root", "."), options);
}

}  // namespace

std::span<const CallEntry> core_calls() {
  static const CallEntry table[] = {
      {"detect", call_detect},
      {"extract", call_extract},
  };
  return table;
}

}  // namespace kelvora::calls
