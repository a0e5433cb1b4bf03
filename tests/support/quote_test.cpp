/*
 * Checks the quoted form of texts, written like Python string literals, and of lists of them. Both
 * tests compare whole results, so the choice of quotes and the escapes are checked together.
 */
#include "kelvora/support/quote.hpp"

#include <gtest/gtest.h>

namespace kelvora::support {
namespace {

TEST(Quoted, QuoteSelectionAndEscapes) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"empty", "", "''"},
      {"plain", "src/app.py", "'src/app.py'"},
      {"single quote only", "it's", "\"it's\""},
      {"both quotes", "a'b\"c", "'a\\'b\"c'"},
      {"double quote only", "a\"b", "'a\"b'"},
      {"backslash", "C:\\dir", "'C:\\\\dir'"},
      {"backslash in double quotes", "it's\\", "\"it's\\\\\""},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {"other controls and DEL", std::string("\x00\x1b\x1f\x7f", 4), "'\\x00\\x1b\\x1f\\x7f'"},
      {"space stands", " a b ", "' a b '"},
      // printable outside ASCII: letters, marks, numbers, symbols, punctuation
      {"letters", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "'caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac'"},
      {"combining mark", "e\xcc\x81", "'e\xcc\x81'"},
      {"astral symbol", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"symbol and punctuation", "\xe2\x82\xac\xc2\xab\xe2\x80\x94", "'\xe2\x82\xac\xc2\xab\xe2\x80\x94'"},
      // not printable
      {"no-break space", "a\xc2\xa0" "b", "'a\\xa0b'"},
      {"next line", "\xc2\x85", "'\\x85'"},
      {"soft hyphen (format)", "\xc2\xad", "'\\xad'"},
      {"zero width space (format)", "\xe2\x80\x8b", "'\\u200b'"},
      {"ideographic space", "\xe3\x80\x80", "'\\u3000'"},
      {"line separator", "\xe2\x80\xa8", "'\\u2028'"},
      {"private use", "\xee\x80\x80", "'\\ue000'"},
      {"byte order mark", "\xef\xbb\xbf", "'\\ufeff'"},
      {"unassigned astral", "\xf3\xa0\x82\x80", "'\\U000e0080'"},
      {"astral private use", "\xf3\xb0\x80\x80", "'\\U000f0000'"},
      // bytes that are not UTF-8
      {"bad bytes", "a\xff\xe2\x82" "b", "'a\\udcff\\udce2\\udc82b'"},
      {"encoded surrogate", "\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},
      {"bad byte next to a quote", "'\x80", "\"'\\udc80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::quoted(c.text), c.shown);  // qualified: ADL would find std::quoted
  }
}

TEST(ListForm, JoinsQuotedItems) {
  // An empty list has no items to quote, and in the last row each item chooses its quotes by its
  // own text.
  EXPECT_EQ(list_form({}), "[]");
  EXPECT_EQ(list_form({".py"}), "['.py']");
  EXPECT_EQ(list_form({".py", "it's", "a\tb"}), "['.py', \"it's\", 'a\\tb']");
}

}  // namespace
}  // namespace kelvora::support
