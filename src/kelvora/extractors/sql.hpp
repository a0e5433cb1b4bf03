#pragma once
// The SQL extractor: one SQL script into its tables, views, routines, triggers
// and indexes, the foreign keys between tables, the tables that views and
// routines read, and, by text scans, Firebird blocks, foreign keys the tree
// missed and routines lost to a syntax error.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_sql(const std::string& path);
// Parses `content` instead of the file's bytes.
FileRecord extract_sql_content(const std::string& path, const std::string& content);

const Vocabulary& sql_vocabulary();

// The missing-grammar text, install hint included.
extern const char* const SQL_MISSING_TEXT;

// Key of a table name: each "."-separated part trimmed, one pair of double
// quotes, backticks or brackets dropped, lower-cased.
std::string norm_ident(std::string_view name);

struct SqlScan {
  std::string masked;                              // one output byte per input byte
  std::vector<std::pair<size_t, size_t>> spans;    // preserved delimited identifiers [start, end)
};
// Strings and comments blanked (line breaks kept), delimited identifiers kept.
SqlScan scan_sql(std::string_view text);
std::string mask_sql_comments(std::string_view text);

// The objects and table reads of one Firebird PSQL block, given its text and
// line, added to the builder (which holds the file node `file_id`).
// `table_of` maps a table name to its node id (a stub when unknown).
void sql_firebird_block(RecordBuilder& rb, const std::string& file_id, const std::string& text, int line,
                        const std::function<std::string(const std::string&)>& table_of);

}  // namespace kelvora::extractors
