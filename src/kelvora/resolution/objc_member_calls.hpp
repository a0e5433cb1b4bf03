#pragma once
// Objective-C messages: the receiver is typed by the file's local-variable
// table, by the property and instance-variable types of the caller's class and
// its bases, by `self` and `super` (both the caller's own class) or by a class
// name; a class without the selector's method takes a "references" edge.
// Protocols never count as definitions, and nothing is parked.
#include <map>
#include <string>
#include <vector>

#include "kelvora/resolution/member_fields.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;

void resolve_objc_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

namespace detail {
// Class id -> field -> type over every record's `objc_field_types`: the first
// type of a (class, field) stays; a different one later voids the pair for good.
FieldTables merge_objc_property_types(const std::vector<FileRecord>& per_file);
}  // namespace detail

}  // namespace kelvora::resolution
