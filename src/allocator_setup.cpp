// Linked into every program that allocates through mimalloc.
//
// A build touches some hundred megabytes once; taken as 2 MiB pages, where the
// system grants them on request, they spare tens of thousands of page faults,
// which on virtual machines cost more than the allocations they serve. The
// allocator reads that choice from its environment when it starts, and has
// already taken its first segment by the time any code of ours runs; so this
// turns the choice on for what it maps from now on and asks the same of the
// mapping it already holds (the pages not yet touched in it then come as large
// ones). MIMALLOC_LARGE_OS_PAGES set by the caller decides instead.
//
// Syntax trees live for one file while the records made from them live for the
// whole run. Allocated side by side, the trees freed between records leave holes
// that the next tree only partly fills, and each file's records lie scattered
// among them; so the parser allocates from a heap of its own, whose pages serve
// tree after tree, and the records take theirs from another
// (kelvora/support/lasting.hpp). The pooled texts, which are never freed, take
// a third: records are freed as passes replace them and as the graph takes them
// in, and a text left among them would keep its page from coming free.
#include <mimalloc.h>
#include <sys/mman.h>
#include <tree_sitter/api.h>

#include "kelvora/support/lasting.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Whether the system gives 2 MiB pages to a range that asks for them, and only then.
bool large_pages_on_request() {
  char mode[128] = {};
  FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (f == nullptr) return false;
  const size_t got = std::fread(mode, 1, sizeof mode - 1, f);
  std::fclose(f);
  mode[got] = '\0';
  return std::strstr(mode, "[madvise]") != nullptr;
}

// Asks for large pages on the mapping that holds `at`; nothing when it is not found.
void advise_mapping_of(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0, high = 0;
    if (std::sscanf(line, "%lx-%lx", &low, &high) == 2 && low <= address && address < high) {
      ::madvise(reinterpret_cast<void*>(low), high - low, MADV_HUGEPAGE);
      break;
    }
    // A line longer than the buffer: skip its rest.
    while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    }
  }
  std::fclose(maps);
}

// The calling thread's heap for one kind of memory; threads never share one.
template <class Kind>
mi_heap_t* thread_heap() {
  thread_local mi_heap_t* const heap = mi_heap_new();
  return heap;
}
struct Syntax;
struct Lasting;
struct Texts;
mi_heap_t* syntax_heap() { return thread_heap<Syntax>(); }

void* enter_lasting() { return mi_heap_set_default(thread_heap<Lasting>()); }
void* enter_texts() { return mi_heap_set_default(thread_heap<Texts>()); }
void leave_lasting(void* previous) { mi_heap_set_default(static_cast<mi_heap_t*>(previous)); }
void* lasting_block(std::size_t bytes) {
  void* p = mi_heap_malloc(thread_heap<Lasting>(), bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// As the parser's own allocators, a failure ends the program.
[[noreturn]] void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", bytes);
  std::abort();
}

void* syntax_malloc(std::size_t size) {
  void* p = mi_heap_malloc(syntax_heap(), size);
  if (p == nullptr && size > 0) out_of_memory(size);
  return p;
}

void* syntax_calloc(std::size_t count, std::size_t size) {
  void* p = mi_heap_calloc(syntax_heap(), count, size);
  if (p == nullptr && count > 0 && size > 0) out_of_memory(count * size);
  return p;
}

void* syntax_realloc(void* p, std::size_t size) {
  void* q = mi_heap_realloc(syntax_heap(), p, size);
  if (q == nullptr && size > 0) out_of_memory(size);
  return q;
}

// Before any other constructor of the program's own.
__attribute__((constructor(101))) void take_large_pages() {
  // Whatever heap a block came from, mi_free returns it there.
  ts_set_allocator(syntax_malloc, syntax_calloc, syntax_realloc, mi_free);
  // Records and their fields, and apart from them their pooled texts: see kelvora/support/lasting.hpp.
  kelvora::support::register_lasting_heap({enter_lasting, leave_lasting, lasting_block, enter_texts});
  if (std::getenv("MIMALLOC_LARGE_OS_PAGES") != nullptr || !large_pages_on_request()) return;
  mi_option_enable(mi_option_large_os_pages);
  void* probe = mi_malloc(64);
  if (probe == nullptr) return;
  advise_mapping_of(probe);
  mi_free(probe);
}

}  // namespace
