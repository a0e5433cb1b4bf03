// The position set against a plain map of copies, the form it replaces in the
// passes: same answers for every insert, lookup and removal, whatever the hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvora/resolution/position_set.hpp"

namespace kelvora::resolution {
namespace {

struct HashCase {
  const char* name;
  std::function<std::uint64_t(const std::string&)> hash;
};
void PrintTo(const HashCase& c, std::ostream* out) { *out << c.name; }

class PositionSetModel : public ::testing::TestWithParam<HashCase> {};

// Items are texts in a list; an operation names a key drawn from a small pool,
// so duplicates, removals of absent keys and re-insertions all occur.
TEST_P(PositionSetModel, AnswersAsAMapOfCopiesDoes) {
  const auto& hash = GetParam().hash;
  std::vector<std::string> items;
  PositionSet set;
  std::unordered_map<std::string, std::uint32_t> model;  // key -> position holding it
  std::mt19937 rng(7);
  auto same_as = [&](const std::string& key) { return [&items, key](std::uint32_t i) { return items[i] == key; }; };

  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 700);
    const unsigned op = rng() % 10;
    if (op < 6) {
      // Every insert appends an item, as a pass appends an edge.
      items.push_back(key);
      const auto position = static_cast<std::uint32_t>(items.size() - 1);
      const bool added = set.insert(hash(key), position, same_as(key));
      const bool model_added = model.emplace(key, position).second;
      ASSERT_EQ(added, model_added) << "step " << step << " key " << key;
    } else if (op < 8) {
      auto it = model.find(key);
      if (it == model.end()) continue;
      set.erase(hash(key), it->second);
      model.erase(it);
    } else {
      auto it = model.find(key);
      const std::uint32_t expected = it == model.end() ? PositionSet::NONE : it->second;
      ASSERT_EQ(set.find(hash(key), same_as(key)), expected) << "step " << step << " key " << key;
    }
    ASSERT_EQ(set.size(), model.size());
  }
  for (const auto& [key, position] : model) EXPECT_EQ(set.find(hash(key), same_as(key)), position) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Hashes, PositionSetModel,
    ::testing::Values(HashCase{"text", [](const std::string& k) { return hash_text(k); }},
                      // Every key on one tag: only the item comparison tells keys apart.
                      HashCase{"constant", [](const std::string&) { return std::uint64_t{42}; }},
                      // Few distinct tags: long probe runs through removed slots.
                      HashCase{"eight_values", [](const std::string& k) { return hash_text(k) % 8; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PositionSet, EmptySetFindsNothingAndIgnoresRemovals) {
  PositionSet set;
  set.erase(1, 0);
  EXPECT_EQ(set.find(1, [](std::uint32_t) { return true; }), PositionSet::NONE);
  EXPECT_EQ(set.size(), 0u);
}

TEST(PositionSet, RemovingAnotherPositionOfTheSameKeyKeepsTheHeldOne) {
  PositionSet set;
  const std::vector<std::string> items{"a", "a"};
  auto same = [&](std::uint32_t i) { return items[i] == "a"; };
  ASSERT_TRUE(set.insert(5, 0, same));
  ASSERT_FALSE(set.insert(5, 1, same));
  set.erase(5, 1);  // never held
  EXPECT_EQ(set.find(5, same), 0u);
}

}  // namespace
}  // namespace kelvora::resolution
