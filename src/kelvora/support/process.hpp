#pragma once
// Child processes: argument vector, no shell, time limit, captured output.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::support {

struct ProcessOptions {
  std::vector<std::string> argv;      // argv[0] is looked up on PATH unless it holds "/"
  std::optional<std::string> cwd;     // working folder
  double timeout_seconds = 60;        // <= 0: no limit
  std::optional<std::string> input;   // written to the child's standard input (else /dev/null)
  // Extra or replaced environment variables; std::nullopt value removes one.
  std::map<std::string, std::optional<std::string>> env;
  size_t max_output_bytes = 256u << 20;  // per stream; beyond it output is dropped
  // The child's address-space limit (RLIMIT_AS); absent: inherited.
  std::optional<std::uint64_t> address_space_bytes;
};

struct ProcessResult {
  int exit_code = -1;        // -1 when killed by a signal or not started
  int signal = 0;            // terminating signal, 0 when none
  bool timed_out = false;    // killed because the time limit ran out
  bool started = false;      // false when the program was not found or could not be run
  std::string error;         // why it did not start
  std::string out;
  std::string err;
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs the child in a process group of its own and waits for it. The child is
// killed when the calling thread's process dies (so a killed build leaves no
// helper behind), and what is left of its group is killed when the call returns,
// however it returns. Never throws for child failures: they are described by
// the result.
ProcessResult run_process(const ProcessOptions& options);

// Full path of a program on PATH, or empty.
std::string which(const std::string& program);

// Arguments every git call starts with, so a scanned repository's configuration
// cannot make git run programs of its own (fsmonitor, pager) or take locks.
std::vector<std::string> git_base_args();

// False only when git started in `folder` surely finds no repository: no `.git`
// entry and no `HEAD` (a bare repository's) in the folder or any folder above
// it, links resolved, and none of the variables that send git elsewhere set.
// git then fails, so its answer is known without running it.
bool git_may_find_repository(const std::string& folder);

}  // namespace kelvora::support
