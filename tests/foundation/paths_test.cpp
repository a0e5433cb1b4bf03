/*
 * Exercises atomic file writes, the configurable output folder, and rules for classifying,
 * shortening and comparing paths. The write tests work in a temporary tree: they write through the
 * library, then read back content, modes and links, and often check that no temporary file is
 * left. Cases that hinge on permissions or on another writer being alive or dead use forked
 * children, which report by exit code or pipe. The output folder setting is cached, so those tests
 * change the environment first and reload afterwards. The rest are tables of inputs and expected
 * results.
 */
#include "kelvora/foundation/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "common/read_file.hpp"
#include "common/temp_tree.hpp"

namespace kf = kelvora::foundation;
namespace fs = std::filesystem;
using kelvora::Json;
using kelvora::testing::read_file;

namespace {

// Follows links, so for a link it reports the mode of the target. The mask keeps the setuid,
// setgid and sticky bits along with the permissions and drops the file type. If stat fails, the
// expectation is recorded and the zeroed struct gives 0.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// lstat looks at the link itself, so a dangling link still counts as one. A missing path gives
// false.
bool is_link(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in a folder that look like our temporary files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code passed in, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".kvo-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The mask belongs to the whole process and can only be read by setting it. The constructor keeps
// the value umask returns, and the destructor puts it back even when a test leaves its scope
// early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Runs fn in a child process as the unprivileged user when we are root (so
// that permissions bite), else in a child as ourselves. Returns its exit code.
int run_unprivileged(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Exit code 100 means that dropping the rights failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // Stays 101 if fn throws. The child leaves through _exit in either case, so it neither returns
    // into the test runner nor flushes output buffers copied from the parent.
    int rc = 101;
    try {
      rc = fn();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code, so 102 stands for that. Callers should keep the
  // results of fn clear of 100 to 102.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(tree_.root().c_str(), 0755); }  // the unprivileged child must reach it
  std::string path(const std::string& rel) const { return tree_.path(rel); }

  kelvora::testing::TempTree tree_;
  // Refers into tree_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  const std::string& dir_ = tree_.root();
};

}  // namespace

TEST_F(AtomicWrite, CreatesFileAndMissingFolders) {
  const std::string p = path("out/deep/graph.json");
  kf::write_text_atomic(p, "héllo\n");
  EXPECT_EQ(read_file(p), "héllo\n");
  // The first call had to create both folders and the file. This one replaces an existing file.
  kf::write_text_atomic(p, "second");
  EXPECT_EQ(read_file(p), "second");
  EXPECT_THAT(leftovers(path("out/deep")), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, WritesThroughLinkChainAndKeepsLinks) {
  tree_.write("real/graph.json", "old");
  tree_.symlink("real/graph.json", "second");  // relative to the link's folder
  tree_.symlink(path("second"), "first");
  // The chain runs from first to second to real/graph.json. Renaming a temporary file onto "first"
  // would replace the link itself, so the chain has to be followed to its end before anything is
  // renamed.
  kf::write_text_atomic(path("first"), "new");
  EXPECT_EQ(read_file(path("real/graph.json")), "new");
  EXPECT_TRUE(is_link(path("first")));
  EXPECT_TRUE(is_link(path("second")));
  EXPECT_EQ(fs::read_symlink(path("second")).string(), "real/graph.json");
  // Both folders are checked, since a stray temporary file could lie beside the link or beside the
  // real file.
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
  EXPECT_THAT(leftovers(path("real")), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, RelativeLinkThroughLinkedFolderResolvesPhysically) {
  // "view" is a link to "a/b"; "view/g.json" points at "../target.json", which
  // the file system takes from a/b, i.e. a/target.json.
  tree_.mkdir("a/b");
  tree_.symlink("a/b", "view");
  tree_.symlink("../target.json", "a/b/g.json");
  // Shortening "view/../target.json" as text would give target.json in the tree's root. Following
  // the links gives a/target.json, and only that place is right.
  kf::write_text_atomic(path("view/g.json"), "x");
  EXPECT_EQ(read_file(path("a/target.json")), "x");
  EXPECT_TRUE(is_link(path("a/b/g.json")));
}

TEST_F(AtomicWrite, DanglingLinkCreatesItsTarget) {
  // Neither the target nor its folder "made" exists yet, so the write must create both and leave
  // the link alone.
  tree_.symlink("made/later.json", "link.json");
  kf::write_text_atomic(path("link.json"), "{}");
  EXPECT_EQ(read_file(path("made/later.json")), "{}");
  EXPECT_TRUE(is_link(path("link.json")));
}

TEST_F(AtomicWrite, LinkLoopIsAnOsError) {
  // The two links point at each other, so following them never reaches a file. The write has to
  // give up with an OS error instead of looping.
  tree_.symlink("b", "a");
  tree_.symlink("a", "b");
  try {
    kf::write_text_atomic(path("a"), "x");
    FAIL() << "expected an OS error";
  } catch (const kelvora::Error& e) {
    EXPECT_TRUE(e.is_os()) << e.what();
  }
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, NewFileModeIsEveryoneLessUmask) {
  struct Case {
    mode_t mask;
    mode_t expected;
  };
  // A new file gets 0666 with the mask bits removed: 0666 less 027 is 0640. The mask of 0 shows
  // that no narrower mode is left over from the temporary file.
  const Case cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
  int i = 0;
  for (const auto& c : cases) {
    // Each case needs a new name, because an existing file would keep its mode and hide the effect
    // of the mask.
    const std::string p = path("new" + std::to_string(i++) + ".txt");
    {
      ScopedUmask mask(c.mask);
      kf::write_text_atomic(p, "x");
      // umask returns the mask in force while setting one. Passing the same value again reads it
      // without changing it, provided the write left it as it was.
      EXPECT_EQ(::umask(c.mask), c.mask) << "the mask must be restored";
    }
    EXPECT_EQ(mode_of(p), c.expected) << std::oct << c.mask;
  }
}

TEST_F(AtomicWrite, ExistingFileKeepsItsMode) {
  const std::string p = tree_.write("graph.json", "old");
  ::chmod(p.c_str(), 0640);
  // With no mask a new file would come out as 0666, so 0640 below can only have been taken from
  // the file being replaced.
  ScopedUmask mask(0);
  kf::write_json_atomic(p, Json{{"a", 1}});
  EXPECT_EQ(mode_of(p), 0640);
  EXPECT_EQ(read_file(p), "{\"a\": 1}");
}

TEST_F(AtomicWrite, FailingWriterLeavesOldContentAndNoTemporaryFile) {
  const std::string p = tree_.write("graph.json", "old content");
  Json big = Json::array();
  // Each entry takes about 30 bytes, so the output passes a megabyte, far more than a usual stream
  // buffer holds. The failure then comes after much of the data has been written out.
  for (int i = 0; i < 50000; ++i) big.push_back(Json{{"id", i}, {"label", "node"}});
  EXPECT_THROW(kf::write_atomic_with(p,
                                     [&](std::ostream& out) {
                                       kelvora::support::write_json(out, big);
                                       // Thrown after the JSON went out but before the writer
                                       // returned, so the write must not be completed. The
                                       // exception also has to reach the caller as a
                                       // runtime_error.
                                       throw std::runtime_error("encoder failed");
                                     }),
               std::runtime_error);
  EXPECT_EQ(read_file(p), "old content");
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, DestinationThatIsAFolderFailsCleanly) {
  // A file cannot be renamed over a folder, so the failure comes late, when a temporary file may
  // already exist and has to be removed.
  tree_.mkdir("graph.json");
  try {
    kf::write_text_atomic(path("graph.json"), "x");
    FAIL() << "expected an OS error";
  } catch (const kelvora::Error& e) {
    EXPECT_TRUE(e.is_os()) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(path("graph.json")));
  EXPECT_THAT(leftovers(dir_), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, ReadOnlyFolderGivesOsErrorAndNoLeftover) {
  tree_.write("ro/graph.json", "old");
  ::chmod(path("ro/graph.json").c_str(), 0666);
  ::chmod(path("ro").c_str(), 0555);
  const std::string p = path("ro/graph.json");
  // The file itself is open to everyone and only the folder refuses new entries. The write must
  // report that, not fall back to writing in place. The child returns 0 for an OS error, 1 for
  // another kelvora error and 2 if nothing was thrown.
  int rc = run_unprivileged([&] {
    try {
      kf::write_text_atomic(p, "new");
    } catch (const kelvora::Error& e) {
      return e.is_os() ? 0 : 1;
    }
    return 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(p), "old");
  EXPECT_THAT(leftovers(path("ro")), ::testing::IsEmpty());
}

TEST_F(AtomicWrite, RefusedRenameFallsBackToCopyingOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the shared folder and file";
  // In a sticky folder another user may create files but not rename over ours.
  const std::string p = tree_.write("shared/graph.json", "old");
  ::chmod(path("shared").c_str(), 01777);
  ::chmod(p.c_str(), 0666);
  // The child may create its temporary file in the sticky folder, but the rename over root's file
  // is refused. An exception from the write would show up as exit code 101.
  int rc = run_unprivileged([&] {
    kf::write_text_atomic(p, "new content");
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(p), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Copying into the existing file keeps its owner, root. A file renamed into place would belong
  // to the child's user.
  EXPECT_EQ(st.st_uid, 0u) << "the file was copied over, not replaced";
  EXPECT_EQ(st.st_mode & 07777, 0666);
  EXPECT_THAT(leftovers(path("shared")), ::testing::IsEmpty());
}

// A child process stopped in the middle of an atomic write of `dest`: its temporary
// file exists once this returns. Closing `release` lets it finish the write.
pid_t start_stalled_writer(const std::string& dest, int& release) {
  // Two pipes keep the processes in step: "ready" tells the parent that the temporary file exists,
  // and "hold" blocks the child until the parent lets go.
  int ready[2], hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    kf::write_atomic_with(dest, [&](std::ostream& out) {
      out << "from the stalled writer";
      out.flush();
      char c = 'r';
      // Closing the parent's end makes read return 0, which counts as permission to go on; only a
      // negative result is an error. This works because the child closed its own copy of that end,
      // which would otherwise keep the pipe open for good.
      if (::write(ready[1], &c, 1) != 1 || ::read(hold[0], &c, 1) < 0) ::_exit(3);
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c = 0;
  // The parent has closed its writing end, so a child that dies before reporting gives end of file
  // here instead of a hang, and the caller gets -1.
  if (::read(ready[0], &c, 1) != 1) pid = -1;
  ::close(ready[0]);
  // The caller now owns this descriptor. It must close it to free the child and then wait for the
  // child.
  release = hold[1];
  return pid;
}

TEST_F(AtomicWrite, TemporaryFilesOfGoneWritersAreRemovedLiveOnesKept) {
  const std::string dest = path("out/graph.json");
  int unused = -1, release = -1;
  const pid_t killed = start_stalled_writer(dest, unused);
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  ::close(unused);
  // SIGKILL gives the child no chance to clean up, and waitpid has already reaped it, so the one
  // file found here belongs to a process that is really gone.
  const std::vector<std::string> left_by_killed = leftovers(path("out"));
  ASSERT_EQ(left_by_killed.size(), 1u);
  const pid_t live = start_stalled_writer(dest, release);
  ASSERT_GT(live, 0);

  const std::string pid = std::to_string(::getpid());
  // The flag says whether the file must survive the next write into the folder. Entries 1 and 2
  // are used by index further down, so their positions matter.
  const std::vector<std::pair<std::string, bool>> made = {
      {kf::detail::temp_name_prefix() + "aB3dE9.tmp", true},  // ours: another thread may be writing
      {".kvo-" + pid + "-1-aB3dE9.tmp", false},               // our pid, another start: a reused pid
      {".kvo-" + std::to_string(killed) + "-7-zzzzzz.tmp", true},  // locked below: a writer we cannot see
      // Not of the naming, so never ours to remove.
      {".kvo-a1B2c3.tmp", true},
      {".kvo-1-2-abc.tmp", true},
      {".kvo-1-2-abcdef.tmpx", true},
      {".kvo-x-2-abcdef.tmp", true},
      {".kvo-1-2-ab-def.tmp", true},
      {"kvo-1-2-abcdef.tmp", true},
  };
  std::vector<std::string> kept;
  for (const auto& [name, keeps] : made) {
    tree_.write("out/" + name, "x");
    // leftovers() lists only names that start with ".kvo-", so the last entry cannot appear in the
    // comparison and gets a check of its own.
    if (keeps && name.rfind(".kvo-", 0) == 0) kept.push_back(name);
  }
  // Entry 2 carries the pid of the killed child, so only this lock marks it as in use. A flock
  // belongs to the open file, so it also holds against another open of the same file within this
  // process.
  const int lock = ::open(path("out/" + made[2].first).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The live writer's file has a name the test cannot predict. It is found by elimination: not the
  // killed writer's file, not entry 1 and not already in the list.
  for (const std::string& name : leftovers(path("out"))) {
    if (name != left_by_killed[0] && std::find(kept.begin(), kept.end(), name) == kept.end() &&
        name != made[1].first)
      kept.push_back(name);  // the live writer's
  }

  // Writing an unrelated file in the same folder is what sets off the clean-up. Afterwards the
  // killed writer's file and entry 1 must be gone.
  kf::write_text_atomic(path("out/summary.json"), "next write");
  // Folder listings come in no fixed order, so both lists are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> now = leftovers(path("out"));
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, kept);
  EXPECT_TRUE(tree_.exists("out/kvo-1-2-abcdef.tmp"));

  // The live writer was not disturbed: its write completes.
  ::close(release);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The stalled writer could finish only if its temporary file was still there to be moved onto
  // the destination.
  EXPECT_EQ(read_file(dest), "from the stalled writer");
  ::close(lock);
}

TEST_F(AtomicWrite, JsonLayouts) {
  const Json value = {{"a", Json::array({1, 2})}, {"b", "é"}};
  struct Case {
    std::optional<int> indent;
    bool ensure_ascii;
    std::string expected;
  };
  // Without an indent everything stays on one line, with a space after each comma and colon.
  // ensure_ascii decides whether é is written as an escape or as its UTF-8 bytes.
  const std::vector<Case> cases = {
      {std::nullopt, true, "{\"a\": [1, 2], \"b\": \"\\u00e9\"}"},
      {std::nullopt, false, "{\"a\": [1, 2], \"b\": \"é\"}"},
      {2, true, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"\\u00e9\"\n}"},
  };
  for (const auto& c : cases) {
    const std::string p = path("v.json");
    kf::write_json_atomic(p, value, c.indent, c.ensure_ascii);
    EXPECT_EQ(read_file(p), c.expected);
  }
}

// The library keeps the setting it has read. Without the reload at the end, a value set by one
// test would carry over into later ones.
class OutputFolder : public ::testing::Test {
 protected:
  // Members go in reverse order: the variable is put back first, then re-read.
  struct Reload {
    ~Reload() { kf::reload_kelvora_out_for_tests(); }
  } reload_;
  kelvora::testing::ScopedEnv restore_{"KELVORA_OUT", std::getenv("KELVORA_OUT")};
};

TEST_F(OutputFolder, SettingForms) {
  struct Case {
    std::optional<std::string> env;
    std::string name;
    std::string cache;
    std::string graph;
  };
  // KELVORA_OUT() returns the setting as given, while the name and the joined paths use a tidied
  // form: "./build//out/." has the name "out" and the cache at "build/out/cache". The root folder
  // has an empty name, and joining adds no second slash.
  const std::vector<Case> cases = {
      {std::nullopt, "kelvora-out", "kelvora-out/cache", "kelvora-out/graph.json"},
      {"/shared/kelvora-out/", "kelvora-out", "/shared/kelvora-out/cache", "/shared/kelvora-out/graph.json"},
      {"./build//out/.", "out", "build/out/cache", "build/out/graph.json"},
      {"/", "", "/cache", "/graph.json"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("KELVORA_OUT", c.env->c_str(), 1);
    } else {
      ::unsetenv("KELVORA_OUT");
    }
    kf::reload_kelvora_out_for_tests();
    const std::string label = c.env.value_or("(unset)");
    EXPECT_EQ(kf::KELVORA_OUT(), c.env.value_or("kelvora-out")) << label;
    EXPECT_EQ(kf::KELVORA_OUT_NAME(), c.name) << label;
    EXPECT_EQ(kf::out_path({"cache"}), c.cache) << label;
    EXPECT_EQ(kf::default_graph_json(), c.graph) << label;
  }
}

TEST_F(OutputFolder, JoinsSeveralParts) {
  ::unsetenv("KELVORA_OUT");
  kf::reload_kelvora_out_for_tests();
  EXPECT_EQ(kf::out_path(), "kelvora-out");
  EXPECT_EQ(kf::out_path({"cache", "ast", "x.json"}), "kelvora-out/cache/ast/x.json");
}

TEST_F(OutputFolder, LaterChangeOfEnvironmentHasNoEffect) {
  ::setenv("KELVORA_OUT", "first", 1);
  kf::reload_kelvora_out_for_tests();
  ::setenv("KELVORA_OUT", "second", 1);
  // No reload follows the second setenv, so the first value must still hold and joined paths must
  // agree with it.
  EXPECT_EQ(kf::KELVORA_OUT(), "first");
  EXPECT_EQ(kf::out_path({"x"}), "first/x");
}

TEST(StoredPaths, AbsoluteByEitherPlatform) {
  struct Case {
    std::optional<std::string> path;
    bool expected;
  };
  // The host does not matter: POSIX roots, drive roots and network shares all count. "C:a" depends
  // on the drive's current folder and "\a" on the current drive, so neither is absolute.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},          {"/a/b", true},           {"C:/a", true},
      {"C:\\a", true},       {"//server/share/a", true}, {"\\\\server\\share", true}, {"C:a", false},
      {"C:", false},         {"\\a", false},        {"rel/x.py", false},      {"./x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::is_absolute_any_platform(c.path), c.expected) << c.path.value_or("(absent)");
  }
}

TEST(StemBudget, HostIsNotWindows) {
  EXPECT_EQ(kf::stem_filename_budget("/tmp"), 200);
  // Outside Windows neither the folder's length nor the reserve of 50 plays a part. The result is
  // simply the limit, 200 unless another is passed.
  EXPECT_EQ(kf::stem_filename_budget(std::string(300, 'x'), 50, 120), 120);
}

TEST(StemBudget, WindowsFormula) {
  struct Case {
    std::optional<std::string> folder;
    int reserve;
    int limit;
    int expected;
  };
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "é";
  // The first cases fit 255 less the folder's length and the reserve, at least 16 and at most the
  // limit: 255 - 100 - 10 gives 145, and 255 - 250 gives 5, raised to 16. A "\\?\" prefix or an
  // absent folder gives the full limit. The accented name has 100 characters in 200 bytes, so
  // counting bytes would give 55, not 155.
  const std::vector<Case> cases = {
      {std::string(100, 'x'), 0, 200, 155},
      {std::string(250, 'x'), 0, 200, 16},
      {std::string(100, 'x'), 10, 200, 145},
      {std::string(100, 'x'), 0, 120, 120},
      {accented, 0, 200, 155},  // characters, not bytes
      {"\\\\?\\C:\\very\\long" + std::string(300, 'x'), 0, 200, 200},
      {std::nullopt, 0, 200, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::detail::windows_stem_filename_budget(c.folder, c.reserve, c.limit), c.expected)
        << (c.folder ? c.folder->size() : 0);
  }
}

TEST(Nfc, ComposesDecomposedNames) {
  // The input spells é as "e" followed by a combining accent. The result must be the single
  // composed character, so that both spellings of a name compare equal.
  EXPECT_EQ(kf::nfc("Cafe\u0301.md"), "Caf\u00e9.md");
  EXPECT_EQ(kf::nfc("plain"), "plain");
}

TEST(TestPaths, Classification) {
  struct Case {
    std::string path;
    bool expected;
  };
  // Folder names must match as a whole, in any case, so "greatest" and "testing" do not count. In
  // file names the word needs a separator, which rules out "latest.go". The joined form is
  // case-sensitive: "FooTest.java" passes but "footest.java" and "FooTESTS.cs" do not. Invalid
  // UTF-8 elsewhere in the name does not prevent a match.
  const std::vector<Case> cases = {
      {"", false},
      {"tests/util.go", true},
      {"src/__tests__/a.js", true},
      {"pkg/Spec/x.rb", true},
      {"a\\TEST\\b.c", true},
      {"test", true},
      {"test_foo.py", true},
      {"TEST_Foo.py", true},
      {"src/foo_test.go", true},
      {"src/FOO_TEST.GO", true},
      {"a.test.ts", true},
      {"a.spec.js", true},
      {"a_spec.rb", true},
      {"Build.Tests.ps1", true},
      {"src/FooTest.java", true},
      {"src/FooTests.java", true},
      {"src/FooTests.cs", true},
      {"src/footest.java", false},
      {"src/FooTESTS.cs", false},
      {"foo_test.", false},
      {"latest.go", false},
      {"src/contest.ts", false},
      {"src/greatest/x.rb", false},
      {"testing/x.py", false},
      {"src/", false},
      {"mytest_x.py", false},
      {"bad\xff_test.go", true},
      // Caseless matching folds the long s into "s": the word is not there in ASCII.
      {"a.\xc5\xbfpec.js", true},
      {"pkg/\xc5\xbfpec\xc3\xa9/x.rb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::is_test_path(c.path), c.expected) << c.path;
  }
}

TEST(TieBreak, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::map<std::string, std::string> files;
    std::string call_site;
    std::optional<std::string> expected;
  };
  // A lone candidate wins even if it is a test file. Otherwise the call site decides whether test
  // files are dropped or preferred, then the same file, the same folder and the number of shared
  // leading parts count. From lib/x/sub/c.ts, candidate a in lib/x shares two parts and b in lib/y
  // only one, so a wins. A tie gives no answer instead of an arbitrary pick, and backslashes
  // compare as slashes.
  const std::vector<Case> cases = {
      {"no candidate", {}, {}, "src/main.go", std::nullopt},
      {"one candidate", {"a"}, {{"a", "tests/x_test.go"}}, "src/main.go", "a"},
      {"test candidate dropped", {"a", "b"}, {{"a", "src/util.go"}, {"b", "tests/util_test.go"}}, "src/main.go", "a"},
      {"test call site prefers test candidate",
       {"a", "b"},
       {{"a", "src/util.go"}, {"b", "tests/util_test.go"}},
       "tests/main_test.go",
       "b"},
      {"test call site, same file",
       {"a", "b"},
       {{"a", "tests/x_test.go"}, {"b", "tests\\main_test.go"}},
       "tests/main_test.go",
       "b"},
      {"test call site, no test candidate, proximity over all",
       {"a", "b"},
       {{"a", "lib/x/a.go"}, {"b", "app/b.go"}},
       "app/main_test.go",
       "b"},
      {"only test candidates for a non-test call site",
       {"a", "b"},
       {{"a", "tests/a.go"}, {"b", "tests/b.go"}},
       "src/main.go",
       std::nullopt},
      {"no shared leading part", {"a", "b"}, {{"a", "lib/x/a.ts"}, {"b", "lib/y/b.ts"}}, "app/c.ts", std::nullopt},
      {"two shared parts", {"a", "b"}, {{"a", "lib/x/a.ts"}, {"b", "lib/y/b.ts"}}, "lib/x/sub/c.ts", "a"},
      {"two in the call site's folder",
       {"a", "b", "c"},
       {{"a", "src/a.ts"}, {"b", "src/b.ts"}, {"c", "other/c.ts"}},
       "src/main.ts",
       std::nullopt},
      {"one in the call site's folder",
       {"a", "b"},
       {{"a", "src/a.ts"}, {"b", "src/deeper/b.ts"}},
       "src/main.ts",
       "a"},
      {"same file wins", {"a", "b"}, {{"a", "src/main.ts"}, {"b", "src/b.ts"}}, "src\\main.ts", "a"},
      {"two in the same file", {"a", "b"}, {{"a", "src/m.ts"}, {"b", "src/m.ts"}}, "src/m.ts", std::nullopt},
      {"empty call site", {"a", "b"}, {{"a", "src/a.ts"}, {"b", "lib/b.ts"}}, "", std::nullopt},
      {"absolute paths share the root only",
       {"a", "b"},
       {{"a", "/a/x/f.go"}, {"b", "/b/g.go"}},
       "/c/h.go",
       std::nullopt},
      {"absolute paths, deeper share wins", {"a", "b"}, {{"a", "/a/x/f.go"}, {"b", "/b/g.go"}}, "/a/y/h.go", "a"},
      {"candidate missing from the map", {"a", "b"}, {{"a", "tests/a.go"}}, "src/x.go", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::disambiguate_ambiguous_candidates(c.candidates, c.files, c.call_site), c.expected) << c.name;
  }
}
