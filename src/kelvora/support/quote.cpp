/*
 * Turns strings and Json values into the text that messages show. Strings go through quoted, which
 * copies printable characters and escapes the rest byte by byte or code point by code point.
 * literal_form walks a Json tree with its own stack and sends strings and object keys to quoted
 * and other scalars to append_scalar. text_form and plain_text differ from it mainly in leaving a
 * top-level string unquoted.
 */
#include "kelvora/support/quote.hpp"

#include <cmath>
#include <cstdint>

#include "kelvora/support/text.hpp"

namespace kelvora::support {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, so small values are zero-padded and bits
// above digits * 4 are lost: the caller must pick a width that fits. Value 9 with prefix x and 2
// digits gives \x09.
void append_hex(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(HEX_DIGITS[(value >> shift) & 0xF]);
}

void append_escaped(std::string& out, char32_t cp) {
  if (cp <= 0xFF)
    append_hex(out, 'x', cp, 2);
  else if (cp <= 0xFFFF)
    append_hex(out, 'u', cp, 4);
  else
    append_hex(out, 'U', cp, 8);
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text holds none, so a double quote never needs
  // escaping. With both kinds present, single quotes win and each ' is escaped: it's becomes
  // "it's", but a'b"c becomes 'a\'b"c'.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\'' && quote == '\'') {
        out += "\\'";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        append_hex(out, 'x', c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const Utf8Step st = utf8_step(text, i);
    if (!st.ok) {
      // Bytes that are not UTF-8 can only come from a file-system name; show
      // each one as the surrogate a lossless decoding maps it to (U+DC80..U+DCFF).
      for (size_t k = 0; k < st.len; ++k)
        append_hex(out, 'u', 0xDC00u + static_cast<unsigned char>(text[i + k]), 4);
    } else if (is_printable(st.cp)) {
      out.append(text.substr(i, st.len));
    } else {
      append_escaped(out, st.cp);
    }
    // Both outcomes of the decode step advance by the bytes it covered, so a bad sequence is
    // passed over once and decoding resumes right after it.
    i += st.len;
  }
  out.push_back(quote);
  return out;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += support::quoted(items[k]);
  }
  out += "]";
  return out;
}

namespace {

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    out += format_double(d);
  }
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: out += support::quoted(v.get_ref<const std::string&>()); break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_float(out, v.get<double>()); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case Json::value_t::binary: out += "b''"; break;
    default: out += "None"; break;
  }
}

}  // namespace

std::string literal_form(const Json& root) {
  // One container still being written. It points into `root`, which is not changed during the
  // walk, so the iterators stay valid.
  struct Frame {
    const Json* value;
    Json::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back({&v, v.cbegin(), true});
    } else {
      append_scalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    // An empty container reaches this on its first visit and closes at once, as [] or {}.
    if (f.it == f.value->cend()) {
      out += f.value->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ", ";
    f.first = false;
    // The iterator moves on before the child opens, so the parent resumes at its next item once
    // the child's frame is popped. For {"a": [1, true]} this yields {'a': [1, True]}.
    auto it = f.it++;
    if (f.value->is_object()) {
      out += support::quoted(it.key());
      out += ": ";
    }
    open(*it);  // may grow the stack; f is not used afterwards
  }
  return out;
}

// Only a top-level string loses its quotes: "a" gives a, while ["a"] gives ['a'].
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : literal_form(v); }

std::string plain_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return format_double(v.get<double>());
    default: {
      JsonStyle style;
      style.ensure_ascii = false;
      return dump_json(v, style);
    }
  }
}

}  // namespace kelvora::support
