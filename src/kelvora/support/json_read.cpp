// The fast whole-text reader: simdjson parses, the value is built from its tape.
// Anything simdjson refuses, or reads otherwise than parse_json would, goes to
// parse_json, so both readers accept the same texts and give the same values
// and messages.
#include <simdjson.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::support {

namespace {

struct NotForUs {};

// Objects up to this size look keys up by scanning, as Json itself does.
constexpr std::size_t SCAN_KEYS = 32;

Json convert(simdjson::dom::element e, int depth) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: {
      if (depth >= JSON_MAX_DEPTH) throw NotForUs{};
      simdjson::dom::array a;
      if (e.get(a) != simdjson::SUCCESS) throw NotForUs{};
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(a.size());
      for (simdjson::dom::element item : a) items.push_back(convert(item, depth + 1));
      return out;
    }
    case T::OBJECT: {
      if (depth >= JSON_MAX_DEPTH) throw NotForUs{};
      simdjson::dom::object o;
      if (e.get(o) != simdjson::SUCCESS) throw NotForUs{};
      Json out = Json::object();
      auto& fields = out.get_ref<Json::object_t&>();
      const std::size_t n = o.size();
      fields.reserve(n);
      if (n <= SCAN_KEYS) {
        // A repeated key keeps its first place and takes the later value.
        for (auto field : o) fields[std::string(field.key)] = convert(field.value, depth + 1);
      } else {
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(n);
        for (auto field : o) {
          auto [it, fresh] = at.try_emplace(field.key, fields.size());
          if (fresh)
            fields.emplace_back(std::string(field.key), convert(field.value, depth + 1));
          else
            (fields.begin() + static_cast<std::ptrdiff_t>(it->second))->second = convert(field.value, depth + 1);
        }
      }
      return out;
    }
    case T::STRING: return Json(std::string(e.get_string().value_unsafe()));
    case T::INT64: {
      // A non-negative integer reads back unsigned, as parse_json gives it.
      const std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case T::UINT64: return Json(e.get_uint64().value_unsafe());
    case T::DOUBLE: return Json(e.get_double().value_unsafe());
    case T::BOOL: return Json(e.get_bool().value_unsafe());
    case T::NULL_VALUE: return Json(nullptr);
  }
  throw NotForUs{};
}

// "-0" is an integer to parse_json but a double to simdjson. Only a number
// counts: "-0" inside a text (a date, a version) is common and harmless.
bool has_negative_zero_integer(std::string_view text) {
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

Json parse_json_fast(std::string_view text) {
  if (!has_negative_zero_integer(text)) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
      try {
        return convert(root, 0);
      } catch (const NotForUs&) {
      }
    }
  }
  return parse_json(text);
}

std::optional<std::vector<JsonShape>> json_shapes_fast(std::string_view text, const std::vector<std::string_view>& keys) {
  using T = simdjson::dom::element_type;
  const auto shape_of = [](simdjson::dom::element e) {
    JsonShape s;
    s.present = true;
    switch (e.type()) {
      case T::ARRAY: s.type = "array"; s.length = simdjson::dom::array(e).size(); break;
      case T::OBJECT: s.type = "object"; s.length = simdjson::dom::object(e).size(); break;
      case T::STRING: s.type = "string"; s.length = utf8_length(e.get_string().value_unsafe()); break;
      case T::INT64:
      case T::UINT64:
      case T::DOUBLE: s.type = "number"; break;
      case T::BOOL: s.type = "boolean"; break;
      case T::NULL_VALUE: s.type = "null"; break;
    }
    return s;
  };
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::vector<JsonShape> out(keys.size() + 1);
  out[0] = shape_of(root);
  if (root.type() == T::OBJECT) {
    for (auto field : simdjson::dom::object(root)) {
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (field.key == keys[k]) out[k + 1] = shape_of(field.value);
    }
  }
  return out;
}

}  // namespace kelvora::support
