// collect_files: which files of a folder have an extractor, with noise folders,
// ignore rules, containment, links and link loops.
#include "kelvora/extraction/collect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/foundation/ignore.hpp"

namespace kx = kelvora::extraction;
using kelvora::testing::TempTree;

namespace {

using Files = std::vector<std::string>;

kx::CollectOptions following() {
  kx::CollectOptions o;
  o.follow_symlinks = true;
  return o;
}

kx::CollectOptions under(const std::string& root) {
  kx::CollectOptions o;
  o.root = root;
  return o;
}

class CollectFiles : public ::testing::Test {
 protected:
  void SetUp() override { kelvora::foundation::detail::reset_ignore_state_for_tests(); }
  // Paths below the tree root, in the order returned.
  Files relative(const Files& found) const {
    Files out;
    for (const auto& f : found) {
      EXPECT_EQ(f.rfind(tree.root() + "/", 0), 0u) << f;
      out.push_back(f.substr(tree.root().size() + 1));
    }
    return out;
  }
  Files collect(const std::string& rel = "", kx::CollectOptions options = {}) const {
    return relative(kx::collect_files(tree.path(rel), options));
  }
  TempTree tree;
};

TEST_F(CollectFiles, TakesDispatchSuffixesAsWrittenOrLowerCased) {
  for (const char* f : {"src/a.py", "src/B.PY", "src/lib/x.F90", "src/view.blade.php", "mcp.json", "README",
                        "Makefile", "go.mod", "pyproject.toml", "notes.txt", "data.csv", ".bashrc"})
    tree.write(f, "x\n");
  tree.write("script", "#!/usr/bin/env python3\nprint(1)\n");
  EXPECT_EQ(collect(), (Files{"mcp.json", "src/B.PY", "src/a.py", "src/lib/x.F90", "src/view.blade.php"}));
}

TEST_F(CollectFiles, SortsComponentByComponent) {
  for (const char* f : {"a.b/c.py", "a/b.py", "a/z/y.py", "a-b.py"}) tree.write(f, "");
  // As text "a.b/c.py" would come before "a/b.py".
  EXPECT_EQ(collect(), (Files{"a/b.py", "a/z/y.py", "a-b.py", "a.b/c.py"}));
}

TEST_F(CollectFiles, NoiseFoldersArePruned) {
  for (const char* f : {"node_modules/pkg/i.js", "build/out.py", "__pycache__/c.py", "venv/lib/v.py",
                        "env/plain.py", "x.egg-info/e.py", "coverage/c.py", "keep/k.py"})
    tree.write(f, "");
  tree.write("pyenv_env/pyvenv.cfg", "home = /usr\n");
  tree.write("pyenv_env/site.py", "");
  // "env" without virtual-environment evidence and "coverage" without artefacts are walked.
  EXPECT_EQ(collect(), (Files{"coverage/c.py", "env/plain.py", "keep/k.py"}));
}

TEST_F(CollectFiles, TargetInsideANoiseFolderGivesNothingButASingleFileIsTaken) {
  tree.write("node_modules/pkg/src/i.js", "");
  const std::string notes = tree.write("node_modules/pkg/notes.txt", "");
  EXPECT_TRUE(kx::collect_files(tree.path("node_modules/pkg/src")).empty());
  // A file target is taken whatever its suffix, when it lies under the root.
  EXPECT_EQ(kx::collect_files(notes), Files{notes});
  const std::string other = tree.write("elsewhere/x.py", "");
  EXPECT_TRUE(kx::collect_files(other, under(tree.path("node_modules"))).empty());
  EXPECT_TRUE(kx::collect_files(tree.path("missing")).empty());
}

TEST_F(CollectFiles, IgnoreRulesOfTheRootApply) {
  tree.write(".kelvoraignore", "gen/\n*_pb2.py\n");
  for (const char* f : {"gen/a.py", "src/m_pb2.py", "src/m.py", "src/gen/b.py"}) tree.write(f, "");
  // Ignore files inside the walked tree are not read.
  tree.write("src/.kelvoraignore", "m.py\n");
  EXPECT_EQ(collect(), (Files{"src/m.py"}));
  // Walking a subfolder with the tree as root uses the root's rules.
  EXPECT_EQ(relative(kx::collect_files(tree.path("src"), under(tree.root()))), (Files{"src/m.py"}));
}

TEST_F(CollectFiles, NegatedRulesStillIgnoreFilesOneByOne) {
  tree.write(".kelvoraignore", "gen/\n!keep.py\n");
  for (const char* f : {"gen/a.py", "gen/keep.py", "src/keep.py", "src/x.py"}) tree.write(f, "");
  EXPECT_EQ(collect(), (Files{"src/keep.py", "src/x.py"}));
}

TEST_F(CollectFiles, LinksAreNotFollowedByDefault) {
  TempTree outside({{"lib/o.py", ""}, {"single.py", ""}});
  tree.write("src/a.py", "");
  tree.symlink(outside.path("lib"), "linked_lib");
  tree.symlink(outside.path("single.py"), "src/out.py");
  tree.symlink(tree.path("src/a.py"), "src/alias.py");
  tree.symlink(tree.path("src"), "src_again");
  EXPECT_EQ(collect(), (Files{"src/a.py", "src/alias.py"}));
}

TEST_F(CollectFiles, FollowingLinksStaysInsideTheRoot) {
  TempTree outside({{"lib/o.py", ""}});
  tree.write("src/a.py", "");
  tree.write("shared/s.py", "");
  tree.symlink(outside.path("lib"), "linked_lib");
  // Two links to one folder from different places are both walked.
  tree.symlink(tree.path("shared"), "c/to_shared");
  tree.symlink(tree.path("shared"), "d/to_shared");
  EXPECT_EQ(collect("", following()),
            (Files{"c/to_shared/s.py", "d/to_shared/s.py", "shared/s.py", "src/a.py"}));
}

TEST_F(CollectFiles, LinkLoopsEndTheDescent) {
  tree.write("A/a.py", "");
  tree.write("B/b.py", "");
  tree.write("self/x.py", "");
  // Two folders that link to each other, a link to its own folder and one to the root.
  tree.symlink(tree.path("B"), "A/toB");
  tree.symlink(tree.path("A"), "B/toA");
  tree.symlink(tree.path("self"), "self/again");
  tree.symlink(tree.root(), "self/up");
  EXPECT_EQ(collect("", following()),
            (Files{"A/a.py", "A/toB/b.py", "B/b.py", "B/toA/a.py", "self/x.py"}));
}

TEST_F(CollectFiles, TargetSpellingIsCleaned) {
  tree.write("src/a.py", "");
  EXPECT_EQ(kx::collect_files(tree.root() + "//src/./"), Files{tree.path("src/a.py")});
}

}  // namespace
