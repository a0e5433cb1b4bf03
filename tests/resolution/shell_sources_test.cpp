// The shell source pass: per-file records of scripts in a temporary tree, and
// whole runs through the Bash extractor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/resolution/passes.hpp"
#include "kelvora/resolution/shell_sources.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::FileRecord;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;
using kelvora::testing::TempTree;
using kelvora::testing::Triple;
using kelvora::testing::triples;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
namespace r = kelvora::resolution;

// The kind sits inside metadata, not at the top level. It separates file nodes, entry points and
// functions, and the functions are what calls can bind to.
Json bash_node(const std::string& id, const std::string& label, const std::string& kind) {
  return {{"id", id}, {"label", label}, {"file_type", "code"}, {"metadata", {{"language", "bash"}, {"kind", kind}}}};
}
// The place is fixed to main.sh whichever script the call belongs to; the default line L9 stands
// where a test does not look at it.
Json raw_call(const std::string& caller, const std::string& callee, const std::string& loc = "L9") {
  return {{"caller_nid", caller}, {"callee", callee}, {"language", "bash"}, {"source_file", "main.sh"},
          {"source_location", loc}};
}
// Builds the record of one script. It holds no path of its own: the pass pairs it with a path by
// position, so records and paths must be listed in the same order.
FileRecord script(std::initializer_list<Json> nodes, Json sources = Json::array(),
                  std::initializer_list<Json> calls = {}) {
  FileRecord rec;
  for (const auto& n : nodes) rec.nodes.push_back(make_record(n));
  rec.extra["bash_sources"] = std::move(sources);
  RecordList raw;
  for (const auto& c : calls) raw.push_back(make_record(c));
  rec.raw_calls = std::move(raw);
  return rec;
}
// The target is a Json and not a string, so that a test can hand in a number.
Json source_entry(const Json& target, const std::string& loc = "L1") {
  return {{"target_path", target}, {"source_file", "main.sh"}, {"source_location", loc}};
}

TEST(ShellSourcePass, SourcedScriptsAndTheirFunctions) {
  TempTree tree({{"main.sh", ""}, {"lib.sh", ""}, {"other.sh", ""}, {"deep.sh", ""}, {"outside.sh", ""}});
  std::vector<FileRecord> recs;
  // Seven entries, of which two lead to another input: lib.sh, written relative and listed twice,
  // and other.sh, written as an absolute path. The blank, the number and the bare string must be
  // skipped without an error. Among the calls, "lib_greet" is a node id and not a function name,
  // so it finds nothing; the call without a caller and the one marked as Go are ignored as well.
  recs.push_back(script({bash_node("main", "main.sh", "file"), bash_node("main_sh__entry", "main.sh script", "bash_entrypoint")},
                        Json::array({source_entry("lib.sh", "L1"), source_entry("./outside.sh", "L2"),
                                     source_entry(tree.path("other.sh"), "L3"), source_entry("  "), source_entry(5),
                                     "junk", source_entry("lib.sh", "L4")}),
                        {raw_call("main_sh__entry", "greet", "L5"), raw_call("main_sh__entry", "shared"),
                         raw_call("main_sh__entry", "deepfn"), raw_call("main_sh__entry", "hidden"),
                         raw_call("main_fn", "greet", "L7"), raw_call("main_fn", "helper"),
                         raw_call("main_sh__entry", "lib_greet"), raw_call("", "greet"),
                         {{"caller_nid", "main_sh__entry"}, {"callee", "greet"}, {"language", "go"}}}));
  // Labels come with and without parentheses, and a call to "greet" must find "greet()". The
  // source entry still names main.sh as its file, which later shows where the edge's place is
  // taken from.
  recs.push_back(script({bash_node("lib_greet", "greet()", "bash_function"), bash_node("lib_shared", "shared", "bash_function"),
                         bash_node("lib_helper", "helper", "bash_function")},
                        Json::array({source_entry("deep.sh")})));
  // The blanks and parentheses have to be stripped before names are compared. Otherwise this would
  // not count as a second "shared", and the call would wrongly bind to the one in lib.sh.
  recs.push_back(script({bash_node("other_shared", " shared() ", "bash_function")}));
  recs.push_back(script({bash_node("deep_deepfn", "deepfn", "bash_function")}));
  // outside.sh exists on disk but is no input, so its functions are no targets.
  const std::vector<std::string> paths = {tree.path("main.sh"), tree.path("lib.sh"), tree.path("other.sh"),
                                          tree.path("deep.sh")};
  // Entry i belongs to paths[i]; nothing else ties a record to its script.
  r::FileRecordRefs refs = {&recs[0], &recs[1], &recs[2], &recs[3]};
  // Each edge tests one side of the duplicate check, which compares source, target and relation
  // together. The first and the last block an edge the pass would otherwise make. The second and
  // third join the right nodes under another relation, so main to other and main_fn to lib_greet
  // are still added.
  const RecordList existing = kelvora::testing::records_of(R"([
      {"source": "main", "target": "lib", "relation": "imports_from"},
      {"source": "main", "target": "other", "relation": "imports"},
      {"source": "main_fn", "target": "lib_greet", "relation": "contains"},
      {"source": "main_fn", "target": "lib_helper", "relation": "calls"}])");

  // The result holds the new edges alone, sources first and calls after them. main_fn is not a
  // node in any record, yet its call gets an edge: the caller id is taken from the raw call as it
  // stands.
  const RecordList out = r::resolve_bash_source_edges(refs, paths, tree.root(), existing);
  // The extractor's own edge for lib.sh stands, so only other.sh and the
  // sourced script's own source are new; then the calls: one per caller, a name
  // of two sourced scripts binds nothing, nor does one sourced two levels down.
  EXPECT_THAT(triples(out), ElementsAre(Triple{"main", "other", "imports_from"}, Triple{"lib", "deep", "imports_from"},
                                        Triple{"main_sh__entry", "lib_greet", "calls"},
                                        Triple{"main_fn", "lib_greet", "calls"}));
  // L3 is the line of the entry for other.sh, so the place comes from the source statement that
  // made the edge.
  EXPECT_EQ(str_field(*out[0], "source_location"), "L3");
  EXPECT_EQ(str_field(*out[0], "context"), "import");
  // This edge starts at lib.sh, yet its file is main.sh, because the entry's own source_file goes
  // before the path of the script.
  EXPECT_EQ(str_field(*out[1], "source_file"), "main.sh");
  EXPECT_EQ((*out[2])["confidence"], "EXTRACTED");
  EXPECT_EQ((*out[2])["confidence_score"], 1.0);
  EXPECT_EQ(str_field(*out[2], "source_location"), "L5");
  EXPECT_EQ(str_field(*out[2], "context"), "call");
  EXPECT_EQ(existing.size(), 4u);
}

TEST(ShellSourcePass, EntriesWithoutPlaceOrMalformedRecords) {
  TempTree tree({{"a.sh", ""}, {"b.sh", ""}});
  // Three records serve four paths: the third place is a null pointer, so recs[2] stands for y.sh.
  std::vector<FileRecord> recs(3);
  recs[0].extra["bash_sources"] = Json::array({{{"target_path", "b.sh"}}});
  recs[0].raw_calls = RecordList{make_record({{"caller_nid", "a_sh__entry"}, {"callee", "f"}, {"language", "bash"}})};
  recs[1].nodes.push_back(make_record(bash_node("b_f", "f", "bash_function")));
  // An array in place of a node object. It sits beside a good function node, which must still be
  // found.
  recs[1].nodes.push_back(make_record(Json::array()));
  recs[2].extra["bash_sources"] = "not a list";
  // The null reference must be stepped over without shifting the others, or records and paths
  // would fall out of line.
  r::FileRecordRefs refs = {&recs[0], &recs[1], nullptr, &recs[2]};
  const RecordList out = r::resolve_bash_source_edges(
      refs, {tree.path("a.sh"), tree.path("b.sh"), tree.path("x.sh"), tree.path("y.sh")}, tree.root(), {});
  // An ASSERT, since out[0] and out[1] are read next. No node called a_sh__entry is given; the id
  // comes straight from the raw call.
  ASSERT_THAT(triples(out), ElementsAre(Triple{"a", "b", "imports_from"}, Triple{"a_sh__entry", "b_f", "calls"}));
  // Without a place of its own an edge takes the script's path and no line.
  EXPECT_EQ(str_field(*out[0], "source_file"), tree.path("a.sh"));
  EXPECT_EQ(str_field(*out[0], "source_location"), "");
  EXPECT_EQ(str_field(*out[1], "source_file"), tree.path("a.sh"));
}

TEST(ShellSourcePass, FileIdsInsideAndOutsideTheRoot) {
  TempTree tree({{"in/sub/y.sh", ""}, {"out/x.sh", ""}});
  // The link lies inside the root and its target outside, so the two ways of placing it, by name
  // or by target, give different ids.
  tree.symlink(tree.path("out/x.sh"), "in/link.sh");
  const std::string root = tree.path("in");
  EXPECT_EQ(r::detail::file_node_id_for_path(tree.path("in/sub/y.sh"), root), "sub_y");
  // Both the ".." step and the root's trailing slash must vanish before the root is cut off, or
  // one file would get two ids and its edges would miss its node.
  EXPECT_EQ(r::detail::file_node_id_for_path(tree.path("in/sub/../sub/y.sh"), root + "/"), "sub_y");
  // A file outside the root has no relative path, so its id is built from the whole absolute path.
  const std::string outside = r::detail::bash_make_id({tree.path("out/x.sh")});
  EXPECT_EQ(r::detail::file_node_id_for_path(tree.path("out/x.sh"), root), outside);
  // The link counts as the file it leads to. Going by the link's own place would give an id
  // relative to the root instead.
  EXPECT_EQ(r::detail::file_node_id_for_path(tree.path("in/link.sh"), root), outside);
}

TEST(ShellSourcePass, ExistingTriplesKeepTheRelation) {
  const RecordList edges = kelvora::testing::records_of(R"([
      {"source": "a", "target": "b", "relation": "contains"}, {"source": "a", "target": "b", "relation": "calls"},
      {"source": "", "target": "b", "relation": "calls"}, {"source": "a", "target": 3, "relation": "calls"}])");
  // Two relations between the same nodes stay two entries, which is what lets a held "contains"
  // leave room for a new "calls". Edges with an empty source or a target that is no string are
  // left out.
  EXPECT_EQ(r::existing_edge_pairs(edges),
            (r::EdgeTriples{{"a", "b", "calls"}, {"a", "b", "contains"}}));
}

using Edge = std::tuple<std::string, std::string, std::string, std::string>;  // source, target, relation, context

// A multiset, because this run has to show that an edge appears exactly once; a plain set would
// hide a second copy.
std::multiset<Edge> edge_multiset(const Json& record) {
  std::multiset<Edge> out;
  for (const auto& e : record["edges"])
    out.emplace(e["source"].get<std::string>(), e["target"].get<std::string>(), e["relation"].get<std::string>(),
                e.value("context", ""));
  return out;
}

TEST(ShellSourceRun, ScriptsThroughTheWholeRun) {
  // run.sh sources three files and calls three functions. src/.env and src/env.js both reduce to
  // the id src_env, a trap for any edge made from the sourced name alone. src/helpers has no
  // extension and is known as Bash by its first line. lib/far.sh defines far() but is not sourced.
  TempTree tree({
      {"src/run.sh", "source .env\nsource ./lib.sh\nsource helpers\ngreet\nhelp_me\nfar\n"},
      {"src/.env", "X=1\n"},
      {"src/env.js", "export function hello() {}\n"},
      {"src/lib.sh", "greet() { echo hi; }\n"},
      {"src/helpers", "#!/bin/bash\nhelp_me() { :; }\n"},
      {"lib/far.sh", "far() { :; }\n"},
  });
  // src/.env is in the tree but not in this list; lib/far.sh is listed, so far() is known to the
  // run and still must not be bound.
  const Json record = kelvora::extraction::extract(
      {tree.path("src/run.sh"), tree.path("src/env.js"), tree.path("src/lib.sh"), tree.path("src/helpers"),
       tree.path("lib/far.sh")},
      tree.root());
  const auto edges = edge_multiset(record);
  // The extractor's edge and the pass's are one edge.
  EXPECT_EQ(edges.count(Edge{"src_run", "src_lib", "imports_from", "import"}), 1u);
  EXPECT_THAT(edges, Contains(Edge{"src_run_sh__entry", "src_lib_greet", "calls", "call"}));
  // A script found by its first line takes part like any other.
  EXPECT_THAT(edges, Contains(Edge{"src_run", "src_helpers", "imports_from", "import"}));
  EXPECT_THAT(edges, Contains(Edge{"src_run_sh__entry", "src_helpers_help_me", "calls", "call"}));
  // ".env" is no input: nothing may land on env.js, whose file id is the same text.
  for (const auto& [s, t, rel, ctx] : edges) EXPECT_FALSE(s == "src_run" && t == "src_env") << rel;
  // A function of a script that is not sourced stays unbound.
  EXPECT_THAT(edges, Not(Contains(Edge{"src_run_sh__entry", "lib_far_far", "calls", "call"})));
}

TEST(ShellSourceRun, AScriptOutsideTheRoot) {
  TempTree tree({
      {"proj/run.sh", "source ../shared/tools.sh\ntool_up\n"},
      {"shared/tools.sh", "tool_up() { :; }\n"},
  });
  kelvora::extraction::ExtractOptions options;
  // The root is proj and not the whole tree, which puts shared/tools.sh outside it although the
  // script is an input.
  options.root = tree.path("proj");
  const Json record =
      kelvora::extraction::extract({tree.path("proj/run.sh"), tree.path("shared/tools.sh")}, tree.path("cache"),
                                   options);
  // The test compares ends of edges with this set and not with fixed ids, since the outside id
  // depends on where the temporary tree lies.
  std::set<std::string> node_ids;
  for (const auto& n : record["nodes"]) node_ids.insert(n["id"].get<std::string>());
  // The outside script's file id is made from its whole path, which the run
  // turns into its own id for outside files: the pass's edges meet its nodes.
  int linked = 0;
  for (const auto& e : record["edges"]) {
    const std::string rel = e["relation"];
    // Keeps the source edges and the call edges; those of other relations are not what the pass
    // makes.
    if (rel != "imports_from" && !(rel == "calls" && e.value("context", "") == "call")) continue;
    ++linked;
    // An end that is no node would mean the pass and the run had named the outside file in two
    // different ways.
    EXPECT_TRUE(node_ids.count(e["source"].get<std::string>())) << e["source"];
    EXPECT_TRUE(node_ids.count(e["target"].get<std::string>())) << e["target"];
  }
  // One source edge and one call edge. Without the count, the loop would also pass if no edge had
  // been made at all.
  EXPECT_EQ(linked, 2);  // the extractor's source edge and the pass's are one
}

}  // namespace
