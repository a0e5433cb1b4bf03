#pragma once
// MinHash sketches of byte strings and a banded LSH index over them: the cheap
// blocking step that finds labels worth scoring as near-duplicates.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvora::graph {

inline constexpr std::uint64_t MP = 2305843009213693951ULL;  // 2^61 - 1
inline constexpr std::uint64_t MH = 4294967295ULL;           // 2^32 - 1

class MinHash {
 public:
  explicit MinHash(std::size_t num_perm = 128);

  // Folds one byte string into the sketch.
  void update(std::string_view bytes);

  std::size_t num_perm() const noexcept { return hashvalues_.size(); }
  const std::vector<std::uint64_t>& hashvalues() const noexcept { return hashvalues_; }
  bool operator==(const MinHash& other) const { return hashvalues_ == other.hashvalues_; }

 private:
  std::vector<std::uint64_t> hashvalues_;
  const std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>* coeffs_;
};

class MinHashLSH {
 public:
  explicit MinHashLSH(double threshold = 0.5, std::size_t num_perm = 128);

  std::size_t b() const noexcept { return b_; }
  std::size_t r() const noexcept { return r_; }

  // ValueError "Key '{key}' already exists in MinHashLSH" for a repeated key;
  // the index is unchanged then. The sketch must have num_perm slots.
  void insert(const std::string& key, const MinHash& sketch);
  // The keys that share at least one whole band with the sketch, each once, in
  // insertion order.
  std::vector<std::string> query(const MinHash& sketch) const;

 private:
  // A band's slots hashed; equal hashes are confirmed slot by slot.
  std::uint64_t band_hash(const std::vector<std::uint64_t>& values, std::size_t i) const;
  bool same_band(const std::vector<std::uint64_t>& values, std::size_t key, std::size_t i) const;
  void check_size(const MinHash& sketch) const;

  std::size_t num_perm_;
  std::size_t b_;
  std::size_t r_;
  std::vector<std::unordered_map<std::uint64_t, std::vector<std::size_t>>> tables_;
  std::vector<std::vector<std::uint64_t>> stored_;  // each key's slots
  std::vector<std::string> keys_;  // in insertion order
  std::unordered_set<std::string> key_set_;
};

namespace detail {

// The permutation coefficients for a slot count (all a, then all b), drawn once
// per process from MT19937 seeded with 1 and cached.
const std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>& mh_coeffs(std::size_t num_perm);

// Left Riemann sum of 128 steps.
template <class F>
double lsh_integrate(F f, double lo, double hi) {
  const double h = (hi - lo) / 128.0;
  double total = 0.0;
  for (int i = 0; i < 128; ++i) total += f(lo + i * h);
  return total * h;
}

// (bands, rows) of least weighted false-positive plus false-negative area; cached.
std::pair<std::size_t, std::size_t> optimal_lsh_params(double threshold, std::size_t num_perm);

}  // namespace detail

}  // namespace kelvora::graph
