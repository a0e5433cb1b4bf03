/*
 * Checks the UTF-8 text helpers: decoding and encoding, case mapping, normalisation, character
 * classes, splitting, stripping and replacing. Most tests walk a table of byte strings with the
 * expected result of several related functions per row, so one row also pins how those functions
 * agree with each other. Two treatments of malformed bytes run through the expectations: decoding,
 * case mapping and normalisation turn them into U+FFFD, while prefixing, splitting and stripping
 * hand them back unchanged.
 */
#include "kelvora/support/text.hpp"

#include <gtest/gtest.h>

#include "kelvora/support/errors.hpp"

namespace kelvora::support {
namespace {

using Lines = std::vector<std::string>;

// ---- UTF-8 -------------------------------------------------------------------

TEST(Utf8, DecodeReplacesEachMaximalBadSubpart) {
  // One U+FFFD stands for the longest run that could still have begun a valid sequence. E2 82
  // before b is such a run and yields one, while in E0 80 80 the second byte already rules out the
  // lead, so all three bytes are replaced singly. Literals are split after some escapes because a
  // hex escape swallows any hex digit that follows, such as a or b.
  const struct {
    const char* name;
    std::string bytes;
    std::u32string cps;
  } cases[] = {
      {"ascii", "ab", U"ab"},
      {"two to four bytes", "\xc3\xa9\xe0\xa0\x80\xf0\x9f\x98\x80", U"\u00e9\u0800\U0001F600"},
      {"highest code point", "\xf4\x8f\xbf\xbf", U"\U0010FFFF"},
      {"lone continuation bytes", "\x80\xbf", U"\uFFFD\uFFFD"},
      {"invalid lead", "\xff" "a\xf5\x80", U"\uFFFDa\uFFFD\uFFFD"},
      {"overlong", "\xc0\x80\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated", "\xe2\x82" "b\xf0\x9f\x98", U"\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_decode(c.bytes), c.cps);
    // Sanitizing must equal decoding and encoding again, and the length counts replacements too:
    // the six bytes of the truncated row make three code points.
    EXPECT_EQ(utf8_sanitize(c.bytes), utf8_encode(c.cps));
    EXPECT_EQ(utf8_length(c.bytes), c.cps.size());
    // Validity is read off the expected code points, so this holds only while no row contains a
    // properly encoded U+FFFD, which is valid input.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.cps.find(U'\uFFFD') == std::u32string::npos);
  }
}

TEST(Utf8, EncodeRefusesWhatIsNotACharacter) {
  EXPECT_EQ(utf8_encode(U"a\U0001F600"), "a\xf0\x9f\x98\x80");
  // A surrogate and a value past U+10FFFF cannot be written as universal character names in a
  // literal, so they are given as integers; each becomes its own EF BF BD.
  EXPECT_EQ(utf8_encode(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, PrefixKeepsBytes) {
  // Four characters of 1, 2, 4 and 1 bytes. The limit counts characters, so 2 keeps three bytes
  // and 3 keeps seven, and no sequence is cut in half.
  const std::string s = "a\xc3\xa9\xf0\x9f\x98\x80z";
  EXPECT_EQ(utf8_prefix(s, 0), "");
  EXPECT_EQ(utf8_prefix(s, 2), "a\xc3\xa9");
  EXPECT_EQ(utf8_prefix(s, 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix(s, 99), s);
  // Each bad byte uses up one character of the limit but is copied as it is, not replaced.
  EXPECT_EQ(utf8_prefix("\xff\xfe" "ab", 2), "\xff\xfe");
}

// ---- case mapping and normalisation ----------------------------------------------

TEST(CaseMapping, FullMappings) {
  // Results may differ from the input in length: sharp s stays one letter in lower case but
  // becomes two when upper-cased or folded, and the fi ligature behaves the same way.
  const struct {
    const char* in;
    const char* lower;
    const char* upper;
    const char* folded;
  } cases[] = {
      {"MiXeD_09", "mixed_09", "MIXED_09", "mixed_09"},
      {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE", "strasse"},
      // İ: full mappings keep the dot as U+0307 (no Turkic rule in the root locale)
      {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0", "i\xcc\x87"},
      // final sigma when lower-casing, plain sigma when folding
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\x9f\xce\x94\xce\x9f\xce\xa3",
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x83"},
      {"\xef\xac\x81", "\xef\xac\x81", "FI", "fi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower(c.in), c.lower);
    EXPECT_EQ(to_upper(c.in), c.upper);
    EXPECT_EQ(casefold(c.in), c.folded);
  }
  // The final form of sigma is chosen per word: the first sigma of each word stays plain, and the
  // last one is final before a space as well as before a full stop.
  EXPECT_EQ(to_lower("\xce\xa3\xce\x91\xce\xa3 \xce\xa3\xce\x91\xce\xa3."),
            "\xcf\x83\xce\xb1\xcf\x82 \xcf\x83\xce\xb1\xcf\x82.");
  EXPECT_EQ(to_lower("A\xff"), "a\xef\xbf\xbd");
}

TEST(Normalization, Forms) {
  // The compatibility forms alone unfold ligatures, full-width letters and circled digits. The
  // Angstrom sign E2 84 AB changes even under nfc, to C3 85, so a single precomposed character is
  // not necessarily stable.
  const struct {
    const char* in;
    const char* c;
    const char* kc;
    const char* d;
    const char* kd;
  } cases[] = {
      {"plain", "plain", "plain", "plain", "plain"},
      {"\xef\xac\x81", "\xef\xac\x81", "fi", "\xef\xac\x81", "fi"},
      {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\x91", "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\x91", "AB1",
       "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\x91", "AB1"},
      {"e\xcc\x81", "\xc3\xa9", "\xc3\xa9", "e\xcc\x81", "e\xcc\x81"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "e\xcc\x81", "e\xcc\x81"},
      {"\xe2\x84\xab", "\xc3\x85", "\xc3\x85", "A\xcc\x8a", "A\xcc\x8a"},
      {"\xe2\x91\xa0", "\xe2\x91\xa0", "1", "\xe2\x91\xa0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(nfc(c.in), c.c);
    EXPECT_EQ(nfkc(c.in), c.kc);
    EXPECT_EQ(nfd(c.in), c.d);
    EXPECT_EQ(nfkd(c.in), c.kd);
  }
  EXPECT_EQ(nfc("e\xcc\x81\xff"), "\xc3\xa9\xef\xbf\xbd");
}

// ---- character classes -------------------------------------------------------------

TEST(CharacterClasses, WhiteSpace) {
  // The separators 0x1C to 0x1F count as white space here although Unicode's White_Space property
  // leaves them out.
  for (char32_t cp : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x85, 0xa0, 0x1680, 0x2000,
                      0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000})
    EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  // The zero width space 0x200B and the byte order mark 0xFEFF show no ink, yet must not act as
  // white space.
  for (char32_t cp : {0x00, 0x08, 0x41, 0x7f, 0x180e, 0x200b, 0xfeff, 0x1f600})
    EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<uint32_t>(cp);
}

// Word characters are wider than letters plus decimal digits: the underscore, superscript two and
// Roman numeral eight are in neither class but still count. Combining marks are printable without
// being word characters, and the plain space is printable while the no-break space is not.
TEST(CharacterClasses, Table) {
  const struct {
    char32_t cp;
    bool word, printable, mark, alpha, decimal;
  } cases[] = {
      {U'a', true, true, false, true, false},
      {U'7', true, true, false, false, true},
      {U'_', true, true, false, false, false},
      {U'-', false, true, false, false, false},
      {U' ', false, true, false, false, false},
      {0x7f, false, false, false, false, false},
      {0x1f, false, false, false, false, false},
      {U'\u00e9', true, true, false, true, false},
      {U'\u65e5', true, true, false, true, false},
      {U'\u0663', true, true, false, false, true},   // Arabic-Indic three: Nd
      {U'\u00b2', true, true, false, false, false},  // superscript two: No
      {U'\u2167', true, true, false, false, false},  // Roman numeral eight: Nl
      {U'\u0301', false, true, true, false, false},  // Mn
      {U'\u0903', false, true, true, false, false},  // Mc
      {U'\u20dd', false, true, true, false, false},  // Me
      {U'\u20ac', false, true, false, false, false},
      {U'\U0001F600', false, true, false, false, false},
      {U'\u00a0', false, false, false, false, false},
      {U'\u200b', false, false, false, false, false},
      {U'\ue000', false, false, false, false, false},
      {0xD800, false, false, false, false, false},
      {0xE0080, false, false, false, false, false},  // unassigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(is_word_char(c.cp), c.word);
    EXPECT_EQ(is_printable(c.cp), c.printable);
    EXPECT_EQ(is_combining_mark(c.cp), c.mark);
    EXPECT_EQ(is_alpha(c.cp), c.alpha);
    EXPECT_EQ(is_decimal_digit(c.cp), c.decimal);
  }
}

// ---- splitting and stripping ---------------------------------------------------------

TEST(SplitWhitespace, UnicodeRuns) {
  // A run of mixed white space separates once, as with the no-break space and plain space between
  // c and d, and runs at either end produce no empty pieces.
  const struct {
    std::string in;
    Lines out;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  a\tb\xe3\x80\x80" "c\xc2\xa0 d \x1c e ", {"a", "b", "c", "d", "e"}},
      {"x\xe2\x80\x8by", {"x\xe2\x80\x8by"}},  // zero width space is not white space
      {"a\xff b\xc2", {"a\xff", "b\xc2"}},     // bad bytes are kept, never split on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_whitespace(c.in), c.out);
  }
}

TEST(Strip, UnicodeWhiteSpaceAtEnds) {
  // Stripping on the right has to recognise whole characters: the last byte of C3 A9 is also the
  // last byte of the separator E2 80 A9, but only the latter may go.
  const struct {
    std::string in, both, left, right;
  } cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\xe3\x80\x80 a b \xe2\x80\xa9\n", "a b", "a b \xe2\x80\xa9\n", "\xe3\x80\x80 a b"},
      {" a\xc3\xa9  ", "a\xc3\xa9", "a\xc3\xa9  ", " a\xc3\xa9"},
      {"\xc2\xa0\xc3\xa9\xc2\xa0", "\xc3\xa9", "\xc3\xa9\xc2\xa0", "\xc2\xa0\xc3\xa9"},
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip(c.in), c.both);
    EXPECT_EQ(lstrip(c.in), c.left);
    EXPECT_EQ(rstrip(c.in), c.right);
  }
}

TEST(StripChars, AnyCharactersAtEnds) {
  // The second string is a set of characters, not a prefix or suffix: with ./ both the leading ./
  // and the lone trailing / are removed. An empty set removes nothing.
  const struct {
    std::string in, chars, out;
  } cases[] = {
      {"xxhixx", "x", "hi"},
      {"--a-b--", "-", "a-b"},
      {"./a/", "./", "a"},
      {"abc", "", "abc"},
      {"", "x", ""},
      {"xxx", "x", ""},
      {"\xc2\xab" "a\xc2\xbb", "\xc2\xab\xc2\xbb", "a"},
      {"\xc3\xa9" "a\xc3\xa9", "\xc3\xa9", "a"},
      {"\xc3\xa9" "a", "\xc3\xa8", "\xc3\xa9" "a"},  // shares bytes, not the character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " / " + c.chars);
    EXPECT_EQ(strip_chars(c.in, c.chars), c.out);
  }
}

TEST(Splitlines, EveryLineBoundary) {
  // CR LF is one boundary, so a CR CR LF b has two and an empty line between them. A terminator at
  // the end opens no further line, and empty input has no lines at all. 0x1F separates words but
  // not lines, and E2 80 AA shares two bytes with the line separators, so the third byte decides.
  const struct {
    std::string in;
    Lines plain, kept;
  } cases[] = {
      {"", {}, {}},
      {"\n", {""}, {"\n"}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\n\nb\n", {"a", "", "b"}, {"a\n", "\n", "b\n"}},
      {"a\r\nb\rc", {"a", "b", "c"}, {"a\r\n", "b\r", "c"}},
      {"a\r\r\nb", {"a", "", "b"}, {"a\r", "\r\n", "b"}},
      {"x\r", {"x"}, {"x\r"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f\x1fg", {"a", "b", "c", "d", "e", "f\x1fg"},
       {"a\v", "b\f", "c\x1c", "d\x1d", "e\x1e", "f\x1fg"}},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", {"a", "b", "c", "d"},
       {"a\xc2\x85", "b\xe2\x80\xa8", "c\xe2\x80\xa9", "d"}},
      {"a\xe2\x80\xaa" "b\t", {"a\xe2\x80\xaa" "b\t"}, {"a\xe2\x80\xaa" "b\t"}},
      {"\xe2\x80", {"\xe2\x80"}, {"\xe2\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitlines(c.in), c.plain);
    // With terminators kept, the pieces joined together give back the input byte for byte.
    EXPECT_EQ(splitlines(c.in, true), c.kept);
  }
}

// ---- small helpers ------------------------------------------------------------------

TEST(SmallHelpers, SplitJoinReplace) {
  // Unlike split_whitespace, an explicit separator keeps empty pieces, so n separators give n + 1
  // pieces and an empty text gives one.
  EXPECT_EQ(split("a,b,,c", ","), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (Lines{""}));
  EXPECT_EQ(split("a::b::", "::"), (Lines{"a", "b", ""}));
  EXPECT_THROW(split("abc", ""), ValueError);
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a", "", "b"}, "/"), "a//b");
  // Matches are taken left to right without overlap and the result is not scanned again; otherwise
  // aaaa would shrink to a single a.
  EXPECT_EQ(replace_all("aaaa", "aa", "a"), "aa");
  EXPECT_EQ(replace_all("abcabc", "bc", ""), "aa");
  EXPECT_EQ(replace_all("abc", "x", "y"), "abc");
  // An empty pattern matches before each character and at the end, counted in characters: two
  // characters get three dashes, and the two bytes of the accented letter stay together.
  EXPECT_EQ(replace_all("a\xc3\xa9", "", "-"), "-a-\xc3\xa9-");
  EXPECT_EQ(replace_all("", "", "-"), "-");
  // Bytes outside ASCII pass through untouched, so the accented capital keeps its case.
  EXPECT_EQ(ascii_lower("\xc3\x80" "BC"), "\xc3\x80" "bc");
  EXPECT_TRUE(starts_with("prefix.rest", "prefix"));
  // A text shorter than the prefix or suffix simply does not match.
  EXPECT_FALSE(starts_with("pre", "prefix"));
  EXPECT_TRUE(ends_with("file.py", ".py"));
  EXPECT_FALSE(ends_with("py", ".py"));
}

}  // namespace
}  // namespace kelvora::support
