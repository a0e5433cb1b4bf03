/*
 * Joins lessons, filed under whatever text cites them, to the nodes of a graph file and keeps the
 * result as a JSON sidecar in the same folder. Building maps each citation to one node id and
 * stores a fingerprint of that node's source file; writing sorts the keys and saves. Loading reads
 * the sidecar back and looks up and hashes the source files again to set a stale flag on each
 * entry. The two sides share no memory, only files, and both derive the sidecar's place and the
 * source lookup from the graph path.
 */
#include "kelvora/semantic/overlay.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>
#include <vector>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace fs = std::filesystem;

namespace {

// Strings are taken raw because dump() would wrap them in quotes. A numeric id 7 and the string
// "7" therefore give the same key.
std::string overlay_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return support::format_double(v.get<double>());
  return v.dump();
}

bool is_regular(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct GraphMaps {
  std::map<std::string, Json> node_by_id;
  std::map<std::string, std::vector<std::string>> ids_by_label;
};

// A graph that cannot be read or parsed yields empty maps rather than an error; then no citation
// resolves and the overlay holds no nodes.
GraphMaps build_id_label_maps(const std::string& graph_path) {
  GraphMaps maps;
  Json g;
  try {
    g = support::parse_json_fast(support::read_regular_file_bytes(graph_path));
  } catch (const std::exception&) {
    return maps;
  }
  if (!g.is_object()) return maps;
  const auto nodes = g.find("nodes");
  if (nodes == g.end() || !nodes->is_array()) return maps;
  for (const auto& n : *nodes) {
    if (!n.is_object()) continue;
    const auto id = n.find("id");
    if (id == n.end() || id->is_null()) continue;
    const std::string sid = overlay_text(*id);
    // With a repeated id the first record is kept, since emplace does not overwrite.
    maps.node_by_id.emplace(sid, n);
    if (auto label = n.find("label"); label != n.end() && !label->is_null()) {
      maps.ids_by_label[overlay_text(*label)].push_back(sid);
    }
  }
  return maps;
}

// An exact id wins over a label. A label counts only when a single entry carries it: if two nodes
// are both labelled "parse", the citation "parse" resolves to nothing and its lesson is left out.
std::optional<std::string> resolve_canonical_id(const std::string& citation, const GraphMaps& maps) {
  if (maps.node_by_id.count(citation)) return citation;
  const auto it = maps.ids_by_label.find(citation);
  if (it != maps.ids_by_label.end() && it->second.size() == 1) return it->second.front();
  return std::nullopt;
}

std::string field_text(const Json& node, const char* key) {
  const auto it = node.find(key);
  return it == node.end() || it->is_null() ? std::string() : overlay_text(*it);
}

// Keys sorted at every level, as the written form wants.
Json sorted_copy(const Json& v) {
  // Arrays keep their order, so the newest-first provenance survives; only object keys are
  // rearranged.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_copy(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted_copy(v[k]);
  return out;
}

}  // namespace

namespace detail {

// An absolute path is checked as it stands and never searched for under the roots. A relative one
// is joined to each root in turn, and the first regular file found wins, so the order of the roots
// decides between files of the same name.
std::optional<std::string> resolve_source_path(const std::string& source_file, const std::string& graph_path) {
  if (source_file.empty()) return std::nullopt;
  if (support::is_posix_absolute(source_file)) {
    return is_regular(source_file) ? std::optional<std::string>(source_file) : std::nullopt;
  }
  const std::string folder = support::path_parent(graph_path);
  std::vector<std::string> roots;
  // A root named in the marker file goes first. A marker that is missing, blank, unreadable or not
  // UTF-8 adds nothing, and the search goes on with the roots below.
  try {
    const std::string marker = support::path_join(folder, ".kelvora_root");
    if (is_regular(marker)) {
      std::string text = support::read_regular_file_bytes(marker);
      if (support::is_valid_utf8(text)) {
        if (support::starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
        text = support::strip(text);
        if (!text.empty()) roots.push_back(text);
      }
    }
  } catch (const std::exception&) {
  }
  const std::string parent = support::path_parent(support::absolute_path(folder));
  // When the graph sits in the standard output folder, that folder's parent is tried first: for
  // /p/OUT/graph.json, "src/a.py" is looked for as /p/src/a.py before /p/OUT/src/a.py. In any
  // other folder the order is reversed.
  if (support::path_name(support::absolute_path(folder)) == foundation::KELVORA_OUT_NAME()) {
    roots.push_back(parent);
    roots.push_back(folder);
  } else {
    roots.push_back(folder);
    roots.push_back(parent);
  }
  roots.push_back(support::current_dir());
  std::vector<std::string> tried;
  for (const auto& root : roots) {
    if (std::find(tried.begin(), tried.end(), root) != tried.end()) continue;
    tried.push_back(root);
    const std::string candidate = support::path_join(root, source_file);
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string content_hash(const std::string& path) {
  try {
    return support::sha256_file_hex(path);
  } catch (const std::exception&) {
    return "";
  }
}

// An entry without a source file has nothing to compare and is not stale; one whose file can no
// longer be found is.
bool is_stale(const Json& entry, const std::string& graph_path) {
  const std::string source = field_text(entry, "source_file");
  if (source.empty()) return false;
  const auto found = resolve_source_path(source, graph_path);
  if (!found) return true;
  const std::string stored = field_text(entry, "code_fingerprint");
  // This must come before the comparison: content_hash gives an empty string for an unreadable
  // file, which would equal an empty stored fingerprint and pass as fresh.
  if (stored.empty()) return true;
  return content_hash(*found) != stored;
}

}  // namespace detail

Json build_learning_overlay(const Json& aggregate, const std::string& graph_path, const std::optional<Timestamp>& now) {
  const Timestamp when = now ? *now : Timestamp::now_utc();
  const GraphMaps maps = build_id_label_maps(graph_path);
  const Json provenance = aggregate.value("_node_provenance", Json::object());
  Json nodes = Json::object();
  // The order sets precedence. Two citations, say an id and its label, can reach the same node;
  // the first lesson stored stays, so preferred beats tentative and tentative beats contested.
  for (const char* status : {"preferred", "tentative", "contested"}) {
    const auto list = aggregate.find(status);
    if (list == aggregate.end() || !list->is_array()) continue;
    for (const auto& e : *list) {
      const std::string citation = field_text(e, "node");
      const auto id = resolve_canonical_id(citation, maps);
      if (!id || nodes.contains(*id)) continue;
      const Json& node = maps.node_by_id.at(*id);
      // Newest first: (date, question) descending.
      std::vector<std::tuple<std::string, std::string, std::string>> events;
      // Events are filed under the citation text, not the resolved id, so the lookup uses the
      // citation.
      if (auto p = provenance.find(citation); p != provenance.end() && p->is_array()) {
        for (const auto& ev : *p) {
          if (ev.is_array() && ev.size() >= 3) events.emplace_back(overlay_text(ev[0]), overlay_text(ev[1]), overlay_text(ev[2]));
        }
      }
      // Swapping a and b gives descending order. Dates compare as text, so "2024-05-02" comes
      // before "2024-05-01"; full ties keep their incoming order.
      std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(b), std::get<1>(b)) < std::tie(std::get<0>(a), std::get<1>(a));
      });
      // Cutting after the sort drops the oldest events: of seven, the newest five remain.
      if (events.size() > detail::PROVENANCE_CAP) events.resize(detail::PROVENANCE_CAP);
      Json prov = Json::array();
      for (const auto& [date, q, outcome] : events) prov.push_back({{"q", q}, {"date", date}, {"outcome", outcome}});
      const bool contested = std::string_view(status) == "contested";
      const std::string source = field_text(node, "source_file");
      const auto located = detail::resolve_source_path(source, graph_path);
      Json entry = Json::object();
      entry["status"] = status;
      entry["score"] = e.value("score", 0.0);
      // Contested records count uses in "pos" and carry their own "last"; the others count in "n"
      // and take the date of their newest event, or an empty string without events.
      entry["uses"] = contested ? e.value("pos", 0) : e.value("n", 0);
      std::string last = contested ? field_text(e, "last") : std::string();
      if (!contested && last.empty() && !events.empty()) last = std::get<0>(events.front());
      entry["last"] = last;
      const std::string label = field_text(node, "label");
      entry["label"] = node.contains("label") && !node["label"].is_null() ? label : citation;
      entry["source_file"] = source;
      // A file not found now leaves an empty fingerprint, which is_stale later reports as stale if
      // the node names a source.
      entry["code_fingerprint"] = located ? detail::content_hash(*located) : std::string();
      entry["provenance"] = std::move(prov);
      if (contested) {
        entry["verdict"] = e.value("verdict", std::string("even"));
        entry["neg"] = e.value("neg", 0);
      }
      nodes[*id] = std::move(entry);
    }
  }
  return {{"version", detail::LEARNING_SCHEMA_VERSION}, {"generated_at", when.isoformat()}, {"nodes", nodes}};
}

std::string write_learning_sidecar(const Json& aggregate, const std::string& graph_path,
                                   const std::optional<Timestamp>& now) {
  const Json overlay = build_learning_overlay(aggregate, graph_path, now);
  support::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = false;
  const std::string path = support::path_join(support::path_parent(graph_path), LEARNING_SIDECAR_NAME);
  detail::write_text_file(path, support::dump_json(sorted_copy(overlay), style) + "\n");
  return path;
}

Json load_learning_overlay(const std::string& graph_path) {
  try {
    const std::string path = support::path_join(support::path_parent(graph_path), LEARNING_SIDECAR_NAME);
    const std::string text = support::read_regular_file_bytes(path);
    if (!support::is_valid_utf8(text)) return Json::object();
    const Json data = support::parse_json(text);
    if (!data.is_object()) return Json::object();
    const auto nodes = data.find("nodes");
    if (nodes == data.end() || !nodes->is_object()) return Json::object();
    Json out = Json::object();
    for (const auto& [id, entry] : nodes->items()) {
      // A malformed entry is skipped alone, so the others still load.
      if (!entry.is_object()) continue;
      Json copy = entry;
      // Worked out afresh on each load, replacing any "stale" value in the file, because the
      // sources may change after the sidecar is written.
      copy["stale"] = detail::is_stale(entry, graph_path);
      out[id] = std::move(copy);
    }
    return out;
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace kelvora::semantic
