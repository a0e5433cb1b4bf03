// The semantic cache in temporary folders: namespaces per mode and prompt, partial
// and out-of-scope files, merged checkpoints, the legacy layout and pruning.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/line_capture.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/semantic/semantic_cache.hpp"

namespace kelvora::semantic {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The id doubles as the label, so a test needs to state only what it checks: identity and owning
// file.
Json node(const std::string& id, const std::string& file) { return Json{{"id", id}, {"label", id}, {"source_file", file}}; }
// Edges have no id. The file given here, not the end points, decides which cache entry an edge
// belongs to.
Json edge(const std::string& s, const std::string& t, const std::string& file) {
  return Json{{"source", s}, {"target", t}, {"relation", "mentions"}, {"source_file", file}};
}

// Takes the id of a node and, as edges lack one, the source of an edge. Order is kept, so
// comparisons with the result also check the order of the items.
std::vector<std::string> ids(const Json& items) {
  std::vector<std::string> out;
  for (const Json& item : items) out.push_back(item.value("id", item.value("source", std::string())));
  return out;
}

// Counts lines, not occurrences, so that a test can demand that a warning is printed exactly once.
std::size_t count_lines_with(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The three contents differ on purpose: entries are named by content, and equal files would share
// one name.
struct CacheTree : TempTree {
  CacheTree() : TempTree({{"a.md", "alpha"}, {"b.md", "beta"}, {"c.md", "gamma"}}) {}
  // The default prompt selects the namespace that most tests save to and read from. An explicit
  // nullopt means no prompt at all, which leads to the flat legacy layout.
  SemanticCacheOptions opts(std::optional<std::string> mode = std::nullopt,
                            std::optional<std::string> prompt = std::string("extract things")) const {
    return SemanticCacheOptions{root(), mode, prompt, std::nullopt, std::nullopt};
  }
};

// Saves one set of items once, then looks it up under varied options. A file is reported as
// uncached when it has no entry in that namespace or when its entry is marked partial.
TEST(SemanticCache, HitsAndMissesByModePromptAndPartialMark) {
  CacheTree tree;
  // One path is relative and the other absolute; both have to end up under the same key as the
  // relative names used in the lookups.
  const Json nodes = Json::array({node("a_x", "a.md"), node("b_y", tree.path("b.md"))});
  const Json edges = Json::array({edge("a_x", "b_y", "a.md"), edge("b_y", "a_x", "c.md")});
  // c.md has an edge only: no entry; a.md is partial
  EXPECT_EQ(save_semantic_cache(nodes, edges, nullptr, tree.opts(), false, std::nullopt,
                                std::vector<std::string>{"a.md"}),
            2);
  struct Case {
    std::string name;
    SemanticCacheOptions options;
    std::vector<std::string> uncached;
  };
  // Only b.md can hit: a.md is stored but partial, and c.md has no entry. In the first case the
  // trailing line break does not change the prompt's namespace, so b.md is absent from the list;
  // in the other two all three files miss.
  const std::vector<Case> cases = {
      {"same prompt, line endings aside", tree.opts(std::nullopt, std::string("extract things\r\n")), {"a.md", "c.md"}},
      {"deep mode is another namespace", tree.opts(std::string("deep")), {"a.md", "b.md", "c.md"}},
      {"another prompt", tree.opts(std::nullopt, std::string("other")), {"a.md", "b.md", "c.md"}},
  };
  for (const Case& c : cases) {
    const SemanticCacheCheck got = check_semantic_cache({"a.md", "b.md", "c.md"}, c.options);
    EXPECT_EQ(got.uncached, c.uncached) << c.name;
  }
  const SemanticCacheCheck hit = check_semantic_cache({"b.md"}, tree.opts());
  EXPECT_EQ(ids(hit.nodes), std::vector<std::string>{"b_y"});
  // The lookup used a relative name, but the returned item carries the absolute path.
  EXPECT_EQ(hit.nodes[0]["source_file"], tree.path("b.md"));
  // The edge that starts at b_y names c.md as its file, so it is not part of the entry of b.md.
  EXPECT_EQ(ids(hit.edges), std::vector<std::string>{});
}

// Follows the partial mark through a stamp, a merge and a full save. Each step builds on the entry
// the step before left on disk, so the order matters.
TEST(SemanticCache, PartialFileWithoutItemsIsStampedAndMisses) {
  CacheTree tree;
  // No items at all, yet the result is 1: the partial list alone creates an entry for c.md.
  EXPECT_EQ(save_semantic_cache(Json::array(), Json::array(), Json::array(), tree.opts(), false, std::nullopt,
                                std::vector<std::string>{"c.md"}),
            1);
  EXPECT_EQ(check_semantic_cache({"c.md"}, tree.opts()).uncached, std::vector<std::string>{"c.md"});
  // a merge into a partial entry stays partial
  EXPECT_EQ(save_semantic_cache(Json::array({node("c_z", "c.md")}), nullptr, nullptr, tree.opts(), true), 1);
  EXPECT_EQ(check_semantic_cache({"c.md"}, tree.opts()).uncached, std::vector<std::string>{"c.md"});
  // With merging off the entry is replaced as a whole, and the partial mark goes with it; the next
  // lookup hits.
  EXPECT_EQ(save_semantic_cache(Json::array({node("c_z", "c.md")}), nullptr, nullptr, tree.opts(), false), 1);
  EXPECT_TRUE(check_semantic_cache({"c.md"}, tree.opts()).uncached.empty());
}

// Only a.md is allowed, so what the items claim about b.md must not fill the entry of a file that
// was never sent.
TEST(SemanticCache, OutOfScopeNodesAreNotCachedAndTheirEdgesDropped) {
  CacheTree tree;
  testing::LineCapture err;
  // "shared" is defined by both files. Dropping the copy from b.md leaves the one from a.md, so an
  // edge to it still has an end point.
  const Json nodes = Json::array({node("a_x", "a.md"), node("b_y", "b.md"), node("shared", "b.md"),
                                  node("shared", "a.md")});
  const Json edges = Json::array({edge("a_x", "b_y", "a.md"), edge("a_x", "shared", "a.md")});
  EXPECT_EQ(save_semantic_cache(nodes, edges, nullptr, tree.opts(), false, std::vector<std::string>{"a.md"}), 1);
  // Two nodes name b.md, but the warning comes once per file.
  EXPECT_EQ(count_lines_with(err.lines, "semantic cache skipped out-of-scope source_file 'b.md'; the file was not "
                                        "dispatched for extraction"),
            1u);
  const SemanticCacheCheck got = check_semantic_cache({"a.md", "b.md"}, tree.opts());
  // Nothing was stored for b.md, so a later run still sees it as work to do.
  EXPECT_EQ(got.uncached, std::vector<std::string>{"b.md"});
  EXPECT_EQ(ids(got.nodes), (std::vector<std::string>{"a_x", "shared"}));
  ASSERT_EQ(got.edges.size(), 1u);  // the edge to b_y dangles; "shared" is also defined in scope
  EXPECT_EQ(got.edges[0]["target"], "shared");
}

// The fifth argument asks for merging. Without it the second save would replace the first and only
// a_2 would come back.
TEST(SemanticCache, MergedCheckpointsAccumulateInOneEntry) {
  CacheTree tree;
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_1", "a.md")}), nullptr, nullptr, tree.opts(), true), 1);
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_2", "a.md")}), nullptr, nullptr, tree.opts(), true), 1);
  EXPECT_EQ(ids(check_semantic_cache({"a.md"}, tree.opts()).nodes), (std::vector<std::string>{"a_1", "a_2"}));
}

TEST(SemanticCache, EntryOfAnotherPathMisses) {
  CacheTree tree;
  tree.write("copy.md", "alpha");  // same content as a.md: same entry name
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md")}), nullptr, nullptr, tree.opts()), 1);
  // The content hash leads both files to the same entry, so the path recorded with it has to
  // decide: a.md hits and copy.md misses, both within one call.
  EXPECT_EQ(check_semantic_cache({"copy.md", "a.md"}, tree.opts()).uncached, std::vector<std::string>{"copy.md"});
}

// Entries saved without a prompt lie in the flat layout. A lookup with a prompt falls back to them
// and says so, as it cannot tell which prompt produced them.
TEST(SemanticCache, LegacyHitsAreServedAndWarnedWithTheirCount) {
  CacheTree tree;
  // Same tree and same files as the lookups below; only the missing prompt sends the entries to
  // the old place.
  const SemanticCacheOptions flat = tree.opts(std::nullopt, std::nullopt);
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md"), node("b_y", "b.md")}), nullptr, nullptr, flat), 2);
  struct Case {
    std::vector<std::string> files;
    std::string words;
  };
  // One and two hits, to check both the count and the singular and plural wording.
  for (const Case& c : std::vector<Case>{{{"a.md"}, "1 semantic cache entry predate"},
                                         {{"a.md", "b.md"}, "2 semantic cache entries predate"}}) {
    // A fresh capture for each round, so the counts of exactly one refer to a single lookup.
    testing::LineCapture err;
    // The legacy entries count as full hits, so nothing is sent for extraction again.
    EXPECT_TRUE(check_semantic_cache(c.files, tree.opts()).uncached.empty());
    EXPECT_EQ(count_lines_with(err.lines, c.words), 1u) << c.words;
    EXPECT_EQ(count_lines_with(err.lines, "Re-run with --force (or KELVORA_FORCE=1)"), 1u);
  }
}

TEST(SemanticCache, CorruptEntryWarnsAndMisses) {
  CacheTree tree;
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md")}), nullptr, nullptr, tree.opts()), 1);
  // Finds the entry by walking the folder, so the test does not depend on how namespaces and files
  // are named. The path is made relative again because it goes back through tree.write.
  for (const auto& e : fs::recursive_directory_iterator(tree.path("kelvora-out/cache/semantic")))
    if (e.path().extension() == ".json") tree.write(fs::relative(e.path(), tree.root()).string(), "{broken");
  testing::LineCapture err;
  // A damaged entry is a miss, not an error: the file is simply extracted again.
  EXPECT_EQ(check_semantic_cache({"a.md"}, tree.opts()).uncached, std::vector<std::string>{"a.md"});
  EXPECT_EQ(count_lines_with(err.lines, "1 semantic cache entry could not be parsed as JSON"), 1u);
}

// Neither file exists in the tree, so both groups are skipped. Besides the result of 0 there is
// one summary line, which would otherwise be the only hint that a whole save came to nothing.
TEST(SemanticCache, AllGroupsNotFilesWarns) {
  CacheTree tree;
  testing::LineCapture err;
  EXPECT_EQ(save_semantic_cache(Json::array({node("x", "gone.md"), node("y", "gone2.md")}), nullptr, nullptr,
                                tree.opts()),
            0);
  EXPECT_EQ(count_lines_with(err.lines, "save_semantic_cache: all 2 source_file group(s) were skipped"), 1u);
}

// Builds five entries: a.md and b.md under the prompt, and a.md again in the flat layout, under
// "deep" and under "fast". The tests of what survives rely on that exact set.
TEST(SemanticCache, PruneDeletesDeadSemanticEntriesOnly) {
  CacheTree tree;
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md"), node("b_y", "b.md")}), nullptr, nullptr,
                                tree.opts()),
            2);
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md")}), nullptr, nullptr, tree.opts(std::nullopt,
                                                                                                  std::nullopt)),
            1);
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md")}), nullptr, nullptr, tree.opts(std::string("deep"))),
            1);
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md")}), nullptr, nullptr, tree.opts(std::string("fast"))),
            1);
  const std::string keep_tmp = tree.write("kelvora-out/cache/semantic/x.tmp", "");
  const std::string other = tree.write("kelvora-out/cache/other/dead.json", "{}");
  // Pruning compares content hashes, so the live set holds the hash of b.md and not its path.
  const std::string live = foundation::file_hash(tree.path("b.md"), tree.root());
  // The three are the prompt namespace, the flat layout and "deep". The "fast" entry has the same
  // dead hash but is not visited, as the lookup further down confirms.
  EXPECT_EQ(prune_semantic_cache(tree.root(), {live}), 3);  // a.md in three places
  // A miss here also shows that the flat copy is gone, since a lookup would have fallen back to
  // it.
  EXPECT_EQ(check_semantic_cache({"a.md", "b.md"}, tree.opts()).uncached, std::vector<std::string>{"a.md"});
  EXPECT_EQ(check_semantic_cache({"a.md"}, tree.opts(std::string("fast"))).uncached.size(), 0u);
  const calls::CallEntry* prune = calls::find_call("prune_semantic_cache");
  ASSERT_NE(prune, nullptr);
  // With no live hashes the last entry within reach, that of b.md, goes as well. The count is 1
  // and not 2 because "fast" is passed over again.
  EXPECT_EQ(prune->fn(Json{{"root", tree.root()}, {"live_hashes", Json::array()}}).value, Json(1));
  // A .tmp file and a JSON file in a neighbouring cache folder are outside what pruning may
  // delete.
  EXPECT_TRUE(fs::exists(keep_tmp));
  EXPECT_TRUE(fs::exists(other));
}

// Applies the same scope rule directly to a result, before anything is saved. The JSON is changed
// in place, and the returned pair tells which files were dropped and how many nodes went.
TEST(ScopeSemanticResult, DropsOutOfScopeItemsAndTheirDanglingEdges) {
  CacheTree tree;
  // b_z is defined both in and out of scope, and "free" names no file at all.
  Json result{{"nodes", Json::array({node("a_x", "a.md"), node("b_y", tree.path("b.md")), node("free", ""),
                                     node("b_z", "b.md"), node("b_z", "a.md")})},
              {"edges", Json::array({edge("a_x", "b_y", "a.md"), edge("a_x", "b_z", "a.md"),
                                     Json{{"source", "a_x"}, {"target", "b_y"}}})}};
  const auto [files, count] = scope_semantic_result(result, tree.root(), std::vector<std::string>{"a.md"});
  // One node gave b.md as an absolute path and one as a relative path; both are reported as the
  // same relative name.
  EXPECT_EQ(files, std::set<std::string>{"b.md"});
  // b_y and the copy of b_z from b.md. The node without a file is not counted, because no file can
  // place it out of scope.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ids(result["nodes"]), (std::vector<std::string>{"a_x", "free", "b_z"}));
  ASSERT_EQ(result["edges"].size(), 1u);  // both edges to b_y dangle, with or without a source file
  EXPECT_EQ(result["edges"][0]["target"], "b_z");
  EXPECT_EQ(result["hyperedges"], Json::array());  // a missing bucket becomes an empty list

  Json untouched{{"nodes", Json::array({node("b_y", "b.md")})}};
  const Json before = untouched;
  // Without a scope nothing is touched: not even the missing buckets are filled in, unlike above.
  EXPECT_EQ(scope_semantic_result(untouched, tree.root(), std::nullopt).second, 0);
  EXPECT_EQ(untouched, before);
}

TEST(SemanticCache, CheckAdapterGivesTheFourLists) {
  CacheTree tree;
  EXPECT_EQ(save_semantic_cache(Json::array({node("a_x", "a.md")}), nullptr, nullptr, tree.opts()), 1);
  // Goes through the call table, so arguments are given by name. The prompt has to equal the
  // default of opts(), otherwise a.md would miss too.
  const Json got = calls::find_call("check_semantic_cache")
                       ->fn(Json{{"files", Json::array({"a.md", "b.md"})}, {"root", tree.root()},
                                 {"prompt", "extract things"}})
                       .value;
  ASSERT_EQ(got.size(), 4u);
  // The cached nodes come first and the uncached files last; callers depend on these positions.
  EXPECT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[3], Json::array({"b.md"}));
}

}  // namespace
}  // namespace kelvora::semantic
