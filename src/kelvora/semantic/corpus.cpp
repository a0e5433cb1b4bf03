/*
 * Extracts a graph from a list of files and merges the answers into one JSON corpus. The files are
 * expanded and packed into chunks, a pool runs each chunk through the adaptive retry, and the
 * calling thread saves a checkpoint for each success and reports it. Results wait under their
 * chunk index until the pool is done, so the merged order does not depend on which chunk finished
 * first. Nodes credited to files outside the run are then removed, and files left without nodes
 * are listed. A failed chunk is logged and counted, and the others go on.
 */
#include "kelvora/semantic/corpus.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "kelvora/semantic/adaptive.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/extract.hpp"
#include "kelvora/semantic/request.hpp"
#include "kelvora/semantic/semantic_cache.hpp"
#include "kelvora/semantic/work_pool.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

long long count_of(const Json& result, const char* key) {
  const auto it = result.find(key);
  // A missing count, or one that is not an integer, adds 0 instead of failing the merge.
  return it != result.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

void merge_into(Json& corpus, const Json& result) {
  for (const char* bucket : RESULT_BUCKETS) {
    // A bucket that is missing or not an array is skipped, so a malformed answer adds nothing for
    // it.
    if (const auto it = result.find(bucket); it != result.end() && it->is_array())
      for (const Json& item : *it) corpus[bucket].push_back(item);
  }
  corpus["input_tokens"] = count_of(corpus, "input_tokens") + count_of(result, "input_tokens");
  corpus["output_tokens"] = count_of(corpus, "output_tokens") + count_of(result, "output_tokens");
  if (const auto it = result.find("_partial_files"); it != result.end() && it->is_array() && !it->empty())
    corpus["_partial_files"] = merged_partial_files({corpus, result});
}

// The request builder opens relative paths against the working directory, so a
// dispatched file is known by that path's real form.
std::string dispatched_form(const std::string& path) { return support::resolve_path(path); }

// The result's partial files for its checkpoint: the chunk's own files (in
// `_partial_files` as given, relative to the working directory) by their absolute
// path, the sources of marked items as they are.
std::vector<std::string> checkpoint_partial_files(const Json& result) {
  std::set<std::string> files;
  for (std::string& f : partial_source_files(result)) files.insert(std::move(f));
  if (const auto it = result.find("_partial_files"); it != result.end() && it->is_array()) {
    for (const Json& f : *it) {
      if (!f.is_string()) continue;
      // a marked item naming the same text keeps its group partial by itself
      files.erase(f.get<std::string>());
      // With /w as the working directory, "a.md" present in both lists ends up as "/w/a.md" alone.
      // The set also removes duplicates and sorts the result.
      files.insert(support::absolute_path(f.get<std::string>()));
    }
  }
  return {files.begin(), files.end()};
}

std::string names_list(const std::vector<std::string>& names) {
  std::string out;
  // Seven names print the first five and " (+2 more)".
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 5) out += " (+" + std::to_string(names.size() - 5) + " more)";
  return out;
}

// The pointer refers into `item`, so it must be used before the item is moved or changed. Null
// stands for a source that is missing, empty or not text.
const std::string* source_of(const Json& item) {
  if (!item.is_object()) return nullptr;
  const auto it = item.find("source_file");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Removes items credited to an existing file that was not dispatched. Items without a source, or
// whose source names no existing file, are kept, as nothing ties them to another file. Relative
// sources are read against `root`.
void scope_filter(Json& corpus, const std::string& root, const std::set<std::string>& dispatched) {
  const auto out_of_scope = [&](const Json& item) {
    const std::string* source = source_of(item);
    if (source == nullptr) return false;
    const std::string joined = support::is_posix_absolute(*source) ? *source : support::path_join(root, *source);
    std::error_code ec;
    if (!std::filesystem::exists(joined, ec)) return false;
    // Both sides are in real form, so a link or another spelling of a dispatched path still counts
    // as in scope.
    return dispatched.count(support::resolve_path(joined)) == 0;
  };
  std::set<std::string> removed_ids, removed_files;
  Json kept = Json::array();
  long long dropped = 0;
  for (Json& node : corpus["nodes"]) {
    if (!out_of_scope(node)) {
      kept.push_back(std::move(node));
      continue;
    }
    ++dropped;
    // Ids are kept in dumped form, so the text "1" (with its quotes) and the number 1 stay
    // distinct.
    if (const auto it = node.find("id"); it != node.end() && !it->is_null() && !it->is_structured())
      removed_ids.insert(it->dump());
    removed_files.insert(*source_of(node));
  }
  corpus["nodes"] = std::move(kept);
  // Set before the early return, so the field is present, as 0, when nothing was dropped.
  corpus["out_of_scope_dropped"] = dropped;
  if (dropped == 0) return;
  for (const char* bucket : {"edges", "hyperedges"}) {
    Json inside = Json::array();
    for (Json& item : corpus[bucket])
      if (!out_of_scope(item)) inside.push_back(std::move(item));
    corpus[bucket] = std::move(inside);
  }
  // An edge with a source in scope may still name a node removed above, so the removed ids are
  // passed on as well.
  detail::drop_dangling(corpus["edges"], corpus["hyperedges"], removed_ids);
  // one name per distinct file, so two files of one name show twice
  std::vector<std::string> names;
  for (const std::string& file : removed_files) names.push_back(support::path_name(file));
  std::sort(names.begin(), names.end());
  log_line("WARNING: dropped " + std::to_string(dropped) +
      " out-of-scope node(s) attributed to file(s) not dispatched for extraction: " + names_list(names) +
      ". The model mis-attributed them to another corpus file; they were excluded from the graph (#1895).");
}

// Lists the dispatched files that no node names. The comparison uses real paths, so two spellings
// of one file are covered together, and the report keeps the spelling that was dispatched. Only
// nodes count: a file named by edges alone is still uncovered.
void coverage(Json& corpus, const std::string& root, const std::map<std::string, std::string>& dispatched) {
  std::set<std::string> covered;
  for (const Json& node : corpus["nodes"]) {
    if (const std::string* source = source_of(node))
      covered.insert(support::resolve_path(support::is_posix_absolute(*source) ? *source
                                                                                : support::path_join(root, *source)));
  }
  std::vector<std::string> uncovered, names;
  for (const auto& [text, real] : dispatched) {
    if (covered.count(real) == 0) uncovered.push_back(text);
  }
  // sorted as paths: component by component, so "a/b" before "a-c"
  std::sort(uncovered.begin(), uncovered.end(), [](const std::string& x, const std::string& y) {
    return support::path_parts(x) < support::path_parts(y);
  });
  corpus["uncovered_files"] = uncovered;
  if (uncovered.empty()) return;
  for (const std::string& f : uncovered) names.push_back(support::path_name(f));
  log_line("WARNING: " + std::to_string(uncovered.size()) + "/" + std::to_string(dispatched.size()) +
      " dispatched file(s) produced no nodes and are absent from the graph: " + names_list(names) +
      ". The model returned a response but omitted them; a re-run will retry them.");
}

// What one chunk's run hands back: a non-null `error` means failure and `result` is then not read;
// `index` ties it to its chunk.
struct Outcome {
  std::size_t index = 0;
  Json result;
  std::exception_ptr error;
};

}  // namespace

Json extract_corpus_parallel(const std::vector<std::string>& files, const CorpusOptions& options) {
  const int depth = options.max_retry_depth ? *options.max_retry_depth
                                            : static_cast<int>(detail::resolve_max_retry_depth());
  const std::string root = options.root ? *options.root : support::current_dir();
  const std::vector<Unit> units = expand_oversized_files(files, FILE_CHAR_CAP);
  // Without a token budget, units are grouped by number alone. A budget or chunk size that is not
  // positive throws here, before any request is made.
  const std::vector<Chunk> chunks = options.token_budget ? pack_chunks_by_tokens(units, *options.token_budget)
                                                         : split_fixed_size(units, options.chunk_size);
  Json corpus{{"nodes", Json::array()}, {"edges", Json::array()}, {"hyperedges", Json::array()},
              {"input_tokens", 0},      {"output_tokens", 0},     {"failed_chunks", 0}};

  int concurrency = options.max_concurrency;
  // These two back ends run one chunk at a time unless their variable is "1" after trimming;
  // "true" does not count.
  if ((options.backend == "ollama" && support::strip(env_text("KELVORA_OLLAMA_PARALLEL")) != "1") ||
      (options.backend == "claude-cli" && support::strip(env_text("KELVORA_CLAUDE_CLI_PARALLEL")) != "1"))
    concurrency = 1;
  // There is at least one worker and otherwise no more than there are chunks: a concurrency of 8
  // with 3 chunks gives 3. Raising it to 1 before the cast keeps a negative value from becoming a
  // huge unsigned one.
  const std::size_t workers =
      std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(std::max(concurrency, 1)), chunks.size()));

  // One context serves all chunks and is captured by reference. A `request` or `sleep` given by
  // the caller may therefore be used by several workers at once.
  RetryContext context;
  context.model = options.model;
  context.max_depth = depth;
  context.sleep = options.sleep;
  context.request = options.request ? options.request : [&options](const Chunk& chunk) {
    return extract_files_direct(chunk, options.backend, options.api_key, options.model, options.root,
                                options.deep_mode);
  };
  // Runs for one chunk on the pool. Whatever is thrown is stored in the outcome, so the calling
  // thread can report it and the other chunks continue. The elapsed time includes retries and is
  // rounded to hundredths: 1.2345 becomes 1.23.
  const auto run = [&](std::size_t index) {
    Outcome out;
    out.index = index;
    const auto started = std::chrono::steady_clock::now();
    try {
      out.result = extract_with_adaptive_retry(chunks[index], context);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      out.result["elapsed_seconds"] = std::round(seconds * 100.0) / 100.0;
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  };

  // Any non-empty value turns checkpoints off, "0" included.
  const bool checkpoints = env_text("KELVORA_NO_INCREMENTAL_CACHE").empty();
  const auto checkpoint = [&](const Outcome& done) {
    if (!checkpoints) return;
    // A standard exception while saving is only logged: the chunk keeps its result and still
    // counts as done.
    try {
      // The request labels a file by its absolute path, links unresolved, and the
      // model names it so; the real form serves a model that names the target.
      std::vector<std::string> allowed;
      for (const Unit& unit : chunks[done.index]) {
        allowed.push_back(support::absolute_path(unit_path(unit)));
        allowed.push_back(dispatched_form(unit_path(unit)));
      }
      const std::vector<std::string> partial = checkpoint_partial_files(done.result);
      SemanticCacheOptions cache{options.root, options.deep_mode ? std::optional<std::string>("deep") : std::nullopt,
                                 detail::extraction_system(options.deep_mode), std::nullopt, options.cache_root};
      save_semantic_cache(done.result.value("nodes", Json::array()), done.result.value("edges", Json::array()),
                          done.result.value("hyperedges", Json::array()), cache, true, allowed,
                          partial.empty() ? std::nullopt : std::optional<std::vector<std::string>>(partial));
    } catch (const std::exception& e) {
      log_line(std::string("incremental cache checkpoint failed: ") + e.what());
    }
  };
  std::map<std::size_t, Json> kept;
  long long failed = 0;
  // the calling thread alone reports, checkpoints and calls back
  const auto finish = [&](Outcome& done) {
    if (done.error) {
      // Rethrowing is the way to reach the message inside an exception_ptr; the second handler
      // covers thrown values that are not standard exceptions.
      try {
        std::rethrow_exception(done.error);
      } catch (const std::exception& e) {
        log_line("chunk " + std::to_string(done.index + 1) + "/" + std::to_string(chunks.size()) + " failed: " + e.what());
      } catch (...) {
        log_line("chunk " + std::to_string(done.index + 1) + "/" + std::to_string(chunks.size()) + " failed");
      }
      ++failed;
      return;
    }
    // The checkpoint comes before the callback, so the save has been attempted even if the
    // callback throws. Both read the result, so the move into `kept` must come last.
    checkpoint(done);
    if (options.on_chunk_done) options.on_chunk_done(done.index, chunks.size(), done.result);
    kept[done.index] = std::move(done.result);
  };

  detail::run_on_pool(chunks.size(), workers, run, finish);
  // The map iterates by index, so chunks merge in their original order.
  for (const auto& [index, result] : kept) merge_into(corpus, result);
  corpus["failed_chunks"] = failed;
  if (failed > 0)
    log_line("WARNING: " + std::to_string(failed) + "/" + std::to_string(chunks.size()) +
        " semantic chunk(s) failed — see errors above. Partial results returned.");

  std::set<std::string> dispatched_real;
  std::map<std::string, std::string> dispatched;  // text -> real path, sorted by path
  for (const Chunk& chunk : chunks)
    for (const Unit& unit : chunk) {
      // Slices of one file share its path and collapse into one entry, so a file cut into three
      // counts once in the coverage report. Chunks that failed are included.
      dispatched.emplace(unit_path(unit), dispatched_form(unit_path(unit)));
      dispatched_real.insert(dispatched_form(unit_path(unit)));
    }
  // Both steps read the merged nodes, so they must follow the merge.
  scope_filter(corpus, root, dispatched_real);
  coverage(corpus, root, dispatched);
  return corpus;
}

}  // namespace kelvora::semantic
