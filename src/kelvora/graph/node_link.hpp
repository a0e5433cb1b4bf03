#pragma once
// Reading node-link JSON (the graph file format) into a knowledge graph.
//
// Node ids are graph keys, hence text: a string id is used as it is, a numeric id
// by its decimal text (7 -> "7", 1.5 -> "1.5"). A string "7" and a number 7 thus
// name the same node. Link ends follow the same rule; an end that names no listed
// node adds that node, without attributes, at the end of the node order.
//
// Files may flag themselves a multigraph; the knowledge graph is simple, so links
// that join one pair merge into one edge (later links winning) either way, and a
// multigraph link's `key` is its identity, not an attribute.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::support {
class JsonDom;
}  // namespace kelvora::support

namespace kelvora::graph {

// Builds the graph from parsed node-link data whose edges stand under `link`.
// Malformed data (not an object, `nodes` or the link list missing or not a list,
// a node without a usable `id`, ...) fails with ValueError.
KnowledgeGraph node_link_graph(const Json& data, std::string_view link = "links");
// The same from data that is spent: its attributes move into the graph.
KnowledgeGraph node_link_graph(Json&& data, std::string_view link = "links");

// The same straight from the fast reader's document: each node and link object
// becomes a record with no Json in between. Same checks, texts and results.
KnowledgeGraph node_link_graph(support::JsonDom&& data, std::string_view link = "links");

// The graph of a node-link file read a piece at a time, its node and link
// objects parsed a stretch at a time, so that neither the whole text nor its
// parse stands in memory: the graph node_link_graph gives for the file's parsed text, or nothing
// where the file is not a plain well-formed graph file of at most `cap` bytes
// with its lists under "nodes" then "links" (the whole-text readers then take
// it, and name its fault).
std::optional<KnowledgeGraph> read_node_link_file(const std::string& path, std::uint64_t cap);

// Parses graph-file text and builds the graph; the edges must stand under `links`.
KnowledgeGraph read_node_link_text(std::string_view text);

// The library entry: from a graph file path (size cap applied, then read as UTF-8
// and parsed) or from parsed data (no size check). Data without `links` but with
// `edges` is read with that list as its links.
KnowledgeGraph load_node_link_graph(const std::string& path);
KnowledgeGraph load_node_link_graph(std::string_view path);
KnowledgeGraph load_node_link_graph(const char* path);
KnowledgeGraph load_node_link_graph(const Json& data);

}  // namespace kelvora::graph
