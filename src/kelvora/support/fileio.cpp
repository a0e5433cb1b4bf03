#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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

// What a read learns of the file it opened.
struct Opened {
  bool sized = false;        // a regular file that reports its size
  std::uint64_t size = 0;    // that size
  std::uint64_t limit = 0;   // bytes it may give at most
  std::uint64_t budget = 0;  // bytes to ask for: one past an unsized limit, so an overrun is seen
};

// Learns what `fd` is and how much of it to read: a regular file up to its size at
// fstat time (more than `regular_limit` bytes fail before reading), anything else
// (a regular file of size 0 too) until its end (past `other_limit` or the unsized
// ceiling: fail).
Opened plan_read(const std::string& path, const struct stat& st, bool regular_only, std::uint64_t regular_limit,
                 std::uint64_t other_limit) {
  const bool regular = S_ISREG(st.st_mode);
  if (regular_only && !regular) throw OSError(support::quoted(path) + ": not a regular file");
  Opened o;
  // Files of /proc and /sys say 0 however much they hold: read like a pipe.
  o.sized = regular && st.st_size > 0;
  o.size = o.sized ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (o.sized && o.size > regular_limit) throw_os_error(EFBIG, support::quoted(path));
  o.limit = o.sized ? o.size : std::min(other_limit, UNSIZED_READ_CEILING_BYTES);
  o.budget = o.sized ? o.size : (o.limit == UINT64_MAX ? o.limit : o.limit + 1);
  return o;
}

// Hands `sink` each piece read, at most `chunk` bytes at a time. The buffer is
// never larger than a sized file and never cleared first: every byte handed on
// was just read.
template <class Sink>
void read_pieces(int fd, const std::string& path, const Opened& o, std::size_t chunk, Sink&& sink) {
  std::size_t room = std::max<std::size_t>(chunk, 1);
  if (o.sized) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, o.size));
  const std::unique_ptr<char[]> buf(new char[room]);
  std::uint64_t total = 0;
  while (total < o.budget) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, o.budget - total));
    const std::size_t n = read_once(fd, buf.get(), want, path);
    if (n == 0) break;
    total += n;
    if (total > o.limit) throw_os_error(EFBIG, support::quoted(path));
    sink(buf.get(), n);
  }
}

// Up to `size` bytes into `buf`, fewer if the file ends first; how many were read.
std::size_t read_sized(int fd, char* buf, std::size_t size, const std::string& path) {
  std::size_t total = 0;
  while (total < size) {
    const std::size_t n = read_once(fd, buf + total, size - total, path);
    if (n == 0) break;
    total += n;
  }
  return total;
}

// A source of no size, read to its end.
std::string read_unsized(int fd, const std::string& path, const Opened& o) {
  std::string data;
  read_pieces(fd, path, o, std::size_t{1} << 16, [&](const char* p, std::size_t n) { data.append(p, n); });
  return data;
}

std::string read_whole(const std::string& path, bool regular_only, std::uint64_t limit) {
  struct stat st {};
  FdCloser closer{open_checked(path, st)};
  const Opened o = plan_read(path, st, regular_only, limit, limit);
  if (!o.sized) return read_unsized(closer.fd, path, o);
  std::string data;
  // Straight into the text, whose room past the end lets the fast JSON reader
  // parse it where it lies.
  const auto size = static_cast<std::size_t>(o.size);
  data.reserve(size + 64);
  data.resize(size);
  data.resize(read_sized(closer.fd, data.data(), size, path));
  return data;
}

FileBytes read_whole_with_room(const std::string& path, bool regular_only, std::size_t room, std::uint64_t limit) {
  struct stat st {};
  FdCloser closer{open_checked(path, st)};
  const Opened o = plan_read(path, st, regular_only, limit, limit);
  if (!o.sized) {
    const std::string data = read_unsized(closer.fd, path, o);
    std::unique_ptr<char[]> copy(new char[data.size() + room]);
    std::memcpy(copy.get(), data.data(), data.size());
    std::memset(copy.get() + data.size(), 0, room);
    return FileBytes(std::move(copy), data.size());
  }
  const auto size = static_cast<std::size_t>(o.size);
  std::unique_ptr<char[]> data(new char[size + room]);
  const std::size_t total = read_sized(closer.fd, data.get(), size, path);
  // The room holds nothing, whatever a reader makes of it.
  std::memset(data.get() + total, 0, room);
  return FileBytes(std::move(data), total);
}

}  // namespace

FileBytes read_file_with_room(const std::string& path, std::size_t room, std::uint64_t limit) {
  return read_whole_with_room(path, false, room, limit);
}

FileBytes read_regular_file_with_room(const std::string& path, std::size_t room, std::uint64_t limit) {
  return read_whole_with_room(path, true, room, limit);
}

std::string read_file_bytes(const std::string& path, std::uint64_t limit) { return read_whole(path, false, limit); }

std::string read_regular_file_bytes(const std::string& path, std::uint64_t limit) {
  return read_whole(path, true, limit);
}

void read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                      std::size_t chunk) {
  struct stat st {};
  FdCloser closer{open_checked(path, st)};
  const Opened o = plan_read(path, st, false, UINT64_MAX, UNSIZED_READ_CEILING_BYTES);
  read_pieces(closer.fd, path, o, chunk, [&](const char* p, std::size_t n) { sink(std::string_view(p, n)); });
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
