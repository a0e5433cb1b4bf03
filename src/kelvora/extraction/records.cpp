/*
 * Converts between Json objects and FileRecords and gives the Json side its field lookups. Both
 * from_json forms split the object through support::record_lists_from and end in from_lists, which
 * moves the parts in; to_json goes the other way. An error or a skip has no member of its own:
 * each is a key in `extra`, which the predicates look up.
 */
#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

namespace {

Json list_to(const RecordList& list) {
  Json out = Json::array();
  // A null pointer becomes an empty object, so the output keeps one entry per list entry.
  for (const auto& r : list) out.push_back(r ? r->to_json() : Json::object());
  return out;
}

const std::string EMPTY;

}  // namespace

Json* find_field(Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto& fields = record.get_ref<Json::object_t&>();
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

const Json* find_field(const Json& record, std::string_view key) { return find_field(const_cast<Json&>(record), key); }

void set_str_field(Json& record, std::string_view key, std::string_view value) {
  Json* field = find_field(record, key);
  if (field != nullptr && field->is_string())
    support::assign_fitted(field->get_ref<std::string&>(), value);
  else
    record[std::string(key)] = std::string(value);
}

const std::string& str_field(const Json& record, std::string_view key) {
  const Json* value = find_field(record, key);
  // The shared EMPTY gives the returned reference something that outlives the call.
  if (value == nullptr || !value->is_string()) return EMPTY;
  return value->get_ref<const std::string&>();
}

bool FileRecord::has_error() const {
  auto it = extra.find("error");
  if (it == extra.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  // Any other type counts as an error, even false or 0.
  return true;
}

std::string FileRecord::error() const {
  auto it = extra.find("error");
  if (it == extra.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool FileRecord::is_skipped() const { return extra.contains("skipped"); }

Json FileRecord::to_json() const {
  Json out = Json::object();
  out["nodes"] = list_to(nodes);
  out["edges"] = list_to(edges);
  if (raw_calls) out["raw_calls"] = list_to(*raw_calls);
  // Written last, so a key here named "nodes" would replace the list set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// The split takes its input apart, so the const form hands it a copy.
FileRecord FileRecord::from_json(const Json& record) { return from_lists(support::record_lists_from(Json(record))); }
FileRecord FileRecord::from_json(Json&& record) { return from_lists(support::record_lists_from(std::move(record))); }

FileRecord FileRecord::from_lists(support::RecordLists&& parts) {
  FileRecord r;
  r.nodes = std::move(parts.nodes);
  r.edges = std::move(parts.edges);
  r.raw_calls = std::move(parts.raw_calls);
  r.extra = std::move(parts.extra);
  return r;
}

FileRecord FileRecord::error_record(const std::string& text) {
  FileRecord r;
  r.extra["error"] = text;
  return r;
}

}  // namespace kelvora::extraction
