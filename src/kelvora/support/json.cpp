/*
 * Turns Json values into text and text back into Json. Writer walks a value with its own stack and
 * appends to one buffer, which dump_json returns whole and write_json empties into a stream as it
 * fills. Parsing checks the text for NUL bytes and excessive nesting before nlohmann's parser sees
 * it, and reports failures as ValueError. Beside these stand the number format Writer uses and a
 * fast test for text that needs no escaping.
 */
#include "kelvora/support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelvora/support/errors.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::support {

namespace {

constexpr char HEX[] = "0123456789abcdef";
// A threshold, not a cap: the size is checked after each child, so one long string can take the
// buffer well past it.
constexpr size_t FLUSH_AT = size_t{1} << 16;

// How each ASCII byte is written inside a string: nullptr stands as it is.
struct AsciiEscapes {
  // Entries for control characters point into this object's own `controls`, so a copy would still
  // point into the original.
  const char* text[128] = {};
  char controls[32][7] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 0x20; ++c) {
      const char buf[7] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF], 0};
      for (int k = 0; k < 7; ++k) controls[c][k] = buf[k];
    }
    for (int c = 0; c < 0x20; ++c) text[c] = controls[c];
    text[static_cast<int>('"')] = "\\\"";
    text[static_cast<int>('\\')] = "\\\\";
    text[static_cast<int>('\n')] = "\\n";
    text[static_cast<int>('\r')] = "\\r";
    text[static_cast<int>('\t')] = "\\t";
    text[static_cast<int>('\b')] = "\\b";
    text[static_cast<int>('\f')] = "\\f";
  }
};
constinit const AsciiEscapes ESCAPES;

void append_u(std::string& out, uint32_t unit) {
  const char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                       HEX[unit & 0xF]};
  out.append(buf, 6);
}

template <typename Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes iteratively with an explicit stack, so nesting depth costs heap, not stack.
class Writer {
 public:
  // An indent wins over `compact`. A negative indent counts as 0, which still breaks lines but
  // adds no spaces; with neither option the separators keep their trailing space.
  Writer(std::string& buf, std::ostream* out, const JsonStyle& style)
      : buf_(buf), out_(out), ensure_ascii_(style.ensure_ascii) {
    if (style.indent) {
      indent_ = *style.indent < 0 ? 0 : static_cast<size_t>(*style.indent);
      indented_ = true;
      item_sep_ = ",";
      key_sep_ = ": ";
    } else if (style.compact) {
      item_sep_ = ",";
      key_sep_ = ":";
    }
  }

  void write(const Json& root) {
    // A scalar or empty root pushes no frame, so the loop below is skipped.
    open_or_scalar(root);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.it == top.end) {
        const char close = top.value->is_object() ? '}' : ']';
        stack_.pop_back();
        // Runs after the pop, so the closing bracket is indented like the line that opened it.
        if (indented_) newline(stack_.size());
        buf_.push_back(close);
        continue;
      }
      if (!top.first) buf_.append(item_sep_);
      top.first = false;
      if (indented_) newline(stack_.size());
      // Points into the caller's tree rather than the stack, so it survives the reallocation a
      // push may cause.
      const Json* child;
      if (top.value->is_object()) {
        string(top.it.key());
        buf_.append(key_sep_);
        child = &top.it.value();
      } else {
        child = &*top.it;
      }
      ++top.it;  // before open_or_scalar: a push invalidates `top`
      open_or_scalar(*child);
      if (out_ && buf_.size() >= FLUSH_AT) flush();
    }
    if (out_) flush();
  }

 private:
  struct Frame {
    const Json* value;
    Json::const_iterator it;
    Json::const_iterator end;
    bool first;
  };

  void flush() {
    out_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

  void newline(size_t depth) {
    buf_.push_back('\n');
    buf_.append(indent_ * depth, ' ');
  }

  void open_or_scalar(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
      case Json::value_t::array:
        if (v.empty()) {
          buf_.append(v.is_object() ? "{}" : "[]");
        } else {
          buf_.push_back(v.is_object() ? '{' : '[');
          // Only containers with content get a frame, which keeps "{}" and "[]" on one line even
          // when indenting. The frame holds pointers and iterators into the value, which must stay
          // unchanged during the write.
          stack_.push_back({&v, v.cbegin(), v.cend(), true});
        }
        break;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
      case Json::value_t::boolean: buf_.append(v.get<bool>() ? "true" : "false"); break;
      case Json::value_t::null: buf_.append("null"); break;
      case Json::value_t::number_integer: append_int(buf_, v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_int(buf_, v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: buf_.append(format_double(v.get<double>())); break;
      case Json::value_t::binary:
      case Json::value_t::discarded: throw ValueError("value has no JSON text form");
    }
  }

  // An ill-formed UTF-8 sequence becomes U+FFFD in both modes. Escaping its
  // bytes as lone surrogates (\udcXX) would keep them, but strict readers,
  // our own parser among them, refuse lone surrogates and so the whole file.
  void string(const std::string& s) {
    buf_.push_back('"');
    const size_t n = s.size();
    size_t run = 0;  // start of bytes still to copy as they are
    for (size_t i = 0; i < n;) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        const char* esc = ESCAPES.text[c];
        // The ASCII-only mode keeps just space..'~' raw, as JSON encoders do: DEL too is escaped.
        if (c == 0x7F && ensure_ascii_) esc = "\\u007f";
        if (esc) {
          buf_.append(s, run, i - run);
          buf_.append(esc);
          run = i + 1;
        }
        ++i;
        continue;
      }
      const Utf8Step st = utf8_step(s, i);
      if (st.ok && !ensure_ascii_) {
        i += st.len;
        continue;
      }
      buf_.append(s, run, i - run);
      if (!st.ok && !ensure_ascii_) {
        buf_.append("\xEF\xBF\xBD");
      } else if (st.cp < 0x10000) {
        append_u(buf_, st.cp);  // U+FFFD itself when ill-formed
      } else {
        const uint32_t v = st.cp - 0x10000;
        append_u(buf_, 0xD800 + (v >> 10));
        append_u(buf_, 0xDC00 + (v & 0x3FF));
      }
      i += st.len;
      run = i;
    }
    buf_.append(s, run, n - run);
    buf_.push_back('"');
  }

  std::string& buf_;
  std::ostream* out_;
  bool ensure_ascii_;
  bool indented_ = false;
  size_t indent_ = 0;
  const char* item_sep_ = ", ";
  const char* key_sep_ = ": ";
  std::vector<Frame> stack_;
};

// Deepest bracket nesting of the text, counted outside strings; stops early
// once past `limit`.
int max_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped byte, so \" does not end the string and brackets after it are not
      // miscounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the count below zero, or it would hide nesting
        // that follows.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

// Gives the shortest digits that read back as the same double, laid out by decimal exponent: plain
// from -4 to 15, exponent form outside. So 1e15 becomes "1000000000000000.0" and 1e16 becomes
// "1e+16". Infinities and NaN come out as words that strict JSON does not have.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // Shortest round-trip digits in exponent form, e.g. "-1.5e-07".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (t.front() == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  const size_t epos = t.find('e');
  std::string digits(1, t[0]);
  // Drops the point: "1.5e-07" has its 'e' at index 3 and yields "15", while "1e+16" has no
  // fraction and yields "1".
  if (epos > 2) digits.append(t.substr(2, epos - 2));
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(t.data() + epos + (t[epos + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);

  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.015 the digits are "15" and exp is -2, so one zero goes between the point and the
    // digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // Whole numbers are padded and end in ".0", so they read back as floating point: 1500 has digits
  // "15" and int_len 4, giving "1500.0".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

// True when each byte is printable ASCII other than the quote and the backslash, so the text can
// stand between quotes unescaped in either writer mode. Empty text passes.
bool plain_json_text(std::string_view text) {
  // Eight bytes at a time, without an early exit: most texts are plain. A word
  // has a byte below n (n <= 0x80) when (x - n * ONES) & ~x & HIGHS is not zero.
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - n * ONES) & ~x & HIGHS; };
  const auto bad_bytes = [&](std::uint64_t x) {
    // XOR turns the byte sought into zero, which below(..., 1) then finds. Bytes from 0x80 up are
    // caught by the first term, since below masks them out.
    return (x & HIGHS) | below(x, 0x20) | below(x ^ (0x7F * ONES), 1) | below(x ^ ('"' * ONES), 1) |
           below(x ^ ('\\' * ONES), 1);
  };
  const char* p = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time where the text has them: signed, a byte from 0x80
  // up reads below the space as a control does.
  if (n >= 16) {
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\');
    const auto bad_lanes = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    __m128i bad = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 <= n; i += 16) bad = _mm_or_si128(bad, bad_lanes(p + i));
    // The leftover is covered by the text's last 16 bytes, overlapping the block before: 20 bytes
    // are checked at offsets 0 and 4.
    if (n % 16 != 0) bad = _mm_or_si128(bad, bad_lanes(p + n - 16));
    return _mm_movemask_epi8(bad) == 0;
  }
#endif
  std::uint64_t bad = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t x;
      // memcpy because the text need not be aligned for a 64-bit load.
      std::memcpy(&x, p + i, sizeof x);
      bad |= bad_bytes(x);
    }
    // The last word may overlap the one before: a byte looked at twice changes nothing.
    if (n % 8 != 0) {
      std::uint64_t x;
      std::memcpy(&x, p + n - 8, sizeof x);
      bad |= bad_bytes(x);
    }
  } else if (n >= 4) {
    // Four to seven bytes fill one word with two overlapping halves: for 6 bytes, 0 to 3 and 2 to
    // 5. No padding is added, as zero bytes would count as controls.
    std::uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 4, sizeof tail);
    bad = bad_bytes(head | (static_cast<std::uint64_t>(tail) << 32));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned c = static_cast<unsigned char>(p[i]);
      // The unsigned subtraction folds both ends into one comparison: '~' gives 0x5E and passes,
      // DEL gives 0x5F, and a control wraps round to a huge value.
      bad |= static_cast<unsigned>(c - 0x20u > 0x5Eu) | static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
    }
  }
  return bad == 0;
}

std::string dump_json(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer(out, nullptr, style).write(value);
  return out;
}

void write_json(std::ostream& out, const Json& value, const JsonStyle& style) {
  std::string buf;
  // The slack above FLUSH_AT lets small items overshoot the threshold without a reallocation.
  buf.reserve(FLUSH_AT + 4096);
  Writer(buf, &out, style).write(value);
}

std::optional<std::string> json_nul_error(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  // The position counts from one, so a NUL at the very start is byte 1.
  return fmt::format("parse error at byte {}: unexpected NUL byte", nul + 1);
}

Json parse_json(std::string_view text) {
  if (auto nul = json_nul_error(text)) throw ValueError(*nul);
  // Checked before parsing, so text nested too deeply is refused before any tree is built.
  if (max_depth(text, JSON_MAX_DEPTH) > JSON_MAX_DEPTH)
    throw ValueError(fmt::format("JSON text nested deeper than {} levels", JSON_MAX_DEPTH));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(e.what());
  }
}

}  // namespace kelvora::support
