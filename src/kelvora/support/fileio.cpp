#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::support {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Opens `path` for reading and learns what it is; a folder is an error.
int open_checked(const std::string& path, struct stat& st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, support::quoted(path));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err, support::quoted(path));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw_os_error(EISDIR, support::quoted(path));
  }
  return fd;
}

// One read, retried when interrupted; 0 at the end and for a pipe with nothing to read.
std::size_t read_once(int fd, char* buf, std::size_t want, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    throw_os_error(errno, support::quoted(path));
  }
}

// Reads a regular file up to its size at fstat time (more than `regular_limit` bytes
// fail before reading), anything else (a regular file of size 0 too) until its end
// (past `other_limit` or the unsized ceiling: fail).
// `on_size` learns a regular file's size first; `sink` gets each piece read.
void read_bounded(const std::string& path, bool regular_only, std::uint64_t regular_limit,
                  std::uint64_t other_limit, std::size_t chunk,
                  const std::function<void(const char*, std::size_t)>& sink,
                  const std::function<void(std::uint64_t)>& on_size) {
  struct stat st {};
  FdCloser closer{open_checked(path, st)};
  const bool regular = S_ISREG(st.st_mode);
  if (regular_only && !regular) throw OSError(support::quoted(path) + ": not a regular file");
  // Files of /proc and /sys say 0 however much they hold: read like a pipe.
  const bool sized = regular && st.st_size > 0;
  const std::uint64_t size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (sized && size > regular_limit) throw_os_error(EFBIG, support::quoted(path));
  if (sized) on_size(size);
  const std::uint64_t limit = sized ? size : std::min(other_limit, UNSIZED_READ_CEILING_BYTES);
  // One byte past the limit, so a source that overruns it is seen.
  const std::uint64_t budget = sized ? size : (limit == UINT64_MAX ? limit : limit + 1);
  std::vector<char> buf(std::max<std::size_t>(chunk, 1));
  std::uint64_t total = 0;
  while (total < budget) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), budget - total));
    const std::size_t n = read_once(closer.fd, buf.data(), want, path);
    if (n == 0) break;
    total += n;
    if (total > limit) throw_os_error(EFBIG, support::quoted(path));
    sink(buf.data(), n);
  }
}

std::string read_whole(const std::string& path, bool regular_only, std::uint64_t limit) {
  std::string data;
  read_bounded(
      path, regular_only, limit, limit, std::size_t{1} << 16,
      [&](const char* p, std::size_t n) { data.append(p, n); },
      // Room past the end lets the fast JSON reader parse the text where it lies.
      [&](std::uint64_t size) { data.reserve(static_cast<std::size_t>(size) + 64); });
  return data;
}

}  // namespace

std::string read_file_bytes(const std::string& path, std::uint64_t limit) { return read_whole(path, false, limit); }

std::string read_regular_file_bytes(const std::string& path, std::uint64_t limit) {
  return read_whole(path, true, limit);
}

void read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                      std::size_t chunk) {
  read_bounded(
      path, false, UINT64_MAX, UNSIZED_READ_CEILING_BYTES, chunk,
      [&](const char* p, std::size_t n) { sink(std::string_view(p, n)); }, [](std::uint64_t) {});
}

std::string read_file_prefix(const std::string& path, size_t max_bytes) {
  struct stat st {};
  FdCloser closer{open_checked(path, st)};
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
  char buf[1 << 16];
  while (data.size() < max_bytes) {
    const std::size_t n = read_once(closer.fd, buf, std::min(sizeof buf, max_bytes - data.size()), path);
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

}  // namespace kelvora::support
