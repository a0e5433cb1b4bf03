/*
 * Runs real child programs, mostly short sh scripts, through run_process and checks the result it
 * returns: exit code or signal, captured streams, start failures, time and memory limits, and what
 * becomes of leftover processes. Further tests cover program lookup with which and the two git
 * helpers, with git itself as the reference where it is installed. Files are made in a TempTree
 * and environment changes are held by ScopedEnv objects, which must stay alive while the code
 * under test runs. Where processes are killed and waited for, the order of the steps is part of
 * the test.
 */
#include "kelvora/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/temp_tree.hpp"

namespace kelvora::support {
namespace {

using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;

// The default limit of 20 seconds turns a hung child into a failed check on timed_out or ok()
// rather than a stalled test run.
ProcessResult sh(const std::string& script, double timeout = 20) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script};
  o.timeout_seconds = timeout;
  return run_process(o);
}

// The steady clock does not jump when the system time is set, so the time bounds below measure
// real waiting.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Process, ExitCodesAndStreams) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out, err;
  };
  // The printf row checks that a NUL byte in the output survives. Its expected text needs the
  // explicit length 3, because a string built from the bare literal would stop after "a". 255 is
  // the largest status a child can hand back through waitpid.
  const std::vector<Case> cases = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", ""},
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"printf 'a\\0b'; exit 255", 255, std::string("a\0b", 3), ""},
      {"cat", 0, "", ""},  // standard input is /dev/null, so cat ends at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = sh(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.ok(), c.exit_code == 0);
  }
}

TEST(Process, KilledBySignal) {
  // The shell expands $$ to its own process id, so it ends itself by a signal. Such a death has no
  // exit status, which is why exit_code stays at -1 and the number appears in signal instead.
  auto r = sh("kill -TERM $$");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.ok());
}

TEST(Process, InputWorkingFolderAndEnvironment) {
  ProcessOptions o;
  o.argv = {"cat"};
  // The length is 5 for hello, 1 each for the line feed, the 0xff byte and the NUL, and 4 for
  // tail, 12 in all. It must be given, or the string would end at the NUL and binary input would
  // go untested.
  o.input = std::string("hello\n\xff\0tail", 12);
  auto r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, *o.input);

  TempTree t{{{"here.txt", ""}}};
  // Starting from fresh options drops the input of the run before, so each part tests its own
  // settings alone.
  o = {};
  o.argv = {"sh", "-c", "pwd; ls"};
  o.cwd = t.root();
  r = run_process(o);
  EXPECT_EQ(r.out, t.root() + "\nhere.txt\n");

  ScopedEnv parent("KV_PROCESS_TEST_DROP", "inherited");
  ScopedEnv kept("KV_PROCESS_TEST_KEEP", "kept");
  o = {};
  // ${NAME-unset} gives "unset" only when the variable does not exist; one set to an empty text
  // would print nothing. The middle field therefore tells removal from blanking.
  o.argv = {"sh", "-c", "echo \"$KV_NEW|${KV_PROCESS_TEST_DROP-unset}|$KV_PROCESS_TEST_KEEP\""};
  // A text sets the variable for the child and nullopt removes an inherited one.
  // KV_PROCESS_TEST_KEEP is not named here, so it must come through from the parent.
  o.env = {{"KV_NEW", "a b"}, {"KV_PROCESS_TEST_DROP", std::nullopt}};
  r = run_process(o);
  EXPECT_EQ(r.out, "a b|unset|kept\n");
}

TEST(Process, ChildThatIgnoresItsInputDoesNotKillUs) {
  ProcessOptions o;
  o.argv = {"true"};
  // The program exits without reading these 8 MiB, so writing them meets a pipe with no reader.
  // That raises SIGPIPE, whose default action would end the test process itself, and the unread
  // input must not count as a failure either.
  o.input = std::string(8 << 20, 'x');  // far beyond a pipe's buffer
  auto r = run_process(o);
  EXPECT_TRUE(r.ok());
}

TEST(Process, CannotStart) {
  TempTree t{{{"not-exec.sh", "#!/bin/sh\necho hi\n"}}};
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
  };
  // The first three rows fail on the program: not on PATH, no such file, not executable. The next
  // two name a program that exists, so only the working folder can be at fault, once missing and
  // once a plain file. An empty argv must be reported the same way, not by an exception.
  const std::vector<Case> cases = {
      {{"kelvora-no-such-program-xyz"}, std::nullopt},
      {{t.path("missing/prog")}, std::nullopt},
      {{t.path("not-exec.sh")}, std::nullopt},
      {{"true"}, t.path("no-such-folder")},
      {{"true"}, t.path("not-exec.sh")},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    ProcessOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    ProcessResult r;
    EXPECT_NO_THROW(r = run_process(o));
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.ok());
  }
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  auto t0 = std::chrono::steady_clock::now();
  ProcessOptions o;
  o.argv = {"sleep", "5"};
  // The child would sleep for 5 seconds. The 2 second bound below leaves a slow machine room
  // beyond 0.3 but can be met only if the wait was cut short.
  o.timeout_seconds = 0.3;
  auto r = run_process(o);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(seconds_since(t0), 2.0);

  // A grandchild holding the output pipe open must not keep us waiting past the limit.
  t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's standard output. If only the shell were killed, the
  // pipe would have no end of file for 30 seconds, so the kill has to reach the whole group.
  r = sh("echo started; sleep 30 & wait", 0.3);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");  // output up to the kill is kept
  EXPECT_LT(seconds_since(t0), 2.0);
}

// Runs `body` in a forked process that adopts orphaned descendants, so it can wait
// for a grandchild whose parent died; returns the body's exit status (-1: crashed).
int in_subreaper(const std::function<int()>& body) {
  // The fork keeps the subreaper setting off the test process. The child leaves by _exit, which
  // skips the exit handlers and buffered output it inherited from the test runner.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when the process was killed by SIGKILL, else 1; it must be ours to wait for.
int killed_by_sigkill(pid_t pid) {
  int status = 0;
  // 2 sets a failed wait apart from a process that ended some other way. A child that was never
  // killed blocks here until its sleep is over, then exits normally and gives 1.
  if (::waitpid(pid, &status, 0) != pid) return 2;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1;
}

TEST(Process, HelpersDieWithTheRunner) {
  TempTree t;
  const std::string fifo = t.path("pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The runner is killed while its child runs (an editor cancelling a build):
  // the child goes too instead of running on orphaned.
  EXPECT_EQ(in_subreaper([&] {
              pid_t runner = ::fork();
              if (runner == 0) {
                ProcessOptions o;
                // exec replaces the shell but keeps its process id, so the number written to the
                // fifo is that of the sleep which must die.
                o.argv = {"sh", "-c", "echo $$ > '" + fifo + "'; exec sleep 30"};
                run_process(o);
                ::_exit(0);
              }
              std::ifstream in(fifo);  // opens once the child has started
              pid_t child = 0;
              in >> child;
              // 3 means the setup failed, as opposed to the 1 and 2 of killed_by_sigkill.
              if (child <= 0) return 3;
              ::kill(runner, SIGKILL);
              ::waitpid(runner, nullptr, 0);
              // The runner has been waited for by now, so its child has passed to this subreaper.
              // Asked earlier, waitpid could fail because the child was not yet ours.
              return killed_by_sigkill(child);
            }),
            0);
  // A child that ends but leaves a process behind in its group: the runner's
  // return takes the leftover with it.
  EXPECT_EQ(in_subreaper([] {
              // The sleep's streams go to /dev/null so it does not hold the output pipes, and the
              // shell ends at once after printing the sleep's process id from $!.
              auto r = sh("sleep 30 >/dev/null 2>&1 & echo $!");
              const pid_t left = static_cast<pid_t>(std::atoi(r.out.c_str()));
              if (!r.ok() || left <= 0) return 3;
              return killed_by_sigkill(left);
            }),
            0);
}

TEST(Process, AddressSpaceLimitReachesTheChild) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "ulimit -v"};
  // 512 shifted left by 20 is 536870912 bytes; divided by 1024 that is the 524288 the shell
  // reports.
  o.address_space_bytes = std::uint64_t{512} << 20;
  auto r = run_process(o);
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "524288\n");  // in KiB
  o.argv = {"sh", "-c", "ulimit -v"};
  o.address_space_bytes.reset();
  // The unlimited run is compared with another plain run, not with a fixed word, since the machine
  // may set a limit of its own.
  EXPECT_EQ(run_process(o).out, sh("ulimit -v").out);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr is filled first, so a reader that waits on stdout alone would hang.
  auto r = sh("head -c 3000000 /dev/zero >&2; head -c 2500000 /dev/zero; head -c 10 /dev/zero >&2");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.err.size(), 3000010u);
  EXPECT_EQ(r.out.size(), 2500000u);

  // Input and output both larger than a pipe buffer at the same time.
  ProcessOptions o;
  o.argv = {"cat"};
  std::string big(3 << 20, '\0');
  // 13 is odd, so the low byte passes through all 256 values before it repeats: 0, 13, 26 and so
  // on. NUL and non-ASCII bytes are thus part of the data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  o.input = big;
  r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.out == big);
}

TEST(Process, OutputCapDropsTheRestButRunsToTheEnd) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "head -c 100000 /dev/zero; echo done >&2"};
  // Output past the cap must still be read. Otherwise head would block on a full pipe, 64 KiB by
  // default on Linux, and the script would never reach its echo.
  o.max_output_bytes = 1000;
  auto r = run_process(o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.err, "done\n");
}

TEST(Process, ChildSeesOnlyStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  const std::string fd = std::to_string(leaked);
  // A descriptor without close-on-exec normally survives into a new program, so "closed" for the
  // last number shows that the runner keeps it from the child.
  auto r = sh("for n in 0 1 2 " + fd + "; do [ -e /proc/$$/fd/$n ] && echo open || echo closed; done");
  ::close(leaked);
  EXPECT_EQ(r.out, "open\nopen\nopen\nclosed\n");
}

TEST(Process, UsableFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed; the joins come before the counts are
  // read.
  std::vector<int> good(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &good] {
      for (int k = 0; k < 5; ++k) {
        ProcessOptions o;
        // The second "sh" becomes $0 and the number $1. Numbers are unique, thread 3 in round 2
        // printing 32, so output that reached the wrong run would be noticed.
        o.argv = {"sh", "-c", "printf %s \"$1\"; printf e >&2", "sh", std::to_string(i * 10 + k)};
        auto r = run_process(o);
        if (r.ok() && r.out == std::to_string(i * 10 + k) && r.err == "e") ++good[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(good[i], 5);
}

TEST(Process, Which) {
  std::string s = which("sh");
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(s.front(), '/');
  EXPECT_EQ(which("kelvora-no-such-program-xyz"), "");
  EXPECT_EQ(which(""), "");

  TempTree t;
  t.write("bin/tool", "#!/bin/sh\n");
  t.write("bin/plain", "");
  ::chmod(t.path("bin/tool").c_str(), 0755);
  t.mkdir("bin2/tool");  // a folder of that name is not a program
  // bin2 stands first, so the search meets the folder named tool before the real program and has
  // to go on to bin.
  ScopedEnv path("PATH", (t.path("bin2") + ":" + t.path("bin")).c_str());
  EXPECT_EQ(which("tool"), t.path("bin/tool"));
  EXPECT_EQ(which("plain"), "");
  EXPECT_EQ(which(t.path("bin/tool")), t.path("bin/tool"));
}

TEST(Process, GitBaseArgsAreAcceptedAndKeepRepositoryHooksOff) {
  if (which("git").empty()) GTEST_SKIP() << "git not installed";
  TempTree t;
  t.write("repo/file.txt", "x\n");
  const std::string marker = t.path("fsmonitor-ran");
  t.write("hook.sh", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");
  ::chmod(t.path("hook.sh").c_str(), 0755);
  auto git = [&](std::vector<std::string> args, bool base) {
    ProcessOptions o;
    o.argv = base ? git_base_args() : std::vector<std::string>{"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = t.path("repo");
    // The user's and the system's git settings are shut out, so the repository's own configuration
    // decides whether the hook runs.
    o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return run_process(o);
  };
  ASSERT_TRUE(git({"init", "-q"}, false).ok());
  ASSERT_TRUE(git({"config", "core.fsmonitor", t.path("hook.sh")}, false).ok());

  // The run with the base arguments must come first, while no marker exists. The plain run
  // afterwards creates it, which proves the hook works and that its absence here means something.
  auto r = git({"status", "--porcelain"}, true);
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "?? file.txt\n");
  EXPECT_FALSE(t.exists("fsmonitor-ran"));

  // Without the base arguments the repository's own setting would have run the hook.
  EXPECT_TRUE(git({"status", "--porcelain"}, false).ok());
  EXPECT_TRUE(t.exists("fsmonitor-ran"));
}

TEST(Process, GitMayFindRepositoryOnlyWhereGitFindsNone) {
  constexpr const char* GIT_VARS[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                                      "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  // Variables set in the caller's environment would turn the expected "no" rows into "yes". The
  // guards are held by pointer, so the vector can grow without moving them, and they last until
  // the test ends.
  for (const char* name : GIT_VARS) cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  struct Case {
    const char* name;
    std::vector<std::string> dirs, files;
    std::vector<std::pair<std::string, std::string>> links;  // target as written, link
    std::string folder;
    const char* env = nullptr;  // set to "" for the case
    bool want;
  };
  // The answer may be yes where git would find nothing, as for the dangling link, but a no has to
  // be right. Links count by where they lead: l points to r/a, so r/.git lies above it, while r/l
  // points to a, so r/.git does not. A variable set to an empty text still counts as set.
  const std::vector<Case> cases = {
      {"nothing anywhere", {"a/b"}, {}, {}, "a/b", nullptr, false},
      {".git folder in the folder", {"a/b/.git"}, {}, {}, "a/b", nullptr, true},
      {".git file in an ancestor", {"a/b"}, {"a/.git"}, {}, "a/b", nullptr, true},
      {"dangling .git link", {"a"}, {}, {{"missing", "a/.git"}}, "a", nullptr, true},
      {"bare repository itself", {"r/objects", "r/refs"}, {"r/HEAD"}, {}, "r", nullptr, true},
      {"bare repository above", {"r/objects", "r/refs", "r/sub"}, {"r/HEAD"}, {}, "r/sub", nullptr, true},
      {".git only below the folder", {"a/b/.git"}, {}, {}, "a", nullptr, false},
      {"repository above the link's target", {"r/.git", "r/a"}, {}, {{"r/a", "l"}}, "l", nullptr, true},
      {"repository above the link only", {"a", "r/.git"}, {}, {{"../a", "r/l"}}, "r/l", nullptr, false},
      {"GIT_DIR set", {"a"}, {}, {}, "a", "GIT_DIR", true},
      {"GIT_CEILING_DIRECTORIES set", {"a"}, {}, {}, "a", "GIT_CEILING_DIRECTORIES", true},
      {"GIT_DISCOVERY_ACROSS_FILESYSTEM set", {"a"}, {}, {}, "a", "GIT_DISCOVERY_ACROSS_FILESYSTEM", true},
  };
  const bool have_git = !which("git").empty();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // This looks at the bare root before the case adds anything, since a repository above it would
    // make the "no" rows impossible.
    if (git_may_find_repository(t.root())) GTEST_SKIP() << "the temporary folder lies in a repository";
    for (const auto& d : c.dirs) t.mkdir(d);
    for (const auto& f : c.files) t.write(f, "");
    for (const auto& [target, link] : c.links) t.symlink(target, link);
    std::optional<ScopedEnv> env;
    if (c.env) env.emplace(c.env, "");
    EXPECT_EQ(git_may_find_repository(t.path(c.folder)), c.want);
    // Where the answer is no, git itself must find nothing.
    if (have_git && !c.want) {
      ProcessOptions o;
      o.argv = git_base_args();
      // rev-parse --git-dir fails when git discovers no repository, so a wrong "no" shows up as a
      // success.
      o.argv.insert(o.argv.end(), {"rev-parse", "--git-dir"});
      o.cwd = t.path(c.folder);
      EXPECT_FALSE(run_process(o).ok());
    }
  }
}

}  // namespace
}  // namespace kelvora::support
