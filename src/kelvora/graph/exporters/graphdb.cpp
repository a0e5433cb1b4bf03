/*
 * Turns a graph into a list of Cypher upserts and runs them one by one against a Neo4j session or
 * a FalkorDB graph. push_statements builds the whole list, nodes first, and reports how many of
 * its entries are nodes. run_all then hands each statement to the lambda it was given and uses
 * that number to split the count. The order matters, because an edge statement finds its two end
 * nodes by id.
 */
#include "kelvora/graph/exporters/graphdb.hpp"

#include "kelvora/graph/exporters/base.hpp"
#include "kelvora/graph/exporters/cypher.hpp"
#include "kelvora/graphdb/bolt.hpp"
#include "kelvora/graphdb/falkordb.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph::exporters {

namespace detail {

std::string safe_label(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out.empty() ? "Entity" : out;
}

std::string safe_rel(std::string_view relation) {
  std::string out;
  // Works on code points, so a character of several bytes becomes one "_" and not one per byte;
  // "calls-to" becomes "CALLS_TO". safe_label drops such characters instead.
  for (char32_t cp : support::utf8_decode(support::to_upper(relation))) {
    const bool ident = (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    out += ident ? static_cast<char>(cp) : '_';
  }
  return out.empty() ? "RELATED_TO" : out;
}

std::string quote_name(std::string_view name) { return graphdb::backtick_quote(name); }

namespace {

// Text, integer, real and boolean attributes whose name does not begin with "_".
template <class Attrs>
Json pushed_properties(const Attrs& attrs) {
  Json props = Json::object();
  for (const auto& [key, value] : attrs.items()) {
    if (!key.empty() && key[0] == '_') continue;
    // Null, arrays and objects are left out, so a property already stored under such a name keeps
    // its value.
    if (value.is_string() || value.is_number() || value.is_boolean()) props[key] = value;
  }
  return props;
}

}  // namespace

std::vector<PushStatement> push_statements(const KnowledgeGraph& G, const CommunityMap* communities,
                                           std::size_t* node_count) {
  const NodeCommunity community = communities ? node_communities(*communities) : NodeCommunity{};
  std::vector<PushStatement> out;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    const Record& attrs = G.node_attrs(n);
    const auto type = attrs.find("file_type");
    const std::string raw = type == attrs.end() || type->is_null() ? "Entity" : text_of(attrs, "file_type");
    Json props = pushed_properties(attrs);
    // Set after the attributes are copied, so the graph's own id and the community replace
    // attributes of the same names. The id must agree with the $id the MERGE looks for, since SET
    // writes it too.
    props["id"] = G.node_id(n);
    if (const auto c = community.find(G.node_id(n)); c != community.end()) props["community"] = c->second;
    // MERGE reuses a node with this label and id, so a repeated push updates it; "+=" leaves
    // properties that are not in $props alone.
    out.push_back({"MERGE (n:" + quote_name(safe_label(capitalize(raw))) + " {id: $id}) SET n += $props",
                   {{"id", G.node_id(n)}, {"props", props}}});
  }
  // Must be read before the edge loop appends to the same list.
  if (node_count) *node_count = out.size();
  for (const EdgeRef& ref : G.edges()) {
    const Record& attrs = G.edge_attrs(ref.edge);
    const auto rel = attrs.find("relation");
    const std::string relation = rel == attrs.end() || rel->is_null() ? "RELATED_TO" : text_of(attrs, "relation");
    // MATCH yields no row when either end is absent, and then no relation is made and no error is
    // raised.
    out.push_back({"MATCH (a {id: $src}), (b {id: $tgt}) MERGE (a)-[r:" + quote_name(safe_rel(relation)) +
                       "]->(b) SET r += $props",
                   {{"src", G.node_id(ref.u)}, {"tgt", G.node_id(ref.v)}, {"props", pushed_properties(attrs)}}});
  }
  return out;
}

}  // namespace detail

namespace {

template <typename Run>
PushResult run_all(const KnowledgeGraph& G, const CommunityMap* communities, Run&& run) {
  std::size_t nodes = 0;
  const std::vector<detail::PushStatement> statements = detail::push_statements(G, communities, &nodes);
  PushResult result;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    run(statements[i]);
    // Counted only after run returns. With 3 nodes and 2 edges, indexes 0 to 2 count as nodes and
    // 3 and 4 as edges.
    ++(i < nodes ? result.nodes : result.edges);
  }
  return result;
}

}  // namespace

PushResult push_to_neo4j(const KnowledgeGraph& G, const std::string& uri, const std::string& user,
                         const std::string& password, const CommunityMap* communities) {
  graphdb::BoltSession session(uri, user, password);
  const PushResult result =
      run_all(G, communities, [&](const detail::PushStatement& s) { session.run(s.text, s.parameters); });
  session.close();
  return result;
}

PushResult push_to_falkordb(const KnowledgeGraph& G, const std::string& uri, const std::optional<std::string>& user,
                            const std::optional<std::string>& password, const CommunityMap* communities,
                            const std::string& graph_name) {
  graphdb::FalkorGraph graph(graphdb::parse_falkordb_uri(uri, user, password), graph_name);
  return run_all(G, communities, [&](const detail::PushStatement& s) { graph.query(s.text, s.parameters); });
}

}  // namespace kelvora::graph::exporters
