// Whole builds against the floor, all in one run, printed as the five ratios that
// bound `build`:
//   cold build / (reading, parsing and walking the same code files alone)
//   warm build (every file a cache hit) / cold build
//   peak RSS above an empty build, per graph node
//   query, explain, path and summary on the built graph, each in seconds
//   cold build of the tree doubled (two copies side by side) / cold build
//
//   kelvora_corpus <workspace> [repeats]
//
// Every build and reading command runs in a child process (this program run again
// with --child), so its peak RSS and its time are its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/graph/analyze.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"
#include "sidecar/cli.hpp"

// Measures builds by starting this same executable again for each command and taking time and peak
// memory from the finished child, while the parse floor runs in the parent. main builds the empty
// folder, then cold and warm pairs of the workspace, and reads the graph they leave for the node
// count and the labels used by the reading commands. The doubled tree comes last. The outputs live
// in one temporary folder, which has to stay until the last child has finished.
extern char** environ;

namespace {

namespace fs = std::filesystem;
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
    {".js", "javascript"}, {".jsx", "javascript"}, {".mjs", "javascript"}, {".cjs", "javascript"},
    {".ts", "typescript"}, {".mts", "typescript"}, {".cts", "typescript"}, {".tsx", "tsx"},
    {".cpp", "cpp"}, {".cc", "cpp"}, {".cxx", "cpp"}, {".hpp", "cpp"}, {".groovy", "groovy"},
    {".gradle", "groovy"},
    {".lisp", "commonlisp"}, {".cl", "commonlisp"}, {".lsp", "commonlisp"},
    {".asd", "commonlisp"}, {".v", "verilog"}, {".sv", "verilog"}, {".svh", "verilog"},
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct ChildRun {
  double seconds = 0;
  long max_rss_kb = 0;
  // -1 stands for a child that was not started or did not exit normally.
  int status = -1;
};

// Runs this program with --child and the arguments, output thrown away.
ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {"/proc/self/exe", "--child"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers go into the strings of argv_s, so that vector has to be complete first; adding to
  // it later could move the strings and leave argv dangling. posix_spawn reads the array up to its
  // null entry.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  // The clock starts before the spawn, so process start-up counts towards each time taken here,
  // the empty build's included.
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(t0);
  run.max_rss_kb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// Best time and largest peak of `repeats` runs; `before` runs ahead of each one.
template <typename Before>
ChildRun best_of(int repeats, const std::vector<std::string>& args, Before before) {
  ChildRun best;
  best.seconds = 1e300;
  for (int r = 0; r < repeats; ++r) {
    // Runs outside the clock of run_child, so clearing old output is not part of the measured
    // time.
    before();
    const ChildRun run = run_child(args);
    if (run.status != 0) std::fprintf(stderr, "warning: status %d from %s\n", run.status, args[0].c_str());
    // Other load on the machine tends to add time, so the shortest run is nearest the true cost;
    // for memory the largest peak is kept. The two may come from different runs.
    best.seconds = std::min(best.seconds, run.seconds);
    best.max_rss_kb = std::max(best.max_rss_kb, run.max_rss_kb);
    best.status = run.status;
  }
  return best;
}

// Reading, parsing and walking every node of the files, then freeing each tree.
double parse_and_walk(const std::vector<std::string>& files, size_t& bytes, size_t& syntax_nodes) {
  const auto t0 = Clock::now();
  // Reset on each call, so after several repeats the totals still describe one pass over the
  // files.
  bytes = 0;
  syntax_nodes = 0;
  TSParser* parser = ts_parser_new();
  for (const auto& p : files) {
    std::string src = kelvora::support::read_file_bytes(p);
    bytes += src.size();
    // at() throws for a suffix the table lacks; main passes only files whose suffix it has found
    // there. The language is set for each file because the list mixes them.
    ts_parser_set_language(parser,
                           kelvora::extraction::grammar(GRAMMAR_BY_SUFFIX.at(kelvora::support::path_suffix(p))));
    TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
    if (!tree) continue;
    TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
    // Visits the tree in preorder without recursion: count the node, go down if it has a child,
    // otherwise move to the next sibling, climbing until an ancestor has one. For a root with
    // children a and b, where a has a child c, it counts root, a and c, climbs to a, counts b,
    // climbs to the root and stops with 4.
    for (;;) {
      ++syntax_nodes;
      if (ts_tree_cursor_goto_first_child(&cursor)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
        if (!ts_tree_cursor_goto_parent(&cursor)) goto done;
      }
    }
  done:
    ts_tree_cursor_delete(&cursor);
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  return seconds_since(t0);
}

// A copy of the tree made of hard links where the file system allows them.
void link_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Hard links cannot cross file systems, and the temporary folder may lie on another one than the
  // workspace; the error code turns that failure into the plain copy below.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) {
    // A link attempt that failed midway may leave files behind, and the plain copy refuses to
    // overwrite existing ones. That second copy has no error code, so its failure throws.
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
  }
  fs::remove_all(to / "kelvora-out");
}

const char* mark(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--child") {
    // The child is the program: it exits when the command returns.
    kelvora::sidecar::exit_after_command();
    return kelvora::sidecar::main_entry(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvora_corpus <workspace> [repeats]\n");
    return 1;
  }
  const std::string ws = kelvora::support::resolve_path(argv[1]);
  std::error_code ws_error;
  if (!fs::is_directory(ws, ws_error)) {
    std::fprintf(stderr, "kelvora_corpus: %s is not a folder; give the workspace to build\n", ws.c_str());
    return 1;
  }
  // atoi gives 0 for text that is no number, and at least one run is needed to replace the 1e300
  // starting values: "x" and "0" both mean 1 run, no argument means 3.
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  kelvora::support::set_line_sink([](kelvora::support::Channel, std::string_view) {});

  std::vector<std::string> files;
  const kelvora::Json detection = kelvora::foundation::detect(ws);
  for (const auto& f : detection["files"]["code"]) {
    std::string p = f.get<std::string>();
    if (GRAMMAR_BY_SUFFIX.count(kelvora::support::path_suffix(p))) files.push_back(p);
  }

  const fs::path tmp = fs::temp_directory_path() / ("kelvora-corpus-bench-" + std::to_string(getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "empty");
  const std::string out = (tmp / "out" / "graph.json").string();
  const auto fresh = [&] { fs::remove_all(tmp / "out"); };
  const auto keep = [] {};

  const ChildRun empty = best_of(repeats, {"build", (tmp / "empty").string(), "--out", (tmp / "empty-out" / "g.json").string()}, keep);
  ChildRun cold, warm;
  cold.seconds = warm.seconds = 1e300;
  // Cold and warm runs alternate: the second build of a round must find the output of the first,
  // so the folder is cleared only at the start of a round. The last round leaves the graph in
  // place for load_graph and the reading commands.
  for (int r = 0; r < repeats; ++r) {
    fresh();
    const ChildRun c = run_child({"build", ws, "--out", out});
    const ChildRun w = run_child({"build", ws, "--out", out});
    cold.seconds = std::min(cold.seconds, c.seconds);
    cold.max_rss_kb = std::max(cold.max_rss_kb, c.max_rss_kb);
    warm.seconds = std::min(warm.seconds, w.seconds);
    warm.max_rss_kb = std::max(warm.max_rss_kb, w.max_rss_kb);
  }

  double floor_s = 1e300;
  size_t bytes = 0, syntax_nodes = 0;
  for (int r = 0; r < repeats; ++r) floor_s = std::min(floor_s, parse_and_walk(files, bytes, syntax_nodes));

  const kelvora::graph::KnowledgeGraph g = kelvora::sidecar::load_graph(out);
  const size_t nodes = g.number_of_nodes();
  // The two most connected nodes serve as the concepts of the reading commands.
  const kelvora::Json gods = kelvora::graph::god_nodes(g, 2);
  // An empty answer falls back to "main", and a single node serves as both ends of the path.
  const std::string a = gods.size() > 0 ? gods[0].value("label", "") : "main";
  const std::string b = gods.size() > 1 ? gods[1].value("label", "") : a;
  struct Reading {
    const char* name;
    std::vector<std::string> args;
    ChildRun run;
  };
  std::vector<Reading> readings = {
      {"query", {"query", out, "how does " + a + " use " + b}, {}},
      {"explain", {"explain", out, a}, {}},
      {"path", {"path", out, a, b}, {}},
      {"summary", {"summary", out}, {}},
  };
  for (auto& rd : readings) rd.run = best_of(repeats, rd.args, keep);

  fs::create_directories(tmp / "double");
  link_copy(ws, tmp / "double" / "one");
  link_copy(ws, tmp / "double" / "two");
  const std::string dout = (tmp / "dout" / "graph.json").string();
  const ChildRun doubled = best_of(repeats, {"build", (tmp / "double").string(), "--out", dout},
                                   [&] { fs::remove_all(tmp / "dout"); });
  fs::remove_all(tmp);
  kelvora::support::reset_line_sink();

  const long peak_kb = std::max(cold.max_rss_kb, warm.max_rss_kb);
  // KB above the empty build, turned into bytes and spread over the nodes: a peak of 60000 KB
  // against 10000 KB with 50000 nodes gives 50000 * 1024 / 50000 = 1024 bytes. Without nodes it is
  // 0 rather than a division by zero.
  const double rss_per_node = nodes ? double(peak_kb - empty.max_rss_kb) * 1024.0 / double(nodes) : 0.0;
  std::printf("tree:              %s\n", ws.c_str());
  std::printf("code files parsed: %zu (%zu bytes, %zu syntax nodes); graph: %zu nodes\n", files.size(), bytes,
              syntax_nodes, nodes);
  std::printf("parse+walk floor:  %.3f s\n", floor_s);
  std::printf("build (cold):      %.3f s   peak RSS %ld KB\n", cold.seconds, cold.max_rss_kb);
  std::printf("build (warm):      %.3f s   peak RSS %ld KB\n", warm.seconds, warm.max_rss_kb);
  std::printf("build (empty):     %.3f s   peak RSS %ld KB\n", empty.seconds, empty.max_rss_kb);
  std::printf("build (doubled):   %.3f s   peak RSS %ld KB\n", doubled.seconds, doubled.max_rss_kb);
  std::printf("ratios:\n");
  const double r_cold = cold.seconds / floor_s, r_warm = warm.seconds / cold.seconds,
               r_double = doubled.seconds / cold.seconds;
  // The goal is tested on the unrounded ratio, so 1.504 prints as 1.50 and is still marked MISSED.
  std::printf("  cold / floor        %6.2f   (goal <= 1.5)   %s\n", r_cold, mark(r_cold <= 1.5));
  std::printf("  warm / cold         %6.2f   (goal <= 0.2)   %s\n", r_warm, mark(r_warm <= 0.2));
  std::printf("  RSS bytes per node  %6.0f   (goal <= 1024)  %s\n", rss_per_node, mark(rss_per_node <= 1024));
  bool reading_met = true;
  std::string reading_line;
  for (const auto& rd : readings) {
    reading_met = reading_met && rd.run.seconds <= 0.3;
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s %.3f s", rd.name, rd.run.seconds);
    reading_line += buf;
  }
  std::printf("  reading commands   %s   (goal each <= 0.3 s)   %s\n", reading_line.c_str(), mark(reading_met));
  std::printf("  doubled / cold      %6.2f   (goal <= 2.2)   %s\n", r_double, mark(r_double <= 2.2));
  // Missed goals show up in the text only; the exit status stays 0.
  return 0;
}
