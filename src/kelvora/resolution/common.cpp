/*
 * Holds helpers for resolving records: comparison keys and shapes taken from labels, a stable text
 * order, path resolution, and stub nodes for external names. ExternalStubs collects new stubs
 * until append_to moves them into the node list, and remove_unreferenced_stubs later drops
 * sourceless nodes that no edge names. Label keys share one routine, so keys made with the same
 * folding can be compared.
 */
#include "kelvora/resolution/common.hpp"

#include <algorithm>

#include "kelvora/extraction/base.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Keeps only ASCII letters and digits: "Foo_Bar()" gives "foobar" when folded and "FooBar"
// otherwise. Bytes of non-ASCII characters are dropped, so a label made only of them gives an
// empty key. The text must not point into out, which is resized first.
void alnum_key_into(std::string_view text, bool fold, std::string& out) {
  // Written in place and cut once: every label of the run passes here.
  out.resize(text.size());
  std::size_t n = 0;
  for (char c : text) {
    if (!is_ascii_alnum(c)) continue;
    out[n++] = (fold && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out.resize(n);
}

std::string alnum_key(std::string_view text, bool fold) {
  std::string out;
  alnum_key_into(text, fold, out);
  return out;
}

}  // namespace

std::string_view strip_view(std::string_view s) {
  // Most labels begin and end with a visible ASCII character: nothing to cut.
  const auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f; };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  // The size lost to lstrip is the offset of the first kept byte: for "  ab " that is 5 - 3 = 2,
  // with length 2. The result is a view into s and is valid no longer than its text.
  return s.substr(s.size() - support::lstrip(s).size(), support::strip(s).size());
}

// Judges by the label: "run()" is a function and "Parser" a type, while "a.run()" and "main.py"
// are neither because of the dot. The namespace test comes last, so it affects only labels without
// a closing parenthesis.
DefinitionShape definition_shape(const Record& node) {
  if (str_field(node, "file_type") != "code") return DefinitionShape::none;
  const std::string_view label = strip_view(str_field(node, "label"));
  if (label.empty() || label.front() == '.' || label.find('.') != std::string_view::npos) return DefinitionShape::none;
  if (label.back() == ')') return DefinitionShape::function;
  return str_field(node, "type") == "namespace" ? DefinitionShape::none : DefinitionShape::type;
}

bool is_type_like_definition(const Record& node) { return definition_shape(node) == DefinitionShape::type; }

std::string node_label_key(const Record& node, bool fold) {
  return alnum_key(strip_view(str_field(node, "label")), fold);
}

void label_key_into(const Record& node, bool fold, std::string& out) {
  alnum_key_into(strip_view(str_field(node, "label")), fold, out);
}

std::string name_key(std::string_view label) { return alnum_key(label, true); }

// Compares as text, so location "10" comes before "9". Records equal in all three fields give
// false both ways, as std::sort requires.
bool text_order_less(const Record& a, const Record& b) {
  static constexpr RecordKey FIELDS[] = {"source_file", "source_location", "id"};
  for (const RecordKey& field : FIELDS) {
    const std::string& x = str_field(a, field);
    const std::string& y = str_field(b, field);
    if (x != y) return x < y;
  }
  return false;
}

Record external_stub(const std::string& id, const std::string& label) { return extraction::stub_node_record(id, label); }

std::string lenient_resolve(const std::string& path, const std::string& root) {
  // An empty path stays empty instead of resolving to the root directory.
  if (path.empty()) return path;
  const std::string joined = support::is_posix_absolute(path) ? path : support::path_join(root, path);
  return support::resolve_path(joined);
}

// Compacts the list in place and keeps the order of what remains. Marks may be shorter than the
// list; records beyond them are kept.
void erase_marked(RecordList& list, const std::vector<bool>& marked) {
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i < marked.size() && marked[i]) continue;
    // The test avoids moving a record onto itself.
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
}

namespace {

// Only sourceless nodes that `picked` takes can go, and most edge ends have a
// length none of them has. The rest are asked by their pooled address: an end
// names a candidate exactly when it holds the candidate's own text.
template <class Picked>
void remove_unreferenced(RecordList& nodes, const RecordList& edges, const Picked& picked) {
  std::vector<std::size_t> candidates;
  PooledMap<std::uint32_t> candidate_ids;  // id -> its place in `referenced`
  TextLengths lengths;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Record& n = *nodes[i];
    if (!str_field(n, "source_file").empty()) continue;
    const std::string& id = str_field(n, "id");
    if (!picked(id)) continue;
    candidates.push_back(i);
    // Nodes with the same id share one slot: ids a, b, a give slots 0, 1 and leave the third as it
    // is. The map's size before insertion is the next free slot.
    candidate_ids.try_emplace(pooled_key(id), static_cast<std::uint32_t>(candidate_ids.size()));
    lengths.add(id.size());
  }
  if (candidates.empty()) return;
  // Sized by distinct ids, not by candidates, to match the slots.
  std::vector<bool> referenced(candidate_ids.size(), false);
  for (const auto& p : edges) {
    for (const std::string* value : {&str_field(*p, "source"), &str_field(*p, "target")})
      if (lengths.may_hold(value->size()))
        if (const std::uint32_t* at = candidate_ids.find(pooled_key(*value))) referenced[*at] = true;
  }
  std::vector<bool> drop(nodes.size(), false);
  bool any = false;
  for (std::size_t i : candidates) {
    // The lookup cannot fail, since each candidate's id was entered above. Nodes sharing an id are
    // kept or dropped together.
    drop[i] = !referenced[*candidate_ids.find(pooled_key(str_field(*nodes[i], "id")))];
    any = any || drop[i];
  }
  if (any) erase_marked(nodes, drop);
}

}  // namespace

void remove_unreferenced_stubs(RecordList& nodes, const RecordList& edges,
                               const std::unordered_set<std::string>& ids) {
  if (ids.empty()) return;
  remove_unreferenced(nodes, edges, [&](const std::string& id) { return ids.count(id) > 0; });
}

void remove_unreferenced_stubs(RecordList& nodes, const RecordList& edges, const std::vector<const std::string*>& ids) {
  if (ids.empty()) return;
  PooledMap<bool> pooled;
  pooled.reserve(ids.size());
  // The pointers become keys as they are, without pooled_key, so they must already be pooled
  // addresses.
  for (const std::string* id : ids) pooled.try_emplace(id, true);
  remove_unreferenced(nodes, edges, [&](const std::string& id) { return pooled.find(pooled_key(id)) != nullptr; });
}

// The first id given for a key stays its answer, even if a later call passes another. A stub is
// made only for an id neither present nor already made, so two keys with the same id share one
// stub.
std::string ExternalStubs::id_for(const std::string& key, const std::string& id, const std::string& label) {
  auto [it, fresh] = ids_.try_emplace(key, id);
  if (fresh && !present_.count(id) && made_.insert(id).second)
    stubs_.push_back(extraction::make_record(external_stub(id, label)));
  return it->second;
}

// Only the waiting stubs are cleared. The remembered keys and ids stay, so a later id_for does not
// make the same stub again.
void ExternalStubs::append_to(RecordList& nodes) {
  for (auto& s : stubs_) nodes.push_back(std::move(s));
  stubs_.clear();
}

namespace {

// The first character and whether it is an upper-case (or lower-case) letter.
bool begins_cased(std::string_view text, bool upper) {
  if (text.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  // ASCII is settled here, without building strings or converting case.
  if (c < 0x80) return upper ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z');
  const auto step = support::utf8_step(text, 0);
  if (!step.ok) return false;
  const std::string first(text.substr(0, step.len));
  const std::string lower = support::to_lower(first), upper_form = support::to_upper(first);
  // Both forms are needed: a character without case equals both its forms and is neither upper nor
  // lower, and a titlecase letter differs from both. "É" passes as upper because only its lower
  // form differs.
  return upper ? (lower != first && upper_form == first) : (upper_form != first && lower == first);
}

}  // namespace

bool begins_upper(std::string_view text) { return begins_cased(text, true); }
bool begins_lower(std::string_view text) { return begins_cased(text, false); }

bool one_of(const std::string& value, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list)
    if (s == value) return true;
  return false;
}

// Lists each nonempty source file once, in the order the nodes first name it.
std::vector<std::string> record_source_files(const extraction::FileRecord& record) {
  std::vector<std::string> files;
  for (const auto& n : record.nodes) {
    const std::string& file = str_field(*n, "source_file");
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

// Prefers an exact match with path anywhere in the nodes, then the first nonempty source file,
// then path itself. With nodes from "a" and "b", path "b" gives "b" and path "c" gives "a".
std::string own_source_file(const extraction::FileRecord& record, const std::string& path) {
  std::string first;
  for (const auto& n : record.nodes) {
    const std::string& file = str_field(*n, "source_file");
    if (file == path) return path;
    if (first.empty()) first = file;
  }
  return first.empty() ? path : first;
}

}  // namespace kelvora::resolution
