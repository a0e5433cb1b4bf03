#include "kelvora/support/record.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvora {
namespace {

// Each value kind read back through the record and its Json form, as it went in.
TEST(Record, EveryValueKindReadsBackAsItsJson) {
  const Json object = Json::parse(R"({"id": "a_b", "label": "", "line": 12, "big": 18446744073709551615,
    "weight": 1.0, "flag": false, "none": null, "tags": ["x", 2], "metadata": {"k": "v"},
    "long": "a text far longer than the room a short string keeps in place"})");
  const Record rec(object);
  EXPECT_EQ(rec.to_json(), object);
  EXPECT_EQ(rec.to_json().dump(), object.dump());
  EXPECT_EQ(rec.size(), object.size());

  EXPECT_TRUE(rec["id"].is_string());
  EXPECT_EQ(rec["id"], "a_b");
  EXPECT_EQ(rec.str("label"), "");
  EXPECT_TRUE(rec["line"].is_number_integer());
  EXPECT_TRUE(rec["big"].is_number_unsigned());
  EXPECT_TRUE(rec["weight"].is_number_float());
  EXPECT_EQ(rec["weight"].dump(), "1.0");
  EXPECT_TRUE(rec["none"].is_null());
  EXPECT_TRUE(rec["tags"].is_array());
  EXPECT_EQ(rec.str("metadata"), "");  // not a text
  EXPECT_EQ(rec["metadata"].json().at("k"), "v");
  EXPECT_EQ(rec.value("line", 0), 12);
  EXPECT_EQ(rec.value("absent", "fallback"), "fallback");
  EXPECT_EQ(rec.value("id", std::string("x")), "a_b");

  Record moved(object);
  EXPECT_EQ(std::move(moved).take_json(), object);
}

// Reading an absent field adds nothing; writing one adds it at the end; a
// field keeps its place and its name whatever is assigned to it.
TEST(Record, FieldsKeepTheirPlaceAndName) {
  Record rec;
  rec["source"] = "a";
  rec["target"] = std::string("b");
  rec["weight"] = 1.0;
  const Record& view = rec;
  EXPECT_TRUE(view["absent"].is_null());
  EXPECT_FALSE(rec.contains("absent"));
  EXPECT_EQ(rec.size(), 3u);

  Record other;
  other["name"] = "c";
  rec["target"] = other["name"];      // a value, not the other field's name
  rec["source"] = Json::array({1});   // text to another kind
  rec["weight"] = "heavy";            // and back
  EXPECT_EQ(rec.to_json().dump(), R"({"source":[1],"target":"c","weight":"heavy"})");

  EXPECT_EQ(rec.erase("source"), 1u);
  EXPECT_EQ(rec.erase("source"), 0u);
  rec.set("source", std::string_view("d"));
  EXPECT_EQ(rec.to_json().dump(), R"({"target":"c","weight":"heavy","source":"d"})");

  Record copy = rec;
  copy["target"] = "e";
  EXPECT_EQ(rec["target"], "c");
  copy = rec;
  EXPECT_EQ(copy, rec);
  copy.erase(copy.find("target"));
  EXPECT_NE(copy, rec);
  EXPECT_EQ(copy.to_json().dump(), R"({"weight":"heavy","source":"d"})");
}

// Names alike in length and last byte, the empty name and names longer than
// any length a field keeps are all told apart.
TEST(Record, LookupsTellApartNamesAlikeInLengthAndEnds) {
  const std::string long_a = std::string(150, 'x') + "a" + std::string(150, 'z');
  const std::string long_b = std::string(150, 'x') + "b" + std::string(150, 'z');
  const std::vector<std::string> names = {"", "a", "b", "xay", "xby", "source", "course", long_a, long_b, long_a + "z"};
  Record rec;
  for (std::size_t i = 0; i < names.size(); ++i) rec[names[i]] = static_cast<int>(i);
  ASSERT_EQ(rec.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rec.value(names[i], -1), static_cast<int>(i)) << i;
  EXPECT_FALSE(rec.contains("c"));
  EXPECT_FALSE(rec.contains("xcy"));
  EXPECT_FALSE(rec.contains(std::string(150, 'x') + "c" + std::string(150, 'z')));
}

// Wrong kinds throw Json's own errors, so callers that caught them still do.
TEST(Record, WrongKindsThrowJsonErrors) {
  const Record rec(Json{{"id", "a"}, {"line", 3}});
  EXPECT_THROW(rec["id"].get<int>(), Json::type_error);
  EXPECT_THROW(rec["line"].get<std::string>(), Json::type_error);
  EXPECT_THROW(rec["line"].text(), Json::type_error);
  EXPECT_THROW(rec["id"].json(), Json::type_error);
  EXPECT_THROW(rec.value("id", 0), Json::type_error);
  EXPECT_THROW(rec.at("absent"), Json::out_of_range);
  EXPECT_EQ(rec["line"].get<double>(), 3.0);
}

// Field names made on many threads at once get one id each.
TEST(Record, NamesInternedFromManyThreadsAgree) {
  std::vector<std::vector<RecordKeyId>> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&ids, t] {
      for (int k = 0; k < 2000; ++k) ids[t].push_back(intern_record_key("concurrent_" + std::to_string(k)));
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 1; t < ids.size(); ++t) EXPECT_EQ(ids[t], ids[0]);
  for (int k = 0; k < 2000; ++k) EXPECT_EQ(record_key_name(ids[0][k]), "concurrent_" + std::to_string(k));
}

}  // namespace
}  // namespace kelvora
