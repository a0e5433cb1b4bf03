// MinHash sketches and the banded LSH index.
#include <gtest/gtest.h>

#include "kelvora/graph/minhash.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph {
namespace {

TEST(MinHash, CoefficientsAndSketchAnchors) {
  // Values of an independent MT19937 (seed 1) with the same draw scheme.
  const auto& [a, b] = detail::mh_coeffs(128);
  ASSERT_EQ(a.size(), 128u);
  EXPECT_EQ(a[0], 775169054918279404ULL);
  EXPECT_EQ(a[127], 1697670337010853720ULL);
  EXPECT_EQ(b[0], 2290593402415132572ULL);
  EXPECT_EQ(b[127], 1454448473341514576ULL);

  // An empty sketch holds the largest 32-bit value in each slot, so the minimum taken with a real
  // hash can replace it.
  MinHash fresh;
  for (std::uint64_t v : fresh.hashvalues()) EXPECT_EQ(v, 4294967295ULL);

  MinHash s;
  s.update("pay");
  s.update("aym");
  EXPECT_EQ(s.hashvalues()[0], 550895685u);
  EXPECT_EQ(s.hashvalues()[1], 385304368u);
  EXPECT_EQ(s.hashvalues()[127], 585212185u);

  MinHash twice;
  twice.update("aym");
  twice.update("pay");
  twice.update("pay");
  EXPECT_EQ(twice, s);  // order and repeats do not matter
}

TEST(MinHash, BandLayouts) {
  // 14 bands of 9 rows use 126 of the 128 values, and the default 25 by 5 uses 125; a layout need
  // not use them all.
  EXPECT_EQ(MinHashLSH(0.7, 128).b(), 14u);
  EXPECT_EQ(MinHashLSH(0.7, 128).r(), 9u);
  EXPECT_EQ(MinHashLSH().b(), 25u);
  EXPECT_EQ(MinHashLSH().r(), 5u);
}

TEST(MinHash, IndexInsertAndQuery) {
  MinHashLSH lsh(0.7, 128);
  MinHash probe;
  probe.update("abc");
  EXPECT_TRUE(lsh.query(probe).empty());

  MinHash x;
  MinHash y;
  MinHash z;
  // x and y get the same shingles, so their sketches are equal and meet in each band. z has none
  // of them.
  for (const char* g : {"pay", "aym", "yme", "men", "ent"}) {
    x.update(g);
    y.update(g);
  }
  z.update("zzz");
  lsh.insert("x", x);
  lsh.insert("z", z);
  EXPECT_EQ(lsh.query(y), std::vector<std::string>{"x"});
  EXPECT_EQ(lsh.query(z), std::vector<std::string>{"z"});

  try {
    // The key alone causes the refusal, although the sketch differs from the one stored under "x".
    lsh.insert("x", z);
    FAIL() << "a repeated key must fail";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Key 'x' already exists in MinHashLSH");
  }
  EXPECT_EQ(lsh.query(z), std::vector<std::string>{"z"});  // unchanged by the refused insert
  // A sketch of 64 values cannot be cut into the bands of an index built for 128.
  EXPECT_THROW(lsh.query(MinHash(64)), ValueError);
}

}  // namespace
}  // namespace kelvora::graph
