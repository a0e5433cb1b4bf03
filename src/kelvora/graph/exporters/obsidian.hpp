#pragma once
// The note vault and the canvas. The vault shares its folder with the user's own
// notes: it overwrites only files it wrote itself (listed in its ownership
// manifest, or recognised by their content when there is no manifest) and prunes
// only its own notes that this run no longer writes.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph::exporters {

// Node id -> note stem (the note is "{stem}.md").
using NodeFilenames = std::unordered_map<std::string, std::string>;

// Returns the number of node notes and community notes written.
int to_obsidian(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_dir,
                const CommunityLabels* community_labels = nullptr, const std::map<int, double>* cohesion = nullptr);

// Writes the canvas file atomically; stems computed as the vault does when not given.
void to_canvas(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
               const CommunityLabels* community_labels = nullptr, const NodeFilenames* node_filenames = nullptr);

namespace detail {

inline constexpr std::size_t NOTE_FRONTMATTER_PROBE_BYTES = 4096;
inline constexpr std::string_view COMMUNITY_QUERY_MARKER = "FROM #community/";
inline constexpr std::string_view COMMUNITY_PREFIX = "_COMMUNITY_";
inline constexpr int DEDUP_SUFFIX_RESERVE = 5;
inline constexpr std::string_view MANIFEST_NAME = ".kelvora_obsidian_manifest.json";
inline constexpr std::string_view GRAPH_VIEW_FILE = ".obsidian/graph.json";

std::string obsidian_tag(std::string_view name);
// The inside of a double-quoted YAML scalar; absent gives "".
std::string yaml_str(const std::optional<std::string>& value);
// At most `limit` UTF-8 bytes: a longer text keeps limit - 9 bytes (whole characters)
// and takes "_" and 8 hex digits of its SHA-1.
std::string cap_filename(std::string_view text, int limit = 200);
std::string obsidian_safe_stem(std::string_view label, int cap = 200);
// Unique stems in node order; stems that differ only in letter case count as the same.
NodeFilenames dedup_node_filenames(const KnowledgeGraph& G, const std::function<std::string(std::string_view)>& stem);
// The base, or the base with "_1", "_2", ..., whichever `taken` lacks case-blind; taken then.
std::string unique_stem(const std::string& base, std::unordered_set<std::string>& taken);
NodeFilenames dedup_into(const KnowledgeGraph& G, const std::function<std::string(std::string_view)>& stem,
                         std::unordered_set<std::string>& taken);
bool is_kelvora_note(const std::string& path);
std::vector<std::string> adopt_pre_manifest_notes(const std::string& vault);

}  // namespace detail

}  // namespace kelvora::graph::exporters
