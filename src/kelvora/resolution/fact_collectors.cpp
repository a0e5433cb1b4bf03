#include "kelvora/resolution/fact_collectors.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/vue_mask.hpp"
#include "kelvora/resolution/syntax.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

using extraction::make_id;

constexpr std::array<std::string_view, 13> JS_PRIMITIVE_TYPES{
    "any",    "null",   "this",   "void",    "never",   "bigint",    "number",
    "object", "string", "symbol", "boolean", "unknown", "undefined",
};

// Type-reference readers recurse through nested type syntax; past this depth a
// type is too deep to be a real annotation and gives nothing more.
constexpr int MAX_TYPE_DEPTH = 256;

bool is_primitive(std::string_view name) {
  return std::find(JS_PRIMITIVE_TYPES.begin(), JS_PRIMITIVE_TYPES.end(), name) != JS_PRIMITIVE_TYPES.end();
}

using syntax::parse_bytes;
using syntax::Parsed;
using syntax::Reader;
using syntax::walk_tree;

bool is_null(TSNode n) { return ts_node_is_null(n); }

std::optional<Parsed> parse_js_tree(const std::string& path) {
  std::string source;
  std::string error;
  if (!extraction::read_source_bytes(path, source, error)) return std::nullopt;
  std::string vue_lang;
  if (support::path_suffix(path) == ".vue") {
    extraction::detail::VueMask mask = extraction::detail::vue_mask_non_script(source);
    source = std::move(mask.text);
    if (mask.lang) vue_lang = *mask.lang;
  }
  return parse_bytes(detail::js_grammar_for(path, vue_lang), std::move(source), path);
}

std::optional<Parsed> parse_python_tree(const std::string& path) { return syntax::parse_file("python", path); }

bool is_js_family_input(const std::string& path) {
  const std::string suffix = support::path_suffix(path);
  for (auto s : extraction::detail::JS_CACHE_BYPASS_SUFFIXES)
    if (s == suffix) return true;
  return false;
}

std::string last_dotted_segment(const std::string& text) {
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// ---- JavaScript and TypeScript ------------------------------------------------------

class JsFile {
 public:
  JsFile(const std::string& path, const Parsed& parsed)
      : path_(path), stem_(extraction::file_stem(path)), rd_(parsed.source), root_(parsed.root()) {}

  void declarations_and_imports(SymbolResolutionFacts& facts) const {
    const std::string dir = support::path_parent(path_);
    walk_tree(root_, [&](TSNode n) {
      const std::string_view t = Reader::type(n);
      if (t == "export_statement") {
        for (const std::string& name : exported_declaration_names(n))
          facts.declarations.push_back({path_, name, Reader::line(n)});
      } else if (t == "import_statement") {
        auto target = resolved_specifier(n, dir);
        if (!target) return;
        for (const auto& [name, local] : named_specifiers(n, "import_specifier"))
          facts.imports.push_back({path_, local, *target, name, Reader::line(n)});
        if (auto d = default_import_name(n)) facts.imports.push_back({path_, *d, *target, "default", Reader::line(n)});
      }
    });
    walk_tree(root_, [&](TSNode n) {
      if (Reader::type(n) != "lexical_declaration") return;
      for (const auto& [alias, target] : lexical_aliases(n))
        facts.aliases.push_back({path_, alias, target, Reader::line(n)});
    });
  }

  void exports(SymbolResolutionFacts& facts) const {
    const std::string dir = support::path_parent(path_);
    walk_tree(root_, [&](TSNode n) {
      if (Reader::type(n) != "export_statement") return;
      const int line = Reader::line(n);
      const bool type_only = Reader::has_child_of(n, "type", true);
      const TSNode clause = Reader::first_child_of(n, "export_clause");
      if (module_specifier(n)) {
        auto target = resolved_specifier(n, dir);
        if (!target) return;
        if (auto ns = namespace_export_name(n)) {
          facts.namespace_exports.push_back({path_, *ns, *target, line, type_only});
        } else if (Reader::has_child_of(n, "*")) {
          facts.star_exports.push_back({path_, *target, line, type_only});
        }
        if (!is_null(clause)) {
          for (const auto& [name, exposed] : named_specifiers(clause, "export_specifier"))
            facts.exports.push_back({path_, exposed, line, std::nullopt, *target, name, type_only});
        }
      } else if (!is_null(clause)) {
        for (const auto& [name, exposed] : named_specifiers(clause, "export_specifier"))
          facts.exports.push_back({path_, exposed, line, name, std::nullopt, std::nullopt, type_only});
      } else {
        for (const std::string& name : exported_declaration_names(n))
          facts.exports.push_back({path_, name, line, name, std::nullopt, std::nullopt, type_only});
        if (auto d = default_export_name(n))
          facts.exports.push_back({path_, "default", line, *d, std::nullopt, std::nullopt, type_only});
      }
    });
  }

  void calls(std::vector<SymbolUseFact>& out) const {
    for (const auto& entry : top_level_function_bodies()) {
      const std::string& fn_id = entry.first;
      walk_tree(entry.second, [&](TSNode n) {
        if (Reader::type(n) != "call_expression") return;
        if (auto name = call_name(n)) out.push_back({path_, fn_id, *name, "calls", "call", Reader::line(n)});
      });
    }
  }

  void class_members(std::vector<SymbolUseFact>& out) const {
    walk_tree(root_, [&](TSNode n) {
      const std::string_view t = Reader::type(n);
      if (t != "class_declaration" && t != "abstract_class_declaration" && t != "interface_declaration") return;
      const std::string name = rd_.text(Reader::field(n, "name"));
      if (!name.empty()) walk_class_members(n, make_id(stem_, name), out);
    });
  }

 private:
  std::optional<std::string> module_specifier(TSNode stmt) const {
    TSNode src = Reader::field(stmt, "source");
    if (is_null(src)) src = Reader::first_child_of(stmt, "string");
    if (is_null(src)) return std::nullopt;
    std::string text = support::strip_chars(support::strip(rd_.text(src)), "'\"`");
    if (text.empty()) return std::nullopt;
    return text;
  }

  std::optional<std::string> resolved_specifier(TSNode stmt, const std::string& dir) const {
    auto spec = module_specifier(stmt);
    if (!spec) return std::nullopt;
    auto found = extraction::detail::resolve_js_module_path(*spec, dir);
    if (!found) return std::nullopt;
    return support::resolve_path(*found);
  }

  std::vector<std::pair<std::string, std::string>> named_specifiers(TSNode stmt, std::string_view kind) const {
    std::vector<std::pair<std::string, std::string>> out;
    walk_tree(stmt, [&](TSNode n) {
      if (Reader::type(n) != kind) return;
      const TSNode name = Reader::field(n, "name");
      if (is_null(name)) return;
      const TSNode alias = Reader::field(n, "alias");
      std::string a = rd_.text(name);
      std::string b = is_null(alias) ? a : rd_.text(alias);
      if (!a.empty() && !b.empty()) out.emplace_back(std::move(a), std::move(b));
    });
    return out;
  }

  std::optional<std::string> namespace_export_name(TSNode stmt) const {
    const TSNode ns = Reader::first_child_of(stmt, "namespace_export");
    if (is_null(ns)) return std::nullopt;
    const TSNode id = Reader::first_child_of(ns, "identifier");
    if (is_null(id)) return std::nullopt;
    return rd_.text(id);
  }

  std::vector<std::pair<std::string, std::string>> lexical_aliases(TSNode n) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (Reader::type(n) != "lexical_declaration") return out;
    for (TSNode d : Reader::children(n)) {
      if (Reader::type(d) != "variable_declarator") continue;
      const TSNode name = Reader::field(d, "name");
      const TSNode value = Reader::field(d, "value");
      if (is_null(name) || is_null(value)) continue;
      const std::string_view vt = Reader::type(value);
      if (vt == "identifier" || vt == "type_identifier") out.emplace_back(rd_.text(name), rd_.text(value));
    }
    return out;
  }

  std::vector<std::string> exported_declaration_names(TSNode stmt) const {
    std::vector<std::string> out;
    const TSNode decl = Reader::field(stmt, "declaration");
    if (is_null(decl)) return out;
    const std::string_view t = Reader::type(decl);
    auto add = [&](std::string name) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    if (t == "lexical_declaration" || t == "variable_declaration") {
      for (auto& [alias, target] : lexical_aliases(decl)) add(alias);
      for (TSNode d : Reader::children(decl)) {
        if (Reader::type(d) != "variable_declarator") continue;
        const TSNode name = Reader::field(d, "name");
        if (Reader::type(name) == "identifier") add(rd_.text(name));
      }
    } else if (t == "class_declaration" || t == "abstract_class_declaration" || t == "interface_declaration" ||
               t == "type_alias_declaration" || t == "function_declaration") {
      const TSNode name = Reader::field(decl, "name");
      if (!is_null(name)) add(rd_.text(name));
    }
    return out;
  }

  std::optional<std::string> default_import_name(TSNode stmt) const {
    const TSNode clause = Reader::first_child_of(stmt, "import_clause");
    if (is_null(clause)) return std::nullopt;
    const TSNode id = Reader::first_child_of(clause, "identifier");
    if (is_null(id)) return std::nullopt;
    return rd_.text(id);
  }

  std::optional<std::string> default_export_name(TSNode stmt) const {
    if (!Reader::has_child_of(stmt, "default")) return std::nullopt;
    const TSNode decl = Reader::field(stmt, "declaration");
    if (!is_null(decl)) {
      const TSNode name = Reader::field(decl, "name");
      if (is_null(name)) return std::nullopt;
      return rd_.text(name);
    }
    const TSNode value = Reader::field(stmt, "value");
    if (Reader::type(value) == "identifier") return rd_.text(value);
    return std::nullopt;
  }

  std::vector<std::pair<std::string, TSNode>> top_level_function_bodies() const {
    std::vector<std::pair<std::string, TSNode>> out;
    for (TSNode c : Reader::children(root_)) {
      const std::string_view t = Reader::type(c);
      if (t == "function_declaration") {
        const TSNode name = Reader::field(c, "name");
        const TSNode body = Reader::field(c, "body");
        if (!is_null(name) && !is_null(body)) out.emplace_back(make_id(stem_, rd_.text(name)), body);
      } else if (t == "lexical_declaration") {
        for (TSNode d : Reader::children(c)) {
          if (Reader::type(d) != "variable_declarator") continue;
          const TSNode value = Reader::field(d, "value");
          if (Reader::type(value) == "arrow_function")
            out.emplace_back(make_id(stem_, rd_.text(Reader::field(d, "name"))), value);
        }
      }
    }
    return out;
  }

  std::optional<std::string> call_name(TSNode call) const {
    TSNode f = Reader::field(call, "function");
    if (is_null(f) && ts_node_named_child_count(call) > 0) f = ts_node_named_child(call, 0);
    const std::string_view t = Reader::type(f);
    if (t == "identifier" || t == "type_identifier") return rd_.text(f);
    return std::nullopt;
  }

  std::vector<std::string> heritage_entries(TSNode clause) const {
    std::vector<std::string> out;
    for (TSNode c : Reader::children(clause, true)) {
      const std::string_view t = Reader::type(c);
      std::string name;
      if (t == "identifier" || t == "type_identifier") {
        name = rd_.text(c);
      } else if (t == "generic_type") {
        name = generic_type_name(c, true);
      } else if (t == "nested_type_identifier") {
        name = last_dotted_segment(rd_.text(c));
      }
      if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
  }

  std::string generic_type_name(TSNode generic, bool identifier_too) const {
    TSNode name = Reader::field(generic, "name");
    if (is_null(name)) {
      for (TSNode c : Reader::children(generic)) {
        const std::string_view t = Reader::type(c);
        if (t == "type_identifier" || t == "nested_type_identifier" || (identifier_too && t == "identifier")) {
          name = c;
          break;
        }
      }
    }
    return last_dotted_segment(rd_.text(name));
  }

  void type_refs(TSNode n, const char* role, std::vector<std::pair<std::string, const char*>>& out,
                 int depth = 0) const {
    if (is_null(n) || !ts_node_is_named(n) || depth > MAX_TYPE_DEPTH) return;
    const std::string_view t = Reader::type(n);
    auto give = [&](std::string name) {
      if (!name.empty() && !is_primitive(name)) out.emplace_back(std::move(name), role);
    };
    if (t == "identifier" || t == "type_identifier") {
      give(rd_.text(n));
    } else if (t == "nested_type_identifier") {
      give(last_dotted_segment(rd_.text(n)));
    } else if (t == "generic_type") {
      give(generic_type_name(n, false));
      for (TSNode c : Reader::children(n))
        if (Reader::type(c) == "type_arguments")
          for (TSNode a : Reader::children(c, true)) type_refs(a, "generic_arg", out, depth + 1);
    } else {
      for (TSNode c : Reader::children(n, true)) type_refs(c, role, out, depth + 1);
    }
  }

  void walk_class_members(TSNode cls, const std::string& class_id, std::vector<SymbolUseFact>& out) const {
    auto uses = [&](TSNode clause, const char* relation) {
      for (const std::string& name : heritage_entries(clause))
        out.push_back({path_, class_id, name, relation, "type", Reader::line(clause)});
    };
    for (TSNode c : Reader::children(cls)) {
      const std::string_view t = Reader::type(c);
      if (t == "class_heritage") {
        bool clauses = false;
        for (TSNode h : Reader::children(c)) {
          if (Reader::type(h) == "extends_clause") {
            uses(h, "inherits");
            clauses = true;
          } else if (Reader::type(h) == "implements_clause") {
            uses(h, "implements");
            clauses = true;
          }
        }
        if (!clauses) uses(c, "inherits");
      } else if (t == "extends_type_clause") {
        uses(c, "inherits");
      }
    }
    auto references = [&](TSNode type, const std::string& source, const char* plain_context, int line) {
      std::vector<std::pair<std::string, const char*>> refs;
      type_refs(type, "type", refs);
      for (auto& [name, role] : refs)
        out.push_back({path_, source, name, "references",
                       std::string_view(role) == "generic_arg" ? "generic_arg" : plain_context, line});
    };
    for (TSNode m : Reader::children(Reader::field(cls, "body"), true)) {
      const std::string_view t = Reader::type(m);
      const int line = Reader::line(m);
      if (t == "method_definition" || t == "method_signature" || t == "abstract_method_signature") {
        const TSNode name = Reader::field(m, "name");
        if (is_null(name)) continue;
        const std::string method_id = make_id(class_id, rd_.text(name));
        for (TSNode p : Reader::children(Reader::field(m, "parameters"), true)) {
          const std::string_view pt = Reader::type(p);
          if (pt != "required_parameter" && pt != "optional_parameter") continue;
          const TSNode type = Reader::field(p, "type");
          if (!is_null(type)) references(type, method_id, "parameter_type", line);
        }
        const TSNode ret = Reader::field(m, "return_type");
        if (!is_null(ret)) references(ret, method_id, "return_type", line);
      } else if (t == "public_field_definition" || t == "property_signature") {
        const TSNode annotation = Reader::first_child_of(m, "type_annotation");
        if (!is_null(annotation)) references(annotation, class_id, "field", line);
      }
    }
  }

  const std::string& path_;
  std::string stem_;
  Reader rd_;
  TSNode root_;
};

// ---- Python ---------------------------------------------------------------------------

class PyFile {
 public:
  PyFile(const std::string& path, const Parsed& parsed)
      : path_(path), stem_(extraction::file_stem(path)), rd_(parsed.source), root_(parsed.root()) {}

  void imports(const std::string& root, SymbolResolutionFacts& facts) const {
    const bool is_init = support::path_name(path_) == "__init__.py";
    walk_tree(root_, [&](TSNode n) {
      if (Reader::type(n) != "import_from_statement") return;
      std::optional<std::pair<std::string, int>> module;
      std::vector<std::pair<std::string, std::string>> names;  // (imported, local)
      bool after_import = false;
      for (TSNode c : Reader::children(n)) {
        const std::string_view t = Reader::type(c);
        if (!ts_node_is_named(c) && t == "import") {
          after_import = true;
        } else if (!after_import) {
          if (t == "relative_import") {
            const std::string text = rd_.text(c);
            size_t dots = 0;
            while (dots < text.size() && text[dots] == '.') ++dots;
            std::string name = text.substr(dots);
            const TSNode dotted = Reader::first_child_of(c, "dotted_name");
            if (!is_null(dotted)) name = rd_.text(dotted);
            module = std::make_pair(name, static_cast<int>(dots));
          } else if (t == "dotted_name") {
            module = std::make_pair(rd_.text(c), 0);
          }
        } else if (t == "dotted_name") {
          const std::string text = rd_.text(c);
          names.emplace_back(text, last_dotted_segment(text));
        } else if (t == "aliased_import") {
          const std::string name = rd_.text(Reader::field(c, "name"));
          const TSNode alias = Reader::field(c, "alias");
          names.emplace_back(name, is_null(alias) ? last_dotted_segment(name) : rd_.text(alias));
        }
      }
      if (!module || (module->second == 0 && module->first.empty())) return;
      const auto& [module_name, level] = *module;
      const auto target = extraction::resolve_python_module_path(module_name, path_, root, level);
      std::optional<std::string> package_dir;
      if (target) {
        if (support::path_name(*target) == "__init__.py") package_dir = support::path_parent(*target);
      } else {
        package_dir = extraction::resolve_python_namespace_dir(module_name, path_, root, level);
        if (!package_dir) return;
      }
      const int line = Reader::line(n);
      for (const auto& [imported, local] : names) {
        if (package_dir) {
          std::string sub = support::path_join(*package_dir, imported + ".py");
          if (!extraction::detail::fs_is_file(sub)) sub = support::path_join(*package_dir, imported + "/__init__.py");
          if (extraction::detail::fs_is_file(sub)) {
            facts.module_imports.push_back({path_, sub, line, local});
            continue;
          }
        }
        if (!target) continue;
        facts.imports.push_back({path_, local, *target, imported, line});
        if (is_init) facts.exports.push_back({path_, local, line, std::nullopt, *target, imported, false});
      }
    });
  }

  void calls(std::vector<SymbolUseFact>& out) const {
    for (TSNode c : Reader::children(root_)) {
      if (Reader::type(c) != "function_definition") continue;
      const TSNode name = Reader::field(c, "name");
      const TSNode body = Reader::field(c, "body");
      if (is_null(name) || is_null(body)) continue;
      const std::string fn_id = make_id(stem_, rd_.text(name));
      walk_tree(body, [&](TSNode n) {
        if (Reader::type(n) != "call") return;
        const TSNode f = Reader::field(n, "function");
        if (Reader::type(f) == "identifier") out.push_back({path_, fn_id, rd_.text(f), "calls", "call", Reader::line(n)});
      });
    }
  }

 private:
  const std::string& path_;
  std::string stem_;
  Reader rd_;
  TSNode root_;
};

}  // namespace

namespace detail {

std::string js_grammar_for(const std::string& path, const std::string& vue_lang) {
  const std::string suffix = support::path_suffix(path);
  if (suffix == ".tsx") return "tsx";
  if (suffix == ".ts" || suffix == ".mts" || suffix == ".cts") return "typescript";
  if (suffix == ".vue") return (vue_lang == "js" || vue_lang == "jsx") ? "javascript" : "typescript";
  return "javascript";
}

const std::vector<CollectorVocabulary>& collector_vocabulary() {
  static const std::vector<std::string_view> js_types = {
      "export_statement", "import_statement", "lexical_declaration", "variable_declaration", "variable_declarator",
      "import_specifier", "export_specifier", "export_clause", "namespace_export", "identifier", "import_clause",
      "string", "*", "default", "class_declaration", "function_declaration", "arrow_function", "call_expression",
      "class_heritage", "method_definition"};
  static const std::vector<std::string_view> ts_extra = {
      "abstract_class_declaration", "interface_declaration", "type_alias_declaration", "type_identifier",
      "type", "extends_clause", "implements_clause", "extends_type_clause", "generic_type", "nested_type_identifier",
      "type_arguments", "type_annotation", "method_signature", "abstract_method_signature", "required_parameter",
      "optional_parameter", "public_field_definition", "property_signature"};
  static const std::vector<std::string_view> js_fields = {"source", "name", "alias", "value", "declaration",
                                                          "body", "function"};
  static const std::vector<std::string_view> ts_fields = {"parameters", "return_type", "type"};
  static const std::vector<CollectorVocabulary> table = [] {
    std::vector<std::string_view> ts_types = js_types;
    ts_types.insert(ts_types.end(), ts_extra.begin(), ts_extra.end());
    std::vector<std::string_view> all_fields = js_fields;
    all_fields.insert(all_fields.end(), ts_fields.begin(), ts_fields.end());
    return std::vector<CollectorVocabulary>{
        {"javascript", js_types, js_fields},
        {"typescript", ts_types, all_fields},
        {"tsx", ts_types, all_fields},
        {"python",
         {"import_from_statement", "relative_import", "dotted_name", "aliased_import", "import", "function_definition",
          "call", "identifier"},
         {"name", "alias", "body", "function"}},
    };
  }();
  return table;
}

}  // namespace detail

void collect_js_symbol_resolution_facts(const std::vector<std::string>& paths, SymbolResolutionFacts& facts) {
  // Four passes over the files; each file is parsed once and its facts are kept
  // per pass, which gives the order of four walks without keeping every tree.
  std::vector<SymbolUseFact> calls;
  std::vector<SymbolUseFact> members;
  for (const std::string& path : paths) {
    if (!is_js_family_input(path)) continue;
    try {
      auto parsed = parse_js_tree(path);
      if (!parsed) continue;
      SymbolResolutionFacts mine;
      std::vector<SymbolUseFact> my_calls;
      std::vector<SymbolUseFact> my_members;
      JsFile file(path, *parsed);
      file.declarations_and_imports(mine);
      file.exports(mine);
      file.calls(my_calls);
      file.class_members(my_members);
      auto move_into = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
      };
      move_into(facts.declarations, mine.declarations);
      move_into(facts.imports, mine.imports);
      move_into(facts.aliases, mine.aliases);
      move_into(facts.exports, mine.exports);
      move_into(facts.star_exports, mine.star_exports);
      move_into(facts.namespace_exports, mine.namespace_exports);
      move_into(calls, my_calls);
      move_into(members, my_members);
    } catch (...) {
      // A file the collector cannot read through contributes nothing.
    }
  }
  facts.uses.insert(facts.uses.end(), calls.begin(), calls.end());
  facts.uses.insert(facts.uses.end(), members.begin(), members.end());
}

void collect_python_symbol_resolution_facts(const std::vector<std::string>& paths, const std::string& root,
                                            SymbolResolutionFacts& facts) {
  std::vector<SymbolUseFact> calls;
  for (const std::string& path : paths) {
    if (support::path_suffix(path) != ".py") continue;
    try {
      auto parsed = parse_python_tree(path);
      if (!parsed) continue;
      SymbolResolutionFacts mine;
      std::vector<SymbolUseFact> my_calls;
      PyFile file(path, *parsed);
      file.imports(root, mine);
      file.calls(my_calls);
      facts.imports.insert(facts.imports.end(), mine.imports.begin(), mine.imports.end());
      facts.exports.insert(facts.exports.end(), mine.exports.begin(), mine.exports.end());
      facts.module_imports.insert(facts.module_imports.end(), mine.module_imports.begin(), mine.module_imports.end());
      calls.insert(calls.end(), my_calls.begin(), my_calls.end());
    } catch (...) {
    }
  }
  facts.uses.insert(facts.uses.end(), calls.begin(), calls.end());
}

}  // namespace kelvora::resolution
