#pragma once
// Ruby member calls and mixins, bound only to a certain target: a mixin to the
// one module it names from the nearest nesting level outwards, a call on a
// constant to its one class (".new") or that class's method, and a call on a
// variable typed by its local `ClassName.new` to that class's method.
#include <vector>

#include "kelvora/resolution/member_calls.hpp"

namespace kelvora::resolution {

void resolve_ruby_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

namespace detail {
// The raw calls of ".rb" and ".rake" files (suffix as written), in record order.
std::vector<const Record*> ruby_raw_calls(const std::vector<FileRecord>& per_file);
// One or more capitalised ASCII names joined by "::".
bool matches_bare_constant(std::string_view label);
}  // namespace detail

}  // namespace kelvora::resolution
