// Bound names, nested function declarations and the salted ids of Python
// functions whose names differ only in leading or trailing underscores.
#include <algorithm>
#include <cstdint>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

bool is_js_function_value(K k) {
  return k == K::arrow_function || k == K::function || k == K::function_expression || k == K::generator_function;
}

bool is_js_scope_boundary(K k) {
  return k == K::arrow_function || k == K::class_ || k == K::class_declaration || k == K::function ||
         k == K::function_declaration || k == K::function_expression || k == K::generator_function ||
         k == K::generator_function_declaration || k == K::method_definition;
}

namespace {

// The kinds of node that bind a name (python_node_binds), checked before the
// call: a walk asks this of every node.
bool may_bind(K k) {
  return k == K::assignment || k == K::for_statement || k == K::for_in_clause || k == K::with_statement ||
         k == K::named_expression;
}

std::string name_or_first_identifier(const Syntax& sx, TSNode n) {
  TSNode name = sx.field(n, F::name);
  if (is_null(name)) name = sx.first_child(n, K::identifier);
  return is_null(name) ? std::string() : sx.text(name);
}

// The names an "as" target of a with item binds; the parenthesised and
// bracketed forms count like the patterns of an assignment.
void python_with_targets(const Syntax& sx, TSNode target, std::set<std::string>& out) {
  std::vector<TSNode> stack{target};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    const K k = sx.kind(n);
    if (k == K::identifier) {
      out.insert(sx.text(n));
    } else if (k == K::as_pattern_target || k == K::pattern_list || k == K::tuple_pattern || k == K::list_pattern ||
               k == K::tuple || k == K::list || k == K::parenthesized_expression) {
      for (TSNode c : sx.named_children(n)) stack.push_back(c);
    }
  }
}

void python_with_statement(const Syntax& sx, TSNode stmt, std::set<std::string>& out) {
  for (TSNode clause : sx.children(stmt)) {
    if (!sx.is(clause, K::with_clause)) continue;
    for (TSNode item : sx.children(clause)) {
      if (!sx.is(item, K::with_item)) continue;
      TSNode alias = sx.field(item, F::alias);
      if (!is_null(alias)) {
        python_collect_assignment_targets(sx, alias, out);
        continue;
      }
      // The grammar gives "open(p) as f" as an as_pattern whose alias holds the target.
      TSNode value = sx.field(item, F::value);
      if (sx.is(value, K::as_pattern)) {
        TSNode target = sx.field(value, F::alias);
        if (!is_null(target)) python_with_targets(sx, target, out);
      }
    }
  }
}

void python_bound_walk(const Syntax& sx, TSNode start, bool with_rule, std::set<std::string>& out) {
  each_descendant(sx, start, [&](TSNode n) {
    const K k = sx.kind(n);
    if (k == K::function_definition || k == K::class_definition || k == K::lambda) return false;
    if (may_bind(k)) python_node_binds(sx, n, k, with_rule, out);
    return true;
  });
}

}  // namespace

void python_node_binds(const Syntax& sx, TSNode n, K k, bool with_rule, std::set<std::string>& out) {
  if (k == K::assignment || k == K::for_statement || k == K::for_in_clause) {
    python_collect_assignment_targets(sx, sx.field(n, F::left), out);
  } else if (k == K::with_statement) {
    if (with_rule) python_with_statement(sx, n, out);
  } else if (k == K::named_expression) {
    python_collect_assignment_targets(sx, sx.field(n, F::name), out);
  }
}

// ---- Python underscore groups and salted ids ----

namespace {

// A hash of the letters (lower-cased) and digits of an ASCII text, carried on
// from `h`: what its words are in an id. Two ASCII ids that are equal hash
// alike, so only names whose prefix and name hash as another name's do need
// their ids made.
uint64_t hash_id_letters(std::string_view text, uint64_t h) {
  for (const char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      h = (h ^ static_cast<unsigned char>(upper ? c - 'A' + 'a' : c)) * 0x100000001b3ULL;
  }
  return h;
}
constexpr uint64_t LETTERS_SEED = 0xcbf29ce484222325ULL;

}  // namespace

std::map<std::string, std::set<std::string>> python_pre_scan_underscore_collisions(const Syntax& sx, TSNode root,
                                                                                   const std::string& stem) {
  // Every (key, name) in a flat list, sorted by key: ids are made only for the
  // names that may share one with another name, and most files have none. A
  // function's id may equal a method's (f "c_run", method "run" of class "c").
  struct Named {
    uint64_t key;        // the letters of the prefix and of the name
    std::size_t prefix;  // index into prefixes
    std::string name;
  };
  std::vector<Named> named;
  std::vector<std::string> prefixes{stem};
  std::vector<uint64_t> prefix_keys{hash_id_letters(stem, LETTERS_SEED)};
  bool unicode = !support::is_ascii(stem);  // some text is not ASCII: every id is made
  auto add = [&](std::size_t prefix, std::string text) {
    if (text.empty()) return;
    unicode = unicode || !support::is_ascii(text);
    named.push_back({hash_id_letters(text, prefix_keys[prefix]), prefix, std::move(text)});
  };
  // One at a time: a module's statements are not listed all at once.
  for (ChildList statements(root); statements; statements.advance()) {
    const TSNode child = statements.current();
    const K k = sx.kind(child);
    if (k == K::function_definition) {
      TSNode name = sx.field(child, F::name);
      if (is_null(name)) continue;
      add(0, sx.text(name));
    } else if (k == K::class_definition) {
      TSNode name = sx.field(child, F::name);
      TSNode body = sx.field(child, F::body);
      if (is_null(name) || is_null(body)) continue;
      const std::string class_name = sx.text(name);
      if (class_name.empty()) continue;
      prefixes.push_back(make_id(stem, class_name));
      unicode = unicode || !support::is_ascii(prefixes.back());
      prefix_keys.push_back(hash_id_letters(prefixes.back(), LETTERS_SEED));
      const std::size_t prefix = prefixes.size() - 1;
      for (ChildList members(body); members; members.advance()) {
        const TSNode member = members.current();
        if (sx.is(member, K::function_definition)) add(prefix, sx.text(sx.field(member, F::name)));
      }
    }
  }
  // The names that may share an id with a different name: all of them when
  // some text is not ASCII, else those whose key another name has. Their
  // order here does not matter: the candidates are sorted by id and name.
  if (!unicode)
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.key < b.key; });
  std::vector<std::pair<std::string, std::string>> candidates;  // (id, name)
  for (size_t i = 0; i < named.size();) {
    size_t j = i + 1;
    while (j < named.size() && (unicode || named[j].key == named[i].key)) ++j;
    for (size_t k = i; k < j && j - i > 1; ++k)
      candidates.emplace_back(make_id(prefixes[named[k].prefix], named[k].name), std::move(named[k].name));
    i = j;
  }
  std::sort(candidates.begin(), candidates.end());
  std::map<std::string, std::set<std::string>> groups;
  for (size_t i = 0; i < candidates.size();) {
    size_t j = i + 1;
    bool shared = false;  // by a second, different name
    for (; j < candidates.size() && candidates[j].first == candidates[i].first; ++j)
      shared = shared || candidates[j].second != candidates[i].second;
    if (shared) {
      std::set<std::string>& names = groups[candidates[i].first];
      for (size_t k = i; k < j; ++k) names.insert(std::move(candidates[k].second));
    }
    i = j;
  }
  return groups;
}

std::string python_underscore_salted_nid(const std::string& plain_id, const std::string& name,
                                         const std::map<std::string, std::set<std::string>>& groups) {
  auto it = groups.find(plain_id);
  if (it == groups.end() || it->second.size() < 2) return plain_id;
  std::vector<const std::string*> public_names;
  for (const auto& n : it->second)
    if (!support::starts_with(n, "_")) public_names.push_back(&n);
  if (public_names.size() == 1 && *public_names.front() == name) return plain_id;
  return make_id(plain_id, support::sha1_hex(name).substr(0, 6));
}

// ---- Python bound names ----

std::set<std::string> python_param_names(const Syntax& sx, TSNode params) {
  std::set<std::string> out;
  if (is_null(params)) return out;
  each_child(params, [&](TSNode c) {
    switch (sx.kind(c)) {
      case K::identifier: out.insert(sx.text(c)); break;
      case K::typed_parameter:
      case K::default_parameter:
      case K::typed_default_parameter:
      case K::list_splat_pattern:
      case K::dictionary_splat_pattern: {
        std::string n = name_or_first_identifier(sx, c);
        if (!n.empty()) out.insert(std::move(n));
        break;
      }
      default: break;
    }
  });
  return out;
}

void python_collect_assignment_targets(const Syntax& sx, TSNode node, std::set<std::string>& out) {
  if (is_null(node)) return;
  // Most targets are one name or no pattern at all: no stack for those.
  const K top = sx.kind(node);
  if (top == K::identifier) {
    out.insert(sx.text(node));
    return;
  }
  if (top != K::pattern_list && top != K::tuple_pattern && top != K::list_pattern) return;
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    const K k = sx.kind(n);
    if (k == K::identifier) {
      out.insert(sx.text(n));
    } else if (k == K::pattern_list || k == K::tuple_pattern || k == K::list_pattern) {
      auto kids = sx.children(n);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
  }
}

std::set<std::string> python_local_bound_names(const Syntax& sx, TSNode function_def) {
  std::set<std::string> out = python_param_names(sx, sx.field(function_def, F::parameters));
  TSNode body = sx.field(function_def, F::body);
  if (!is_null(body)) python_bound_walk(sx, body, true, out);
  return out;
}

std::set<std::string> python_module_bound_names(const Syntax& sx, TSNode root, std::vector<TSNode>* acts) {
  std::set<std::string> bound;
  // Names bound in a lambda are its own, but the dispatch scan looks into it.
  constexpr uint32_t NONE = static_cast<uint32_t>(-1);
  uint32_t lambda_depth = NONE;  // the outermost open lambda's depth
  each_python_inner_node(root, [&](TSNode n, uint32_t depth) {
    if (lambda_depth != NONE && depth <= lambda_depth) lambda_depth = NONE;
    const K k = sx.kind(n);
    if (k == K::function_definition || k == K::class_definition) return false;
    if (acts && (k == K::dictionary || k == K::list || k == K::set || k == K::tuple || k == K::assignment ||
                 k == K::call))
      acts->push_back(n);
    if (k == K::lambda && lambda_depth == NONE) lambda_depth = depth;
    if (depth > 0 && lambda_depth == NONE && may_bind(k)) python_node_binds(sx, n, k, false, bound);
    return true;
  });
  return bound;
}

// ---- JavaScript bound names ----

void js_collect_pattern_idents(const Syntax& sx, TSNode node, std::set<std::string>& out) {
  if (is_null(node)) return;
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    switch (sx.kind(n)) {
      case K::identifier:
      case K::shorthand_property_identifier_pattern: out.insert(sx.text(n)); break;
      case K::type_annotation: break;
      case K::assignment_pattern: {
        TSNode left = sx.field(n, F::left);
        if (!is_null(left)) stack.push_back(left);
        break;
      }
      case K::pair_pattern: {
        TSNode value = sx.field(n, F::value);
        if (!is_null(value)) stack.push_back(value);
        break;
      }
      default: {
        auto kids = sx.named_children(n);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
      }
    }
  }
}

std::set<std::string> js_local_bound_names(const Syntax& sx, TSNode function_node) {
  std::set<std::string> out;
  js_collect_pattern_idents(sx, sx.field(function_node, F::parameters), out);
  js_collect_pattern_idents(sx, sx.field(function_node, F::parameter), out);
  TSNode body = sx.field(function_node, F::body);
  if (is_null(body)) return out;
  each_descendant(sx, body, [&](TSNode n) {
    const K k = sx.kind(n);
    if (is_js_scope_boundary(k)) return false;
    if (k == K::variable_declarator) js_collect_pattern_idents(sx, sx.field(n, F::name), out);
    if (k == K::for_in_statement) js_collect_pattern_idents(sx, sx.field(n, F::left), out);
    return true;
  });
  return out;
}

std::set<std::string> js_module_bound_names(const Syntax& sx, TSNode root) {
  std::set<std::string> out;
  each_descendant(sx, root, [&](TSNode n) {
    const K k = sx.kind(n);
    if (is_js_scope_boundary(k)) return false;
    if (k == K::variable_declarator) {
      TSNode value = sx.field(n, F::value);
      if (is_null(value) || !is_js_function_value(sx.kind(value)))
        js_collect_pattern_idents(sx, sx.field(n, F::name), out);
    }
    return true;
  });
  return out;
}

bool js_import_binds_external(const std::string& specifier, const std::string& path) {
  const auto target = resolve_js_import_target(specifier, path);
  if (!target) return false;
  if (!target->file) return true;
  for (const auto& part : support::split(*target->file, "/"))
    if (part == "node_modules") return true;
  return false;
}

std::set<std::string> js_external_import_names(const Syntax& sx, TSNode root, const std::string& path) {
  std::set<std::string> out;
  each_descendant(sx, root, [&](TSNode n) {
    if (!sx.is(n, K::import_statement)) return true;
    TSNode source = sx.field(n, F::source);
    if (is_null(source)) return false;
    const std::string specifier = support::strip_chars(sx.text(source), "\"'`");
    if (!js_import_binds_external(specifier, path)) return false;
    for (TSNode clause : sx.children(n)) {
      if (!sx.is(clause, K::import_clause)) continue;
      for (TSNode part : sx.children(clause)) {
        const K k = sx.kind(part);
        if (k == K::identifier) {
          out.insert(sx.text(part));
        } else if (k == K::namespace_import) {
          for (TSNode id : sx.children(part))
            if (sx.is(id, K::identifier)) out.insert(sx.text(id));
        } else if (k == K::named_imports) {
          for (TSNode spec : sx.children(part)) {
            if (!sx.is(spec, K::import_specifier)) continue;
            TSNode last{};
            for (TSNode id : sx.children(spec))
              if (sx.is(id, K::identifier)) last = id;
            if (!is_null(last)) out.insert(sx.text(last));
          }
        }
      }
    }
    return false;
  });
  return out;
}

std::vector<TSNode> js_dispatch_value_idents(const Syntax& sx, TSNode collection) {
  std::vector<TSNode> out;
  if (sx.is(collection, K::object)) {
    for (TSNode c : sx.children(collection)) {
      if (sx.is(c, K::pair)) {
        TSNode value = sx.field(c, F::value);
        if (sx.is(value, K::identifier)) out.push_back(value);
      } else if (sx.is(c, K::shorthand_property_identifier)) {
        out.push_back(c);
      }
    }
  } else {
    for (TSNode c : sx.children(collection))
      if (sx.is(c, K::identifier)) out.push_back(c);
  }
  return out;
}

// ---- nested function declarations ----

namespace {

// Frames of the scans: the children of one container still to visit, and the
// id they are scoped under. Walked in the order a recursive scan would take.
struct ScanFrame {
  std::vector<TSNode> kids;
  size_t next = 0;
  std::string parent;
};

}  // namespace

void scan_js_nested_function_declarations(Walker& w, TSNode container, const std::string& parent_id) {
  const Syntax& sx = w.syntax();
  std::vector<ScanFrame> frames;
  frames.push_back({sx.children(container), 0, parent_id});
  while (!frames.empty()) {
    ScanFrame& top = frames.back();
    if (top.next >= top.kids.size()) {
      frames.pop_back();
      continue;
    }
    const TSNode child = top.kids[top.next++];
    const std::string parent = top.parent;  // `top` may move below
    const K k = sx.kind(child);
    if (k == K::function_declaration || k == K::generator_function_declaration) {
      TSNode name_node = w.find_name(child);
      const std::string name = is_null(name_node) ? std::string() : sx.text(name_node);
      if (name.empty() || foundation::normalize_id(name).empty()) continue;
      const int line = Syntax::line(child);
      const std::string nid = make_id(parent, name);
      w.add_node(nid, name + "()", line);
      w.add_edge(parent, nid, "contains", line);
      w.callable_defs.insert(nid);
      w.local_bound_names[nid] = js_local_bound_names(sx, child);
      TSNode body = w.find_body(child);
      if (!is_null(body)) {
        w.function_bodies.emplace_back(nid, body);
        frames.push_back({sx.children(body), 0, nid});
      }
    } else if (is_js_function_value(k)) {
      TSNode body = w.find_body(child);
      if (!is_null(body)) frames.push_back({sx.children(body), 0, parent});
    } else if (ts_node_child_count(child) > 0) {
      frames.push_back({sx.children(child), 0, parent});
    }
  }
}

namespace {

// The names the walk of a function's body adds to, or null when its bound
// names were gathered apart (a body found by fallback, not in its field).
std::set<std::string>* python_bound_slot(Walker& w, TSNode def, const std::string& id, TSNode body) {
  const Syntax& sx = w.syntax();
  std::set<std::string>& slot = w.local_bound_names[id];
  slot = python_param_names(sx, sx.field(def, F::parameters));
  // With no fallback kinds the walker's body is what this field gives (or null
  // with it): no second lookup.
  const CompiledConfig& cc = w.compiled();
  if (cc.body_fallback.empty() && cc.cfg.body_field == field_name(F::body)) return &slot;
  TSNode bound_body = sx.field(def, F::body);
  if (ts_node_eq(bound_body, body)) return &slot;
  if (!is_null(bound_body)) python_bound_walk(sx, bound_body, true, slot);
  return nullptr;
}

}  // namespace

void scan_python_function(Walker& w, TSNode def, const std::string& fid, TSNode body) {
  const Syntax& sx = w.syntax();
  std::set<std::string>* const root_bound = python_bound_slot(w, def, fid, body);
  if (is_null(body) || ts_node_child_count(body) == 0) return;
  // One walk of the body. An open scope covers the nodes deeper than
  // the node that opened it: a nested function (only its body is walked, its
  // names go to its own set) or a class or lambda (names bound there are not
  // the function's, but functions in it are nested in the function).
  struct Scope {
    uint32_t depth;
    std::string parent;
    std::set<std::string>* bound;
    std::vector<Walker::ListedNode>* calls;  // what the call pass acts on in the body it walks
    const void* body;  // the one child walked, or null for all
  };
  // The call pass walks each function body and stops at nested functions,
  // exactly the nodes this walk attributes to that function.
  auto call_list = [&w](TSNode b) {
    std::vector<Walker::ListedNode>& list = w.python_call_nodes[key_of(b)];
    list.clear();
    if (python_call_pass_acts_on(w, b)) list.push_back({b, SIZE_MAX});
    return &list;
  };
  // The walk below reads the node array where there is one, noting each node's index.
  const FlatTree* flat = FlatTreeScope::for_walk(body);
  const SymbolSet& call_acts = w.compiled().python_call_acts;
  std::vector<Scope> open;
  open.push_back(Scope{0, fid, root_bound, call_list(body), nullptr});
  each_python_inner_node(body, [&](TSNode n, uint32_t depth) {
    if (depth == 0) return true;
    while (open.size() > 1 && open.back().depth >= depth) open.pop_back();
    const Scope& cur = open.back();
    if (cur.body && depth == cur.depth + 1) return n.id == cur.body;  // a nested function's own body, not its head
    // One symbol read serves the kind and the call pass's set (python_call_pass_acts_on).
    const TSSymbol symbol = ts_node_symbol(n);
    const K k = sx.kind_of(symbol);
    if (k == K::function_definition) {
      TSNode name_node = w.find_name(n);
      const std::string name = is_null(name_node) ? std::string() : sx.text(name_node);
      if (name.empty() || foundation::normalize_id(name).empty()) return false;
      const int line = Syntax::line(n);
      const std::string parent = cur.parent;  // `cur` may move below
      const std::string nid = make_id(parent, name);
      w.add_node(nid, name + "()", line);
      w.add_edge(parent, nid, "contains", line);
      w.callable_defs.insert(nid);
      TSNode inner = w.find_body(n);
      std::set<std::string>* bound = python_bound_slot(w, n, nid, inner);
      w.scope_parents[nid] = parent;
      w.lexical_ids[parent][name] = nid;
      w.lexical_ids[nid][name] = nid;
      if (is_null(inner)) return false;
      w.function_bodies.emplace_back(nid, inner);
      open.push_back(Scope{depth, nid, bound, call_list(inner), inner.id});
      return true;
    }
    if (call_acts.contains(symbol)) cur.calls->push_back({n, flat ? flat->noted() : SIZE_MAX});
    if (k == K::class_definition || k == K::lambda) {
      if (cur.bound) open.push_back(Scope{depth, cur.parent, nullptr, cur.calls, nullptr});
    } else if (cur.bound && may_bind(k)) {
      python_node_binds(sx, n, k, true, *cur.bound);
    }
    return true;
  });
}

}  // namespace kelvora::extraction::detail
