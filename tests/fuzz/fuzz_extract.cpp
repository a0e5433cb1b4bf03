// The whole extraction run over one file, once per language family: the input
// becomes a file with the family's suffix in an empty workspace, and `extract`
// must return a record for it whatever the bytes are.
//
// A new extractor joins with one row in FAMILIES and a seed folder of a few
// small files under tests/fuzz/seeds/. KELVORA_FUZZ_FAMILY=<name> limits a run
// to one row; `fuzz_extract -seed_dirs` prints the seed folders for the runner.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kelvora/extraction/extract.hpp"

namespace {

struct Family {
  const char* name;
  const char* suffix;
  const char* seeds;  // folder under tests/fuzz/seeds
};

constexpr Family FAMILIES[] = {
    {"python", ".py", "python"},     {"java", ".java", "java"},     {"c", ".c", "c"},
    {"ruby", ".rb", "ruby"},         {"csharp", ".cs", "csharp"},   {"kotlin", ".kt", "kotlin"},
    {"scala", ".scala", "scala"},    {"php", ".php", "php"},        {"lua", ".lua", "lua"},
    {"swift", ".swift", "swift"},    {"go", ".go", "go"},           {"rust", ".rs", "rust"},
    {"zig", ".zig", "zig"},          {"elixir", ".ex", "elixir"},   {"julia", ".jl", "julia"},
    {"objc", ".m", "objc"},          {"ocaml", ".ml", "ocaml"},     {"bash", ".sh", "bash"},
    {"powershell", ".ps1", "powershell"}, {"sql", ".sql", "sql"},   {"terraform", ".tf", "terraform"},
    {"json", ".json", "json"},       {"apex", ".cls", "apex"},      {"blade", ".blade.php", "blade"},
};

std::vector<const Family*> chosen;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* only = std::getenv("KELVORA_FUZZ_FAMILY");
  for (const Family& f : FAMILIES)
    if (!only || !*only || std::string_view(only) == f.name) chosen.push_back(&f);
  if (chosen.empty()) {
    std::fprintf(stderr, "KELVORA_FUZZ_FAMILY=%s names no family\n", only);
    std::exit(2);
  }
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp((*argv)[i], "-seed_dirs") == 0) {
      for (const Family* f : chosen) std::printf("%s/tests/fuzz/seeds/%s\n", KELVORA_SOURCE_DIR, f->seeds);
      std::exit(0);
    }
  }
  kelvora::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string ws = kelvora::fuzz::scratch_dir() + "/ws";
  kelvora::extraction::ExtractOptions options;
  options.parallel = false;
  for (const Family* f : chosen) {
    const std::string path = ws + "/src/input" + f->suffix;
    kelvora::fuzz::write_input(path, data, size);
    const kelvora::Json record = kelvora::extraction::extract({path}, ws, options);
    if (!record.contains("nodes")) std::abort();
    fs::remove_all(ws);  // the per-file cache included, so nothing piles up
  }
  return 0;
}
