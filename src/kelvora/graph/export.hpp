#pragma once
// The graph file: node-link JSON in a canonical key and element order, with each
// node's community, each link's true direction and a confidence score, the group
// relations and the commit of the repository that holds the file. Also the dated
// backup of the output folder's artifacts and small node-link helpers.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// Community id to the sorted ids of its members, iterated in ascending id order.
using CommunityMap = std::map<int, std::vector<std::string>>;

// What the shrink guard reads from the file at the output path.
struct ExistingGraphFile {
  bool guarded = false;                   // a file within the size cap stood there
  bool counted = false;                   // its text was read (else it counts as no nodes)
  std::string error;                      // why its node count cannot be taken
  std::size_t nodes = 0;
  std::optional<std::size_t> hyperedges;  // when the file is an object that holds them
};
ExistingGraphFile read_existing_graph(const std::string& path);

struct ToJsonOptions {
  // Write even when the existing file holds more nodes or cannot be parsed.
  bool force = false;
  // Absent: looked up with git in the output file's folder. Empty: no stamp.
  std::optional<std::string> built_at_commit;
  // Community id to display name; a community without an entry is "Community {id}".
  std::optional<std::map<int, std::string>> community_labels;
  // The output file as read ahead of time: a caller that holds much in memory
  // when it writes reads the old file first, so its text never stands beside
  // the new graph. Absent: read when writing.
  std::optional<ExistingGraphFile> existing;
};

// Why the shrink guard kept the existing file.
enum class ShrinkRefusal {
  None,
  HoldsMoreNodes,  // the existing file has more nodes than the new graph
  Unreadable,      // its node count could not be taken
};

// Writes `G` as the graph file at `output_path` (atomically). Returns false, with a
// warning on standard error and the existing file untouched, when the shrink guard
// refuses; `refusal`, when given, is set to the reason (None after a write). On
// success the graph's `hyperedges` attribute, when present, is left holding the
// sorted list that was written.
bool to_json(KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
             const ToJsonOptions& options = {}, ShrinkRefusal* refusal = nullptr);

// The node-count probe's answer for a file it could not count.
struct MalformedGraph {
  bool operator==(const MalformedGraph&) const = default;
};
inline constexpr MalformedGraph MALFORMED_GRAPH{};
// monostate: nothing to protect; a count; or MALFORMED_GRAPH (treat as a refusal).
using GraphNodeCount = std::variant<std::monostate, std::size_t, MalformedGraph>;

GraphNodeCount existing_graph_node_count(const std::string& path);

// Appends to the graph's `hyperedges` attribute (created when absent) every given
// hyperedge whose `id` is non-empty and not yet present, in order.
void attach_hyperedges(KnowledgeGraph& G, const Json& hyperedges);

// Removes from node-link data (in place) the links whose `source` or `target` names no
// entry of `nodes`; the link list is `links` when present, else `edges`. Returns the
// number of links removed.
std::size_t prune_dangling_edges(Json& data);

// Copies the output folder's artifacts into today's dated folder when the graph there
// is model-built or has curated community names. Returns that folder, or nothing when
// no backup was taken; never throws.
std::optional<std::string> backup_if_protected(const std::string& out_dir);

namespace detail {

inline constexpr std::array<std::string_view, 7> BACKUP_ARTIFACTS{
    "graph.json",    "GRAPH_REPORT.md",           ".kelvora_labels.json", ".kelvora_analysis.json",
    "manifest.json", ".kelvora_semantic_marker", "cost.json"};

inline constexpr std::array<std::pair<std::string_view, double>, 3> CONFIDENCE_SCORE_DEFAULTS{
    {{"EXTRACTED", 1.0}, {"INFERRED", 0.55}, {"AMBIGUOUS", 0.2}}};

// The score an edge without `confidence_score` is written with.
double default_confidence_score(const Json& confidence);
double default_confidence_score_text(std::string_view confidence);

// NFKD without the characters of non-zero canonical combining class. Null gives "",
// a non-text value its text form.
std::string strip_diacritics(std::string_view text);
std::string strip_diacritics(const Json& value);

// The commit HEAD of the repository holding `folder` points at, or nothing.
std::optional<std::string> git_head(const std::string& folder);

// What the shrink guard reads from a graph file's text: by the streaming scan,
// handed over at most `chunk` bytes a read (nothing for a text it declines),
// or by the full reader. Any text the first reads, it reads as the second.
std::optional<ExistingGraphFile> scan_existing_text(std::string_view text, std::size_t chunk);
ExistingGraphFile read_existing_text(std::string_view text);

// Compact JSON with every map's keys sorted at every depth, non-ASCII kept: the text
// the graph file's elements are ordered by.
std::string sort_text(const Json& value);

}  // namespace detail

}  // namespace kelvora::graph
