#pragma once
// The Julia extractor: one ".jl" file (or a "julia" script) into its modules,
// structs, abstract types, functions, supertypes, field types, imports and
// calls. Calls point at (stem, callee) whether or not the file defines it;
// graph assembly drops the edges whose target has no node.
#include <string>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_julia(const std::string& path);

const Vocabulary& julia_vocabulary();

}  // namespace kelvora::extractors
