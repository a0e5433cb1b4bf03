// The per-language extra walks of the structure pass: constructs that no
// configuration field describes (JavaScript assignments and module constants,
// TypeScript enums and namespaces, C# namespaces, enum cases and constants,
// Ruby classes made by factories). Walks of children under a new parent go
// through Walker::walk, whose depth guard bounds the recursion.
#include <algorithm>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

// Removes any run of the given characters from both ends, without checking that quotes pair up.
// Text made up of nothing else gives an empty string.
std::string strip_chars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

constexpr std::string_view QUOTES = "'\"`";
constexpr std::string_view QUOTES_AND_BLANKS = "'\"` \t\r\n";

// Takes pushed names off a stack when the scope ends, also on a throw.
struct StackScope {
  // Held by reference, so the stack must outlive this object. Create the scope before pushing,
  // since keep is the size to go back to.
  std::vector<std::string>& stack;
  size_t keep;
  // The smaller size is used so that a stack already below keep is not filled up with empty names.
  ~StackScope() { stack.resize(std::min(keep, stack.size())); }
};

void walk_children(Walker& w, TSNode node, const std::optional<std::string>& parent) {
  for (TSNode c : w.syntax().children(node)) w.walk(c, parent);
}

bool is_function_value(const Syntax& sx, TSNode n) { return !is_null(n) && is_js_function_value(sx.kind(n)); }

TSNode unwrap_type_assertions(const Syntax& sx, TSNode n) {
  // Assertions can be stacked, as in x as A satisfies B, so this peels until the expression itself
  // is reached. The child count stops the loop at a node that has nothing inside.
  while ((sx.is(n, K::as_expression) || sx.is(n, K::satisfies_expression)) && ts_node_named_child_count(n) > 0)
    n = ts_node_named_child(n, 0);
  return n;
}

// A function value becomes a node of its own: callable, with its local names
// and its body collected under the new id.
void js_define_function_value(Walker& w, TSNode value, const std::string& id) {
  // The caller adds the node and its edge; this fills in the side tables. A function without a
  // body is still callable but queues nothing for later.
  w.callable_defs.insert(id);
  w.local_bound_names[id] = js_local_bound_names(w.syntax(), value);
  TSNode body = w.syntax().field(value, F::body);
  if (!is_null(body)) w.function_bodies.emplace_back(id, body);
}

// Collects each topmost closure's body under `owner`, with the closure's own
// names as the closure locals of that body; true when there was one.
bool js_collect_closures(Walker& w, TSNode call, const std::string& owner) {
  std::vector<TSNode> closures;
  js_topmost_closures(w.syntax(), call, closures);
  for (TSNode c : closures) {
    TSNode body = w.syntax().field(c, F::body);
    if (is_null(body)) continue;
    w.function_bodies.emplace_back(owner, body);
    // Keyed by the body rather than by owner, because several closures of one call share an owner
    // and their local names must not mix.
    w.closure_locals[key_of(body)] = js_local_bound_names(w.syntax(), c);
  }
  // A closure that was skipped for want of a body still counts here.
  return !closures.empty();
}

// Handles two separate things: members assigned inside closures passed to a call, and a function
// assigned to an exported or prototype member. Only the second decides the return value, so a
// statement that is just a call returns false even if its closures added nodes.
bool js_expression_statement(Walker& w, TSNode node) {
  const Syntax& sx = w.syntax();
  TSNode call{}, assignment{};
  for (TSNode c : sx.children(node)) {
    if (is_null(call) && (sx.is(c, K::call_expression) || sx.is(c, K::new_expression))) call = c;
    if (is_null(assignment) && sx.is(c, K::assignment_expression)) assignment = c;
  }
  if (!is_null(call)) {
    std::vector<TSNode> closures;
    js_topmost_closures(sx, call, closures);
    for (TSNode c : closures) {
      TSNode body = sx.field(c, F::body);
      // In wrap(function () { this.run = function () {} }) the file becomes the owner of run, and
      // the false makes it a contained function instead of a method.
      if (!is_null(body)) js_scan_member_assignments(w, body, w.file_nid, false);
    }
  }
  TSNode right = sx.field(assignment, F::right);
  if (is_null(right)) return false;
  const auto target = js_member_assignment_target(sx, sx.field(assignment, F::left));
  if (!target) return false;
  const int line = Syntax::line(node);
  if (is_function_value(sx, right)) {
    std::string id;
    if (target->kind == "exports") {
      // exports.run = function () {} gives a node "run()" that hangs directly on the file.
      id = make_id(w.stem, target->member);
      w.add_node(id, target->member + "()", line);
      w.add_edge(w.file_nid, id, "contains", line);
    } else if (target->kind == "prototype") {
      // For Foo.prototype.bar the owner id is derived from the file stem and "Foo", without a
      // check that such a node exists yet. The label becomes ".bar()" with a "method" edge from
      // Foo.
      const std::string owner = make_id(w.stem, target->owner);
      id = make_id(owner, target->member);
      w.add_node(id, "." + target->member + "()", line);
      w.add_edge(owner, id, "method", line);
    } else {
      // Functions assigned to this.x or obj.x at this level make no node and are left to the
      // caller.
      return false;
    }
    js_define_function_value(w, right, id);
    return true;
  }
  // What remains is an export whose value wraps a function, such as exports.handler = wrap(async
  // () => {}).
  if (target->kind != "exports") return false;
  TSNode value = unwrap_type_assertions(sx, right);
  if (!sx.is(value, K::call_expression) && !sx.is(value, K::new_expression)) return false;
  std::vector<TSNode> closures;
  js_topmost_closures(sx, value, closures);
  // Tested before anything is added, so an export like exports.x = make() leaves no node behind.
  if (closures.empty()) return false;
  const std::string id = make_id(w.stem, target->member);
  w.add_node(id, target->member + "()", line);
  w.add_edge(w.file_nid, id, "contains", line);
  // The value is a call, not a function, so js_define_function_value doesn't fit. The name is
  // marked callable here, and the closures inside supply its bodies.
  w.callable_defs.insert(id);
  js_collect_closures(w, value, id);
  return true;
}

bool js_field_definition(Walker& w, TSNode node, const std::string& cls) {
  const Syntax& sx = w.syntax();
  TSNode name = sx.field(node, F::property);
  // The key can sit in either of two fields, depending on the node kind that js_extra_walk let
  // through.
  if (is_null(name)) name = sx.field(node, F::name);
  TSNode value = sx.field(node, F::value);
  // A field such as count = 0 is not handled here. One like onClick = () => {} goes on and becomes
  // the method ".onClick()" of the class.
  if (is_null(name) || !is_function_value(sx, value)) return false;
  const std::string text = sx.text(name);
  const std::string id = make_id(cls, text);
  const int line = Syntax::line(node);
  w.add_node(id, "." + text + "()", line);
  w.add_edge(cls, id, "method", line);
  js_define_function_value(w, value, id);
  return true;
}

bool js_module_declarators(Walker& w, TSNode decl) {
  const Syntax& sx = w.syntax();
  // An exported declaration has the export statement between itself and the program, so one more
  // step up is needed. Declarations in blocks or functions don't reach the program this way and
  // are refused.
  TSNode parent = js_parent_of(w, decl);
  const bool exported = sx.is(parent, K::export_statement);
  if (exported) parent = js_parent_of(w, parent);
  if (!sx.is(parent, K::program)) return false;
  bool made = false;
  for (TSNode d : sx.children(decl)) {
    if (!sx.is(d, K::variable_declarator)) continue;
    TSNode name = sx.field(d, F::name);
    TSNode value = sx.field(d, F::value);
    const int line = Syntax::line(d);
    const std::string text = sx.text(name);
    if (is_function_value(sx, value) && !is_null(name)) {
      // A name that normalises to nothing can't give a usable id, so it is passed over while the
      // other declarators go on.
      if (foundation::normalize_id(text).empty()) continue;
      const std::string id = make_id(w.stem, text);
      w.add_node(id, text + "()", line);
      w.add_edge(w.file_nid, id, "contains", line);
      js_define_function_value(w, value, id);
      TSNode body = sx.field(value, F::body);
      if (!is_null(body)) {
        // A function value may act as a constructor or hold helpers: with const Foo = function ()
        // { this.bar = () => {}; }, bar becomes a method of Foo.
        scan_js_nested_function_declarations(w, body, id);
        js_scan_member_assignments(w, body, id, true);
      }
      made = true;
      continue;
    }
    if (is_null(value)) continue;
    const K vk = sx.kind(value);
    // Exporting widens what counts: export const PORT = 80 gets a node, while a private const PORT
    // = 80 does not. Without the export, the value must be an object, an array, a type assertion,
    // a call or a construction.
    const bool exported_name = exported && sx.is(name, K::identifier) && !foundation::normalize_id(text).empty();
    if (!exported_name && vk != K::object && vk != K::array && vk != K::as_expression &&
        vk != K::satisfies_expression && vk != K::call_expression && vk != K::new_expression)
      continue;
    const std::string id = make_id(w.stem, text);
    w.add_node(id, text, line);
    w.add_edge(w.file_nid, id, "contains", line);
    made = true;
    TSNode inner = unwrap_type_assertions(sx, value);
    // The assertion is peeled off first, so that wrap(() => {}) as Handler still has its closure's
    // body collected under the constant.
    if (sx.is(inner, K::call_expression) || sx.is(inner, K::new_expression)) js_collect_closures(w, inner, id);
  }
  return made;
}

}  // namespace

// ---- JavaScript and TypeScript ----

TSNode js_parent_of(Walker& w, TSNode node) {
  // The first query walks the whole tree and fills a map, which later queries reuse. Parents are
  // recorded just for children of a program, an export statement or an enum body, so a null result
  // means "none of these", not "no parent".
  const Syntax& sx = w.syntax();
  if (is_null(node)) return TSNode{};
  if (!w.js_parents_built) {
    // A flag rather than an empty map marks the work as done, so a file with nothing to record is
    // not walked again at each query.
    w.js_parents_built = true;
    // Function bodies hold no exports, enums or module statements the structure pass visits.
    each_in_order(sx, ts_tree_root_node(node.tree), [&](TSNode n) {
      const K k = sx.kind(n);
      if (k == K::program || k == K::export_statement || k == K::enum_body)
        for (TSNode c : sx.children(n)) w.js_parents.emplace(key_of(c), n);
      return !is_js_function_value(k) && k != K::function_declaration &&
             k != K::generator_function_declaration && k != K::method_definition;
    });
  }
  auto it = w.js_parents.find(key_of(node));
  return it == w.js_parents.end() ? TSNode{} : it->second;
}

// Sorts the left side into this.x, exports.x (also written module.exports.x), Foo.prototype.x and
// obj.x. Computed access and deeper chains such as a.b.x give nothing. The owner is filled in just
// for the prototype and object kinds.
std::optional<JsMemberTarget> js_member_assignment_target(const Syntax& sx, TSNode left) {
  if (!sx.is(left, K::member_expression)) return std::nullopt;
  TSNode prop = sx.field(left, F::property);
  TSNode obj = sx.field(left, F::object);
  const std::string member = sx.text(prop);
  if (member.empty() || is_null(obj)) return std::nullopt;
  if (sx.is(obj, K::this_)) return JsMemberTarget{"this", "", member};
  if (sx.is(obj, K::identifier)) {
    const std::string name = sx.text(obj);
    // Must come before the general case below, or exports.x would be taken for a member of an
    // ordinary object called "exports".
    if (name == "exports") return JsMemberTarget{"exports", "", member};
    // module.exports = f also ends here, as member "exports" of object "module".
    // js_expression_statement makes no node for that kind.
    return JsMemberTarget{"object", name, member};
  }
  if (sx.is(obj, K::member_expression)) {
    TSNode inner_obj = sx.field(obj, F::object);
    const std::string_view inner_prop = sx.raw(sx.field(obj, F::property));
    if (sx.is(inner_obj, K::identifier)) {
      if (sx.raw(inner_obj) == "module" && inner_prop == "exports") return JsMemberTarget{"exports", "", member};
      if (inner_prop == "prototype") return JsMemberTarget{"prototype", sx.text(inner_obj), member};
    }
  }
  return std::nullopt;
}

void js_topmost_closures(const Syntax& sx, TSNode node, std::vector<TSNode>& out) {
  each_descendant(sx, node, [&](TSNode n) {
    if (!is_js_function_value(sx.kind(n))) return true;
    out.push_back(n);
    // Returning false keeps the walk out of the closure, so functions nested in it are not listed
    // beside it.
    return false;
  });
}

// Looks at the direct statements of the body, so an assignment inside an if or a loop is not seen.
// For const api = {}; api.get = function () {}; it adds a node "api" under the owner and ".get()"
// as a method of api.
void js_scan_member_assignments(Walker& w, TSNode body, const std::string& owner, bool this_members_as_methods) {
  const Syntax& sx = w.syntax();
  std::map<std::string, TSNode> objects;  // object literal bindings of the body, by name
  for (TSNode stmt : sx.children(body)) {
    if (!sx.is(stmt, K::lexical_declaration) && !sx.is(stmt, K::variable_declaration)) continue;
    for (TSNode d : sx.children(stmt)) {
      if (!sx.is(d, K::variable_declarator)) continue;
      TSNode name = sx.field(d, F::name);
      // If a name is declared twice, emplace keeps the first declarator, whose line is later used
      // for the object's node.
      if (sx.is(name, K::identifier) && sx.is(sx.field(d, F::value), K::object)) objects.emplace(sx.text(name), d);
    }
  }
  std::set<std::string> made_objects;
  for (TSNode stmt : sx.children(body)) {
    if (!sx.is(stmt, K::expression_statement)) continue;
    TSNode assignment = sx.first_child(stmt, K::assignment_expression);
    TSNode right = sx.field(assignment, F::right);
    if (!is_function_value(sx, right)) continue;
    const auto target = js_member_assignment_target(sx, sx.field(assignment, F::left));
    if (!target) continue;
    std::string member_owner;
    bool method = false;
    if (target->kind == "this") {
      member_owner = owner;
      method = this_members_as_methods;
    } else if (target->kind == "object" && objects.count(target->owner)) {
      member_owner = make_id(owner, target->owner);
      method = true;
      // The object's node is added at its first function member, and once only. A literal that
      // never gets a function assigned makes no node here.
      if (made_objects.insert(target->owner).second) {
        const int at = Syntax::line(objects[target->owner]);
        w.add_node(member_owner, target->owner, at);
        w.add_edge(owner, member_owner, "contains", at);
      }
    } else {
      continue;
    }
    const int line = Syntax::line(stmt);
    const std::string id = make_id(member_owner, target->member);
    if (method) {
      w.add_node(id, "." + target->member + "()", line);
      w.add_edge(member_owner, id, "method", line);
    } else {
      // Reached just for members of "this" when the caller asked for plain functions, as for
      // closures at file level.
      w.add_node(id, target->member + "()", line);
      w.add_edge(member_owner, id, "contains", line);
    }
    TSNode fbody = sx.field(right, F::body);
    if (!is_null(fbody)) w.function_bodies.emplace_back(id, fbody);
  }
}

TSNode find_require_call(const Syntax& sx, TSNode value) {
  // Peels property reads from the outside in: require("x").a.b has the call at its core. A require
  // reached through another object is not accepted, because the function must be the bare
  // identifier.
  TSNode n = value;
  while (sx.is(n, K::member_expression)) n = sx.field(n, F::object);
  if (!sx.is(n, K::call_expression)) return TSNode{};
  TSNode fn = sx.field(n, F::function);
  if (!sx.is(fn, K::identifier) || sx.raw(fn) != "require") return TSNode{};
  return n;
}

// Works declarator by declarator, so one statement can give several imports. Returns true if at
// least one specifier was resolved; the others are skipped without a record.
bool require_imports_js(Walker& w, TSNode decl, const std::string& importer) {
  const Syntax& sx = w.syntax();
  bool found = false;
  for (TSNode d : sx.children(decl)) {
    if (!sx.is(d, K::variable_declarator)) continue;
    TSNode value = sx.field(d, F::value);
    TSNode call = find_require_call(sx, value);
    if (is_null(call)) continue;
    std::string specifier;
    // Takes the first string literal among the arguments. A specifier computed at run time, as in
    // require(name), stays empty and is skipped.
    for (TSNode a : sx.children(sx.field(call, F::arguments)))
      if (sx.is(a, K::string)) {
        specifier = strip_chars(sx.raw(a), QUOTES_AND_BLANKS);
        break;
      }
    if (specifier.empty()) continue;
    const auto target = resolve_js_import_target(specifier, w.path);
    if (!target) continue;
    const int line = Syntax::line(decl);
    Record e;
    // Room for the eight fixed keys and target_file, which is present only when the target
    // resolved to a file. That optional key is why the record is put together here by hand.
    e.reserve(9);
    e["source"] = importer;
    e["target"] = target->target_id;
    e["relation"] = "imports_from";
    e["confidence"] = "EXTRACTED";
    e["source_file"] = w.path;
    e["source_location"] = "L" + std::to_string(line);
    e["weight"] = 1.0;
    e["context"] = "import";
    if (target->file) e["target_file"] = *target->file;
    w.edges.push_back(make_record(std::move(e)));
    found = true;
    // The symbol ids below are built from the target's file, so without one just the module edge
    // remains.
    if (!target->file) continue;
    std::vector<std::string> symbols;
    TSNode name = sx.field(d, F::name);
    if (sx.is(name, K::object_pattern)) {
      for (TSNode c : sx.children(name)) {
        if (sx.is(c, K::shorthand_property_identifier_pattern)) symbols.push_back(sx.text(c));
        // For { a: b } the key "a" is what the module provides, while "b" is just the local name.
        if (sx.is(c, K::pair_pattern)) symbols.push_back(sx.text(sx.field(c, F::key)));
      }
    } else if (sx.is(value, K::member_expression)) {
      // const run = require("./m").run names its symbol through the property that is read.
      symbols.push_back(sx.text(sx.field(value, F::property)));
    }
    // The ids take the target file's stem plus the name, the same shape this pass gives to a
    // module's own functions and constants.
    const std::string target_stem = file_stem(*target->file);
    for (const auto& s : symbols)
      if (!s.empty()) w.add_edge(importer, make_id(target_stem, s), "imports", line, "EXTRACTED", 1.0, "import");
  }
  return found;
}

bool js_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls) {
  const Syntax& sx = w.syntax();
  const K k = sx.kind(node);
  if (k == K::expression_statement) return js_expression_statement(w, node);
  if (cls && (k == K::field_definition || k == K::public_field_definition)) return js_field_definition(w, node, *cls);
  if (k == K::lexical_declaration || k == K::variable_declaration) {
    // Both steps must run, so the results are stored before they are combined. With || on the
    // calls themselves, const a = require("x"), b = () => {} would stop after the import and lose
    // b.
    const bool required = require_imports_js(w, node, w.file_nid);
    // A var declaration is checked for require calls but doesn't get nodes for its values.
    const bool made = k == K::lexical_declaration && js_module_declarators(w, node);
    return required || made;
  }
  return false;
}

bool ts_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls) {
  const Syntax& sx = w.syntax();
  const K k = sx.kind(node);
  // A property identifier occurs in many places, so the parent has to be an enum body before it is
  // taken for a member.
  if (cls && (k == K::property_identifier || k == K::enum_assignment) && sx.is(js_parent_of(w, node), K::enum_body)) {
    TSNode name = k == K::enum_assignment ? sx.field(node, F::name) : node;
    std::string text = sx.text(name);
    // Enum members may be quoted, as in "not-found" = 1. The quotes are dropped so that the label
    // holds the bare name.
    if (sx.is(name, K::string)) text = strip_chars(text, QUOTES);
    if (!text.empty()) {
      const std::string id = make_id(*cls, text);
      // A repeated member keeps its first node and edge, but its initialiser below is still
      // walked.
      if (!w.seen(id)) {
        const int line = Syntax::line(node);
        w.add_node(id, text, line);
        w.add_edge(*cls, id, "case_of", line);
      }
    }
    if (k == K::enum_assignment) {
      TSNode value = sx.field(node, F::value);
      if (!is_null(value)) w.walk(value, cls);
    }
    return true;
  }
  // The keyword token "module" has the same type name as the declaration. It is not a named node,
  // and this test keeps it out.
  if ((k == K::internal_module || k == K::module) && ts_node_is_named(node)) {
    TSNode name = sx.field(node, F::name);
    if (is_null(name))
      for (TSNode c : sx.named_children(node))
        if (sx.is(c, K::identifier) || sx.is(c, K::nested_identifier) || sx.is(c, K::string)) {
          name = c;
          break;
        }
    std::string text = sx.text(name);
    if (sx.is(name, K::string)) text = strip_chars(text, QUOTES);
    if (!text.empty()) {
      const std::string id = make_id(w.stem, text);
      const int line = Syntax::line(node);
      w.add_node(id, text, line);
      w.add_edge(w.file_nid, id, "contains", line);
    }
    TSNode body = sx.field(node, F::body);
    if (is_null(body)) body = sx.first_child(node, K::statement_block);
    // The body is walked with the class that was passed in, not with the namespace's id, so
    // declarations inside don't become children of the namespace node.
    if (!is_null(body)) walk_children(w, body, cls);
    return true;
  }
  return false;
}

// ---- C# ----

std::string csharp_namespace_name(const Syntax& sx, TSNode decl) {
  // Falls back to the first identifier or qualified name when the grammar has no name field.
  // Callers treat an empty result as a namespace without a name and open nothing.
  TSNode name = sx.field(decl, F::name);
  if (is_null(name))
    for (TSNode c : sx.children(decl))
      if (sx.is(c, K::identifier) || sx.is(c, K::qualified_name)) {
        name = c;
        break;
      }
  return support::strip(sx.text(name));
}

namespace {
void csharp_open_namespace(Walker& w, TSNode decl, const std::string& name) {
  // Pushed before the path is read, so that the label includes the new name. The caller is
  // responsible for taking both entries off again where the namespace ends.
  w.namespace_stack.push_back(name);
  // The start byte tells apart two blocks of the same namespace: they share one id, which comes
  // from the label, but a block at byte 120 has the scope "s120".
  w.scope_stack.push_back("s" + std::to_string(ts_node_start_byte(decl)));
  const std::string label = w.namespace_path();
  const std::string id = csharp_namespace_id(label);
  const int line = Syntax::line(decl);
  w.add_node(id, label, line, std::string("namespace"), Json{{"kind", "csharp_namespace"}});
  w.add_edge(w.file_nid, id, "contains", line);
}
}  // namespace

bool csharp_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls) {
  const Syntax& sx = w.syntax();
  const K k = sx.kind(node);
  if (cls && k == K::enum_member_declaration) {
    const std::string name = sx.text(sx.field(node, F::name));
    const std::string id = name.empty() ? std::string() : make_id(*cls, name);
    if (!id.empty() && !w.seen(id)) {
      const int line = Syntax::line(node);
      w.add_node(id, name, line);
      w.add_edge(*cls, id, "case_of", line);
    }
    // Handled even when the member was nameless or already known, so nothing else picks it up.
    return true;
  }
  if (k == K::namespace_declaration) {
    const std::string name = csharp_namespace_name(sx, node);
    // Both scopes remember the outer sizes before the namespace is opened, so leaving this block
    // restores them. Without a name nothing is pushed, and the body is walked as part of what
    // surrounds it.
    StackScope names{w.namespace_stack, w.namespace_stack.size()};
    StackScope scopes{w.scope_stack, w.scope_stack.size()};
    if (!name.empty()) csharp_open_namespace(w, node, name);
    walk_children(w, sx.field(node, F::body), cls);
    return true;
  }
  if (k == K::file_scoped_namespace_declaration) {
    // It holds for the rest of the file: its declarations are its siblings.
    const std::string name = csharp_namespace_name(sx, node);
    // No StackScope here: it would take the name off on return, before the sibling declarations
    // are walked.
    if (!name.empty()) csharp_open_namespace(w, node, name);
    return true;
  }
  // Members inside an #if block sit below a preprocessor node. Walking its children with the same
  // class keeps them members of that class.
  if (cls && support::starts_with(ts_node_type(node), "preproc_")) {
    walk_children(w, node, cls);
    return true;
  }
  return false;
}

// ---- Swift, Java and Kotlin enum cases ----

bool swift_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls) {
  const Syntax& sx = w.syntax();
  if (!cls || !sx.is(node, K::enum_entry)) return false;
  const int line = Syntax::line(node);
  // One entry can declare several cases, as in case north, south. Each name gets its own node, and
  // all of them carry the entry's line.
  for (TSNode c : sx.children(node)) {
    if (!sx.is(c, K::simple_identifier)) continue;
    const std::string name = sx.text(c);
    const std::string id = make_id(*cls, name);
    w.add_node(id, name, line);
    w.add_edge(*cls, id, "case_of", line);
  }
  // The types of associated values are referenced by the enum, not the case.
  for (TSNode c : sx.children(node)) {
    if (sx.is(c, K::enum_type_parameters)) {
      for (TSNode t : sx.named_children(c)) {
        TypeRefs refs;
        swift_collect_type_refs(sx, t, false, refs);
        for (const auto& r : refs) {
          const std::string target = w.ensure_named_node(r.name, line);
          // A recursive enum, such as one with case node(Tree) inside Tree, would otherwise get an
          // edge to itself.
          if (target != *cls)
            w.add_edge(*cls, target, "references", line, "EXTRACTED", 1.0, r.generic ? "generic_arg" : "type");
        }
      }
    }
  }
  return true;
}

namespace {
// An enum constant with the members of its own class body.
bool enum_constant(Walker& w, TSNode node, const std::string& cls, TSNode name) {
  const Syntax& sx = w.syntax();
  const std::string text = sx.text(name);
  // Reports the constant as handled although no node was made, so its body is not walked either.
  if (text.empty()) return true;
  const std::string id = make_id(cls, text);
  const int line = Syntax::line(node);
  w.add_node(id, text, line);
  w.add_edge(cls, id, "case_of", line);
  // The constant's own id is the parent here, so a method that one constant overrides hangs on
  // that constant and not on the enum.
  walk_children(w, sx.first_child(node, K::class_body), id);
  return true;
}
}  // namespace

bool java_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls) {
  if (!cls || !w.syntax().is(node, K::enum_constant)) return false;
  return enum_constant(w, node, *cls, w.syntax().field(node, F::name));
}

bool kotlin_extra_walk(Walker& w, TSNode node, const std::optional<std::string>& cls) {
  const Syntax& sx = w.syntax();
  if (!cls || !sx.is(node, K::enum_entry)) return false;
  // The name is found by node kind here, while the Java version reads a field. The first
  // identifier child is taken.
  TSNode name{};
  for (TSNode c : sx.children(node))
    if (sx.is(c, K::simple_identifier) || sx.is(c, K::identifier)) {
      name = c;
      break;
    }
  return enum_constant(w, node, *cls, name);
}

// ---- Ruby ----

std::string ruby_const_last_name(const Syntax& sx, TSNode node) {
  if (sx.is(node, K::constant)) return sx.text(node);
  if (!sx.is(node, K::scope_resolution)) return "";
  // For A::B::C the children are the nested A::B and the constant C. Keeping the last constant
  // gives "C".
  TSNode last{};
  for (TSNode c : sx.children(node))
    if (sx.is(c, K::constant)) last = c;
  return sx.text(last);
}

// Keeps the written path, so A::B stays "A::B" where ruby_const_last_name gives "B". Other node
// kinds give an empty string.
std::string ruby_const_full_name(const Syntax& sx, TSNode node) {
  if (!sx.is(node, K::constant) && !sx.is(node, K::scope_resolution)) return "";
  return support::strip(sx.text(node));
}

// Recognises Name = Class.new, Struct.new and Data.define as class definitions. The parent passed
// in is not used: the class hangs on the file, and its nesting shows in its name instead.
bool ruby_extra_walk(Walker& w, TSNode node, const std::optional<std::string>&) {
  const Syntax& sx = w.syntax();
  if (!sx.is(node, K::assignment)) return false;
  TSNode left = sx.field(node, F::left);
  TSNode right = sx.field(node, F::right);
  if (!sx.is(left, K::constant) || !sx.is(right, K::call)) return false;
  TSNode receiver = sx.field(right, F::receiver);
  if (!sx.is(receiver, K::constant)) return false;
  const std::string_view factory = sx.raw(receiver);
  const std::string_view method = sx.raw(sx.field(right, F::method));
  const bool class_new = factory == "Class" && method == "new";
  if (!class_new && !(factory == "Data" && method == "define") && !(factory == "Struct" && method == "new"))
    return false;
  const std::string constant = sx.text(left);
  if (constant.empty()) return false;
  const std::vector<std::string> segments = support::split(constant, "::");
  // The enclosing modules go in front: Point = Struct.new(:x) inside module Geo is labelled
  // "Geo::Point", and the id is built from that full name.
  std::vector<std::string> all = w.ruby_namespace;
  all.insert(all.end(), segments.begin(), segments.end());
  const std::string class_name = support::join(all, "::");
  const std::string id = make_id(w.stem, class_name);
  const int line = Syntax::line(node);
  w.add_node(id, class_name, line);
  w.callable_defs.insert(id);
  w.callable_classes.insert(id);
  w.add_edge(w.file_nid, id, "contains", line);
  // A constant given to Class.new is the superclass. The other two factories take member names, so
  // their arguments are not read as a base.
  if (class_new) {
    for (TSNode a : sx.children(sx.first_child(right, K::argument_list))) {
      if (!sx.is(a, K::constant) && !sx.is(a, K::scope_resolution)) continue;
      const std::string base = ruby_const_last_name(sx, a);
      if (!base.empty()) w.add_edge(id, w.ensure_named_node(base, line), "inherits", line);
      // One superclass at most, so the search ends at the first constant, even if no name could be
      // read from it.
      break;
    }
  }
  TSNode block{};
  for (TSNode c : sx.children(right))
    if (sx.is(c, K::do_block) || sx.is(c, K::block)) {
      block = c;
      break;
    }
  // Without a block there are no methods to collect, but the class itself has been recorded.
  if (is_null(block)) return true;
  TSNode body = sx.first_child(block, K::body_statement);
  // If the block has no body statement, its own children are walked instead.
  if (is_null(body)) body = block;
  // Set up before the names are added, so that code after the block sees the outer namespace
  // again. Inside it, a nested factory class gets this class's name as a prefix.
  StackScope names{w.ruby_namespace, w.ruby_namespace.size()};
  w.ruby_namespace.insert(w.ruby_namespace.end(), segments.begin(), segments.end());
  walk_children(w, body, id);
  return true;
}

}  // namespace kelvora::extraction::detail
