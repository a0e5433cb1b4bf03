#pragma once
// Facts an extractor reads from its own tree for a later pass and keeps in the
// per-file record's `extra` under a key of their own: written only from a tree
// of the grammar the pass would parse with, read back only when well formed
// (anything else sends the pass to the file itself).
#include <tree_sitter/api.h>

#include <optional>
#include <type_traits>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction {

// `decode(value)` of the object under `key`; nothing when absent, not an object, or when decode throws.
template <class Decode>
auto record_facts(const FileRecord& record, const char* key, Decode&& decode)
    -> std::optional<std::decay_t<decltype(decode(std::declval<const Json&>()))>> {
  auto it = record.extra.find(key);
  if (it == record.extra.end() || !it->is_object()) return std::nullopt;
  try {
    return decode(*it);
  } catch (...) {
    return std::nullopt;
  }
}

// Keeps `scan()` under `key` when `root` is a tree of `grammar_name`; a failure keeps nothing.
template <class Scan>
void keep_tree_facts(TSNode root, const char* grammar_name, const char* key, FileRecord& record, Scan&& scan) {
  try {
    if (ts_node_language(root) == grammar(grammar_name)) record.extra[key] = scan();
  } catch (...) {
    record.extra.erase(key);
  }
}

}  // namespace kelvora::extraction
