#pragma once
// Recovery of one chunk from the model's usual failures: a hollow reply is asked
// again after a pause, a truncated reply, a context overflow or a time-out splits
// the chunk (or bisects a lone slice) down to a depth limit.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/semantic/chunking.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

// A progress or warning line on standard error, marked as the library's.
void log_line(const std::string& text);

bool looks_like_context_exceeded(const std::exception& error);
bool looks_like_timeout(const std::exception& error);

// Partial bookkeeping over results (maps with `nodes`, `edges`, `hyperedges`).
void mark_partial(Json& result, const Chunk& chunk);
std::vector<std::string> chunk_partial_files(const Chunk& chunk);
std::vector<std::string> merged_partial_files(const std::vector<Json>& results);
std::vector<std::string> partial_source_files(const Json& result);
void strip_partial_markers(Json& result);

struct RetryContext {
  // One request for a chunk (extract_files_direct with the caller's back end, key, root and mode).
  std::function<Json(const Chunk&)> request;
  std::optional<std::string> model;  // the model the caller named
  int max_depth = 3;
  // The pause before another attempt of a hollow chunk.
  std::function<void(double seconds)> sleep;
};

// The chunk result; errors other than a context overflow or a time-out pass on.
Json extract_with_adaptive_retry(const Chunk& chunk, const RetryContext& context, int depth = 0);

}  // namespace kelvora::semantic
