#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::support {
namespace {

using kelvora::testing::TempTree;

void append(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

template <typename F>
ErrorKind os_error_kind(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const OSError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no OSError";
  return ErrorKind::Value;
}

// Each piece read makes the file grow by as much again: a reader that chases the
// end of the file never stops (the cap below only keeps a regression finite).
TEST(FileRead, StopsAtTheSizeSeenWhenOpened) {
  const std::string start(300000, 'a');
  TempTree t({{"grows.py", start}});
  const std::string path = t.path("grows.py");
  std::string got;
  read_file_chunks(path, [&](std::string_view piece) {
    got.append(piece);
    if (file_size(path) < (64u << 20)) append(path, std::string(piece.size(), 'b'));
  });
  EXPECT_EQ(got, start);
  EXPECT_GT(file_size(path), start.size());
}

// A writer appending without pause while the whole file is read: what comes back
// is a prefix of the file no longer than the file was when the read returned.
TEST(FileRead, WholeReadOfAFileBeingAppendedTo) {
  TempTree t({{"log.txt", std::string(1 << 20, 'a')}});
  const std::string path = t.path("log.txt");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string block(1 << 20, 'b');
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (fd >= 0 && !done && file_size(path) < (256u << 20)) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
    if (fd >= 0) ::close(fd);
  });
  const std::string got = read_file_bytes(path);
  const std::uint64_t size_after = file_size(path);
  done = true;
  writer.join();
  EXPECT_GE(got.size(), std::size_t{1} << 20);
  EXPECT_LE(got.size(), size_after);
  EXPECT_EQ(got, t.read("log.txt").substr(0, got.size()));
}

TEST(FileRead, LimitsAndNonRegularSources) {
  TempTree t({{"big.json", std::string(5000, ' ')}, {"small.json", "{}"}});
  std::string message;
  // Past the limit before one byte is read.
  EXPECT_EQ(os_error_kind([&] { read_file_bytes(t.path("big.json"), 4999); }, &message), ErrorKind::OS);
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_NE(message.find(t.path("big.json")), std::string::npos) << message;
  EXPECT_EQ(read_file_bytes(t.path("big.json"), 5000).size(), 5000u);
  EXPECT_EQ(read_file_bytes(t.path("small.json")), "{}");
  // Files of /proc report no size but hold text.
  EXPECT_EQ(read_file_bytes("/proc/self/stat").rfind(std::to_string(::getpid()) + " (", 0), 0u);
  // An endless device ends at the limit instead of filling memory.
  EXPECT_EQ(os_error_kind([] { read_file_bytes("/dev/zero", 1 << 20); }), ErrorKind::OS);
  EXPECT_EQ(os_error_kind([] { read_file_bytes("/dev/zero"); }), ErrorKind::OS);
  // A named pipe without a writer reads as empty; a folder is no file.
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file_bytes(t.path("pipe")), "");
  for (const std::string& source : {t.path("pipe"), std::string("/dev/zero")}) {
    EXPECT_EQ(os_error_kind([&] { read_regular_file_bytes(source); }, &message), ErrorKind::OS);
    EXPECT_EQ(message, "'" + source + "': not a regular file");
  }
  EXPECT_EQ(read_regular_file_bytes(t.path("small.json")), "{}");
  EXPECT_EQ(os_error_kind([&] { read_file_bytes(t.root()); }), ErrorKind::IsADirectory);
  EXPECT_EQ(os_error_kind([&] { read_file_bytes(t.path("missing")); }), ErrorKind::FileNotFound);
}

// The block a parser reads in place: the same bytes and failures as
// read_regular_file_bytes, then the room, which holds nothing.
TEST(FileRead, WithRoomPastTheEnd) {
  TempTree t({{"g.json", std::string(70000, 'x') + "}"}, {"empty.json", ""}});
  struct Case {
    std::string path;
    std::size_t room;
  };
  const std::vector<Case> cases = {
      {t.path("g.json"), 64}, {t.path("g.json"), 0}, {t.path("empty.json"), 64}, {"/proc/self/stat", 64}};
  for (const Case& c : cases) {
    const FileBytes got = read_regular_file_with_room(c.path, c.room);
    const std::string_view bytes = got.view();
    if (c.path.rfind("/proc/", 0) == 0)
      EXPECT_EQ(bytes.rfind(std::to_string(::getpid()) + " (", 0), 0u);
    else
      EXPECT_EQ(bytes, read_regular_file_bytes(c.path)) << c.path;
    EXPECT_EQ(std::string(bytes.data() + bytes.size(), c.room), std::string(c.room, '\0')) << c.path;
  }
  std::string message;
  EXPECT_EQ(os_error_kind([&] { read_regular_file_with_room(t.path("g.json"), 64, 70000); }, &message), ErrorKind::OS);
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(os_error_kind([&] { read_regular_file_with_room("/dev/zero", 64); }, &message), ErrorKind::OS);
  EXPECT_EQ(message, "'/dev/zero': not a regular file");
  EXPECT_EQ(os_error_kind([&] { read_regular_file_with_room(t.path("missing"), 64); }), ErrorKind::FileNotFound);
}

}  // namespace
}  // namespace kelvora::support
