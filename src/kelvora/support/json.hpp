#pragma once
// JSON values and the writer of every JSON text the system emits.
#include <nlohmann/json.hpp>

#include "kelvora/support/json_map.hpp"

#include <iosfwd>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace kelvora {

// Insertion-ordered: many outputs depend on key order. Used as nlohmann's
// ordered_json is; only the object type differs (see json_map.hpp).
using Json = nlohmann::basic_json<json_object::OrderedMap>;

namespace support {

struct JsonStyle {
  // Absent: one line. "compact" picks the separators below.
  std::optional<int> indent;
  // Without indent: false gives ", " and ": ", true gives "," and ":".
  // With indent: items end lines with "," and keys take ": ".
  bool compact = false;
  // Every character outside ASCII as \uXXXX (surrogate pairs beyond the BMP).
  // Either way an ill-formed UTF-8 sequence in a string is written as U+FFFD.
  bool ensure_ascii = true;
  // An empty list or object as "[]" / "{}" on one line (also when indented).
};

// Shortest text that reads back as the same double: fixed notation for decimal
// exponents -4..15 with ".0" on whole numbers, else exponent form (1e-05, 1e+16).
// NaN and infinities come out as NaN, Infinity, -Infinity.
std::string format_double(double value);

std::string dump_json(const Json& value, const JsonStyle& style = {});
// A text dump_json writes between quotes unchanged: every byte 0x20..0x7E and
// none a quote or a backslash. Checked eight bytes at a time.
bool plain_json_text(std::string_view text);
// Streams the text so large values are never built whole in memory.
void write_json(std::ostream& out, const Json& value, const JsonStyle& style = {});

// Deepest nesting parse_json accepts: copying or comparing a Json value
// recurses once per level, so deeper values would overflow the stack later.
inline constexpr int JSON_MAX_DEPTH = 1000;

// Parse JSON text: the whole text is one value, so trailing bytes (a NUL among
// them) are bad input. Throws ValueError with the parser's message on bad input,
// and on nesting deeper than JSON_MAX_DEPTH. Numbers keep their kind: 1 reads
// back as an integer, 1.0 as a double.
Json parse_json(std::string_view text);
// The same texts, values and errors as parse_json, read many times faster: for
// large inputs on the main road (cache entries, graph files).
Json parse_json_fast(std::string_view text);
// The same; a text with room for a fast reader's padding past its end (as
// read_file_bytes leaves) is read where it lies instead of copied.
Json parse_json_fast(const std::string& text);
inline Json parse_json_fast(const char* text) { return parse_json_fast(std::string_view(text)); }

// The kind ("null", "boolean", "number", "string", "object" or "array") of a
// value and its length: characters of a text, items or members of a container
// as written (a repeated member counts each time).
struct JsonShape {
  bool present = false;
  std::string_view type;
  std::optional<std::size_t> length;
};
// The shape of the top-level value and of the members named `keys` of a
// top-level object (a repeated member: the last), for large files this system
// wrote: the fast reader validates the text and builds no values. None for any
// text it refuses (a fault, a number it cannot hold, nesting deeper than
// JSON_MAX_DEPTH), so that a full reader can take it or name the fault.
std::optional<std::vector<JsonShape>> json_shapes_fast(std::string_view text, const std::vector<std::string_view>& keys);
// The same; a text with room for the fast reader's padding is read where it lies.
std::optional<std::vector<JsonShape>> json_shapes_fast(const std::string& text, const std::vector<std::string_view>& keys);

// The parser takes a NUL for the end of its input and would accept what stands
// before it; no valid JSON text holds one (inside strings it must be escaped).
// The parse error of the first NUL, for whole-text readers of their own.
std::optional<std::string> json_nul_error(std::string_view text);

}  // namespace support
}  // namespace kelvora
