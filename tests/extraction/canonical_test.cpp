/*
 * Checks how canonicalize_file_ids (stage one) and finalize_stored_paths (stage two) turn ids and
 * paths made from absolute input paths into anchor-relative ones. The small helpers mint ids the
 * way they arrive from extraction, RunBuilder gathers them into per-file records, and joined
 * merges those into the run-wide lists that the stages rewrite in place. Stage one settles ids,
 * duplicate aliases and re-export chains; stage two rewrites the stored paths and whatever ids
 * still come from absolute paths. Where a test runs both, stage one goes first. TempTree supplies
 * real files and links, since several expectations depend on what a path resolves to.
 */
#include "kelvora/extraction/canonical.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/foundation/ids.hpp"

namespace {

namespace kf = kelvora::foundation;
using kelvora::Json;
using kelvora::Record;
using kelvora::extraction::ExtractionRun;
using kelvora::extraction::FileRecord;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::RecordPtr;
using kelvora::testing::TempTree;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A file's incoming id is made from its whole path, suffix included, while symbol ids are made
// from stem_of plus a name. Stage one therefore has to recognise two spellings per file, and tests
// must pick the right one: id_of for the file node, make_id with stem_of for what the file
// defines.
std::string id_of(const std::string& text) { return kf::make_id({text}); }

// The path without its last suffix, as extractors build id prefixes from it.
std::string stem_of(const std::string& path) { return path.substr(0, path.rfind('.')); }

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0.
std::string support_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An empty source_file makes a stub, a node that belongs to no file; its location is left empty
// too. Tests use stubs to check that an id resembling a file's id is left alone.
RecordPtr node(const std::string& id, const std::string& label, const std::string& source_file) {
  return make_record({{"id", id},
                      {"label", label},
                      {"file_type", "code"},
                      {"source_file", source_file},
                      {"source_location", source_file.empty() ? "" : "L1"}});
}

// Everything but the arguments is constant, so two edges with the same ends, relation and source
// file differ at most in target_file. The alias tests rely on this: edge_key covers the other
// fields, so a varying weight or location here would stop such edges from counting as twins.
RecordPtr edge(const std::string& source, const std::string& target, const std::string& relation,
               const std::string& source_file, const std::string& target_file = "") {
  Json e = {{"source", source},           {"target", target},          {"relation", relation},
            {"confidence", "EXTRACTED"}, {"source_file", source_file}, {"source_location", "L1"},
            {"weight", 1.0}};
  // The key is left out rather than stored empty, so an edge made without a target file has no
  // target_file field at all.
  if (!target_file.empty()) e["target_file"] = target_file;
  return make_record(std::move(e));
}

// A run over per-file records, joined in input order as the driver joins them.
struct RunBuilder {
  ExtractionRun run;
  explicit RunBuilder(const std::string& anchor) { run.anchor = anchor; }

  // Fill the returned record before calling file again, as the tests here do: adding another entry
  // to per_file can move the earlier ones and leave the old reference dangling. The path goes to
  // inputs at the same index as its record, which keeps the two lists parallel.
  FileRecord& file(const std::string& path) {
    run.inputs.push_back(path);
    run.per_file.emplace_back();
    // The list is optional, so it is set to an empty one here; tests can then push through
    // raw_calls-> without creating it first.
    run.per_file.back().raw_calls = RecordList{};
    return run.per_file.back();
  }
  // Call this once, after the last record is filled. It appends to the run-wide lists without
  // clearing them, so a second call would double the contents, and nodes or edges added to a
  // record's lists afterwards would not reach the joined ones.
  ExtractionRun& joined() {
    for (auto& record : run.per_file) {
      run.nodes.insert(run.nodes.end(), record.nodes.begin(), record.nodes.end());
      run.edges.insert(run.edges.end(), record.edges.begin(), record.edges.end());
      if (record.raw_calls) run.raw_calls.insert(run.raw_calls.end(), record.raw_calls->begin(), record.raw_calls->end());
    }
    return run;
  }
};

// Order and duplicates are kept, so comparing the result with ElementsAre also proves that no node
// was dropped, added or moved.
std::vector<std::string> ids(const RecordList& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back((*r)["id"].get<std::string>());
  return out;
}

// Keeps the order of the matching edges and repeats a target that occurs twice, which lets the
// dedupe tests count surviving edges by the size of the result.
std::vector<std::string> targets(const RecordList& records, const std::string& relation) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if ((*r)["relation"] == relation) out.push_back((*r)["target"].get<std::string>());
  }
  return out;
}

// ---- stage one: file ids and symbol prefixes ------------------------------------

TEST(CanonicalFileIds, AbsoluteInputIdsBecomeAnchorRelativeEverywhere) {
  // Places one id in each spot where a file's ids can sit: nodes, edge ends, the caller of a raw
  // call, a list in extra, and the keys of a table in extra. If a rewrite missed one of these,
  // that entry would point at an id no node carries any more.
  TempTree tree{{"src/a.py", "def f():\n    g()\n"}, {"Sources/View.swift", ""}, {"Model.m", ""}};
  const std::string a = tree.path("src/a.py");
  const std::string swift = tree.path("Sources/View.swift");
  const std::string objc = tree.path("Model.m");
  RunBuilder b(tree.root());

  FileRecord& py = b.file(a);
  const std::string f = kf::make_id({stem_of(a), "f"});
  py.nodes = {node(id_of(a), "a.py", a), node(f, "f()", a)};
  py.edges = {edge(id_of(a), f, "contains", a)};
  py.raw_calls->push_back(make_record({{"caller_nid", f}, {"callee", "g"}, {"source_file", a},
                                       {"source_location", "L2"}, {"is_member_call", false}, {"receiver", nullptr}}));

  FileRecord& sw = b.file(swift);
  const std::string view = kf::make_id({stem_of(swift), "View"});
  sw.nodes = {node(id_of(swift), "View.swift", swift), node(view, "View", swift)};
  sw.extra["swift_extensions"] = Json::array({{{"nid", view}, {"label", "View"}}});

  FileRecord& m = b.file(objc);
  const std::string model = kf::make_id({stem_of(objc), "Model"});
  m.nodes = {node(id_of(objc), "Model.m", objc), node(model, "Model", objc)};
  m.extra["objc_field_types"] = {{"path", objc},
                                 {"tables", {{"Foreign", {{"x", "int"}}}, {model, {{"name", "NSString"}}}}}};

  auto& run = b.joined();
  kelvora::extraction::canonicalize_file_ids(run);

  // For src/a.py the file id drops both the tree's folder and the suffix, giving src_a, and its
  // symbol f becomes src_a_f. Model.m lies directly in the anchor, so the file is just model and
  // its class of the same name model_model; the two stay distinct because the symbol name is
  // appended to the file's prefix.
  EXPECT_THAT(ids(run.nodes), ElementsAre("src_a", "src_a_f", "sources_view", "sources_view_view", "model",
                                          "model_model"));
  EXPECT_EQ((*run.edges[0])["source"], "src_a");
  EXPECT_EQ((*run.edges[0])["target"], "src_a_f");
  EXPECT_EQ((*run.raw_calls[0])["caller_nid"], "src_a_f");
  EXPECT_EQ(run.per_file[1].extra["swift_extensions"][0]["nid"], "sources_view_view");
  // Only mapped keys change; the table keeps its order.
  const Json& tables = run.per_file[2].extra["objc_field_types"]["tables"];
  std::vector<std::string> keys;
  for (auto it = tables.begin(); it != tables.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("Foreign", "model_model"));
  EXPECT_EQ(tables["model_model"]["name"], "NSString");
  // Stored paths are stage two's business.
  EXPECT_EQ((*run.nodes[0])["source_file"], a);
}

TEST(CanonicalFileIds, PackageNodesKeepTheirIds) {
  TempTree tree{{"pkg/mod.go", ""}};
  const std::string go = tree.path("pkg/mod.go");
  RunBuilder b(tree.root());
  FileRecord& rec = b.file(go);
  // This id has the same shape as a symbol id, stem plus name, and would turn into pkg_mod_main if
  // it were treated as one. Only the type field set below tells it apart, so the expected id is
  // still the one built from the absolute path.
  const std::string pkg = kf::make_id({stem_of(go), "main"});
  rec.nodes = {node(id_of(go), "mod.go", go), node(pkg, "main", go)};
  (*rec.nodes[1])["type"] = "package";
  auto& run = b.joined();
  kelvora::extraction::canonicalize_file_ids(run);
  EXPECT_THAT(ids(run.nodes), ElementsAre("pkg_mod", pkg));
}

TEST(CanonicalFileIds, ImportsOfFilesOutsideTheAnchorGetPortableIds) {
  TempTree tree{{"w/x/y/z/proj/app.py", ""},
                {"w/x/y/lib/util.py", ""},
                {"w/far/util.py", ""},
                {"util.py", ""}};
  const std::string app = tree.path("w/x/y/z/proj/app.py");
  const std::string near = tree.path("w/x/y/lib/util.py");
  const std::string far = tree.path("w/far/util.py");
  const std::string farther = tree.path("util.py");
  RunBuilder b(tree.path("w/x/y/z/proj"));
  FileRecord& rec = b.file(app);
  rec.nodes = {node(id_of(app), "app.py", app)};
  for (const auto& target : {near, far, farther}) rec.edges.push_back(edge(id_of(app), id_of(target), "imports_from", app, target));
  auto& run = b.joined();
  kelvora::extraction::canonicalize_file_ids(run);

  const std::string bare = kf::make_id({"ext", "util.py"});
  // From w/x/y/z/proj, the first file is two levels up, so it keeps its relative path
  // ../../lib/util.py. The other two would need four and five levels, beyond the limit of three,
  // and fall back to the file name alone. They therefore share one id although they are different
  // files, yet both edges remain.
  EXPECT_THAT(targets(run.edges, "imports_from"), ElementsAre(kf::make_id({"ext", "../../lib/util.py"}), bare, bare));
  EXPECT_EQ((*run.edges[0])["source"], "app");
}

TEST(CanonicalFileIds, InputOutsideTheAnchorKeepsItsIdsUntilStageTwo) {
  TempTree tree{{"proj/main.py", ""}, {"other/x.py", ""}};
  const std::string x = tree.path("other/x.py");
  RunBuilder b(tree.path("proj"));
  FileRecord& rec = b.file(x);
  const std::string f = kf::make_id({stem_of(x), "f"});
  rec.nodes = {node(id_of(x), "x.py", x), node(f, "f()", x)};
  rec.edges = {edge(id_of(x), f, "contains", x)};
  auto& run = b.joined();

  // The file is an input of the run but lies outside the anchor, so stage one leaves its file id
  // and symbol id exactly as built. A caller that stopped here would still hold ids containing the
  // absolute path.
  kelvora::extraction::canonicalize_file_ids(run);
  EXPECT_THAT(ids(run.nodes), ElementsAre(id_of(x), f));

  kelvora::extraction::finalize_stored_paths(run);
  // The id is made from the whole relative path, suffix included, unlike ids inside the anchor,
  // where src/a.py becomes src_a without it. The edge's source must change together with the
  // node's id, or the two would no longer meet.
  const std::string ext = kf::make_id({"ext", "../other/x.py"});
  EXPECT_EQ((*run.nodes[0])["id"], ext);
  EXPECT_EQ((*run.nodes[0])["source_file"], "../other/x.py");
  EXPECT_EQ((*run.nodes[1])["source_file"], "../other/x.py");
  EXPECT_EQ((*run.edges[0])["source"], ext);
  EXPECT_EQ((*run.edges[0])["source_file"], "../other/x.py");
}

TEST(CanonicalFileIds, ShellEntryNodesFollowTheirScript) {
  TempTree tree{{"run.sh", "echo hi\n"}, {"tools/deploy.sh", "./../run.sh\n"}};
  const std::string run_sh = tree.path("run.sh");
  const std::string deploy = tree.path("tools/deploy.sh");
  RunBuilder b(tree.root());
  FileRecord& r1 = b.file(run_sh);
  r1.nodes = {node(id_of(run_sh), "run.sh", run_sh), node(id_of(run_sh) + "__entry", "run.sh script", run_sh)};
  r1.raw_calls->push_back(make_record({{"caller_nid", id_of(run_sh) + "__entry"}, {"callee", "echo"},
                                       {"source_file", run_sh}, {"source_location", "L1"}, {"language", "bash"}}));
  FileRecord& r2 = b.file(deploy);
  r2.nodes = {node(id_of(deploy), "deploy.sh", deploy), node(id_of(deploy) + "__entry", "deploy.sh script", deploy)};
  // The target belongs to another input file, and the edge has to end on the same id that run.sh's
  // own entry node receives. Both are built from id_of plus the suffix, so the mapping has to
  // cover the entry form as well as the plain file id.
  r2.edges = {edge(id_of(deploy) + "__entry", id_of(run_sh) + "__entry", "calls", deploy, run_sh)};
  auto& run = b.joined();
  kelvora::extraction::canonicalize_file_ids(run);

  // The file node loses its suffix and becomes run, while the entry node keeps it and becomes
  // run_sh__entry. Code that looks up an entry cannot simply append __entry to the final id of the
  // file node.
  EXPECT_THAT(ids(run.nodes), ElementsAre("run", "run_sh__entry", "tools_deploy", "tools_deploy_sh__entry"));
  EXPECT_EQ((*run.edges[0])["source"], "tools_deploy_sh__entry");
  EXPECT_EQ((*run.edges[0])["target"], "run_sh__entry");
  EXPECT_EQ((*run.raw_calls[0])["caller_nid"], "run_sh__entry");
}

TEST(CanonicalFileIds, ScriptsOutsideTheAnchorKeepTheirEntrySuffix) {
  TempTree tree{{"proj/deploy.sh", "../tools/run.sh\n"}, {"tools/run.sh", "echo hi\n"}};
  const std::string deploy = tree.path("proj/deploy.sh");
  const std::string outside = tree.path("tools/run.sh");
  // Both blocks expect names derived from this one id. Stage one's target for a script that was
  // merely invoked thus equals the entry id that stage two gives the script once it is extracted,
  // so an edge and a node made in different runs agree.
  const std::string ext = kf::make_id({"ext", "../tools/run.sh"});

  // Invoked but not extracted: stage one names it by its portable path.
  {
    RunBuilder b(tree.path("proj"));
    FileRecord& rec = b.file(deploy);
    rec.nodes = {node(id_of(deploy), "deploy.sh", deploy), node(id_of(deploy) + "__entry", "deploy.sh script", deploy)};
    rec.edges = {edge(id_of(deploy) + "__entry", id_of(outside) + "__entry", "calls", deploy, outside)};
    auto& run = b.joined();
    kelvora::extraction::canonicalize_file_ids(run);
    EXPECT_EQ((*run.edges[0])["source"], "deploy_sh__entry");
    EXPECT_EQ((*run.edges[0])["target"], ext + "__entry");
  }
  // Extracted itself: its ids wait for stage two.
  {
    RunBuilder b(tree.path("proj"));
    FileRecord& rec = b.file(outside);
    rec.nodes = {node(id_of(outside), "run.sh", outside), node(id_of(outside) + "__entry", "run.sh script", outside)};
    auto& run = b.joined();
    kelvora::extraction::canonicalize_file_ids(run);
    EXPECT_THAT(ids(run.nodes), ElementsAre(id_of(outside), id_of(outside) + "__entry"));
    kelvora::extraction::finalize_stored_paths(run);
    EXPECT_THAT(ids(run.nodes), ElementsAre(ext, ext + "__entry"));
  }
}

// A file node named after its stem alone follows the file, given by its own
// path or through a linked folder, as its prefixed symbols do.
TEST(CanonicalFileIds, FileNodesNamedAfterTheStemFollowTheirFile) {
  TempTree tree{{"cl/shop.lisp", "(defpackage :shop)\n"}};
  tree.symlink(tree.path("cl"), "linked");
  for (const std::string& path : {tree.path("cl/shop.lisp"), tree.path("linked/shop.lisp")}) {
    SCOPED_TRACE(path);
    RunBuilder b(tree.root());
    FileRecord& rec = b.file(path);
    const std::string file = kf::make_id({stem_of(path)});
    const std::string package = kf::make_id({stem_of(path), "shop"});
    // The last node is a stub whose id, cl, equals the folder name and is also the beginning of
    // cl_shop. It belongs to no file, so neither the node nor the edge pointing at it may pick up
    // a file prefix.
    rec.nodes = {node(file, "shop.lisp", path), node(package, "shop", path), node("cl", "cl", "")};
    rec.edges = {edge(file, package, "contains", path), edge(package, "cl", "imports", path)};
    auto& run = b.joined();
    kelvora::extraction::canonicalize_file_ids(run);
    const std::string own = path == tree.path("cl/shop.lisp") ? "cl_shop" : "linked_shop";
    EXPECT_THAT(ids(run.nodes), ElementsAre(own, own + "_shop", "cl"));
    EXPECT_EQ((*run.edges[0])["source"], own);
    EXPECT_EQ((*run.edges[0])["target"], own + "_shop");
    EXPECT_EQ((*run.edges[1])["target"], "cl");
  }
}

// A category file names its class through the class's own file stem, which may
// be a file of the run or a framework class's: either way its ids lose the folder.
TEST(CanonicalFileIds, CategoryFilesRewriteTheirClassStem) {
  struct Case {
    const char* file;
    std::string class_name;
    std::string class_stem;  // relative, as the extractor derives it
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"objc/Store+Extra.m", "Store", "objc/Store", {"objc_store_extra", "objc_store_store", "objc_store_store_extra"}},
      {"objc/NSString+Shout.h", "NSString", "objc/NSString",
       {"objc_nsstring_shout", "objc_nsstring_nsstring", "objc_nsstring_nsstring_extra"}},
      // Not a category name: the whole stem is the class stem, rewritten as the file's own.
      {"objc/A+B+C.m", "A", "objc/A+B+C", {"objc_a_b_c", "objc_a_b_c_a", "objc_a_b_c_a_extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempTree tree{{c.file, ""}};
    const std::string path = tree.path(c.file);
    RunBuilder b(tree.root());
    FileRecord& rec = b.file(path);
    // The class id starts from the class's stem, not the category file's. For objc/Store+Extra.m
    // that is objc/Store plus Store, which must end as objc_store_store, while the file node
    // itself becomes objc_store_extra. The tree holds only the category file, so the result cannot
    // depend on a file for the class being present.
    const std::string cls = kf::make_id({tree.path(c.class_stem), c.class_name});
    const std::string method = kf::make_id({cls, "extra"});
    rec.nodes = {node(id_of(path), support_name(path), path),
                 node(cls, c.class_name, path), node(method, "-extra", path)};
    auto& run = b.joined();
    kelvora::extraction::canonicalize_file_ids(run);
    EXPECT_EQ(ids(run.nodes), c.want);
  }
}

// A file reached through a link inside the tree is a file of its own: its ids
// take its own path's prefix, whichever of the two comes first.
TEST(CanonicalFileIds, AFileLinkedInsideTheTreeKeepsItsOwnPrefix) {
  for (const char* link_name : {"alias", "zlink"}) {
    SCOPED_TRACE(link_name);
    TempTree tree{{"pkg/real.py", "def f():\n    return 1\n"}};
    tree.symlink("real.py", std::string("pkg/") + link_name + ".py");
    const std::string real = tree.path("pkg/real.py");
    const std::string link = tree.path(std::string("pkg/") + link_name + ".py");
    std::vector<std::string> inputs{link, real};
    // Sorting puts alias.py before real.py and zlink.py after it, so the two loop passes cover
    // both orders in which the link and its target can arrive.
    std::sort(inputs.begin(), inputs.end());
    RunBuilder b(tree.root());
    for (const auto& path : inputs) {
      FileRecord& rec = b.file(path);
      const std::string f = kf::make_id({stem_of(path), "f"});
      rec.nodes = {node(id_of(path), support_name(path), path), node(f, "f()", path)};
      rec.edges = {edge(id_of(path), f, "contains", path)};
    }
    // A later pass named a symbol of the target through its resolved path.
    b.run.per_file.back().edges.push_back(edge(id_of(real), kf::make_id({stem_of(real), "g"}), "calls", real));
    auto& run = b.joined();
    kelvora::extraction::canonicalize_file_ids(run);
    kelvora::extraction::finalize_stored_paths(run);

    const std::string own = std::string("pkg_") + link_name;
    std::vector<std::string> expected{own, own + "_f", "pkg_real", "pkg_real_f"};
    // The list is written with the link's two ids first. When real.py sorts first, as with zlink,
    // rotating by two moves its pair to the front to match the input order.
    if (inputs[0] == real) std::rotate(expected.begin(), expected.begin() + 2, expected.end());
    EXPECT_THAT(ids(run.nodes), ::testing::ElementsAreArray(expected));
    for (const auto& e : run.edges) {
      const std::string source = (*e)["source"].get<std::string>();
      const std::string target = (*e)["target"].get<std::string>();
      // Searching with rfind from position 0 tests for a prefix. The comparison with a relative
      // source_file works only because stage two has already rewritten the stored paths; before
      // it, that field would still be absolute and the link's prefix would be expected for both
      // files.
      EXPECT_EQ(source.rfind((*e)["source_file"] == "pkg/real.py" ? "pkg_real" : own, 0), 0u) << source;
      EXPECT_EQ(target.rfind(source, 0), 0u) << target;
    }
    EXPECT_THAT(targets(run.edges, "calls"), ElementsAre("pkg_real_g"));
  }
}

// ---- stage one: alias dedupe ------------------------------------------------------

// Inputs named through a link to the anchor: ids made from the linked path and
// from the real path both name one symbol.
struct LinkedTree {
  TempTree tree{{"proj/src/a.ts", "export function f() {}\n"}, {"proj/src/b.ts", "import { f } from './a';\n"}};
  std::string a, b, real_a;
  LinkedTree() {
    // The link stands beside proj, not inside it, so by its text alias/src/a.ts is outside the
    // anchor. Getting src_a from it requires resolving the link, which is what gives one symbol
    // two incoming ids.
    tree.symlink(tree.path("proj"), "alias");
    a = tree.path("alias/src/a.ts");
    b = tree.path("alias/src/b.ts");
    real_a = tree.path("proj/src/a.ts");
  }
};

TEST(AliasDedupe, ImportThroughTheOtherPathFormIsDroppedWhenItsTwinExists) {
  LinkedTree t;
  RunBuilder rb(t.tree.path("proj"));
  FileRecord& ra = rb.file(t.a);
  ra.nodes = {node(id_of(t.a), "a.ts", t.a), node(kf::make_id({stem_of(t.a), "f"}), "f()", t.a)};
  FileRecord& rbf = rb.file(t.b);
  rbf.nodes = {node(id_of(t.b), "b.ts", t.b)};
  const std::string via_real = kf::make_id({stem_of(t.real_a), "f"});
  rbf.edges = {edge(id_of(t.b), kf::make_id({stem_of(t.a), "f"}), "imports", t.b),
               edge(id_of(t.b), via_real, "imports", t.b, t.real_a),
               edge(id_of(t.b), via_real, "re_exports", t.b, t.real_a)};
  auto& run = rb.joined();
  kelvora::extraction::canonicalize_file_ids(run);

  EXPECT_THAT(ids(run.nodes), ElementsAre("src_a", "src_a_f", "src_b"));
  // Three edges went in. The two imports reach src_a_f by different spellings, and the one through
  // the real path is dropped because its twin exists; the difference in target_file does not keep
  // them apart. The re-export has another relation, hence no twin, and is renamed instead of
  // dropped.
  ASSERT_EQ(run.edges.size(), 2u);
  EXPECT_THAT(targets(run.edges, "imports"), ElementsAre("src_a_f"));
  EXPECT_THAT(targets(run.edges, "re_exports"), ElementsAre("src_a_f"));
}

// Two edges use the alias id and one uses the direct id. If no node owns the alias, both alias
// edges go and one import is left. If a node owns it, the single direct edge can pay for only one
// drop, so two imports remain.
TEST(AliasDedupe, AnAliasThatIsANodeIdConsumesOneTwinPerDrop) {
  struct Case {
    bool alias_is_a_node;
    size_t imports_left;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.alias_is_a_node);
    LinkedTree t;
    RunBuilder rb(t.tree.path("proj"));
    FileRecord& ra = rb.file(t.a);
    ra.nodes = {node(id_of(t.a), "a.ts", t.a), node(kf::make_id({stem_of(t.a), "f"}), "f()", t.a)};
    const std::string via_real = kf::make_id({stem_of(t.real_a), "f"});
    if (c.alias_is_a_node) ra.nodes.push_back(node(via_real, "f", ""));
    FileRecord& rbf = rb.file(t.b);
    rbf.nodes = {node(id_of(t.b), "b.ts", t.b)};
    rbf.edges = {edge(id_of(t.b), via_real, "imports", t.b), edge(id_of(t.b), via_real, "imports", t.b),
                 edge(id_of(t.b), kf::make_id({stem_of(t.a), "f"}), "imports", t.b)};
    auto& run = rb.joined();
    kelvora::extraction::canonicalize_file_ids(run);
    EXPECT_EQ(targets(run.edges, "imports").size(), c.imports_left);
    // The direct import was added last, so finding it at the end shows that the removals came out
    // of the alias edges before it.
    EXPECT_EQ(targets(run.edges, "imports").back(), "src_a_f");
  }
}

// ---- stage one: re-export chains --------------------------------------------------

// m0 imports g from m1; m1 .. m(n-1) each re-export g from the next; m(n) defines g.
// Edges come in input order, so each round settles one more link from the end.
ExtractionRun& reexport_chain(TempTree& tree, RunBuilder& b, int n, bool second_definition = false) {
  // Writes the file as well as naming it, so the next file exists on disk before an edge points to
  // it. A file gets written more than once along the chain, which does no harm because the content
  // is empty each time.
  auto path = [&](int i) { return tree.write("m" + std::to_string(i) + ".ts", ""); };
  for (int i = 0; i <= n; ++i) {
    const std::string p = path(i);
    FileRecord& rec = b.file(p);
    rec.nodes = {node(id_of(p), "m" + std::to_string(i) + ".ts", p)};
    if (i == n) rec.nodes.push_back(node(kf::make_id({stem_of(p), "g"}), "g()", p));
    if (i < n) {
      const std::string next = path(i + 1);
      rec.edges.push_back(edge(id_of(p), kf::make_id({stem_of(next), "g"}), i == 0 ? "imports" : "re_exports", p, next));
    }
    // Gives m1 a second re-export of g, from the extra file numbered n + 1. With n = 2, m1 then
    // points at both m2_g and m3_g.
    if (second_definition && i == 1) {
      const std::string other = path(n + 1);
      rec.edges.push_back(edge(id_of(p), kf::make_id({stem_of(other), "g"}), "re_exports", p, other));
    }
  }
  if (second_definition) {
    const std::string p = path(n + 1);
    FileRecord& rec = b.file(p);
    rec.nodes = {node(id_of(p), "other.ts", p), node(kf::make_id({stem_of(p), "g"}), "g()", p)};
  }
  return b.joined();
}

TEST(ReexportChains, ImportEndsAtTheDefinitionWithinEightRounds) {
  struct Case {
    int files;
    std::string import_target;
  };
  // Eight pending links settle in eight rounds; a ninth is left to the synthesised target.
  for (const Case& c : {Case{1, "m1_g"}, Case{2, "m2_g"}, Case{9, "m9_g"}, Case{10, "m1_g"}}) {
    SCOPED_TRACE(c.files);
    TempTree tree;
    RunBuilder b(tree.root());
    auto& run = reexport_chain(tree, b, c.files);
    kelvora::extraction::canonicalize_file_ids(run);
    // A chain of n files has n - 1 re-exports behind the one import. For n = 9 that is eight
    // links, so the import reaches m9_g; for n = 10 it is nine, and the import stays at m1_g. With
    // n = 1 the same m1_g is expected for another reason: m1 defines g itself.
    EXPECT_EQ(targets(run.edges, "imports").at(0), c.import_target);
  }
}

TEST(ReexportChains, TwoCandidateTargetsLeaveTheSynthesisedTarget) {
  TempTree tree;
  RunBuilder b(tree.root());
  auto& run = reexport_chain(tree, b, 2, /*second_definition=*/true);
  kelvora::extraction::canonicalize_file_ids(run);
  // No node has the id m1_g: m1 only passes g on. With two definitions to choose from, the import
  // stops at the file it names instead of settling on one of them, and both re-exports keep their
  // own targets.
  EXPECT_THAT(targets(run.edges, "imports"), ElementsAre("m1_g"));
  EXPECT_THAT(targets(run.edges, "re_exports"), UnorderedElementsAre("m2_g", "m3_g"));
}

TEST(ReexportChains, ImportOfAMissingSymbolGetsTheFileIdAndSymbol) {
  TempTree tree{{"lib/a.ts", ""}, {"app.ts", ""}};
  const std::string a = tree.path("lib/a.ts");
  const std::string app = tree.path("app.ts");
  RunBuilder b(tree.root());
  b.file(a).nodes = {node(id_of(a), "a.ts", a)};
  FileRecord& rec = b.file(app);
  rec.nodes = {node(id_of(app), "app.ts", app)};
  // The file exists but defines no such symbol, so there is no node to match. The target is still
  // rewritten, to the file's new id lib_a plus the symbol, which keeps the absolute path out of
  // the edge.
  rec.edges = {edge(id_of(app), kf::make_id({stem_of(a), "missing"}), "imports", app, a)};
  auto& run = b.joined();
  kelvora::extraction::canonicalize_file_ids(run);
  EXPECT_THAT(targets(run.edges, "imports"), ElementsAre("lib_a_missing"));
}

// ---- stage two --------------------------------------------------------------------

TEST(StoredPaths, AbsolutePathsBecomeAnchorRelativeAndRelativeOnesStay) {
  TempTree tree{{"src/a.h", ""}, {"src/a.c", ""}};
  const std::string h = tree.path("src/a.h");
  const std::string c = tree.path("src/a.c");
  // Built by hand without inputs or per-file records: stage two works from the joined nodes and
  // edges alone. The ids are already in final form, so the closing check can show that rewriting
  // paths leaves them untouched.
  ExtractionRun run;
  run.anchor = tree.root();
  auto decl = node("src_a_f", "f()", h);
  (*decl)["definition_file"] = c;
  (*decl)["definition_location"] = "L3";
  run.nodes = {node("src_a", "a.h", h), decl, node("lib_b", "b.c", "lib/b.c")};
  run.edges = {edge("src_a", "src_a_f", "contains", h), edge("lib_b", "src_a_f", "calls", "lib/b.c")};
  kelvora::extraction::finalize_stored_paths(run);

  EXPECT_EQ((*run.nodes[0])["source_file"], "src/a.h");
  EXPECT_EQ((*run.nodes[1])["definition_file"], "src/a.c");
  EXPECT_EQ((*run.nodes[1])["definition_location"], "L3");
  EXPECT_EQ((*run.nodes[2])["source_file"], "lib/b.c");
  EXPECT_EQ((*run.edges[0])["source_file"], "src/a.h");
  EXPECT_EQ((*run.edges[1])["source_file"], "lib/b.c");
  EXPECT_THAT(ids(run.nodes), ElementsAre("src_a", "src_a_f", "lib_b"));
}

TEST(StoredPaths, IdsStillDerivedFromAbsolutePathsAreCanonicalised) {
  TempTree tree{{"src/A.java", ""}};
  const std::string java = tree.path("src/A.java");
  ExtractionRun run;
  run.anchor = tree.root();
  // The nodes have final ids but absolute source files, and this pairing is what lets stage two
  // tie the old spellings of A.java to src_a. The edges below then use those old spellings.
  run.nodes = {node("src_a", "A.java", java), node("src_a_a", "A", java)};
  run.edges = {
      // a pass that named the file by its input path
      edge(id_of(java), "src_a_a", "imports", java),
      // a derived id that no node owns: its longest mapped prefix is replaced
      edge("src_a", kf::make_id({stem_of(java), "helper", "x"}), "references", java),
      // the entry form of a mapped key
      edge("src_a", id_of(java) + "__entry", "calls", java),
      // an id of no file stays as it is
      edge("src_a", "abc_def", "calls", java),
  };
  kelvora::extraction::finalize_stored_paths(run);

  EXPECT_EQ((*run.edges[0])["source"], "src_a");
  EXPECT_EQ((*run.edges[1])["target"], "src_a_helper_x");
  // The whole file id is replaced before the entry suffix, so the result is src_a__entry without
  // java in it. This differs from stage one, where shell entries keep their suffix, as in
  // run_sh__entry.
  EXPECT_EQ((*run.edges[2])["target"], "src_a__entry");
  EXPECT_EQ((*run.edges[3])["target"], "abc_def");
}

TEST(StoredPaths, AKeyThatIsAnotherNodesIdIsNeverMapped) {
  TempTree tree{{"src/a.py", ""}};
  const std::string a = tree.path("src/a.py");
  const std::string stem_key = kf::make_id({stem_of(a)});
  ExtractionRun run;
  run.anchor = tree.root();
  // The file node still carries its first id; a stub happens to own the stem form.
  run.nodes = {node(id_of(a), "a.py", a), node(stem_key, "a", "")};
  run.edges = {edge(stem_key, id_of(a), "references", "")};
  kelvora::extraction::finalize_stored_paths(run);

  // Two old spellings could lead to src_a: the file's full id and its stem form. The stem form is
  // the stub's own id here, so it is left out of the mapping. Otherwise the stub would be renamed
  // to src_a and become indistinguishable from the file node, and the edge would turn into a
  // self-reference.
  EXPECT_THAT(ids(run.nodes), ElementsAre("src_a", stem_key));
  EXPECT_EQ((*run.edges[0])["source"], stem_key);
  EXPECT_EQ((*run.edges[0])["target"], "src_a");
}

TEST(StoredPaths, FilesOutsideTheAnchorClimbAtMostThreeLevels) {
  struct Case {
    std::string file;
    std::string stored;
  };
  TempTree tree{{"a/b/c/proj/x.py", ""}};
  const std::string anchor = tree.path("a/b/c/proj");
  // Seen from a/b/c/proj, a/u.py needs exactly three steps up and keeps them; u.py at the top
  // would need four, so only its name is stored. Each case is checked through the helper and
  // through a full stage two run, whose id must be built from the same stored text.
  for (const Case& c : {Case{"a/b/c/lib/u.py", "../lib/u.py"}, Case{"a/b/u.py", "../../u.py"},
                        Case{"a/u.py", "../../../u.py"}, Case{"u.py", "u.py"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(kelvora::extraction::detail::portable_out_of_root_path(tree.path(c.file), anchor), c.stored);
    ExtractionRun run;
    run.anchor = anchor;
    run.nodes = {node(id_of(tree.path(c.file)), "u.py", tree.path(c.file))};
    kelvora::extraction::finalize_stored_paths(run);
    EXPECT_EQ((*run.nodes[0])["source_file"], c.stored);
    EXPECT_EQ((*run.nodes[0])["id"], kf::make_id({"ext", c.stored}));
  }
}

TEST(EdgeKey, IgnoresTargetFileAndKeyOrder) {
  Record a(Json{{"source", "x"}, {"target", "y"}, {"relation", "imports"}, {"target_file", "/p/y.py"}});
  Record b(Json{{"relation", "imports"}, {"target", "y"}, {"source", "x"}});
  EXPECT_EQ(kelvora::extraction::detail::edge_key(a), kelvora::extraction::detail::edge_key(b));
  // The key lists its fields alphabetically, whatever order they were added in, and leaves
  // target_file out. Other fields do count: adding a weight to one edge makes the keys differ, so
  // edges match only when the rest of their data agrees.
  EXPECT_EQ(kelvora::extraction::detail::edge_key(b), R"({"relation":"imports","source":"x","target":"y"})");
  b["weight"] = 1.0;
  EXPECT_NE(kelvora::extraction::detail::edge_key(a), kelvora::extraction::detail::edge_key(b));
}

}  // namespace
