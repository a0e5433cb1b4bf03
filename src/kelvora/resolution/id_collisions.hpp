#pragma once
// Nodes of several files that share one id. The header/implementation merge
// folds a declaration and its sibling definition into the header's node; the
// split gives what still collides one path-qualified id per source file.
#include <optional>
#include <string>
#include <utility>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

void merge_decl_def_classes_impl(RecordList& nodes, RecordList& edges);
void disambiguate_colliding_node_ids_impl(RecordList& nodes, RecordList& edges, RecordList& raw_calls,
                                          const std::string& root);

namespace detail {
// (directory as written, file-name stem cut before the first "+"); none for a
// path that is empty, of another suffix, or whose cut stem is empty.
std::optional<std::pair<std::string, std::string>> decldef_class_stem(const std::string& source_file);
// The file-name stem of a node's source_file; "" without one.
std::string source_stem(const Record& node);
// The resolved path relative to the root, the text itself outside it, "" for "".
std::string source_key(const std::string& source_file, const std::string& root);
// A node's source key, or for a sourceless stub the key of the file that made it.
std::string node_disambiguation_source_key(const Record& node, const std::string& root);
}  // namespace detail

}  // namespace kelvora::resolution
