/*
 * Compares MD5, SHA-1 and SHA-256 hex digests along three routes: in one call, in pieces through a
 * Digest object, and from a file. Known vectors anchor the one-call functions, which then serve as
 * the reference for the other two routes.
 */
#include "kelvora/support/digest.hpp"

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::support {
namespace {

using kelvora::testing::TempTree;

TEST(Digest, KnownVectors) {
  struct Case {
    std::string data, md5, sha1, sha256;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Embedded NUL bytes are data, not an end marker.
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // An empty expected digest means that algorithm is not checked for the case, as in the
    // two-byte row that lists just an MD5.
    if (!c.md5.empty()) {
      EXPECT_EQ(md5_hex(c.data), c.md5);
    }
    if (!c.sha1.empty()) {
      EXPECT_EQ(sha1_hex(c.data), c.sha1);
    }
    if (!c.sha256.empty()) {
      EXPECT_EQ(sha256_hex(c.data), c.sha256);
    }
  }
}

TEST(Digest, IncrementalEqualsOneShot) {
  std::string data;
  // 31 is odd, so the bytes run through all 256 values before repeating.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 31);
  for (auto algo : {Digest::Algorithm::MD5, Digest::Algorithm::SHA1, Digest::Algorithm::SHA256}) {
    Digest d(algo);
    // 5000 bytes in steps of 777 give six full pieces and a last one of 338; substr clamps that
    // tail. As 777 is no multiple of 64, the pieces straddle the hash's blocks.
    for (size_t at = 0; at < data.size(); at += 777) d.update(std::string_view(data).substr(at, 777));
    std::string want = algo == Digest::Algorithm::MD5    ? md5_hex(data)
                       : algo == Digest::Algorithm::SHA1 ? sha1_hex(data)
                                                         : sha256_hex(data);
    EXPECT_EQ(d.hex(), want);
    EXPECT_EQ(d.hex(), want);  // asking twice gives the same text
  }
}

TEST(Digest, FileDigestAcrossBlocksAndErrors) {
  // Two MiB plus 12345 bytes, so the file does not end on a round block size.
  std::string big(2 * (1u << 20) + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) ^ (i >> 11));
  TempTree t{{{"big.bin", big}, {"empty", ""}}};
  EXPECT_EQ(sha256_file_hex(t.path("big.bin")), sha256_hex(big));
  EXPECT_EQ(sha256_file_hex(t.path("empty")), sha256_hex(""));

  try {
    sha256_file_hex(t.path("missing"));
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::FileNotFound);
  }
  try {
    sha256_file_hex(t.root());
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IsADirectory);
  }
}

}  // namespace
}  // namespace kelvora::support
