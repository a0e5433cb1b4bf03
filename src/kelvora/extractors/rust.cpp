/*
 * Turns a parsed Rust syntax tree into nodes and edges for types, functions, constants, uses and
 * calls. RustExtractor works in two stages over one RecordBuilder: structure walks the items, adds
 * nodes and reference edges, and puts function bodies aside in bodies_; then run builds the label
 * index and searches those bodies for calls. The order matters, because a call can name a function
 * declared further down. Types written in signatures, fields and bounds are flattened by collect
 * into name and role pairs, which become edges.
 */
#include "kelvora/extractors/rust.hpp"

#include <algorithm>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// Pairs of enumerator and grammar node name. The Kind enum and rust_vocabulary are both expanded
// from this list, so a node type is added in one place and the two keep the same order.
#define RUST_TYPES(X)                                                 \
  X(function_item, "function_item")                                   \
  X(function_signature_item, "function_signature_item")               \
  X(struct_item, "struct_item")                                       \
  X(enum_item, "enum_item")                                           \
  X(trait_item, "trait_item")                                         \
  X(trait_bounds, "trait_bounds")                                     \
  X(field_declaration_list, "field_declaration_list")                 \
  X(field_declaration, "field_declaration")                           \
  X(ordered_field_declaration_list, "ordered_field_declaration_list") \
  X(enum_variant_list, "enum_variant_list")                           \
  X(enum_variant, "enum_variant")                                     \
  X(static_item, "static_item")                                       \
  X(const_item, "const_item")                                         \
  X(impl_item, "impl_item")                                           \
  X(use_declaration, "use_declaration")                               \
  X(parameter, "parameter")                                           \
  X(primitive_type, "primitive_type")                                 \
  X(type_identifier, "type_identifier")                               \
  X(scoped_type_identifier, "scoped_type_identifier")                 \
  X(generic_type, "generic_type")                                     \
  X(type_arguments, "type_arguments")                                 \
  X(reference_type, "reference_type")                                 \
  X(tuple_type, "tuple_type")                                         \
  X(array_type, "array_type")                                         \
  X(call_expression, "call_expression")                               \
  X(identifier, "identifier")                                         \
  X(field_expression, "field_expression")                             \
  X(scoped_identifier, "scoped_identifier")

#define RUST_FIELDS(X)            \
  X(f_name, "name")               \
  X(f_body, "body")               \
  X(f_type, "type")               \
  X(f_trait, "trait")             \
  X(f_argument, "argument")       \
  X(f_parameters, "parameters")   \
  X(f_return_type, "return_type") \
  X(f_function, "function")       \
  X(f_field, "field")

enum Kind { RUST_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { RUST_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice RUST_GRAMMAR{"rust", "tree_sitter_rust", "tree-sitter-rust not installed"};

// Only the callee is lowered, so the entries of the list must be lower case to match.
bool blocklisted(const std::string& callee) {
  const std::string lower = support::to_lower(callee);
  return std::find(RUST_TRAIT_METHOD_BLOCKLIST.begin(), RUST_TRAIT_METHOD_BLOCKLIST.end(), lower) !=
         RUST_TRAIT_METHOD_BLOCKLIST.end();
}

// "std::fmt::Display" gives "Display"; text without "::" comes back unchanged.
std::string after_last_colons(const std::string& text) {
  const size_t at = text.rfind("::");
  return at == std::string::npos ? text : text.substr(at + 2);
}

// Lists type names in source order, outermost first: "HashMap<String, Vec<User>>" gives HashMap as
// "type", then String, Vec and User as "generic_arg". Primitive types add nothing. References,
// tuples and arrays reach the default branch, which passes the role down, so "&User" gives User as
// "type". The shared `depth` follows the nesting through DepthGuard.
void collect(const Syntax& sx, TSNode node, bool generic, TypeRefs& out, int& depth) {
  if (ts_node_is_null(node)) return;
  DepthGuard guard(depth);
  const char* role = generic ? "generic_arg" : "type";
  switch (sx.kind(node)) {
    case primitive_type:
      return;
    case type_identifier:
      out.emplace_back(sx.text(node), role);
      return;
    case scoped_type_identifier:
      out.emplace_back(after_last_colons(sx.text(node)), role);
      return;
    case generic_type: {
      TSNode base = sx.field(node, f_type);
      if (ts_node_is_null(base)) base = sx.first_child_of(node, {type_identifier, scoped_type_identifier});
      // The base goes out before its arguments, because first_and_rest takes the first pair as the
      // main type.
      if (!ts_node_is_null(base)) out.emplace_back(after_last_colons(sx.text(base)), role);
      for (TSNode args : sx.children(node))
        if (sx.is(args, type_arguments))
          for (TSNode a : sx.named_children(args)) collect(sx, a, true, out, depth);
      return;
    }
    default:
      for (TSNode c : sx.named_children(node)) collect(sx, c, generic, out, depth);
  }
}

class RustExtractor {
 public:
  RustExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), rust_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    structure(root);
    const auto labels = rb_.label_index();
    for (const auto& [caller, body] : bodies_) calls(caller, body, labels);
    // Use declarations aim at ids for which no node is added with the edge, so their relation is
    // named to the filter.
    rb_.filter_dangling({"imports", "imports_from"});
    return rb_.finish(true);
  }

 private:
  // Follows the id scheme of the types declared in this file, so a reference and a declaration of
  // one name share an id.
  std::string named(const std::string& name) { return rb_.ensure_named_node(make_id(rb_.stem(), name), name); }

  TypeRefs refs_of(TSNode type) {
    TypeRefs refs;
    rust_collect_type_refs(sx_, type, false, refs);
    return refs;
  }
  void references(const std::string& owner, TSNode type, const std::string& context, int line) {
    add_reference_edges(rb_, owner, refs_of(type), context, line, [&](const std::string& n) { return named(n); });
  }

  // First pair `first_relation`, the others "references" with context "generic_arg".
  void first_and_rest(const std::string& owner, TSNode type, const std::string& first_relation, int line) {
    // "impl From<Config> for App" gives "implements" to From and "references" to Config. A pair
    // that names the owner is skipped, and the pairs after it still count as references.
    const TypeRefs refs = refs_of(type);
    for (size_t i = 0; i < refs.size(); ++i) {
      const std::string target = named(refs[i].first);
      if (target == owner) continue;
      if (i == 0)
        rb_.add_edge(owner, target, first_relation, line);
      else
        rb_.add_edge(owner, target, "references", line, "generic_arg");
    }
  }

  // A function without a parent hangs off the file as "area()" with "contains". Inside an impl or
  // trait it is ".area()" with "method", and its id is built from the parent's, so equal method
  // names on two types stay apart. Signatures have no body to search and pass `has_body` as false.
  void function(TSNode n, const std::string& parent, bool has_body) {
    TSNode name_node = sx_.field(n, f_name);
    if (ts_node_is_null(name_node)) return;
    const std::string name = sx_.text(name_node);
    const int line = Syntax::line(n);
    std::string id;
    if (parent.empty()) {
      id = make_id(rb_.stem(), name);
      rb_.add_node(id, name + "()", line);
      rb_.add_edge(file_id_, id, "contains", line);
    } else {
      id = make_id(parent, name);
      rb_.add_node(id, "." + name + "()", line);
      rb_.add_edge(parent, id, "method", line);
    }
    for (TSNode p : sx_.children(sx_.field(n, f_parameters)))
      if (sx_.is(p, parameter)) references(id, sx_.field(p, f_type), "parameter_type", line);
    references(id, sx_.field(n, f_return_type), "return_type", line);
    if (has_body) bodies_.emplace_back(id, sx_.field(n, f_body));
  }

  // Type children of an ordered field list that count as field types.
  bool is_tuple_field_type(TSNode c) const {
    // Keeps punctuation and visibility markers out. Primitive types pass here but yield no edge,
    // as collect drops them: "struct P(pub User, u32)" gives one edge, to User.
    const int k = sx_.kind(c);
    return k == type_identifier || k == generic_type || k == scoped_type_identifier || k == reference_type ||
           k == primitive_type || k == tuple_type || k == array_type;
  }

  void struct_fields(const std::string& id, TSNode item) {
    for (TSNode list : sx_.children(item)) {
      if (sx_.is(list, field_declaration_list)) {
        for (TSNode field : sx_.children(list)) {
          if (!sx_.is(field, field_declaration)) continue;
          TSNode type = sx_.field(field, f_type);
          if (ts_node_is_null(type))
            type = sx_.first_child_of(
                field, {type_identifier, generic_type, scoped_type_identifier, reference_type, primitive_type});
          references(id, type, "field", Syntax::line(field));
        }
      } else if (sx_.is(list, ordered_field_declaration_list)) {
        for (TSNode c : sx_.children(list))
          if (is_tuple_field_type(c)) references(id, c, "field", Syntax::line(list));
      }
    }
  }

  // Variants get no node of their own; the types they carry are credited to the enum.
  // "Write(Text)" records the variant's line, "Move { to: Point }" the field's.
  void enum_fields(const std::string& id, TSNode item) {
    for (TSNode list : sx_.children(item)) {
      if (!sx_.is(list, enum_variant_list)) continue;
      for (TSNode variant : sx_.children(list)) {
        if (!sx_.is(variant, enum_variant)) continue;
        for (TSNode body : sx_.children(variant)) {
          if (sx_.is(body, ordered_field_declaration_list)) {
            for (TSNode c : sx_.children(body))
              if (is_tuple_field_type(c)) references(id, c, "field", Syntax::line(variant));
          } else if (sx_.is(body, field_declaration_list)) {
            for (TSNode field : sx_.children(body))
              if (sx_.is(field, field_declaration))
                references(id, sx_.field(field, f_type), "field", Syntax::line(field));
          }
        }
      }
    }
  }

  // Reduces a use to its last path segment and adds one edge. "std::io::{Read, Write}" is cut to
  // "std::io::" and gives "io"; "crate::model::*" gives "model". A bare brace list leaves no text
  // and adds nothing.
  void use_declaration_node(TSNode n) {
    TSNode arg = sx_.field(n, f_argument);
    if (ts_node_is_null(arg)) return;
    std::string text = sx_.text(arg);
    if (const size_t brace = text.find('{'); brace != std::string::npos) text.resize(brace);
    auto rtrim = [&](char c) {
      while (!text.empty() && text.back() == c) text.pop_back();
    };
    // The order matters: "io::" is finished by the first call, while "model::*" needs the star
    // removed before the last call can reach its colons.
    rtrim(':');
    rtrim('*');
    rtrim(':');
    const std::string name = support::strip(after_last_colons(text));
    if (!name.empty()) rb_.add_edge(file_id_, make_id(name), "imports_from", Syntax::line(n), "import");
  }

  // The walk carries a parent id down with the nodes. An impl or trait passes its id to its body;
  // nodes in the default branch pass an empty parent, so functions inside a mod count as free
  // functions of the file. Function bodies are not descended into, so items nested there get no
  // node.
  void structure(TSNode root) {
    ContextWalk<std::string> walk;
    auto push_children = [&](TSNode n, const std::string& parent) { walk.descend(n, parent); };
    walk.run(root, "", [&](TSNode n, const std::string& parent) {
      const int line = Syntax::line(n);
      switch (sx_.kind(n)) {
        case function_item:
          function(n, parent, true);
          break;
        case function_signature_item:
          function(n, parent, false);
          break;
        case struct_item:
        case enum_item:
        case trait_item: {
          TSNode name_node = sx_.field(n, f_name);
          if (ts_node_is_null(name_node)) break;
          const std::string name = sx_.text(name_node);
          const std::string id = make_id(rb_.stem(), name);
          rb_.add_node(id, name, line);
          rb_.add_edge(file_id_, id, "contains", line);
          if (sx_.is(n, struct_item)) struct_fields(id, n);
          if (sx_.is(n, enum_item)) enum_fields(id, n);
          if (sx_.is(n, trait_item)) {
            // Bounds are handled one at a time, so each can have its own "inherits" edge: "trait
            // Shape: Draw + Into<Area>" inherits Draw and Into and references Area.
            for (TSNode bounds : sx_.children(n))
              if (sx_.is(bounds, trait_bounds))
                for (TSNode bound : sx_.named_children(bounds)) first_and_rest(id, bound, "inherits", line);
            push_children(sx_.field(n, f_body), id);
          }
          break;
        }
        case static_item:
        case const_item: {
          TSNode name_node = sx_.field(n, f_name);
          if (ts_node_is_null(name_node)) break;
          const std::string name = sx_.text(name_node);
          std::string id;
          // A constant in an impl or trait is labelled with a leading dot, as methods are, but its
          // edge is "contains".
          if (parent.empty()) {
            id = make_id(rb_.stem(), name);
            rb_.add_node(id, name, line);
            rb_.add_edge(file_id_, id, "contains", line);
          } else {
            id = make_id(parent, name);
            rb_.add_node(id, "." + name, line);
            rb_.add_edge(parent, id, "contains", line);
          }
          references(id, sx_.field(n, f_type), "field", line);
          break;
        }
        case impl_item: {
          std::string target;
          TSNode type = sx_.field(n, f_type);
          if (!ts_node_is_null(type)) {
            const std::string text = support::strip(sx_.text(type));
            // For "impl Point" this is the id that a struct or enum Point in this file gets, so
            // the methods land on that node. A type declared elsewhere gets a node here.
            target = make_id(rb_.stem(), text);
            rb_.add_node(target, text, line);
            TSNode trait = sx_.field(n, f_trait);
            if (!ts_node_is_null(trait)) first_and_rest(target, trait, "implements", line);
          }
          push_children(sx_.field(n, f_body), target);
          break;
        }
        case use_declaration:
          use_declaration_node(n);
          break;
        default:
          push_children(n, "");
      }
    });
  }

  void calls(const std::string& caller, TSNode body, const std::unordered_map<std::string, std::string>& labels) {
    if (ts_node_is_null(body)) return;
    preorder(body, [&](TSNode n) {
      // A nested function is skipped with its subtree, so its calls are not credited to the outer
      // one. Calls inside closures are.
      if (sx_.is(n, function_item)) return false;
      if (sx_.is(n, call_expression)) call(caller, n, labels);
      return true;
    });
  }

  // Takes the bare callee name: "load" from "load()", "self.store.load()" and "Store::load()".
  // Other callee forms, such as "load::<T>()" with explicit type arguments, add nothing.
  void call(const std::string& caller, TSNode n, const std::unordered_map<std::string, std::string>& labels) {
    TSNode fn = sx_.field(n, f_function);
    std::string callee;
    bool member = false;
    bool scoped = false;
    switch (sx_.kind(fn)) {
      case identifier:
        callee = sx_.text(fn);
        break;
      case field_expression:
        callee = sx_.text(sx_.field(fn, f_field));
        member = true;
        break;
      case scoped_identifier:
        callee = sx_.text(sx_.field(fn, f_name));
        scoped = true;
        break;
      default:
        return;
    }
    if (extraction::is_language_builtin_global(callee)) return;
    const int line = Syntax::line(n);
    // A label of this file wins before the block list is asked. first_call_pair decides whether
    // this caller and target still need an edge, so repeated calls do not add more.
    if (auto it = labels.find(callee); it != labels.end() && it->second != caller) {
      if (rb_.first_call_pair(caller, it->second)) rb_.add_call_edge(caller, it->second, line);
      return;
    }
    // An unresolved scoped call is dropped, since the raw call takes the bare name without its
    // qualifier: "Config::load()" would be left as plain "load".
    if (scoped || blocklisted(callee)) return;
    rb_.raw_calls().push_back(extraction::make_record(plain_raw_call(caller, callee, member, rb_.path(), line)));
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  // Caller id and body node, filled by function and read by run. The nodes point into the parsed
  // tree, which must outlive run.
  std::vector<std::pair<std::string, TSNode>> bodies_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(rust_vocabulary, RUST_TYPES, RUST_FIELDS)

void rust_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  // Depth starts anew for each type that is collected.
  int depth = 0;
  collect(sx, node, generic, out, depth);
}

FileRecord extract_rust(const std::string& path) {
  return run_extractor<RustExtractor>(path, RUST_GRAMMAR);
}

}  // namespace kelvora::extractors
