/*
 * Checks that a cached extraction record survives a move of its project to another root, and that
 * entries land in, load from and vanish from the right folders. The first tests rewrite records in
 * memory with make_portable and restore_portable. The later ones go through save_cached and
 * load_cached on temporary trees and then look at the stored files directly. The cache keeps
 * process-wide state such as counters and remembered folders, so the fixture resets it around a
 * test and counter checks compare differences. The last part covers how a prompt, given as text or
 * as a file, becomes the fingerprint that selects a folder for semantic entries.
 */
#include "kelvora/foundation/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_out.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kf = kelvora::foundation;
namespace fs = std::filesystem;
using kelvora::Json;
using kelvora::testing::ScopedEnv;
using kelvora::testing::ScopedOut;
using kelvora::testing::TempTree;

namespace {

// Takes the place of the root in a stored record: an underscore after it continues an id, a slash
// continues a path. The text is spelled out here, so a change to the stored form, which would
// strand entries already on disk, fails these tests.
const std::string MARKER = "$kelvora-root$";


// Builds the folder name from the extractor version and the schema number, so the tests follow
// when either constant changes. AstFolderSweptOncePerProcess relies on the schema number coming
// last.
std::string ast_folder_name() {
  return "v" + std::string(kf::EXTRACTOR_VERSION) + "-s" + std::to_string(kf::AST_CACHE_SCHEMA);
}

// Returns the names of the direct children, folders included. Directory order is unspecified,
// hence the sort. A folder that cannot be opened gives an empty list through the error code, so an
// empty result does not prove that the folder exists.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a test a cache with no memory of earlier tests. Without the resets, a remembered file
// state or folder could turn an expected miss or sweep into something else, depending on test
// order.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kf::reset_stat_index_for_tests();
    kf::detail::reset_cache_memories_for_tests();
  }
  // The line sink set in ResolvePromptFingerprint captures a local vector by reference, so it must
  // be replaced before later code reports a line.
  void TearDown() override {
    kf::reset_stat_index_for_tests();
    kf::detail::reset_cache_memories_for_tests();
    kelvora::support::reset_line_sink();
  }
  // The entry file of a saved record, read back as stored.
  static std::string entry_path(const std::string& file, const std::string& root, const std::string& location,
                                const std::string& folder) {
    // The root only enters the hash, while location is the folder that holds kelvora-out. The two
    // differ when CacheOptions::cache_root is set. The folder argument is the part below cache,
    // such as "ast/" plus the versioned name.
    return location + "/kelvora-out/cache/" + folder + "/" + kf::file_hash(file, root) + ".json";
  }

  // With null, output goes to kelvora-out below the root or cache root, as the paths in these
  // tests expect; CacheFolderLayout passes a path to redirect it. Being a member, it is in force
  // before SetUp and until after TearDown.
  ScopedOut out{nullptr};
};

// ---- portable form ------------------------------------------------------------

TEST_F(CacheTest, PortableFormMovesIdsAndPathsToAnotherRoot) {
  Json record = {
      {"nodes", {{{"id", "home_u_proj_src_app_main"}, {"label", "main"}, {"source_file", "/home/u/proj/src/app.ts"}}}},
      {"edges",
       {{{"source", "home_u_proj_src_app_main"},
         {"target", "home_u_proj_src_lib"},
         {"relation", "imports"},
         {"source_file", "/home/u/proj/src/app.ts"},
         {"target_file", "/home/u/proj/src/lib.ts"}}}},
  };
  // The root /home/u/proj has the id home_u_proj, so home_u_proj_src_app_main keeps only
  // _src_app_main behind the marker. A node's or edge's source_file becomes relative instead,
  // while target_file gets the marker.
  kf::detail::make_portable(record, "/home/u/proj/src/app.ts", "/home/u/proj");
  EXPECT_EQ(record["nodes"][0]["id"], MARKER + "_src_app_main");
  EXPECT_EQ(record["nodes"][0]["source_file"], "src/app.ts");
  EXPECT_EQ(record["edges"][0]["source_file"], "src/app.ts");
  EXPECT_EQ(record["edges"][0]["target"], MARKER + "_src_lib");
  EXPECT_EQ(record["edges"][0]["target_file"], MARKER + "/src/lib.ts");

  // The stored record no longer names the old root, so everything restored here comes from the new
  // root passed in. A relative source_file is joined to it.
  kf::detail::restore_portable(record, "/work/proj/src/app.ts", "/work/proj");
  EXPECT_EQ(record["nodes"][0]["id"], "work_proj_src_app_main");
  EXPECT_EQ(record["nodes"][0]["source_file"], "/work/proj/src/app.ts");
  EXPECT_EQ(record["edges"][0]["source"], "work_proj_src_app_main");
  EXPECT_EQ(record["edges"][0]["target"], "work_proj_src_lib");
  EXPECT_EQ(record["edges"][0]["target_file"], "/work/proj/src/lib.ts");
  EXPECT_EQ(record["nodes"][0]["label"], "main");
}

// Under a short root, texts that merely begin like the root's id must not be
// marked: neither a source file just made relative nor a label.
TEST_F(CacheTest, ShortRootKeepsLookalikeTexts) {
  // The root /app has the id app, so the label app_init and the file name app_routes.py both start
  // like an id under that root. Only the field a text sits in can tell them apart.
  const Json original = {
      {"nodes",
       {{{"id", "app_app_routes_init"}, {"label", "app_init"}, {"source_file", "app_routes.py"}},
        {{"id", "app_app_routes"}, {"label", "app_routes.py"}, {"source_file", "/app/app_routes.py"}}}},
      {"edges",
       {{{"source", "app_app_routes"},
         {"target", "app_app_routes_init"},
         {"relation", "contains"},
         {"context", "app_scope"},
         {"source_file", "/app/app_routes.py"}}}},
      {"raw_calls",
       {{{"caller_nid", "app_app_routes_init"}, {"callee", "app_start"}, {"source_file", "app_routes.py"}}}},
  };
  Json stored = original;
  kf::detail::make_portable(stored, "/app/app_routes.py", "/app");
  EXPECT_EQ(stored["nodes"][0]["source_file"], "app_routes.py");
  EXPECT_EQ(stored["nodes"][0]["label"], "app_init");
  EXPECT_EQ(stored["nodes"][1]["label"], "app_routes.py");
  EXPECT_EQ(stored["nodes"][1]["source_file"], "app_routes.py");
  EXPECT_EQ(stored["edges"][0]["context"], "app_scope");
  EXPECT_EQ(stored["raw_calls"][0]["callee"], "app_start");
  // Just the leading root id is replaced: app_app_routes_init is app followed by _app_routes_init,
  // and the second app belongs to the file name.
  EXPECT_EQ(stored["nodes"][0]["id"], MARKER + "_app_routes_init");
  EXPECT_EQ(stored["raw_calls"][0]["caller_nid"], MARKER + "_app_routes_init");

  // Same root: everything comes back, source files absolute.
  Json same = stored;
  kf::detail::restore_portable(same, "/app/app_routes.py", "/app");
  Json expected = original;
  // Some source files were relative in the original. Restoring makes them absolute, so the
  // expected record differs from the original in that field and nowhere else.
  for (auto* list : {&expected["nodes"], &expected["edges"], &expected["raw_calls"]}) {
    for (auto& item : *list) item["source_file"] = "/app/app_routes.py";
  }
  EXPECT_EQ(same, expected);

  // Another root: ids follow the root, labels and other texts do not.
  Json moved = stored;
  kf::detail::restore_portable(moved, "/work/proj/app_routes.py", "/work/proj");
  EXPECT_EQ(moved["nodes"][0]["id"], "work_proj_app_routes_init");
  EXPECT_EQ(moved["nodes"][0]["label"], "app_init");
  EXPECT_EQ(moved["nodes"][0]["source_file"], "/work/proj/app_routes.py");
  EXPECT_EQ(moved["raw_calls"][0]["callee"], "app_start");
  EXPECT_EQ(moved["edges"][0]["context"], "app_scope");
}

TEST_F(CacheTest, OnlyIdAndPathFieldsAreRewritten) {
  const std::string r = "/home/u/proj";
  // Puts root-like texts into fields that must change and into neighbours that must not. The
  // metadata holds one as a key and another as a value, and the hyperedge lists a number among its
  // nodes.
  Json record = {
      {"nodes",
       {{{"id", "home_u_proj_a_x"},
         {"label", "home_u_proj_a_x"},
         {"origin_file", r + "/a.m"},
         {"source_file", ""},
         {"metadata", {{"home_u_proj_a_x", r + "/a.m"}}}}}},
      {"hyperedges", {{{"id", "home_u_proj_group"}, {"nodes", {"home_u_proj_a_x", "other_y", 3}}, {"source_file", r + "/a.m"}}}},
      {"swift_extensions", {{{"nid", "home_u_proj_a_c"}, {"label", "home_u_proj_a_c"}}}},
      {"member_field_tables", {{{"lang", "java"}, {"class_label", "C"}, {"source_file", r + "\\a.m"}, {"fields", {{"f", "T"}}}}}},
      {"bash_sources", {{{"target_path", r + "/lib.sh"}, {"source_file", r + "/a.m"}, {"source_location", "L1"}}}},
      {"objc_type_table", {{"path", r + "/a.m"}, {"table", {{"home_u_proj_v", "T"}}}}},
      {"objc_field_types", {{"path", r}, {"tables", {{"home_u_proj_a_c", {{"home_u_proj_f", "T"}}}, {"plain", Json::object()}}}}},
      {"kotlin_package", "home_u_proj_pkg"},
      {"error_note", r + "/a.m"},
  };
  kf::detail::make_portable(record, r + "/a.m", r);
  const Json& node = record["nodes"][0];
  EXPECT_EQ(node["id"], MARKER + "_a_x");
  EXPECT_EQ(node["label"], "home_u_proj_a_x");
  EXPECT_EQ(node["origin_file"], MARKER + "/a.m");
  EXPECT_EQ(node["source_file"], "");
  // Metadata is free-form, so neither its keys nor its values are touched, even where they look
  // exactly like an id or a path under the root.
  EXPECT_EQ(node["metadata"], Json({{"home_u_proj_a_x", r + "/a.m"}}));
  // A hyperedge keeps its own id as it is, while the node ids it lists are marked. Members that
  // are not text, like the 3, pass through.
  EXPECT_EQ(record["hyperedges"][0]["id"], "home_u_proj_group");
  EXPECT_EQ(record["hyperedges"][0]["nodes"], Json({MARKER + "_a_x", "other_y", 3}));
  EXPECT_EQ(record["hyperedges"][0]["source_file"], "a.m");
  EXPECT_EQ(record["swift_extensions"][0], Json({{"nid", MARKER + "_a_c"}, {"label", "home_u_proj_a_c"}}));
  // Outside nodes, edges and hyperedges a source_file gets the marker rather than becoming
  // relative. The backslash after the root still counts as a separator and is stored as a slash.
  EXPECT_EQ(record["member_field_tables"][0]["source_file"], MARKER + "/a.m");
  EXPECT_EQ(record["bash_sources"][0]["target_path"], MARKER + "/lib.sh");
  EXPECT_EQ(record["bash_sources"][0]["source_file"], MARKER + "/a.m");
  // The path is rewritten but the table's keys are not: they are names in the source, not ids,
  // even when one looks like an id.
  EXPECT_EQ(record["objc_type_table"], Json({{"path", MARKER + "/a.m"}, {"table", {{"home_u_proj_v", "T"}}}}));
  EXPECT_EQ(record["objc_field_types"]["path"], MARKER);
  // Here the outer keys are ids and are marked, while the inner keys are field names and stay. A
  // key without the root's id, like "plain", is kept.
  EXPECT_EQ(record["objc_field_types"]["tables"],
            Json({{MARKER + "_a_c", {{"home_u_proj_f", "T"}}}, {"plain", Json::object()}}));
  EXPECT_EQ(record["kotlin_package"], "home_u_proj_pkg");
  EXPECT_EQ(record["error_note"], r + "/a.m");

  kf::detail::restore_portable(record, "/srv/p/a.m", "/srv/p");
  // The renamed key must keep its place. In sorted order "plain" would come before "srv_p_a_c", so
  // begin() would show a rewrite that had reordered the object.
  EXPECT_EQ(record["objc_field_types"]["tables"].begin().key(), "srv_p_a_c");
  EXPECT_EQ(record["objc_field_types"]["path"], "/srv/p");
  EXPECT_EQ(record["bash_sources"][0]["target_path"], "/srv/p/lib.sh");
  EXPECT_EQ(record["hyperedges"][0]["source_file"], "/srv/p/a.m");
}

TEST_F(CacheTest, SourceFileOutsideRootStaysAbsolute) {
  // The path /home/u/project2/y.ts begins with the text /home/u/proj, but the next character is an
  // e and not a separator, so it lies outside the root. A plain prefix test would cut it wrongly.
  Json record = {{"nodes", {{{"id", "x"}, {"source_file", "/home/u/other/x.ts"}}, {{"id", "y"}, {"source_file", "/home/u/project2/y.ts"}}}}};
  const Json original = record;
  kf::detail::make_portable(record, "/home/u/proj/a.ts", "/home/u/proj");
  EXPECT_EQ(record, original);
  kf::detail::restore_portable(record, "/work/proj/a.ts", "/work/proj");
  EXPECT_EQ(record, original);
}

TEST_F(CacheTest, MarkedSourceFileIsRestoredBeforeItIsMadeAbsolute) {
  // Joining first would give /work/proj/$kelvora-root$/src/a.ts. Such marked source files do
  // occur: LinkedRootAnchorsBothForms shows make_portable writing one.
  Json record = {{"nodes", {{{"id", MARKER + "_a"}, {"source_file", MARKER + "/src/a.ts"}}}}};
  kf::detail::restore_portable(record, "/work/proj/src/a.ts", "/work/proj");
  EXPECT_EQ(record["nodes"][0]["source_file"], "/work/proj/src/a.ts");
  EXPECT_EQ(record["nodes"][0]["id"], "work_proj_a");
}

TEST_F(CacheTest, MarkerRestoreForms) {
  // The anchors carry the root in two spellings, one for ids and one for paths, and restore_marker
  // picks between them by what follows the marker.
  kf::detail::PortabilityAnchors a = kf::detail::portability_anchors("/work/proj/src/a.ts", "/work/proj");
  EXPECT_EQ(a.id_restore, "work_proj");
  EXPECT_EQ(a.path_restore, "/work/proj");
  // The marker counts only at the start of a text and only when the text ends there or goes on
  // with a slash or an underscore. Alone or with a bare slash it gives the root path without a
  // trailing slash; followed by x it is ordinary text and stays.
  struct Case {
    std::string stored, restored;
  } cases[] = {
      {MARKER, "/work/proj"},
      {MARKER + "/", "/work/proj"},
      {MARKER + "/src/b.ts", "/work/proj/src/b.ts"},
      {MARKER + "_src_b", "work_proj_src_b"},
      {MARKER + "x", MARKER + "x"},
      {"x" + MARKER, "x" + MARKER},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(kf::detail::restore_marker(c.stored, a), c.restored) << c.stored;
}

TEST_F(CacheTest, LinkedRootAnchorsBothForms) {
  // The project is opened through a symbolic link, while the record names one file through the
  // link and another through the real folder. Both spellings have to lose the root, or the ids
  // would stay tied to this machine's layout.
  TempTree t({{"real/src/a.ts", "x"}});
  t.symlink(t.path("real"), "link");
  const std::string link_id = kf::normalize_id(t.path("link"));
  const std::string real_id = kf::normalize_id(t.path("real"));
  Json record = {{"nodes",
                  {{{"id", link_id + "_src_a"}, {"source_file", t.path("link/src/a.ts")}},
                   {{"id", real_id + "_src_b"}, {"source_file", t.path("real/src/b.ts")}}}}};
  kf::detail::make_portable(record, t.path("link/src/a.ts"), t.path("link"));
  EXPECT_EQ(record["nodes"][0]["id"], MARKER + "_src_a");
  EXPECT_EQ(record["nodes"][1]["id"], MARKER + "_src_b");
  // The path through the link is stored with the marker and the one through the real folder as
  // relative. Both forms can be restored, as the tests above show.
  EXPECT_EQ(record["nodes"][0]["source_file"], MARKER + "/src/a.ts");
  EXPECT_EQ(record["nodes"][1]["source_file"], "src/b.ts");
}

TEST_F(CacheTest, NormalizeSourceFileValue) {
  // The value /r/../x/a.py starts with the root but leaves it, so it is returned as given, while
  // /r/src/../a.py stays inside and becomes a.py. The value /rr/a.py only shares letters with /r.
  // Backslashes turn into slashes even where no root is removed, as in the C: case.
  struct Case {
    std::string value, normalized;
  } cases[] = {
      {"/r/src/a.py", "src/a.py"},
      {"\\r\\src\\a.py", "src/a.py"},
      {"rel\\a.py", "rel/a.py"},
      {"/other/a.py", "/other/a.py"},
      {"/r/../x/a.py", "/r/../x/a.py"},
      // Paths inside the root that are not in their plain form still lose the root.
      {"/r/./src/a.py", "src/a.py"},
      {"/r//src/a.py", "src/a.py"},
      {"/r/src/../a.py", "a.py"},
      {"/r/src/", "src"},
      {"/r/s", "s"},
      {"/rr/a.py", "/rr/a.py"},
      {"C:\\x\\a.py", "C:/x/a.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::detail::normalize_source_file_value(c.value, "/r"), c.normalized) << c.value;
  }
}

// ---- entries on disk ----------------------------------------------------------

TEST_F(CacheTest, EntrySavedUnderOneRootLoadsUnderAnother) {
  // Both trees hold the same bytes at the same path below their roots. The entry's name must come
  // out equal for both, or the lookup under the second root would miss.
  const std::string code = "export function main() {}\n";
  TempTree t({{"home/u/proj/src/app.ts", code}, {"work/proj/src/app.ts", code}, {"cache/keep", ""}});
  const std::string root_a = t.path("home/u/proj"), root_b = t.path("work/proj");
  const std::string file_a = root_a + "/src/app.ts", file_b = root_b + "/src/app.ts";
  const std::string id_a = kf::normalize_id(root_a), id_b = kf::normalize_id(root_b);
  const Json record = {
      {"nodes", {{{"id", id_a + "_src_app_main"}, {"label", "main()"}, {"source_file", file_a}}}},
      {"edges",
       {{{"source", id_a + "_src_app_main"},
         {"target", id_a + "_src_lib"},
         {"relation", "imports"},
         {"source_file", file_a},
         {"target_file", root_a + "/src/lib.ts"}}}},
      {"raw_calls", Json::array()},
  };
  // Kept to show that saving rewrites a copy and leaves the caller's record with its own ids and
  // absolute paths.
  const Json before = record;
  kf::CacheOptions opts;
  opts.root = root_a;
  // The root decides the hash and the rewriting, cache_root where the entries go. Keeping it fixed
  // lets both projects use one cache.
  opts.cache_root = t.path("cache");
  kf::save_cached(file_a, record, opts);
  EXPECT_EQ(record, before);

  const std::string folder = t.path("cache/kelvora-out/cache/ast/" + ast_folder_name());
  const std::string entry = entry_path(file_a, root_a, t.path("cache"), "ast/" + ast_folder_name());
  // An exact match of the listing also shows that the save left no temporary file beside the
  // entry.
  EXPECT_EQ(files_in(folder), std::vector<std::string>{fs::path(entry).filename().string()});
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // TempTree::read takes a path below the tree's root, so the root and the slash after it are cut
  // off. Reading the file directly shows the stored form, which load_cached would already have
  // restored.
  const std::string text = t.read(entry.substr(t.root().size() + 1));
  const Json stored = kelvora::support::parse_json(text);
  EXPECT_EQ(text, kelvora::support::dump_json(stored));  // one line, ", " and ": ", no final newline
  EXPECT_EQ(stored["nodes"][0]["id"], MARKER + "_src_app_main");
  EXPECT_EQ(stored["nodes"][0]["source_file"], "src/app.ts");
  EXPECT_EQ(stored["edges"][0]["target_file"], MARKER + "/src/lib.ts");
  // With cache_root set, nothing may be written into the project itself.
  EXPECT_FALSE(t.exists("home/u/proj/kelvora-out"));

  // Only the root changes here, so a hit proves that the entry's name and content do not depend on
  // where the project lies.
  opts.root = root_b;
  auto loaded = kf::load_cached(file_b, opts);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["nodes"][0]["id"], id_b + "_src_app_main");
  EXPECT_EQ((*loaded)["nodes"][0]["source_file"], file_b);
  EXPECT_EQ((*loaded)["nodes"][0]["label"], "main()");
  EXPECT_EQ((*loaded)["edges"][0]["target"], id_b + "_src_lib");
  EXPECT_EQ((*loaded)["edges"][0]["target_file"], root_b + "/src/lib.ts");
  EXPECT_EQ((*loaded)["raw_calls"], Json::array());

  // Every lookup reads the entry afresh.
  (*loaded)["nodes"].clear();
  auto again = kf::load_cached(file_b, opts);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["nodes"].size(), 1u);
}

TEST_F(CacheTest, ShortRootEntryRoundTripsOnDisk) {
  TempTree t;
  // The file name and the labels are built from the root's own id. For a root /tmp/t/app that id
  // is tmp_t_app and the file is tmp_t_app_routes.py, so the lookalike case of
  // ShortRootKeepsLookalikeTexts arises wherever the temporary folder is.
  const std::string root = t.mkdir("app");
  const std::string rid = kf::normalize_id(root);
  const std::string name = rid + "_routes.py";
  const std::string file = t.write("app/" + name, "def init(): pass\n");
  const Json record = {
      {"nodes", {{{"id", rid + "_" + rid + "_routes_init"}, {"label", rid + "_init"}, {"source_file", name}}}},
      {"raw_calls", {{{"caller_nid", rid + "_" + rid + "_routes_init"}, {"callee", rid + "_start"}, {"source_file", file}}}},
  };
  kf::CacheOptions opts;
  opts.root = root;
  kf::save_cached(file, record, opts);
  auto loaded = kf::load_cached(file, opts);
  ASSERT_TRUE(loaded.has_value());
  Json expected = record;
  // The node was saved with the bare file name and comes back absolute. The raw call was saved
  // absolute and so needs no change here.
  expected["nodes"][0]["source_file"] = file;
  EXPECT_EQ(*loaded, expected);

  // The same file in a tree moved elsewhere.
  TempTree other;
  const std::string root2 = other.mkdir("moved/proj");
  const std::string file2 = other.write("moved/proj/" + name, "def init(): pass\n");
  kf::CacheOptions opts2;
  opts2.root = root2;
  // The second tree reads the entry the first one saved. Its file must have the same name and
  // bytes for the hashes to agree.
  opts2.cache_root = root;
  auto moved = kf::load_cached(file2, opts2);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ((*moved)["nodes"][0]["label"], rid + "_init");
  EXPECT_EQ((*moved)["nodes"][0]["source_file"], file2);
  // Only the first of the two root ids moves to the new root. The second is part of the file name
  // and stays as it was, like the label.
  EXPECT_EQ((*moved)["nodes"][0]["id"], kf::normalize_id(root2) + "_" + rid + "_routes_init");
  EXPECT_EQ((*moved)["raw_calls"][0]["callee"], rid + "_start");
}

TEST_F(CacheTest, CorruptEntryIsACountedMissLeftOnDisk) {
  // An entry counts as corrupt when it cannot be read as JSON text: cut short, empty, holding the
  // byte 0xff that UTF-8 forbids, or with something after the closing brace. The explicit length
  // 18 covers 13 characters of record, the null byte and 4 of junk; without it the string would
  // end at the null byte and be a valid record.
  struct Case {
    std::string content;
    bool counted;
  } cases[] = {
      {"{\"nodes\": [", true},
      {"", true},
      {"{\"nodes\": [\"\xff\"]}", true},
      {std::string("{\"nodes\": []}\0junk", 18), true},
      {"[1, 2]", false},  // valid JSON but no record
  };
  for (const auto& c : cases) {
    // The loop makes a new tree per case inside one test, so SetUp does not run in between and the
    // index has to be reset by hand.
    kf::reset_stat_index_for_tests();
    TempTree t({{"a.py", "x = 1\n"}});
    kf::CacheOptions opts;
    opts.root = t.root();
    kf::save_cached(t.path("a.py"), {{"nodes", {{{"id", "a"}}}}}, opts);
    const std::string entry = entry_path(t.path("a.py"), t.root(), t.root(), "ast/" + ast_folder_name());
    // Saving first and then overwriting puts the bad content under exactly the name the lookup
    // will try.
    t.write(entry.substr(t.root().size() + 1), c.content);
    // The counter keeps running from case to case, so only the difference says anything about this
    // one.
    const auto before = kf::detail::corrupt_cache_entries();
    EXPECT_FALSE(kf::load_cached(t.path("a.py"), opts).has_value());
    EXPECT_FALSE(kf::load_cached(t.path("a.py"), opts).has_value());
    // Two lookups of a corrupt entry count twice: the first neither removes the entry nor
    // remembers it as bad.
    EXPECT_EQ(kf::detail::corrupt_cache_entries() - before, c.counted ? 2 : 0) << c.content;
    EXPECT_EQ(t.read(entry.substr(t.root().size() + 1)), c.content);
  }
}

// A record's parts as one Json, in the order a stored record has them.
Json joined(const kelvora::support::RecordLists& parts) {
  const auto list = [](const kelvora::support::RecordPtrs& items) {
    Json out = Json::array();
    for (const auto& r : items) out.push_back(r->to_json());
    return out;
  };
  Json out = Json::object();
  // Nodes and edges are written even when empty, but raw_calls only when the record has that list,
  // so an absent list and an empty one remain different.
  out["nodes"] = list(parts.nodes);
  out["edges"] = list(parts.edges);
  if (parts.raw_calls) out["raw_calls"] = list(*parts.raw_calls);
  for (auto it = parts.extra.begin(); it != parts.extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The cache can be used through Json or through record lists without building a Json in between.
// Both routes share one entry file, so each must write what the other writes and read what the
// other reads.
TEST_F(CacheTest, RecordsWrittenAndReadStraightAsThroughJson) {
  TempTree t({{"proj/src/a.py", "x = 1\n"}, {"proj/src/b.py", "y = 2\n"}, {"outside/c.py", ""}});
  const std::string root = t.path("proj"), file = t.path("proj/src/a.py");
  const std::string rid = kf::normalize_id(root);
  kf::CacheOptions opts;
  opts.root = root;
  const std::string entry = entry_path(file, root, root, "ast/" + ast_folder_name());
  const std::string entry_rel = entry.substr(t.root().size() + 1);

  // The writers: the same bytes for the same record.
  const std::vector<Json> records = {
      {{"nodes", Json::array()}, {"edges", Json::array()}},
      // Paths spelled with backslashes, the root itself, and source files that
      // change from one item to the next and back.
      {{"nodes",
        {{{"id", rid + "_x"}, {"source_file", file}, {"origin_file", root + "\\src\\b.py"}},
         {{"id", rid}, {"source_file", t.path("proj/src/b.py")}, {"origin_file", root}},
         {{"id", rid + "_y"}, {"source_file", file}, {"origin_file", root + "x/src"}}}},
       {"edges", {{{"source", rid + "_x"}, {"target", rid + "x_y"}, {"target_file", root + "/"}, {"source_file", file}}}}},
      {{"nodes",
        {{{"id", rid + "_src_a_f"}, {"label", "f()"}, {"source_file", file}, {"source_location", "L1"}},
         {{"id", "plain"}, {"source_file", "src/a.py"}, {"definition_file", t.path("outside/c.py")}, {"line", 3}},
         {{"id", rid}, {"source_file", ""}, {"origin_file", root + "/src/b.py"}, {"score", 0.1}},
         {{"id", 7}, {"source_file", nullptr}, {"label", "caf\u00e9 \"q\" \\ \t \x7f \xff"}, {"meta", {{"k", {1, -2, 2.5e30}}}}},
         Json::object()}},
       {"edges",
        {{{"source", rid + "_src_a_f"}, {"target", rid + "_src_b"}, {"relation", "imports"}, {"source_file", file},
          {"target_file", root + "/src/b.py"}, {"definition_file", root + "/src/b.py"}, {"weight", 1.0}}}},
       {"raw_calls", {{{"caller_nid", rid + "_src_a_f"}, {"callee", rid + "_g"}, {"source_file", file}}}},
       {"hyperedges", {{{"id", rid + "_h"}, {"nodes", {rid + "_src_a_f", "other"}}, {"source_file", file}}}},
       {"symbol_facts", {{"calls", {{rid + "_src_a_f", "g"}}}, {"members", Json::array()}}},
       {"ts_type_table", {{"path", root + "/src/a.py"}}},
       {"objc_field_types", {{"tables", {{rid + "_src_a_T", {{"x", "int"}}}}}}},
       {"parse_errors", Json::array()}},
  };
  // The records include near misses such as the root with an x appended, ids and source files that
  // are not text, numbers whose spelling matters like 0.1 and 1.0, and a label with quotes, a tab
  // and an invalid byte.
  for (const Json& record : records) {
    kf::save_cached(file, record, opts);
    // The text must be read now, because the next save goes to the same file and replaces it.
    const std::string through_json = t.read(entry_rel);
    const kelvora::support::RecordLists parts = kelvora::support::record_lists_from(Json(record));
    // A null pointer says that the record has no raw_calls at all, which must not be stored as an
    // empty list.
    kf::save_cached_records(file, parts.nodes, parts.edges, parts.raw_calls ? &*parts.raw_calls : nullptr, parts.extra,
                            opts);
    EXPECT_EQ(t.read(entry_rel), through_json) << record.dump();
  }
  // The second record's texts as written: marked, with forward slashes.
  {
    // The loop above shows only that the writers agree. This checks what they write: the root
    // followed by \src\b.py becomes the marker followed by /src/b.py, the root alone becomes the
    // bare marker, and the root with x/src after it stays.
    const kelvora::support::RecordLists parts = kelvora::support::record_lists_from(Json(records[1]));
    kf::save_cached_records(file, parts.nodes, parts.edges, nullptr, parts.extra, opts);
    const std::string text = t.read(entry_rel);
    for (const std::string& want : {"\"origin_file\": \"" + MARKER + "/src/b.py\"", "\"origin_file\": \"" + MARKER + "\"",
                                    "\"origin_file\": \"" + root + "x/src\"", "\"target_file\": \"" + MARKER + "/\"",
                                    "\"id\": \"" + MARKER + "_y\"", std::string("\"source_file\": \"src/b.py\"")})
      EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }

  // The readers: the same hits, values and misses for the same entry text.
  kf::save_cached(file, records.back(), opts);
  // This record's label holds the byte 0xff, and an entry containing that byte raw would be
  // corrupt. A hit therefore shows that the writer stored something readable in its place.
  ASSERT_TRUE(kf::load_cached_records(file, opts).has_value());
  std::vector<std::string> entries = {t.read(entry_rel)};
  std::string wide = "{\"nodes\": [{\"id\": \"n\"}]";
  // Forty fields over 33 names: for i from 33 to 39 the names k0 to k6 come a second time, so the
  // object is both wide and has repeated names.
  for (int i = 0; i < 40; ++i) wide += ", \"k" + std::to_string(i % 33) + "\": " + std::to_string(i);
  // The list "nodes" appears twice in the record and "id" twice in one node, so the readers must
  // settle repeated names alike at both levels.
  entries.push_back(wide + ", \"nodes\": [{\"id\": \"m\", \"id\": \"" + MARKER + "_x\"}]}");
  // A record too wide to scan for its names, holding fields to restore.
  std::string wide_record = "{\"edges\": [{\"source\": \"" + MARKER + "_s\", \"source_file\": \"src/a.py\"";
  // The target comes only after forty other fields. A reader that stopped looking for names
  // partway would return it with the marker still in place.
  for (int i = 0; i < 40; ++i) wide_record += ", \"f" + std::to_string(i) + "\": \"" + MARKER + "/x\"";
  entries.push_back(wide_record + ", \"target\": \"" + MARKER + "\"}]}");
  // Names in changing orders and repeated, texts that only look like the marker.
  entries.push_back("{\"nodes\": [{\"id\": \"" + MARKER + "_a\", \"source_file\": \"src/a.py\"}, {\"source_file\": \"src/b.py\", \"id\": \"" +
                    MARKER + "_b\"}, {\"ids\": \"" + MARKER + "_c\", \"id\": \"$kelvora\"}, {\"id\": \"" + MARKER +
                    "_d\", \"id\": \"plain\", \"source_file\": 3, \"source_file\": \"src/a.py\"}], \"edges\": [{\"target\": \"" + MARKER +
                    "/\", \"source\": \"" + MARKER + "\", \"target_file\": \"" + MARKER + "/src/b.py\", \"definition_file\": \"src/b.py\"}, " +
                    "{\"source_file\": \"" + MARKER + "/src/a.py\", \"definition_file\": \"\"}], \"raw_calls\": [{\"definition_file\": \"src/c.py\", " +
                    "\"caller_nid\": \"" + MARKER + "_src_a_f\", \"id\": \"" + MARKER + "_q\"}]}");
  // These are mostly edges of the JSON format: a negative zero, the largest unsigned 64-bit
  // integer and a number far beyond it, a lone surrogate, broken UTF-8 and a missing brace. The
  // 999 nested brackets sit inside a list and an object and make 1001 levels, the 998 make 1000,
  // so the pair probes both sides of that depth.
  for (const std::string& e : std::vector<std::string>{
           "{\"nodes\": [{\"id\": \"" + MARKER + "_src_a_f\", \"source_file\": \"src/a.py\", \"x\": -0}]}",
           "{\"nodes\": [1, {\"id\": \"a\", \"id\": \"b\"}, []], \"raw_calls\": {}, \"edges\": null}",
           "{\"raw_calls\": [{\"caller_nid\": \"" + MARKER + "_c\", \"source_file\": \"" + MARKER + "/src/a.py\"}]}",
           // Scalars and texts that differ from the record before only in type, sign or one inner byte.
           "{\"nodes\": [{\"id\": \"a\", \"line\": 1, \"weight\": 1.0, \"label\": \"abcdefghijk\"}, "
           "{\"id\": \"b\", \"line\": 1.0, \"weight\": 1, \"label\": \"abcdeXghijk\"}, "
           "{\"id\": \"c\", \"line\": -1, \"weight\": true, \"label\": \"abcdefghijklmnopq\"}, "
           "{\"id\": \"d\", \"line\": 18446744073709551615, \"weight\": null, \"label\": \"abcdefghXjklmnopq\"}, "
           "{\"id\": \"e\", \"line\": 1, \"weight\": -0.0, \"label\": \"abcdefghXjklmnopq\"}, "
           "{\"label\": \"x\", \"line\": 1, \"line\": 2, \"weight\": 0.0, \"id\": \"f\"}, {\"id\": \"g\", \"line\": 2}]}",
           "{\"nodes\": [{\"id\": \"a\"}], \"partial\": true}",
           "{\"nodes\": [{\"id\": \"a\"}], \"partial\": 1, \"partial\": false}",
           "{\"nodes\": [{\"id\": \"a\", \"n\": 123456789012345678901234567890}]}",
           "{\"nodes\": [{\"id\": \"a\"}]",
           "{\"nodes\": [{\"id\": \"\xc3\x28\"}]}",
           "{\"nodes\": [{\"id\": \"\\ud800\"}]}",
           "{\"nodes\": [" + std::string(999, '[') + std::string(999, ']') + "]}",
           "{\"nodes\": [" + std::string(998, '[') + std::string(998, ']') + "]}",
           "[1, 2]", "", "null"})
    entries.push_back(e);
  for (const std::string& text : entries) {
    t.write(entry_rel, text);
    // Taken once before both lookups: corrupt_json is what the first adds, and after the second
    // the total must be twice that, so 0 or 2.
    const auto corrupt_before = kf::detail::corrupt_cache_entries();
    const std::optional<Json> through_json = kf::load_cached(file, opts);
    const auto corrupt_json = kf::detail::corrupt_cache_entries() - corrupt_before;
    const std::optional<kelvora::support::RecordLists> straight = kf::load_cached_records(file, opts);
    EXPECT_EQ(kf::detail::corrupt_cache_entries() - corrupt_before, 2 * corrupt_json) << text.substr(0, 60);
    // This has to stop the test on a mismatch, because the comparison below dereferences both
    // results after checking just one.
    ASSERT_EQ(straight.has_value(), through_json.has_value()) << text.substr(0, 60);
    if (straight) {
      // The comparison is made on text because 1 and 1.0, or 0.0 and -0.0, are equal as JSON
      // numbers but not as stored spellings. Both sides go through joined, which gives the lists
      // the same order.
      EXPECT_EQ(joined(*straight).dump(), joined(kelvora::support::record_lists_from(Json(*through_json))).dump())
          << text.substr(0, 60);
    }
  }
}

TEST_F(CacheTest, MissesAndNoOps) {
  TempTree t({{"dir/x.py", "1"}, {"a.py", "1"}});
  kf::CacheOptions opts;
  opts.root = t.root();
  EXPECT_FALSE(kf::load_cached(t.path("missing.py"), opts).has_value());
  EXPECT_FALSE(kf::load_cached(t.path("a.py"), opts).has_value());  // nothing stored yet
  // Saving for a folder or for a missing file is quietly skipped and does not throw, so callers
  // need not test the path first.
  kf::save_cached(t.path("dir"), {{"nodes", {{{"id", "d"}}}}}, opts);
  kf::save_cached(t.path("missing.py"), {{"nodes", {{{"id", "d"}}}}}, opts);
  // This holds whether the entry folder is missing or merely empty, since files_in gives an empty
  // list for both. The next test tells the two apart.
  EXPECT_TRUE(files_in(t.path("kelvora-out/cache/ast/" + ast_folder_name())).empty());
}

// The entry folder is made only when a save finds it missing, also after it was
// removed between two saves; a path that names no regular file saves nothing.
TEST_F(CacheTest, SaveMakesAMissingEntryFolderAndSkipsNonFiles) {
  TempTree t({{"dir/x.py", "1"}, {"a.py", "1"}});
  kf::CacheOptions opts;
  opts.root = t.root();
  const std::string folder = t.path("kelvora-out/cache/ast/" + ast_folder_name());
  const kelvora::support::RecordLists parts = kelvora::support::record_lists_from(Json{{"nodes", {{{"id", "a"}}}}});
  auto save = [&](const std::string& path) {
    kf::save_cached_records(path, parts.nodes, parts.edges, nullptr, parts.extra, opts);
  };
  for (const std::string& path : {t.path("dir"), t.path("missing.py")}) {
    save(path);
    // The path is checked before any folder is made, so a skipped save leaves no empty output
    // folder behind.
    EXPECT_FALSE(fs::exists(folder)) << path;
  }
  // The first round ends by removing the whole output. A save that relied on having made the
  // folder earlier would fail in the second round.
  for (int round = 0; round < 2; ++round) {
    save(t.path("a.py"));
    EXPECT_EQ(files_in(folder), std::vector<std::string>{kf::file_hash(t.path("a.py"), t.root()) + ".json"});
    fs::remove_all(t.path("kelvora-out"));
  }
}

TEST_F(CacheTest, PartialAndEmptyEntries) {
  // An ast entry may be empty and still hit, since a file can hold nothing to extract. A semantic
  // entry with edges but no nodes misses unless partial entries are allowed, while hyperedges
  // alone are enough. Only a boolean true marks an entry as partial, so the text "yes" does not.
  struct Case {
    std::string kind;
    Json record;
    bool allow_partial;
    bool hit;
  } cases[] = {
      {"ast", {{"nodes", {{{"id", "n"}}}}, {"partial", true}}, false, false},
      {"ast", {{"nodes", {{{"id", "n"}}}}, {"partial", true}}, true, true},
      {"ast", {{"nodes", Json::array()}, {"edges", Json::array()}}, false, true},
      {"semantic", {{"nodes", Json::array()}, {"edges", {{{"source", "a"}}}}}, false, false},
      {"semantic", {{"nodes", Json::array()}, {"edges", {{{"source", "a"}}}}}, true, true},
      {"semantic", {{"hyperedges", {{{"id", "h"}, {"nodes", {"a", "b", "c"}}}}}}, false, true},
      {"semantic-deep", {{"nodes", {{{"id", "n"}, {"source_file", "doc.md"}}}}}, false, true},
      {"semantic-deep", {{"nodes", {{{"id", "n"}}}}, {"partial", true}}, false, false},
      {"semantic", {{"nodes", {{{"id", "n"}}}}, {"partial", "yes"}}, false, true},
  };
  for (const auto& c : cases) {
    kf::reset_stat_index_for_tests();
    TempTree t({{"doc.md", "# doc\n"}});
    kf::CacheOptions opts;
    opts.root = t.root();
    opts.kind = c.kind;
    opts.allow_partial = c.allow_partial;
    kf::save_cached(t.path("doc.md"), c.record, opts);
    // The same options serve the save and the lookup, so the test fixes the outcome of the pair,
    // not which of the two turns a record away.
    EXPECT_EQ(kf::load_cached(t.path("doc.md"), opts).has_value(), c.hit) << c.kind << " " << c.record.dump();
  }
}

TEST_F(CacheTest, SemanticEntryNamingAnotherFileMisses) {
  // The record for a.md will name b.md as its source. Serving it would attach one document's nodes
  // to another.
  TempTree t({{"a.md", "same"}, {"b.md", "same"}});
  kf::CacheOptions opts;
  opts.root = t.root();
  opts.kind = "semantic";
  // b.md's result saved under a.md's hash (as a link to shared content would).
  kf::save_cached(t.path("a.md"), {{"nodes", {{{"id", "b_x"}, {"source_file", t.path("b.md")}}}}}, opts);
  EXPECT_FALSE(kf::load_cached(t.path("a.md"), opts).has_value());
  // A relative source_file is taken as below the root and so matches a.md. An empty one names no
  // file and does not spoil the entry.
  kf::save_cached(t.path("a.md"), {{"nodes", {{{"id", "a_x"}, {"source_file", "a.md"}}, {{"id", "c"}, {"source_file", ""}}}}}, opts);
  auto hit = kf::load_cached(t.path("a.md"), opts);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)["nodes"][0]["source_file"], t.path("a.md"));
}

TEST_F(CacheTest, FlatSemanticEntryServedWithPromptOnlyWhenLegacyAllowed) {
  TempTree t({{"doc.md", "# doc\n"}});
  const Json record = {{"nodes", {{{"id", "doc_x"}, {"source_file", "doc.md"}}}}};
  // Without a prompt the entry goes directly into the semantic folder, which is the flat layout
  // the lookups below fall back to.
  kf::CacheOptions flat;
  flat.root = t.root();
  flat.kind = "semantic";
  kf::save_cached(t.path("doc.md"), record, flat);
  const std::string hash = kf::file_hash(t.path("doc.md"), t.root());
  EXPECT_TRUE(t.exists("kelvora-out/cache/semantic/" + hash + ".json"));

  kf::CacheOptions prompted = flat;
  prompted.prompt = "Extract the graph.";
  const auto before = kf::detail::legacy_semantic_hits();
  EXPECT_TRUE(kf::load_cached(t.path("doc.md"), prompted).has_value());
  EXPECT_TRUE(kf::load_cached(t.path("doc.md"), prompted).has_value());
  // Both lookups with a prompt fell back to the flat entry and each was counted. The one without a
  // prompt, checked next, finds its own layout and adds nothing.
  EXPECT_EQ(kf::detail::legacy_semantic_hits() - before, 2);
  EXPECT_TRUE(kf::load_cached(t.path("doc.md"), flat).has_value());
  EXPECT_EQ(kf::detail::legacy_semantic_hits() - before, 2);

  kf::CacheOptions strict = prompted;
  // With legacy entries refused, an entry of unknown prompt is a miss, even though it is there and
  // readable.
  strict.allow_legacy = false;
  EXPECT_FALSE(kf::load_cached(t.path("doc.md"), strict).has_value());
  EXPECT_EQ(kf::detail::legacy_semantic_hits() - before, 2);

  // With a prompt the entry goes into the fingerprinted folder and is served from there.
  kf::save_cached(t.path("doc.md"), {{"nodes", {{{"id", "doc_y"}, {"source_file", "doc.md"}}}}}, prompted);
  const std::string fp = kf::prompt_fingerprint(std::string("Extract the graph."));
  EXPECT_TRUE(t.exists("kelvora-out/cache/semantic/p" + fp + "/" + hash + ".json"));
  // The strict options cannot reach the flat entry, so this hit must come from the folder named
  // after the prompt's fingerprint.
  auto hit = kf::load_cached(t.path("doc.md"), strict);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)["nodes"][0]["id"], "doc_y");
  EXPECT_EQ(kf::detail::legacy_semantic_hits() - before, 2);
  // The flat entry is untouched and kinds do not share entries.
  EXPECT_EQ((*kf::load_cached(t.path("doc.md"), flat))["nodes"][0]["id"], "doc_x");
  // The deep kind has a folder of its own, so the same file and hash find nothing there.
  kf::CacheOptions deep = flat;
  deep.kind = "semantic-deep";
  EXPECT_FALSE(kf::load_cached(t.path("doc.md"), deep).has_value());
}

TEST_F(CacheTest, AstFolderSweptOncePerProcess) {
  // Sets up leftovers: two folders of other versions, an entry from before versioned folders, and
  // two things the sweep must spare. The second folder is the current name with its last character
  // replaced by 1, which is an older schema only as long as the current number does not end in 1.
  TempTree t({{"a.py", "1"},
              {"kelvora-out/cache/ast/v0.0.1-s2/old.json", "{}"},
              {"kelvora-out/cache/ast/" + ast_folder_name().substr(0, ast_folder_name().size() - 1) + "1/x.json", "{}"},
              {"kelvora-out/cache/ast/flat.json", "{}"},
              {"kelvora-out/cache/ast/notes/keep.json", "{}"},
              {"kelvora-out/cache/ast/readme.txt", ""}});
  // Asking for the folder is enough to trigger the sweep and to create the current folder; no
  // entry has to be saved.
  const std::string folder = kf::cache_dir(t.root());
  EXPECT_EQ(folder, t.path("kelvora-out/cache/ast/" + ast_folder_name()));
  EXPECT_EQ(files_in(t.path("kelvora-out/cache/ast")),
            (std::vector<std::string>{"notes", "readme.txt", ast_folder_name()}));
  // Added after the first sweep, this folder must still be there after the second call, because
  // the sweep does not run again.
  t.write("kelvora-out/cache/ast/vlater-s1/y.json", "{}");
  kf::cache_dir(t.root());
  EXPECT_TRUE(t.exists("kelvora-out/cache/ast/vlater-s1/y.json"));
}

TEST_F(CacheTest, CacheFolderLayout) {
  TempTree a, b;
  EXPECT_EQ(kf::cache_dir(a.root(), "semantic"), a.path("kelvora-out/cache/semantic"));
  EXPECT_EQ(kf::cache_dir(a.root(), "semantic-deep", "0123456789ab"), a.path("kelvora-out/cache/semantic-deep/p0123456789ab"));
  // The fingerprint is ignored for the ast kind: its entries depend on the extractor's version and
  // schema, which are already in the folder name.
  EXPECT_EQ(kf::cache_dir(a.root(), "ast", "0123456789ab"), a.path("kelvora-out/cache/ast/" + ast_folder_name()));
  EXPECT_TRUE(fs::is_directory(a.path("kelvora-out/cache/semantic-deep/p0123456789ab")));

  TempTree shared;
  // An absolute output folder replaces kelvora-out and is not placed below the root, so the two
  // projects a and b get the same cache folder.
  ScopedOut abs(shared.path("out").c_str());
  EXPECT_EQ(kf::cache_dir(a.root()), shared.path("out/cache/ast/" + ast_folder_name()));
  EXPECT_EQ(kf::cache_dir(b.root()), shared.path("out/cache/ast/" + ast_folder_name()));
  EXPECT_EQ(kf::cache_dir(b.root(), "semantic"), shared.path("out/cache/semantic"));
}

TEST_F(CacheTest, FailedSaveRemovesItsTemporaryFileAndThrows) {
  TempTree t({{"a.py", "1"}});
  kf::CacheOptions opts;
  opts.root = t.root();
  const std::string entry = entry_path(t.path("a.py"), t.root(), t.root(), "ast/" + ast_folder_name());
  // A folder where the entry should go refuses the rename.
  t.write(entry.substr(t.root().size() + 1) + "/blocker", "");
  EXPECT_THROW(kf::save_cached(t.path("a.py"), {{"nodes", {{{"id", "a"}}}}}, opts), kelvora::OSError);
  // The one remaining name is the blocking folder itself, which bears the entry's name. A
  // temporary file left over would show up as a second one.
  EXPECT_EQ(files_in(t.path("kelvora-out/cache/ast/" + ast_folder_name())),
            std::vector<std::string>{fs::path(entry).filename().string()});
  EXPECT_TRUE(t.exists(entry.substr(t.root().size() + 1) + "/blocker"));
}

TEST_F(CacheTest, UncreatableCacheFolderIsAMissOnLookup) {
  // A regular file stands where the output folder belongs, so no folder can be created below it.
  TempTree t({{"a.py", "1"}, {"loc/kelvora-out", "a file where the output folder should be"}});
  kf::CacheOptions opts;
  opts.root = t.root();
  opts.cache_root = t.path("loc");
  // A lookup treats the failure as a miss, since the file can still be extracted anew. A save
  // throws, because otherwise its result would be lost unnoticed.
  EXPECT_FALSE(kf::load_cached(t.path("a.py"), opts).has_value());
  EXPECT_THROW(kf::save_cached(t.path("a.py"), {{"nodes", {{{"id", "a"}}}}}, opts), kelvora::OSError);
}

TEST_F(CacheTest, ListingAndClearing) {
  TempTree t({{"a.py", "1"},
              {"kelvora-out/cache/stat-index.json", "{}"},
              {"kelvora-out/cache/old.json", "{}"},
              {"kelvora-out/cache/notes.txt", ""},
              {"kelvora-out/cache/semantic/pabc/s1.json", "{}"},
              {"kelvora-out/cache/semantic-deep/d1.json", "{}"},
              {"kelvora-out/cache/semantic-fast/f1.json", "{}"}});
  kf::CacheOptions opts;
  opts.root = t.root();
  kf::save_cached(t.path("a.py"), {{"nodes", {{{"id", "a"}}}}}, opts);
  const std::string hash = kf::file_hash(t.path("a.py"), t.root());
  // Names come without their extension and in groups: first the files directly in the cache
  // folder, then ast, semantic with its prompt folders, and semantic-deep. The listing leaves out
  // notes.txt, which is not JSON, and semantic-fast, which is not among those kinds.
  EXPECT_EQ(kf::cached_files(t.root()), (std::vector<std::string>{"old", "stat-index", hash, "s1", "d1"}));
  kf::clear_cache(t.root());
  // Clearing removes what the listing shows, stat-index.json included, and the two checks below
  // show that it leaves alone what the listing omits.
  EXPECT_TRUE(kf::cached_files(t.root()).empty());
  EXPECT_TRUE(t.exists("kelvora-out/cache/notes.txt"));
  EXPECT_TRUE(t.exists("kelvora-out/cache/semantic-fast/f1.json"));
}

// ---- prompt fingerprints ------------------------------------------------------

TEST_F(CacheTest, PromptFingerprintNormalisesLineEndsAndBlanks) {
  // The fingerprint is the first 12 hex digits of the SHA-256 of the cleaned text, here computed
  // from the form the other spellings should reduce to.
  const std::string expected = kelvora::support::sha256_hex("line one\nline two").substr(0, 12);
  // In blanks.txt the empty first line, the blanks and tab after "line one" and the trailing empty
  // lines all go, which leaves "line one\nline two". A lone carriage return ends a line just as
  // \r\n does.
  TempTree t({{"plain.txt", "line one\nline two\n"},
              {"crlf.txt", "line one\r\nline two\r\n"},
              {"blanks.txt", "  \nline one  \t\nline two \n\n"},
              {"cr.txt", "line one\rline two"}});
  for (const char* name : {"plain.txt", "crlf.txt", "blanks.txt", "cr.txt"}) {
    // The argument's type decides what is hashed: an fs::path is opened and its content used,
    // while a string is itself the prompt.
    EXPECT_EQ(kf::prompt_fingerprint(fs::path(t.path(name))), expected) << name;
  }
  EXPECT_EQ(kf::prompt_fingerprint("line one\r\nline two  "), expected);
  // A text is the prompt itself, even when it names a file.
  EXPECT_EQ(kf::prompt_fingerprint(t.path("plain.txt")), kelvora::support::sha256_hex(t.path("plain.txt")).substr(0, 12));
}

TEST_F(CacheTest, ResolvePromptFingerprint) {
  TempTree t({{"prompt.txt", "file prompt"}});
  EXPECT_EQ(kf::detail::resolve_prompt_fp(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(kf::detail::resolve_prompt_fp("text prompt", std::nullopt), kf::prompt_fingerprint("text prompt"));
  // When both are given, the file wins over the text.
  EXPECT_EQ(kf::detail::resolve_prompt_fp("text prompt", t.path("prompt.txt")), kf::prompt_fingerprint("file prompt"));

  std::vector<std::string> lines;
  kelvora::support::set_line_sink([&](kelvora::support::Channel, std::string_view l) { lines.emplace_back(l); });
  const std::string missing = t.path("gone.txt");
  // An unreadable file does not fall back to the text prompt given beside it. The result is no
  // fingerprint, as if there were no prompt at all.
  EXPECT_EQ(kf::detail::resolve_prompt_fp("text prompt", missing), std::nullopt);
  // Exactly one line must be reported, and the checks below index it, hence the assertion that
  // ends the test.
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "could not read extraction prompt '" + missing + "' (";
  const std::string tail =
      "); semantic cache entries cannot be attributed to a prompt version and fall back to the unversioned "
      "layout, so this run may replay entries from an older extraction prompt (#1939).";
  // Between the prefix and the tail stands the reason for the failure, whose wording is left open,
  // so the two ends are checked separately.
  EXPECT_NE(lines[0].find(prefix), std::string::npos) << lines[0];
  // The size is tested first because the subtraction is unsigned: for a line shorter than the tail
  // it would wrap around to a huge offset.
  EXPECT_TRUE(lines[0].size() >= tail.size() && lines[0].compare(lines[0].size() - tail.size(), tail.size(), tail) == 0)
      << lines[0];

  // An unreadable prompt file sends a semantic save to the flat layout.
  TempTree doc({{"doc.md", "# d\n"}});
  kf::CacheOptions opts;
  opts.root = doc.root();
  opts.kind = "semantic";
  // The same missing path as above, now passed through the options. The save still succeeds, and
  // its entry has no prompt folder in its path.
  opts.prompt_file = missing;
  kf::save_cached(doc.path("doc.md"), {{"nodes", {{{"id", "d"}, {"source_file", "doc.md"}}}}}, opts);
  EXPECT_TRUE(doc.exists("kelvora-out/cache/semantic/" + kf::file_hash(doc.path("doc.md"), doc.root()) + ".json"));
}

}  // namespace
