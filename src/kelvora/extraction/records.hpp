#pragma once
// The records that carry structural extraction: per-file records and the state
// of one extraction run.
//
// Nodes, edges and raw calls are Records (support/record.hpp) held by shared
// pointer, so the per-file record and the run's joined lists see the same
// object: a rewrite made through one list is seen through the other. A record
// keeps its fields in insertion order, each name an interned id and each value
// a pointer (to the one pooled copy of a text or a scalar, or to a list or an
// object of the field's own), and reads like a Json object ((*rec)["source"], .value(...),
// .find(...)); a field's text is changed by setting a new one. The helpers below
// (str_field, find_field, json_field, set_str_field) are what hot passes use.
// Lookups scan the fields comparing name lengths first, which is fastest for
// records of a dozen fields.
//
// Records are never copied between stages: a cache entry's lists move into the
// FileRecord (from_lists), the joined lists move into the extraction
// result once the per-file records are dropped, and graph assembly moves each
// record's attributes into the graph. Producers should build a record once and
// move it into its list (nodes.push_back(make_record(std::move(obj)))): the
// record and its field array then lie in memory kept for what lasts the run
// (support/lasting.hpp), apart from each step's working memory, and its pooled
// texts in memory of their own.
//
// Where a record turns into text and back:
//   - cache entries: written straight from the records, each field's text or
//     value as the JSON writer lays it out, and read straight into records: the
//     fast reader (simdjson) gives each member as a field, a text into the
//     field's text and anything else as a Json (support/record_json.hpp; the
//     graph file's reader for the reading commands works the same way);
//   - worker messages: to_json() as CBOR, byte for byte;
//   - the graph file: the writer lays node and link objects out as lists of
//     (name, value pointer) over the graph's attributes and never copies them.
//
// `extra` also carries what a later pass needs from the file's syntax tree, so
// that no pass parses a file again, each as the file wrote it: "symbol_facts"
// (JavaScript family and Python, the cross-file symbol pass,
// extraction/symbol_scan.hpp), "python_use_facts" (the Python import-use pass,
// python_use_scan.hpp), "java_facts" and "php_facts" (the Java and PHP type
// passes, java_scan.hpp, php_scan.hpp). They are stored with the cache entry
// like any other key and never reach the extraction result; a pass parses the
// file itself, through the same scan, only for a record without them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/record.hpp"
#include "kelvora/support/record_lists.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

using RecordPtr = std::shared_ptr<Record>;
using RecordList = std::vector<RecordPtr>;

inline RecordPtr make_record(Record value = Record()) { return make_shared_record(std::move(value)); }
// From a Json object (a cache entry, a test's literal); its texts are moved.
inline RecordPtr make_record(Json&& value) { return make_shared_record(std::move(value)); }
inline RecordPtr make_record(const Json& value) { return make_shared_record(value); }

// The member `key` of an object; null when absent or not an object. Lengths are
// compared before bytes, which most of a record's dozen keys fail at once.
const Json* find_field(const Json& record, std::string_view key);
Json* find_field(Json& record, std::string_view key);

// The same for records.
inline const RecordField* find_field(const Record& record, RecordKey key) { return record.get(key); }
inline RecordField* find_field(Record& record, RecordKey key) { return record.get(key); }

// A field's value when it is not a text (a nested object or list, a number, ...);
// null when absent or a text.
inline const Json* json_field(const Record& record, RecordKey key) {
  const RecordField* f = record.get(key);
  return f == nullptr ? nullptr : f->json_if();
}
inline Json* json_field(Record& record, RecordKey key) {
  RecordField* f = record.get(key);
  return f == nullptr ? nullptr : f->json_if();
}

// The text of a record's field; "" when it is absent or not a text.
const std::string& str_field(const Json& record, std::string_view key);
// A literal key is settled to its id where it is written (see RecordKey).
inline const std::string& str_field(const Record& record, RecordKey key) { return record.str(key); }
// Inline so that the length of a literal key is known where it is called.
inline const std::string& str_field(const Json& record, const char* key) {
  return str_field(record, std::string_view(key));
}
// A member of a field that holds an object (a record's "metadata"); "" otherwise.
inline const std::string& str_field(const RecordField& field, std::string_view key) {
  static const std::string empty;
  const Json* value = field.json_if();
  return value == nullptr ? empty : str_field(*value, key);
}
inline const std::string& str_field(const RecordField& field, const char* key) {
  return str_field(field, std::string_view(key));
}

// Sets `key` of an object to a text. A text already there keeps its place and
// its room (no new allocation when the value fits); else as record[key] = value.
void set_str_field(Json& record, std::string_view key, std::string_view value);
inline void set_str_field(Record& record, RecordKey key, std::string_view value) { record.set(key, value); }
// The same for a text held anywhere.
inline void assign_text(std::string& to, std::string_view value) { support::assign_fitted(to, value); }

struct PythonUseFacts;  // python_use_scan.hpp

// What one extractor returns for one file.
struct FileRecord {
  RecordList nodes;
  RecordList edges;
  std::optional<RecordList> raw_calls;  // absent when the producer sets none
  Json extra = Json::object();          // every other key (parse_errors, side tables, symbol_facts, error, ...)
  // The Python import-use facts, typed, for the passes of this run (never
  // serialised): beside their stored form in `extra` until the cache entry is
  // written, then alone.
  std::shared_ptr<const PythonUseFacts> python_use_facts;

  bool has_error() const;           // "error" present and non-empty
  std::string error() const;        // "" when absent
  bool is_skipped() const;          // "skipped" present
  // nodes, edges, raw_calls (when present), then the other keys in their order.
  Json to_json() const;
  // Records that are not objects are dropped; a missing list is empty.
  static FileRecord from_json(const Json& record);
  static FileRecord from_json(Json&& record);  // moves the values out
  // The parts as a cache entry's reader splits them (the same split).
  static FileRecord from_lists(support::RecordLists&& parts);
  // {"nodes": [], "edges": [], "error": text}
  static FileRecord error_record(const std::string& text);
};

using Extractor = std::function<FileRecord(const std::string& path)>;

// One extraction run, as the cross-file passes see it.
struct ExtractionRun {
  std::vector<std::string> inputs;   // input paths as text, input order
  std::vector<FileRecord> per_file;  // parallel to inputs
  RecordList nodes;                  // joined lists: the same objects as per_file's
  RecordList edges;
  RecordList raw_calls;
  std::string anchor;                // resolved anchor root
  RecordList context_nodes;          // resolution context (never returned)
  RecordList context_edges;
};

}  // namespace kelvora::extraction
