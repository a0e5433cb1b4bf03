// Type references: the collectors that turn a type expression into the type
// names it mentions, the type-parameter scopes whose names never count, and the
// readers of base names, annotations, attributes and decorators.
#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

// These names are dropped wherever they stand, but what they wrap is still walked: for `List[Foo]`
// the collector leaves out `List` and keeps `Foo` as a generic reference. The comparison is exact
// and minds case, which is why both `List` and `list` are listed.
constexpr std::string_view PYTHON_CONTAINER_NAMES[] = {
    "Annotated", "AsyncContextManager", "AsyncGenerator", "AsyncIterable", "AsyncIterator", "Awaitable",
    "Callable", "ClassVar", "Concatenate", "ContextManager", "Coroutine", "Dict", "Ellipsis", "Final",
    "FrozenSet", "Generator", "Iterable", "Iterator", "List", "Literal", "Mapping", "MutableMapping", "None",
    "Optional", "ParamSpec", "Sequence", "Set", "Tuple", "Type", "TypeVar", "Union", "dict", "frozenset", "list",
    "set", "tuple", "type"};

// Tested together with the container names in python_filtered, so which of the two lists holds a
// name makes no difference to the result.
constexpr std::string_view PYTHON_ANNOTATION_NOISE[] = {
    "AsyncMock", "False", "MagicMock", "Mock", "NonCallableMagicMock", "NonCallableMock", "PropertyMock", "True",
    "bool", "bytearray", "bytes", "complex", "float", "int", "object", "patch", "sentinel", "str"};

// The array length is deduced, so a list can grow without a count to update. The search is linear
// and exact, so entries need not stay sorted.
template <size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

bool python_filtered(std::string_view name) {
  return in_list(PYTHON_CONTAINER_NAMES, name) || in_list(PYTHON_ANNOTATION_NOISE, name);
}

// One step of a collector's walk: a node and whether it sits in type arguments.
struct Step {
  TSNode node;
  bool generic;
};

// Walks a type expression in source order with an explicit stack: `visit`
// appends what a node gives and lists the nodes to walk next, in order.
template <class Visit>
void collect_walk(TSNode root, bool generic, Visit&& visit) {
  // An absent type gives no references, so callers may pass the result of a field lookup or of one
  // of the type-node readers below without testing it first.
  if (is_null(root)) return;
  std::vector<Step> stack{{root, generic}};
  std::vector<Step> next;
  while (!stack.empty()) {
    // The step is copied because the pop below ends the life of the element, and the pushes at the
    // end of the loop may reallocate the stack.
    const Step s = stack.back();
    stack.pop_back();
    // One buffer serves the whole walk. Without clearing it, the children of the previous node
    // would be walked again.
    next.clear();
    visit(s.node, s.generic, next);
    // The stack gives back the last pushed step first, so the list goes on in reverse: for next =
    // [A, B], B is pushed and then A, and A with its whole subtree is visited before B. Null nodes
    // are dropped here, which lets a visitor list a field without checking that it exists.
    for (auto it = next.rbegin(); it != next.rend(); ++it)
      if (!is_null(it->node)) stack.push_back(*it);
  }
}

// Only named children are listed, so commas, brackets and other tokens never reach the visitor.
// The flag is the one given, not one worked out here: a collector hands on its own flag for a
// wrapper and passes true when it enters type arguments.
void pass_named(const Syntax& sx, TSNode n, bool generic, std::vector<Step>& next) {
  for (TSNode c : sx.named_children(n)) next.push_back({c, generic});
}

// Nothing is merged here: a type mentioned twice is appended twice, in the order in which the walk
// meets it.
void add_ref(TypeRefs& out, std::string name, bool generic, bool qualified = false, std::string qualifier = "") {
  out.push_back(TypeRef{std::move(name), generic, qualified, std::move(qualifier)});
}

// A dotted type name split at its last ".": the tail cut before any "<" and the
// qualifier before it. The split looks only at the part before the first "<",
// so dots inside type arguments never cut the name.
std::pair<std::string, std::string> split_dotted(const std::string& text) {
  // When there is no "<", find gives npos and substr keeps the whole text. For `A.B<C.D>` the head
  // is `A.B`, so the tail is `B` and the qualifier `A`; searching the full text instead would
  // split at the dot between C and D.
  const std::string head = text.substr(0, text.find('<'));
  const size_t dot = head.rfind('.');
  if (dot == std::string::npos) return {support::strip(head), ""};
  return {support::strip(head.substr(dot + 1)), support::strip(head.substr(0, dot))};
}

// Text without the separator comes back whole, while text that ends in it gives an empty string.
// That second case is why callers test the result for emptiness before using it.
std::string after_last(const std::string& text, char sep) {
  const size_t at = text.rfind(sep);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// These kinds end the walk with no reference, `auto` among them, because none of them names a
// declared type.
bool is_c_primitive(K k) {
  return k == K::auto_ || k == K::placeholder_type_specifier || k == K::primitive_type ||
         k == K::sized_type_specifier;
}

// Wrappers around the real type, such as a pointer or a const qualifier. They add nothing
// themselves, and their children keep the flag they came with, so being behind a pointer does not
// make a type generic.
bool is_c_pass_through(K k) {
  return k == K::pointer_declarator || k == K::reference_declarator || k == K::array_declarator ||
         k == K::type_qualifier || k == K::type_descriptor || k == K::abstract_pointer_declarator ||
         k == K::abstract_reference_declarator || k == K::abstract_array_declarator;
}

// The kinds are tried in turn, and one that matches no branch ends the walk for its whole subtree.
// This differs from the collectors whose default is to go on into the children, so a new wrapper
// kind has to be added to is_c_pass_through before the types under it are seen.
void c_family_collect(const Syntax& sx, TSNode node, bool generic, TypeRefs& out, bool cpp) {
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    const K k = sx.kind(n);
    if (is_c_primitive(k)) return;
    if (k == K::type_identifier) return add_ref(out, sx.text(n), g);
    if (is_c_pass_through(k)) return pass_named(sx, n, g, next);
    // Qualified and template nodes are read for C++ only; in C such a node gives nothing.
    if (!cpp) return;
    if (k == K::qualified_identifier) {
      // Only the name side is walked, so the scope is never reported. For `std::vector<Foo>` the
      // step leads to the template node, which gives `vector` with the outer flag and then `Foo`
      // as generic.
      next.push_back({sx.field(n, F::name), g});
    } else if (k == K::template_type) {
      const std::string name = sx.text(sx.field(n, F::name));
      if (!name.empty()) add_ref(out, name, g);
      pass_named(sx, sx.field(n, F::arguments), true, next);
    }
  });
}

// The generic declarations of one file (those of the language's scope kinds
// that open type parameters), in source order, each with the nearest one that
// contains it. A node's scope is the chain of entries whose ranges hold it.
struct TypeScopeIndex {
  // A byte range as the parser gives it, with the end just past the last byte. A parent is stored
  // before its children, so its index is always the smaller one and following parents must end at
  // -1.
  struct Entry {
    uint32_t start, end;
    std::vector<std::string> params;
    int parent;  // index of the nearest containing entry, or -1
  };
  // Tells which language's declaration kinds the index was built from. A cached index with the
  // other value is not used but rebuilt.
  bool csharp = false;
  // Must stay ordered by start, because the lookup in type_parameters_up is a binary search on
  // that field.
  std::vector<Entry> entries;
};

// The index of the declarations `each` gives, in source order: `each(add)`
// calls `add(node)` for every declaration that may open type parameters.
template <class Each, class Names>
std::shared_ptr<TypeScopeIndex> build_type_scope_index(bool csharp, Each&& each, Names&& names) {
  auto index = std::make_shared<TypeScopeIndex>();
  index->csharp = csharp;
  std::vector<int> open;  // entries whose range is still open, innermost last
  each([&](TSNode n) {
    std::set<std::string> params;
    names(n, params);
    // A declaration without type parameters gets no entry, so a parent link may jump over several
    // enclosing declarations that open none.
    if (params.empty()) return;
    // Entries come in source order, so an open one that ends before this node ends cannot contain
    // it and is closed. With A at 0 to 100, m at 10 to 40 and p at 50 to 80, reaching p pops m
    // because 40 < 80, and A stays on top as the parent of p. Feeding declarations out of order
    // would break these links.
    const uint32_t start = ts_node_start_byte(n), end = ts_node_end_byte(n);
    while (!open.empty() && index->entries[open.back()].end < end) open.pop_back();
    index->entries.push_back({start, end, {params.begin(), params.end()}, open.empty() ? -1 : open.back()});
    open.push_back(static_cast<int>(index->entries.size()) - 1);
  });
  return index;
}

template <class Opens, class Names>
const TypeScopeIndex& type_scope_index(const Syntax& sx, TSNode node, bool csharp, Opens&& opens, Names&& names) {
  // The slot is taken by reference, since the new index is stored through it below. The static
  // cast checks nothing at run time, so whatever is put into this slot must be a TypeScopeIndex.
  auto& slot = sx.type_scope_cache();
  auto index = std::static_pointer_cast<TypeScopeIndex>(slot);
  if (index && index->csharp == csharp) return *index;
  index = build_type_scope_index(
      csharp,
      [&](auto&& add) {
        // The walk starts at the root of the tree and not at the node asked about, so one pass
        // serves every later lookup through the same cache.
        each_in_order(sx, ts_tree_root_node(node.tree), [&](TSNode n) {
          if (opens(n)) add(n);
          return true;
        });
      },
      names);
  slot = index;
  // The local pointer ends here, but the slot shares ownership and keeps the index alive. The
  // returned reference is good only until the slot is given another index.
  return *index;
}

// The type parameters that the declarations around a node (itself included) open.
template <class Opens, class Names>
std::set<std::string> type_parameters_up(const Syntax& sx, TSNode node, bool csharp, Opens&& opens, Names&& names) {
  std::set<std::string> out;
  if (is_null(node)) return out;
  const TypeScopeIndex& index = type_scope_index(sx, node, csharp, opens, names);
  const uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  const auto& entries = index.entries;
  // Finds the first entry that starts after the node; the one before it is the last that starts at
  // or before it, and is the only place the search needs to begin. If no entry starts early
  // enough, i becomes -1, both loops are skipped and the result is empty.
  auto after = std::upper_bound(entries.begin(), entries.end(), start,
                                [](uint32_t s, const TypeScopeIndex::Entry& e) { return s < e.start; });
  // That entry may already have ended, so the loop below climbs until one reaches the node's end.
  // With A<T> at 0 to 100, m<U> at 10 to 40 and a node at 50 to 60, i starts at m, 40 < 60 moves
  // it to A, and the result is {T}. An equal end does not climb, which is how a declaration counts
  // as being in its own scope.
  int i = static_cast<int>(after - entries.begin()) - 1;
  while (i >= 0 && entries[i].end < end) i = entries[i].parent;
  // Once one entry contains the node, all its parents do too, so their names are gathered without
  // another range test.
  for (; i >= 0; i = entries[i].parent) out.insert(entries[i].params.begin(), entries[i].params.end());
  return out;
}

// Declared ahead because the collectors use them while the name tables stand at the end. Both the
// declaration and the definition must stay in the unnamed namespace to be the same function.
bool java_builtin(std::string_view name);
bool kotlin_builtin(std::string_view name);

}  // namespace

// ---- collectors ----

void python_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    if (!ts_node_is_named(n)) return;
    switch (sx.kind(n)) {
      case K::identifier: {
        std::string name = sx.text(n);
        if (!python_filtered(name)) add_ref(out, std::move(name), g);
        return;
      }
      case K::attribute: {
        // Only the last segment is kept and filtered, so `typing.List` is dropped just as `List`
        // is, and `models.User` gives `User`.
        std::string name = after_last(sx.text(n), '.');
        if (!name.empty() && !python_filtered(name)) add_ref(out, std::move(name), g);
        return;
      }
      case K::generic_type:
        // The name before the brackets keeps the outer flag and is filtered when its own step is
        // visited, while everything inside the brackets becomes generic.
        for (TSNode c : sx.children(n)) {
          if (sx.is(c, K::identifier)) next.push_back({c, g});
          if (sx.is(c, K::type_parameter)) pass_named(sx, c, true, next);
        }
        return;
      case K::subscript: {
        TSNode value = sx.field(n, F::value);
        // The subscripted value is listed first with the outer flag, then the remaining named
        // children as generic. The value is itself one of the named children, so without the
        // ts_node_eq test below it would be walked twice, the second time wrongly marked as
        // generic. `Dict[str, List[Foo]]` ends with the single reference `Foo`.
        next.push_back({value, g});
        for (TSNode c : sx.named_children(n))
          if (!ts_node_eq(c, value)) next.push_back({c, true});
        return;
      }
      default: return pass_named(sx, n, g, next);
    }
  });
}

TypeRefs python_collect_param_refs(const Syntax& sx, TSNode parameters) {
  // Only direct children of the parameter list are looked at, and each annotation starts with the
  // flag off. Parameters without a type add nothing.
  TypeRefs out;
  // Read in place: most parameter lists hold no annotation at all.
  each_child(parameters, [&](TSNode p) {
    const K k = sx.kind(p);
    if (k == K::typed_parameter || k == K::typed_default_parameter)
      python_collect_type_refs(sx, sx.field(p, F::type), false, out);
  });
  return out;
}

void csharp_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out,
                              const std::set<std::string>* skip) {
  if (is_null(node)) return;
  std::set<std::string> own;
  // A null skip means the names are looked up from the scope around the node. A set passed in
  // replaces that lookup and is not added to it, so it has to hold every name that should be left
  // out. `own` is declared outside this block because skip points to it for the whole walk.
  if (!skip) {
    own = csharp_type_parameters_in_scope(sx, node);
    skip = &own;
  }
  auto add = [&](std::string name, bool g, bool qualified, std::string qualifier) {
    // Every form of name passes through here, so an empty name or one in the skip set is dropped
    // in one place. The test must come before the move below empties the string.
    if (name.empty() || skip->count(name)) return;
    add_ref(out, std::move(name), g, qualified, std::move(qualifier));
  };
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    if (!ts_node_is_named(n)) return;
    switch (sx.kind(n)) {
      case K::predefined_type: return;
      case K::identifier: return add(sx.text(n), g, false, "");
      case K::qualified_name: {
        // The name is split as text and its parts are not walked, so `A.B.C` gives one reference,
        // `C`, with the qualifier `A.B`, and not one for each segment.
        auto [tail, qualifier] = split_dotted(sx.text(n));
        return add(std::move(tail), g, true, std::move(qualifier));
      }
      case K::generic_name: {
        TSNode name = sx.field(n, F::name);
        // If the node has no name field, its first identifier child serves as the name. For
        // `Repo<Foo>` the name `Repo` keeps the outer flag and `Foo` is marked generic by the loop
        // below.
        if (is_null(name)) name = sx.first_child(n, K::identifier);
        if (sx.is(name, K::qualified_name)) {
          auto [tail, qualifier] = split_dotted(sx.text(name));
          add(std::move(tail), g, true, std::move(qualifier));
        } else if (!is_null(name)) {
          add(sx.text(name), g, false, "");
        }
        for (TSNode c : sx.children(n))
          if (sx.is(c, K::type_argument_list)) pass_named(sx, c, true, next);
        return;
      }
      default: return pass_named(sx, n, g, next);
    }
  });
}

std::set<std::string> csharp_type_parameters_in_scope(const Syntax& sx, TSNode node) {
  return type_parameters_up(
      sx, node, true,
      [&](TSNode n) {
        const K k = sx.kind(n);
        return k == K::class_declaration || k == K::interface_declaration || k == K::method_declaration ||
               k == K::record_declaration || k == K::struct_declaration;
      },
      [&](TSNode n, std::set<std::string>& out) {
        // A type parameter list may hold its names in two shapes, wrapped in a parameter node or
        // as bare identifiers, and both are accepted.
        for (TSNode list : sx.children(n)) {
          if (!sx.is(list, K::type_parameter_list)) continue;
          for (TSNode p : sx.children(list)) {
            if (sx.is(p, K::type_parameter)) {
              TSNode id = sx.first_child(p, K::identifier);
              if (!is_null(id)) out.insert(sx.text(id));
            } else if (sx.is(p, K::identifier)) {
              out.insert(sx.text(p));
            }
          }
        }
      });
}

// The on-demand index is built from exactly these kinds. Marks handed to
// java_type_scopes_from_marks must cover the same kinds, or the two ways of filling the cache
// would give different scopes.
bool java_opens_type_scope(K k) {
  return k == K::class_declaration || k == K::constructor_declaration || k == K::interface_declaration ||
         k == K::method_declaration || k == K::record_declaration;
}

namespace {
void java_type_parameter_names(const Syntax& sx, TSNode n, std::set<std::string>& out) {
  for (TSNode p : sx.children(sx.field(n, F::type_parameters))) {
    if (!sx.is(p, K::type_parameter)) continue;
    // Only the first type identifier is taken, since it is the parameter's name: `<T extends Foo>`
    // opens `T`, and `Foo` stays an ordinary type that can be referenced.
    TSNode id = sx.first_child(p, K::type_identifier);
    if (!is_null(id)) out.insert(sx.text(id));
  }
}
}  // namespace

void java_type_scopes_from_marks(const Syntax& sx, const FlatTree& flat, const Marks& declarations) {
  // Fills the cache slot ahead of time with the csharp flag off, so that later Java lookups find
  // an index and need no walk over the tree. The marks must be in source order, as the parent
  // links and the binary search rely on it. Any index already in the slot is replaced.
  sx.type_scope_cache() = build_type_scope_index(
      false,
      [&](auto&& add) {
        for (const uint32_t i : declarations) {
          flat.note(i);
          add(flat.entries()[i].node);
        }
      },
      [&](TSNode n, std::set<std::string>& out) { java_type_parameter_names(sx, n, out); });
}

std::set<std::string> java_type_parameters_in_scope(const Syntax& sx, TSNode node) {
  return type_parameters_up(
      sx, node, false, [&](TSNode n) { return java_opens_type_scope(sx.kind(n)); },
      [&](TSNode n, std::set<std::string>& out) { java_type_parameter_names(sx, n, out); });
}

void java_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out,
                            const std::set<std::string>* skip, bool preserve_qualified) {
  if (is_null(node)) return;
  // The scope's type parameters are read when a plain name first needs them:
  // most type expressions name none, or only builtins.
  std::set<std::string> own;
  auto type_parameter = [&](const std::string& text) {
    // Runs at most once per call, because skip is no longer null afterwards. The scope looked up
    // is that of the node the collector was given, not of each name inside it, which is enough
    // since a type expression opens no type parameters of its own.
    if (!skip) {
      own = java_type_parameters_in_scope(sx, node);
      skip = &own;
    }
    return skip->count(text) > 0;
  };
  // A plain or scoped type identifier as the collector reads it, or nothing.
  auto read = [&](TSNode n, bool g) {
    std::string text = sx.text(n);
    if (sx.is(n, K::type_identifier)) {
      // The built-in test comes first on purpose: `String` is settled by a hash lookup and never
      // causes the scope to be read.
      if (!java_builtin(text) && !type_parameter(text)) add_ref(out, std::move(text), g);
      return;
    }
    // A dotted name is tested by its last segment, so `java.util.List` is dropped as built in. It
    // is not checked against the type parameters, because a type parameter is never written with a
    // qualifier. For `a.b.Foo` the result is `Foo`, or the whole text when preserve_qualified is
    // set.
    std::string last = after_last(text, '.');
    if (last.empty() || java_builtin(last)) return;
    add_ref(out, preserve_qualified ? std::move(text) : std::move(last), g);
  };
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    if (!ts_node_is_named(n)) return;
    switch (sx.kind(n)) {
      case K::integral_type:
      case K::floating_point_type:
      case K::boolean_type:
      case K::void_type: return;
      case K::type_identifier:
      case K::scoped_type_identifier: return read(n, g);
      case K::generic_type:
        for (TSNode c : sx.children(n))
          if (sx.is(c, K::type_identifier) || sx.is(c, K::scoped_type_identifier)) {
            // The name in front of the arguments keeps the outer flag, and the break makes sure
            // that only the first such child is read. `Map<String, Foo>` therefore gives just
            // `Foo`, marked generic, as the other two names are built in.
            read(c, g);
            break;
          }
        for (TSNode c : sx.children(n))
          if (sx.is(c, K::type_arguments)) pass_named(sx, c, true, next);
        return;
      default: return pass_named(sx, n, g, next);
    }
  });
}

std::optional<std::string> php_name_text(const Syntax& sx, TSNode name_node) {
  if (is_null(name_node)) return std::nullopt;
  // Namespaces are cut away: `\App\User` becomes `User`, and a name without a backslash stays as
  // it is. Text that ends in a backslash leaves nothing, which is reported as no name and not as
  // an empty one.
  std::string name = after_last(sx.text(name_node), '\\');
  if (name.empty()) return std::nullopt;
  return name;
}

void php_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    if (!ts_node_is_named(n)) return;
    switch (sx.kind(n)) {
      case K::primitive_type: return;
      case K::named_type:
        // The first name child stands for the whole type. The node's children are not listed for
        // the walk, since the bare-name case below would then add the same name again.
        for (TSNode c : sx.children(n))
          if (sx.is(c, K::name) || sx.is(c, K::qualified_name)) {
            if (auto name = php_name_text(sx, c)) add_ref(out, std::move(*name), g);
            break;
          }
        return;
      case K::name:
      case K::qualified_name:
        if (auto name = php_name_text(sx, n)) add_ref(out, std::move(*name), g);
        return;
      default: return pass_named(sx, n, g, next);
    }
  });
}

// Later segments overwrite earlier ones, so the last one wins: `a.b.Foo` gives `Foo`. The break
// leaves only the inner loop, so the same holds when each segment sits in its own wrapper.
// Identifiers inside type arguments are not direct children and cannot take the name's place. The
// result is empty when no identifier is found.
std::string kotlin_user_type_name(const Syntax& sx, TSNode user_type) {
  std::string name;
  for (TSNode c : sx.children(user_type)) {
    const K k = sx.kind(c);
    if (k == K::identifier || k == K::type_identifier) {
      name = sx.text(c);
    } else if (k == K::simple_user_type) {
      for (TSNode s : sx.children(c))
        if (sx.is(s, K::identifier) || sx.is(s, K::type_identifier)) {
          name = sx.text(s);
          break;
        }
    }
  }
  return name;
}

void kotlin_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  // A name in either table is dropped. Both are needed: `Int` is only in the Kotlin table and
  // `BigDecimal` only in the Java one.
  auto builtin = [](std::string_view n) { return kotlin_builtin(n) || java_builtin(n); };
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    if (!ts_node_is_named(n)) return;
    switch (sx.kind(n)) {
      case K::integral_literal:
      case K::boolean_literal: return;
      case K::user_type: {
        std::string name = kotlin_user_type_name(sx, n);
        if (!name.empty() && !builtin(name)) add_ref(out, std::move(name), g);
        // Only the type arguments are walked further. Passing on all children would reach the
        // identifiers of the name just read and add it a second time.
        for (TSNode args : sx.children(n)) {
          if (!sx.is(args, K::type_arguments)) continue;
          for (TSNode a : sx.named_children(args)) {
            if (sx.is(a, K::type_projection))
              pass_named(sx, a, true, next);
            else
              next.push_back({a, true});
          }
        }
        return;
      }
      case K::identifier:
      case K::type_identifier: {
        std::string name = sx.text(n);
        if (!builtin(name)) add_ref(out, std::move(name), g);
        return;
      }
      default: return pass_named(sx, n, g, next);
    }
  });
}

std::string swift_user_type_name(const Syntax& sx, TSNode user_type) {
  return sx.text(sx.first_child(user_type, K::type_identifier));
}

void swift_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    if (!ts_node_is_named(n)) return;
    switch (sx.kind(n)) {
      case K::user_type: {
        std::string name = swift_user_type_name(sx, n);
        // Names are kept as read, with no table of built-in names applied, so `Int` is listed like
        // any other type.
        if (!name.empty()) add_ref(out, std::move(name), g);
        for (TSNode c : sx.children(n))
          if (sx.is(c, K::type_arguments)) pass_named(sx, c, true, next);
        return;
      }
      case K::type_identifier: return add_ref(out, sx.text(n), g);
      default: return pass_named(sx, n, g, next);
    }
  });
}

void c_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  c_family_collect(sx, node, generic, out, false);
}

void cpp_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  c_family_collect(sx, node, generic, out, true);
}

void scala_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  collect_walk(node, generic, [&](TSNode n, bool g, std::vector<Step>& next) {
    switch (sx.kind(n)) {
      case K::type_identifier: return add_ref(out, sx.text(n), g);
      case K::generic_type: {
        TSNode t = sx.field(n, F::type);
        if (is_null(t)) t = sx.first_child(n, K::type_identifier);
        if (sx.is(t, K::type_identifier)) add_ref(out, sx.text(t), g);
        for (TSNode c : sx.children(n))
          if (sx.is(c, K::type_arguments)) pass_named(sx, c, true, next);
        return;
      }
      case K::compound_type:
      case K::infix_type:
      case K::function_type:
      case K::tuple_type:
      case K::annotated_type:
      case K::projected_type: return pass_named(sx, n, g, next);
      // Here the default is to stop: a kind that is not named above is dropped together with
      // everything under it. The wrappers that may contain types are therefore listed one by one.
      default: return;
    }
  });
}

// ---- readers ----

std::optional<CsharpTypeName> read_csharp_type_name(const Syntax& sx, TSNode type_node) {
  std::vector<TSNode> stack;
  if (!is_null(type_node)) stack.push_back(type_node);
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    const K k = sx.kind(n);
    // Unlike the collector, this reader returns the language's own types as well, so `int` gives a
    // name here although csharp_collect_type_refs skips it.
    if (k == K::identifier || k == K::predefined_type) return CsharpTypeName{sx.text(n), false, ""};
    if (k == K::qualified_name) {
      auto [tail, qualifier] = split_dotted(sx.text(n));
      return CsharpTypeName{std::move(tail), true, std::move(qualifier)};
    }
    // For other kinds, and for a generic node without a name field, this stays a null node and the
    // search goes on into the children. Type arguments of a named generic are never looked at:
    // `Repo<Foo>` reads as `Repo`.
    TSNode name = k == K::generic_name ? sx.field(n, F::name) : TSNode{};
    if (!is_null(name)) {
      if (!sx.is(name, K::qualified_name)) return CsharpTypeName{after_last(sx.text(name), '.'), false, ""};
      auto [tail, qualifier] = split_dotted(sx.text(name));
      return CsharpTypeName{std::move(tail), true, std::move(qualifier)};
    }
    // Otherwise the first named child that reads as a type, depth first.
    auto kids = sx.named_children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

TSNode php_method_return_type_node(const Syntax& sx, TSNode decl) {
  // A type-like child counts only once the parameter list has been passed, so nothing that stands
  // before it can be taken for the return type. A null node comes back when no return type is
  // declared.
  bool after_params = false;
  for (TSNode c : sx.children(decl)) {
    if (sx.is(c, K::formal_parameters)) {
      after_params = true;
    } else if (after_params && is_php_type_kind(sx.kind(c))) {
      return c;
    }
  }
  return TSNode{};
}

TSNode kotlin_property_type_node(const Syntax& sx, TSNode decl) {
  auto is_type = [&](TSNode n) {
    return sx.is(n, K::user_type) || sx.is(n, K::nullable_type) || sx.is(n, K::type_reference);
  };
  // The type is found either directly under the declaration or one level down in its variable
  // declaration, whichever comes first in the source. No deeper level is searched, so types used
  // in an initializer are not mistaken for the property's own.
  for (TSNode c : sx.children(decl)) {
    if (is_type(c)) return c;
    if (sx.is(c, K::variable_declaration))
      for (TSNode v : sx.children(c))
        if (is_type(v)) return v;
  }
  return TSNode{};
}

TSNode kotlin_function_return_type_node(const Syntax& sx, TSNode decl) {
  // The search moves through three states: the parameter list, then the ":" token, then the first
  // named child. For `fun f(x: Int): Foo` the colon inside the parameters is not a direct child
  // and does not count. A function with a body but no colon never reaches the last state and gives
  // a null node.
  bool after_params = false, after_colon = false;
  for (TSNode c : sx.children(decl)) {
    if (!after_params) {
      after_params = sx.is(c, K::function_value_parameters);
    } else if (!after_colon) {
      after_colon = !ts_node_is_named(c) && std::string_view(ts_node_type(c)) == ":";
    } else if (ts_node_is_named(c)) {
      return c;
    }
  }
  return TSNode{};
}

TSNode swift_property_type_node(const Syntax& sx, TSNode decl) { return sx.first_child(decl, K::type_annotation); }

std::optional<std::string> swift_declaration_keyword(const Syntax& sx, TSNode decl) {
  for (TSNode c : sx.children(decl)) {
    // Only the plain tokens are compared, so a declaration whose own name or body contains one of
    // these words is not affected. Callers need the keyword because the node kind alone does not
    // tell an extension from a class.
    if (ts_node_is_named(c)) continue;
    const std::string_view t = ts_node_type(c);
    if (t == "class" || t == "struct" || t == "enum" || t == "extension" || t == "actor") return std::string(t);
  }
  return std::nullopt;
}

// ---- base classifiers and their pre-scans ----

namespace {
bool upper_at(const std::string& s, size_t i) {
  if (i >= s.size()) return false;
  // Decodes the whole code point that starts at this byte, so an uppercase letter outside ASCII is
  // recognised too. The index is a byte offset and must stand at the start of a character.
  return u_isupper(static_cast<UChar32>(support::utf8_step(s, i).cp));
}
}  // namespace

std::set<std::string> csharp_pre_scan_interfaces(const Syntax& sx, TSNode root) {
  std::set<std::string> out;
  each_in_order(sx, root, [&](TSNode n) {
    if (sx.is(n, K::interface_declaration)) {
      std::string name = sx.text(sx.field(n, F::name));
      if (!name.empty()) out.insert(std::move(name));
    }
    return true;
  });
  return out;
}

std::optional<std::string> csharp_classify_base(const std::string& name, const std::set<std::string>& interfaces) {
  // A name declared as an interface in the scanned tree is settled first, whatever it looks like.
  // Only unknown names fall to the spelling rule: `IRepo` is taken as implemented, while `Item`
  // fails on its lowercase second letter and a lone `I` on its length, so both are inherited.
  if (interfaces.count(name)) return "implements";
  if (name.size() >= 2 && name[0] == 'I' && upper_at(name, 1)) return "implements";
  return "inherits";
}

SwiftPreScan swift_pre_scan(const Syntax& sx, TSNode root) {
  SwiftPreScan out;
  each_in_order(sx, root, [&](TSNode n) {
    if (sx.is(n, K::protocol_declaration)) {
      TSNode name = sx.field(n, F::name);
      if (is_null(name)) name = sx.first_child(n, K::type_identifier);
      std::string text = sx.text(name);
      if (!text.empty()) out.protocols.insert(std::move(text));
    } else if (sx.is(n, K::class_declaration)) {
      const auto keyword = swift_declaration_keyword(sx, n);
      std::string text = sx.text(sx.field(n, F::name));
      // An extension is left out because it adds to an existing type and does not declare one. The
      // other keywords all count, so the set also holds the names of structs, enums and actors.
      if (keyword && *keyword != "extension" && !text.empty()) out.class_names.insert(std::move(text));
    }
    return true;
  });
  return out;
}

std::optional<std::string> swift_classify_base(const std::string& name, const std::string& keyword, bool first_base,
                                               const std::set<std::string>& protocols,
                                               const std::set<std::string>& class_names) {
  // What the pre-scan saw outranks the guesses below. For a name it did not see, the declaring
  // keyword decides: structs, enums, extensions and actors have no superclass in Swift, so the
  // base must be a protocol. For `class A: B, C` with both unknown, `B` is inherited and `C`
  // implemented, since Swift wants the superclass written first.
  if (protocols.count(name)) return "implements";
  if (class_names.count(name)) return "inherits";
  if (keyword == "struct" || keyword == "enum" || keyword == "extension" || keyword == "actor") return "implements";
  return first_base ? "inherits" : "implements";
}

// ---- annotations, attributes and decorators ----

std::vector<TSNode> java_annotation_nodes(const Syntax& sx, TSNode decl) {
  std::vector<TSNode> out;
  each_child(sx.first_child(decl, K::modifiers), [&](TSNode c) {
    if (sx.is(c, K::marker_annotation) || sx.is(c, K::annotation)) out.push_back(c);
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> java_annotation_names(const Syntax& sx,
                                                                       const std::vector<TSNode>& annotations) {
  std::vector<std::pair<std::string, std::string>> out;
  for (TSNode a : annotations) {
    TSNode name = sx.field(a, F::name);
    if (is_null(name))
      for (TSNode c : sx.children(a))
        if (sx.is(c, K::identifier) || sx.is(c, K::scoped_identifier) || sx.is(c, K::type_identifier)) {
          name = c;
          break;
        }
    if (is_null(name)) continue;
    std::string whole = sx.text(name);
    std::string last = after_last(whole, '.');
    // Each pair holds the last segment and the full text, so `@a.b.Entity` gives `Entity` with
    // `a.b.Entity`, and for a plain name the two are equal.
    if (!last.empty()) out.emplace_back(std::move(last), std::move(whole));
  }
  return out;
}

std::vector<std::string> java_annotation_class_literal_refs(const Syntax& sx, const std::vector<TSNode>& annotations) {
  std::vector<std::string> out;
  for (TSNode a : annotations) {
    TSNode args = sx.field(a, F::arguments);
    if (is_null(args)) continue;
    // The whole argument subtree is searched, so a literal inside an array or a nested annotation
    // is found as well as one standing directly in the arguments.
    each_in_order(sx, args, [&](TSNode n) {
      if (!sx.is(n, K::class_literal)) return true;
      TypeRefs refs;
      // The first named child of a literal such as `a.b.Foo.class` is its type. It goes through
      // the usual collector, so built-in types and type parameters are left out, while the last
      // argument keeps the dotted text whole.
      if (ts_node_named_child_count(n) > 0)
        java_collect_type_refs(sx, ts_node_named_child(n, 0), false, refs, nullptr, true);
      for (auto& r : refs) out.push_back(std::move(r.name));
      return false;
    });
  }
  return out;
}

std::vector<CsharpTypeName> csharp_attribute_names(const Syntax& sx, TSNode decl) {
  std::vector<CsharpTypeName> out;
  // Filled when the first attribute with a usable name is met and then kept for the rest, so a
  // declaration without attributes costs no scope lookup.
  std::optional<std::set<std::string>> type_params;
  for (TSNode list : sx.children(decl)) {
    if (!sx.is(list, K::attribute_list)) continue;
    for (TSNode attr : sx.children(list)) {
      if (!sx.is(attr, K::attribute)) continue;
      TSNode name = sx.field(attr, F::name);
      if (is_null(name))
        for (TSNode c : sx.children(attr))
          if (sx.is(c, K::identifier) || sx.is(c, K::qualified_name)) {
            name = c;
            break;
          }
      if (is_null(name)) continue;
      const std::string text = sx.text(name);
      const size_t dot = text.rfind('.');
      CsharpTypeName entry{after_last(text, '.'), false, ""};
      // The qualifier is filled only when the node is a qualified name and its text has a dot:
      // `N.Tag` gives the name `Tag` with the qualifier `N`.
      if (sx.is(name, K::qualified_name) && dot != std::string::npos) {
        entry.qualified = true;
        entry.qualifier = text.substr(0, dot);
      }
      if (entry.name.empty()) continue;
      if (!type_params) type_params = csharp_type_parameters_in_scope(sx, decl);
      if (type_params->count(entry.name)) continue;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::optional<std::string> python_decorator_name(const Syntax& sx, TSNode decorator) {
  if (ts_node_named_child_count(decorator) == 0) return std::nullopt;
  TSNode n = ts_node_named_child(decorator, 0);
  // A decorator with arguments is a call, so the function being called is read in its place:
  // `@app.route("/x")` gives `route`, and `@cached` gives `cached`. Just one call is unwrapped,
  // and any other expression yields no name.
  if (sx.is(n, K::call)) {
    TSNode fn = sx.field(n, F::function);
    if (!is_null(fn)) n = fn;
  }
  if (sx.is(n, K::attribute)) return sx.text(sx.field(n, F::attribute));
  if (sx.is(n, K::identifier)) return sx.text(n);
  return std::nullopt;
}

std::optional<std::string> ts_decorator_name(const Syntax& sx, TSNode decorator) {
  if (ts_node_named_child_count(decorator) == 0) return std::nullopt;
  TSNode n = ts_node_named_child(decorator, 0);
  // The same reading as for Python with this grammar's node kinds: `@ns.Dec()` is unwrapped to
  // `ns.Dec` and gives `Dec`.
  if (sx.is(n, K::call_expression)) {
    TSNode fn = sx.field(n, F::function);
    if (!is_null(fn)) n = fn;
  }
  if (sx.is(n, K::member_expression)) return sx.text(sx.field(n, F::property));
  if (sx.is(n, K::identifier)) return sx.text(n);
  return std::nullopt;
}

std::optional<std::string> ts_method_name(const Syntax& sx, TSNode method) {
  TSNode name = sx.field(method, F::name);
  if (is_null(name)) return std::nullopt;
  return sx.text(name);
}

std::vector<TSNode> ts_descendant_decorators(const Syntax& sx, TSNode node) {
  std::vector<TSNode> out;
  // The given node itself is never put on the stack, so the kind tests below apply only to what
  // lies under it; a method passed in is searched even though deeper methods are not.
  std::vector<std::pair<TSNode, bool>> stack;  // (node, whether it is a direct child of `node`)
  auto push_kids = [&](TSNode n, bool direct) {
    auto kids = sx.children(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, direct);
  };
  push_kids(node, true);
  while (!stack.empty()) {
    const auto [n, direct] = stack.back();
    stack.pop_back();
    const K k = sx.kind(n);
    if (k == K::decorator) {
      out.push_back(n);
      // A decorator is not entered, so decorators within its own arguments are not listed.
      continue;
    }
    // A class nested in the node keeps its decorators to itself; going into it would credit them
    // to the outer member.
    if (k == K::class_declaration || k == K::abstract_class_declaration) continue;
    if (k == K::method_definition && !direct) continue;
    push_kids(n, false);
  }
  return out;
}

void ts_emit_decorator_edges(Walker& w, TSNode class_node, const std::string& class_id) {
  const Syntax& sx = w.syntax();
  auto emit = [&](TSNode decorator, const std::string& owner) {
    const auto name = ts_decorator_name(sx, decorator);
    if (!name || name->empty()) return;
    const int line = Syntax::line(decorator);
    const std::string target = w.ensure_named_node(*name, line);
    // The named node is ensured in any case, but an owner never gets an edge to itself.
    if (target != owner) w.add_edge(owner, target, "references", line, "EXTRACTED", 1.0, "decorator");
  };
  auto method_owner = [&](TSNode method) {
    const auto name = ts_method_name(sx, method);
    return name ? make_id(class_id, *name) : class_id;
  };
  for (TSNode c : sx.children(class_node))
    if (sx.is(c, K::decorator)) emit(c, class_id);
  // With `@Dec export class A`, the decorator is a child of the export statement and not of the
  // class, so it has to be read from the parent. The loop stops at the class, as only what stands
  // before it decorates it.
  TSNode parent = js_parent_of(w, class_node);
  if (sx.is(parent, K::export_statement)) {
    for (TSNode c : sx.children(parent)) {
      if (sx.is(c, K::class_declaration) || sx.is(c, K::abstract_class_declaration)) break;
      if (sx.is(c, K::decorator)) emit(c, class_id);
    }
  }
  TSNode body = sx.first_child(class_node, K::class_body);
  if (is_null(body)) return;
  const auto members = sx.children(body);
  for (size_t i = 0; i < members.size(); ++i) {
    TSNode m = members[i];
    if (sx.is(m, K::decorator)) {
      // A decorator standing before a method belongs to that method.
      std::string owner = class_id;
      // Looks ahead past tokens and further decorators to the next real member. For `@A @B run()
      // {}` the search from `@A` skips `@B` and reaches `run`, so both belong to the method. If
      // that member is not a method with a name, the class remains the owner.
      for (size_t j = i + 1; j < members.size(); ++j) {
        if (!ts_node_is_named(members[j]) || sx.is(members[j], K::decorator)) continue;
        if (sx.is(members[j], K::method_definition) && ts_method_name(sx, members[j]))
          owner = method_owner(members[j]);
        break;
      }
      emit(m, owner);
    } else if (sx.is(m, K::method_definition)) {
      const std::string owner = method_owner(m);
      // Covers decorators placed inside the method node, such as those on its parameters; they are
      // credited to the method and not to the class.
      for (TSNode d : ts_descendant_decorators(sx, m)) emit(d, owner);
    } else {
      // Other members, such as fields, have no id of their own here, so their decorators are
      // credited to the class.
      for (TSNode d : ts_descendant_decorators(sx, m)) emit(d, class_id);
    }
  }
}

// ---- built-in type names ----

namespace {

// Matched by simple name alone: the package plays no part, and callers cut a dotted name down to
// its last segment before asking.
constexpr std::string_view JAVA_BUILTIN_TYPES[] = {
    "Appendable", "ArithmeticException", "ArrayDeque", "ArrayIndexOutOfBoundsException", "ArrayList", "Arrays",
    "AssertionError", "AtomicBoolean", "AtomicInteger", "AtomicLong", "AtomicReference", "AutoCloseable",
    "BiConsumer", "BiFunction", "BiPredicate", "BigDecimal", "BigInteger", "BinaryOperator", "BitSet",
    "BlockingQueue", "Boolean", "BufferedReader", "BufferedWriter", "Byte", "ByteArrayInputStream",
    "ByteArrayOutputStream", "Calendar", "Callable", "CharSequence", "Character", "Class", "ClassCastException",
    "Clock", "CloneNotSupportedException", "Cloneable", "Closeable", "Collection", "Collections", "Collector",
    "Collectors", "Comparable", "Comparator", "CompletableFuture", "CompletionStage", "ConcurrentHashMap",
    "ConcurrentMap", "ConcurrentModificationException", "Consumer", "CopyOnWriteArrayList", "CountDownLatch",
    "CyclicBarrier", "Date", "DateTimeFormatter", "DayOfWeek", "Deque", "Double", "DoubleStream", "Duration",
    "Enum", "EnumMap", "EnumSet", "Error", "Exception", "Executor", "ExecutorService", "Executors", "File",
    "FileNotFoundException", "FileReader", "FileWriter", "Files", "Float", "Function", "Future", "HashMap",
    "HashSet", "Hashtable", "IOException", "IllegalArgumentException", "IllegalStateException",
    "IndexOutOfBoundsException", "InheritableThreadLocal", "InputStream", "InputStreamReader", "Instant",
    "IntFunction", "IntStream", "Integer", "InterruptedException", "Iterable", "Iterator", "LinkedHashMap",
    "LinkedHashSet", "LinkedList", "List", "ListIterator", "LocalDate", "LocalDateTime", "LocalTime", "Locale",
    "Long", "LongStream", "Map", "Math", "Month", "NavigableMap", "NavigableSet", "NoSuchElementException",
    "NullPointerException", "Number", "NumberFormatException", "Object", "Objects", "OffsetDateTime", "Optional",
    "OptionalDouble", "OptionalInt", "OptionalLong", "OutOfMemoryError", "OutputStream", "OutputStreamWriter",
    "Package", "Path", "Paths", "Period", "Predicate", "PrintStream", "PrintWriter", "PriorityQueue", "Process",
    "ProcessBuilder", "Properties", "Queue", "Random", "Readable", "Reader", "Record", "Runnable", "Runtime",
    "RuntimeException", "Scanner", "ScheduledExecutorService", "SecurityException", "Semaphore", "Serializable",
    "Set", "Short", "SortedMap", "SortedSet", "Spliterator", "Stack", "StackOverflowError", "Stream", "String",
    "StringBuffer", "StringBuilder", "StringJoiner", "StringTokenizer", "Supplier", "System", "Thread",
    "ThreadLocal", "Throwable", "TimeUnit", "ToDoubleFunction", "ToIntFunction", "ToLongFunction", "TreeMap",
    "TreeSet", "UUID", "UnaryOperator", "UncheckedIOException", "UnsupportedOperationException", "Vector", "Void",
    "Writer", "Year", "ZoneId", "ZoneOffset", "ZonedDateTime"};

constexpr std::string_view KOTLIN_BUILTIN_TYPES[] = {
    "Annotation", "Any", "ArithmeticException", "Array", "ArrayList", "AssertionError", "Boolean", "Byte", "Char",
    "CharSequence", "ClassCastException", "Collection", "Comparable", "Comparator",
    "ConcurrentModificationException", "Double", "Enum", "Error", "Exception", "Float", "Function", "HashMap",
    "HashSet", "IllegalArgumentException", "IllegalStateException", "IndexOutOfBoundsException", "Int",
    "InterruptedException", "Iterable", "Iterator", "Lazy", "LinkedHashMap", "LinkedHashSet", "List",
    "ListIterator", "Long", "Map", "MatchResult", "MutableCollection", "MutableIterable", "MutableIterator",
    "MutableList", "MutableListIterator", "MutableMap", "MutableSet", "NoSuchElementException", "Nothing",
    "NullPointerException", "Number", "NumberFormatException", "OutOfMemoryError", "Pair", "Regex",
    "RuntimeException", "Sequence", "Set", "Short", "StackOverflowError", "String", "StringBuilder", "Throwable",
    "Triple", "Unit", "UnsupportedOperationException"};

// Asked of every type name read: a hash lookup, not a walk of string compares.
template <size_t N>
std::unordered_set<std::string_view> name_set(const std::string_view (&list)[N]) {
  // The set stores views, not copies, so the characters must outlive it. That holds for the two
  // tables, whose entries are string literals.
  return std::unordered_set<std::string_view>(std::begin(list), std::end(list));
}

bool java_builtin(std::string_view name) {
  // Built on the first call and only read afterwards. The language guarantees that this
  // initialisation happens once even if several threads arrive together.
  static const auto names = name_set(JAVA_BUILTIN_TYPES);
  return names.count(name) > 0;
}
bool kotlin_builtin(std::string_view name) {
  static const auto names = name_set(KOTLIN_BUILTIN_TYPES);
  return names.count(name) > 0;
}

}  // namespace

// Gives other source files access to the Java table, since java_builtin itself cannot be reached
// from outside this one.
bool is_java_builtin_type(std::string_view name) { return java_builtin(name); }

}  // namespace kelvora::extraction::detail
