// Receiver-type tables: what the walker can tell about the type of a member
// call's receiver, per method body (Java, C#), per caller (Ruby) and per file
// (C++, Swift, JavaScript and TypeScript). A name whose type is ambiguous is
// left out: no answer beats a guess.
#include <unicode/uchar.h>

#include <deque>
#include <unordered_set>

#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

// Cuts at the last separator: "a.b.Repo" with "." gives "Repo". Text without the separator comes
// back whole.
std::string after_last(const std::string& text, std::string_view sep) {
  const size_t at = text.rfind(sep);
  return at == std::string::npos ? text : text.substr(at + sep.size());
}

// A JSON table that takes each name once. Looking a key up in an insertion-
// ordered JSON object scans it, so the names are also kept in a hash set and
// new entries are appended without a search.
class OnceTable {
 public:
  // Keeps a reference, so the JSON value must outlive this object. A value that is not an object
  // is replaced by an empty one. Keys already in it go into the set, so later adds cannot override
  // them.
  explicit OnceTable(Json& table) : table_(table) {
    if (!table_.is_object()) table_ = Json::object();
    for (auto it = table_.begin(); it != table_.end(); ++it) keys_.insert(it.key());
  }
  bool has(const std::string& key) const { return keys_.count(key) > 0; }
  void add(const std::string& key, Json value) {
    // The append goes straight to the underlying storage without a duplicate check, so the set
    // insert has to succeed first. A key put into the table by another route while this object
    // lives would go unseen here.
    if (keys_.insert(key).second) table_.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
  }

 private:
  Json& table_;
  std::unordered_set<std::string> keys_;
};

// The (name, type node) of a Java formal or spread parameter.
std::pair<std::string, TSNode> java_parameter(const Syntax& sx, TSNode p) {
  if (sx.is(p, K::formal_parameter)) return {sx.text(sx.field(p, F::name)), sx.field(p, F::type)};
  // A spread parameter such as `final Foo... xs` is read by its children: the name sits in the
  // variable declarator, and the type is the first other named child that is not the modifiers.
  TSNode type{};
  std::string name;
  for (TSNode c : sx.named_children(p)) {
    if (sx.is(c, K::variable_declarator)) {
      name = sx.text(sx.field(c, F::name));
    } else if (!sx.is(c, K::modifiers) && is_null(type)) {
      type = c;
    }
  }
  return {name, type};
}

}  // namespace

// ---- Java ----

namespace {
// A usable Java type name, with the type parameters in scope given.
std::optional<std::string> java_type_name_in(const Syntax& sx, TSNode type_node,
                                             const std::set<std::string>& type_params) {
  TSNode n = type_node;
  // A generic type is judged by its head alone: `Repo<User>` is read as `Repo` and the type
  // arguments are dropped.
  if (sx.is(n, K::generic_type)) {
    TSNode head{};
    for (TSNode c : sx.children(n))
      if (sx.is(c, K::type_identifier) || sx.is(c, K::scoped_type_identifier)) {
        head = c;
        break;
      }
    n = head;
  }
  std::string name;
  if (sx.is(n, K::type_identifier)) {
    name = sx.text(n);
  } else if (sx.is(n, K::scoped_type_identifier)) {
    name = after_last(sx.text(n), ".");
  } else {
    return std::nullopt;
  }
  // A type parameter names no class: inside `class Box<T>`, a variable of type `T` gets no name.
  // Builtin types are refused in the same way, so callers cannot tell the two cases apart.
  if (name.empty() || is_java_builtin_type(name) || type_params.count(name)) return std::nullopt;
  return name;
}
}  // namespace

// Looks up the type parameters in scope on every call. Code that reads many types of one method
// gathers that set once and calls java_type_name_in() directly.
std::optional<std::string> java_receiver_type_name(const Syntax& sx, TSNode type_node) {
  if (is_null(type_node)) return std::nullopt;
  return java_type_name_in(sx, type_node, java_type_parameters_in_scope(sx, type_node));
}

// One declaration can name several variables: `Foo a, b;` gives a and b, in source order.
std::vector<std::string> java_declarator_names(const Syntax& sx, TSNode decl) {
  std::vector<std::string> out;
  for (TSNode d : sx.children(decl)) {
    if (!sx.is(d, K::variable_declarator)) continue;
    std::string name = sx.text(sx.field(d, F::name));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

namespace {
// Covers the three parameter forms `x -> ...`, `(x, y) -> ...` and `(Foo x) -> ...`. The first two
// carry no type, so their names come with nullopt, as does a written type that is not usable.
// `type_params` is a scope the caller has already gathered; when it is null, the scope is looked
// up for each type.
std::vector<std::pair<std::string, std::optional<std::string>>> lambda_parameters_in(
    const Syntax& sx, TSNode lambda, const std::set<std::string>* type_params) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  TSNode params = sx.field(lambda, F::parameters);
  if (is_null(params)) return out;
  if (sx.is(params, K::identifier)) {
    out.emplace_back(sx.text(params), std::nullopt);
  } else if (sx.is(params, K::inferred_parameters)) {
    for (TSNode c : sx.children(params))
      if (sx.is(c, K::identifier)) out.emplace_back(sx.text(c), std::nullopt);
  } else {
    for (TSNode c : sx.children(params)) {
      if (!sx.is(c, K::formal_parameter) && !sx.is(c, K::spread_parameter)) continue;
      auto [name, type] = java_parameter(sx, c);
      if (name.empty()) continue;
      out.emplace_back(std::move(name),
                       type_params ? java_type_name_in(sx, type, *type_params) : java_receiver_type_name(sx, type));
    }
  }
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> java_lambda_parameters(const Syntax& sx,
                                                                                     TSNode lambda) {
  return lambda_parameters_in(sx, lambda, nullptr);
}

// Lists the bases of each class in edge order. fields_up_chain() follows that order, so it decides
// which of two bases at the same distance gives a field its type.
InheritsGraph inherits_graph(const Walker& w) {
  InheritsGraph g;
  for (const auto& rec : w.edges) {
    const Record& e = *rec;
    if (e.value("relation", "") != "inherits") continue;
    g[e.value("source", "")].push_back(e.value("target", ""));
  }
  return g;
}

// Searches breadth first from the class itself and keeps the first type found for a name, so a
// nearer class hides a farther one: if C has repo as A and its base has repo as B, the result is
// A. An empty class id gives no fields, and a class without a table still leads on to its bases.
std::map<std::string, std::string> fields_up_chain(const InheritsGraph& bases, const Json& field_tables,
                                                   const std::string& class_id) {
  std::map<std::string, std::string> out;
  if (class_id.empty()) return out;
  std::set<std::string> visited{class_id};
  std::deque<std::string> queue{class_id};
  while (!queue.empty()) {
    // A copy, because pop_front() destroys the element while the id is still needed below.
    const std::string cls = queue.front();
    queue.pop_front();
    const auto t = field_tables.find(cls);
    if (t != field_tables.end() && t->is_object())
      for (auto it = t->begin(); it != t->end(); ++it)
        if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
    const auto b = bases.find(cls);
    if (b == bases.end()) continue;
    // Marking a base as it is queued keeps an inheritance cycle from looping forever, and a base
    // reached by two paths is read once.
    for (const auto& base : b->second)
      if (visited.insert(base).second) queue.push_back(base);
  }
  return out;
}

namespace {
// The declarations inside a method body whose own bodies are no part of it.
bool java_receiver_boundary(K k) {
  // `class_body` is listed on its own because an anonymous class has a body but no declaration
  // node.
  return k == K::class_declaration || k == K::class_body || k == K::interface_declaration ||
         k == K::record_declaration || k == K::enum_declaration || k == K::annotation_type_declaration;
}
}  // namespace

// Fills w.java_marks in one pass, so that later passes can jump between the nodes they need. It
// returns without marking unless a flat array serves the walk and `root` is the root of its tree;
// java_method_receiver_types() then walks the tree itself if `flat` is null.
void mark_java_nodes(Walker& w, TSNode root) {
  const FlatTree* flat = FlatTreeScope::for_walk(root);
  if (flat == nullptr || !ts_node_eq(root, ts_tree_root_node(root.tree))) return;
  const FlatTree::Entries& e = flat->entries();
  const std::size_t first = flat->index_of(root);
  if (first >= e.size()) return;
  const Syntax& sx = w.syntax();
  const CompiledConfig& cc = w.compiled();
  // Which lists each symbol goes to, read once per symbol of the grammar
  // rather than once per node; past the grammar's symbols come the error
  // symbol's slot and an empty one for any other.
  enum : uint8_t { SCOPE = 1, RECEIVER = 2, CALL = 4 };
  const uint32_t symbols = sx.grammar().symbol_count;
  // With 300 grammar symbols, slots 0 to 299 are theirs, slot 300 is the error symbol's, and slot
  // 301 stays zero for everything else.
  std::vector<uint8_t> lists(symbols + 2, 0);
  for (uint32_t s = 0; s <= symbols; ++s) {
    const TSSymbol sym = s < symbols ? static_cast<TSSymbol>(s) : static_cast<TSSymbol>(-1);
    const K k = sx.kind_of(sym);
    uint8_t m = 0;
    if (java_opens_type_scope(k)) m |= SCOPE;
    // These are the kinds that the step in java_method_receiver_types() acts on. A kind added
    // there must be added here too, or the marked walk will pass over it.
    if (java_receiver_boundary(k) || k == K::lambda_expression || k == K::local_variable_declaration) m |= RECEIVER;
    if (cc.function_boundary_types.contains(sym) || cc.call_types.contains(sym) || cc.static_prop_types.contains(sym))
      m |= CALL;
    lists[s] = m;
  }
  Walker::JavaMarks& marks = w.java_marks;
  const std::size_t stop = e[first].end;
  std::vector<TSSymbol> symbol_of(stop - first);
  // Reads the symbols of the whole range in one call. Element 0 belongs to entry `first`, hence
  // the offset in the loop.
  kelvora_flat_symbols(e.data() + first, symbol_of.size(), symbol_of.data());
  for (std::size_t i = first; i < stop; ++i) {
    const TSSymbol sym = symbol_of[i - first];
    const uint8_t m = lists[sym < symbols ? sym : sym == static_cast<TSSymbol>(-1) ? symbols : symbols + 1];
    if (m == 0) continue;
    // Entries are visited in ascending order, which leaves the marks added here sorted; the binary
    // searches in each_marked() rely on that. One node can go on several lists.
    const auto at = static_cast<uint32_t>(i);
    if (m & SCOPE) marks.scopes.push_back(at);
    if (m & RECEIVER) marks.receivers.push_back(at);
    if (m & CALL) marks.calls.push_back(at);
  }
  // A non-null `flat` tells readers that marks are there to use, and which array their indices
  // refer to.
  marks.flat = flat;
  java_type_scopes_from_marks(sx, *flat, marks.scopes);
}

// A receiver with `this.` is looked up among the fields first, past any local of that name. A
// plain name takes the method's own binding, then the field unless the method made the name
// ambiguous. With a field repo of type A and a parameter repo of type B, `this.repo` gives A and
// `repo` gives B. Null means that no type is known.
const std::string* Walker::JavaReceiverTable::find(std::string_view receiver) const {
  constexpr std::string_view self = "this.";
  if (receiver.substr(0, self.size()) == self)
    if (auto f = fields->find(receiver.substr(self.size())); f != fields->end()) return &f->second;
  if (auto b = bound.find(receiver); b != bound.end()) return &b->second;
  if (auto f = fields->find(receiver); f != fields->end() && !ambiguous.count(receiver)) return &f->second;
  return nullptr;
}

// Writes out the answers find() would give, so the two must keep the same precedence. Bound names
// are assigned after the fields in order to overwrite them, and the `this.` entries are added even
// for ambiguous names.
std::map<std::string, std::string> Walker::JavaReceiverTable::entries() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, type] : *fields)
    if (!ambiguous.count(name)) out[name] = type;
  for (const auto& [name, type] : bound) out[name] = type;
  for (const auto& [name, type] : *fields) out["this." + name] = type;
  return out;
}

// Collects the types for one method, first from its parameters and then from lambda parameters and
// locals in the body. No name is in both `bound` and `ambiguous`. `fields_of` must not be null, as
// it is dereferenced at once; `marks` may be null, which changes only how the body is walked.
Walker::JavaReceiverTable java_method_receiver_types(const Syntax& sx, TSNode method,
                                                     std::shared_ptr<const Walker::JavaReceiverTable::Names> fields_of,
                                                     const Walker::JavaMarks* marks) {
  Walker::JavaReceiverTable table;
  table.fields = std::move(fields_of);
  const Walker::JavaReceiverTable::Names& fields = *table.fields;
  auto& bound = table.bound;
  auto& ambiguous = table.ambiguous;
  // Poisoning is final: bind() refuses an ambiguous name, so a conflict has the same effect before
  // or after a good binding.
  auto poison = [&](const std::string& name) {
    bound.erase(name);
    ambiguous.insert(name);
  };
  // Declarations that agree keep the name; `Foo x` in one block and `Bar x` in another poison it.
  // A missing type is ignored here, so a caller that counts it as a conflict has to call poison()
  // itself.
  auto bind = [&](const std::string& name, const std::optional<std::string>& type) {
    if (name.empty() || !type || ambiguous.count(name)) return;
    auto it = bound.find(name);
    if (it == bound.end()) {
      bound.emplace(name, *type);
    } else if (it->second != *type) {
      poison(name);
    }
  };
  // A local whose name is a field of another type makes the name unusable.
  auto differs_from_field = [&](const std::string& name, const std::optional<std::string>& type) {
    auto f = fields.find(name);
    return f != fields.end() && (!type || f->second != *type);
  };
  // Nothing below the method opens a type-parameter scope that the walk enters,
  // so the method's scope holds for every type in it.
  const std::set<std::string> type_params = java_type_parameters_in_scope(sx, method);
  auto type_name = [&](TSNode type) { return java_type_name_in(sx, type, type_params); };
  for (TSNode p : sx.children(sx.field(method, F::parameters))) {
    if (!sx.is(p, K::formal_parameter) && !sx.is(p, K::spread_parameter)) continue;
    auto [name, type] = java_parameter(sx, p);
    // A typed parameter is not compared with the fields: it hides a field of that name throughout
    // the method, and find() looks at `bound` first.
    bind(name, type_name(type));
  }
  TSNode body = sx.field(method, F::body);
  if (!is_null(body)) {
    auto step = [&](TSNode n) {
      const K k = sx.kind(n);
      // The body itself is exempt, so that the walk cannot end at its own root.
      if (!ts_node_eq(n, body) && java_receiver_boundary(k)) return false;
      if (k == K::lambda_expression) {
        for (const auto& [name, type] : lambda_parameters_in(sx, n, &type_params)) {
          // The table has no ranges, so an untyped lambda parameter spoils its name for the whole
          // method: with `x -> x.run()` somewhere in the body, even a typed local x gets no
          // answer.
          if (!type || differs_from_field(name, type))
            poison(name);
          else
            bind(name, type);
        }
      } else if (k == K::local_variable_declaration) {
        const auto type = type_name(sx.field(n, F::type));
        for (const auto& name : java_declarator_names(sx, n)) {
          if (differs_from_field(name, type))
            poison(name);
          else
            bind(name, type);
        }
      }
      return true;
    };
    // The 0 is only a filler for the case without marks, which the next test rules out again. A
    // body that the array does not hold gets an index past the end, and the plain walk takes over.
    const std::size_t at = marks && marks->flat ? marks->flat->index_of(body) : 0;
    if (marks && marks->flat && at < marks->flat->entries().size())
      each_marked(*marks->flat, marks->receivers, at, step);
    else
      each_in_order(sx, body, step);
  }
  return table;
}

// ---- C# ----

std::optional<std::string> csharp_receiver_type_name(const Syntax& sx, TSNode type_node) {
  auto name = read_csharp_type_name(sx, type_node);
  // The upper-case test leaves out names such as `var` and `int`, which name no class to look up.
  if (!name || !starts_upper(name->name)) return std::nullopt;
  return name->name;
}

// Records each binding with the byte range it holds in, so that one name can have different types
// in separate blocks. csharp_scoped_receiver_type() later picks the range that fits a call. Fields
// without a conflict go to `base_scope`, the fallback where no range fits.
Walker::CsharpReceiverTable csharp_method_receiver_types(const Syntax& sx, TSNode method,
                                                         const std::map<std::string, std::string>& fields) {
  Walker::CsharpReceiverTable out;
  std::set<std::string> poisoned;
  auto bind = [&](TSNode name_node, const std::optional<std::string>& type, TSNode scope) {
    if (is_null(name_node) || is_null(scope)) return;
    const std::string name = sx.text(name_node);
    if (name.empty()) return;
    // A binding without a usable type is stored as well: it hides an outer binding of the same
    // name, so that the lookup answers nullopt and not the outer type.
    out.bindings[name].push_back({ts_node_start_byte(scope), ts_node_end_byte(scope), type});
    auto f = fields.find(name);
    // A conflict with a field drops the name for the whole method: given a field repo of type A, a
    // single local repo of type B removes both the bindings of repo and its field entry.
    if (f != fields.end() && (!type || f->second != *type)) poisoned.insert(name);
  };
  auto bind_parameters = [&](TSNode list, TSNode scope) {
    for (TSNode p : sx.children(list)) {
      if (sx.is(p, K::parameter))
        bind(sx.field(p, F::name), csharp_receiver_type_name(sx, sx.field(p, F::type)), scope);
      else if (sx.is(p, K::implicit_parameter))
        bind(p, std::nullopt, scope);
    }
  };
  TSNode body = sx.field(method, F::body);
  // A method without a body still needs a range for its parameters, so its own node serves.
  const TSNode method_scope = is_null(body) ? method : body;
  for (TSNode p : sx.children(sx.field(method, F::parameters)))
    if (sx.is(p, K::parameter))
      bind(sx.field(p, F::name), csharp_receiver_type_name(sx, sx.field(p, F::type)), method_scope);
  if (!is_null(body)) {
    struct Item {
      TSNode node, scope;
    };
    std::vector<Item> stack;
    auto push_kids = [&](TSNode n, TSNode scope) {
      auto kids = sx.children(n);
      // Pushed in reverse, the children come off the stack in source order.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, scope});
    };
    push_kids(body, body);
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      const TSNode n = item.node;
      const K k = sx.kind(n);
      if (k == K::class_declaration || k == K::struct_declaration || k == K::interface_declaration ||
          k == K::record_declaration || k == K::enum_declaration)
        continue;
      if (k == K::lambda_expression) {
        TSNode params = sx.field(n, F::parameters);
        // In `x => ...` the field is the parameter itself and not a list to go through. In both
        // forms the parameters hold over the whole lambda.
        if (sx.is(params, K::implicit_parameter))
          bind(params, std::nullopt, n);
        else
          bind_parameters(params, n);
      } else if (k == K::local_function_statement) {
        bind_parameters(sx.field(n, F::parameters), n);
      } else if (k == K::local_declaration_statement) {
        TSNode decl = sx.first_child(n, K::variable_declaration);
        const auto declared = csharp_receiver_type_name(sx, sx.field(decl, F::type));
        for (TSNode d : sx.children(decl)) {
          if (!sx.is(d, K::variable_declarator)) continue;
          TSNode name = sx.field(d, F::name);
          // Where the declarator has no name field, its identifier child is the name.
          if (is_null(name)) name = sx.first_child(d, K::identifier);
          // A fresh copy for each declarator keeps a type taken from one `new` expression away
          // from the next. In `var a = new Foo()`, `var` gives no name, and a creation expression
          // directly under the declarator supplies Foo.
          auto type = declared;
          if (!type) {
            TSNode creation = sx.first_child(d, K::object_creation_expression);
            if (!is_null(creation)) type = csharp_receiver_type_name(sx, sx.field(creation, F::type));
          }
          bind(name, type, item.scope);
        }
      } else if (k == K::declaration_expression || k == K::declaration_pattern) {
        TSNode name = sx.field(n, F::name);
        // `out Foo f` and `is Foo f` open no scope of their own, so f is bound in the scope around
        // them.
        if (sx.is(name, K::identifier)) bind(name, csharp_receiver_type_name(sx, sx.field(n, F::type)), item.scope);
      }
      // A lambda's parameters get the range of the lambda, and locals in its block get the smaller
      // range of the block, so the lookup prefers the locals.
      const bool opens_scope = k == K::block || k == K::lambda_expression || k == K::local_function_statement;
      push_kids(n, opens_scope ? n : item.scope);
    }
  }
  // This waits until the walk is over, because a late declaration can poison a name that already
  // has bindings.
  for (const auto& name : poisoned) out.bindings.erase(name);
  for (const auto& [name, type] : fields)
    if (!poisoned.count(name)) out.base_scope.emplace(name, type);
  return out;
}

// The smallest range around the offset wins: with ranges 10 to 100 and 40 to 60, offset 50 takes
// the second and offset 70 the first. Ends are exclusive. Fields are tried only when no range
// fits, so an untyped binding still hides them.
std::optional<std::string> csharp_scoped_receiver_type(const Walker::CsharpReceiverTable* table,
                                                       const std::string& receiver, uint32_t offset) {
  if (!table || receiver.empty()) return std::nullopt;
  const Walker::CsharpBinding* best = nullptr;
  bool tie = false;
  auto it = table->bindings.find(receiver);
  if (it != table->bindings.end()) {
    for (const auto& b : it->second) {
      if (offset < b.start || offset >= b.end) continue;
      if (!best || b.end - b.start < best->end - best->start) {
        best = &b;
        tie = false;
      } else if (b.end - b.start == best->end - best->start) {
        // Equal ranges give no ground for a choice, so the name gets no type unless a smaller
        // range turns up later and clears the tie.
        tie = true;
      }
    }
  }
  if (!best) {
    auto f = table->base_scope.find(receiver);
    if (f == table->base_scope.end()) return std::nullopt;
    return f->second;
  }
  if (tie) return std::nullopt;
  return best->type;
}

// ---- JavaScript and TypeScript ----

void ts_receiver_type_table(const Syntax& sx, TSNode root, Json& table) {
  OnceTable once(table);
  auto set_once = [&](const std::string& name, const std::string& type) {
    if (!name.empty() && !type.empty()) once.add(name, type);
  };
  // The first type added for a name stays, and siblings are visited from last to first, so the
  // later of two sibling declarations decides. The table has no scopes: a name has one type for
  // the whole subtree of `root`.
  each_last_first(sx, root, [&](TSNode n) {
    const K k = sx.kind(n);
    if (k == K::variable_declarator) {
      TSNode name = sx.field(n, F::name);
      TSNode value = sx.field(n, F::value);
      if (sx.is(name, K::identifier) && sx.is(value, K::new_expression)) {
        TSNode ctor = sx.field(value, F::constructor);
        // `new Foo()` passes; `new ns.Foo()` has a member expression as its constructor and adds
        // nothing.
        if (sx.is(ctor, K::identifier) || sx.is(ctor, K::type_identifier)) set_once(sx.text(name), sx.text(ctor));
      }
    } else if (k == K::required_parameter || k == K::optional_parameter) {
      TSNode pattern = sx.field(n, F::pattern);
      TSNode type = sx.field(n, F::type);
      // The annotation has to be a plain type name, as in `a: Foo`. `Foo[]` and `Foo | null` put a
      // node of another kind there and are left out.
      if (sx.is(pattern, K::identifier) && !is_null(type) && ts_node_named_child_count(type) == 1) {
        TSNode only = ts_node_named_child(type, 0);
        if (sx.is(only, K::type_identifier)) set_once(sx.text(pattern), sx.text(only));
      }
    }
    return true;
  });
}

void complete_js_type_table(Walker& w, TSNode root) { ts_receiver_type_table(w.syntax(), root, w.type_table); }

// ---- C++ ----

std::optional<std::string> cpp_declarator_name(const Syntax& sx, TSNode declarator) {
  TSNode n = declarator;
  // Each turn goes one level down: `*p = make()` leads from the init declarator through the
  // pointer declarator to p. Other kinds, such as array and function declarators, end the search
  // with nullopt.
  while (!is_null(n)) {
    const K k = sx.kind(n);
    if (k == K::identifier) return sx.text(n);
    if (k != K::pointer_declarator && k != K::reference_declarator && k != K::init_declarator) return std::nullopt;
    TSNode inner = sx.field(n, F::declarator);
    // Some declarators hold their inner part as a child without a field name, so the children are
    // searched for it.
    if (is_null(inner))
      for (TSNode c : sx.children(n))
        if (sx.is(c, K::identifier) || sx.is(c, K::pointer_declarator) || sx.is(c, K::reference_declarator)) {
          inner = c;
          break;
        }
    n = inner;
  }
  return std::nullopt;
}

namespace {
// Adds the locals of one body, without those of nested functions and lambdas. A declaration counts
// only if it has a single declarator and the last segment of its type starts in upper case:
// `ns::Foo f;` adds f as Foo, while `Foo a, b;` adds nothing. A name already in the table keeps
// its type.
void cpp_locals_into(const Syntax& sx, TSNode body, OnceTable& table) {
  each_last_first(sx, body, [&](TSNode n) {
    const K k = sx.kind(n);
    if (!ts_node_eq(n, body) && (k == K::function_definition || k == K::lambda_expression)) return false;
    if (k != K::declaration) return true;
    TSNode type = sx.field(n, F::type);
    if (!sx.is(type, K::type_identifier) && !sx.is(type, K::qualified_identifier)) return true;
    const std::string type_name = support::strip(after_last(sx.text(type), "::"));
    std::vector<TSNode> declarators;
    for (TSNode c : sx.children(n)) {
      const K ck = sx.kind(c);
      if (ck == K::identifier || ck == K::pointer_declarator || ck == K::reference_declarator ||
          ck == K::init_declarator)
        declarators.push_back(c);
    }
    if (!starts_upper(type_name) || declarators.size() != 1) return true;
    const auto name = cpp_declarator_name(sx, declarators[0]);
    if (name && !name->empty()) table.add(*name, type_name);
    return true;
  });
}
}  // namespace

// Serves a single body. build_receiver_tables() shares one OnceTable among its bodies instead,
// which saves reading the existing keys again for each of them.
void cpp_local_var_types(const Syntax& sx, TSNode body, Json& table) {
  OnceTable once(table);
  cpp_locals_into(sx, body, once);
}

// ---- Swift ----

std::optional<std::string> swift_property_name(const Syntax& sx, TSNode property) {
  // The first child that yields a name wins, whether the identifier stands directly under the
  // property or inside a pattern.
  for (TSNode c : sx.children(property)) {
    if (sx.is(c, K::simple_identifier)) return sx.text(c);
    if (sx.is(c, K::pattern)) {
      TSNode id = sx.first_child(c, K::simple_identifier);
      if (!is_null(id)) return sx.text(id);
    }
  }
  return std::nullopt;
}

// Treats a call as a constructor when its callee is a bare name that starts in upper case: `Foo()`
// gives Foo, while `make()` and `Foo.make()` give nullopt.
std::optional<std::string> swift_constructor_type(const Syntax& sx, TSNode call) {
  if (ts_node_child_count(call) == 0) return std::nullopt;
  TSNode head = ts_node_child(call, 0);
  if (!sx.is(head, K::simple_identifier)) return std::nullopt;
  std::string text = sx.text(head);
  if (!starts_upper(text)) return std::nullopt;
  return text;
}

// Splits `Foo.make()` into Foo and make. `a.b.make()` is refused because its first part is itself
// a navigation expression, and `foo.make()` because its head starts in lower case.
std::optional<std::pair<std::string, std::string>> swift_factory_call(const Syntax& sx, TSNode call) {
  if (ts_node_child_count(call) == 0) return std::nullopt;
  TSNode nav = ts_node_child(call, 0);
  if (!sx.is(nav, K::navigation_expression)) return std::nullopt;
  const auto parts = sx.named_children(nav);
  if (parts.size() != 2 || !sx.is(parts[0], K::simple_identifier) || !sx.is(parts[1], K::navigation_suffix))
    return std::nullopt;
  std::string type = sx.text(parts[0]);
  if (!starts_upper(type)) return std::nullopt;
  TSNode method = sx.first_child(parts[1], K::simple_identifier);
  if (is_null(method)) return std::nullopt;
  return std::make_pair(std::move(type), sx.text(method));
}

// Reads `Store` out of `@Environment(Store.self)`. An attribute of another form, such as one with
// a key path, is passed over and the search goes on with the next.
std::optional<std::string> swift_attribute_type_name(const Syntax& sx, TSNode property) {
  for (TSNode mods : sx.children(property)) {
    if (!sx.is(mods, K::modifiers)) continue;
    for (TSNode attr : sx.children(mods)) {
      if (!sx.is(attr, K::attribute)) continue;
      if (sx.raw(sx.first_child(attr, K::user_type)) != "Environment") continue;
      const auto parts = sx.named_children(sx.first_child(attr, K::navigation_expression));
      if (parts.size() != 2 || !sx.is(parts[0], K::simple_identifier) || !sx.is(parts[1], K::navigation_suffix) ||
          sx.raw(parts[1]) != ".self")
        continue;
      std::string type = sx.text(parts[0]);
      if (starts_upper(type)) return type;
    }
  }
  return std::nullopt;
}

// Gives the name to look up for a receiver: `store`, `store.items` and `self.store` all give
// store. `self.store.items` gives nullopt, since its head is another navigation expression and not
// `self`.
std::optional<std::string> swift_receiver_name(const Syntax& sx, TSNode node) {
  if (sx.is(node, K::simple_identifier)) return sx.text(node);
  if (!sx.is(node, K::navigation_expression) || ts_node_child_count(node) == 0) return std::nullopt;
  TSNode head = ts_node_child(node, 0);
  if (sx.is(head, K::simple_identifier)) return sx.text(head);
  if (sx.is(head, K::self_expression)) {
    TSNode id = sx.first_child(sx.first_child(node, K::navigation_suffix), K::simple_identifier);
    if (!is_null(id)) return sx.text(id);
  }
  return std::nullopt;
}

namespace {
// Sorts properties by what their initial value shows. `let a = Foo()` and `let a = Foo.shared` add
// a as Foo to `table`. For `let b = Foo.make()` the result type is not known here, so b goes to
// `factory` with the pair Foo and make. Nested functions are kept out.
void swift_locals_into(const Syntax& sx, TSNode body, OnceTable& table, OnceTable& factory) {
  each_last_first(sx, body, [&](TSNode n) {
    if (!ts_node_eq(n, body) && sx.is(n, K::function_declaration)) return false;
    if (!sx.is(n, K::property_declaration)) return true;
    std::optional<std::string> type;
    std::optional<std::pair<std::string, std::string>> made_by;
    for (TSNode c : sx.children(n)) {
      // The first call or navigation expression among the children settles the matter, and a call
      // is tried as a constructor before it is tried as a factory.
      if (sx.is(c, K::call_expression)) {
        type = swift_constructor_type(sx, c);
        if (!type) made_by = swift_factory_call(sx, c);
        break;
      }
      if (sx.is(c, K::navigation_expression)) {
        TSNode head = ts_node_child_count(c) ? ts_node_child(c, 0) : TSNode{};
        if (sx.is(head, K::simple_identifier) && starts_upper(sx.raw(head))) type = sx.text(head);
        break;
      }
    }
    const auto name = swift_property_name(sx, n);
    if (!name || name->empty()) return true;
    if (type) {
      table.add(*name, *type);
    } else if (made_by && !table.has(*name)) {
      factory.add(*name, Json::array({made_by->first, made_by->second}));
    }
    return true;
  });
}
}  // namespace

void swift_local_var_types(const Syntax& sx, TSNode body, Json& table, Json& factory) {
  OnceTable types(table), factories(factory);
  swift_locals_into(sx, body, types, factories);
}

// ---- Ruby ----

std::optional<std::string> ruby_new_class_name(const Syntax& sx, TSNode node) {
  if (!sx.is(node, K::call)) return std::nullopt;
  TSNode receiver = sx.field(node, F::receiver);
  // Only a plain constant counts as the receiver, so `Foo.new` gives Foo and `A::Foo.new` gives
  // nullopt.
  if (!sx.is(receiver, K::constant) || sx.raw(sx.field(node, F::method)) != "new") return std::nullopt;
  return sx.text(receiver);
}

// Maps a local to the class whose `new` it was assigned, or to nullopt once a later assignment
// disagrees: `x = Foo.new` followed by `x = Bar.new` leaves x in the map without a class. That
// state lasts, because a further `Foo.new` differs from nullopt too. Nested method definitions are
// not entered.
std::map<std::string, std::optional<std::string>> ruby_local_class_bindings(const Syntax& sx, TSNode body) {
  std::map<std::string, std::optional<std::string>> out;
  each_in_order(sx, body, [&](TSNode n) {
    const K k = sx.kind(n);
    if (!ts_node_eq(n, body) && (k == K::method || k == K::singleton_method)) return false;
    if (k != K::assignment) return true;
    TSNode left = sx.field(n, F::left);
    if (!sx.is(left, K::identifier)) return true;
    const std::string name = sx.text(left);
    const auto cls = ruby_new_class_name(sx, sx.field(n, F::right));
    auto it = out.find(name);
    if (!cls) {
      if (it != out.end()) it->second = std::nullopt;
    } else if (it == out.end()) {
      out.emplace(name, cls);
    } else if (it->second != cls) {
      it->second = std::nullopt;
    }
    return true;
  });
  return out;
}

// ---- Kotlin ----

std::optional<std::string> kotlin_package_name(const Syntax& sx, TSNode root) {
  TSNode header = sx.first_child(root, K::package_header);
  if (is_null(header)) return std::nullopt;
  // The first child of either name kind settles the result; if its text is blank, the answer is
  // nullopt and no other child is tried.
  for (TSNode c : sx.children(header)) {
    if (!sx.is(c, K::qualified_identifier) && !sx.is(c, K::identifier)) continue;
    std::string name = support::strip(sx.text(c));
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// ---- the tables of one run ----

void build_receiver_tables(Walker& w) {
  // Reads the edges, field types, method scopes and function bodies as they stand, so it has to
  // run after the walk that collects them. What is recorded later gets no table.
  const Syntax& sx = w.syntax();
  if (!w.java_method_scopes.empty() || !w.csharp_method_scopes.empty()) {
    const InheritsGraph bases = inherits_graph(w);
    // The methods of a class share its chain of fields.
    std::unordered_map<std::string, std::shared_ptr<const Walker::JavaReceiverTable::Names>> chains;
    for (const auto& s : w.java_method_scopes) {
      // The chain is built for the first method of a class and shared by pointer with the rest.
      // The tables hold it too, so it outlives `chains`.
      auto& chain = chains[s.class_id];
      if (!chain) {
        const auto fields = fields_up_chain(bases, w.java_field_types, s.class_id);
        chain = std::make_shared<const Walker::JavaReceiverTable::Names>(fields.begin(), fields.end());
      }
      // The key is the body node, so a lookup has to start from the body and not from the
      // declaration.
      w.java_receiver_tables[key_of(s.body)] = java_method_receiver_types(sx, s.decl, chain, &w.java_marks);
    }
    for (const auto& s : w.csharp_method_scopes)
      w.csharp_receiver_tables[key_of(s.body)] =
          csharp_method_receiver_types(sx, s.decl, fields_up_chain(bases, w.csharp_field_types, s.class_id));
  }
  // One pair of tables serves all bodies, so a name typed in one function keeps that type for the
  // others. Creating them turns both JSON values into objects, even for a language that adds
  // nothing.
  OnceTable types(w.type_table), factories(w.swift_factory);
  for (const auto& [caller, body] : w.function_bodies) {
    switch (w.lang()) {
      case Lang::Ruby: w.ruby_class_bindings[caller] = ruby_local_class_bindings(sx, body); break;
      case Lang::Cpp: cpp_locals_into(sx, body, types); break;
      case Lang::Swift: swift_locals_into(sx, body, types, factories); break;
      default: break;
    }
  }
}

}  // namespace kelvora::extraction::detail
