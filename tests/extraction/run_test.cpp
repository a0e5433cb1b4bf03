// Whole extraction runs with stand-in extractors: cache use, progress lines,
// worker processes, failures, the order of the passes and the returned record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/resolver_registry.hpp"
#include "kelvora/foundation/cache.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kx = kelvora::extraction;
namespace kf = kelvora::foundation;
namespace fs = std::filesystem;
using kelvora::Json;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;
using kx::FileRecord;
using kx::make_record;

namespace {

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so an extractor
// built on this sees no lines and does not fail.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in extractor: the file node, then one function node per "def NAME"
// line, each contained in the file. Deterministic, so two runs compare equal.
FileRecord outline_record(const std::string& path) {
  FileRecord r;
  const std::string file_id = kf::make_id({path});
  // Cuts at the last dot of the whole path. Without a dot, rfind gives npos and substr keeps the
  // full text.
  const std::string stem = path.substr(0, path.rfind('.'));
  r.nodes.push_back(make_record({{"id", file_id},
                                 {"label", kelvora::support::path_name(path)},
                                 {"file_type", "code"},
                                 {"source_file", path},
                                 {"source_location", "L1"}}));
  int line = 0;
  // Reads the file at the moment of the call, so a rewritten source gives a new outline as soon as
  // the extractor runs again.
  for (const std::string& text : kelvora::support::splitlines(read_file(path))) {
    ++line;
    // Matches at the start of the line, so indented definitions are passed over.
    if (!kelvora::support::starts_with(text, "def ")) continue;
    const std::string name = text.substr(4);
    const std::string id = kf::make_id({stem, name});
    r.nodes.push_back(make_record({{"id", id},
                                   {"label", name + "()"},
                                   {"file_type", "code"},
                                   {"source_file", path},
                                   {"source_location", "L" + std::to_string(line)}}));
    r.edges.push_back(make_record({{"source", file_id},
                                   {"target", id},
                                   {"relation", "contains"},
                                   {"confidence", "EXTRACTED"},
                                   {"source_file", path},
                                   {"source_location", "L" + std::to_string(line)},
                                   {"weight", 1.0}}));
  }
  r.raw_calls = kx::RecordList{};
  return r;
}

// The working folder for one scope: a run without a cache location caches under it.
class ScopedCwd {
 public:
  // The old folder is saved in the initializer, before the body changes it. If the change throws,
  // the destructor does not run and there is nothing to undo.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Keeps the extraction in the test process, where vectors and counters captured by an extractor
// see its calls. Writes made in a worker process would stay there.
kx::ExtractOptions sequential() {
  kx::ExtractOptions o;
  o.parallel = false;
  return o;
}

// Sets the number of workers to use once a run has enough files for a pool. With 1 the run stays
// in the test process.
kx::ExtractOptions with_workers(int n) {
  kx::ExtractOptions o;
  o.max_workers = n;
  return o;
}

// Sets the root, which decides the ids and stored paths independently of where the cache lies.
kx::ExtractOptions rooted_at(const std::string& root) {
  kx::ExtractOptions o;
  o.root = root;
  return o;
}

// The two channels are kept apart because tests check them separately: progress goes to out and
// most warnings go to err.
struct Lines {
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Each test gets its own tree and its own captured lines. The overrides, the pass hook, the
// registry, the line sink and the cache memories belong to the process, so SetUp and TearDown have
// to put them back.
class ExtractRun : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvora::support::set_line_sink([this](kelvora::support::Channel ch, std::string_view line) {
      (ch == kelvora::support::Channel::Stdout ? lines.out : lines.err).emplace_back(line);
    });
    // Both resets drop what earlier tests left in memory, so cache hits within a test come from
    // its own runs.
    kf::reset_stat_index_for_tests();
    kf::detail::reset_cache_memories_for_tests();
  }
  void TearDown() override {
    // The extractors and hooks of many tests capture local variables by reference. Those are gone
    // once the test body ends, so the functions must be removed before another test starts a run.
    kx::detail::clear_extractor_overrides_for_tests();
    kx::detail::set_guarded_pass_hook_for_tests(nullptr);
    kx::detail::reset_registry_for_tests();
    kf::reset_stat_index_for_tests();
    kelvora::support::reset_line_sink();
  }
  // The key is the name of the extractor function and not a suffix: extract_python serves .py
  // files and extract_js serves .ts files. Using the same name again replaces the earlier
  // function.
  void use(const std::string& name, kx::Extractor fn) { kx::detail::set_extractor_override_for_tests(name, fn); }
  // Each file has one function of its own and one called helper that recurs in all of them, so
  // their ids differ by the file part alone. The outline of f007.py has three nodes: the file,
  // fn007 and helper.
  std::vector<std::string> write_sources(int count, const std::string& prefix = "src/f") {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      char name[32];
      // Three digits with leading zeros keep names in numeric order and allow tests to single out
      // f007.py.
      std::snprintf(name, sizeof name, "%03d", i);
      paths.push_back(tree.write(prefix + name + ".py", "def fn" + std::string(name) + "\ndef helper\n"));
    }
    return paths;
  }
  Json run(const std::vector<std::string>& paths, const std::string& cache, kx::ExtractOptions options = {}) {
    // The temporary tree becomes the root unless the test chose another. Without it, the cache
    // location would anchor the run and change the ids.
    if (!options.root) options.root = tree.root();
    return kx::extract(paths, tree.path(cache), options);
  }
  // Compares the start of a line, since many messages end in text that a test does not want to
  // fix, such as the system's reason for a failed write.
  bool has_line(const std::vector<std::string>& list, const std::string& start) const {
    for (const auto& l : list)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }

  TempTree tree;
  Lines lines;
};

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// ---- the record --------------------------------------------------------------------

TEST_F(ExtractRun, NoInputsGiveAnEmptyRecord) {
  // Comparing the printed text also fixes the order of the keys and shows that every list is
  // present even when it is empty.
  const Json record = kx::extract({}, tree.path("cache"));
  EXPECT_EQ(record.dump(),
            R"({"nodes":[],"edges":[],"input_tokens":0,"output_tokens":0,"failed_sources":[],"extracted_sources":[]})");
  EXPECT_TRUE(lines.out.empty());
  EXPECT_TRUE(lines.err.empty());
}

TEST_F(ExtractRun, FailedAndExtractedSources) {
  // The file name picks the outcome: two kinds of exception, a record without nodes, a record with
  // both nodes and an error, and a normal one.
  use("extract_python", [](const std::string& p) -> FileRecord {
    const std::string name = kelvora::support::path_name(p);
    if (name == "bad.py") throw kelvora::ValueError("boom");
    if (name == "deep.py") throw kx::RecursionLimitExceeded();
    if (name == "empty.py") return FileRecord{};
    FileRecord r = outline_record(p);
    if (name == "partial.py") r.extra["error"] = "half read";
    return r;
  });
  use("extract_json", [](const std::string&) {
    FileRecord r;
    // A record marked as skipped has no nodes on purpose. It is neither a failure nor part of the
    // zero-node warning, unlike the empty record of empty.py.
    r.extra["skipped"] = "data json (non-object root)";
    return r;
  });
  const std::string bad = tree.write("bad.py", "");
  const std::string deep = tree.write("deep.py", "");
  const std::string ok = tree.write("ok.py", "def f\n");
  const std::string partial = tree.write("partial.py", "def g\n");
  const std::string empty = tree.write("empty.py", "");
  const std::string data = tree.write("data.json", "[1]");
  const std::string matlab = tree.write("m.m", "x = 1;\n");
  const std::string perl = tree.write("tool", "#!/usr/bin/perl\n");
  // The input bad.py stands here twice, to tell how the two source lists treat repeats.
  const std::vector<std::string> inputs = {bad, deep, ok, bad, partial, empty, data, matlab, perl};

  const Json record = run(inputs, "cache");
  // Lists the inputs as given, including repeats, failures and files without an extractor.
  EXPECT_EQ(texts(record["extracted_sources"]), inputs);
  // Names each failure once, in the order of its first appearance. An exception, an "error" entry
  // and an unexplained lack of nodes all count.
  EXPECT_EQ(texts(record["failed_sources"]), (std::vector<std::string>{bad, deep, partial, empty}));
  // The partial file still contributes what it read.
  std::set<std::string> labels;
  for (const auto& n : record["nodes"]) labels.insert(n["label"].get<std::string>());
  EXPECT_TRUE(labels.count("g()"));
  EXPECT_TRUE(labels.count("f()"));

  EXPECT_TRUE(has_line(lines.err, "  warning: skipped " + bad + " (ValueError: boom)"));
  EXPECT_TRUE(has_line(lines.err, "  warning: skipped " + deep + " (recursion limit exceeded)"));
  // The count is 1 although bad.py and deep.py gave no nodes either. Those two already have a
  // warning of their own, and data.json is marked as skipped.
  EXPECT_TRUE(has_line(lines.err, "  warning: 1 source file(s) produced zero nodes and are absent from the graph: "
                                  "empty.py."));
  // The ".m" file without a marker is code without an extractor; the perl script has no suffix to name.
  EXPECT_TRUE(has_line(lines.err, "  warning: 1 file(s) are classified as code but kelvora has no AST extractor for "
                                  "their language, so they contributed nothing to the graph: .m (1)."));
}

TEST_F(ExtractRun, EveryItemIsOfTheSyntaxTierWithoutExtractionOnlyFields) {
  use("extract_python", [](const std::string& p) {
    FileRecord r = outline_record(p);
    // This node arrives with a different _origin, so the check below shows that the run overwrites
    // the value and does not just fill it in where it is absent.
    r.nodes.push_back(make_record({{"id", "Base"}, {"label", "Base"}, {"file_type", "code"}, {"source_file", ""},
                                   {"source_location", ""}, {"origin_file", p}, {"_origin", "semantic"}}));
    // The two extra fields, local_alias and target_file, serve the passes that link files and must
    // be gone from the returned record.
    r.edges.push_back(make_record({{"source", r.nodes[0]->at("id").to_json()}, {"target", "Base"},
                                   {"relation", "imports"},
                                   {"confidence", "EXTRACTED"}, {"source_file", p}, {"source_location", "L1"},
                                   {"weight", 1.0}, {"local_alias", "b"}, {"target_file", p}}));
    return r;
  });
  // These items are added by a resolver, after the extraction of the files, so stamping and
  // stripping the per-file records alone would miss them.
  kx::register_language_resolver({"test_appender", {".py"}, [](auto&, kx::RecordList& nodes, kx::RecordList& edges) {
                                    nodes.push_back(make_record({{"id", "added"}, {"label", "added"}}));
                                    edges.push_back(make_record({{"source", "added"}, {"target", "Base"},
                                                                 {"relation", "calls"}, {"local_alias", "x"}}));
                                  }});
  const Json record = run({tree.write("a.py", "def f\n")}, "cache");
  // Without these two checks, empty lists would let the loops below pass with nothing examined.
  ASSERT_FALSE(record["nodes"].empty());
  ASSERT_FALSE(record["edges"].empty());
  for (const char* list : {"nodes", "edges"}) {
    for (const auto& item : record[list]) {
      // A missing key reads as an empty string and fails here as well.
      EXPECT_EQ(item.value("_origin", ""), "ast") << item.dump();
      EXPECT_FALSE(item.contains("origin_file")) << item.dump();
      EXPECT_FALSE(item.contains("local_alias")) << item.dump();
      EXPECT_FALSE(item.contains("target_file")) << item.dump();
    }
  }
  EXPECT_EQ(record["nodes"].back()["id"], "added");
}

// ---- the anchor ------------------------------------------------------------------------

TEST_F(ExtractRun, AnchorChoiceDecidesIdsAndTheActiveRoot) {
  std::vector<std::string> seen_roots;
  use("extract_python", [&](const std::string& p) {
    // Reads the active root while an extractor is running, because the run clears it again at the
    // end.
    seen_roots.push_back(kx::detail::xaml_active_extract_root().value_or("<none>"));
    return outline_record(p);
  });
  const std::string x = tree.write("a/b/x.py", "def f\n");
  const std::string y = tree.write("a/c/y.py", "");
  auto ids = [](const Json& record) {
    std::vector<std::string> out;
    for (const auto& n : record["nodes"]) out.push_back(n["id"].get<std::string>());
    return out;
  };

  // One input, no root and no cache location: the input's folder.
  ScopedCwd cwd(tree.mkdir("work"));
  // Without a cache location the run caches under the working folder, which is why the test first
  // moves into a folder of the temporary tree.
  Json one = kx::extract({x}, std::nullopt, sequential());
  // The ids count from the anchor. With a/b as the anchor, a/b/x.py gives x and its function f
  // gives x_f.
  EXPECT_EQ(ids(one), (std::vector<std::string>{"x", "x_f"}));
  EXPECT_EQ(seen_roots.back(), tree.path("a/b"));

  // Several inputs: their common folder.
  Json two = kx::extract({x, y}, std::nullopt, sequential());
  // The anchor is now a, so the same file gets the ids b_x and b_x_f. The empty y.py gives just
  // its file node, c_y.
  EXPECT_EQ(ids(two), (std::vector<std::string>{"b_x", "b_x_f", "c_y"}));
  EXPECT_EQ(seen_roots.back(), tree.path("a"));

  // A cache location alone anchors the run; with a root the cache location only places the cache.
  kx::extract({x}, tree.path("a"), sequential());
  EXPECT_EQ(seen_roots.back(), tree.path("a"));
  Json rooted = kx::extract({x}, tree.path("elsewhere"), rooted_at(tree.path("a/b")));
  EXPECT_EQ(ids(rooted), (std::vector<std::string>{"x", "x_f"}));
  EXPECT_EQ(seen_roots.back(), tree.path("a/b"));
  // The cache went to the separate location, while the ids and the active root above followed the
  // chosen root.
  EXPECT_TRUE(fs::is_directory(tree.path("elsewhere/kelvora-out/cache/ast")));
  // The active root holds for the length of a run and is unset afterwards, so it cannot reach a
  // later one.
  EXPECT_FALSE(kx::detail::xaml_active_extract_root());
}

// ---- the cache ---------------------------------------------------------------------------

TEST_F(ExtractRun, SecondRunIsServedFromTheCacheExceptWhatIsNeverCached) {
  // Counts extractor calls by file name. With four inputs the run uses no worker process, so every
  // call reaches this map.
  std::map<std::string, int> calls;
  auto counting = [&](const std::string& p) {
    const std::string name = kelvora::support::path_name(p);
    ++calls[name];
    if (name == "empty.py") return FileRecord{};
    FileRecord r = outline_record(p);
    // The presence of the key matters and not its text: an empty error still keeps the record out
    // of the cache.
    if (name == "blank_error.py") r.extra["error"] = "";
    return r;
  };
  use("extract_python", counting);
  use("extract_js", counting);
  const std::vector<std::string> inputs = {tree.write("a.py", "def f\n"), tree.write("b.ts", "def g\n"),
                                           tree.write("empty.py", ""), tree.write("blank_error.py", "def h\n")};
  const Json first = run(inputs, "cache");
  const Json second = run(inputs, "cache");
  // Here a.py comes from its cache entry and the other files are extracted again, yet the printed
  // records must not differ by a byte.
  EXPECT_EQ(first.dump(), second.dump());
  EXPECT_EQ(calls["a.py"], 1);            // served from its entry the second time
  EXPECT_EQ(calls["b.ts"], 2);            // bypass suffix: never cached
  EXPECT_EQ(calls["empty.py"], 2);        // empties are retried
  EXPECT_EQ(calls["blank_error.py"], 2);  // an "error" key, even empty, is never cached

  // A changed file misses its entry.
  tree.write("a.py", "def f\ndef f2\n");
  // Forgets what earlier runs remembered about the files, so that the rewritten a.py is looked at
  // afresh.
  kf::reset_stat_index_for_tests();
  run(inputs, "cache");
  EXPECT_EQ(calls["a.py"], 2);
}

TEST_F(ExtractRun, AFailedCacheWriteKeepsTheRecordAndTheRunGoesOn) {
  use("extract_python", outline_record);
  const std::string a = tree.write("a.py", "def f\n");
  const std::string b = tree.write("b.py", "def g\n");
  // The entry of a.py cannot be written: a folder stands where it goes.
  const std::string location = tree.path("cache");
  // Builds the path of the entry the run will use. The root and the location must be the ones that
  // run() passes on, or the folder would block some other name.
  const std::string entry = kf::cache_dir(location) + "/" + kf::file_hash(a, tree.root(), location) + ".json";
  // The folder inside makes the obstacle non-empty, so a file can neither be opened at that path
  // nor renamed over it.
  fs::create_directories(entry + "/blocker");

  const Json record = run({a, b}, "cache");
  std::set<std::string> labels;
  for (const auto& n : record["nodes"]) labels.insert(n["label"].get<std::string>());
  EXPECT_TRUE(labels.count("f()"));
  EXPECT_TRUE(labels.count("g()"));
  // A failed write costs a warning and the cache entry. The source itself counts as extracted.
  EXPECT_TRUE(record["failed_sources"].empty());
  EXPECT_TRUE(has_line(lines.err, "  warning: could not write the cache entry for " + a + ": "));
  EXPECT_FALSE(has_line(lines.err, "  warning: could not write the cache entry for " + b));
}

TEST_F(ExtractRun, AnUnusableCacheFolderIsNoFailure) {
  use("extract_python", outline_record);
  const std::string a = tree.write("a.py", "def f\n");
  // A regular file takes the name of the output folder, so no cache folder can be created below it
  // and no entry can be stored.
  tree.write("cache/kelvora-out", "a file where the output folder should be");
  const Json record = run({a}, "cache");
  // The file node and the node of f are both there, so the extraction did not depend on the cache.
  EXPECT_EQ(record["nodes"].size(), 2u);
  EXPECT_TRUE(has_line(lines.err, "  warning: could not write the cache entry for " + a + ": "));
}

// ---- progress lines -------------------------------------------------------------------------

TEST_F(ExtractRun, ProgressLinesCountUncachedFilesOnly) {
  use("extract_python", outline_record);
  // All 150 files are written at once but 120 are run first, which leaves exactly 30 without an
  // entry for the second run.
  const std::vector<std::string> all = write_sources(150);
  const std::vector<std::string> first120(all.begin(), all.begin() + 120);

  run(first120, "cache", sequential());
  // A line comes at 100 files and another at the end. The percentage is a whole number: 100 of 120
  // is 83.3 and prints as 83.
  EXPECT_EQ(lines.out, (std::vector<std::string>{"  AST extraction: 100/120 uncached files (83%)",
                                                 "  AST extraction: 120/120 uncached files (100%)"}));
  lines.out.clear();

  run(all, "cache", sequential());
  // The number of inputs decides whether progress is shown, and the uncached files are what it
  // counts. So 150 inputs with 120 cached give one line, for 30 of 30.
  EXPECT_EQ(lines.out, std::vector<std::string>{"  AST extraction: 30/30 uncached files (100%)"});
  lines.out.clear();

  run(all, "cache", sequential());
  // With everything cached there is nothing to count, so not even a final line appears.
  EXPECT_TRUE(lines.out.empty());

  // Fewer than 100 inputs: no progress at all.
  run(write_sources(40, "small/g"), "cache", sequential());
  EXPECT_TRUE(lines.out.empty());
}

// ---- worker processes --------------------------------------------------------------------------

// Records in which process each file was extracted, through marker files.
class PidMarks {
 public:
  // The folder exists before a run starts, so a worker needs no more than the path to leave its
  // mark.
  explicit PidMarks(const TempTree& tree) : folder_(tree.mkdir("pids")) {}
  // The file is named after the process. A process that extracts many files writes the same marker
  // again, so the number of files equals the number of distinct processes. A counter in memory
  // would miss the workers, whose writes do not reach the test process.
  void mark() const { std::ofstream(folder_ + "/" + std::to_string(::getpid())).put('x'); }
  std::set<std::string> pids() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }
  // Leaves out the test process itself: count is 1 if it extracted something and 0 if not.
  std::size_t workers() const { return pids().size() - pids().count(std::to_string(::getpid())); }

 private:
  std::string folder_;
};

TEST_F(ExtractRun, PoolGivesTheSameRecordAsOneProcess) {
  PidMarks marks(tree);
  use("extract_python", [&](const std::string& p) {
    marks.mark();
    FileRecord r = outline_record(p);
    // Accented text, an emoji, a fraction and an integer have to survive the way from the worker
    // back to the test process unchanged.
    r.nodes[0]->operator[]("metadata") = {{"text", "caf\u00e9 \xF0\x9F\x98\x80"}, {"ratio", 0.1}, {"n", 3}};
    // This entry belongs to the file's record and is not part of a node or an edge. Its effect is
    // visible in the warnings, which are compared further down.
    if (kelvora::support::path_name(p) == "f007.py") r.extra["parse_errors"] = {{"first_error_line", 2}, {"multiline_error", true}};
    return r;
  });
  const std::vector<std::string> inputs = write_sources(25);

  // The two runs use separate caches. With a shared one, the second would be served from the
  // entries of the first and prove nothing.
  const Json pooled = run(inputs, "cache-a", with_workers(3));
  EXPECT_EQ(marks.workers(), 3u);
  // Copied before the clear, so that the warnings of the two runs can be compared.
  const std::vector<std::string> pooled_err = lines.err;
  lines.err.clear();
  const Json single = run(inputs, "cache-b", sequential());
  // Equal text means equal order too, so the records are merged independently of which worker
  // finished first.
  EXPECT_EQ(pooled.dump(), single.dump());
  // What only the per-file record carries survives the trip from the worker too.
  EXPECT_EQ(pooled_err, lines.err);
  EXPECT_TRUE(has_line(pooled_err, "  warning: 1 file(s) had syntax errors"));
  EXPECT_TRUE(lines.out.empty());
  // The workers stored entries: a third run parses nothing.
  std::size_t before = marks.pids().size();
  run(inputs, "cache-a", with_workers(3));
  EXPECT_EQ(marks.pids().size(), before);
}

TEST_F(ExtractRun, PoolProgressNamesTheWorkers) {
  use("extract_python", outline_record);
  run(write_sources(120), "cache", with_workers(2));
  // With a pool the lines come at the same counts as in one process and also name the number of
  // workers.
  EXPECT_EQ(lines.out, (std::vector<std::string>{"  AST extraction: 100/120 uncached files (83%) [2 workers]",
                                                 "  AST extraction: 120/120 uncached files (100%) [2 workers]"}));
}

TEST_F(ExtractRun, ADyingWorkerBreaksThePoolAndOneProcessFinishes) {
  // Taken before the pool starts and captured by value, so the extractor can tell a worker from
  // the test process.
  const pid_t parent = ::getpid();
  use("extract_python", [parent](const std::string& p) {
    // Kills a worker and spares the test process, which has to extract the same file itself once
    // the pool has broken.
    if (::getpid() != parent && kelvora::support::path_name(p) == "f007.py") ::raise(SIGKILL);
    return outline_record(p);
  });
  const std::vector<std::string> inputs = write_sources(25);
  const Json pooled = run(inputs, "cache-a", with_workers(3));
  // This warning goes to the standard output channel. With 25 inputs there are no progress lines,
  // so it stands alone.
  ASSERT_EQ(lines.out.size(), 1u);
  EXPECT_EQ(lines.out[0].rfind("  warning: parallel extraction failed", 0), 0u) << lines.out[0];
  EXPECT_NE(lines.out[0].find("one file at a time"), std::string::npos);
  EXPECT_NE(lines.out[0].find("parallel=false"), std::string::npos);
  // The death of a worker is not counted against the file it was working on, since the second
  // attempt succeeded.
  EXPECT_TRUE(pooled["failed_sources"].empty());

  const Json single = run(inputs, "cache-b", sequential());
  // The comparison run has its own cache, so the record pieced together after the broken pool is
  // checked against a full extraction.
  EXPECT_EQ(pooled.dump(), single.dump());
  // Every worker of the broken pool is gone.
  errno = 0;
  // A worker still running would give 0, and one that ended without being waited for would give
  // its process id. The result -1 with ECHILD means that no child is left at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExtractRun, NoWorkerProcessBelowTheThresholdOrWhenNotAllowed) {
  struct Case {
    int files;
    kx::ExtractOptions options;
    const char* env;
    std::size_t workers;
  };
  // With 19 files the default options start no pool, while 25 files are enough. At 25 files, each
  // of three things keeps the run in one process: parallel switched off, a maximum of 1 in the
  // options, or a 1 in the environment variable. With 3 in the variable there are three workers.
  const std::vector<Case> cases = {
      {19, {}, nullptr, 0},
      {25, sequential(), nullptr, 0},
      {25, with_workers(1), nullptr, 0},
      {25, {}, "1", 0},
      {25, {}, "3", 3},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Every case gets a new tree, so neither cache entries nor markers of an earlier case can
    // change its count.
    TempTree local;
    PidMarks marks(local);
    // Refers to the markers of this round. The next round replaces the function under the same
    // name before it starts a run.
    use("extract_python", [&](const std::string& p) {
      marks.mark();
      return outline_record(p);
    });
    ScopedEnv env("KELVORA_MAX_WORKERS", c.env);
    std::vector<std::string> inputs;
    for (int i = 0; i < c.files; ++i) inputs.push_back(local.write("f" + std::to_string(i) + ".py", "def f\n"));
    kx::ExtractOptions options = c.options;
    // The sources lie in the tree of this case and not in the fixture's, so the root is set here
    // and run() is not used.
    options.root = local.root();
    const Json record = kx::extract(inputs, local.path("cache"), options);
    // Each file gives its file node and the node of f. The total has to be right whichever process
    // did the work.
    EXPECT_EQ(record["nodes"].size(), static_cast<std::size_t>(2 * c.files));
    EXPECT_EQ(marks.workers(), c.workers) << "case " << round;
    ++round;
  }
}

// ---- per-run caches -----------------------------------------------------------------------------

int g_resets = 0;

TEST_F(ExtractRun, PerRunCachesAreEmptiedAtTheStartOfEveryRun) {
  // TearDown does not remove this registration, so the function may still be called after the
  // test. It therefore counts in a global and captures nothing.
  kx::register_per_run_cache_reset("test_cache", [] { ++g_resets; });
  int seen_at_extraction = -1;
  use("extract_python", [&](const std::string& p) {
    // Keeps the count as it stands during extraction. Finding before + 1 there shows that the
    // reset came first and not at the end of the run.
    seen_at_extraction = g_resets;
    return outline_record(p);
  });
  const std::string a = tree.write("a.py", "def f\n");
  // The global is not set back to zero, so the test compares with the value it starts from.
  const int before = g_resets;
  run({a}, "cache-1");
  EXPECT_EQ(g_resets, before + 1);
  EXPECT_EQ(seen_at_extraction, before + 1);
  // A run without inputs empties the caches as well.
  run({}, "cache-2");
  EXPECT_EQ(g_resets, before + 2);
  // One name holds one reset.
  kx::register_per_run_cache_reset("test_cache", [] { g_resets += 10; });
  run({}, "cache-2");
  // The second registration replaced the first: 2 from the earlier runs plus 10 makes 12. If both
  // were kept, the result would be 13.
  EXPECT_EQ(g_resets, before + 12);
  // Leaves a function that does nothing under this name, so later runs in the process do not
  // change the counter.
  kx::register_per_run_cache_reset("test_cache", [] {});
}

// ---- the guarded passes -------------------------------------------------------------------------

TEST_F(ExtractRun, GuardedPassesRunInOrderOnTheirOwnFiles) {
  use("extract_bash", [](const std::string& p) {
    FileRecord r = outline_record(p);
    // Marks just the script without a suffix, because its name does not show the language. The
    // other scripts are recognised by their suffix.
    if (kelvora::support::path_suffix(p).empty()) r.nodes[0]->operator[]("metadata") = {{"language", "bash"}};
    return r;
  });
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // The hook is called once for each guarded pass, with the pass's label and the files chosen for
  // it. Base names are enough to compare, as the folder changes with every test run.
  kx::detail::set_guarded_pass_hook_for_tests([&](std::string_view label, const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(kelvora::support::path_name(p));
    calls.emplace_back(std::string(label), names);
  });
  std::vector<std::string> inputs;
  // The names mix upper and lower case and include near misses, to fix exactly which files each
  // pass picks.
  for (const char* name : {"view.blade.php", "lib.PHP", "old.php6", "t.phtml", "A.java", "B.JAVA", "s.go", "m.py",
                           "n.PY", "c.CS", "r.razor", "run.sh", "x.BASH"}) {
    inputs.push_back(tree.write(name, ""));
  }
  inputs.push_back(tree.write("tool", "#!/bin/bash\necho hi\n"));
  run(inputs, "cache");
  using Names = std::vector<std::string>;
  // Upper case is accepted for .PHP and .CS but not for .JAVA, .PY or .BASH. The files
  // view.blade.php and old.php6 are left out of the PHP pass. The order of the entries is the
  // order in which the passes run.
  const std::vector<std::pair<std::string, Names>> expected = {
      {"PHP type-reference resolution", {"lib.PHP", "t.phtml"}},
      {"Java type-reference resolution", {"A.java"}},
      {"Go type-reference resolution", {"s.go"}},
      {"Cross-file import resolution", {"m.py"}},
      {"Java cross-file import resolution", {"A.java"}},
      {"C# type-reference resolution", {"c.CS", "r.razor"}},
      {"C# cross-file import resolution", {"c.CS", "r.razor"}},
      // The script without a suffix comes in through its nodes' metadata.
      {"Bash cross-file call resolution", {"run.sh", "tool"}},
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(ExtractRun, AFailingPassIsLoggedAndTheRunGoesOn) {
  use("extract_java", outline_record);
  use("extract_csharp", outline_record);
  std::vector<std::string> passes;
  kx::detail::set_guarded_pass_hook_for_tests([&](std::string_view label, const std::vector<std::string>&) {
    // The label is noted before the throw, so passes that fail appear in the list too.
    passes.emplace_back(label);
    if (label == "Java type-reference resolution" || label == "C# type-reference resolution")
      throw kelvora::RuntimeError("pass broke");
  });
  std::vector<std::string> ran;
  // The probe shows that the language resolvers still get their turn after two guarded passes have
  // failed.
  kx::register_language_resolver(
      {"java_probe", {".java"}, [&](auto&, kx::RecordList&, kx::RecordList&) { ran.push_back("java_probe"); }});
  const Json record = run({tree.write("A.java", "def a\n"), tree.write("B.cs", "def b\n")}, "cache");
  // Two nodes from each of the two files: what was extracted before the failures is kept.
  EXPECT_EQ(record["nodes"].size(), 4u);
  EXPECT_TRUE(record["failed_sources"].empty());
  // The whole list is compared, so a failing pass logs one warning and the passes after it add
  // none.
  EXPECT_EQ(lines.err, (std::vector<std::string>{
                           "WARNING:kelvora.extraction.extract:Java type-reference resolution failed, skipping: pass broke",
                           "WARNING:kelvora.extraction.extract:C# type-reference resolution failed, skipping: pass broke"}));
  EXPECT_EQ(ran, std::vector<std::string>{"java_probe"});
  // The C# import pass runs although the type-reference pass before it failed.
  EXPECT_EQ(passes, (std::vector<std::string>{"Java type-reference resolution", "Java cross-file import resolution",
                                              "C# type-reference resolution", "C# cross-file import resolution"}));
}

// ---- registered resolvers with resolution context ----------------------------------------------

TEST_F(ExtractRun, ContextWidensWhatResolversSeeAndIsNeverReturned) {
  use("extract_python", outline_record);
  std::vector<std::string> seen;
  kx::register_language_resolver({"context_probe", {".py"}, [&](auto&, kx::RecordList& nodes, kx::RecordList& edges) {
                                    // Notes the ids before adding anything, so seen holds exactly
                                    // what the run handed to the resolver.
                                    for (const auto& n : nodes) seen.push_back(n->at("id").get<std::string>());
                                    edges.push_back(make_record({{"source", "a_f"}, {"target", "old_g"},
                                                                 {"relation", "calls"}}));
                                    // At this point the list is a, a_f, old_g, and the new node
                                    // goes behind the context node.
                                    nodes.push_back(make_record(Json{{"id", "late"}}));
                                  }});
  kx::ExtractOptions options;
  // Three different fates: old_g is new and becomes visible, a_f already exists in the fresh
  // extraction and loses to it, and the node with an empty id is dropped.
  options.resolution_context_nodes = {make_record({{"id", "old_g"}, {"label", "g()"}}),
                                      make_record({{"id", "a_f"}, {"label", "shadow"}}),
                                      make_record({{"id", ""}, {"label", "nameless"}})};
  options.resolution_context_edges = {make_record({{"source", "old"}, {"target", "old_g"}, {"relation", "contains"}})};
  const Json record = run({tree.write("a.py", "def f\n")}, "cache", options);

  // The fresh nodes come first and the context follows. The id a_f appears once.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a_f", "old_g"}));
  std::vector<std::string> node_ids;
  for (const auto& n : record["nodes"]) node_ids.push_back(n["id"].get<std::string>());
  // The node late stays although it was added behind old_g, so context nodes have to be taken out
  // individually and cutting the list at its old length would not do.
  EXPECT_EQ(node_ids, (std::vector<std::string>{"a", "a_f", "late"}));
  ASSERT_EQ(record["edges"].size(), 2u);
  // The edge remains although its target is a context node that is not returned. This is how a new
  // file can point at something extracted earlier.
  EXPECT_EQ(record["edges"][1]["target"], "old_g");
  EXPECT_EQ(record["edges"][1]["_origin"], "ast");
  // The context edge from old to old_g must not come back with the result.
  for (const auto& e : record["edges"]) EXPECT_NE(e["source"], "old");
}

// ---- the module as a command --------------------------------------------------------------------

TEST_F(ExtractRun, TheModuleAsACommand) {
  const std::string program = std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-extract";
  // The program is a separate build target, so a build without it skips this test and does not
  // fail.
  if (!fs::exists(program)) GTEST_SKIP() << "kelvora-extract is not built";
  kelvora::support::ProcessOptions usage;
  usage.argv = {program};
  const auto no_args = kelvora::support::run_process(usage);
  // Without arguments the program prints its usage to the error channel alone and exits with 1,
  // leaving the standard output empty.
  EXPECT_EQ(no_args.exit_code, 1);
  EXPECT_EQ(no_args.err, "Usage: kelvora-extract <file_or_dir> ...\n");
  EXPECT_TRUE(no_args.out.empty());

  const std::string m = tree.write("src/a.m", "x = 1;\n");
  const std::string r = tree.write("src/README", "text\n");
  const std::string f = tree.write("lone.xyz", "?\n");
  kelvora::support::ProcessOptions opts;
  opts.argv = {program, tree.path("src"), f};
  // The program runs inside the temporary tree, so a cache placed under its working folder is
  // removed together with the tree.
  opts.cwd = tree.root();
  const auto res = kelvora::support::run_process(opts);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  const Json record = Json::parse(res.out);
  // README is missing because a scanned folder contributes files that are recognised by type. The
  // file lone.xyz was named directly and is kept in spite of its unknown suffix.
  EXPECT_EQ(texts(record["extracted_sources"]), (std::vector<std::string>{m, f}));
  // The output is indented by two spaces and keeps its key order. Both inputs give no nodes, and
  // the exit code is still 0.
  EXPECT_EQ(res.out.rfind("{\n  \"nodes\": [],\n  \"edges\": [],\n  \"input_tokens\": 0,", 0), 0u) << res.out;
}

// A record served from the cache is the record a fresh extraction gives; stored
// paths and ids are relative to the anchor (here "pkg") either way, and a link
// is a file of its own, whether the input was named relatively or not.
TEST_F(ExtractRun, TheCommandPrintsTheSameRecordFromTheCacheAsWithout) {
  const std::string program = std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-extract";
  if (!fs::exists(program)) GTEST_SKIP() << "kelvora-extract is not built";
  tree.write("pkg/auth.py", "def login():\n    return 1\n");
  tree.write("pkg/main.py", "from auth import login\n\ndef f():\n    return login()\n");
  // The target of the link is relative to the folder of the link, so alias.py points at the
  // auth.py next to it.
  tree.symlink("auth.py", "pkg/alias.py");
  std::vector<Json> records;
  // The same folder is named once relative to the working folder and once by its absolute path.
  for (const std::string& arg : {std::string("pkg"), tree.path("pkg")}) {
    SCOPED_TRACE(arg);
    // Removes the cache left by the previous form, so that the first of the two runs below
    // extracts and the second reads the stored entries.
    fs::remove_all(tree.path("kelvora-out"));
    kelvora::support::ProcessOptions opts;
    opts.argv = {program, arg};
    opts.cwd = tree.root();
    const auto miss = kelvora::support::run_process(opts);
    const auto hit = kelvora::support::run_process(opts);
    ASSERT_EQ(miss.exit_code, 0) << miss.err;
    ASSERT_EQ(hit.exit_code, 0) << hit.err;
    // Compares the raw output, so differences in order or number format between a stored and a
    // fresh record would show as well.
    EXPECT_EQ(hit.out, miss.out);
    const Json record = Json::parse(miss.out);
    std::set<std::string> stored, ids;
    for (const auto& node : record["nodes"]) {
      stored.insert(node["source_file"].get<std::string>());
      ids.insert(node["id"].get<std::string>());
    }
    // Paths count from the folder given as input: the file is stored as auth.py and not as
    // pkg/auth.py. The link keeps its own name and is not replaced by its target.
    EXPECT_EQ(stored, (std::set<std::string>{"alias.py", "auth.py", "main.py"}));
    // The function login is reported under the link and under the real file, with an id for each.
    EXPECT_EQ(ids.count("alias_login"), 1u);
    EXPECT_EQ(ids.count("auth_login"), 1u);
    // Only the inputs' own texts tell the two forms apart.
    Json rest = record;
    // This list repeats the inputs as they were written, so it differs between the relative and
    // the absolute form by design.
    rest.erase("extracted_sources");
    records.push_back(std::move(rest));
  }
  // Both records are present here, because a failed ASSERT inside the loop would have left the
  // test earlier.
  EXPECT_EQ(records[0], records[1]);
}

}  // namespace
