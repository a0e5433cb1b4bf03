#pragma once
// Ids and stored paths that depend only on a file's place below the anchor root.
//
// Extractors make ids from the path exactly as they received it; the run turns
// them into anchor-relative ids in two stages: right after joining (file ids,
// symbol prefixes, alias dedupe of imports, re-export chains) and at the very
// end (stored paths and the ids still derived from absolute paths).
#include <string>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

// Stage one: file ids, symbol prefixes, alias dedupe and re-export chains.
void canonicalize_file_ids(ExtractionRun& run);

// Stage two: anchor-relative `source_file` / `definition_file` and the final ids.
void finalize_stored_paths(ExtractionRun& run);

namespace detail {

// Node id of a file from its path relative to the anchor: the id of its stem.
std::string file_node_id(const std::string& relative_path);

// A file outside the anchor: its path relative to the anchor in "/" form when it
// climbs at most three levels, else its bare file name. Both paths absolute.
std::string portable_out_of_root_path(const std::string& path, const std::string& anchor);

// Text of an edge used to find duplicates: `target_file` left out, keys sorted at
// every level, no blanks after separators.
std::string edge_key(const Record& edge);

}  // namespace detail

}  // namespace kelvora::extraction
