/*
 * Raises an OSError for a range of errno values and checks that the kind, the OS flag and the
 * message all follow from the number given.
 */
#include "kelvora/support/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kelvora {
namespace {

TEST(ThrowOsError, KindFollowsErrno) {
  const struct {
    int err;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::FileNotFound}, {EISDIR, ErrorKind::IsADirectory}, {EACCES, ErrorKind::Permission},
      {EPERM, ErrorKind::Permission},    {ENOSPC, ErrorKind::OS},           {ENOTDIR, ErrorKind::OS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    try {
      // ENOSPC and ENOTDIR have no kind of their own here and fall back to ErrorKind::OS.
      throw_os_error(c.err, "open /x/y");
      FAIL() << "no exception";
    } catch (const OSError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_TRUE(e.is_os());
      EXPECT_EQ(std::string(e.what()), std::string("open /x/y: ") + std::strerror(c.err));
    }
  }
}

}  // namespace
}  // namespace kelvora
