/*
 * Runs tree-sitter over text held in memory and stops it once it has worked too long. parse_source
 * derives both limits from the size and hands the runtime two callbacks, one serving the bytes and
 * one counting progress. Their state lives on its stack, so it lasts just for that call, and is
 * read afterwards to tell a stopped parse from a refused one.
 */
#include "kelvora/extraction/parse.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace kelvora::extraction {

namespace {

// The runtime calls the progress callback once per this many parser steps.
constexpr std::uint64_t STEPS_PER_CALLBACK = 100;

using Clock = std::chrono::steady_clock;

struct Progress {
  std::uint64_t callbacks = 0;
  std::uint64_t allowed = 0;
  Clock::time_point deadline;
  bool out_of_time = false;
};

// True cancels the parse. The count is tested before the clock, so out_of_time is still false when
// the steps run out, and parse_source can tell the two apart.
bool over_budget(TSParseState* state) {
  auto* progress = static_cast<Progress*>(state->payload);
  if (++progress->callbacks > progress->allowed) return true;
  progress->out_of_time = Clock::now() >= progress->deadline;
  return progress->out_of_time;
}

struct Text {
  std::string_view bytes;
};

// Serves all the remaining bytes as one chunk; a zero length marks the end of input.
const char* read_text(void* payload, uint32_t offset, TSPoint, uint32_t* length) {
  const std::string_view bytes = static_cast<Text*>(payload)->bytes;
  if (offset >= bytes.size()) {
    *length = 0;
    return "";
  }
  *length = static_cast<uint32_t>(bytes.size() - offset);
  return bytes.data() + offset;
}

}  // namespace

std::uint64_t parse_step_budget(std::size_t bytes) {
  return PARSE_STEPS_BASE + PARSE_STEPS_PER_BYTE * static_cast<std::uint64_t>(bytes);
}

double parse_time_ceiling(std::size_t bytes) {
  return PARSE_SECONDS_BASE + PARSE_SECONDS_PER_MIB * static_cast<double>(bytes) / (1024.0 * 1024.0);
}

TreePtr parse_source(TSParser* parser, std::string_view source, const std::string& path,
                     std::uint64_t step_budget, double seconds) {
  if (source.size() > std::numeric_limits<uint32_t>::max())
    throw ValueError(fmt::format("file too large to parse: {} bytes", source.size()));
  const std::uint64_t budget = step_budget ? step_budget : parse_step_budget(source.size());
  Progress progress;
  // 2,200,000 steps, the default for 1,000 bytes, allow 22,000 callbacks; an override below 100
  // allows none, so the first callback stops the parse.
  progress.allowed = budget / STEPS_PER_CALLBACK;
  const double ceiling = seconds >= 0 ? seconds : parse_time_ceiling(source.size());
  progress.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ceiling));
  Text text{source};
  const TSInput input{&text, read_text, TSInputEncodingUTF8, nullptr};
  TreePtr tree(ts_parser_parse_with_options(parser, nullptr, input, TSParseOptions{&progress, over_budget}));
  if (!tree && progress.out_of_time) {
    // A cancelled parser would otherwise resume this parse on its next call.
    ts_parser_reset(parser);
    throw ParseBudgetExceeded(fmt::format(
        "parsing {} stopped after {:g} seconds for {} bytes: the grammar's parser makes too little progress on this input",
        path, ceiling, source.size()));
  }
  if (!tree && progress.callbacks > progress.allowed) {
    ts_parser_reset(parser);
    throw ParseBudgetExceeded(fmt::format(
        "parsing {} stopped after {} parser steps for {} bytes: the grammar's parser makes no progress on this input",
        path, budget, source.size()));
  }
  return tree;
}

}  // namespace kelvora::extraction
