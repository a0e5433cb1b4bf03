#pragma once
// Deciding when two node records are one entity: the syntax/semantic tier test,
// stored-path normalisation, older file-stem id forms, document twins, ghost
// nodes, old-stem aliases, and the relabelling of file nodes whose base names
// collide.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// Old id (or alias) -> node id.
using IdMap = std::unordered_map<std::string, std::string>;

// Syntax tier: `_origin` "ast"; any other non-null `_origin` is semantic; without
// one, a `source_location` of "L" and a digit (older unstamped graphs).
bool is_ast_tier(const Json& item);
bool is_ast_tier(const Record& item);

// Backslashes to "/"; with a root, an absolute path becomes relative to it
// (lexically, else both resolved), or stays as it is when it lies outside.
std::string norm_source_file(std::string_view path, const std::optional<std::string>& root);
// The same on a record field: non-texts and empty texts come back unchanged.
Json norm_source_value(const Json& path, const std::optional<std::string>& root);

// Id forms of older recipes for a relative path, longest first:
// parent folder + name stem ("src/app/main.go" -> "app_main"), then the name stem ("main").
std::vector<std::string> old_file_stems(std::string_view rel_path);

// Semantic nodes whose ids follow an older file-stem recipe -> their current ids.
IdMap semantic_id_remap(const Json& nodes, const std::optional<std::string>& resolved_root);
IdMap semantic_id_remap(const std::vector<std::shared_ptr<Record>>& nodes,
                        const std::optional<std::string>& resolved_root);

// A document's bare node id -> its "_doc" twin of the same file.
IdMap doc_twin_remap(const Json& nodes);
IdMap doc_twin_remap(const std::vector<std::shared_ptr<Record>>& nodes);

// `metadata.mcp_kind` names an id that is global by construction.
bool has_global_id(const Json& node);

// The label is the source's base name, or a "/"-holding trailing part of it.
bool is_file_node_label(std::string_view label, std::string_view source);

// Ghosts of the nodes now in the graph -> their canonical nodes: unstamped copies
// of a located or stamped node of the same file and label, and unstamped nodes
// named like exactly one stamped file node. Chains end at a node that stays.
IdMap ghost_node_map(const KnowledgeGraph& g);

// Older-recipe aliases (raw and normalised forms) claimed by exactly one node.
IdMap old_stem_alias_map(const KnowledgeGraph& g);

// What a name in a NameMap stands for; `kind` tells aliases apart while they are claimed.
struct NameTarget {
  enum class Kind : std::uint8_t { name, alias, shared };
  NodeIndex node = 0;
  Kind kind = Kind::name;
};
using NameMap = std::unordered_map<std::string, NameTarget>;
// Adds the aliases of old_stem_alias_map, with the index of the node that claims
// each, to `names`; a name already there stays as it is. `normalized`, when
// given, points to each node's normalised id by index (it may lie in `names`).
void add_old_stem_aliases(const KnowledgeGraph& g, NameMap& names,
                          const std::vector<const std::string*>* normalized = nullptr);

// Last path segments, as few as make the path unique among `colliding`.
std::string shortest_unique_suffix(std::string_view path, const std::vector<std::string>& colliding);

struct FileLabelEntry {
  std::size_t key;
  std::string label;
  std::string source;
};
// Key -> new label for every file node whose base name is shared by several sources.
std::map<std::size_t, std::string> file_label_reassignments(const std::vector<FileLabelEntry>& entries);
// Relabels the graph's colliding file nodes (labels only; ids and edges stay).
void disambiguate_file_node_labels(KnowledgeGraph& g);
// The same over a plain node list, in place; entries that are not maps are ignored.
void disambiguate_file_labels_in_nodes(Json& nodes);

// Whether sampled file nodes (location "L1") still carry older file-derived ids.
bool graph_has_legacy_ids(const Json& nodes, const std::optional<std::string>& root = std::nullopt,
                          std::size_t sample_size = 300);

namespace detail {

inline constexpr std::array<std::string_view, 3> MCP_GLOBAL_ID_KINDS = {"env_var", "mcp_command", "mcp_package"};

// The path without its last suffix, "/" form; "" when it has no name.
std::string file_stem(std::string_view path);
// make_id of file_stem.
std::string current_file_stem(std::string_view rel_path);
// A value as plain text: texts as they are, anything else in literal form.
std::string text_form(const Json& v);
// A value as a message shows it literally: texts quoted, None/True/False,
// lists and maps with their items so written.
std::string literal_form(const Json& v);
// Empty in the sense of a truth test: null, false, 0, "", [] and {}.
bool is_falsy(const Json& v);
bool is_falsy(const RecordField& v);
// Equal values (by value, 1 == 1.0 == true) share one key; nullopt for lists and maps.
std::optional<std::string> value_key(const Json& v);

// The name a lookup in `Attrs` takes. A record's is a RecordKey, made from the
// literal at the call (the parameter is not deduced), so its id is settled there
// and not worked out again from the text inside the helper.
template <class Attrs>
using KeyOf = std::type_identity_t<std::conditional_t<std::is_same_v<Attrs, Record>, RecordKey, const char*>>;

// The text of a field; nullptr when absent or not a text.
template <class Attrs>
const std::string* string_field(const Attrs& map, const KeyOf<Attrs>& key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return nullptr;
  return &it->template get_ref<const std::string&>();
}

}  // namespace detail

}  // namespace kelvora::graph
