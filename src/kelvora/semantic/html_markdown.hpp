#pragma once
// HTML to Markdown over gumbo: "#" headings, "-" bullets, links kept, images dropped.
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::semantic {

// Nothing when the page cannot be converted (the parser gives up, or the tree is
// nested too deeply to walk safely).
std::optional<std::string> html_to_markdown(std::string_view html);

}  // namespace kelvora::semantic
