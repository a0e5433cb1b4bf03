#pragma once
// The package's public names for callers that hold the name as text: each gives
// the adapter `kelvora-call` uses (JSON arguments in, JSON result out).
#include <string_view>

#include "kelvora/calls.hpp"

namespace kelvora {

// The shared table's adapter for a public name, looked up there on every request
// (so the same name always gives the same entry). A name whose module does not
// exist (`to_wiki`) fails with kind ModuleNotFound naming the module; any other
// name outside the map fails with kind Attribute.
const calls::CallEntry& public_function(std::string_view name);

}  // namespace kelvora
