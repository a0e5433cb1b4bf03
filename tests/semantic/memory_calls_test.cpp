// The work-memory functions through kelvora-call's adapters.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/semantic/memory.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::calls {
namespace {

// Looks the adapter up by its name and unwraps the result's value. A missing adapter raises a
// plain `runtime_error`, so it can't pass for the `ValueError` the refusal checks below expect.
Json call(std::string_view name, const Json& args) {
  const CallEntry* entry = find_call(name);
  if (!entry) throw std::runtime_error("no adapter " + std::string(name));
  return entry->fn(args).value;
}

TEST(MemoryCalls, SaveReflectAndLoadTheOverlay) {
  testing::TempTree tree({{"src/a.py", "x = 1\n"},
                          {"out/graph.json", R"({"nodes": [{"id": "a", "label": "A", "source_file": "src/a.py"}]})"}});
  const std::string mem = tree.path("mem");
  // Two useful results are needed for A to be listed as preferred; `"n":2` below also shows that
  // the second save didn't overwrite the first.
  for (int i = 0; i < 2; ++i) {
    const Json saved = call("save_query_result", {{"question", "Where is A?"}, {"answer", "in a.py"},
                                                  {"memory_dir", mem}, {"source_nodes", {"A", "gone"}},
                                                  {"outcome", "useful"}, {"correction", nullptr}});
    ASSERT_TRUE(saved.is_string());
    EXPECT_TRUE(std::filesystem::exists(saved.get<std::string>()));
  }
  // A clock set to 2100 puts the saves decades in the past, so their decayed weights round to a
  // score of exactly 0.0 whatever day the test runs.
  const Json result = call("reflect", {{"memory_dir", mem},
                                       {"out_path", tree.path("out/LESSONS.md")},
                                       {"graph_path", tree.path("out/graph.json")},
                                       {"now", "2100-01-01T00:00:00Z"}});
  ASSERT_TRUE(result.is_array());
  EXPECT_EQ(result[0], tree.path("out/LESSONS.md"));
  EXPECT_EQ(result[1]["preferred"].dump(), R"([{"node":"A","n":2,"score":0.0}])");
  EXPECT_EQ(support::read_file_bytes(tree.path("out/LESSONS.md")), semantic::render_lessons_md(result[1]));
  const Json overlay = call("load_learning_overlay", {{"graph_path", tree.path("out/graph.json")}});
  // The overlay is keyed by node id `a`, although the memories cite the label `A`.
  EXPECT_EQ(overlay["a"]["status"], "preferred");
  // False only because `src/a.py` was found one folder above the graph and its content still
  // matches the stored fingerprint.
  EXPECT_EQ(overlay["a"]["stale"], false);
  EXPECT_THROW(call("reflect", {{"memory_dir", mem}, {"out_path", tree.path("x.md")}, {"now", "soon"}}), ValueError);
  EXPECT_THROW(call("save_query_result", {{"question", "q"}, {"answer", "a"}, {"memory_dir", mem}, {"outcome", "meh"}}),
               ValueError);
}

}  // namespace
}  // namespace kelvora::calls
