/*
 * Builds a record's nodes and edges directly, with one set of ids deciding whether a node is
 * stored or dropped, while edges are appended without a check that their ends exist.
 */
#include "kelvora/extractors/plain_record.hpp"

#include <utility>

#include "kelvora/extractors/scan.hpp"

namespace kelvora::extractors {

bool PlainRecord::add_node(const std::string& id, const std::string& label, const char* file_type,
                           const std::string& source_file, const Json& location) {
  // insert tells whether the id was new, so one lookup both tests and claims it.
  if (!ids_.insert(id).second) return false;
  record_.nodes.push_back(extraction::make_record(scan_node(id, label, file_type, source_file, location)));
  return true;
}

bool PlainRecord::copy_node(const Record& node) {
  // Copied nodes claim ids in the same set, so add_node later refuses them.
  if (!ids_.insert(extraction::str_field(node, "id")).second) return false;
  record_.nodes.push_back(extraction::make_record(node));
  return true;
}

Json plain_edge(const std::string& source, const std::string& target, const char* relation,
                const std::string& source_file, const Json& location) {
  Json e = Json::object();
  e["source"] = source;
  e["target"] = target;
  e["relation"] = relation;
  e["confidence"] = "EXTRACTED";
  e["source_file"] = source_file;
  if (!location.is_null()) e["source_location"] = location;
  e["weight"] = 1.0;
  return e;
}

}  // namespace kelvora::extractors
