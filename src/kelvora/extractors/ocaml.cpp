/*
 * Extracts the definitions of an OCaml file and the calls between them. walk_structure() goes down
 * the tree with a Scope that tells each node its container and its enclosing top-level value; it
 * creates nodes as it meets definitions and only notes calls in sites_. After the walk, call()
 * binds each noted call to a local definition or to a stub. The calls have to wait because local_
 * and own_modules_ are complete only when the whole file has been seen.
 */
#include "kelvora/extractors/ocaml.hpp"

#include <optional>
#include <set>
#include <unordered_map>

#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// The enum below and the vocabulary at the end both expand this list, so a node type is added in
// one place.
#define OCAML_TYPES(X)                                  \
  X(compilation_unit, "compilation_unit")               \
  X(structure, "structure")                             \
  X(open_module, "open_module")                         \
  X(module_path, "module_path")                         \
  X(module_name, "module_name")                         \
  X(value_name, "value_name")                           \
  X(constructor_name, "constructor_name")               \
  X(module_definition, "module_definition")             \
  X(module_binding, "module_binding")                   \
  X(module_type_definition, "module_type_definition")   \
  X(module_type_name, "module_type_name")               \
  X(value_definition, "value_definition")               \
  X(let_binding, "let_binding")                         \
  X(value_specification, "value_specification")         \
  X(type_definition, "type_definition")                 \
  X(type_binding, "type_binding")                       \
  X(type_constructor, "type_constructor")               \
  X(variant_declaration, "variant_declaration")         \
  X(constructor_declaration, "constructor_declaration") \
  X(application_expression, "application_expression")   \
  X(value_path, "value_path")

// Empty because this extractor finds children by node type and not by field name.
#define OCAML_FIELDS(X)

enum Kind { OCAML_TYPES(KELVORA_VOCAB_ENUM) };

const GrammarChoice OCAML_GRAMMAR{"ocaml", "tree_sitter_ocaml", "tree-sitter-ocaml not installed"};
const GrammarChoice OCAML_INTERFACE_GRAMMAR{"ocaml_interface", "tree_sitter_ocaml", "tree-sitter-ocaml not installed"};

// Passed down the walk by value, so a change made for one subtree does not reach its siblings.
struct Scope {
  std::string container;
  std::string value;        // the enclosing top-level value, "" for none
  bool parent_top = false;  // the node's parent is the compilation unit or a module body
};

// One function application, kept until all definitions are known. For `List.map f xs` the callee
// is map, the root module List and the path text "List.map".
struct CallSite {
  std::string caller;
  std::string callee;
  std::optional<std::string> root_module;
  std::string path_text;
  int line;
};

class OcamlExtractor {
 public:
  OcamlExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), ocaml_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    walk_structure(root);
    for (const auto& site : sites_) call(site);
    return rb_.finish(false);
  }

 private:
  // The last value, module or constructor name directly in a path node.
  std::string last_name(TSNode path) const {
    // A later match overwrites an earlier one, so `A.B` read as a module path gives B. The result
    // is empty when nothing matches.
    std::string name;
    for (TSNode c : sx_.children(path))
      if (sx_.is(c, value_name) || sx_.is(c, module_name) || sx_.is(c, constructor_name)) name = sx_.text(c);
    return name;
  }

  // The outermost qualifier of a path node, or none.
  std::optional<std::string> root_module(TSNode path) const {
    // Paths nest to the left, so the loop goes inward until no module_path is left. For `A.B.f` it
    // moves from A.B to A and returns A. An unqualified name has no module_path and gives none.
    TSNode m = sx_.first_child(path, module_path);
    if (ts_node_is_null(m)) return std::nullopt;
    for (TSNode inner = sx_.first_child(m, module_path); !ts_node_is_null(inner);
         inner = sx_.first_child(m, module_path))
      m = inner;
    return sx_.text(sx_.first_child(m, module_name));
  }

  // A definition node placed in its container; entered into the local definitions.
  std::string define(const std::string& name, int line, const std::string& container) {
    // The id is made from the file stem and the name; the container shows only in the edge. call()
    // later looks the name up in local_ without its module.
    const std::string id = make_id(rb_.stem(), name);
    rb_.add_node(id, name, line);
    if (container == file_id_)
      rb_.add_edge(file_id_, id, "defines", line);
    else
      rb_.add_edge(container, id, "contains", line);
    if (!local_.count(name)) local_[name] = id;
    return id;
  }

  void walk_structure(TSNode root) {
    ContextWalk<Scope> walk;
    auto descend = [&](TSNode n, Scope scope) {
      // Set anew at each descent, so the false in the scopes built below never reaches a child.
      scope.parent_top = sx_.is(n, compilation_unit) || sx_.is(n, structure);
      walk.descend(n, scope);
    };
    walk.run(root, Scope{file_id_, "", false}, [&](TSNode n, const Scope& scope) {
      const int line = Syntax::line(n);
      switch (sx_.kind(n)) {
        case open_module: {
          // `open Base.List` refers to a stub for List. The edge starts at the enclosing
          // container, so an open inside a module belongs to that module.
          const std::string name = last_name(sx_.first_child(n, module_path));
          if (!name.empty()) rb_.add_edge(scope.container, rb_.add_stub(name), "imports_from", line, "", "INFERRED");
          return;
        }
        case module_definition: {
          TSNode binding = sx_.first_child(n, module_binding);
          TSNode name = sx_.first_child(binding, module_name);
          // A module without a name gets no node, but its contents are still walked in the outer
          // container.
          if (ts_node_is_null(name)) return descend(n, scope);
          const std::string id = define(sx_.text(name), line, scope.container);
          // Tells call() that a path starting with this module stays in the file. Module types are
          // entered in the same way.
          own_modules_.insert(sx_.text(name));
          return descend(binding, Scope{id, scope.value, false});
        }
        case module_type_definition: {
          TSNode name = sx_.first_child(n, module_type_name);
          if (ts_node_is_null(name)) return descend(n, scope);
          const std::string id = define(sx_.text(name), line, scope.container);
          own_modules_.insert(sx_.text(name));
          return descend(n, Scope{id, scope.value, false});
        }
        case value_definition: {
          // Only a definition directly in the file or in a module body gets a node. A `let helper
          // = ... in` inside main is just walked, and its calls count as calls of main.
          const bool top = scope.parent_top;
          for (TSNode binding : sx_.children(n)) {
            if (!sx_.is(binding, let_binding)) continue;
            Scope inner = scope;
            TSNode name = sx_.first_child(binding, value_name);
            if (!ts_node_is_null(name) && top) {
              // An operator is written in parentheses: "( + )" loses them, then the spaces, and is
              // defined as "+".
              const std::string label = support::strip(support::strip_chars(sx_.text(name), "()"));
              inner.value = define(label, Syntax::line(binding), scope.container);
            }
            descend(binding, inner);
          }
          return;
        }
        case value_specification: {
          TSNode name = sx_.first_child(n, value_name);
          if (!ts_node_is_null(name)) define(sx_.text(name), line, scope.container);
          return;
        }
        case type_definition:
          for (TSNode binding : sx_.children(n)) {
            if (!sx_.is(binding, type_binding)) continue;
            TSNode name = sx_.first_child(binding, type_constructor);
            if (ts_node_is_null(name)) continue;
            const std::string type_name = sx_.text(name);
            const std::string type_id = define(type_name, Syntax::line(binding), scope.container);
            for (TSNode variants : sx_.children(binding)) {
              if (!sx_.is(variants, variant_declaration)) continue;
              for (TSNode ctor : sx_.children(variants)) {
                TSNode ctor_name = sx_.first_child(ctor, constructor_name);
                if (!sx_.is(ctor, constructor_declaration) || ts_node_is_null(ctor_name)) continue;
                // The type name is part of the id, so two types can each have a constructor of the
                // same name. Constructors do not enter local_, so calls are not bound to them.
                const std::string id = make_id(rb_.stem(), type_name, sx_.text(ctor_name));
                rb_.add_node(id, sx_.text(ctor_name), Syntax::line(ctor));
                rb_.add_edge(type_id, id, "contains", Syntax::line(ctor));
              }
            }
          }
          return;
        case application_expression: {
          // The first named child is the function applied. Only a value path counts; a function
          // passed as an argument is not recorded as a call.
          TSNode head = ts_node_named_child(n, 0);
          if (sx_.is(head, value_path)) {
            const std::string callee = last_name(head);
            if (!callee.empty())
              sites_.push_back({scope.value.empty() ? file_id_ : scope.value, callee, root_module(head),
                                sx_.text(head), line});
          }
          // Arguments can hold further applications, as in `f (g x)`, so the walk goes on below.
          return descend(n, scope);
        }
        default:
          descend(n, scope);
      }
    });
  }

  void call(const CallSite& site) {
    const auto local = local_.find(site.callee);
    // A foreign qualifier wins over a local name. If the file defines its own map, `List.map` goes
    // to a stub named "List.map", which keeps it apart from the local one; otherwise the stub is
    // just "map". A path through one of the file's own modules is treated as local.
    if (site.root_module && !own_modules_.count(*site.root_module)) {
      const std::string target = rb_.add_stub(local != local_.end() ? site.path_text : site.callee);
      rb_.add_edge(site.caller, target, "calls", site.line, "", "INFERRED");
    } else if (local != local_.end()) {
      rb_.add_edge(site.caller, local->second, "calls", site.line);
    } else {
      rb_.add_edge(site.caller, rb_.add_stub(site.callee), "calls", site.line, "", "INFERRED");
    }
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  std::unordered_map<std::string, std::string> local_;
  std::set<std::string> own_modules_;
  std::vector<CallSite> sites_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(ocaml_vocabulary, OCAML_TYPES, OCAML_FIELDS)

FileRecord extract_ocaml(const std::string& path) {
  // Only a suffix written exactly ".mli" takes the interface grammar.
  if (support::path_suffix(path) == ".mli") return run_extractor<OcamlExtractor>(path, OCAML_INTERFACE_GRAMMAR);
  return run_extractor<OcamlExtractor>(path, OCAML_GRAMMAR);
}

}  // namespace kelvora::extractors
