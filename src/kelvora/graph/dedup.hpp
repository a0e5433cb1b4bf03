#pragma once
// Entity deduplication before the graph is built: records sharing a node id,
// non-code records whose labels are equal once normalised, and near-duplicate
// labels found through MinHash blocking and confirmed by Jaro-Winkler behind a
// row of vetoes; optionally grey-zone pairs put to a language model. Code nodes
// are never merged by label: their id already names file, class and symbol.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph {

// Node id -> community id.
using NodeCommunities = std::unordered_map<std::string, int>;

struct DedupOptions {
  NodeCommunities communities;
  std::optional<std::string> dedup_llm_backend;
  std::optional<std::string> root;
  // Rewired in place when given.
  Json* hyperedges = nullptr;
};

struct DedupResult {
  Json nodes;
  Json edges;
};

// ValueError when the nodes span several non-empty `repo` values.
DedupResult deduplicate_entities(const Json& nodes, const Json& edges, const DedupOptions& options);

// Concatenates the records, heals and deduplicates them (with `dedup`), then
// builds the graph.
struct BuildOptions {
  bool directed = false;
  bool dedup = true;
  std::optional<std::string> dedup_llm_backend;
  std::optional<std::string> root;
};
KnowledgeGraph build(const Json& extractions, const BuildOptions& options = {});

// Merges nodes by normalised label alone (code nodes included). Nodes whose
// key is empty stay where they stood.
DedupResult deduplicate_by_label(const Json& nodes, const Json& edges);

namespace detail {

inline constexpr double ENTROPY_THRESHOLD = 2.5;
inline constexpr double LSH_THRESHOLD = 0.7;
inline constexpr double MERGE_THRESHOLD = 92.0;
inline constexpr double COMMUNITY_BOOST = 5.0;
inline constexpr std::size_t NUM_PERM = 128;
inline constexpr double LLM_LOW = 75.0;
inline constexpr double LLM_HIGH = 92.0;
inline constexpr std::size_t LLM_BATCH = 30;

inline constexpr std::array<std::string_view, 21> STOPWORDS = {
    "a",    "an", "and", "are", "as", "at", "be",   "by",   "for", "from", "in",
    "is",   "its", "of", "on",  "or", "that", "the", "this", "to",  "with"};
inline constexpr std::array<std::string_view, 2> FILE_ANCHORED_NONCODE = {"document", "rationale"};
inline constexpr std::array<std::string_view, 6> RICHNESS_IGNORED_KEYS = {
    "file_type", "id", "label", "norm_label", "source_file", "source_location"};
inline constexpr std::array<std::string_view, 5> ACTIVE_PATH_SEGMENTS = {"active", "current", "in-progress",
                                                                         "in_progress", "wip"};
inline constexpr std::array<std::string_view, 10> ARCHIVED_PATH_SEGMENTS = {
    "_done", "archive", "archived", "attic", "backup", "bak", "completed", "done", "graveyard", "old"};
inline constexpr std::array<std::string_view, 2> FILE_STRUCTURE_NODE_KINDS = {"heading", "page"};

// NFKC, case folding, every run of non-word characters and "_" to one blank, trimmed.
std::string norm(const Json& label);
// The normalised label of a node (its id when it has no `label` key).
std::string node_key(const Json& node);
double entropy(std::string_view normalised);

std::vector<std::string> id_prefixes(std::string_view source);
bool defines_id(const Json& node);
bool reads_as_file_entity(const Json& node);
int lifecycle_penalty(std::string_view rank_path);
std::string rank_path(std::string_view path, const std::optional<std::string>& root);

struct CollisionRank {
  bool not_defining;
  int penalty;
  std::size_t label_length;
  std::u32string label;
  std::vector<std::string> segments;  // base name first
  auto tie() const { return std::tie(not_defining, penalty, label_length, label, segments); }
  bool operator<(const CollisionRank& o) const { return tie() < o.tie(); }
};
CollisionRank collision_rank(const Json& node, const std::optional<std::string>& root);
bool same_source_entity(const Json& survivor, const Json& duplicate);
Json merge_missing_attributes(const Json& survivor, const Json& duplicate);
void report_id_collision(const std::string& id, const Json& survivor, const std::vector<Json>& losers);
// The exact-id pass: one survivor per id, in first-appearance order.
Json exact_id_pass(const Json& nodes, const std::optional<std::string>& root);

std::size_t content_richness(const Json& node);
// ValueError "Cannot pick winner from empty list".
const Json& pick_winner(const std::vector<const Json*>& nodes);

bool is_variant_pair(const std::string& a, const std::string& b);
bool short_label_blocked(const std::string& a, const std::string& b, double score);
bool numeric_tokens_differ(const std::string& a, const std::string& b);
bool same_word_variant(const std::string& a, const std::string& b);
bool content_token_swap(const std::string& a, const std::string& b);
bool crossfile_fileanchored_blocked(const Json& a, const Json& b);

// Jaro (cross-file, long labels) or Jaro-Winkler, 0..100.
double pair_score(const std::string& a, const std::string& b, const Json& node_a, const Json& node_b);
// Whether one of the six vetoes keeps the pair apart.
bool vetoed(const std::string& a, const std::string& b, const Json& node_a, const Json& node_b, double score);

// The prompt of one tie-break batch of label pairs.
std::string tiebreak_prompt(const std::vector<std::pair<std::string, std::string>>& pairs);
// Pair numbers (1-based) the reply answers yes, in reply order.
std::vector<std::size_t> tiebreak_yes(const std::string& reply, std::size_t batch_size);

void remap_hyperedge_members(Json& hyperedges, const std::unordered_map<std::string, std::string>& remap);

}  // namespace detail

}  // namespace kelvora::graph
