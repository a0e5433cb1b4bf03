#pragma once
// The package's public names: which module serves each one and the function behind
// it. Data only, so this layer needs nothing above it; the lookup lives at the top.
#include <span>
#include <string_view>

namespace kelvora::foundation {

struct PublicName {
  std::string_view name;      // also the name of the function behind it
  std::string_view module;    // extract, build, cluster, analyze, report, export, wiki, reflect, ingest
  std::string_view function;  // the C++ function it stands for; empty when its module does not exist
};

// The seventeen entries, sorted by name.
std::span<const PublicName> public_names();
// The entry for `name` (exact, case-sensitive), nullptr when the map has none.
const PublicName* find_public_name(std::string_view name);

}  // namespace kelvora::foundation
