/*
 * Turns a parsed Go file into a record by walking its declarations twice and its function bodies
 * once. The first walk groups declared names by id, the second adds nodes and edges while filling
 * the import table and a queue of bodies, and the last resolves the calls in those bodies. Calls
 * come last because a function may call one declared further down, so the label index has to cover
 * the whole file first. Types and methods take their ids from the directory name and plain
 * functions from the file stem, so files in one directory agree on the id of a shared type.
 */
#include "kelvora/extractors/go.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// The left name becomes an enumerator and the right text is the grammar's own spelling. The enum
// and the vocabulary both expand this one list, which keeps them in the same order; "|" needs the
// name bar because it is no C++ identifier.
#define GO_TYPES(X)                                   \
  X(function_declaration, "function_declaration")     \
  X(method_declaration, "method_declaration")         \
  X(parameter_declaration, "parameter_declaration")   \
  X(parameter_list, "parameter_list")                 \
  X(type_declaration, "type_declaration")             \
  X(type_spec, "type_spec")                           \
  X(type_alias, "type_alias")                         \
  X(struct_type, "struct_type")                       \
  X(interface_type, "interface_type")                 \
  X(field_declaration_list, "field_declaration_list") \
  X(field_declaration, "field_declaration")           \
  X(field_identifier, "field_identifier")             \
  X(type_elem, "type_elem")                           \
  X(negated_type, "negated_type")                     \
  X(bar, "|")                                         \
  X(import_declaration, "import_declaration")         \
  X(import_spec_list, "import_spec_list")             \
  X(import_spec, "import_spec")                       \
  X(call_expression, "call_expression")               \
  X(selector_expression, "selector_expression")       \
  X(identifier, "identifier")                         \
  X(type_identifier, "type_identifier")               \
  X(qualified_type, "qualified_type")                 \
  X(generic_type, "generic_type")                     \
  X(type_arguments, "type_arguments")

#define GO_FIELDS(X)    \
  X(f_name, "name")     \
  X(f_receiver, "receiver") \
  X(f_type, "type")     \
  X(f_body, "body")     \
  X(f_parameters, "parameters") \
  X(f_result, "result") \
  X(f_path, "path")     \
  X(f_function, "function") \
  X(f_operand, "operand") \
  X(f_field, "field")

enum Kind { GO_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { GO_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice GO_GRAMMAR{"go", "tree_sitter_go", "tree-sitter-go not installed"};

// The search needs the table in byte order, where "int16" comes before "int8". An entry placed in
// numeric order could make lookups miss.
bool is_predeclared_type(std::string_view name) {
  return std::binary_search(GO_PREDECLARED_TYPES.begin(), GO_PREDECLARED_TYPES.end(), name);
}

// The receiver's type text: the first receiver parameter's type, leading "*" gone, trimmed.
std::string receiver_type(const Syntax& sx, TSNode method) {
  // For "(s *Server)" this gives "Server", and for "(s *Stack[T])" it gives "Stack[T]", since type
  // arguments stay in the text. The empty text means there is no receiver parameter, and callers
  // then treat the method as a function.
  TSNode receiver = sx.field(method, f_receiver);
  TSNode param = sx.first_child(receiver, parameter_declaration);
  if (ts_node_is_null(param)) return "";
  std::string text = sx.text(sx.field(param, f_type));
  size_t b = 0;
  while (b < text.size() && text[b] == '*') ++b;
  return support::strip(std::string_view(text).substr(b));
}

// Directory name of the file, or its stem when it has none.
std::string package_scope(const std::string& path, const std::string& stem) {
  // Empty and "." components are dropped, so "src/net/http.go" gives "net", while "./http.go" has
  // one component left and gives the stem.
  std::vector<std::string> parts;
  for (auto& p : support::split(path, "/"))
    if (!p.empty() && p != ".") parts.push_back(p);
  if (parts.size() >= 2) return parts[parts.size() - 2];
  return stem;
}

class GoExtractor {
 public:
  GoExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), go_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    // The order matters: edges need file_id_, plain_id reads scope_, and declaration_id needs the
    // groups that prescan collects.
    file_id_ = rb_.add_file_node();
    scope_ = package_scope(rb_.path(), rb_.stem());
    prescan(root);
    structure(root);
    const auto labels = rb_.label_index();
    for (const auto& [caller, body] : bodies_) calls(caller, body, labels);
    // Import edges end at package ids for which this class adds no node, which is why their
    // relation is named to the filter.
    rb_.filter_dangling({"imports", "imports_from"});
    FileRecord record = rb_.finish(true);
    record.extra["go_imports"] = imports_;
    return record;
  }

 private:
  // Plain id of a named function or method declaration.
  std::string plain_id(TSNode decl, const std::string& name) {
    // A method Run on Server in directory net is built from "net", "Server" and "Run"; a function
    // Run in http.go from the stem and "Run". A method without a receiver type takes the function
    // form, as it does in method().
    if (sx_.is(decl, method_declaration)) {
      const std::string recv = receiver_type(sx_, decl);
      if (!recv.empty()) return make_id(make_id(scope_, recv), name);
    }
    return make_id(rb_.stem(), name);
  }

  void prescan(TSNode root) {
    std::vector<std::pair<TSNode, std::string>> decls;
    preorder(root, [&](TSNode n) {
      if (sx_.is(n, function_declaration) || sx_.is(n, method_declaration)) {
        TSNode name = sx_.field(n, f_name);
        if (!ts_node_is_null(name)) {
          const std::string text = sx_.text(name);
          // The set holds distinct spellings, so a name declared twice, as init may be, counts
          // once and does not by itself cause a suffix.
          groups_[plain_id(n, text)].insert(text);
        }
        return false;
      }
      return true;
    });
  }

  // Separates names that make_id maps to one id. If "Run" and "run" collide, the single exported
  // name "Run" keeps the plain id and "run" gets six hex digits of its SHA-1 appended. With no
  // exported name in the group, or with two or more, each one gets a suffix. The choice rests on
  // the whole group, so the order of declarations does not change an id.
  std::string declaration_id(TSNode decl, const std::string& name) {
    const std::string plain = plain_id(decl, name);
    const auto& group = groups_[plain];
    if (group.size() < 2) return plain;
    int exported = 0;
    std::string exported_name;
    for (const auto& n : group)
      if (starts_upper(n)) {
        ++exported;
        exported_name = n;
      }
    if (exported == 1 && exported_name == name) return plain;
    return make_id(plain, support::sha1_hex(name).substr(0, 6));
  }

  // Uses the same scope and name as type_decl, so a reference and the declaration it means arrive
  // at one id, even from different files of a directory.
  std::string named(const std::string& name) { return rb_.ensure_named_node(make_id(scope_, name), name); }

  void references(const std::string& owner, TSNode type, const std::string& context, int line) {
    TypeRefs refs;
    go_collect_type_refs(sx_, type, false, refs);
    add_reference_edges(rb_, owner, refs, context, line, [&](const std::string& name) { return named(name); });
  }

  // Every edge from a signature carries the line of the declaration, not that of the parameter,
  // even when the parameter list spans several lines.
  void signature(const std::string& owner, TSNode decl) {
    const int line = Syntax::line(decl);
    TSNode params = sx_.field(decl, f_parameters);
    for (TSNode p : sx_.children(params))
      if (sx_.is(p, parameter_declaration)) references(owner, sx_.field(p, f_type), "parameter_type", line);
    TSNode result = sx_.field(decl, f_result);
    if (ts_node_is_null(result)) return;
    if (sx_.is(result, parameter_list)) {
      for (TSNode p : sx_.children(result)) {
        if (!sx_.is(p, parameter_declaration)) continue;
        TSNode t = sx_.field(p, f_type);
        // In a list such as "(int, error)" the results have no names; where the grammar sets no
        // type field on such an entry, its first named child is taken as the type.
        if (ts_node_is_null(t) && ts_node_named_child_count(p) > 0) t = ts_node_named_child(p, 0);
        references(owner, t, "return_type", line);
      }
    } else {
      references(owner, result, "return_type", line);
    }
  }

  void function(TSNode decl, const std::string& name) {
    const std::string id = declaration_id(decl, name);
    rb_.add_node(id, name + "()", Syntax::line(decl));
    rb_.add_edge(file_id_, id, "contains", Syntax::line(decl));
    signature(id, decl);
    bodies_.emplace_back(id, sx_.field(decl, f_body));
  }

  void method(TSNode decl) {
    TSNode name_node = sx_.field(decl, f_name);
    if (ts_node_is_null(name_node)) return;
    const std::string name = sx_.text(name_node);
    const std::string recv = receiver_type(sx_, decl);
    if (recv.empty()) return function(decl, name);
    const int line = Syntax::line(decl);
    const std::string type_id = make_id(scope_, recv);
    // The receiver's type may be declared in another file of the package, so its node is added
    // here as well. Without it the "method" edge could start at an id that has no node in this
    // record.
    rb_.add_node(type_id, recv, line);
    const std::string id = declaration_id(decl, name);
    rb_.add_node(id, "." + name + "()", line);
    rb_.add_edge(type_id, id, "method", line);
    signature(id, decl);
    bodies_.emplace_back(id, sx_.field(decl, f_body));
  }

  void struct_body(const std::string& owner, TSNode body) {
    for (TSNode list : sx_.children(body)) {
      if (!sx_.is(list, field_declaration_list)) continue;
      for (TSNode field : sx_.children(list)) {
        if (!sx_.is(field, field_declaration)) continue;
        // An embedded field has a type but no field_identifier, and this is what later separates
        // "embeds" from an ordinary reference.
        const bool is_named = sx_.has_child(field, field_identifier);
        TSNode type = sx_.field(field, f_type);
        if (ts_node_is_null(type))
          for (TSNode c : sx_.named_children(field))
            if (!sx_.is(c, field_identifier)) {
              type = c;
              break;
            }
        TypeRefs refs;
        go_collect_type_refs(sx_, type, false, refs);
        const int line = Syntax::line(field);
        for (const auto& [name, role] : refs) {
          const std::string target = named(name);
          // A field such as "next *Node" inside Node would only make an edge from the type to
          // itself.
          if (target == owner) continue;
          // Embedding "Base[Item]" gives an "embeds" edge to Base and a "generic_arg" reference to
          // Item, because only the outer name has the role "type".
          if (!is_named && role == "type")
            rb_.add_edge(owner, target, "embeds", line);
          else
            rb_.add_edge(owner, target, "references", line, role == "generic_arg" ? "generic_arg" : "field");
        }
      }
    }
  }

  void interface_body(const std::string& owner, TSNode body) {
    for (TSNode elem : sx_.children(body)) {
      if (!sx_.is(elem, type_elem)) continue;
      // A "|" or "~" marks the element as a set of allowed types, not an embedded interface. "~int
      // | MyInt" thus gives one "type_constraint" reference to MyInt, int being predeclared, while
      // a lone "Reader" gives an "embeds" edge.
      bool type_set = false;
      for (TSNode c : sx_.children(elem))
        if (sx_.is(c, bar) || sx_.is(c, negated_type)) type_set = true;
      TypeRefs refs;
      for (TSNode c : sx_.named_children(elem)) go_collect_type_refs(sx_, c, false, refs);
      const int line = Syntax::line(elem);
      for (const auto& [name, role] : refs) {
        const std::string target = named(name);
        if (target == owner) continue;
        if (type_set)
          rb_.add_edge(owner, target, "references", line, "type_constraint");
        else if (role == "type")
          rb_.add_edge(owner, target, "embeds", line);
        else
          rb_.add_edge(owner, target, "references", line, "generic_arg");
      }
    }
  }

  void type_decl(TSNode decl) {
    for (TSNode spec : sx_.children(decl)) {
      if (!sx_.is(spec, type_spec)) continue;
      TSNode name_node = sx_.field(spec, f_name);
      if (ts_node_is_null(name_node)) continue;
      const std::string name = sx_.text(name_node);
      const std::string id = make_id(scope_, name);
      const int line = Syntax::line(spec);
      rb_.add_node(id, name, line);
      rb_.add_edge(file_id_, id, "contains", line);
      // A type with any other underlying form, such as "type ID int", keeps its node and
      // "contains" edge but gets no references. first_child_of then yields a node that matches
      // neither test below.
      TSNode body = sx_.first_child_of(spec, {struct_type, interface_type});
      if (sx_.is(body, struct_type)) struct_body(id, body);
      if (sx_.is(body, interface_type)) interface_body(id, body);
    }
  }

  // The edge is added for every import spec, but only a name that can qualify a call enters
  // imports_. "net/http" is stored under "http", and under "h" when imported as h; "_" and "." are
  // left out because no call is written with them as operand.
  void import_spec_node(TSNode spec) {
    std::string path = support::strip_chars(sx_.text(sx_.field(spec, f_path)), "\"");
    rb_.add_edge(file_id_, make_id("go", "pkg", path), "imports_from", Syntax::line(spec), "import");
    TSNode alias = sx_.field(spec, f_name);
    std::string local;
    if (!ts_node_is_null(alias)) {
      local = sx_.text(alias);
    } else {
      const size_t slash = path.rfind('/');
      local = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    if (!local.empty() && local != "_" && local != ".") imports_[local] = path;
  }

  // A callback returning false keeps the walk out of that node. Function bodies are therefore not
  // searched here, and types declared inside a function get no node.
  void structure(TSNode root) {
    preorder(root, [&](TSNode n) {
      switch (sx_.kind(n)) {
        case function_declaration: {
          TSNode name = sx_.field(n, f_name);
          if (!ts_node_is_null(name)) function(n, sx_.text(name));
          return false;
        }
        case method_declaration:
          method(n);
          return false;
        case type_declaration:
          type_decl(n);
          return false;
        case import_declaration:
          for (TSNode c : sx_.children(n)) {
            if (sx_.is(c, import_spec)) import_spec_node(c);
            if (sx_.is(c, import_spec_list))
              for (TSNode s : sx_.children(c))
                if (sx_.is(s, import_spec)) import_spec_node(s);
          }
          return false;
        default:
          return true;
      }
    });
  }

  void calls(const std::string& caller, TSNode body, const std::unordered_map<std::string, std::string>& labels) {
    // Go allows a function declaration without a body, and such a function is queued with a null
    // node.
    if (ts_node_is_null(body)) return;
    preorder(body, [&](TSNode n) {
      const int k = sx_.kind(n);
      if (k == function_declaration || k == method_declaration) return false;
      // The walk goes on below a call, so "f(g())" yields both calls. Function literals are not
      // stopped at either, which credits their calls to the enclosing declaration.
      if (k == call_expression) call(caller, n, labels);
      return true;
    });
  }

  // Ends in one of three ways: the call is ignored, becomes an edge to a label of this file, or is
  // stored as a raw call for a later pass. With "net/http" imported, "http.Get(u)" is stored with
  // receiver "http" and import path "net/http"; "s.run()" has no import match and is marked as a
  // member call.
  void call(const std::string& caller, TSNode call, const std::unordered_map<std::string, std::string>& labels) {
    TSNode fn = sx_.field(call, f_function);
    std::string callee;
    bool member = false;
    Json receiver;     // null unless a package call
    Json import_path;  // null unless a package call
    if (sx_.is(fn, identifier)) {
      callee = sx_.text(fn);
      if (extraction::is_go_predeclared_func(callee)) return;
    } else if (sx_.is(fn, selector_expression)) {
      callee = sx_.text(sx_.field(fn, f_field));
      const std::string operand = sx_.text(sx_.field(fn, f_operand));
      if (auto it = imports_.find(operand); it != imports_.end()) {
        receiver = operand;
        import_path = it.value();
      } else {
        member = true;
      }
    } else {
      return;
    }
    if (extraction::is_language_builtin_global(callee)) return;
    const int line = Syntax::line(call);
    // Calls through an imported package skip the label lookup, so "http.Get" is not tied to a Get
    // in this file. A callee that resolves to the caller itself falls through and is stored raw,
    // whereas a repeated pair returns without adding anything.
    if (receiver.is_null()) {
      if (auto it = labels.find(callee); it != labels.end() && it->second != caller) {
        if (rb_.first_call_pair(caller, it->second)) rb_.add_call_edge(caller, it->second, line);
        return;
      }
    }
    Json raw = Json::object();
    raw["caller_nid"] = caller;
    raw["callee"] = callee;
    raw["is_member_call"] = member;
    raw["language"] = "go";
    raw["receiver"] = receiver;
    raw["import_path"] = import_path;
    raw["source_file"] = rb_.path();
    raw["source_location"] = loc(line);
    rb_.raw_calls().push_back(extraction::make_record(std::move(raw)));
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  std::string scope_;
  // Plain id to the distinct names that produce it. It must be complete before the first
  // declaration_id call.
  std::map<std::string, std::set<std::string>> groups_;
  // Caller id and body node. The nodes point into the parse tree, so the tree has to outlive the
  // calls pass.
  std::vector<std::pair<std::string, TSNode>> bodies_;
  // Local package name to import path. It serves call resolution here and is also handed out as
  // "go_imports".
  Json imports_ = Json::object();
};

// Walks a type expression and appends each named type with its role. The depth counter is shared
// by the whole recursion through the guard.
void collect(const Syntax& sx, TSNode node, bool generic, TypeRefs& out, int& depth) {
  if (ts_node_is_null(node) || !ts_node_is_named(node)) return;
  DepthGuard guard(depth);
  const char* role = generic ? "generic_arg" : "type";
  switch (sx.kind(node)) {
    case type_identifier: {
      std::string name = sx.text(node);
      if (!is_predeclared_type(name)) out.emplace_back(std::move(name), role);
      return;
    }
    case qualified_type:
      // The package-qualified name is taken whole, without descending, so "http.Client" does not
      // also yield a bare "Client".
      out.emplace_back(sx.text(node), role);
      return;
    case generic_type:
      // The outer name keeps the role passed in, while everything below the arguments becomes
      // "generic_arg". "Map[string, User]" gives Map as "type" and User as "generic_arg", and
      // string is dropped as predeclared.
      collect(sx, sx.field(node, f_type), generic, out, depth);
      for (TSNode args : sx.children(node))
        if (sx.is(args, type_arguments))
          for (TSNode a : sx.named_children(args)) collect(sx, a, true, out, depth);
      return;
    default:
      // Pointers, slices, maps and other wrappers pass the role through, so "map[string]*User"
      // yields User with the role "type".
      for (TSNode c : sx.named_children(node)) collect(sx, c, generic, out, depth);
  }
}

}  // namespace

KELVORA_DEFINE_VOCABULARY(go_vocabulary, GO_TYPES, GO_FIELDS)

void go_collect_type_refs(const Syntax& sx, TSNode node, bool generic, TypeRefs& out) {
  int depth = 0;
  collect(sx, node, generic, out, depth);
}

FileRecord extract_go(const std::string& path) {
  return run_extractor<GoExtractor>(path, GO_GRAMMAR);
}

}  // namespace kelvora::extractors
