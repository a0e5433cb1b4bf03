// Whole builds against the floor: time `build` on a tree, then time parsing the
// same code files alone with the same grammars, in one run, and print the ratio.
//
//   kelvora_corpus <workspace> [repeats]
#include <tree_sitter/api.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"
#include "sidecar/cli.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Grammar of each suffix that the build extracts through a syntax tree.
const std::map<std::string, std::string> GRAMMAR_BY_SUFFIX = {
    {".py", "python"}, {".java", "java"}, {".c", "c"},      {".h", "c"},         {".rb", "ruby"},
    {".cs", "c_sharp"}, {".kt", "kotlin"}, {".scala", "scala"}, {".php", "php"}, {".lua", "lua"},
    {".swift", "swift"}, {".go", "go"}, {".rs", "rust"}, {".zig", "zig"}, {".ex", "elixir"},
    {".exs", "elixir"}, {".jl", "julia"}, {".m", "objc"}, {".mm", "objc"}, {".ml", "ocaml"},
    {".mli", "ocaml_interface"}, {".sh", "bash"}, {".bash", "bash"}, {".ps1", "powershell"},
    {".psm1", "powershell"}, {".psd1", "powershell"}, {".sql", "sql"}, {".tf", "hcl"}, {".tfvars", "hcl"},
    {".hcl", "hcl"},
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvora_corpus <workspace> [repeats]\n");
    return 1;
  }
  const std::string ws = kelvora::support::resolve_path(argv[1]);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  kelvora::support::set_line_sink([](kelvora::support::Channel, std::string_view) {});

  std::vector<std::string> files;
  const kelvora::Json detection = kelvora::foundation::detect(ws);
  for (const auto& f : detection["files"]["code"]) {
    std::string p = f.get<std::string>();
    if (GRAMMAR_BY_SUFFIX.count(kelvora::support::path_suffix(p))) files.push_back(p);
  }

  const auto tmp = std::filesystem::temp_directory_path() / "kelvora-corpus-bench";
  double best_cold = 1e300, best_warm = 1e300, best_parse = 1e300;
  size_t bytes = 0;
  for (int r = 0; r < repeats; ++r) {
    std::filesystem::remove_all(tmp);
    const std::string out = (tmp / "graph.json").string();
    auto t0 = Clock::now();
    kelvora::sidecar::main_entry({"build", ws, "--out", out});
    best_cold = std::min(best_cold, seconds_since(t0));
    t0 = Clock::now();
    kelvora::sidecar::main_entry({"build", ws, "--out", out});
    best_warm = std::min(best_warm, seconds_since(t0));

    t0 = Clock::now();
    bytes = 0;
    TSParser* parser = ts_parser_new();
    for (const auto& p : files) {
      std::string src = kelvora::support::read_file_bytes(p);
      bytes += src.size();
      ts_parser_set_language(parser, kelvora::extraction::grammar(GRAMMAR_BY_SUFFIX.at(kelvora::support::path_suffix(p))));
      TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
      ts_tree_delete(tree);
    }
    ts_parser_delete(parser);
    best_parse = std::min(best_parse, seconds_since(t0));
  }
  std::filesystem::remove_all(tmp);
  kelvora::support::reset_line_sink();
  std::printf("files parsed: %zu (%zu bytes)\n", files.size(), bytes);
  std::printf("parse only:   %.3f s\n", best_parse);
  std::printf("build (cold): %.3f s   ratio to parsing %.2f\n", best_cold, best_cold / best_parse);
  std::printf("build (warm): %.3f s   ratio to parsing %.2f\n", best_warm, best_warm / best_parse);
  return 0;
}
