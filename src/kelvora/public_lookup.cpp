/*
 * Resolves a public name given as text to its call entry, first through the table of public names
 * and then through the call table.
 */
#include "kelvora/public_lookup.hpp"

#include "kelvora/foundation/public_names.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora {

const calls::CallEntry& public_function(std::string_view name) {
  const foundation::PublicName* entry = foundation::find_public_name(name);
  if (!entry) {
    throw Error(ErrorKind::Attribute, "module 'kelvora' has no attribute " + support::quoted(name));
  }
  // An entry without a function skips the call table and fails like one missing from it.
  const calls::CallEntry* call = entry->function.empty() ? nullptr : calls::find_call(entry->name);
  if (!call) {
    throw Error(ErrorKind::ModuleNotFound,
                "No module named " + support::quoted("kelvora." + std::string(entry->module)));
  }
  return *call;
}

}  // namespace kelvora
