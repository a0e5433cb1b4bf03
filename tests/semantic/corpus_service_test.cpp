// The corpus driver end to end against a fake OpenAI-compatible service on
// 127.0.0.1 scripted by what each request carries: markers in the fixture files
// ask for a truncated reply, a hollow one, a context overflow, a reply past the
// time-out, a refused key or a node of another corpus file. Also a fake
// command-line model client on PATH that outlasts its time-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/chat_reply.hpp"
#include "common/has_line.hpp"
#include "common/backend_env.hpp"
#include "common/http_fake.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/semantic/corpus.hpp"
#include "kelvora/semantic/request.hpp"
#include "kelvora/semantic/semantic_cache.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {
namespace {

using testing::chat_reply;
using testing::has_line;
using testing::FakeReply;
using testing::FakeRequest;

// Plays the model for the corpus driver and checks what the driver makes of bad replies. A request
// is parsed back into the files it carries, and MarkedModel picks its answer from markers in their
// text, so a fixture file decides how its own chunk fares. The model's one piece of state is a
// count per path, which lets a file fail once and then succeed. One test runs the built program as
// a child process; the fixture's tests call the driver directly and also look at pauses, log lines
// and stored checkpoints.
struct Block {
  std::string path;  // the label the request gives the file
  std::string text;
};

// The files a chat request carries, from its last message.
std::vector<Block> blocks_of(const FakeRequest& request) {
  const Json body = support::parse_json(request.body);
  const Json& content = body["messages"].back()["content"];
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else {
    for (const Json& part : content)
      if (part.value("type", "") == "text") text += part.value("text", "");
  }
  std::vector<Block> blocks;
  // The closing mark includes the newline before it, and body_start skips the '>' and newline
  // after the path, so a block's text is the file's own content without the wrapper.
  const std::string open = "<untrusted_source path=\"", close = "\n</untrusted_source>";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t path_end = text.find('"', at + open.size());
    const std::size_t body_start = text.find(">\n", path_end) + 2;
    const std::size_t body_end = text.find(close, body_start);
    blocks.push_back({text.substr(at + open.size(), path_end - at - open.size()),
                      text.substr(body_start, body_end - body_start)});
  }
  return blocks;
}

// Markers, each in a file's text: "[truncate]", "[overflow]" and "[slow]" act on a
// request that carries other files too, "[truncate-alone]" on any; "[hollow-once]"
// and "[hollow-always]" give an empty reply the first time or every time;
// "[denied]" refuses the key; "[stray:PATH]" names PATH as the node's source.
// Every other file gets one node named after it.
class MarkedModel {
 public:
  explicit MarkedModel(double slow_seconds = 30) : slow_seconds_(slow_seconds) {}

  // A refusal, an overflow or a delay answers the whole request as soon as a block asks for it, so
  // block order decides between them. Truncation and hollowness are gathered over the blocks and
  // shape the one reply at the end.
  FakeReply operator()(const FakeRequest& request) {
    const std::vector<Block> blocks = blocks_of(request);
    // Markers tied to this stop applying once the driver has split a chunk down to one file, which
    // is how a split gets to succeed.
    const bool several = blocks.size() > 1;
    std::string finish = "stop";
    bool hollow = false;
    Json nodes = Json::array();
    for (const Block& block : blocks) {
      const auto has = [&](const std::string& marker) { return block.text.find(marker) != std::string::npos; };
      if (has("[denied]"))
        return FakeReply::json(R"({"error": {"message": "Incorrect API key provided", "code": "invalid_api_key"}})",
                               401);
      if (has("[overflow]") && several)
        return FakeReply::json(
            R"({"error": {"message": "This model's maximum context length is 8192 tokens", "code": "context_length_exceeded"}})",
            400);
      if (has("[slow]") && several) {
        FakeReply late = FakeReply::json(chat_reply("", "stop"));
        late.delay_seconds = slow_seconds_;
        return late;
      }
      if ((has("[truncate]") && several) || has("[truncate-alone]")) finish = "length";
      // The && keeps first_time from counting a file without the marker, as the call itself
      // advances the count.
      if (has("[hollow-always]") || (has("[hollow-once]") && first_time(block.path))) hollow = true;
      std::string source = block.path;
      // The 7 is the length of the opening '[stray:'; from there up to ']' is the path, so
      // '[stray:misc/other.md]' gives misc/other.md.
      if (const std::size_t at = block.text.find("[stray:"); at != std::string::npos)
        source = block.text.substr(at + 7, block.text.find(']', at) - at - 7);
      nodes.push_back(Json{{"id", "n_" + source}, {"label", source}, {"file_type", "document"},
                           {"source_file", source}});
    }
    // One hollow file empties the reply for its whole chunk. The finish reason given is 'stop', so
    // the driver sees an empty answer and not a truncated one.
    if (hollow) return FakeReply::json(chat_reply("", "stop"));
    return FakeReply::json(
        chat_reply(support::dump_json(Json{{"nodes", nodes}, {"edges", Json::array()}}), finish));
  }

 private:
  bool first_time(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    // The old count is compared and then raised, so the first call for a path gives true and later
    // ones false. The lock keeps this a single step if requests are answered on several threads.
    return seen_[path]++ == 0;
  }
  double slow_seconds_;
  std::mutex mu_;
  std::map<std::string, int> seen_;
};

std::vector<std::string> sources(const Json& nodes) {
  std::vector<std::string> out;
  for (const Json& node : nodes) out.push_back(node.value("source_file", ""));
  return out;
}

// misc/other.md exists on disk but is left out of the dispatched list, so the node that i.md puts
// under it names a real file outside the run.
const std::vector<std::pair<std::string, std::string>> CORPUS = {
    {"docs/a.md", "Alpha notes."},
    {"docs/b.md", "Beta notes. [truncate]"},
    {"notes/c.md", "Gamma notes. [overflow]"},
    {"notes/d.md", "Delta notes."},
    {"slow/e.md", "Epsilon notes. [slow]"},
    {"slow/f.md", "Zeta notes."},
    {"deny/g.md", "Eta notes. [denied]"},
    {"deny/h.md", "Theta notes."},
    {"misc/i.md", "Iota notes. [stray:misc/other.md]"},
    {"misc/j.md", "Kappa notes. [truncate-alone]"},
    {"misc/other.md", "Not dispatched."},
};

// Chunks of two in listed order: a+b truncate and split, c+d overflow and split,
// e+f time out and split, g+h are refused, i's node names other.md and j stays
// truncated alone.
TEST(CorpusThroughTheProgram, RecordLinesAndCheckpointsAgainstAMarkedModel) {
  Json first;
  for (const int concurrency : {1, 4}) {
    testing::TempTree tree(CORPUS);
    MarkedModel model;
    // Passed by reference because its mutex makes the model uncopyable; being declared first, it
    // is destroyed after the service that calls it.
    testing::FakeHttpService fake(std::ref(model));
    std::vector<std::string> files;
    for (const auto& [rel, text] : CORPUS)
      if (rel != "misc/other.md") files.push_back(rel);
    // With a null token budget the chunk_size applies, giving the five pairs that the counts below
    // rely on.
    const std::string args = tree.write(
        "args.json", Json{{"files", files}, {"backend", "deepseek"}, {"root", tree.root()}, {"token_budget", nullptr},
                          {"chunk_size", 2}, {"max_concurrency", concurrency}}
                         .dump());
    support::ProcessOptions run;
    run.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", "extract_corpus_parallel", args};
    run.cwd = tree.root();
    // With no client retries a refused or timed-out request is sent once, which the exact request
    // count below needs.
    run.env = {{"DEEPSEEK_BASE_URL", fake.url()}, {"DEEPSEEK_API_KEY", "k"}, {"KELVORA_API_TIMEOUT", "1"},
               {"KELVORA_MAX_RETRIES", "0"}, {"KELVORA_MAX_RETRY_DEPTH", std::nullopt},
               {"KELVORA_OUT", std::nullopt}, {"KELVORA_NO_INCREMENTAL_CACHE", std::nullopt},
               {"HOME", tree.root()}};
    const support::ProcessResult r = support::run_process(run);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json got = support::parse_json(r.out);
    const std::vector<std::string> err = support::splitlines(r.err);

    // Four pairs cost three requests each, the pair and its two halves, because i+j is truncated
    // by j and split as well; the refused g+h costs one: 4 * 3 + 1 = 13.
    EXPECT_EQ(fake.requests().size(), 13u) << concurrency;
    ASSERT_EQ(got["nodes"].size(), 7u) << r.err;
    EXPECT_EQ(sources(got["nodes"]), (std::vector<std::string>{"docs/a.md", "docs/b.md", "notes/c.md", "notes/d.md",
                                                               "slow/e.md", "slow/f.md", "misc/j.md"}));
    EXPECT_EQ(got["nodes"][6]["_partial"], true);
    // The refused g+h is the one failed chunk, since that error is not answered by splitting. Its
    // two files and i.md, whose node went to another file, are the three uncovered ones.
    EXPECT_EQ(got["failed_chunks"], 1);
    EXPECT_EQ(got["out_of_scope_dropped"], 1);
    EXPECT_EQ(got["uncovered_files"], Json::array({"deny/g.md", "deny/h.md", "misc/i.md"}));
    EXPECT_EQ(got["_partial_files"], Json::array({"misc/j.md"}));
    // The files a to f, i and j each end with one kept reply of 11 and 7 tokens: 88 in and 56 out.
    // i counts although its node is dropped; the first tries of the split pairs do not.
    EXPECT_EQ(got["input_tokens"], 8 * 11);  // the replies that were kept
    EXPECT_EQ(got["output_tokens"], 8 * 7);
    for (const char* line : {
             "[kelvora] chunk of 2 truncated at depth 0, splitting into halves of 1 and 1",
             "[kelvora] chunk of 2 exceeded context at depth 0 (HTTPError); splitting in half and retrying",
             "[kelvora] chunk of 2 timed out at depth 0 (APITimeoutError); splitting in half and retrying",
             "[kelvora] single-file chunk misc/j.md truncated at max_completion_tokens — partial result kept (not "
             "cached as complete)",
             "[kelvora] chunk 4/5 failed: Error code: 401 - {\"error\": {\"message\": \"Incorrect API key provided\"",
             "[kelvora] WARNING: semantic cache skipped out-of-scope source_file 'misc/other.md'; the file was not "
             "dispatched for extraction",
             "[kelvora] WARNING: 1/5 semantic chunk(s) failed — see errors above. Partial results returned.",
             "[kelvora] WARNING: dropped 1 out-of-scope node(s) attributed to file(s) not dispatched for extraction: "
             "other.md. The model mis-attributed them to another corpus file; they were excluded from the graph "
             "(#1895).",
             "[kelvora] WARNING: 3/10 dispatched file(s) produced no nodes and are absent from the graph: g.md, h.md, "
             "i.md. The model returned a response but omitted them; a re-run will retry them.",
         })
      EXPECT_TRUE(has_line(err, line)) << concurrency << ": " << line << "\n" << r.err;

    // the checkpoints serve the complete files and miss the failed, partial,
    // uncovered and out-of-scope ones
    std::vector<std::string> all;
    for (const auto& [rel, text] : CORPUS) all.push_back(rel);
    const SemanticCacheCheck cached = check_semantic_cache(
        all, SemanticCacheOptions{tree.root(), std::nullopt, detail::extraction_system(), std::nullopt,
                                  std::nullopt});
    EXPECT_EQ(cached.uncached,
              (std::vector<std::string>{"deny/g.md", "deny/h.md", "misc/i.md", "misc/j.md", "misc/other.md"}));
    EXPECT_EQ(sources(cached.nodes).size(), 6u);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.path("kelvora-out/cache/semantic")))
      entries += entry.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(entries, 7u);  // j's entry is there, stamped partial

    if (first.is_null()) {
      first = got;
    } else {
      // Whole records can be compared because the files were given relative to the root, so the
      // temporary directory's name does not enter them.
      EXPECT_EQ(got, first);  // the record does not depend on completion order
    }
  }
}

// Runs the driver in this process instead of through the program, so its pauses and log lines can
// be inspected. model_ is declared before fake_, which holds a reference to it, and so outlives
// the service.
class CorpusAgainstMarkedModel : public testing::BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    set({{"DEEPSEEK_BASE_URL", fake_.url().c_str()}, {"DEEPSEEK_API_KEY", "k"}, {"KELVORA_MAX_RETRIES", "0"}});
    reload();
  }
  // Pauses are recorded instead of slept, so waits of 2 and 8 seconds cost no time. Chunks are
  // fixed at two files, and depth is the retry limit under test.
  Json extract(const std::vector<std::string>& files, int depth) {
    CorpusOptions options;
    options.backend = "deepseek";
    options.root = home_.path("work");
    options.token_budget = std::nullopt;
    options.chunk_size = 2;
    options.max_retry_depth = depth;
    options.sleep = [this](double seconds) { pauses_.push_back(seconds); };
    return extract_corpus_parallel(files, options);
  }
  MarkedModel model_;
  testing::FakeHttpService fake_{std::ref(model_)};
  std::vector<double> pauses_;
};

TEST_F(CorpusAgainstMarkedModel, HollowRepliesAreAskedAgainAndThenMarkedPartial) {
  home_.write("work/h/once.md", "Once. [hollow-once]");
  home_.write("work/h/mate.md", "Mate.");
  home_.write("work/k/always.md", "Always. [hollow-always]");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    int depth;
    std::size_t requests;
    std::vector<double> pauses;
    std::size_t nodes;
    Json partial;  // the record's _partial_files, null when absent
    std::string line;
  };
  // once.md is hollow on its first request and takes mate.md's answer with it; the same pair is
  // then asked again whole, not split: two requests, one pause. always.md uses up three attempts
  // with pauses of 2 and 8 seconds between them, or a single attempt without a pause at depth 0.
  const std::vector<Case> cases = {
      {"hollow once, then answered", {"h/once.md", "h/mate.md"}, 3, 2, {2.0}, 2, nullptr,
       "[kelvora] retrying the same chunk of 2 in 2s after a hollow response"},
      {"hollow three times", {"k/always.md"}, 3, 3, {2.0, 8.0}, 0, Json::array({"k/always.md"}),
       "[kelvora] chunk of 1 still hollow after 3 attempt(s) — giving up on this chunk."},
      {"depth 0: one attempt", {"k/always.md"}, 0, 1, {}, 0, Json::array({"k/always.md"}),
       "[kelvora] chunk of 1 still hollow after 1 attempt(s) — giving up on this chunk."},
  };
  // The service keeps its requests across cases, so the earlier total is subtracted; pauses_ and
  // lines_ are emptied instead.
  std::size_t before = 0;
  for (const Case& c : cases) {
    pauses_.clear();
    lines_.clear();
    const Json got = extract(c.files, c.depth);
    EXPECT_EQ(fake_.requests().size() - before, c.requests) << c.name;
    before = fake_.requests().size();
    EXPECT_EQ(pauses_, c.pauses) << c.name;
    EXPECT_EQ(got["nodes"].size(), c.nodes) << c.name;
    EXPECT_EQ(got.contains("_partial_files") ? got["_partial_files"] : Json(nullptr), c.partial) << c.name;
    EXPECT_TRUE(has_line(lines_, c.line)) << c.name;
  }
  // the hollow file's entry is stamped partial: the next check misses it
  const SemanticCacheCheck cached = check_semantic_cache(
      {"h/once.md", "h/mate.md", "k/always.md"},
      SemanticCacheOptions{home_.path("work"), std::nullopt, detail::extraction_system(), std::nullopt, std::nullopt});
  EXPECT_EQ(cached.uncached, std::vector<std::string>{"k/always.md"});
}

// A corpus file reached through a link is labelled, and named by the model, by the
// link's path: its checkpoint is written and then served.
TEST_F(CorpusAgainstMarkedModel, ALinkedFileIsCheckpointedUnderTheNameItWasSentBy) {
  home_.write("work/real/a.md", "Alpha.");
  std::filesystem::create_directories(home_.path("work/docs"));
  std::filesystem::create_symlink("../real/a.md", home_.path("work/docs/link.md"));
  const Json got = extract({"docs/link.md"}, 3);
  EXPECT_EQ(sources(got["nodes"]), std::vector<std::string>{"docs/link.md"});
  EXPECT_EQ(got["uncovered_files"], Json::array());
  EXPECT_FALSE(has_line(lines_, "[kelvora] WARNING: semantic cache skipped out-of-scope"));
  const SemanticCacheCheck cached = check_semantic_cache(
      {"docs/link.md"},
      SemanticCacheOptions{home_.path("work"), std::nullopt, detail::extraction_system(), std::nullopt, std::nullopt});
  EXPECT_TRUE(cached.uncached.empty());
}

// The fake client sleeps far past the time-out; the library kills it (its own
// child) and splits, then gives each lone file up.
TEST_F(CorpusAgainstMarkedModel, ACommandLineClientPastItsTimeOutIsSplitThenDropped) {
  const std::string bin = home_.mkdir("bin");
  // The script answers --help at once and sleeps on other calls. It reads its input to the end
  // first, and exec puts sleep in the shell's own process, so killing the child leaves no sleeper
  // behind.
  home_.write("bin/claude",
              "#!/bin/sh\n"
              "if [ \"$1\" = \"--help\" ]; then echo 'Usage: claude [options]'; exit 0; fi\n"
              "cat > /dev/null\n"
              "exec sleep 30\n");
  ::chmod((bin + "/claude").c_str(), 0755);
  // The fake directory goes first so its client is found before an installed one; the rest of PATH
  // stays because the script needs cat and sleep.
  const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  set({{"PATH", path.c_str()}, {"KELVORA_API_TIMEOUT", "0.2"}});
  home_.write("work/t/one.md", "One.");
  home_.write("work/t/two.md", "Two.");
  CorpusOptions options;
  options.backend = "claude-cli";
  options.root = home_.path("work");
  options.max_retry_depth = 3;
  // The pair is tried once and then both files alone. A lone file that times out is dropped
  // without raising failed_chunks, so the uncovered list is where the loss shows.
  const Json got = extract_corpus_parallel({"t/one.md", "t/two.md"}, options);
  EXPECT_TRUE(got["nodes"].empty());
  EXPECT_EQ(got["failed_chunks"], 0);
  EXPECT_EQ(got["uncovered_files"], Json::array({"t/one.md", "t/two.md"}));
  EXPECT_TRUE(has_line(lines_, "[kelvora] chunk of 2 timed out at depth 0 (TimeoutExpired); splitting in half and "
                               "retrying"));
  for (const std::string file : {"t/one.md", "t/two.md"})
    EXPECT_TRUE(has_line(lines_, "[kelvora] single-file chunk " + file +
                                     " timed out and cannot be split further: Command 'claude -p' timed out after "
                                     "0.2 seconds"))
        << file;
}

}  // namespace
}  // namespace kelvora::semantic
