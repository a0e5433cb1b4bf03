#include "kelvora/support/record.hpp"
#include "kelvora/support/text_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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

// Common names have fixed ids; names sharing a common one's length and ends, its
// prefixes and its extensions are other names, read and written as any other.
TEST(Record, CommonNamesStayApartFromTheirLookAlikes) {
  for (RecordKeyId id = 0; id < record_keys::COUNT; ++id) {
    EXPECT_EQ(intern_record_key(record_keys::NAMES[id]), id);
    EXPECT_EQ(record_key_name(id), record_keys::NAMES[id]);
  }
  struct Case {
    const char* common;
    std::vector<std::string> alike;
  };
  const std::vector<Case> cases = {
      {"source", {"soxrce", "sxurce", "course", "sourc", "sources", "s"}},
      {"source_file", {"source_fil", "source_file_", "source_fine", "source"}},
      {"_src", {"_sxc", "_srx", "_sr", "_", "__src"}},
      {"id", {"i", "ix", "di", "ids"}},
      {"confidence_score", {"confidence", "confidence_sxore", "confidence_scorf", "confidence_scores"}},
  };
  for (const Case& c : cases) {
    Record rec;
    for (std::size_t i = 0; i < c.alike.size(); ++i) rec[c.alike[i]] = static_cast<int>(i);
    EXPECT_FALSE(rec.contains(c.common)) << c.common;
    rec[c.common] = "common";
    for (std::size_t i = 0; i < c.alike.size(); ++i) EXPECT_EQ(rec.value(c.alike[i], -1), static_cast<int>(i)) << c.alike[i];
    EXPECT_EQ(rec.str(c.common), "common") << c.common;
    EXPECT_EQ(rec.erase(c.common), 1u);
    EXPECT_EQ(rec.size(), c.alike.size()) << c.common;
  }
}

// A name reads the same field however it is written: as a literal (settled where
// it is written), through a pointer, a string, a view, or a buffer longer than it.
TEST(Record, EveryFormOfANameFindsTheSameField) {
  Record rec;
  rec["label"] = "common";
  rec["labels"] = "other";
  rec[std::string("label_x")] = "runtime";
  char buffer[32] = {};
  std::memcpy(buffer, "label", 5);
  const char* pointer = "label";
  const std::string text = "label";
  EXPECT_EQ(rec.str("label"), "common");
  EXPECT_EQ(rec.str(pointer), "common");
  EXPECT_EQ(rec.str(text), "common");
  EXPECT_EQ(rec.str(std::string_view(text)), "common");
  EXPECT_EQ(rec.str(buffer), "common");
  EXPECT_EQ(rec.str("label_x"), "runtime");
  std::memcpy(buffer, "labels", 6);
  EXPECT_EQ(rec.str(buffer), "other");
  EXPECT_EQ(rec.at("labels"), "other");
  EXPECT_THROW(rec.at("label_y"), Json::out_of_range);
  rec.set(buffer, std::string("changed"));
  rec.set("label", std::string_view("also"));
  EXPECT_EQ(rec.to_json().dump(), R"({"label":"also","labels":"changed","label_x":"runtime"})");
}

// Common names asked for first on many threads, each in its own order and among
// new names, still get their fixed ids.
TEST(Record, CommonNameIdsDoNotDependOnTheFirstThread) {
  std::vector<std::vector<RecordKeyId>> ids(6, std::vector<RecordKeyId>(record_keys::COUNT, record_keys::NONE));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&ids, t] {
      for (std::size_t k = 0; k < record_keys::COUNT; ++k) {
        const std::size_t from = t % 2 == 0 ? k : record_keys::COUNT - 1 - k;
        const std::size_t i = (from + t * 5) % record_keys::COUNT;
        Record rec;
        rec["new_name_" + std::to_string(t) + "_" + std::to_string(k)] = 1;
        rec[record_keys::NAMES[i]] = 2;
        ids[t][i] = rec.fields().back().key_id();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<RecordKeyId> fixed(record_keys::COUNT);
  for (RecordKeyId id = 0; id < record_keys::COUNT; ++id) fixed[id] = id;
  for (const auto& seen : ids) EXPECT_EQ(seen, fixed);
}

// Texts are kept once: fields given the same text, from any thread and by any
// route, share one copy; giving a field a new text leaves the others sharing its
// old one as they were.
TEST(Record, TextsAreSharedAndChangedOnlyByAssigning) {
  const std::string long_text = "a text far longer than the room a short string keeps in place";
  std::vector<const std::string*> seen(6, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, &long_text, t] {
      for (int k = 0; k < 500; ++k) intern_record_text("pool_" + std::to_string(k * 7 + static_cast<int>(t)));
      Record rec;
      rec["label"] = std::string(long_text);
      seen[t] = &rec.str("label");
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], long_text);

  Record a;
  a["id"] = long_text;
  a.set("source", std::string_view(long_text));
  a["target"] = Json(long_text);
  a["name"] = a["id"];
  Record b(Json{{"id", long_text}, {"name", ""}});
  EXPECT_EQ(&a.str("id"), seen[0]);
  EXPECT_EQ(&a.str("source"), seen[0]);
  EXPECT_EQ(&a.str("target"), seen[0]);
  EXPECT_EQ(&a.str("name"), seen[0]);
  EXPECT_EQ(&b.str("id"), seen[0]);

  const Record before = a;
  a["id"] = "changed";
  a["source"] = 5;
  EXPECT_EQ(a.str("id"), "changed");
  EXPECT_EQ(a.str("target"), long_text);
  EXPECT_EQ(before.str("id"), long_text);
  EXPECT_EQ(b.str("id"), long_text);
  EXPECT_EQ(a["source"], 5);
  // Equal texts compare equal whichever way they came; unequal ones of one length differ.
  EXPECT_EQ(Record(Json{{"k", "x1"}}), Record(Json{{"k", std::string("x") + "1"}}));
  EXPECT_NE(Record(Json{{"k", "x1"}}), Record(Json{{"k", "x2"}}));
  EXPECT_EQ(*intern_record_text(std::string_view()), "");
  EXPECT_EQ(intern_record_text(std::string("nul\0byte", 8))->size(), 8u);
  EXPECT_NE(intern_record_text(std::string("nul\0byte", 8)), intern_record_text(std::string_view("nul")));
}

// Short texts alike in length, in their first and last bytes or in NUL bytes,
// asked for over and over by any overload, each give their own one copy.
TEST(Record, ShortTextsAlikeStayApart) {
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), std::string(2, '\0'), std::string("a\0", 2), "a", "aa", "ab", "aab", "abb", "aba",
      "abcd", "abce", "xbcd", "abcde", "abdde", "abcdf", "abcdefgh", "abcdxfgh", "abcdefgi", "abcdefghi", "L12", "L21", "L121"};
  std::vector<const std::string*> first;
  for (const std::string& text : texts) first.push_back(intern_record_text(std::string_view(text)));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // From the last to the first, so each text follows others in the slots it may share.
      const std::size_t k = round == 1 ? texts.size() - 1 - i : i;
      const std::string& text = texts[k];
      SCOPED_TRACE(k);
      EXPECT_EQ(intern_record_text(std::string_view(text)), first[k]);
      EXPECT_EQ(intern_record_text(std::string(text)), first[k]);
      EXPECT_EQ(intern_record_text(std::string_view(text), support::text_hash(text)), first[k]);
      EXPECT_EQ(*first[k], text);
    }
  }
  for (std::size_t i = 0; i < first.size(); ++i)
    for (std::size_t j = i + 1; j < first.size(); ++j) EXPECT_NE(first[i], first[j]) << i << " " << j;
}

// Texts short enough to live inside their string and ones with room of their
// own, kept from several threads at once across many blocks and table growths,
// keep their address and their bytes, and are found again.
TEST(Record, PooledTextsKeepPlaceAndBytesAsThePoolGrows) {
  const std::vector<std::size_t> lengths = {1, 14, 15, 16, 17, 40};  // about a short string's room
  constexpr int THREADS = 4, EACH = 1500;
  const auto text_of = [&lengths](int t, int k) {
    std::string text = "grow" + std::to_string(t) + "_" + std::to_string(k) + "_";
    text.resize(std::max(text.size(), lengths[static_cast<std::size_t>(k) % lengths.size()]), 'x');
    return text;
  };
  std::vector<std::vector<const std::string*>> kept(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&kept, &text_of, t] {
      for (int k = 0; k < EACH; ++k) kept[t].push_back(intern_record_text(std::string_view(text_of(t, k))));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    for (int k = 0; k < EACH; ++k) {
      const std::string text = text_of(t, k);
      ASSERT_EQ(*kept[t][k], text);
      ASSERT_EQ(intern_record_text(std::string(text)), kept[t][k]);
    }
  }
}

// Scalars are pooled like texts: records given the same number share it, yet
// changing one record's value, by assigning or through a mutable Json, leaves
// every other record's as it was; copies and moves keep lists and objects apart.
TEST(Record, SharedScalarsChangeOnlyInTheFieldChanged) {
  const Json object = Json::parse(R"({"weight": 1.0, "line": -3, "big": 18446744073709551615, "flag": true,
    "none": null, "zero": 0.0, "minus_zero": -0.0, "one": 1, "tags": [1, "x"], "metadata": {"k": "v"}})");
  const Record a(object);
  Record b(object);
  EXPECT_EQ(b.to_json().dump(), object.dump());
  // Same bits of another type, or another sign of zero, are values of their own.
  EXPECT_EQ(b["zero"].dump(), "0.0");
  EXPECT_EQ(b["minus_zero"].dump(), "-0.0");
  EXPECT_EQ(b["one"].dump(), "1");
  EXPECT_TRUE(b["one"].is_number_integer());
  EXPECT_EQ(&a["weight"].json(), &std::as_const(b)["weight"].json());  // one pooled copy

  b["weight"].json() = 2.5;
  b["line"].get_ref<Json::number_integer_t&>() = 7;
  *b["flag"].json_if() = false;
  b["tags"].json().push_back(3);
  b["metadata"].json()["k"] = "w";
  EXPECT_EQ(b.to_json().dump(),
            R"({"weight":2.5,"line":7,"big":18446744073709551615,"flag":false,"none":null,"zero":0.0,)"
            R"("minus_zero":-0.0,"one":1,"tags":[1,"x",3],"metadata":{"k":"w"}})");
  EXPECT_EQ(a.to_json(), object);
  EXPECT_EQ(Record(object).to_json(), object);

  Record copy = b;
  copy["tags"].json().clear();
  copy["weight"].json() = 9.0;
  EXPECT_EQ(b["tags"].dump(), R"([1,"x",3])");
  EXPECT_EQ(b["weight"], 2.5);
  Record moved = std::move(copy);
  EXPECT_EQ(moved["tags"].dump(), "[]");
  EXPECT_NE(moved, b);
  moved["tags"] = b["tags"];
  moved["weight"] = b["weight"];
  EXPECT_EQ(moved, b);
  // A field taken whole leaves a null behind.
  Record taker;
  taker.add_absent(std::move(*moved.get("metadata")));
  EXPECT_EQ(taker.to_json().dump(), R"({"metadata":{"k":"w"}})");
  EXPECT_TRUE(moved["metadata"].is_null());
}

// Dropping fields, one or several at once, keeps each other field's name, value
// and place, wherever the dropped ones stood.
TEST(Record, ErasingKeepsTheOtherFieldsAsTheyWere) {
  const Json object = Json::parse(R"({"id": "a", "label": "b", "line": 3, "custom_one": [1], "source": "s",
    "custom_two": {"k": "v"}, "target": "t"})");
  struct Case {
    std::vector<std::string> drop;
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {{"id"}, 1},
      {{"target"}, 1},
      {{"custom_one"}, 1},
      {{"absent"}, 0},
      {{"id", "target"}, 2},
      {{"custom_two", "label", "custom_one"}, 3},
      {{"line", "line", "absent"}, 1},
      {{"id", "label", "line", "custom_one", "source", "custom_two", "target"}, 7},
  };
  for (const Case& c : cases) {
    Json expected = object;
    for (const std::string& k : c.drop) expected.erase(k);
    Record one(object);
    std::size_t dropped = 0;
    for (const std::string& k : c.drop) dropped += one.erase(k);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(one.to_json().dump(), expected.dump());
    Record many(object);
    std::vector<RecordKey> keys(c.drop.begin(), c.drop.end());
    std::size_t n = 0;
    switch (keys.size()) {
      case 1: n = many.erase({keys[0]}); break;
      case 2: n = many.erase({keys[0], keys[1]}); break;
      case 3: n = many.erase({keys[0], keys[1], keys[2]}); break;
      default: n = many.erase({keys[0], keys[1], keys[2], keys[3], keys[4], keys[5], keys[6]}); break;
    }
    EXPECT_EQ(n, c.dropped);
    EXPECT_EQ(many.to_json().dump(), expected.dump());
    EXPECT_EQ(many, one);
    // Lookups still find each field kept by its own name.
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(many[it.key()].to_json(), it.value()) << it.key();
  }
  // A record of more fields than one pass marks.
  Record wide;
  Json wide_expected = Json::object();
  for (int k = 0; k < 70; ++k) {
    wide["f" + std::to_string(k)] = k;
    if (k != 3 && k != 69) wide_expected["f" + std::to_string(k)] = k;
  }
  EXPECT_EQ(wide.erase({"f69", "f3", "f70"}), 2u);
  EXPECT_EQ(wide.to_json().dump(), wide_expected.dump());

  Record literal(object);
  EXPECT_EQ(literal.erase({"source", "target", "custom_two"}), 3u);
  literal.add_absent("target", std::string_view("u"));
  literal.add_absent("weight", Json(1.5));
  EXPECT_EQ(literal.to_json().dump(), R"({"id":"a","label":"b","line":3,"custom_one":[1],"target":"u","weight":1.5})");
}


// A field keeps its name's id in its own word while the id fits; names interned
// past that (a process that has met tens of thousands of names) are kept beside
// the field. Both read, write, move, copy and compare alike.
TEST(Record, NamesPastTheWordsRoomBehaveAsAnyOther) {
  std::vector<std::string> late;
  for (int k = 0; intern_record_key("late_name_" + std::to_string(k)) < 0x10000 + 4; ++k) late.push_back("late_name_" + std::to_string(k));
  const std::string a = "late_name_" + std::to_string(late.size());
  const std::string b = "late_name_" + std::to_string(late.size() + 1);
  ASSERT_GE(intern_record_key(a), 0xffffu);
  const Json object = Json::parse(R"({"id": "x", ")" + a + R"(": "text", "line": 4, ")" + b +
                                  R"(": {"k": [1, 2]}, "custom": null})");
  Record rec(object);
  EXPECT_EQ(rec.to_json().dump(), object.dump());
  EXPECT_EQ(rec.str(a), "text");
  EXPECT_EQ(rec[b].json().at("k").size(), 2u);
  EXPECT_EQ(rec.find(b)->key(), b);
  EXPECT_TRUE(rec.contains(std::string_view(a)));
  EXPECT_FALSE(rec.contains("late_name_unknown"));

  Record copy = rec;
  EXPECT_EQ(copy, rec);
  copy[a] = rec["line"];  // a boxed field takes a narrow one's value
  copy["id"] = rec[b];    // and the other way round
  EXPECT_EQ(copy.to_json().dump(),
            R"({"id":{"k":[1,2]},")" + a + R"(":4,"line":4,")" + b + R"(":{"k":[1,2]},"custom":null})");
  EXPECT_NE(copy, rec);
  EXPECT_EQ(rec.to_json().dump(), object.dump());

  // Wider room takes the boxed names and own values along, and the old room
  // frees neither.
  Record grown = rec;
  grown.reserve(32);
  EXPECT_EQ(grown.to_json().dump(), object.dump());
  EXPECT_EQ(grown.find(b)->key(), b);
  EXPECT_EQ(grown, rec);

  // Erasing moves the later fields down, each with its own name.
  EXPECT_EQ(grown.erase(std::string_view(b)), 1u);
  EXPECT_EQ(grown.find("custom")->key(), "custom");
  EXPECT_EQ(grown.str(a), "text");
  EXPECT_EQ(rec.erase({RecordKey(std::string_view(a)), RecordKey("id")}), 2u);
  EXPECT_EQ(rec.to_json().dump(), R"({"line":4,")" + b + R"(":{"k":[1,2]},"custom":null})");
  EXPECT_EQ(rec.find(b)->key(), b);
  rec.set(a, std::string_view("again"));
  Record moved = std::move(rec);
  EXPECT_EQ(moved.str(a), "again");
  EXPECT_EQ(std::move(moved).take_json().dump(), R"({"line":4,")" + b + R"(":{"k":[1,2]},"custom":null,")" + a +
                                                     R"(":"again"})");
}

}  // namespace
}  // namespace kelvora
