#pragma once
// Whole extraction runs over small trees, and their edges written as short
// texts that name both ends by label and file, so a table can say where an
// edge must end without spelling node ids.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

// The record of one run over the tree's files, in table order, anchored at the tree.
inline Json run_tree(const TempTree& tree, const Files& files, const extraction::ExtractOptions& base = {}) {
  std::vector<std::string> paths;
  for (const auto& [rel, content] : files)
    if (rel.find("go.mod") == std::string::npos) paths.push_back(tree.path(rel));
  extraction::ExtractOptions options = base;
  options.root = tree.root();
  options.parallel = false;
  return extraction::extract(paths, tree.path(".cache"), options);
}

// "Label@file" for a node with a source file, "Label@" for a sourceless stub,
// "?id" for an id no node has.
inline std::map<std::string, std::string> node_names(const Json& record) {
  std::map<std::string, std::string> out;
  for (const auto& n : record["nodes"])
    out.emplace(n.value("id", ""), n.value("label", "") + "@" + n.value("source_file", ""));
  return out;
}

// "Source@file relation[/context] Target@file", one per edge.
inline std::multiset<std::string> edge_texts(const Json& record) {
  const auto names = node_names(record);
  auto name = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? "?" + id : it->second;
  };
  std::multiset<std::string> out;
  for (const auto& e : record["edges"]) {
    std::string relation = e.value("relation", "");
    if (e.contains("context")) relation += "/" + e.value("context", "");
    out.insert(name(e.value("source", "")) + " " + relation + " " + name(e.value("target", "")));
  }
  return out;
}

// The labels of the run's sourceless stubs.
inline std::set<std::string> stub_labels(const Json& record) {
  std::set<std::string> out;
  for (const auto& n : record["nodes"])
    if (n.value("source_file", "").empty()) out.insert(n.value("label", ""));
  return out;
}

}  // namespace kelvora::testing
