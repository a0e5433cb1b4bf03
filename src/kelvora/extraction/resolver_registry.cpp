/*
 * Runs the cross-file passes of single languages over the records of a whole run. The registry is
 * one vector, seeded with the built-in passes on first use and extended at its end, so position is
 * run order. A run gathers the suffixes of its input paths, then calls the matching resolvers on
 * the same lists, so a later one sees what an earlier one changed. Nothing here locks the vector,
 * so registering must not overlap other use.
 */
#include "kelvora/extraction/resolver_registry.hpp"

#include <exception>

#include "kelvora/resolution/passes.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kelvora::extraction {

namespace {

std::vector<LanguageResolver> builtin_resolvers() {
  namespace r = kelvora::resolution;
  // Order counts where suffixes are shared: a .cs input runs member calls, then qualified calls,
  // then interface dispatch. A .h input selects both the C++ and the Objective-C resolver.
  return {
      {"swift_member_calls", {".swift"}, r::resolve_swift_member_calls},
      {"python_member_calls", {".py"}, r::resolve_python_member_calls},
      {"ruby_member_calls", {".rake", ".rb"}, r::resolve_ruby_member_calls},
      {"typescript_member_calls", {".cts", ".js", ".jsx", ".mts", ".ts", ".tsx"}, r::resolve_typescript_member_calls},
      {"cpp_member_calls", {".cc", ".cpp", ".cu", ".cuh", ".cxx", ".h", ".hpp", ".metal"}, r::resolve_cpp_member_calls},
      {"objc_member_calls", {".h", ".m", ".mm"}, r::resolve_objc_member_calls},
      {"csharp_member_calls", {".cs"}, r::resolve_csharp_member_calls},
      {"java_member_calls", {".java"}, r::resolve_java_member_calls},
      {"pascal_inherited_calls", {".dpk", ".dpr", ".inc", ".pas", ".pp"}, r::resolve_pascal_inherited_calls},
      {"kotlin_qualified_calls", {".kt", ".kts"}, r::resolve_kotlin_qualified_calls},
      {"csharp_qualified_calls", {".cs"}, r::resolve_csharp_qualified_calls},
      {"csharp_interface_dispatch", {".cs"}, r::resolve_csharp_interface_dispatch},
  };
}

// One owner, filled on first use, so no other module's static initialisation matters.
std::vector<LanguageResolver>& registry() {
  static std::vector<LanguageResolver> list = builtin_resolvers();
  return list;
}

}  // namespace

LanguageResolver register_language_resolver(LanguageResolver resolver) {
  // Names are not compared, so registering the same resolver twice makes it run twice.
  registry().push_back(resolver);
  return resolver;
}

std::vector<LanguageResolver> registered_resolvers() { return registry(); }

void run_language_resolvers(const std::vector<std::string>& paths, std::vector<FileRecord>& per_file,
                            RecordList& nodes, RecordList& edges,
                            const std::optional<std::vector<LanguageResolver>>& resolvers) {
  std::set<std::string> present;
  for (const auto& p : paths) present.insert(support::path_suffix(p));
  // A copy: a resolver may register another while the list runs.
  const std::vector<LanguageResolver> list = resolvers ? *resolvers : registry();
  for (const auto& resolver : list) {
    bool selected = false;
    for (const auto& s : resolver.suffixes)
      if (present.count(s)) {
        selected = true;
        break;
      }
    // An empty function is passed over quietly; calling it would throw and log a failure.
    if (!selected || !resolver.resolve) continue;
    std::string failure;
    try {
      resolver.resolve(per_file, nodes, edges);
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    support::log_warning(detail::REGISTRY_LOGGER, resolver.name + " resolution failed, skipping: " + failure);
  }
}

namespace detail {

const LanguageResolver& kotlin_import_target_resolver() {
  static const LanguageResolver resolver{
      "kotlin_import_targets", {".kt", ".kts"}, kelvora::resolution::resolve_kotlin_import_targets};
  return resolver;
}

// Assigns into the existing vector, dropping whatever was registered since.
void reset_registry_for_tests() { registry() = builtin_resolvers(); }

}  // namespace detail

}  // namespace kelvora::extraction
