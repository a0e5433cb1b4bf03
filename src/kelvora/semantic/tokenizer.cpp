/*
 * Counts the byte-pair tokens of a text without producing their ids. The constructor unpacks the
 * rank data into one byte string with offsets and a hash table; count() then cuts the text with
 * the pre-split pattern and piece_tokens() merges the bytes of each piece, asking rank_of() which
 * pairs are tokens. get_tokenizer() builds one shared instance on first use and answers null when
 * that fails or the switch is off, so callers have to check the pointer.
 */
#include "kelvora/semantic/tokenizer.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <queue>
#include <tuple>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace detail {
// Generated from the package's data file at configure time (empty when it was missing).
extern const char CL100K_PATTERN[];
extern const char CL100K_RANKS[];
extern const unsigned long CL100K_RANKS_SIZE;
}  // namespace detail

namespace {

std::uint64_t hash_bytes(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  // Slots are chosen by the low bits alone, so the high bits are folded into them.
  return h ^ (h >> 29);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Shifts in 6 bits per character and emits a byte whenever 8 are waiting; bits left at the end are
// dropped. `YQ==` gives 24 and 16, so acc is 1552 with 12 bits, and 1552 >> 4 is 97, the letter
// `a`.
void append_base64_decoded(std::string& out, std::string_view text) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) throw ValueError("invalid Base64 token in the byte-pair ranks");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
}

// Runs of separators give no empty parts: `a  b` split on a space is `a` and `b`. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = std::min(text.find(sep, from), text.size());
    if (at > from) parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return parts;
}

std::atomic<bool> tokenizer_enabled{true};

// Unicode White_Space. PCRE2's \s also takes U+180E, which the encoding's own
// splitter treats as an ordinary character.
constexpr std::string_view WHITE_SPACE =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// The pattern with \s and \S spelled as that set.
std::string with_unicode_white_space(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escape is consumed as a pair, so `\[` or `\]` does not open or close a class in this
    // scan.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 's') {
        // Inside a class the set goes in bare because brackets already surround it; a lone `\s`
        // needs its own pair.
        out += in_class ? std::string(WHITE_SPACE) : "[" + std::string(WHITE_SPACE) + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + std::string(WHITE_SPACE) + "]";
      } else {
        if (e == 'S') throw ValueError("\\S inside a character class is not supported");
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // a ']' right after '[' or '[^' is a member, not the end
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

}  // namespace

// Ranks come as lines of a label, the rank of the line's first token, and the
// Base64 tokens of consecutive ranks.
Tokenizer::Tokenizer(std::string_view pattern, std::string_view ranks)
    : pattern_(with_unicode_white_space(pattern)) {
  // offsets_ stays one longer than ranks_, so the end of token i can be read at i + 1 even for the
  // last token.
  offsets_.push_back(0);
  for (const std::string_view line : split_on(ranks, '\n')) {
    const std::vector<std::string_view> fields = split_on(line, ' ');
    if (fields.size() < 2) throw ValueError("malformed line in the byte-pair ranks");
    std::uint32_t rank = 0;
    for (const char c : fields[1]) {
      if (c < '0' || c > '9') throw ValueError("malformed rank in the byte-pair ranks");
      rank = rank * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // A line `x 5 YQ== Yg==` gives `a` rank 5 and `b` rank 6.
    for (std::size_t i = 2; i < fields.size(); ++i) {
      append_base64_decoded(bytes_, fields[i]);
      if (bytes_.size() == offsets_.back()) throw ValueError("empty token in the byte-pair ranks");
      offsets_.push_back(static_cast<std::uint32_t>(bytes_.size()));
      ranks_.push_back(rank++);
    }
  }
  if (ranks_.empty()) throw ValueError("no byte-pair ranks");
  // The capacity is a power of two at least twice the token count (3 tokens give 8 slots). Masking
  // can then stand in for a modulo, and free slots remain, which is what ends the probe loops here
  // and in rank_of().
  std::size_t capacity = 1;
  while (capacity < ranks_.size() * 2) capacity <<= 1;
  slots_.assign(capacity, 0);
  for (std::uint32_t i = 0; i < ranks_.size(); ++i) {
    const std::string_view token(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
    std::size_t slot = hash_bytes(token) & (capacity - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (capacity - 1);
    slots_[slot] = i + 1;
  }
}

std::optional<std::uint32_t> Tokenizer::rank_of(std::string_view bytes) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash_bytes(bytes) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::uint32_t i = slots_[slot] - 1;
    if (std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]) == bytes) return ranks_[i];
  }
  return std::nullopt;
}

// Merges the lowest-ranked adjacent pair first (the leftmost among equals) until no
// pair is a token. A heap with stale entries skipped keeps long pieces at n log n.
std::size_t Tokenizer::piece_tokens(std::string_view piece) const {
  if (piece.empty()) return 0;
  if (rank_of(piece)) return 1;
  const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
  // Parts are linked by their start byte: the part at i runs up to end[i], next and prev name its
  // neighbours, and n stands for none.
  std::vector<std::uint32_t> next(n), prev(n), end(n);
  std::vector<bool> alive(n, true);
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;  // n: none
    prev[i] = i == 0 ? n : i - 1;
    end[i] = i + 1;
  }
  using Pair = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // rank, left start, right end
  std::priority_queue<Pair, std::vector<Pair>, std::greater<>> heap;
  const auto offer = [&](std::uint32_t left) {
    if (left >= n || next[left] >= n) return;
    const std::uint32_t stop = end[next[left]];
    if (const auto rank = rank_of(piece.substr(left, stop - left))) heap.emplace(*rank, left, stop);
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) offer(i);
  std::size_t parts = n;
  // With `ab` ranked 5 and `bc` ranked 3, `abc` merges `bc` first; the entry for `ab` is then
  // stale because its right part has grown, and 2 tokens remain.
  while (!heap.empty()) {
    const auto [rank, left, stop] = heap.top();
    heap.pop();
    // stale: the left part is gone, or either part has grown since
    if (!alive[left] || next[left] >= n || end[next[left]] != stop) continue;
    const std::uint32_t right = next[left];
    alive[right] = false;
    end[left] = stop;
    next[left] = next[right];
    if (next[right] < n) prev[next[right]] = left;
    --parts;
    // The merged part forms new pairs on both sides, so both are offered again; entries for the
    // old pairs stay in the heap until the check above skips them.
    offer(prev[left]);
    offer(left);
  }
  return parts;
}

std::size_t Tokenizer::count(std::string_view text) const {
  std::string clean;
  if (!support::is_valid_utf8(text)) {
    // `text` is pointed at `clean`, which is declared outside this block so that it lives until
    // the count is done.
    clean = support::utf8_sanitize(text);
    text = clean;
  }
  std::size_t tokens = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto match = pattern_.search(text, pos);
    const std::size_t start = match ? match->start() : text.size();
    std::size_t stop = match ? match->end() : text.size();
    // text the pattern passed over (it matches every character, so only on a match failure)
    if (start > pos) tokens += piece_tokens(text.substr(pos, start - pos));
    if (!match) break;
    // An empty match would leave pos unchanged and loop forever, so it is widened to at least one
    // whole character.
    if (stop == start) stop = start + std::max<std::size_t>(1, support::utf8_step(text, start).len);
    tokens += piece_tokens(text.substr(start, stop - start));
    pos = stop;
  }
  return tokens;
}

// The local static runs the loader once even with concurrent callers, and a failed load is kept as
// null rather than tried again. The switch is read at each call and does not destroy the loaded
// encoder.
const Tokenizer* get_tokenizer() {
  static const std::unique_ptr<const Tokenizer> loaded = []() -> std::unique_ptr<const Tokenizer> {
    if (detail::CL100K_RANKS_SIZE == 0) return nullptr;
    try {
      return std::make_unique<const Tokenizer>(detail::CL100K_PATTERN,
                                               std::string_view(detail::CL100K_RANKS, detail::CL100K_RANKS_SIZE));
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return tokenizer_enabled.load() ? loaded.get() : nullptr;
}

namespace detail {
void use_tokenizer(bool enabled) { tokenizer_enabled = enabled; }
}  // namespace detail

}  // namespace kelvora::semantic
