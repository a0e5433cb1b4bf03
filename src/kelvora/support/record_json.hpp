#pragma once
// JSON text straight into records and records straight back to text, with no
// Json document in between: what graph files and cache entries are read and
// written through. Include only where the fast reader's elements are taken
// apart (the simdjson header is large).
#include <simdjson.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/record.hpp"
#include "kelvora/support/record_lists.hpp"

namespace kelvora::support {

// A text parsed by the fast reader, for readers that take its elements apart.
// A text the fast reader would read otherwise than parse_json does (a "-0"
// integer, anything simdjson refuses) is read by parse_json instead and held as
// a Json: fast() is false then. Nesting past JSON_MAX_DEPTH is refused as
// parse_json refuses it, so every element of a fast document converts.
class JsonDom {
 public:
  // Throws ValueError as parse_json does on bad text. The text must outlive the
  // document only while it is being parsed. `utf8_only`: a text that is not
  // UTF-8 throws ValueError too (the fast reader checks it on the way).
  explicit JsonDom(const std::string& text, bool utf8_only = false);
  // The same from a text followed by SIMDJSON_PADDING bytes that are ours to
  // read (a FileBytes with that room): parsed where it lies.
  struct Padded {};
  JsonDom(std::string_view padded_text, Padded, bool utf8_only = false);
  JsonDom(JsonDom&&) noexcept;
  JsonDom& operator=(JsonDom&&) noexcept;
  ~JsonDom();

  bool fast() const noexcept { return fast_; }
  simdjson::dom::element root() const noexcept { return root_; }
  // The value when not fast.
  Json& json() noexcept { return json_; }

 private:
  JsonDom(std::string_view text, bool is_padded, bool utf8_only);

  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
  Json json_;
  bool fast_ = false;
};

// Frees the reader this thread keeps for its next document (about ten times
// the largest text it has read): for when a run's reading is over.
void release_spare_json_reader();

// A text followed by SIMDJSON_PADDING bytes that are ours to read, parsed by
// `parser` as a fast JsonDom would parse it but nested at most `max_depth`
// deep (a piece of a larger text: as deep as it may stand there); false where
// JsonDom would leave it to parse_json or refuse it.
bool parse_padded_fast(simdjson::dom::parser& parser, std::string_view padded_text, std::size_t max_depth,
                       simdjson::dom::element& root);

// Thrown by the converters for an element they cannot take (nesting past
// JSON_MAX_DEPTH, which a fast JsonDom never holds).
struct FastReadRefused {};

// An element as a Json value, as parse_json gives it; `depth` is its nesting
// (the root's is 0). A repeated member keeps its first place and takes the
// later value.
Json json_from_element(simdjson::dom::element e, int depth);

// The members of an object element as a record, in order; `object` must be one.
Record record_from_element(simdjson::dom::element object, int depth);

// The items of a list element that are objects, each as a record; other items
// are dropped.
std::vector<std::shared_ptr<Record>> records_from_array(simdjson::dom::array list, int depth);

namespace detail {
class ListReader;
}  // namespace detail

// Reads the objects of one list one by one, each as record_from_element does,
// and finds again without a lookup the names, texts and scalars that the
// objects before it held at the same place. It keeps no view into the
// documents read, so the objects may come from documents parsed one after
// another into the same parser.
class ObjectReader {
 public:
  ObjectReader();
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // The members of `object` (an object element at nesting `depth`) but the
  // `count` named in `left_out`, whose last values land in `found`.
  Record read(simdjson::dom::element object, int depth, const std::string_view* left_out = nullptr,
              std::size_t count = 0, std::optional<simdjson::dom::element>* found = nullptr);

 private:
  std::unique_ptr<detail::ListReader> reader_;
};

// The last member `key` of an object element (a repeated member: the later one
// wins, as in a Json object); false when absent.
bool last_member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out);

// Rewrites a text field of a listed record as it is read, so the record holds
// its final text with no second pass over it.
class ListTextRewrite {
 public:
  virtual ~ListTextRewrite() = default;
  // `list`: 0 nodes, 1 edges, 2 raw_calls. True: `out` holds the field's text
  // in place of `text`.
  virtual bool rewrite(std::size_t list, RecordKeyId key, std::string_view text, std::string& out) = 0;
  // False: no text of the field is ever rewritten, so the reader need not ask.
  virtual bool rewrites(std::size_t list, RecordKeyId key) const {
    (void)list;
    (void)key;
    return true;
  }
  // Fields of one kind rewrite a text alike in every list, so one reading of an
  // object's lists keeps one answer per kind and text. NO_KIND: the field's
  // answers are kept for none.
  static constexpr std::size_t NO_KIND = ~std::size_t{0};
  virtual std::size_t rewrite_kind(std::size_t list, RecordKeyId key) const {
    (void)list;
    (void)key;
    return NO_KIND;
  }
};

// Takes a member other than the record lists as it is read, in place of its
// Json in `extra`, for a reader that keeps it in a form of its own.
class MemberRead {
 public:
  virtual ~MemberRead() = default;
  // False: the member is never taken, so the reader need not offer it.
  virtual bool reads(std::string_view key) const = 0;
  // True: the member is taken and stays out of `extra`; false: it goes there as
  // it would with no reader.
  virtual bool read(std::string_view key, simdjson::dom::element value) = 0;
};

// The parts of an object element; anything but an object gives empty lists.
// `rewrite`, when given, takes every text field of the listed records. `members`,
// when given, is offered each member it reads that the object holds once (a
// repeated one goes to `extra` as a whole), unless the object is too large to
// scan for its names.
RecordLists record_lists_from(simdjson::dom::element object, ListTextRewrite* rewrite = nullptr,
                              MemberRead* members = nullptr);

// The same from a whole text followed by SIMDJSON_PADDING bytes that are ours
// to read, with no document of the whole: the same lists, members and offers
// as a fast JsonDom of the text read by the one above. False for a text this
// reading leaves to that one (nothing offered then; `out` is to be dropped).
bool record_lists_from_text(std::string_view padded_text, RecordLists& out, ListTextRewrite* rewrite = nullptr,
                            MemberRead* members = nullptr);

// ---- writing, as dump_json writes with its default style (one line, ", " and
// ": ", non-ASCII escaped) ----

// A text as a JSON string.
void append_json_text(std::string& out, std::string_view text);
// A field name as a JSON string and ": ", after ", " unless it is the first of
// its object; made once per name and thread.
void append_json_key(std::string& out, RecordKeyId key, bool first);
// Any value, lists and objects written in place.
void append_json_value(std::string& out, const Json& value);

// Records as JSON objects, one after another into the same text. A field of a
// common name mostly holds the text it held in the record before (a file's
// path, a relation, a caller): pooled, so the same pointer, and its name and
// value as written before are copied from the text again, with no rewrite, no
// escape and no check. `rewrite(field, scratch)` may give a text to write in
// place of a field's value (null: the value as it is); for a text it must
// depend on the field's name and text alone.
class RecordJsonWriter {
 public:
  explicit RecordJsonWriter(std::string& out) : out_(out) {}

  template <class Rewrite>
  void write(const Record& record, Rewrite&& rewrite) {
    if (record.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const RecordField& f : record) {
      const RecordKeyId id = f.key_id();
      if (!first) out_.append(", ", 2);
      first = false;
      if (id < record_keys::COUNT && f.is_string()) {
        Written& last = written_[id];
        const std::string* text = &f.text();
        if (last.text == text) {
          out_.append(out_, last.at, last.size);
          continue;
        }
        const std::size_t at = out_.size();
        if (last.text == nullptr) append_json_key(out_, id, true);
        else out_.append(out_, last.at, last.key_size);
        const std::string* value = rewrite(f, scratch_);
        const std::size_t key_size = out_.size() - at;
        append_json_text(out_, value != nullptr ? *value : *text);
        last.text = text;
        last.at = at;
        last.size = out_.size() - at;
        last.key_size = key_size;
        continue;
      }
      const std::string* value = rewrite(f, scratch_);
      // A weight or a score mostly repeats too; its text is the dearest to make.
      Written* last = value == nullptr && id < record_keys::COUNT && f.is_number_float() ? &written_[id] : nullptr;
      const double number = last != nullptr ? f.json().template get<double>() : 0;
      if (last != nullptr && last->has_number && std::memcmp(&last->number, &number, sizeof number) == 0) {
        out_.append(out_, last->number_at, last->number_size);
        continue;
      }
      const std::size_t at = out_.size();
      append_json_key(out_, id, true);
      if (value != nullptr)
        append_json_text(out_, *value);
      else if (f.is_string())
        append_json_text(out_, f.text());
      else
        append_json_value(out_, f.json());
      if (last != nullptr) {
        last->has_number = true;
        last->number = number;
        last->number_at = at;
        last->number_size = out_.size() - at;
      }
    }
    out_.push_back('}');
  }

 private:
  // Where a field's name and value were last written in the text.
  struct Written {
    const std::string* text = nullptr;
    std::size_t at = 0;
    std::size_t size = 0;
    std::size_t key_size = 0;  // the name and ": " that begin it
    // The same for the last number that is not whole.
    bool has_number = false;
    double number = 0;
    std::size_t number_at = 0;
    std::size_t number_size = 0;
  };
  std::string& out_;
  std::array<Written, record_keys::COUNT> written_{};
  std::string scratch_;
};

// One record as a JSON object.
template <class Rewrite>
void append_record_json(std::string& out, const Record& record, Rewrite&& rewrite) {
  RecordJsonWriter(out).write(record, std::forward<Rewrite>(rewrite));
}

}  // namespace kelvora::support
