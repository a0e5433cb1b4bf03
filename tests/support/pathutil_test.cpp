/*
 * Fixes the rules for paths in two layers. The first works on text alone, splitting, joining,
 * normalizing and comparing paths through tables of inputs and answers. The second depends on the
 * system: the working directory, HOME, and symlinks built in a temporary tree. There resolve_path
 * must answer the same with or without a ResolveMemo alive. Where the two are compared, the plain
 * calls run first, before a memo is constructed.
 */
#include "kelvora/support/pathutil.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/temp_tree.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::support {
namespace {

using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;

// path is the input; the other fields are what the matching path functions must return for it.
struct NameCase {
  std::string path, name, suffix, stem, parent;
  std::vector<std::string> suffixes;
};

TEST(PathNames, NameSuffixStemParent) {
  // Splitting drops "." parts and extra slashes but keeps "..". Exactly two leading slashes are
  // preserved, while three or more shrink to one: "//a//b" has parent "//a", but "///a/b" has
  // "/a". A suffix needs text on both sides of its dot, so ".bashrc" and "a." have none, and
  // "a..b" splits into stem "a." and suffix ".b". A path without a folder part has parent ".", and
  // a root is its own parent.
  const std::vector<NameCase> cases = {
      {"a/b.tar.gz", "b.tar.gz", ".gz", "b.tar", "a", {".tar", ".gz"}},
      {".bashrc", ".bashrc", "", ".bashrc", ".", {}},
      {"a.", "a.", "", "a.", ".", {}},
      {"Makefile", "Makefile", "", "Makefile", ".", {}},
      {"/", "", "", "", "/", {}},
      {"", "", "", "", ".", {}},
      {"a/b/", "b", "", "b", "a", {}},
      {"..", "..", "", "..", ".", {}},
      {"...", "...", "", "...", ".", {}},
      {"a..b", "a..b", ".b", "a.", ".", {".", ".b"}},
      {"/x/.config.d/", ".config.d", ".d", ".config", "/x", {".d"}},
      {"a/.", "a", "", "a", ".", {}},
      {"./a", "a", "", "a", ".", {}},
      {"/a", "a", "", "a", "/", {}},
      {"//a//b", "b", "", "b", "//a", {}},
      {"//", "", "", "", "//", {}},
      {"///a/b", "b", "", "b", "/a", {}},
      {"a/./b.c", "b.c", ".c", "b", "a", {".c"}},
      {"../a", "a", "", "a", "..", {}},
      {"a/..", "..", "", "..", "a", {}},
      {"d/\xff\xfe.txt", "\xff\xfe.txt", ".txt", "\xff\xfe", "d", {".txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_name(c.path), c.name);
    EXPECT_EQ(path_suffix(c.path), c.suffix);
    EXPECT_EQ(path_stem(c.path), c.stem);
    EXPECT_EQ(path_parent(c.path), c.parent);
    EXPECT_EQ(path_suffixes(c.path), c.suffixes);
  }
}

TEST(PathNames, Parts) {
  EXPECT_EQ(path_parts("/a/b"), (std::vector<std::string>{"/", "a", "b"}));
  EXPECT_EQ(path_parts("a//./b/"), (std::vector<std::string>{"a", "b"}));
  // ".." is kept as a part because removing it by text could change the meaning when a is a
  // symlink.
  EXPECT_EQ(path_parts("a/../b"), (std::vector<std::string>{"a", "..", "b"}));
  EXPECT_TRUE(path_parts("").empty());
  EXPECT_TRUE(path_parts(".").empty());
}

TEST(PathNames, JoinAndWithSuffix) {
  // An absolute right side replaces the left one completely. Otherwise the two are joined and "."
  // parts vanish, yet ".." stays, so joining "a/b" and ".." gives "a/b/..".
  EXPECT_EQ(path_join("a", "/b"), "/b");
  EXPECT_EQ(path_join("a/", "b/c"), "a/b/c");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(path_join("/", "b"), "/b");
  EXPECT_EQ(path_join("a", ""), "a");
  EXPECT_EQ(path_join("//", "b"), "//b");
  EXPECT_EQ(path_join("a", "//b"), "//b");
  EXPECT_EQ(path_join("../x", "b"), "../x/b");
  EXPECT_EQ(path_join("a/b", ".."), "a/b/..");
  EXPECT_EQ(path_join("/", "/"), "/");
  EXPECT_EQ(path_join("a", "./b"), "a/b");
  EXPECT_EQ(path_join("a/./c", "b"), "a/c/b");

  EXPECT_EQ(path_with_suffix("a/b.txt", ".md"), "a/b.md");
  // The last suffix alone is replaced, and an empty one removes it, which leaves ".tar" in place.
  // A name without a suffix, such as ".bashrc", gets the new one appended.
  EXPECT_EQ(path_with_suffix("a/b.tar.gz", ""), "a/b.tar");
  EXPECT_EQ(path_with_suffix("a/b", ".x"), "a/b.x");
  EXPECT_EQ(path_with_suffix(".bashrc", ".bak"), ".bashrc.bak");
  // A suffix has to start with a dot, have something after it and contain no slash; each of these
  // breaks one of those rules.
  for (const char* bad : {"md", ".", "./x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(path_with_suffix("a/b.txt", bad), ValueError);
  }
  // Neither path has a name to which a suffix could be attached.
  EXPECT_THROW(path_with_suffix("/", ".md"), ValueError);
  EXPECT_THROW(path_with_suffix("", ".md"), ValueError);
}

TEST(PathNormalize, Table) {
  // Here ".." is folded by text, without looking at links. In "a/../.." the first ".." cancels a
  // and the second has nothing left to cancel, so ".." remains; under a root such a surplus is
  // dropped, so "/../a" gives "/a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"a/./b", "a/b"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"../x/../../y", "../../y"},
      {"a//b/", "a/b"},
      {"///a", "/a"},
      {"//a/../b", "//b"},
      {"a/b/../c/./d/..", "a/c"},
      {"a/b", "a/b"},
      {"/", "/"},
      {"/a/..", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_path(in), want);
  }
}

TEST(PathRelative, RelativePathMayClimb) {
  // The shared part is "/a". Two steps up leave x/y, and b/c leads down again.
  EXPECT_EQ(relative_path("/a/b/c", "/a/x/y"), "../../b/c");
  EXPECT_EQ(relative_path("/a", "/a"), ".");
  EXPECT_EQ(relative_path("/a/b", "/a"), "b");
  EXPECT_EQ(relative_path("/a", "/a/b/c"), "../..");
  EXPECT_EQ(relative_path("/ab", "/a"), "../ab");  // whole parts only, never a text prefix
  // Relative inputs are taken from the working directory.
  EXPECT_EQ(relative_path("x/y", "x"), "y");
  EXPECT_EQ(relative_path(current_dir() + "/q", "."), "q");
}

TEST(PathRelative, RelativeToOnlyInside) {
  struct Case {
    std::string p, base;
    bool inside;
    std::string rel;
  };
  // Being inside is decided by whole parts after cleaning slashes, so "/a/bc" is not inside
  // "/a/b". A path equal to its base counts as inside and gives ".". An absolute and a relative
  // path do not match, whichever side is which.
  const std::vector<Case> cases = {
      {"/a/b/c", "/a", true, "b/c"},
      {"/a/b", "/a/b/", true, "."},
      {"/a/bc", "/a/b", false, ""},
      {"/a", "/a/b", false, ""},
      {"a/b", "/a", false, ""},
      {"a/b", "a", true, "b"},
      {"/x/y", "/", true, "x/y"},
      {"/", "/", true, "."},
      {"a", "a", true, "."},
      {"../a/b", "../a", true, "b"},
      {"/a/b", "a", false, ""},
      {"/a/b", "/a//", true, "b"},
      {"/a//b", "/a", true, "b"},
      {"/", "/a", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p + " in " + c.base);
    std::string out = "unchanged";
    EXPECT_EQ(relative_to(c.p, c.base, out), c.inside);
    // out is checked on success alone; its content after a refusal is left open.
    if (c.inside) {
      EXPECT_EQ(out, c.rel);
    }
  }
}

TEST(PathAbsolute, PosixAndWindowsRules) {
  struct Case {
    std::string p;
    bool posix, windows;
  };
  // The Windows rule asks for a drive letter, a colon and a slash of either kind, or for two
  // slashes with both a server and a share name. So "C:a" and "\\a" are not absolute, nor is a
  // server without a share. "//server/share/a" satisfies both systems.
  const std::vector<Case> cases = {
      {"/a", true, false},
      {"a/b", false, false},
      {"", false, false},
      {"C:/a", false, true},
      {"C:\\a", false, true},
      {"z:\\", false, true},
      {"//server/share/a", true, true},
      {"\\\\server\\share", false, true},
      {"\\\\server\\share\\x", false, true},
      {"C:a", false, false},
      {"C:", false, false},
      {"\\a", false, false},
      {"1:/a", false, false},
      {"\\\\server", false, false},
      {"\\\\server\\", false, false},
      {"\\\\\\server\\share", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_EQ(is_posix_absolute(c.p), c.posix);
    EXPECT_EQ(is_windows_absolute(c.p), c.windows);
  }
  EXPECT_EQ(to_slashes("a\\b\\c/d"), "a/b/c/d");
}

TEST(PathAbsolute, AbsoluteJoinsWorkingDirectory) {
  TempTree t;
  // The working directory belongs to the whole process, so it is saved and put back. The checks in
  // between use EXPECT, which does not leave the test early and skip the way back.
  std::string old = current_dir();
  ASSERT_EQ(::chdir(t.root().c_str()), 0);
  EXPECT_EQ(current_dir(), t.root());
  EXPECT_EQ(absolute_path("x/../y"), t.root() + "/y");
  EXPECT_EQ(absolute_path("/p/./q"), "/p/q");
  // Missing parts are no error; they are appended to what could be resolved.
  EXPECT_EQ(resolve_path("missing/z"), t.root() + "/missing/z");
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(PathHome, FromEnvironmentOrPasswordFile) {
  {
    ScopedEnv home("HOME", "/tmp/somewhere/");
    EXPECT_EQ(home_dir(), "/tmp/somewhere");
  }
  {
    ScopedEnv home("HOME", nullptr);
    // The answer depends on the account that runs the test, so just its form can be checked.
    std::string h = home_dir();
    EXPECT_TRUE(is_posix_absolute(h)) << h;
  }
}

// GoogleTest builds a new fixture for each test, so links made in one are not seen by the next.
class ResolveTest : public ::testing::Test {
 protected:
  TempTree t{{{"real/sub/file.txt", "x"}}};
};

TEST_F(ResolveTest, LinksAndMissingTails) {
  // The first argument is the link's target and the second the place of the link, so this makes
  // direct point to real/sub.
  t.symlink("real/sub", "direct");
  t.symlink("direct", "chain2");   // chain2 -> direct -> real/sub
  t.symlink("chain2", "chain1");
  t.symlink(t.path("real"), "absolute");
  t.symlink("missing/target", "dangling");
  t.symlink("../../real", "real/sub/up");  // relative to the link's own folder
  // b points to a and the next line points a back to b, a loop of two; self is a loop of one.
  t.symlink("a", "b");
  t.symlink("b", "a");
  t.symlink("self", "self");

  const std::string r = t.root();
  struct Case {
    std::string in, want;
    bool linked;  // a link is met on the way
  };
  // Parts are taken from left to right, and a link is replaced before the next part is applied.
  // "/dangling/more/../x" first becomes missing/target, then more is added and removed again, then
  // x is added. "/chain1/../b" goes to real/sub, up to real, and ends at real/b, which does not
  // exist and so is not the looping b at the top.
  const std::vector<Case> cases = {
      {r + "/real/sub/file.txt", r + "/real/sub/file.txt", false},
      {r + "/chain1/file.txt", r + "/real/sub/file.txt", true},
      {r + "/chain1", r + "/real/sub", true},
      {r + "/absolute/sub", r + "/real/sub", true},
      {r + "/dangling", r + "/missing/target", true},
      {r + "/dangling/more/../x", r + "/missing/target/x", true},
      {r + "/real/sub/up/sub/file.txt", r + "/real/sub/file.txt", true},
      // ".." after a link climbs from where the link points, not lexically.
      {r + "/direct/..", r + "/real", true},
      {r + "/nothere/../real/./sub", r + "/real/sub", false},
      {r + "/real/sub/file.txt/more", r + "/real/sub/file.txt/more", false},
      // Loops stop following and keep the path as written from the looping link on.
      {r + "/a", r + "/a", true},
      {r + "/a/x/../y", r + "/a/y", true},
      {r + "/self/z", r + "/self/z", true},
      {r + "/chain1/../b", r + "/real/b", true},
      {"/", "/", false},
  };
  auto check = [](const Case& c) {
    // Starting from the wrong answer proves that resolve_path sets the flag in both directions and
    // does not merely leave it alone.
    bool linked = !c.linked;
    EXPECT_EQ(resolve_path(c.in, linked), c.want);
    EXPECT_EQ(linked, c.linked);
    EXPECT_EQ(resolve_path(c.in), c.want);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    check(c);
  }
  // A remembering scope answers alike, whatever it already holds: every case
  // alone, and all of them through one scope in both orders.
  for (const auto& c : cases) {
    SCOPED_TRACE("alone in a scope: " + c.in);
    ResolveMemo memo;
    check(c);
    // The second call can be answered from what the first one stored, and must not differ.
    check(c);
  }
  for (const bool reversed : {false, true}) {
    ResolveMemo memo;
    ResolveMemo inner;  // nested scopes share the outer one
    for (size_t k = 0; k < cases.size(); ++k) {
      // With 15 cases, the reversed run begins at index 14. The order decides what the memo
      // already holds when a case is asked, such as a path below a link before the link itself or
      // after it.
      const Case& c = cases[reversed ? cases.size() - 1 - k : k];
      SCOPED_TRACE(std::string(reversed ? "reversed: " : "in order: ") + c.in);
      check(c);
    }
  }
}

TEST_F(ResolveTest, NotedEntriesFollowTheirFolder) {
  t.symlink("real/sub", "direct");
  struct Case {
    std::string folder, name, want;
    bool linked;
  };
  const std::vector<Case> cases = {
      {t.path("real/sub"), "file.txt", t.path("real/sub/file.txt"), false},
      // Through a linked folder: the entry's answer is under the link's target, and linked too.
      {t.path("direct"), "file.txt", t.path("real/sub/file.txt"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ResolveMemo memo;
    const std::string entry = c.folder + "/" + c.name;
    note_plain_entry(c.folder, c.name);  // the folder is not known yet: nothing is taken on trust
    bool linked = false;
    // Resolving the folder makes it known to the scope, so the same note given again below can now
    // be used. For direct the answer is real/sub, the parent of the wanted entry.
    EXPECT_EQ(resolve_path(c.folder, linked), path_parent(c.want));
    note_plain_entry(c.folder, c.name);
    EXPECT_EQ(resolve_path(entry, linked), c.want);
    // The entry is a plain file, but the flag still reports the link met in its folder.
    EXPECT_EQ(linked, c.linked);
  }
  {
    // Without a scope a note is dropped.
    note_plain_entry(t.path("real"), "ghost");
    // The noted name is now created as a link to real/sub. Had the note been kept, the answer
    // would be real/ghost itself.
    t.symlink("sub", "real/ghost");
    EXPECT_EQ(resolve_path(t.path("real/ghost")), t.path("real/sub"));
  }
}

TEST_F(ResolveTest, DeepAndOverlongPathsAnswerAlikeInAScope) {
  // Paths read from files can be of any depth and length: a scope must neither
  // recurse nor keep a table per part for them, and must answer as without it.
  t.symlink("real/sub", "direct");
  // Both start at a link, so the scope has a real answer to remember before the long tail begins.
  std::string deep = t.path("direct"), overlong = t.path("direct");
  for (int i = 0; i < 1500; ++i) deep += "/d";
  // Three characters per part make about 9000, well beyond the 4096 of Linux's PATH_MAX. One part
  // in seven climbs, and the first does so straight from the link's target, real/sub.
  for (int i = 0; i < 3000; ++i) overlong += i % 7 == 0 ? "/.." : "/dd";
  const std::vector<std::string> cases = {deep, overlong, deep + "/../x", t.path("direct//file.txt/"),
                                          t.path("direct/./../sub/file.txt")};
  std::vector<std::string> without;
  // These reference answers have to be taken before the memo below comes to life.
  for (const auto& in : cases) without.push_back(resolve_path(in));
  ResolveMemo memo;
  // The first pass fills the scope and the second asks again with everything in place.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(resolve_path(cases[k]), without[k]) << k;
  // Equal answers could both be wrong, so two of them are also compared with a known path.
  EXPECT_EQ(without[3], t.path("real/sub/file.txt"));
  EXPECT_EQ(without[4], t.path("real/sub/file.txt"));
}

TEST_F(ResolveTest, HopLimitEndsLongChains) {
  // 40 links in a row still resolve; one more exceeds the hop limit.
  const int n = 41;
  t.symlink("real", "l0");
  // l0 points to real and each further link to the one before it, so resolving l39 follows 40
  // links and l40 follows 41.
  for (int i = 1; i < n; ++i) t.symlink("l" + std::to_string(i - 1), "l" + std::to_string(i));
  EXPECT_EQ(resolve_path(t.path("l39/sub")), t.path("real/sub"));
  // Past the limit the path is kept as written, like a loop, and no error is raised.
  EXPECT_EQ(resolve_path(t.path("l40/sub")), t.path("l40/sub"));
  ResolveMemo memo;
  // The folders first, so the paths below them are answered from what the scope holds.
  EXPECT_EQ(resolve_path(t.path("l40")), t.path("l40"));
  EXPECT_EQ(resolve_path(t.path("l39")), t.path("real"));
  EXPECT_EQ(resolve_path(t.path("l39/sub")), t.path("real/sub"));
  // By now the scope knows that l39 leads to real. It must not use that to shorten the chain from
  // l40, which would then resolve although it fails without a scope.
  EXPECT_EQ(resolve_path(t.path("l40/sub")), t.path("l40/sub"));
  EXPECT_EQ(resolve_path(t.path("l40/sub/file.txt")), t.path("l40/sub/file.txt"));
  EXPECT_EQ(resolve_path(t.path("l39/sub/file.txt")), t.path("real/sub/file.txt"));
}

}  // namespace
}  // namespace kelvora::support
