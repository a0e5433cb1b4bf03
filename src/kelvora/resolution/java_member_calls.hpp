#pragma once
// Java member calls: the receiver is typed by the walker's stamped receiver
// type, by an upper-case receiver naming the class, by `this`, or by a
// `this.field` receiver through the field tables of the class and its bases;
// the call binds to the type's own single method of that name.
#include <string>
#include <vector>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;

void resolve_java_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

namespace detail {
// Trimmed, with one leading "." and one trailing "()" removed; case kept.
std::string java_key(std::string_view label);
}  // namespace detail

}  // namespace kelvora::resolution
