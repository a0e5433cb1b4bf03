#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::support {

namespace {

std::string read_up_to(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, support::quoted(path));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
  char buf[1 << 16];
  while (data.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      if (err == EAGAIN) break;  // a pipe with nothing to read
      throw_os_error(err, support::quoted(path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string read_file_bytes(const std::string& path) { return read_up_to(path, static_cast<size_t>(-1)); }

std::string read_file_prefix(const std::string& path, size_t max_bytes) { return read_up_to(path, max_bytes); }

}  // namespace kelvora::support
