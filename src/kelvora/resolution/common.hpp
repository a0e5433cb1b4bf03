#pragma once
// What several cross-file passes share: the tests of a definition's shape, the
// keys names are compared by, the text order that settles ties, the shape of a
// sourceless stub and a path resolution that never fails.
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::resolution {

using kelvora::Json;
using extraction::RecordList;
using extraction::RecordPtr;
using extraction::str_field;

// A code node that names a type: not a namespace, a trimmed label that is
// non-empty, holds no "." and does not end with ")".
bool is_type_like_definition(const Json& node);

// The label with white space trimmed and every character other than an ASCII
// letter or digit dropped; lower-cased when `fold`. "" for a label that is not text.
std::string node_label_key(const Json& node, bool fold = false);
// The same key of a bare text, always lower-cased (the member-call resolvers' name key).
std::string name_key(std::string_view label);

// (source_file, source_location, id), each compared as text, "" for a missing or
// non-text value: "L10" sorts before "L9".
bool text_order_less(const Json& a, const Json& b);

// A sourceless stub: empty source_file and source_location.
Json external_stub(const std::string& id, const std::string& label);

// A relative path joined to `root`, then resolved as far as it exists; never fails.
// "" stays "".
std::string lenient_resolve(const std::string& path, const std::string& root);

// Dropped in order, kept order: the records whose position is marked.
void erase_marked(RecordList& list, const std::vector<bool>& marked);

}  // namespace kelvora::resolution
