// The fast whole-text reader: simdjson parses, the value is built from its tape.
// Anything simdjson refuses, or reads otherwise than parse_json would, goes to
// parse_json, so both readers accept the same texts and give the same values
// and messages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"
#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::support {

namespace {

// Whether some "-0" could be a number: one stands after "[", "," or ":" (spaces
// between) and before no digit, "." or exponent. A text without one needs no
// string-aware scan, and finding each "-" is fast.
bool may_hold_negative_zero(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)));
    if (!p) return false;
    if (p + 1 >= end || p[1] != '0') continue;
    const char next = p + 2 < end ? p[2] : ' ';
    if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
    const char* q = p;
    while (q > begin && (q[-1] == ' ' || q[-1] == '\n' || q[-1] == '\r' || q[-1] == '\t')) --q;
    if (q == begin || q[-1] == '[' || q[-1] == ',' || q[-1] == ':') return true;
  }
  return false;
}

// "-0" is an integer to parse_json but simdjson reads it as 0, which parse_json
// gives for "0": the value alone does not tell them apart. Only a number counts:
// "-0" inside a text (a date, a version) is common and harmless.
bool has_negative_zero_integer(std::string_view text) {
  if (!may_hold_negative_zero(text)) return false;
  const std::size_t n = text.size();
  for (std::size_t at = text.find_first_of("\"-"); at < n; at = text.find_first_of("\"-", at + 1)) {
    if (text[at] == '"') {
      // The closing quote: the next one not escaped by an odd run of backslashes.
      for (;;) {
        const void* q = std::memchr(text.data() + at + 1, '"', n - at - 1);
        if (!q) return false;
        at = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
        std::size_t slashes = 0;
        while (text[at - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
    } else if (at + 1 < n && text[at + 1] == '0') {
      const char next = at + 2 < n ? text[at + 2] : ' ';
      if (next != '.' && next != 'e' && next != 'E') return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// The bytes past the text's end up to SIMDJSON_PADDING are ours to read (as
// read_file_bytes leaves them), so the text needs no padded copy.
bool padded(const std::string& text) { return text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING; }

// simdjson into `root`, refusing what parse_json reads otherwise or refuses for
// depth; false: leave the text to parse_json. A parser that has read before
// keeps its buffers and its depth, and grows them as a text needs.
bool parse_simd(simdjson::dom::parser& parser, std::string_view text, bool is_padded, simdjson::dom::element& root,
                std::size_t max_depth = JSON_MAX_DEPTH, std::size_t least_capacity = 1) {
  if (has_negative_zero_integer(text)) return false;
  // As deep as parse_json reads, and no deeper: every element then converts.
  if (parser.max_depth() != max_depth || parser.capacity() < text.size()) {
    if (parser.allocate(std::max(text.size(), least_capacity), max_depth) != simdjson::SUCCESS) return false;
  }
  return parser.parse(text.data(), text.size(), !is_padded).get(root) == simdjson::SUCCESS;
}

// Parsers are kept for the next document, one per thread, unless they grew
// large: a parser holds about ten times its capacity.
constexpr std::size_t KEEP_PARSER_CAPACITY = std::size_t{1} << 20;

std::unique_ptr<simdjson::dom::parser>& spare_parser() {
  thread_local std::unique_ptr<simdjson::dom::parser> spare;
  return spare;
}

std::unique_ptr<simdjson::dom::parser> take_parser() {
  auto& spare = spare_parser();
  return spare ? std::move(spare) : std::make_unique<simdjson::dom::parser>();
}

void give_back(std::unique_ptr<simdjson::dom::parser> parser) {
  if (parser && parser->capacity() <= KEEP_PARSER_CAPACITY) spare_parser() = std::move(parser);
}

Json parse_fast(std::string_view text, bool is_padded) {
  std::unique_ptr<simdjson::dom::parser> parser = take_parser();
  simdjson::dom::element root;
  if (parse_simd(*parser, text, is_padded, root)) {
    try {
      Json out = json_from_element(root, 0);
      give_back(std::move(parser));
      return out;
    } catch (const FastReadRefused&) {
    }
  }
  give_back(std::move(parser));
  return parse_json(text);
}

}  // namespace

namespace detail {
void release_piece_parsers();
}  // namespace detail

void release_spare_json_reader() {
  spare_parser().reset();
  detail::release_piece_parsers();
}

bool parse_padded_fast(simdjson::dom::parser& parser, std::string_view padded_text, std::size_t max_depth,
                       simdjson::dom::element& root) {
  // Pieces of one text come one after another: room for most of them at once.
  return parse_simd(parser, padded_text, true, root, max_depth, std::size_t{1} << 16);
}

Json parse_json_fast(std::string_view text) { return parse_fast(text, false); }

Json parse_json_fast(const std::string& text) { return parse_fast(text, padded(text)); }

JsonDom::JsonDom(const std::string& text, bool utf8_only) : JsonDom(text, padded(text), utf8_only) {}

JsonDom::JsonDom(std::string_view padded_text, Padded, bool utf8_only) : JsonDom(padded_text, true, utf8_only) {}

JsonDom::JsonDom(std::string_view text, bool is_padded, bool utf8_only) : parser_(take_parser()) {
  fast_ = parse_simd(*parser_, text, is_padded, root_);
  if (!fast_) {
    give_back(std::move(parser_));
    // simdjson takes only UTF-8: only a text it refused needs the check.
    if (utf8_only && !is_valid_utf8(text)) throw ValueError("not UTF-8");
    json_ = parse_json(text);
  }
}

JsonDom::JsonDom(JsonDom&&) noexcept = default;
JsonDom& JsonDom::operator=(JsonDom&& other) noexcept {
  give_back(std::move(parser_));
  parser_ = std::move(other.parser_);
  root_ = other.root_;
  json_ = std::move(other.json_);
  fast_ = other.fast_;
  return *this;
}
JsonDom::~JsonDom() { give_back(std::move(parser_)); }

namespace {

// simdjson counts at most this many items of a container; beyond, count them.
constexpr std::size_t SATURATED_SIZE = 0xFFFFFF;

template <typename Container>
std::size_t items_of(Container c) {
  std::size_t n = c.size();
  if (n < SATURATED_SIZE) return n;
  n = 0;
  for (auto it = c.begin(); it != c.end(); ++it) ++n;
  return n;
}

JsonShape shape_of(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: return {true, "array", items_of(e.get_array().value_unsafe())};
    case T::OBJECT: return {true, "object", items_of(e.get_object().value_unsafe())};
    case T::STRING: return {true, "string", utf8_length(e.get_string().value_unsafe())};
    case T::INT64:
    case T::UINT64:
    case T::DOUBLE: return {true, "number", std::nullopt};
    case T::BOOL: return {true, "boolean", std::nullopt};
    case T::NULL_VALUE: break;
  }
  return {true, "null", std::nullopt};
}

std::optional<std::vector<JsonShape>> shapes_fast(std::string_view text, bool is_padded,
                                                  const std::vector<std::string_view>& keys) {
  // The tape is a validated whole text; the shapes need nothing from the
  // negative-zero check, which is about values.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.allocate(text.size() == 0 ? 1 : text.size(), JSON_MAX_DEPTH) != simdjson::SUCCESS) return std::nullopt;
  if (parser.parse(text.data(), text.size(), !is_padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::vector<JsonShape> out(keys.size() + 1);
  out[0] = shape_of(root);
  simdjson::dom::object top;
  if (root.get(top) != simdjson::SUCCESS) return out;
  // In written order, so a repeated member leaves its last value.
  for (const simdjson::dom::key_value_pair field : top) {
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (field.key == keys[k]) out[k + 1] = shape_of(field.value);
  }
  return out;
}

}  // namespace

std::optional<std::vector<JsonShape>> json_shapes_fast(std::string_view text, const std::vector<std::string_view>& keys) {
  return shapes_fast(text, false, keys);
}

std::optional<std::vector<JsonShape>> json_shapes_fast(const std::string& text, const std::vector<std::string_view>& keys) {
  return shapes_fast(text, padded(text), keys);
}

}  // namespace kelvora::support
