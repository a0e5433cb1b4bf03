#pragma once
// Assembly of the knowledge graph from an extraction record (or node-link data
// read back), tolerant of loosely written producer output, and the small edge
// and hyperedge helpers that analysis and the exporters share.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// Builds the graph from `extraction` ({nodes, edges|links, hyperedges|graph.hyperedges}).
// The record's node, edge and hyperedge maps are healed in place (ids, field
// names, file types, member lists); what assembly then changes (remapped ids,
// stored paths) is done on its own copies. Given as a temporary, the record's
// maps move into the graph instead of being copied.
// `root`, when given, is the scan root: absolute stored paths under it become relative.
// Never throws on malformed input; problems are reported on standard error.
KnowledgeGraph build_from_json(Json& extraction, bool directed = false,
                               const std::optional<std::string>& root = std::nullopt);
KnowledgeGraph build_from_json(Json&& extraction, bool directed = false,
                               const std::optional<std::string>& root = std::nullopt);
// The same for an extraction's node and edge records, with no hyperedges: the
// lists are spent, each record's fields moving into the graph and the record
// freed as soon as the graph holds it. A record held elsewhere too is copied.
KnowledgeGraph build_from_records(extraction::RecordList&& nodes, extraction::RecordList&& edges,
                                  bool directed = false, const std::optional<std::string>& root = std::nullopt);

// Attributes of the edge between u and v; ValueError when there is none.
const Record& edge_data(const KnowledgeGraph& g, std::string_view u, std::string_view v);
Record& edge_data(KnowledgeGraph& g, std::string_view u, std::string_view v);
// Every parallel edge's attributes; one on the simple knowledge graph.
std::vector<const Record*> edge_datas(const KnowledgeGraph& g, std::string_view u, std::string_view v);

// A number (not a boolean) as id text: 10 -> "10", 10.0 -> "10.0"; anything else unchanged.
Json coerce_id(const Json& value);
// Whether a value can be a key: not a list or a map.
bool hashable(const Json& value);
// coerce_id on node ids, edge ends (source, target, from, to) and hyperedge members.
void coerce_non_string_ids(Json& extraction);
// name -> label, path -> source_file where the canonical field is empty.
void fold_node_aliases(Json& node);
// type -> relation; a numeric confidence becomes the score and "INFERRED".
void fold_edge_aliases(Json& edge);
// Member list under `nodes` (from "members" / "node_ids" when needed), coerced.
void normalize_hyperedge_members(Json& hyperedge);
// Member maps stand for their ids; unusable members and repeats are dropped.
Json coerce_hyperedge_member_refs(const Json& hyperedge, const Json& members);

namespace detail {

inline constexpr std::array<std::string_view, 3> GENERIC_RELATIONS = {"mentions", "references", "uses"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> FILE_TYPE_SYNONYMS = {{
    {"markdown", "document"},
    {"text", "document"},
    {"tool", "code"},
    {"library", "code"},
    {"pattern", "concept"},
    {"principle", "concept"},
    {"constraint", "concept"},
    {"tech", "concept"},
    {"technology", "concept"},
    {"data-source", "concept"},
    {"data_source", "concept"},
    {"gotcha", "concept"},
    {"framework", "concept"},
}};

inline constexpr std::array<std::string_view, 2> HE_MEMBER_ALIASES = {"members", "node_ids"};

// Suffix -> language family for the cross-family edge filter.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 35> EDGE_LANG_FAMILY = {{
    {".py", "py"},      {".pyi", "py"},     {".js", "js"},     {".mjs", "js"},    {".cjs", "js"},
    {".jsx", "js"},     {".ts", "js"},      {".tsx", "js"},    {".mts", "js"},    {".cts", "js"},
    {".go", "go"},      {".rs", "rs"},      {".java", "jvm"},  {".kt", "jvm"},    {".scala", "jvm"},
    {".groovy", "jvm"}, {".c", "c"},        {".h", "c"},       {".cc", "c"},      {".cpp", "c"},
    {".hpp", "c"},      {".cxx", "c"},      {".hh", "c"},      {".hxx", "c"},     {".cu", "c"},
    {".cuh", "c"},      {".metal", "c"},    {".m", "c"},       {".mm", "c"},      {".rb", "rb"},
    {".rake", "rb"},    {".php", "php"},    {".cs", "cs"},     {".swift", "swift"}, {".lua", "lua"},
}};

// Family of a lower-case suffix with its dot; nullopt outside the table.
std::optional<std::string_view> edge_lang_family(std::string_view suffix);

// A file type outside the six valid ones mapped through the synonyms, else "concept".
std::string canonical_file_type(const Json& file_type);
// The same for a text.
std::string canonical_file_type_text(const std::string& file_type);

// weight / confidence_score as a finite, non-negative real; 1.0 for anything else.
double edge_number(const Json& value);

}  // namespace detail

}  // namespace kelvora::graph
