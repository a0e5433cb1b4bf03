#include "kelvora/resolution/id_collisions.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/canonical.hpp"
#include "kelvora/resolution/position_set.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

bool lower_suffix_in(const std::string& path, std::initializer_list<std::string_view> set) {
  const std::string suffix = support::ascii_lower(support::path_suffix(path));
  for (std::string_view s : set)
    if (s == suffix) return true;
  return false;
}

bool is_header(const std::string& path) { return lower_suffix_in(path, {".h", ".hh", ".hpp", ".hxx"}); }
bool is_implementation(const std::string& path) {
  return lower_suffix_in(path, {".c", ".m", ".cc", ".mm", ".cpp", ".cxx"});
}

// (source, target, relation, context); a missing context is not the empty one.
std::string four_value_key(const Record& edge) {
  std::string key = str_field(edge, "source");
  key += '\x1f';
  key += str_field(edge, "target");
  key += '\x1f';
  key += str_field(edge, "relation");
  key += '\x1f';
  auto c = edge.find("context");
  if (c == edge.end() || c->is_null())
    key += '\x1e';
  else if (c->is_string())
    key += c->get_ref<const std::string&>();
  else
    key += c->dump();
  return key;
}

// Node positions by id, in list order, chained through the positions. Keyed by
// the records' pooled ids (one text per distinct id, never freed), so a group
// is found by address, and still by its old id once its nodes take new ones.
class IdGroups {
 public:
  explicit IdGroups(size_t nodes) : next_(nodes, NONE) { heads_.reserve(nodes); }
  // The id's number of nodes, this one included.
  std::uint32_t add(const std::string& id, std::uint32_t position) {
    auto [chain, fresh] = heads_.try_emplace(&id, Chain{position, position, 0});
    if (!fresh) {
      next_[chain->last] = position;
      chain->last = position;
    }
    return ++chain->count;
  }
  // The positions of the id's nodes, in list order; none for an unknown id.
  void members(const std::string& id, std::vector<size_t>& out) const {
    out.clear();
    const Chain* chain = heads_.find(&id);
    if (chain == nullptr) return;
    for (std::uint32_t i = chain->first; i != NONE; i = next_[i]) out.push_back(i);
  }

 private:
  static constexpr std::uint32_t NONE = ~std::uint32_t{0};
  struct Chain {
    std::uint32_t first, last, count;
  };
  PooledMap<Chain> heads_;
  std::vector<std::uint32_t> next_;
};

void drop_self_loops_and_duplicates(RecordList& edges) {
  std::unordered_set<std::string> seen;
  std::vector<bool> drop(edges.size(), false);
  for (size_t i = 0; i < edges.size(); ++i) {
    const Record& e = *edges[i];
    if (str_field(e, "source") == str_field(e, "target")) {
      drop[i] = true;
      continue;
    }
    if (!seen.insert(four_value_key(e)).second) drop[i] = true;
  }
  erase_marked(edges, drop);
}

}  // namespace

namespace detail {

std::optional<std::pair<std::string, std::string>> decldef_class_stem(const std::string& source_file) {
  if (source_file.empty() || !(is_header(source_file) || is_implementation(source_file))) return std::nullopt;
  std::string stem = support::path_stem(source_file);
  if (auto plus = stem.find('+'); plus != std::string::npos) stem.resize(plus);
  if (stem.empty()) return std::nullopt;
  return std::make_pair(support::path_parent(source_file), stem);
}

std::string source_stem(const Record& node) {
  const std::string& file = str_field(node, "source_file");
  return file.empty() ? std::string() : support::path_stem(file);
}

std::string source_key(const std::string& source_file, const std::string& root) {
  if (source_file.empty()) return "";
  const std::string resolved = support::resolve_path(source_file);
  std::string rel;
  if (support::relative_to(resolved, root, rel)) return rel;
  return source_file;
}

std::string node_disambiguation_source_key(const Record& node, const std::string& root) {
  const std::string& file = str_field(node, "source_file");
  return source_key(file.empty() ? str_field(node, "origin_file") : file, root);
}

}  // namespace detail

void merge_decl_def_classes_impl(RecordList& nodes, RecordList& edges) {
  // Only a group of header and implementation nodes can merge, and one node of
  // any other file keeps its whole group apart: most runs hold no such group.
  // Views into the ids: no record changes until every merge is decided.
  std::unordered_map<std::string_view, std::vector<size_t>> groups;
  std::vector<std::string_view> order;
  // A file's nodes come together: its suffix is looked at once for them.
  std::string last_file;
  bool last_paired = false;
  auto paired_file = [&](const std::string& file) {
    if (file != last_file) {
      last_file = file;
      last_paired = detail::decldef_class_stem(file).has_value();
    }
    return last_paired;
  };
  bool any_pair = false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Record& n = *nodes[i];
    const std::string& id = str_field(n, "id");
    const std::string& file = str_field(n, "source_file");
    if (id.empty() || file.empty() || !paired_file(file) || str_field(n, "file_type") != "code") continue;
    auto& g = groups[id];
    if (g.empty()) order.push_back(id);
    g.push_back(i);
    any_pair = any_pair || g.size() == 2;
  }
  if (!any_pair) return;
  std::unordered_set<std::string_view> apart;
  for (const auto& p : nodes) {
    const Record& n = *p;
    const std::string& file = str_field(n, "source_file");
    if (file.empty() || str_field(n, "file_type") != "code" || paired_file(file)) continue;
    const std::string& id = str_field(n, "id");
    if (!id.empty() && groups.count(id)) apart.insert(id);
  }

  struct Merge {
    size_t keeper;
    std::optional<size_t> definition;
  };
  std::vector<Merge> merges;
  std::vector<bool> drop(nodes.size(), false);
  bool removed = false;
  for (std::string_view id : order) {
    const std::vector<size_t>& g = groups[id];
    if (g.size() < 2 || apart.count(id)) continue;
    std::optional<std::pair<std::string, std::string>> shared;
    bool same = true;
    std::vector<size_t> headers;
    for (size_t i : g) {
      const std::string& file = str_field(*nodes[i], "source_file");
      auto key = detail::decldef_class_stem(file);
      if (!key || (shared && *shared != *key)) {
        same = false;
        break;
      }
      shared = key;
      if (is_header(file)) headers.push_back(i);
    }
    if (!same || headers.empty()) continue;

    std::optional<size_t> keeper;
    if (headers.size() == 1) {
      keeper = headers[0];
    } else {
      std::vector<size_t> plain;
      for (size_t i : headers)
        if (detail::source_stem(*nodes[i]).find('+') == std::string::npos) plain.push_back(i);
      if (plain.size() == 1) {
        keeper = plain[0];
      } else if (plain.empty()) {
        for (size_t i : headers)
          if (!keeper || detail::source_stem(*nodes[i]) < detail::source_stem(*nodes[*keeper])) keeper = i;
      }
    }
    if (!keeper) continue;

    std::optional<size_t> definition;
    for (size_t i : g) {
      if (i == *keeper || !is_implementation(str_field(*nodes[i], "source_file"))) continue;
      if (!definition) {
        definition = i;
        continue;
      }
      const Record& a = *nodes[i];
      const Record& b = *nodes[*definition];
      const auto ka = std::tie(str_field(a, "source_file"), str_field(a, "source_location"));
      const auto kb = std::tie(str_field(b, "source_file"), str_field(b, "source_location"));
      if (ka < kb) definition = i;
    }
    merges.push_back({*keeper, definition});
    for (size_t i : g) {
      if (i == *keeper) continue;
      drop[i] = true;
      removed = true;
    }
  }
  // The keepers gain fields now that no view into a record is read again.
  for (const Merge& m : merges) {
    if (!m.definition) continue;
    Record& keep = *nodes[m.keeper];
    const Record& def = *nodes[*m.definition];
    if (const std::string& f = str_field(def, "source_file"); !f.empty()) keep["definition_file"] = f;
    if (const std::string& l = str_field(def, "source_location"); !l.empty()) keep["definition_location"] = l;
  }
  if (!removed) return;
  erase_marked(nodes, drop);
  drop_self_loops_and_duplicates(edges);
}

void disambiguate_colliding_node_ids_impl(RecordList& nodes, RecordList& edges, RecordList& raw_calls,
                                          const std::string& root) {
  // Keyed by the records' pooled paths (the same path is the same text), so a
  // file's key is found with no hash of its path; the keys live in a deque, whose
  // items stay put while the memo grows.
  PooledMap<const std::string*> key_memo;
  std::deque<std::string> keys_made;
  auto key_of = [&](const std::string& file) -> const std::string& {
    auto [key, fresh] = key_memo.try_emplace(&file);
    if (fresh) *key = &keys_made.emplace_back(detail::source_key(file, root));
    return **key;
  };
  auto node_key = [&](const Record& n) -> const std::string& {
    const std::string& file = str_field(n, "source_file");
    return key_of(file.empty() ? str_field(n, "origin_file") : file);
  };

  // Every node by its id.
  IdGroups groups(nodes.size());
  std::vector<const std::string*> colliding;  // in order of their second node
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Record& n = *nodes[i];
    const std::string_view type = str_field(n, "type");  // told by its length first
    if (type == "module" || type == "namespace") continue;
    const std::string& id = str_field(n, "id");
    if (id.empty()) continue;
    if (groups.add(id, static_cast<std::uint32_t>(i)) == 2) colliding.push_back(&id);
  }

  // old id -> source key -> new id: most ids never split, so one lookup settles them.
  // The new ids are pooled once, so the fields that take them take the text as it is.
  using SplitIds = std::unordered_map<std::string, const std::string*>;
  std::unordered_map<std::string, SplitIds> split;
  std::unordered_map<std::string, const std::string*> header_variant;
  // The split ids by their pooled text, as edge ends and callers hold them.
  PooledMap<const SplitIds*> split_by_text;
  std::vector<size_t> g;
  for (const std::string* pooled : colliding) {
    const std::string& id = *pooled;
    groups.members(id, g);
    std::vector<std::string> keys;  // distinct, first-seen order
    for (size_t i : g) {
      const std::string& k = node_key(*nodes[i]);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    if (keys.size() < 2) continue;
    std::map<std::string, std::vector<std::string>> by_new_id;
    for (const std::string& k : keys)
      if (!k.empty()) by_new_id[extraction::make_id(k, id)].push_back(k);
    SplitIds& of_id = split[id];
    for (const auto& [new_id, ks] : by_new_id) {
      for (const std::string& k : ks) {
        of_id[k] = intern_record_text(ks.size() == 1 ? new_id : extraction::make_id(k, id, support::sha1_hex(k).substr(0, 6)));
      }
    }
    // The first header node's new id, unless the id has one already.
    for (size_t i : g) {
      if (header_variant.count(id)) break;
      const std::string& k = node_key(*nodes[i]);
      if (is_header(k)) header_variant[id] = of_id[k];
    }
    split_by_text[pooled] = &of_id;
    for (size_t i : g) {
      const std::string& k = node_key(*nodes[i]);
      if (!k.empty()) (*nodes[i])["id"].assign_pooled(of_id[k]);
    }
  }

  // An import of a file without a node of its own keeps its file id, which may
  // be another file's (".env" and "env.js" beside it both give "env"): such an
  // edge is pointed at an id of its own file, so it lands on no other file.
  // A header and its implementation stand for one another, as their merge does.
  // Few ids split: a length none of them has settles most asks without a hash.
  TextLengths split_lengths;
  for (const auto& entry : split) split_lengths.add(entry.first.size());
  auto split_of = [&](const std::string& id) -> const SplitIds* {
    if (!split_lengths.may_hold(id.size())) return nullptr;
    const SplitIds* const* of_id = split_by_text.find(&id);
    return of_id == nullptr ? nullptr : *of_id;
  };
  auto new_id = [](const SplitIds* of_id, const std::string& key) -> const std::string* {
    if (of_id == nullptr) return nullptr;
    auto it = of_id->find(key);
    return it == of_id->end() ? nullptr : it->second;
  };
  auto lookup = [&](const std::string& id, const std::string& key) { return new_id(split_of(id), key); };
  auto keep_off_other_files = [&](Record& e, const std::string& target_file) {
    const std::string& target_key = key_of(target_file);
    if (target_key.empty() || support::is_posix_absolute(target_key)) return;
    const std::string& target = str_field(e, "target");
    groups.members(target, g);
    if (g.empty() || lookup(target, node_key(*nodes[g[0]]))) return;
    const auto target_pair = detail::decldef_class_stem(target_file);
    for (size_t i : g) {
      if (node_key(*nodes[i]) == target_key) return;
      const std::string& def = str_field(*nodes[i], "definition_file");
      if (!def.empty() && key_of(def) == target_key) return;
      if (target_pair && detail::decldef_class_stem(str_field(*nodes[i], "source_file")) == target_pair) return;
    }
    if (extraction::detail::file_node_id(target_key) != target) return;
    e["target"] = extraction::make_id(target_key, target);
  };

  for (auto& ep : edges) {
    Record& e = *ep;
    if (!e.is_object()) continue;
    // The pooled text outlives the field.
    static const std::string no_file;
    const std::string* target_file = &no_file;
    if (auto tf = e.find("target_file"); tf != e.end()) {
      if (const std::string* text = tf->text_if()) target_file = text;
      e.erase("target_file");
    }
    const std::string_view relation = str_field(e, "relation");
    const bool import_like = relation == "imports" || relation == "imports_from";
    const bool names_file = !target_file->empty() && (import_like || relation == "re_exports");
    if (names_file) keep_off_other_files(e, *target_file);
    if (split.empty()) continue;
    // The ends first: most edges touch no split id and need no file key.
    const SplitIds* source_split = split_of(str_field(e, "source"));
    const std::string& target = str_field(e, "target");
    auto hv = import_like && !header_variant.empty() ? header_variant.find(target) : header_variant.end();
    if (hv != header_variant.end()) {
      if (const std::string* s = new_id(source_split, key_of(str_field(e, "source_file")))) e["source"].assign_pooled(s);
      e["target"].assign_pooled(hv->second);
      continue;
    }
    const SplitIds* target_split = split_of(target);
    if (source_split == nullptr && target_split == nullptr) continue;
    const std::string& edge_key = key_of(str_field(e, "source_file"));
    const std::string& target_key = names_file ? key_of(*target_file) : edge_key;
    const std::string* s = new_id(source_split, edge_key);
    const std::string* t = new_id(target_split, target_key);
    if (s) e["source"].assign_pooled(s);
    if (t) e["target"].assign_pooled(t);
  }
  if (split.empty()) return;
  for (auto& cp : raw_calls) {
    Record& c = *cp;
    if (!c.is_object()) continue;
    const SplitIds* caller_split = split_of(str_field(c, "caller_nid"));
    if (caller_split == nullptr) continue;
    if (const std::string* n = new_id(caller_split, key_of(str_field(c, "source_file")))) c["caller_nid"].assign_pooled(n);
  }
}

}  // namespace kelvora::resolution
