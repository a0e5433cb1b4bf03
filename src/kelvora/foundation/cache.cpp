#include "kelvora/foundation/cache.hpp"
#include "kelvora/support/fileio.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "kelvora/foundation/ids.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace fs = std::filesystem;

namespace {

using detail::FieldKind;

// The fields of a stored record that hold node ids or paths, and only these,
// are rewritten: a text elsewhere (a label, a callee, a name) may begin like
// the root's id or path by accident and must come back exactly as it was.
// Hyperedge ids name group relations, not nodes, and are left alone too.
struct ListField {
  const char* list;
  const char* field;
  FieldKind kind;
};

constexpr ListField LIST_FIELDS[] = {
    {"nodes", "id", FieldKind::Id},
    {"nodes", "source_file", FieldKind::SourceFile},
    {"nodes", "definition_file", FieldKind::SourceFile},
    {"nodes", "origin_file", FieldKind::Path},
    {"edges", "source", FieldKind::Id},
    {"edges", "target", FieldKind::Id},
    {"edges", "source_file", FieldKind::SourceFile},
    {"edges", "definition_file", FieldKind::SourceFile},
    {"edges", "target_file", FieldKind::Path},
    {"hyperedges", "nodes", FieldKind::IdList},
    {"hyperedges", "source_file", FieldKind::SourceFile},
    {"hyperedges", "definition_file", FieldKind::SourceFile},
    {"raw_calls", "caller_nid", FieldKind::Id},
    {"raw_calls", "source_file", FieldKind::SourceFile},
    {"raw_calls", "definition_file", FieldKind::SourceFile},
    {"swift_extensions", "nid", FieldKind::Id},
    {"member_field_tables", "source_file", FieldKind::Path},
    {"bash_sources", "source_file", FieldKind::Path},
    {"bash_sources", "target_path", FieldKind::Path},
};

// Side tables whose `path` is the file's path as the extractor received it.
constexpr const char* TABLE_PATH_OWNERS[] = {"swift_type_table", "ts_type_table", "cpp_type_table",
                                             "objc_type_table", "objc_field_types"};

// The symbol-fact lists whose tuples begin with a node id.
constexpr const char* SYMBOL_FACT_OWNER_LISTS[] = {"calls", "members"};

// The lists whose source files are made relative to the root.
constexpr const char* SOURCE_FILE_LISTS[] = {"nodes", "edges", "hyperedges", "raw_calls"};
constexpr const char* SOURCE_FILE_FIELDS[] = {"source_file", "definition_file"};

// The most room an entry's text keeps for the next entry written by its thread.
constexpr std::size_t KEEP_ENTRY_TEXT = std::size_t{1} << 20;

struct CacheState {
  std::int64_t legacy_semantic_hits = 0;
  std::int64_t corrupt_cache_entries = 0;
  std::set<std::string> cleaned_ast_dirs;
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::string> prompt_fp_cache;
};

CacheState& cache_state() {
  static CacheState* s = new CacheState();
  return *s;
}

bool climbs(const std::string& rel) { return rel == ".." || support::starts_with(rel, "../"); }

// An absolute path with no empty, "." or ".." part and no trailing slash, as
// resolved paths are: one whose parts relative_path would keep as they stand.
bool plain_absolute(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  for (std::size_t at = 1; at < p.size();) {
    const std::size_t end = std::min(p.find('/', at), p.size());
    const std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// relative_path of a path to the root, without taking both apart when the path
// lies plainly inside the root: then it is the path's tail.
std::string relative_to_root(const std::string& path, const std::string& root) {
  if (path.size() > root.size() + 1 && path[root.size()] == '/' && path.compare(0, root.size(), root) == 0 &&
      plain_absolute(path))
    return path.substr(root.size() + 1);
  return support::relative_path(path, root);
}

std::string cache_base(const std::string& location) {
  const std::string& out = KELVORA_OUT();
  if (support::is_posix_absolute(out)) return out;
  return support::path_join(support::resolve_path(location), out);
}

// Made once: every lookup and save asks for it.
const std::string& current_ast_folder_name() {
  static const std::string* name =
      new std::string("v" + std::string(EXTRACTOR_VERSION) + "-s" + std::to_string(AST_CACHE_SCHEMA));
  return *name;
}

// Entries of other releases are never served; what cannot be removed now is tried again next process.
void sweep_ast_folder(const std::string& ast, const std::string& current) {
  std::error_code ec;
  if (!fs::is_directory(ast, ec)) return;
  std::vector<fs::path> folders, files;
  for (auto it = fs::directory_iterator(ast, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    const std::string name = it->path().filename().string();
    if (it->is_directory(e2)) {
      if (support::starts_with(name, "v") && name != current) folders.push_back(it->path());
    } else if (support::path_suffix(name) == ".json") {
      files.push_back(it->path());
    }
  }
  for (const auto& f : folders) fs::remove_all(f, ec);
  for (const auto& f : files) fs::remove(f, ec);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// With the room past the end that the fast JSON reader reads.
bool read_bytes(const std::string& path, support::FileBytes& out) {
  try {
    out = support::read_file_with_room(path, simdjson::SIMDJSON_PADDING);
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Absent, null, false, 0, "" and empty containers count as empty.
bool is_empty_value(const Json* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_array() || v->is_object()) return v->empty();
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0;
  return false;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member of an object by name; lengths are compared before bytes.
Json* field_of(Json& obj, std::string_view key) {
  auto& fields = obj.get_ref<Json::object_t&>();
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

template <class Fn>
void for_each_list_item(Json& record, const char* list, Fn&& fn) {
  Json* items = field_of(record, list);
  if (items == nullptr || !items->is_array()) return;
  for (auto& item : *items) {
    if (item.is_object()) fn(item);
  }
}

// Applies `rewrite_id` and `rewrite_path` to exactly the id- and path-valued
// fields; `may_change` passes over the values that neither would change.
template <class IdFn, class PathFn, class May>
void rewrite_fields(Json& record, IdFn&& rewrite_id, PathFn&& rewrite_path, May&& may_change) {
  if (!record.is_object()) return;
  auto apply = [&](const ListField& rule, Json& item) {
    Json* f = field_of(item, rule.field);
    if (f == nullptr) return;
    if (rule.kind == FieldKind::IdList) {
      if (!f->is_array()) return;
      for (auto& member_id : *f) {
        if (member_id.is_string() && may_change(member_id.get_ref<const std::string&>()))
          member_id = rewrite_id(member_id.get_ref<const std::string&>());
      }
      return;
    }
    if (!f->is_string() || !may_change(f->get_ref<const std::string&>())) return;
    std::string& text = f->get_ref<std::string&>();
    text = rule.kind == FieldKind::Id ? rewrite_id(text) : rewrite_path(text);
  };
  // The rules of one list stand together: each list is walked once. Each rule
  // reads and writes its own field only, so their order within an item is free.
  constexpr std::size_t RULES = std::size(LIST_FIELDS);
  for (std::size_t first = 0; first < RULES;) {
    std::size_t last = first + 1;
    while (last < RULES && std::string_view(LIST_FIELDS[last].list) == LIST_FIELDS[first].list) ++last;
    for_each_list_item(record, LIST_FIELDS[first].list, [&](Json& item) {
      for (std::size_t k = first; k < last; ++k) apply(LIST_FIELDS[k], item);
    });
    first = last;
  }
  for (const char* owner : TABLE_PATH_OWNERS) {
    auto t = record.find(owner);
    if (t == record.end() || !t->is_object()) continue;
    auto p = t->find("path");
    if (p != t->end() && p->is_string() && may_change(p->get_ref<const std::string&>()))
      *p = rewrite_path(p->get_ref<const std::string&>());
  }
  // Symbol facts: a call or class member is a tuple whose first item is its owner's id.
  auto facts = record.find("symbol_facts");
  if (facts != record.end() && facts->is_object()) {
    for (const char* list : SYMBOL_FACT_OWNER_LISTS) {
      auto items = facts->find(list);
      if (items == facts->end() || !items->is_array()) continue;
      for (auto& tuple : *items) {
        if (!tuple.is_array() || tuple.empty() || !tuple[0].is_string()) continue;
        if (may_change(tuple[0].get_ref<const std::string&>())) tuple[0] = rewrite_id(tuple[0].get_ref<const std::string&>());
      }
    }
  }
  // The one table whose member names are node ids.
  auto objc = record.find("objc_field_types");
  if (objc != record.end() && objc->is_object()) {
    auto tables = objc->find("tables");
    if (tables != objc->end() && tables->is_object()) {
      Json rekeyed = Json::object();
      for (auto& [key, value] : tables->items()) rekeyed[rewrite_id(key)] = std::move(value);
      *tables = std::move(rekeyed);
    }
  }
}

std::string normalize_prompt(std::string_view raw) {
  std::string text = support::utf8_sanitize(raw);
  text = support::replace_all(text, "\r\n", "\n");
  text = support::replace_all(text, "\r", "\n");
  std::vector<std::string> lines = support::split(text, "\n");
  for (auto& line : lines) line = support::rstrip(line);
  return support::strip(support::join(lines, "\n"));
}

std::string fingerprint_of(std::string_view raw) {
  return support::sha256_hex(normalize_prompt(raw)).substr(0, PROMPT_FP_LEN);
}

std::vector<fs::path> cache_entry_files(const std::string& root) {
  const fs::path cache = fs::path(cache_base(root)) / "cache";
  std::vector<fs::path> out;
  std::error_code ec;
  std::vector<fs::path> direct;
  for (auto it = fs::directory_iterator(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && it->path().extension() == ".json") direct.push_back(it->path());
  }
  std::sort(direct.begin(), direct.end());
  out.insert(out.end(), direct.begin(), direct.end());
  for (const char* sub : {"ast", "semantic", "semantic-deep"}) {
    std::vector<fs::path> found;
    std::error_code e3;
    for (auto it = fs::recursive_directory_iterator(cache / sub, e3);
         !e3 && it != fs::recursive_directory_iterator(); it.increment(e3)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && it->path().extension() == ".json") found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// The rules of the lists a per-file record holds as records, for one list. Every
// text field of every listed record asks for its rule: a field of a common name
// finds it in one step.
struct RecordListRules {
  const char* list;
  std::array<const ListField*, record_keys::COUNT> common{};
  std::vector<std::pair<RecordKeyId, const ListField*>> others;
};

const std::vector<RecordListRules>& record_list_rules() {
  static const std::vector<RecordListRules>* rules = [] {
    auto* out = new std::vector<RecordListRules>();
    for (const char* list : {"nodes", "edges", "raw_calls"}) {
      RecordListRules r{list, {}, {}};
      for (const ListField& rule : LIST_FIELDS) {
        if (std::string_view(rule.list) != list) continue;
        const RecordKeyId id = intern_record_key(rule.field);
        if (id < record_keys::COUNT)
          r.common[id] = &rule;
        else
          r.others.emplace_back(id, &rule);
      }
      out->push_back(std::move(r));
    }
    return out;
  }();
  return *rules;
}

// The rule of a field of a record in the list, if any.
const ListField* rule_of(const RecordListRules& rules, RecordKeyId id) {
  if (id < record_keys::COUNT) return rules.common[id];
  for (const auto& [key, rule] : rules.others)
    if (key == id) return rule;
  return nullptr;
}

const ListField* rule_of(const RecordListRules& rules, const RecordField& f) { return rule_of(rules, f.key_id()); }

// `fn(rule, field)` for every field of a listed record that a rule names.
template <class Fn>
void for_each_record_list(support::RecordLists& record, Fn&& fn) {
  const auto& rules = record_list_rules();
  support::RecordPtrs* lists[] = {&record.nodes, &record.edges, record.raw_calls ? &*record.raw_calls : nullptr};
  for (std::size_t l = 0; l < 3; ++l) {
    if (lists[l] == nullptr) continue;
    for (const auto& item : *lists[l]) {
      if (!item) continue;
      for (RecordField& f : *item)
        if (const ListField* rule = rule_of(rules[l], f)) fn(*rule, f);
    }
  }
}

// A member of a stored record that some rule rewrites when it is made portable.
bool rewritten_member(std::string_view key) {
  for (const ListField& rule : LIST_FIELDS)
    if (key == rule.list) return true;
  for (const char* list : SOURCE_FILE_LISTS)
    if (key == list) return true;
  for (const char* owner : TABLE_PATH_OWNERS)
    if (key == owner) return true;
  return key == "symbol_facts" || key == "objc_field_types";
}

}  // namespace

namespace detail {

std::int64_t legacy_semantic_hits() { return cache_state().legacy_semantic_hits; }
std::int64_t corrupt_cache_entries() { return cache_state().corrupt_cache_entries; }

void reset_cache_memories_for_tests() {
  cache_state().cleaned_ast_dirs.clear();
  cache_state().prompt_fp_cache.clear();
}

bool is_semantic_kind(const std::string& kind) {
  return kind == "semantic" || support::starts_with(kind, "semantic-");
}

std::optional<std::string> resolve_prompt_fp(const std::optional<std::string>& prompt,
                                             const std::optional<std::string>& prompt_file) {
  if (prompt_file) {
    StatSig sig;
    const bool have = read_stat_sig(*prompt_file, sig);
    const auto key = std::make_tuple(*prompt_file, sig.size, sig.mtime_ns);
    auto& memo = cache_state().prompt_fp_cache;
    if (have) {
      auto it = memo.find(key);
      if (it != memo.end()) return it->second;
    }
    std::string fp;
    try {
      fp = prompt_fingerprint(fs::path(*prompt_file));
    } catch (const Error& e) {
      support::warn("could not read extraction prompt " + support::quoted(*prompt_file) + " (" + e.what() +
                    "); semantic cache entries cannot be attributed to a prompt version and fall back to the "
                    "unversioned layout, so this run may replay entries from an older extraction prompt "
                    "(#1939).");
      return std::nullopt;
    }
    if (have) memo[key] = fp;
    return fp;
  }
  if (!prompt) return std::nullopt;
  return prompt_fingerprint(*prompt);
}

std::string normalize_source_file_value(const std::string& value, const std::string& resolved_root) {
  std::string v = support::to_slashes(value);
  if (support::is_posix_absolute(v)) {
    std::string rel = relative_to_root(v, resolved_root);
    if (!climbs(rel)) return rel;
  }
  return v;
}

std::string id_anchor(const std::string& form, const std::string& relative) {
  const std::string full = normalize_id(form);
  const std::string tail = normalize_id(relative);
  if (tail.empty() || full == tail) return {};
  const std::string suffix = "_" + tail;
  if (!support::ends_with(full, suffix)) return {};
  return full.substr(0, full.size() - suffix.size());
}

PortabilityAnchors portability_anchors(const std::string& path, const std::string& root) {
  PortabilityAnchors a;
  const std::string resolved_root = support::resolve_path(root);
  if (resolved_root.empty()) return a;
  const std::string resolved_file = support::resolve_path(path);
  const std::string rel = relative_to_root(resolved_file, resolved_root);

  // A path or root given resolved already has the anchor of its resolved form.
  const std::string of_path = id_anchor(path, rel);
  const std::string of_resolved = resolved_file == path ? of_path : id_anchor(resolved_file, rel);
  const std::string of_root = normalize_id(resolved_root);
  const std::string of_given_root = !support::is_posix_absolute(root) ? std::string()
                                    : root == resolved_root          ? of_root
                                                                     : normalize_id(root);

  auto add_unique = [](std::vector<std::string>& list, const std::string& value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  };
  auto longest_first = [](std::vector<std::string>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  };
  for (const auto* v : {&of_path, &of_resolved, &of_root, &of_given_root}) add_unique(a.id_anchors, *v);
  longest_first(a.id_anchors);
  add_unique(a.path_anchors, resolved_root);
  if (support::is_posix_absolute(root)) add_unique(a.path_anchors, root);
  longest_first(a.path_anchors);

  a.id_restore = !of_path.empty() ? of_path : !of_resolved.empty() ? of_resolved : of_root;
  a.path_restore = resolved_root;
  a.valid = true;
  return a;
}

namespace {

// The resolved root the anchors were made from, as resolve_path gave it (empty
// when it could not be resolved): no second resolving of the root.
const std::string& resolved_root_of(const PortabilityAnchors& anchors) { return anchors.path_restore; }

}  // namespace

}  // namespace detail

namespace {

// The portable form of a path into `out`; false when no anchor begins it (the
// text stays as it is). No allocation once `out` has room.
bool mark_path_into(std::string_view text, const detail::PortabilityAnchors& anchors, std::string& out) {
  for (const auto& anchor : anchors.path_anchors) {
    if (text == anchor) {
      out.assign(ROOT_MARKER);
      return true;
    }
    if (text.size() > anchor.size() && support::starts_with(text, anchor) &&
        (text[anchor.size()] == '/' || text[anchor.size()] == '\\')) {
      out.assign(ROOT_MARKER);
      out.push_back('/');
      const std::size_t from = out.size();
      out.append(text.substr(anchor.size() + 1));
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\\', '/');
      return true;
    }
  }
  return false;
}

// The same for an id.
bool mark_id_into(std::string_view text, const detail::PortabilityAnchors& anchors, std::string& out) {
  for (const auto& anchor : anchors.id_anchors) {
    if (text.size() > anchor.size() && text[anchor.size()] == '_' && text.substr(0, anchor.size()) == anchor) {
      out.assign(ROOT_MARKER);
      out.append(text.substr(anchor.size()));
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

std::string mark_path(const std::string& text, const PortabilityAnchors& anchors) {
  std::string out;
  return mark_path_into(text, anchors, out) ? out : text;
}

std::string mark_id(const std::string& text, const PortabilityAnchors& anchors) {
  std::string out;
  return mark_id_into(text, anchors, out) ? out : text;
}

std::string restore_marker(std::string_view text, const PortabilityAnchors& anchors) {
  std::string out;
  restore_marker_into(text, anchors, out);
  return out;
}

void restore_marker_into(std::string_view text, const PortabilityAnchors& anchors, std::string& out) {
  if (!support::starts_with(text, ROOT_MARKER)) {
    out.assign(text);
    return;
  }
  const std::string_view rest = text.substr(ROOT_MARKER.size());
  if (rest.empty()) {
    out.assign(anchors.path_restore);
  } else if (rest.front() == '/') {
    const std::string_view tail = rest.substr(1);
    if (tail.empty())
      out.assign(anchors.path_restore);
    else
      out = support::path_join(anchors.path_restore, tail);
  } else if (rest.front() == '_') {
    // Ids are the most restored texts: made in the buffer's own room.
    if (anchors.id_restore.empty())
      out.assign(rest.substr(1));
    else
      out.assign(anchors.id_restore).append(rest);
  } else {
    out.assign(text);
  }
}

std::string relative_source_file(const std::string& value, const std::string& resolved_root) {
  std::string absolute;
  if (support::is_posix_absolute(value)) {
    absolute = value;
  } else {
    // Extractors stamp the path they were handed, which may be relative to
    // the working directory rather than to the root.
    const std::string cwd_reading = support::absolute_path(value);
    const std::string root_reading = support::normalize_path(support::path_join(resolved_root, value));
    std::error_code ec;
    absolute = (cwd_reading == root_reading || !fs::exists(cwd_reading, ec)) ? root_reading : cwd_reading;
  }
  std::string rel = relative_to_root(absolute, resolved_root);
  return climbs(rel) ? value : rel;
}

std::string absolute_source_file(const std::string& value, const std::string& resolved_root) {
  if (value.empty() || support::is_posix_absolute(value)) return value;
  return support::path_join(resolved_root, value);
}

void relativize_source_files_in(Json& record, const std::string& resolved_root) {
  if (!record.is_object()) return;
  // The items of a record name the same few files: the last answer serves again.
  std::string last_in, last_out;
  for (const char* list : SOURCE_FILE_LISTS) {
    for_each_list_item(record, list, [&](Json& item) {
      for (const char* field : SOURCE_FILE_FIELDS) {
        Json* f = field_of(item, field);
        if (f == nullptr || !f->is_string() || f->get_ref<const std::string&>().empty()) continue;
        std::string& value = f->get_ref<std::string&>();
        if (value != last_in || last_out.empty()) {
          last_in = value;
          last_out = relative_source_file(value, resolved_root);
        }
        value = last_out;
      }
    });
  }
}

void relativize_ids_in(Json& record, const PortabilityAnchors& anchors) {
  if (!anchors.valid) return;
  rewrite_fields(
      record, [&](const std::string& t) { return mark_id(t, anchors); },
      [&](const std::string& t) { return mark_path(t, anchors); }, [](const std::string&) { return true; });
}

void absolutize_ids_in(Json& record, const PortabilityAnchors& anchors) {
  if (!anchors.valid) return;
  auto restore = [&](const std::string& t) { return restore_marker(t, anchors); };
  rewrite_fields(record, restore, restore, [](const std::string& t) { return support::starts_with(t, ROOT_MARKER); });
}

void absolutize_source_files_in(Json& record, const std::string& resolved_root) {
  if (!record.is_object()) return;
  // The items of a record name the same few files: the last answer serves again.
  std::string last_in, last_out;
  for (const char* list : SOURCE_FILE_LISTS) {
    for_each_list_item(record, list, [&](Json& item) {
      for (const char* field : SOURCE_FILE_FIELDS) {
        Json* f = field_of(item, field);
        if (f == nullptr || !f->is_string()) continue;
        std::string& value = f->get_ref<std::string&>();
        if (value.empty() || support::is_posix_absolute(value)) continue;
        if (value != last_in || last_out.empty()) {
          last_in = value;
          last_out = absolute_source_file(value, resolved_root);
        }
        value = std::string(last_out);  // a buffer of its own size: the record lives long
      }
    });
  }
}

void make_portable(Json& record, const std::string& path, const std::string& root) {
  const PortabilityAnchors anchors = portability_anchors(path, root);
  relativize_source_files_in(record, resolved_root_of(anchors));
  relativize_ids_in(record, anchors);
}

void restore_portable(Json& record, const std::string& path, const std::string& root) {
  const PortabilityAnchors anchors = portability_anchors(path, root);
  absolutize_ids_in(record, anchors);
  absolutize_source_files_in(record, resolved_root_of(anchors));
}

namespace {

// The rules of the listed records taken one text at a time: the marker first,
// then a source file still relative joined onto the root. As a reader's
// rewrite it gives each field its final text as the field is read.
class PortableRestore final : public support::ListTextRewrite {
 public:
  PortableRestore(const std::string& path, const std::string& root)
      : anchors_(portability_anchors(path, root)), resolved_root_(resolved_root_of(anchors_)), rules_(record_list_rules()) {}

  bool rewrite(std::size_t list, RecordKeyId key, std::string_view text, std::string& out) override {
    const ListField* rule = rule_of(rules_[list], key);
    return rule != nullptr && apply(*rule, text, out);
  }

  bool rewrites(std::size_t list, RecordKeyId key) const override { return rule_of(rules_[list], key) != nullptr; }

  // A text is rewritten by its field's kind alone.
  std::size_t rewrite_kind(std::size_t list, RecordKeyId key) const override {
    const ListField* rule = rule_of(rules_[list], key);
    return rule == nullptr ? NO_KIND : static_cast<std::size_t>(rule->kind);
  }

  bool apply(const ListField& rule, std::string_view text, std::string& out) {
    bool changed = false;
    if (anchors_.valid && !text.empty() && text.front() == ROOT_MARKER.front() && support::starts_with(text, ROOT_MARKER)) {
      restore_marker_into(text, anchors_, marked_);
      text = marked_;
      changed = true;
    }
    if (rule.kind != FieldKind::SourceFile || text.empty() || support::is_posix_absolute(text)) {
      if (changed) out.swap(marked_);  // both keep their room for the next text
      return changed;
    }
    if (text != last_in_ || last_out_.empty()) {
      last_in_ = text;
      last_out_ = absolute_source_file(last_in_, resolved_root_);
    }
    out.assign(last_out_);
    return true;
  }

  // Every other member is Json, as a whole stored record is.
  void restore_extra(Json& extra) const {
    absolutize_ids_in(extra, anchors_);
    absolutize_source_files_in(extra, resolved_root_);
  }

 private:
  const PortabilityAnchors anchors_;
  const std::string resolved_root_;
  const std::vector<RecordListRules>& rules_;
  std::string last_in_, last_out_, marked_;
};

}  // namespace

void restore_portable(support::RecordLists& record, const std::string& path, const std::string& root) {
  PortableRestore restore(path, root);
  for_each_record_list(record, [&](const ListField& rule, RecordField& f) {
    if (!f.is_string()) return;
    std::string text;
    if (restore.apply(rule, f.text(), text)) f = std::move(text);
  });
  restore.restore_extra(record.extra);
}

}  // namespace detail

std::string prompt_fingerprint(std::string_view prompt_text) { return fingerprint_of(prompt_text); }
std::string prompt_fingerprint(const std::string& prompt_text) { return fingerprint_of(prompt_text); }
std::string prompt_fingerprint(const char* prompt_text) { return fingerprint_of(prompt_text); }

std::string prompt_fingerprint(const fs::path& prompt_file) {
  return fingerprint_of(support::read_file_bytes(prompt_file.string()));
}

namespace {

// The folder of a kind's entries, swept on its first use; not made here.
std::string entry_folder(const std::optional<std::string>& root, const std::string& kind,
                         const std::optional<std::string>& prompt_fp) {
  const std::string cache = support::path_join(cache_base(root ? *root : support::current_dir()), "cache");
  std::string folder;
  if (kind == "ast") {
    const std::string ast = support::path_join(cache, "ast");
    const std::string& current = current_ast_folder_name();
    folder = support::path_join(ast, current);
    if (cache_state().cleaned_ast_dirs.insert(folder).second) sweep_ast_folder(ast, current);
  } else {
    folder = support::path_join(cache, kind);
    if (prompt_fp) folder = support::path_join(folder, "p" + *prompt_fp);
  }
  return folder;
}

void make_cache_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_os_error(ec.value(), folder);
}

}  // namespace

std::string cache_dir(const std::optional<std::string>& root, const std::string& kind,
                      const std::optional<std::string>& prompt_fp) {
  std::string folder = entry_folder(root, kind, prompt_fp);
  make_cache_folder(folder);
  return folder;
}

namespace {

// Whether this thread's last plain lookup found no entry. It only picks how the
// next one looks, never what it finds.
thread_local bool last_lookup_missed = false;

// The text of the entry stored for `path`; none on a miss (nothing stored, or
// the file or its folder cannot be read). `legacy`: served from the flat layout.
std::optional<support::FileBytes> read_entry(const std::string& path, const CacheOptions& options, const std::string& root,
                                      bool& legacy) {
  const std::string location = options.cache_root ? *options.cache_root : root;
  std::string hash;
  try {
    hash = file_hash(path, root, options.cache_root);
  } catch (const Error& e) {
    if (e.is_os()) return std::nullopt;
    throw;
  }
  std::optional<std::string> fp;
  if (options.kind != "ast") fp = detail::resolve_prompt_fp(options.prompt, options.prompt_file);

  std::string entry;
  legacy = false;
  try {
    if (!fp || !options.allow_legacy) {
      // An entry that reads is there, and so is its folder: only a miss makes the
      // folder, as a lookup always has. After a miss the next entry is looked for
      // first: a read that fails costs an exception, a run of misses one each.
      const std::string folder = entry_folder(location, options.kind, fp);
      const std::string found = support::path_join(folder, hash + ".json");
      support::FileBytes text;
      std::error_code ec;
      if ((!last_lookup_missed || fs::exists(found, ec)) && read_bytes(found, text)) {
        last_lookup_missed = false;
        return text;
      }
      last_lookup_missed = true;
      make_cache_folder(folder);
      return std::nullopt;
    }
    entry = support::path_join(cache_dir(location, options.kind, fp), hash + ".json");
    std::error_code ec;
    if (!fs::exists(entry, ec)) {
      const std::string flat = support::path_join(cache_dir(location, options.kind, std::nullopt), hash + ".json");
      if (fs::exists(flat, ec)) {
        entry = flat;
        legacy = true;
      }
    }
  } catch (const Error& e) {
    // A cache folder that cannot be created holds no entry.
    if (e.is_os()) return std::nullopt;
    throw;
  }
  std::error_code ec;
  if (!fs::exists(entry, ec)) return std::nullopt;

  support::FileBytes text;
  if (!read_bytes(entry, text)) return std::nullopt;
  return text;
}

// Runs `parse` on an entry's text; a text that is not UTF-8 JSON is a corrupt
// entry, counted: false then.
template <class Parse>
bool parsed_entry(std::string_view text, Parse&& parse, bool parse_checks_utf8 = false) {
  bool parsed = parse_checks_utf8 || support::is_valid_utf8(text);
  if (parsed) {
    try {
      parse(text);
    } catch (const ValueError&) {
      parsed = false;
    } catch (const nlohmann::json::exception&) {
      parsed = false;
    }
  }
  if (!parsed) ++cache_state().corrupt_cache_entries;
  return parsed;
}

// A partial entry is served only when asked for.
bool refused_as_partial(const Json* partial, const CacheOptions& options) {
  return !options.allow_partial && partial != nullptr && partial->is_boolean() && partial->get<bool>();
}

}  // namespace

std::optional<Json> load_cached(const std::string& path, const CacheOptions& options) {
  const std::string root = options.root ? *options.root : support::current_dir();
  const bool semantic = detail::is_semantic_kind(options.kind);
  bool legacy = false;
  std::optional<support::FileBytes> text = read_entry(path, options, root, legacy);
  if (!text) return std::nullopt;
  Json obj;
  if (!parsed_entry(text->view(), [&](std::string_view t) { obj = support::parse_json_fast(t); })) return std::nullopt;
  // Records are objects; anything else cannot be served.
  if (!obj.is_object()) return std::nullopt;

  if (refused_as_partial(member(obj, "partial"), options)) return std::nullopt;
  if (!options.allow_partial && semantic && is_empty_value(member(obj, "nodes")) &&
      is_empty_value(member(obj, "hyperedges"))) {
    return std::nullopt;
  }
  if (semantic) {
    // An entry written through a link for its target's content speaks for another path.
    const std::string wanted = detail::normalize_path(support::absolute_path(path));
    for (const char* list : {"nodes", "edges", "hyperedges"}) {
      const Json* items = member(obj, list);
      if (items == nullptr || !items->is_array()) continue;
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const Json* sf = member(item, "source_file");
        if (sf == nullptr || !sf->is_string() || sf->get_ref<const std::string&>().empty()) continue;
        const std::string& value = sf->get_ref<const std::string&>();
        const std::string joined = support::is_posix_absolute(value) ? value : support::path_join(root, value);
        if (detail::normalize_path(support::absolute_path(joined)) != wanted) return std::nullopt;
      }
    }
  }
  if (legacy) ++cache_state().legacy_semantic_hits;

  detail::restore_portable(obj, path, root);
  return obj;
}

std::optional<support::RecordLists> load_cached_records(const std::string& path, const CacheOptions& options,
                                                        support::MemberRead* members) {
  if (detail::is_semantic_kind(options.kind)) {
    std::optional<Json> hit = load_cached(path, options);
    if (!hit) return std::nullopt;
    return support::record_lists_from(std::move(*hit));
  }
  const std::string root = options.root ? *options.root : support::current_dir();
  bool legacy = false;
  std::optional<support::FileBytes> text = read_entry(path, options, root, legacy);
  if (!text) return std::nullopt;
  {
    // Read straight from the text as its writer lays it out; any other text
    // is read through a document below.
    detail::PortableRestore restore(path, root);
    support::RecordLists lists;
    if (support::record_lists_from_text(text->view(), lists, &restore, members)) {
      text.reset();
      if (refused_as_partial(member(lists.extra, "partial"), options)) return std::nullopt;
      if (legacy) ++cache_state().legacy_semantic_hits;
      restore.restore_extra(lists.extra);
      return lists;
    }
  }
  std::optional<support::JsonDom> dom;
  if (!parsed_entry(text->view(), [&](std::string_view t) { dom.emplace(t, support::JsonDom::Padded{}, true); }, true))
    return std::nullopt;
  text.reset();
  support::RecordLists lists;
  if (!dom->fast()) {
    // A text the fast reader leaves to parse_json: read as load_cached reads it.
    Json& obj = dom->json();
    if (!obj.is_object() || refused_as_partial(member(obj, "partial"), options)) return std::nullopt;
    detail::restore_portable(obj, path, root);
    return support::record_lists_from(std::move(obj));
  }
  if (dom->root().type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  // The listed records are restored as they are read.
  detail::PortableRestore restore(path, root);
  lists = support::record_lists_from(dom->root(), &restore, members);
  dom.reset();
  if (refused_as_partial(member(lists.extra, "partial"), options)) return std::nullopt;
  if (legacy) ++cache_state().legacy_semantic_hits;
  restore.restore_extra(lists.extra);
  return lists;
}

namespace {

// The content hash of a regular file, read through the status file_hash takes
// anyway; false for anything else (a path that names no regular file).
bool regular_file_hash(const std::string& path, const std::string& root, const CacheOptions& options,
                       std::string& hash) {
  try {
    hash = file_hash(path, root, options.cache_root);
    return true;
  } catch (const OSError& e) {
    // Its refusal of a path that is no regular file carries no errno; a read error does.
    if (e.kind() == ErrorKind::IsADirectory && e.err_no == 0) return false;
    throw;
  }
}

// The entry's folder is made only when the entry cannot be written without it:
// one that stands costs no status read per entry. A write that fails in a
// folder that stands fails again, as it would have.
void write_entry(const std::string& location, const CacheOptions& options, const std::string& hash,
                 std::string_view text) {
  std::optional<std::string> fp;
  if (options.kind != "ast") fp = detail::resolve_prompt_fp(options.prompt, options.prompt_file);
  const std::string folder = entry_folder(location, options.kind, fp);
  const std::string name = hash + ".json";
  try {
    detail::write_private_atomic(folder, hash, name, text, true);
    return;
  } catch (const Error& e) {
    if (!e.is_os()) throw;
  }
  make_cache_folder(folder);
  detail::write_private_atomic(folder, hash, name, text, true);
}

}  // namespace

void save_cached(const std::string& path, const Json& record, const CacheOptions& options) {
  // Semantic results sometimes name a folder as their source.
  if (!is_regular_file(path)) return;
  save_cached(path, Json(record), options);
}

void save_cached(const std::string& path, Json&& record, const CacheOptions& options) {
  const std::string root = options.root ? *options.root : support::current_dir();
  const std::string location = options.cache_root ? *options.cache_root : root;
  std::string hash;
  if (!regular_file_hash(path, root, options, hash)) return;

  Json portable = std::move(record);
  detail::make_portable(portable, path, root);
  write_entry(location, options, hash, support::dump_json(portable));
}

void save_cached_records(const std::string& path, const support::RecordPtrs& nodes, const support::RecordPtrs& edges,
                         const support::RecordPtrs* raw_calls, const Json& extra, const CacheOptions& options) {
  const std::string root = options.root ? *options.root : support::current_dir();
  const std::string location = options.cache_root ? *options.cache_root : root;
  std::string hash;
  if (!regular_file_hash(path, root, options, hash)) return;

  const detail::PortabilityAnchors anchors = detail::portability_anchors(path, root);
  const std::string& resolved_root = detail::resolved_root_of(anchors);
  // Only the members a rule rewrites are copied to be made portable; the others
  // (the largest among them, the use facts) are written as they are.
  Json portable_extra = Json::object();
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (rewritten_member(it.key())) portable_extra[it.key()] = it.value();
  detail::relativize_source_files_in(portable_extra, resolved_root);
  detail::relativize_ids_in(portable_extra, anchors);

  // The text dump_json gives the whole stored record, written from the records
  // as they are: each rewritten field's portable text stands in for its value.
  // A file's items name the same one or two source files, so the last one's
  // portable text serves again; every other text is made in one buffer.
  const auto& rules = record_list_rules();
  std::string last_in, last_out, marked;
  bool have_last = false;
  auto portable_text = [&](const ListField& rule, const std::string& value) -> const std::string* {
    if (rule.kind == FieldKind::SourceFile && !value.empty()) {
      if (!have_last || value != last_in) {
        last_in = value;
        last_out = detail::relative_source_file(value, resolved_root);
        if (anchors.valid && mark_path_into(last_out, anchors, marked)) last_out.swap(marked);
        have_last = true;
      }
      return &last_out;
    }
    if (!anchors.valid) return nullptr;
    const bool changed =
        rule.kind == FieldKind::Id ? mark_id_into(value, anchors, marked) : mark_path_into(value, anchors, marked);
    return changed ? &marked : nullptr;
  };
  // Written into this thread's text of the last entry, whose room serves again:
  // a fresh block per entry costs more to touch than to write. Room for a
  // record's usual text up front: fewer copies as the text grows.
  thread_local std::string text;
  // A large text is not kept for the next entry: each runner thread keeps its own.
  struct Trim {
    ~Trim() {
      if (text.capacity() > KEEP_ENTRY_TEXT) std::string().swap(text);
    }
  } trim;
  text.assign("{");
  text.reserve((nodes.size() + edges.size() + (raw_calls ? raw_calls->size() : 0)) * 256);
  const support::RecordPtrs* lists[] = {&nodes, &edges, raw_calls};
  for (std::size_t l = 0; l < 3; ++l) {
    if (lists[l] == nullptr) continue;
    if (l > 0) text.append(", ");
    support::append_json_text(text, rules[l].list);
    text.append(": [");
    bool first = true;
    // A list's rules are its own: so is what its writer remembers.
    support::RecordJsonWriter writer(text);
    for (const auto& item : *lists[l]) {
      if (!first) text.append(", ", 2);
      first = false;
      if (!item) {
        text.append("{}");
        continue;
      }
      writer.write(*item, [&](const RecordField& f, std::string&) -> const std::string* {
        const ListField* rule = rule_of(rules[l], f);
        return rule == nullptr || !f.is_string() ? nullptr : portable_text(*rule, f.text());
      });
    }
    text.push_back(']');
  }
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    text.append(", ");
    support::append_json_text(text, it.key());
    text.append(": ");
    auto portable = rewritten_member(it.key()) ? portable_extra.find(it.key()) : portable_extra.end();
    support::append_json_value(text, portable != portable_extra.end() ? *portable : it.value());
  }
  text.push_back('}');
  write_entry(location, options, hash, text);
}

std::vector<std::string> cached_files(const std::optional<std::string>& root) {
  std::vector<std::string> names;
  for (const auto& f : cache_entry_files(root ? *root : support::current_dir())) {
    names.push_back(f.stem().string());
  }
  return names;
}

void clear_cache(const std::optional<std::string>& root) {
  for (const auto& f : cache_entry_files(root ? *root : support::current_dir())) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) throw_os_error(ec.value(), f.string());
  }
}

}  // namespace kelvora::foundation
