#pragma once
// Work memory: saved question/answer documents, their outcome signals, and the
// lessons drawn from them (scored, decayed, grouped by community). No model is
// called; the same documents, graph inputs and `now` give the same bytes.
#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

inline constexpr std::array<std::string_view, 3> OUTCOMES{"useful", "dead_end", "corrected"};

// A moment: microseconds since the epoch (UTC) and the offset it was written with.
struct Timestamp {
  std::int64_t micros = 0;
  int offset_seconds = 0;
  static Timestamp now_utc();
  // ISO 8601 extended form with the offset; microseconds only when not zero.
  std::string isoformat() const;
};

namespace detail {

inline constexpr double DEFAULT_HALF_LIFE_DAYS = 30.0;
inline constexpr int DEFAULT_MIN_CORROBORATION = 2;
inline constexpr int SCORE_NDIGITS = 9;
inline constexpr std::string_view UNCATEGORIZED = "Uncategorized";

std::string yaml_str(std::string_view value);
std::string yaml_unescape(std::string_view value);
// The escaped value in double quotes, as front matter writes it.
std::string yaml_quoted(std::string_view value);
// A date ("2025-03-14") or date-time, "Z" or an offset, none meaning UTC; nothing when unreadable.
std::optional<Timestamp> parse_dt(std::string_view text);
// The file replaced by the text; OSError on failure.
void write_text_file(const std::string& path, std::string_view text);
double decay(std::string_view date, const Timestamp& now, double half_life_days);
// Python's round(x, 9): the exact binary value rounded half to even.
double quantise_score(double score);

}  // namespace detail

// Node id or label to community name.
using NodeCommunity = std::map<std::string, std::string>;

// The document's path. ValueError for an outcome outside OUTCOMES.
std::string save_query_result(const std::string& question, const std::string& answer, const std::string& memory_dir,
                              const std::string& query_type = "query",
                              const std::vector<std::string>& source_nodes = {},
                              const std::optional<std::string>& outcome = std::nullopt,
                              const std::optional<std::string>& correction = std::nullopt);

// Keys found (type, date, question, outcome, correction, contributor), `source_nodes`
// always; nothing when the text has no front matter. `_path` is set by the loader.
std::optional<Json> parse_memory_doc(std::string_view text);
// The ".md" files directly in the folder, sorted by (date, file name).
std::vector<Json> load_memory_docs(const std::string& memory_dir);

// The graph inputs; nothing when the files do not allow them.
std::optional<NodeCommunity> load_node_community(const std::string& graph_path, const std::string& analysis_path,
                                                 const std::string& labels_path);
std::optional<std::set<std::string>> load_known_nodes(const std::string& graph_path);

struct LessonOptions {
  std::optional<Timestamp> now;
  double half_life_days = detail::DEFAULT_HALF_LIFE_DAYS;
  int min_corroboration = detail::DEFAULT_MIN_CORROBORATION;
  std::optional<std::set<std::string>> known_nodes;
};

// The lessons aggregate: total, counts, min_corroboration, preferred, tentative,
// contested, dead_ends, corrections, by_community, _node_provenance.
Json aggregate_lessons(const std::vector<Json>& docs, const std::optional<NodeCommunity>& node_community = std::nullopt,
                       const LessonOptions& options = {});
std::string render_lessons_md(const Json& aggregate);

bool lessons_fresh(const std::string& lessons_path, const std::string& memory_dir,
                   const std::optional<std::string>& graph_path = std::nullopt,
                   const std::optional<std::string>& analysis_path = std::nullopt,
                   const std::optional<std::string>& labels_path = std::nullopt);

struct ReflectOptions {
  std::optional<std::string> graph_path;
  std::optional<std::string> analysis_path;
  std::optional<std::string> labels_path;
  std::optional<Timestamp> now;
  double half_life_days = detail::DEFAULT_HALF_LIFE_DAYS;
  int min_corroboration = detail::DEFAULT_MIN_CORROBORATION;
};

// (lessons file path, aggregate). With a graph also writes the learning overlay.
std::pair<std::string, Json> reflect(const std::string& memory_dir, const std::string& out_path,
                                     const ReflectOptions& options = {});

}  // namespace kelvora::semantic
