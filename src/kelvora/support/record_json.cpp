#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text_hash.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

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

  // Mixes the kind in, so texts of two kinds seldom share a run of slots.
  static std::uint64_t hash_of(std::size_t kind, std::string_view raw) {
    return text_hash(raw) ^ (static_cast<std::uint64_t>(kind) * 0x9e3779b97f4a7c15ull);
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

// Reads the records of one list. Records of a list mostly repeat their names in
// one order, so a name is first matched against the one at its place in the
// previous record; and a field of a common name mostly repeats the text it had
// in the record before (a file's path, a relation, an edge's caller), so that
// text's pooled copy serves again with no rewrite and no lookup in the pool.
// The views point into the document being read.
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

 private:
  // A name as read at its place, and whether the rewrite ever takes its texts.
  // Its text is the interned one: the objects read may come from documents
  // that no longer stand, so nothing of one is kept.
  struct Name {
    const std::string* key;
    RecordKeyId id;
    bool rewritten;
    std::size_t kind;  // of the rewrite, for the memo; NO_KIND: not kept there
  };

  struct Last {
    std::string_view raw;
    const std::string* pooled = nullptr;
  };

  // Short texts (names, line marks, relations) compared as words, with no call.
  static bool same_bytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n <= 16) return record_keys::detail::same_text(a.data(), b.data(), n);
    return std::memcmp(a.data(), b.data(), n) == 0;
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
    const Name name{&record_key_name(id), id, rewritten, kind};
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
      const std::uint64_t hash = RewriteMemo::hash_of(name.kind, raw);
      pooled = memo_->find(name.kind, raw, hash);
      if (pooled == nullptr) {
        pooled = rewritten_text(id, raw);
        memo_->add(name.kind, raw, hash, pooled);
      }
    } else {
      pooled = name.rewritten ? rewritten_text(id, raw) : intern_record_text(raw);
    }
    if (last != nullptr) *last = {raw, pooled};
    return pooled;
  }

  const std::string* rewritten_text(RecordKeyId id, std::string_view raw) {
    return rewrite_->rewrite(list_, id, raw, scratch_) ? intern_record_text(std::string_view(scratch_))
                                                       : intern_record_text(raw);
  }

  struct LastScalar {
    simdjson::dom::element_type type{};
    std::uint64_t bits = 0;
    std::optional<RecordField> field;
  };

  ListTextRewrite* rewrite_;
  std::size_t list_;
  RewriteMemo* memo_;
  std::vector<Name> names_;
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

void append_json_text(std::string& out, std::string_view text) {
  if (plain_json_text(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else {
    out += dump_json(Json(std::string(text)));
  }
}

void append_json_key(std::string& out, RecordKeyId key, bool first) {
  thread_local std::vector<std::string> written;
  if (key >= written.size()) written.resize(key + 1);
  std::string& text = written[key];
  if (text.empty()) {
    text.assign(", ");
    append_json_text(text, record_key_name(key));
    text.append(": ");
  }
  const std::size_t skip = first ? 2 : 0;
  out.append(text.data() + skip, text.size() - skip);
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
