#pragma once
// The learning overlay: the lessons keyed by canonical graph node id, with a
// fingerprint of each node's source file so a reader can tell stale lessons.
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/semantic/memory.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

inline constexpr std::string_view LEARNING_SIDECAR_NAME = ".kelvora_learning.json";

namespace detail {

inline constexpr int LEARNING_SCHEMA_VERSION = 1;
inline constexpr size_t PROVENANCE_CAP = 5;

// Where a node's `source_file` lies now, looked up the same way at writing and reading.
std::optional<std::string> resolve_source_path(const std::string& source_file, const std::string& graph_path);
// Lower-case SHA-256 of the file's bytes; empty when it cannot be read.
std::string content_hash(const std::string& path);
bool is_stale(const Json& entry, const std::string& graph_path);

}  // namespace detail

Json build_learning_overlay(const Json& aggregate, const std::string& graph_path,
                            const std::optional<Timestamp>& now = std::nullopt);
// Writes the overlay beside the graph file, replacing it; the path. OSError passes on.
std::string write_learning_sidecar(const Json& aggregate, const std::string& graph_path,
                                   const std::optional<Timestamp>& now = std::nullopt);
// Node id to lesson entry with `stale`; an empty object when the overlay is missing,
// unreadable or of the wrong shape. Never throws.
Json load_learning_overlay(const std::string& graph_path);

}  // namespace kelvora::semantic
