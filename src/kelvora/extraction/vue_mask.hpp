#pragma once
// Script blocks inside markup (Vue, Svelte, Astro), and the Vue mask: the
// script of a single-file component in place, everything outside the bodies
// of its <script> blocks blanked, so the grammar sees the script where it
// stands and every line keeps its number. The mask serves the Vue front end
// and the symbol-resolution facts of Vue inputs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::extraction::detail {

// Byte offsets of one block: "<script" at `tag_start`, its body
// [body_start, body_end), and the end of its closing tag.
struct ScriptBlock {
  size_t tag_start = 0;
  size_t body_start = 0;
  size_t body_end = 0;
  size_t end = 0;
};

// The blocks, left to right, without overlap: "<script" as a whole word in any
// case, attributes up to the first ">" (outside single- or double-quoted
// values when `quoted_attributes`; a tag whose quote never closes is no tag),
// then the shortest body up to "</script", optional white space and ">".
// Linear in the text whatever it holds.
std::vector<ScriptBlock> find_script_blocks(std::string_view text, bool quoted_attributes);

struct VueMask {
  std::string text;                 // same characters and line breaks as the input
  std::optional<std::string> lang;  // the first declared lang="...", lower-cased
};

// Every character outside the script bodies (the script tags included) is a
// space, except CR and LF. The language comes from the first block whose
// opening tag holds lang, "=", an optional quote and ASCII letters (any case).
// `text` must be valid UTF-8 (a character is one code point); never fails.
VueMask vue_mask_non_script(std::string_view text);

}  // namespace kelvora::extraction::detail
