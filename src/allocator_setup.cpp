// Linked into every program that allocates through mimalloc.
//
// A build touches some hundred megabytes once; taken as 2 MiB pages, where the
// system grants them on request, they spare tens of thousands of page faults,
// which on virtual machines cost more than the allocations they serve. The
// allocator reads that choice from its environment when the process starts,
// before any code of ours runs, so the program starts itself once more with it
// set. MIMALLOC_LARGE_OS_PAGES set by the caller decides instead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* LARGE_PAGES = "MIMALLOC_LARGE_OS_PAGES";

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

// Runs before main with the process's own arguments; an exec that fails leaves
// the program running as it is.
__attribute__((constructor)) void restart_with_large_pages(int argc, char** argv, char** /*envp*/) {
  if (argc < 1 || argv == nullptr || std::getenv(LARGE_PAGES) != nullptr) return;
  if (!large_pages_on_request()) return;
  if (::setenv(LARGE_PAGES, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  ::unsetenv(LARGE_PAGES);
}

}  // namespace
