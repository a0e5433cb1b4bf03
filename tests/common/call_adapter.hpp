#pragma once
// Runs one registered call adapter by name and gives its value.
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvora/calls.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::testing {

inline Json call(std::string_view name, const Json& args) {
  const calls::CallEntry* entry = calls::find_call(name);
  if (!entry) throw std::runtime_error("no adapter " + std::string(name));
  return entry->fn(args).value;
}

}  // namespace kelvora::testing
