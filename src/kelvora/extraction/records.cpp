#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

namespace {

// Json for a source to copy from, Json const for one to keep.
template <typename J>
decltype(auto) take(J& value) {
  if constexpr (std::is_const_v<J>)
    return static_cast<const Json&>(value);
  else
    return static_cast<Json&&>(value);
}

template <typename J>
RecordList list_from(J& record, const char* key) {
  RecordList out;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (auto& item : *it)
    if (item.is_object()) out.push_back(make_record(Json(take<J>(item))));
  return out;
}

Json list_to(const RecordList& list) {
  Json out = Json::array();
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
  if (value == nullptr || !value->is_string()) return EMPTY;
  return value->get_ref<const std::string&>();
}

bool FileRecord::has_error() const {
  auto it = extra.find("error");
  if (it == extra.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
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
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

namespace {

template <typename J>
FileRecord record_from(J& record) {
  FileRecord r;
  if (!record.is_object()) return r;
  r.nodes = list_from(record, "nodes");
  r.edges = list_from(record, "edges");
  if (record.contains("raw_calls")) r.raw_calls = list_from(record, "raw_calls");
  for (auto it = record.begin(); it != record.end(); ++it) {
    const std::string& k = it.key();
    if (k == "nodes" || k == "edges" || k == "raw_calls") continue;
    r.extra[k] = take<J>(it.value());
  }
  return r;
}

}  // namespace

FileRecord FileRecord::from_json(const Json& record) { return record_from(record); }
FileRecord FileRecord::from_json(Json&& record) { return record_from(record); }

FileRecord FileRecord::error_record(const std::string& text) {
  FileRecord r;
  r.extra["error"] = text;
  return r;
}

}  // namespace kelvora::extraction
