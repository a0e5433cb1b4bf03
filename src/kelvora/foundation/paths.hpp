#pragma once
// The output folder, atomic file replacement, stored-path tests and the
// tie-break between same-named call targets.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::foundation {

// The output-folder setting: $KELVORA_OUT read once on first use, default "kelvora-out".
const std::string& KELVORA_OUT();
// Last component of the normalised setting ("kelvora-out" by default).
const std::string& KELVORA_OUT_NAME();
// Re-read the environment (tests only).
void reload_kelvora_out_for_tests();

// The setting joined with the parts (relative to the working folder unless absolute).
std::string out_path(const std::vector<std::string>& parts = {});
std::string default_graph_json();

// Replace the file atomically: ".kvo-*.tmp" in the destination's real folder,
// permission bits kept (or 0666 less umask), rename over it; on failure the
// temporary file is removed and the error passed on. The temporary name carries
// the writer's pid and start time and the writer holds a lock on it, so the next
// write into the folder removes what a killed writer left (never a live one's).
void write_text_atomic(const std::string& path, const std::string& text);
// The writer callback fills the temporary file's stream.
void write_atomic_with(const std::string& path, const std::function<void(std::ostream&)>& writer);

// What write_atomic_to hands its writer: bytes go straight to the temporary
// file, with no stream or buffer between, so a writer that keeps its own large
// buffer copies each byte once. A failed write throws the OS error.
class AtomicFileSink {
 public:
  AtomicFileSink(int fd, const std::string& name) : fd_(fd), name_(name) {}
  void write(std::string_view bytes);

 private:
  int fd_;
  const std::string& name_;  // the temporary file, for the error
};
// As write_atomic_with, the writer filling the file through a sink.
void write_atomic_to(const std::string& path, const std::function<void(AtomicFileSink&)>& writer);
void write_json_atomic(const std::string& path, const Json& value, std::optional<int> indent = std::nullopt,
                       bool ensure_ascii = true);

bool is_absolute_any_platform(const std::optional<std::string>& path);
int stem_filename_budget(const std::string& folder, int reserve = 0, int limit = 200);
std::string nfc(const std::string& text);

bool is_test_path(const std::string& path);  // _is_test_path
std::optional<std::string> disambiguate_ambiguous_candidates(
    const std::vector<std::string>& candidates, const std::map<std::string, std::string>& candidate_files,
    const std::string& call_site_file);

namespace detail {

inline constexpr int WINDOWS_MAX_PATH = 260;
inline constexpr int MIN_STEM_BUDGET = 16;
inline constexpr std::string_view TEST_DIR_SEGMENTS[] = {"__tests__", "spec", "specs", "test", "tests"};

// The Windows budget from the folder's absolute path (absent when it could not
// be formed); counts characters.
int windows_stem_filename_budget(const std::optional<std::string>& absolute_folder, int reserve, int limit);

// The destination followed through a whole chain of symbolic links; a dangling
// link gives its target's path. Throws OSError on a link loop.
std::string resolve_link_chain(const std::string& path);

// When the process started (clock ticks since boot, as /proc gives it); with the
// pid it names one process for good. No value when the process is gone or a zombie.
std::optional<std::uint64_t> process_start_ticks(long pid);
// ".kvo-{pid}-{start ticks}-" of this process: the start of its temporary names.
std::string temp_name_prefix();
// Removes the temporary files of gone writers from the folder: names of the form
// ".kvo-{pid}-{start}-{6 letters or digits}.tmp" whose process is not running
// (or is another one by now) and whose lock nobody holds. Errors are ignored.
void remove_stale_temp_files(const std::string& folder);

}  // namespace detail

}  // namespace kelvora::foundation
