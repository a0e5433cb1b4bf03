#include "kelvora/extraction/parse.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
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

bool over_budget(TSParseState* state) {
  auto* progress = static_cast<Progress*>(state->payload);
  if (++progress->callbacks > progress->allowed) return true;
  progress->out_of_time = Clock::now() >= progress->deadline;
  return progress->out_of_time;
}

struct Text {
  std::string_view bytes;
};

const char* read_text(void* payload, uint32_t offset, TSPoint, uint32_t* length) {
  const std::string_view bytes = static_cast<Text*>(payload)->bytes;
  if (offset >= bytes.size()) {
    *length = 0;
    return "";
  }
  *length = static_cast<uint32_t>(bytes.size() - offset);
  return bytes.data() + offset;
}

SyntaxArenaHooks arena_hooks{};

// Which thread this is: a heap is only ever opened and released by its own.
std::uint64_t this_thread() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

namespace detail {

// One parser's heap, shared by the parser and the trees it made.
struct SyntaxArena {
  void* heap;
  std::uint64_t thread;
  TSParser* parser;        // while it lives
  SyntaxArena* next;       // the thread's next parser with a heap
  std::size_t shares = 1;  // the parser's, and one per tree holding its share
  bool let_go = false;     // a tree of it was released from its pointer
};

}  // namespace detail

namespace {

using detail::SyntaxArena;

// The parsers of this thread that have parsed into a heap of their own. A
// plain list: it has no destructor to run while a parser may still be deleted.
thread_local SyntaxArena* thread_arenas = nullptr;

SyntaxArena* arena_of(TSParser* parser) {
  for (SyntaxArena* a = thread_arenas; a; a = a->next)
    if (a->parser == parser) return a;
  void* heap = arena_hooks.open();
  if (heap == nullptr) return nullptr;
  auto* a = new SyntaxArena{heap, this_thread(), parser, thread_arenas};
  thread_arenas = a;
  return a;
}

void drop_share(SyntaxArena* a) noexcept {
  if (--a->shares != 0) return;
  // Another thread cannot touch the heap: it is left to its own thread's end.
  if (a->thread != this_thread()) return;
  arena_hooks.close(a->heap);
  delete a;
}

// Restores the thread's syntax heap however the parse ends.
struct ParseInArena {
  void* previous;
  explicit ParseInArena(SyntaxArena* a) : previous(a ? arena_hooks.enter(a->heap) : nullptr), active(a != nullptr) {}
  ~ParseInArena() {
    if (active) arena_hooks.leave(previous);
  }
  bool active;
};

}  // namespace

void register_syntax_arena(SyntaxArenaHooks hooks) noexcept { arena_hooks = hooks; }

namespace detail {

void parser_gone(TSParser* parser) noexcept {
  for (SyntaxArena** at = &thread_arenas; *at; at = &(*at)->next)
    if ((*at)->parser == parser) {
      SyntaxArena* a = *at;
      *at = a->next;
      a->parser = nullptr;
      drop_share(a);
      return;
    }
}

void tree_gone(TSTree* tree, SyntaxArena* arena) noexcept {
  if (arena == nullptr) {
    ts_tree_delete(tree);
    return;
  }
  // Its parser is gone and no other tree holds on: all that its parses left
  // is this tree's, so the heap goes with it at once.
  if (arena->shares == 1 && !arena->let_go && arena->thread == this_thread()) {
    arena_hooks.destroy(arena->heap);
    delete arena;
    return;
  }
  ts_tree_delete(tree);
  drop_share(arena);
}

void tree_let_go(SyntaxArena* arena) noexcept {
  arena->let_go = true;
  drop_share(arena);
}

}  // namespace detail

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
  progress.allowed = budget / STEPS_PER_CALLBACK;
  const double ceiling = seconds >= 0 ? seconds : parse_time_ceiling(source.size());
  progress.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ceiling));
  Text text{source};
  const TSInput input{&text, read_text, TSInputEncodingUTF8, nullptr};
  SyntaxArena* arena = arena_hooks.open ? arena_of(parser) : nullptr;
  TSTree* parsed;
  {
    const ParseInArena in_arena(arena);
    parsed = ts_parser_parse_with_options(parser, nullptr, input, TSParseOptions{&progress, over_budget});
  }
  if (parsed && arena) ++arena->shares;
  TreePtr tree(parsed, TreeDeleter(parsed, parsed ? arena : nullptr));
  if (!tree && progress.out_of_time) {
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
