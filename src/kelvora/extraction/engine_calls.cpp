// The call pass: in-file call edges, raw calls for the cross-file passes,
// references by value, the PHP framework edges, C# type arguments and
// dynamic imports, over every collected body and initializer; then the
// module-level dispatch scan.
#include "kelvora/extraction/engine_calls.hpp"

#include <charconv>
#include <tuple>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

using RubyBindings = std::map<std::string, std::optional<std::string>>;
using Names = std::set<std::string>;

// (caller, target) pairs, asked by views: a pair already held costs no copy.
struct PairLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};
using PairSet = std::set<std::pair<std::string, std::string>, PairLess>;

bool holds(const PairSet& set, std::string_view first, std::string_view second) {
  return set.find(std::pair<std::string_view, std::string_view>(first, second)) != set.end();
}

// Adds the pair unless held; true when added.
bool add_pair(PairSet& set, std::string_view first, std::string_view second) {
  const std::pair<std::string_view, std::string_view> key(first, second);
  auto at = set.lower_bound(key);
  if (at != set.end() && !PairLess()(key, *at)) return false;
  set.emplace_hint(at, std::string(first), std::string(second));
  return true;
}

struct CallPassState {
  std::unordered_set<NodeKey, NodeKeyHash> tracked;
  const std::string* path = nullptr;  // pooled: every raw call of the file names it
  // Each edge once per file: (caller, target) pairs and (caller, target, relation) triples.
  PairSet call_pairs, indirect_pairs, import_pairs, bind_pairs;
  std::set<std::tuple<std::string, std::string, std::string>> static_refs, config_refs;
};

namespace {

const Names& no_names() {
  static const Names none;
  return none;
}

std::string location(int line) { return "L" + std::to_string(line); }

// The edges made here with a score beside their confidence: references by
// value and the PHP framework edges.
void add_scored_edge(Walker& w, const std::string& src, const std::string& tgt, const std::string& relation,
                     const char* context, const char* confidence, double score, int line) {
  Record e;
  e.reserve(context ? 9 : 8);
  e["source"] = src;
  e["target"] = tgt;
  e["relation"] = relation;
  if (context) e["context"] = context;
  e["confidence"] = confidence;
  e["confidence_score"] = score;
  e["source_file"] = w.path;
  e["source_location"] = location(line);
  e["weight"] = 1.0;
  w.edges.push_back(make_record(std::move(e)));
}

void add_framework_edge(Walker& w, const std::string& src, const std::string& tgt, const std::string& relation,
                        int line) {
  add_scored_edge(w, src, tgt, relation, nullptr, "EXTRACTED", 1.0, line);
}

// The pooled location text of a line, written in place: most lines are new to the pool.
const std::string* pooled_location(int line) {
  char text[16] = {'L'};
  const auto end = std::to_chars(text + 1, text + sizeof text, line).ptr;
  return intern_record_text(std::string_view(text, static_cast<std::size_t>(end - text)));
}

// The fields every raw call of the pass begins with, and room for `more`: a
// record made to its size is not copied again to fit it. The fields are
// appended in order, each text its pooled copy: a new record holds no name twice.
Record raw_call_record(CallPassState& st, const std::string* caller, const std::string& callee, bool member,
                       int line, std::size_t more) {
  Record r;
  r.reserve(5 + more);
  r.add_absent(RecordField(record_keys::key_for("caller_nid"), caller));
  r.add_absent(RecordField(record_keys::key_for("callee"), intern_record_text(callee)));
  r.add_absent("is_member_call", Json(member));
  r.add_absent(RecordField(record_keys::key_for("source_file"), st.path));
  r.add_absent(RecordField(record_keys::key_for("source_location"), pooled_location(line)));
  return r;
}

bool is_js_closure_kind(K k) {
  return k == K::arrow_function || k == K::function_expression || k == K::function_declaration ||
         k == K::generator_function_declaration || k == K::generator_function;
}

// ---- references by value ----

// Names that block a reference in a scope: the scope's own, and those that
// closures and catch clauses bind for the subtree being walked.
struct Shadow {
  const Names& locals;
  const std::unordered_map<std::string, int>* scoped = nullptr;
  bool contains(const std::string& n) const { return locals.count(n) || (scoped && scoped->count(n)); }
};

class Indirect {
 public:
  Indirect(Walker& w, CallPassState& st) : w_(w), st_(st) {}

  // Only a name is a reference.
  static bool names_a_ref(K k) { return k == K::identifier || k == K::shorthand_property_identifier; }

  void ref(TSNode ident, const std::string& scope, const Shadow& shadow, const char* context) {
    const Syntax& sx = w_.syntax();
    if (!names_a_ref(sx.kind(ident))) return;
    const std::string name = sx.text(ident);
    if (shadow.contains(name) || name == "self" || name == "cls" || w_.js_external_names.count(name)) return;
    by_name(name, ident, scope, context);
  }

  void by_name(const std::string& name, TSNode at, const std::string& scope, const char* context) {
    const int line = Syntax::line(at);
    auto it = w_.label_to_id.find(name);
    const bool callable = it != w_.label_to_id.end() && w_.callable_defs.count(it->second);
    if (it == w_.label_to_id.end() || (!callable && source_of(it->second).empty())) {
      Record r = raw_call_record(st_, intern_record_text(scope), name, false, line, 2);
      r.add_absent("indirect", Json(true));
      r.add_absent("context", std::string_view(context));
      w_.raw_calls.push_back(make_record(std::move(r)));
      return;
    }
    const std::string& target = it->second;
    if (target == scope || !callable || w_.callable_classes.count(target)) return;
    if (holds(st_.call_pairs, scope, target) || !add_pair(st_.indirect_pairs, scope, target)) return;
    add_scored_edge(w_, scope, target, "indirect_call", context, "INFERRED", 0.85, line);
  }

 private:
  const std::string& source_of(const std::string& id) const {
    static const std::string none;
    auto it = w_.id_to_file.find(id);
    return it == w_.id_to_file.end() ? none : it->second;
  }
  Walker& w_;
  CallPassState& st_;
};

// The identifiers a collection holds as values, `fn(ident)` in order: read in
// place, as most collections and values hold none.
template <class Fn>
void each_python_dispatch_value_ident(const Syntax& sx, TSNode literal, Fn&& fn) {
  if (sx.is(literal, K::dictionary)) {
    each_child(literal, [&](TSNode pair) {
      if (!sx.is(pair, K::pair)) return;
      TSNode value = sx.field(pair, F::value);
      if (sx.is(value, K::identifier)) fn(value);
    });
    return;
  }
  each_child(literal, [&](TSNode c) {
    if (sx.is(c, K::identifier)) fn(c);
  });
}

template <class Fn>
void each_python_ref_value_ident(const Syntax& sx, TSNode value, Fn&& fn) {
  const K k = sx.kind(value);
  if (k == K::identifier) return fn(value);
  if (k == K::expression_list)
    each_child(value, [&](TSNode c) {
      if (sx.is(c, K::identifier)) fn(c);
    });
}

bool is_python_collection(K k) { return k == K::dictionary || k == K::list || k == K::set || k == K::tuple; }

// The constant attribute name of getattr(obj, "name"), with the string node.
std::optional<std::pair<std::string, TSNode>> getattr_ref_name(const Syntax& sx, TSNode call) {
  TSNode fn = sx.field(call, F::function);
  if (!sx.is(fn, K::identifier) || sx.raw(fn) != "getattr") return std::nullopt;
  std::vector<TSNode> positional;
  for (TSNode a : sx.named_children(sx.field(call, F::arguments)))
    if (!sx.is(a, K::keyword_argument) && !sx.is(a, K::comment)) positional.push_back(a);
  if (positional.size() < 2 || !sx.is(positional[1], K::string)) return std::nullopt;
  if (!is_null(sx.first_child(positional[1], K::interpolation))) return std::nullopt;
  TSNode content = sx.first_child(positional[1], K::string_content);
  if (is_null(content)) return std::nullopt;
  return std::make_pair(sx.text(content), positional[1]);
}

// ---- the pass over one subtree ----

class CallWalk {
 public:
  CallWalk(Walker& w, const std::string& caller, TSNode root)
      : w_(w), sx_(w.syntax()), cc_(w.compiled()), st_(*w.call_state), caller_(caller), indirect_(w, st_) {
    auto ln = w.local_bound_names.find(caller);
    locals_ = ln == w.local_bound_names.end() ? &no_names() : &ln->second;
    auto jt = w.java_receiver_tables.find(key_of(root));
    if (jt != w.java_receiver_tables.end()) java_table_ = &jt->second;
    auto ct = w.csharp_receiver_tables.find(key_of(root));
    if (ct != w.csharp_receiver_tables.end()) csharp_bindings_ = &ct->second;
    auto rb = w.ruby_class_bindings.find(caller);
    if (rb != w.ruby_class_bindings.end()) ruby_bindings_ = &rb->second;
  }

  void run(TSNode root, const Names* extra) {
    // Names bound by a closure or catch clause are counted in while its
    // subtree is walked and out once the walk leaves it, so nesting costs no
    // copies of the names. A node at some depth ends every subtree opened at
    // that depth or below.
    struct Frame {
      uint32_t depth;
      std::vector<std::string> names;
    };
    // Java binds no names while walking, and its marks hold every node it acts on.
    if (const FlatTree* flat = w_.java_marks.flat; flat != nullptr && extra == nullptr) {
      if (const std::size_t at = flat->index_of(root); at < flat->entries().size())
        return each_marked(*flat, w_.java_marks.calls, at, [&](TSNode n) { return visit(n); });
    }
    if (extra)
      for (const auto& n : *extra) ++scoped_[n];
    std::vector<Frame> frames;
    auto leave = [&](uint32_t depth) {
      while (!frames.empty() && frames.back().depth >= depth) {
        for (const auto& n : frames.back().names)
          if (--scoped_[n] == 0) scoped_.erase(n);
        frames.pop_back();
      }
    };
    walk_in_order(root, [&](TSNode n, uint32_t depth) {
      leave(depth);
      pending_.clear();
      if (!visit(n)) return false;
      if (!pending_.empty()) {
        for (const auto& name : pending_) ++scoped_[name];
        frames.push_back(Frame{depth, std::move(pending_)});
        pending_ = {};
      }
      return true;
    });
    leave(0);
  }

  // The nodes a walk of the subtree would act on, gathered beforehand in walk
  // order: the steps are the walk's, without walking the tree again.
  void run_listed(const std::vector<Walker::ListedNode>& nodes) {
    const FlatTree* flat = nodes.empty() ? nullptr : FlatTreeScope::for_walk(nodes.front().node);
    for (const Walker::ListedNode& n : nodes) {
      if (flat) flat->note(n.at);
      pending_.clear();
      visit(n.node);
    }
  }

 private:
  // One node's steps; false when its children are not walked. Names its
  // children are walked with go into pending_.
  bool visit(TSNode node) {
    const TSSymbol sym = ts_node_symbol(node);
    const K k = sx_.kind_of(sym);  // the symbol read above: the node is no null one
    const bool js = w_.is_js();
    if (cc_.function_boundary_types.contains(sym)) {
      // A JavaScript closure without its own node counts for the enclosing function.
      if (!js || !is_js_closure_kind(k)) return false;
      TSNode body = sx_.field(node, F::body);
      if (!is_null(body) && st_.tracked.count(key_of(body))) return false;
      for (const auto& n : js_local_bound_names(sx_, node)) pending_.push_back(n);
      return true;
    }
    if (js && (k == K::lexical_declaration || k == K::variable_declaration)) require_imports_js(w_, node, caller_);
    const Shadow shadow{*locals_, &scoped_};
    if (cc_.call_types.contains(sym)) {
      if (js && dynamic_import(node)) return true;
      call(node, shadow);
    }
    if (cc_.static_prop_types.contains(sym)) static_prop(node);
    if (w_.lang() == Lang::PHP && k == K::class_constant_access_expression) class_constant(node);
    if (w_.lang() == Lang::Python) {
      // Keep python_call_pass_acts_on in step with the kinds acted on here.
      if (is_python_collection(k)) {
        each_python_dispatch_value_ident(sx_, node, [&](TSNode v) { indirect_.ref(v, caller_, shadow, "collection"); });
      } else if (k == K::assignment) {
        each_python_ref_value_ident(sx_, sx_.field(node, F::right),
                                    [&](TSNode v) { indirect_.ref(v, caller_, shadow, "assignment"); });
      } else if (k == K::return_statement) {
        TSNode value = ts_node_named_child_count(node) ? ts_node_named_child(node, 0) : TSNode{};
        each_python_ref_value_ident(sx_, value, [&](TSNode v) { indirect_.ref(v, caller_, shadow, "return"); });
      }
    }
    if (js && (k == K::object || k == K::array)) {
      for (TSNode v : js_dispatch_value_idents(sx_, node)) indirect_.ref(v, caller_, shadow, "collection");
    }
    if (js && k == K::catch_clause) {
      TSNode param = sx_.field(node, F::parameter);
      if (!is_null(param)) {
        Names names;
        js_collect_pattern_idents(sx_, param, names);
        pending_.assign(names.begin(), names.end());
      }
    }
    return true;
  }

  void call(TSNode node, const Shadow& shadow) {
    const CallSite site = read_call_site(w_, node);
    const int line = Syntax::line(node);
    if (w_.lang() == Lang::CSharp) csharp_type_arguments(node, line);
    if (site.callee && !site.callee->empty()) bind(site, node, line, shadow);
    TSNode args = sx_.field(node, F::arguments);
    if (w_.lang() == Lang::Python && sx_.is(args, K::argument_list)) {
      each_child(args, [&](TSNode a) {
        K k = sx_.kind(a);
        if (k == K::keyword_argument) {
          a = sx_.field(a, F::value);
          k = sx_.kind(a);
        }
        // Punctuation and expressions, most arguments, are passed over here.
        if (Indirect::names_a_ref(k)) indirect_.ref(a, caller_, shadow, "argument");
      });
    } else if (w_.is_js() && sx_.is(args, K::arguments)) {
      for (TSNode a : sx_.children(args)) indirect_.ref(a, caller_, shadow, "argument");
    }
    // Only a plain call of the name getattr can be one (the site reader gave its text).
    if (w_.lang() == Lang::Python && !site.member && site.callee && *site.callee == "getattr")
      if (auto name = getattr_ref_name(sx_, node)) indirect_.by_name(name->first, name->second, caller_, "getattr");
    if (w_.lang() == Lang::PHP && site.callee) {
      if (w_.config().helper_fn_names.count(*site.callee)) php_config_lookup(node, *site.callee, line);
      if (sx_.is(node, K::member_call_expression) && w_.config().container_bind_methods.count(*site.callee))
        php_container_binding(node, line);
    }
  }

  bool deferred(const CallSite& site) const {
    if (!site.member) return false;
    const Lang lang = w_.lang();
    const std::string* receiver = site.receiver ? &*site.receiver : nullptr;
    if (lang == Lang::Python && !(receiver && (*receiver == "self" || *receiver == "cls" || *receiver == "super")))
      return true;
    if (lang == Lang::Java) return true;
    if (is_language_builtin_global(*site.callee)) return true;
    if (receiver && starts_with_upper(*receiver)) return true;
    if (site.this_field) return true;
    return lang == Lang::CSharp && receiver;
  }

  // Python: the functions nested in the caller, then in each enclosing function.
  const std::string* lexical_lookup(const std::string& name) const {
    const std::string* scope = &caller_;  // the tables outlive the lookup
    for (size_t steps = 0; steps <= w_.scope_parents.size(); ++steps) {
      auto scoped = w_.lexical_ids.find(*scope);
      if (scoped != w_.lexical_ids.end()) {
        auto hit = scoped->second.find(name);
        if (hit != scoped->second.end()) return &hit->second;
      }
      auto up = w_.scope_parents.find(*scope);
      if (up == w_.scope_parents.end()) break;
      scope = &up->second;
    }
    return nullptr;
  }

  void bind(const CallSite& site, TSNode node, int line, const Shadow& shadow) {
    const std::string& callee = *site.callee;
    if (!site.member && is_language_builtin_global(callee)) return;
    // The target is the tables' own text: they are not changed while the call is bound.
    const std::string* target = nullptr;
    if (!deferred(site)) {
      if (w_.lang() == Lang::Python && !site.member) target = lexical_lookup(callee);
      if (target == nullptr) {
        auto it = w_.label_to_id.find(callee);
        if (it != w_.label_to_id.end()) target = &it->second;
      }
      // A qualified construction names a type elsewhere, not a stub of its bare name.
      if (target != nullptr && site.csharp_creation && site.qualified_prefix) {
        auto file = w_.id_to_file.find(*target);
        if (file == w_.id_to_file.end() || file->second.empty()) target = nullptr;
      }
    }
    if (target != nullptr) {
      static const std::string calls = "calls", extracted = "EXTRACTED", context = "call";
      if (add_pair(st_.call_pairs, caller_, *target)) w_.add_edge(caller_, *target, calls, line, extracted, 1.0, context);
      return;
    }
    // A call of a parameter or local variable names no definition.
    if (w_.lang() == Lang::Python && !site.member && shadow.contains(callee)) return;
    raw_call(site, node, line);
  }

  // How many fields raw_call adds to the common ones (one more where it may).
  std::size_t raw_call_extra_fields(const CallSite& site) const {
    const bool typed_receiver = site.member && site.receiver;
    switch (w_.lang()) {
      case Lang::Ruby: return 1 + typed_receiver;
      case Lang::Cpp: return 2;
      case Lang::CSharp:
        return 2 + (site.csharp_creation && site.qualified_prefix) + (typed_receiver && csharp_bindings_);
      case Lang::Java: return 2 + (typed_receiver && java_table_);
      case Lang::Kotlin: return site.qualified_prefix ? 3 : 1;
      default: return 1;
    }
  }

  void raw_call(const CallSite& site, TSNode node, int line) {
    if (caller_text_ == nullptr) caller_text_ = intern_record_text(caller_);
    Record r = raw_call_record(st_, caller_text_, *site.callee, site.member, line, raw_call_extra_fields(site));
    const std::optional<std::string>& receiver = w_.lang() == Lang::Swift ? site.swift_receiver : site.receiver;
    if (receiver)
      r.add_absent("receiver", std::string_view(*receiver));
    else
      r.add_absent("receiver", Json(nullptr));
    switch (w_.lang()) {
      case Lang::Ruby:
        if (site.member && site.receiver) {
          Json type = nullptr;
          if (ruby_bindings_) {
            auto it = ruby_bindings_->find(*site.receiver);
            if (it != ruby_bindings_->end() && it->second) type = *it->second;
          }
          r["receiver_type"] = std::move(type);
        }
        break;
      case Lang::Cpp: r["lang"] = "cpp"; break;
      case Lang::CSharp:
        r["lang"] = "csharp";
        if (site.csharp_creation && site.qualified_prefix) r["qualified_prefix"] = *site.qualified_prefix;
        if (site.member && site.receiver && csharp_bindings_) {
          if (auto type = csharp_scoped_receiver_type(csharp_bindings_, *site.receiver, ts_node_start_byte(node)))
            r["receiver_type"] = *type;
        }
        break;
      case Lang::Java:
        r["lang"] = "java";
        if (site.member && site.receiver && java_table_) {
          if (const std::string* type = java_table_->find(*site.receiver)) r["receiver_type"] = *type;
        }
        break;
      case Lang::Kotlin:
        if (site.qualified_prefix) {
          r["lang"] = "kotlin";
          r["qualified_prefix"] = *site.qualified_prefix;
        }
        break;
      default: break;
    }
    w_.raw_calls.push_back(make_record(std::move(r)));
  }

  void csharp_type_arguments(TSNode node, int line) {
    TSNode fn = sx_.field(node, F::function);
    if (sx_.is(fn, K::member_access_expression)) fn = sx_.field(fn, F::name);
    if (!sx_.is(fn, K::generic_name)) return;
    TSNode list = sx_.first_child(fn, K::type_argument_list);
    if (is_null(list)) return;
    const std::set<std::string> skip = csharp_type_parameters_in_scope(sx_, node);
    TypeRefs refs;
    for (TSNode arg : sx_.named_children(list)) csharp_collect_type_refs(sx_, arg, true, refs, &skip);
    w_.reference_step(caller_, refs, "generic_arg", line, true);
  }

  // A dynamic import is never a call: true when the node is one.
  bool dynamic_import(TSNode node) {
    TSNode fn = sx_.field(node, F::function);
    if (is_null(fn) && ts_node_child_count(node) > 0) fn = ts_node_child(node, 0);
    if (is_null(fn) || sx_.raw(fn) != "import") return false;
    TSNode args = sx_.field(node, F::arguments);
    if (is_null(args)) return true;
    for (TSNode a : sx_.named_children(args)) {
      std::string specifier;
      if (sx_.is(a, K::template_string)) {
        if (!is_null(sx_.first_child(a, K::template_substitution))) return true;
        specifier = support::strip_chars(sx_.text(a), "`");
      } else if (sx_.is(a, K::string)) {
        specifier = support::strip_chars(sx_.text(a), "\"'` \t\r\n");
      } else {
        continue;
      }
      if (specifier.empty()) return true;
      const auto target = resolve_js_import_target(specifier, w_.path);
      if (!target || !add_pair(st_.import_pairs, caller_, target->target_id)) return true;
      w_.add_edge(caller_, target->target_id, "imports_from", Syntax::line(node), "EXTRACTED", 1.0, "import");
      Record& e = *w_.edges.back();
      e["deferred"] = true;
      if (target->file) e["target_file"] = *target->file;
      return true;
    }
    return true;
  }

  std::optional<std::string> lower_label(const std::string& text) const {
    auto it = w_.label_lower_to_id.find(support::to_lower(text));
    if (it == w_.label_lower_to_id.end()) return std::nullopt;
    return it->second;
  }

  void static_ref(const std::optional<std::string>& cls_text, const char* relation, int line) {
    if (!cls_text) return;
    const auto target = lower_label(*cls_text);
    if (!target || *target == caller_) return;
    if (st_.static_refs.emplace(caller_, *target, relation).second)
      add_framework_edge(w_, caller_, *target, relation, line);
  }

  // The class of a static property is read as that of a class constant.
  void static_prop(TSNode node) {
    static_ref(php_class_const_scope(sx_, node), "uses_static_prop", Syntax::line(node));
  }

  void class_constant(TSNode node) {
    static_ref(php_class_const_scope(sx_, node), "references_constant", Syntax::line(node));
  }

  void php_config_lookup(TSNode node, const std::string& callee, int line) {
    std::optional<std::string> key;
    for (TSNode arg : sx_.children(sx_.field(node, F::arguments))) {
      if (!sx_.is(arg, K::argument)) continue;
      TSNode content = sx_.first_child(sx_.first_child(arg, K::string), K::string_content);
      if (is_null(content)) continue;
      key = sx_.text(content);
      break;
    }
    if (!key) return;
    const std::string head = key->substr(0, key->find('.'));
    auto target = lower_label(head);
    if (!target) target = lower_label(head + ".php");
    if (!target || *target == caller_) return;
    const std::string relation = "uses_" + callee;
    if (st_.config_refs.emplace(caller_, *target, relation).second)
      add_framework_edge(w_, caller_, *target, relation, line);
  }

  void php_container_binding(TSNode node, int line) {
    std::vector<std::string> classes;
    for (TSNode arg : sx_.children(sx_.field(node, F::arguments))) {
      if (!sx_.is(arg, K::argument)) continue;
      TSNode access = sx_.first_child(arg, K::class_constant_access_expression);
      if (is_null(access)) continue;
      if (auto cls = php_class_const_scope(sx_, access)) classes.push_back(*cls);
      if (classes.size() == 2) break;
    }
    if (classes.size() != 2) return;
    const auto contract = lower_label(classes[0]);
    const auto implementation = lower_label(classes[1]);
    if (!contract || !implementation || *contract == *implementation) return;
    if (add_pair(st_.bind_pairs, *contract, *implementation))
      add_framework_edge(w_, *contract, *implementation, "bound_to", line);
  }

  Walker& w_;
  const Syntax& sx_;
  const CompiledConfig& cc_;
  std::unordered_map<std::string, int> scoped_;
  std::vector<std::string> pending_;
  CallPassState& st_;
  const std::string& caller_;
  const std::string* caller_text_ = nullptr;  // its pooled copy, once a raw call needs it
  Indirect indirect_;
  const Names* locals_ = nullptr;
  const Walker::JavaReceiverTable* java_table_ = nullptr;
  const Walker::CsharpReceiverTable* csharp_bindings_ = nullptr;
  const RubyBindings* ruby_bindings_ = nullptr;
};

}  // namespace

void prepare_call_pass(Walker& w) {
  w.call_state = std::make_shared<CallPassState>();
  CallPassState& st = *w.call_state;
  st.path = intern_record_text(w.path);
  // The receiver tables (Ruby bindings, C++ and Swift local types) are built
  // before this by build_receiver_tables.
  for (const auto& entry : w.function_bodies) st.tracked.insert(key_of(entry.second));
}

void walk_calls(Walker& w, TSNode node, const std::string& caller, const std::set<std::string>* extra_names) {
  if (is_null(node)) return;
  if (!w.call_state) prepare_call_pass(w);
  const std::string owner = caller;  // the walk may append to the lists the caller's text lives in
  if (w.lang() == Lang::Python && w.use_python_call_nodes && !extra_names) {
    auto listed = w.python_call_nodes.find(key_of(node));
    if (listed != w.python_call_nodes.end()) return CallWalk(w, owner, node).run_listed(listed->second);
  }
  CallWalk(w, owner, node).run(node, extra_names);
}

bool python_call_pass_acts_on(const Walker& w, TSNode node) {
  return w.compiled().python_call_acts.contains(ts_node_symbol(node));
}

void module_dispatch_scan(Walker& w, TSNode root) {
  if (!w.call_state) prepare_call_pass(w);
  const Syntax& sx = w.syntax();
  const std::string scope = w.file_nid;
  if (w.lang() == Lang::Python) {
    // One walk gathers the bound names and the nodes to act on, which are
    // acted on once every bound name is known.
    std::vector<TSNode> acts;
    const Names bound = python_module_bound_names(sx, root, &acts);
    const Shadow shadow{bound};
    Indirect indirect(w, *w.call_state);
    for (TSNode n : acts) {
      const K k = sx.kind(n);
      if (is_python_collection(k)) {
        each_python_dispatch_value_ident(sx, n, [&](TSNode v) { indirect.ref(v, scope, shadow, "collection"); });
      } else if (k == K::assignment) {
        each_python_ref_value_ident(sx, sx.field(n, F::right),
                                    [&](TSNode v) { indirect.ref(v, scope, shadow, "assignment"); });
      } else if (k == K::call) {
        if (auto name = getattr_ref_name(sx, n)) indirect.by_name(name->first, name->second, scope, "getattr");
      }
    }
    return;
  }
  const Names bound = js_module_bound_names(sx, root);
  const Shadow shadow{bound};
  Indirect indirect(w, *w.call_state);
  // One cursor through the tree: a stack of child lists would hold every top-level statement.
  each_in_order(sx, root, [&](TSNode n) {
    const K k = sx.kind(n);
    if (is_js_scope_boundary(k)) return false;
    if (k == K::object || k == K::array) {
      for (TSNode v : js_dispatch_value_idents(sx, n)) indirect.ref(v, scope, shadow, "collection");
    } else if (k == K::call_expression || k == K::new_expression) {
      for (TSNode a : sx.children(sx.field(n, F::arguments))) indirect.ref(a, scope, shadow, "argument");
    }
    return true;
  });
}

}  // namespace kelvora::extraction::detail
