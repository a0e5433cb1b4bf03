#include "kelvora/resolution/php_types.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/resolution/syntax.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

using syntax::Reader;

bool is_supertype_relation(const std::string& r) { return one_of(r, {"inherits", "implements", "mixes_in"}); }

std::string last_segment(const std::string& name) {
  const auto cut = name.rfind('\\');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string strip_leading_backslashes(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && text[b] == '\\') ++b;
  return text.substr(b);
}

std::string name_key(const std::string& text) { return support::to_lower(support::strip(text)); }

struct RawName {
  std::string text;
  bool voided = false;
};

struct PhpFacts {
  std::string namespace_name;
  std::vector<std::string> use_keys;  // in the order the clauses came
  std::unordered_map<std::string, std::string> uses;
  std::map<std::pair<std::string, std::string>, RawName> raw;  // (relation, base-name key)
};

// One file's namespaces, use clauses and raw supertype names.
class PhpFileReader {
 public:
  explicit PhpFileReader(const syntax::Parsed& parsed) : rd_(parsed.source), root_(parsed.root()) {}

  // Nothing for a file that declares two namespaces: its names cannot be placed.
  std::optional<PhpFacts> read() {
    syntax::walk_pruned(root_, [&](TSNode n, unsigned) {
      const std::string_view t = Reader::type(n);
      if (t == "namespace_definition") {
        TSNode name = Reader::first_child_of(n, "namespace_name");
        if (!ts_node_is_null(name)) namespaces_.insert(rd_.text(name));
      } else if (t == "namespace_use_declaration") {
        use_declaration(n);
        return false;
      } else if (t == "class_declaration") {
        class_declaration(n);
      }
      return true;
    });
    if (namespaces_.size() > 1) return std::nullopt;
    if (!namespaces_.empty()) facts_.namespace_name = *namespaces_.begin();
    return std::move(facts_);
  }

 private:
  static bool is_name(std::string_view t) { return t == "name" || t == "qualified_name"; }
  static bool names_function_or_const(TSNode n) {
    return Reader::has_child_of(n, "function", true) || Reader::has_child_of(n, "const", true);
  }

  void use_declaration(TSNode decl) {
    // A function or const group imports no class names.
    if (names_function_or_const(decl)) return;
    TSNode prefix_node = Reader::first_child_of(decl, "namespace_name");
    const std::string prefix = ts_node_is_null(prefix_node) ? std::string() : rd_.text(prefix_node);
    for (TSNode c : Reader::children(decl)) {
      const std::string_view t = Reader::type(c);
      if (t == "namespace_use_clause") {
        use_clause(c, "");
      } else if (t == "namespace_use_group") {
        for (TSNode clause : Reader::children(c))
          if (Reader::type(clause) == "namespace_use_clause") use_clause(clause, prefix);
      }
    }
  }

  void use_clause(TSNode clause, const std::string& prefix) {
    if (names_function_or_const(clause)) return;
    std::string target, alias;
    bool after_as = false;
    for (TSNode c : Reader::children(clause)) {
      const std::string_view t = Reader::type(c);
      if (t == "as" && !ts_node_is_named(c)) {
        after_as = true;
      } else if (is_name(t)) {
        std::string& slot = after_as ? alias : target;
        if (slot.empty()) slot = rd_.text(c);
      }
    }
    if (target.empty()) return;
    const std::string qualified = strip_leading_backslashes(prefix.empty() ? target : prefix + "\\" + target);
    const std::string key = name_key(alias.empty() ? last_segment(qualified) : alias);
    if (facts_.uses.emplace(key, qualified).second) facts_.use_keys.push_back(key);
  }

  void class_declaration(TSNode decl) {
    for (TSNode c : Reader::children(decl)) {
      const std::string_view t = Reader::type(c);
      if (t == "base_clause") {
        raw_names(c, "inherits");
      } else if (t == "class_interface_clause") {
        raw_names(c, "implements");
      } else if (t == "declaration_list") {
        for (TSNode member : Reader::children(c))
          if (Reader::type(member) == "use_declaration") raw_names(member, "mixes_in");
      }
    }
  }

  void raw_names(TSNode clause, const std::string& relation) {
    for (TSNode c : Reader::children(clause)) {
      if (!is_name(Reader::type(c))) continue;
      const std::string text = rd_.text(c);
      auto [it, fresh] = facts_.raw.try_emplace({relation, name_key(last_segment(text))}, RawName{text});
      if (!fresh && it->second.text != text) it->second.voided = true;
    }
  }

  Reader rd_;
  TSNode root_;
  std::set<std::string> namespaces_;
  PhpFacts facts_;
};

const TSLanguage* php_grammar_present() {
  if (const TSLanguage* l = extraction::grammar("php")) return l;
  return extraction::grammar("php_only");
}

const char* php_grammar_name() { return extraction::grammar("php") ? "php" : "php_only"; }

}  // namespace

std::string php_fqn_from_raw(const std::string& raw, const std::string& namespace_name,
                             const std::unordered_map<std::string, std::string>& uses) {
  const std::string name = support::strip(raw);
  auto relative = [&](const std::string& n) { return namespace_name.empty() ? n : namespace_name + "\\" + n; };
  if (!name.empty() && name[0] == '\\') return strip_leading_backslashes(name);
  const auto cut = name.find('\\');
  if (cut != std::string::npos) {
    auto it = uses.find(support::to_lower(name.substr(0, cut)));
    if (it != uses.end()) return it->second + name.substr(cut);
    return relative(name);
  }
  auto it = uses.find(support::to_lower(name));
  if (it != uses.end()) return it->second;
  return relative(name);
}

void resolve_php_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                      RecordList& edges) {
  if (!php_grammar_present()) return;
  const std::string grammar_name = php_grammar_name();

  // Facts by every source file its record's nodes name.
  std::vector<std::shared_ptr<const PhpFacts>> kept;
  std::unordered_map<std::string, const PhpFacts*> facts_by_file;
  for (size_t i = 0; i < records.size() && i < paths.size(); ++i) {
    const std::vector<std::string> files = record_source_files(*records[i]);
    if (files.empty()) continue;
    auto parsed = syntax::parse_file(grammar_name, paths[i]);
    if (!parsed) continue;
    auto facts = PhpFileReader(*parsed).read();
    if (!facts) continue;
    kept.push_back(std::make_shared<const PhpFacts>(std::move(*facts)));
    for (const auto& file : files) facts_by_file[file] = kept.back().get();
  }
  if (facts_by_file.empty()) return;

  auto qualified_key = [](const PhpFacts& f, const std::string& label) {
    return support::to_lower(f.namespace_name.empty() ? label : f.namespace_name + "\\" + label);
  };
  std::unordered_map<std::string, std::string> index;  // lower-cased qualified name -> id
  std::unordered_map<std::string, std::string> stub_labels;
  std::unordered_set<std::string> present;
  for (const auto& p : nodes) {
    const Json& n = *p;
    const std::string& id = str_field(n, "id");
    const std::string& label = str_field(n, "label");
    const std::string& file = str_field(n, "source_file");
    if (!id.empty()) present.insert(id);
    if (!id.empty() && file.empty() && !label.empty()) stub_labels.try_emplace(id, label);
    if (label.empty() || id.empty() || file.empty()) continue;
    if (support::ends_with(label, ")") || label.find('.') != std::string::npos) continue;
    auto f = facts_by_file.find(file);
    if (f != facts_by_file.end()) index.try_emplace(qualified_key(*f->second, label), id);
  }

  ExternalStubs external(present);
  std::unordered_set<std::string> old_targets;
  for (auto& p : edges) {
    Json& e = *p;
    const std::string& relation = str_field(e, "relation");
    if (!one_of(relation, {"imports", "inherits", "mixes_in", "implements", "references"})) continue;
    auto f = facts_by_file.find(str_field(e, "source_file"));
    if (f == facts_by_file.end()) continue;
    const PhpFacts& facts = *f->second;
    const std::string target = str_field(e, "target");

    std::string label;
    if (auto s = stub_labels.find(target); s != stub_labels.end()) {
      label = s->second;
    } else if (relation == "imports") {
      // The per-file extractor points a use declaration at the id of its alias or last segment.
      for (const auto& key : facts.use_keys)
        if (extraction::make_id(key) == target) {
          label = key;
          break;
        }
    }
    if (label.empty()) continue;
    const std::string bare = name_key(label);

    std::string qualified;
    bool explicit_ref = false;
    const RawName* raw = nullptr;
    if (is_supertype_relation(relation)) {
      auto r = facts.raw.find({relation, bare});
      if (r != facts.raw.end() && !r->second.voided) raw = &r->second;
    }
    if (raw && raw->text.find('\\') != std::string::npos) {
      qualified = php_fqn_from_raw(raw->text, facts.namespace_name, facts.uses);
      explicit_ref = true;
    } else if (auto u = facts.uses.find(bare); u != facts.uses.end()) {
      qualified = u->second;
      explicit_ref = true;
    } else if (!facts.namespace_name.empty()) {
      qualified = facts.namespace_name + "\\" + label;
    } else {
      continue;
    }

    const std::string key = support::to_lower(qualified);
    std::string new_target;
    if (auto hit = index.find(key); hit != index.end()) {
      new_target = hit->second;
    } else if (explicit_ref) {
      new_target = external.id_for(key, extraction::make_id(qualified), qualified);
    }
    if (new_target.empty() || new_target == target) continue;
    old_targets.insert(target);
    e["target"] = new_target;
  }
  external.append_to(nodes);
  remove_unreferenced_stubs(nodes, edges, old_targets);
}

}  // namespace kelvora::resolution
