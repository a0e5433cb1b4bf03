#pragma once
// Member calls typed by their receiver: a type the source names, the caller's
// own class for "this", or a receiver-name-to-type table of the call's file.
// C++, Swift and TypeScript/JavaScript; each binds only to a type with exactly
// one definition in the run.
#include <vector>

#include "kelvora/resolution/member_calls.hpp"

namespace kelvora::resolution {

// C++ calls only ("lang" "cpp"): "this", an upper-case scope or the file's
// cpp_type_table; the type itself ("references") when it lacks the method;
// a type the run declares nowhere is parked on the caller.
void resolve_cpp_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

// Member calls of any language, when some record has a swift_type_table: an
// upper-case receiver, or the file's table completed through factory methods'
// plain return types; built-in type names refused; ".swift" calls parked.
void resolve_swift_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

// Member calls of any language, when some record has a ts_type_table; the type
// must live in the caller's file or in a file (or be a node) the caller's file
// imports. Never parks, never falls back to the type.
void resolve_typescript_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
