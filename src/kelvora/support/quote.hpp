#pragma once
// The quoted form and list form that messages use to show a user's text.
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::support {

// 'text' (or "text" when it holds ' and no "), with \\, \', \t, \n, \r and
// \xNN / \uNNNN / \UNNNNNNNN escapes for characters that are not printable.
// Invalid UTF-8 bytes are shown as surrogate escapes \udcNN.
std::string quoted(std::string_view text);

// "[" + quoted items joined by ", " + "]".
std::string list_form(const std::vector<std::string>& items);

}  // namespace kelvora::support
