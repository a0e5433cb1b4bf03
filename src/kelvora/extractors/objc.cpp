/*
 * Turns one parsed Objective-C file into nodes, edges and raw call records in two stages.
 * structure() walks the tree first, creates the nodes and queues the method definitions without
 * entering their bodies. run() then snapshots the node ids, indexes the queued methods by
 * container, and reads each queued body for local variable types and for calls. The order matters,
 * because a call is matched against methods that may stand further down the file. Types of fields
 * and locals are gathered in JSON tables that leave with the record.
 */
#include "kelvora/extractors/objc.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// Each entry pairs an enumerator with the grammar's own name for a node type. The list feeds both
// the Kind enum and the vocabulary, so a type is added here once and the two stay in step.
#define OBJC_TYPES(X)                                   \
  X(preproc_include, "preproc_include")                 \
  X(system_lib_string, "system_lib_string")             \
  X(string_literal, "string_literal")                   \
  X(string_content, "string_content")                   \
  X(module_import, "module_import")                     \
  X(class_interface, "class_interface")                 \
  X(class_implementation, "class_implementation")       \
  X(implementation_definition, "implementation_definition") \
  X(protocol_declaration, "protocol_declaration")       \
  X(protocol_reference_list, "protocol_reference_list") \
  X(method_declaration, "method_declaration")           \
  X(method_definition, "method_definition")             \
  X(identifier, "identifier")                           \
  X(colon, ":")                                         \
  X(lparen, "(")                                        \
  X(semicolon, ";")                                     \
  X(plus, "+")                                          \
  X(minus, "-")                                         \
  X(dot, ".")                                           \
  X(parameterized_arguments, "parameterized_arguments") \
  X(type_name, "type_name")                             \
  X(type_identifier, "type_identifier")                 \
  X(property_declaration, "property_declaration")       \
  X(instance_variables, "instance_variables")           \
  X(instance_variable, "instance_variable")             \
  X(struct_declaration, "struct_declaration")           \
  X(struct_declarator, "struct_declarator")             \
  X(declaration, "declaration")                         \
  X(pointer_declarator, "pointer_declarator")           \
  X(init_declarator, "init_declarator")                 \
  X(message_expression, "message_expression")           \
  X(field_expression, "field_expression")               \
  X(field_identifier, "field_identifier")               \
  X(selector_expression, "selector_expression")

// The f_ prefix keeps field names apart from node types, since both enums are unscoped and share
// one namespace.
#define OBJC_FIELDS(X)      \
  X(f_path, "path")         \
  X(f_type, "type")         \
  X(f_method, "method")     \
  X(f_receiver, "receiver")

enum Kind { OBJC_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { OBJC_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice OBJC_GRAMMAR{"objc", "tree_sitter_objc", "tree_sitter_objc not installed"};

// Both are macros that stand without a semicolon. The parser runs no preprocessor, so they would
// reach the grammar as stray identifiers.
constexpr std::string_view NONNULL_MARKERS[] = {"NS_ASSUME_NONNULL_BEGIN", "NS_ASSUME_NONNULL_END"};

// The markers become spaces of the same length, so every offset and line stays.
std::string blank_markers(const std::string&, std::string bytes) {
  // A replacement has the marker's own length, 23 characters for the BEGIN form, so the search can
  // go on right behind it. Markers inside comments and strings are blanked too.
  for (std::string_view marker : NONNULL_MARKERS)
    for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + marker.size()))
      bytes.replace(at, marker.size(), marker.size(), ' ');
  return bytes;
}

// The include's last "/" segment with every ".h" removed.
std::string header_name(std::string text) {
  // "UIKit/UIView.h" is cut to "UIView.h" and ends as "UIView". A text of just ".h" ends empty,
  // which include() checks for before it adds an edge.
  if (const size_t slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  return support::replace_all(text, ".h", "");
}

// A method definition waiting for the later passes, with the method's id and its owner's id, which
// is the file id outside a class or protocol. The node is a handle into the parsed tree, so the
// tree must live until run() returns.
struct Queued {
  std::string caller;
  TSNode node{};
  std::string container;
};

// One instance serves one file: its members collect state across the passes of run() and are not
// reset.
class ObjcExtractor {
 public:
  // class_stem_ is computed from rb_.stem(), so rb_ must stay declared before it; members are
  // initialised in declaration order.
  ObjcExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), objc_vocabulary(), file.source()),
        rb_(path),
        class_stem_(objc_category_base_stem(rb_.stem())) {}

  FileRecord run(TSNode root) {
    // structure() attaches edges to file_id_, so the file node has to come first.
    file_id_ = rb_.add_file_node();
    structure(root);
    // Message targets are drawn from this snapshot. It is taken before calls(), so a class name
    // first met in an alloc message does not become a candidate, and message() loops over a fixed
    // list while it adds to the builder.
    for (const auto& n : rb_.nodes()) {
      const std::string& id = extraction::str_field(*n, "id");
      if (id != file_id_) candidates_.push_back(id);
    }
    // Filled for all methods before the first body is read, so a body can refer to a method
    // defined below it.
    for (const auto& q : queued_) methods_of_[q.container].insert(q.caller);
    for (const auto& q : queued_) local_var_types(q.node);
    for (const auto& q : queued_) calls(q);
    FileRecord record = rb_.finish(true);
    record.extra["input_tokens"] = 0;
    record.extra["output_tokens"] = 0;
    if (!var_types_.empty()) record.extra["objc_type_table"] = Json{{"path", rb_.path()}, {"table", var_types_}};
    Json tables = Json::object();
    // A conflict can turn up as late as the last declaration, so fields are filtered only here.
    // With `Foo *a` in one place and `Bar *a` in another, a is left out; a class with no field
    // left gets no table.
    for (auto cls = field_types_.begin(); cls != field_types_.end(); ++cls) {
      Json kept = Json::object();
      for (auto it = cls.value().begin(); it != cls.value().end(); ++it)
        if (!conflicting_[cls.key()].count(it.key())) kept[it.key()] = it.value();
      if (!kept.empty()) tables[cls.key()] = std::move(kept);
    }
    if (!tables.empty()) record.extra["objc_field_types"] = Json{{"path", rb_.path()}, {"tables", tables}};
    return record;
  }

 private:
  // The id offered is stem plus name, the same that interface() gives a class outside a category,
  // so a reference and a declaration in one file can meet.
  std::string named(const std::string& name) { return rb_.ensure_named_node(make_id(rb_.stem(), name), name); }

  // Both `@interface Foo (Extras)` and `@interface Foo ()` have the parenthesis. Callers then
  // build the id from class_stem_ instead of the file's own stem, so that it can match the id of
  // the class.
  bool is_category(TSNode n) const { return sx_.has_child(n, lparen); }

  void include(TSNode n) {
    const int line = Syntax::line(n);
    for (TSNode c : sx_.children(n)) {
      if (sx_.is(c, system_lib_string)) {
        const std::string name = header_name(support::strip_chars(sx_.text(c), "<>"));
        if (!name.empty()) rb_.add_edge(file_id_, make_id(name), "imports", line, "import");
      } else if (sx_.is(c, string_literal)) {
        for (TSNode content : sx_.children(c)) {
          if (!sx_.is(content, string_content)) continue;
          const std::string text = sx_.text(content);
          // A quoted include that resolves gets its id from the path found. Otherwise the header
          // name stands in, as it does for angle brackets.
          if (auto found = extraction::resolve_c_include_path(text, rb_.path())) {
            rb_.add_edge(file_id_, make_id(*found), "imports", line, "import");
          } else {
            const std::string name = header_name(text);
            if (!name.empty()) rb_.add_edge(file_id_, make_id(name), "imports", line, "import");
          }
        }
      }
    }
  }

  // A (field, type) of a struct declaration, when it names one capitalised class.
  std::optional<std::pair<std::string, std::string>> field_entry(TSNode decl) const {
    TSNode type{};
    TSNode declarator{};
    int types = 0;
    int declarators = 0;
    for (TSNode c : sx_.children(decl)) {
      if (sx_.is(c, type_identifier)) ++types, type = c;
      if (sx_.is(c, struct_declarator)) ++declarators, declarator = c;
    }
    // `Foo *a, *b;` has two declarators and gives nothing, and so does a declaration without a
    // direct type_identifier.
    if (types != 1 || declarators != 1) return std::nullopt;
    const std::string type_text = support::strip(sx_.text(type));
    if (!starts_upper(type_text) || ts_node_child_count(declarator) != 1) return std::nullopt;
    auto name = extraction::cpp_declarator_name(ts_node_child(declarator, 0), sx_.source());
    if (!name) return std::nullopt;
    return std::make_pair(*name, type_text);
  }

  // The first type seen for a field is kept. A repeat with the same type changes nothing; a
  // different type marks the field as conflicting, and run() drops it rather than pick one. A
  // class enters field_types_ only once it has a usable field.
  void record_field(const std::string& cls, TSNode decl) {
    auto entry = field_entry(decl);
    if (!entry) return;
    Json& fields = field_types_[cls];
    if (fields.is_null()) fields = Json::object();
    if (!fields.contains(entry->first))
      fields[entry->first] = entry->second;
    else if (fields[entry->first] != entry->second)
      conflicting_[cls].insert(entry->first);
  }

  // Serves the blocks of both @interface and @implementation, which feed one table when their
  // class ids agree.
  void instance_variables_of(const std::string& cls, TSNode block) {
    for (TSNode var : sx_.children(block))
      if (sx_.is(var, instance_variable))
        for (TSNode decl : sx_.children(var))
          if (sx_.is(decl, struct_declaration)) record_field(cls, decl);
  }

  // Adds a "field" reference for each distinct type named outside the declarator, then tries the
  // declaration as a typed field. `NSArray<Item *> *items` refers to both NSArray and Item.
  void property(const std::string& cls, TSNode prop) {
    const int line = Syntax::line(prop);
    for (TSNode decl : sx_.children(prop)) {
      if (!sx_.is(decl, struct_declaration)) continue;
      std::vector<std::string> names;
      // seen removes repeats while names keeps source order, so the edges come out in a stable
      // order.
      std::set<std::string> seen;
      for (TSNode c : sx_.children(decl)) {
        if (sx_.is(c, struct_declarator) || sx_.is(c, semicolon)) continue;
        preorder(c, [&](TSNode d) {
          if (sx_.is(d, type_identifier)) {
            std::string t = sx_.text(d);
            if (seen.insert(t).second) names.push_back(std::move(t));
          }
          return true;
        });
      }
      for (const auto& name : names)
        rb_.add_edge_record(extraction::semantic_reference_edge(cls, named(name), "field", rb_.path(), Json(line)));
      record_field(cls, decl);
    }
  }

  // Joins the identifiers directly under the method, without colons: `- (void)setName:(id)n
  // forKey:(id)k` becomes setNameforKey. message() joins the parts of a call in the same way, and
  // the two must stay alike for calls to match. The sign goes into the label but not into the id.
  void method(TSNode n, const std::string& container) {
    const std::string owner = container.empty() ? file_id_ : container;
    std::string prefix = "-";
    for (TSNode c : sx_.children(n))
      if (sx_.is(c, plus) || sx_.is(c, minus)) {
        prefix = sx_.text(c);
        break;
      }
    std::string selector;
    for (TSNode c : sx_.children(n))
      if (sx_.is(c, identifier)) selector += sx_.text(c);
    if (selector.empty()) return;
    const int line = Syntax::line(n);
    const std::string id = make_id(owner, selector);
    rb_.add_node(id, prefix + selector, line);
    rb_.add_edge(owner, id, "method", line);
    // Only definitions have a body to search; a declaration gets its node and edge and is done.
    if (sx_.is(n, method_definition)) queued_.push_back({id, n, owner});
  }

  // Reads the children in source order. In `@interface Foo : Bar <Baz>` the first identifier is
  // Foo itself, the colon sets superclass_next, Bar becomes an "inherits" edge and Baz an
  // "implements" edge.
  void interface(TSNode n, const std::string& name) {
    const int line = Syntax::line(n);
    const std::string id = make_id(is_category(n) ? class_stem_ : rb_.stem(), name);
    rb_.add_node(id, name, line);
    rb_.add_edge(file_id_, id, "contains", line);
    bool superclass_next = false;
    bool first_identifier = true;
    for (TSNode c : sx_.children(n)) {
      switch (sx_.kind(c)) {
        case colon:
          superclass_next = true;
          break;
        case identifier:
          if (first_identifier) {
            first_identifier = false;
            break;
          }
          // A category's name in parentheses also arrives as an identifier, but no colon precedes
          // it, so it adds no edge.
          if (superclass_next) {
            rb_.add_edge(id, named(sx_.text(c)), "inherits", line);
            superclass_next = false;
          }
          break;
        case parameterized_arguments:
          for (TSNode t : sx_.children(c))
            if (sx_.is(t, type_name))
              for (TSNode ti : sx_.children(t))
                if (sx_.is(ti, type_identifier)) rb_.add_edge(id, named(sx_.text(ti)), "implements", line);
          break;
        case property_declaration:
          property(id, c);
          break;
        case instance_variables:
          instance_variables_of(id, c);
          break;
        case method_declaration:
          method(c, id);
          break;
        default:
          break;
      }
    }
  }

  // The walk carries the id of the enclosing class or protocol, or an empty string at file level,
  // which method() replaces by the file id.
  void structure(TSNode root) {
    ContextWalk<std::string> walk;
    auto push_children = [&](TSNode n, const std::string& container) { walk.descend(n, container); };
    walk.run(root, "", [&](TSNode n, const std::string& container) {
      switch (sx_.kind(n)) {
        case preproc_include:
          include(n);
          break;
        case module_import: {
          // `@import UIKit.UIView;` counts as an import of the top module, UIKit.
          std::string text = sx_.text(sx_.field(n, f_path));
          if (const size_t dot_at = text.find('.'); dot_at != std::string::npos) text.resize(dot_at);
          text = support::strip(text);
          if (!text.empty()) rb_.add_edge(file_id_, make_id(text), "imports", Syntax::line(n), "import");
          break;
        }
        case class_interface: {
          TSNode name = sx_.first_child(n, identifier);
          if (ts_node_is_null(name))
            push_children(n, container);
          else
            interface(n, sx_.text(name));
          break;
        }
        case class_implementation: {
          TSNode name_node = sx_.first_child(n, identifier);
          if (ts_node_is_null(name_node)) {
            push_children(n, container);
            break;
          }
          const int line = Syntax::line(n);
          const std::string id = make_id(is_category(n) ? class_stem_ : rb_.stem(), sx_.text(name_node));
          // When the @interface stands earlier in the same file the node exists already, and
          // add_node's result keeps a second "contains" edge out.
          if (rb_.add_node(id, sx_.text(name_node), line)) rb_.add_edge(file_id_, id, "contains", line);
          for (TSNode c : sx_.children(n))
            if (sx_.is(c, instance_variables)) instance_variables_of(id, c);
          const auto kids = sx_.children(n);
          for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            if (sx_.is(*it, implementation_definition)) push_children(*it, id);
          break;
        }
        case protocol_declaration: {
          TSNode name_node = sx_.first_child(n, identifier);
          if (ts_node_is_null(name_node)) break;
          const std::string name = sx_.text(name_node);
          const int line = Syntax::line(n);
          const std::string id = make_id(rb_.stem(), name);
          // The brackets appear only in the label. The id uses the plain name, as named() does, so
          // references to the protocol can find it.
          rb_.add_node(id, "<" + name + ">", line);
          rb_.add_edge(file_id_, id, "contains", line);
          for (TSNode list : sx_.children(n))
            if (sx_.is(list, protocol_reference_list))
              for (TSNode p : sx_.children(list))
                if (sx_.is(p, identifier)) {
                  const std::string target = named(sx_.text(p));
                  // Keeps a protocol that lists itself from getting an edge to itself.
                  if (target != id) rb_.add_edge(id, target, "implements", line);
                }
          push_children(n, id);
          break;
        }
        case method_declaration:
        case method_definition:
          // The body is not walked here; run() reads it later through queued_.
          method(n, container);
          break;
        default:
          push_children(n, container);
      }
    });
  }

  // Local variable to class, from the declarations of one method definition.
  void local_var_types(TSNode definition) {
    // The stack pops the last child first, so of two sibling declarations the later one is read
    // first. As declaration_type() keeps the first entry for a name, the push order decides which
    // type wins.
    std::vector<TSNode> stack{definition};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      // The comparison lets the starting node through; without it the walk would end at once.
      if (sx_.is(n, method_definition) && !ts_node_eq(n, definition)) continue;
      if (sx_.is(n, declaration)) declaration_type(n);
      for (uint32_t i = 0; i < ts_node_child_count(n); ++i) stack.push_back(ts_node_child(n, i));
    }
  }

  void declaration_type(TSNode decl) {
    TSNode type = sx_.field(decl, f_type);
    if (ts_node_is_null(type)) type = sx_.first_child(decl, type_identifier);
    if (!sx_.is(type, type_identifier)) return;
    const std::string cls = support::strip(sx_.text(type));
    if (!starts_upper(cls)) return;
    TSNode declarator{};
    int count = 0;
    for (TSNode c : sx_.children(decl))
      if (sx_.is(c, identifier) || sx_.is(c, pointer_declarator) || sx_.is(c, init_declarator)) ++count, declarator = c;
    // `Foo *x = [Foo new];` has one declarator and enters x with type Foo, while `Foo *a, *b;` is
    // skipped.
    if (count != 1) return;
    auto name = extraction::cpp_declarator_name(declarator, sx_.source());
    // One table covers the whole file, keyed by variable name alone, so an earlier method's entry
    // stays.
    if (name && !var_types_.contains(*name)) var_types_[*name] = cls;
  }

  void calls(const Queued& q) {
    preorder(q.node, [&](TSNode n) {
      switch (sx_.kind(n)) {
        case message_expression:
          message(q, n);
          break;
        case field_expression:
          for (TSNode c : sx_.children(n)) {
            if (!sx_.is(c, field_identifier)) continue;
            // The id is built from the caller's own container, so a dot access counts only when
            // that container defines a method of this name, such as a written-out getter.
            const std::string target = make_id(q.container, sx_.text(c));
            if (target != q.caller && methods_of_[q.container].count(target) && rb_.first_call_pair(q.caller, target))
              rb_.add_edge(q.caller, target, "accesses", Syntax::line(n));
          }
          break;
        case selector_expression: {
          std::string selector;
          for (TSNode c : sx_.children(n))
            if (sx_.is(c, identifier)) selector += sx_.text(c);
          // `@selector(save)` does not say which class is meant. Distinct matching methods of the
          // file are collected, and an edge follows only when there is exactly one; if two classes
          // define save, none is added.
          std::vector<std::string> found;
          for (const auto& other : queued_)
            if (other.caller != q.caller && other.caller == make_id(other.container, selector) &&
                std::find(found.begin(), found.end(), other.caller) == found.end())
              found.push_back(other.caller);
          if (found.size() == 1 && rb_.first_call_pair(q.caller, found[0]))
            rb_.add_call_edge(q.caller, found[0], Syntax::line(n));
          break;
        }
        default:
          break;
      }
      return true;
    });
  }

  void message(const Queued& q, TSNode n) {
    const int line = Syntax::line(n);
    TSNode receiver = sx_.field(n, f_receiver);
    TSNode first_method = sx_.field(n, f_method);
    // `[Foo alloc]` shows that the method uses the class Foo, so it adds a type reference besides
    // the handling below.
    if (sx_.is(first_method, identifier) && sx_.text(first_method) == "alloc" && sx_.is(receiver, identifier)) {
      const std::string target = named(sx_.text(receiver));
      if (target != q.caller)
        rb_.add_edge_record(extraction::semantic_reference_edge(q.caller, target, "type", rb_.path(), Json(line)));
    }
    std::string selector;
    for (TSNode part : sx_.field_children(n, f_method))
      if (sx_.is(part, identifier)) selector += sx_.text(part);
    if (selector.empty()) return;
    // The receiver plays no part in this match: each candidate whose id ends with the selector's
    // id gets an edge, once per caller and target.
    const std::string suffix = make_id(selector);
    for (const auto& id : candidates_)
      if (id != q.caller && support::ends_with(id, suffix) && rb_.first_call_pair(q.caller, id))
        rb_.add_call_edge(q.caller, id, line);
    // A raw call needs a receiver with a name. `[store save]` records store, and `[self.store
    // save]` records store with the kind self_field. The test wants exactly self, a dot and one
    // field, so `self.a.b` and nested messages leave without a record.
    Json raw;
    if (sx_.is(receiver, identifier)) {
      raw = plain_raw_call(q.caller, selector, true, rb_.path(), line);
      raw["receiver"] = sx_.text(receiver);
    } else if (sx_.is(receiver, field_expression) && ts_node_child_count(receiver) == 3 &&
               sx_.is(ts_node_child(receiver, 0), identifier) && sx_.text(ts_node_child(receiver, 0)) == "self" &&
               sx_.is(ts_node_child(receiver, 1), dot) && sx_.is(ts_node_child(receiver, 2), field_identifier)) {
      raw = plain_raw_call(q.caller, selector, true, rb_.path(), line);
      raw["receiver"] = sx_.text(ts_node_child(receiver, 2));
      raw["receiver_kind"] = "self_field";
    } else {
      return;
    }
    raw["lang"] = "objc";
    rb_.raw_calls().push_back(extraction::make_record(std::move(raw)));
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string class_stem_;
  std::string file_id_;
  std::vector<Queued> queued_;
  std::vector<std::string> candidates_;
  // Container id to the ids of the methods defined in it; declarations without a body are not
  // entered.
  std::map<std::string, std::set<std::string>> methods_of_;
  Json var_types_ = Json::object();
  // Class id to its fields, in the order classes were first given a field.
  Json field_types_ = Json::object();
  // Class id to the fields seen with more than one type.
  std::map<std::string, std::set<std::string>> conflicting_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(objc_vocabulary, OBJC_TYPES, OBJC_FIELDS)

FileRecord extract_objc(const std::string& path) { return run_extractor<ObjcExtractor>(path, OBJC_GRAMMAR, blank_markers); }

}  // namespace kelvora::extractors
