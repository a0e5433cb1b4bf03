#pragma once
// Per-file cache entries of structural ("ast") and semantic extraction, stored
// under the file's content hash in a portable form: root-derived ids and paths
// are written against a marker, so a cache made in one checkout serves another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/record_lists.hpp"

namespace kelvora::support {
class MemberRead;
}

namespace kelvora::foundation {

#ifdef KELVORA_VERSION
inline constexpr std::string_view EXTRACTOR_VERSION = KELVORA_VERSION;
#else
inline constexpr std::string_view EXTRACTOR_VERSION = "unknown";
#endif
// Version of the cache-key rules; part of the AST folder name.
inline constexpr int AST_CACHE_SCHEMA = 5;
inline constexpr std::string_view ROOT_MARKER = "$kelvora-root$";
inline constexpr size_t PROMPT_FP_LEN = 12;

struct CacheOptions {
  // Anchor of the content hash and of the portable form (the scan root);
  // absent: the working directory.
  std::optional<std::string> root;
  // "ast", "semantic" or "semantic-" and a mode name.
  std::string kind = "ast";
  // Where the cache folder lives when not under `root`.
  std::optional<std::string> cache_root;
  // The prompt text, or a file holding it (the file wins). Semantic kinds only.
  std::optional<std::string> prompt;
  std::optional<std::string> prompt_file;
  // Lookup only: serve a flat-layout entry when the fingerprinted one is missing.
  bool allow_legacy = true;
  // Lookup only: serve partial and (semantic) empty entries.
  bool allow_partial = false;
};

// The entry folder of the kind under the location's output folder, created with
// its parents. For "ast" other releases' folders are swept first (once per
// process) and `prompt_fp` is ignored.
std::string cache_dir(const std::optional<std::string>& root = std::nullopt, const std::string& kind = "ast",
                      const std::optional<std::string>& prompt_fp = std::nullopt);

// The stored record of the file, re-anchored on the current root; none on a miss.
// A corrupt entry is a miss, counted, and left on disk.
std::optional<Json> load_cached(const std::string& path, const CacheOptions& options = {});

// The same read straight into records, with no Json of the whole entry: the same
// hits, misses and values as load_cached, split as record_lists_from splits them.
// `members`, when given, may take members of `extra` as they are read (see
// record_lists_from); only an AST entry the fast reader reads offers them. A
// member is offered as stored, in its portable form; what was taken from an
// entry that is not served is the caller's to forget.
std::optional<support::RecordLists> load_cached_records(const std::string& path, const CacheOptions& options = {},
                                                        support::MemberRead* members = nullptr);

// Stores a portable copy of the record (the caller's record is not changed).
// A path that is not a regular file is ignored. Write failures throw OSError
// after the temporary file has been removed; the previous entry stays.
void save_cached(const std::string& path, const Json& record, const CacheOptions& options = {});
// The same, rewriting the caller's record in place (it is spent).
void save_cached(const std::string& path, Json&& record, const CacheOptions& options = {});

// The same for a record given as its parts, written straight from the records:
// the bytes save_cached writes for {"nodes": ..., "edges": ..., "raw_calls": ...
// (when given), then the members of `extra`}. `extra` must not hold those three.
void save_cached_records(const std::string& path, const support::RecordPtrs& nodes, const support::RecordPtrs& edges,
                         const support::RecordPtrs* raw_calls, const Json& extra, const CacheOptions& options = {});

// First 12 hex digits of the SHA-256 of the normalised prompt. A text is always
// the prompt itself; a path value names a file holding it (read errors throw).
std::string prompt_fingerprint(std::string_view prompt_text);
std::string prompt_fingerprint(const std::string& prompt_text);
std::string prompt_fingerprint(const char* prompt_text);
std::string prompt_fingerprint(const std::filesystem::path& prompt_file);

// Names (without ".json") of the entries under the root's cache folder, and
// their deletion. Deletion errors pass on.
std::vector<std::string> cached_files(const std::optional<std::string>& root = std::nullopt);
void clear_cache(const std::optional<std::string>& root = std::nullopt);

namespace detail {

// Process-wide; they only grow.
std::int64_t legacy_semantic_hits();
std::int64_t corrupt_cache_entries();
// Tests: forget which AST folders were swept and the prompt-file fingerprints.
void reset_cache_memories_for_tests();

bool is_semantic_kind(const std::string& kind);

// `prompt_file` wins over `prompt`; an unreadable prompt file gives none with a warning.
std::optional<std::string> resolve_prompt_fp(const std::optional<std::string>& prompt,
                                             const std::optional<std::string>& prompt_file);

// "\" to "/", and an absolute value inside the resolved root made relative.
std::string normalize_source_file_value(const std::string& value, const std::string& resolved_root);

struct PortabilityAnchors {
  std::vector<std::string> id_anchors;    // longest first
  std::vector<std::string> path_anchors;  // longest first
  std::string id_restore;
  std::string path_restore;
  bool valid = false;  // false: the root could not be resolved, nothing is rewritten
};
PortabilityAnchors portability_anchors(const std::string& path, const std::string& root);
// The root-derived prefix of an id minted from `form`, given the file's path relative to the root.
std::string id_anchor(const std::string& form, const std::string& relative);

// What kind of value a field holds decides which rewrite applies to it.
enum class FieldKind {
  Id,          // a node id
  IdList,      // a list of node ids
  SourceFile,  // made relative to the root first, then marked when still absolute
  Path,        // a path, marked when it lies under the root
};

// One `source_file` or `definition_file` value as saving stores it (relative to the
// root when it lies inside) and as loading restores it (a relative value joined
// onto the root).
std::string relative_source_file(const std::string& value, const std::string& resolved_root);
std::string absolute_source_file(const std::string& value, const std::string& resolved_root);

// Saving: source files relative to the root, then the marker for ids and paths.
void relativize_source_files_in(Json& record, const std::string& resolved_root);
void relativize_ids_in(Json& record, const PortabilityAnchors& anchors);
// Loading: markers restored first (so a marked path is never joined onto the
// root as if it were relative), then relative source files made absolute.
void absolutize_ids_in(Json& record, const PortabilityAnchors& anchors);
void absolutize_source_files_in(Json& record, const std::string& resolved_root);

// The whole rewrite as saving and loading apply it.
void make_portable(Json& record, const std::string& path, const std::string& root);
void restore_portable(Json& record, const std::string& path, const std::string& root);
void restore_portable(support::RecordLists& record, const std::string& path, const std::string& root);

std::string mark_id(const std::string& text, const PortabilityAnchors& anchors);
std::string mark_path(const std::string& text, const PortabilityAnchors& anchors);
std::string restore_marker(std::string_view text, const PortabilityAnchors& anchors);
// The same into `out`, which keeps its room.
void restore_marker_into(std::string_view text, const PortabilityAnchors& anchors, std::string& out);

}  // namespace detail

}  // namespace kelvora::foundation
