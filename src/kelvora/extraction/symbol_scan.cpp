/*
 * Turns the syntax tree of one JavaScript-family or Python file into Json rows whose meaning lies
 * in their positions. The facts come by two routes that meet in the same scan: add_symbol_facts
 * reuses a tree its caller has already parsed, while the read functions load and parse the file
 * themselves. js_fact_grammar serves both routes, which keeps their grammars in step. A scanner
 * object only borrows the tree and the text, and the rows it returns hold copies. Failure shows as
 * a null Json on the reading route and as an absent key on the other.
 */
#include "kelvora/extraction/symbol_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/flat_tree.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/extraction/tree_reader.hpp"
#include "kelvora/extraction/vue_mask.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

// type_refs drops a name found here, whatever its role, so built-in types leave no reference rows.
// heritage_entries does not consult the list.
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

using tree::Reader;
using tree::walk_tree;

bool is_null(TSNode n) { return ts_node_is_null(n); }

// In `a.b.C` the last dot is at 3, so the result is `C`; a text without a dot comes back whole.
std::string last_dotted_segment(const std::string& text) {
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs (a, a) and (b, c) become the single list [a, a, b, c], so whoever reads it must step
// by two.
Json flat(const Pairs& pairs) {
  Json out = Json::array();
  for (const auto& [a, b] : pairs) {
    out.push_back(a);
    out.push_back(b);
  }
  return out;
}

// Null keeps an absent text distinct from a present but empty one.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// ---- JavaScript and TypeScript ------------------------------------------------------

class JsFile {
 public:
  // The root node points into the caller's tree, which must outlive this object. The file stem
  // goes into every id made here, which ties function, class and method ids to their file.
  JsFile(const std::string& path, TSNode root, std::string_view source)
      : stem_(file_stem(path)), rd_(source), root_(root) {}

  // Rows are [name, line] for declarations, [line, module, flat names, default name] for imports
  // and [alias, target, line] for aliases. Readers rely on these positions, so a new value belongs
  // at the end of a row.
  Json facts() const {
    Json out = Json::object();
    Json declarations = Json::array(), imports = Json::array(), aliases = Json::array();
    walk_tree(root_, [&](TSNode n) {
      const std::string_view t = Reader::type(n);
      if (t == "export_statement") {
        for (const std::string& name : exported_declaration_names(n))
          declarations.push_back(Json::array({name, Reader::line(n)}));
      } else if (t == "import_statement") {
        auto spec = module_specifier(n);
        // Without a module there is nothing to bind the names to, so the statement gives no row.
        if (!spec) return;
        imports.push_back(Json::array(
            {Reader::line(n), *spec, flat(named_specifiers(n, "import_specifier")), text_or_null(default_import_name(n))}));
      }
    });
    // Takes declarations at any depth the walk reaches, so an alias inside a function body is
    // listed beside a top-level one.
    walk_tree(root_, [&](TSNode n) {
      if (Reader::type(n) != "lexical_declaration") return;
      for (const auto& [alias, target] : lexical_aliases(n)) aliases.push_back(Json::array({alias, target, Reader::line(n)}));
    });
    out["declarations"] = std::move(declarations);
    out["imports"] = std::move(imports);
    out["aliases"] = std::move(aliases);
    out["exports"] = exports();
    out["calls"] = calls();
    out["members"] = class_members();
    return out;
  }

 private:
  // One row for each export statement: [line, type only, module, namespace name, star, flat names,
  // declared names, default name]. `export { a as b } from "./m"` gives module "./m", star false
  // and names [a, b]; `export function f() {}` gives a null module and declared [f]. Slots that do
  // not apply keep their initial null, false or empty list.
  Json exports() const {
    Json out = Json::array();
    walk_tree(root_, [&](TSNode n) {
      if (Reader::type(n) != "export_statement") return;
      const bool type_only = Reader::has_child_of(n, "type", true);
      const TSNode clause = Reader::first_child_of(n, "export_clause");
      const auto spec = module_specifier(n);
      Json ns, star = false, names, declared = Json::array(), deflt;
      if (spec) {
        ns = text_or_null(namespace_export_name(n));
        star = Reader::has_child_of(n, "*");
      }
      // `names` stays null without a clause, while an empty clause gives an empty list, so the two
      // can be told apart. Declared and default names are read only when there is neither a clause
      // nor a module.
      if (!is_null(clause)) {
        names = flat(named_specifiers(clause, "export_specifier"));
      } else if (!spec) {
        for (const std::string& name : exported_declaration_names(n)) declared.push_back(name);
        deflt = text_or_null(default_export_name(n));
      }
      out.push_back(Json::array({Reader::line(n), type_only, text_or_null(spec), std::move(ns), std::move(star),
                                 std::move(names), std::move(declared), std::move(deflt)}));
    });
    return out;
  }

  // Rows are [function id, called name, line]. The whole body is walked, so a call inside a nested
  // function is credited to the enclosing top-level one, and `f(g())` gives a row for each of the
  // two calls.
  Json calls() const {
    Json out = Json::array();
    for (const auto& entry : top_level_function_bodies()) {
      const std::string& fn_id = entry.first;
      walk_tree(entry.second, [&](TSNode n) {
        if (Reader::type(n) != "call_expression") return;
        if (auto name = call_name(n)) out.push_back(Json::array({fn_id, *name, Reader::line(n)}));
      });
    }
    return out;
  }

  Json class_members() const {
    Json out = Json::array();
    walk_tree(root_, [&](TSNode n) {
      const std::string_view t = Reader::type(n);
      if (t != "class_declaration" && t != "abstract_class_declaration" && t != "interface_declaration") return;
      const std::string name = rd_.text(Reader::field(n, "name"));
      // An id needs a name, so a declaration with an empty one contributes nothing.
      if (!name.empty()) walk_class_members(n, make_id(stem_, name), out);
    });
    return out;
  }

  // Falls back to a plain string child when the grammar sets no "source" field. The quotes come
  // off, so `"./a"` reads ./a; an empty module text counts as no module.
  std::optional<std::string> module_specifier(TSNode stmt) const {
    TSNode src = Reader::field(stmt, "source");
    if (is_null(src)) src = Reader::first_child_of(stmt, "string");
    if (is_null(src)) return std::nullopt;
    std::string text = support::strip_chars(support::strip(rd_.text(src)), "'\"`");
    if (text.empty()) return std::nullopt;
    return text;
  }

  // Pairs are (name, alias), with the name repeated when there is no alias: `{ a, b as c }` gives
  // (a, a) and (b, c). `kind` picks import or export specifiers, so one walk serves both
  // statements.
  Pairs named_specifiers(TSNode stmt, std::string_view kind) const {
    Pairs out;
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

  // An alias is a declarator whose value is a bare name: `const a = b` gives (a, b), while `const
  // a = b()` gives nothing. Any node other than a lexical declaration gives an empty list, which
  // lets exported_declaration_names pass in a `var` declaration too.
  Pairs lexical_aliases(TSNode n) const {
    Pairs out;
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
    // Keeps the first occurrence, since an aliased name is met twice below. For `export const c =
    // 1, a = b` the aliases add a first, then the loop adds c and finds a already there: the
    // result is [a, c], not source order.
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

  // A default export has a name only when it declares one or is a bare identifier: `export default
  // foo` gives foo, `export default foo()` gives nothing. A statement without the `default`
  // keyword also gives nothing, though its declaration may have a name.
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

  // Looks only at direct children of the root. The returned nodes belong to the tree and are
  // walked by calls().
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
          // The arrow function itself is returned, not its body field, so calls in its parameter
          // defaults are walked as well.
          if (Reader::type(value) == "arrow_function")
            out.emplace_back(make_id(stem_, rd_.text(Reader::field(d, "name"))), value);
        }
      }
    }
    return out;
  }

  // Only a bare name is returned: `f(1)` gives f, `a.f()` gives nothing. The first named child
  // stands in when the node has no "function" field.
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

  // Prefers the "name" field, else takes the first child of a name kind. Heritage clauses also
  // accept a plain identifier there; type annotations do not. Both callers drop an empty result.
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

  // Collects (name, role) pairs from a type. For `Map<string, Foo[]>` with role "type" the result
  // is (Map, type) and (Foo, generic_arg). `out` stores the role pointer itself, so a role must be
  // a string literal or otherwise outlive the list.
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
      // Only the argument lists are followed, because the generic's own name was given just above
      // and would otherwise appear twice.
      for (TSNode c : Reader::children(n))
        if (Reader::type(c) == "type_arguments")
          for (TSNode a : Reader::children(c, true)) type_refs(a, "generic_arg", out, depth + 1);
    } else {
      // Unions, arrays and other wrappers add no name of their own and hand the role down
      // unchanged, so an array inside a type argument still yields generic_arg.
      for (TSNode c : Reader::children(n, true)) type_refs(c, role, out, depth + 1);
    }
  }

  // Appends rows of [source id, target name, relation, context, line]. Targets stay bare names as
  // written, since one file's tree cannot tell which declaration they mean. The source is the
  // class for bases and fields, and the method for parameter and return types.
  void walk_class_members(TSNode cls, const std::string& class_id, Json& out) const {
    auto use = [&](const std::string& source, const std::string& name, const char* relation, const char* context,
                   int line) { out.push_back(Json::array({source, name, relation, context, line})); };
    auto uses = [&](TSNode clause, const char* relation) {
      for (const std::string& name : heritage_entries(clause)) use(class_id, name, relation, "type", Reader::line(clause));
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
        // JavaScript's grammar puts the base directly under class_heritage, with no clause node
        // between, so the heritage node itself is read as the clause. Doing this when clauses were
        // found would read the wrong level.
        if (!clauses) uses(c, "inherits");
      } else if (t == "extends_type_clause") {
        uses(c, "inherits");
      }
    }
    auto references = [&](TSNode type, const std::string& source, const char* plain_context, int line) {
      std::vector<std::pair<std::string, const char*>> refs;
      type_refs(type, "type", refs);
      // For a parameter of type `Map<string, Foo>`, Map gets the context "parameter_type" and Foo
      // gets "generic_arg". The string_view makes this a comparison of text; two plain char
      // pointers would be compared by address.
      for (auto& [name, role] : refs)
        use(source, name, "references", std::string_view(role) == "generic_arg" ? "generic_arg" : plain_context, line);
    };
    for (TSNode m : Reader::children(Reader::field(cls, "body"), true)) {
      const std::string_view t = Reader::type(m);
      // Every row of a member carries the line where the member starts, even if the type stands
      // further down.
      const int line = Reader::line(m);
      if (t == "method_definition" || t == "method_signature" || t == "abstract_method_signature") {
        const TSNode name = Reader::field(m, "name");
        if (is_null(name)) continue;
        // Built on the class id, so methods of the same name in two classes stay apart, while
        // overloads within one class share an id.
        const std::string method_id = make_id(class_id, rd_.text(name));
        for (TSNode p : Reader::children(Reader::field(m, "parameters"), true)) {
          const std::string_view pt = Reader::type(p);
          // Only these two kinds are read for a type, and a parameter without an annotation gives
          // no row.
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

  std::string stem_;
  Reader rd_;
  TSNode root_;
};

// ---- Python ---------------------------------------------------------------------------

class PyFile {
 public:
  // symbols_ refers to a thread-local table that is refilled when another grammar is asked for.
  // The object must therefore stay on its thread and be finished before a scan with another
  // grammar starts there.
  PyFile(const std::string& path, TSNode root, std::string_view source)
      : stem_(file_stem(path)), source_(source), rd_(source), root_(root), symbols_(Symbols::of(ts_node_language(root))) {}

  Json facts() const {
    Json out = Json::object();
    out["from_imports"] = from_imports();
    out["calls"] = calls();
    return out;
  }

 private:
  // Most of a tree is expressions, and a well-formed expression or simple
  // statement holds no statement: only a subtree with an error may hide one.
  bool holds_no_statement(TSNode n, TSSymbol symbol) const {
    // The bounds test comes first because an ERROR node's symbol is the largest value of its type,
    // far past the table's end.
    return symbol < symbols_.leaf_statement.size() && symbols_.leaf_statement[symbol] && !ts_node_has_error(n);
  }

  // `fn(statement)` for every from-import statement, in the order of a walk
  // that keeps out of what holds no statement.
  template <class Fn>
  void each_import_from(Fn&& fn) const {
    // The shortcut rests on a tree without syntax errors; with one, a statement may sit inside an
    // expression and only the walk below finds it.
    if (!ts_node_has_error(root_)) {
      const detail::FlatTree* flat = detail::FlatTreeScope::for_walk(root_);
      // The flat tree is used only if it begins at this very root, so that its entries cover the
      // whole file.
      if (flat != nullptr && flat->index_of(root_) == 0) {
        // Without a syntax error every such statement starts with its "from"
        // and lies where that walk goes (no statement sits in an expression):
        // the statements are the nodes of that kind starting where "from"
        // occurs in the text, met in the same order.
        const detail::FlatTree::Entries& entries = flat->entries();
        // Carried from one hit to the next: hits only move forward in the text, so each search can
        // start where the last one ended. This needs the entries in order of start byte.
        auto from = entries.begin();
        for (size_t at = source_.find("from"); at != std::string_view::npos; at = source_.find("from", at + 1)) {
          from = std::lower_bound(from, entries.end(), at, [](const detail::FlatTree::Entry& e, size_t byte) {
            return ts_node_start_byte(e.node) < byte;
          });
          // Several nodes can start at one byte: in a file that opens with `from a import b`, both
          // the module and the statement start at 0, so the loop steps past the first. For a
          // "from" inside a string or a longer word no entry has the right kind, and nothing is
          // reported.
          for (auto it = from; it != entries.end() && ts_node_start_byte(it->node) == at; ++it)
            if (ts_node_symbol(it->node) == symbols_.import_from) {
              fn(it->node);
              break;
            }
        }
        return;
      }
    }
    // The result tells the walk whether to go down. A from-import is reported before its own
    // subtree is ruled out.
    detail::each_python_inner_node(root_, [&](TSNode n, unsigned) {
      const TSSymbol symbol = ts_node_symbol(n);
      if (symbol == symbols_.import_from) fn(n);
      return !holds_no_statement(n, symbol);
    });
  }

  // Rows are [line, module, leading dots, flat (imported, local) names]. `from ..pkg import a as
  // b, c` gives module "pkg", dots 2 and names [a, b, c, c]. A wildcard import adds no name, so
  // its list is empty.
  Json from_imports() const {
    Json out = Json::array();
    each_import_from([&](TSNode n) {
      std::optional<std::pair<std::string, int>> module;
      Pairs names;  // (imported, local)
      bool after_import = false;
      for (TSNode c : Reader::children(n)) {
        const std::string_view t = Reader::type(c);
        // The `import` keyword divides the statement: a dotted name before it is the module, one
        // after it is an imported name.
        if (!ts_node_is_named(c) && t == "import") {
          after_import = true;
        } else if (!after_import) {
          if (t == "relative_import") {
            const std::string text = rd_.text(c);
            size_t dots = 0;
            while (dots < text.size() && text[dots] == '.') ++dots;
            std::string name = text.substr(dots);
            const TSNode dotted = Reader::first_child_of(c, "dotted_name");
            // The dotted name replaces the text after the dots, which may hold spaces. Without
            // one, as in `from . import x`, the name stays empty and the dot count alone gives the
            // module.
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
      // An empty module name is accepted only with dots: `from . import x` passes with dots 1.
      if (module && (module->second != 0 || !module->first.empty()))
        out.push_back(Json::array({Reader::line(n), module->first, module->second, flat(names)}));
    });
    return out;
  }

  // Only functions directly under the root are sources; calls in functions nested inside them are
  // credited to the outer one. Rows match the JavaScript ones: [function id, called name, line].
  Json calls() const {
    Json out = Json::array();
    for (TSNode c : Reader::children(root_)) {
      if (Reader::type(c) != "function_definition") continue;
      const TSNode name = Reader::field(c, symbols_.name_field);
      const TSNode body = Reader::field(c, symbols_.body_field);
      if (is_null(name) || is_null(body)) continue;
      const std::string fn_id = make_id(stem_, rd_.text(name));
      detail::each_python_inner_node(body, [&](TSNode n, unsigned) {
        if (!symbols_.is_call(n)) return true;
        const TSNode f = Reader::field(n, symbols_.function_field);
        // A call through an attribute, such as `a.f()`, gives no row. The walk still goes down
        // after either kind, so calls among the arguments are found.
        if (Reader::type(f) == "identifier") out.push_back(Json::array({fn_id, rd_.text(f), Reader::line(n)}));
        return true;
      });
    }
    return out;
  }

  // What the scans compare node symbols with, read once per grammar.
  struct Symbols {
    TSSymbol import_from = 0;
    std::vector<bool> leaf_statement;  // by symbol: a statement or expression part that holds no statement
    std::vector<bool> call;            // by symbol: the node type reads "call"
    TSFieldId name_field = 0, body_field = 0, function_field = 0;

    bool is_call(TSNode n) const {
      const TSSymbol s = ts_node_symbol(n);
      return s < call.size() && call[s];
    }

    // Keeps the table of the last grammar used on this thread, so scanning many files of one
    // language looks the names up once. Asking for another grammar overwrites the table behind
    // references handed out earlier.
    static const Symbols& of(const TSLanguage* language) {
      thread_local const TSLanguage* read_for = nullptr;
      thread_local Symbols symbols;
      if (language == read_for) return symbols;
      symbols = Symbols();
      const auto symbol = [&](const char* name) {
        return ts_language_symbol_for_name(language, name, static_cast<uint32_t>(std::strlen(name)), true);
      };
      symbols.import_from = symbol("import_from_statement");
      const auto field = [&](const char* name) {
        return ts_language_field_id_for_name(language, name, static_cast<uint32_t>(std::strlen(name)));
      };
      symbols.name_field = field("name");
      symbols.body_field = field("body");
      symbols.function_field = field("function");
      symbols.leaf_statement.assign(ts_language_symbol_count(language), false);
      // Compound statements such as `if` are left out because their bodies can hold imports. A
      // name the grammar lacks looks up as 0 and is skipped, which only means a little more
      // walking.
      for (const char* name : {"expression_statement", "return_statement", "decorator", "parameters",
                               "argument_list", "assert_statement", "raise_statement", "delete_statement",
                               "global_statement", "nonlocal_statement", "import_statement", "import_from_statement",
                               "string"})
        if (const TSSymbol s = symbol(name); s != 0 && s < symbols.leaf_statement.size()) symbols.leaf_statement[s] = true;
      symbols.call.assign(ts_language_symbol_count(language), false);
      // Goes through all symbols by name, since several ids can share one node name and a lookup
      // by name returns just one.
      for (TSSymbol s = 0; s < symbols.call.size(); ++s) {
        const char* name = ts_language_symbol_name(language, s);
        symbols.call[s] = name != nullptr && std::string_view(name) == "call";
      }
      read_for = language;
      return symbols;
    }
  };

  std::string stem_;
  std::string_view source_;
  Reader rd_;
  TSNode root_;
  const Symbols& symbols_;
};

// The facts of `source` parsed here with the named grammar; null on any failure.
template <class File>
Json parse_and_scan(const std::string& path, const std::string& grammar_name, const std::string& source) {
  try {
    const TSLanguage* language = grammar(grammar_name);
    // Tree-sitter counts bytes in 32 bits, so a source longer than 4294967295 bytes is refused
    // before parsing.
    if (!language || source.size() > 0xFFFFFFFFull) return Json();
    ParserPtr parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), language)) return Json();
    const TreePtr tree = parse_source(parser.get(), source, path);
    if (!tree) return Json();
    // The facts must be complete Json before this returns, because the tree is freed on the way
    // out.
    return File(path, ts_tree_root_node(tree.get()), source).facts();
  } catch (...) {
    return Json();
  }
}

}  // namespace

bool is_js_fact_input(const std::string& path) {
  const std::string suffix = support::path_suffix(path);
  for (auto s : detail::JS_CACHE_BYPASS_SUFFIXES)
    if (s == suffix) return true;
  return false;
}

bool is_python_fact_input(const std::string& path) { return support::path_suffix(path) == ".py"; }

// The caller owns the tree and the text and must keep both until this returns. Exceptions pass
// through; the callers here catch them.
Json scan_js_symbol_facts(const std::string& path, TSNode root, std::string_view source) {
  return JsFile(path, root, source).facts();
}

Json scan_python_symbol_facts(const std::string& path, TSNode root, std::string_view source) {
  return PyFile(path, root, source).facts();
}

Json read_js_symbol_facts(const std::string& path) {
  std::string source;
  std::string error;
  if (!read_source_bytes(path, source, error)) return Json();
  std::string vue_lang;
  if (support::path_suffix(path) == ".vue") {
    detail::VueMask mask = detail::vue_mask_non_script(source);
    // The mask replaces the text before parsing, and the language it reports picks the grammar.
    // Without one, vue_lang stays empty and js_fact_grammar falls back to TypeScript.
    source = std::move(mask.text);
    if (mask.lang) vue_lang = *mask.lang;
  }
  return parse_and_scan<JsFile>(path, js_fact_grammar(path, vue_lang), source);
}

Json read_python_symbol_facts(const std::string& path) {
  std::string source;
  std::string error;
  if (!read_source_bytes(path, source, error)) return Json();
  return parse_and_scan<PyFile>(path, "python", source);
}

// Never throws for a failed scan: the record just goes without facts. A tree from a different
// grammar, say a .ts file parsed as tsx, is left alone too. Vue files are excluded because their
// grammar depends on the script's language, which is not known here.
void add_symbol_facts(const std::string& path, TSNode root, std::string_view source, FileRecord& record) {
  try {
    // Only a tree of the grammar the pass itself would parse with gives the same facts.
    if (is_python_fact_input(path)) {
      if (ts_node_language(root) == grammar("python"))
        record.extra[SYMBOL_FACTS_KEY] = scan_python_symbol_facts(path, root, source);
    } else if (is_js_fact_input(path) && support::path_suffix(path) != ".vue") {
      if (ts_node_language(root) == grammar(js_fact_grammar(path, "")))
        record.extra[SYMBOL_FACTS_KEY] = scan_js_symbol_facts(path, root, source);
    }
  } catch (...) {
    // The key must be absent, not null, since its absence is what makes the later pass parse the
    // file itself.
    record.extra.erase(SYMBOL_FACTS_KEY);
  }
}

// `.tsx` has its own grammar because JSX clashes with angle-bracket casts. vue_lang matters only
// for .vue: "jsx" gives javascript, while "ts" or an empty value gives typescript. Any suffix not
// named here is read as JavaScript.
std::string js_fact_grammar(const std::string& path, const std::string& vue_lang) {
  const std::string suffix = support::path_suffix(path);
  if (suffix == ".tsx") return "tsx";
  if (suffix == ".ts" || suffix == ".mts" || suffix == ".cts") return "typescript";
  if (suffix == ".vue") return (vue_lang == "js" || vue_lang == "jsx") ? "javascript" : "typescript";
  return "javascript";
}

}  // namespace kelvora::extraction
