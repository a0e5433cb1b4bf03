#pragma once
// The brovane-graph program: command handlers and the entry point.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"
#include "sidecar/argparse.hpp"

namespace kelvora::sidecar {

inline constexpr const char* VERSION = "0.1.0";

// What `build` writes when it finds no code file (no final newline).
inline constexpr const char* EMPTY_GRAPH_FILE_TEXT =
    R"({"directed": false, "multigraph": false, "graph": {}, "nodes": [], "links": []})";

// At most this many god-node entries go into a summary file.
inline constexpr std::size_t SUMMARY_GOD_NODE_LIMIT = 12;

// Parses argv (without the program name) and runs the chosen command; returns the exit status.
// Failures of a command are reported on standard error and give status 1.
int main_entry(const std::vector<std::string>& args);

// Called by the program's main before main_entry: the process exits as soon as
// the command returns, so the commands leave their large data (the graph, the
// records) for the exit to reclaim instead of freeing it piece by piece. Tests that
// run commands in-process never call it and free as usual.
void exit_after_command();

// The program's parser (program name "brovane-graph").
std::unique_ptr<ArgumentParser> make_parser();

int cmd_build(const Namespace& args);
int cmd_query(const Namespace& args);
int cmd_explain(const Namespace& args);
int cmd_path(const Namespace& args);
int cmd_summary(const Namespace& args);
int cmd_version(const Namespace& args);

// Reads a graph file (node-link JSON with `links`). Throws OSError when the file
// cannot be read and ValueError when it is not such JSON.
graph::KnowledgeGraph load_graph(const std::string& path);

// "[brovane-graph] {message}" on standard output, flushed at once.
void emit_progress(std::string_view message);

// The graph file's name with its last suffix replaced by ".summary.json".
std::string summary_path_for(const std::string& graph_path);

// The summary file's text: indent 2, ": " after keys, non-ASCII as \u escapes, no final newline.
// `god_nodes` is a list of {label, source_file} objects in rank order; the first twelve are kept.
std::string summary_text(std::size_t nodes, std::size_t edges, std::size_t communities, const Json& god_nodes,
                         const std::string& graph_path);
// Writes the summary file beside the graph file, in place.
void write_summary(const std::string& graph_path, std::size_t nodes, std::size_t edges, std::size_t communities,
                   const Json& god_nodes);
// Writes EMPTY_GRAPH_FILE_TEXT over the file, in place.
void write_empty_graph_file(const std::string& path);
// The last line of a successful build: {"nodes": n, "edges": e, "communities": c}.
std::string counts_line(std::size_t nodes, std::size_t edges, std::size_t communities);

// The text answers of the reading commands (without the final line feed).
std::string query_text(const graph::KnowledgeGraph& g, const std::string& question, long long budget, bool dfs);
std::string explain_text(const graph::KnowledgeGraph& g, const std::string& text);
std::string path_text(const graph::KnowledgeGraph& g, const std::string& a, const std::string& b);

namespace detail {
// `--include-ext` values as wanted suffixes: lower-cased, "." prefixed, sorted, unique.
std::vector<std::string> wanted_suffixes(const std::vector<std::string>& values);
// The files whose last suffix, lower-cased, is one of the wanted suffixes (order kept).
std::vector<std::string> filter_by_suffix(const std::vector<std::string>& files,
                                          const std::vector<std::string>& wanted);
// The first symbolic link on the way to `path` (the path itself included) that lies
// inside `workspace` (a resolved folder) and resolves to a place outside it: a
// scanned repository must not steer our writes out of itself. Links lying outside
// the workspace are the user's own set-up and are followed.
std::optional<std::string> link_leaving_workspace(const std::string& path, const std::string& workspace);
}  // namespace detail

}  // namespace kelvora::sidecar
