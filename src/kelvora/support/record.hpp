#pragma once
// Record: a flat object of named fields in insertion order, the form nodes,
// edges and raw calls take from their extractor to the graph.
//
// A Json object costs a heap string per key, a Json per value and a second heap
// object per text value; a record holds each field in 40 bytes: the key as an
// interned id, and the value in place, a text as a std::string (short texts need
// no allocation at all) and anything else as a Json. So a record of eight fields
// is one allocation plus its long texts.
//
// Records read like Json objects: rec["label"], rec.value("line", 0),
// rec.contains("source"), rec.find(...) / rec.end(), range-for over the fields
// or over rec.items() (each with key() and value()). A field reads like a Json
// value: is_string(), get<T>(), get_ref<const std::string&>(), == "text", and
// takes any value a Json takes. Where a whole Json is needed (a nested value, a
// cache entry, a worker message), to_json() copies and take_json() moves.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvora/support/json.hpp"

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

class RecordField {
 public:
  RecordField(RecordKeyId key, std::string&& text) noexcept;
  RecordField(RecordKeyId key, Json&& value) noexcept;
  RecordField(const RecordField& other);
  RecordField(RecordField&& other) noexcept;
  // Assignment sets the value only; the field keeps its own name.
  RecordField& operator=(const RecordField& other);
  RecordField& operator=(RecordField&& other) noexcept;
  ~RecordField();

  RecordKeyId key_id() const noexcept { return key_; }
  const std::string& key() const { return record_key_name(key_); }
  // As an item of Record::items(): the field is its own value.
  RecordField& value() noexcept { return *this; }
  const RecordField& value() const noexcept { return *this; }

  // ---- reading, as a Json value reads ----
  bool is_string() const noexcept { return text_; }
  bool is_null() const noexcept { return !text_ && json_.is_null(); }
  bool is_boolean() const noexcept { return !text_ && json_.is_boolean(); }
  bool is_number() const noexcept { return !text_ && json_.is_number(); }
  bool is_number_integer() const noexcept { return !text_ && json_.is_number_integer(); }
  bool is_number_unsigned() const noexcept { return !text_ && json_.is_number_unsigned(); }
  bool is_number_float() const noexcept { return !text_ && json_.is_number_float(); }
  bool is_object() const noexcept { return !text_ && json_.is_object(); }
  bool is_array() const noexcept { return !text_ && json_.is_array(); }
  bool is_structured() const noexcept { return !text_ && json_.is_structured(); }
  bool is_primitive() const noexcept { return text_ || json_.is_primitive(); }
  Json::value_t type() const noexcept { return text_ ? Json::value_t::string : json_.type(); }
  const char* type_name() const noexcept { return text_ ? "string" : json_.type_name(); }
  // Items of a list or members of an object; 1 for a text, as Json counts.
  std::size_t size() const noexcept { return text_ ? 1 : json_.size(); }
  bool empty() const noexcept { return text_ ? false : json_.empty(); }

  // The text; throws Json's type error for any other value.
  const std::string& text() const;
  std::string& text();
  // The value when it is not a text (null, boolean, number, list or object);
  // throws Json's type error for a text. Use to_json() for either.
  const Json& json() const;
  Json& json();
  const Json* json_if() const noexcept { return text_ ? nullptr : &json_; }
  Json* json_if() noexcept { return text_ ? nullptr : &json_; }

  template <class T>
  T get() const {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, Json>) {
      return to_json();
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (text_) return text_value_;
      return json_.template get<std::string>();
    } else {
      if (text_) return Json(text_value_).template get<U>();  // Json's own type error
      return json_.template get<U>();
    }
  }
  // As Json's: T a reference to a std::string for a text, else to a Json type.
  template <class T>
  T get_ref() const {
    static_assert(std::is_const_v<std::remove_reference_t<T>>, "a const field gives const references");
    return const_cast<RecordField*>(this)->template get_ref<T>();
  }
  template <class T>
  T get_ref() {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, std::string>)
      return text();
    else
      return json().template get_ref<T>();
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
  RecordField& operator=(const Json& value) { return *this = Json(value); }
  template <class T, std::enable_if_t<!std::is_convertible_v<T, std::string_view> && !std::is_same_v<std::decay_t<T>, Json> &&
                                          !std::is_same_v<std::decay_t<T>, RecordField> &&
                                          !std::is_same_v<std::decay_t<T>, std::string>,
                                      int> = 0>
  RecordField& operator=(T&& value) {
    return *this = Json(std::forward<T>(value));
  }
  RecordField& assign_text(std::string_view text);

  // ---- comparing, as Json compares ----
  bool operator==(std::string_view text) const noexcept { return text_ && text_value_ == text; }
  bool operator==(const std::string& text) const noexcept { return text_ && text_value_ == text; }
  bool operator==(const char* text) const noexcept { return text_ && text_value_ == text; }
  bool operator==(const Json& value) const;
  bool operator==(const RecordField& other) const;
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  bool operator==(T value) const {
    return !text_ && json_ == value;
  }
  template <class T>
  bool operator!=(const T& value) const {
    return !(*this == value);
  }

 private:
  friend class Record;
  void destroy() noexcept;

  RecordKeyId key_;
  // The name's length (255 for any longer) and its last byte: most lookups
  // settle on these without reading the name itself.
  std::uint8_t key_length_ = 0;
  char key_last_ = 0;
  bool text_;
  union {
    std::string text_value_;
    Json json_;
  };
};

class Record {
 public:
  using value_type = RecordField;
  using iterator_base = std::vector<RecordField>::iterator;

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
  using iterator = Iter<std::vector<RecordField>::iterator, RecordField>;
  using const_iterator = Iter<std::vector<RecordField>::const_iterator, const RecordField>;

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
  iterator find(std::string_view key) { return iterator(fields_.begin() + index_of(key)); }
  const_iterator find(std::string_view key) const { return const_iterator(fields_.begin() + index_of(key)); }
  bool contains(std::string_view key) const { return index_of(key) != fields_.size(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The field, or null when it is absent.
  const RecordField* get(std::string_view key) const {
    const std::size_t i = index_of(key);
    return i == fields_.size() ? nullptr : &fields_[i];
  }
  RecordField* get(std::string_view key) {
    const std::size_t i = index_of(key);
    return i == fields_.size() ? nullptr : &fields_[i];
  }
  // Absent fields read as null (a Json object would insert one); writing adds.
  RecordField& operator[](std::string_view key);
  const RecordField& operator[](std::string_view key) const;
  // Throws Json's out-of-range error when absent.
  RecordField& at(std::string_view key);
  const RecordField& at(std::string_view key) const;

  // The field as T, or `fallback` when absent; a field of another kind throws
  // Json's type error, as Json::value does.
  std::string value(std::string_view key, const char* fallback) const;
  std::string value(std::string_view key, const std::string& fallback) const;
  std::string value(std::string_view key, std::string_view fallback) const {
    return value(key, std::string(fallback));
  }
  Json value(std::string_view key, const Json& fallback) const;
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  T value(std::string_view key, T fallback) const {
    const RecordField* f = get(key);
    return f == nullptr ? fallback : f->get<T>();
  }
  // The text of a field; "" when absent or not a text.
  const std::string& str(std::string_view key) const;

  // ---- changing ----
  // Adds the field at the end, or replaces the value of the one there.
  RecordField& set(std::string_view key, std::string&& text);
  RecordField& set(std::string_view key, std::string_view text);
  RecordField& set(std::string_view key, Json&& value);
  // The same by interned name, for readers that intern each name once.
  RecordField& set(RecordKeyId key, std::string&& text);
  RecordField& set(RecordKeyId key, Json&& value);
  template <class T>
  RecordField& set(std::string_view key, T&& value) {
    return (*this)[key] = std::forward<T>(value);
  }
  std::size_t erase(std::string_view key);
  iterator erase(const_iterator pos);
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
  const std::vector<RecordField>& fields() const noexcept { return fields_; }

  Json to_json() const;
  Json take_json() &&;
  std::string dump(int indent = -1) const { return to_json().dump(indent); }
  // Same fields in the same order with equal values, as Json objects compare.
  bool operator==(const Record& other) const { return fields_ == other.fields_; }
  bool operator!=(const Record& other) const { return !(*this == other); }

 private:
  std::size_t index_of(std::string_view key) const noexcept;
  void remove_at(std::size_t i);
  std::vector<RecordField> fields_;
};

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
