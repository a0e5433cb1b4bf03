#pragma once
// What the passes that read a file a second time share: one parse under the
// extraction budget, a reader of node types, fields and texts, and walks of the
// tree that never recurse (a file nested however deep costs no stack).
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/tree_reader.hpp"

namespace kelvora::resolution::syntax {

// One parsed file: the bytes the tree points into live as long as the tree.
struct Parsed {
  std::string source;
  extraction::TreePtr tree;
  TSNode root() const { return ts_tree_root_node(tree.get()); }
};

using extraction::tree::Reader;
using extraction::tree::walk_pruned;
using extraction::tree::walk_tree;

// Node types and fields that the passes reading files again ask for, per grammar
// (PHP, Java and Python), for the grammar check.
struct Vocabulary {
  std::string_view grammar;
  std::vector<std::string_view> types;
  std::vector<std::string_view> fields;
};
const std::vector<Vocabulary>& reread_vocabulary();

// The source parsed with a linked grammar; nothing when the grammar is absent or
// refuses, the text is too long, or the parse fails or runs out of budget.
std::optional<Parsed> parse_bytes(const std::string& grammar_name, std::string source, const std::string& path);
// The file read and parsed the same way; nothing when it cannot be read.
std::optional<Parsed> parse_file(const std::string& grammar_name, const std::string& path);

}  // namespace kelvora::resolution::syntax
