#pragma once
// One chunk of units in one request: back-end choice and its configuration
// errors, the user message and images, the request path of the back end, and
// evidence binding over the reply.
#include <optional>
#include <string>
#include <vector>

#include "kelvora/semantic/file_slice.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

// The extraction fragment of the units. No back end: the detected one. Raises
// ValueError when none is configured, for a name outside the registry and for a
// missing key or endpoint; the request paths' errors pass through.
Json extract_files_direct(const std::vector<Unit>& files, const std::optional<std::string>& backend = std::nullopt,
                          const std::optional<std::string>& api_key = std::nullopt,
                          const std::optional<std::string>& model = std::nullopt,
                          const std::optional<std::string>& root = std::nullopt, bool deep_mode = false);

}  // namespace kelvora::semantic
