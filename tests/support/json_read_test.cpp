/*
 * Holds the fast JSON readers to the behaviour of parse_json, which acts as the reference. Each
 * text goes through both readers, and the results are compared by value, kind and, for
 * parse_json_fast, error message. json_shapes_fast may decline a text, but what it does answer
 * must match the parsed value. A last test covers the order of object members, on which the
 * comparisons by dumped text rely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::support {
namespace {

// The fast reader must be indistinguishable from parse_json: same value, same
// number kinds, same key order, same error.
TEST(ParseJsonFast, AgreesWithParseJson) {
  // 100 members share 60 names, since k % 60 repeats k0 to k39 for k from 60 to 99. This makes a
  // large object with duplicates: k0 is written first with 0 and later with 60. The final comma is
  // overwritten by the closing brace.
  std::string many_keys = "{";
  for (int k = 0; k < 100; ++k) many_keys += "\"k" + std::to_string(k % 60) + "\": " + std::to_string(k) + ",";
  many_keys.back() = '}';
  const std::string cases[] = {
      R"({"z": 1, "a": [true, null, "\u00e9\ud83d\ude00"], "m": {"y": 0.1, "x": 1e-05}})",
      "[0, -0, -0.0, 1, -1, 9223372036854775807, 9223372036854775808, 18446744073709551615]",
      R"(["2020-01-05", {"k-0": "-0"}, -0.5, "esc\"-0", -0])",
      R"(["2020-01-05", {"k-0": "-0"}, "a\\", -0e1, "\\\"-0"])",
      "[\"a\",\n\t-0]",
      "[1,-0 ]",
      "-0",
      R"({"note": "x: -0", "n": 0})",
      "[18446744073709551616, -9223372036854775809, 1e400, 1.5e-320, 123456789012345678901234567890]",
      R"({"a": 1, "b": 2, "a": 3})",
      many_keys,
      R"(["\u0000", "\ud800", "\udc00x", "tab\tin", "a\\b"])",
      "  {}  \n",
      "\"plain\"",
      std::string("{} \0 garbage", 12),
      "{} x",
      "[1,",
      "\"a\xff\"",
      "",
      std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']'),
      std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']'),
      std::string(JSON_MAX_DEPTH + 1, '{'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::optional<Json> slow, fast;
    // "none" stands for success, so comparing the two strings also catches one reader failing
    // where the other does not.
    std::string slow_error = "none", fast_error = "none";
    try {
      slow = parse_json(text);
    } catch (const ValueError& e) {
      slow_error = e.what();
    }
    try {
      fast = parse_json_fast(text);
    } catch (const ValueError& e) {
      fast_error = e.what();
    }
    EXPECT_EQ(fast_error, slow_error);
    // This must end the test on a mismatch, because the code below dereferences fast after looking
    // at slow alone.
    ASSERT_EQ(fast.has_value(), slow.has_value());
    if (!slow) continue;
    EXPECT_EQ(dump_json(*fast), dump_json(*slow));
    // Equal text does not prove equal kinds: a signed and an unsigned 1 both print as 1. So the
    // types are compared too, for the elements of a top-level array or for the single value
    // itself.
    const std::vector<Json> a = fast->is_array() ? fast->get<std::vector<Json>>() : std::vector<Json>{*fast};
    const std::vector<Json> b = slow->is_array() ? slow->get<std::vector<Json>>() : std::vector<Json>{*slow};
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].type(), b[i].type()) << i;
  }
}

// Objects keep insertion order through growth and removal, and their values survive both.
// Shapes without values: where the fast reader answers, the full reader accepts
// the text and gives the same kinds and lengths (a repeated member: the last).
TEST(JsonShapesFast, AgreeWithTheParsedValue) {
  const std::vector<std::string_view> keys = {"nodes", "hyperedges"};
  std::vector<std::string> cases = {
      R"({"a": 1, "a": 2})",
      R"({"nodes": [{"id": "a"}, {"id": "b"}], "links": [], "hyperedges": []})",
      R"({"nodes": {"a": 1}, "hyperedges": "h\u00e9\ud83d\ude00"})",
      R"({"nodes": 3, "nodes": [1, 2, 3, 4], "hyperedges": null})",
      R"({"nodes": true, "hyperedges": 1.5})",
      R"({"other": []})",
      "[1, 2]",
      "\"text\"",
      R"({"nodes": [[], {}, [{"a": [1, -0.5e+3, false]}]], "hyperedges": "\t\"\\"})",
      "\"\xc3\xa9\"",
      R"(["\ud800"])",
      R"(["\udc00\ud800"])",
      "[01]",
      "[1.]",
      "[-]",
      "[tru]",
      "{\"a\" 1}",
      "[1,]",
      "{\"a\": 1,}",
      "[\"tab\tin\"]",
      "[\"\\x\"]",
      "[1,",
      "{} x",
      "",
      std::string(600, '[') + std::string(600, ']'),
      std::string(1001, '[') + std::string(1001, ']'),
      R"({"\u006eodes": ["a\u0000b", "\u00e9"], "hyperedges": {"k": 1, "j": 2}})",
      "{\"nodes\": \"\xC3\xA9t\xF0\x9F\x98\x80\", \"hyperedges\": [\"\xE2\x82\xAC\"]}",
      "[\"\xC0\xAF\"]",
      "[\"\xED\xA0\x80\"]",
      "[123456789012345678901234567890, 1e400, -0, -0.0, 1E+2, 18446744073709551615, -9223372036854775808]",
  };
  // Long texts with an escape, a control, a non-ASCII byte or the closing quote at every place of a word.
  for (const char* special : {"\\n", "\\u00e9", "\t", "\xc3\xa9", "\x7f", "\"", "\\"}) {
    // The special piece lands at offsets 0 to 16, which covers every position in two 8-byte words
    // and the start of a third. At least one b always follows, so the lone backslash forms the
    // valid escape \b, while the bare quote ends the string early and makes the text malformed.
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
      cases.push_back(R"({"nodes": [")" + text + R"("], "hyperedges": ")" + text + R"("})");
    }
  }
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto shapes = json_shapes_fast(text, keys);
    std::optional<Json> value;
    try {
      value = parse_json(text);
    } catch (const ValueError&) {
    }
    // Agreement is required in one direction: a text that parse_json rejects must give no shapes,
    // while an empty answer for a good text is accepted and ends the case.
    if (!value) {
      EXPECT_FALSE(shapes);
    }
    if (!shapes) continue;
    ASSERT_TRUE(value);
    const auto shape_of = [](const Json* v) {
      JsonShape s;
      if (!v) return s;
      s.present = true;
      s.type = v->type_name();
      if (v->is_string()) s.length = utf8_length(v->get_ref<const std::string&>());
      if (v->is_structured()) s.length = v->size();
      return s;
    };
    // Entry 0 describes the whole value, and one entry per key follows in the order of keys.
    std::vector<JsonShape> want = {shape_of(&*value)};
    for (std::string_view k : keys) {
      // find is used on objects alone; for other values the key counts as absent, so "[1, 2]"
      // expects two shapes that are not present.
      const auto it = value->is_object() ? value->find(std::string(k)) : value->end();
      want.push_back(shape_of(value->is_object() && it != value->end() ? &*it : nullptr));
    }
    ASSERT_EQ(shapes->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*shapes)[i].present, want[i].present) << i;
      EXPECT_EQ((*shapes)[i].type, want[i].type) << i;
      // The top level's members are counted as written, a repeated one each time.
      if (i > 0) {
        // Entry 0 is left out because the counts can differ: {"a": 1, "a": 2} has two members as
        // written but one once parsed.
        EXPECT_EQ((*shapes)[i].length, want[i].length) << i;
      }
    }
  }
}

TEST(JsonObject, OrderSurvivesGrowthAndErase) {
  Json o = Json::object();
  for (int k = 0; k < 50; ++k) o["key" + std::to_string(k)] = Json::array({k, std::string(40, 'x')});
  o.erase("key0");
  o.erase("key25");
  EXPECT_EQ(o.erase("absent"), 0u);
  ASSERT_EQ(o.size(), 48u);
  // key0 is gone, so the walk starts at 1, and the step below jumps over the erased key25. The
  // value's first element holds the same number, which shows that keys and values stayed paired.
  int expected = 1;
  for (auto it = o.begin(); it != o.end(); ++it, ++expected) {
    if (expected == 25) ++expected;
    EXPECT_EQ(it.key(), "key" + std::to_string(expected));
    EXPECT_EQ(it.value()[0], expected);
  }
  // Assigning to an existing key replaces the value in place and must not move the member to the
  // end.
  o["key1"] = "replaced";
  EXPECT_EQ(o.begin().key(), "key1");
  EXPECT_EQ(o.begin().value(), "replaced");
}

}  // namespace
}  // namespace kelvora::support
