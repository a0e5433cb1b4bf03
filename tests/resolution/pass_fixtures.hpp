#pragma once
// Whole extraction runs over small trees, and their edges written as short
// texts that name both ends by label and file, so a table can say where an
// edge must end without spelling node ids.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::testing {

using kelvora::Json;
using extraction::FileRecord;
using extraction::make_id;
using extraction::make_record;
using extraction::RecordList;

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

inline Files with(Files base, const Files& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// One row of a table of runs: a tree and what its record must hold.
struct RunCase {
  const char* name;
  Files files;
  std::vector<std::string> present = {};    // edge texts the record holds
  std::vector<std::string> absent = {};     // and those it does not
  std::vector<std::string> once = {};       // edge texts it holds exactly once
  std::vector<std::string> stubs = {};      // sourceless stub labels it holds
  std::vector<std::string> not_stubs = {};  // and those it does not
};

inline void check_run(const RunCase& c, const extraction::ExtractOptions& options = {}) {
  using ::testing::Contains;
  using ::testing::Not;
  SCOPED_TRACE(c.name);
  TempTree tree;
  for (const auto& [rel, content] : c.files) tree.write(rel, content);
  const Json record = run_tree(tree, c.files, options);
  const auto edges = edge_texts(record);
  for (const auto& e : c.present) EXPECT_THAT(edges, Contains(e));
  for (const auto& e : c.absent) EXPECT_THAT(edges, Not(Contains(e)));
  for (const auto& e : c.once) EXPECT_EQ(edges.count(e), 1u) << e;
  const auto stubs = stub_labels(record);
  for (const auto& s : c.stubs) EXPECT_THAT(stubs, Contains(s));
  for (const auto& s : c.not_stubs) EXPECT_THAT(stubs, Not(Contains(s)));
}

}  // namespace kelvora::testing
