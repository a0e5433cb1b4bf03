/*
 * Turns byte strings into fixed-size arrays of minima whose agreement estimates set similarity,
 * and finds earlier arrays that agree with a new one on a run of slots. A sketch hashes each
 * string once and derives a candidate for every slot through the cached coefficients. The index
 * cuts a sketch into bands and files its position in one table per band, so a query only compares
 * entries from matching buckets. Sketches can be compared only when they share a slot count, since
 * that count selects the coefficients.
 */
#include "kelvora/graph/minhash.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::graph {

namespace detail {

namespace {

// A 64-bit word from two 32-bit draws, the first giving the high half.
std::uint64_t next_u64(std::mt19937& gen) {
  // Two statements fix which draw comes first; inside a single expression the order of the two
  // calls would be unspecified.
  const std::uint64_t hi = gen();
  const std::uint64_t lo = gen();
  return (hi << 32) | lo;
}

// Uniform in [lo, hi) by masked rejection: draw words, keep the bits that cover
// the span, retry above it. Independent of the standard library's distributions,
// whose draws differ between implementations.
std::uint64_t bounded(std::mt19937& gen, std::uint64_t lo, std::uint64_t hi) {
  // Needs hi > lo, or the subtraction wraps. For lo 1 and hi 6 the span is 4 and the mask fills to
  // 7; draws of 5 to 7 are retried, so results run from 1 to 5.
  const std::uint64_t span = hi - lo - 1;  // largest offset
  std::uint64_t mask = span;
  for (int shift = 1; shift < 64; shift <<= 1) mask |= mask >> shift;
  for (;;) {
    const std::uint64_t v = next_u64(gen) & mask;
    if (v <= span) return lo + v;
  }
}

}  // namespace

// The reference must outlive the call because each sketch keeps a pointer to it; std::map never
// moves its entries when others are added.
const std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>& mh_coeffs(std::size_t num_perm) {
  static std::map<std::size_t, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> cache;
  auto it = cache.find(num_perm);
  if (it != cache.end()) return it->second;
  std::mt19937 gen(1);
  std::vector<std::uint64_t> a(num_perm);
  std::vector<std::uint64_t> b(num_perm);
  // Multipliers start at 1, as a zero would give its slot the same value for every input. Filling
  // b before a would change every sketch.
  for (auto& v : a) v = bounded(gen, 1, MP);
  for (auto& v : b) v = bounded(gen, 0, MP);
  return cache.emplace(num_perm, std::make_pair(std::move(a), std::move(b))).first->second;
}

std::pair<std::size_t, std::size_t> optimal_lsh_params(double threshold, std::size_t num_perm) {
  static std::map<std::pair<double, std::size_t>, std::pair<std::size_t, std::size_t>> cache;
  const auto key = std::make_pair(threshold, num_perm);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  double best_error = std::numeric_limits<double>::infinity();
  std::pair<std::size_t, std::size_t> best{1, 1};
  for (std::size_t b = 1; b <= num_perm; ++b) {
    for (std::size_t r = 1; r <= num_perm / b; ++r) {
      const double bd = static_cast<double>(b);
      const double rd = static_cast<double>(r);
      // A pair of similarity s shares a given band with chance s^r, and at least one of b bands
      // with 1 - (1 - s^r)^b. For s 0.5, r 2 and b 2 that is 1 - 0.75^2 = 0.4375.
      const double fp = lsh_integrate([&](double s) { return 1.0 - std::pow(1.0 - std::pow(s, rd), bd); }, 0.0,
                                      threshold);
      const double fn = lsh_integrate([&](double s) { return std::pow(1.0 - std::pow(s, rd), bd); }, threshold, 1.0);
      const double error = 0.5 * fp + 0.5 * fn;
      // Strict comparison keeps the first pair on a tie, the one with fewer bands.
      if (error < best_error) {
        best_error = error;
        best = {b, r};
      }
    }
  }
  cache.emplace(key, best);
  return best;
}

}  // namespace detail

// Slots start at the largest 32-bit value, so any smaller candidate replaces it.
MinHash::MinHash(std::size_t num_perm) : hashvalues_(num_perm, MH), coeffs_(&detail::mh_coeffs(num_perm)) {}

// Each slot keeps a minimum, so neither the order of updates nor repeated strings change the
// sketch.
void MinHash::update(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fetched once: an implicit fetch per digest takes the provider lock every time.
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!sha1 || EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha1, nullptr) != 1 || size < 4) {
    throw RuntimeError("SHA-1 digest failed");
  }
  // Assembled by shifts, low byte first, so the value does not depend on the host's byte order.
  const std::uint64_t h = static_cast<std::uint64_t>(digest[0]) | static_cast<std::uint64_t>(digest[1]) << 8 |
                          static_cast<std::uint64_t>(digest[2]) << 16 | static_cast<std::uint64_t>(digest[3]) << 24;
  const auto& [a, b] = *coeffs_;
  for (std::size_t i = 0; i < hashvalues_.size(); ++i) {
    // The sum wraps at 2^64 first, by design; then x mod 2^61 - 1 by folding the top bits.
    const std::uint64_t x = a[i] * h + b[i];
    // 2^61 leaves remainder 1, so the top three bits are simply added: 2^61 + 5 folds to 5 + 1 =
    // 6. The sum exceeds MP by at most 7, so one subtraction is enough.
    std::uint64_t m = (x & MP) + (x >> 61);
    if (m >= MP) m -= MP;
    const std::uint64_t p = m & MH;
    if (p < hashvalues_[i]) hashvalues_[i] = p;
  }
}

MinHashLSH::MinHashLSH(double threshold, std::size_t num_perm) : num_perm_(num_perm) {
  std::tie(b_, r_) = detail::optimal_lsh_params(threshold, num_perm);
  // Bands times rows never exceeds the slot count but may fall short: 3 bands of 3 rows over 10
  // slots leave the last slot unused.
  tables_.resize(b_);
}

void MinHashLSH::check_size(const MinHash& sketch) const {
  // The band helpers index slots without bounds checks and rely on this test.
  if (sketch.num_perm() != num_perm_) {
    throw ValueError(fmt::format("MinHash has {} slots, the index expects {}", sketch.num_perm(), num_perm_));
  }
}

std::uint64_t MinHashLSH::band_hash(const std::vector<std::uint64_t>& values, std::size_t i) const {
  std::uint64_t h = 1469598103934665603ULL;
  // Band i covers slots i * r_ up to (i + 1) * r_, so with 5 rows band 2 reads slots 10 to 14.
  for (std::size_t k = i * r_; k < (i + 1) * r_; ++k) h = (h ^ values[k]) * 1099511628211ULL;
  return h;
}

bool MinHashLSH::same_band(const std::vector<std::uint64_t>& values, std::size_t key, std::size_t i) const {
  const auto& other = stored_[key];
  return std::equal(values.begin() + static_cast<std::ptrdiff_t>(i * r_),
                    values.begin() + static_cast<std::ptrdiff_t>((i + 1) * r_),
                    other.begin() + static_cast<std::ptrdiff_t>(i * r_));
}

void MinHashLSH::insert(const std::string& key, const MinHash& sketch) {
  check_size(sketch);
  // Checked before anything is stored.
  if (key_set_.count(key)) throw ValueError(fmt::format("Key {} already exists in MinHashLSH", support::quoted(key)));
  key_set_.insert(key);
  keys_.push_back(key);
  stored_.push_back(sketch.hashvalues());
  // Tables hold positions shared by keys_ and stored_, so both must be appended first; the third
  // key is filed as 2.
  for (std::size_t i = 0; i < b_; ++i) tables_[i][band_hash(sketch.hashvalues(), i)].push_back(keys_.size() - 1);
}

std::vector<std::string> MinHashLSH::query(const MinHash& sketch) const {
  check_size(sketch);
  const auto& values = sketch.hashvalues();
  std::vector<char> hit(keys_.size(), 0);
  for (std::size_t i = 0; i < b_; ++i) {
    const auto it = tables_[i].find(band_hash(values, i));
    if (it == tables_[i].end()) continue;
    for (std::size_t k : it->second) {
      // A key already hit through an earlier band skips the slot comparison.
      if (!hit[k] && same_band(values, k, i)) hit[k] = 1;
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (hit[k]) out.push_back(keys_[k]);
  }
  return out;
}

}  // namespace kelvora::graph
