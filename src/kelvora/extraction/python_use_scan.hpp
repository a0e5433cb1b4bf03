#pragma once
// What the Python import-use pass needs of a file's syntax tree, read while the
// extractor still holds the tree, so that the pass parses nothing: the file's
// from-imports as written, and the order in which its class and function
// definitions and its mentions of imported names appear.
//
// Which definitions own the mentions depends on the record's own node names,
// which the pass decides later, so the facts keep every definition with the
// index of the first event after its subtree; a mention is kept only when its
// name is a local name of some from-import of the file (no other name can be
// bound). Replaying the events with the owner rule gives what a walk of the
// tree gives.
//
// The facts travel in the per-file record under PYTHON_USE_FACTS_KEY (stored
// with the cache entry, never in the result):
//   "imports"  [level, [part, ...] or null, [imported, local, ...]]
//              level 0: an absolute dotted module; else the count of leading
//              dots (at least 1), with null for a module given by dots alone
//   "events"   [name, end, 1]  a class or function definition, `end` the index
//                              of the first event after it
//              [name, line, 0] a mention of a name a from-import binds
#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/flat_tree.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

inline constexpr const char* PYTHON_USE_FACTS_KEY = "python_use_facts";

struct PythonUseFacts {
  struct FromImport {
    long level = 0;  // 0: absolute
    bool has_parts = false;
    std::vector<std::string> parts;
    std::vector<std::pair<std::string, std::string>> names;  // (imported, local)
  };
  struct Event {
    std::string name;
    int value = 0;  // a definition: the index of the first event after it; a mention: its line
    bool definition = false;
  };
  std::vector<FromImport> imports;
  std::vector<Event> events;

  Json to_json() const;
  // Nothing for a value that is not facts of this form.
  static std::optional<PythonUseFacts> from_json(const Json& value);
};

// The facts of one tree parsed with the Python grammar; `source` is its text.
// `valid_utf8`, where given, says whether `source` is valid UTF-8 (a caller
// that has asked already saves the pass over the text).
PythonUseFacts scan_python_use_facts(TSNode root, std::string_view source, std::optional<bool> valid_utf8 = std::nullopt);

namespace detail {
// `root` and its descendants, depth first in source order, each with its depth
// below `root`, as walk_in_order visits them, save that the file's node array
// passes over the leaves without reading them: none of the kinds the Python
// scans act on (statements, calls, collections, definitions, bindings) is ever
// a leaf, and a leaf opens nothing a later node could see. `fn(node, depth)`
// returns whether to go into the node's children.
template <class Fn>
void each_python_inner_node(TSNode root, Fn&& fn) {
  if (ts_node_is_null(root)) return;
  if (!walk_in_order_flat<false>(root, fn)) walk_in_order(root, fn);
}

// The two ways the facts are read: a walk of every node, and, for a tree without
// syntax errors over valid UTF-8, a walk of the statements with the imported
// names looked up where they occur in the text (nothing for any other tree).
PythonUseFacts scan_python_use_facts_by_walk(TSNode root, std::string_view source);
std::optional<PythonUseFacts> scan_python_use_facts_by_names(TSNode root, std::string_view source,
                                                             std::optional<bool> valid_utf8 = std::nullopt);
}  // namespace detail
// The file read and parsed here: the pass's fallback for a record without facts.
std::optional<PythonUseFacts> read_python_use_facts(const std::string& path);
// Adds the facts of a Python tree to its record, in `extra` and typed; a failure adds nothing.
void add_python_use_facts(const std::string& path, TSNode root, std::string_view source, FileRecord& record,
                          std::optional<bool> valid_utf8 = std::nullopt);
// Moves well-formed facts out of the record's `extra` into its typed member,
// where they take a fraction of the room; for a record whose cache entry is
// written and which stays in this process.
void keep_python_use_facts_typed(FileRecord& record);
// The record's facts, typed or in `extra`; null when it has none of either form.
std::shared_ptr<const PythonUseFacts> python_use_facts_of(const FileRecord& record);
// Drops the record's facts of both forms, for when the pass that reads them is done.
void drop_python_use_facts(FileRecord& record);

}  // namespace kelvora::extraction
