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
#include <utility>

#include "kelvora/support/errors.hpp"

namespace kelvora::extraction {

// Where a program keeps each parser's parses in a heap of their own
// (allocator_setup.cpp), a tree whose parser is gone is released with that
// heap at once instead of node by node. Without it, trees are freed as usual.
struct SyntaxArenaHooks {
  void* (*open)();                // a new heap of the calling thread
  void* (*enter)(void* heap);     // the parser allocates from `heap`; gives what `leave` restores
  void (*leave)(void* previous);
  void (*destroy)(void* heap);    // frees every block still in it
  void (*close)(void* heap);      // its blocks still allocated live on elsewhere
};
// Once, before any parse: from a constructor of the program's.
void register_syntax_arena(SyntaxArenaHooks hooks) noexcept;

namespace detail {
struct SyntaxArena;
void parser_gone(TSParser* parser) noexcept;
void tree_gone(TSTree* tree, SyntaxArena* arena) noexcept;
void tree_let_go(SyntaxArena* arena) noexcept;
}  // namespace detail

struct ParserDeleter {
  void operator()(TSParser* p) const {
    ts_parser_delete(p);
    detail::parser_gone(p);
  }
};
// Holds its tree's share of its parser's heap, if it has one. A tree released
// from its pointer gives up that share when the pointer goes: whoever deletes
// it frees it node by node, and what it holds then outlives the heap.
class TreeDeleter {
 public:
  TreeDeleter() = default;
  TreeDeleter(TSTree* tree, detail::SyntaxArena* arena) noexcept : tree_(tree), arena_(arena) {}
  TreeDeleter(TreeDeleter&& other) noexcept
      : tree_(std::exchange(other.tree_, nullptr)), arena_(std::exchange(other.arena_, nullptr)) {}
  TreeDeleter& operator=(TreeDeleter&& other) noexcept {
    if (this != &other) {
      let_go();
      tree_ = std::exchange(other.tree_, nullptr);
      arena_ = std::exchange(other.arena_, nullptr);
    }
    return *this;
  }
  ~TreeDeleter() { let_go(); }
  void operator()(TSTree* t) noexcept {
    // A tree put in after the one of the share was released has no share.
    if (t != tree_) {
      ts_tree_delete(t);
      return;
    }
    tree_ = nullptr;
    detail::tree_gone(t, std::exchange(arena_, nullptr));
  }

 private:
  void let_go() noexcept {
    if (arena_) detail::tree_let_go(std::exchange(arena_, nullptr));
    tree_ = nullptr;
  }
  TSTree* tree_ = nullptr;
  detail::SyntaxArena* arena_ = nullptr;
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
