#pragma once
// The Rust extractor: one ".rs" file into its functions, structs, enums,
// traits, impl and trait members, statics and constants, their type
// references, use declarations and calls; unbound calls become raw calls.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_rust(const std::string& path);

// Common method names whose unbound calls are too ambiguous to leave for the
// cross-file passes; compared with the callee in lower case.
inline constexpr std::array<std::string_view, 40> RUST_TRAIT_METHOD_BLOCKLIST{
    "ok",      "app",    "err",     "get",    "len",      "map",      "new",      "now",
    "pop",     "run",    "set",     "from",   "init",     "into",     "iter",     "lock",
    "next",    "none",   "push",    "read",   "recv",     "send",     "some",     "build",
    "clone",   "parse",  "start",   "write",  "expect",   "filter",   "insert",   "remove",
    "unwrap",  "collect", "default", "contains", "from_str", "is_empty", "to_owned", "to_string",
};

const Vocabulary& rust_vocabulary();

void rust_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);

}  // namespace kelvora::extractors
