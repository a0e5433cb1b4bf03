#pragma once
// A corpus of documents, papers and images as one semantic extraction record:
// sliced and packed into chunks, each chunk's retry tree run on a pool, every
// finished chunk checkpointed into the semantic cache, results merged in chunk order.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/semantic/chunking.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

struct CorpusOptions {
  std::string backend = "kimi";
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> root;  // absent: the working directory
  std::size_t chunk_size = DEFAULT_CHUNK_SIZE;
  std::optional<long long> token_budget = DEFAULT_TOKEN_BUDGET;  // none: the fixed-size split
  int max_concurrency = 4;
  std::optional<int> max_retry_depth;  // none: from the environment
  bool deep_mode = false;
  std::optional<std::string> cache_root;
  // Called on the calling thread after a chunk's checkpoint: index, number of chunks, result.
  std::function<void(std::size_t, std::size_t, const Json&)> on_chunk_done;
  // Tests: one request for a chunk (default: extract_files_direct with the options above).
  std::function<Json(const Chunk&)> request;
  // Tests: the pause before another attempt of a hollow chunk (default: sleep).
  std::function<void(double seconds)> sleep;
};

Json extract_corpus_parallel(const std::vector<std::string>& files, const CorpusOptions& options = {});

}  // namespace kelvora::semantic
