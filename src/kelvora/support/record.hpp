#pragma once
// Record: a flat object of named fields in insertion order, the form nodes,
// edges and raw calls take from their extractor to the graph.
//
// A Json object costs a heap string per key, a Json per value and a second heap
// object per text value; a record holds each field in 8 bytes: the key as an
// interned id, the value's kind and a pointer to the value, in one word. Texts and
// scalars (null, booleans, numbers) are kept once per process: every distinct
// text or scalar a field is given is stored once in a pool that never moves or
// frees it, so the ids, paths, relations, confidences and weights repeated across
// records cost one pointer each. Only a list or an object is a Json of the
// field's own. A pooled value is never changed in place; assigning a new one
// points the field at that value's pooled copy (and asking for a scalar as a
// mutable Json makes it the field's own first). So a record of eight fields is
// one allocation, and copying one copies pointers.
//
// Records read like Json objects: rec["label"], rec.value("line", 0),
// rec.contains("source"), rec.find(...) / rec.end(), range-for over the fields
// or over rec.items() (each with key() and value()). A field reads like a Json
// value: is_string(), get<T>(), get_ref<const std::string&>() (the pooled text),
// == "text", and takes any value a Json takes. Where a whole Json is needed (a
// nested value, a cache entry, a worker message), to_json() copies and
// take_json() moves.
//
// Lookups take a RecordKey. The names most records carry (record_keys::NAMES)
// have fixed ids; one written as a literal (rec["label"], str_field(rec, "id"))
// is turned into its id by the compiler, and the lookup compares 4-byte ids,
// nothing else. A name given at run time is matched to a common id by its length
// and three bytes and one compare; any other name is found by its length and
// last byte, then its text. A helper that passes a name on keeps it a literal by
// taking a RecordKey rather than a std::string_view or a const char*.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/lasting.hpp"

namespace kelvora {
class Record;
}  // namespace kelvora

// A record is not a Json value: without this, Json's converting constructor
// would take a record for a list of its field values.
template <>
struct nlohmann::adl_serializer<kelvora::Record> {};

namespace kelvora {

// Field names are interned once per process; an id never changes meaning.
using RecordKeyId = std::uint32_t;
RecordKeyId intern_record_key(std::string_view name);
const std::string& record_key_name(RecordKeyId id);

// The one pooled copy of a text: the same text gives the same pointer, from any
// thread, for the life of the process. Safe to call from several threads.
const std::string* intern_record_text(std::string_view text);
const std::string* intern_record_text(std::string&& text);
// The same with the text's support::text_hash, for a caller that has it already.
const std::string* intern_record_text(std::string_view text, std::uint64_t hash);

// Record lookups by a literal name are inlined whole, so the compiler settles the
// name where it is written.
#if defined(__GNUC__)
#define KELVORA_RECORD_INLINE [[gnu::always_inline]] inline
#else
#define KELVORA_RECORD_INLINE inline
#endif

// The names most records carry have fixed ids, their places in NAMES, whichever
// thread asks first. Such a name is found by its length and three bytes, which
// pick its one possible slot, and a single compare: no hash of the whole name and
// no lock. Lookups by one of them compare ids, not names.
namespace record_keys {

inline constexpr std::string_view NAMES[] = {
    "",
    "id",
    "label",
    "file_type",
    "source_file",
    "source_location",
    "source",
    "target",
    "relation",
    "confidence",
    "confidence_score",
    "weight",
    "metadata",
    "community",
    "norm_label",
    "_src",
    "_tgt",
    "origin_file",
    "local_alias",
    "target_file",
    "context",
    "caller_nid",
    "callee",
    "receiver",
    "receiver_type",
    "is_member_call",
    "type",
    "name",
    "lang",
    "language",
    "path",
    "line",
    "kind",
    "_origin",
    "target_fqn",
    "qualified_prefix",
    "namespace",
    "using_kind",
    "ref_token",
    "ref_qualifier",
    "definition_file",
    "type_only",
    "alias",
    "_callable",
    "_callable_class",
    "is_mixin",
    "import_path",
    "indirect",
};
inline constexpr RecordKeyId COUNT = static_cast<RecordKeyId>(std::size(NAMES));
inline constexpr RecordKeyId NONE = ~RecordKeyId{0};

namespace detail {

inline constexpr std::uint32_t SLOT_BITS = 9;
inline constexpr std::uint32_t SLOTS = std::uint32_t{1} << SLOT_BITS;
inline constexpr std::uint8_t FREE = 0xff;

KELVORA_RECORD_INLINE constexpr std::uint32_t shape(std::string_view name) noexcept {
  const std::size_t n = name.size();
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(name[i])); };
  return static_cast<std::uint32_t>(n & 0xff) | byte(0) << 8 | (n > 1 ? byte(1) : 0) << 16 | byte(n - 1) << 24;
}

constexpr std::uint32_t slot(std::uint32_t shape, std::uint32_t mix) noexcept { return (shape * mix) >> (32 - SLOT_BITS); }

struct Slots {
  std::uint32_t mix = 0;  // 0: no multiplier tried keeps the names apart
  std::uint8_t ids[SLOTS] = {};
};

// The first odd multiplier that puts every name in a slot of its own.
constexpr Slots make_slots() {
  static_assert(std::size(NAMES) < FREE, "an id must fit a slot byte");
  Slots s;
  for (std::uint32_t mix = 0x9e3779b1u, tries = 0; tries < 4096; mix += 2, ++tries) {
    for (auto& id : s.ids) id = FREE;
    bool apart = true;
    for (std::size_t i = 0; i < std::size(NAMES) && apart; ++i) {
      std::uint8_t& id = s.ids[slot(shape(NAMES[i]), mix)];
      apart = id == FREE;
      id = static_cast<std::uint8_t>(i);
    }
    if (apart) {
      s.mix = mix;
      return s;
    }
  }
  return s;
}

inline constexpr Slots TABLE = make_slots();
static_assert(TABLE.mix != 0, "two common record names share a slot: widen SLOT_BITS");

constexpr std::size_t longest() {
  std::size_t n = 0;
  for (std::string_view name : NAMES) n = name.size() > n ? name.size() : n;
  return n;
}
inline constexpr std::size_t LONGEST = longest();
static_assert(LONGEST <= 16, "same_text reads a common name as at most two words");

template <class Word>
KELVORA_RECORD_INLINE Word word_at(const char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Two texts of the same length n <= 16, compared as two words that overlap.
template <class Word>
KELVORA_RECORD_INLINE bool same_words(const char* a, const char* b, std::size_t n) noexcept {
  return word_at<Word>(a) == word_at<Word>(b) && word_at<Word>(a + n - sizeof(Word)) == word_at<Word>(b + n - sizeof(Word));
}
KELVORA_RECORD_INLINE bool same_text(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) return same_words<std::uint64_t>(a, b, n);
  if (n >= 4) return same_words<std::uint32_t>(a, b, n);
  if (n >= 2) return same_words<std::uint16_t>(a, b, n);
  return n == 0 || a[0] == b[0];
}

}  // namespace detail

// The fixed id of a common name, or NONE. Inline, so that a literal name is
// settled where it is written.
KELVORA_RECORD_INLINE constexpr RecordKeyId find(std::string_view name) noexcept {
  const std::size_t n = name.size();
  if (n > detail::LONGEST) return NONE;
  const std::uint8_t id = detail::TABLE.ids[detail::slot(detail::shape(name), detail::TABLE.mix)];
  if (id == detail::FREE || NAMES[id].size() != n) return NONE;
  if (std::is_constant_evaluated()) return NAMES[id] == name ? id : NONE;
  return detail::same_text(NAMES[id].data(), name.data(), n) ? id : NONE;
}

// Not yet looked up: a name given at run time.
inline constexpr RecordKeyId UNSETTLED = NONE - 1;

}  // namespace record_keys

// The name a lookup is given. One written as a literal is settled to its common
// id by the compiler where it is written, so the lookup compares ids and nothing
// else; any other name is looked up when asked.
struct RecordKey {
  template <std::size_t N>
  KELVORA_RECORD_INLINE constexpr RecordKey(const char (&literal)[N]) noexcept
      : name(literal), id(record_keys::find(name)) {}
  template <class T, std::enable_if_t<std::is_convertible_v<const T&, std::string_view> && !std::is_array_v<T>, int> = 0>
  KELVORA_RECORD_INLINE constexpr RecordKey(const T& text) noexcept : name(std::string_view(text)) {}

  std::string_view name;
  RecordKeyId id = record_keys::UNSETTLED;  // a common id, NONE or UNSETTLED
};

namespace record_keys {

// The id of any name: a literal common one's without a call.
KELVORA_RECORD_INLINE RecordKeyId key_for(const RecordKey& key) {
  return key.id < COUNT ? key.id : intern_record_key(key.name);
}

}  // namespace record_keys

class RecordField {
 public:
  RecordField(RecordKeyId key, std::string&& text);
  // Inline, as the moves and the text below: records make and move millions of fields.
  RecordField(RecordKeyId key, const std::string* pooled) : bits_(0) {
    if (key < BOXED_KEY) {
      bits_ = std::uint64_t{key} << KEY_SHIFT | reinterpret_cast<std::uintptr_t>(pooled) | TEXT;
      return;
    }
    set_key(key);
    set_value(TEXT, pooled);
  }
  RecordField(RecordKeyId key, Json&& value);
  // A pooled value with a name in the word is the word itself.
  RecordField(const RecordField& other) : bits_(other.bits_) {
    if ((bits_ & KIND_BITS) == OWNED || (bits_ & KIND_BITS) == BOXED) copy_slow(other);
  }
  RecordField(RecordField&& other) noexcept : bits_(other.bits_) { other.left_after_move(); }
  // Assignment sets the value only; the field keeps its own name.
  RecordField& operator=(const RecordField& other);
  RecordField& operator=(RecordField&& other) noexcept;
  ~RecordField() {
    drop_value();
    discard_box();
  }

  RecordKeyId key_id() const noexcept {
    const RecordKeyId packed = packed_key();
    if (packed != BOXED_KEY) return packed;
    return is_boxed() ? box()->key : record_keys::NONE;
  }
  // A boxed field whose value went elsewhere has no name left: it reads as "".
  const std::string& key() const {
    const RecordKeyId id = key_id();
    return record_key_name(id == record_keys::NONE ? 0 : id);
  }
  // As an item of Record::items(): the field is its own value.
  RecordField& value() noexcept { return *this; }
  const RecordField& value() const noexcept { return *this; }

  // ---- reading, as a Json value reads ----
  bool is_string() const noexcept { return kind() == TEXT; }
  bool is_null() const noexcept { return json_test(&Json::is_null); }
  bool is_boolean() const noexcept { return json_test(&Json::is_boolean); }
  bool is_number() const noexcept { return json_test(&Json::is_number); }
  bool is_number_integer() const noexcept { return json_test(&Json::is_number_integer); }
  bool is_number_unsigned() const noexcept { return json_test(&Json::is_number_unsigned); }
  bool is_number_float() const noexcept { return json_test(&Json::is_number_float); }
  bool is_object() const noexcept { return json_test(&Json::is_object); }
  bool is_array() const noexcept { return json_test(&Json::is_array); }
  bool is_structured() const noexcept { return json_test(&Json::is_structured); }
  bool is_primitive() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT || json_of(w)->is_primitive();
  }
  Json::value_t type() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT ? Json::value_t::string : json_of(w)->type();
  }
  const char* type_name() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT ? "string" : json_of(w)->type_name();
  }
  // Items of a list or members of an object; 1 for a text, as Json counts.
  std::size_t size() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT ? 1 : json_of(w)->size();
  }
  bool empty() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT ? false : json_of(w)->empty();
  }

  // The text (the pooled copy: it outlives the field); throws Json's type error
  // for any other value. A text is changed by assigning a new one.
  const std::string& text() const {
    const std::uint64_t w = value_word();
    if (kind_of(w) != TEXT) throw_not_text(*json_of(w));
    return *text_of(w);
  }
  // The text, or null for any other value.
  const std::string* text_if() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT ? text_of(w) : nullptr;
  }
  // The value when it is not a text (null, boolean, number, list or object);
  // throws Json's type error for a text. Use to_json() for either. A shared
  // scalar becomes the field's own when it is asked for to be changed.
  const Json& json() const;
  Json& json();
  const Json* json_if() const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) == TEXT ? nullptr : json_of(w);
  }
  Json* json_if() { return kind() == TEXT ? nullptr : &own(); }

  template <class T>
  T get() const {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, Json>) {
      return to_json();
    } else if constexpr (std::is_same_v<U, std::string>) {
      const std::uint64_t w = value_word();
      if (kind_of(w) == TEXT) return *text_of(w);
      return json_of(w)->template get<std::string>();
    } else {
      const std::uint64_t w = value_word();
      if (kind_of(w) == TEXT) return Json(*text_of(w)).template get<U>();  // Json's own type error
      return json_of(w)->template get<U>();
    }
  }
  // As Json's: T a reference to a std::string for a text, else to a Json type.
  // A const reference reads the value where it is; a mutable one makes it the field's own.
  template <class T>
  T get_ref() const {
    static_assert(std::is_const_v<std::remove_reference_t<T>>, "a const field gives const references");
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, std::string>)
      return text();
    else
      return json().template get_ref<T>();
  }
  template <class T>
  T get_ref() {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, std::string>) {
      static_assert(std::is_const_v<std::remove_reference_t<T>>, "a text is pooled: assign a new one instead");
      return text();
    } else if constexpr (std::is_const_v<std::remove_reference_t<T>>) {
      return std::as_const(*this).template get_ref<T>();
    } else {
      return json().template get_ref<T>();
    }
  }
  template <class T>
  void get_to(T& out) const {
    out = get<T>();
  }

  Json to_json() const;
  Json take_json() &&;
  // A copy as a Json, where a value is passed on to code that reads any Json.
  operator Json() const { return to_json(); }
  // `for (const auto& [key, value] : rec.items())` as over a Json object.
  template <std::size_t I>
  decltype(auto) get() const {
    if constexpr (I == 0)
      return key();
    else
      return value();
  }
  std::string dump(int indent = -1) const { return to_json().dump(indent); }

  // ---- writing: any value a Json takes; a text is kept in place ----
  RecordField& operator=(std::string&& text);
  RecordField& operator=(const std::string& text) { return assign_text(text); }
  RecordField& operator=(std::string_view text) { return assign_text(text); }
  RecordField& operator=(const char* text) { return assign_text(std::string_view(text)); }
  RecordField& operator=(Json&& value);
  RecordField& operator=(const Json& value);
  template <class T, std::enable_if_t<!std::is_convertible_v<T, std::string_view> && !std::is_same_v<std::decay_t<T>, Json> &&
                                          !std::is_same_v<std::decay_t<T>, RecordField> &&
                                          !std::is_same_v<std::decay_t<T>, std::string>,
                                      int> = 0>
  RecordField& operator=(T&& value) {
    return *this = Json(std::forward<T>(value));
  }
  RecordField& assign_text(std::string_view text);
  // A text already pooled (another field's, intern_record_text's).
  RecordField& assign_pooled(const std::string* pooled) noexcept;

  // ---- comparing, as Json compares ----
  bool operator==(std::string_view text) const noexcept {
    const std::string* own = text_if();
    return own != nullptr && *own == text;
  }
  bool operator==(const std::string& text) const noexcept { return *this == std::string_view(text); }
  bool operator==(const char* text) const noexcept { return *this == std::string_view(text); }
  bool operator==(const Json& value) const;
  bool operator==(const RecordField& other) const;
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  bool operator==(T value) const {
    const Json* own = json_if();
    return own != nullptr && *own == value;
  }
  template <class T>
  bool operator!=(const T& value) const {
    return !(*this == value);
  }

 private:
  friend class Record;
  // Where the value lies. A text and a scalar (null, boolean, number) are
  // shared: one pooled copy per process, never freed or changed; a list or an
  // object (or a scalar about to be changed in place) is the field's own.
  enum Kind : std::uint8_t { TEXT, SHARED, OWNED, BOXED };

  // A field is one word: the name's id in the top 16 bits, the value's address
  // (8-aligned, below 2^48 as every user-space address of the platforms built
  // for) in the middle, the value's kind in the two lowest bits. A name whose
  // id does not fit 16 bits is kept, with the value's word, in a box of the
  // field's own (kind BOXED); runs see a few hundred names at most.
  static constexpr unsigned KEY_SHIFT = 48;
  static constexpr std::uint64_t KIND_BITS = 3;
  static constexpr std::uint64_t ADDRESS_BITS = ((std::uint64_t{1} << KEY_SHIFT) - 1) & ~KIND_BITS;
  static constexpr RecordKeyId BOXED_KEY = 0xffff;
  struct Box {
    RecordKeyId key;
    std::uint64_t value;  // kind and address, as a field's low bits
  };

  RecordKeyId packed_key() const noexcept { return static_cast<RecordKeyId>(bits_ >> KEY_SHIFT); }
  bool is_boxed() const noexcept { return (bits_ & KIND_BITS) == BOXED; }
  Box* box() const noexcept { return reinterpret_cast<Box*>(bits_ & ADDRESS_BITS); }
  void discard_box() noexcept {
    if (is_boxed()) delete box();
  }
  // The value's kind and address in the low bits (the bits above them are no
  // part of either).
  std::uint64_t value_word() const noexcept {
    const std::uint64_t w = bits_;
    if (__builtin_expect((w & KIND_BITS) == BOXED, 0)) return box()->value;
    return w;
  }
  static Kind kind_of(std::uint64_t word) noexcept { return static_cast<Kind>(word & KIND_BITS); }
  static const std::string* text_of(std::uint64_t word) noexcept {
    return reinterpret_cast<const std::string*>(word & ADDRESS_BITS);
  }
  static const Json* json_of(std::uint64_t word) noexcept { return reinterpret_cast<const Json*>(word & ADDRESS_BITS); }
  bool json_test(bool (Json::*test)() const noexcept) const noexcept {
    const std::uint64_t w = value_word();
    return kind_of(w) != TEXT && (json_of(w)->*test)();
  }
  Kind kind() const noexcept { return kind_of(value_word()); }
  const void* address() const noexcept { return reinterpret_cast<const void*>(value_word() & ADDRESS_BITS); }
  const std::string* text_ptr() const noexcept { return text_of(value_word()); }
  const Json* json_ptr() const noexcept { return json_of(value_word()); }
  void set_value(Kind kind, const void* at) noexcept {
    const std::uint64_t word = reinterpret_cast<std::uintptr_t>(at) | kind;
    if (is_boxed())
      box()->value = word;
    else
      bits_ = (bits_ & ~(~std::uint64_t{0} >> (64 - KEY_SHIFT))) | word;
  }
  // Only on a field with no name yet.
  void set_key(RecordKeyId key) {
    if (key < BOXED_KEY) {
      bits_ = std::uint64_t{key} << KEY_SHIFT;
      return;
    }
    Box* b = new Box{key, SHARED | reinterpret_cast<std::uintptr_t>(pooled_null())};
    bits_ = std::uint64_t{BOXED_KEY} << KEY_SHIFT | reinterpret_cast<std::uintptr_t>(b) | BOXED;
  }
  // A field whose value (and box) went elsewhere: it keeps its name where the
  // name is in its word, and reads as null.
  void left_after_move() noexcept {
    if (is_boxed()) {
      bits_ = std::uint64_t{BOXED_KEY} << KEY_SHIFT | reinterpret_cast<std::uintptr_t>(pooled_null()) | SHARED;
    } else if (kind() == OWNED) {
      set_value(SHARED, pooled_null());
    }
  }

  // Frees the value when it is the field's own; the field is then to be given another.
  void drop_value() noexcept {
    if (kind() == OWNED) free_owned(json_ptr());
  }
  static void free_owned(const Json* value) noexcept;
  // The value as the field's own, to be changed in place.
  Json& own();
  RecordField& assign_shared(const Json* shared) noexcept;
  // Takes the place of a field moved away: its key as well as its value.
  void relocate(RecordField&& other) noexcept {
    drop_value();
    discard_box();
    bits_ = other.bits_;
    other.left_after_move();
  }
  static const Json* pooled_null() noexcept;
  [[noreturn]] static void throw_not_text(const Json& value);
  // The copy of an own value or a boxed name.
  void copy_slow(const RecordField& other);

  std::uint64_t bits_;
};

static_assert(sizeof(RecordField) == 8, "a field is its key and a pointer to its value, in one word");

// A record's fields: one allocation of exactly the room asked for (a vector's
// three words and its room to grow cost more, kept by every record of a run).
class RecordFields {
 public:
  using value_type = RecordField;
  using iterator = RecordField*;
  using const_iterator = const RecordField*;

  RecordFields() = default;
  RecordFields(const RecordFields& other);
  RecordFields(RecordFields&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  RecordFields& operator=(RecordFields&& other) noexcept {
    RecordFields gone(std::move(*this));
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  RecordFields& operator=(const RecordFields& other) { return *this = RecordFields(other); }
  ~RecordFields() { release(); }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  RecordField* data() noexcept { return data_; }
  const RecordField* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  RecordField& operator[](std::size_t i) noexcept { return data_[i]; }
  const RecordField& operator[](std::size_t i) const noexcept { return data_[i]; }
  RecordField& back() noexcept { return data_[size_ - 1]; }
  const RecordField& back() const noexcept { return data_[size_ - 1]; }

  // Past the room: the room grows by half, not twice over, so a record a field
  // past its room does not carry as many empty fields again.
  template <class... Args>
  KELVORA_RECORD_INLINE RecordField& emplace_back(Args&&... args) {
    if (size_ < capacity_) {
      RecordField* added = new (data_ + size_) RecordField(std::forward<Args>(args)...);
      ++size_;
      return *added;
    }
    return grow_and_emplace(std::forward<Args>(args)...);
  }
  template <class... Args>
  [[gnu::noinline]] RecordField& grow_and_emplace(Args&&... args) {
    const std::size_t room = size_ < 4 ? 4 : size_ + size_ / 2;
    RecordField* wider = allocate(room);
    // The new field first: its value may be one of the fields about to move.
    try {
      new (wider + size_) RecordField(std::forward<Args>(args)...);
    } catch (...) {
      ::operator delete(wider);
      throw;
    }
    move_into(wider, room);
    return data_[size_++];
  }
  void pop_back() noexcept { data_[--size_].~RecordField(); }
  void clear() noexcept {
    while (size_ != 0) pop_back();
  }
  void reserve(std::size_t n) {
    if (n > capacity_) move_into(allocate(n), n);
  }
  void shrink_to_fit() {
    if (capacity_ == size_) return;
    if (size_ == 0) {
      release();
      return;
    }
    move_into(allocate(size_), size_);
  }
  bool operator==(const RecordFields& other) const;

 private:
  static RecordField* allocate(std::size_t n);
  // Moves the fields into `to` (room for n) and frees the old room.
  void move_into(RecordField* to, std::size_t n) noexcept;
  void release() noexcept;

  RecordField* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

class Record {
 public:
  using value_type = RecordField;
  using iterator_base = RecordField*;

  // Iterators give fields; it.key() and it.value() read as Json's do.
  template <class Base, class Field>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = RecordField;
    using difference_type = std::ptrdiff_t;
    using pointer = Field*;
    using reference = Field&;
    Iter() = default;
    explicit Iter(Base it) : it_(it) {}
    template <class B2, class F2, std::enable_if_t<std::is_convertible_v<B2, Base>, int> = 0>
    Iter(const Iter<B2, F2>& other) : it_(other.base()) {}
    Field& operator*() const { return *it_; }
    Field* operator->() const { return &*it_; }
    Iter& operator++() { ++it_; return *this; }
    Iter operator++(int) { Iter t = *this; ++it_; return t; }
    Iter& operator--() { --it_; return *this; }
    Iter operator+(difference_type n) const { return Iter(it_ + n); }
    difference_type operator-(const Iter& o) const { return it_ - o.it_; }
    bool operator==(const Iter& o) const { return it_ == o.it_; }
    bool operator!=(const Iter& o) const { return it_ != o.it_; }
    const std::string& key() const { return it_->key(); }
    Field& value() const { return *it_; }
    Base base() const { return it_; }

   private:
    Base it_{};
  };
  using iterator = Iter<RecordField*, RecordField>;
  using const_iterator = Iter<const RecordField*, const RecordField>;

  Record() = default;
  Record(const Record& other);
  Record(Record&& other) noexcept = default;
  Record& operator=(const Record& other);
  Record& operator=(Record&& other) noexcept = default;
  // The members of a Json object, in order; anything else gives an empty record.
  explicit Record(const Json& object);
  explicit Record(Json&& object);

  static Record object() { return Record(); }  // as Json::object() reads

  // ---- lookup ----
  KELVORA_RECORD_INLINE iterator find(RecordKey key) { return iterator(fields_.begin() + index_of(key)); }
  KELVORA_RECORD_INLINE const_iterator find(RecordKey key) const { return const_iterator(fields_.begin() + index_of(key)); }
  KELVORA_RECORD_INLINE bool contains(RecordKey key) const { return index_of(key) != fields_.size(); }
  std::size_t count(RecordKey key) const { return contains(key) ? 1 : 0; }
  // The field, or null when it is absent.
  KELVORA_RECORD_INLINE const RecordField* get(RecordKey key) const {
    const std::size_t i = index_of(key);
    return i == fields_.size() ? nullptr : &fields_[i];
  }
  KELVORA_RECORD_INLINE RecordField* get(RecordKey key) {
    const std::size_t i = index_of(key);
    return i == fields_.size() ? nullptr : &fields_[i];
  }
  // Absent fields read as null (a Json object would insert one); writing adds.
  KELVORA_RECORD_INLINE RecordField& operator[](RecordKey key) {
    const std::size_t i = index_of(key);
    return i != fields_.size() ? fields_[i] : add(record_keys::key_for(key), Json());
  }
  KELVORA_RECORD_INLINE const RecordField& operator[](RecordKey key) const {
    const std::size_t i = index_of(key);
    return i != fields_.size() ? fields_[i] : null_field();
  }
  // Throws Json's out-of-range error when absent.
  KELVORA_RECORD_INLINE RecordField& at(RecordKey key) {
    const std::size_t i = index_of(key);
    if (i == fields_.size()) throw_absent(key.name);
    return fields_[i];
  }
  const RecordField& at(RecordKey key) const { return const_cast<Record*>(this)->at(key); }

  // The field as T, or `fallback` when absent; a field of another kind throws
  // Json's type error, as Json::value does.
  std::string value(RecordKey key, const char* fallback) const {
    const RecordField* f = get(key);
    return f == nullptr ? std::string(fallback) : f->get<std::string>();
  }
  std::string value(RecordKey key, const std::string& fallback) const {
    const RecordField* f = get(key);
    return f == nullptr ? fallback : f->get<std::string>();
  }
  std::string value(RecordKey key, std::string_view fallback) const {
    return value(key, std::string(fallback));
  }
  Json value(RecordKey key, const Json& fallback) const {
    const RecordField* f = get(key);
    return f == nullptr ? fallback : f->to_json();
  }
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  T value(RecordKey key, T fallback) const {
    const RecordField* f = get(key);
    return f == nullptr ? fallback : f->get<T>();
  }
  // The text of a field; "" when absent or not a text.
  KELVORA_RECORD_INLINE const std::string& str(RecordKey key) const {
    const RecordField* f = get(key);
    const std::string* text = f == nullptr ? nullptr : f->text_if();
    return text != nullptr ? *text : empty_text();
  }

  // ---- changing ----
  // Adds the field at the end, or replaces the value of the one there.
  KELVORA_RECORD_INLINE RecordField& set(RecordKey key, std::string&& text) {
    const std::size_t i = index_of(key);
    if (i != fields_.size()) return fields_[i] = std::move(text);
    return add(record_keys::key_for(key), std::move(text));
  }
  KELVORA_RECORD_INLINE RecordField& set(RecordKey key, std::string_view text) {
    const std::size_t i = index_of(key);
    if (i != fields_.size()) return fields_[i].assign_text(text);
    return add(record_keys::key_for(key), intern_record_text(text));
  }
  KELVORA_RECORD_INLINE RecordField& set(RecordKey key, Json&& value) {
    const std::size_t i = index_of(key);
    if (i != fields_.size()) return fields_[i] = std::move(value);
    return add(record_keys::key_for(key), std::move(value));
  }
  // The same by interned name, for readers that intern each name once.
  RecordField& set(RecordKeyId key, std::string&& text);
  RecordField& set(RecordKeyId key, std::string_view text);
  RecordField& set(RecordKeyId key, Json&& value);
  // Appends a field the caller knows is absent, with no lookup: a record
  // never holds one name twice.
  RecordField& add_absent(RecordKey key, std::string_view text) { return add(record_keys::key_for(key), intern_record_text(text)); }
  RecordField& add_absent(RecordKey key, std::string&& text) { return add(record_keys::key_for(key), std::move(text)); }
  RecordField& add_absent(RecordKey key, Json&& value) { return add(record_keys::key_for(key), std::move(value)); }
  // Another record's field, name and value together.
  RecordField& add_absent(RecordField&& field) { return fields_.emplace_back(std::move(field)); }
  template <class T>
  RecordField& set(RecordKey key, T&& value) {
    return (*this)[key] = std::forward<T>(value);
  }
  KELVORA_RECORD_INLINE std::size_t erase(RecordKey key) {
    const std::size_t i = index_of(key);
    if (i == fields_.size()) return 0;
    remove_at(i);
    return 1;
  }
  iterator erase(const_iterator pos);
  // Drops every field named in `keys` in one pass; the others keep their order.
  // Gives the number dropped.
  std::size_t erase(std::initializer_list<RecordKey> keys);
  void clear() noexcept { fields_.clear(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  void shrink_to_fit() { fields_.shrink_to_fit(); }

  // ---- the whole ----
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  bool is_object() const noexcept { return true; }
  iterator begin() { return iterator(fields_.begin()); }
  iterator end() { return iterator(fields_.end()); }
  const_iterator begin() const { return const_iterator(fields_.begin()); }
  const_iterator end() const { return const_iterator(fields_.end()); }
  Record& items() { return *this; }
  const Record& items() const { return *this; }
  const RecordFields& fields() const noexcept { return fields_; }

  Json to_json() const;
  Json take_json() &&;
  std::string dump(int indent = -1) const { return to_json().dump(indent); }
  // Same fields in the same order with equal values, as Json objects compare.
  bool operator==(const Record& other) const { return fields_ == other.fields_; }
  bool operator!=(const Record& other) const { return !(*this == other); }

 private:
  // A common name is settled to its id where the lookup is written; the
  // fields are then compared by id alone.
  KELVORA_RECORD_INLINE std::size_t index_of(const RecordKey& key) const noexcept {
    if (key.id < record_keys::COUNT) return index_of_id(key.id);
    return key.id == record_keys::NONE ? index_of_name(key.name) : index_of_any(key.name);
  }
  // A boxed name's word holds BOXED_KEY, which no id below it matches.
  std::size_t index_of_id(RecordKeyId id) const noexcept {
    const std::size_t n = fields_.size();
    if (id >= RecordField::BOXED_KEY) return index_of_boxed(id);
    for (std::size_t i = 0; i < n; ++i)
      if (fields_[i].packed_key() == id) return i;
    return n;
  }
  std::size_t index_of_boxed(RecordKeyId id) const noexcept;
  std::size_t index_of_any(std::string_view key) const noexcept;
  std::size_t index_of_name(std::string_view key) const noexcept;
  RecordField& add(RecordKeyId key, std::string&& text);
  RecordField& add(RecordKeyId key, const std::string* pooled);
  RecordField& add(RecordKeyId key, Json&& value);
  void remove_marked(const bool* drop, std::size_t first);
  static const RecordField& null_field();
  static const std::string& empty_text();
  [[noreturn]] static void throw_absent(std::string_view key);
  void remove_at(std::size_t i);
  RecordFields fields_;
};

// A record held by shared pointer, in memory that lasts the run (support/lasting.hpp).
template <class... Args>
std::shared_ptr<Record> make_shared_record(Args&&... args) {
  return std::allocate_shared<Record>(support::LastingAllocator<Record>(), std::forward<Args>(args)...);
}

// A record equals a Json object of the same members in the same order.
inline bool operator==(const Record& record, const Json& object) { return record.to_json() == object; }
std::ostream& operator<<(std::ostream& out, const Record& record);

}  // namespace kelvora


template <>
struct std::tuple_size<kelvora::RecordField> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, kelvora::RecordField> {
  using type = const std::string&;
};
template <>
struct std::tuple_element<1, kelvora::RecordField> {
  using type = const kelvora::RecordField&;
};
