#pragma once
// A run for the registered resolvers: per-file records joined as the driver
// joins them (the run's lists hold the records' own objects), builders for the
// records, and the edges a resolver added read back as short tuples.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::testing {

struct ResolverRun {
  std::vector<extraction::FileRecord> per_file;
  extraction::RecordList nodes;
  extraction::RecordList edges;
  size_t edges_before = 0;

  explicit ResolverRun(const std::vector<Json>& files) {
    for (const auto& file : files) per_file.push_back(extraction::FileRecord::from_json(file));
    for (auto& record : per_file) {
      nodes.insert(nodes.end(), record.nodes.begin(), record.nodes.end());
      edges.insert(edges.end(), record.edges.begin(), record.edges.end());
    }
    edges_before = edges.size();
  }

  using Resolve = std::function<void(std::vector<extraction::FileRecord>&, extraction::RecordList&,
                                     extraction::RecordList&)>;
  ResolverRun& apply(const Resolve& resolve) {
    edges_before = edges.size();
    resolve(per_file, nodes, edges);
    return *this;
  }

  // (source, target, relation, confidence) of each edge added by the last apply.
  using Added = std::tuple<std::string, std::string, std::string, std::string>;
  std::vector<Added> added() const {
    std::vector<Added> out;
    for (size_t i = edges_before; i < edges.size(); ++i)
      out.emplace_back(extraction::str_field(*edges[i], "source"), extraction::str_field(*edges[i], "target"),
                       extraction::str_field(*edges[i], "relation"), extraction::str_field(*edges[i], "confidence"));
    return out;
  }

  const Record* node(const std::string& id) const {
    for (const auto& n : nodes)
      if (extraction::str_field(*n, "id") == id) return n.get();
    return nullptr;
  }
};

// A code node; `extra` keys are added after the usual ones.
inline Json code_node(const std::string& id, const std::string& label, const std::string& file,
                      const Json& extra = Json::object(), const std::string& location = "L1") {
  Json n = {{"id", id}, {"label", label}, {"file_type", "code"}, {"source_file", file}, {"source_location", location}};
  for (const auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

inline Json edge_of(const std::string& source, const std::string& target, const std::string& relation,
                    const std::string& file, const Json& extra = Json::object()) {
  Json e = {{"source", source}, {"target", target}, {"relation", relation}, {"confidence", "EXTRACTED"},
            {"source_file", file}, {"source_location", "L1"}, {"weight", 1.0}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

inline Json raw_call_of(const std::string& caller, const std::string& callee, const std::string& file,
                        const Json& extra = Json::object(), const std::string& location = "L5") {
  Json c = {{"caller_nid", caller}, {"callee", callee}, {"source_file", file}, {"source_location", location}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// One per-file record: nodes, edges, raw calls, then the side keys of `extra`.
inline Json file_of(std::vector<Json> nodes, std::vector<Json> edges, std::vector<Json> raw_calls = {},
                    const Json& extra = Json::object()) {
  Json r = {{"nodes", Json(nodes)}, {"edges", Json(edges)}, {"raw_calls", Json(raw_calls)}};
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

}  // namespace kelvora::testing
