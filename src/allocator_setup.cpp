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
#include <mimalloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Before any other constructor of the program's own.
__attribute__((constructor(101))) void take_large_pages() {
  if (std::getenv("MIMALLOC_LARGE_OS_PAGES") != nullptr || !large_pages_on_request()) return;
  mi_option_enable(mi_option_large_os_pages);
  void* probe = mi_malloc(64);
  if (probe == nullptr) return;
  advise_mapping_of(probe);
  mi_free(probe);
}

}  // namespace
