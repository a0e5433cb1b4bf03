#pragma once
// The ordered registry of language resolvers: cross-file passes that bind calls
// with the knowledge of one language. The registry knows no language; the
// system's twelve resolvers are registered the first time it is used.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

struct LanguageResolver {
  using Resolve = std::function<void(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges)>;

  std::string name;                // named in the failure warning
  std::set<std::string> suffixes;  // runs when an input's last suffix, as written, is one of these
  Resolve resolve;                 // changes the two lists in place
};

// Appends the resolver to the registry and returns it.
LanguageResolver register_language_resolver(LanguageResolver resolver);
// A copy of the registry, in registration order.
std::vector<LanguageResolver> registered_resolvers();
// Runs `resolvers` (the registry when absent) in order, each only when one of its
// suffixes is present among the inputs. A failing resolver is logged and skipped;
// what it changed before failing stays.
void run_language_resolvers(const std::vector<std::string>& paths, std::vector<FileRecord>& per_file,
                            RecordList& nodes, RecordList& edges,
                            const std::optional<std::vector<LanguageResolver>>& resolvers = std::nullopt);

namespace detail {

inline constexpr std::string_view REGISTRY_LOGGER = "kelvora.extraction.resolver_registry";

// Built beside the registrations but not registered: the shared direct-call pass runs it alone.
const LanguageResolver& kotlin_import_target_resolver();

// Tests: back to the system's own registrations.
void reset_registry_for_tests();

}  // namespace detail

}  // namespace kelvora::extraction
