// The generic walker's run: grammar loading, parsing, the emission primitives,
// the structure pass's dispatch, the label index, the cleanup and the result.
#include "kelvora/extraction/engine.hpp"
#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace detail {

namespace {

// Grammar module names as error texts show them, bound to the grammar registry.
struct ModuleEntry {
  std::string_view module;
  // One module can hold several grammars, so module and entry together pick a row:
  // "tree_sitter_typescript" gives typescript with "language_typescript" and tsx with
  // "language_tsx".
  std::string_view entry;
  std::string_view grammar;
};
// Each module and entry pair occurs once, so the loops in load_grammar can run to the end without
// a break. The typescript, php and ocaml modules have no plain "language" row, which leaves them
// without a fallback entry.
constexpr ModuleEntry MODULE_ENTRIES[] = {
    {"tree_sitter_python", "language", "python"},
    {"tree_sitter_javascript", "language", "javascript"},
    {"tree_sitter_typescript", "language_typescript", "typescript"},
    {"tree_sitter_typescript", "language_tsx", "tsx"},
    {"tree_sitter_java", "language", "java"},
    {"tree_sitter_groovy", "language", "groovy"},
    {"tree_sitter_c", "language", "c"},
    {"tree_sitter_cpp", "language", "cpp"},
    {"tree_sitter_ruby", "language", "ruby"},
    {"tree_sitter_c_sharp", "language", "c_sharp"},
    {"tree_sitter_kotlin", "language", "kotlin"},
    {"tree_sitter_scala", "language", "scala"},
    {"tree_sitter_php", "language_php", "php"},
    {"tree_sitter_php", "language_php_only", "php_only"},
    {"tree_sitter_lua", "language", "lua"},
    {"tree_sitter_swift", "language", "swift"},
    {"tree_sitter_bash", "language", "bash"},
    {"tree_sitter_elixir", "language", "elixir"},
    {"tree_sitter_go", "language", "go"},
    {"tree_sitter_json", "language", "json"},
    {"tree_sitter_julia", "language", "julia"},
    {"tree_sitter_objc", "language", "objc"},
    {"tree_sitter_powershell", "language", "powershell"},
    {"tree_sitter_rust", "language", "rust"},
    {"tree_sitter_verilog", "language", "verilog"},
    {"tree_sitter_zig", "language", "zig"},
    {"tree_sitter_commonlisp", "language", "commonlisp"},
    {"tree_sitter_ocaml", "language_ocaml", "ocaml"},
    {"tree_sitter_ocaml", "language_ocaml_interface", "ocaml_interface"},
    {"tree_sitter_pascal", "language", "pascal"},
    {"tree_sitter_sql", "language", "sql"},
    {"tree_sitter_hcl", "language", "hcl"},
};

// The language of a configuration, or the error text that ends the run.
struct LoadedGrammar {
  // Null exactly when error holds a text; extract_generic tests only this pointer to tell the two
  // outcomes apart.
  const TSLanguage* language = nullptr;
  std::string error;
};

// Resolves in three steps: is some grammar of the module present, which row has the configured
// entry, and failing that, which row has "language". A tree_sitter_go configuration with an
// unknown entry still gets the go grammar, while tree_sitter_php with an unknown entry ends in "No
// language function in tree_sitter_php".
LoadedGrammar load_grammar(const LanguageConfig& cfg) {
  const std::string& module = cfg.ts_module;
  bool installed = false;
  for (const auto& e : MODULE_ENTRIES)
    if (e.module == module && has_grammar(e.grammar)) installed = true;
  // One present grammar of the module is enough to pass here. The row chosen below may be a
  // different one, so its own pointer is tested again before it is returned.
  if (!installed) return {nullptr, module + " not installed"};
  const ModuleEntry* chosen = nullptr;
  for (const auto& e : MODULE_ENTRIES)
    if (e.module == module && e.entry == cfg.ts_language_fn) chosen = &e;
  if (!chosen)
    for (const auto& e : MODULE_ENTRIES)
      if (e.module == module && e.entry == "language") chosen = &e;
  if (!chosen) return {nullptr, "No language function in " + module};
  const TSLanguage* language = grammar(chosen->grammar);
  if (!language) return {nullptr, module + " not installed"};
  return {language, ""};
}


// The file's bytes, or false with the error text.
bool read_file_bytes(const std::string& path, std::string& out, std::string& error) {
  return read_source_bytes(path, out, error);
}

void canonical_text(const Json& v, std::string& out);
void canonical_text(const Record& r, std::string& out);

// Texts as the Json dump writes them; one that needs no escapes, as most do,
// is written as it is, without making a Json of it. A key is dumped strictly,
// a value with bad bytes replaced.
void append_quoted(std::string_view text, std::string& out) {
  // Does no escaping: the text must already have passed plain_json_text, or a quote or backslash
  // in it would make the result ambiguous.
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}
// The default dump of the JSON library throws on a key that is not valid UTF-8, unlike
// append_dumped_text, which substitutes the bad bytes and goes on.
void append_dumped_key(std::string_view key, std::string& out) {
  if (support::plain_json_text(key))
    append_quoted(key, out);
  else
    out.append(Json(std::string(key)).dump());
}
void append_dumped_text(const std::string& text, std::string& out) {
  if (support::plain_json_text(text))
    append_quoted(text, out);
  else
    out.append(Json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// JSON text with keys sorted at every level, for comparing whole edges.
void canonical_text(const Json& v, std::string& out) {
  if (v.is_object()) {
    // The views and pointers refer into v, which outlives this list, so no key or value is copied
    // for the sort. An object with b = 1 and a = 2 is written as {"a":2,"b":1} whatever order it
    // was filled in.
    std::vector<std::pair<std::string_view, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      append_dumped_key(items[i].first, out);
      out.push_back(':');
      canonical_text(*items[i].second, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      canonical_text(v[i], out);
    }
    out.push_back(']');
  } else if (v.is_number_float()) {
    // 1 and 1.0 differ as texts, as they would in the JSON form.
    out.append(support::format_double(v.get<double>()));
  } else if (v.is_string()) {
    append_dumped_text(v.get_ref<const std::string&>(), out);
  } else {
    // Integers, booleans and null end up here; none of them has parts that need sorting.
    out.append(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  }
}

// The same text as for the record's Json form.
void canonical_text(const Record& r, std::string& out) {
  // Pointers are sorted rather than the fields, so the record keeps its own field order and only
  // the text is in key order.
  std::vector<const RecordField*> items;
  items.reserve(r.size());
  for (const RecordField& f : r) items.push_back(&f);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_dumped_key(items[i]->key(), out);
    out.push_back(':');
    if (const Json* v = items[i]->json_if())
      canonical_text(*v, out);
    else
      append_dumped_text(items[i]->text(), out);
  }
  out.push_back('}');
}

std::string join_dotted(const std::vector<std::string>& parts) { return support::join(parts, "."); }

}  // namespace

// The result selects the language branches in visit and run. Both typescript and tsx come from one
// module and so share Lang::TypeScript. A module not named here, such as tree_sitter_go, becomes
// Other and is walked by the configured node types alone.
Lang lang_of_module(std::string_view m) {
  if (m == "tree_sitter_python") return Lang::Python;
  if (m == "tree_sitter_javascript") return Lang::JavaScript;
  if (m == "tree_sitter_typescript") return Lang::TypeScript;
  if (m == "tree_sitter_java") return Lang::Java;
  if (m == "tree_sitter_groovy") return Lang::Groovy;
  if (m == "tree_sitter_c") return Lang::C;
  if (m == "tree_sitter_cpp") return Lang::Cpp;
  if (m == "tree_sitter_ruby") return Lang::Ruby;
  if (m == "tree_sitter_c_sharp") return Lang::CSharp;
  if (m == "tree_sitter_kotlin") return Lang::Kotlin;
  if (m == "tree_sitter_scala") return Lang::Scala;
  if (m == "tree_sitter_php") return Lang::PHP;
  if (m == "tree_sitter_lua") return Lang::Lua;
  if (m == "tree_sitter_swift") return Lang::Swift;
  return Lang::Other;
}

// Resolves the node type names of the configuration to sets over one grammar's symbols, so that
// the walk can test a symbol instead of comparing strings. Symbol numbers differ between grammars,
// so the result may only be used with trees of the grammar behind g.
CompiledConfig::CompiledConfig(const LanguageConfig& c, const GrammarTables& g)
    : cfg(c),
      class_types(g, c.class_types),
      function_types(g, c.function_types),
      import_types(g, c.import_types),
      call_types(g, c.call_types),
      static_prop_types(g, c.static_prop_types),
      call_accessor_node_types(g, c.call_accessor_node_types),
      function_boundary_types(g, c.function_boundary_types),
      name_fallback(g, c.name_fallback_child_types),
      body_fallback(g, c.body_fallback_child_types) {
  // Field id 0 means "no field" in tree-sitter. It stands for an empty name here, and the library
  // returns the same 0 for a name the grammar does not have.
  auto fid = [&](const std::string& name) -> TSFieldId {
    if (name.empty()) return 0;
    return ts_language_field_id_for_name(g.language, name.data(), static_cast<uint32_t>(name.size()));
  };
  name_field = fid(c.name_field);
  body_field = fid(c.body_field);
  if (c.ts_module == "tree_sitter_python") {
    // Starts from a copy, so the additions below widen python_call_acts only and call_types keeps
    // its configured content.
    python_call_acts = call_types;
    for (const auto& t : c.static_prop_types) python_call_acts.add(g, t);
    for (const char* t : {"dictionary", "list", "set", "tuple", "assignment", "return_statement"})
      python_call_acts.add(g, t);
  }
}

Walker::Walker(const LanguageConfig& cfg, const GrammarTables& g, std::string p, std::string_view source)
    : path(std::move(p)), cfg_(cfg), lang_(lang_of_module(cfg.ts_module)), sx_(g, source), cc_(cfg, g) {}

std::string Walker::namespace_path() const { return join_dotted(namespace_stack); }

// The named field has priority, and the child types are tried only when the node has no such
// field. find_name follows the same order with its own field and types.
TSNode Walker::find_body(TSNode node) const {
  TSNode body = Syntax::field_by_id(node, cc_.body_field);
  if (!is_null(body)) return body;
  return sx_.first_child_in(node, cc_.body_fallback);
}

TSNode Walker::find_name(TSNode node) const {
  TSNode name = Syntax::field_by_id(node, cc_.name_field);
  if (!is_null(name)) return name;
  return sx_.first_child_in(node, cc_.name_fallback);
}

// ---- emission primitives ----

void Walker::add_node(const std::string& nid, const std::string& label, int line,
                      const std::optional<std::string>& node_type, const Json& metadata) {
  // The first node with an id wins and later ones are dropped whole, label and metadata included.
  // seen_ is also what cleanup_edges checks edge ends against, so a node put into the list without
  // entering its id here would lose its edges.
  if (!seen_.insert(nid).second) return;
  // Most nodes carry no metadata: no object is made for them.
  const bool in_namespace = !namespace_stack.empty();
  // A node of type "namespace" gets no scope_chain, though it can still get the enclosing
  // "namespace" entry.
  const bool in_scope = !scope_stack.empty() && node_type != std::optional<std::string>("namespace");
  Json meta;
  if (metadata.is_object() || in_namespace || in_scope) {
    meta = metadata.is_object() ? metadata : Json::object();
    // Values the caller passed in the metadata win over the ones derived from the stacks.
    if (in_namespace && !meta.contains("namespace")) meta["namespace"] = namespace_path();
    if (in_scope && !meta.contains("scope_chain")) meta["scope_chain"] = scope_stack;
  }
  // Metadata passed as an empty object outside any namespace or scope leaves meta empty, and then
  // no "metadata" field is written.
  const bool has_meta = meta.is_object() && !meta.empty();
  // The texts every node of the file shares, pooled once.
  static const std::string* const code = intern_record_text(std::string_view("code"));
  Record n;
  // Room for the "_callable" mark most of the walker's nodes get at the end.
  n.reserve(6 + node_type.has_value() + has_meta);
  // A new record: each name is added once, in order.
  n.add_absent("id", std::string_view(nid));
  n.add_absent("label", std::string_view(label));
  n.add_absent(RecordField(record_keys::key_for("file_type"), code));
  n.add_absent(RecordField(record_keys::key_for("source_file"), pooled_path()));
  n.add_absent("source_location", "L" + std::to_string(line));
  if (node_type) n.add_absent("type", std::string_view(*node_type));
  if (has_meta) n.add_absent("metadata", foundation::sanitize_metadata(meta));
  nodes.push_back(make_record(std::move(n)));
}

void Walker::add_edge(const std::string& src, const std::string& tgt, const std::string& relation, int line,
                      const std::string& confidence, double weight, const std::string& context,
                      const Json& metadata) {
  // Neither the ends nor duplicates are checked here. Edges may name nodes that are added later,
  // and cleanup_edges filters the list once all nodes are known. Null metadata and an empty object
  // both mean no "metadata" field.
  const bool meta = metadata.is_object() && !metadata.empty();
  Record e = edge_record(src, tgt, relation, confidence, pooled_path(), line, weight, !context.empty() + meta);
  // Neither name is among an edge's common fields: both are appended.
  if (!context.empty()) e.add_absent("context", std::string_view(context));
  if (meta) e.add_absent("metadata", foundation::sanitize_metadata(metadata));
  edges.push_back(make_record(std::move(e)));
}

namespace {
Record stub_node(const std::string& nid, const std::string& name) { return stub_node_record(nid, name); }
}  // namespace

// Prefers a node of this file: the id built from stem, namespace and name is tried against the ids
// added so far. Otherwise it uses the id made from the name alone, creating a stub the first time,
// so all later unresolved mentions of the name in the file share one node.
std::string Walker::ensure_named_node(const std::string& name, int /*line*/) {
  std::string local = make_id(stem, namespace_path(), name);
  if (seen_.count(local)) return local;
  std::string nid = make_id(name);
  if (seen_.insert(nid).second) {
    Record n = stub_node(nid, name);
    // This field is the one difference from base_named_node, whose stubs carry no origin_file.
    n.add_absent(RecordField(record_keys::key_for("origin_file"), pooled_path()));
    nodes.push_back(make_record(std::move(n)));
  }
  return nid;
}

// Looks up names exactly as ensure_named_node does. The two share seen_, so whichever is called
// first for an unresolved name decides whether its stub has an origin_file.
std::string Walker::base_named_node(const std::string& name) {
  std::string local = make_id(stem, namespace_path(), name);
  if (seen_.count(local)) return local;
  std::string nid = make_id(name);
  if (seen_.insert(nid).second) nodes.push_back(make_record(stub_node(nid, name)));
  return nid;
}

void Walker::reference_step(const std::string& owner, const TypeRefs& refs, const std::string& default_context,
                            int line, bool csharp_metadata) {
  for (const auto& r : refs) {
    // A type argument is always tagged "generic_arg"; the caller's context applies to the outer
    // type only. For a parameter of type List<Foo>, a generic ref for Foo gets "generic_arg" and a
    // non-generic ref for List gets default_context.
    const std::string context = r.generic ? "generic_arg" : default_context;
    const std::string target = ensure_named_node(r.name, line);
    // A type that mentions itself, such as a class with a field of its own type, gets no edge to
    // itself.
    if (target == owner) continue;
    if (lang_ == Lang::Python) {
      edges.push_back(make_record(semantic_reference_edge(owner, target, context, pooled_path(), Json(line))));
      continue;
    }
    // Stays null unless C# metadata is asked for, and add_edge then writes no "metadata" field.
    // The two optional entries appear only when they hold something, so a reader must treat a
    // missing "qualified" as false.
    Json meta;
    if (csharp_metadata) {
      meta = Json::object();
      meta["ref_token"] = r.name;
      if (r.qualified) meta["qualified"] = true;
      if (!r.qualifier.empty()) meta["ref_qualifier"] = r.qualifier;
    }
    add_edge(owner, target, "references", line, "EXTRACTED", 1.0, context, meta);
  }
}

// ---- the structure pass ----

void Walker::push_children(WalkStack& stack, const std::vector<TSNode>& kids, const std::optional<std::string>& cls) {
  // The stack is last in, first out, so the children go on in reverse: a, b, c are pushed as c, b,
  // a and then visited as a, b, c. Source order matters because the first node with an id wins.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(WalkItem{*it, cls, 0, {}, {}});
}

void Walker::push_child_list(WalkStack& stack, TSNode parent, const std::optional<std::string>& cls) {
  // Most nodes the walk visits are leaves: they have no list to look up.
  if (ts_node_is_null(parent) || ts_node_child_count(parent) == 0) return;
  // One stack item stands for the whole list, and walk takes its children one at a time. A node
  // with a thousand children therefore costs one entry, not a thousand.
  if (ChildList c(parent); c) stack.push_back(WalkItem{TSNode{}, cls, 0, {}, std::move(c)});
}

// Runs the pass on an explicit stack. An item is one of four things: a child list, a deferred
// action, a count of Ruby namespace parts to drop, or a single node, and they are tested in that
// order. Since the branches push work instead of calling back, depth_ counts walks started inside
// other walks, not the depth of the tree.
void Walker::walk(TSNode node, const std::optional<std::string>& cls) {
  if (depth_ >= WALK_RECURSION_LIMIT) throw RecursionLimitExceeded();
  ++depth_;
  // Restores depth_ on every way out, including an exception thrown by a visit. The limit check
  // comes before the increment, so a refused call leaves the count unchanged.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  WalkStack stack;
  stack.push_back(WalkItem{node, cls, 0, {}, {}});
  while (!stack.empty()) {
    peak_walk_stack_ = std::max(peak_walk_stack_, stack.size());
    if (stack.back().siblings) {
      // The next child of a list; the list stays below what the child pushes.
      WalkItem& top = stack.back();
      const TSNode child = top.siblings.current();
      std::optional<std::string> child_cls;
      // The child and its class are taken out before visit runs, because visit may push, and a
      // push can move the stack's storage and leave top dangling. On the last child the list is
      // popped first, so a long chain of single children does not pile up exhausted lists. With
      // children x and y, everything under x is finished before y is taken.
      if (top.siblings.advance()) {
        child_cls = top.cls;
      } else {
        child_cls = std::move(top.cls);
        stack.pop_back();
      }
      visit(child, child_cls, stack);
      continue;
    }
    // Moved out and popped first, since both the action and visit push onto this same stack.
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    // A deferred action runs once everything pushed above it is done, which lets a branch schedule
    // work for after its subtree.
    if (item.then) {
      item.then(stack);
      continue;
    }
    if (item.pop_ruby) {
      // The min keeps the unsigned subtraction from wrapping: with 2 parts left and 3 to drop, the
      // new size is 2 - 2 = 0.
      ruby_namespace.resize(ruby_namespace.size() - std::min(item.pop_ruby, ruby_namespace.size()));
      continue;
    }
    visit(item.node, item.cls, stack);
  }
}

void Walker::visit(TSNode node, const std::optional<std::string>& cls, WalkStack& stack) {
  // The order of the tests is the rule here: imports and classes come first, then members special
  // to a language, then functions, then the language hooks, and last the plain descent. A node
  // handled by an earlier step is not seen by a later one, so moving a test changes which nodes
  // are emitted.
  const TSSymbol sym = ts_node_symbol(node);
  if (cc_.import_types.contains(sym)) return import_branch(node, cls, stack);
  if (cc_.class_types.contains(sym)) return class_branch(node, cls, stack);
  const K k = sx_.kind_of(sym);  // the symbol read above: the node is no null one
  // cls is the id of the class whose direct member this node may be. Most member branches below
  // need it; a field-like declaration outside a class falls through to the later steps.
  const bool in_class = cls.has_value();
  if (in_class && k == K::property_declaration && !cfg_.event_listener_properties.empty() && php_listen_arrays(node))
    return;
  switch (lang_) {
    case Lang::CSharp:
      if (in_class && k == K::field_declaration) return csharp_field(node, *cls);
      if (in_class && k == K::property_declaration) return csharp_property(node, *cls);
      break;
    case Lang::Java:
      if (in_class && k == K::field_declaration) return java_field(node, *cls);
      if (in_class && k == K::annotation_type_element_declaration) return java_annotation_element(node, *cls);
      break;
    case Lang::PHP:
      if (in_class && k == K::property_declaration) return php_property(node, *cls);
      break;
    case Lang::Kotlin:
      if (k == K::property_declaration) return kotlin_property(node, cls);
      break;
    case Lang::Swift:
      if (in_class && k == K::property_declaration) return swift_property(node, *cls);
      break;
    case Lang::Scala:
      if (in_class && (k == K::val_definition || k == K::var_definition)) {
        // The member is recorded first, then its children are walked without a class, so that
        // definitions inside the initializer are not taken for members of it.
        scala_member(node, *cls);
        return push_child_list(stack, node, std::nullopt);
      }
      if (in_class && k == K::self_type) return scala_self_type(node, *cls);
      break;
    case Lang::Cpp:
      if (in_class && k == K::field_declaration) return cpp_member(node, *cls, stack);
      break;
    default: break;
  }
  if (cc_.function_types.contains(sym)) return function_branch(node, cls, stack);
  // A hook returns true when it has dealt with the node completely. On false the walk carries on
  // with the next test and finally descends into the children.
  if (is_js() && js_extra_walk(*this, node, cls)) return;
  if (lang_ == Lang::TypeScript && ts_extra_walk(*this, node, cls)) return;
  if (lang_ == Lang::CSharp && csharp_extra_walk(*this, node, cls)) return;
  if (lang_ == Lang::Swift && swift_extra_walk(*this, node, cls)) return;
  if (lang_ == Lang::Java && java_extra_walk(*this, node, cls)) return;
  if (lang_ == Lang::Kotlin && kotlin_extra_walk(*this, node, cls)) return;
  if (lang_ == Lang::Ruby && ruby_extra_walk(*this, node, cls)) return;
  if (k == K::decorated_definition) return decorated_definition(node, cls, stack);
  if (lang_ == Lang::Kotlin && k == K::companion_object) {
    // Its members become members of the enclosing class.
    std::vector<TSNode> flat;
    // Only the class_body level is removed, and the other children keep their place among its
    // members. cls is passed on unchanged, which is what attaches them to the enclosing class.
    for (TSNode child : sx_.children(node)) {
      if (sx_.is(child, K::class_body)) {
        for (TSNode member : sx_.children(child)) flat.push_back(member);
      } else {
        flat.push_back(child);
      }
    }
    return push_children(stack, flat, cls);
  }
  // An error node is transparent: members inside a broken stretch of a class body still belong to
  // that class.
  if (k == K::ERROR) return push_child_list(stack, node, cls);
  // Any other node ends the class context, so a declaration nested deeper in an ordinary construct
  // is not recorded as a member.
  push_child_list(stack, node, std::nullopt);
}

void Walker::import_branch(TSNode node, const std::optional<std::string>& cls, WalkStack& stack) {
  // The handler appends its edges to the walker's list directly and returns only id and label
  // pairs, which become module nodes below. After it, the children of an import are not walked,
  // apart from those of an export with no string child.
  if (cfg_.import_handler) {
    const ModuleAnchors anchors =
        cfg_.import_handler(node, sx_.source(), file_nid, stem, edges, path, scope_stack);
    const int line = Syntax::line(node);
    for (const auto& [id, label] : anchors) {
      // Importing the same module twice gives one node, located at the first import.
      if (!seen_.insert(id).second) continue;
      static const std::string* const code = intern_record_text(std::string_view("code"));
      static const std::string* const module = intern_record_text(std::string_view("module"));
      Record n;
      n.reserve(6);
      n.add_absent("id", std::string_view(id));
      n.add_absent("label", std::string_view(label));
      n.add_absent(RecordField(record_keys::key_for("file_type"), code));
      n.add_absent(RecordField(record_keys::key_for("type"), module));
      n.add_absent(RecordField(record_keys::key_for("source_file"), pooled_path()));
      n.add_absent("source_location", "L" + std::to_string(line));
      nodes.push_back(make_record(std::move(n)));
    }
  }
  // An export of local declarations is walked like the declarations themselves.
  if (sx_.is(node, K::export_statement) && is_null(sx_.first_child(node, K::string)))
    push_child_list(stack, node, cls);
}

// ---- after the structure pass ----

void Walker::build_label_index() {
  // The fields are read in place: only the map entries are copies.
  for (const auto& rec : nodes) {
    const Record& n = *rec;
    const std::string& id = n.str("id");
    // Recorded before the namespace test, so every node has its file here while namespaces stay
    // out of the label maps.
    id_to_file[id] = n.str("source_file");
    if (n.str("type") == "namespace") continue;
    std::string_view label = n.str("label");
    const size_t b = label.find_first_not_of("()");
    // Parentheses are cut from both ends, then leading dots, so ".run()" becomes ".run" and then
    // "run". A label made of parentheses only becomes empty. find_last_not_of cannot fail in the
    // second branch, since b already found such a character.
    label = b == std::string_view::npos ? std::string_view() : label.substr(b, label.find_last_not_of("()") - b + 1);
    const size_t dots = label.find_first_not_of('.');
    label.remove_prefix(dots == std::string_view::npos ? label.size() : dots);
    std::string lower = support::to_lower(label);
    // A node without a scope parent overwrites the entry, and one with a scope parent only fills a
    // gap. If both kinds are labelled "run", the unscoped one is found whichever came first. Among
    // unscoped nodes the last wins, among scoped ones the first.
    if (!scope_parents.count(id)) {
      label_to_id[std::string(label)] = id;
      label_lower_to_id[std::move(lower)] = id;
    } else {
      label_to_id.emplace(std::string(label), id);
      label_lower_to_id.emplace(std::move(lower), id);
    }
  }
}

void Walker::emit_listened_by() {
  std::set<std::pair<std::string, std::string>> done;
  for (const auto& p : pending_listens) {
    // Both names are looked up without regard to case in the index from build_label_index, so that
    // must have run. A pair is dropped if either name is unknown or both lead to the same node.
    auto ev = label_lower_to_id.find(support::to_lower(p.event));
    auto li = label_lower_to_id.find(support::to_lower(p.listener));
    if (ev == label_lower_to_id.end() || li == label_lower_to_id.end() || ev->second == li->second) continue;
    // Duplicates are judged by the resolved ids, not the spelling, and the edge keeps the line of
    // the first mention.
    if (!done.emplace(ev->second, li->second).second) continue;
    Record e;
    e.reserve(8);
    e["source"] = ev->second;
    e["target"] = li->second;
    e["relation"] = "listened_by";
    e["confidence"] = "EXTRACTED";
    e["confidence_score"] = 1.0;
    e["source_file"] = path;
    e["source_location"] = "L" + std::to_string(p.line);
    e["weight"] = 1.0;
    edges.push_back(make_record(std::move(e)));
  }
}

void Walker::cleanup_edges() {
  // Keeps the first of several equal edges and the order of the rest. Two edges are equal only if
  // all their fields are, so the same call on two lines stays as two edges.
  RecordList kept;
  kept.reserve(edges.size());
  // Equal edges have equal ends, so kept edges are found by the hash of their
  // ends, and canonical texts are made only for edges whose ends met before.
  std::unordered_multimap<size_t, size_t> kept_by_ends;
  kept_by_ends.reserve(edges.size());
  std::vector<std::string> texts;  // by kept index; "" until needed
  texts.reserve(edges.size());
  // An empty text can mean "not made yet" because even a record without fields is written as "{}".
  auto text_of = [&](size_t i) -> const std::string& {
    if (texts[i].empty()) canonical_text(*kept[i], texts[i]);
    return texts[i];
  };
  const std::hash<std::string_view> hash;
  for (auto& rec : edges) {
    const Record& e = *rec;
    const auto s = e.find("source");
    const auto t = e.find("target");
    const auto r = e.find("relation");
    const bool src_ok = s != e.end() && s->is_string() && seen_.count(s->get_ref<const std::string&>());
    const bool tgt_ok = t != e.end() && t->is_string() && seen_.count(t->get_ref<const std::string&>());
    // An import may point to a module that has no node in this file, so its target need not be
    // known. Its source still must be, like that of any other edge.
    const bool import_rel = r != e.end() && r->is_string() &&
                            (*r == "imports" || *r == "imports_from" || *r == "re_exports");
    if (!src_ok || !(tgt_ok || import_rel)) continue;
    // Multiplying one side makes a to b and b to a hash differently as a rule. A collision does no
    // harm: it costs a comparison of texts, which alone decides. The target may fail to be a
    // string only for an import relation, and then counts as 0.
    const size_t ends = hash(s->get_ref<const std::string&>()) * 31 +
                        (t != e.end() && t->is_string() ? hash(t->get_ref<const std::string&>()) : 0);
    bool seen_before = false;
    // Stays empty when no kept edge shares the hash, and is stored that way; text_of makes it
    // later if another edge with that hash turns up.
    std::string text;
    for (auto [it, end] = kept_by_ends.equal_range(ends); it != end && !seen_before; ++it) {
      if (text.empty()) canonical_text(e, text);
      seen_before = text_of(it->second) == text;
    }
    if (seen_before) continue;
    // The index is taken before the push, and kept and texts grow together, so one index serves
    // both.
    kept_by_ends.emplace(ends, kept.size());
    kept.push_back(rec);
    texts.push_back(std::move(text));
  }
  edges = std::move(kept);
}

FileRecord Walker::assemble(TSNode root) {
  FileRecord out;
  // The lists are copied but their entries refer to the same records, so the "_callable" marks set
  // further down also appear in out.nodes.
  out.nodes = nodes;
  out.edges = edges;
  RecordList calls = raw_calls;
  calls.insert(calls.end(), ruby_mixin_calls.begin(), ruby_mixin_calls.end());
  out.raw_calls = std::move(calls);

  Json tables = Json::array();
  // The tables are keyed by class node id, and the output names classes by label, so each id is
  // looked up among the nodes. Classes with no fields, no node or an empty label are left out.
  auto add_tables = [&](const Json& by_class, const char* lang) {
    for (auto it = by_class.begin(); it != by_class.end(); ++it) {
      if (!it.value().is_object() || it.value().empty()) continue;
      for (const auto& rec : nodes) {
        if (rec->str("id") != it.key()) continue;
        const auto l = rec->find("label");
        if (l != rec->end() && l->is_string() && !l->get<std::string>().empty()) {
          Json t = Json::object();
          t["lang"] = lang;
          t["class_label"] = l->to_json();
          t["source_file"] = rec->value("source_file", "");
          t["fields"] = it.value();
          tables.push_back(std::move(t));
        }
        // Node ids are unique within the list, so the search ends at the first match even if its
        // label was unusable.
        break;
      }
    }
  };
  add_tables(java_field_types, "java");
  add_tables(csharp_field_types, "csharp");
  if (!tables.empty()) out.extra["member_field_tables"] = std::move(tables);

  if (ts_node_has_error(root)) {
    Json pe = Json::object();
    pe["first_error_line"] = first_parse_error_line(root);
    pe["multiline_error"] = has_multiline_error(root);
    out.extra["parse_errors"] = std::move(pe);
  }
  if (lang_ == Lang::Kotlin) {
    if (auto pkg = kotlin_package_name(sx_, root)) out.extra["kotlin_package"] = *pkg;
  }
  for (auto& rec : nodes) {
    const std::string& id = rec->str("id");  // pooled: it outlives the fields added below
    if (!callable_defs.count(id)) continue;
    (*rec)["_callable"] = true;
    if (callable_classes.count(id)) (*rec)["_callable_class"] = true;
  }
  if (!swift_extensions.empty()) out.extra["swift_extensions"] = swift_extensions;
  // Must come before type_table is tested and copied below, since it can still add entries to it.
  if (is_js()) complete_js_type_table(*this, root);
  // For Swift either table is reason enough to write the entry, so "table" can be empty when only
  // factories were found.
  if (lang_ == Lang::Swift && (!type_table.empty() || !swift_factory.empty())) {
    Json t = Json::object();
    t["path"] = path;
    t["table"] = type_table;
    if (!swift_factory.empty()) t["factory"] = swift_factory;
    out.extra["swift_type_table"] = std::move(t);
  } else if (!type_table.empty() && (is_js() || lang_ == Lang::Cpp)) {
    Json t = Json::object();
    t["path"] = path;
    t["table"] = type_table;
    out.extra[is_js() ? "ts_type_table" : "cpp_type_table"] = std::move(t);
  }
  return out;
}

FileRecord Walker::run(TSNode root) {
  // Set before the scans and the walk because the ids of local names are built from it; the Python
  // scan below already takes it as an argument.
  stem = file_stem(path);
  // These scans cover the whole tree ahead of the walk, so that a declaration further down the
  // file is already known when an earlier line refers to it.
  switch (lang_) {
    case Lang::JavaScript:
    case Lang::TypeScript: js_external_names = js_external_import_names(sx_, root, path); break;
    case Lang::CSharp: csharp_interfaces = csharp_pre_scan_interfaces(sx_, root); break;
    case Lang::Swift: {
      SwiftPreScan s = swift_pre_scan(sx_, root);
      swift_protocols = std::move(s.protocols);
      swift_class_names = std::move(s.class_names);
      break;
    }
    case Lang::Python: python_underscore_groups = python_pre_scan_underscore_collisions(sx_, root, stem); break;
    case Lang::Java: mark_java_nodes(*this, root); break;
    default: break;
  }
  // The file's id has to exist before the walk, as import handlers receive it. Its node is added
  // first, while the namespace and scope stacks are empty, so it carries no metadata from them.
  file_nid = make_id(path);
  add_node(file_nid, support::path_name(path), 1);
  walk(root, std::nullopt);
  // Needs the complete node list, so it follows the walk; emit_listened_by below relies on the
  // maps it fills.
  build_label_index();
  build_receiver_tables(*this);
  prepare_call_pass(*this);
  // Indexed, with the size read again on each round: an appended body is processed too, and an
  // iterator would be invalidated by the append.
  for (size_t i = 0; i < function_bodies.size(); ++i) {
    // Copies: the call pass may append further bodies.
    const std::string caller = function_bodies[i].first;
    const TSNode body = function_bodies[i].second;
    // Bodies without recorded closure locals get a null pointer, not an empty table.
    auto cl = closure_locals.find(key_of(body));
    walk_calls(*this, body, caller, cl == closure_locals.end() ? nullptr : &cl->second);
  }
  for (size_t i = 0; i < initializer_nodes.size(); ++i) {
    const std::string owner = initializer_nodes[i].first;
    walk_calls(*this, initializer_nodes[i].second, owner, nullptr);
  }
  emit_listened_by();
  if (lang_ == Lang::Python || is_js()) module_dispatch_scan(*this, root);
  // Runs after the last step that adds edges and before assemble copies them, so each edge in the
  // result has passed the filter.
  cleanup_edges();
  return assemble(root);
}

}  // namespace detail

// ---- public helpers ----

std::string csharp_namespace_id(std::string_view dotted_name) {
  // Built from the dotted name alone, so a namespace spread over several files has the same id in
  // each. Sixteen hex digits keep 64 bits of the hash.
  return "csharp_namespace:" + support::sha1_hex(dotted_name).substr(0, 16);
}

// Follows the nested declarators inward until it reaches a name. For "int* f()" it goes from the
// pointer declarator to the function declarator to the identifier and returns "f". A qualified
// name is returned whole, so "A::b" is not cut down to "b".
std::optional<std::string> get_cpp_func_name(TSNode node, std::string_view source) {
  using detail::K;
  if (ts_node_is_null(node)) return std::nullopt;
  const detail::Syntax sx(detail::grammar_tables(ts_node_language(node)), source);
  while (!ts_node_is_null(node)) {
    const K k = sx.kind(node);
    if (k == K::identifier || k == K::field_identifier || k == K::destructor_name || k == K::operator_name ||
        k == K::qualified_identifier)
      return sx.text(node);
    TSNode inner = sx.field(node, detail::F::declarator);
    // A reference declarator holds its inner declarator in no field; without
    // this step "T& f()" and reference-returning operators would have no name.
    if (ts_node_is_null(inner) && k == K::reference_declarator) inner = ts_node_named_child(node, 0);
    // The innermost declarator has no further one; an identifier among its children is the last
    // chance for a name, and without one the function counts as unnamed.
    if (ts_node_is_null(inner)) {
      TSNode id = sx.first_child(node, K::identifier);
      if (ts_node_is_null(id)) return std::nullopt;
      return sx.text(id);
    }
    node = inner;
  }
  return std::nullopt;
}

// Works from the names in the configuration, so it can be used without a Walker and its compiled
// sets. The null node is returned when there is no body.
TSNode find_body(TSNode node, const LanguageConfig& config) {
  if (ts_node_is_null(node)) return TSNode{};
  if (!config.body_field.empty()) {
    TSNode b = ts_node_child_by_field_name(node, config.body_field.data(),
                                           static_cast<uint32_t>(config.body_field.size()));
    if (!ts_node_is_null(b)) return b;
  }
  const uint32_t n = ts_node_child_count(node);
  for (uint32_t i = 0; i < n; ++i) {
    TSNode c = ts_node_child(node, i);
    const std::string_view type = ts_node_type(c);
    // The order of the children decides, not the order of the listed types: the first child that
    // has any of them is taken.
    for (const auto& t : config.body_fallback_child_types)
      if (t == type) return c;
  }
  return TSNode{};
}

// Goes down through the first child that contains an error at each level until it meets an error
// or missing node. Lines count from 1 and tree-sitter rows from 0, so row 4 is reported as 5. In a
// tree without errors it returns the line of the root.
int first_parse_error_line(TSNode root) {
  TSNode node = root;
  for (;;) {
    if (ts_node_is_error(node) || ts_node_is_missing(node)) return static_cast<int>(ts_node_start_point(node).row) + 1;
    TSNode next{};
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode c = ts_tree_cursor_current_node(&cursor);
        if (ts_node_has_error(c)) {
          next = c;
          break;
        }
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    // Freed before both the return and the next round. The child found stays valid, since a node
    // belongs to the tree and not to the cursor.
    ts_tree_cursor_delete(&cursor);
    if (ts_node_is_null(next)) return static_cast<int>(ts_node_start_point(node).row) + 1;
    node = next;
  }
}

// Visits only subtrees that contain an error, so clean parts of a large file cost nothing. Missing
// nodes do not count here. An error from row 4 to row 5 gives true, one that stays within row 4
// gives false.
bool has_multiline_error(TSNode root) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    if (ts_node_is_error(node) && ts_node_end_point(node).row > ts_node_start_point(node).row) return true;
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        TSNode c = ts_tree_cursor_current_node(&cursor);
        if (ts_node_has_error(c)) stack.push_back(c);
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
  }
  return false;
}

FileRecord extract_generic(const std::string& path, const LanguageConfig& config,
                           const std::optional<std::string>& source_override, const TreePass& after) {
  // Each failure up to the parse comes back as an error record. The walk can still throw
  // RecursionLimitExceeded, which is not caught here, so callers must be ready for exceptions as
  // well.
  const detail::LoadedGrammar loaded = detail::load_grammar(config);
  if (!loaded.language) return FileRecord::error_record(loaded.error);
  ParserPtr parser(ts_parser_new());
  // Fails when the grammar's ABI version is outside the range this runtime supports.
  if (!ts_parser_set_language(parser.get(), loaded.language)) {
    return FileRecord::error_record(fmt::format(
        "tree-sitter version mismatch for {}: Incompatible Language version {}. Must be between {} and {}. "
        "Try: upgrade the tree-sitter runtime and its grammar packages together",
        config.ts_module, ts_language_abi_version(loaded.language), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
        TREE_SITTER_LANGUAGE_VERSION));
  }
  // The caller's text is read in place, not copied.
  std::string read;
  if (!source_override)
    if (std::string error; !detail::read_file_bytes(path, read, error)) return FileRecord::error_record(error);
  // A view into either the caller's text or the local read, so both must stay in place until the
  // pass at the end has run.
  const std::string_view source = source_override ? std::string_view(*source_override) : std::string_view(read);
  // Tree-sitter counts bytes in 32 bits; a longer text would have its length cut off.
  if (source.size() > std::numeric_limits<uint32_t>::max())
    return FileRecord::error_record(fmt::format("file too large to parse: {} bytes", source.size()));
  // A parse past its step budget throws; the driver's safe call records it for this file.
  const TreePtr tree = parse_source(parser.get(), source, path);
  if (!tree) return FileRecord::error_record("parsing failed");
  parser.reset();  // the tree does not need its parser
  FileRecord record;
  // Declared after the tree, so it is destroyed before the tree is freed, and it stays in force
  // for both the walker and the pass after it.
  const detail::FlatTreeScope flat(ts_tree_root_node(tree.get()));
  {
    // The walker's tables die with it, before the pass after it runs.
    detail::Walker walker(config, detail::grammar_tables(loaded.language), path, source);
    record = walker.run(ts_tree_root_node(tree.get()));
  }
  // Called only after a successful walk; no error return above reaches it.
  if (after) after(ts_tree_root_node(tree.get()), source, record);
  return record;
}

}  // namespace kelvora::extraction
