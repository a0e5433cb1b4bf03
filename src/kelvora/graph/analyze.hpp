#pragma once
// Reading the knowledge graph and its communities: the node predicates, the
// ranking of the most connected real entities (god nodes) and the search for
// surprising edges. The graph is never changed; results depend only on the graph
// and the community map.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// God-node records {id, label, degree}, most connected first, at most `top_n`.
// With a percentile, nodes above that degree percentile are left out as hubs.
Json god_nodes(const KnowledgeGraph& G, std::size_t top_n = 10,
               std::optional<double> exclude_hubs_percentile = std::nullopt);

// Surprise records {source, target, source_files, confidence, relation, why|note}:
// cross-file edges ranked by surprise when the nodes come from several files,
// otherwise (or when no cross-file edge qualifies) community bridges.
Json surprising_connections(const KnowledgeGraph& G, const CommunityMap& communities = {}, std::size_t top_n = 5);

namespace detail {

// Labels that are never god nodes (sorted by byte).
inline constexpr std::array<std::string_view, 77> BUILTIN_NOISE_LABELS = {
    "Any",        "AnyObject",     "AppKit",     "AsyncMock",   "Bool",
    "Callable",   "ClassVar",      "Codable",    "Color",       "Combine",
    "Comparable", "Counter",       "Data",       "Date",        "Decodable",
    "Dict",       "DispatchQueue", "Double",     "Encodable",   "Enum",
    "Equatable",  "Error",         "False",      "Final",       "Float",
    "Font",       "Foundation",    "Hashable",   "Identifiable", "Int",
    "List",       "Literal",       "LocalizedError", "MagicMock", "Mock",
    "NSError",    "NSLock",        "NSObject",   "NSString",    "NonCallableMagicMock",
    "NonCallableMock", "Optional", "OrderedDict", "Path",       "PropertyMock",
    "Protocol",   "Sendable",      "Set",        "String",      "SwiftUI",
    "True",       "Tuple",         "Type",       "UIKit",       "URL",
    "UUID",       "Union",         "View",       "abc",         "bool",
    "bytearray",  "bytes",         "complex",    "datetime",    "defaultdict",
    "float",      "int",           "io",         "json",        "object",
    "os",         "patch",         "re",         "sentinel",    "str",
    "sys",        "typing"};

// Key names that mark a node of a JSON file as noise (trimmed, lower-cased; sorted).
inline constexpr std::array<std::string_view, 19> JSON_NOISE_LABELS = {
    "bundleddependencies", "bundledependencies", "data",     "dependencies",        "description",
    "devdependencies",     "end",                "id",       "items",               "key",
    "name",                "optionaldependencies", "peerdependencies", "properties", "start",
    "title",               "type",               "value",    "version"};

// Lower-case suffix -> language family (sorted by suffix).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 31> LANG_FAMILY = {{
    {".c", "c"},        {".cc", "c"},       {".cjs", "js"},    {".cpp", "c"},     {".cs", "dotnet"},
    {".cts", "js"},     {".cxx", "c"},      {".ejs", "js"},    {".go", "go"},     {".h", "c"},
    {".hpp", "c"},      {".java", "jvm"},   {".js", "js"},     {".jsx", "js"},    {".kt", "jvm"},
    {".kts", "jvm"},    {".mjs", "js"},     {".mts", "js"},    {".php", "php"},   {".py", "python"},
    {".pyw", "python"}, {".r", "r"},        {".rake", "ruby"}, {".rb", "ruby"},   {".rs", "rust"},
    {".scala", "jvm"},  {".svelte", "js"},  {".swift", "swift"}, {".ts", "js"},   {".tsx", "js"},
    {".vue", "js"},
}};

// Relations that never make a surprise or a community bridge.
inline constexpr std::array<std::string_view, 4> STRUCTURAL_RELATIONS = {"contains", "imports", "imports_from",
                                                                        "method"};

// Community-free bridges are computed only up to this many nodes.
inline constexpr std::size_t BETWEENNESS_NODE_LIMIT = 5000;

// A file-level node or a method stub. Unknown nodes are none of these.
bool is_file_node(const KnowledgeGraph& G, std::string_view node);
bool is_file_node(const KnowledgeGraph& G, NodeIndex node);
// No source file, or one whose name has no suffix dot.
bool is_concept_node(const KnowledgeGraph& G, std::string_view node);
bool is_concept_node(const KnowledgeGraph& G, NodeIndex node);
// A key node of a JSON file named like a structural key ("name", "dependencies", ...).
bool is_json_key_node(const KnowledgeGraph& G, std::string_view node);
bool is_json_key_node(const KnowledgeGraph& G, NodeIndex node);

// Node id -> community id; a node listed twice keeps the later id.
std::unordered_map<std::string, int> node_community_map(const CommunityMap& communities);

// Both files have a language family and the families differ.
bool cross_language(std::string_view path_a, std::string_view path_b);
// "code", "paper", "image" or "doc" by the lower-cased text after the path's last ".".
std::string file_category(std::string_view path);
// Text before the first "/", or the whole path.
std::string top_level_dir(std::string_view path);

struct SurpriseScore {
  int score = 0;
  std::vector<std::string> reasons;
};
// Score of the edge u-v (as the graph reports it) with data `data`; `u_source`
// and `v_source` are the ends' source files, `degrees` every node's degree.
SurpriseScore surprise_score(const KnowledgeGraph& G, NodeIndex u, NodeIndex v, const Record& data,
                             const std::unordered_map<std::string, int>& node_community, const std::string& u_source,
                             const std::string& v_source, const std::vector<std::size_t>& degrees);

}  // namespace detail

}  // namespace kelvora::graph
