#pragma once
// Upserts of the graph into a running Neo4j database (Bolt) or a named graph of a
// FalkorDB server. Values travel as parameters; labels and relation types, which
// cannot be parameters, are cut to identifier characters and backtick-quoted.
// No transaction spans a push: statements already run stay when one fails.
#include <optional>
#include <string>
#include <vector>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph::exporters {

// Numbers of node and edge statements run.
struct PushResult {
  long long nodes = 0;
  long long edges = 0;
};

PushResult push_to_neo4j(const KnowledgeGraph& G, const std::string& uri, const std::string& user,
                         const std::string& password, const CommunityMap* communities = nullptr);

PushResult push_to_falkordb(const KnowledgeGraph& G, const std::string& uri,
                            const std::optional<std::string>& user = std::nullopt,
                            const std::optional<std::string>& password = std::nullopt,
                            const CommunityMap* communities = nullptr, const std::string& graph_name = "kelvora");

namespace detail {

struct PushStatement {
  std::string text;
  Json parameters;
};

// The node statements in node order, then the edge statements in edge order.
std::vector<PushStatement> push_statements(const KnowledgeGraph& G, const CommunityMap* communities,
                                           std::size_t* node_count = nullptr);

// Identifier characters only; "Entity" for nothing left. A leading digit or "_" stays.
std::string safe_label(std::string_view name);
// Upper-cased; blanks, "-" and any other non-identifier character as "_"; "RELATED_TO"
// for nothing left.
std::string safe_rel(std::string_view relation);
// Backtick-quoted, backticks doubled.
std::string quote_name(std::string_view name);

}  // namespace detail

}  // namespace kelvora::graph::exporters
