/*
 * Turns a parsed Zig syntax tree into a graph record in two passes. The first pass walks
 * declarations, adding a node for each function and named container it reaches, adding edges for
 * imports, and queuing function bodies. The labels of those nodes are then indexed, and the second
 * pass matches the calls in each queued body against that index. The passes cannot be merged,
 * because a call may name a function declared further down the file.
 */
#include "kelvora/extractors/zig.hpp"

#include <unordered_map>

#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// The enum below and the vocabulary at the end of the file both expand this list, so a kind added
// here reaches both.
#define ZIG_TYPES(X)                                \
  X(function_declaration, "function_declaration")   \
  X(variable_declaration, "variable_declaration")   \
  X(identifier, "identifier")                       \
  X(struct_declaration, "struct_declaration")       \
  X(enum_declaration, "enum_declaration")           \
  X(union_declaration, "union_declaration")         \
  X(builtin_function, "builtin_function")           \
  X(builtin_identifier, "builtin_identifier")       \
  X(field_expression, "field_expression")           \
  X(arguments, "arguments")                         \
  X(string, "string")                               \
  X(call_expression, "call_expression")

#define ZIG_FIELDS(X)     \
  X(f_name, "name")       \
  X(f_body, "body")       \
  X(f_function, "function")

enum Kind { ZIG_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { ZIG_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice ZIG_GRAMMAR{"zig", "tree_sitter_zig", "tree_sitter_zig not installed"};

// Holds the state of a single run: the builder gathers nodes and edges, while the queued bodies
// and the label index carry results from the first pass to the second.
class ZigExtractor {
 public:
  ZigExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), zig_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    structure(root);
    // The first node of a label wins, unlike the label index.
    for (size_t i = 0; i < rb_.nodes().size(); ++i) {
      const auto& n = *rb_.nodes()[i];
      // The position is stored beside the id so that calls() can tell which of two matching labels
      // was added earlier.
      first_of_label_.emplace(extraction::str_field(n, "label"), std::make_pair(i, extraction::str_field(n, "id")));
    }
    for (const auto& [caller, body] : bodies_) calls(caller, body);
    rb_.filter_dangling({"imports_from"});
    return rb_.finish(true);
  }

 private:
  // The import named by a declaration's children; true when the search ends.
  bool find_import(TSNode searched, int line) {
    for (TSNode c : sx_.children(searched)) {
      if (sx_.is(c, builtin_function)) {
        const std::string builtin = sx_.text(sx_.first_child(c, builtin_identifier));
        TSNode args = sx_.first_child(c, arguments);
        // Other builtins are passed over and the search goes on with the next child.
        if ((builtin != "@import" && builtin != "@cImport") || ts_node_is_null(args)) continue;
        TSNode arg = sx_.first_child(args, string);
        if (!ts_node_is_null(arg)) {
          std::string name = support::strip_chars(sx_.text(arg), "\"");
          // The folder part must go before the extension: in "../util/list.zig" the first dot
          // belongs to "..", so cutting there first would leave nothing. This order gives
          // "list.zig", then "list".
          if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
          if (const size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
          if (!name.empty()) rb_.add_edge(file_id_, make_id(name), "imports_from", line);
        }
        // The search ends here even when the argument was no plain string and no edge was added.
        return true;
      }
      if (sx_.is(c, field_expression)) {
        // Covers an import with a member taken from it, as in @import("std").mem, where the
        // builtin sits inside the field expression.
        find_import(c, Syntax::line(c));
        return true;
      }
    }
    return false;
  }

  void structure(TSNode root) {
    ContextWalk<std::string> walk;
    // The context is the id of the enclosing container, empty at file level. A callback that
    // returns without descending leaves the children unvisited, so declarations inside function
    // bodies get no nodes.
    walk.run(root, "", [&](TSNode n, const std::string& container) {
      if (sx_.is(n, function_declaration)) {
        TSNode name_node = sx_.field(n, f_name);
        if (ts_node_is_null(name_node)) return;
        const std::string name = sx_.text(name_node);
        const int line = Syntax::line(n);
        std::string id;
        if (container.empty()) {
          id = make_id(rb_.stem(), name);
          rb_.add_node(id, name + "()", line);
          rb_.add_edge(file_id_, id, "contains", line);
        } else {
          id = make_id(container, name);
          rb_.add_node(id, "." + name + "()", line);
          rb_.add_edge(container, id, "method", line);
        }
        // A function without a body is queued too; calls() skips the null node.
        bodies_.emplace_back(id, sx_.field(n, f_body));
        return;
      }
      if (sx_.is(n, variable_declaration)) {
        TSNode name_node = sx_.last_child(n, identifier);
        TSNode value{};
        for (TSNode c : sx_.children(n)) {
          const int k = sx_.kind(c);
          if (k == struct_declaration || k == enum_declaration || k == union_declaration || k == builtin_function ||
              k == field_expression)
            value = c;
        }
        const int k = sx_.kind(value);
        if (k == struct_declaration || k == enum_declaration || k == union_declaration) {
          if (ts_node_is_null(name_node)) return;
          const std::string name = sx_.text(name_node);
          // A nested container is also keyed by the file stem and attached to the file, not to the
          // container around it.
          const std::string id = make_id(rb_.stem(), name);
          const int line = Syntax::line(n);
          rb_.add_node(id, name, line);
          rb_.add_edge(file_id_, id, "contains", line);
          walk.descend(value, id);
        } else if (k == builtin_function || k == field_expression) {
          // The declaration is passed, not the value, because find_import looks only at the
          // children of what it is given.
          find_import(n, Syntax::line(n));
        }
        return;
      }
      walk.descend(n, container);
    });
  }

  void calls(const std::string& caller, TSNode body) {
    if (ts_node_is_null(body)) return;
    preorder(body, [&](TSNode n) {
      // Calls inside a nested function are not credited to the outer one.
      if (sx_.is(n, function_declaration)) return false;
      if (!sx_.is(n, call_expression)) return true;
      TSNode fn = sx_.field(n, f_function);
      if (ts_node_is_null(fn)) return true;
      const std::string text = sx_.text(fn);
      const size_t dot = text.rfind('.');
      // Only the last part of a dotted callee is matched: "list.append" becomes "append", which is
      // then looked up as both "append()" and ".append()".
      const std::string callee = dot == std::string::npos ? text : text.substr(dot + 1);
      const int line = Syntax::line(n);
      const auto plain = first_of_label_.find(callee + "()");
      const auto method = first_of_label_.find("." + callee + "()");
      std::string target;
      if (plain != first_of_label_.end()) target = plain->second.second;
      // With both labels present, the node added earlier wins. A non-empty target means the plain
      // label was found, so its position can be read here.
      if (method != first_of_label_.end() && (target.empty() || method->second.first < plain->second.first))
        target = method->second.second;
      // A call that resolves to its own caller gets no edge and is kept as a raw call, like one
      // that matches no label.
      if (!target.empty() && target != caller) {
        if (rb_.first_call_pair(caller, target)) rb_.add_edge(caller, target, "calls", line);
      } else if (!callee.empty()) {
        rb_.raw_calls().push_back(
            extraction::make_record(plain_raw_call(caller, callee, dot != std::string::npos, rb_.path(), line)));
      }
      return true;
    });
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  // The nodes point into the syntax tree, which must outlive this list.
  std::vector<std::pair<std::string, TSNode>> bodies_;
  std::unordered_map<std::string, std::pair<size_t, std::string>> first_of_label_;  // label to (order, id)
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(zig_vocabulary, ZIG_TYPES, ZIG_FIELDS)

FileRecord extract_zig(const std::string& path) { return run_extractor<ZigExtractor>(path, ZIG_GRAMMAR); }

}  // namespace kelvora::extractors
