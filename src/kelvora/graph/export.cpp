#include "kelvora/graph/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/graph/identity.hpp"
#include "kelvora/graph/node_link.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"
#include "kelvora/support/text_hash.hpp"
#include "kelvora/support/text_order.hpp"

namespace kelvora::graph {

namespace fs = std::filesystem;

namespace detail {

// What dump_json writes for a key or a scalar, without its round trip for the common kinds.
// A double's text may be read DOUBLE_TEXT_ROOM bytes from its start, so that it
// is copied by a fixed-size move.
inline constexpr std::size_t DOUBLE_TEXT_ROOM = 32;
const std::string& double_text(double value);
void append_double_text(std::string& out, double value);
void append_scalar_text(std::string& out, const Json& value, const support::JsonStyle& style);

}  // namespace detail

namespace {

// How much of an element's sort text to make.
enum class SortText {
  none,
  // Up to the member `deciding` names, whose value no other element of the list
  // shares: a JSON text is read one way only, so two such texts first differ
  // within both, where the whole texts first differ too.
  deciding,
  whole,
};

constexpr double GIT_TIMEOUT_SECONDS = 3;

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A failing cap check counts as oversized.
bool within_size_cap(const std::string& path) {
  try {
    foundation::check_graph_file_size_cap(path);
    return true;
  } catch (...) {
    return false;
  }
}

// The file's text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_text(const std::string& path) {
  try {
    // Never past the graph-file cap, even for a file that grew after its check.
    std::string bytes = support::read_file_bytes(path, foundation::detail::max_graph_file_bytes());
    if (!support::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const support::Utf8Step st = support::utf8_step(text, i);
    if (!st.ok || !support::is_unicode_space(st.cp)) return false;
    i += st.len;
  }
  return true;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// What the graph file holds, taken in one streaming pass so the stored graph is
// never built in memory: the top-level kind and the lengths of `nodes` and
// `hyperedges` (a repeated key: the last one counts, as when parsing).
class GraphFileScan final : public nlohmann::json_sax<Json> {
 public:
  struct Member {
    bool present = false;
    std::string_view type;
    std::optional<std::size_t> length;  // items, keys or characters
  };

  std::string error;  // the parser's, when the text is not JSON
  std::string_view top_type;
  Member nodes;
  Member hyperedges;

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("boolean"); }
  bool number_integer(number_integer_t) override { return value("number"); }
  bool number_unsigned(number_unsigned_t) override { return value("number"); }
  bool number_float(number_float_t, const string_t&) override { return value("number"); }
  bool binary(binary_t&) override { return value("binary"); }
  bool string(string_t& s) override {
    Member* target = depth_ == 1 ? target_ : nullptr;
    value("string");
    if (target) target->length = support::utf8_length(s);
    return true;
  }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      target_ = k == "nodes" ? &nodes : k == "hyperedges" ? &hyperedges : nullptr;
    } else if (depth_ == 2 && counting_ && counting_->type == "object") {
      ++*counting_->length;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A value begins at the current depth.
  bool value(std::string_view type, bool container = false) {
    if (depth_ == 0) {
      top_type = type;
    } else if (depth_ == 1 && target_) {
      *target_ = Member{true, type, container ? std::optional<std::size_t>(0) : std::nullopt};
      counting_ = container ? target_ : nullptr;
      target_ = nullptr;
    } else if (depth_ == 2 && counting_ && counting_->type == "array") {
      ++*counting_->length;
    }
    return true;
  }
  bool open(std::string_view type) {
    value(type, true);
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 1) counting_ = nullptr;
    return true;
  }

  std::size_t depth_ = 0;
  Member* target_ = nullptr;    // the top-level member whose value comes next
  Member* counting_ = nullptr;  // the top-level container whose children are counted
};

// Bytes looked at together when a run of white space or of plain text is skipped.
constexpr std::size_t BLOCK = 16;

// Bit i set when byte i of the BLOCK bytes at `p` may end a text's plain run: a
// quote, a backslash, a control character or a byte past ASCII.
[[gnu::always_inline]] inline unsigned text_stops(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Flipping bit 1 takes the quote to 0x20 and keeps every control character
  // below it; less 0x21, saturated, every such byte and every byte past ASCII
  // is negative, and no other.
  const __m128i low = _mm_subs_epi8(_mm_xor_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x21));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')))));
#else
  unsigned marks = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) marks |= 1u << i;
  }
  return marks;
#endif
}

// The same for two blocks at once: most texts end within them.
[[gnu::always_inline]] inline unsigned text_stops2(const char* p) { return text_stops(p) | text_stops(p + BLOCK) << BLOCK; }

// Bit i set when byte i of the BLOCK bytes at `p` is not JSON white space.
[[gnu::always_inline]] inline unsigned space_stops(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i space = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
  return ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu;
#else
  unsigned marks = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    const char b = p[i];
    if (b != ' ' && b != '\n' && b != '\r' && b != '\t') marks |= 1u << i;
  }
  return marks;
#endif
}

// Bit i set when byte i of the BLOCK bytes at `p` is not a space.
[[gnu::always_inline]] inline unsigned non_spaces(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))) & 0xFFFFu;
#else
  unsigned marks = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    if (p[i] != ' ') marks |= 1u << i;
  }
  return marks;
#endif
}

// The first byte from `p` on that `stops` marks, `Width` bytes a step. The
// byte at the window's end is NUL, which every `stops` marks, so no bound is
// checked: the bytes loaded past it must be readable, and are never taken.
template <unsigned (*Stops)(const char*), std::size_t Width>
[[gnu::always_inline]] inline char* first_stop(char* p) {
  for (;; p += Width) {
    if (const unsigned marks = Stops(p)) return p + std::countr_zero(marks);
  }
}

// One strict pass over a JSON text that keeps no values, only the open
// containers and a small window of the text: the same answers as the full
// scan, in memory that does not grow with the file. Nothing for a text it does
// not plainly accept (a fault, a top-level key written with escapes, nesting
// deeper than JSON_MAX_DEPTH, a lone surrogate, a number a double cannot hold):
// the full scan then takes it or names the fault. A text it accepts is valid
// JSON, so UTF-8 and not blank.
//
// The walk keeps its place in locals; whatever is rare (a refill, an escape, a
// character past ASCII, a token cut by the window's end, the top-level names)
// goes to the members below, which keep it in p_.
class GraphShapeScan {
 public:
  // The text comes from `read(into, room)`, which gives the bytes it put there
  // (0 at the end).
  using Read = std::function<std::size_t(char*, std::size_t)>;
  // Two blocks may be loaded at any place up to the window's end, and the
  // byte there is always NUL.
  explicit GraphShapeScan(Read read) : read_(std::move(read)), window_(WINDOW + 2 * BLOCK) {
    p_ = end_ = window_.data();
  }

  std::optional<GraphFileScan> run() {
    char* p = p_;
    char* end = end_;
    std::size_t depth = 0;  // open containers
    char top = 0;           // the innermost one
    const auto close = [&]() __attribute__((always_inline)) {
      if (--depth == 1) {
        counting_ = nullptr;
        counted_ = 0;
      }
      top = depth ? open_[depth - 1] : 0;
    };
    // The members' place and the walk's, one handed to the other.
    const auto to_members = [&]() __attribute__((always_inline)) { p_ = p; };
    const auto from_members = [&]() __attribute__((always_inline)) {
      p = p_;
      end = end_;
    };
    // At least `n` bytes (n is small) at p.
    const auto have = [&](std::size_t n) __attribute__((always_inline)) {
      if (static_cast<std::size_t>(end - p) >= n) return true;
      to_members();
      const bool ok = refill(n);
      from_members();
      return ok;
    };
    // The byte at end is NUL, so a look at p, or past a byte found before
    // end, needs no bound.
    // `broken` when the writer puts a line break here (after an opening
    // bracket or a comma), which is then looked for first.
    const auto skip_space = [&](bool broken = false) __attribute__((always_inline)) {
      // A line break and its indent, as the writer lays items out. The NUL at
      // end stops the run there.
      const auto line = [&]() __attribute__((always_inline)) {
        char* q = p + 1 + std::countr_zero(non_spaces(p + 1) | 1u << BLOCK);
        const bool done = static_cast<unsigned char>(*q) > ' ';
        p = q;
        return done;
      };
      if (broken && p[0] == '\n') {
        if (line()) return;
      } else {
        // Most values follow their comma or colon at once or after one space.
        if (static_cast<unsigned char>(*p) > ' ') return;
        if (p[0] == ' ' && static_cast<unsigned char>(p[1]) > ' ') {
          ++p;
          return;
        }
        if (p[0] == '\n' && line()) return;
      }
      p = first_stop<space_stops, BLOCK>(p);
      if (p != end) return;
      to_members();
      skip_space_run();
      from_members();
    };
    // A string from its opening quote, its value not wanted: one whose plain
    // run ends in its closing quote within the window is passed over here.
    const auto skip_string = [&]() __attribute__((always_inline)) {
      char* stop = first_stop<text_stops, BLOCK>(p + 1);
      if (*stop == '"') {
        p = stop + 1;
        return true;
      }
      to_members();
      const bool ok = string(nullptr, nullptr, nullptr);
      from_members();
      return ok;
    };

  value:
    // A value at the current depth: a scalar is read whole, a container opened
    // and its first item read in turn (or closed at once when empty).
    skip_space();
    if (p == end) return std::nullopt;
  value_here:
    // The value's first byte is at p, before end.
    {
      const char c = *p;
      const bool container = c == '{' || c == '[';
      GraphFileScan::Member* measured = nullptr;  // a top-level member's text, whose length is wanted
      if (depth > 2) {
        // The common case: nothing of a value this deep is wanted.
      } else if (depth == 2) {
        if (counted_ == '[') ++*counting_->length;
      } else if (depth == 0) {
        scan_.top_type = type_of(c);
      } else if (target_) {
        *target_ = GraphFileScan::Member{true, type_of(c), container ? std::optional<std::size_t>(0) : std::nullopt};
        counting_ = container ? target_ : nullptr;
        counted_ = container ? c : 0;
        if (c == '"') measured = target_;
        target_ = nullptr;
      }
      if (container) {
        ++p;
        if (depth >= open_.size()) return std::nullopt;
        open_[depth++] = top = c;
        skip_space(true);
        if (*p == (c == '{' ? '}' : ']')) {
          ++p;
          close();
          goto after;
        }
        if (c == '{') goto key;
        goto value;
      }
      bool ok;
      if (c == '"') {
        if (measured) {
          std::size_t chars = 0;
          to_members();
          ok = string(&chars, nullptr, nullptr);
          from_members();
          measured->length = chars;
        } else {
          ok = skip_string();
        }
      } else if ((c == 't' || c == 'n') && end - p >= 4) {
        ok = std::memcmp(p, c == 't' ? "true" : "null", 4) == 0;
        p += 4;
      } else if (c == 'f' && end - p >= 5) {
        ok = std::memcmp(p, "false", 5) == 0;
        p += 5;
      } else if (char* after = c == 't' || c == 'f' || c == 'n' ? nullptr : plain_number(p, end, ok)) {
        p = after;
      } else {
        to_members();
        ok = c == 't' ? literal("true") : c == 'f' ? literal("false") : c == 'n' ? literal("null") : number();
        from_members();
      }
      if (!ok) return std::nullopt;
      goto after;
    }

  key:
    // A member's name, at its first byte, and its colon.
    if (*p != '"') return std::nullopt;
    if (depth > 2) {
      // The common case, nothing of it wanted: a plain name, the writer's ": ",
      // and a plain text or another value, each step checked as the general
      // path would; anything else is left to that path from where it stands.
      char* stop = first_stop<text_stops, BLOCK>(p + 1);
      // The three bytes at once: the NUL at end matches none of them, so a
      // match lies wholly before it.
      if (std::memcmp(stop, "\": ", 3) == 0) {
        p = stop + 3;
        if (*p != '"') {
          if (static_cast<unsigned char>(*p) > ' ') goto value_here;
          goto value;
        }
        stop = first_stop<text_stops, BLOCK>(p + 1);
        if (*stop != '"') goto value_here;
        p = stop + 1;
        if (*p != ',') goto after;
        ++p;
        skip_space(true);
        goto key;
      }
    }
    if (depth == 1) {
      // Only "nodes" and "hyperedges" are looked for: a longer name is neither.
      std::string name;
      bool escaped = false;
      to_members();
      const bool ok = string(nullptr, &escaped, &name);
      from_members();
      if (!ok) return std::nullopt;
      if (escaped) return std::nullopt;  // the name the escapes stand for is the full scan's to read
      target_ = name == "nodes" ? &scan_.nodes : name == "hyperedges" ? &scan_.hyperedges : nullptr;
    } else {
      if (!skip_string()) return std::nullopt;
      if (depth == 2 && counted_ == '{') ++*counting_->length;
    }
    if (*p != ':') {
      skip_space();
      if (*p != ':') return std::nullopt;
    }
    // The writer's ": " before a value; the NUL at end is not above ' '.
    if (p[1] == ' ' && static_cast<unsigned char>(p[2]) > ' ') {
      p += 2;
      goto value_here;
    }
    ++p;
    goto value;

  after:
    // A value has ended: the text's end, or what follows it in its container.
    skip_space();
    if (depth == 0) {
      if (have(1)) return std::nullopt;
      return std::move(scan_);
    }
    {
      // At the text's end this is the NUL there, which nothing below takes.
      const char c = *p++;
      if (c == ',') {
        skip_space(true);
        if (top == '{') goto key;
        if (p == end) return std::nullopt;
        goto value_here;
      }
      if (c != (top == '{' ? '}' : ']')) return std::nullopt;
      close();
      goto after;
    }
  }

 private:
  static constexpr std::size_t WINDOW = std::size_t{1} << 16;

  // At least `n` bytes (n is small) at p_, the window refilled when it runs short.
  bool have(std::size_t n) { return static_cast<std::size_t>(end_ - p_) >= n || refill(n); }

  [[gnu::noinline]] bool refill(std::size_t n) {
    const std::size_t kept = static_cast<std::size_t>(end_ - p_);
    std::memmove(window_.data(), p_, kept);
    p_ = window_.data();
    end_ = p_ + kept;
    while (!ended_ && static_cast<std::size_t>(end_ - p_) < n) {
      const std::size_t got = read_(end_, WINDOW - static_cast<std::size_t>(end_ - p_));
      if (got == 0) ended_ = true;
      end_ += got;
    }
    *end_ = '\0';
    return static_cast<std::size_t>(end_ - p_) >= n;
  }

  // A number without an exponent that ends inside the window, the common kind,
  // read where it lies: where it ends, with `ok` telling whether it is well
  // formed and a double holds it. Nothing for any other, which number() reads.
  // The NUL at `end` stops every run of digits.
  static char* plain_number(char* p, const char* end, bool& ok) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    char* q = p + (*p == '-');
    const char* whole = q;
    if (*q == '0') {
      ++q;
    } else {
      while (digit(*q)) ++q;
      if (q == whole) {
        ok = false;
        return q == end ? nullptr : q;
      }
    }
    const long whole_digits = q - whole;
    if (*q == '.') {
      const char* fraction = ++q;
      while (digit(*q)) ++q;
      if (q == fraction && q != end) {
        ok = false;
        return q;
      }
    }
    if (q == end || *q == 'e' || *q == 'E') return nullptr;
    ok = whole_digits <= 300;
    return q;
  }

  [[gnu::noinline]] void skip_space_run() {
    for (;;) {
      p_ = first_stop<space_stops, BLOCK>(p_);
      if (p_ != end_ || !refill(1)) return;
    }
  }

  // What a value is, by its first byte.
  static std::string_view type_of(char c) {
    return c == '{'                 ? "object"
           : c == '['               ? "array"
           : c == '"'               ? "string"
           : c == 't' || c == 'f'   ? "boolean"
           : c == 'n'               ? "null"
                                    : "number";
  }

  bool literal(std::string_view word) {
    if (!have(word.size()) || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // The digits at p_, how many, and their value while it stays small.
  std::size_t digits(long* value = nullptr) {
    std::size_t n = 0;
    while (have(1) && *p_ >= '0' && *p_ <= '9') {
      if (value && *value < 100000) *value = *value * 10 + (*p_ - '0');
      ++p_;
      ++n;
    }
    return n;
  }

  // A number a double holds: one that might overflow is the full scan's to judge.
  [[gnu::noinline]] bool number() {
    if (have(1) && *p_ == '-') ++p_;
    if (!have(1)) return false;
    long whole_digits = 1;
    if (*p_ == '0') {
      ++p_;
    } else {
      whole_digits = static_cast<long>(digits());
      if (whole_digits == 0) return false;
    }
    if (have(1) && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
    }
    long exponent = 0;
    if (have(1) && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (have(1) && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (digits(&exponent) == 0) return false;
      if (negative) exponent = -exponent;
    }
    return whole_digits + exponent <= 300;
  }

  // Four hex digits after "\u".
  bool hex4(std::uint32_t& out) {
    if (!have(4)) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // A string from its opening quote; `chars`, when given, counts the
  // characters it stands for, `escaped` is set when it holds an escape, and
  // `text` keeps its first bytes (enough to tell the names looked for).
  [[gnu::noinline]] bool string(std::size_t* chars, bool* escaped, std::string* text) {
    constexpr std::size_t KEPT = 16;
    ++p_;
    std::size_t count = 0;
    for (;;) {
      // A run of plain ASCII at once, up to the next byte that needs a look.
      char* stop = first_stop<text_stops2, 2 * BLOCK>(p_);
      const auto run = static_cast<std::size_t>(stop - p_);
      count += run;
      if (text && text->size() < KEPT) text->append(p_, std::min(run, KEPT - text->size()));
      p_ = stop;
      if (p_ == end_) {
        if (!refill(1)) return false;
        continue;
      }
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        if (chars) *chars = count;
        return true;
      }
      if (b < 0x20) return false;
      ++count;
      if (b == '\\') {
        if (escaped) *escaped = true;
        ++p_;
        if (!have(1)) return false;
        const char e = *p_++;
        if (e == 'u') {
          std::uint32_t cp = 0;
          if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!have(2) || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      // One well-formed UTF-8 sequence: no overlong form, surrogate or code point past U+10FFFF.
      std::size_t len = 0;
      unsigned char lo = 0x80, hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
      } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      } else {
        return false;
      }
      if (!have(len)) return false;
      for (std::size_t i = 1; i < len; ++i) {
        const auto c = static_cast<unsigned char>(p_[i]);
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return false;
      }
      if (text && text->size() < KEPT) text->append(p_, len);
      p_ += len;
    }
  }

  Read read_;
  std::vector<char> window_;
  char* p_;
  char* end_;
  bool ended_ = false;
  GraphFileScan scan_;
  std::array<char, support::JSON_MAX_DEPTH> open_{};  // the open containers, '{' or '['
  GraphFileScan::Member* target_ = nullptr;    // the top-level member whose value comes next
  GraphFileScan::Member* counting_ = nullptr;  // the top-level container whose children are counted
  char counted_ = 0;                           // its kind, '{' or '[', while there is one
};

// The scan of a text held whole, handed over at most `chunk` bytes a read.
std::optional<GraphFileScan> scan_graph_text_fast(std::string_view text,
                                                  std::size_t chunk = std::numeric_limits<std::size_t>::max()) {
  return GraphShapeScan([text, chunk](char* into, std::size_t room) mutable {
           const std::size_t n = std::min({room, chunk, text.size()});
           std::memcpy(into, text.data(), n);
           text.remove_prefix(n);
           return n;
         })
      .run();
}

// The full scan, which also names the fault of a text that is not JSON.
GraphFileScan scan_graph_text_full(std::string_view text) {
  GraphFileScan scan;
  if (auto nul = support::json_nul_error(text)) {
    scan.error = *nul;
    return scan;
  }
  Json::sax_parse(text.begin(), text.end(), &scan);
  return scan;
}

// What the graph file at `path` holds: nothing when it cannot be read or is not
// UTF-8; blank when it holds only white space; else its scan. A well-formed
// file, the common case, costs one pass of the fast reader.
struct GraphFileRead {
  bool text = false;
  bool blank = false;
  GraphFileScan scan;
};

// A text the fast scan declined: judged, and its fault named.
GraphFileRead read_graph_text_full(std::string_view bytes) {
  GraphFileRead read;
  if (!support::is_valid_utf8(bytes)) return read;
  read.text = true;
  read.blank = is_blank(bytes);
  if (!read.blank) read.scan = scan_graph_text_full(bytes);
  return read;
}

// The scan of a regular file as it is read, so that its text is never held
// whole; nothing when it cannot be read to its end within `cap` bytes or the
// scan declines it.
std::optional<GraphFileScan> scan_graph_file_fast(const std::string& path, std::uint64_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  bool failed = false;
  std::uint64_t total = 0;
  std::optional<GraphFileScan> scan = GraphShapeScan([&](char* into, std::size_t room) -> std::size_t {
                                        for (;;) {
                                          const ssize_t n = ::read(fd, into, room);
                                          if (n < 0 && errno == EINTR) continue;
                                          if (n < 0) failed = true;
                                          total += n > 0 ? static_cast<std::uint64_t>(n) : 0;
                                          if (total > cap) failed = true;
                                          return failed || n <= 0 ? 0 : static_cast<std::size_t>(n);
                                        }
                                      }).run();
  ::close(fd);
  if (failed) return std::nullopt;
  return scan;
}

GraphFileRead read_graph_file(const std::string& path) {
  GraphFileRead read;
  // Never past the graph-file cap, even for a file that grew after its check.
  const std::uint64_t cap = foundation::detail::max_graph_file_bytes();
  // A well-formed file, the common case, is scanned as it is read; any other
  // is read whole, to be judged and its fault named.
  if (auto fast = scan_graph_file_fast(path, cap)) {
    read.text = true;
    read.scan = std::move(*fast);
    return read;
  }
  std::string bytes;
  try {
    bytes = support::read_file_bytes(path, cap);
  } catch (...) {
    return read;
  }
  if (auto fast = scan_graph_text_fast(bytes)) {
    read.text = true;
    read.scan = std::move(*fast);
    return read;
  }
  return read_graph_text_full(bytes);
}

// What the existing graph file allows: whether it may be replaced, and how many
// hyperedges it holds (for the warning about losing them).
struct ExistingGraph {
  bool refuse = false;
  ShrinkRefusal reason = ShrinkRefusal::None;
  std::optional<std::size_t> hyperedges;
};

std::optional<std::size_t> hyperedge_count(const GraphFileScan& scan) {
  if (!scan.error.empty() || scan.top_type != "object") return std::nullopt;
  return scan.hyperedges.length;
}

ExistingGraph check_existing(const std::string& path, const ExistingGraphFile& file, std::size_t new_count) {
  ExistingGraph result;
  if (!file.counted) return result;
  if (!file.error.empty()) {
    support::diag_warning(fmt::format(
        "existing {} could not be read to verify the new graph is not smaller ({}). "
        "Refusing to overwrite; pass force=True to override.",
        path, file.error));
    result.refuse = true;
    result.reason = ShrinkRefusal::Unreadable;
    return result;
  }
  const std::size_t old_count = file.nodes;
  result.hyperedges = file.hyperedges;
  if (new_count < old_count) {
    support::diag_warning(fmt::format(
        "new graph has {} nodes but existing graph.json has {} (net -{}). Refusing to overwrite. "
        "Possible causes: missing chunk files from a previous session, or fuzzy dedup collapsed "
        "same-named symbols across files during an --update on an already-current graph. "
        "Run a full rebuild (/kelvora .) to be safe, or pass force=True only if you have verified "
        "the reduction is legitimate.",
        new_count, old_count, old_count - new_count));
    result.refuse = true;
    result.reason = ShrinkRefusal::HoldsMoreNodes;
  }
  return result;
}

// What the shrink guard takes from a file that stood there.
ExistingGraphFile existing_file(const GraphFileRead& read) {
  ExistingGraphFile file;
  file.guarded = true;
  if (!read.text || read.blank) return file;  // counts as 0 nodes
  file.counted = true;
  const GraphFileScan& scan = read.scan;
  file.error = scan.error;
  if (file.error.empty()) {
    if (scan.top_type != "object") {
      file.error = fmt::format("top-level value is {}, not an object", scan.top_type);
    } else if (scan.nodes.present) {
      if (scan.nodes.length)
        file.nodes = *scan.nodes.length;
      else
        file.error = fmt::format("'nodes' is {}, which has no length", scan.nodes.type);
    }
  }
  if (file.error.empty()) file.hyperedges = hyperedge_count(scan);
  return file;
}

}  // namespace

ExistingGraphFile read_existing_graph(const std::string& path) {
  if (!path_exists(path) || !within_size_cap(path)) return {};
  return existing_file(read_graph_file(path));
}

namespace detail {

std::optional<ExistingGraphFile> scan_existing_text(std::string_view text, std::size_t chunk) {
  std::optional<GraphFileScan> scan = scan_graph_text_fast(text, std::max<std::size_t>(chunk, 1));
  if (!scan) return std::nullopt;
  GraphFileRead read;
  read.text = true;
  read.scan = std::move(*scan);
  return existing_file(read);
}

ExistingGraphFile read_existing_text(std::string_view text) { return existing_file(read_graph_text_full(text)); }

}  // namespace detail

namespace {

// The hyperedge count of the file at `path`; any failure gives nothing.
std::optional<std::size_t> existing_hyperedge_count(const std::string& path) {
  if (!path_exists(path) || !within_size_cap(path)) return std::nullopt;
  const GraphFileRead read = read_graph_file(path);
  if (!read.text || read.blank) return std::nullopt;
  return hyperedge_count(read.scan);
}

// The elements reordered by their sort texts; equal texts keep their order.
Json sorted_array(std::vector<Json>&& items) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  for (const Json& item : items) keys.push_back(detail::sort_text(item));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  keys.clear();
  keys.shrink_to_fit();

  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(items.size());
  for (std::size_t i : order) array.push_back(std::move(items[i]));
  items.clear();
  return out;
}

// copy2-like: content, permission bits and access/modification times.
bool copy_artifact(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0;
  }
  ok = (::close(out) == 0) && ok;
  ::close(in);
  return ok;
}

// Names other than the placeholders: the community names were chosen, not generated.
bool labels_are_curated(const fs::path& path) {
  try {
    const std::optional<std::string> text = read_utf8_text(path.string());
    if (!text) return false;
    const Json labels = support::parse_json(*text);
    if (!labels.is_object()) return false;
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      if (it.value() != Json("Community " + it.key())) return true;
    }
  } catch (...) {
  }
  return false;
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  if (!::localtime_r(&now, &tm)) throw RuntimeError("local date unavailable");
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

// A text made by writing through a pointer into room made ahead: no check
// per byte, and the room kept from one use to the next.
class TextBuffer {
 public:
  // Room for at least `n` more bytes, where they go.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (bytes_.size() - size_ < n) grow(n);
    return bytes_.data() + size_;
  }
  // `n` bytes were written into the room.
  void grew(std::size_t n) { size_ += n; }
  void put(std::string_view text) {
    if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  // A text that may be read up to a block past its end, copied a block at a time.
  void put_padded(std::string_view text) {
    char* to = room(text.size() + BLOCK);
    for (std::size_t i = 0; i < text.size(); i += BLOCK) std::memcpy(to + i, text.data() + i, BLOCK);
    size_ += text.size();
  }
  std::string_view view() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { bytes_.resize(std::max(bytes_.size() * 2, size_ + n)); }

  std::string bytes_;
  std::size_t size_ = 0;
};

// Bit i set when byte i of the BLOCK bytes at `p` is not written as it stands
// in a JSON text: what ends a plain run, and DEL, which is escaped.
[[gnu::always_inline]] inline unsigned unplain_bytes(const char* p) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return text_stops(p) | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F))));
#else
  unsigned marks = text_stops(p);
  for (std::size_t i = 0; i < BLOCK; ++i)
    if (p[i] == 0x7F) marks |= 1u << i;
  return marks;
#endif
}

// Copies the `n` bytes at `from` to `to`, which has BLOCK bytes of room past
// them, and tells whether every one is written as it stands.
[[gnu::always_inline]] inline bool copy_plain(char* to, const char* from, std::size_t n) {
  if (n >= BLOCK) {
    unsigned marks = 0;
    for (std::size_t i = 0; i + BLOCK <= n; i += BLOCK) {
      marks |= unplain_bytes(from + i);
      std::memcpy(to + i, from + i, BLOCK);
    }
    // The last block may overlap the one before: a byte looked at twice changes nothing.
    marks |= unplain_bytes(from + n - BLOCK);
    std::memcpy(to + n - BLOCK, from + n - BLOCK, BLOCK);
    return marks == 0;
  }
  // A short text, laid in a block of plain bytes by two pieces that may overlap.
  char block[BLOCK];
  std::memset(block, 'x', BLOCK);
  if (n >= 8) {
    std::memcpy(block, from, 8);
    std::memcpy(block + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(block, from, 4);
    std::memcpy(block + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) block[i] = from[i];
  }
  std::memcpy(to, block, BLOCK);
  return unplain_bytes(block) == 0;
}

// Whether `text` is written as it stands and every byte of it sorts above the
// closing quote: such texts, written, order as the texts themselves do.
bool orders_as_written(const std::string& text) {
  const char* from = text.data();
  const std::size_t n = text.size();
  const auto marks = [](const char* p) {
#if defined(__SSE2__)
    // Signed, bytes past ASCII are below the quote too.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return unplain_bytes(p) | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8('"'))));
#else
    unsigned below = 0;
    for (std::size_t i = 0; i < BLOCK; ++i)
      if (static_cast<unsigned char>(p[i]) < '"') below |= 1u << i;
    return unplain_bytes(p) | below;
#endif
  };
  if (n >= BLOCK) {
    unsigned found = marks(from + n - BLOCK);
    for (std::size_t i = 0; i + BLOCK <= n && found == 0; i += BLOCK) found |= marks(from + i);
    return found == 0;
  }
  char block[BLOCK];
  std::memset(block, 'x', BLOCK);
  std::memcpy(block, from, n);
  return marks(block) == 0;
}

// A text that needs escapes, the rare kind, as the writer lays it out.
[[gnu::noinline]] void append_escaped_text(TextBuffer& out, const std::string& text, const support::JsonStyle& style) {
  out.put(support::dump_json(Json(text), style));
}

// A text value as the writer lays out a Json text. Written where it is asked
// for: a graph file holds millions, most of them short.
[[gnu::always_inline]] inline void append_text_value(TextBuffer& out, const std::string& text,
                                                     const support::JsonStyle& style) {
  const std::size_t n = text.size();
  char* to = out.room(n + 2 + BLOCK);
  to[0] = '"';
  if (copy_plain(to + 1, text.data(), n)) [[likely]] {
    to[n + 1] = '"';
    out.grew(n + 2);
  } else {
    append_escaped_text(out, text, style);
  }
}

// `n` bytes of `text` written by one fixed copy of `Width` bytes, all readable.
template <std::size_t Width>
[[gnu::always_inline]] inline void put_short(TextBuffer& out, const char* text, std::size_t n) {
  std::memcpy(out.room(Width), text, Width);
  out.grew(n);
}

// What append_scalar_text writes.
void append_scalar_value(TextBuffer& out, const Json& value, const support::JsonStyle& style) {
  if (value.is_string()) return append_text_value(out, value.get_ref<const std::string&>(), style);
  if (value.is_number_float()) {
    const std::string& text = detail::double_text(value.get<double>());
    if (text.size() > detail::DOUBLE_TEXT_ROOM) return out.put(text);
    return put_short<detail::DOUBLE_TEXT_ROOM>(out, text.data(), text.size());
  }
  if (value.is_boolean()) {
    const bool yes = value.get<bool>();
    return put_short<8>(out, yes ? "true\0\0\0" : "false\0\0", yes ? 4 : 5);
  }
  if (value.is_null()) return put_short<8>(out, "null\0\0\0", 4);
  if (value.is_number_integer()) {
    // Signed or not, as std::to_string writes it.
    char* to = out.room(24);
    const auto made = value.is_number_unsigned() ? std::to_chars(to, to + 24, value.get<std::uint64_t>())
                                                 : std::to_chars(to, to + 24, value.get<std::int64_t>());
    out.grew(static_cast<std::size_t>(made.ptr - to));
    return;
  }
  thread_local std::string scalar;
  scalar.clear();
  detail::append_scalar_text(scalar, value, style);
  out.put(scalar);
}

// The graph file's top-level object (indent 2, non-ASCII escaped), streamed.
// The writer puts line breaks only between items (a line feed inside a text is
// escaped), so a value's text one level deeper is its own text with each line
// break followed by one more indent.
class GraphFileText {
 public:
  explicit GraphFileText(foundation::AtomicFileSink& out) : out_(out) {
    style_.indent = 2;
    style_.ensure_ascii = true;
    buf_.put('{');
  }

  void member(std::string_view key, const Json& value) {
    open_member(key);
    nested(value, 1);
  }

  // Each item is written and freed in turn.
  void array_member(std::string_view key, Json&& items) {
    open_member(key);
    auto& array = items.get_ref<Json::array_t&>();
    if (array.empty()) {
      buf_.put("[]");
      return;
    }
    buf_.put('[');
    for (std::size_t i = 0; i < array.size(); ++i) {
      buf_.put(i ? ",\n    " : "\n    ");
      nested(array[i], 2);
      array[i] = Json();
      if (buf_.size() >= FLUSH_AT) flush();
    }
    buf_.put("\n  ]");
  }

  // Objects made by `layout` as member lists, written in `order`: each item as
  // array_member would write the object, built from its members in turn.
  template <class Layout>
  void element_array(std::string_view key, const Layout& layout, const std::vector<std::size_t>& order) {
    open_member(key);
    if (order.empty()) {
      buf_.put("[]");
      return;
    }
    buf_.put('[');
    bool first_item = true;
    typename Layout::Item item;
    std::vector<Written> written(layout.names().size());
    for (std::size_t i : order) {
      buf_.put(first_item ? std::string_view("\n    {") : std::string_view(",\n    {"));
      first_item = false;
      layout.make(i, item, SortText::none);
      bool first_member = true;
      for (const auto& slot : item.plan->members) {
        // The name's text starts with the comma that comes between members.
        const std::string_view name = layout.names().written_key(slot.name);
        const auto value = item.value(slot);
        if (first_member) {
          first_member = false;
          buf_.put_padded(name.substr(1));
          append_member_value(value);
          continue;
        }
        // Neighbours repeat most members (a relation, a level, a file, a
        // score): a member written as the one before of its name is copied whole.
        Written& last = written[slot.name];
        const WrittenKey key = written_key_of(value, item);
        const bool again = key.same(last.key);
        if (again && last.held) {
          buf_.put_padded(std::string_view(last.text.data(), last.size));
          continue;
        }
        const std::size_t start = buf_.size();
        buf_.put_padded(name);
        append_member_value(value);
        // Kept once a value comes twice running: a value met once costs no copy.
        last.key = key;
        last.held = again;
        if (again) {
          const std::string_view made = buf_.view().substr(start);
          last.text.assign(made.size() + BLOCK, '\0');
          std::memcpy(last.text.data(), made.data(), made.size());
          last.size = made.size();
        }
      }
      buf_.put("\n    }");
      if (buf_.size() >= FLUSH_AT) flush();
    }
    buf_.put("\n  ]");
  }

  void finish() {
    buf_.put("\n}");
    flush();
  }

 private:
  static constexpr std::size_t FLUSH_AT = std::size_t{1} << 18;

  // A member's value by what its text follows from: a text (by its place, for
  // one that outlives the element, and then its bytes), a number's bits, or
  // true, false or null. The element's own texts change in place from item
  // to item and are not told.
  struct WrittenKey {
    enum Kind : std::uint8_t { NONE, TEXT, FLOAT, INTEGER, UNSIGNED, TRUE, FALSE, NUL };
    Kind kind = NONE;
    std::uint64_t bits = 0;
    const std::string* text = nullptr;
    // Whether the two write the same text.
    bool same(const WrittenKey& other) const {
      if (kind != other.kind || kind == NONE) return false;
      if (kind != TEXT) return bits == other.bits;
      return text == other.text || *text == *other.text;
    }
  };
  // The last text written for a member of one name, its name's text included,
  // and a block of room after it.
  struct Written {
    WrittenKey key;
    bool held = false;
    std::string text;
    std::size_t size = 0;
  };

  template <class Value, class Item>
  [[gnu::always_inline]] static WrittenKey written_key_of(const Value& v, const Item& item) {
    if (v.text != nullptr) {
      const auto* p = reinterpret_cast<const char*>(v.text);
      const auto* e = reinterpret_cast<const char*>(&item);
      if (p >= e && p < e + sizeof(Item)) return {};
      return {WrittenKey::TEXT, 0, v.text};
    }
    const Json& j = *v.json;
    switch (j.type()) {
      case Json::value_t::number_float:
        return {WrittenKey::FLOAT, std::bit_cast<std::uint64_t>(j.get<double>()), nullptr};
      case Json::value_t::number_unsigned: return {WrittenKey::UNSIGNED, j.get<std::uint64_t>(), nullptr};
      case Json::value_t::number_integer:
        return {WrittenKey::INTEGER, static_cast<std::uint64_t>(j.get<std::int64_t>()), nullptr};
      case Json::value_t::boolean: return {j.get<bool>() ? WrittenKey::TRUE : WrittenKey::FALSE, 0, nullptr};
      case Json::value_t::null: return {WrittenKey::NUL, 0, nullptr};
      default: return {};
    }
  }

  template <class Value>
  [[gnu::always_inline]] void append_member_value(const Value& value) {
    if (value.text != nullptr)
      append_text_value(buf_, *value.text, style_);
    else
      append_value(*value.json, 3);
  }

  void open_member(std::string_view key) {
    buf_.put(first_ ? "\n  " : ",\n  ");
    first_ = false;
    buf_.put(support::dump_json(Json(std::string(key)), style_));
    buf_.put(": ");
  }

  void append_value(const Json& value, std::size_t depth) {
    if (value.is_structured())
      nested(value, depth);
    else
      append_scalar_value(buf_, value, style_);
  }

  void nested(const Json& value, std::size_t depth) {
    const std::string text = support::dump_json(value, style_);
    const std::string indent(depth * 2, ' ');
    const std::string_view all(text);
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      buf_.put(all.substr(from, nl + 1 - from));
      buf_.put(indent);
      from = nl + 1;
    }
    buf_.put(all.substr(from));
  }

  void flush() {
    out_.write(buf_.view());
    buf_.clear();
  }

  foundation::AtomicFileSink& out_;
  support::JsonStyle style_;
  TextBuffer buf_;
  bool first_ = true;
};

}  // namespace

namespace detail {

double default_confidence_score(const Json& confidence) {
  return confidence.is_string() ? default_confidence_score_text(confidence.get_ref<const std::string&>()) : 1.0;
}

double default_confidence_score_text(std::string_view confidence) {
  for (const auto& [level, score] : CONFIDENCE_SCORE_DEFAULTS) {
    if (confidence == level) return score;
  }
  return 1.0;
}

std::string strip_diacritics(std::string_view text) {
  // Decomposition goes a character at a time and reordering moves only the
  // marks that are dropped, so each run of characters past ASCII is stripped
  // on its own; ASCII decomposes to itself and is copied as it stands.
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::string out;
  out.reserve(text.size());
  for (auto at = text.begin(); at != text.end();) {
    const auto run = std::find_if_not(at, text.end(), ascii);
    out.append(at, run);
    at = std::find_if(run, text.end(), ascii);
    if (run == at) continue;
    const std::u32string decomposed = support::utf8_decode(support::nfkd(std::string_view(&*run, at - run)));
    std::u32string kept;
    kept.reserve(decomposed.size());
    for (char32_t cp : decomposed) {
      if (u_getCombiningClass(static_cast<UChar32>(cp)) == 0) kept.push_back(cp);
    }
    out += support::utf8_encode(kept);
  }
  return out;
}

std::string strip_diacritics(const Json& value) {
  if (value.is_string()) return strip_diacritics(std::string_view(value.get_ref<const std::string&>()));
  return strip_diacritics(std::string_view(support::plain_text(value)));
}

std::optional<std::string> git_head(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
  // Where git would only fail, its failure is given without starting it.
  if (!support::git_may_find_repository(folder)) return std::nullopt;
  support::ProcessOptions options;
  options.argv = support::git_base_args();
  options.argv.insert(options.argv.end(), {"rev-parse", "HEAD"});
  options.cwd = folder;
  options.timeout_seconds = GIT_TIMEOUT_SECONDS;
  const support::ProcessResult result = support::run_process(options);
  if (!result.ok()) return std::nullopt;
  return support::strip(result.out);
}

void append_double_text(std::string& out, double value) { out += double_text(value); }

const std::string& double_text(double value) {
  // A graph repeats a few scores and weights over and over: the last texts made
  // are kept, by the value's bits, so most are copied rather than formatted.
  struct Recent {
    std::uint64_t bits = 0;
    bool set = false;
    std::string text;
  };
  thread_local std::array<Recent, 16> recent;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Recent& slot = recent[(bits ^ (bits >> 29) ^ (bits >> 47)) & 15];
  if (!slot.set || slot.bits != bits) {
    slot.text = support::format_double(value);
    // The shortest round-trip text fits well within the room.
    slot.text.reserve(DOUBLE_TEXT_ROOM);
    slot.bits = bits;
    slot.set = true;
  }
  return slot.text;
}

void append_scalar_text(std::string& out, const Json& value, const support::JsonStyle& style) {
  if (value.is_string() && support::plain_json_text(value.get_ref<const std::string&>())) {
    out.push_back('"');
    out += value.get_ref<const std::string&>();
    out.push_back('"');
  } else if (value.is_number_float()) {
    append_double_text(out, value.get<double>());
  } else if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out += std::to_string(value.get<std::int64_t>());
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_null()) {
    out += "null";
  } else {
    out += support::dump_json(value, style);
  }
}

void append_key_text(std::string& out, std::string_view key, const support::JsonStyle& style) {
  if (support::plain_json_text(key)) {
    out.push_back('"');
    out += key;
    out.push_back('"');
  } else {
    out += support::dump_json(Json(std::string(key)), style);
  }
}

std::string sort_text(const Json& value) {
  support::JsonStyle style;
  style.compact = true;
  style.ensure_ascii = false;

  // Iterative, so nesting depth costs heap rather than stack.
  struct Frame {
    bool object;
    std::vector<std::pair<const std::string*, const Json*>> items;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::string out;

  const auto open = [&](const Json& v) {
    if (v.is_object() && !v.empty()) {
      Frame f{true, {}, 0};
      f.items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) f.items.emplace_back(&it.key(), &it.value());
      std::sort(f.items.begin(), f.items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      stack.push_back(std::move(f));
    } else if (v.is_array() && !v.empty()) {
      Frame f{false, {}, 0};
      f.items.reserve(v.size());
      for (const Json& item : v) f.items.emplace_back(nullptr, &item);
      out.push_back('[');
      stack.push_back(std::move(f));
    } else {
      append_scalar_text(out, v, style);
    }
  };

  open(value);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      out.push_back(top.object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out.push_back(',');
    const auto [key, child] = top.items[top.next++];
    if (key) {
      append_key_text(out, *key, style);
      out.push_back(':');
    }
    open(*child);  // may push: `top` is not used after this
  }
  return out;
}

}  // namespace detail

namespace {

// A node or link object of the graph file, never built as a Json value: its
// members in written order, pointing into the graph's attributes and into
// `own` for the values made here, and its sort text. An element stays where it
// was made, so the pointers hold. Elements are made on demand, once for the sort
// texts and once more when written, so that a whole list of them never stands
// in memory beside the graph.
// A member's value: a Json (made here, or an attribute that is not a text) or
// the text of an attribute, pointed to where it lies.
struct ValueRef {
  const Json* json = nullptr;
  const std::string* text = nullptr;
  ValueRef() = default;
  ValueRef(const Json* value) : json(value) {}  // NOLINT(google-explicit-constructor)
  explicit operator bool() const { return json != nullptr || text != nullptr; }
  bool is_null() const { return json != nullptr && json->is_null(); }
};

// The attribute `key` of a record; empty when absent. Taken for every member
// of every element, twice: inlined.
KELVORA_RECORD_INLINE ValueRef field_ref(const RecordField* field) {
  ValueRef v;
  if (field == nullptr) return v;
  if (const std::string* text = field->text_if())
    v.text = text;
  else
    v.json = field->json_if();
  return v;
}
KELVORA_RECORD_INLINE ValueRef field_ref(const Record& attrs, RecordKey key) { return field_ref(attrs.get(key)); }

// The member names of one list of elements, each by its rank in code-point
// order: members are ordered by comparing ranks, and a name's texts, as the sort
// text and as the file writes it, are made once for the whole list.
class MemberNames {
 public:
  static constexpr std::uint32_t ABSENT = ~std::uint32_t{0};

  // Every name the records carry, and `more`.
  MemberNames(const std::vector<const Record*>& records, std::initializer_list<RecordKeyId> more) {
    // Marked by id first: a list repeats the same few names over and over.
    std::vector<std::uint8_t> seen;
    const auto mark = [&](RecordKeyId id) {
      if (id >= seen.size()) seen.resize(std::size_t{id} + 1, 0);
      seen[id] = 1;
    };
    for (RecordKeyId id : more) mark(id);
    for (const Record* attrs : records)
      for (const RecordField& field : *attrs) mark(field.key_id());
    std::vector<std::pair<std::string_view, RecordKeyId>> names;
    for (RecordKeyId id = 0; id < seen.size(); ++id)
      if (seen[id]) names.emplace_back(record_key_name(id), id);
    std::sort(names.begin(), names.end());
    rank_.assign(seen.size(), ABSENT);
    support::JsonStyle sorting;
    sorting.compact = true;
    sorting.ensure_ascii = false;
    support::JsonStyle writing;
    writing.indent = 2;
    writing.ensure_ascii = true;
    for (const auto& [name, id] : names) {
      rank_[id] = static_cast<std::uint32_t>(names_.size());
      names_.push_back(name);
      std::string sort_key;
      detail::append_key_text(sort_key, name, sorting);
      sort_key.push_back(':');
      sort_keys_.push_back(std::move(sort_key));
      std::string written = ",\n      ";
      detail::append_key_text(written, name, writing);
      written.append(": ");
      written_keys_.push_back(std::move(written));
    }
    code_sort_keys();
    // Laid end to end, each with a block of room after it.
    for (std::vector<std::string>* texts : {&sort_keys_, &written_keys_}) {
      std::vector<std::pair<std::size_t, std::size_t>>& at = texts == &sort_keys_ ? sort_at_ : written_at_;
      for (const std::string& text : *texts) {
        at.emplace_back(padded_.size(), text.size());
        padded_ += text;
        padded_.append(BLOCK, '\0');
      }
      texts->clear();
    }
  }

  // Bytes of a name's code in a sort text, when the names are coded.
  static constexpr std::size_t CODE_BYTES = 2;

  std::uint32_t rank(RecordKeyId id) const { return id < rank_.size() ? rank_[id] : ABSENT; }
  bool coded() const { return coded_; }
  std::size_t size() const { return names_.size(); }
  // What stands for `"name":` in a sort text. Two sort texts first differ where
  // both hold a name or both hold a value, and no name's text is the start of
  // another's, so a name's text can give way to a short code that orders as the
  // texts do: sort texts then order as before and take far less room.
  // Each may be read a block past its end.
  std::string_view sort_key(std::uint32_t rank) const { return held(sort_at_[rank]); }
  // `,\n      "name": `, as the graph file holds it after the member before.
  std::string_view written_key(std::uint32_t rank) const { return held(written_at_[rank]); }

 private:
  std::vector<std::uint32_t> rank_;  // by key id
  bool coded_ = false;
  std::vector<std::string_view> names_;
  std::vector<std::string> sort_keys_, written_keys_;  // while they are made
  std::string padded_;
  std::vector<std::pair<std::size_t, std::size_t>> sort_at_, written_at_;  // place and length in padded_

  std::string_view held(const std::pair<std::size_t, std::size_t>& at) const {
    return std::string_view(padded_.data() + at.first, at.second);
  }

  // Two bytes by the order of the name texts; the texts stay for a list of more names.
  void code_sort_keys() {
    if (sort_keys_.size() > 0xFFFF) return;
    coded_ = true;
    std::vector<std::uint32_t> by_text(sort_keys_.size());
    std::iota(by_text.begin(), by_text.end(), std::uint32_t{0});
    std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return sort_keys_[a] < sort_keys_[b]; });
    for (std::uint32_t place = 0; place < by_text.size(); ++place) {
      std::string& key = sort_keys_[by_text[place]];
      key.assign({static_cast<char>(place >> 8), static_cast<char>(place & 0xFF)});
    }
  }
};

// A member of an element: its name's rank and its value.
struct Member {
  std::uint32_t name;
  ValueRef value;
};

// Where a member of a laid-out element comes from: a leading member, an
// attribute or an extra member, by its place in that list.
struct PlanSlot {
  enum From : std::uint8_t { LEADING, ATTRIBUTE, EXTRA };
  std::uint32_t name;
  From from;
  std::uint32_t index;
  // The name's code in a sort text, high byte first, when the names are coded.
  std::uint16_t code = 0;
};

// The order of an element's members, which depends only on its shape: which
// leading members are present, the names of its extra members and of its
// attributes, in order.
struct LayoutPlan {
  std::vector<std::uint32_t> shape;
  std::vector<PlanSlot> members;  // written order
  std::vector<PlanSlot> sorted;   // by name, for the sort text
  // Where a list adds a member only to whole elements: the plan of an element
  // of this shape when made whole, once one was.
  mutable const LayoutPlan* whole = nullptr;
  // Where a link of this shape holds the attributes its layout reads, by
  // field place (-1: absent), once a link of it was read.
  struct LinkFields {
    std::int32_t src = -1, tgt = -1, relation = -1, confidence = -1;
    bool scored = false;
  };
  mutable std::optional<LinkFields> link_fields;
};

// Leading members an element has at most.
constexpr std::size_t MAX_LEADING = 3;

// A node or link object of the graph file, never built as a Json value: its
// plan and where each member's value lies (the graph's attributes, or `own`
// for the values made here), and its sort text. An element stays where it was
// made, so the pointers hold. Elements are made on demand, once for the sort
// texts and once more when written, so that a whole list of them never stands
// in memory beside the graph; one element serves a whole list in turn, so its
// parts keep their room from item to item.
class ValueRanks;

struct Element {
  const LayoutPlan* plan = nullptr;
  const Record* attrs = nullptr;
  std::array<ValueRef, MAX_LEADING> leading;
  std::vector<Member> extra;
  std::array<Json, 3> own;
  std::string norm_label;
  TextBuffer sort;
  // When set, the sort text holds each value as its entry there.
  ValueRanks* ranks = nullptr;
  // The deciding member's value by its place in the order of all the list's
  // values of it, when that order is known: the ranked sort text then ends with
  // the place instead of the value.
  static constexpr std::uint32_t NO_PLACE = ~std::uint32_t{0};
  std::uint32_t deciding_place = NO_PLACE;

  ValueRef value(const PlanSlot& slot) const {
    switch (slot.from) {
      case PlanSlot::LEADING: return leading[slot.index];
      case PlanSlot::ATTRIBUTE: return field_ref(&attrs->fields()[slot.index]);
      case PlanSlot::EXTRA: break;
    }
    return extra[slot.index].value;
  }
};

// Each shape's order, worked out once: a list repeats a few shapes over and
// over, most often the one just asked for.
class LayoutPlans {
 public:
  const LayoutPlan& plan(const MemberNames& names, std::initializer_list<Member> leading, const Record& attrs,
                         std::initializer_list<RecordKeyId> skip, const std::vector<Member>& extra) {
    std::uint32_t present = 0;
    std::uint32_t bit = 1;
    for (const auto& m : leading) {
      if (m.value) present |= bit;
      bit <<= 1;
    }
    if (last_ != nullptr && fits(last_->shape, present, attrs, extra)) return *last_;
    shape_.clear();
    shape_.push_back(present);
    for (const auto& x : extra) shape_.push_back(x.name);
    shape_.push_back(MemberNames::ABSENT);
    for (const RecordField& field : attrs) shape_.push_back(field.key_id());
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::uint32_t v : shape_) hash = (hash ^ v) * 0x100000001b3ULL;
    std::vector<std::unique_ptr<LayoutPlan>>& bucket = plans_[hash];
    for (const auto& known : bucket)
      if (known->shape == shape_) return *(last_ = known.get());
    return *(last_ = bucket.emplace_back(make(names, leading, attrs, skip, extra)).get());
  }

 private:
  // Whether `shape` is that of these members, read without writing it out.
  static bool fits(const std::vector<std::uint32_t>& shape, std::uint32_t present, const Record& attrs,
                   const std::vector<Member>& extra) {
    const RecordFields& fields = attrs.fields();
    if (shape.size() != extra.size() + fields.size() + 2 || shape[0] != present) return false;
    const std::uint32_t* at = shape.data() + 1;
    for (const auto& x : extra)
      if (*at++ != x.name) return false;
    ++at;  // the mark between the two
    for (const RecordField& field : fields)
      if (*at++ != field.key_id()) return false;
    return true;
  }

  // Leading members that are present, then every other attribute and the extra
  // members in code-point order of their names (an extra member replaces an
  // attribute of its name).
  std::unique_ptr<LayoutPlan> make(const MemberNames& names, std::initializer_list<Member> leading,
                                   const Record& attrs, std::initializer_list<RecordKeyId> skip,
                                   const std::vector<Member>& extra) const {
    auto plan = std::make_unique<LayoutPlan>();
    plan->shape = shape_;
    std::vector<PlanSlot> rest;
    const RecordFields& fields = attrs.fields();
    for (std::uint32_t j = 0; j < fields.size(); ++j) {
      const RecordKeyId key = fields[j].key_id();
      if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
      const std::uint32_t name = names.rank(key);
      if (std::any_of(extra.begin(), extra.end(), [&](const auto& x) { return x.name == name; })) continue;
      rest.push_back({name, PlanSlot::ATTRIBUTE, j});
    }
    for (std::uint32_t k = 0; k < extra.size(); ++k) rest.push_back({extra[k].name, PlanSlot::EXTRA, k});
    const auto by_name = [](const PlanSlot& a, const PlanSlot& b) { return a.name < b.name; };
    std::sort(rest.begin(), rest.end(), by_name);
    std::uint32_t i = 0;
    for (const auto& m : leading) {
      if (m.value) plan->members.push_back({m.name, PlanSlot::LEADING, i});
      ++i;
    }
    plan->members.insert(plan->members.end(), rest.begin(), rest.end());
    // The rest is in order already: the few leading members go in at their places.
    plan->sorted = rest;
    for (const PlanSlot& m : plan->members) {
      if (m.from != PlanSlot::LEADING) break;
      plan->sorted.insert(std::upper_bound(plan->sorted.begin(), plan->sorted.end(), m, by_name), m);
    }
    if (names.coded()) {
      for (PlanSlot& m : plan->sorted) {
        const std::string_view code = names.sort_key(m.name);
        m.code = static_cast<std::uint16_t>(static_cast<unsigned char>(code[0]) << 8 | static_cast<unsigned char>(code[1]));
      }
    }
    return plan;
  }

  std::unordered_map<std::uint64_t, std::vector<std::unique_ptr<LayoutPlan>>> plans_;
  std::vector<std::uint32_t> shape_;
  const LayoutPlan* last_ = nullptr;
};

// Texts laid end to end in blocks that never move, so views into them hold:
// one allocation per block rather than one per text.
class TextArena {
 public:
  std::string_view add(std::string_view text) {
    if (room_ < text.size()) {
      const std::size_t size = std::max(BLOCK, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      at_ = blocks_.back().get();
      room_ = size;
    }
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    const std::string_view held(at_, text.size());
    at_ += text.size();
    room_ -= text.size();
    return held;
  }

 private:
  static constexpr std::size_t BLOCK = std::size_t{1} << 18;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  std::size_t room_ = 0;
};

// A value as an element's sort text writes it.
void append_sort_value(TextBuffer& out, const ValueRef& v) {
  static const support::JsonStyle style = [] {
    support::JsonStyle compact;
    compact.compact = true;
    compact.ensure_ascii = false;
    return compact;
  }();
  if (v.text != nullptr)
    append_text_value(out, *v.text, style);
  else if (v.json->is_structured())
    out.put(detail::sort_text(*v.json));
  else
    append_scalar_value(out, *v.json, style);
}

// The values of one list's sort texts, each with what follows it there (a
// comma or the closing brace), by the rank of that text among them: a sort text
// then holds, for each member, its name's code and four bytes, rather than the
// value's whole text (the links of a large tree hold tens of megabytes of sort
// texts otherwise). A value's text ends where it is read to end and what follows it
// is no part of any value, so no such text is the start of another: where two
// sort texts first differ within a value, the ranks of those values differ the
// same way, and ranked texts order as the texts do. A text cut at its deciding
// member ends with that member's value as it stands, which no other element
// shares. Each value is put as its entry's number first (`put`), and each text
// given its ranks once all are known (`settle`).
class ValueRanks {
 public:
  // For a list of `name_count` member names.
  ValueRanks(const Element& e, std::size_t name_count) : e_(e), last_(name_count, Last{0, 0}), last_own_(name_count) {}

  // False once a value of a kind not ranked was met: the texts are then made whole.
  bool usable() const { return usable_; }

  // The member `name`: its code (two bytes), then the entry of its value `v`
  // followed by `after` ('\0' for nothing), high byte first.
  // `attribute` when the value is one of the graph's attributes, which outlive the element.
  void put(TextBuffer& out, std::uint16_t code, const ValueRef& v, char after, std::uint32_t name, bool attribute) {
    std::uint32_t id = 0;
    if (!rankable(v)) {
      usable_ = false;
    } else if (const void* at = attribute ? place_of(v) : held_at(v)) {
      const auto key = reinterpret_cast<std::uintptr_t>(at) | sep_code(after);
      // Elements next to each other often share a member's value where it lies
      // (the same source, file, relation): the last one of each name is kept
      // aside, which spares most lookups in the large table.
      if (name >= last_.size()) last_.resize(std::size_t{name} + 1, Last{0, 0});
      Last& last = last_[name];
      if (last.key != key) {
        std::uint32_t& slot = by_place_.find_or_add(key, NEW);
        if (slot == NEW) {
          scratch_.clear();
          write(scratch_, v, after);
          slot = add_entry(scratch_.view());
        }
        last = Last{key, slot};
      }
      id = last.id;
    } else {
      // A value the element made (a score, a community) most often repeats the
      // last one of its name: the same scalar writes the same text.
      const Json* j = v.json;
      if (j == nullptr || !(j->is_number() || j->is_boolean() || j->is_null())) {
        id = text_entry(v, after);
      } else {
        if (name >= last_own_.size()) last_own_.resize(std::size_t{name} + 1);
        OwnScalar& own = last_own_[name];
        const std::uint64_t bits = scalar_bits(*j);
        if (own.set && own.type == j->type() && own.bits == bits && own.after == after) {
          id = own.id;
        } else {
          id = text_entry(v, after);
          own = OwnScalar{true, j->type(), bits, after, id};
        }
      }
    }
    // The code's two bytes and the entry's four, high byte first, as one word.
    const std::uint64_t word = std::uint64_t{code} << 48 | std::uint64_t{id} << 16;
    const std::uint64_t bytes = std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
    std::memcpy(out.room(8), &bytes, 8);
    out.grew(2 + 4);
  }

  // Turns the entry numbers of `texts` into the entries' ranks: each text is made
  // of members of a name's code and an entry's number, but for its last member
  // when that one's code is `cut_at`. With at most 256 names and 2^24 entries the
  // high byte of every code and rank is zero, and is dropped: the texts order as
  // before in two thirds of the room, so fewer rounds of their sort read them.
  void settle(std::vector<std::string_view>& texts, std::string_view cut_at, std::size_t name_count) {
    constexpr std::size_t code = MemberNames::CODE_BYTES, unit = code + 4;
    static_assert(code == 2);
    const auto cut0 = static_cast<unsigned char>(cut_at[0]), cut1 = static_cast<unsigned char>(cut_at[1]);
    const bool narrow = name_count <= 0x100 && entries_.size() <= 0x1000000;
    // No name is coded 0xFFFF (codes are places among at most 0xFFFF names): that
    // code cuts no text, and the members need no look for it.
    const bool cuts = !(cut0 == 0xFF && cut1 == 0xFF);
    const std::vector<std::uint32_t> rank = support::text_ranks(entries_);
    // What found the entries is done with.
    by_place_ = PlaceMap();
    last_ = {};
    last_own_ = {};
    by_text_.clear();
    entries_ = {};
    arena_ = TextArena();
    // Four bytes as a number, the first the highest, and back.
    const auto load = [](const unsigned char* at) {
      std::uint32_t word;
      std::memcpy(&word, at, 4);
      return std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
    };
    const auto store = [](unsigned char* at, std::uint32_t word) {
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
      std::memcpy(at, &word, 4);
    };
    for (std::string_view& text : texts) {
      auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
      const std::size_t n = text.size();
      std::size_t at = code;
      if (!narrow) {
        for (; at + 4 <= n && !(p[at - code] == cut0 && p[at - code + 1] == cut1); at += unit)
          store(p + at, rank[load(p + at)]);
        continue;
      }
      std::size_t out = 0;  // where the next member goes, never past where it is read
      if (!cuts) {
        for (; at + 4 <= n; at += unit) {
          store(p + out, std::uint32_t{p[at - 1]} << 24 | rank[load(p + at)]);
          out += 4;
        }
        text = std::string_view(text.data(), out);
        continue;
      }
      for (; at + 4 <= n && !(p[at - code] == cut0 && p[at - code + 1] == cut1); at += unit) {
        store(p + out, std::uint32_t{p[at - 1]} << 24 | rank[load(p + at)]);
        out += 4;
      }
      // What is left is the cut member: its code, then its value as it stands.
      const std::size_t from = at - code;
      if (from < n) {
        p[out++] = p[from + 1];
        std::memmove(p + out, p + from + code, n - from - code);
        out += n - from - code;
      }
      text = std::string_view(text.data(), out);
    }
  }

 private:
  static constexpr std::uint32_t NEW = ~std::uint32_t{0};

  // A text, a number, true, false, null, a list or an object.
  static bool rankable(const ValueRef& v) {
    if (v.text != nullptr) return true;
    const Json& j = *v.json;
    return j.is_string() || j.is_structured() || j.is_number() || j.is_boolean() || j.is_null();
  }

  static std::uintptr_t sep_code(char after) { return after == ',' ? 1 : after == '}' ? 2 : 0; }

  // The bits of a number, true, false or null, which with its type tell its text.
  static std::uint64_t scalar_bits(const Json& j) {
    if (j.is_number_float()) return std::bit_cast<std::uint64_t>(j.get<double>());
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    return j.is_boolean() && j.get<bool>() ? 1 : 0;
  }

  // The entry of a value known by its written text.
  std::uint32_t text_entry(const ValueRef& v, char after) {
    scratch_.clear();
    write(scratch_, v, after);
    const auto found = by_text_.find(scratch_.view());
    if (found != by_text_.end()) return found->second;
    const std::uint32_t id = add_entry(scratch_.view());
    by_text_.emplace(std::string(scratch_.view()), id);
    return id;
  }

  // Where a value lies when it outlives the element (the graph's attributes,
  // its ids and the pooled values); null for one the element holds itself,
  // known by its text.
  static const void* place_of(const ValueRef& v) {
    return v.text != nullptr ? static_cast<const void*>(v.text) : static_cast<const void*>(v.json);
  }
  const void* held_at(const ValueRef& v) const {
    const void* at = place_of(v);
    const auto* p = static_cast<const char*>(at);
    const auto* e = reinterpret_cast<const char*>(&e_);
    return p >= e && p < e + sizeof(Element) ? nullptr : at;
  }

  static void write(TextBuffer& out, const ValueRef& v, char after) {
    append_sort_value(out, v);
    if (after != '\0') out.put(after);
  }

  // A new entry of this written text.
  std::uint32_t add_entry(std::string_view text) {
    if (entries_.size() >= NEW) throw ValueError("too many distinct values to order");
    entries_.push_back(arena_.add(text));
    return static_cast<std::uint32_t>(entries_.size() - 1);
  }

  // Places to numbers, open addressing: a list holds hundreds of thousands.
  class PlaceMap {
   public:
    std::uint32_t& find_or_add(std::uintptr_t key, std::uint32_t value) {
      if ((count_ + 1) * 4 > slots_.size() * 3) grow();
      Slot& s = slots_[probe(key)];
      if (s.key == 0) {
        s = {key, value};
        ++count_;
      }
      return s.value;
    }

   private:
    struct Slot {
      std::uintptr_t key = 0;
      std::uint32_t value = 0;
    };
    std::vector<Slot> slots_;
    std::size_t count_ = 0;

    std::size_t probe(std::uintptr_t key) const {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 24) & mask;
      while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & mask;
      return i;
    }
    void grow() {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
      for (const Slot& s : old)
        if (s.key != 0) slots_[probe(s.key)] = s;
    }
  };

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return support::text_hash(text); }
  };

  // A place met (never 0: places are not null) and its entry.
  struct Last {
    std::uintptr_t key;
    std::uint32_t id;
  };

  // The last scalar of a name the element made, and its entry.
  struct OwnScalar {
    bool set = false;
    Json::value_t type = Json::value_t::null;
    std::uint64_t bits = 0;
    char after = 0;
    std::uint32_t id = 0;
  };

  const Element& e_;
  bool usable_ = true;
  PlaceMap by_place_;
  std::vector<Last> last_;  // by member name
  std::vector<OwnScalar> last_own_;  // by member name
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> by_text_;
  TextArena arena_;
  std::vector<std::string_view> entries_;  // by number
  TextBuffer scratch_;
};

// An element's plan and values (its extra members already in e.extra), and its
// sort text: the object's text with every key sorted, or as much of it as
// `with_sort` asks.
void lay_out(Element& e, const MemberNames& names, std::initializer_list<Member> leading, const Record& attrs,
             std::initializer_list<RecordKeyId> skip, SortText with_sort, LayoutPlans& plans,
             std::uint32_t deciding = MemberNames::ABSENT, const LayoutPlan* known = nullptr) {
  e.plan = known != nullptr ? known : &plans.plan(names, leading, attrs, skip, e.extra);
  e.attrs = &attrs;
  std::size_t i = 0;
  for (const auto& m : leading) e.leading[i++] = m.value;
  e.sort.clear();
  if (with_sort == SortText::none) return;
  const bool cut = with_sort == SortText::deciding && deciding != MemberNames::ABSENT;
  const std::vector<PlanSlot>& sorted = e.plan->sorted;
  if (e.ranks != nullptr) {
    // Each member as its name's code and its value's entry, which holds what
    // follows the value; the opening brace, shared by all, is left out.
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      const PlanSlot& slot = sorted[k];
      if (cut && slot.name == deciding) {
        // No other element holds this value: it ends the text as it stands,
        // or as its place, four bytes high first, which orders the same.
        e.sort.put_padded(names.sort_key(slot.name));
        if (e.deciding_place != Element::NO_PLACE) {
          std::uint32_t word = e.deciding_place;
          if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
          std::memcpy(e.sort.room(4), &word, 4);
          e.sort.grew(4);
        } else {
          append_sort_value(e.sort, e.value(slot));
        }
        return;
      }
      e.ranks->put(e.sort, slot.code, e.value(slot), k + 1 == sorted.size() ? '}' : ',', slot.name,
                   slot.from == PlanSlot::ATTRIBUTE);
    }
    return;
  }
  e.sort.put('{');
  bool first = true;
  for (const PlanSlot& slot : sorted) {
    if (!first) e.sort.put(',');
    first = false;
    e.sort.put_padded(names.sort_key(slot.name));
    append_sort_value(e.sort, e.value(slot));
    if (cut && slot.name == deciding) return;
  }
  e.sort.put('}');
}

// Positions of the elements by their sort texts; equal texts keep their order.
// Only what decides the order is made and held; should two of those parts ever
// be equal (texts that write alike), the whole texts decide.
template <class Layout>
std::vector<std::size_t> sort_order(const Layout& layout) {
  std::vector<std::string_view> sorts(layout.size());
  Element e;
  TextArena arena;
  // Held with their values ranked, the sort texts take a fraction of the room;
  // names not coded in two bytes, or a value of no JSON kind, have them made whole.
  std::optional<ValueRanks> ranks;
  if (layout.names().coded()) {
    ranks.emplace(e, layout.names().size());
    e.ranks = &*ranks;
    for (std::size_t i = 0; i < sorts.size() && ranks->usable(); ++i) {
      layout.make(i, e, SortText::deciding);
      sorts[i] = arena.add(e.sort.view());
    }
    e.ranks = nullptr;
    if (ranks->usable()) {
      const std::uint32_t deciding = layout.deciding();
      // A code no name has where no text is cut.
      const std::string_view cut_at = deciding == MemberNames::ABSENT ? std::string_view("\xff\xff", 2)
                                                                       : layout.names().sort_key(deciding);
      ranks->settle(sorts, cut_at, layout.names().size());
    } else {
      arena = TextArena();
    }
  }
  if (!ranks || !ranks->usable()) {
    ranks.reset();
    for (std::size_t i = 0; i < sorts.size(); ++i) {
      layout.make(i, e, SortText::deciding);
      sorts[i] = arena.add(e.sort.view());
    }
  }
  // The texts' order read eight bytes at a time from where they first differ
  // (the leading members of a list often hold one value throughout); a run of
  // equal texts is put back in list order and then ordered by the whole texts,
  // as a stable sort by (text, whole text) would leave it.
  std::size_t shared = sorts.empty() ? 0 : sorts[0].size();
  for (const std::string_view text : sorts) {
    const std::size_t n = std::min(shared, text.size());
    shared = static_cast<std::size_t>(std::mismatch(text.begin(), text.begin() + n, sorts[0].begin()).first - text.begin());
  }
  const std::vector<std::uint32_t> by_text = support::text_order(sorts, shared);
  std::vector<std::size_t> order(by_text.begin(), by_text.end());
  std::vector<std::pair<std::string, std::size_t>> tied;
  for (std::size_t run = 0; run < order.size();) {
    std::size_t end = run + 1;
    while (end < order.size() && sorts[order[end]] == sorts[order[run]]) ++end;
    if (end - run > 1) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(run), order.begin() + static_cast<std::ptrdiff_t>(end));
      tied.clear();
      for (std::size_t k = run; k < end; ++k) {
        layout.make(order[k], e, SortText::whole);
        tied.emplace_back(std::string(e.sort.view()), order[k]);
      }
      std::stable_sort(tied.begin(), tied.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t k = run; k < end; ++k) order[k] = tied[k - run].second;
    }
    run = end;
  }
  return order;
}

// The fixed id of a common member name.
constexpr RecordKeyId common_key(std::string_view name) { return record_keys::find(name); }
constexpr RecordKeyId KEY_ID = common_key("id"), KEY_LABEL = common_key("label"),
                      KEY_COMMUNITY = common_key("community"), KEY_NORM_LABEL = common_key("norm_label"),
                      KEY_SOURCE = common_key("source"), KEY_TARGET = common_key("target"),
                      KEY_RELATION = common_key("relation"), KEY_CONFIDENCE_SCORE = common_key("confidence_score"),
                      KEY_SRC = common_key("_src"), KEY_TGT = common_key("_tgt"),
                      KEY_CONFIDENCE = common_key("confidence");
static_assert(KEY_ID != record_keys::NONE && KEY_LABEL != record_keys::NONE && KEY_COMMUNITY != record_keys::NONE &&
              KEY_NORM_LABEL != record_keys::NONE && KEY_SOURCE != record_keys::NONE &&
              KEY_TARGET != record_keys::NONE && KEY_RELATION != record_keys::NONE &&
              KEY_CONFIDENCE_SCORE != record_keys::NONE && KEY_SRC != record_keys::NONE &&
              KEY_TGT != record_keys::NONE && KEY_CONFIDENCE != record_keys::NONE);

std::vector<const Record*> node_records(const KnowledgeGraph& G) {
  std::vector<const Record*> out;
  out.reserve(G.number_of_nodes());
  for (std::size_t n = 0; n < G.number_of_nodes(); ++n) out.push_back(&G.node_attrs(static_cast<NodeIndex>(n)));
  return out;
}

std::vector<const Record*> edge_records(const KnowledgeGraph& G, const std::vector<EdgeRef>& edges) {
  std::vector<const Record*> out;
  out.reserve(edges.size());
  for (const EdgeRef& e : edges) out.push_back(&G.edge_attrs(e.edge));
  return out;
}

// The node objects, by node index.
class NodeLayout {
 public:
  using Item = Element;
  NodeLayout(const KnowledgeGraph& G, const CommunityMap& communities,
             const std::optional<std::map<int, std::string>>& labels)
      : G_(G),
        labels_(labels),
        named_(labels && !labels->empty()),
        community_name_key_(intern_record_key("community_name")),
        names_(node_records(G), {KEY_ID, KEY_LABEL, KEY_COMMUNITY, KEY_NORM_LABEL, community_name_key_}),
        community_of_(G.number_of_nodes()),
        part_plans_(G.number_of_nodes(), nullptr) {
    for (const auto& [cid, members] : communities) {
      for (const std::string& id : members)
        if (const auto n = G.index_of(id)) community_of_[*n] = cid;  // a later community wins
    }
    // Ids that are written as they stand order written as they do bare: then
    // the graph's id order, which clustering made already, decides the nodes'.
    const std::vector<std::string>& ids = G.node_ids();
    if (std::all_of(ids.begin(), ids.end(), orders_as_written)) {
      const std::vector<NodeIndex>& order = G.id_order();
      id_place_.resize(order.size());
      for (std::uint32_t i = 0; i < order.size(); ++i) id_place_[order[i]] = i;
    }
  }
  std::size_t size() const { return G_.number_of_nodes(); }
  const MemberNames& names() const { return names_; }
  // Node ids are distinct.
  std::uint32_t deciding() const { return names_.rank(KEY_ID); }

  void make(std::size_t index, Element& e, SortText with_sort) const {
    const KnowledgeGraph& G = G_;
    const auto& community_of = community_of_;
    const auto& labels = labels_;
    const bool named = named_;
    const NodeIndex n = static_cast<NodeIndex>(index);
    const Record& attrs = G.node_attrs(n);
    e.extra.clear();
    e.deciding_place = id_place_.empty() ? Element::NO_PLACE : id_place_[n];
    Json& community = e.own[0];
    ValueRef id;
    id.text = &G.node_id(n);  // written where it lies
    const ValueRef label = field_ref(attrs, "label");

    const std::optional<int>& found = community_of[n];
    if (found)
      community = *found;
    else
      community = nullptr;
    const MemberNames& names = names_;
    e.extra.push_back({names.rank(KEY_COMMUNITY), &community});
    // The deciding part ends at the id, which every later name follows: the
    // folded label is made only where the whole object is.
    if (with_sort != SortText::deciding) {
      fold_label(label, e.norm_label);
      ValueRef folded;
      folded.text = &e.norm_label;
      e.extra.push_back({names.rank(KEY_NORM_LABEL), folded});
    }
    if (named && found) {
      Json& community_name = e.own[1];
      const auto name = labels->find(*found);
      community_name = name != labels->end() ? name->second : fmt::format("Community {}", *found);
      e.extra.push_back({names.rank(community_name_key_), &community_name});
    }
    // The folded label is all a whole node adds, so its plan follows from the
    // one its deciding part was made by.
    const LayoutPlan* part = part_plans_[n];
    const bool whole = with_sort != SortText::deciding;
    lay_out(e, names, {{names.rank(KEY_ID), id}, {names.rank(KEY_LABEL), label}}, attrs, {KEY_ID, KEY_LABEL},
            with_sort, plans_, deciding(), whole && part != nullptr ? part->whole : nullptr);
    if (!whole)
      part_plans_[n] = e.plan;
    else if (part != nullptr)
      part->whole = e.plan;
  }

 private:
  const KnowledgeGraph& G_;
  const std::optional<std::map<int, std::string>>& labels_;
  const bool named_;
  const RecordKeyId community_name_key_;
  const MemberNames names_;
  std::vector<std::optional<int>> community_of_;  // by node index
  std::vector<std::uint32_t> id_place_;           // by node index; empty when the ids' order is not the nodes'
  mutable LayoutPlans plans_;
  mutable std::vector<const LayoutPlan*> part_plans_;  // by node index, once made

  // The label lower-cased without its marks: an ASCII one, the common case,
  // folded in place.
  static void fold_label(const ValueRef& label, std::string& out) {
    if (label.text != nullptr) {
      const std::string& text = *label.text;
      out.resize(text.size());
      unsigned char past_ascii = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        past_ascii |= c;
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
      if (past_ascii < 0x80) return;
      out = support::to_lower(detail::strip_diacritics(std::string_view(text)));
      return;
    }
    static const Json null_label;
    out = support::to_lower(detail::strip_diacritics(label ? *label.json : null_label));
  }
};

// The link objects, in the graph's edge order.
class LinkLayout {
 public:
  using Item = Element;
  explicit LinkLayout(const KnowledgeGraph& G)
      : G_(G),
        edges_(G.edges()),
        names_(edge_records(G, edges_), {KEY_SOURCE, KEY_TARGET, KEY_RELATION, KEY_CONFIDENCE_SCORE}),
        planned_(edges_.size(), nullptr) {}
  std::size_t size() const { return edges_.size(); }
  const MemberNames& names() const { return names_; }
  std::uint32_t deciding() const { return MemberNames::ABSENT; }

  void make(std::size_t index, Element& el, SortText with_sort) const {
    const KnowledgeGraph& G = G_;
    const EdgeRef& e = edges_[index];
    const Record& attrs = G.edge_attrs(e.edge);
    el.extra.clear();
    Json& score = el.own[2];
    // The attributes read here, found in one pass: the first of each name, as get() finds it.
    const RecordField *src = nullptr, *tgt = nullptr, *relation = nullptr, *confidence = nullptr;
    bool scored = false;
    const LayoutPlan* known = planned_[index];
    if (known != nullptr && known->link_fields) {
      // The link's shape tells where they lie.
      const RecordField* fields = attrs.fields().data();
      const LayoutPlan::LinkFields& at = *known->link_fields;
      const auto field = [&](std::int32_t i) { return i < 0 ? nullptr : fields + i; };
      src = field(at.src);
      tgt = field(at.tgt);
      relation = field(at.relation);
      confidence = field(at.confidence);
      scored = at.scored;
    } else {
      for (const RecordField& field : attrs) {
        switch (field.key_id()) {
          case KEY_SRC: src = src ? src : &field; break;
          case KEY_TGT: tgt = tgt ? tgt : &field; break;
          case KEY_RELATION: relation = relation ? relation : &field; break;
          case KEY_CONFIDENCE: confidence = confidence ? confidence : &field; break;
          case KEY_CONFIDENCE_SCORE: scored = true; break;
          default: break;
        }
      }
    }
    ValueRef source = field_ref(src);
    ValueRef target = field_ref(tgt);
    if (!source || !target || source.is_null() || target.is_null()) {
      // The ends' ids, written where they lie.
      source = ValueRef();
      target = ValueRef();
      source.text = &G.node_id(e.u);
      target.text = &G.node_id(e.v);
    }
    if (!scored) {
      const std::string* level = confidence != nullptr ? confidence->text_if() : nullptr;
      if (level != nullptr && level != last_level_) {
        // A pooled text: links repeat the same few levels, each one copy.
        last_level_ = level;
        last_level_score_ = detail::default_confidence_score_text(*level);
      }
      score = confidence == nullptr ? detail::default_confidence_score_text("EXTRACTED")
              : level != nullptr    ? last_level_score_
                                    : detail::default_confidence_score(confidence->json());
      el.extra.push_back({names_.rank(KEY_CONFIDENCE_SCORE), &score});
    }
    lay_out(el, names_,
            {{names_.rank(KEY_SOURCE), source},
             {names_.rank(KEY_TARGET), target},
             {names_.rank(KEY_RELATION), field_ref(relation)}},
            attrs, {KEY_SOURCE, KEY_TARGET, KEY_RELATION, KEY_SRC, KEY_TGT}, with_sort, plans_, MemberNames::ABSENT,
            known);
    planned_[index] = el.plan;
    if (!el.plan->link_fields) {
      const RecordField* fields = attrs.fields().data();
      const auto place = [&](const RecordField* f) { return f == nullptr ? -1 : static_cast<std::int32_t>(f - fields); };
      el.plan->link_fields = LayoutPlan::LinkFields{place(src), place(tgt), place(relation), place(confidence), scored};
    }
  }

 private:
  const KnowledgeGraph& G_;
  std::vector<EdgeRef> edges_;
  const MemberNames names_;
  mutable LayoutPlans plans_;
  // Each link's plan once found: its members are the same whenever it is made.
  mutable std::vector<const LayoutPlan*> planned_;
  // The last confidence text met and the score it gives.
  mutable const std::string* last_level_ = nullptr;
  mutable double last_level_score_ = 0;
};

}  // namespace

bool to_json(KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
             const ToJsonOptions& options, ShrinkRefusal* refusal) {
  if (refusal != nullptr) *refusal = ShrinkRefusal::None;
  // Shrink guard. A file over the size cap is replaced without looking inside.
  bool existing_checked = false;
  std::optional<std::size_t> existing_hyperedges;
  const ExistingGraphFile file = options.force      ? ExistingGraphFile{}
                                 : options.existing ? *options.existing
                                                    : read_existing_graph(output_path);
  if (file.guarded) {
    const ExistingGraph existing = check_existing(output_path, file, G.number_of_nodes());
    if (existing.refuse) {
      if (refusal != nullptr) *refusal = existing.reason;
      return false;
    }
    existing_checked = true;
    existing_hyperedges = existing.hyperedges;
  }

  Json hyperedges = Json::array();
  Json& graph_attrs = G.graph_attrs();
  const auto held = graph_attrs.find("hyperedges");
  if (held == graph_attrs.end()) {
    if (!existing_checked) existing_hyperedges = existing_hyperedge_count(output_path);
    if (existing_hyperedges && *existing_hyperedges > 0) {
      support::diag_warning(fmt::format(
          "graph carries no hyperedge metadata but {} already holds {} hyperedge(s); writing an empty set. "
          "Rebuild from the original extraction if this is unexpected.",
          output_path, *existing_hyperedges));
    }
  } else if (held->is_array()) {
    hyperedges = sorted_array(std::move(held->get_ref<Json::array_t&>()));
    *held = hyperedges;
  } else if (held->is_null()) {
    *held = Json::array();
  }

  std::optional<std::string> commit = options.built_at_commit;
  if (!commit) commit = detail::git_head(support::path_parent(support::resolve_path(output_path)));

  // The document is written member by member, as the writer would lay it out
  // whole, so the node and link objects never stand in memory together.
  foundation::write_atomic_to(output_path, [&](foundation::AtomicFileSink& out) {
    GraphFileText text(out);
    text.member("directed", G.is_directed());
    text.member("multigraph", false);
    text.member("graph", graph_attrs);
    {
      const NodeLayout nodes(G, communities, options.community_labels);
      text.element_array("nodes", nodes, sort_order(nodes));
    }
    {
      const LinkLayout links(G);
      text.element_array("links", links, sort_order(links));
    }
    text.array_member("hyperedges", std::move(hyperedges));
    if (commit && !commit->empty()) text.member("built_at_commit", *commit);
    text.finish();
  });
  return true;
}

GraphNodeCount existing_graph_node_count(const std::string& path) {
  if (!path_exists(path) || !within_size_cap(path)) return std::monostate{};
  const GraphFileRead read = read_graph_file(path);
  if (!read.text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return MALFORMED_GRAPH;
    return std::monostate{};
  }
  if (read.blank) return std::monostate{};
  const GraphFileScan& scan = read.scan;
  if (scan.error.empty() && scan.top_type == "object" && scan.nodes.type == "array") return *scan.nodes.length;
  return MALFORMED_GRAPH;
}

void attach_hyperedges(KnowledgeGraph& G, const Json& hyperedges) {
  if (!hyperedges.is_array()) throw ValueError("hyperedges must be a list");
  Json& attrs = G.graph_attrs();
  Json& list = attrs["hyperedges"];
  if (list.is_null()) list = Json::array();
  if (!list.is_array()) throw ValueError("graph attribute 'hyperedges' is not a list");

  std::set<Json> present;
  for (const Json& h : list) {
    if (const Json* id = member(h, "id")) present.insert(*id);
  }
  for (const Json& h : hyperedges) {
    const Json* id = member(h, "id");
    if (!id || detail::is_falsy(*id) || present.count(*id)) continue;
    present.insert(*id);
    list.push_back(h);
  }
}

std::size_t prune_dangling_edges(Json& data) {
  if (!data.is_object()) return 0;
  const char* key = data.contains("links") ? "links" : "edges";
  const auto found = data.find(key);
  if (found == data.end() || !found->is_array()) return 0;

  std::set<Json> ids;
  if (const Json* nodes = member(data, "nodes"); nodes && nodes->is_array()) {
    for (const Json& n : *nodes) {
      if (const Json* id = member(n, "id")) ids.insert(*id);
    }
  }
  auto& links = found->get_ref<Json::array_t&>();
  const std::size_t before = links.size();
  links.erase(std::remove_if(links.begin(), links.end(),
                             [&](const Json& link) {
                               const Json* s = member(link, "source");
                               const Json* t = member(link, "target");
                               return !s || !t || !ids.count(*s) || !ids.count(*t);
                             }),
              links.end());
  return before - links.size();
}

std::optional<std::string> backup_if_protected(const std::string& out_dir) {
  const char* disabled = std::getenv("KELVORA_NO_BACKUP");
  if (disabled && *disabled) return std::nullopt;
  try {
    const fs::path dir(out_dir);
    const fs::path graph = dir / "graph.json";
    if (!fs::exists(graph)) return std::nullopt;
    const bool semantic = fs::exists(dir / ".kelvora_semantic_marker");
    const bool curated = labels_are_curated(dir / ".kelvora_labels.json");
    if (!semantic && !curated) return std::nullopt;
    const std::string reason = semantic && curated ? "semantic+curated" : semantic ? "semantic" : "curated";

    const std::string date = local_date_today();
    const fs::path backup = dir / date;
    const fs::path prior = backup / "graph.json";
    if (fs::exists(prior) &&
        support::sha256_file_hex(prior.string()) == support::sha256_file_hex(graph.string())) {
      return backup.string();
    }
    fs::create_directories(backup);
    int copied = 0;
    for (const std::string_view name : detail::BACKUP_ARTIFACTS) {
      const fs::path from = dir / name;
      if (fs::exists(from) && copy_artifact(from.string(), (backup / name).string())) ++copied;
    }
    if (copied > 0) {
      support::out_line(fmt::format("[kelvora] backed up {} graph ({} files) -> {}/", reason, copied, date));
    }
    return backup.string();
  } catch (const std::exception& e) {
    support::err_line(fmt::format("[kelvora] warning: backup failed ({}) - continuing with overwrite", e.what()));
    return std::nullopt;
  }
}

}  // namespace kelvora::graph
