// Detection over small trees: what is listed, pruned, ignored or skipped, and why.
#include "kelvora/foundation/detect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/scoped_out.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/foundation/manifest.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/pathutil.hpp"

namespace {

using kelvora::Json;
using kelvora::foundation::detect;
using kelvora::foundation::DetectOptions;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;

// Keeps the list's own order, so comparing the result with a literal vector also checks how detect
// sorted the list.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

// Matches a whole entry, never a part of one. A skipped file must be given with its bracketed
// reason, and a pruned or ignored folder with its closing slash, or the answer is false.
bool has(const Json& list, const std::string& s) {
  auto v = strings(list);
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The stat index and the line sink outlive a single detect call, so the fixture resets both around
// each test. Without that, one test's files or captured lines could show up in the next.
class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvora::foundation::reset_stat_index_for_tests();
    lines_.clear();
    // The sink holds a pointer to this fixture, so TearDown has to remove it before the fixture is
    // destroyed. Other channels than stderr are dropped here.
    kelvora::support::set_line_sink([this](kelvora::support::Channel ch, std::string_view line) {
      if (ch == kelvora::support::Channel::Stderr) lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    kelvora::support::reset_line_sink();
    kelvora::foundation::reset_stat_index_for_tests();
  }
  // Stderr lines in order of arrival, copied out of the view that the sink receives.
  std::vector<std::string> lines_;
};

TEST_F(Detect, RecordHasItsKeysInOrderAndSortedLists) {
  // b.py is written before a.py, so the sorted order expected below can't come from creation
  // order. package-lock.json should be counted nowhere.
  TempTree t({{"b.py", "print('b')\n"}, {"a.py", "x = 1\n"}, {"docs/readme.md", "hello world\n"},
              {"img/logo.png", "PNG data here"}, {"package-lock.json", "{}"}});
  Json r = detect(t.root());
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // Vector equality compares position by position, so a new, missing or moved key in the record
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "total_files", "total_words", "needs_graph", "warning",
                                            "skipped_sensitive", "unclassified", "walk_errors", "ignored",
                                            "pruned_noise_dirs", "kelvoraignore_patterns", "scan_root"}));
  std::vector<std::string> types;
  for (auto it = r["files"].begin(); it != r["files"].end(); ++it) types.push_back(it.key());
  // The five types are present even when nothing was found for them: this tree has no paper and no
  // video.
  EXPECT_EQ(types, (std::vector<std::string>{"code", "document", "paper", "image", "video"}));
  EXPECT_EQ(strings(r["files"]["code"]), (std::vector<std::string>{t.path("a.py"), t.path("b.py")}));
  EXPECT_EQ(strings(r["files"]["document"]), (std::vector<std::string>{t.path("docs/readme.md")}));
  EXPECT_EQ(strings(r["files"]["image"]), (std::vector<std::string>{t.path("img/logo.png")}));
  // Two code files, one document and one image. The lock file is left out of the total.
  EXPECT_EQ(r["total_files"], 4);
  // Words: "print('b')" 1, "x = 1" 3, "hello world" 2, image bytes 3.
  EXPECT_EQ(r["total_words"], 9);
  EXPECT_EQ(r["needs_graph"], false);
  EXPECT_EQ(r["warning"], "Corpus is ~9 words - fits in a single context window. You may not need a graph.");
  EXPECT_EQ(r["scan_root"], t.root());
  EXPECT_TRUE(r["walk_errors"].empty());
}

TEST_F(Detect, NoiseFoldersArePrunedByNameAndEvidence) {
  // Several names appear twice, once with evidence and once without. env counts as noise when it
  // holds pyvenv.cfg, snapshots when it sits under __tests__ or holds a .snap file, and out is
  // kept when it contains a src/main source tree.
  TempTree t({{"env/notes.py", "a\n"},
              {"venvy/env/pyvenv.cfg", "home = /usr\n"},
              {"venvy/env/lib.py", "a\n"},
              {"out/production/x.py", "a\n"},
              {"javaout/out/src/main/A.java", "class A {}\n"},
              {"__tests__/snapshots/a.py", "a\n"},
              {"other/snapshots/a.py", "a\n"},
              {"withsnap/snapshots/x.snap", "a\n"},
              {"pkg.egg-info/a.py", "a\n"},
              {"*.egg-info/a.py", "a\n"},
              {"node_modules/m/index.js", "a\n"},
              {"deep/kelvora-out/a.py", "a\n"},
              {"src/app.py", "a\n"}});
  Json r = detect(t.root());
  const Json& pruned = r["pruned_noise_dirs"];
  // Pruned folders are reported with a closing slash, and just the topmost one: out/ stands for
  // out/production/ as well.
  for (const char* p : {"venvy/env/", "out/", "__tests__/snapshots/", "withsnap/snapshots/", "pkg.egg-info/",
                        "*.egg-info/", "node_modules/", "deep/kelvora-out/"}) {
    EXPECT_TRUE(has(pruned, t.path(p))) << p;
  }
  const Json& code = r["files"]["code"];
  // These four are the counterparts without evidence. Matching by bare name alone would lose real
  // sources here.
  EXPECT_TRUE(has(code, t.path("env/notes.py")));
  EXPECT_TRUE(has(code, t.path("javaout/out/src/main/A.java")));
  EXPECT_TRUE(has(code, t.path("other/snapshots/a.py")));
  EXPECT_TRUE(has(code, t.path("src/app.py")));
  EXPECT_FALSE(has(code, t.path("out/production/x.py")));
}

TEST_F(Detect, OutputFolderIsPrunedButItsMemoryFolderIsWalked) {
  // The .gitignore excludes *.md, yet q1.md is expected in the result, so the memory folder is
  // also exempt from the ignore patterns of the root.
  TempTree t({{"kelvora-out/graph.json", "{}"},
              {"kelvora-out/memory/q1.md", "question and answer\n"},
              {".gitignore", "*.md\n"},
              {"a.py", "x\n"}});
  Json r = detect(t.root());
  // The output folder is still reported as pruned although a part of it was walked.
  EXPECT_TRUE(has(r["pruned_noise_dirs"], t.path("kelvora-out/")));
  EXPECT_TRUE(has(r["files"]["document"], t.path("kelvora-out/memory/q1.md")));
}

TEST_F(Detect, OutputFolderUnderAnotherNameIsPruned) {
  // Must be in place before detect runs, since the name of the output folder is what the test
  // changes. The destructor ends the override with the test.
  kelvora::testing::ScopedOut out("graph-out");
  TempTree t({{"graph-out/cache/x.py", "x\n"}, {"a.py", "x\n"}});
  Json r = detect(t.root());
  EXPECT_TRUE(has(r["pruned_noise_dirs"], t.path("graph-out/")));
  EXPECT_EQ(strings(r["files"]["code"]), (std::vector<std::string>{t.path("a.py")}));
}

TEST_F(Detect, SkipsWithReasonsInDecisionOrder) {
  TempTree outside({{"secret.py", "x\n"}});
  TempTree t({{".env", "TOKEN=1\n"}, {"a.py", "x\n"}, {"doc.gdoc", "{\"doc_id\": \"abc\"}"}});
  // The target exists and is readable, so the refusal can come from its location alone.
  t.symlink(outside.path("secret.py"), "link.py");
  // Opening a FIFO for reading blocks until a writer appears. If the walk tried to read this
  // entry, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(t.path("pipe.py").c_str(), 0644), 0);
  DetectOptions o;
  // Set explicitly, so that the shortcut's outcome doesn't depend on the option's default.
  o.google_workspace = false;
  Json r = detect(t.root(), o);
  // .env carries no bracketed reason because its name alone decides; the others state why they
  // were left out. Whole strings are compared, so the wording is part of the contract.
  std::vector<std::string> want = {
      t.path(".env"),
      t.path("doc.gdoc") +
          " [Google Workspace shortcut skipped - pass --google-workspace or set KELVORA_GOOGLE_WORKSPACE=1]",
      t.path("link.py") + " [symlink target outside scan root]",
      t.path("pipe.py") + " [not a regular file]",
  };
  EXPECT_EQ(strings(r["skipped_sensitive"]), want);
  EXPECT_EQ(strings(r["files"]["code"]), (std::vector<std::string>{t.path("a.py")}));
}

TEST_F(Detect, SymlinkedFoldersFollowOnlyWhenAsked) {
  TempTree outside({{"ext/x.py", "x\n"}});
  TempTree t({{"real/a.py", "x\n"}});
  // Three kinds of folder link: alias is a second way to a folder inside the root, real/loop leads
  // back to the root itself, and external leaves the root.
  t.symlink(t.path("real"), "alias");
  t.symlink(t.root(), "real/loop");
  t.symlink(outside.path("ext"), "external");
  Json plain = detect(t.root());
  EXPECT_EQ(strings(plain["files"]["code"]), (std::vector<std::string>{t.path("real/a.py")}));
  // A folder link that isn't followed is passed over silently. It becomes a skipped entry only
  // when following is on and the target lies outside.
  EXPECT_TRUE(plain["skipped_sensitive"].empty());

  DetectOptions o;
  o.follow_symlinks = true;
  Json followed = detect(t.root(), o);
  // a.py is listed once under each name that leads to it, but nothing appears below real/loop,
  // such as real/loop/real/a.py. The walk therefore notices that the link returns to a folder it
  // is already in.
  EXPECT_EQ(strings(followed["files"]["code"]),
            (std::vector<std::string>{t.path("alias/a.py"), t.path("real/a.py")}));
  EXPECT_TRUE(has(followed["skipped_sensitive"], t.path("external") + " [symlink target outside scan root]"));
}

TEST_F(Detect, SameRecordWhilePathsAreRemembered) {
  // A build walks inside a path memo, which the walk feeds with what its listings
  // show: every kind of link must be decided as without it.
  TempTree outside({{"secret.py", "x\n"}, {"ext/x.py", "x\n"}});
  TempTree t({{"a.py", "x\n"}, {"real/b.py", "y\n"}, {"real/deep/c.py", "z\n"}});
  // The links cover a file outside the root, a link inside it, a link to a link, a link to itself,
  // a missing target, a relative target with parent steps, and folders inside and outside.
  t.symlink(outside.path("secret.py"), "out.py");
  t.symlink("real/b.py", "in.py");
  t.symlink("in.py", "chain.py");
  t.symlink("loop.py", "loop.py");
  t.symlink("missing.py", "dangling.py");
  t.symlink("../../a.py", "real/deep/up.py");
  t.symlink(t.path("real"), "alias");
  t.symlink(outside.path("ext"), "external");
  TempTree via;
  via.symlink(t.root(), "root");
  for (const bool follow : {false, true}) {
    // The second root reaches the same tree through a link in another folder, so the paths walked
    // differ from the resolved ones. With both values of follow that makes four runs.
    for (const std::string& root : {t.root(), via.path("root")}) {
      SCOPED_TRACE(root + (follow ? " following links" : ""));
      DetectOptions o;
      o.follow_symlinks = follow;
      kelvora::foundation::reset_stat_index_for_tests();
      const std::string plain = detect(root, o).dump();
      // Reset again, so the run with the memo starts from the same empty index as the plain run
      // and can't borrow its answers.
      kelvora::foundation::reset_stat_index_for_tests();
      // The memo works by being alive in this scope; it is passed to nobody. It ends with the
      // iteration, so the next plain run is made without it.
      kelvora::support::ResolveMemo memo;
      // The first call fills the memo and the second one reads what is remembered. Comparing the
      // dumps covers order and content of the entire record.
      EXPECT_EQ(detect(root, o).dump(), plain);
      EXPECT_EQ(detect(root, o).dump(), plain);
    }
  }
}

TEST_F(Detect, MutuallyLinkedFoldersEndTheWalk) {
  TempTree t({{"a/x.py", "x\n"}, {"b/y.py", "y\n"}});
  t.symlink(t.path("b"), "a/to_b");
  t.symlink(t.path("a"), "b/to_a");
  DetectOptions o;
  o.follow_symlinks = true;
  Json r = detect(t.root(), o);
  auto code = strings(r["files"]["code"]);
  // Leaves room for the two files, each seen once through one link (a/to_b/y.py) and once through
  // two (a/to_b/to_a/x.py), which is six. A walk that kept circling would go past that.
  EXPECT_LE(code.size(), 6u);
  EXPECT_TRUE(has(r["files"]["code"], t.path("a/x.py")));
}

TEST_F(Detect, IncludeFileDrawsOneWarningAndIsNotListed) {
  TempTree t({{".kelvorainclude", "src\n"}, {"a.py", "x\n"}});
  Json r = detect(t.root());
  int warnings = 0;
  for (const auto& l : lines_)
    if (l.find(".kelvorainclude is no longer supported") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
  // The warning must also be the first stderr line of the run.
  EXPECT_EQ(lines_.front(),
            "[kelvora] WARNING: .kelvorainclude is no longer supported (it has been non-functional since dot "
            "directories became indexed by default); to re-include ignored paths, use ! negation patterns in "
            ".kelvoraignore.");
  EXPECT_FALSE(has(r["unclassified"], t.path(".kelvorainclude")));
}

TEST_F(Detect, IgnoreFilesAtSeveralLevels) {
  TempTree t({{".kelvoraignore", "generated/\n"},
              {"generated/a.py", "x\n"},
              {"src/.gitignore", "*.tmp.py\n"},
              {"src/keep.py", "x\n"},
              {"src/drop.tmp.py", "x\n"}});
  Json r = detect(t.root());
  // An ignored folder is one entry with a closing slash, and its files aren't listed one by one.
  // An ignored file has no slash.
  EXPECT_TRUE(has(r["ignored"], t.path("generated/")));
  EXPECT_TRUE(has(r["ignored"], t.path("src/drop.tmp.py")));
  EXPECT_EQ(strings(r["files"]["code"]), (std::vector<std::string>{t.path("src/keep.py")}));
  // One pattern from .kelvoraignore plus one from src/.gitignore: the count covers both kinds of
  // file at every level.
  EXPECT_EQ(r["kelvoraignore_patterns"], 2);
}

TEST_F(Detect, MissingRootOrFileRootGivesOneWalkError) {
  TempTree t({{"file.py", "x\n"}});
  // A root that doesn't exist and a root that is a file are treated alike: a record with one error
  // and zero files, not an exception.
  for (const std::string& root : {t.path("nope"), t.path("file.py")}) {
    Json r = detect(root);
    EXPECT_EQ(r["walk_errors"].size(), 1u) << root;
    EXPECT_EQ(r["total_files"], 0);
    EXPECT_EQ(r["warning"], "Corpus is ~0 words - fits in a single context window. You may not need a graph.");
  }
}

TEST_F(Detect, UnreadableFolderIsAWalkErrorAndTheRestIsScanned) {
  // Permission bits don't stop root, so the folder would be read and no walk error would arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempTree t({{"locked/a.py", "x\n"}, {"open/b.py", "y\n"}});
  ::chmod(t.path("locked").c_str(), 0);
  Json r = detect(t.root());
  // Fatal on failure, because the next line reads element 0.
  ASSERT_EQ(r["walk_errors"].size(), 1u);
  // rfind with position 0 tests for a prefix. What follows the colon is not compared.
  EXPECT_EQ(r["walk_errors"][0].get<std::string>().rfind(t.path("locked") + ": ", 0), 0u);
  EXPECT_TRUE(has(r["files"]["code"], t.path("open/b.py")));
}

TEST_F(Detect, HostileNamesAndContent) {
  // The length is given because the content begins with a zero byte; from the bare literal the
  // string would come out empty.
  TempTree t({{"empty.py", ""}, {"binary.py", std::string("\x00\xff\xfe\x01", 4)}});
  // These two bytes are not valid UTF-8. The path must come back from the record byte for byte.
  t.write(std::string("bad\xff\xfename.py"), "x = 1\n");
  t.symlink(t.path("missing.py"), "dangling.py");
  Json r = detect(t.root());
  EXPECT_TRUE(has(r["skipped_sensitive"], t.path("dangling.py") + " [not a regular file]"));
  EXPECT_TRUE(has(r["files"]["code"], t.path("empty.py")));
  EXPECT_TRUE(has(r["files"]["code"], t.path("binary.py")));
  EXPECT_TRUE(has(r["files"]["code"], t.path(std::string("bad\xff\xfename.py"))));
}

TEST(DetectHelpers, GroupThousandsAndWarnings) {
  using kelvora::foundation::detail::group_thousands;
  // 999 and 49,999 check that no separator is put before a first group, whether that group is full
  // or short.
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(49999), "49,999");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
}

TEST(DetectHelpers, NoiseWithoutParentUsesNameRulesOnly) {
  using kelvora::foundation::is_noise_dir;
  EXPECT_TRUE(is_noise_dir("node_modules"));
  EXPECT_TRUE(is_noise_dir("x_venv"));
  EXPECT_TRUE(is_noise_dir("a.egg-info"));
  // env and out need evidence from the folder's surroundings, which a bare name can't give, so
  // without a parent the answer is no.
  EXPECT_FALSE(is_noise_dir("env"));
  EXPECT_FALSE(is_noise_dir("out"));
  EXPECT_FALSE(is_noise_dir("worktrees"));
  // The same name is noise once its parent is a .claude folder.
  EXPECT_TRUE(is_noise_dir("worktrees", std::string("/x/.claude")));
  EXPECT_FALSE(is_noise_dir("Build"));
}

// Incremental detection against the manifest.
TEST_F(Detect, IncrementalSplitsNewUnchangedDeletedAndExcluded) {
  using kelvora::foundation::detect_incremental;
  using kelvora::foundation::save_manifest;
  TempTree t({{"a.py", "a\n"}, {"b.py", "b\n"}, {"c.py", "c\n"}});
  // The manifest lives in a tree of its own, so it never appears among the scanned files.
  TempTree state;
  const std::string m = state.path("manifest.json");
  // No manifest exists yet, so every file counts as new and nothing can be deleted.
  Json first = detect_incremental(t.root(), m);
  EXPECT_EQ(first["new_total"], 3);
  EXPECT_TRUE(first["deleted_files"].empty());

  kelvora::foundation::SaveManifestOptions o;
  o.root = t.root();
  save_manifest(first["files"], m, o);
  // Each file now meets a different fate: c.py is gone from disk, b.py is still there but ignored,
  // and a.py has changed. The new text also has another length, so the edit shows even if the
  // timestamps were equal.
  std::remove(t.path("c.py").c_str());
  t.write(".kelvoraignore", "b.py\n");
  t.write("a.py", "a changed\n");
  Json next = detect_incremental(t.root(), m);
  EXPECT_EQ(strings(next["new_files"]["code"]), (std::vector<std::string>{t.path("a.py")}));
  EXPECT_EQ(strings(next["deleted_files"]), (std::vector<std::string>{t.path("c.py")}));
  // An ignored file that still exists is excluded, not deleted. Mixing up the two would report a
  // live file as removed.
  EXPECT_EQ(strings(next["excluded_files"]), (std::vector<std::string>{t.path("b.py")}));
  std::vector<std::string> keys;
  for (auto it = next.begin(); it != next.end(); ++it) keys.push_back(it.key());
  // The incremental keys come after those of the plain record, so the last six are compared.
  std::vector<std::string> tail(keys.end() - 6, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"incremental", "new_files", "unchanged_files", "new_total",
                                            "deleted_files", "excluded_files"}));
}

TEST_F(Detect, SemanticStampDoesNotHideAnEditFromTheStructuralPass) {
  using kelvora::foundation::detect_incremental;
  using kelvora::foundation::save_manifest;
  TempTree t({{"a.py", "v1\n"}});
  TempTree state;
  const std::string m = state.path("manifest.json");
  kelvora::foundation::SaveManifestOptions o;
  o.root = t.root();
  o.kind = "both";
  // Stamps v1 for both passes, which gives them a common starting point.
  save_manifest(detect(t.root())["files"], m, o);
  t.write("a.py", "v2 with more text\n");
  o.kind = "semantic";
  // Only the semantic pass has now seen v2; the structural stamp must stay at v1.
  save_manifest(detect(t.root())["files"], m, o);
  kelvora::foundation::IncrementalOptions io;
  io.kind = "ast";
  Json r = detect_incremental(t.root(), m, io);
  // With one shared stamp the semantic save would have marked v2 as known here too, and the
  // structural pass would miss the edit.
  EXPECT_EQ(strings(r["new_files"]["code"]), (std::vector<std::string>{t.path("a.py")}));
  io.kind = "semantic";
  EXPECT_TRUE(detect_incremental(t.root(), m, io)["new_files"]["code"].empty());
}

}  // namespace
