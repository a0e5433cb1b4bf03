// The corpus driver over a small tree with a scripted request: merge order at any
// concurrency, failed chunks, partial and out-of-scope items, coverage and the
// checkpoints the semantic cache then serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/has_line.hpp"
#include "common/backend_env.hpp"
#include "common/http_fake.hpp"
#include "common/line_capture.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/semantic/corpus.hpp"
#include "kelvora/semantic/request.hpp"
#include "kelvora/semantic/semantic_cache.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {
namespace {

using testing::has_line;
using testing::TempTree;

// Names each unit's file as its node's source, relative to `root`; "b" truncates,
// "c" is answered with a node of stray.md instead, "d" is refused.
Json scripted(const Chunk& chunk) {
  Json nodes = Json::array();
  std::string reason = "stop";
  // One unit can decide for the whole chunk: the reply carries a single finish reason, and the
  // throw discards nodes already gathered.
  for (const Unit& unit : chunk) {
    const std::string& path = unit_path(unit);
    // The base name is compared, so x/y/d.md and x-y/d.md are refused like d.md. Without a slash,
    // npos + 1 wraps to 0 and the whole path is kept.
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name == "d.md") throw RuntimeError("Error code: 401 - invalid api key");
    if (name == "b.md") reason = "length";
    const std::string source = name == "c.md" ? "stray.md" : name;
    nodes.push_back(Json{{"id", "n_" + source}, {"label", source}, {"source_file", source}});
  }
  // The edge is in each reply and points to n_stray.md, the id of the node given for c.md. That
  // node is dropped as out of scope, so the edge must go too.
  return Json{{"nodes", nodes}, {"edges", Json::array({Json{{"source", "n_a.md"}, {"target", "n_stray.md"}}})},
              {"hyperedges", Json::array()}, {"input_tokens", 3}, {"output_tokens", 2},
              {"model", "m"}, {"finish_reason", reason}};
}

TEST(CorpusDriver, RecordCheckpointsAndWarningsAtAnyConcurrency) {
  Json first;
  for (int concurrency : {1, 4}) {
    TempTree tree{{"a.md", "alpha"}, {"b.md", "beta"}, {"c.md", "gamma"}, {"d.md", "delta"}, {"stray.md", "stray"},
                  {"x-y/d.md", "delta two"}, {"x/y/d.md", "delta three"}};
    // Six files, one chunk each: three are refused, two give a node that stays and one gives a
    // node that is dropped.
    const std::vector<std::string> files = {tree.path("a.md"), tree.path("b.md"), tree.path("c.md"),
                                            tree.path("d.md"), tree.path("x-y/d.md"), tree.path("x/y/d.md")};
    CorpusOptions options;
    options.root = tree.root();
    // Without a token budget the chunk size applies. At 1, b.md's truncated chunk cannot be split,
    // so its reply is kept as partial despite the retry depth of 3.
    options.token_budget = std::nullopt;
    options.chunk_size = 1;
    options.max_concurrency = concurrency;
    options.max_retry_depth = 3;
    options.request = [&](const Chunk& chunk) { return scripted(chunk); };
    // Atomic because chunks may finish on several threads at concurrency 4.
    std::atomic<int> callbacks{0};
    options.on_chunk_done = [&](std::size_t, std::size_t total, const Json&) {
      EXPECT_EQ(total, 6u);
      ++callbacks;
    };
    testing::LineCapture err;
    Json got = extract_corpus_parallel(files, options);
    // Callbacks come for a, b and c; the three refused chunks make none.
    EXPECT_EQ(callbacks.load(), 3) << concurrency;
    EXPECT_EQ(got["failed_chunks"], 3);
    EXPECT_EQ(got["out_of_scope_dropped"], 1);
    // sorted as paths: "x/y" before "x-y"
    EXPECT_EQ(got["uncovered_files"], Json::array({tree.path("c.md"), tree.path("d.md"), tree.path("x/y/d.md"),
                                                   tree.path("x-y/d.md")}));
    EXPECT_EQ(got["_partial_files"], Json::array({tree.path("b.md")}));
    ASSERT_EQ(got["nodes"].size(), 2u);
    EXPECT_EQ(got["nodes"][0]["id"], "n_a.md");
    EXPECT_EQ(got["nodes"][1]["_partial"], true);
    EXPECT_TRUE(got["edges"].empty());  // every edge pointed at the dropped node
    // Three replies at 3 tokens each, c.md's among them although its node was dropped.
    EXPECT_EQ(got["input_tokens"], 9);
    EXPECT_TRUE(has_line(err.lines, "[kelvora] chunk 4/6 failed: Error code: 401 - invalid api key"));
    EXPECT_TRUE(has_line(err.lines, "[kelvora] WARNING: 3/6 semantic chunk(s) failed — see errors above. Partial "
                                    "results returned."));
    EXPECT_TRUE(has_line(err.lines, "[kelvora] WARNING: dropped 1 out-of-scope node(s) attributed to file(s) not "
                                    "dispatched for extraction: stray.md. The model mis-attributed"));
    EXPECT_TRUE(has_line(err.lines, "[kelvora] WARNING: 4/6 dispatched file(s) produced no nodes and are absent from "
                                    "the graph: c.md, d.md, d.md, d.md. The model returned"));
    // Of these five a.md alone is served. b.md has a partial result, c.md's reply named another
    // file, d.md was refused, and stray.md was not dispatched, so a node naming it must not create
    // an entry.
    const SemanticCacheCheck cached = check_semantic_cache(
        {"a.md", "b.md", "c.md", "d.md", "stray.md"},
        SemanticCacheOptions{tree.root(), std::nullopt, detail::extraction_system(), std::nullopt, std::nullopt});
    EXPECT_EQ(cached.uncached, (std::vector<std::string>{"b.md", "c.md", "d.md", "stray.md"}));
    got["uncovered_files"] = nullptr;  // paths differ between the two trees
    got["_partial_files"] = nullptr;
    // The first pass, at concurrency 1, supplies the record that the pass at 4 is held to.
    if (first.is_null()) {
      first = got;
    } else {
      EXPECT_EQ(got, first);
    }
  }
}

// Root R, working directory R/sub, the input "a.md" named by the model as "sub/a.md".
class FromSubfolder : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved first and TearDown
  // puts it back before tree_ is destroyed and before another test runs.
  void SetUp() override {
    ASSERT_NE(::getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(::chdir(tree_.path("sub").c_str()), 0);
    options_.root = tree_.root();
    options_.max_concurrency = 1;
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_), 0); }
  TempTree tree_{{"sub/a.md", "alpha"}};
  char old_[4096] = {};
  CorpusOptions options_;
  // Initialised from tree_, which therefore has to be declared above it. Lookups go by the root,
  // so the file is sub/a.md here while the driver is given a.md.
  const SemanticCacheOptions cache_{tree_.root(), std::nullopt, detail::extraction_system(), std::nullopt,
                                    std::nullopt};
  testing::LineCapture err_;
};

// Relative inputs are opened against the working directory, not the root.
TEST_F(FromSubfolder, RelativeInputsAreDispatchedFromTheWorkingDirectory) {
  // Input a.md seen from R/sub and the reply's sub/a.md seen from R are the same file, R/sub/a.md.
  // Resolving the input against the root would give R/a.md, and the node would count as out of
  // scope.
  options_.request = [](const Chunk&) {
    return Json{{"nodes", Json::array({Json{{"id", "n"}, {"source_file", "sub/a.md"}}})}, {"finish_reason", "stop"}};
  };
  const Json got = extract_corpus_parallel({"a.md"}, options_);
  EXPECT_EQ(got["nodes"].size(), 1u);
  EXPECT_EQ(got["out_of_scope_dropped"], 0);
  EXPECT_EQ(got["uncovered_files"], Json::array());
  EXPECT_TRUE(check_semantic_cache({"sub/a.md"}, cache_).uncached.empty());
}

// A truncated reply that parsed to nothing stamps the file's entry partial by the
// path it was opened by.
TEST_F(FromSubfolder, APartialStampFindsTheFileByThePathItWasOpenedBy) {
  std::vector<std::vector<std::string>> misses;
  // The first run stores a complete entry, so nothing is missed. The second, cut short with no
  // nodes, must mark that same entry partial, which turns the file into a miss; a stamp looked up
  // as R/a.md would leave the old entry serving.
  for (const char* finish : {"stop", "length"}) {
    options_.request = [&](const Chunk&) {
      Json nodes = Json::array();
      if (std::string(finish) == "stop") nodes.push_back(Json{{"id", "n"}, {"source_file", "sub/a.md"}});
      return Json{{"nodes", nodes}, {"finish_reason", finish}};
    };
    extract_corpus_parallel({"a.md"}, options_);
    misses.push_back(check_semantic_cache({"sub/a.md"}, cache_).uncached);
  }
  EXPECT_EQ(misses, (std::vector<std::vector<std::string>>{{}, {"sub/a.md"}}));
}

TEST(CorpusDriver, OutOfScopeWarningNamesEachDistinctFile) {
  TempTree tree{{"in.md", "in"}, {"x/same.md", "x"}, {"y/same.md", "y"}, {"z/a.md", "z"}};
  CorpusOptions options;
  options.root = tree.root();
  options.max_concurrency = 1;
  options.request = [](const Chunk&) {
    Json nodes = Json::array();
    // Five nodes: in.md is in scope and the other four are dropped. x/same.md comes twice but is
    // listed once, while y/same.md stays a separate file, so the warning shows same.md two times.
    for (const char* source : {"in.md", "z/a.md", "y/same.md", "x/same.md", "x/same.md"})
      nodes.push_back(Json{{"id", std::string("n_") + source}, {"source_file", source}});
    return Json{{"nodes", nodes}, {"finish_reason", "stop"}};
  };
  testing::LineCapture err;
  const Json got = extract_corpus_parallel({tree.path("in.md")}, options);
  EXPECT_EQ(got["out_of_scope_dropped"], 4);
  EXPECT_TRUE(has_line(err.lines, "[kelvora] WARNING: dropped 4 out-of-scope node(s) attributed to file(s) not "
                                  "dispatched for extraction: a.md, same.md, same.md. The model"));
}

TEST(CorpusDriver, NoIncrementalCacheTurnsCheckpointsOff) {
  TempTree tree{{"a.md", "alpha"}};
  ::setenv("KELVORA_NO_INCREMENTAL_CACHE", "yes", 1);
  CorpusOptions options;
  options.root = tree.root();
  options.request = [&](const Chunk&) {
    return Json{{"nodes", Json::array({Json{{"id", "n"}, {"source_file", "a.md"}}})}, {"finish_reason", "stop"}};
  };
  const Json got = extract_corpus_parallel({tree.path("a.md")}, options);
  ::unsetenv("KELVORA_NO_INCREMENTAL_CACHE");
  // The setting leaves extraction itself alone: the node still comes back, but the lookup below
  // finds no entry for a.md.
  EXPECT_EQ(got["nodes"].size(), 1u);
  EXPECT_EQ(check_semantic_cache({"a.md"}, SemanticCacheOptions{tree.root(), std::nullopt, detail::extraction_system(),
                                                                std::nullopt, std::nullopt})
                .uncached,
            std::vector<std::string>{"a.md"});
}

// Builds a chat completion with one choice. The usage is fixed at 11 and 7 tokens, so the record's
// input total tells how many replies were counted.
std::string chat(const std::string& content, const std::string& finish) {
  return support::dump_json(
      Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}},
                                         {"finish_reason", finish}}})},
           {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}}});
}

// Adds nothing to its base; it gives the test below a suite name of its own.
class CorpusThroughService : public testing::BackendEnv {};

// A truncated reply for the whole chunk, then one reply per half, through the
// adapter and the OpenAI-compatible request path.
TEST_F(CorpusThroughService, TruncatedChunkIsSplitAndBothFilesAreCheckpointed) {
  const std::string a = home_.write("work/docs/a.md", "Alpha talks about run.\n");
  const std::string b = home_.write("work/docs/b.md", "Beta talks about stop.\n");
  const std::string node_a = R"({"id": "a_run", "label": "run", "file_type": "document", "source_file": "docs/a.md"})";
  const std::string node_b = R"({"id": "b_stop", "label": "stop", "file_type": "document", "source_file": "docs/b.md"})";
  // The replies are scripted in order: the pair, then docs/a.md, then docs/b.md. The
  // max_concurrency of 1 below keeps the requests in that order, so each half gets the node of its
  // own file.
  testing::FakeHttpService fake({testing::FakeReply::json(chat(R"({"nodes": [)" + node_a + R"(], "edges": []})", "length")),
                                 testing::FakeReply::json(chat(R"({"nodes": [)" + node_a + R"(], "edges": []})", "stop")),
                                 testing::FakeReply::json(chat(R"({"nodes": [)" + node_b + R"(], "edges": []})", "stop"))});
  set({{"DEEPSEEK_BASE_URL", fake.url().c_str()}, {"DEEPSEEK_API_KEY", "k"}});
  reload();
  const calls::CallEntry* corpus = calls::find_call("extract_corpus_parallel");
  ASSERT_NE(corpus, nullptr);
  const Json got = corpus->fn(Json{{"files", Json::array({"docs/a.md", "docs/b.md"})},
                                   {"backend", "deepseek"},
                                   {"root", home_.path("work")},
                                   {"max_concurrency", 1}}).value;
  EXPECT_EQ(fake.requests().size(), 3u);
  ASSERT_EQ(got["nodes"].size(), 2u);
  EXPECT_EQ(got["failed_chunks"], 0);
  EXPECT_EQ(got["uncovered_files"], Json::array());
  // Both halves finished with 'stop', so the truncation of the pair leaves no partial mark.
  EXPECT_FALSE(got.contains("_partial_files"));
  EXPECT_EQ(got["input_tokens"], 22);  // the truncated attempt is not counted
  const Json cached = calls::find_call("check_semantic_cache")
                          ->fn(Json{{"files", Json::array({a, b})},
                                    {"root", home_.path("work")},
                                    {"prompt", detail::extraction_system()}})
                          .value;
  // The adapter gives its result as a list: position 3 holds the files not served and position 0
  // the nodes, here one per file.
  EXPECT_EQ(cached[3], Json::array());
  EXPECT_EQ(cached[0].size(), 2u);
}

}  // namespace
}  // namespace kelvora::semantic
