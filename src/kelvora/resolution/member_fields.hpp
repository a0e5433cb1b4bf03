#pragma once
// Field and property types per class, as the Java and Objective-C member-call
// resolvers type a `this.field` or `self.property` receiver: the class's own
// table first, then its bases breadth first.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/resolution/member_calls.hpp"

namespace kelvora::resolution {

// Class node id -> field name -> type name.
using FieldTables = std::map<std::string, std::map<std::string, std::string>>;

// The type of `field` on `cls` or the nearest base holding it; "" when none does.
std::string field_type_up_the_chain(const FieldTables& tables, const BaseLists& bases, const std::string& cls,
                                    const std::string& field);

// The `member_field_tables` entries of `lang` bound to the one node their class
// label names (narrowed by file, then by file name, when several carry it). A
// field typed differently by two entries is dropped; a later entry may bind it again.
FieldTables bind_member_field_tables(const std::vector<FileRecord>& per_file, const RecordList& nodes,
                                     std::string_view lang);

}  // namespace kelvora::resolution
