#include "kelvora/support/record.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "kelvora/support/text.hpp"
#include "kelvora/support/text_hash.hpp"

namespace kelvora {

namespace {

// Names live in fixed blocks that never move, so a name is read without a lock
// while another thread adds one.
constexpr std::size_t BLOCK_BITS = 10;
constexpr std::size_t BLOCK_SIZE = std::size_t{1} << BLOCK_BITS;
constexpr std::size_t MAX_BLOCKS = 1 << 14;  // 16 M names

struct KeyTable {
  KeyTable();
  std::atomic<std::string*> blocks[MAX_BLOCKS] = {};
  std::mutex mutex;
  std::unordered_map<std::string_view, RecordKeyId> ids;
  std::size_t size = 0;
};

KeyTable& key_table() {
  static KeyTable* table = new KeyTable();  // outlives every record, also at exit
  return *table;
}

// The ids this thread asked for last, by a slot the name's shape picks: records
// repeat a few names over and over, so most names are found without the lock.
struct RecentKey {
  const std::string* name = nullptr;
  RecordKeyId id = 0;
};
constexpr std::size_t RECENT_SLOTS = 64;

std::size_t recent_slot(std::string_view name) {
  const std::size_t n = name.size();
  const std::size_t shape = n == 0 ? 0 : n * 31 + static_cast<unsigned char>(name[0]) * 7 + static_cast<unsigned char>(name[n - 1]);
  return shape & (RECENT_SLOTS - 1);
}

RecordKeyId intern_locked(std::string_view name);

}  // namespace

RecordKeyId intern_record_key(std::string_view name) {
  const RecordKeyId common = record_keys::find(name);
  if (common != record_keys::NONE) return common;
  thread_local RecentKey recent[RECENT_SLOTS];
  RecentKey& slot = recent[recent_slot(name)];
  if (slot.name != nullptr && std::string_view(*slot.name) == name) return slot.id;
  const RecordKeyId id = intern_locked(name);
  slot.name = &record_key_name(id);
  slot.id = id;
  return id;
}

namespace {

RecordKeyId add_name(KeyTable& t, std::string_view name) {
  const std::size_t id = t.size;
  const std::size_t block = id >> BLOCK_BITS;
  if (block >= MAX_BLOCKS) throw std::length_error("too many distinct record field names");
  std::string* names = t.blocks[block].load(std::memory_order_acquire);
  if (names == nullptr) {
    names = new std::string[BLOCK_SIZE];
    t.blocks[block].store(names, std::memory_order_release);
  }
  names[id & (BLOCK_SIZE - 1)] = std::string(name);
  ++t.size;
  t.ids.emplace(std::string_view(names[id & (BLOCK_SIZE - 1)]), static_cast<RecordKeyId>(id));
  return static_cast<RecordKeyId>(id);
}

// The common names first, in their order, so each one's id is its place.
KeyTable::KeyTable() {
  for (std::string_view name : record_keys::NAMES) add_name(*this, name);
}

RecordKeyId intern_locked(std::string_view name) {
  KeyTable& t = key_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.ids.find(name);
  if (it != t.ids.end()) return it->second;
  return add_name(t, name);
}

}  // namespace

const std::string& record_key_name(RecordKeyId id) {
  const std::string* names = key_table().blocks[id >> BLOCK_BITS].load(std::memory_order_acquire);
  return names[id & (BLOCK_SIZE - 1)];
}

// ---- the text pool ----

namespace {

// Most pooled texts are short: compared as words, with no call.
bool same_bytes(const std::string& kept, std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (kept.size() != n) return false;
  return n <= 16 ? record_keys::detail::same_text(kept.data(), text.data(), n) : std::memcmp(kept.data(), text.data(), n) == 0;
}

// Texts live in fixed blocks that never move, so a field keeps a plain pointer
// to its text. A table of (hash, place) pairs finds a text already kept.
constexpr std::size_t TEXT_BLOCK_BITS = 10;
constexpr std::size_t TEXT_BLOCK = std::size_t{1} << TEXT_BLOCK_BITS;

// The pool is held for a few dozen instructions at a time, far shorter than a
// mutex's own lock and unlock; a thread that finds it held mostly waits a moment.
class PoolLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct TextPool {
  PoolLock mutex;
  // Each block is room for TEXT_BLOCK texts, each made in place when it is first
  // kept (the pool is never freed, so neither are they).
  std::vector<std::string*> blocks;
  std::size_t size = 0;
  // Each slot: the text's hash in the low half, its place + 1 in the high half; 0 is free.
  std::vector<std::uint64_t> slots = std::vector<std::uint64_t>(1024, 0);
  // A text up to this long lives inside its string, which allocates nothing.
  const std::size_t inline_size = std::string().capacity();

  std::string& at(std::size_t place) { return blocks[place >> TEXT_BLOCK_BITS][place & (TEXT_BLOCK - 1)]; }

  void grow() {
    std::vector<std::uint64_t> wider(slots.size() * 2, 0);
    const std::size_t mask = wider.size() - 1;
    for (std::uint64_t s : slots) {
      if (s == 0) continue;
      std::size_t i = static_cast<std::uint32_t>(s) & mask;
      while (wider[i] != 0) i = (i + 1) & mask;
      wider[i] = s;
    }
    slots.swap(wider);
  }

  // Makes the text at `place`, the block first where it opens one.
  std::string* make(std::size_t place, std::string_view view) {
    const bool opens_block = (place & (TEXT_BLOCK - 1)) == 0;
    if (opens_block) blocks.reserve(blocks.size() + 1);
    // The block and the text's own room, fitted to the text: a moved-in text
    // would keep the room it grew to, wherever it was made. A short text takes
    // no room of its own, so it needs no heap switched in.
    std::optional<support::LastingScope> texts;
    if (opens_block || view.size() > inline_size) texts.emplace(support::LastingScope::TEXTS);
    if (opens_block) {
      blocks.push_back(static_cast<std::string*>(::operator new(TEXT_BLOCK * sizeof(std::string))));
    }
    return ::new (static_cast<void*>(&blocks[place >> TEXT_BLOCK_BITS][place & (TEXT_BLOCK - 1)]))
        std::string(view.data(), view.size());
  }

  const std::string* intern(std::string_view view, std::uint32_t hash) {
    std::lock_guard<PoolLock> lock(mutex);
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    for (; slots[i] != 0; i = (i + 1) & mask) {
      if (static_cast<std::uint32_t>(slots[i]) != hash) continue;
      const std::string& kept = at((slots[i] >> 32) - 1);
      if (same_bytes(kept, view)) return &kept;
    }
    if (size >= (std::size_t{1} << 32) - 1) throw std::length_error("too many distinct record texts");
    const std::size_t place = size;
    std::string* kept = make(place, view);
    size = place + 1;
    slots[i] = static_cast<std::uint64_t>(place + 1) << 32 | hash;
    if (size * 2 > slots.size()) grow();
    return kept;
  }
};

TextPool& text_pool() {
  static TextPool* pool = new TextPool();  // outlives every record, also at exit
  return *pool;
}

}  // namespace

namespace {

// The texts this thread was given last, by hash: most texts repeat one just
// seen (a file's path, a relation, an edge's end), and are found without the
// lock. Each entry holds the text's address with 16 bits of its hash above it,
// so an entry left by another text is passed over without reading that text
// (a read that mostly misses the cache).
constexpr unsigned RECENT_BITS = 12;
constexpr std::size_t RECENT_TEXTS = std::size_t{1} << RECENT_BITS;
constexpr unsigned TAG_SHIFT = 48;
constexpr std::uintptr_t ADDRESS_MASK = (std::uintptr_t{1} << TAG_SHIFT) - 1;
thread_local std::uintptr_t recent_texts[RECENT_TEXTS];

// The text an entry holds when it is `text` and carries `tag`.
const std::string* recent_match(std::uintptr_t recent, std::uintptr_t tag, std::string_view text) noexcept {
  if (recent == 0 || (recent & ~ADDRESS_MASK) != tag) return nullptr;
  const auto* kept = reinterpret_cast<const std::string*>(recent & ADDRESS_MASK);
  return same_bytes(*kept, text) ? kept : nullptr;
}

// An address that needs the tag's bits is simply not remembered.
std::uintptr_t entry_of(const std::string* pooled, std::uintptr_t tag) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(pooled);
  return address >> TAG_SHIFT == 0 ? (address | tag) : 0;
}

// Texts up to this long (line marks, relations, short names) find their entry
// by their bytes themselves, with no text_hash unless the pool is asked.
constexpr std::size_t SHORT_TEXT = 8;

// A short text's bytes in one word: with its length, they give the text back.
std::uint64_t short_text_word(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 4) return support::detail::load32(p) | support::detail::load32(p + n - 4) << 32;
  if (n == 0) return 0;
  const auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
  return byte(p[0]) | byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16;
}

// The pool's copy of `text`, remembered in `recent` under `tag`; `hash()` gives
// the text's text_hash, asked only when the pool is.
template <class Hash>
[[gnu::always_inline]] inline const std::string* intern_recent(std::string_view text, std::uintptr_t& recent,
                                                                std::uintptr_t tag, Hash&& hash) {
  if (const std::string* kept = recent_match(recent, tag, text)) return kept;
  const std::string* pooled = text_pool().intern(text, static_cast<std::uint32_t>(hash()));
  recent = entry_of(pooled, tag);
  return pooled;
}

[[gnu::always_inline]] inline const std::string* intern_hashed(std::string_view text, std::uint64_t hash) {
  const std::uintptr_t tag = static_cast<std::uintptr_t>(hash & 0xffff) << TAG_SHIFT;
  return intern_recent(text, recent_texts[(hash >> 40) & (RECENT_TEXTS - 1)], tag, [hash] { return hash; });
}

}  // namespace

const std::string* intern_record_text(std::string_view text) {
  if (text.size() > SHORT_TEXT) return intern_hashed(text, support::text_hash(text));
  const std::uint64_t mixed = (short_text_word(text) + text.size()) * 0x9e3779b97f4a7c15ull;
  const std::uintptr_t tag = static_cast<std::uintptr_t>(mixed >> 16 & 0xffff) << TAG_SHIFT;
  return intern_recent(text, recent_texts[mixed >> (64 - RECENT_BITS)], tag, [text] { return support::text_hash(text); });
}

const std::string* intern_record_text(std::string_view text, std::uint64_t hash) { return intern_hashed(text, hash); }

// The text is copied all the same: the pool keeps it in room of its own size.
const std::string* intern_record_text(std::string&& text) { return intern_record_text(std::string_view(text)); }

// ---- the scalar pool ----

namespace {

// Scalars are kept once per process like texts: records repeat a handful of
// confidences, weights, flags and community numbers, so a field points at the
// one copy and needs no room for a Json of its own.
struct ScalarPool {
  struct Key {
    Json::value_t type;
    std::uint64_t bits;
    bool operator==(const Key& o) const noexcept { return type == o.type && bits == o.bits; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>((k.bits ^ static_cast<std::uint64_t>(k.type) << 56) * 0x9e3779b97f4a7c15ull >> 16);
    }
  };
  std::mutex mutex;
  std::unordered_map<Key, const Json*, KeyHash> values;
  const Json null_value;
  const Json false_value = false;
  const Json true_value = true;
};

ScalarPool& scalar_pool() {
  static ScalarPool* pool = new ScalarPool();  // outlives every record, also at exit
  return *pool;
}

// A number's bits: the same bits of the same type are the same value, and print the same.
std::uint64_t number_bits(const Json& v) {
  std::uint64_t bits = 0;
  switch (v.type()) {
    case Json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      std::memcpy(&bits, &n, sizeof n);
      break;
    }
    case Json::value_t::number_unsigned: bits = v.get<std::uint64_t>(); break;
    default: {
      const auto d = v.get<double>();
      std::memcpy(&bits, &d, sizeof d);
      break;
    }
  }
  return bits;
}

struct RecentScalar {
  const Json* value = nullptr;
  std::uint64_t bits = 0;
};
constexpr std::size_t RECENT_SCALARS = 256;

// The one pooled copy of a null, boolean or number.
const Json* intern_scalar(const Json& v) {
  ScalarPool& pool = scalar_pool();
  if (v.is_null()) return &pool.null_value;
  if (v.is_boolean()) return v.get<bool>() ? &pool.true_value : &pool.false_value;
  const ScalarPool::Key key{v.type(), number_bits(v)};
  thread_local RecentScalar recent[RECENT_SCALARS];
  RecentScalar& slot = recent[ScalarPool::KeyHash{}(key) & (RECENT_SCALARS - 1)];
  if (slot.value != nullptr && slot.bits == key.bits && slot.value->type() == key.type) return slot.value;
  std::lock_guard<std::mutex> lock(pool.mutex);
  const Json*& kept = pool.values[key];
  if (kept == nullptr) kept = new Json(v);
  slot.value = kept;
  slot.bits = key.bits;
  return kept;
}

bool is_scalar(const Json& v) noexcept { return v.is_null() || v.is_boolean() || v.is_number(); }

}  // namespace

// ---- RecordField ----

const Json* RecordField::pooled_null() noexcept { return &scalar_pool().null_value; }

void RecordField::throw_not_text(const Json& value) {
  throw Json::type_error::create(302, std::string("type must be string, but is ") + value.type_name(), &value);
}

RecordField::RecordField(RecordKeyId key, std::string&& text) : RecordField(key, intern_record_text(std::move(text))) {}

RecordField::RecordField(RecordKeyId key, Json&& value) : bits_(0) {
  set_key(key);
  // A constructor that throws runs no destructor: the box goes here.
  try {
    if (value.is_string())
      set_value(TEXT, intern_record_text(std::move(value.get_ref<std::string&>())));
    else if (is_scalar(value))
      set_value(SHARED, intern_scalar(value));
    else
      set_value(OWNED, new Json(std::move(value)));
  } catch (...) {
    discard_box();
    throw;
  }
}

void RecordField::copy_slow(const RecordField& other) {
  bits_ = 0;
  set_key(other.key_id());
  const Kind k = other.kind();
  if (k != OWNED) {
    set_value(k, other.address());
    return;
  }
  try {
    set_value(OWNED, new Json(*other.json_ptr()));
  } catch (...) {
    discard_box();
    throw;
  }
}


// Out of line: where a moved-from field points at the pooled null, the compiler
// cannot tell that its kind keeps it from here, and would warn.
[[gnu::noinline]] void RecordField::free_owned(const Json* value) noexcept { delete value; }


// Assigning a field sets its value: `rec["label"] = other["name"]` keeps the name
// "label". Records never let their vector assign fields, so keys cannot mix.
RecordField& RecordField::operator=(const RecordField& other) {
  if (this == &other) return *this;
  const Kind k = other.kind();
  if (k == TEXT) return assign_pooled(other.text_ptr());
  if (k == SHARED) return assign_shared(other.json_ptr());
  return *this = Json(*other.json_ptr());
}

RecordField& RecordField::operator=(RecordField&& other) noexcept {
  if (this == &other) return *this;
  drop_value();
  const Kind k = other.kind();
  set_value(k, other.address());
  if (k == OWNED) other.set_value(SHARED, pooled_null());
  return *this;
}


namespace {
[[noreturn]] void throw_text() {
  throw Json::type_error::create(302, "type must be a value other than string, but is string", nullptr);
}
}  // namespace

const Json& RecordField::json() const {
  if (kind() == TEXT) throw_text();
  return *json_ptr();
}

Json& RecordField::json() {
  if (kind() == TEXT) throw_text();
  return own();
}

Json& RecordField::own() {
  if (kind() == SHARED) set_value(OWNED, new Json(*json_ptr()));
  return *const_cast<Json*>(json_ptr());  // allocated by this field
}

Json RecordField::to_json() const {
  const std::uint64_t w = value_word();
  return kind_of(w) == TEXT ? Json(*text_of(w)) : *json_of(w);
}

Json RecordField::take_json() && {
  const Kind k = kind();
  if (k == TEXT) return Json(*text_ptr());
  return k == OWNED ? Json(std::move(*const_cast<Json*>(json_ptr()))) : *json_ptr();
}

RecordField& RecordField::assign_pooled(const std::string* pooled) noexcept {
  drop_value();
  set_value(TEXT, pooled);
  return *this;
}

RecordField& RecordField::assign_shared(const Json* shared) noexcept {
  drop_value();
  set_value(SHARED, shared);
  return *this;
}

RecordField& RecordField::operator=(std::string&& text) { return assign_pooled(intern_record_text(std::move(text))); }

RecordField& RecordField::assign_text(std::string_view text) { return assign_pooled(intern_record_text(text)); }

RecordField& RecordField::operator=(Json&& value) {
  if (value.is_string()) return *this = std::move(value.get_ref<std::string&>());
  if (is_scalar(value)) return assign_shared(intern_scalar(value));
  if (kind() == OWNED) {
    *const_cast<Json*>(json_ptr()) = std::move(value);
  } else {
    set_value(OWNED, new Json(std::move(value)));
  }
  return *this;
}

RecordField& RecordField::operator=(const Json& value) {
  if (value.is_string()) return assign_text(value.get_ref<const std::string&>());
  if (is_scalar(value)) return assign_shared(intern_scalar(value));
  return *this = Json(value);
}

bool RecordField::operator==(const Json& value) const {
  if (const std::string* text = text_if()) return value.is_string() && value.get_ref<const std::string&>() == *text;
  return *json_ptr() == value;
}

bool RecordField::operator==(const RecordField& other) const {
  const Kind k = kind();
  if (key_id() != other.key_id() || (k == TEXT) != (other.kind() == TEXT)) return false;
  // One pooled copy per text: equal texts are the same pointer.
  if (k == TEXT) return text_ptr() == other.text_ptr();
  return json_ptr() == other.json_ptr() || *json_ptr() == *other.json_ptr();
}

// ---- RecordFields ----

RecordFields::RecordFields(const RecordFields& other) {
  if (other.size_ == 0) return;
  data_ = allocate(other.size_);
  capacity_ = other.size_;
  for (const RecordField& f : other) {
    new (data_ + size_) RecordField(f);
    ++size_;
  }
}

RecordField* RecordFields::allocate(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many fields in one record");
  return static_cast<RecordField*>(support::lasting_new(n * sizeof(RecordField)));
}

// A field is one word, and what it points at (a pooled value, its own value or
// box) does not point back: the words move as they are, and the old room is
// freed with nothing left in it to destroy.
void RecordFields::move_into(RecordField* to, std::size_t n) noexcept {
  if (size_ != 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(data_), size_ * sizeof(RecordField));
  ::operator delete(data_);
  data_ = to;
  capacity_ = static_cast<std::uint32_t>(n);
}

void RecordFields::release() noexcept {
  clear();
  ::operator delete(data_);
  data_ = nullptr;
  capacity_ = 0;
}

bool RecordFields::operator==(const RecordFields& other) const {
  if (size_ != other.size_) return false;
  for (std::uint32_t i = 0; i < size_; ++i)
    if (!(data_[i] == other.data_[i])) return false;
  return true;
}

// ---- Record ----

Record::Record(const Json& object) {
  if (!object.is_object()) return;
  // A Json object's keys are distinct, so each member is a new field.
  fields_.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) fields_.emplace_back(intern_record_key(it.key()), Json(it.value()));
}

Record::Record(Json&& object) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  fields_.reserve(members.size());
  for (auto& member : members) fields_.emplace_back(intern_record_key(member.first), std::move(member.second));
}

std::size_t Record::index_of_any(std::string_view key) const noexcept {
  const RecordKeyId id = record_keys::find(key);
  return id != record_keys::NONE ? index_of_id(id) : index_of_name(key);
}

// A name that is not a common one: fields of common names are passed over by
// their id alone, the others compared by name.
std::size_t Record::index_of_name(std::string_view key) const noexcept {
  const std::size_t n = fields_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RecordKeyId id = fields_[i].key_id();
    if (id < record_keys::COUNT || id == record_keys::NONE) continue;
    const std::string& name = record_key_name(id);
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return i;
  }
  return n;
}

std::size_t Record::index_of_boxed(RecordKeyId id) const noexcept {
  const std::size_t n = fields_.size();
  for (std::size_t i = 0; i < n; ++i)
    if (fields_[i].key_id() == id) return i;
  return n;
}

RecordField& Record::add(RecordKeyId key, std::string&& text) {
  const std::string* pooled = intern_record_text(std::move(text));
  return fields_.emplace_back(key, pooled);
}

RecordField& Record::add(RecordKeyId key, const std::string* pooled) {
  return fields_.emplace_back(key, pooled);
}

RecordField& Record::add(RecordKeyId key, Json&& value) {
  return fields_.emplace_back(key, std::move(value));
}

const RecordField& Record::null_field() {
  static const RecordField* field = new RecordField(record_keys::find(""), Json());
  return *field;
}

const std::string& Record::empty_text() {
  static const std::string* empty = new std::string();
  return *empty;
}

void Record::throw_absent(std::string_view key) {
  throw Json::out_of_range::create(403, "key '" + std::string(key) + "' not found", nullptr);
}

RecordField& Record::set(RecordKeyId key, std::string&& text) {
  const std::size_t i = index_of_id(key);
  if (i != fields_.size()) return fields_[i] = std::move(text);
  return add(key, std::move(text));
}

RecordField& Record::set(RecordKeyId key, std::string_view text) {
  const std::size_t i = index_of_id(key);
  if (i != fields_.size()) return fields_[i].assign_text(text);
  return add(key, intern_record_text(text));
}

RecordField& Record::set(RecordKeyId key, Json&& value) {
  const std::size_t i = index_of_id(key);
  if (i != fields_.size()) return fields_[i] = std::move(value);
  return add(key, std::move(value));
}

Record::Record(const Record& other) = default;

Record& Record::operator=(const Record& other) {
  if (this != &other) {
    RecordFields copy(other.fields_);
    fields_ = std::move(copy);
  }
  return *this;
}

// Fields after the gap move down as their words, each taking its key along (an
// assignment would move the value only); the last place is left the pooled
// null, which its removal frees nothing of.
void Record::remove_at(std::size_t i) {
  const std::size_t n = fields_.size();
  fields_[i].drop_value();
  fields_[i].discard_box();
  for (std::size_t k = i; k + 1 < n; ++k) fields_[k].bits_ = fields_[k + 1].bits_;
  fields_[n - 1].bits_ = reinterpret_cast<std::uintptr_t>(RecordField::pooled_null()) | RecordField::SHARED;
  fields_.pop_back();
}

// `first` is the first field marked. Each dropped field goes, and the run of
// kept ones after it moves down as their words (as move_into moves them): a
// record drops a few of its fields, so the runs are long and few. The places
// left at the end hold the pooled null with no name of its own, which their
// removal frees nothing of.
void Record::remove_marked(const bool* drop, std::size_t first) {
  const std::size_t n = fields_.size();
  RecordField* f = fields_.data();
  std::size_t to = first;
  for (std::size_t k = first; k < n;) {
    f[k].drop_value();
    f[k].discard_box();
    const void* next = k + 1 < n ? std::memchr(drop + k + 1, true, n - k - 1) : nullptr;
    const std::size_t end = next != nullptr ? static_cast<std::size_t>(static_cast<const bool*>(next) - drop) : n;
    const std::size_t run = end - k - 1;
    if (run != 0) std::memmove(static_cast<void*>(f + to), static_cast<const void*>(f + k + 1), run * sizeof(RecordField));
    to += run;
    k = end;
  }
  const std::uint64_t vacant = reinterpret_cast<std::uintptr_t>(RecordField::pooled_null()) | RecordField::SHARED;
  for (std::size_t k = to; k < n; ++k) f[k].bits_ = vacant;
  while (fields_.size() > to) fields_.pop_back();
}

std::size_t Record::erase(std::initializer_list<RecordKey> keys) {
  const std::size_t n = fields_.size();
  constexpr std::size_t ROOM = 64;
  if (n > ROOM) {
    std::size_t dropped = 0;
    for (const RecordKey& key : keys) dropped += erase(key);
    return dropped;
  }
  bool drop[ROOM] = {};
  std::size_t first = n, dropped = 0;
  for (const RecordKey& key : keys) {
    const std::size_t i = index_of(key);
    if (i == n || drop[i]) continue;
    drop[i] = true;
    ++dropped;
    first = i < first ? i : first;
  }
  if (dropped != 0) remove_marked(drop, first);
  return dropped;
}

Record::iterator Record::erase(const_iterator pos) {
  const auto offset = pos.base() - fields_.cbegin();
  remove_at(static_cast<std::size_t>(offset));
  return iterator(fields_.begin() + offset);
}

Json Record::to_json() const {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(fields_.size());
  for (const RecordField& f : fields_) members.emplace_back(f.key(), f.to_json());
  return out;
}

Json Record::take_json() && {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(fields_.size());
  for (RecordField& f : fields_) members.emplace_back(f.key(), std::move(f).take_json());
  fields_.clear();
  return out;
}

std::ostream& operator<<(std::ostream& out, const Record& record) { return out << record.dump(); }

}  // namespace kelvora
