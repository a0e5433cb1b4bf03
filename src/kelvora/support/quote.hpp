#pragma once
// The quoted form and list form that messages use to show a user's text.
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::support {

// 'text' (or "text" when it holds ' and no "), with \\, \', \t, \n, \r and
// \xNN / \uNNNN / \UNNNNNNNN escapes for characters that are not printable.
// Invalid UTF-8 bytes are shown as surrogate escapes \udcNN.
std::string quoted(std::string_view text);

// "[" + quoted items joined by ", " + "]".
std::string list_form(const std::vector<std::string>& items);

// A value as a message shows it: texts in quoted form, numbers in shortest form
// (nan, inf), True/False/None, lists and objects with their items so written.
// Iterative, so deep nesting cannot exhaust the stack.
std::string literal_form(const Json& value);
// A text as it stands, anything else in literal form.
std::string text_form(const Json& value);

// A value shown as plain text: a text as it stands, null as "", booleans as
// True/False, numbers in shortest form, lists and maps as compact JSON.
std::string plain_text(const Json& value);

}  // namespace kelvora::support
