// The declaration branches of the structure pass: classes, members and
// functions, decorated definitions and Kotlin object literals.
#include <unicode/uchar.h>

#include <algorithm>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

// Tests the first code point, not the first byte, so "Élan" counts as upper-case while "_Foo" and
// "int" do not. The C# and Swift branches use it to tell a type name from a keyword type or a
// variable.
bool starts_upper(std::string_view s) {
  // An empty string has no code point to decode at offset 0, so it must leave here.
  if (s.empty()) return false;
  return u_isupper(static_cast<UChar32>(support::utf8_step(s, 0).cp));
}

// PHP types are looked up by node kind with first_child_where, for parameters and properties
// alike. A type kind left out here would make a typed declaration look untyped and lose its edges.
bool is_php_type_kind(K k) {
  return k == K::named_type || k == K::primitive_type || k == K::nullable_type || k == K::union_type ||
         k == K::intersection_type || k == K::optional_type;
}

namespace {

// Decorators that yield no "references" edge in decorated_definition. The table is searched
// linearly, so its alphabetical order is only for readers and a new entry may stand anywhere.
constexpr std::string_view PYTHON_DECORATOR_NOISE[] = {
    "abstractmethod", "abstractproperty", "asynccontextmanager", "cache", "cached_property", "classmethod",
    "contextmanager", "dataclass", "final", "lru_cache", "no_type_check", "overload", "override", "property",
    "runtime_checkable", "singledispatch", "singledispatchmethod", "staticmethod", "total_ordering", "wraps"};

// Compares the whole name, case included: "cache" matches, "cache_page" does not and keeps its
// edge.
bool is_decorator_noise(std::string_view name) {
  return std::find(std::begin(PYTHON_DECORATOR_NOISE), std::end(PYTHON_DECORATOR_NOISE), name) !=
         std::end(PYTHON_DECORATOR_NOISE);
}

// Looks at direct children only, in source order, and gives a null node when none matches, which
// callers must test or pass to something that accepts it. The predicate is a plain function
// pointer, so a lambda with captures will not fit.
TSNode first_child_where(const Syntax& sx, TSNode n, bool (*pred)(K)) {
  for (TSNode c : sx.children(n))
    if (pred(sx.kind(c))) return c;
  return TSNode{};
}

// Optional keys are written only when they apply, so a missing key means "not qualified" or "no
// qualifier". Name "User" with qualified true and qualifier "Models" gives three keys; with false
// and an empty qualifier only ref_token remains.
Json csharp_ref_metadata(const std::string& name, bool qualified, const std::string& qualifier) {
  Json meta = Json::object();
  meta["ref_token"] = name;
  if (qualified) meta["qualified"] = true;
  if (!qualifier.empty()) meta["ref_qualifier"] = qualifier;
  return meta;
}

// The base of a Scala extends clause entry, or nothing.
std::optional<std::string> scala_base_name(const Syntax& sx, TSNode node) {
  // Each turn either returns or steps down from a generic type to the type it applies. For
  // "Repo[User]" the first turn moves to "Repo" and the second returns it, so the type arguments
  // play no part in the base name.
  while (!is_null(node)) {
    switch (sx.kind(node)) {
      case K::type_identifier: return sx.text(node);
      case K::stable_type_identifier: {
        // A dotted path is named by its last identifier: "a.b.Base" gives "Base".
        TSNode last{};
        for (TSNode c : sx.children(node))
          if (sx.is(c, K::type_identifier) || sx.is(c, K::identifier)) last = c;
        if (is_null(last)) return std::nullopt;
        return sx.text(last);
      }
      case K::generic_type: {
        TSNode t = sx.field(node, F::type);
        // When the field is not set, the first child that can name a type stands in for it; with
        // neither, the entry names no base.
        if (is_null(t)) {
          for (TSNode c : sx.children(node))
            if (sx.is(c, K::type_identifier) || sx.is(c, K::stable_type_identifier)) {
              t = c;
              break;
            }
        }
        if (is_null(t)) return std::nullopt;
        node = t;
        break;
      }
      // The caller hands over every child of the extends clause, so keywords such as "with" and
      // constructor arguments end up here and are skipped by it.
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// A Kotlin delegation specifier: its relation and the user type that names the base.
std::pair<std::string, TSNode> kotlin_delegation(const Syntax& sx, TSNode spec) {
  // The first child of a known kind decides. "Base()" calls a constructor, so it must be a class
  // and is inherited; "Iface" and "Iface by impl" are implemented. The returned node may be null,
  // so callers test it before reading a name. Both class declarations and object literals rely on
  // this rule.
  for (TSNode c : sx.children(spec)) {
    const K k = sx.kind(c);
    if (k == K::constructor_invocation) return {"inherits", sx.first_child(c, K::user_type)};
    if (k == K::user_type) return {"implements", c};
    if (k == K::explicit_delegation) return {"implements", sx.first_child(c, K::user_type)};
  }
  return {"implements", TSNode{}};
}

// signature_refs calls its collectors through a parameter with exactly four arguments, and default
// arguments do not carry over to a function passed that way. This wrapper has just those four.
void java_refs_plain(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  java_collect_type_refs(sx, node, generic, out);
}

// Through pointer and reference declarators to the declarator they wrap.
TSNode unwrap_declarator(const Syntax& sx, TSNode d) {
  // One wrapper is taken off per turn, so "int** f()" needs two turns to reach the function
  // declarator. If a wrapper holds nothing, the loop stops and that wrapper is returned, so the
  // caller still has to check the kind it got.
  while (sx.is(d, K::pointer_declarator) || sx.is(d, K::reference_declarator)) {
    TSNode inner = sx.field(d, F::declarator);
    // A reference declarator keeps its inner declarator in no field.
    if (is_null(inner) && sx.is(d, K::reference_declarator)) inner = ts_node_named_child(d, 0);
    if (is_null(inner)) break;
    d = inner;
  }
  return d;
}

}  // namespace

// ---- class declarations ----

void Walker::class_branch(TSNode node, const std::optional<std::string>& cls, WalkStack& stack) {
  // A declaration without a name gets no node, and since nothing is pushed on the stack its body
  // is not scheduled here either.
  TSNode name_node = find_name(node);
  if (is_null(name_node)) return;
  std::string class_name = sx_.text(name_node);
  std::vector<std::string> segments;
  // Ruby names carry their enclosing modules. "class A::B" within module M has the segments A and
  // B and becomes "M::A::B". The segments are kept because the namespace must grow by exactly that
  // many entries while the body is walked.
  if (lang_ == Lang::Ruby) {
    segments = support::split(class_name, "::");
    std::vector<std::string> all = ruby_namespace;
    all.insert(all.end(), segments.begin(), segments.end());
    class_name = support::join(all, "::");
  }
  const int line = Syntax::line(node);
  // The id is built from the file stem, the namespace and the name, without the enclosing class.
  // decorated_definition builds the same id for the owner of a decorator edge, so the two must
  // change together.
  const std::string class_id = make_id(stem, namespace_path(), class_name);
  Json meta = Json::object();
  if (lang_ == Lang::CSharp) {
    // An enclosing class is what makes the type nested. As the id does not show it, this flag and
    // the "contains" edge below are what record it.
    if (cls) meta["is_nested_type"] = true;
    const K k = sx_.kind(node);
    if (k == K::class_declaration || k == K::struct_declaration || k == K::interface_declaration ||
        k == K::record_declaration) {
      // Modifiers are separate children, so "public sealed partial class" needs the scan to go
      // past the first two before it finds a match.
      for (TSNode c : sx_.children(node))
        if (sx_.is(c, K::modifier) && sx_.raw(c) == "partial") {
          meta["is_partial"] = true;
          break;
        }
    }
  }
  add_node(class_id, class_name, line, std::nullopt, meta);
  // Functions enter callable_defs as well, so callable_classes is what tells a class id from a
  // function id among the callables.
  callable_defs.insert(class_id);
  callable_classes.insert(class_id);
  // Because the id leaves out the enclosing class, a class nested in one of the same name can get
  // the very id of its parent. It is then hung from the file, as an edge from the parent would be
  // a loop.
  if (cls && *cls != class_id)
    add_edge(*cls, class_id, "contains", line);
  else
    add_edge(file_nid, class_id, "contains", line);
  if (is_js()) ts_emit_decorator_edges(*this, node, class_id);
  // An extension gets a node like any other type declaration. This list notes which of those nodes
  // came from an extension, with the id and the label to find them by.
  if (lang_ == Lang::Swift && !is_null(sx_.first_child(node, K::extension))) {
    Json entry = Json::object();
    entry["nid"] = class_id;
    entry["label"] = class_name;
    swift_extensions.push_back(std::move(entry));
  }
  // Bases are read before the body is looked for, so a declaration with no body, such as Kotlin's
  // "class A : Base()", still gets its edges.
  class_bases(node, class_id, line);
  TSNode body = find_body(node);
  if (is_null(body)) return;
  // The stack is last in, first out: the item carrying the segment count goes below the body's
  // children and runs after them. For "A::B" it removes two entries. The return for a null body
  // comes earlier, so the namespace does not grow without the item that shrinks it again.
  if (!segments.empty()) {
    ruby_namespace.insert(ruby_namespace.end(), segments.begin(), segments.end());
    stack.push_back(WalkItem{TSNode{}, std::nullopt, segments.size(), {}, {}});  // taken off after the body
  }
  push_child_list(stack, body, class_id);
}

// One case per language turns the declaration's header into edges from class_id. A language with
// no case, such as JavaScript, adds nothing here. Most edges carry the line of the class, even
// when the base stands on a later line.
void Walker::class_bases(TSNode node, const std::string& class_id, int line) {
  const Syntax& sx = sx_;
  const K kind = sx.kind(node);
  // Skipping the empty name here lets callers pass value_or("") without a test of their own. Bases
  // sent this way are resolved by base_named_node, while the cases that call add_edge themselves
  // use ensure_named_node.
  auto emit_base = [&](const std::string& name, const std::string& relation, int at, const Json& meta = Json()) {
    if (name.empty()) return;
    add_edge(class_id, base_named_node(name), relation, at, "EXTRACTED", 1.0, "", meta);
  };
  switch (lang_) {
    case Lang::Python: {
      // Only bare identifiers count: "class A(Base, mod.Other, metaclass=Meta)" gives one edge, to
      // Base.
      for (TSNode c : sx.children(sx.field(node, F::superclasses)))
        if (sx.is(c, K::identifier)) add_edge(class_id, ensure_named_node(sx.text(c), line), "inherits", line);
      break;
    }
    case Lang::Swift: {
      // The keyword that opened the declaration is handed to swift_classify_base below, since one
      // node kind covers several sorts of Swift type.
      const std::string keyword =
          kind == K::class_declaration ? swift_declaration_keyword(sx, node).value_or("") : "protocol";
      // Marks whether a specifier has already yielded a name. Those without one do not use up the
      // first place: in "class A: B, C" B is classified as first and C is not.
      bool named_before = false;
      for (TSNode spec : sx.children(node)) {
        if (!sx.is(spec, K::inheritance_specifier)) continue;
        TSNode type{};
        for (TSNode c : sx.children(spec))
          if (sx.is(c, K::user_type) || sx.is(c, K::type_identifier)) {
            type = c;
            break;
          }
        if (is_null(type)) continue;
        const bool from_user_type = sx.is(type, K::user_type);
        const std::string name = from_user_type ? swift_user_type_name(sx, type) : sx.text(type);
        if (name.empty()) continue;
        const bool first = !named_before;
        named_before = true;
        // A protocol can only refine other protocols, so each of its entries is "inherits".
        // Elsewhere the classifier may give no relation; the base edge is then left out, but the
        // type arguments below are still read.
        const std::optional<std::string> relation =
            kind == K::protocol_declaration
                ? std::optional<std::string>("inherits")
                : swift_classify_base(name, keyword, first, swift_protocols, swift_class_names);
        if (relation) emit_base(name, *relation, line);
        // Only a user_type is searched for type arguments. "Repo<User>" as a base adds a
        // "references" edge to User beside the edge for Repo.
        if (!from_user_type) continue;
        for (TSNode args : sx.children(type)) {
          if (!sx.is(args, K::type_arguments)) continue;
          for (TSNode arg : sx.named_children(args)) {
            TypeRefs refs;
            swift_collect_type_refs(sx, arg, true, refs);
            for (const auto& r : refs)
              add_edge(class_id, ensure_named_node(r.name, line), "references", line, "EXTRACTED", 1.0,
                       "generic_arg");
          }
        }
      }
      break;
    }
    case Lang::PHP: {
      // "class A extends B implements C, D" has one clause of each kind: B is inherited, C and D
      // are implemented. The edges carry the line of the clause rather than of the class.
      for (TSNode clause : sx.children(node)) {
        const K k = sx.kind(clause);
        if (k != K::base_clause && k != K::class_interface_clause) continue;
        const char* relation = k == K::base_clause ? "inherits" : "implements";
        for (TSNode c : sx.children(clause))
          if (sx.is(c, K::name) || sx.is(c, K::qualified_name))
            emit_base(php_name_text(sx, c).value_or(""), relation, Syntax::line(clause));
      }
      // Traits are named inside the body, so they need a second loop. Only direct members are
      // checked, and "use Loggable, Cacheable;" gives two "mixes_in" edges on the line of that
      // statement.
      TSNode body = sx.field(node, F::body);
      if (is_null(body)) body = sx.first_child(node, K::declaration_list);
      for (TSNode member : sx.children(body)) {
        if (!sx.is(member, K::use_declaration)) continue;
        for (TSNode c : sx.children(member))
          if (sx.is(c, K::name) || sx.is(c, K::qualified_name))
            emit_base(php_name_text(sx, c).value_or(""), "mixes_in", Syntax::line(member));
      }
      break;
    }
    case Lang::Kotlin: {
      for (TSNode specs : sx.children(node)) {
        if (!sx.is(specs, K::delegation_specifiers)) continue;
        for (TSNode spec : sx.children(specs)) {
          if (!sx.is(spec, K::delegation_specifier)) continue;
          const auto [relation, user_type] = kotlin_delegation(sx, spec);
          if (is_null(user_type)) continue;
          const std::string base = kotlin_user_type_name(sx, user_type);
          if (base.empty()) continue;
          add_edge(class_id, ensure_named_node(base, line), relation, line);
          for (TSNode args : sx.children(user_type)) {
            if (!sx.is(args, K::type_arguments)) continue;
            // Kotlin wraps each type argument in a projection, which may also hold "in" or "out",
            // so there is one more level to open here than for Swift. "Map<String, User>" has two
            // projections.
            for (TSNode proj : sx.children(args)) {
              if (!sx.is(proj, K::type_projection)) continue;
              for (TSNode arg : sx.named_children(proj)) {
                TypeRefs refs;
                kotlin_collect_type_refs(sx, arg, true, refs);
                for (const auto& r : refs)
                  add_edge(class_id, ensure_named_node(r.name, line), "references", line, "EXTRACTED", 1.0,
                           "generic_arg");
              }
            }
          }
        }
      }
      break;
    }
    case Lang::Ruby: {
      TSNode sup = sx.field(node, F::superclass);
      // The children include the "<" token, which falls through to the continue. The first
      // constant or scoped name settles the base, and the break at the end stops the loop there.
      for (TSNode c : sx.children(sup)) {
        std::string name;
        if (sx.is(c, K::constant)) {
          name = sx.text(c);
        } else if (sx.is(c, K::scope_resolution)) {
          // Only the last constant of a scoped superclass is used: "A::B::Base" gives "Base".
          TSNode last{};
          for (TSNode part : sx.children(c))
            if (sx.is(part, K::constant)) last = part;
          if (!is_null(last)) name = sx.text(last);
        } else {
          continue;
        }
        if (!name.empty()) add_edge(class_id, ensure_named_node(name, line), "inherits", line);
        break;
      }
      // include / extend / prepend of modules: left to the cross-file passes as mixin calls.
      for (TSNode stmt : sx.children(find_body(node))) {
        // A mixin call has no receiver: "include Comparable" counts, "obj.extend(Helper)" acts on
        // another object and does not. Only direct children of the body are checked, so a call
        // within a method is not taken either.
        if (!sx.is(stmt, K::call) || !is_null(sx.field(stmt, F::receiver))) continue;
        const std::string_view method = sx.raw(sx.field(stmt, F::method));
        if (method != "include" && method != "extend" && method != "prepend") continue;
        TSNode args = sx.field(stmt, F::arguments);
        if (is_null(args)) continue;
        for (TSNode arg : sx.children(args)) {
          // Only constants name a module, so "extend self" adds nothing, while "include A, B" adds
          // two records.
          if (!sx.is(arg, K::constant) && !sx.is(arg, K::scope_resolution)) continue;
          // The name keeps its scope here, unlike that of the superclass above, because the record
          // is resolved later and the scope helps to tell modules of the same short name apart.
          const std::string full = ruby_const_full_name(sx, arg);
          if (full.empty()) continue;
          Record call;
          call["caller_nid"] = class_id;
          call["callee"] = full;
          call["is_mixin"] = true;
          call["source_file"] = path;
          call["source_location"] = "L" + std::to_string(Syntax::line(stmt));
          ruby_mixin_calls.push_back(make_record(std::move(call)));
        }
      }
      break;
    }
    case Lang::CSharp: {
      // Type parameters are placeholders, not types. In "class Box<T> : Base<T>" the edge to Base
      // is made, and T is filtered out so that it does not become a node.
      const std::set<std::string> type_params = csharp_type_parameters_in_scope(sx, node);
      for (TSNode list : sx.children(node)) {
        if (!sx.is(list, K::base_list)) continue;
        for (TSNode c : sx.children(list)) {
          const K k = sx.kind(c);
          if (k != K::identifier && k != K::generic_name && k != K::qualified_name) continue;
          const auto base = read_csharp_type_name(sx, c);
          if (!base || base->name.empty() || type_params.count(base->name)) continue;
          // Every base of an interface is itself an interface, hence "inherits" without a lookup.
          // For other types the classifier uses the known interfaces, and if it gives no relation
          // only the type arguments are recorded.
          const auto relation = kind == K::interface_declaration
                                    ? std::optional<std::string>("inherits")
                                    : csharp_classify_base(base->name, csharp_interfaces);
          if (relation)
            emit_base(base->name, *relation, line, csharp_ref_metadata(base->name, base->qualified, base->qualifier));
          if (k != K::generic_name) continue;
          for (TSNode args : sx.children(c)) {
            if (!sx.is(args, K::type_argument_list)) continue;
            for (TSNode arg : sx.named_children(args)) {
              TypeRefs refs;
              csharp_collect_type_refs(sx, arg, true, refs, &type_params);
              for (const auto& r : refs)
                add_edge(class_id, ensure_named_node(r.name, line), "references", line, "EXTRACTED", 1.0,
                         "generic_arg", csharp_ref_metadata(r.name, r.qualified, r.qualifier));
            }
          }
        }
      }
      // Primary-constructor parameters type the fields they become.
      if (kind == K::class_declaration || kind == K::record_declaration || kind == K::struct_declaration) {
        // "class Svc(IRepo repo)" stores "IRepo" under "repo" for this class and adds a "field"
        // reference, as if the field had been written out.
        for (TSNode list : sx.children(node)) {
          if (!sx.is(list, K::parameter_list)) continue;
          for (TSNode p : sx.children(list)) {
            if (!sx.is(p, K::parameter)) continue;
            TSNode type = sx.field(p, F::type);
            if (is_null(type)) continue;
            TSNode pname = sx.field(p, F::name);
            if (!is_null(pname)) {
              const auto rt = csharp_receiver_type_name(sx, type);
              // The upper-case test keeps keyword types such as "int" out of the receiver table,
              // and the type parameter test keeps out "T".
              if (rt && starts_upper(*rt) && !type_params.count(*rt)) csharp_field_types[class_id][sx.text(pname)] = *rt;
            }
            TypeRefs refs;
            csharp_collect_type_refs(sx, type, false, refs, &type_params);
            reference_step(class_id, refs, "field", Syntax::line(p), true);
          }
        }
      }
      break;
    }
    case Lang::Java:
    case Lang::Groovy: {
      // The collector returns the outer type and its arguments in one list. The first entry not
      // marked generic becomes the base and the generic ones become references: "Repo<User, Long>"
      // gives one base and two arguments. In "class A implements Comparable<A>" the argument is
      // the class itself and is skipped, which avoids a loop.
      auto emit_parent_type = [&](TSNode type, const std::string& relation) {
        TypeRefs refs;
        java_collect_type_refs(sx, type, false, refs);
        bool have_base = false;
        for (const auto& r : refs) {
          if (r.generic) {
            const std::string target = ensure_named_node(r.name, line);
            if (target != class_id)
              add_edge(class_id, target, "references", line, "EXTRACTED", 1.0, "generic_arg");
          } else if (!have_base) {
            have_base = true;
            emit_base(r.name, relation, line);
          }
        }
      };
      TSNode sup = sx.field(node, F::superclass);
      // The superclass node also holds the "extends" keyword, so the type is its first named
      // child.
      if (!is_null(sup) && ts_node_named_child_count(sup) > 0) emit_parent_type(ts_node_named_child(sup, 0), "inherits");
      for (TSNode list : sx.children(sx.field(node, F::interfaces)))
        if (sx.is(list, K::type_list))
          for (TSNode t : sx.named_children(list)) emit_parent_type(t, "implements");
      // An interface keeps its parents in an extends_interfaces child instead of the interfaces
      // field read above, and for it they are inherited, not implemented.
      if (kind == K::interface_declaration) {
        for (TSNode ext : sx.children(node)) {
          if (!sx.is(ext, K::extends_interfaces)) continue;
          for (TSNode list : sx.children(ext))
            if (sx.is(list, K::type_list))
              for (TSNode t : sx.named_children(list)) emit_parent_type(t, "inherits");
        }
      }
      // Shared by the two loops below, so a type that is both an annotation and a class literal in
      // another annotation's arguments gets one "attribute" edge. The insert comes after the self
      // test, so the class itself is not stored.
      std::set<std::string> annotated;
      const std::vector<TSNode> annotations = java_annotation_nodes(sx, node);
      for (const auto& [name, raw] : java_annotation_names(sx, annotations)) {
        // Java keeps a dotted annotation name whole, so "@a.b.Audit" is looked up as "a.b.Audit";
        // Groovy takes the short name.
        const std::string ref = (lang_ == Lang::Java && raw.find('.') != std::string::npos) ? raw : name;
        const std::string target = ensure_named_node(ref, line);
        if (target != class_id && annotated.insert(target).second)
          add_edge(class_id, target, "references", line, "EXTRACTED", 1.0, "attribute");
      }
      for (const auto& name : java_annotation_class_literal_refs(sx, annotations)) {
        const std::string target = ensure_named_node(name, line);
        if (target != class_id && annotated.insert(target).second)
          add_edge(class_id, target, "references", line, "EXTRACTED", 1.0, "attribute");
      }
      if (kind == K::record_declaration) {
        for (TSNode comp : sx.children(sx.field(node, F::parameters))) {
          TSNode type{};
          if (sx.is(comp, K::formal_parameter)) {
            type = sx.field(comp, F::type);
          } else if (sx.is(comp, K::spread_parameter)) {
            // A varargs component such as "String... tags" has no type field. Its type is the
            // first named child that is neither the modifiers nor the declarator.
            for (TSNode c : sx.named_children(comp))
              if (!sx.is(c, K::modifiers) && !sx.is(c, K::variable_declarator)) {
                type = c;
                break;
              }
          } else {
            continue;
          }
          TypeRefs refs;
          java_collect_type_refs(sx, type, false, refs);
          reference_step(class_id, refs, "field", Syntax::line(comp));
        }
      }
      break;
    }
    case Lang::Scala: {
      TSNode ext = sx.field(node, F::extend);
      if (is_null(ext)) ext = sx.first_child(node, K::extends_clause);
      // Only an entry that yields a name clears this flag, so keywords and argument lists do not
      // use it up. "class A extends B with C with D" gives "inherits" for B and "mixes_in" for C
      // and D.
      bool first = true;
      for (TSNode c : sx.children(ext)) {
        const auto name = scala_base_name(sx, c);
        if (!name) continue;
        const int at = Syntax::line(c);
        const std::string target = ensure_named_node(*name, at);
        const char* relation = first ? "inherits" : "mixes_in";
        first = false;
        if (target != class_id) add_edge(class_id, target, relation, at);
      }
      for (TSNode params : sx.children(node)) {
        // Every class parameter with a type counts as a field, whether or not it is marked "val".
        // "class Svc(repo: Repo)" refers to Repo as a field type.
        if (!sx.is(params, K::class_parameters)) continue;
        for (TSNode p : sx.children(params)) {
          if (!sx.is(p, K::class_parameter)) continue;
          TSNode type = sx.field(p, F::type);
          if (is_null(type)) continue;
          TypeRefs refs;
          scala_collect_type_refs(sx, type, false, refs);
          reference_step(class_id, refs, "field", Syntax::line(p));
        }
      }
      break;
    }
    case Lang::Cpp: {
      for (TSNode clause : sx.children(node)) {
        if (!sx.is(clause, K::base_class_clause)) continue;
        // Access specifiers, "virtual" and commas are children too and end in the continue.
        // "public ns::Base" is named by the name field, "Base", and "Repo<User>" gives the base
        // "Repo" with User left for the argument loop.
        for (TSNode c : sx.children(clause)) {
          std::string name;
          TSNode template_args{};
          const K k = sx.kind(c);
          if (k == K::type_identifier) {
            name = sx.text(c);
          } else if (k == K::qualified_identifier || k == K::template_type) {
            TSNode n = sx.field(c, F::name);
            name = sx.text(is_null(n) ? c : n);
            if (k == K::template_type) template_args = sx.field(c, F::arguments);
          } else {
            continue;
          }
          if (name.empty()) continue;
          add_edge(class_id, ensure_named_node(name, line), "inherits", line);
          if (is_null(template_args)) continue;
          TypeRefs refs;
          for (TSNode arg : sx.named_children(template_args)) cpp_collect_type_refs(sx, arg, true, refs);
          for (const auto& r : refs) {
            const std::string target = ensure_named_node(r.name, line);
            // With "class Node : Base<Node>" the argument is the class itself, so the test keeps a
            // loop out of the graph.
            if (target != class_id) add_edge(class_id, target, "references", line, "EXTRACTED", 1.0, "generic_arg");
          }
        }
      }
      break;
    }
    default: break;
  }
}

// ---- member declarations ----

bool Walker::php_listen_arrays(TSNode node) {
  // Reads maps from event to listeners: with "$listen" among the configured names, "$listen =
  // [Ordered::class => [SendMail::class, Log::class]]" queues the pairs (Ordered, SendMail) and
  // (Ordered, Log). The pairs are only queued, not turned into edges here. The result is true once
  // a configured property holding an array is found, even if that array is empty.
  const Syntax& sx = sx_;
  bool handled = false;
  // In "Ordered::class" both sides may be name nodes, so the first one is the class.
  auto class_of = [&](TSNode access) -> TSNode {
    for (TSNode c : sx.named_children(access))
      if (sx.is(c, K::name) || sx.is(c, K::qualified_name)) return c;
    return TSNode{};
  };
  for (TSNode element : sx.children(node)) {
    if (!sx.is(element, K::property_element)) continue;
    TSNode var = sx.first_child(element, K::variable_name);
    const std::string name = is_null(var) ? std::string() : sx.text(sx.first_child(var, K::name));
    TSNode array = sx.first_child(element, K::array_creation_expression);
    if (!cfg_.event_listener_properties.count(name) || is_null(array)) continue;
    handled = true;
    for (TSNode entry : sx.children(array)) {
      if (!sx.is(entry, K::array_element_initializer)) continue;
      std::string event;
      // The first class constant in the entry is its key. A string key such as 'order.made' leaves
      // the event empty, and the entry is skipped below together with its listeners.
      for (TSNode c : sx.children(entry)) {
        if (!sx.is(c, K::class_constant_access_expression)) continue;
        TSNode n = class_of(c);
        if (!is_null(n)) {
          event = sx.text(n);
          break;
        }
      }
      TSNode listeners = sx.first_child(entry, K::array_creation_expression);
      if (event.empty() || is_null(listeners)) continue;
      for (TSNode item : sx.children(listeners)) {
        if (!sx.is(item, K::array_element_initializer)) continue;
        TSNode access = sx.first_child(item, K::class_constant_access_expression);
        // The line queued with each pair is that of the listener, so two listeners of one event
        // can be told apart by where they stand.
        TSNode n = class_of(access);
        if (is_null(n)) continue;
        pending_listens.push_back({event, sx.text(n), Syntax::line(access)});
      }
    }
  }
  return handled;
}

void Walker::csharp_field(TSNode node, const std::string& cls) {
  const Syntax& sx = sx_;
  TSNode type = sx.field(node, F::type);
  // A field declaration usually keeps its type one level down, in its variable_declaration, so
  // that is the place to look when the node itself has no type field.
  if (is_null(type)) {
    for (TSNode decl : sx.children(node)) {
      if (!sx.is(decl, K::variable_declaration)) continue;
      TSNode t = sx.field(decl, F::type);
      if (!is_null(t)) {
        type = t;
        break;
      }
    }
  }
  const auto name = read_csharp_type_name(sx, type);
  if (!name) return;
  // The scope is looked up from the type node where there is one, otherwise from the member. A
  // field typed by a bare parameter, as "T item" in "Box<T>", ends here with neither an edge nor a
  // table entry.
  const std::set<std::string> type_params = csharp_type_parameters_in_scope(sx, is_null(type) ? node : type);
  if (name->name.empty() || type_params.count(name->name)) return;
  if (starts_upper(name->name)) {
    for (TSNode decl : sx.children(node)) {
      if (!sx.is(decl, K::variable_declaration)) continue;
      // One declaration may hold several names: "Repo a, b;" stores "Repo" for both a and b.
      for (TSNode d : sx.children(decl)) {
        if (!sx.is(d, K::variable_declarator)) continue;
        TSNode field_name = sx.field(d, F::name);
        if (is_null(field_name)) field_name = sx.first_child(d, K::identifier);
        if (!is_null(field_name)) csharp_field_types[cls][sx.text(field_name)] = name->name;
      }
    }
  }
  TypeRefs refs;
  csharp_collect_type_refs(sx, type, false, refs, &type_params);
  reference_step(cls, refs, "field", Syntax::line(node), true);
}

void Walker::csharp_property(TSNode node, const std::string& cls) {
  const Syntax& sx = sx_;
  const int line = Syntax::line(node);
  TSNode name = sx.field(node, F::name);
  const std::string name_text = sx.text(name);
  if (!name_text.empty()) {
    const std::string pid = make_id(cls, name_text);
    // A property already known under this id, for instance from another part of a partial class in
    // the same file, keeps its first node and "defines" edge. The type below is still recorded.
    if (!seen(pid)) {
      add_node(pid, name_text, line);
      add_edge(cls, pid, "defines", line, "EXTRACTED", 1.0, "field");
    }
  }
  TSNode type = sx.field(node, F::type);
  if (is_null(type)) return;
  if (!is_null(name)) {
    const auto rt = csharp_receiver_type_name(sx, type);
    // The condition here is only that the name is not empty; there is no upper-case test as for
    // fields, so what the table holds depends on what csharp_receiver_type_name gives.
    if (rt && !rt->empty()) csharp_field_types[cls][name_text] = *rt;
  }
  TypeRefs refs;
  csharp_collect_type_refs(sx, type, false, refs);
  reference_step(cls, refs, "field", line, true);
}

void Walker::java_field(TSNode node, const std::string& cls) {
  const Syntax& sx = sx_;
  TSNode type = sx.field(node, F::type);
  if (is_null(type)) return;
  const auto rt = java_receiver_type_name(sx, type);
  // All names of one declaration share its type, so "Repo a, b;" fills two entries of the class's
  // table.
  if (rt && !rt->empty())
    for (const auto& n : java_declarator_names(sx, node)) java_field_types[cls][n] = *rt;
  TypeRefs refs;
  java_collect_type_refs(sx, type, false, refs);
  reference_step(cls, refs, "field", Syntax::line(node));
}

// An annotation element such as "String value();" is written like a method without arguments, so
// its type is a return type. No node is made for the element: the reference starts at the
// annotation type itself.
void Walker::java_annotation_element(TSNode node, const std::string& cls) {
  TypeRefs refs;
  java_collect_type_refs(sx_, sx_.field(node, F::type), false, refs, nullptr, true);
  reference_step(cls, refs, "return_type", Syntax::line(node));
}

void Walker::php_property(TSNode node, const std::string& cls) {
  // An untyped property has no child of a type kind and adds nothing.
  TSNode type = first_child_where(sx_, node, is_php_type_kind);
  if (is_null(type)) return;
  TypeRefs refs;
  php_collect_type_refs(sx_, type, false, refs);
  reference_step(cls, refs, "field", Syntax::line(node));
}

void Walker::kotlin_property(TSNode node, const std::optional<std::string>& cls) {
  const Syntax& sx = sx_;
  // Only a property of a class gives "field" references. A top-level one has no class to start
  // them from, but its initializer is still collected below, with the file as its owner.
  if (cls) {
    TSNode type = kotlin_property_type_node(sx, node);
    if (!is_null(type)) {
      TypeRefs refs;
      kotlin_collect_type_refs(sx, type, false, refs);
      reference_step(*cls, refs, "field", Syntax::line(node));
    }
  }
  const std::string owner = cls ? *cls : file_nid;
  // The "=" is an unnamed token and the only sign of where the initializer starts. In "val repo:
  // Repo = makeRepo()" the named children before it, the name and the type, are passed over and
  // the call is kept.
  bool after_equals = false;
  for (TSNode c : sx.children(node)) {
    if (!ts_node_is_named(c)) {
      if (std::string_view(ts_node_type(c)) == "=") after_equals = true;
      continue;
    }
    if (after_equals) {
      initializer_nodes.emplace_back(owner, c);
    } else if (sx.is(c, K::property_delegate)) {
      // "by lazy { load() }" has no "=", so the parts of the delegate are collected as the
      // initializer instead.
      for (TSNode d : sx.named_children(c)) initializer_nodes.emplace_back(owner, d);
    }
  }
}

void Walker::swift_property(TSNode node, const std::string& cls) {
  const Syntax& sx = sx_;
  const int line = Syntax::line(node);
  // Filled from the first source that knows the type, in this order: the declared type, a
  // constructor call, the head of a member access, and last an attribute. Each later step tests
  // that it is still empty, so a written type is not replaced by a guessed one.
  std::optional<std::string> property_type;
  TSNode type = swift_property_type_node(sx, node);
  if (!is_null(type)) {
    TypeRefs refs;
    swift_collect_type_refs(sx, type, false, refs);
    reference_step(cls, refs, "field", line);
    // The first name not marked generic is the property's own type: "Repo<User>" gives "Repo".
    for (const auto& r : refs)
      if (!r.generic) {
        property_type = r.name;
        break;
      }
  }
  std::optional<std::pair<std::string, std::string>> pending_factory;
  std::vector<TSNode> accessors;
  for (TSNode c : sx.children(node)) {
    // The call is collected even when the type is known, since it still has to be looked at as a
    // call. A call that is not a constructor is kept as a possible factory, whose result type
    // cannot be told from the property alone.
    if (cc_.call_types.contains(c)) {
      initializer_nodes.emplace_back(cls, c);
      if (!property_type) {
        property_type = swift_constructor_type(sx, c);
        if (!property_type) pending_factory = swift_factory_call(sx, c);
      }
    } else if (sx.is(c, K::navigation_expression)) {
      // "Theme.shared" starts with a capital, so the property is taken to be a Theme;
      // "theme.color" starts from a value and says nothing about the type.
      if (!property_type && ts_node_child_count(c) > 0) {
        TSNode head = ts_node_child(c, 0);
        if (sx.is(head, K::simple_identifier)) {
          const std::string text = sx.text(head);
          if (starts_upper(text)) property_type = text;
        }
      }
    } else if (sx.is(c, K::computed_property) || sx.is(c, K::willset_didset_block)) {
      accessors.push_back(c);
    }
  }
  if (!property_type) property_type = swift_attribute_type_name(sx, node);
  const auto name = swift_property_name(sx, node);
  // The table is keyed by the bare name, not by class, so a later property or parameter of the
  // same name replaces the type. A factory is stored only when no type was found, and there the
  // first entry for a name stays.
  if (name && property_type) {
    type_table[*name] = *property_type;
  } else if (name && pending_factory && !swift_factory.contains(*name)) {
    swift_factory[*name] = Json::array({pending_factory->first, pending_factory->second});
  }
  // A plain stored property gets no node. One with a getter or observers holds code, so it is
  // added like a method, and each accessor block is listed as a body under the same id.
  if (accessors.empty() || !name) return;
  const std::string pid = make_id(cls, *name);
  add_node(pid, "." + *name, line);
  add_edge(cls, pid, "method", line);
  for (TSNode a : accessors) function_bodies.emplace_back(pid, a);
}

void Walker::scala_member(TSNode node, const std::string& cls) {
  TSNode type = sx_.field(node, F::type);
  // A member without a written type leaves nothing to refer to.
  if (is_null(type)) return;
  TypeRefs refs;
  scala_collect_type_refs(sx_, type, false, refs);
  reference_step(cls, refs, "field", Syntax::line(node));
}

void Walker::scala_self_type(TSNode node, const std::string& cls) {
  const auto named = sx_.named_children(node);
  // The type is the second named child, after the alias. "self: Logging =>" has both; "self =>"
  // only renames this and requires nothing.
  if (named.size() < 2) return;
  TypeRefs refs;
  scala_collect_type_refs(sx_, named[1], false, refs);
  const int line = Syntax::line(node);
  for (const auto& r : refs) {
    const std::string target = ensure_named_node(r.name, line);
    if (target != cls) add_edge(cls, target, "requires", line);
  }
}

void Walker::cpp_member(TSNode node, const std::string& cls, WalkStack& stack) {
  const Syntax& sx = sx_;
  auto declarators = sx.field_children(node, F::declarator);
  // Set when a declarator is a function or a pointer or reference around one. The type in "Repo*
  // make();" is a return type, and this keeps it from being recorded as a "field" reference.
  bool member_function = false;
  for (TSNode d : declarators) {
    if (sx.is(d, K::function_declarator) ||
        ((sx.is(d, K::pointer_declarator) || sx.is(d, K::reference_declarator)) &&
         !is_null(sx.first_child(d, K::function_declarator))))
      member_function = true;
  }
  TSNode type = sx.field(node, F::type);
  // True only when the member defines a type on the spot, as in "struct Point { int x; } origin;".
  // Without a body the type is merely mentioned and counts as a field type.
  const bool nested = !is_null(type) && cc_.class_types.contains(type) && !is_null(sx.field(type, F::body));
  if (!member_function && !nested && !is_null(type)) {
    TypeRefs refs;
    cpp_collect_type_refs(sx, type, false, refs);
    reference_step(cls, refs, "field", Syntax::line(node));
  }
  // Captures the class id by value and owns the declarators, because in the nested case it runs
  // from the stack after this call has returned. The list is moved in, so it must not be read
  // after this line.
  auto emit_declarators = [this, cls, declarators = std::move(declarators)](WalkStack&) {
    for (TSNode d : declarators) {
      // Declarators for which no name is found are left out instead of getting a node with an
      // empty label.
      const auto name = get_cpp_func_name(d, sx_.source());
      if (!name || name->empty()) continue;
      const int line = Syntax::line(d);
      const std::string mid = make_id(cls, *name);
      add_node(mid, *name, line);
      add_edge(cls, mid, "defines", line, "EXTRACTED", 1.0, "field");
    }
  };
  // With no nested type there is nothing to wait for, and the declarators are added at once.
  if (!nested) return emit_declarators(stack);
  // The nested type is walked first, with this class around it; the
  // declarators follow once its subtree is done.
  stack.push_back(WalkItem{TSNode{}, std::nullopt, 0, std::move(emit_declarators), {}});
  // Pushed last so that it is popped first.
  stack.push_back(WalkItem{type, cls, 0, {}, {}});
}

// ---- function declarations ----

void Walker::function_branch(TSNode node, const std::optional<std::string>& cls, WalkStack& stack) {
  // Finds the name, makes the node and its edge, records the signature, and only then deals with
  // the body. A declaration without a body, such as an interface method, therefore still has its
  // node and its type references.
  const Syntax& sx = sx_;
  const K k = sx.kind(node);
  std::optional<std::string> raw;
  // These two declarations have no name to read, so a fixed one is given. Two subscripts of one
  // type share an id as a result.
  if (lang_ == Lang::Swift && k == K::deinit_declaration) {
    raw = "deinit";
  } else if (lang_ == Lang::Swift && k == K::subscript_declaration) {
    raw = "subscript";
  } else if (cfg_.resolve_function_name_fn) {
    // Where the language sets a resolver, the name sits inside nested declarators and find_name is
    // not tried. No declarator then means no name, and the function is skipped.
    TSNode declarator = sx.field(node, F::declarator);
    if (!is_null(declarator)) raw = cfg_.resolve_function_name_fn(declarator, sx.source());
  } else {
    TSNode name = find_name(node);
    if (!is_null(name)) raw = sx.text(name);
  }
  if (!raw || raw->empty()) return;
  // The sanitized form goes only into the id. The label, the salted id and the signature step use
  // the name as written.
  const std::string sanitized = cfg_.sanitize_symbol_name_fn ? cfg_.sanitize_symbol_name_fn(*raw) : *raw;
  if (foundation::normalize_id(sanitized).empty()) return;
  const int line = Syntax::line(node);
  // This id and the salting below are repeated in decorated_definition, which must arrive at the
  // same value for its edges to start at this node.
  std::string fid = cls ? make_id(*cls, sanitized) : make_id(stem, sanitized);
  // Most files have no groups: the id is then the plain one, not copied.
  if (lang_ == Lang::Python && !python_underscore_groups.empty())
    fid = python_underscore_salted_nid(fid, *raw, python_underscore_groups);
  // The leading dot in the label marks a method: "run" is shown as ".run()" in a class and as
  // "run()" at file level.
  add_node(fid, cls ? "." + *raw + "()" : *raw + "()", line);
  if (cls)
    add_edge(*cls, fid, "method", line);
  else
    add_edge(file_nid, fid, "contains", line);
  callable_defs.insert(fid);
  if (is_js()) local_bound_names[fid] = js_local_bound_names(sx, node);
  signature_refs(node, fid, cls, *raw, line);
  TSNode body = find_body(node);
  // Called even with no body, because the scan records the parameter names before it looks at the
  // body and then returns. This has to come before the null test below.
  if (lang_ == Lang::Python && is_null(body)) scan_python_function(*this, node, fid, body);
  if (is_null(body)) return;
  // Assignments in a method belong to its class, those in a free function to the function itself.
  if (is_js()) js_scan_member_assignments(*this, body, cls ? *cls : fid, true);
  if (cls && lang_ == Lang::Java) java_method_scopes.push_back({body, node, *cls});
  if (cls && lang_ == Lang::CSharp) csharp_method_scopes.push_back({body, node, *cls});
  // Listed before the nested scans run, so an outer body stands ahead of the bodies of the
  // functions declared in it.
  function_bodies.emplace_back(fid, body);
  if (is_js()) scan_js_nested_function_declarations(*this, body, fid);
  if (lang_ == Lang::Python) scan_python_function(*this, node, fid, body);
  if (lang_ == Lang::Kotlin) kotlin_object_literals(body, fid, stack);
}

// Adds the edges from a function to the types in its signature, and for Swift and for TypeScript
// constructors also fills type_table. Edges carry the line of the function, not of the parameter.
// A language without a case, or a function without types, adds nothing.
void Walker::signature_refs(TSNode node, const std::string& fid, const std::optional<std::string>& cls,
                            const std::string& raw_name, int line) {
  const Syntax& sx = sx_;
  // The collectors fill a list passed by reference; this turns one into a call that returns the
  // list. The false marks the starting type as not being a type argument.
  auto refs_of = [&](auto collect, TSNode type) {
    TypeRefs refs;
    collect(sx, type, false, refs);
    return refs;
  };
  switch (lang_) {
    case Lang::Python: {
      // Most functions carry no annotations: an empty list takes no step.
      if (const TypeRefs refs = python_collect_param_refs(sx, sx.field(node, F::parameters)); !refs.empty())
        reference_step(fid, refs, "parameter_type", line);
      if (const TSNode rt = sx.field(node, F::return_type); !is_null(rt))
        if (const TypeRefs refs = refs_of(python_collect_type_refs, rt); !refs.empty())
          reference_step(fid, refs, "return_type", line);
      break;
    }
    case Lang::CSharp: {
      // In "T Find<T>(T key)" T is a type parameter of the method, so it is filtered from the
      // parameters and the return type alike.
      const std::set<std::string> type_params = csharp_type_parameters_in_scope(sx, node);
      auto collect = [&](TSNode type) {
        TypeRefs refs;
        csharp_collect_type_refs(sx, type, false, refs, &type_params);
        return refs;
      };
      for (TSNode p : sx.children(sx.field(node, F::parameters)))
        if (sx.is(p, K::parameter)) reference_step(fid, collect(sx.field(p, F::type)), "parameter_type", line, true);
      reference_step(fid, collect(sx.field(node, F::returns)), "return_type", line, true);
      for (const auto& a : csharp_attribute_names(sx, node)) {
        const std::string target = ensure_named_node(a.name, line);
        if (target != fid)
          add_edge(fid, target, "references", line, "EXTRACTED", 1.0, "attribute",
                   csharp_ref_metadata(a.name, a.qualified, a.qualifier));
      }
      break;
    }
    case Lang::Java: {
      each_child(sx.field(node, F::parameters), [&](TSNode p) {
        if (sx.is(p, K::formal_parameter))
          reference_step(fid, refs_of(java_refs_plain, sx.field(p, F::type)), "parameter_type", line);
      });
      reference_step(fid, refs_of(java_refs_plain, sx.field(node, F::type)), "return_type", line);
      // Serves both loops, so an annotation used twice, or also named as a class literal, gives
      // one "attribute" edge.
      std::set<std::string> annotated;
      const std::vector<TSNode> annotations = java_annotation_nodes(sx, node);
      for (const auto& [name, raw] : java_annotation_names(sx, annotations)) {
        const std::string target = ensure_named_node(raw.find('.') != std::string::npos ? raw : name, line);
        if (target != fid && annotated.insert(target).second)
          add_edge(fid, target, "references", line, "EXTRACTED", 1.0, "attribute");
      }
      for (const auto& name : java_annotation_class_literal_refs(sx, annotations)) {
        const std::string target = ensure_named_node(name, line);
        if (target != fid && annotated.insert(target).second)
          add_edge(fid, target, "references", line, "EXTRACTED", 1.0, "attribute");
      }
      break;
    }
    case Lang::PHP: {
      for (TSNode p : sx.children(sx.first_child(node, K::formal_parameters))) {
        // "__construct(private Repo $repo)" declares a parameter and a field at once. It gives a
        // "parameter_type" reference from the constructor and a "field" edge from the class; a
        // plain parameter stops after the first.
        const bool promoted = sx.is(p, K::property_promotion_parameter);
        if (!promoted && !sx.is(p, K::simple_parameter)) continue;
        TSNode type = first_child_where(sx, p, is_php_type_kind);
        const TypeRefs refs = refs_of(php_collect_type_refs, type);
        reference_step(fid, refs, "parameter_type", line);
        if (!promoted || !cls) continue;
        // A promoted constructor parameter is also a field of the class.
        for (const auto& r : refs) {
          const std::string target = ensure_named_node(r.name, line);
          if (target != *cls)
            add_edge(*cls, target, "references", line, "EXTRACTED", 1.0, r.generic ? "generic_arg" : "field");
        }
      }
      reference_step(fid, refs_of(php_collect_type_refs, php_method_return_type_node(sx, node)), "return_type",
                     line);
      break;
    }
    case Lang::Kotlin: {
      for (TSNode p : sx.children(sx.first_child(node, K::function_value_parameters))) {
        if (!sx.is(p, K::parameter)) continue;
        TSNode type{};
        // The type is found by kind, and the first match ends the search so that a type further on
        // in the parameter is not taken for it.
        for (TSNode c : sx.children(p))
          if (sx.is(c, K::user_type) || sx.is(c, K::nullable_type) || sx.is(c, K::type_reference)) {
            type = c;
            break;
          }
        reference_step(fid, refs_of(kotlin_collect_type_refs, type), "parameter_type", line);
      }
      reference_step(fid, refs_of(kotlin_collect_type_refs, kotlin_function_return_type_node(sx, node)),
                     "return_type", line);
      break;
    }
    case Lang::Swift: {
      for (TSNode p : sx.children(node)) {
        if (!sx.is(p, K::parameter)) continue;
        const TypeRefs refs = refs_of(swift_collect_type_refs, sx.field(p, F::type));
        reference_step(fid, refs, "parameter_type", line);
        const std::string pname = sx.text(sx.field(p, F::name));
        if (pname.empty()) continue;
        // The first name not marked generic stands for the parameter's type: "repo: Repo<User>"
        // stores "Repo" under "repo". The table is the one swift_property fills, with the same
        // bare-name keys.
        for (const auto& r : refs)
          if (!r.generic) {
            type_table[pname] = r.name;
            break;
          }
      }
      TSNode rt = sx.field(node, F::return_type);
      const TypeRefs refs = refs_of(swift_collect_type_refs, rt);
      // Counts the names that are not type arguments. "User" and "Repo<User>" both count one and
      // are plain; an optional such as "User?" is not a user_type itself, so its edge carries no
      // flag.
      size_t type_roles = 0;
      for (const auto& r : refs) type_roles += r.generic ? 0 : 1;
      const bool plain = sx.is(rt, K::user_type) && type_roles == 1;
      for (const auto& r : refs) {
        const std::string target = ensure_named_node(r.name, line);
        if (target == fid) continue;
        Json meta;
        if (plain && !r.generic) meta = Json{{"swift_plain_return", true}};
        // Added directly instead of through reference_step because the metadata differs per name:
        // in "Repo<User>" Repo carries the flag and User does not.
        add_edge(fid, target, "references", line, "EXTRACTED", 1.0, r.generic ? "generic_arg" : "return_type", meta);
      }
      break;
    }
    case Lang::C:
    case Lang::Cpp: {
      auto collect = lang_ == Lang::Cpp ? cpp_collect_type_refs : c_collect_type_refs;
      // In "Repo* make(int n)" the pointer wraps the function declarator, and the parameters are
      // only found inside. The return type comes from the type field of the whole definition, so
      // it is the same with or without the pointer.
      TSNode d = unwrap_declarator(sx, sx.field(node, F::declarator));
      if (sx.is(d, K::function_declarator)) {
        for (TSNode p : sx.children(sx.field(d, F::parameters))) {
          if (!sx.is(p, K::parameter_declaration)) continue;
          TSNode type = sx.field(p, F::type);
          if (!is_null(type)) reference_step(fid, refs_of(collect, type), "parameter_type", line);
        }
      }
      reference_step(fid, refs_of(collect, sx.field(node, F::type)), "return_type", line);
      break;
    }
    case Lang::Scala: {
      for (TSNode p : sx.children(sx.first_child(node, K::parameters))) {
        if (!sx.is(p, K::parameter)) continue;
        TSNode type = sx.field(p, F::type);
        if (!is_null(type)) reference_step(fid, refs_of(scala_collect_type_refs, type), "parameter_type", line);
      }
      reference_step(fid, refs_of(scala_collect_type_refs, sx.field(node, F::return_type)), "return_type", line);
      break;
    }
    case Lang::JavaScript:
    case Lang::TypeScript: {
      // Only a constructor can declare fields through its parameters; other functions have nothing
      // to add here.
      if (raw_name != "constructor") break;
      // Parameter properties (private readonly svc: Service) type the fields they declare.
      for (TSNode p : sx.children(sx.field(node, F::parameters))) {
        if (!sx.is(p, K::required_parameter)) continue;
        // Either mark is enough to make the parameter a field. Of "constructor(private svc:
        // Service, n: number)" only svc is stored, with the type "Service".
        if (is_null(sx.first_child(p, K::accessibility_modifier)) && is_null(sx.first_child(p, K::readonly))) continue;
        TSNode pattern = sx.field(p, F::pattern);
        TSNode type = sx.field(p, F::type);
        if (is_null(pattern) || is_null(type)) continue;
        const std::string name = sx.text(pattern);
        // Takes only a type name standing directly in the annotation. For "number" or "Repo<User>"
        // there is none, the text is empty, and no entry is made.
        const std::string type_name = sx.text(sx.first_child(type, K::type_identifier));
        if (!name.empty() && !type_name.empty()) type_table[name] = type_name;
      }
      break;
    }
    default: break;
  }
}

void Walker::kotlin_object_literals(TSNode body, const std::string& fid, WalkStack& stack) {
  const Syntax& sx = sx_;
  std::vector<TSNode> literals;
  std::vector<TSNode> pending;
  {
    // Children are pushed in reverse so that the leftmost is popped first and the walk goes in
    // source order.
    auto kids = sx.children(body);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
  }
  while (!pending.empty()) {
    TSNode n = pending.back();
    pending.pop_back();
    // Literals within a nested function are not attributed to this one.
    if (sx.is(n, K::function_declaration)) continue;
    if (sx.is(n, K::object_literal)) {
      literals.push_back(n);
      // The walk does not go into a literal. One inside its members is met when those members are
      // walked with the outer literal as their class.
      continue;
    }
    auto kids = sx.children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
  }
  // No literal in the list lies within another, so their start bytes differ and the order is fully
  // determined.
  std::sort(literals.begin(), literals.end(),
            [](TSNode a, TSNode b) { return ts_node_start_byte(a) < ts_node_start_byte(b); });
  // One scheduled step per literal, in source order: its node and edges, then
  // its members walked with the literal as their class, before the next literal.
  for (auto it = literals.rbegin(); it != literals.rend(); ++it) {
    const TSNode lit = *it;
    // The step runs after this method has returned, so the node and the id are captured by value.
    // The reverse loop leaves the first literal on top of the stack.
    stack.push_back(WalkItem{TSNode{}, std::nullopt, 0, [this, lit, fid](WalkStack& s) {
                               emit_kotlin_object_literal(lit, fid, s);
                             }, {}});
  }
}

void Walker::emit_kotlin_object_literal(TSNode lit, const std::string& fid, WalkStack& stack) {
  const Syntax& sx = sx_;
  const int line = Syntax::line(lit);
  std::vector<std::pair<std::string, std::string>> bases;  // (name, relation)
  for (TSNode specs : sx.children(lit)) {
    if (!sx.is(specs, K::delegation_specifiers)) continue;
    for (TSNode spec : sx.children(specs)) {
      if (!sx.is(spec, K::delegation_specifier)) continue;
      const auto [relation, user_type] = kotlin_delegation(sx, spec);
      if (is_null(user_type)) continue;
      std::string name = kotlin_user_type_name(sx, user_type);
      if (!name.empty()) bases.emplace_back(std::move(name), relation);
    }
  }
  const std::string label = bases.empty() ? "object@L" + std::to_string(line) : bases.front().first;
  // The line is part of the id, so two Listener literals on different lines of one function stay
  // separate. The function's id in front does the same for literals of different functions.
  const std::string oid = make_id(fid, "object:" + label, "L" + std::to_string(line));
  add_node(oid, label, line);
  add_edge(fid, oid, "contains", line);
  callable_defs.insert(oid);
  callable_classes.insert(oid);
  for (const auto& [name, relation] : bases) {
    const std::string target = ensure_named_node(name, line);
    if (target != oid) add_edge(oid, target, relation, line);
  }
  // The members go on top of the steps still waiting for later literals, which is what gets them
  // walked before the next literal is added.
  push_child_list(stack, sx.first_child(lit, K::class_body), oid);
}

void Walker::decorated_definition(TSNode node, const std::optional<std::string>& cls, WalkStack& stack) {
  const Syntax& sx = sx_;
  if (lang_ == Lang::Python) {
    TSNode def = sx.field(node, F::definition);
    const std::string name = sx.text(sx.field(def, F::name));
    // The same test as in function_branch: a function whose name normalises to nothing gets no
    // node, so no edge may start from it.
    if (!name.empty() && !foundation::normalize_id(name).empty()) {
      std::string owner;
      if (cc_.class_types.contains(def)) {
        // Repeats the id class_branch makes. The definition itself is walked only after this
        // method, so the id has to be worked out here instead of being read from a node.
        owner = make_id(stem, namespace_path(), name);
      } else {
        owner = cls ? make_id(*cls, name) : make_id(stem, name);
        // Functions whose names differ only in underscores may have salted ids. Without the same
        // step here the edge would start from the plain id, which may belong to another function.
        owner = python_underscore_salted_nid(owner, name, python_underscore_groups);
      }
      for (TSNode dec : sx.children(node)) {
        if (!sx.is(dec, K::decorator)) continue;
        const auto dname = python_decorator_name(sx, dec);
        if (!dname || dname->empty() || is_decorator_noise(*dname)) continue;
        // Each edge carries the line of its own decorator, so stacked decorators keep separate
        // positions.
        const int at = Syntax::line(dec);
        const std::string target = ensure_named_node(*dname, at);
        if (target != owner) add_edge(owner, target, "references", at, "EXTRACTED", 1.0, "decorator");
      }
    }
  }
  // Done for every language and even when no decorator counted: the definition is a child of this
  // node and reaches its own branch only through this push, with the enclosing class unchanged.
  push_child_list(stack, node, cls);
}

}  // namespace kelvora::extraction::detail
