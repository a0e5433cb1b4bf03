#pragma once
// The call pass's readers of call sites, shared by its files. Private to the
// engine_calls*.cpp files and their tests.
#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvora/extraction/engine_syntax.hpp"
#include "kelvora/extraction/engine_walker.hpp"

namespace kelvora::extraction::detail {

// What one call site says about the called name, read by its grammar's rule.
struct CallSite {
  std::optional<std::string> callee;  // none: the call names nothing the pass can use
  bool member = false;                // reached through a receiver or qualifier
  std::optional<std::string> receiver;
  bool this_field = false;  // a call on a field of the current object
  std::optional<std::string> swift_receiver;
  std::optional<std::string> qualified_prefix;  // Kotlin chains, qualified C# constructions
  bool csharp_creation = false;
};

CallSite read_call_site(const Walker& w, TSNode call);

// The dotted identifier segments of a Kotlin navigation chain, in source
// order; empty for any other shape.
std::vector<std::string> kotlin_nav_identifier_segments(const Syntax& sx, TSNode navigation);
// The class written before "::" in a PHP class-constant access, or nothing.
std::optional<std::string> php_class_const_scope(const Syntax& sx, TSNode access);
// A C# callee name without its type arguments.
std::string csharp_bare_call_name(const Syntax& sx, TSNode name);

bool starts_with_upper(std::string_view s);

}  // namespace kelvora::extraction::detail
