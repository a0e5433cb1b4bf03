#pragma once
// A C# call through an injected dependency ends on the interface's method. When
// the interface has exactly one implementer, each of its methods is joined to
// the implementer's one method of the same name, once per method pair.
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;

inline constexpr std::string_view DISPATCH_RELATION = "dispatches_to";

void resolve_csharp_interface_dispatch_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

namespace detail {
// A node whose source_file is non-empty and ends ".cs" as written; false for none.
bool is_csharp(const Record* node);
// The label trimmed, one leading "." dropped, cut before the first "("; case kept.
std::string method_label(const Record& node);
}  // namespace detail

}  // namespace kelvora::resolution
