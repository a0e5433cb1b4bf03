#pragma once
// Pascal calls of inherited methods across units: the caller's class bases,
// breadth first, up to the nearest one that holds a method of the name, which
// must hold exactly one. Never a corpus-wide match by name.
#include <array>
#include <string_view>
#include <vector>

#include "kelvora/resolution/member_calls.hpp"

namespace kelvora::resolution {

void resolve_pascal_inherited_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

namespace detail {
inline constexpr std::array<std::string_view, 5> PASCAL_SUFFIXES{".pas", ".pp", ".dpr", ".dpk", ".inc"};
// The raw calls of Pascal files (suffix as written), in record order.
std::vector<const Record*> pascal_raw_calls(const std::vector<FileRecord>& per_file);
}  // namespace detail

}  // namespace kelvora::resolution
