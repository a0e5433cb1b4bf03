#pragma once
// The Groovy extractor: the generic walker over ".groovy" and ".gradle" files,
// except for Spock specifications, whose feature methods are named by strings
// (def "adds two numbers"() ...) that the grammar cannot parse: those are read
// line by line instead, keeping only the walker's import edges. The same
// reading serves Spock files when the Groovy grammar is not there at all.
#include <string>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_groovy(const std::string& path);

namespace detail {

// Whether some line starts, after white space, with "def", white space and a
// quote. The walker's record is not consulted; a file that cannot be read is
// no Spock file.
bool is_spock_file(const std::string& path, const FileRecord& record);

// The line-pattern record of a Spock file (nodes and edges only), starting
// from the walker's file node and import edges. A read failure throws.
FileRecord extract_spock_fallback(const std::string& path, const FileRecord& walker_record);

}  // namespace detail

}  // namespace kelvora::extractors
