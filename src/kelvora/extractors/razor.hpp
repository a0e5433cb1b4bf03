#pragma once
// Razor components and pages (".razor", ".cshtml"), read as text: the using,
// inject, inherits, model and page directives, the component tags the markup
// uses, and the methods declared in its code blocks. No C# is parsed; the
// "imports" edges carry the using metadata that the C# passes read.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_razor(const std::string& path);

namespace razor {

// Capitalised tag names that never count as components. Sorted by byte.
inline constexpr std::array<std::string_view, 26> HTML_TAGS = {
    "Article", "Aside",  "Body",  "Button", "DOCTYPE", "Div",     "Footer", "Form",  "Head",
    "Header",  "Html",   "Input", "Label",  "Link",    "Main",    "Meta",   "Nav",   "Option",
    "Script",  "Section", "Select", "Span", "Style",   "Table",   "Textarea", "Title"};

}  // namespace razor

}  // namespace kelvora::extractors
