// kelvora-call as a program: usage errors, raised errors and the result forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora {
namespace {

// Every variable detection reads, so the host's own keys cannot leak into a case.
std::vector<std::string> semantic_detection_vars() { return semantic::backend_detection_env_vars(); }

// Runs the built kelvora-call with the given arguments after its own path and returns exit code,
// stdout and stderr; the timeout keeps a hung child from blocking the suite.
support::ProcessResult run_program(const std::vector<std::string>& args) {
  support::ProcessOptions opts;
  opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout_seconds = 60;
  return support::run_process(opts);
}

TEST(CallProgram, UsageAndRaisedErrors) {
  testing::TempTree tree;
  // Three argument files that fail in different ways: valid JSON that is a list, JSON cut short,
  // and an object with no entries.
  const std::string not_object = tree.write("list.json", "[1, 2]");
  const std::string broken = tree.write("broken.json", "{");
  const std::string no_paths = tree.write("none.json", "{}");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // Status 2 marks a command line or argument file rejected before the function runs; status 1
  // marks an error raised by the function. In the last row {} is a valid object, so the call goes
  // ahead and fails on the missing paths.
  const Case cases[] = {
      {{}, 2, "kelvora-call: no function named\n"},
      {{"no_such_function"}, 2, "kelvora-call: unknown function 'no_such_function'"},
      {{"extract", not_object}, 2, "kelvora-call: the arguments in '" + not_object + "' are not a JSON object"},
      {{"extract", broken}, 2, "kelvora-call: cannot read arguments from '" + broken + "'"},
      {{"extract", tree.path("absent.json")}, 2, "kelvora-call: cannot read arguments from"},
      {{"extract", no_paths, "--out"}, 2, "kelvora-call: --out needs a file"},
      {{"extract", no_paths, "extra"}, 2, "kelvora-call: unexpected argument 'extra'"},
      {{"extract", no_paths}, 1, "kelvora-call: error: missing argument 'paths'\n"},
  };
  for (const Case& c : cases) {
    const support::ProcessResult r = run_program(c.args);
    SCOPED_TRACE(c.err_start);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }
}

TEST(CallProgram, WritesTheResultToStandardOutputOrAFile) {
  testing::TempTree tree;
  const std::string source = tree.write("src/app.py", "def run():\n    return 1\n");
  const std::string args = tree.write("args.json", Json{{"paths", Json::array({source})},
                                                        {"root", tree.path("src")},
                                                        {"parallel", false}}
                                                       .dump());
  const support::ProcessResult printed = run_program({"extract", args});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  const Json record = support::parse_json(printed.out);
  ASSERT_TRUE(record.contains("nodes"));
  bool found = false;
  // value() supplies an empty label for nodes that have none, so the search does not throw on
  // them.
  for (const Json& node : record["nodes"]) found = found || node.value("label", "") == "run()";
  EXPECT_TRUE(found) << printed.out;

  const std::string out_file = tree.path("result.json");
  // Same arguments as before, so the file must match the first run's output byte for byte.
  const support::ProcessResult written = run_program({"extract", args, "--out", out_file});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(tree.read("result.json"), printed.out);
}

// A fresh process reads the back-end settings of its own environment.
TEST(CallProgram, BackEndRegistryAndDetection) {
  testing::TempTree tree;
  tree.write("home/.kelvora/providers.json",
             R"({"mine": {"base_url": "https://m.example/v1", "default_model": "m", "env_key": "MINE_KEY"}})");
  support::ProcessOptions opts;
  opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", "BACKENDS"};
  // HOME leads the child to the providers file written above. OLLAMA_BASE_URL is unset so that the
  // address is derived from OLLAMA_HOST.
  opts.env = {{"HOME", tree.path("home")}, {"OLLAMA_HOST", "gpu-box"}, {"OLLAMA_BASE_URL", std::nullopt}};
  const support::ProcessResult registry = support::run_process(opts);
  ASSERT_EQ(registry.exit_code, 0) << registry.err;
  const Json backends = support::parse_json(registry.out);
  EXPECT_EQ(backends.size(), 10u);
  // A bare host name gains the http scheme, port 11434 and the /v1 path.
  EXPECT_EQ(backends["ollama"]["base_url"], "http://gpu-box:11434/v1");
  // The provider gives no pricing, so both rates default to 0.0.
  EXPECT_EQ(backends["mine"]["pricing"], (Json{{"input", 0.0}, {"output", 0.0}}));

  opts.argv = {KELVORA_TEST_BIN_DIR "/kelvora-call", "detect_backend"};
  opts.env = {{"HOME", tree.path("home")}, {"MINE_KEY", "k"}};
  // emplace leaves a key that is already present alone, so HOME and MINE_KEY keep their values
  // even if the list names them. With the other detection keys removed, mine is the one left to
  // find.
  for (const std::string& name : semantic_detection_vars()) opts.env.emplace(name, std::nullopt);
  const support::ProcessResult detected = support::run_process(opts);
  ASSERT_EQ(detected.exit_code, 0) << detected.err;
  // The result is JSON, so the name is printed in quotes with a newline after it.
  EXPECT_EQ(detected.out, "\"mine\"\n");
}

TEST(CallArguments, GraphArgumentsCarryTheirLinkEnds) {
  const Json args = {{"G",
                      {{"nodes", Json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}})},
                       {"links", Json::array({{{"source", "a"}, {"target", "b"}},
                                              {{"source", "b"}, {"target", "c"}, {"_src", "c"}, {"_tgt", "b"}}})}}}};
  // The first link has no _src or _tgt and gets them from source and target. The second names b
  // and c as source and target but c and b as its stored ends, and those stored ends must be kept.
  const graph::KnowledgeGraph G = calls::graph_arg(args, "G");
  const Json data = calls::graph_result(G);
  ASSERT_EQ(data["links"].size(), 2u);
  EXPECT_EQ(data["links"][0]["_src"], "a");
  EXPECT_EQ(data["links"][0]["_tgt"], "b");
  EXPECT_EQ(data["links"][1]["_src"], "c");
  EXPECT_EQ(data["links"][1]["_tgt"], "b");
  EXPECT_EQ(data["nodes"][2]["id"], "c");
  EXPECT_THROW(calls::graph_arg(Json::object(), "G"), ValueError);
}

}  // namespace
}  // namespace kelvora
