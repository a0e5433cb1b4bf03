#pragma once
// The extraction run: the per-file cache probe, the runners (in this process or
// in forked worker processes), the diagnostics after the run, the joined record
// and the cross-file passes in their fixed order.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// RecursionLimitExceeded, which the walker's depth guard throws and the safe call
// turns into the "recursion_limit_exceeded" error record, comes with the walker.
#include "kelvora/extraction/active_root.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

struct ExtractOptions {
  // Anchor of node ids, stored paths, cache keys and the active scan root;
  // absent: the cache location, else the inputs' common folder.
  std::optional<std::string> root;
  bool parallel = true;  // allows worker processes
  std::optional<int> max_workers;
  // Records of files this run does not extract (an incremental rebuild's
  // unchanged files): they widen what calls can bind to and are never returned.
  RecordList resolution_context_nodes;
  RecordList resolution_context_edges;
};

// What a run gives back: the node and edge records of every file and of the
// cross-file passes, in their final form, and the run's bookkeeping.
struct ExtractResult {
  RecordList nodes;
  RecordList edges;
  long long input_tokens = 0;
  long long output_tokens = 0;
  std::vector<std::string> failed_sources;     // input order, each once
  std::vector<std::string> extracted_sources;  // the inputs as given
};

// The run itself; extract() below gives the same as one Json record.
ExtractResult extract_records(const std::vector<std::string>& paths,
                              const std::optional<std::string>& cache_root = std::nullopt,
                              const ExtractOptions& options = {});

// One extraction record: nodes, edges, input_tokens, output_tokens,
// failed_sources, extracted_sources. `cache_root` places the per-file cache
// (and anchors the run when `options.root` is absent). Throws only when the
// parser runtime is missing or too old; no file can end the run.
Json extract(const std::vector<std::string>& paths, const std::optional<std::string>& cache_root = std::nullopt,
             const ExtractOptions& options = {});

namespace detail {

inline constexpr int RECURSION_LIMIT = 10000;
inline constexpr std::size_t PARALLEL_THRESHOLD = 20;
inline constexpr std::size_t PROGRESS_EVERY = 100;
inline constexpr int WINDOWS_MAX_WORKERS = 61;
inline constexpr std::string_view EXTRACT_LOGGER = "kelvora.extraction.extract";
inline constexpr std::string_view TREE_SITTER_RUNTIME_VERSION = "0.25.1";

// The depth that syntax-tree walks may reach in this process before throwing
// RecursionLimitExceeded.
int recursion_limit();
// Makes the limit at least RECURSION_LIMIT; never lowers it.
void raise_recursion_limit();

// Raises when the parser runtime is missing (ModuleNotFound) or its language
// interface is older than 14 (Runtime). The first form checks the linked runtime.
void check_tree_sitter_version();
void check_tree_sitter_version(std::optional<unsigned> language_version, std::string_view version_text);

// The class name shown for a failure: "RecursionLimitExceeded" for the depth
// guard; for library errors by kind: ValueError, OSError, FileNotFoundError,
// IsADirectoryError, PermissionError, HTTPError, URLError, TimeoutError,
// AttributeError, ModuleNotFoundError, RuntimeError; for standard exceptions:
// MemoryError (bad_alloc), IndexError (out_of_range), ValueError
// (invalid_argument, domain_error, JSON parse errors), TypeError (JSON type
// errors), OSError (system and filesystem errors), RuntimeError (any other);
// "Exception" for anything that is not a standard exception.
std::string failure_class_name(const std::exception_ptr& failure);
// The failure's message; "unknown error" for a non-standard exception.
std::string failure_message(const std::exception_ptr& failure);

// Never throws for a failure of the extractor: a record with `error` instead,
// and a warning line.
FileRecord safe_extract(const Extractor& extractor, const std::string& path);
// The same with the active scan root set to `root` for the call, restored after.
FileRecord safe_extract_with_xaml_root(const Extractor& extractor, const std::string& path, const std::string& root);

using WorkItem = std::pair<std::size_t, std::string>;  // index into the inputs, path
using Slots = std::vector<std::optional<FileRecord>>;

// The worker entry: cache probe, extraction, cache store. `cache_location`
// absent: the root. Cache write failures are warned about, never raised.
std::pair<std::size_t, FileRecord> extract_single_file(std::size_t index, const std::string& path,
                                                       const std::string& root,
                                                       const std::optional<std::string>& cache_location);

// The number of worker processes for `uncached` files (at least 1).
int worker_count(std::optional<int> max_workers, std::size_t uncached);
// True when the pool ran to its end; false when it was not used or broke.
bool extract_parallel(const std::vector<WorkItem>& uncached_work, Slots& per_file, const std::string& root,
                      std::optional<int> max_workers, std::size_t total_files, const std::string& cache_location);
void extract_sequential(const std::vector<WorkItem>& uncached_work, Slots& per_file, const std::string& root,
                        std::size_t total_files, const std::string& cache_location);

// The run's anchor before resolution: `root`, else `cache_root`, else the
// inputs' common folder ("." when there is none).
std::string anchor_candidate(const std::vector<std::string>& paths, const std::optional<std::string>& root,
                             const std::optional<std::string>& cache_root);

// The warnings after every input has a record (empty sources, no extractor,
// missing dependencies, syntax errors), in that order, each when it has something to say.
void report_diagnostics(const std::vector<std::string>& paths, const std::vector<FileRecord>& records,
                        const std::vector<bool>& has_extractor, const std::string& anchor);

// Tests: called inside each guarded pass's guard, before the pass, with the
// pass's label and its selected paths; a throw counts as the pass failing.
using GuardedPassHook = std::function<void(std::string_view label, const std::vector<std::string>& paths)>;
void set_guarded_pass_hook_for_tests(GuardedPassHook hook);

}  // namespace detail

}  // namespace kelvora::extraction
