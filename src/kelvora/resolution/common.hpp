#pragma once
// What several cross-file passes share: the tests of a definition's shape, the
// keys names are compared by, the text order that settles ties, the shape of a
// sourceless stub and a path resolution that never fails.
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::resolution {

using kelvora::Json;
using extraction::RecordList;
using extraction::RecordPtr;
using extraction::str_field;

// A code node that names a type: not a namespace, a trimmed label that is
// non-empty, holds no "." and does not end with ")".
bool is_type_like_definition(const Record& node);

// What a node's file type and trimmed label make it, told in one look: a type
// (is_type_like_definition), a top-level function (a code node whose label is
// non-empty, holds no "." and ends with ")"), or neither.
enum class DefinitionShape { none, type, function };
DefinitionShape definition_shape(const Record& node);

// The text without white space at its ends, as a view into it.
std::string_view strip_view(std::string_view text);

// The label with white space trimmed and every character other than an ASCII
// letter or digit dropped; lower-cased when `fold`. "" for a label that is not text.
std::string node_label_key(const Record& node, bool fold = false);
// The same written into `out`, whose room serves again for the next node.
void label_key_into(const Record& node, bool fold, std::string& out);
// The same key of a bare text, always lower-cased (the member-call resolvers' name key).
std::string name_key(std::string_view label);

// (source_file, source_location, id), each compared as text, "" for a missing or
// non-text value: "L10" sorts before "L9".
bool text_order_less(const Record& a, const Record& b);

// A sourceless stub: empty source_file and source_location.
Record external_stub(const std::string& id, const std::string& label);

// A relative path joined to `root`, then resolved as far as it exists; never fails.
// "" stays "".
std::string lenient_resolve(const std::string& path, const std::string& root);

// Dropped in order, kept order: the records whose position is marked.
void erase_marked(RecordList& list, const std::vector<bool>& marked);

// A record's text as a table key. Pooled texts are equal exactly when their
// addresses are, so the table hashes and compares a pointer and never reads the
// text. Every empty text (a pooled one, an absent field's) is the one key null.
// `text` must be a record field's text as str_field gives it.
inline const std::string* pooled_key(const std::string& text) { return text.empty() ? nullptr : &text; }

// The sourceless stubs among `ids` that no edge names at either end any longer go.
void remove_unreferenced_stubs(RecordList& nodes, const RecordList& edges,
                               const std::unordered_set<std::string>& ids);
// The same for ids given as their pooled texts (pooled_key of a record's id).
void remove_unreferenced_stubs(RecordList& nodes, const RecordList& edges, const std::vector<const std::string*>& ids);

// The sourceless stubs a pass makes for names it proves external: one per key,
// none for an id the run already holds, appended after the pass's visit.
class ExternalStubs {
 public:
  explicit ExternalStubs(const std::unordered_set<std::string>& present) : present_(present) {}
  // The id the key's references end at; its stub is made on first use.
  std::string id_for(const std::string& key, const std::string& id, const std::string& label);
  void append_to(RecordList& nodes);

 private:
  const std::unordered_set<std::string>& present_;
  std::unordered_map<std::string, std::string> ids_;  // key -> id
  std::unordered_set<std::string> made_;
  RecordList stubs_;
};

// The text begins with an upper-case (lower-case) letter, of any script.
bool begins_upper(std::string_view text);
bool begins_lower(std::string_view text);

// The value is one of the texts.
bool one_of(const std::string& value, std::initializer_list<std::string_view> list);

// Every distinct non-empty source file that the record's nodes name, in node order.
std::vector<std::string> record_source_files(const extraction::FileRecord& record);

// The form of an input's path that its record's items carry (the run anchors
// them): the path itself when a node names it, else the first node's source
// file, else the path.
std::string own_source_file(const extraction::FileRecord& record, const std::string& path);

}  // namespace kelvora::resolution
