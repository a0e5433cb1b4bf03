#pragma once
// The Zig extractor: one ".zig" file into its functions, its struct, enum and
// union containers with their member functions, its imports and its calls.
#include <string>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_zig(const std::string& path);

const Vocabulary& zig_vocabulary();

}  // namespace kelvora::extractors
