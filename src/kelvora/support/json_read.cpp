// The fast whole-text reader: simdjson parses, the value is built from its tape.
// Anything simdjson refuses, or reads otherwise than parse_json would, goes to
// parse_json, so both readers accept the same texts and give the same values
// and messages.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"
#include "kelvora/support/record_json.hpp"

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
bool parse_simd(simdjson::dom::parser& parser, std::string_view text, bool is_padded, simdjson::dom::element& root) {
  if (has_negative_zero_integer(text)) return false;
  // As deep as parse_json reads, and no deeper: every element then converts.
  if (parser.max_depth() != JSON_MAX_DEPTH || parser.capacity() < text.size()) {
    if (parser.allocate(text.size() == 0 ? 1 : text.size(), JSON_MAX_DEPTH) != simdjson::SUCCESS) return false;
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

Json parse_json_fast(std::string_view text) { return parse_fast(text, false); }

Json parse_json_fast(const std::string& text) { return parse_fast(text, padded(text)); }

JsonDom::JsonDom(const std::string& text, bool utf8_only) : parser_(take_parser()) {
  fast_ = parse_simd(*parser_, text, padded(text), root_);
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

// Whether none of the eight bytes at `p` is '"', '\\', below 0x20 or above 0x7F.
bool plain_word(const char* p) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const auto has_zero = [&](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  return (((w - 0x20 * ONES) & ~w & HIGH) | (w & HIGH) | has_zero(w ^ (0x22 * ONES)) | has_zero(w ^ (0x5C * ONES))) == 0;
}

// A strict reader that builds nothing, for the shapes of large files written by
// this system (ASCII, non-ASCII escaped). It answers only for texts it is sure
// of: every byte ASCII, numbers of modest length, surrogate escapes in pairs,
// nesting within bounds; anything else goes to the full reader, which also
// names the faults.
class ShapeScan {
 public:
  explicit ShapeScan(std::string_view text) : t_(text) {}

  std::optional<std::vector<JsonShape>> run(const std::vector<std::string_view>& keys) {
    std::vector<JsonShape> out(keys.size() + 1);
    skip_space();
    if (at_end()) return std::nullopt;
    if (t_[i_] == '{') {
      out[0] = {true, "object", 0};
      ++i_;
      skip_space();
      if (peek() == '}') {
        ++i_;
      } else {
        for (;;) {
          std::string_view key;
          if (peek() != '"' || !string_token(&key) || key.find('\\') != std::string_view::npos) return std::nullopt;
          skip_space();
          if (peek() != ':') return std::nullopt;
          ++i_;
          skip_space();
          JsonShape member;
          if (!value(1, &member)) return std::nullopt;
          ++*out[0].length;
          for (std::size_t k = 0; k < keys.size(); ++k)
            if (key == keys[k]) out[k + 1] = member;
          skip_space();
          if (peek() == ',') {
            ++i_;
            skip_space();
            continue;
          }
          if (peek() != '}') return std::nullopt;
          ++i_;
          break;
        }
      }
    } else if (!value(0, &out[0])) {
      return std::nullopt;
    }
    skip_space();
    if (!at_end()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int MAX_DEPTH = 500;
  static constexpr std::size_t MAX_NUMBER = 40;

  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[i_]; }
  void skip_space() {
    while (!at_end() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool hex4(unsigned& cp) {
    if (i_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_ + k];
      if (!hex(c)) return false;
      cp = cp * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    i_ += 4;
    return true;
  }

  // At an opening quote; `raw` gets the text between the quotes, `length` its characters.
  bool string_token(std::string_view* raw, std::size_t* length = nullptr) {
    const std::size_t from = ++i_;
    std::size_t chars = 0;
    for (;;) {
      // Runs of eight bytes that are none of '"', '\\', a control or a non-ASCII byte.
      while (i_ + 8 <= t_.size() && plain_word(t_.data() + i_)) {
        i_ += 8;
        chars += 8;
      }
      if (at_end()) return false;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20 || c >= 0x80) return false;
      ++chars;
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      const char e = peek();
      ++i_;
      if (e == 'u') {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (peek() != '\\' || i_ + 1 >= t_.size() || t_[i_ + 1] != 'u') return false;
          i_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
    }
    if (raw) *raw = t_.substr(from, i_ - from);
    if (length) *length = chars;
    ++i_;
    return true;
  }

  bool number() {
    const std::size_t from = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    return i_ - from <= MAX_NUMBER;
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // One value; `shape`, when given, gets its kind and length.
  bool value(int depth, JsonShape* shape) {
    if (depth > MAX_DEPTH) return false;
    const char c = peek();
    const auto give = [&](std::string_view type, std::optional<std::size_t> length) {
      if (shape) *shape = {true, type, length};
      return true;
    };
    if (c == '"') {
      std::size_t chars = 0;
      return string_token(nullptr, &chars) && give("string", chars);
    }
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      std::size_t count = 0;
      ++i_;
      skip_space();
      if (peek() == close) {
        ++i_;
        return give(object ? "object" : "array", 0);
      }
      for (;;) {
        if (object) {
          if (peek() != '"' || !string_token(nullptr)) return false;
          skip_space();
          if (peek() != ':') return false;
          ++i_;
          skip_space();
        }
        if (!value(depth + 1, nullptr)) return false;
        ++count;
        skip_space();
        if (peek() == ',') {
          ++i_;
          skip_space();
          continue;
        }
        if (peek() != close) return false;
        ++i_;
        return give(object ? "object" : "array", count);
      }
    }
    if (c == 't') return literal("true") && give("boolean", std::nullopt);
    if (c == 'f') return literal("false") && give("boolean", std::nullopt);
    if (c == 'n') return literal("null") && give("null", std::nullopt);
    return number() && give("number", std::nullopt);
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<JsonShape>> json_shapes_fast(std::string_view text, const std::vector<std::string_view>& keys) {
  return ShapeScan(text).run(keys);
}

}  // namespace kelvora::support
