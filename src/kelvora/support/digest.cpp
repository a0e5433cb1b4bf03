/*
 * Hashes data through OpenSSL's EVP interface and encodes Base64. The one-shot functions and the
 * file hash all run through Digest, whose order is fixed: construct, update any number of times,
 * then hex. The first hex call closes the context and keeps its text, after which update throws.
 * An OpenSSL call that reports failure surfaces as RuntimeError.
 */
#include "kelvora/support/digest.hpp"

#include <openssl/evp.h>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"

namespace kelvora::support {

namespace {

const EVP_MD* evp_for(Digest::Algorithm a) {
  switch (a) {
    case Digest::Algorithm::MD5:
      return EVP_md5();
    case Digest::Algorithm::SHA1:
      return EVP_sha1();
    case Digest::Algorithm::SHA256:
      return EVP_sha256();
  }
  // Each enumerator returns above, so this serves only a value cast in from outside the enum.
  return EVP_sha256();
}

std::string to_hex(const unsigned char* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

std::string one_shot(Digest::Algorithm a, std::string_view data) {
  Digest d(a);
  d.update(data);
  return d.hex();
}

}  // namespace

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  std::string result;
  // Also frees the context when the Digest constructor throws: impl_ is already built by then,
  // though ~Digest does not run.
  ~Impl() {
    if (ctx != nullptr) EVP_MD_CTX_free(ctx);
  }
};

Digest::Digest(Algorithm a) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, evp_for(a), nullptr) != 1) {
    throw RuntimeError("digest initialisation failed");
  }
}

// Defaulted here because unique_ptr can delete Impl only where the type is complete.
Digest::~Digest() = default;

void Digest::update(std::string_view data) {
  if (impl_->finished) throw RuntimeError("digest already finished");
  // An empty piece changes no digest, so OpenSSL is never handed the null pointer an empty view
  // may hold.
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    throw RuntimeError("digest update failed");
  }
}

std::string Digest::hex() {
  // A second call gives the same text rather than a digest of nothing.
  if (impl_->finished) return impl_->result;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw RuntimeError("digest finalisation failed");
  impl_->finished = true;
  impl_->result = to_hex(md, len);
  return impl_->result;
}

std::string md5_hex(std::string_view data) { return one_shot(Digest::Algorithm::MD5, data); }
std::string sha1_hex(std::string_view data) { return one_shot(Digest::Algorithm::SHA1, data); }
std::string sha256_hex(std::string_view data) { return one_shot(Digest::Algorithm::SHA256, data); }

std::string sha256_file_hex(const std::string& path) {
  Digest d(Digest::Algorithm::SHA256);
  read_file_chunks(path, [&](std::string_view piece) { d.update(piece); }, std::size_t{1} << 20);
  return d.hex();
}

std::string base64_encode(std::string_view data) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    // "Man" packs to 0x4D616E, splits into 19, 22, 5 and 46, and comes out as "TWFu".
    for (int shift : {18, 12, 6, 0}) out.push_back(ALPHABET[(v >> shift) & 63]);
  }
  // One or two bytes remain; the missing ones count as zero bits and "=" fills the group, so "M"
  // gives "TQ==" and "Ma" gives "TWE=".
  if (i < data.size()) {
    const bool two = i + 1 < data.size();
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | (two ? static_cast<unsigned char>(data[i + 1]) << 8 : 0);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(two ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace kelvora::support
