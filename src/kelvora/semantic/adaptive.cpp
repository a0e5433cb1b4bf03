/*
 * Runs one chunk through the model and recovers from failed or cut-off replies, joining what the
 * pieces return into one result. extract_with_adaptive_retry calls itself on halves, one depth
 * deeper each time, and merge adds up items and token counts on the way back. Incomplete work
 * travels with the data: mark_partial flags items and records file paths, merges carry both
 * upward, and partial_source_files reads them back. strip_partial_markers removes the item flags,
 * so the files they name must be read before it runs.
 */
#include "kelvora/semantic/adaptive.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include "kelvora/semantic/errors.hpp"
#include "kelvora/semantic/semantic_cache.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

void log_line(const std::string& text) { support::err_line("[kelvora] " + text); }

namespace {

// Matched as substrings of a lower-cased message, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 11> CONTEXT_EXCEEDED_MARKERS{
    "context size",    "context length",     "context_length",     "context window",
    "n_keep",          "exceeds the available", "n_ctx",           "maximum context",
    "too many tokens", "prompt is too long", "context_length_exceeded"};
// Two pauses allow up to three requests for one chunk: the first, one after 2 s and one after 8 s
// more.
constexpr std::array<double, 2> HOLLOW_BACKOFF_S{2.0, 8.0};

std::string seconds_text(double s) { return std::to_string(static_cast<long long>(s)); }

// The three arrays and both counts are present from the start, so merge can append to them
// directly; a null model means the caller named none.
Json empty_result(const std::optional<std::string>& model) {
  return Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"hyperedges", Json::array()},
              {"input_tokens", 0},      {"output_tokens", 0},     {"model", model ? Json(*model) : Json(nullptr)},
              {"finish_reason", "stop"}};
}

std::vector<std::string> string_list(const Json& result, const char* key) {
  std::vector<std::string> out;
  if (!result.is_object()) return out;
  const auto it = result.find(key);
  if (it == result.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A count that is missing or not an integer adds 0 instead of failing the merge.
long long tokens(const Json& result, const char* key) {
  const auto it = result.find(key);
  return it != result.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// The left half's items come before the right half's in each bucket. The finish reason is "stop"
// whatever the halves reported, so a truncated half is known afterwards only by its partial marks.
Json merge(const Json& left, const Json& right, const std::optional<std::string>& model) {
  Json out = empty_result(model);
  for (const char* bucket : RESULT_BUCKETS) {
    for (const Json* side : {&left, &right}) {
      if (const auto it = side->find(bucket); it != side->end() && it->is_array())
        for (const Json& item : *it) out[bucket].push_back(item);
    }
  }
  out["input_tokens"] = tokens(left, "input_tokens") + tokens(right, "input_tokens");
  out["output_tokens"] = tokens(left, "output_tokens") + tokens(right, "output_tokens");
  out["_partial_files"] = merged_partial_files({left, right});
  return out;
}

std::string finish_reason(const Json& result) {
  const auto it = result.find("finish_reason");
  return it != result.end() && it->is_string() ? it->get<std::string>() : "";
}

Json with_model(Json result, const Json& model) {
  result["model"] = model;
  return result;
}

}  // namespace

bool looks_like_context_exceeded(const std::exception& error) {
  const std::string text = support::ascii_lower(error.what());
  return std::any_of(CONTEXT_EXCEEDED_MARKERS.begin(), CONTEXT_EXCEEDED_MARKERS.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

bool looks_like_timeout(const std::exception& error) { return dynamic_cast<const NamedTimeoutError*>(&error) != nullptr; }

std::vector<std::string> chunk_partial_files(const Chunk& chunk) {
  std::set<std::string> files;
  for (const Unit& unit : chunk) files.insert(unit_path(unit));
  return {files.begin(), files.end()};
}

std::vector<std::string> merged_partial_files(const std::vector<Json>& results) {
  std::set<std::string> files;
  for (const Json& result : results)
    for (std::string& f : string_list(result, "_partial_files")) files.insert(std::move(f));
  return {files.begin(), files.end()};
}

// Marks the items and the file list. The list is needed when a reply has no items at all, as its
// files would otherwise leave no trace.
void mark_partial(Json& result, const Chunk& chunk) {
  for (const char* bucket : RESULT_BUCKETS) {
    if (const auto it = result.find(bucket); it != result.end() && it->is_array())
      for (Json& item : *it)
        if (item.is_object()) item["_partial"] = true;
  }
  std::set<std::string> files;
  for (std::string& f : string_list(result, "_partial_files")) files.insert(std::move(f));
  for (std::string& f : chunk_partial_files(chunk)) files.insert(std::move(f));
  result["_partial_files"] = std::vector<std::string>(files.begin(), files.end());
}

// Joins both kinds of mark: the file list and the source_file of each flagged item. A flag that is
// not boolean true, or an item without a text source_file, adds nothing.
std::vector<std::string> partial_source_files(const Json& result) {
  std::set<std::string> files;
  for (std::string& f : string_list(result, "_partial_files")) files.insert(std::move(f));
  for (const char* bucket : RESULT_BUCKETS) {
    const auto it = result.find(bucket);
    if (it == result.end() || !it->is_array()) continue;
    for (const Json& item : *it) {
      if (!item.is_object()) continue;
      const auto mark = item.find("_partial");
      const auto source = item.find("source_file");
      if (mark != item.end() && mark->is_boolean() && mark->get<bool>() && source != item.end() && source->is_string())
        files.insert(source->get<std::string>());
    }
  }
  return {files.begin(), files.end()};
}

// Leaves _partial_files in place; only the item flags go.
void strip_partial_markers(Json& result) {
  for (const char* bucket : RESULT_BUCKETS) {
    if (const auto it = result.find(bucket); it != result.end() && it->is_array())
      for (Json& item : *it)
        if (item.is_object()) item.erase("_partial");
  }
}

// Depth counts splits from 0. With max_depth 3, a chunk of 8 that keeps failing goes to 4, 2 and
// then 1 at depth 3, where it is split no more.
Json extract_with_adaptive_retry(const Chunk& chunk, const RetryContext& context, int depth) {
  const std::size_t n = chunk.size();
  const int max_depth = context.max_depth;
  // The two calls are function arguments, so C++ leaves open which half is requested first; the
  // merged order is left then right either way.
  const auto halves = [&](const Chunk& left, const Chunk& right) {
    return merge(extract_with_adaptive_retry(left, context, depth + 1),
                 extract_with_adaptive_retry(right, context, depth + 1), context.model);
  };
  // a lone slice split in two, when it can be
  const auto bisected = [&]() -> std::optional<std::pair<FileSlice, FileSlice>> {
    const auto* slice = n == 1 ? std::get_if<FileSlice>(&chunk[0]) : nullptr;
    if (slice == nullptr || depth >= max_depth) return std::nullopt;
    return bisect_slice(*slice);
  };
  const std::string first_file = n > 0 ? unit_path(chunk[0]) : std::string();
  // For an odd count the right half gets the extra unit: 5 gives 2 and 3. With n of 2 or more
  // neither half is empty, so the recursion shrinks.
  const Chunk left(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n / 2));
  const Chunk right(chunk.begin() + static_cast<std::ptrdiff_t>(n / 2), chunk.end());

  Json result;
  int attempts = 0;
  try {
    result = context.request(chunk);
    attempts = 1;
    // A max_depth of 0 switches off these repeats as well as splitting. The repeats stay inside
    // the try, so a time-out or overflow on a second attempt is handled like one on the first.
    for (std::size_t retry = 0; max_depth > 0 && retry < HOLLOW_BACKOFF_S.size() && finish_reason(result) == "hollow";
         ++retry) {
      const double delay = HOLLOW_BACKOFF_S[retry];
      log_line("retrying the same chunk of " + std::to_string(n) + " in " + seconds_text(delay) +
          "s after a hollow response");
      if (context.sleep) {
        context.sleep(delay);
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      }
      result = context.request(chunk);
      ++attempts;
    }
  } catch (const std::exception& error) {
    const bool timeout = looks_like_timeout(error);
    // Other errors leave at once, with no split; inside a half they also discard what the other
    // half returned.
    if (!timeout && !looks_like_context_exceeded(error)) throw;
    const std::string reason = timeout ? "timed out" : "exceeded context";
    if (n == 1) {
      if (const auto parts = bisected()) {
        log_line("slice of " + first_file + " " + reason + " at depth " + std::to_string(depth) +
            "; splitting the slice and retrying");
        return halves({parts->first}, {parts->second});
      }
      log_line("single-file chunk " + first_file + " " + (timeout ? "timed out" : "exceeds model context") +
          " and cannot be split further: " + error.what());
      return empty_result(context.model);
    }
    if (depth >= max_depth) {
      log_line("chunk of " + std::to_string(n) + " " + (timeout ? "still times out" : "still overflows context") +
          " at recursion depth " + std::to_string(depth) + " (max " + std::to_string(max_depth) + ") — dropping");
      return empty_result(context.model);
    }
    log_line("chunk of " + std::to_string(n) + " " + reason + " at depth " + std::to_string(depth) + " (" +
        std::string(error_type_name(error)) + "); splitting in half and retrying");
    return halves(left, right);
  }
  if (finish_reason(result) == "hollow") {
    log_line("chunk of " + std::to_string(n) + " still hollow after " + std::to_string(attempts) +
        " attempt(s) — giving up on this chunk. Its files are marked for re-extraction on the next run. A hollow "
        "response usually means a rate limit, a transport hiccup, a refusal, or a model that answered in prose "
        "rather than JSON.");
    mark_partial(result, chunk);
    // With "stop" in place a caller does not see the hollow reason; the partial marks are what
    // remains to tell.
    result["finish_reason"] = "stop";
    return result;
  }
  // A reason other than "length" counts as a finished reply, an absent one included, since
  // finish_reason then gives an empty string.
  if (finish_reason(result) != "length") return result;
  if (n == 1) {
    if (const auto parts = bisected()) {
      log_line("slice of " + first_file + " truncated at depth " + std::to_string(depth) +
          "; splitting the slice and retrying");
      return halves({parts->first}, {parts->second});
    }
    log_line("single-file chunk " + first_file +
        " truncated at max_completion_tokens — partial result kept (not cached as complete)");
    mark_partial(result, chunk);
    return result;
  }
  if (depth >= max_depth) {
    log_line("chunk of " + std::to_string(n) + " still truncated at recursion depth " + std::to_string(depth) + " (max " +
        std::to_string(max_depth) + ") — partial result kept (not cached as complete)");
    mark_partial(result, chunk);
    return result;
  }
  log_line("chunk of " + std::to_string(n) + " truncated at depth " + std::to_string(depth) + ", splitting into halves of " +
      std::to_string(n / 2) + " and " + std::to_string(n - n / 2));
  // The truncated reply's items and token counts are dropped, and only its model name is kept, in
  // place of the caller's name that merge put in.
  return with_model(halves(left, right), result.contains("model") ? result["model"] : Json(nullptr));
}

}  // namespace kelvora::semantic
