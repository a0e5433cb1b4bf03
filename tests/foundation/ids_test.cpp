#include "kelvora/foundation/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvora/support/text.hpp"

namespace kf = kelvora::foundation;

namespace {

struct IdCase {
  std::string input;
  std::string expected;
};

const std::vector<IdCase> NORMALIZE_CASES = {
    {"İslemYap", "i_slemyap"},  // folding leaves a combining dot, which is no word character
    {"i_slemyap", "i_slemyap"},
    {"Straße", "strasse"},
    {"\uFB01le", "file"},
    {"\uFF21\uFF11", "a1"},
    {"Привет мир", "привет_мир"},
    {"日本語.ts", "日本語_ts"},
    {"½ cup", "1_2_cup"},
    {"e\u0301", "\u00e9"},
    {"../", ""},
    {"", ""},
    {"___", ""},
    {"__a__b__", "a_b"},
    {"Foo Bar-Baz", "foo_bar_baz"},
    {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
    {"ǅemal", "džemal"},
    {"\u212Aelvin", "kelvin"},  // Kelvin sign folds to an ASCII letter
    {"a\u00A0b", "a_b"},        // no-break space is a separator
    {"x\u2163y", "xivy"},       // Roman numeral four: NFKC spells it out
    {"a\u200Db", "a_b"},        // format characters are not word characters
};

}  // namespace

TEST(NormalizeId, KnownTexts) {
  for (const auto& c : NORMALIZE_CASES) {
    EXPECT_EQ(kf::normalize_id(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(NormalizeId, IdempotentAndCaselessStable) {
  for (const auto& c : NORMALIZE_CASES) {
    const std::string once = kf::normalize_id(c.input);
    EXPECT_EQ(kf::normalize_id(once), once) << "input: " << c.input;
    EXPECT_EQ(kf::normalize_id(kelvora::support::casefold(c.input)), once) << "input: " << c.input;
  }
}

TEST(NormalizeId, AsciiShortcutAgreesWithUnicodeRecipe) {
  std::vector<std::string> inputs = {
      "", "Hello World", "src/app.ts", "__init__", "a--b__c", "C:\\Users\\Me\\x.py", "MiXeD_CaSe123",
      "  lead and trail  ", "tab\there", "line\nfeed", "@decorator()", "a.b.c", "x_", "_x", "0_9"};
  std::string every_char;
  for (int c = 0; c < 128; ++c) {
    inputs.push_back(std::string(1, static_cast<char>(c)));
    inputs.push_back("a" + std::string(1, static_cast<char>(c)) + "Z");
    every_char += static_cast<char>(c);
  }
  inputs.push_back(every_char);
  for (const auto& in : inputs) {
    EXPECT_EQ(kf::detail::normalize_id_ascii(in), kf::detail::normalize_id_unicode(in)) << "input: " << in;
    EXPECT_EQ(kf::normalize_id(in), kf::detail::normalize_id_unicode(in)) << "input: " << in;
  }
}

// Long stretches are read 16 or 8 bytes at a time: a separator run, a leading or
// trailing "_" or a capital at every place of a stretch, across its edges, reads
// as it does byte by byte.
TEST(NormalizeId, WideStretchesAgreeWithUnicodeRecipe) {
  const std::string base = "abcdefghij0123456789klmnopqrstuvwxyzabcdefghij";
  const std::vector<std::string> inserts = {"_",   "__", "-",  "_-_", "A", "ZZ", " ", "._", "_.",
                                            "\x7f", "@",  "`",  "{",   "/", ":",  "[",
                                            "-_-_-_-_-_-_-_-_-_", "_a_b_c_d_e_f_g_h_i_", "__________________"};
  for (const auto& insert : inserts) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      for (const std::string& in : {base.substr(0, at) + insert + base.substr(at), insert + base.substr(0, at),
                                    base.substr(0, at) + insert}) {
        EXPECT_EQ(kf::detail::normalize_id_ascii(in), kf::detail::normalize_id_unicode(in)) << "input: " << in;
      }
    }
  }
}

// A letter beyond ASCII anywhere in a long text, the text read eight bytes at a
// time or byte by byte, takes the full recipe: "\xc3\x89" folds to "\xc3\xa9".
TEST(NormalizeId, NonAsciiAnywhereTakesTheFullRecipe) {
  const std::string plain = "Some_Long.Name-With.Parts";
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    const std::string in = plain.substr(0, at) + "\xc3\x89" + plain.substr(at);
    EXPECT_EQ(kf::normalize_id(in), kf::detail::normalize_id_unicode(in)) << "at " << at;
    EXPECT_NE(kf::normalize_id(in).find("\xc3\xa9"), std::string::npos) << "at " << at;
  }
}

TEST(NormalizeId, MalformedUtf8GivesValidId) {
  const std::string bad = "ab\xff\xfe" "cd\xc3";
  const std::string id = kf::normalize_id(bad);
  EXPECT_TRUE(kelvora::support::is_valid_utf8(id));
  EXPECT_EQ(id, "ab_cd");
}

TEST(NormalizeId, AbsolutePathIdJoinsRootAndRelativeIds) {
  const std::string root = "/home/Dev/My Project";
  const std::string rel = "src/App.ts";
  EXPECT_EQ(kf::normalize_id(root + "/" + rel), kf::normalize_id(root) + "_" + kf::normalize_id(rel));
}

TEST(MakeId, JoinsTrimmedParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"src/app.ts"}, "src_app_ts"},
      {{"Foo", "Bar.baz()"}, "foo_bar_baz"},
      {{"a", "", "b"}, "a_b"},
      {{"_.x._", "y"}, "x_y"},
      {{"_x_"}, "x"},
      {{}, ""},
      {{"", ""}, ""},
      {{"._.", "Straße"}, "strasse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::make_id(c.parts), c.expected) << "first part: " << (c.parts.empty() ? "" : c.parts[0]);
  }
  EXPECT_EQ(kf::make_id({"Foo", "Bar.baz()"}), "foo_bar_baz");
  EXPECT_EQ(kf::make_id({"utils.py", "", "Helper"}), kf::make_id(std::vector<std::string>{"utils.py", "Helper"}));
}
