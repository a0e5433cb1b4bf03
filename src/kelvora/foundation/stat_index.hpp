#pragma once
// Content hashes of files and the process-wide stat index that spares reading
// unchanged files again: digests and word counts keyed by the file's resolved
// path, trusted while size and modification time stay the same.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/support/json.hpp"

namespace kelvora::foundation {

// SHA-256 of the content (a Markdown file's body below its front matter), one
// zero byte and the salt: the walked path relative to `root`, "/" form,
// lower-cased. `root` defaults to the working directory; `cache_root` names the
// folder whose output folder holds the index when it is not `root`.
// Not a regular file: OSError (IsADirectory) "file_hash requires a file, got: {path}".
std::string file_hash(const std::string& path, const std::optional<std::string>& root = std::nullopt,
                      const std::optional<std::string>& cache_root = std::nullopt);

using WordCounter = std::function<std::int64_t(const std::string& path)>;

namespace detail {
struct StatSig;
}

// The file's word count from the index when fresh there, else `compute(path)`
// (path as passed), remembered in the index. Errors of `compute` pass on.
std::int64_t cached_word_count(const std::string& path, const std::optional<std::string>& root,
                               const WordCounter& compute,
                               const std::optional<std::string>& cache_root = std::nullopt);
// The same for a caller that has just read the file's status (links followed).
std::int64_t cached_word_count(const std::string& path, const std::optional<std::string>& root,
                               const WordCounter& compute, const std::optional<std::string>& cache_root,
                               const detail::StatSig& sig);

// Tests: forget the loaded index without writing it (the next caller loads again).
void reset_stat_index_for_tests();
// Tests: replace the nanosecond wall clock (an empty function restores it).
void set_stat_clock_for_tests(std::function<std::int64_t()> clock);

namespace detail {

inline constexpr std::int64_t MTIME_GRANULARITY_NS = 2'000'000'000;

// The status a freshness decision is made on.
struct StatSig {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

StatSig stat_sig_of(const struct stat& st);
// Status with links followed; false when it cannot be read.
bool read_stat_sig(const std::string& path, StatSig& out);

// Identity on POSIX hosts; a Windows build would drop "\\?\" and fold case and separators.
std::string normalize_path(const std::string& path);

// KELVORA_MTIME_GRANULARITY_MS (trimmed, milliseconds, >= 0, finite) in ns, read on every call.
std::int64_t mtime_granularity_ns();

// The entry describes the current content: same size and mtime, and read
// strictly after the mtime tick had closed.
bool stat_sig_fresh(const Json& entry, const StatSig& st);

// The file's entry for a read taken at `now_ns`. Earlier values survive only
// when the entry was fresh before this read; otherwise a new entry holds just
// the status, so nothing computed in a distrusted window is carried forward.
Json& stat_entry_for(const std::string& key, const StatSig& st, std::int64_t now_ns, bool was_fresh);

void ensure_stat_index(const std::string& root, const std::optional<std::string>& cache_root);
// Writes the index back when loaded and changed; never throws.
void flush_stat_index();

std::string stat_key_to_relative(const std::string& key);
std::string stat_key_to_absolute(const std::string& key);
// "stat-index.json" in the "cache" folder of the index's output folder.
std::string stat_index_file();

// The text below a leading "---" front-matter block, or the bytes unchanged.
std::string body_content(std::string_view bytes);

// The loaded index entry of a resolved path (tests); null when absent.
const Json* stat_index_entry(const std::string& key);
bool stat_index_dirty();


// The wall clock (or the test clock) in nanoseconds.
std::int64_t wall_clock_ns();

// Writes `text` to "<stem>.<unique>.tmp" (owner-only) in `folder` and renames
// it over `final_name` there. When the rename is refused for lack of permission
// and `copy_when_refused`, the temporary file is copied over the target instead.
// On failure the temporary file is removed and an OSError thrown.
void write_private_atomic(const std::string& folder, const std::string& stem, const std::string& final_name,
                          std::string_view text, bool copy_when_refused);

}  // namespace detail

}  // namespace kelvora::foundation
