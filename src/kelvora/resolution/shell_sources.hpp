#pragma once
// Shell scripts joined across files: an "imports_from" edge from a script to
// every scanned script it sources, and a "calls" edge from a function or a
// script's entry node to a function that exactly one directly sourced script
// defines. Sourced paths are resolved on disk, relative to the sourcing
// script, and must name an input of the run: a target is a file, never a name.
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/passes.hpp"

namespace kelvora::resolution {

// Returns the new edges, imports first, then calls; changes nothing it is given.
RecordList resolve_bash_source_edges_impl(const FileRecordRefs& records, const Paths& paths, const std::string& root,
                                          const RecordList& existing_edges);

// (source, target, relation) of every edge whose two ends are non-empty text.
using EdgeTriples = std::set<std::tuple<std::string, std::string, std::string>>;
EdgeTriples existing_edge_pairs(const RecordList& edges);

namespace detail {

// The id the run gives a script's file node: its stem relative to the root when
// it lies under it (both resolved), else the id of its whole resolved path.
std::string file_node_id_for_path(const std::string& path, const std::string& root);
std::string bash_make_id(const std::vector<std::string>& parts);

}  // namespace detail

}  // namespace kelvora::resolution
