#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text.hpp"
#include "kelvora/support/text_hash.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvora::support {

namespace {

// Objects up to this size look keys up by scanning, as Json itself does.
constexpr std::size_t SCAN_KEYS = 32;

std::string_view text_of(simdjson::dom::element e) { return e.get_string().value_unsafe(); }

}  // namespace

Json json_from_element(simdjson::dom::element e, int depth) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::ARRAY: {
      if (depth >= JSON_MAX_DEPTH) throw FastReadRefused{};
      simdjson::dom::array a;
      if (e.get(a) != simdjson::SUCCESS) throw FastReadRefused{};
      Json out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(a.size());
      for (simdjson::dom::element item : a) items.push_back(json_from_element(item, depth + 1));
      return out;
    }
    case T::OBJECT: {
      if (depth >= JSON_MAX_DEPTH) throw FastReadRefused{};
      simdjson::dom::object o;
      if (e.get(o) != simdjson::SUCCESS) throw FastReadRefused{};
      Json out = Json::object();
      auto& fields = out.get_ref<Json::object_t&>();
      const std::size_t n = o.size();
      fields.reserve(n);
      if (n <= SCAN_KEYS) {
        // A repeated key keeps its first place and takes the later value.
        for (auto field : o) fields[std::string(field.key)] = json_from_element(field.value, depth + 1);
      } else {
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(n);
        for (auto field : o) {
          auto [it, fresh] = at.try_emplace(field.key, fields.size());
          if (fresh)
            fields.emplace_back(std::string(field.key), json_from_element(field.value, depth + 1));
          else
            (fields.begin() + static_cast<std::ptrdiff_t>(it->second))->second = json_from_element(field.value, depth + 1);
        }
      }
      return out;
    }
    case T::STRING: return Json(std::string(text_of(e)));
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
  throw FastReadRefused{};
}

namespace detail {

// Members a reader keeps out of the record, each last value in its slot of `found`.
struct LeftOut {
  const std::string_view* names = nullptr;
  std::size_t count = 0;
  std::optional<simdjson::dom::element>* found = nullptr;

  bool claim(std::string_view key, simdjson::dom::element value) const {
    for (std::size_t k = 0; k < count; ++k) {
      if (key == names[k]) {
        found[k] = value;
        return true;
      }
    }
    return false;
  }
};

// The pooled rewritten texts of one reading of an object's lists, by the
// field's kind and its text as read: an id that nodes, edges and calls all
// name is rewritten and pooled once. The views point into the document read.
class RewriteMemo {
 public:
  const std::string* find(std::size_t kind, std::string_view raw, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pooled == nullptr) return nullptr;
      if (s.hash == hash && s.kind == kind && s.raw == raw) return s.pooled;
    }
  }

  void add(std::size_t kind, std::string_view raw, std::uint64_t hash, const std::string* pooled) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(Slot{hash, kind, raw, pooled});
    ++size_;
  }

  // The text's own text_hash with the kind mixed in, so texts of two kinds
  // seldom share a run of slots.
  static std::uint64_t hash_of(std::size_t kind, std::uint64_t raw_hash) {
    return raw_hash ^ (static_cast<std::uint64_t>(kind) * 0x9e3779b97f4a7c15ull);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t kind = 0;
    std::string_view raw;
    const std::string* pooled = nullptr;  // null: free
  };

  void place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].pooled != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 256 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.pooled != nullptr) place(s);
  }

  std::vector<Slot> slots_ = std::vector<Slot>(256);
  std::size_t size_ = 0;
};

// A cursor over a whole JSON text followed by SIMDJSON_PADDING bytes that
// are ours to read. It takes only what the reader can be sure of reading as
// simdjson and parse_json would (ASCII, no "-0" integer, no number out of
// range, no lone surrogate): on anything else it gives up, and the text is
// read the way it always was.
class TextCursor {
 public:
  TextCursor(std::string_view padded_text)
      : begin_(padded_text.data()), p_(padded_text.data()), end_(padded_text.data() + padded_text.size()) {}

  const char* at() const { return p_; }
  bool at_end() {
    space();
    return p_ == end_;
  }

  // A byte past ' ' is never space: one compare for the most of them.
  void space() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }
  // The next byte but space, which is taken when it is `c`.
  [[gnu::always_inline]] bool take(char c) {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // `c` and the one space its writer puts after it, else `c` as take reads it.
  [[gnu::always_inline]] bool take_spaced(char c) {
    if (end_ - p_ >= 2 && p_[0] == c && p_[1] == ' ') {
      p_ += 2;
      return true;
    }
    return take(c);
  }
  [[gnu::always_inline]] char peek() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') space();
    return p_ < end_ ? *p_ : '\0';
  }

  // `bytes` exactly at the cursor, taken.
  [[gnu::always_inline]] bool take_bytes(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (static_cast<std::size_t>(end_ - p_) < n || !same_run(p_, bytes.data(), n)) return false;
    p_ += n;
    return true;
  }
  // `text` in quotes exactly at the cursor, taken; `text` must be plain (as a
  // string read with no escape is), so the string read there would be it.
  [[gnu::always_inline]] bool take_quoted(std::string_view text) {
    const std::size_t n = text.size();
    if (static_cast<std::size_t>(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"' ||
        !same_run(p_ + 1, text.data(), n))
      return false;
    p_ += n + 2;
    return true;
  }
  // A scalar's text `token` exactly at the cursor and ended there, taken: the
  // scalar read there would take the same bytes.
  [[gnu::always_inline]] bool take_token(std::string_view token) {
    const std::size_t n = token.size();
    if (static_cast<std::size_t>(end_ - p_) <= n || !same_run(p_, token.data(), n)) return false;
    const char after = p_[n];
    if (after != ',' && after != '}' && after != ' ') return false;
    p_ += n;
    return true;
  }
  // Whether `v` is a run of the text itself (a string read with no escape), not
  // a decoded copy.
  bool within(std::string_view v) const {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    return at >= reinterpret_cast<std::uintptr_t>(begin_) && at <= reinterpret_cast<std::uintptr_t>(end_);
  }

  // Short runs compared as words, with no call.
  [[gnu::always_inline]] static bool same_run(const char* a, const char* b, std::size_t n) {
    if (n <= 16) return record_keys::detail::same_text(a, b, n);
    if (n <= 32) return record_keys::detail::same_text(a, b, 16) && record_keys::detail::same_text(a + 16, b + 16, n - 16);
    return std::memcmp(a, b, n) == 0;
  }

  // A string at the cursor; one with escapes is decoded into `store`, which
  // keeps it as long as the views into the text.
  [[gnu::always_inline]] bool string(std::string_view& out, std::deque<std::string>& store) {
    if (!take('"')) return false;
    const char* const start = p_;
    const char* q = plain_run(start);
    if (q == nullptr || q >= end_) return false;
    if (*q == '"') [[likely]] {
      out = std::string_view(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    return escaped_string(start, q, out, store);
  }

  [[gnu::noinline]] bool escaped_string(const char* start, const char* q, std::string_view& out,
                                        std::deque<std::string>& store) {
    if (*q != '\\') return false;
    std::string& text = store.emplace_back(start, q);
    for (;;) {
      if (q >= end_) return false;
      const char c = *q;
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) return false;
      if (c != '\\') {
        const char* run = plain_run(q);
        if (run == nullptr || run >= end_) return false;
        text.append(q, run);
        q = run;
        continue;
      }
      if (++q >= end_) return false;
      switch (*q++) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(q, code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return false;
            q += 2;
            if (!hex4(q, low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(text, static_cast<char32_t>(code));
          break;
        }
        default: return false;
      }
    }
    out = text;
    p_ = q + 1;
    return true;
  }

  // A number, true, false or null at the cursor: its simdjson type and bits,
  // and the value as parse_json gives it.
  bool scalar(simdjson::dom::element_type& type, std::uint64_t& bits, Json& value) {
    using T = simdjson::dom::element_type;
    space();
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return false;
      p_ += word.size();
      if (c == 'n') {
        type = T::NULL_VALUE;
        bits = 0;
        value = Json(nullptr);
      } else {
        type = T::BOOL;
        bits = c == 't' ? 1 : 0;
        value = Json(c == 't');
      }
      return true;
    }
    const char* const start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q >= end_ || *q < '0' || *q > '9') return false;
    const char* const digits = q;
    if (*q == '0')
      ++q;
    else
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    const char* const int_end = q;
    bool whole = true;
    if (q < end_ && *q == '.') {
      whole = false;
      if (++q >= end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      whole = false;
      if (++q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || *q < '0' || *q > '9') return false;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (whole) {
      const std::size_t n = static_cast<std::size_t>(int_end - digits);
      if (n > 20) return false;
      std::uint64_t v = 0;
      for (const char* d = digits; d < int_end; ++d) {
        const std::uint64_t digit = static_cast<std::uint64_t>(*d - '0');
        if (v > (~std::uint64_t{0} - digit) / 10) return false;
        v = v * 10 + digit;
      }
      if (negative) {
        // "-0" is an integer to parse_json, 0 to simdjson: left to the old reading.
        if (v == 0 || v > (std::uint64_t{1} << 63)) return false;
        const std::int64_t i = v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
        type = T::INT64;
        std::memcpy(&bits, &i, sizeof i);
        value = Json(i);
      } else {
        type = v <= static_cast<std::uint64_t>(INT64_MAX) ? T::INT64 : T::UINT64;
        bits = v;
        value = Json(v);
      }
      p_ = q;
      return true;
    }
    // Both readers round a decimal text to its nearest double. A weight or a
    // score mostly repeats the text before it.
    const std::string_view number(start, static_cast<std::size_t>(q - start));
    double d = last_double_;
    if (number != last_double_text_) {
      const auto r = std::from_chars(start, q, d);
      if (r.ec != std::errc() || r.ptr != q) return false;
      last_double_text_ = number;
      last_double_ = d;
    }
    type = T::DOUBLE;
    std::memcpy(&bits, &d, sizeof d);
    value = Json(d);
    p_ = q;
    return true;
  }

  // Steps over a list or an object at the cursor, its texts' quotes and
  // escapes minded; what it holds is checked by whoever parses it.
  bool skip_nested() {
    space();
    int open = 0;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') {
        for (;;) {
          const char* q = plain_run(p_);
          if (q == nullptr || q >= end_) return false;
          if (*q == '"') {
            p_ = q + 1;
            break;
          }
          if (*q != '\\' || q + 1 >= end_) return false;
          p_ = q + 2;
        }
      } else if (c == '[' || c == '{') {
        ++open;
      } else if (c == ']' || c == '}') {
        if (--open == 0) return true;
        if (open < 0) return false;
      } else if (open == 0) {
        return false;
      }
      // Inside, the bytes between quotes and brackets (numbers, commas, words) are passed over.
      if (open > 0) p_ = next_quote_or_bracket(p_);
    }
    return false;
  }

 private:
  // The first quote or bracket from `q` on, or the end; the padding past the
  // end may be read, never taken.
  const char* next_quote_or_bracket(const char* q) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i lower = _mm_set1_epi8(0x20);
    // '[' and '{', ']' and '}' differ in the 0x20 bit alone, and no other byte
    // becomes one of them when it is set.
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    while (q < end_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i folded = _mm_or_si128(v, lower);
      const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                       _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return std::min(q + __builtin_ctz(static_cast<unsigned>(mask)), end_);
      q += 16;
    }
    return end_;
#else
    for (; q < end_; ++q)
      if (*q == '"' || *q == '[' || *q == ']' || *q == '{' || *q == '}') return q;
    return end_;
#endif
  }

  // The first quote, backslash, control or non-ASCII byte from `q` on; the
  // padding past the end may be read, never taken.
  const char* plain_run(const char* q) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (q < end_) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // A signed compare below 0x20 takes the bytes past 0x7f too.
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(hit);
      if (mask != 0) return q + __builtin_ctz(static_cast<unsigned>(mask));
      q += 16;
    }
    return nullptr;
#else
    for (; q < end_; ++q) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return q;
    }
    return nullptr;
#endif
  }

  bool hex4(const char*& q, std::uint32_t& code) const {
    if (end_ - q < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i, ++q) {
      const char c = *q;
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return false;
      code = code << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string_view last_double_text_;
  double last_double_ = 0;
};

// A piece of a padded text parsed alone, as deep as it may stand where it lies.
// Each slot its own parser, so the elements of several pieces stand together.
class PieceParsers {
 public:
  bool parse(std::size_t slot, std::string_view piece, std::size_t depth, simdjson::dom::element& root) {
    while (parsers_.size() <= slot) parsers_.push_back(std::make_unique<simdjson::dom::parser>());
    // Stricter than the whole text's limit by a margin: deeper pieces go the old way.
    constexpr std::size_t MARGIN = 8;
    return parse_padded_fast(*parsers_[slot], piece, JSON_MAX_DEPTH - depth - MARGIN, root);
  }
  void release() { parsers_.clear(); }
  // A parser holds about ten times the text it last read: one grown past this
  // is not kept for the next entry.
  void trim() {
    constexpr std::size_t KEEP_CAPACITY = std::size_t{1} << 20;
    for (auto& parser : parsers_)
      if (parser && parser->capacity() > KEEP_CAPACITY) parser = std::make_unique<simdjson::dom::parser>();
  }

 private:
  std::vector<std::unique_ptr<simdjson::dom::parser>> parsers_;
};

PieceParsers& piece_parsers() {
  thread_local PieceParsers parsers;
  return parsers;
}

void release_piece_parsers() { piece_parsers().release(); }

// Reads the records of one list. Records of a list mostly repeat their names in
// one order, so a name is first matched against the one at its place in the
// previous record; and a field of a common name mostly repeats the text it had
// in the record before (a file's path, a relation, an edge's caller), so that
// text's pooled copy serves again with no rewrite and no lookup in the pool.
// The views point into the document being read.
// A name as its writer puts it, quoted and followed by ": ", for the life of
// the process: the common names made once, any other pooled.
std::string_view written_name(RecordKeyId id) {
  static const auto* common = [] {
    auto* out = new std::array<std::string, record_keys::COUNT>();
    for (RecordKeyId k = 0; k < record_keys::COUNT; ++k) {
      append_json_text((*out)[k], record_key_name(k));
      (*out)[k].append(": ");
    }
    return out;
  }();
  if (id < record_keys::COUNT) return (*common)[id];
  std::string text;
  append_json_text(text, record_key_name(id));
  text.append(": ");
  return *intern_record_text(std::move(text));
}

class ListReader {
 public:
  ListReader(ListTextRewrite* rewrite, std::size_t list, RewriteMemo* memo = nullptr)
      : rewrite_(rewrite), list_(list), memo_(rewrite != nullptr ? memo : nullptr) {}

  Record record(simdjson::dom::element element, int depth) {
    Record out;
    fill(out, element, depth);
    return out;
  }

  RecordPtrs records(simdjson::dom::array list, int depth) {
    if (depth >= JSON_MAX_DEPTH) throw FastReadRefused{};
    RecordPtrs out;
    out.reserve(list.size());
    for (simdjson::dom::element item : list) {
      if (item.type() != simdjson::dom::element_type::OBJECT) continue;
      // Filled where it will live: no record moved out of a temporary.
      auto record = make_shared_record();
      fill(*record, item, depth + 1);
      out.push_back(std::move(record));
    }
    return out;
  }

  friend class support::ObjectReader;

  void rewrite_texts(Record& record) {
    if (rewrite_ == nullptr) return;
    for (RecordField& f : record) {
      if (!f.is_string()) continue;
      std::string text;
      if (rewrite_->rewrite(list_, f.key_id(), f.text(), text)) f = std::move(text);
    }
  }

  // The items of a list at the cursor, each an object read as fill reads its
  // element; false on anything the cursor gives up on.
  bool records(TextCursor& in, RecordPtrs& out, std::deque<std::string>& store) {
    if (!in.take('[')) return false;
    if (in.take(']')) return true;
    do {
      if (in.peek() != '{') return false;
      auto record = make_shared_record();
      if (!fill(in, *record, store)) return false;
      out.push_back(std::move(record));
    } while (in.take_spaced(','));
    return in.take(']');
  }

 private:
  // A name as read at its place, and whether the rewrite ever takes its texts.
  // Its text is the interned one: the objects read may come from documents
  // that no longer stand, so nothing of one is kept.
  struct Name {
    const std::string* key;
    RecordKeyId id;
    bool rewritten;
    std::size_t kind;  // of the rewrite, for the memo; NO_KIND: not kept there
    // The name as its writer puts it, quoted and followed by ": ": bytes that
    // read as no other name.
    std::string_view written;
  };

  struct Last {
    std::string_view raw;
    const std::string* pooled = nullptr;
    bool plain = false;  // raw was read from the text with no escape
  };

  // Short texts (names, line marks, relations) compared as words, with no call.
  static bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && TextCursor::same_run(a.data(), b.data(), a.size());
  }

  // A number, boolean or null as the type and bits that decide its pooled value.
  static bool scalar_bits(simdjson::dom::element e, simdjson::dom::element_type type, std::uint64_t& bits) {
    using T = simdjson::dom::element_type;
    switch (type) {
      case T::BOOL: bits = e.get_bool().value_unsafe() ? 1 : 0; return true;
      case T::NULL_VALUE: bits = 0; return true;
      case T::UINT64: bits = e.get_uint64().value_unsafe(); return true;
      case T::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        std::memcpy(&bits, &v, sizeof v);
        return true;
      }
      case T::DOUBLE: {
        const double v = e.get_double().value_unsafe();
        std::memcpy(&bits, &v, sizeof v);
        return true;
      }
      default: return false;
    }
  }

  void fill(Record& out, simdjson::dom::element element, int depth, const LeftOut& left_out = {}) {
    simdjson::dom::object object;
    if (depth >= JSON_MAX_DEPTH || element.get(object) != simdjson::SUCCESS) throw FastReadRefused{};
    // A record finds a repeated name by scanning its fields: a large object goes
    // through Json, which finds them by hashing.
    if (object.size() > SCAN_KEYS) {
      for (auto member : object) left_out.claim(member.key, member.value);
      out = Record(json_from_element(element, depth));
      for (std::size_t k = 0; k < left_out.count; ++k) out.erase(left_out.names[k]);
      rewrite_texts(out);
      return;
    }
    out.reserve(object.size());
    // The common names already given: only a name given twice, or one of no
    // common id, looks for its field.
    std::uint64_t given = 0;
    static_assert(record_keys::COUNT <= 64, "a common id is a bit of one word");
    std::size_t place = 0;
    for (auto member : object) {
      // A left-out member takes no place: the places are those of the record's fields.
      if (left_out.claim(member.key, member.value)) continue;
      const Name& name = name_at(place++, member.key);
      const RecordKeyId id = name.id;
      const bool common = id < record_keys::COUNT;
      const std::uint64_t bit = common ? std::uint64_t{1} << id : 0;
      const bool fresh = common && (given & bit) == 0;
      given |= bit;
      const simdjson::dom::element_type type = member.value.type();
      if (type == simdjson::dom::element_type::STRING) {
        const std::string* pooled = text_of_field(name, text_of(member.value));
        if (fresh)
          out.add_absent(RecordField(id, pooled));
        else
          out.set(id, std::string_view(*pooled));
        continue;
      }
      std::uint64_t bits = 0;
      if (fresh && scalar_bits(member.value, type, bits)) {
        // A weight, a flag or a line number mostly repeats the one before: its
        // field is copied, pointing at the same pooled value.
        LastScalar& last = scalars_[id];
        if (!last.field || last.type != type || last.bits != bits) {
          last.field.emplace(id, json_from_element(member.value, depth + 1));
          last.type = type;
          last.bits = bits;
        }
        out.add_absent(RecordField(*last.field));
      } else if (fresh) {
        out.add_absent(RecordField(id, json_from_element(member.value, depth + 1)));
      } else {
        out.set(id, json_from_element(member.value, depth + 1));
      }
    }
  }

  // The same from text: the fields are gathered first, so the record takes
  // the room of its fields at once, as fill gives it.
  bool fill(TextCursor& in, Record& out, std::deque<std::string>& store) {
    if (!in.take('{')) return false;
    // Kept in a register: a member would be stored and loaded again around every call.
    std::size_t count = 0;
    values_.clear();
    if (!in.take('}')) {
      std::uint64_t given = 0;
      std::size_t place = 0;
      do {
        // Mostly the name at this place in the record before, as its writer put it.
        const Name* known = place < names_.size() ? &names_[place] : nullptr;
        if (known == nullptr || !in.take_bytes(known->written)) {
          std::string_view key;
          if (!in.string(key, store) || !in.take_spaced(':')) return false;
          // A record finds a repeated name by scanning its fields: a large one goes the old way.
          if (place == SCAN_KEYS) return false;
          known = &name_at(place, key);
        }
        ++place;
        const Name& name = *known;
        const RecordKeyId id = name.id;
        const bool common = id < record_keys::COUNT;
        const std::uint64_t bit = common ? std::uint64_t{1} << id : 0;
        const bool fresh = common && (given & bit) == 0;
        given |= bit;
        const char c = in.peek();
        if (c == '"') {
          Last* last = common ? &last_[id] : nullptr;
          const std::string* pooled;
          // The text before at this name, quoted as it stood: no scan for its end.
          if (last != nullptr && last->plain && in.take_quoted(last->raw)) {
            pooled = last->pooled;
          } else {
            std::string_view raw;
            if (!in.string(raw, store)) return false;
            const bool plain = in.within(raw);
            if (last != nullptr && last->plain && plain) {
              // A plain text equal to a plain one before was taken above: this
              // one is new, and one the rewrite never takes is simply pooled.
              pooled = name.rewritten ? new_text_of_field(name, raw, last) : intern_record_text(raw);
              last->pooled = pooled;
            } else {
              pooled = text_of_field(name, raw);
            }
            if (last != nullptr) {
              // Equal bytes either way: the run in the text is the one kept to match.
              last->plain = plain;
              if (plain) last->raw = raw;
            }
          }
          pending_[count++] = {id, fresh ? Pending::TEXT : Pending::TEXT_BY_NAME, 0, pooled};
          continue;
        }
        if (c == '[' || c == '{') {
          const char* start = in.at();
          if (!in.skip_nested()) return false;
          simdjson::dom::element root;
          // Root, list, record: the value stands three deep.
          if (!piece_parsers().parse(0, std::string_view(start, static_cast<std::size_t>(in.at() - start)), 3, root))
            return false;
          pending_[count++] = {id, fresh ? Pending::VALUE : Pending::VALUE_BY_NAME, static_cast<std::uint8_t>(values_.size()), nullptr};
          values_.push_back(json_from_element(root, 3));
          continue;
        }
        if (fresh) {
          // The scalar before at this name, written alike: its field serves again.
          LastScalar& last = scalars_[id];
          if (last.field && !last.text.empty() && in.take_token(last.text)) {
            pending_[count++] = {id, Pending::SCALAR, 0, &*last.field};
            continue;
          }
        }
        simdjson::dom::element_type type{};
        std::uint64_t bits = 0;
        Json value;
        const char* const start = in.at();
        if (!in.scalar(type, bits, value)) return false;
        if (!fresh) {
          pending_[count++] = {id, Pending::VALUE_BY_NAME, static_cast<std::uint8_t>(values_.size()), nullptr};
          values_.push_back(std::move(value));
          continue;
        }
        // A name given once in a record: its slot is not taken again before the record is made.
        LastScalar& last = scalars_[id];
        if (!last.field || last.type != type || last.bits != bits) {
          last.field.emplace(id, std::move(value));
          last.type = type;
          last.bits = bits;
        }
        last.text = std::string_view(start, static_cast<std::size_t>(in.at() - start));
        pending_[count++] = {id, Pending::SCALAR, 0, &*last.field};
      } while (in.take_spaced(','));
      if (!in.take('}')) return false;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Pending& f = pending_[i];
      switch (f.how) {
        case Pending::TEXT: out.add_absent(RecordField(f.id, static_cast<const std::string*>(f.item))); break;
        case Pending::TEXT_BY_NAME: out.set(f.id, std::string_view(*static_cast<const std::string*>(f.item))); break;
        case Pending::SCALAR: out.add_absent(RecordField(*static_cast<const RecordField*>(f.item))); break;
        case Pending::VALUE: out.add_absent(RecordField(f.id, std::move(values_[f.value]))); break;
        case Pending::VALUE_BY_NAME: out.set(f.id, std::move(values_[f.value])); break;
      }
    }
    values_.clear();
    return true;
  }

  // Inline: every field asks, and nearly every one finds the name at its place.
  [[gnu::always_inline]] const Name& name_at(std::size_t place, std::string_view key) {
    if (place < names_.size() && same_bytes(*names_[place].key, key)) [[likely]]
      return names_[place];
    return new_name_at(place, key);
  }

  [[gnu::noinline]] const Name& new_name_at(std::size_t place, std::string_view key) {
    const RecordKeyId id = intern_record_key(key);
    const bool rewritten = rewrite_ != nullptr && rewrite_->rewrites(list_, id);
    const std::size_t kind = rewritten && memo_ != nullptr ? rewrite_->rewrite_kind(list_, id) : ListTextRewrite::NO_KIND;
    const Name name{&record_key_name(id), id, rewritten, kind, written_name(id)};
    if (place < names_.size())
      names_[place] = name;
    else
      names_.push_back(name);
    return names_[place];
  }

  // The pooled text of a field as read, rewritten when the rewrite takes it.
  [[gnu::always_inline]] const std::string* text_of_field(const Name& name, std::string_view raw) {
    const RecordKeyId id = name.id;
    Last* last = id < record_keys::COUNT ? &last_[id] : nullptr;
    // A text taken as read is its pooled one; only a rewritten one keeps its
    // reading, from a document the reader's list lies in.
    if (last != nullptr && last->pooled != nullptr && same_bytes(raw, name.rewritten ? last->raw : *last->pooled))
      return last->pooled;
    return new_text_of_field(name, raw, last);
  }

  [[gnu::noinline]] const std::string* new_text_of_field(const Name& name, std::string_view raw, Last* last) {
    const RecordKeyId id = name.id;
    const std::string* pooled = nullptr;
    if (name.kind != ListTextRewrite::NO_KIND) {
      // Hashed once: a text the rewrite leaves is pooled by the same hash.
      const std::uint64_t raw_hash = text_hash(raw);
      const std::uint64_t hash = RewriteMemo::hash_of(name.kind, raw_hash);
      pooled = memo_->find(name.kind, raw, hash);
      if (pooled == nullptr) {
        pooled = rewritten_text(id, raw, raw_hash);
        memo_->add(name.kind, raw, hash, pooled);
      }
    } else {
      pooled = name.rewritten ? rewritten_text(id, raw) : intern_record_text(raw);
    }
    if (last != nullptr) *last = {raw, pooled};
    return pooled;
  }

  // The rewrite of a text, else the text itself (by its text_hash where that is known), pooled.
  const std::string* rewritten_text(RecordKeyId id, std::string_view raw,
                                    std::optional<std::uint64_t> raw_hash = std::nullopt) {
    if (rewrite_->rewrite(list_, id, raw, scratch_)) return intern_record_text(std::string_view(scratch_));
    return raw_hash ? intern_record_text(raw, *raw_hash) : intern_record_text(raw);
  }

  struct LastScalar {
    simdjson::dom::element_type type{};
    std::uint64_t bits = 0;
    std::optional<RecordField> field;
    std::string_view text;  // as last read from text, in the text read
  };

  // A field read from text: added, or set by its name when it is not known absent.
  // Two words: a record holds at most SCAN_KEYS of them.
  struct Pending {
    enum How : std::uint8_t { TEXT, TEXT_BY_NAME, SCALAR, VALUE, VALUE_BY_NAME };
    RecordKeyId id;
    How how;
    std::uint8_t value;  // in values_
    const void* item;    // the pooled text, or the field of a scalar
  };
  static_assert(SCAN_KEYS <= 256, "a value's place in values_ fits its byte");

  ListTextRewrite* rewrite_;
  std::size_t list_;
  RewriteMemo* memo_;
  std::vector<Name> names_;
  std::array<Pending, SCAN_KEYS> pending_{};
  std::vector<Json> values_;
  std::array<Last, record_keys::COUNT> last_{};
  std::array<LastScalar, record_keys::COUNT> scalars_{};
  std::string scratch_;
};

}  // namespace detail

ObjectReader::ObjectReader() : reader_(std::make_unique<detail::ListReader>(nullptr, 0)) {}
ObjectReader::~ObjectReader() = default;

Record ObjectReader::read(simdjson::dom::element object, int depth, const std::string_view* left_out,
                          std::size_t count, std::optional<simdjson::dom::element>* found) {
  Record out;
  reader_->fill(out, object, depth, {left_out, count, found});
  return out;
}

Record record_from_element(simdjson::dom::element element, int depth) {
  return detail::ListReader(nullptr, 0).record(element, depth);
}

std::vector<std::shared_ptr<Record>> records_from_array(simdjson::dom::array list, int depth) {
  return detail::ListReader(nullptr, 0).records(list, depth);
}

bool last_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out) {
  bool found = false;
  for (auto member : object) {
    if (member.key == key) {
      out = member.value;
      found = true;
    }
  }
  return found;
}

namespace {

bool is_list_name(std::string_view key) { return key == "nodes" || key == "edges" || key == "raw_calls"; }

bool held_once(simdjson::dom::object object, std::string_view key) {
  int seen = 0;
  for (auto member : object)
    if (member.key == key && ++seen > 1) return false;
  return true;
}

RecordPtrs records_of(Json& list) {
  RecordPtrs out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (auto& item : list)
    if (item.is_object()) out.push_back(make_shared_record(std::move(item)));
  return out;
}

}  // namespace

RecordLists record_lists_from(Json&& object) {
  RecordLists out;
  if (!object.is_object()) return out;
  for (auto& [key, value] : object.get_ref<Json::object_t&>()) {
    if (key == "nodes")
      out.nodes = records_of(value);
    else if (key == "edges")
      out.edges = records_of(value);
    else if (key == "raw_calls")
      out.raw_calls = records_of(value);
    else
      out.extra.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
  }
  return out;
}

RecordLists record_lists_from(simdjson::dom::element element, ListTextRewrite* rewrite, MemberRead* members) {
  RecordLists out;
  simdjson::dom::object object;
  if (element.get(object) != simdjson::SUCCESS) return out;
  // Members are looked up by scanning: a large object goes through Json, which hashes.
  if (object.size() > SCAN_KEYS) {
    out = record_lists_from(json_from_element(element, 0));
    RecordPtrs* lists[] = {&out.nodes, &out.edges, out.raw_calls ? &*out.raw_calls : nullptr};
    for (std::size_t l = 0; l < 3; ++l) {
      if (lists[l] == nullptr) continue;
      detail::ListReader reader(rewrite, l);
      for (const auto& item : *lists[l]) reader.rewrite_texts(*item);
    }
    return out;
  }
  // The lists' rewritten texts are kept across them: edges and calls name the nodes' ids.
  std::optional<detail::RewriteMemo> memo;
  if (rewrite != nullptr) memo.emplace();
  const auto list = [&](simdjson::dom::element value, std::size_t l) {
    simdjson::dom::array items;
    return value.get(items) == simdjson::SUCCESS ? detail::ListReader(rewrite, l, memo ? &*memo : nullptr).records(items, 1)
                                                 : RecordPtrs();
  };
  for (auto member : object) {
    if (!is_list_name(member.key)) {
      if (members != nullptr && members->reads(member.key) && held_once(object, member.key) &&
          members->read(member.key, member.value))
        continue;
      // A repeated member keeps its first place and takes the later value.
      out.extra[std::string(member.key)] = json_from_element(member.value, 1);
    } else if (member.key == "nodes") {
      out.nodes = list(member.value, 0);
    } else if (member.key == "edges") {
      out.edges = list(member.value, 1);
    } else {
      out.raw_calls = list(member.value, 2);
    }
  }
  return out;
}

bool record_lists_from_text(std::string_view padded_text, RecordLists& out, ListTextRewrite* rewrite,
                            MemberRead* members) {
  struct Trim {
    ~Trim() { detail::piece_parsers().trim(); }
  } trim;
  detail::TextCursor in(padded_text);
  if (!in.take('{')) return false;
  std::optional<detail::RewriteMemo> memo;
  if (rewrite != nullptr) memo.emplace();
  // Texts decoded from escapes, standing as long as the views into the text.
  std::deque<std::string> store;
  struct Member {
    std::string_view key;
    std::string_view piece;
  };
  std::vector<Member> extras;
  std::string_view keys[SCAN_KEYS];
  std::size_t count = 0;
  if (!in.take('}')) {
    do {
      std::string_view key;
      if (!in.string(key, store) || !in.take(':')) return false;
      // A repeated member, or more than a scan finds, goes the old way.
      if (count == SCAN_KEYS) return false;
      for (std::size_t k = 0; k < count; ++k)
        if (keys[k] == key) return false;
      keys[count++] = key;
      if (is_list_name(key)) {
        const std::size_t l = key == "nodes" ? 0 : key == "edges" ? 1 : 2;
        RecordPtrs items;
        if (!detail::ListReader(rewrite, l, memo ? &*memo : nullptr).records(in, items, store)) return false;
        if (l == 0)
          out.nodes = std::move(items);
        else if (l == 1)
          out.edges = std::move(items);
        else
          out.raw_calls = std::move(items);
        continue;
      }
      in.space();
      const char* start = in.at();
      const char c = in.peek();
      if (c == '[' || c == '{') {
        if (!in.skip_nested()) return false;
      } else if (c == '"') {
        std::string_view text;
        if (!in.string(text, store)) return false;
      } else {
        simdjson::dom::element_type type{};
        std::uint64_t bits = 0;
        Json value;
        if (!in.scalar(type, bits, value)) return false;
      }
      extras.push_back({key, std::string_view(start, static_cast<std::size_t>(in.at() - start))});
    } while (in.take(','));
    if (!in.take('}')) return false;
  }
  if (!in.at_end()) return false;
  // Every other member is parsed before any is offered: a text given up on
  // offers none.
  std::vector<simdjson::dom::element> roots(extras.size());
  for (std::size_t i = 0; i < extras.size(); ++i)
    if (!detail::piece_parsers().parse(i, extras[i].piece, 1, roots[i])) return false;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (members != nullptr && members->reads(extras[i].key) && members->read(extras[i].key, roots[i])) continue;
    out.extra[std::string(extras[i].key)] = json_from_element(roots[i], 1);
  }
  return true;
}

void append_json_text(std::string& out, std::string_view text) {
  if (!plain_json_text(text)) {
    out += dump_json(Json(std::string(text)));
    return;
  }
  // One step of growth for the text and both quotes, the text copied in between.
  const std::size_t at = out.size();
  out.append(text.size() + 2, '"');
  if (!text.empty()) std::memcpy(out.data() + at + 1, text.data(), text.size());
}

void append_json_key(std::string& out, RecordKeyId key, bool first) {
  if (!first) out.append(", ", 2);
  if (key < record_keys::COUNT) {
    out.append(detail::written_name(key));
    return;
  }
  // Another name's text is pooled: asked of the pool once per name and thread.
  thread_local std::vector<std::string_view> others;
  const std::size_t at = key - record_keys::COUNT;
  if (at >= others.size()) others.resize(at + 1);
  if (others[at].data() == nullptr) others[at] = detail::written_name(key);
  out.append(others[at]);
}

namespace {

// Lists and objects nested deeper are left to dump_json, which keeps its own stack.
constexpr int WRITE_DEPTH = 64;

void append_value(std::string& out, const Json& value, int depth) {
  char buf[24];
  switch (value.type()) {
    case Json::value_t::string: append_json_text(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean:
      if (value.get<bool>())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Json::value_t::null: out.append("null", 4); return;
    case Json::value_t::number_integer: {
      const auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: out.append(format_double(value.get<double>())); return;
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      if (items.empty() || depth >= WRITE_DEPTH) break;
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.append(", ");
        append_value(out, items[i], depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (value.empty() || depth >= WRITE_DEPTH) break;
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        append_json_text(out, it.key());
        out.append(": ");
        append_value(out, it.value(), depth + 1);
      }
      out.push_back('}');
      return;
    }
    default: break;
  }
  out += dump_json(value);
}

}  // namespace

void append_json_value(std::string& out, const Json& value) { append_value(out, value, 0); }

}  // namespace kelvora::support
