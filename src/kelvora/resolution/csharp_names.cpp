/*
 * Answers which definition a C# type name means at a given node. The constructor reads the graph
 * once into lookup tables: nodes by id, top-level types by namespace and name, known namespaces,
 * and each file's `using` directives and aliases. A lookup then checks aliases before namespaces
 * and gathers hits from the scopes that apply; two different hits give no answer. The helpers in
 * `detail` clean up stored targets, which may hold HTML references and generic arguments, so that
 * they match the index keys.
 */
#include "kelvora/resolution/csharp_names.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

// Null means no object or no such key. A key whose value is JSON null still gives a pointer, so a
// caller that cares must test for that.
const Json* object_member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// A record's metadata when it is a map.
const Json* metadata_of(const Record& record) {
  const Json* m = extraction::json_field(record, "metadata");
  return m && m->is_object() ? m : nullptr;
}

// The value of a numeric reference body ("#60", "#x3c"); none when malformed.
std::optional<uint32_t> numeric_reference(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Eight digits is the most that cannot overflow the 32-bit value: FFFFFFFF still fits, and so
  // does 99999999.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // For "#x3c" the value goes 3, then 3 * 16 + 12 = 60, the code of "<"; "#60" reaches the same
    // number in base ten.
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  // What HTML maps to the replacement character: NUL, surrogates, beyond Unicode.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
  return value;
}

// Names match by exact case, and one outside this short table gives none, so html_unescape leaves
// its text as it was.
std::optional<uint32_t> named_reference(std::string_view name) {
  static const std::pair<std::string_view, uint32_t> NAMED[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
  };
  for (const auto& [n, cp] : NAMED)
    if (n == name) return cp;
  return std::nullopt;
}

}  // namespace

namespace detail {

bool has_csharp_source_ending(std::string_view text) {
  return support::ends_with(text, ".cs") || support::ends_with(text, ".razor") || support::ends_with(text, ".cshtml");
}

std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const size_t semi = text.find(';', i + 1);
    // The body is at most 11 characters here, enough for "#x" and eight digits; a semicolon
    // further off belongs to other text.
    if (semi != std::string_view::npos && semi - i <= 12) {
      const std::string_view body = text.substr(i + 1, semi - i - 1);
      auto cp = body.empty() ? std::nullopt : body[0] == '#' ? numeric_reference(body) : named_reference(body);
      if (cp) {
        // What is written is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
        support::utf8_append(out, static_cast<char32_t>(*cp));
        i = semi + 1;
        continue;
      }
    }
    // Only the "&" is copied, and the scan resumes right behind it. In "&&lt;" the first "&" stays
    // and the second still starts a reference, giving "&<".
    out += text[i++];
  }
  return out;
}

std::string strip_trailing_csharp_generic_args(std::string_view text) {
  const std::string t = support::strip(text);
  if (t.empty() || t.back() != '>') return t;
  int depth = 0;
  // Read from the end so that nested brackets close in pairs. In "Map<string, List<int>>" the two
  // ">" raise the depth to 2, the "<" after List lowers it to 1 and the one after Map to 0, where
  // the text is cut to "Map".
  for (size_t i = t.size(); i-- > 0;) {
    if (t[i] == '>') {
      ++depth;
    } else if (t[i] == '<' && --depth == 0) {
      return support::strip(std::string_view(t).substr(0, i));
    }
  }
  return t;
}

std::pair<std::string, std::string> split_csharp_alias_target(std::string_view stored_target) {
  // Arguments must go before the split, as they may hold dots themselves:
  // "Ns.Box&lt;Other.Item&gt;" becomes "Ns.Box" and then ("Ns", "Box"). Were the last dot sought
  // first, it would be the one inside the brackets.
  const std::string target = strip_trailing_csharp_generic_args(html_unescape(stored_target));
  const size_t dot = target.rfind('.');
  if (dot == std::string::npos) return {"", target};
  return {target.substr(0, dot), target.substr(dot + 1)};
}

// The empty text is also the key of the global namespace, so a node without a stamped namespace is
// treated as living there.
std::string csharp_node_namespace(const Record& node) {
  const Json* meta = metadata_of(node);
  return meta ? str_field(*meta, "namespace") : std::string();
}

std::vector<std::string> csharp_scope_chain(const Record& node) {
  std::vector<std::string> out;
  const Json* meta = metadata_of(node);
  const Json* chain = meta ? object_member(*meta, "scope_chain") : nullptr;
  if (!chain || !chain->is_array()) return out;
  for (const auto& s : *chain)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

bool csharp_using_in_scope(const CsharpUsing& entry, const std::vector<std::string>& scope_chain) {
  if (entry.scope_kind == "file") return true;
  // An empty id matches no scope, even if the chain itself holds an empty entry.
  if (entry.scope_id.empty()) return false;
  return std::find(scope_chain.begin(), scope_chain.end(), entry.scope_id) != scope_chain.end();
}

namespace {

CsharpTypeDefIndex type_def_index(const RecordList& nodes, const std::unordered_set<std::string>& members) {
  std::map<std::pair<std::string, std::string>, const Record*> best;
  for (const auto& p : nodes) {
    if (!p || !p->is_object()) continue;
    const Record& n = *p;
    if (!members.empty() && members.count(str_field(n, "id"))) continue;
    if (str_field(n, "type") == "namespace") continue;
    if (const Json* meta = metadata_of(n)) {
      // A nested type is named through its outer type, so its bare label must not take a key at
      // namespace level.
      const Json* nested = object_member(*meta, "is_nested_type");
      if (nested && nested->is_boolean() && nested->get<bool>()) continue;
    }
    const std::string& id = str_field(n, "id");
    const std::string& label = str_field(n, "label");
    // The label test further down calls front() and back(), which need a non-empty label.
    if (id.empty() || label.empty()) continue;
    if (!support::ends_with(str_field(n, "source_file"), ".cs") || str_field(n, "file_type") != "code") continue;
    if (label.back() == ')' || label.front() == '.' || label.find('.') != std::string::npos) continue;
    // Several nodes can share a key, as the parts of a partial class do. The first in text order
    // is kept whatever the order of the nodes, so the id chosen is stable between runs.
    auto [it, fresh] = best.try_emplace({csharp_node_namespace(n), label}, &n);
    if (!fresh && text_order_less(n, *it->second)) it->second = &n;
  }
  CsharpTypeDefIndex index;
  for (const auto& [key, node] : best) index.emplace(key, str_field(*node, "id"));
  return index;
}

}  // namespace

CsharpTypeDefIndex build_csharp_type_def_index(const RecordList& nodes) { return type_def_index(nodes, {}); }

CsharpTypeDefIndex build_csharp_type_def_index(const RecordList& nodes, const RecordList& edges) {
  std::unordered_set<std::string> members;
  for (const auto& p : edges) {
    if (!p) continue;
    const std::string& relation = str_field(*p, "relation");
    if (relation == "defines" || relation == "method" || relation == "case_of") members.insert(str_field(*p, "target"));
  }
  return type_def_index(nodes, members);
}

}  // namespace detail

CsharpNameResolver::CsharpNameResolver(const RecordList& nodes, const RecordList& edges) {
  // The id map must be filled before the edges are read, since each directive is traced to its
  // file through its source node.
  for (const auto& p : nodes) add_node(p);
  index_ = detail::build_csharp_type_def_index(nodes, edges);
  for (const auto& p : nodes) {
    if (!p || str_field(*p, "type") != "namespace") continue;
    const std::string& label = str_field(*p, "label");
    if (!label.empty()) known_namespaces_.push_back(label);
  }
  std::sort(known_namespaces_.begin(), known_namespaces_.end());
  // unique drops only neighbours that are equal, and is_known_namespace searches by halves; both
  // rely on the sort above.
  known_namespaces_.erase(std::unique(known_namespaces_.begin(), known_namespaces_.end()), known_namespaces_.end());

  for (const auto& p : edges) {
    if (!p || str_field(*p, "relation") != "imports") continue;
    const Json* meta = metadata_of(*p);
    if (!meta) continue;
    const RecordPtr* source = find_node(str_field(*p, "source"));
    if (!source) continue;
    const std::string& file = str_field(**source, "source_file");
    // The label itself must look like a file name, so an import whose source is a node labelled
    // like a type is passed over. Razor files count here, although the type index takes
    // definitions from .cs files only.
    if (!detail::has_csharp_source_ending(str_field(**source, "label")) || !detail::has_csharp_source_ending(file))
      continue;
    CsharpUsing entry;
    entry.target = str_field(*meta, "target_fqn");
    if (entry.target.empty()) continue;
    const Json* kind_value = object_member(*meta, "scope_kind");
    // A directive with no scope kind, or a null one, holds for the whole file. Any other kind than
    // "file" applies only where its scope id is in the node's chain.
    entry.scope_kind = kind_value && !kind_value->is_null() ? str_field(*meta, "scope_kind") : "file";
    entry.scope_id = str_field(*meta, "scope_id");
    const std::string& kind = str_field(*meta, "using_kind");
    if (kind == "namespace") {
      auto& list = namespace_usings_[file];
      if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
    } else if (kind == "alias") {
      const std::string& alias = str_field(*meta, "alias");
      if (alias.empty()) continue;
      auto& by_alias = aliases_[file];
      auto slot = std::find_if(by_alias.begin(), by_alias.end(), [&](const auto& a) { return a.first == alias; });
      // The insertion may move the vector's storage, so `slot` is taken anew from its result.
      if (slot == by_alias.end()) slot = by_alias.insert(by_alias.end(), {alias, {}});
      if (std::find(slot->second.begin(), slot->second.end(), entry) == slot->second.end())
        slot->second.push_back(std::move(entry));
    }
  }
}

const RecordPtr* CsharpNameResolver::find_node(const std::string& id) const {
  if (id.empty()) return nullptr;
  auto it = node_map_.find(id);
  return it == node_map_.end() ? nullptr : &it->second;
}

void CsharpNameResolver::add_node(const RecordPtr& node) {
  if (!node) return;
  const std::string& id = str_field(*node, "id");
  // Only the id map grows. The type index and the namespace list are built once by the
  // constructor, so a node added later is found by id but not by type name.
  if (!id.empty()) node_map_[id] = node;
}

bool CsharpNameResolver::is_known_namespace(std::string_view name) const {
  return std::binary_search(known_namespaces_.begin(), known_namespaces_.end(), name);
}

const CsharpNameResolver::AliasEntries& CsharpNameResolver::aliases_of(const std::string& source_file) const {
  // The result is a reference, so the empty case needs an object that outlives the call.
  static const AliasEntries none;
  auto it = aliases_.find(source_file);
  return it == aliases_.end() ? none : it->second;
}

const std::vector<CsharpUsing>& CsharpNameResolver::namespace_usings_of(const std::string& source_file) const {
  static const std::vector<CsharpUsing> none;
  auto it = namespace_usings_.find(source_file);
  return it == namespace_usings_.end() ? none : it->second;
}

// Null says that the file never declares the alias. An alias that is declared but out of scope
// still gives its entries, and resolve_type_name depends on that difference.
const std::vector<CsharpUsing>* CsharpNameResolver::alias_entries(const std::string& source_file,
                                                                  std::string_view alias) const {
  for (const auto& [name, entries] : aliases_of(source_file))
    if (name == alias) return &entries;
  return nullptr;
}

std::vector<std::string> CsharpNameResolver::search_scopes(const Record& node, const std::string& source_file) const {
  std::vector<std::string> scopes;
  auto add = [&](const std::string& s) {
    if (std::find(scopes.begin(), scopes.end(), s) == scopes.end()) scopes.push_back(s);
  };
  add(detail::csharp_node_namespace(node));
  // The global namespace is always searched; for a node that lives there, `add` drops the repeat.
  add("");
  const std::vector<std::string> chain = detail::csharp_scope_chain(node);
  for (const CsharpUsing& u : namespace_usings_of(source_file))
    if (detail::csharp_using_in_scope(u, chain)) add(u.target);
  return scopes;
}

std::optional<std::string> CsharpNameResolver::resolve_alias(std::string_view name, const Record& node,
                                                             const std::string& source_file) const {
  const std::vector<CsharpUsing>* entries = alias_entries(source_file, name);
  if (!entries) return std::nullopt;
  const std::vector<std::string> chain = detail::csharp_scope_chain(node);
  std::optional<std::string> hit;
  for (const CsharpUsing& u : *entries) {
    if (!detail::csharp_using_in_scope(u, chain)) continue;
    auto [ns, type_name] = detail::split_csharp_alias_target(u.target);
    if (type_name.empty()) continue;
    auto it = index_.find({ns, type_name});
    // A target outside the index, such as a library type, is passed over and does not spoil a hit
    // from another entry.
    if (it == index_.end()) continue;
    // Entries that agree on one definition are fine; two different ones make the alias ambiguous.
    if (hit && *hit != it->second) return std::nullopt;
    hit = it->second;
  }
  return hit;
}

CsharpTypeResolution CsharpNameResolver::resolve_type_name(std::string_view name, const Record& node,
                                                           const std::string& source_file) const {
  // An alias shadows every namespace, even where it is out of scope.
  if (alias_entries(source_file, name)) return {resolve_alias(name, node, source_file), true};
  std::optional<std::string> hit;
  const std::string simple(name);
  // The order of the scopes gives no priority, as each later hit must agree with the first. If the
  // node's own namespace and an imported one both define Invoice, the answer is none and decisive.
  for (const std::string& scope : search_scopes(node, source_file)) {
    auto it = index_.find({scope, simple});
    if (it == index_.end()) continue;
    if (hit && *hit != it->second) return {std::nullopt, true};
    hit = it->second;
  }
  // Finding nothing is not decisive, which lets the member-call pass try its corpus-wide match.
  return {hit, hit.has_value()};
}

// Drops the decisive flag, so a caller cannot tell an ambiguous name from an unknown one.
std::optional<std::string> CsharpNameResolver::resolve_label(std::string_view name, const Record& node,
                                                             const std::string& source_file) const {
  return resolve_type_name(name, node, source_file).id;
}

std::optional<std::string> CsharpNameResolver::resolve_qualified(std::string_view name, std::string_view qualifier,
                                                                 const Record& node,
                                                                 const std::string& source_file) const {
  if (qualifier.empty()) return std::nullopt;
  const std::string simple(name);
  if (const std::vector<CsharpUsing>* entries = alias_entries(source_file, qualifier)) {
    const std::vector<std::string> chain = detail::csharp_scope_chain(node);
    bool any_in_scope = false;
    std::optional<std::string> hit;
    bool several = false;
    for (const CsharpUsing& u : *entries) {
      if (!detail::csharp_using_in_scope(u, chain)) continue;
      any_in_scope = true;
      // The whole target serves as the namespace here and is not split: with M standing for
      // Shop.Models, "M.Order" is looked up as ("Shop.Models", "Order").
      const std::string ns = detail::strip_trailing_csharp_generic_args(detail::html_unescape(u.target));
      auto it = index_.find({ns, simple});
      if (it == index_.end()) continue;
      if (hit && *hit != it->second) several = true;
      hit = it->second;
    }
    // An alias in scope settles the matter even when it finds nothing. If all its entries are out
    // of scope, the qualifier is tried as a plain namespace, whereas resolve_type_name lets such
    // an alias block the name.
    if (any_in_scope) return several ? std::nullopt : hit;
  }
  // The qualifier must equal a namespace label in full, so an outer type's name or the tail of a
  // longer namespace gives none.
  if (!is_known_namespace(qualifier)) return std::nullopt;
  auto it = index_.find({std::string(qualifier), simple});
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvora::resolution
