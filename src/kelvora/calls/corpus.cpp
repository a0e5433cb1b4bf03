// Adapters for corpus preparation: slicing, token estimates and chunk packing.
#include "kelvora/calls.hpp"
#include "kelvora/semantic/chunking.hpp"
#include "kelvora/semantic/corpus.hpp"
#include "kelvora/semantic/file_slice.hpp"
#include "kelvora/semantic/semantic_cache.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::calls {

namespace {

// The argument must be present, though an empty list gives no units. The shape of each item is
// left to unit_from_json; only the list itself is checked here.
std::vector<semantic::Unit> units_arg(const Json& args, std::string_view name) {
  const Json& list = required_arg(args, name);
  if (!list.is_array()) throw ValueError("argument '" + std::string(name) + "' must be a list");
  std::vector<semantic::Unit> units;
  for (const Json& item : list) units.push_back(semantic::unit_from_json(item));
  return units;
}

// Writes units in the form unit_from_json reads, so the output of one call can serve as the units
// argument of another.
Json units_result(const std::vector<semantic::Unit>& units) {
  Json out = Json::array();
  for (const semantic::Unit& unit : units) out.push_back(semantic::unit_to_json(unit));
  return out;
}

CallResult call_expand_oversized_files(const Json& args) {
  const long long max_chars = int_arg(args, "max_chars", static_cast<long long>(semantic::FILE_CHAR_CAP));
  // Checked while still signed: cast first, -1 would become a huge limit and pass. Zero is refused
  // as well.
  if (max_chars <= 0) throw ValueError("max_chars must be positive, got " + std::to_string(max_chars));
  return units_result(
      semantic::expand_oversized_files(string_list_arg(args, "paths"), static_cast<std::size_t>(max_chars)));
}

// Takes one unit object and not a list; an absent or null unit is an error.
CallResult call_estimate_file_tokens(const Json& args) {
  return Json(semantic::estimate_file_tokens(semantic::unit_from_json(required_arg(args, "unit"))));
}

CallResult call_pack_chunks_by_tokens(const Json& args) {
  // The result is nested: each chunk becomes its own array of units, so two chunks holding three
  // units and one give an outer array of two arrays.
  Json out = Json::array();
  for (const semantic::Chunk& chunk : semantic::pack_chunks_by_tokens(
           units_arg(args, "units"), int_arg(args, "token_budget", semantic::DEFAULT_TOKEN_BUDGET)))
    out.push_back(units_result(chunk));
  return out;
}

CallResult call_check_semantic_cache(const Json& args) {
  // These are filled by position and all have the same type, so a changed member order in
  // SemanticCacheOptions would still compile but send values to the wrong fields.
  semantic::SemanticCacheOptions options{text_or_null_arg(args, "root"), text_or_null_arg(args, "mode"),
                                         text_or_null_arg(args, "prompt"), text_or_null_arg(args, "prompt_file"),
                                         text_or_null_arg(args, "cache_root")};
  semantic::SemanticCacheCheck got = semantic::check_semantic_cache(string_list_arg(args, "files"), options);
  // Callers tell the four parts apart by position alone: nodes, edges, hyperedges, then the files
  // not found in the cache.
  return Json::array({std::move(got.nodes), std::move(got.edges), std::move(got.hyperedges), got.uncached});
}

CallResult call_prune_semantic_cache(const Json& args) {
  const Json* live = arg(args, "live_hashes");
  std::set<std::string> hashes;
  // An absent, null or empty list all reach the pruner as the same empty set, and repeated hashes
  // collapse into one.
  if (live && !live->is_null()) {
    for (const std::string& h : string_list_arg(args, "live_hashes")) hashes.insert(h);
  }
  const Json& root = required_arg(args, "root");
  if (!root.is_string()) throw ValueError("argument 'root' must be a string");
  return Json(semantic::prune_semantic_cache(root.get<std::string>(), hashes));
}

CallResult call_extract_corpus_parallel(const Json& args) {
  semantic::CorpusOptions options;
  // The defaults of CorpusOptions serve as fallbacks here and for chunk_size and max_concurrency,
  // so changing them there changes this call too.
  options.backend = string_arg(args, "backend", options.backend);
  options.api_key = text_or_null_arg(args, "api_key");
  options.model = text_or_null_arg(args, "model");
  options.root = text_or_null_arg(args, "root");
  const long long chunk_size = int_arg(args, "chunk_size", static_cast<long long>(options.chunk_size));
  // As with max_chars, the sign is tested before the cast to an unsigned size.
  if (chunk_size <= 0) throw ValueError("chunk_size must be positive, got " + std::to_string(chunk_size));
  options.chunk_size = static_cast<std::size_t>(chunk_size);
  // an explicit null selects the fixed split (arg() reads a null as absent)
  if (const auto budget = args.find("token_budget"); budget != args.end() && budget->is_null()) {
    options.token_budget = std::nullopt;
  } else {
    // Reached when the key is absent or holds a value: {} takes the default budget and
    // {"token_budget": 500} takes 500.
    options.token_budget = int_arg(args, "token_budget", semantic::DEFAULT_TOKEN_BUDGET);
  }
  options.max_concurrency = static_cast<int>(int_arg(args, "max_concurrency", options.max_concurrency));
  // Left alone unless given, so the default of CorpusOptions applies and the 3 below is never
  // used.
  if (const Json* depth = arg(args, "max_retry_depth"); depth && !depth->is_null())
    options.max_retry_depth = static_cast<int>(int_arg(args, "max_retry_depth", 3));
  options.deep_mode = bool_arg(args, "deep_mode", false);
  options.cache_root = text_or_null_arg(args, "cache_root");
  // files is read last, so a bad option is reported before a missing file list.
  return semantic::extract_corpus_parallel(string_list_arg(args, "files"), options);
}

}  // namespace

std::span<const CallEntry> corpus_calls() {
  // The leading underscores are part of the names that find_call matches. As in the other areas,
  // the table is static because all_calls() keeps pointers into it.
  static const CallEntry table[] = {
      {"_estimate_file_tokens", call_estimate_file_tokens},
      {"_pack_chunks_by_tokens", call_pack_chunks_by_tokens},
      {"check_semantic_cache", call_check_semantic_cache},
      {"expand_oversized_files", call_expand_oversized_files},
      {"extract_corpus_parallel", call_extract_corpus_parallel},
      {"prune_semantic_cache", call_prune_semantic_cache},
  };
  return table;
}

}  // namespace kelvora::calls
