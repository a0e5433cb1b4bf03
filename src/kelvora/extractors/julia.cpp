/*
 * Walks a Julia tree once for modules, types, functions and imports, queueing function bodies on
 * the way, and then searches those bodies for calls. A scope id travels down the first walk: it
 * starts as the file's id and a named module replaces it for its contents. Types, functions and
 * imports hang from that scope. Ids of definitions are made from the file stem and the bare name,
 * without the module, and references and calls build their targets in the same way so that both
 * ends meet.
 */
#include "kelvora/extractors/julia.hpp"

#include "kelvora/extraction/base.hpp"

namespace kelvora::extractors {

namespace {

#define JULIA_TYPES(X)                            \
  X(module_definition, "module_definition")       \
  X(struct_definition, "struct_definition")       \
  X(abstract_definition, "abstract_definition")   \
  X(function_definition, "function_definition")   \
  X(assignment, "assignment")                     \
  X(using_statement, "using_statement")           \
  X(import_statement, "import_statement")         \
  X(selected_import, "selected_import")           \
  X(import_path, "import_path")                   \
  X(scoped_identifier, "scoped_identifier")       \
  X(identifier, "identifier")                     \
  X(type_head, "type_head")                       \
  X(binary_expression, "binary_expression")       \
  X(typed_expression, "typed_expression")         \
  X(signature, "signature")                       \
  X(call_expression, "call_expression")           \
  X(field_expression, "field_expression")

#define JULIA_FIELDS(X) X(f_name, "name")

enum Kind { JULIA_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { JULIA_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice JULIA_GRAMMAR{"julia", "tree_sitter_julia", "tree-sitter-julia not installed"};

// For a long definition the node is the whole function_definition; for the short "f(x) = ..." form
// it is only the right-hand side. calls() has to know which, since the first still contains the
// signature.
struct Queued {
  std::string function;
  TSNode node;
  bool long_form;
};

class JuliaExtractor {
 public:
  JuliaExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), julia_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    structure(root);
    for (const auto& q : queued_) calls(q);
    return rb_.finish(false);
  }

 private:
  std::string named(const std::string& name) { return rb_.ensure_named_node(make_id(rb_.stem(), name), name); }

  // (name, supertype) of a type head; empty texts when absent.
  std::pair<std::string, std::string> type_head_names(TSNode head) const {
    // "Dog <: Animal" gives "Dog" and "Animal", the first and last identifiers of the expression.
    // A head without "<:" gives its identifier and an empty supertype.
    TSNode sub = sx_.first_child(head, binary_expression);
    if (!ts_node_is_null(sub)) {
      std::vector<TSNode> ids;
      for (TSNode c : sx_.children(sub))
        if (sx_.is(c, identifier)) ids.push_back(c);
      if (ids.empty()) return {};
      return {sx_.text(ids.front()), ids.size() >= 2 ? sx_.text(ids.back()) : ""};
    }
    return {sx_.text(sx_.first_child(head, identifier)), ""};
  }

  // The struct or abstract type node; its id, or "" when it has no name.
  std::string type_definition(TSNode n, const std::string& scope) {
    TSNode head = sx_.first_child(n, type_head);
    if (ts_node_is_null(head)) return "";
    const auto [name, super] = type_head_names(head);
    if (name.empty()) return "";
    const int line = Syntax::line(n);
    const std::string id = make_id(rb_.stem(), name);
    rb_.add_node(id, name, line);
    rb_.add_edge(scope, id, "defines", line);
    // The supertype may be defined elsewhere, so named() makes sure there is a node for the edge
    // to end at.
    if (!super.empty()) rb_.add_edge(id, named(super), "inherits", line);
    return id;
  }

  // Methods of one function with different argument types share a name and therefore an id. Each
  // body is still queued, so the calls of all of them start from that one id.
  void function(TSNode n, const std::string& name, const std::string& scope, TSNode body, bool long_form) {
    const int line = Syntax::line(n);
    const std::string id = make_id(rb_.stem(), name);
    rb_.add_node(id, name + "()", line);
    rb_.add_edge(scope, id, "defines", line);
    if (!ts_node_is_null(body)) queued_.push_back({id, body, long_form});
  }

  void imports(TSNode n, const std::string& scope) {
    const int line = Syntax::line(n);
    auto module_name = [&](TSNode c) -> std::string {
      if (sx_.is(c, import_path)) {
        // A dotted relative path nests its names in a scoped identifier.
        TSNode last{};
        // Every identifier overwrites the one before it, which leaves the last: "..A.B" gives "B".
        preorder(c, [&](TSNode d) {
          if (sx_.is(d, identifier)) last = d;
          return true;
        });
        return sx_.text(last);
      }
      return sx_.text(c);
    };
    for (TSNode c : sx_.children(n)) {
      TSNode target{};
      if (sx_.is(c, identifier) || sx_.is(c, scoped_identifier) || sx_.is(c, import_path)) target = c;
      // In "using A: f, g" the first matching child is the module A; the names after the colon are
      // not recorded.
      if (sx_.is(c, selected_import)) target = sx_.first_child_of(c, {identifier, scoped_identifier, import_path});
      if (ts_node_is_null(target)) continue;
      const std::string name = module_name(target);
      if (name.empty()) continue;
      // The id comes from the name alone, without the file stem, so files importing the same
      // module agree on it.
      const std::string id = make_id(name);
      rb_.add_node(id, name, line);
      rb_.add_edge(scope, id, "imports", line, "import");
    }
  }

  void structure(TSNode root) {
    ContextWalk<std::string> walk;
    // The walk goes deeper only where the callback calls descend. A plain return therefore closes
    // off the whole subtree, and for a module without a name that means its contents too.
    walk.run(root, file_id_, [&](TSNode n, const std::string& scope) {
      switch (sx_.kind(n)) {
        case module_definition: {
          TSNode name = sx_.first_child(n, identifier);
          if (ts_node_is_null(name)) return;
          const int line = Syntax::line(n);
          const std::string id = make_id(rb_.stem(), sx_.text(name));
          rb_.add_node(id, sx_.text(name), line);
          // The edge starts at the file even for a nested module, while definitions inside that
          // module start at the module.
          rb_.add_edge(file_id_, id, "defines", line);
          walk.descend(n, id);
          return;
        }
        case struct_definition: {
          const std::string id = type_definition(n, scope);
          if (id.empty()) return;
          for (TSNode field : sx_.children(n)) {
            if (!sx_.is(field, typed_expression)) continue;
            TSNode type{};
            int count = 0;
            for (TSNode c : sx_.children(field))
              if (sx_.is(c, identifier)) ++count, type = c;
            // "x::Point" holds two identifiers and the last is the type. An untyped field is no
            // typed_expression, and one whose type is not a plain identifier has a count of one,
            // so neither adds an edge.
            if (count < 2) continue;
            rb_.add_edge_record(extraction::semantic_reference_edge(id, named(sx_.text(type)), "field", rb_.path(),
                                                                    Json(Syntax::line(field))));
          }
          return;
        }
        case abstract_definition:
          type_definition(n, scope);
          return;
        case function_definition: {
          TSNode sig = sx_.first_child(n, signature);
          // The name is the first child of the call in the signature and must be a plain
          // identifier. A qualified name, as in "function Base.show(io, x)", is a field expression
          // there and adds no function.
          for (TSNode c : sx_.children(sig))
            if (sx_.is(c, call_expression) && sx_.is(ts_node_child(c, 0), identifier)) {
              function(n, sx_.text(ts_node_child(c, 0)), scope, n, true);
              break;
            }
          return;
        }
        case assignment: {
          TSNode lhs = ts_node_child(n, 0);
          if (sx_.is(lhs, call_expression) && sx_.is(ts_node_child(lhs, 0), identifier)) {
            // In "area(r) = r * r" the children are the left side, the operator and the body, so
            // the last of at least three is the body. With fewer, the null node means the function
            // is added but nothing is queued.
            const uint32_t count = ts_node_child_count(n);
            function(n, sx_.text(ts_node_child(lhs, 0)), scope, count >= 3 ? ts_node_child(n, count - 1) : TSNode{},
                     false);
          }
          return;
        }
        case using_statement:
        case import_statement:
          imports(n, scope);
          return;
        default:
          walk.descend(n, scope);
      }
    });
  }

  void calls(const Queued& q) {
    auto visit = [&](TSNode n) {
      if (sx_.is(n, function_definition)) return false;
      if (!sx_.is(n, call_expression)) return true;
      TSNode head = ts_node_child(n, 0);
      // "push!(v, 1)" gives "push!", and "Base.push!(v, 1)" gives the same from the last child of
      // the field expression. Any other head leaves the name empty and adds no edge.
      std::string callee;
      if (sx_.is(head, identifier))
        callee = sx_.text(head);
      else if (sx_.is(head, field_expression) && ts_node_child_count(head) >= 3)
        callee = sx_.text(ts_node_child(head, ts_node_child_count(head) - 1));
      if (!callee.empty()) rb_.add_call_edge(q.function, make_id(rb_.stem(), callee), Syntax::line(n));
      return true;
    };
    // A long definition is walked child by child, because visit stops at a function_definition and
    // would stop at the node itself. The signature is left out since it contains a call
    // expression, which would be recorded as the function calling itself.
    if (!q.long_form) return preorder(q.node, visit);
    for (TSNode c : sx_.children(q.node))
      if (!sx_.is(c, signature)) preorder(c, visit);
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  // Holds nodes of the parse tree, which must still exist when run() reaches the calls.
  std::vector<Queued> queued_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(julia_vocabulary, JULIA_TYPES, JULIA_FIELDS)

FileRecord extract_julia(const std::string& path) { return run_extractor<JuliaExtractor>(path, JULIA_GRAMMAR); }

}  // namespace kelvora::extractors
