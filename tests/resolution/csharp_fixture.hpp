/*
 * Inline builders return plain JSON nodes and edges, and list turns them into records in the order
 * given. An empty namespace, alias, scope, token or qualifier keeps its key out of the JSON rather
 * than storing an empty value, so a test can tell "not stamped" from "stamped". Nothing checks
 * that an edge's ends exist, so the ids passed to the edge builders have to match the nodes by
 * hand.
 */
#pragma once
// Small C# graphs for the name resolver and its passes: type, namespace and
// file nodes, `using` edges and type references as the extractors stamp them.
#include <initializer_list>
#include <string>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::testing::csharp {

// The files the name resolver's and the passes' graphs share.
inline const std::string A = "/p/A.cs";
inline const std::string B = "/p/B.cs";
inline const std::string V = "/p/V.razor";

inline Json type_node(const std::string& id, const std::string& label, const std::string& file, const std::string& ns,
                      const std::string& loc = "L1") {
  Json n = {{"id", id}, {"label", label}, {"file_type", "code"}, {"source_file", file}, {"source_location", loc}};
  if (!ns.empty()) n["metadata"] = {{"namespace", ns}};
  return n;
}
// Without an id, the label "Data" gives "ns:Data"; pass one when the same namespace needs a second
// node.
inline Json namespace_node(const std::string& label, const std::string& file, const std::string& id = "") {
  return {{"id", id.empty() ? "ns:" + label : id}, {"label", label}, {"type", "namespace"}, {"file_type", "code"},
          {"source_file", file}, {"source_location", "L1"}};
}
// A path without a slash becomes the label whole, as npos + 1 wraps to 0.
inline Json file_node(const std::string& id, const std::string& file) {
  return {{"id", id}, {"label", file.substr(file.rfind('/') + 1)}, {"file_type", "code"}, {"source_file", file},
          {"source_location", "L1"}};
}
// Keeps the source keys but leaves them empty, which differs from a node without those keys.
inline Json placeholder(const std::string& id, const std::string& label) {
  return {{"id", id}, {"label", label}, {"file_type", "code"}, {"source_file", ""}, {"source_location", ""}};
}
inline Json using_edge(const std::string& from, const std::string& kind, const std::string& target,
                       const std::string& alias = "", const std::string& scope_id = "",
                       const std::string& to = "t") {
  Json meta = {{"using_kind", kind}, {"target_fqn", target}};
  if (!alias.empty()) meta["alias"] = alias;
  // The scope kind follows from scope_id: empty means the using holds for the file, otherwise for
  // the namespace of that id.
  meta["scope_kind"] = scope_id.empty() ? "file" : "namespace";
  if (!scope_id.empty()) meta["scope_id"] = scope_id;
  return {{"source", from}, {"target", to}, {"relation", "imports"}, {"context", "import"}, {"metadata", meta}};
}
// A type reference as the walker writes it; `qualifier` marks it qualified.
inline Json type_ref(const std::string& from, const std::string& to, const std::string& relation,
                     const std::string& file, const std::string& token, const std::string& qualifier = "") {
  Json e = {{"source", from}, {"target", to}, {"relation", relation}, {"source_file", file}, {"source_location", "L2"}};
  if (!token.empty()) e["metadata"] = {{"ref_token", token}};
  if (!qualifier.empty()) {
    e["metadata"]["qualified"] = true;
    e["metadata"]["ref_qualifier"] = qualifier;
  }
  return e;
}
inline extraction::RecordList list(std::initializer_list<Json> items) {
  extraction::RecordList out;
  for (const auto& i : items) out.push_back(extraction::make_record(i));
  return out;
}

}  // namespace kelvora::testing::csharp
