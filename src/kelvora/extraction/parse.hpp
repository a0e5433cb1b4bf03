#pragma once
// The one way extraction parses source text with tree-sitter: every parse runs
// under a work budget, so a grammar whose parser stops making progress on some
// input (a GLR stack that grows without end) costs one file, not the run.
//
// Contract for extractors:
//   - Set up a TSParser with the grammar (ts_parser_set_language) and call
//     parse_source instead of any ts_parser_parse* function.
//   - A non-null tree is returned on success. Null means the runtime refused
//     to parse for a reason of its own (no language set, an external scanner
//     that failed to start): turn it into the file's error record.
//   - When the budget runs out, ParseBudgetExceeded is thrown. Let it pass: the
//     driver's safe call turns it into the file's error record (its text names
//     the file) and a warning, and the run goes on with the next file. The
//     parser has been reset and may be reused.
//   - Source longer than 4 GiB cannot be parsed: a ValueError is thrown.
//
// The budget counts parser steps, not time, so the same file always gives the
// same result whatever the machine's load. It is far above what real files need:
// measured on the largest files of this machine (Python, C, C++, JavaScript,
// PHP, Pascal, JSON, SQL, up to 46 MB) a parse takes at most ~3 steps per
// byte; the budget allows PARSE_STEPS_PER_BYTE per byte on top of a base.
//
// A step is not of fixed cost, though: in error recovery one step may try every
// reduction of many stack versions (an 8 MB C header read as C#: minutes within
// its steps). A wall-clock ceiling stands beside the steps, hundreds of times what
// such a parse needs on real files even under a sanitizer, so only input the
// grammar cannot make sense of ever meets it.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelvora/support/errors.hpp"

namespace kelvora::extraction {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Steps a parse may take whatever the size, and per byte of source on top.
inline constexpr std::uint64_t PARSE_STEPS_BASE = 2'000'000;
inline constexpr std::uint64_t PARSE_STEPS_PER_BYTE = 200;

// Seconds a parse may take whatever the size, and per MiB of source on top.
inline constexpr double PARSE_SECONDS_BASE = 20.0;
inline constexpr double PARSE_SECONDS_PER_MIB = 2.0;

// The step budget of a parse of `bytes` bytes.
std::uint64_t parse_step_budget(std::size_t bytes);
// The wall-clock ceiling, in seconds, of a parse of `bytes` bytes.
double parse_time_ceiling(std::size_t bytes);

// A parse that used up its step budget. A timeout kind: the driver reports it
// as "TimeoutError: " followed by the message.
class ParseBudgetExceeded : public TimeoutError {
 public:
  explicit ParseBudgetExceeded(const std::string& message) : TimeoutError(message) {}
};

// Parses `source` with `parser`'s language within the step budget and the time
// ceiling of its size. `path` names the file in the error text. `step_budget` and
// `seconds` override them (tests); 0 and a negative value mean the defaults.
TreePtr parse_source(TSParser* parser, std::string_view source, const std::string& path,
                     std::uint64_t step_budget = 0, double seconds = -1);

}  // namespace kelvora::extraction
