// The ignore-rule engine: line parsing, wildcards, anchored matching, the
// sources and their order, encodings, and the Git-index exemption (real git).
#include "kelvora/foundation/ignore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/process.hpp"

namespace {

using kelvora::foundation::IgnoreRules;
using kelvora::foundation::ScanIgnore;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;
namespace detail = kelvora::foundation::detail;
namespace support = kelvora::support;
using Files = std::vector<std::pair<std::string, std::string>>;

// An ASSERT in a helper returns from the helper alone: a failed git call marks the test as failed,
// but the calling test runs on with a half-made repository. The folder is passed with "-C", so the
// test process keeps its own working directory.
void git(const std::string& dir, const std::vector<std::string>& args) {
  support::ProcessOptions o;
  o.argv = support::git_base_args();
  o.argv.insert(o.argv.end(), {"-C", dir});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout_seconds = 30;
  auto r = support::run_process(o);
  ASSERT_TRUE(r.ok()) << r.error << r.err;
}

// Captures standard-error lines for the scope.
class StderrCapture {
 public:
  // The sink holds a pointer to this object, so the object must stay where it was built while it
  // is installed. Lines on other channels are dropped during the scope, and only the
  // standard-error ones are stored.
  StderrCapture() {
    support::set_line_sink([this](support::Channel ch, std::string_view line) {
      if (ch == support::Channel::Stderr) lines.emplace_back(line);
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is gone before "lines"
  // is.
  ~StderrCapture() { support::reset_line_sink(); }
  std::vector<std::string> lines;
};

// The engine keeps state between calls, such as the parsed-pattern cache and the record of files
// already warned about. Clearing it on both sides of a test makes cache sizes and warning counts
// independent of the order in which tests run.
class IgnoreTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_ignore_state_for_tests(); }
  void TearDown() override { detail::reset_ignore_state_for_tests(); }
};

struct LineCase {
  std::string raw;
  std::string pattern;
};

// Blanks before a trailing comment go with it, even a tab ("foo\t## note" gives "foo"), while a
// tab at the plain end of a line stays. A backslash before "#" is removed, but one before a blank
// is kept and protects that single blank: "foo", a backslash and three blanks lose the last two.
TEST_F(IgnoreTest, ParseGitignoreLine) {
  const std::vector<LineCase> cases = {
      {"", ""},
      {"   \t", ""},
      {"# comment", ""},
      {"   # indented comment", ""},
      {"path#with#hash", "path#with#hash"},
      {"build/ # the output", "build/"},
      {"foo\t## note", "foo"},
      {"foo #", "foo #"},             // a "#" at the very end stays
      {"foo ##", "foo"},
      {"foo #\\x", "foo #\\x"},       // "#" then a backslash is no comment
      {"\\#hash.txt", "#hash.txt"},
      {"a\\#b", "a#b"},
      {"foo   ", "foo"},
      {"foo\\   ", "foo\\ "},
      {"foo\t", "foo\t"},             // only blanks are trimmed at the end
      {"foo\r\n", "foo"},
      {"\t  lead", "lead"},
      {"Cafe\xcc\x81/", "Caf\xc3\xa9/"},  // NFC
      {"!keep.log", "!keep.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_gitignore_line(c.raw), c.pattern) << c.raw;
}

// "stripped" is the text left once a leading "!" and the slashes at both ends are gone.
// "path_relative" is set by a slash at the start or in the middle; a slash at the end sets
// "directory_only" instead.
struct PatternCase {
  std::string text;
  bool negated, directory_only, path_relative;
  std::string stripped;
};

TEST_F(IgnoreTest, ParseIgnorePattern) {
  const std::vector<PatternCase> cases = {
      {"build", false, false, false, "build"},
      {"build/", false, true, false, "build"},
      {"/build", false, false, true, "build"},
      {"!docs/*.md", true, false, true, "docs/*.md"},
      {"a//", false, true, false, "a"},
      {"**/x/", false, true, true, "**/x"},
      {"!", true, false, false, ""},
      {"/", false, true, false, ""},
  };
  for (const auto& c : cases) {
    auto p = detail::parse_ignore_pattern(c.text);
    EXPECT_EQ(p->negated, c.negated) << c.text;
    EXPECT_EQ(p->directory_only, c.directory_only) << c.text;
    EXPECT_EQ(p->path_relative, c.path_relative) << c.text;
    EXPECT_EQ(p->stripped, c.stripped) << c.text;
  }
}

TEST_F(IgnoreTest, ParsedPatternCacheIsBounded) {
  auto first = detail::parse_ignore_pattern("*.log");
  EXPECT_EQ(detail::parse_ignore_pattern("*.log"), first);  // cached per text
  // The loop starts at the current size, so it adds just enough new texts to reach the limit
  // without passing it. The next new text is then the one that triggers the emptying.
  for (std::size_t i = detail::parsed_pattern_cache_size(); i < detail::PARSED_PATTERN_CACHE_MAX; ++i)
    detail::parse_ignore_pattern("p" + std::to_string(i));
  EXPECT_EQ(detail::parsed_pattern_cache_size(), detail::PARSED_PATTERN_CACHE_MAX);
  detail::parse_ignore_pattern("one-more");
  EXPECT_EQ(detail::parsed_pattern_cache_size(), 1u);  // emptied entirely, then the new entry
  // Results compare by identity, not by content: "*.log" was dropped with the rest, so parsing it
  // again builds a new object even though its fields are equal.
  EXPECT_NE(detail::parse_ignore_pattern("*.log"), first);
}

struct WildCase {
  std::string text, pattern;
  bool match;
};

// A pattern must cover the whole text, which is why "a" fails against an empty pattern. In
// "[a-c-e]" the range a to c ends first, then "-" and "e" stand for themselves, so "d" is outside.
// A byte that is not valid UTF-8 counts as one character, so "?" takes "\xff".
TEST_F(IgnoreTest, Wildcards) {
  const std::vector<WildCase> cases = {
      {"a/b/c", "*", true},  // "*" crosses "/"
      {"a/b.py", "*.py", true},
      {"abc", "a?c", true},
      {"a/c", "a?c", true},
      {"ac", "a?c", false},
      {"\xc3\xa9", "?", true},  // one character, two bytes
      {"b", "[!a]", true},
      {"a", "[!a]", false},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"-", "[a-]", true},
      {"-", "[-a]", true},
      {"-", "[!-a]", false},
      {"]", "[]]", true},
      {"]", "[!]]", false},
      {"b", "[c-a]", false},  // a reversed range is empty
      {"x", "[!c-a]", true},  // its negation matches anything
      {"-", "[a-c-e]", true},
      {"d", "[a-c-e]", false},
      {"e", "[a-c-e]", true},
      {"[x", "[x", true},  // an unclosed "[" is ordinary
      {"\\abc", "\\*", true},  // no escape character
      {"*", "\\*", false},
      {"", "*", true},
      {"a", "", false},
      {"aXXb", "a**b", true},
      {"report-2024.txt", "report-[0-9][0-9][0-9][0-9].*", true},
      {"bad\xff.log", "*.log", true},
      {"bad\xff.log", "bad?.log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::fnmatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST_F(IgnoreTest, AnchoredPatterns) {
  const std::vector<WildCase> cases = {
      {"src/a.py", "src/*.py", true},
      {"src/sub/a.py", "src/*.py", false},
      {"src/sub/a.py", "src/**/*.py", true},
      {"src/a.py", "src/**/*.py", true},
      {"src", "src/**", false},
      {"src/x", "src/**", true},
      {"src/x/y", "src/**", true},
      {"y", "**/y", true},
      {"x/z/y", "**/y", true},
      {"x/y/z", "**/y", false},
      {"a/b/c/d", "a/**/**/d", true},
      {"src/aXb", "src/a**b", true},
      {"src/a/b", "src/a**b", false},
      {"Src/a.py", "src/*.py", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::match_anchored_ignore_pattern(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

// Each case replaces the whole ignore file, and "path" is relative to the root of the tree. It
// must name something that exists there, since a pattern ending in "/" depends on whether the path
// is a folder.
struct TreeCase {
  std::string rules;  // contents of the root ".kelvoraignore"
  std::string path;
  bool ignored;
};

// Edge cases of matching, in a tree without version control.
TEST_F(IgnoreTest, MatchingInATree) {
  const Files files = {
      {"build/x.txt", ""},       {"a/build/y.txt", ""},     {"c/build", "a file"},
      {"docs/a.md", ""},         {"docs/sub/b.md", ""},     {"x.log", ""},
      {"keep.log", ""},          {"logs/keep.log", ""},     {"path#with#hash", ""},
      {"notes.txt", ""},         {"#hash.txt", ""},         {"deep/a/b/c.tmp", ""},
  };
  const std::vector<TreeCase> cases = {
      {"build/", "build", true},
      {"build/", "a/build", true},
      {"build/", "a/build/y.txt", true},
      {"build/", "c/build", false},  // a file is no folder
      {"/build", "build", true},
      {"/build", "a/build", false},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/b.md", false},
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/sub/b.md", true},
      {"docs/**", "docs", false},
      {"docs/**", "docs/a.md", true},
      {"docs/**", "docs/sub/b.md", true},
      {"*.log\n!keep.log", "x.log", true},
      {"*.log\n!keep.log", "keep.log", false},
      {"logs/\n!logs/keep.log", "logs/keep.log", true},  // its folder stays ignored
      {"path#with#hash", "path#with#hash", true},
      {"notes.txt # a note", "notes.txt", true},
      {"\\#hash.txt", "#hash.txt", true},
      {"a/b", "deep/a/b/c.tmp", false},  // path-relative: anchored at the folder
      {"a", "deep/a/b/c.tmp", true},     // a plain name matches any segment
      {"deep/a", "deep/a/b/c.tmp", true},
      {"*/b", "deep/a/b/c.tmp", false},
      {"deep*tmp", "deep/a/b/c.tmp", true},  // a plain pattern sees the whole relative path
      {"!x.log", "x.log", false},
  };
  TempTree tree(files);
  for (const auto& c : cases) {
    // One tree serves all cases, so the rules are loaded again after each rewrite. No decision
    // cache is passed: answers remembered under the previous rules would be returned for the next
    // ones.
    tree.write(".kelvoraignore", c.rules);
    IgnoreRules rules = detail::load_kelvoraignore(tree.root());
    EXPECT_EQ(detail::is_ignored(tree.path(c.path), tree.root(), rules), c.ignored) << c.rules << " / " << c.path;
  }
}

TEST_F(IgnoreTest, EmptyListsAndOutsidePaths) {
  TempTree tree({{"a.log", ""}});
  EXPECT_FALSE(detail::is_ignored(tree.path("a.log"), tree.root(), {}));
  IgnoreRules rules = {{tree.root(), "*.log"}};
  EXPECT_FALSE(detail::is_ignored(tree.root(), tree.root(), rules));  // a rule matches strictly below its anchor
  EXPECT_FALSE(detail::is_ignored("/elsewhere/a.log", tree.root(), rules));
  // Which paths a rule can reach depends on its own anchor, not on the scan root: the same outside
  // path that "*.log" missed above matches once the rule is anchored at "/elsewhere".
  IgnoreRules outer = {{"/elsewhere", "*.log"}};
  EXPECT_TRUE(detail::is_ignored("/elsewhere/a.log", tree.root(), outer));  // judged by itself
}

TEST_F(IgnoreTest, DecisionsAreMemoisedPerPath) {
  TempTree tree({{"gen/a.txt", ""}, {"gen/b.txt", ""}});
  IgnoreRules rules = {{tree.root(), "gen/"}};
  kelvora::foundation::IgnoreCache cache;
  // The walk judges folders from the top down. For "gen/a.txt" it reaches "gen" first, stores true
  // for it and stops, so the file gets no entry of its own and the folder's entry can answer for
  // its siblings.
  EXPECT_TRUE(detail::is_ignored(tree.path("gen/a.txt"), tree.root(), rules, &cache));
  ASSERT_EQ(cache.count(tree.path("gen")), 1u);
  EXPECT_TRUE(cache.at(tree.path("gen")));
  EXPECT_EQ(cache.count(tree.path("gen/a.txt")), 0u);  // decided by its folder
}

// The name on disk is "e" followed by a combining accent, the pattern holds the single composed
// letter. They meet only because both sides are brought to NFC; comparing raw bytes would miss the
// folder and everything in it.
TEST_F(IgnoreTest, DecomposedNameMatchesComposedPattern) {
  TempTree tree({{"Cafe\xcc\x81/menu.txt", ""}});
  tree.write(".kelvoraignore", "Caf\xc3\xa9/\n");
  ScanIgnore scan(tree.root());
  EXPECT_TRUE(scan.is_ignored(tree.path("Cafe\xcc\x81")));
  EXPECT_TRUE(scan.is_ignored(tree.path("Cafe\xcc\x81/menu.txt")));
}

TEST_F(IgnoreTest, NestedFilesAnchorAtTheirFolder) {
  TempTree tree({{"a.txt", ""}, {"sub/a.txt", ""}, {"sub/b.txt", ""}, {"sub/.kelvoraignore", "a.txt\n"}});
  tree.write(".gitignore", "b.txt\n");
  tree.write(".kelvoraignore", "!b.txt\n");  // ours comes after Git's in the same folder, and wins
  ScanIgnore scan(tree.root());
  // The constructor reads the root's ignore files; a nested folder's rules count only after
  // add_folder, so a walker must call it before asking about that folder's entries.
  scan.add_folder(tree.path("sub"));
  EXPECT_FALSE(scan.is_ignored(tree.path("a.txt")));
  EXPECT_TRUE(scan.is_ignored(tree.path("sub/a.txt")));
  EXPECT_FALSE(scan.is_ignored(tree.path("sub/b.txt")));
  // The three rules are "b.txt", "!b.txt" and the nested "a.txt". The explicit list leaves out the
  // one from ".gitignore", which is what later lets tracked files escape Git's rules but not
  // these. For "sub/b.txt" the last matching rule, "!b.txt", decides.
  EXPECT_EQ(scan.combined().size(), 3u);
  EXPECT_EQ(scan.explicit_rules().size(), 2u);
}

TEST_F(IgnoreTest, CallerPatterns) {
  TempTree tree({{"a.tmp", ""}, {"b.txt", ""}});
  // Caller patterns pass through the same line parsing as file contents: the empty text, the
  // comment and the blanks give no rule, and "*.tmp  " loses its trailing blanks. They count as
  // explicit rules.
  ScanIgnore scan(tree.root(), std::vector<std::string>{"", "# a comment", "   ", "*.tmp  "});
  EXPECT_EQ(scan.combined().size(), 1u);
  EXPECT_EQ(scan.explicit_rules().size(), 1u);
  EXPECT_TRUE(scan.is_ignored(tree.path("a.tmp")));
  EXPECT_FALSE(scan.is_ignored(tree.path("b.txt")));
}

TEST_F(IgnoreTest, ReadsIgnoreFilesInOtherEncodings) {
  // The literals are split because a hex escape takes every hex digit that follows, and the "a" of
  // "amento" is one.
  TempTree tree({{"Or\xc3\xa7" "amento/plan.txt", ""}, {"x.bak", ""}, {"y.tmp", ""}, {"z.old", ""}});
  tree.write(".kelvoraignore", "Or\xe7" "amento/\n");  // Windows-1252
  StderrCapture err;
  ScopedEnv lc_all("LC_ALL", "C");
  ScanIgnore first(tree.root());
  ScanIgnore second(tree.root());
  EXPECT_TRUE(first.is_ignored(tree.path("Or\xc3\xa7" "amento")));
  EXPECT_TRUE(second.is_ignored(tree.path("Or\xc3\xa7" "amento/plan.txt")));
  ASSERT_EQ(err.lines.size(), 1u);  // once per file per process
  EXPECT_EQ(err.lines[0], "[kelvora] WARNING: " + tree.path(".kelvoraignore") +
                              " is not valid UTF-8; read it as latin-1 instead. Re-save it as UTF-8 \u2014 "
                              "patterns with non-ASCII characters may not match as written.");

  // A byte-order mark: UTF-8 drops it, UTF-16 in either byte order is read by it, without warning.
  tree.write("bom8", "\xef\xbb\xbf*.bak\n");
  // The length is given because the text holds zero bytes; without it the string would end at the
  // first of them. Two bytes for the mark and two for each of the five characters make 12.
  tree.write("le16", std::string("\xff\xfe*\0.\0t\0m\0p\0", 12));
  tree.write("be16", std::string("\xfe\xff\0*\0.\0o\0l\0d", 12));
  EXPECT_EQ(detail::read_ignore_text(tree.path("bom8")), "*.bak\n");
  EXPECT_EQ(detail::read_ignore_text(tree.path("le16")), "*.tmp");
  EXPECT_EQ(detail::read_ignore_text(tree.path("be16")), "*.old");
  EXPECT_EQ(err.lines.size(), 1u);
  // An odd byte count is no UTF-16: read byte for byte, with a warning.
  tree.write("odd16", std::string("\xff\xfe*\0.", 5));
  // Read as latin-1, 0xff and 0xfe become two UTF-8 bytes each, while "*", the zero byte and "."
  // stay single: 5 bytes in, 7 out. The mark is kept as ordinary characters because the UTF-16
  // reading was refused.
  EXPECT_EQ(detail::read_ignore_text(tree.path("odd16")), std::string("\xc3\xbf\xc3\xbe*\0.", 7));
  EXPECT_EQ(err.lines.size(), 2u);
}

TEST_F(IgnoreTest, UnreadableIgnoreFileLeavesTheOthers) {
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "a link to an endless device" : "a folder");
    // Both rounds run inside one test, so the fixture's reset comes too late for the second;
    // clearing here gives each round a fresh record of warnings.
    detail::reset_ignore_state_for_tests();
    TempTree tree({{"a.log", ""}, {"b.tmp", ""}});
    if (endless) {
      tree.symlink("/dev/zero", ".kelvoraignore");  // read for ever, once
    } else {
      tree.mkdir(".kelvoraignore/x");  // exists, but is a folder
    }
    tree.write(".gitignore", "*.log\n");
    StderrCapture err;
    IgnoreRules rules = detail::load_kelvoraignore(tree.root());
    EXPECT_TRUE(detail::is_ignored(tree.path("a.log"), tree.root(), rules));
    // Exactly one warning, and the rules of ".gitignore" still apply: a source that cannot be read
    // is skipped, it does not abort the loading. In the endless case the test also finishes only
    // if the read is refused or bounded.
    ASSERT_EQ(err.lines.size(), 1u);
    EXPECT_NE(err.lines[0].find(tree.path(".kelvoraignore")), std::string::npos);
  }
}

TEST_F(IgnoreTest, LinesSplitAtEveryLineBoundary) {
  TempTree tree({{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}});
  // The separators are a carriage return, CR LF, a form feed and U+2028, giving five names.
  // Splitting at "\n" alone would leave two lines, with the other names buried inside them.
  tree.write(".kelvoraignore", "a\rb\r\nc\x0c" "d\xe2\x80\xa8" "e");
  IgnoreRules rules = detail::load_kelvoraignore(tree.root());
  ASSERT_EQ(rules.size(), 5u);
  for (const char* name : {"a", "b", "c", "d", "e"})
    EXPECT_TRUE(detail::is_ignored(tree.path(name), tree.root(), rules)) << name;
}

TEST_F(IgnoreTest, FindVcsRoot) {
  TempTree tree({{"home/proj/.hg/store", ""}, {"home/proj/src/x.py", ""}, {"home/plain/src/y.py", ""}});
  // The search climbs from the given folder to the first version-control marker and ends at HOME.
  // Setting HOME inside the tree keeps any repository above the temporary folder out of the
  // results.
  ScopedEnv home("HOME", tree.path("home").c_str());
  EXPECT_EQ(detail::find_vcs_root(tree.path("home/proj/src")), tree.path("home/proj"));
  EXPECT_EQ(detail::find_vcs_root(tree.path("home/plain/src")), std::nullopt);  // stops at the home folder
  // The ".git" here is a file whose target does not exist, and it still marks the root: finding
  // the root depends on the marker's presence, not on its contents.
  tree.write("home/.git", "gitdir: /nowhere\n");
  EXPECT_EQ(detail::find_vcs_root(tree.path("home/plain/src")), tree.path("home"));  // home itself is examined
  tree.symlink(tree.path("home/proj/src"), "link");
  EXPECT_EQ(detail::find_vcs_root(tree.path("link")), tree.path("home/proj"));  // links resolved first
}

// A relative "gitdir" is resolved against the folder holding the ".git" file, so "../real" from
// "linked" gives "real". A worktree takes one more step: "commondir" is resolved against the git
// directory, so "../common" from "wt-gitdir" gives "common", whose exclude file is shared.
TEST_F(IgnoreTest, GitInfoExclude) {
  TempTree tree({{"plain/.git/info/exclude", "*.x\n"},
                 {"real/info/exclude", "*.y\n"},
                 {"common/info/exclude", "*.z\n"},
                 {"wt-gitdir/commondir", "../common\n"},
                 {"noinfo/.git/HEAD", ""}});
  tree.write("linked/.git", "gitdir: ../real\n");
  tree.write("worktree/.git", "gitdir: " + tree.path("wt-gitdir") + "\n");
  tree.write("bogus/.git", "not a pointer\n");
  EXPECT_EQ(detail::git_info_exclude(tree.path("plain")), tree.path("plain/.git/info/exclude"));
  EXPECT_EQ(detail::git_info_exclude(tree.path("linked")), tree.path("real/info/exclude"));
  EXPECT_EQ(detail::git_info_exclude(tree.path("worktree")), tree.path("common/info/exclude"));
  EXPECT_EQ(detail::git_info_exclude(tree.path("bogus")), std::nullopt);
  EXPECT_EQ(detail::git_info_exclude(tree.path("noinfo")), std::nullopt);
  // "real" does contain "info/exclude", but it has no ".git" entry of its own, so nothing is
  // looked up in it.
  EXPECT_EQ(detail::git_info_exclude(tree.path("real")), std::nullopt);
}

// The order carries meaning, since later rules override earlier ones: the repository's exclude
// file, then each folder from the repository root down to the scan root, with ".gitignore" before
// ".kelvoraignore" in each. Each rule keeps the folder of its file as anchor.
TEST_F(IgnoreTest, SourcesInOrderFromTheRepositoryRoot) {
  TempTree tree({{"repo/.git/info/exclude", "excluded.txt\n"},
                 {"repo/.gitignore", "*.log\n"},
                 {"repo/.kelvoraignore", "!keep.log\n"},
                 {"repo/sub/.gitignore", "local.txt\n"},
                 {"repo/sub/.kelvoraignore", "mine.txt\n"}});
  const std::string scan_root = tree.path("repo/sub");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : detail::load_kelvoraignore(scan_root)) got.emplace_back(r.anchor, r.pattern);
  const std::string repo = tree.path("repo");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{repo, "excluded.txt"},
                                                                   {repo, "*.log"},
                                                                   {repo, "!keep.log"},
                                                                   {scan_root, "local.txt"},
                                                                   {scan_root, "mine.txt"}}));
  got.clear();
  // With false, both Git sources go, the exclude file and every ".gitignore", but the repository
  // root is still found and its ".kelvoraignore" still counts.
  for (const auto& r : detail::load_kelvoraignore(scan_root, false)) got.emplace_back(r.anchor, r.pattern);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{repo, "!keep.log"}, {scan_root, "mine.txt"}}));

  // Without version control, nothing above the scan root contributes.
  TempTree loose({{".kelvoraignore", "*.a\n"}, {"proj/.kelvoraignore", "*.b\n"}});
  ScopedEnv home("HOME", loose.root().c_str());
  EXPECT_EQ(detail::load_kelvoraignore(loose.path("proj")).size(), 1u);
}

TEST_F(IgnoreTest, ScanRootBelowARepositoryIsNotEmptied) {
  TempTree tree({{"repo/.gitignore", "sub\n/sub\nsub/\n*.log\n"}, {"repo/sub/x.py", ""}, {"repo/sub/y.log", ""}});
  // Without a repository the scan would not look above "repo/sub", and none of these rules would
  // be loaded.
  git(tree.path("repo"), {"init", "-q"});
  ScanIgnore scan(tree.path("repo/sub"));
  // Relative to the rules' anchor the path is "sub/x.py", so "sub" would match its first segment.
  // Segments down to and including the scan root are not judged; otherwise scanning an ignored
  // folder on purpose would yield nothing.
  EXPECT_FALSE(scan.is_ignored(tree.path("repo/sub/x.py")));
  EXPECT_TRUE(scan.is_ignored(tree.path("repo/sub/y.log")));  // plain names still apply below the scan root
}

// The Git-index exemption, with real repositories.
class TrackedTest : public IgnoreTest {
 protected:
  void make_repo(const TempTree& tree, const std::vector<std::string>& tracked) {
    git(tree.root(), {"init", "-q"});
    // "-f" is needed because git refuses to add ignored files, which are the very ones these tests
    // track. There is no commit: being in the index is enough to count as tracked.
    std::vector<std::string> args = {"add", "-f", "--"};
    args.insert(args.end(), tracked.begin(), tracked.end());
    git(tree.root(), args);
  }
};

TEST_F(TrackedTest, TrackedFilesEscapeGitRulesOnly) {
  TempTree tree({{".gitignore", "*.gen\nvendor/\n"},
                 {"a.gen", ""},
                 {"b.gen", ""},
                 {"vendor/lib.py", ""},
                 {"vendor/other.py", ""},
                 {"vendor/deep/util.py", ""}});
  make_repo(tree, {".gitignore", "a.gen", "vendor/lib.py", "vendor/deep/util.py"});
  ScanIgnore scan(tree.root());
  EXPECT_TRUE(scan.tracked_loaded());
  EXPECT_FALSE(scan.is_ignored(tree.path("a.gen")));
  EXPECT_TRUE(scan.is_ignored(tree.path("b.gen")));
  EXPECT_FALSE(scan.is_ignored(tree.path("vendor")));  // a folder holding tracked files is walked
  EXPECT_FALSE(scan.is_ignored(tree.path("vendor/deep")));
  EXPECT_FALSE(scan.is_ignored(tree.path("vendor/lib.py")));
  EXPECT_FALSE(scan.is_ignored(tree.path("vendor/deep/util.py")));
  // Letting the walk enter "vendor" does not free all it holds. "other.py" is not in the index, so
  // the "vendor/" rule still applies to it.
  EXPECT_TRUE(scan.is_ignored(tree.path("vendor/other.py")));

  // Our own rules and the caller's apply to tracked files too.
  tree.write(".kelvoraignore", "a.gen\n");
  // A new scan is built so that the file just written is loaded. Explicit rules win over the
  // exemption, while "vendor/deep/util.py", hit only by Git's "vendor/", stays visible.
  ScanIgnore own(tree.root(), std::vector<std::string>{"vendor/lib.py"});
  EXPECT_TRUE(own.is_ignored(tree.path("a.gen")));
  EXPECT_TRUE(own.is_ignored(tree.path("vendor/lib.py")));
  EXPECT_FALSE(own.is_ignored(tree.path("vendor/deep/util.py")));
}

TEST_F(TrackedTest, OnlyGitignoreInASubfolder) {
  TempTree tree({{"sub/.gitignore", "*.gen\n"}, {"sub/t.gen", ""}, {"sub/u.gen", ""}});
  make_repo(tree, {"sub/.gitignore", "sub/t.gen"});
  ScanIgnore scan(tree.root());
  // The exclude file from git's default template holds only comments and so gives no rule. Loading
  // the index waits for the first rule from Git, which here arrives with add_folder.
  EXPECT_FALSE(scan.tracked_loaded());  // no Git-sourced rule yet, so Git is not started
  scan.add_folder(tree.path("sub"));
  EXPECT_TRUE(scan.tracked_loaded());
  EXPECT_FALSE(scan.is_ignored(tree.path("sub/t.gen")));
  EXPECT_TRUE(scan.is_ignored(tree.path("sub/u.gen")));
}

TEST_F(TrackedTest, TrackedSets) {
  TempTree tree({{"proj/a/b/c.txt", ""}, {"proj/a/d.txt", ""}, {"top.txt", ""}});
  make_repo(tree, {"proj/a/b/c.txt", "proj/a/d.txt", "top.txt"});
  std::filesystem::remove(tree.path("proj/a/d.txt"));  // in the index, gone from disk
  auto sets = detail::git_tracked_path_keys(tree.path("proj"));
  // Keys are absolute paths below the asked folder, so "top.txt" is left out, and index entries
  // missing from disk are dropped. "proj/a" still counts as a folder because of "b/c.txt"; "proj"
  // itself is not listed.
  EXPECT_EQ(sets.files, (std::unordered_set<std::string>{tree.path("proj/a/b/c.txt")}));
  EXPECT_EQ(sets.dirs, (std::unordered_set<std::string>{tree.path("proj/a"), tree.path("proj/a/b")}));
  TempTree loose({{"x.txt", ""}});
  ScopedEnv home("HOME", loose.root().c_str());
  EXPECT_TRUE(detail::git_tracked_path_keys(loose.root()).files.empty());
}

TEST_F(TrackedTest, RepositoryConfigurationRunsNothing) {
  TempTree tree({{".gitignore", "*.gen\n"}, {"a.gen", ""}});
  make_repo(tree, {".gitignore", "a.gen"});
  const std::string marker = tree.path("fsmonitor-ran");
  tree.write("hook.sh", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");
  ::chmod(tree.path("hook.sh").c_str(), 0755);
  // Git runs the command named by core.fsmonitor when it looks for changed files. It is set after
  // the files are added, so the marker could come only from the calls that follow.
  git(tree.root(), {"config", "core.fsmonitor", tree.path("hook.sh")});
  auto sets = detail::git_tracked_path_keys(tree.root());
  // This shows that the index was really read; without it, a listing that failed early would also
  // leave no marker and the next check would prove nothing.
  EXPECT_EQ(sets.files.count(tree.path("a.gen")), 1u);
  EXPECT_FALSE(tree.exists("fsmonitor-ran"));
}

TEST_F(TrackedTest, WithoutGitTheRulesApplyToTrackedFiles) {
  TempTree tree({{".gitignore", "*.gen\n"}, {"a.gen", ""}});
  make_repo(tree, {".gitignore", "a.gen"});
  // PATH is changed only after the repository is made, since the setup itself needs git. With no
  // index to consult there is no exemption, so "*.gen" also hides the tracked file.
  ScopedEnv path("PATH", "/nonexistent");
  ScanIgnore scan(tree.root());
  EXPECT_TRUE(scan.is_ignored(tree.path("a.gen")));
}

TEST_F(TrackedTest, GitRulesOff) {
  TempTree tree({{".gitignore", "*.gen\n"}, {"a.gen", ""}, {"b.tmp", ""}, {".kelvoraignore", "*.tmp\n"}});
  make_repo(tree, {".gitignore"});
  // "a.gen" is untracked here, so the exemption cannot be what keeps it visible: the ".gitignore"
  // rule was simply not loaded. With no Git rule there is no reason to read the index.
  ScanIgnore scan(tree.root(), std::nullopt, false);
  EXPECT_FALSE(scan.tracked_loaded());
  EXPECT_FALSE(scan.is_ignored(tree.path("a.gen")));
  EXPECT_TRUE(scan.is_ignored(tree.path("b.tmp")));
}

TEST_F(IgnoreTest, PathIdentity) {
  // None of these paths needs to exist: "." and ".." are resolved on the text alone.
  EXPECT_EQ(detail::path_identity("/a/./b/../c"), "/a/c");
  EXPECT_EQ(detail::path_identity("/x/Cafe\xcc\x81"), "/x/Caf\xc3\xa9");
  EXPECT_EQ(detail::path_identity("/x/bad\xff"), "/x/bad\xff");  // bytes kept, never folded together
}

TEST_F(IgnoreTest, IgnoredPredicate) {
  TempTree tree({{".kelvoraignore", "*.tmp\n"},
                 {"src/a.py", ""},
                 {"src/b.tmp", ""},
                 {"node_modules/x/index.js", ""},
                 {"yarn.lock", ""},
                 {"sub/.kelvoraignore", "local.txt\n"},
                 {"sub/local.txt", ""},
                 {"local.txt", ""}});
  kelvora::foundation::WalkFilters filters;
  // The file filter is given the bare name, the folder filter one part of the path.
  // "node_modules/x/index.js" is therefore ignored through its first part, with no rule naming it.
  filters.is_skip_file = [](const std::string& name) { return name == "yarn.lock"; };
  filters.is_noise_dir = [](const std::string& part, const std::string&) { return part == "node_modules"; };
  auto ignored = kelvora::foundation::ignored_predicate(tree.root(), filters, std::vector<std::string>{"*.py"});
  EXPECT_TRUE(ignored(tree.path("src/a.py")));
  EXPECT_TRUE(ignored(tree.path("src/b.tmp")));
  EXPECT_TRUE(ignored(tree.path("node_modules/x/index.js")));
  EXPECT_TRUE(ignored(tree.path("yarn.lock")));
  EXPECT_TRUE(ignored(tree.path("sub/local.txt")));  // nested file loaded on the way
  // The nested rule is already loaded by the question before, so this shows that it stays anchored
  // at "sub" and does not reach a file of the same name at the root.
  EXPECT_FALSE(ignored(tree.path("local.txt")));
  // Paths outside the root, and the root itself, are reported as not ignored, even when the name
  // would match "*.tmp".
  EXPECT_FALSE(ignored("/elsewhere/a.tmp"));
  EXPECT_FALSE(ignored(tree.root()));
}

TEST_F(IgnoreTest, KelvoraincludeOnlyWarns) {
  TempTree tree({{".kelvorainclude", "secret/\n"}, {"sub/.kelvorainclude", ""}});
  StderrCapture err;
  EXPECT_TRUE(kelvora::foundation::warn_if_kelvorainclude(tree.root()));
  ASSERT_EQ(err.lines.size(), 1u);
  EXPECT_EQ(err.lines[0],
            "[kelvora] WARNING: .kelvorainclude is no longer supported (it has been non-functional since dot "
            "directories became indexed by default); to re-include ignored paths, use ! negation patterns in "
            ".kelvoraignore.");
  EXPECT_TRUE(detail::load_kelvoraignore(tree.root()).empty());  // no source of rules
  tree.mkdir("dironly/.kelvorainclude");
  // Only a file of that name counts; a folder gives false and adds no warning.
  EXPECT_FALSE(kelvora::foundation::warn_if_kelvorainclude(tree.path("dironly")));
  EXPECT_EQ(err.lines.size(), 1u);
}

TEST_F(IgnoreTest, NamesThatAreNotUtf8) {
  // This needs a file system that accepts arbitrary bytes in names, as the usual Linux ones do.
  // "dir?/" matches because the stray byte counts as one character, and "x.txt" is then ignored
  // through its folder.
  TempTree tree({{"bad\xff.log", ""}, {"dir\xfe/x.txt", ""}});
  tree.write(".kelvoraignore", "*.log\ndir?/\n");
  ScanIgnore scan(tree.root());
  EXPECT_TRUE(scan.is_ignored(tree.path("bad\xff.log")));
  EXPECT_TRUE(scan.is_ignored(tree.path("dir\xfe/x.txt")));
}

}  // namespace
