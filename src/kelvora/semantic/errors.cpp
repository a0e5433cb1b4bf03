/*
 * Maps a caught exception to the name messages show: a time-out's own, else its kind's, else plain
 * "Exception".
 */
#include "kelvora/semantic/errors.hpp"

namespace kelvora::semantic {

std::string_view error_type_name(const std::exception& e) {
  if (const auto* named = dynamic_cast<const NamedTimeoutError*>(&e)) return named->type_name();
  const auto* error = dynamic_cast<const Error*>(&e);
  if (!error) return "Exception";
  return error_kind_name(error->kind());
}

}  // namespace kelvora::semantic
