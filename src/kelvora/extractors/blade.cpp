/*
 * Scans the template's text with three regular expressions instead of parsing it, and turns each
 * match into an edge from the template's own node to a node for the matched name. The scans run
 * one after another over the whole text and share one set of ids, so a repeated name adds a single
 * node but one edge per match.
 */
#include "kelvora/extractors/blade.hpp"

#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

Json blade_node(const std::string& id, const std::string& label, const std::string& path) {
  return scan_node(id, label, "code", path, nullptr);
}

}  // namespace

extraction::FileRecord extract_blade(const std::string& path) {
  static const support::Regex include_re(R"(@include\(['"]([^'"]+)['"])");
  static const support::Regex livewire_re(R"(<livewire:([\w.\-]+))");
  static const support::Regex click_re(R"(wire:click=['"]([^'"]+)['"])");
  const auto text = read_lf_text(path);
  extraction::FileRecord record;
  if (!text) {
    // An unreadable file yields a record with this error and no nodes or edges.
    record.extra["error"] = "cannot read " + path;
    return record;
  }
  std::unordered_set<std::string> ids;
  const std::string self = extraction::make_id(path);
  ids.insert(self);
  record.nodes.push_back(extraction::make_record(blade_node(self, support::path_name(path), path)));
  auto target = [&](const std::string& id, const std::string& label, const char* relation) {
    if (ids.insert(id).second) record.nodes.push_back(extraction::make_record(blade_node(id, label, path)));
    record.edges.push_back(extraction::make_record(scored_edge(self, id, relation, path, nullptr)));
  };
  // A dotted view name becomes a path before the id is made: "partials.header" gives the id of
  // "partials/header", while the label stays dotted.
  for (const auto& m : include_re.find_all(*text))
    target(extraction::make_id(support::replace_all(m.group(1), ".", "/")), m.group(1), "includes");
  for (const auto& m : livewire_re.find_all(*text)) target(extraction::make_id(m.group(1)), m.group(1), "uses_component");
  for (const auto& m : click_re.find_all(*text)) target(extraction::make_id(m.group(1)), m.group(1), "binds_method");
  return record;
}

}  // namespace kelvora::extractors
