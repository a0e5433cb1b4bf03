// The called name and the receiver of a call site, one rule per grammar.
#include <unicode/uchar.h>

#include "kelvora/extraction/engine_calls.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

// A function position given by its whole text is no name the file or the
// cross-file passes could ever bind when it is this long; chains of such
// positions (x()()()..., nested wrapped closures) would otherwise copy the
// text of every level into its own record.
constexpr size_t WHOLE_TEXT_LIMIT = 1024;

// The length comes from the node's byte offsets, so an oversized text is refused before it is
// copied. A text of exactly 1024 bytes still passes, and 1025 gives nothing.
std::optional<std::string> whole_text(const Syntax& sx, TSNode n) {
  if (is_null(n) || ts_node_end_byte(n) - ts_node_start_byte(n) > WHOLE_TEXT_LIMIT) return std::nullopt;
  return sx.text(n);
}

// Has no length limit, unlike whole_text, so it is meant for short name fields. A missing node
// becomes nothing rather than an empty name.
std::optional<std::string> text_of(const Syntax& sx, TSNode n) {
  if (is_null(n)) return std::nullopt;
  return sx.text(n);
}

TSNode first_named(TSNode n) { return ts_node_named_child_count(n) ? ts_node_named_child(n, 0) : TSNode{}; }

// Leaves member false and the receiver unset, which is how a bare f() reads.
CallSite plain(std::optional<std::string> callee) {
  CallSite c;
  c.callee = std::move(callee);
  return c;
}

// The member flag stays true even when the receiver can't be named: in Python, make().save() gives
// callee "save", member true and no receiver.
CallSite member_site(std::optional<std::string> callee, std::optional<std::string> receiver = std::nullopt) {
  CallSite c;
  c.callee = std::move(callee);
  c.member = true;
  c.receiver = std::move(receiver);
  return c;
}

// obj.save() gives callee "save" with receiver "obj", and a function position such as
// handlers[0]() is kept as its whole text, "handlers[0]".
CallSite python_call(const Syntax& sx, TSNode call) {
  TSNode fn = sx.field(call, F::function);
  if (is_null(fn)) return {};
  if (sx.is(fn, K::identifier)) return plain(sx.text(fn));
  if (!sx.is(fn, K::attribute)) return plain(whole_text(sx, fn));
  TSNode object = sx.field(fn, F::object);
  std::optional<std::string> receiver;
  if (sx.is(object, K::identifier)) {
    receiver = sx.text(object);
  } else if (sx.is(object, K::call)) {
    // super().save() has a call as its object. It gets the receiver "super", while the result of
    // another call stays unnamed.
    TSNode inner = sx.field(object, F::function);
    if (sx.is(inner, K::identifier) && sx.raw(inner) == "super") receiver = "super";
  }
  return member_site(text_of(sx, sx.field(fn, F::attribute)), std::move(receiver));
}

CallSite js_call(const Syntax& sx, TSNode call) {
  TSNode fn = sx.field(call, F::function);
  // A "new" expression holds its target in the constructor field instead of the function field, so
  // both kinds of node share the rest of this rule.
  if (is_null(fn)) fn = sx.field(call, F::constructor);
  if (is_null(fn)) return {};
  if (sx.is(fn, K::identifier)) return plain(sx.text(fn));
  if (!sx.is(fn, K::member_expression)) return plain(whole_text(sx, fn));
  TSNode object = sx.field(fn, F::object);
  CallSite c = member_site(text_of(sx, sx.field(fn, F::property)));
  if (sx.is(object, K::identifier)) {
    c.receiver = sx.text(object);
  } else if (sx.is(object, K::member_expression) && sx.is(sx.field(object, F::object), K::this_)) {
    // this.repo.save() gives receiver "repo" with this_field set. The flag tells it from
    // repo.save(), which has the same receiver text. A longer chain such as a.b.save() gets no
    // receiver.
    c.receiver = text_of(sx, sx.field(object, F::property));
    c.this_field = true;
  }
  return c;
}

// The type of a Java construction: before any "<", trimmed, after its last ".".
std::optional<std::string> java_created_type(const Syntax& sx, TSNode type) {
  if (is_null(type)) return std::nullopt;
  std::string text = sx.text(type);
  // The type arguments must go before the last dot is looked for, or a dot inside them would win:
  // java.util.List<java.lang.String> becomes java.util.List, then List.
  text = support::strip(text.substr(0, text.find('<')));
  const size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

// A construction is a plain call of its type name. A method call without an object is plain too,
// and one with an object is a member call even if that object has no usable name.
CallSite java_call(const Syntax& sx, TSNode call) {
  if (sx.is(call, K::object_creation_expression)) return plain(java_created_type(sx, sx.field(call, F::type)));
  TSNode object = sx.field(call, F::object);
  std::optional<std::string> name = text_of(sx, sx.field(call, F::name));
  if (is_null(object)) return plain(std::move(name));
  CallSite c = member_site(std::move(name));
  if (sx.is(object, K::identifier)) {
    c.receiver = sx.text(object);
  } else if (sx.is(object, K::this_)) {
    c.receiver = "this";
  } else if (sx.is(object, K::field_access) && sx.is(sx.field(object, F::object), K::this_)) {
    if (auto field = text_of(sx, sx.field(object, F::field))) {
      // The "this." prefix stays in the receiver here, so this.repo.save() gives "this.repo",
      // where the JavaScript rule gives "repo".
      c.receiver = "this." + *field;
      c.this_field = true;
    }
  }
  return c;
}

CallSite groovy_call(const Syntax& sx, TSNode call) {
  TSNode name = sx.field(call, F::name);
  if (sx.is(name, K::identifier)) return plain(sx.text(name));
  return plain(whole_text(sx, name));
}

CallSite c_call(const Syntax& sx, TSNode call) {
  TSNode fn = sx.field(call, F::function);
  if (is_null(fn)) return {};
  if (sx.is(fn, K::identifier)) return plain(sx.text(fn));
  // s.run() and p->run() both arrive as a field expression. The callee is "run", and the object
  // before it is not recorded.
  if (sx.is(fn, K::field_expression)) return member_site(text_of(sx, sx.field(fn, F::field)));
  return plain(whole_text(sx, fn));
}

// Unlike the C rule, this one has no whole-text fallback: a function position of another shape
// names nothing.
CallSite cpp_call(const Syntax& sx, TSNode call) {
  TSNode fn = sx.field(call, F::function);
  if (sx.is(fn, K::identifier)) return plain(sx.text(fn));
  if (sx.is(fn, K::field_expression)) {
    // A template method (obj.f<T>()) is a template call: no callee.
    TSNode field = sx.field(fn, F::field);
    if (!sx.is(field, K::field_identifier) && !sx.is(field, K::identifier)) return {};
    TSNode arg = sx.field(fn, F::argument);
    std::optional<std::string> receiver;
    if (sx.is(arg, K::identifier)) receiver = sx.text(arg);
    if (sx.is(arg, K::this_)) receiver = "this";
    return member_site(sx.text(field), std::move(receiver));
  }
  if (sx.is(fn, K::qualified_identifier)) {
    // A::B::c nests: the innermost scope is the receiver, its name the callee.
    TSNode name = sx.field(fn, F::name);
    // For A::B::c the outer node has scope A and name B::c. One step moves fn to B::c and name to
    // c, so the callee is "c" and the receiver "B".
    while (sx.is(name, K::qualified_identifier)) {
      fn = name;
      name = sx.field(fn, F::name);
    }
    // The innermost name can also be something other than an identifier, such as the template call
    // in A::f<int>(), and then there is no callee.
    if (!sx.is(name, K::identifier)) return {};
    return member_site(sx.text(name), text_of(sx, sx.field(fn, F::scope)));
  }
  return {};
}

CallSite ruby_call(const Syntax& sx, TSNode call) {
  std::optional<std::string> method = text_of(sx, sx.field(call, F::method));
  TSNode receiver = sx.field(call, F::receiver);
  if (is_null(receiver)) return plain(std::move(method));
  const K k = sx.kind(receiver);
  std::optional<std::string> name;
  // A receiver that is too long is dropped alone: the call keeps its method name and its member
  // flag. Other receivers, such as call results, get no name either.
  if (k == K::identifier || k == K::constant || k == K::scope_resolution) name = whole_text(sx, receiver);
  return member_site(std::move(method), std::move(name));
}

CallSite csharp_call(const Syntax& sx, TSNode call) {
  if (sx.is(call, K::object_creation_expression)) {
    CallSite c;
    // Set before the type is read, so a construction is still marked as one when its type name
    // can't be read.
    c.csharp_creation = true;
    if (auto name = read_csharp_type_name(sx, sx.field(call, F::type))) {
      c.callee = name->name;
      if (name->qualified && !name->qualifier.empty()) c.qualified_prefix = name->qualifier;
    }
    return c;
  }
  TSNode fn = sx.field(call, F::function);
  if (sx.is(fn, K::identifier)) return plain(sx.text(fn));
  // Make<int>() is recorded as "Make", so calls with different type arguments share one callee.
  if (sx.is(fn, K::generic_name)) return plain(csharp_bare_call_name(sx, fn));
  if (sx.is(fn, K::member_access_expression)) {
    TSNode name = sx.field(fn, F::name);
    CallSite c = member_site(is_null(name) ? std::nullopt : std::optional<std::string>(csharp_bare_call_name(sx, name)));
    TSNode expr = sx.field(fn, F::expression);
    const K k = sx.kind(expr);
    if (k == K::identifier) {
      c.receiver = sx.text(expr);
    } else if (k == K::this_) {
      c.receiver = "this";
    } else if (k == K::base) {
      c.receiver = "base";
    } else if (k == K::member_access_expression && sx.is(sx.field(expr, F::expression), K::this_)) {
      // this.repo.Save() takes "repo" as its receiver. A deeper chain such as a.b.Save() matches
      // none of these cases and leaves the receiver unset.
      TSNode accessed = sx.field(expr, F::name);
      if (sx.is(accessed, K::identifier)) c.receiver = sx.text(accessed);
    }
    return c;
  }
  // From here on the node has no function part of a known shape, so the name is taken from a name
  // field, or else from the text of the first named child.
  TSNode name = sx.field(call, F::name);
  if (!is_null(name)) return plain(sx.text(name));
  const std::optional<std::string> text = whole_text(sx, first_named(call));
  if (!text) return {};
  const size_t dot = text->rfind('.');
  if (dot == std::string::npos) return plain(*text);
  CallSite c = member_site(text->substr(dot + 1));
  const auto parts = support::split(*text, ".");
  // The receiver is kept for exactly two parts: "repo.Save" gives receiver "repo", while
  // "a.b.Save" gives callee "Save" and no receiver.
  if (parts.size() == 2 && !parts[0].empty()) c.receiver = parts[0];
  return c;
}

// Accepts both node kinds for a simple name, so the Kotlin rules work with whichever one the tree
// uses.
bool is_plain_identifier(const Syntax& sx, TSNode n) {
  return sx.is(n, K::simple_identifier) || sx.is(n, K::identifier);
}

CallSite kotlin_call(const Syntax& sx, TSNode call) {
  TSNode head = ts_node_child_count(call) ? ts_node_child(call, 0) : TSNode{};
  if (is_plain_identifier(sx, head)) return plain(sx.text(head));
  if (!sx.is(head, K::navigation_expression)) return {};
  // The loop keeps overwriting, so the last identifier child wins, which is the name next to the
  // call's arguments.
  TSNode last{};
  for (TSNode c : sx.children(head))
    if (is_plain_identifier(sx, c)) last = c;
  CallSite c = member_site(text_of(sx, last));
  const auto segments = kotlin_nav_identifier_segments(sx, head);
  // a.b.run() has the segments a, b, run and gets the prefix "a.b". With two segments, as in
  // a.run(), no prefix is set, and a chain with a call inside has no segments at all.
  if (segments.size() >= 3)
    c.qualified_prefix = support::join(std::vector<std::string>(segments.begin(), segments.end() - 1), ".");
  return c;
}

CallSite scala_call(const Syntax& sx, TSNode call) {
  TSNode head = first_named(call);
  if (sx.is(head, K::identifier)) return plain(sx.text(head));
  if (!sx.is(head, K::field_expression)) return {};
  TSNode field = sx.field(head, F::field);
  // If the field is missing, the last identifier child stands in for it.
  if (is_null(field))
    for (TSNode c : sx.children(head))
      if (sx.is(c, K::identifier)) field = c;
  return member_site(text_of(sx, field));
}

CallSite php_call(const Syntax& sx, TSNode call) {
  switch (sx.kind(call)) {
    case K::function_call_expression: return plain(whole_text(sx, sx.field(call, F::function)));
    // A static call is recorded by its class part: Foo::bar() gives the plain callee "Foo".
    case K::scoped_call_expression: return plain(whole_text(sx, sx.field(call, F::scope)));
    case K::object_creation_expression: {
      for (TSNode c : sx.children(call)) {
        if (!sx.is(c, K::name) && !sx.is(c, K::qualified_name)) continue;
        std::string text = sx.text(c);
        // Drops the namespace, so new \App\Models\User gives "User".
        const size_t slash = text.rfind('\\');
        if (slash != std::string::npos) text = text.substr(slash + 1);
        // PHP treats these words without regard to case, so the test uses a lowered copy while the
        // callee keeps its own spelling. They name no fixed class, hence no callee.
        const std::string lower = support::to_lower(text);
        if (lower == "self" || lower == "static" || lower == "parent") return {};
        return plain(std::move(text));
      }
      return {};
    }
    default: return member_site(text_of(sx, sx.field(call, F::name)));
  }
}

// obj:run() is a member call of "run". Other shapes, such as a dotted mod.run(), become a plain
// call with the whole text "mod.run".
CallSite lua_call(const Syntax& sx, TSNode call) {
  TSNode name = sx.field(call, F::name);
  if (sx.is(name, K::identifier)) return plain(sx.text(name));
  // The grammar names a method call's method in the "method" field.
  if (sx.is(name, K::method_index_expression)) return member_site(text_of(sx, sx.field(name, F::method)));
  return plain(whole_text(sx, name));
}

CallSite swift_call(const Syntax& sx, TSNode call) {
  TSNode head = ts_node_child_count(call) ? ts_node_child(call, 0) : TSNode{};
  if (sx.is(head, K::simple_identifier)) return plain(sx.text(head));
  if (!sx.is(head, K::navigation_expression)) return {};
  TSNode suffix{};
  // The last suffix wins, because it holds the method that is being called.
  for (TSNode c : sx.children(head))
    if (sx.is(c, K::navigation_suffix)) suffix = c;
  CallSite c = member_site(text_of(sx, sx.first_child(suffix, K::simple_identifier)));
  if (ts_node_child_count(head)) c.swift_receiver = swift_receiver_name(sx, ts_node_child(head, 0));
  return c;
}

}  // namespace

// Decodes the first code point instead of testing the first byte, so a capital letter outside
// ASCII counts too. An empty string gives false.
bool starts_with_upper(std::string_view s) {
  return !s.empty() && u_isupper(static_cast<UChar32>(support::utf8_step(s, 0).cp));
}

std::vector<std::string> kotlin_nav_identifier_segments(const Syntax& sx, TSNode navigation) {
  std::vector<std::string> reversed;
  TSNode node = navigation;
  // The chain nests to the left: for a.b.c the outer node holds c, the next one b, and a is what
  // remains. The names are therefore gathered backwards and turned round at the end.
  while (sx.is(node, K::navigation_expression)) {
    // One odd link voids the whole chain, because a partial list would look like a shorter but
    // valid path.
    if (ts_node_named_child_count(node) != 2) return {};
    TSNode second = ts_node_named_child(node, 1);
    if (!is_plain_identifier(sx, second)) return {};
    reversed.push_back(sx.text(second));
    node = ts_node_named_child(node, 0);
  }
  // The chain must start at a simple name. For make().b the innermost node is a call, so the
  // result is empty.
  if (!is_plain_identifier(sx, node)) return {};
  reversed.push_back(sx.text(node));
  return std::vector<std::string>(reversed.rbegin(), reversed.rend());
}

std::optional<std::string> php_class_const_scope(const Syntax& sx, TSNode access) {
  TSNode scope = sx.field(access, F::scope);
  if (is_null(scope))
    for (TSNode c : sx.named_children(access))
      if (sx.is(c, K::name) || sx.is(c, K::qualified_name) || sx.is(c, K::identifier)) {
        scope = c;
        // Stopping at the first match matters: the class stands before "::", and a later child may
        // be the constant's name.
        break;
      }
  return text_of(sx, scope);
}

std::string csharp_bare_call_name(const Syntax& sx, TSNode name) {
  if (sx.is(name, K::generic_name)) {
    TSNode id = sx.first_child(name, K::identifier);
    // A generic name without an identifier gives an empty string, not an absent value, so callers
    // that build a CallSite get a callee that is present but empty.
    return is_null(id) ? std::string() : sx.text(id);
  }
  return sx.text(name);
}

// The grammar is chosen by the walker's language, not by the node. A language without a rule gives
// an empty site, with no callee and every flag false.
CallSite read_call_site(const Walker& w, TSNode call) {
  const Syntax& sx = w.syntax();
  switch (w.lang()) {
    case Lang::Python: return python_call(sx, call);
    case Lang::JavaScript:
    case Lang::TypeScript: return js_call(sx, call);
    case Lang::Java: return java_call(sx, call);
    case Lang::Groovy: return groovy_call(sx, call);
    case Lang::C: return c_call(sx, call);
    case Lang::Cpp: return cpp_call(sx, call);
    case Lang::Ruby: return ruby_call(sx, call);
    case Lang::CSharp: return csharp_call(sx, call);
    case Lang::Kotlin: return kotlin_call(sx, call);
    case Lang::Scala: return scala_call(sx, call);
    case Lang::PHP: return php_call(sx, call);
    case Lang::Lua: return lua_call(sx, call);
    case Lang::Swift: return swift_call(sx, call);
    case Lang::Other: break;
  }
  return {};
}

}  // namespace kelvora::extraction::detail
