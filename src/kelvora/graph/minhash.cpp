#include "kelvora/graph/minhash.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::graph {

namespace detail {

namespace {

// A 64-bit word from two 32-bit draws, the first giving the high half.
std::uint64_t next_u64(std::mt19937& gen) {
  const std::uint64_t hi = gen();
  const std::uint64_t lo = gen();
  return (hi << 32) | lo;
}

// Uniform in [lo, hi) by masked rejection: draw words, keep the bits that cover
// the span, retry above it. Independent of the standard library's distributions,
// whose draws differ between implementations.
std::uint64_t bounded(std::mt19937& gen, std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t span = hi - lo - 1;  // largest offset
  std::uint64_t mask = span;
  for (int shift = 1; shift < 64; shift <<= 1) mask |= mask >> shift;
  for (;;) {
    const std::uint64_t v = next_u64(gen) & mask;
    if (v <= span) return lo + v;
  }
}

}  // namespace

const std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>& mh_coeffs(std::size_t num_perm) {
  static std::map<std::size_t, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> cache;
  auto it = cache.find(num_perm);
  if (it != cache.end()) return it->second;
  std::mt19937 gen(1);
  std::vector<std::uint64_t> a(num_perm);
  std::vector<std::uint64_t> b(num_perm);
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
      const double fp = lsh_integrate([&](double s) { return 1.0 - std::pow(1.0 - std::pow(s, rd), bd); }, 0.0,
                                      threshold);
      const double fn = lsh_integrate([&](double s) { return std::pow(1.0 - std::pow(s, rd), bd); }, threshold, 1.0);
      const double error = 0.5 * fp + 0.5 * fn;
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

MinHash::MinHash(std::size_t num_perm) : hashvalues_(num_perm, MH), coeffs_(&detail::mh_coeffs(num_perm)) {}

void MinHash::update(std::string_view bytes) {
  const std::string hex = support::sha1_hex(bytes);
  std::uint64_t h = 0;
  for (int i = 3; i >= 0; --i) {
    h = (h << 8) | static_cast<std::uint64_t>(std::stoul(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
  }
  const auto& [a, b] = *coeffs_;
  for (std::size_t i = 0; i < hashvalues_.size(); ++i) {
    const std::uint64_t p = ((a[i] * h + b[i]) % MP) & MH;  // wraps at 2^64 first, by design
    if (p < hashvalues_[i]) hashvalues_[i] = p;
  }
}

MinHashLSH::MinHashLSH(double threshold, std::size_t num_perm) : num_perm_(num_perm) {
  std::tie(b_, r_) = detail::optimal_lsh_params(threshold, num_perm);
  tables_.resize(b_);
}

void MinHashLSH::check_size(const MinHash& sketch) const {
  if (sketch.num_perm() != num_perm_) {
    throw ValueError(fmt::format("MinHash has {} slots, the index expects {}", sketch.num_perm(), num_perm_));
  }
}

std::vector<std::uint64_t> MinHashLSH::band(const MinHash& sketch, std::size_t i) const {
  const auto& v = sketch.hashvalues();
  return {v.begin() + static_cast<std::ptrdiff_t>(i * r_), v.begin() + static_cast<std::ptrdiff_t>((i + 1) * r_)};
}

void MinHashLSH::insert(const std::string& key, const MinHash& sketch) {
  check_size(sketch);
  if (key_set_.count(key)) throw ValueError(fmt::format("Key {} already exists in MinHashLSH", support::quoted(key)));
  key_set_.insert(key);
  keys_.push_back(key);
  for (std::size_t i = 0; i < b_; ++i) tables_[i][band(sketch, i)].push_back(keys_.size() - 1);
}

std::vector<std::string> MinHashLSH::query(const MinHash& sketch) const {
  check_size(sketch);
  std::vector<char> hit(keys_.size(), 0);
  for (std::size_t i = 0; i < b_; ++i) {
    const auto it = tables_[i].find(band(sketch, i));
    if (it == tables_[i].end()) continue;
    for (std::size_t k : it->second) hit[k] = 1;
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    if (hit[k]) out.push_back(keys_[k]);
  }
  return out;
}

}  // namespace kelvora::graph
