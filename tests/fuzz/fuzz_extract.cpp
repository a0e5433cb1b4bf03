// The whole extraction run over one file, once per language family: the input
// becomes a file with the family's suffix in an empty workspace, and `extract`
// must return a record for it whatever the bytes are.
//
// A new extractor joins with one row in FAMILIES and a seed folder of a few
// small files (under tests/fuzz/seeds/, or the extractor's fixture folder). KELVORA_FUZZ_FAMILY=<name> limits a run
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
  const char* seeds;  // folder under tests/: its own under fuzz/seeds, or an extractor's fixtures
};

constexpr Family FAMILIES[] = {
    {"python", ".py", "fuzz/seeds/python"},
    {"java", ".java", "fuzz/seeds/java"},
    {"c", ".c", "fuzz/seeds/c"},
    {"cpp", ".cpp", "fuzz/seeds/cpp"},
    {"groovy", ".groovy", "fuzz/seeds/groovy"},
    {"ruby", ".rb", "fuzz/seeds/ruby"},
    {"csharp", ".cs", "fuzz/seeds/csharp"},
    {"kotlin", ".kt", "fuzz/seeds/kotlin"},
    {"scala", ".scala", "fuzz/seeds/scala"},
    {"php", ".php", "fuzz/seeds/php"},
    {"lua", ".lua", "fuzz/seeds/lua"},
    {"swift", ".swift", "fuzz/seeds/swift"},
    {"javascript", ".js", "fuzz/seeds/javascript"},
    {"typescript", ".ts", "fuzz/seeds/typescript"},
    {"tsx", ".tsx", "extraction/fixtures/js_family/tsx"},
    {"vue", ".vue", "extraction/fixtures/js_family/vue"},
    {"svelte", ".svelte", "extraction/fixtures/js_family/svelte"},
    {"astro", ".astro", "extraction/fixtures/js_family/astro"},
    {"go", ".go", "extraction/fixtures/go"},
    {"rust", ".rs", "extraction/fixtures/rust"},
    {"zig", ".zig", "extraction/fixtures/zig"},
    {"elixir", ".ex", "extraction/fixtures/elixir"},
    {"julia", ".jl", "extraction/fixtures/julia"},
    {"objc", ".m", "extraction/fixtures/objc"},
    {"ocaml", ".ml", "extraction/fixtures/ocaml"},
    {"bash", ".sh", "fuzz/seeds/bash"},
    {"powershell", ".ps1", "fuzz/seeds/powershell"},
    {"sql", ".sql", "fuzz/seeds/sql"},
    {"terraform", ".tf", "fuzz/seeds/terraform"},
    {"commonlisp", ".lisp", "extraction/fixtures/commonlisp"},
    {"verilog", ".sv", "extraction/fixtures/verilog"},
    {"json", ".json", "fuzz/seeds/json"},
    {"apex", ".cls", "fuzz/seeds/apex"},
    {"blade", ".blade.php", "fuzz/seeds/blade"},
    {"markdown", ".md", "fuzz/seeds/markdown"},
    {"dart", ".dart", "fuzz/seeds/dart"},
    {"robot", ".robot", "fuzz/seeds/robot"},
    {"pascal", ".pas", "fuzz/seeds/pascal"},
    {"lazarus_form", ".lfm", "fuzz/seeds/lazarus_form"},
    {"lazarus_package", ".lpk", "fuzz/seeds/lazarus_package"},
    {"sln", ".sln", "fuzz/seeds/sln"},
    {"slnx", ".slnx", "fuzz/seeds/slnx"},
    {"csproj", ".csproj", "fuzz/seeds/csproj"},
    {"xaml", ".xaml", "fuzz/seeds/xaml"},
    {"razor", ".razor", "fuzz/seeds/razor"},
    {"dmm", ".dmm", "fuzz/seeds/dmm"},
    {"dmf", ".dmf", "fuzz/seeds/dmf"},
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
      for (const Family* f : chosen) std::printf("%s/tests/%s\n", KELVORA_SOURCE_DIR, f->seeds);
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
