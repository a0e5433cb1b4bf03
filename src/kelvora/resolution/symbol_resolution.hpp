#pragma once
// The symbol-fact pass: the facts of one run turned into symbol nodes and into
// edges that reach the true defining node across files, through aliases, named,
// star and namespace re-exports.
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/symbol_facts.hpp"

namespace kelvora::resolution {

// Collects the facts of the JavaScript-family inputs, then of the Python inputs, and applies them.
void augment_symbol_resolution_edges_impl(const std::vector<std::string>& paths, RecordList& nodes,
                                          RecordList& edges, const std::string& root);
// The same, with each input's facts read from its per-file record (parallel to
// `paths`) where its extractor left them, so no input is parsed twice.
void augment_symbol_resolution_edges_from_records(const std::vector<std::string>& paths,
                                                  const std::vector<extraction::FileRecord>& records,
                                                  RecordList& nodes, RecordList& edges, const std::string& root);
// The same, taking the facts out of the records as they are read (they hold none afterwards).
void augment_symbol_resolution_edges_taking_facts(const std::vector<std::string>& paths,
                                                  std::vector<extraction::FileRecord>& records, RecordList& nodes,
                                                  RecordList& edges, const std::string& root);
// Appends symbol nodes and edges and re-points some extractors' re-export edges.
void apply_symbol_resolution_facts(const std::vector<std::string>& paths, RecordList& nodes, RecordList& edges,
                                   const std::string& root, const SymbolResolutionFacts& facts);

// The path of a node's or edge's source_file: relative ones under the root,
// resolved; "" for "". Memoised per text.
class JsSourcePaths {
 public:
  explicit JsSourcePaths(std::string root) : root_(std::move(root)) {}
  const std::string& operator()(const std::string& source_file);

 private:
  std::string root_;
  std::unordered_map<std::string, std::string> memo_;
  // A file's nodes come together: the last answer mostly serves again.
  const std::string* last_key_ = nullptr;
  const std::string* last_value_ = nullptr;
};

}  // namespace kelvora::resolution
