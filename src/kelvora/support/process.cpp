#include "kelvora/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"

extern char** environ;

namespace kelvora::support {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Keeps pipe ends off 0-2, so the child's dup2 calls cannot clobber one another
// when the parent runs with a standard stream closed.
int move_high(int fd) {
  if (fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return high;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  int r = move_high(fds[0]);
  int w = move_high(fds[1]);
  read_end.reset(r);
  write_end.reset(w);
  return r >= 0 && w >= 0;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string which_in(const std::string& program, const std::string* path_value) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  std::string search;
  if (path_value != nullptr) {
    search = *path_value;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    search.assign(n, '\0');
    if (n > 0) ::confstr(_CS_PATH, search.data(), n);
    search.resize(std::strlen(search.c_str()));
    if (search.empty()) search = "/bin:/usr/bin";
  }
  if (search.empty()) return {};
  size_t i = 0;
  for (;;) {
    size_t j = search.find(':', i);
    std::string dir = search.substr(i, j == std::string::npos ? std::string::npos : j - i);
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return {};
}

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (overrides.count(key) != 0) continue;
    out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) {
    if (value) out.push_back(key + "=" + *value);
  }
  return out;
}

// Writing to a child that stopped reading raises SIGPIPE in the writing thread;
// it is blocked for the run and any pending instance consumed, so the process survives.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ok_ = ::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!ok_) return;
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero = {0, 0};
      while (::sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool ok_ = false;
  bool was_pending_ = false;
};

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it had not yet become its group's leader
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Whatever way the runner leaves (a time-out, an error, an exception), the child
// and its process group do not outlive it.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) kill_and_reap();
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  int reap() {
    const int status = wait_blocking(pid_);
    pid_ = -1;
    return status;
  }
  int kill_and_reap() {
    kill_group(pid_);
    return reap();
  }

 private:
  pid_t pid_;
};

// What the child tells through its report pipe when it could not exec.
struct ChildReport {
  enum Stage : int { CHDIR, EXEC };
  int stage;
  int err;
};

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls may run (other threads may hold any lock).
struct ChildSetup {
  const char* exe = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  int report_fd = -1;  // close-on-exec: reads as end of file once the exec succeeded
  const char* cwd = nullptr;
  pid_t parent = 0;
  bool limit_address_space = false;
  rlim_t address_space = 0;
};

[[noreturn]] void child_fail(const ChildSetup& c, ChildReport::Stage stage, int err) {
  const ChildReport report{stage, err};
  ssize_t ignored = ::write(c.report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void child_main(const ChildSetup& c) {
  // Own process group, so a time-out can kill what the child started too.
  ::setpgid(0, 0);
  // Killed when the thread that forked it ends, which waits for the child: so
  // when the build is killed or cancelled. A parent gone before this line is
  // seen through the parent id.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != c.parent) ::_exit(127);
  // Default dispositions and an empty mask, whatever the calling thread uses.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::dup2(c.in_fd, 0);
  ::dup2(c.out_fd, 1);
  ::dup2(c.err_fd, 2);
  // Nothing else of ours reaches the program; the report pipe stays open until the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit files {};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    if (top > 65536) top = 65536;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (c.cwd != nullptr && ::chdir(c.cwd) != 0) child_fail(c, ChildReport::CHDIR, errno);
  if (c.limit_address_space) {
    const struct rlimit space = {c.address_space, c.address_space};
    ::setrlimit(RLIMIT_AS, &space);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(c.exe, c.argv, c.envp);
  child_fail(c, ChildReport::EXEC, errno);
}

void record_status(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string value = path != nullptr ? std::string(path) : std::string();
  return which_in(program, path != nullptr ? &value : nullptr);
}

std::vector<std::string> git_base_args() {
  return {"git", "-c", "core.fsmonitor=false", "-c", "core.pager=cat", "--no-pager",
          "--no-optional-locks"};
}

bool git_may_find_repository(const std::string& folder) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                           "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
    if (std::getenv(name) != nullptr) return true;
  // An entry that cannot be told missing may be one git finds.
  auto may_exist = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  };
  // git searches from the working folder as the system names it, up to the root.
  std::string dir = resolve_path(folder);
  for (;;) {
    if (may_exist(path_join(dir, ".git")) || may_exist(path_join(dir, "HEAD"))) return true;
    std::string up = path_parent(dir);
    if (up == dir) return false;
    dir = std::move(up);
  }
}

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  if (options.argv.empty() || options.argv[0].empty()) {
    result.error = "no program to run";
    return result;
  }
  const std::string& program = options.argv[0];

  std::vector<std::string> env = child_environment(options.env);
  std::string exe = program;
  if (program.find('/') == std::string::npos) {
    // The child's own PATH decides, as it would for exec in the child.
    std::string path_value;
    bool has_path = false;
    auto it = options.env.find("PATH");
    if (it != options.env.end()) {
      has_path = it->second.has_value();
      if (has_path) path_value = *it->second;
    } else if (const char* p = std::getenv("PATH")) {
      has_path = true;
      path_value = p;
    }
    exe = which_in(program, has_path ? &path_value : nullptr);
    if (exe.empty()) {
      result.error = "cannot run " + support::quoted(program) + ": No such file or directory";
      return result;
    }
  }
  if (options.cwd) {
    struct stat st;
    if (::stat(options.cwd->c_str(), &st) != 0) {
      result.error = "cannot enter folder " + support::quoted(*options.cwd) + ": " + std::strerror(errno);
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.error = "cannot enter folder " + support::quoted(*options.cwd) + ": " + std::strerror(ENOTDIR);
      return result;
    }
  }

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  bool pipes_ok = make_pipe(out_read, out_write) && make_pipe(err_read, err_write);
  if (pipes_ok) {
    if (options.input) {
      pipes_ok = make_pipe(in_read, in_write);
    } else {
      in_read.reset(move_high(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
      pipes_ok = in_read.fd >= 0;
    }
  }
  if (!pipes_ok) {
    result.error = std::string("cannot create pipes: ") + std::strerror(errno);
    return result;
  }

  std::vector<char*> argv_c;
  argv_c.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  std::vector<char*> env_c;
  env_c.reserve(env.size() + 1);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  Fd report_read, report_write;
  if (!make_pipe(report_read, report_write)) {
    result.error = std::string("cannot create pipes: ") + std::strerror(errno);
    return result;
  }
  ChildSetup setup;
  setup.exe = exe.c_str();
  setup.argv = argv_c.data();
  setup.envp = env_c.data();
  setup.in_fd = in_read.fd;
  setup.out_fd = out_write.fd;
  setup.err_fd = err_write.fd;
  setup.report_fd = report_write.fd;
  setup.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  setup.parent = ::getpid();
  setup.limit_address_space = options.address_space_bytes.has_value();
  if (setup.limit_address_space) {
    setup.address_space = static_cast<rlim_t>(
        std::min<std::uint64_t>(*options.address_space_bytes, static_cast<std::uint64_t>(RLIM_INFINITY)));
  }

  SigpipeGuard sigpipe_guard;
  pid_t pid = -1;
  {
    // No handler of ours may run in the child before it resets them all.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) child_main(setup);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (pid < 0) {
    result.error = "cannot run " + support::quoted(program) + ": " + std::strerror(errno);
    return result;
  }
  ChildGuard guard{pid};
  report_write.reset();
  ChildReport report{};
  ssize_t got;
  do {
    got = ::read(report_read.fd, &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report)) {
    // The exec did not happen: the child has ended itself.
    guard.reap();
    result.error = report.stage == ChildReport::CHDIR
                       ? "cannot enter folder " + support::quoted(*options.cwd) + ": " + std::strerror(report.err)
                       : "cannot run " + support::quoted(program) + ": " + std::strerror(report.err);
    return result;
  }
  result.started = true;

  in_read.reset();
  out_write.reset();
  err_write.reset();

  // Beyond about 30 years the deadline would overflow the clock: no limit then.
  const bool limited = options.timeout_seconds > 0 && options.timeout_seconds < 1e9;
  const auto deadline =
      limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.timeout_seconds))
              : Clock::time_point::max();
  auto remaining_ms = [&]() -> int {
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
  };

  const std::string empty_input;
  const std::string& input = options.input ? *options.input : empty_input;
  size_t written = 0;
  if (in_write.fd >= 0) {
    if (input.empty()) {
      in_write.reset();
    } else {
      set_nonblocking(in_write.fd);
    }
  }
  set_nonblocking(out_read.fd);
  set_nonblocking(err_read.fd);

  std::vector<char> buf(64 * 1024);
  auto drain = [&](Fd& fd, std::string& sink) {
    for (;;) {
      ssize_t n = ::read(fd.fd, buf.data(), buf.size());
      if (n > 0) {
        size_t room = options.max_output_bytes > sink.size() ? options.max_output_bytes - sink.size() : 0;
        sink.append(buf.data(), std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) {
        fd.reset();
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
      return;
    }
  };

  bool failed = false;
  while (out_read.fd >= 0 || err_read.fd >= 0 || in_write.fd >= 0) {
    int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_read.fd >= 0) {
      out_idx = nfds;
      fds[nfds++] = {out_read.fd, POLLIN, 0};
    }
    if (err_read.fd >= 0) {
      err_idx = nfds;
      fds[nfds++] = {err_read.fd, POLLIN, 0};
    }
    if (in_write.fd >= 0) {
      in_idx = nfds;
      fds[nfds++] = {in_write.fd, POLLOUT, 0};
    }
    int n = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = std::string("cannot watch the child's output: ") + std::strerror(errno);
      failed = true;
      break;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (out_idx >= 0 && fds[out_idx].revents != 0) drain(out_read, result.out);
    if (err_idx >= 0 && fds[err_idx].revents != 0) drain(err_read, result.err);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      if (fds[in_idx].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        in_write.reset();  // the child closed its input: the rest is not wanted
      } else {
        ssize_t w = ::write(in_write.fd, input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written >= input.size()) in_write.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          in_write.reset();
        }
      }
    }
  }
  in_write.reset();

  if (!result.timed_out && !failed) {
    // Output is closed; the child normally ends right away, but the limit still holds.
    int sleep_us = 200;
    for (;;) {
      siginfo_t info{};
      int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid) {
        // Ended but not yet reaped, so its group id is still its own: what it
        // left running in the group goes with it.
        ::kill(-pid, SIGKILL);
        const int status = guard.reap();
        if (status >= 0) record_status(result, status);
        return result;
      }
      if (w < 0 && errno != EINTR) {
        result.error = std::string("cannot wait for the child: ") + std::strerror(errno);
        return result;
      }
      if (remaining_ms() == 0) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
      sleep_us = std::min(sleep_us * 2, 20000);
    }
  }

  const int status = guard.kill_and_reap();
  if (status >= 0) record_status(result, status);
  result.exit_code = -1;
  return result;
}

}  // namespace kelvora::support
