/*
 * Walks the parse tree of one Lisp file twice to build its graph record. The form walk goes
 * through the forms in source order, adds nodes and edges for the definitions and imports it
 * recognises, and queues the bodies of callable definitions. An index from label to node id is
 * then made, and the call walk searches the queued bodies for list heads found in that index. The
 * current package is carried from form to form and decides which node contains the next
 * definition, so the order of the form walk matters.
 */
#include "kelvora/extractors/commonlisp.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// One list feeds both the Kind enum and the vocabulary, which keeps the constants and the node
// names in step. Each quoted string has to be the grammar's own node name.
#define CL_TYPES(X)                                   \
  X(list_lit, "list_lit")                             \
  X(sym_lit, "sym_lit")                               \
  X(kwd_lit, "kwd_lit")                               \
  X(str_lit, "str_lit")                               \
  X(package_lit, "package_lit")                       \
  X(include_reader_macro, "include_reader_macro")     \
  X(defun, "defun")                                   \
  X(defun_header, "defun_header")                     \
  X(defun_keyword, "defun_keyword")                   \
  X(defmethod, "defmethod")                           \
  X(defgeneric, "defgeneric")                         \
  X(defmacro, "defmacro")                             \
  X(open_paren, "(")                                  \
  X(close_paren, ")")

// Empty because the extractor finds children by their kind and never by field name.
#define CL_FIELDS(X)

enum Kind { CL_TYPES(KELVORA_VOCAB_ENUM) };

const GrammarChoice CL_GRAMMAR{"commonlisp", "tree_sitter_commonlisp", COMMONLISP_MISSING_TEXT};

constexpr size_t DOCSTRING_LABEL_CHARS = 120;

template <size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Lisp id: every part through the character map, then the id recipe.
template <class... Parts>
std::string lisp_id(const Parts&... parts) {
  return make_id(cl_char_map(parts)...);
}

std::string strip_quotes(const std::string& text) { return support::strip_chars(text, "\""); }

// The label of the label index: " (macro)" and " (generic)" removed, then
// the shared key in lower case.
std::string cl_label_key(const std::string& label) {
  std::string plain = support::replace_all(support::replace_all(label, " (macro)", ""), " (generic)", "");
  return lower_label_key(plain);
}

class CommonLispExtractor {
 public:
  CommonLispExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), commonlisp_vocabulary(), file.source()),
        rb_(path),
        scope_(make_id(extraction::file_stem(path))) {}

  FileRecord run(TSNode root) {
    file_id_ = lisp_id(scope_);
    rb_.add_node(file_id_, support::path_name(rb_.path()), 1);
    form_walk(root);
    // The index needs the nodes of the whole file, so it is built between the two walks. This lets
    // a body call a function that is defined further down.
    labels_ = rb_.label_index(cl_label_key);
    for (const auto& [caller, body] : bodies_) call_walk(caller, body);
    rb_.filter_dangling({"imports", "imports_from"});
    return rb_.finish(false);
  }

 private:
  // ---- form walk ----

  void form_walk(TSNode root) {
    std::vector<TSNode> stack;
    auto push_children = [&](TSNode n) {
      // Children are pushed last to first so that they pop in source order; an in-package form
      // must be handled before the definitions that follow it. The test runs before the decrement
      // takes effect, so a count of zero ends the loop at once.
      for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
    };
    push_children(root);
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      const int k = sx_.kind(n);
      if (k == list_lit) {
        // A recognised form is closed to this walk, while other lists are opened. A defun inside
        // (progn ...) or (eval-when ...) is therefore still found.
        if (!handle_form(n)) push_children(n);
      } else if (k == include_reader_macro) {
        push_children(n);
      }
    }
  }

  // The text of the form's first symbol child, wherever it stands.
  std::optional<std::string> first_symbol(TSNode form) const {
    TSNode s = sx_.first_child(form, sym_lit);
    if (ts_node_is_null(s)) return std::nullopt;
    return sx_.text(s);
  }

  // Strips the leading marks and keeps the case of the rest: ":use" gives "use" and "#:foo" gives
  // "foo". Text made only of marks gives an empty name.
  std::string keyword_name(TSNode kwd) const {
    std::string text = sx_.text(kwd);
    size_t b = 0;
    while (b < text.size() && text[b] == ':') ++b;
    while (b < text.size() && (text[b] == '#' || text[b] == ':')) ++b;
    return text.substr(b);
  }

  // The first keyword (its name) or symbol other than the form's own operator
  // (its text), whichever comes first.
  std::optional<std::string> named_argument(TSNode form, std::string_view operator_name) const {
    // The operator name must be passed in lower case, since only the symbol's side is lowered for
    // the comparison. The returned text keeps its own case.
    for (TSNode c : sx_.children(form)) {
      const int k = sx_.kind(c);
      if (k == kwd_lit) return keyword_name(c);
      if (k == sym_lit) {
        std::string text = sx_.text(c);
        if (support::to_lower(text) != operator_name) return text;
      }
    }
    return std::nullopt;
  }

  std::string parent_id() const {
    if (package_) {
      const std::string id = lisp_id(scope_, *package_);
      // An in-package form may name a package that has no node in this record. Definitions then
      // hang from the file node, so a "contains" edge does not start at a missing id.
      if (rb_.has_node(id)) return id;
    }
    return file_id_;
  }

  // The grammar reads "ql:quickload" as a package-qualified symbol, not as a
  // plain one, so the form's operator is found from its first value.
  bool is_quickload(TSNode form) const {
    // The first value decides: a symbol, list, keyword or string in front rules quickload out, and
    // nodes of other kinds are passed over.
    for (TSNode c : sx_.named_children(form)) {
      if (sx_.is(c, package_lit)) return support::to_lower(sx_.text(c)) == "ql:quickload";
      if (sx_.is(c, sym_lit) || sx_.is(c, list_lit) || sx_.is(c, kwd_lit) || sx_.is(c, str_lit)) return false;
    }
    return false;
  }

  // True when the form is recognised (and so not descended into).
  bool handle_form(TSNode form) {
    // Function-like definitions come as a defun child that keeps the operator in its header, so
    // they are tested before the dispatch on the form's first symbol.
    if (TSNode fn = sx_.first_child(form, defun); !ts_node_is_null(fn)) {
      function_definition(fn);
      return true;
    }
    if (is_quickload(form)) {
      module_import(form);
      return true;
    }
    const auto head = first_symbol(form);
    if (!head) return false;
    const std::string op = support::to_lower(*head);
    if (op == "defpackage") {
      package_definition(form);
    } else if (op == "in-package") {
      // Replaces the package for the forms that follow. When no name is found it becomes none, and
      // parent_id falls back to the file node.
      package_ = named_argument(form, "in-package");
    } else if (op == "defclass") {
      class_definition(form);
    } else if (op == "require") {
      module_import(form);
    } else if (among(CL_DATA_DEFINERS, op) || among(CL_MACRO_DEFINERS, op) ||
               (!among(CL_NOT_DEFINERS, op) && support::starts_with(op, "def"))) {
      general_definition(form, op);
    } else {
      return false;
    }
    return true;
  }

  void package_definition(TSNode form) {
    const auto name = named_argument(form, "defpackage");
    if (!name) return;
    // Definitions after this form belong to this package until another defpackage or in-package
    // form replaces it.
    package_ = name;
    const int line = Syntax::line(form);
    const std::string id = lisp_id(scope_, *name);
    rb_.add_node(id, *name, line);
    rb_.add_edge(file_id_, id, "contains", line);
    for (TSNode clause : sx_.children(form)) {
      // Option clauses such as (:use :foo :bar) are lists without a symbol child. All keywords but
      // "use" are collected first and kept only if "use" was among them, so this clause gives two
      // imports, for "foo" and "bar", and an :export clause gives none.
      if (!sx_.is(clause, list_lit) || sx_.has_child(clause, sym_lit)) continue;
      std::vector<std::string> names;
      bool use = false;
      for (TSNode c : sx_.children(clause)) {
        if (!sx_.is(c, kwd_lit)) continue;
        std::string kw = keyword_name(c);
        if (kw == "use") use = true;
        else names.push_back(std::move(kw));
      }
      if (!use) continue;
      for (const auto& used : names) rb_.add_edge(id, stub(used), "imports", Syntax::line(clause));
    }
  }

  void class_definition(TSNode form) {
    std::vector<TSNode> symbols;
    for (TSNode c : sx_.children(form))
      if (sx_.is(c, sym_lit)) symbols.push_back(c);
    // The first symbol is the operator itself and the second is the class name, so fewer than two
    // means there is nothing to name.
    if (symbols.size() < 2) return;
    const std::string name = sx_.text(symbols[1]);
    const int line = Syntax::line(form);
    const std::string id = lisp_id(scope_, name);
    rb_.add_node(id, name, line);
    rb_.add_edge(parent_id(), id, "contains", line);
    // The name is a plain symbol, so the first list is the superclass list: (defclass circle
    // (shape) ...) gives an "inherits" edge from circle to shape.
    TSNode supers = sx_.first_child(form, list_lit);
    if (ts_node_is_null(supers)) return;
    for (TSNode c : sx_.children(supers)) {
      if (!sx_.is(c, sym_lit)) continue;
      const std::string super = sx_.text(c);
      const std::string local = lisp_id(scope_, super);
      // The file's own class is the target if its node has already been added; otherwise a stub
      // stands for the name.
      rb_.add_edge(id, rb_.has_node(local) ? local : stub(super), "inherits", Syntax::line(supers));
    }
  }

  // Serves both require and quickload forms. The first keyword or string is the module, so :foo
  // and "foo" lead to the same stub, and the edge starts at the file node whatever the current
  // package is.
  void module_import(TSNode form) {
    TSNode arg = sx_.first_child_of(form, {kwd_lit, str_lit});
    if (ts_node_is_null(arg)) return;
    const std::string name = sx_.is(arg, kwd_lit) ? keyword_name(arg) : strip_quotes(sx_.text(arg));
    if (name.empty()) return;
    rb_.add_edge(file_id_, stub(name), "imports", Syntax::line(form));
  }

  void function_definition(TSNode fn) {
    TSNode header = sx_.first_child(fn, defun_header);
    if (ts_node_is_null(header)) return;
    // Stays defun when the header has no keyword node of a known kind, which gives the plain
    // "name()" label.
    int kind = defun;
    TSNode keyword = sx_.first_child(header, defun_keyword);
    TSNode kind_node = sx_.first_child_of(keyword, {defun, defmethod, defgeneric, defmacro});
    if (!ts_node_is_null(kind_node)) kind = sx_.kind(kind_node);
    TSNode name_node = sx_.first_child(header, sym_lit);
    if (ts_node_is_null(name_node)) return;
    const std::string name = sx_.text(name_node);
    std::string label;
    switch (kind) {
      case defmethod: label = "." + name + "()"; break;
      case defgeneric: label = name + " (generic)"; break;
      case defmacro: label = name + " (macro)"; break;
      default: label = name + "()"; break;
    }
    const int line = Syntax::line(fn);
    // The id is built from the name without the kind, so a generic function and its methods in
    // this file share one id.
    const std::string id = lisp_id(scope_, name);
    rb_.add_node(id, label, line);
    rb_.add_edge(parent_id(), id, kind == defmethod ? "method" : "contains", line);
    if (kind == defmethod) {
      TSNode lambda_list = sx_.first_child(header, list_lit);
      for (TSNode param : sx_.children(lambda_list)) {
        // Only a parameter written as a list can carry a class. In ((s circle) n) the first
        // parameter holds the symbols s and circle, giving a "specializes" edge to circle, and n
        // is skipped.
        if (!sx_.is(param, list_lit)) continue;
        std::vector<TSNode> symbols;
        for (TSNode c : sx_.children(param))
          if (sx_.is(c, sym_lit)) symbols.push_back(c);
        if (symbols.size() >= 2)
          rb_.add_edge(id, lisp_id(scope_, sx_.text(symbols[1])), "specializes", Syntax::line(param));
      }
    }
    docstring(fn, id);
    std::vector<TSNode> body;
    for (TSNode c : sx_.children(fn)) {
      const int k = sx_.kind(c);
      // What remains after the parentheses, the header and direct string children is the code that
      // the call walk will search.
      if (k != open_paren && k != close_paren && k != defun_header && k != str_lit) body.push_back(c);
    }
    if (!body.empty()) bodies_.emplace_back(id, std::move(body));
  }

  // The definer must be in lower case, as handle_form passes it, because it is compared with
  // lowered symbols and with the lower-case tables.
  void general_definition(TSNode form, const std::string& definer) {
    std::vector<TSNode> children;
    for (TSNode c : sx_.children(form)) {
      const int k = sx_.kind(c);
      if (k != open_paren && k != close_paren) children.push_back(c);
    }
    // The name follows the definer symbol.
    std::optional<std::string> name;
    bool past_definer = false;
    for (TSNode c : children) {
      const int k = sx_.kind(c);
      if (!past_definer) {
        past_definer = k == sym_lit && support::to_lower(sx_.text(c)) == definer;
        continue;
      }
      if (k == sym_lit) {
        name = sx_.text(c);
        break;
      }
      // A name may be wrapped with options: (defstruct (point ...) ...) is named "point". A list
      // without a symbol ends the search with no name, and the form then adds nothing.
      if (k == list_lit) {
        TSNode inner = sx_.first_child(c, sym_lit);
        if (!ts_node_is_null(inner)) name = sx_.text(inner);
        break;
      }
    }
    if (!name) return;
    const bool data = among(CL_DATA_DEFINERS, definer);
    // Data is ruled out first because "define-symbol-macro" also contains "macro"; its name must
    // keep the plain label without " (macro)".
    const bool macro = !data && (among(CL_MACRO_DEFINERS, definer) || definer.find("macro") != std::string::npos);
    const std::string label = data ? *name : macro ? *name + " (macro)" : *name + "()";
    const int line = Syntax::line(form);
    const std::string id = lisp_id(scope_, *name);
    rb_.add_node(id, label, line);
    rb_.add_edge(parent_id(), id, "contains", line);
    if (!among(CL_VALUE_DEFINERS, definer)) docstring(form, id);
    if (data) return;
    // Steps over the definer, the name, the parameter list and the docstring, at most one child
    // per call; a part that is absent consumes nothing. For (defroute home (req) "Doc" (render
    // req)) the position goes 1, 2, 3, 4, and only (render req) is queued.
    size_t at = 0;
    auto skip = [&](std::initializer_list<int> kinds) {
      if (at >= children.size()) return;
      const int k = sx_.kind(children[at]);
      for (int want : kinds)
        if (k == want) {
          ++at;
          return;
        }
    };
    skip({sym_lit});
    skip({sym_lit, list_lit});
    skip({list_lit});
    skip({str_lit});
    if (at < children.size()) bodies_.emplace_back(id, std::vector<TSNode>(children.begin() + at, children.end()));
  }

  // Only the first string of the form counts, even when it is empty.
  void docstring(TSNode form, const std::string& owner) {
    TSNode s = sx_.first_child(form, str_lit);
    if (ts_node_is_null(s)) return;
    const std::string text = strip_quotes(sx_.text(s));
    if (text.empty()) return;
    const int line = Syntax::line(s);
    // Derived from the owner's id, so each definition has its own rationale id.
    const std::string id = lisp_id(owner, "rationale");
    Json n = Json::object();
    n["id"] = id;
    n["label"] = support::utf8_prefix(text, DOCSTRING_LABEL_CHARS);
    n["file_type"] = "rationale";
    n["source_file"] = rb_.path();
    n["source_location"] = loc(line);
    rb_.add_node_record(std::move(n));
    rb_.add_edge(id, owner, "rationale_for", line);
  }

  // A sourceless stub with the Lisp id of the bare name, made once.
  std::string stub(const std::string& name) {
    // Leaves out the file scope, unlike the ids of definitions, so the same module named in two
    // files gets the same id.
    const std::string id = lisp_id(name);
    if (!rb_.has_node(id)) {
      Record n = extraction::stub_node_record(id, name);
      n["origin_file"] = rb_.path();
      rb_.add_node_record(std::move(n));
    }
    return id;
  }

  // ---- call walk ----

  void call_walk(const std::string& caller, const std::vector<TSNode>& body) {
    for (TSNode top : body) {
      preorder(top, [&](TSNode n) {
        const int k = sx_.kind(n);
        // Stops at a nested definition so that its calls are not credited to the enclosing caller.
        if (k == defun) return false;
        if (k != list_lit) return true;
        const auto head = first_symbol(n);
        // A list without a symbol is still opened, since calls can sit deeper: in the bindings ((x
        // (foo))) the outer list has no head, yet (foo) is reached.
        if (!head) return true;
        const std::string op = support::to_lower(*head);
        // Special forms are not callees, even if the file defines the same name, but their
        // arguments are searched.
        if (among(CL_SPECIAL_FORMS, op)) return true;
        auto hit = labels_.find(op);
        // A definition that calls itself gets no edge. The pair check stands last so that it sees
        // only resolved calls to another node.
        if (hit != labels_.end() && hit->second != caller && rb_.first_call_pair(caller, hit->second))
          rb_.add_edge(caller, hit->second, "calls", Syntax::line(n));
        return true;
      });
    }
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string scope_;
  std::string file_id_;
  // The package in force at the current point of the form walk; the call walk does not use it.
  std::optional<std::string> package_;
  // Caller ids with the nodes to search. The nodes are handles into the parse tree, so the tree
  // must outlive the call walk.
  std::vector<std::pair<std::string, std::vector<TSNode>>> bodies_;
  std::unordered_map<std::string, std::string> labels_;
};

}  // namespace

std::string cl_char_map(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  // Works byte by byte, and bytes outside the table, such as "-" or those of UTF-8 sequences, pass
  // through unchanged. "foo=" becomes "foo_eq" and "*x*" becomes "_starx_star".
  for (char c : part) {
    switch (c) {
      case '=': out += "_eq"; break;
      case '<': out += "_lt"; break;
      case '>': out += "_gt"; break;
      case '?': out += "_p"; break;
      case '!': out += "_bang"; break;
      case '+': out += "_plus"; break;
      case '*': out += "_star"; break;
      case '/': out += "_slash"; break;
      case '%': out += "_pct"; break;
      case '&': out += "_amp"; break;
      default: out += c; break;
    }
  }
  return out;
}

KELVORA_DEFINE_VOCABULARY(commonlisp_vocabulary, CL_TYPES, CL_FIELDS)

FileRecord extract_commonlisp(const std::string& path) {
  return run_extractor<CommonLispExtractor>(path, CL_GRAMMAR);
}

}  // namespace kelvora::extractors
