#pragma once
// A per-file record for the readers whose nodes carry other shapes than the
// syntax-tree pattern's: each node with its own file type, source file and
// location (a text or null), added once per id.
#include <string>
#include <unordered_set>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extractors {

class PlainRecord {
 public:
  // Added unless a node of the id exists (first one wins); true when added.
  bool add_node(const std::string& id, const std::string& label, const char* file_type, const std::string& source_file,
                const Json& location);
  // A node made elsewhere, copied; same rule.
  bool copy_node(const Record& node);
  bool has_node(const std::string& id) const { return ids_.count(id) > 0; }
  void add_edge(Json&& edge) { record_.edges.push_back(extraction::make_record(std::move(edge))); }
  void add_edge(const Record& edge) { record_.edges.push_back(extraction::make_record(edge)); }
  extraction::FileRecord finish() { return std::move(record_); }

 private:
  std::unordered_set<std::string> ids_;
  extraction::FileRecord record_;
};

// source, target, relation, confidence "EXTRACTED", source_file, then the
// location when it is not null, then weight 1.0.
Json plain_edge(const std::string& source, const std::string& target, const char* relation,
                const std::string& source_file, const Json& location = nullptr);

}  // namespace kelvora::extractors
