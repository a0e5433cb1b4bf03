#pragma once
// Our own byte-pair encoder of the cl100k_base encoding, over the ranks and the
// pre-split pattern embedded at build time. Only counts are needed: text that
// looks like a special token is ordinary text, and nothing is cached.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/regex.hpp"

namespace kelvora::semantic {

class Tokenizer {
 public:
  // ValueError when the ranks or the pattern cannot be read.
  Tokenizer(std::string_view pattern, std::string_view ranks);
  // Tokens of `text` (invalid UTF-8 is read with U+FFFD in place of each bad sequence).
  std::size_t count(std::string_view text) const;
  std::size_t vocabulary_size() const { return ranks_.size(); }

 private:
  std::optional<std::uint32_t> rank_of(std::string_view bytes) const;
  std::size_t piece_tokens(std::string_view piece) const;

  support::Regex pattern_;
  std::string bytes_;                  // every token's bytes, back to back
  std::vector<std::uint32_t> offsets_;  // token i is bytes_[offsets_[i], offsets_[i + 1])
  std::vector<std::uint32_t> ranks_;
  std::vector<std::uint32_t> slots_;    // open addressing: token index + 1, 0 when free
};

// The cl100k_base encoder, loaded once; none when the build had no data or it fails to load.
const Tokenizer* get_tokenizer();

namespace detail {
// Tests: make get_tokenizer() answer none (false) or the loaded encoder again (true).
void use_tokenizer(bool enabled);
struct WithoutTokenizer {
  WithoutTokenizer() { use_tokenizer(false); }
  ~WithoutTokenizer() { use_tokenizer(true); }
  WithoutTokenizer(const WithoutTokenizer&) = delete;
  WithoutTokenizer& operator=(const WithoutTokenizer&) = delete;
};
}  // namespace detail

}  // namespace kelvora::semantic
