#pragma once
// The Go extractor: one ".go" file into its functions, methods, types, type
// references, imports and calls, with raw calls for the direct-call pass and
// the import table `go_imports` for the Go type-reference pass.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_go(const std::string& path);

// Go's predeclared types, never taken as type references. Sorted.
inline constexpr std::array<std::string_view, 22> GO_PREDECLARED_TYPES{
    "any",     "bool",   "byte",  "comparable", "complex128", "complex64", "error",  "float32",
    "float64", "int",    "int16", "int32",      "int64",      "int8",      "rune",   "string",
    "uint",    "uint16", "uint32", "uint64",    "uint8",      "uintptr",
};

// The node types and fields the Go extractor relies on.
const Vocabulary& go_vocabulary();

void go_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out);

}  // namespace kelvora::extractors
