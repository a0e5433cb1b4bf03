/*
 * Checks JSON writing and reading from single numbers up to whole documents. format_double is
 * tested alone first, then dump_json and write_json, which must produce identical text for the
 * same value and style, and last parse_json with its limits. Several tests send written text back
 * through a parser, so a change to the number format, the escaping or the member order can show up
 * in more than one place.
 */
#include "kelvora/support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "kelvora/support/errors.hpp"

namespace kelvora::support {
namespace {

// ---- doubles ---------------------------------------------------------------

TEST(FormatDouble, ShortestFormAndNotationSwitch) {
  // The rows fix where the notation changes: 1e15 is still written out as 1000000000000000.0 and
  // 1e16 becomes 1e+16, while 0.0001 stays and 1e-05 switches. Exponents carry a sign when
  // negative or positive and at least two digits.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {0.55, "0.55"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {-2.5e-05, "-2.5e-05"},
      {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {100.0, "100.0"},
      {12345.678, "12345.678"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
  }
}

TEST(FormatDouble, ReadsBackAsTheSameDouble) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // Random bit patterns, unlike random numbers from a range, reach all exponents, including very
    // small and very large values.
    uint64_t bits = rng();
    double v;
    static_assert(sizeof v == sizeof bits);
    std::memcpy(&v, &bits, sizeof v);
    // NaN does not compare equal to itself, and infinities are written as words, so both are
    // skipped.
    if (!std::isfinite(v)) continue;
    const std::string text = format_double(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // A point or an exponent has to be there, or the text would read back as an integer and the
    // value would change kind.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

// ---- layouts -----------------------------------------------------------------

Json sample() {
  // Keys are added as b, a, e, f, so sorted output would fail the comparison. The pairs in braces
  // become an object with z before a, and the empty array and object are there for the indented
  // layouts.
  Json v = Json::object();
  v["b"] = Json::array({1, 2.0, Json{{"z", nullptr}, {"a", true}}});
  v["a"] = "x";
  v["e"] = Json::array();
  v["f"] = Json::object();
  return v;
}

TEST(DumpJson, Layouts) {
  // A default style writes one line, with a space after commas and colons. That differs from
  // indent 0, which still breaks lines but puts no spaces in front of them.
  JsonStyle one_line;
  JsonStyle compact;
  compact.compact = true;
  JsonStyle indent2;
  indent2.indent = 2;
  JsonStyle indent0;
  indent0.indent = 0;
  const struct {
    const char* name;
    JsonStyle style;
    const char* text;
  } cases[] = {
      {"one line", one_line, R"({"b": [1, 2.0, {"z": null, "a": true}], "a": "x", "e": [], "f": {}})"},
      {"compact", compact, R"({"b":[1,2.0,{"z":null,"a":true}],"a":"x","e":[],"f":{}})"},
      {"indent 2", indent2,
       "{\n  \"b\": [\n    1,\n    2.0,\n    {\n      \"z\": null,\n      \"a\": true\n    }\n  ],\n"
       "  \"a\": \"x\",\n  \"e\": [],\n  \"f\": {}\n}"},
      {"indent 0", indent0,
       "{\n\"b\": [\n1,\n2.0,\n{\n\"z\": null,\n\"a\": true\n}\n],\n\"a\": \"x\",\n\"e\": [],\n\"f\": {}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(sample(), c.style), c.text);
    std::ostringstream os;
    // The stream writer has to match the same expected text as the string writer, byte for byte.
    write_json(os, sample(), c.style);
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(DumpJson, CountsLine) {
  Json counts = Json::object();
  counts["nodes"] = 12;
  counts["edges"] = 30;
  counts["communities"] = 4;
  EXPECT_EQ(dump_json(counts), R"({"nodes": 12, "edges": 30, "communities": 4})");
}

TEST(DumpJson, ScalarsAtTheTop) {
  JsonStyle indent2;
  indent2.indent = 2;
  // Empty containers stay on one line even when an indent is set.
  EXPECT_EQ(dump_json(Json::array(), indent2), "[]");
  EXPECT_EQ(dump_json(Json::object(), indent2), "{}");
  EXPECT_EQ(dump_json(Json(nullptr)), "null");
  EXPECT_EQ(dump_json(Json(false)), "false");
  // The two ends of the 64-bit ranges: the lowest signed value and the highest unsigned one must
  // both come out without passing through a double.
  EXPECT_EQ(dump_json(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dump_json(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dump_json(Json(3.0)), "3.0");
  EXPECT_EQ(dump_json(Json(-7)), "-7");
}

// ---- strings -----------------------------------------------------------------

TEST(DumpJson, StringEscapes) {
  // Text is written as UTF-8, and bytes that are not valid UTF-8 become U+FFFD in both modes. The
  // count matters: the cut-off sequence e2 82 gives one replacement, the overlong c0 af gives two,
  // and the encoded surrogate ed a0 80 gives three. With ensure_ascii on, characters above U+FFFF
  // become a surrogate pair, and DEL is escaped as well; with it off, DEL passes through.
  const struct {
    const char* name;
    // A std::string rather than a C string, since one case starts with a NUL byte and needs an
    // explicit length.
    std::string text;
    const char* ascii;  // ensure_ascii on
    const char* raw;    // ensure_ascii off
  } cases[] = {
      {"plain", "abc /", R"("abc /")", R"("abc /")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"DEL", "a\x7f", R"("a\u007f")", "\"a\x7f\""},
      {"Latin-1", "caf\xc3\xa9", R"("caf\u00e9")", "\"caf\xc3\xa9\""},
      {"BMP", "\xe2\x82\xac\xe2\x80\xa8", R"("\u20ac\u2028")", "\"\xe2\x82\xac\xe2\x80\xa8\""},
      {"astral", "\xf0\x9f\x98\x80!", R"("\ud83d\ude00!")", "\"\xf0\x9f\x98\x80!\""},
      {"lone bad byte", "a\xffz", R"("a\ufffdz")", "\"a\xef\xbf\xbdz\""},
      {"truncated sequence", "\xe2\x82", R"("\ufffd")", "\"\xef\xbf\xbd\""},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  JsonStyle raw;
  raw.ensure_ascii = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(Json(c.text)), c.ascii);
    EXPECT_EQ(dump_json(Json(c.text), raw), c.raw);
  }
}

TEST(DumpJson, KeysAreEscapedLikeValues) {
  Json v = Json::object();
  v["\xc3\xa9\n"] = 1;
  v["z\xff"] = 2;
  EXPECT_EQ(dump_json(v), R"({"\u00e9\n": 1, "z\ufffd": 2})");
}

TEST(DumpJson, OutputWithBadBytesReadsBack) {
  Json v = Json::object();
  v["path"] = "dir/\xff\xfe.py";
  for (bool ascii : {true, false}) {
    JsonStyle st;
    st.ensure_ascii = ascii;
    // The two bad bytes are replaced on writing, so the text parses but the original bytes are
    // lost: ff fe comes back as two U+FFFD characters.
    const Json back = parse_json(dump_json(v, st));
    EXPECT_EQ(back["path"], "dir/\xef\xbf\xbd\xef\xbf\xbd.py");
  }
}

// ---- size and depth ------------------------------------------------------------

TEST(WriteJson, StreamsLargeValuesLikeDump) {
  Json nodes = Json::array();
  // 20000 objects with escapes and long fractions push the text past 1 MiB, which the size check
  // below confirms before the two writers are compared.
  for (int k = 0; k < 20000; ++k)
    nodes.push_back(Json{{"id", "n" + std::to_string(k)}, {"label", "\xce\xbb" + std::to_string(k)}, {"w", k / 7.0}});
  for (bool ascii : {true, false}) {
    JsonStyle st;
    st.indent = 2;
    st.ensure_ascii = ascii;
    std::ostringstream os;
    write_json(os, nodes, st);
    EXPECT_GT(os.str().size(), 1u << 20);
    EXPECT_EQ(os.str(), dump_json(nodes, st));
  }
}

TEST(WriteJson, DeepNestingDoesNotUseTheStack) {
  const int depth = 200000;
  Json root = Json::array();
  Json* cur = &root;
  // The root is already the first level, so the loop adds depth - 1 more. Each array receives a
  // single child and is not touched again, so the pointer taken from back() stays valid.
  for (int k = 1; k < depth; ++k) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  // A writer that recursed per level would need 200000 nested calls here.
  const std::string text = dump_json(root);
  EXPECT_EQ(text, std::string(depth, '[') + std::string(depth, ']'));
  JsonStyle compact;
  compact.compact = true;
  std::ostringstream os;
  write_json(os, root, compact);
  EXPECT_EQ(os.str(), text);
}

// ---- parsing ---------------------------------------------------------------------

TEST(ParseJson, NumbersKeepTheirKind) {
  // The written form shows which kind the parser chose. "-0" has no point or exponent and becomes
  // the integer 0, losing its sign, whereas "-0.0" stays a double and keeps it; "1e2" is a double
  // too and prints as 100.0.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e2", "100.0"},
      {"1E-7", "1e-07"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[1, 2.5, {\"b\": 1.0, \"a\": 0}]", "[1, 2.5, {\"b\": 1.0, \"a\": 0}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dump_json(parse_json(c.in)), c.out);
  }
}

TEST(ParseJson, RoundTripKeepsKeyOrderAndText) {
  const std::string text =
      R"({"z": 1, "a": [true, null, "\u00e9\ud83d\ude00"], "m": {"y": 0.1, "x": 1e-05}})";
  EXPECT_EQ(dump_json(parse_json(text)), text);
}

TEST(ParseJson, BadTextThrowsValueError) {
  // The last two texts open 100000 levels and must end in a ValueError instead of exhausting the
  // stack. "NaN" is refused although format_double writes it.
  const std::string cases[] = {
      "",
      "[1,",
      "{\"a\" 1}",
      "nul",
      "1 2",
      "{} x",
      // The parser's own reading stops at a NUL: what follows must not be ignored.
      std::string("{\"a\": 1}\0garbage", 16),
      std::string("[1]\0", 4),
      std::string("[\"a\0b\"]", 7),
      "{\"a\": 1,}",
      "\"a\xff\"",
      "NaN",
      std::string(100000, '['),
      std::string(100000, '{'),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 20));
    EXPECT_THROW(parse_json(c), ValueError);
  }
}

TEST(ParseJson, DepthBound) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit itself is allowed and one level more is not.
  EXPECT_NO_THROW(parse_json(nested(JSON_MAX_DEPTH)));
  EXPECT_THROW(parse_json(nested(JSON_MAX_DEPTH + 1)), ValueError);
  // Brackets inside strings, escaped quotes included, are not nesting.
  const std::string in_string = "[\"\\\"" + std::string(5000, '[') + "\"]";
  // The string holds the unescaped quote and 5000 brackets, hence 5001 characters.
  EXPECT_EQ(parse_json(in_string)[0].get<std::string>().size(), 5001u);
  // Many shallow containers side by side are fine.
  std::string wide = "[";
  // 10001 brackets are opened in total but at most three are open at once, so a count of opening
  // brackets in place of current depth would wrongly refuse this text.
  for (int k = 0; k < 5000; ++k) wide += k ? ",[[]]" : "[[]]";
  wide += "]";
  EXPECT_EQ(parse_json(wide).size(), 5000u);
}

}  // namespace
}  // namespace kelvora::support
