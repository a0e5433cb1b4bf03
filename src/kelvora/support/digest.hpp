#pragma once
// MD5, SHA-1 and SHA-256 in lower-case hex.
#include <memory>
#include <string>
#include <string_view>

namespace kelvora::support {

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view data);

// Incremental digest for streamed input.
class Digest {
 public:
  enum class Algorithm { MD5, SHA1, SHA256 };
  explicit Digest(Algorithm a);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view data);
  std::string hex();  // finishes the digest
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a file's bytes, read in blocks; throws OSError when it cannot be read.
std::string sha256_file_hex(const std::string& path);

}  // namespace kelvora::support
