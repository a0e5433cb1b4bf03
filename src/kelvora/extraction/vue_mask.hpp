#pragma once
// A Vue single-file component seen as its script alone: everything outside the
// script bodies is blanked, so a parser of the script language reads the
// component with every line where it is in the file. Shared by the Vue front
// end and the symbol-fact collector, which must agree on the masked text.
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::extraction {

struct VueMask {
  std::string text;                 // same line breaks and length in characters as the input
  std::optional<std::string> lang;  // the first declared script language, lower-cased
};

// Every character outside the script bodies (their tags included) becomes a
// space, except CR and LF. Never fails on text.
VueMask vue_mask_non_script(std::string_view text);

}  // namespace kelvora::extraction
