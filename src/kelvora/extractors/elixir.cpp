/*
 * Builds a record of an Elixir file's modules, functions, imports and calls from its tree-sitter
 * tree. The work takes two passes over one RecordBuilder: the first adds definitions and imports
 * and queues function bodies, the second searches those bodies for calls and looks the callees up
 * by label. Callees that can't be linked this way are left in the record as raw calls.
 */
#include "kelvora/extractors/elixir.hpp"

#include <algorithm>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"

namespace kelvora::extractors {

namespace {

// The Kind enum and the vocabulary defined at the end both expand from this list, so a new node
// kind is added here once and the two stay in step.
#define ELIXIR_TYPES(X)                     \
  X(call, "call")                           \
  X(identifier, "identifier")               \
  X(arguments, "arguments")                 \
  X(do_block, "do_block")                   \
  X(alias, "alias")                         \
  X(dot, "dot")                             \
  X(tuple, "tuple")                         \
  X(binary_operator, "binary_operator")

#define ELIXIR_FIELDS(X) X(f_target, "target")

enum Kind { ELIXIR_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { ELIXIR_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice ELIXIR_GRAMMAR{"elixir", "tree_sitter_elixir", "tree_sitter_elixir not installed"};

template <size_t N>
bool among(const std::array<std::string_view, N>& table, const std::string& word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

class ElixirExtractor {
 public:
  ElixirExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), elixir_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    structure(root);
    // Taken only after the structure pass, because a body may call a function defined further down
    // the file.
    const auto labels = rb_.label_index();
    for (const auto& [caller, body] : bodies_) calls(caller, body, labels);
    rb_.filter_dangling({"imports"});
    FileRecord record = rb_.finish(true);
    record.extra["input_tokens"] = 0;
    record.extra["output_tokens"] = 0;
    return record;
  }

 private:
  // The defined name from a definition's arguments.
  std::string function_name(TSNode args) const {
    // Guards wrap the head in a binary operator, so the loop goes down until it meets the head
    // itself: add(a, b) when a > 0 gives add. A head without parentheses is a bare identifier and
    // returns at once. Empty means no name was found.
    std::string name;
    for (TSNode c : sx_.children(args)) {
      while (sx_.is(c, binary_operator)) {
        TSNode inner = sx_.first_child_of(c, {call, identifier, binary_operator});
        if (ts_node_is_null(inner)) break;
        c = inner;
      }
      if (sx_.is(c, call)) {
        TSNode id = sx_.first_child(c, identifier);
        if (!ts_node_is_null(id)) name = sx_.text(id);
      } else if (sx_.is(c, identifier)) {
        return sx_.text(c);
      }
    }
    return name;
  }

  // A plain alias gives its own text, and Foo.{Bar, Baz} gives Foo.Bar and Foo.Baz. Any other
  // dotted form is kept whole, and arguments with neither form give nothing.
  std::vector<std::string> module_names(TSNode args) const {
    TSNode first = sx_.first_child_of(args, {alias, dot});
    if (sx_.is(first, alias)) return {sx_.text(first)};
    if (!sx_.is(first, dot)) return {};
    TSNode base = sx_.first_child(first, alias);
    TSNode members = sx_.last_child(first, tuple);
    std::vector<std::string> out;
    if (!ts_node_is_null(base) && !ts_node_is_null(members)) {
      for (TSNode m : sx_.children(members))
        if (sx_.is(m, alias)) out.push_back(sx_.text(base) + "." + sx_.text(m));
    }
    if (out.empty()) out.push_back(sx_.text(first));
    return out;
  }

  void structure(TSNode root) {
    // The walk carries the id of the enclosing module, empty at the top level, so functions know
    // their owner.
    ContextWalk<std::string> walk;
    walk.run(root, "", [&](TSNode n, const std::string& module) {
      if (!sx_.is(n, call)) return walk.descend(n, module);
      // A dotted call such as Foo.bar(x) has no identifier of its own here, so it can't be a
      // definition and is only looked into.
      TSNode keyword_node = sx_.last_child(n, identifier);
      if (ts_node_is_null(keyword_node)) return walk.descend(n, module);
      TSNode args = sx_.last_child(n, arguments);
      TSNode block = sx_.last_child(n, do_block);
      const std::string keyword = sx_.text(keyword_node);
      const int line = Syntax::line(n);
      if (keyword == "defmodule") {
        TSNode name = sx_.first_child(args, alias);
        if (ts_node_is_null(name)) return;
        // The id uses the stem and the module's own name, so a nested module also hangs from the
        // file, not from the module around it.
        const std::string id = make_id(rb_.stem(), sx_.text(name));
        rb_.add_node(id, sx_.text(name), line);
        rb_.add_edge(file_id_, id, "contains", line);
        walk.descend(block, id);
      } else if (keyword == "def" || keyword == "defp") {
        const std::string name = function_name(args);
        if (name.empty()) return;
        // Arity isn't part of the id, so the clauses f(0) and f(n) share one; each clause's block
        // is still queued and searched for calls.
        const std::string id = make_id(module.empty() ? file_id_ : module, name);
        rb_.add_node(id, name + "()", line);
        rb_.add_edge(module.empty() ? file_id_ : module, id, module.empty() ? "contains" : "method", line);
        if (!ts_node_is_null(block)) bodies_.emplace_back(id, block);
      } else if (among(ELIXIR_IMPORT_KEYWORDS, keyword) && !ts_node_is_null(args)) {
        // Imports start at the file even inside a module, and no node is added here for their
        // targets.
        for (const auto& name : module_names(args)) rb_.add_edge(file_id_, make_id(name), "imports", line, "import");
      } else {
        // Other calls may hold definitions in their blocks, so the walk goes on into them.
        walk.descend(n, module);
      }
    });
  }

  void calls(const std::string& caller, TSNode body, const std::unordered_map<std::string, std::string>& labels) {
    // Every branch returns true to keep the walk going inward, so f(g(x)) yields both calls, and a
    // skipped keyword still has its contents searched.
    preorder(body, [&](TSNode n) {
      if (!sx_.is(n, call)) return true;
      TSNode keyword = sx_.first_child(n, identifier);
      if (!ts_node_is_null(keyword) && among(ELIXIR_SKIP_KEYWORDS, sx_.text(keyword))) return true;
      TSNode head = sx_.first_child_of(n, {dot, identifier});
      if (ts_node_is_null(head)) return true;
      std::string callee = sx_.text(head);
      const bool member = sx_.is(head, dot);
      // Only the last name is kept: String.upcase gives upcase. The trailing dot of an anonymous
      // call such as fun.() goes first, or the name after it would be empty.
      if (member) {
        while (!callee.empty() && callee.back() == '.') callee.pop_back();
        if (const size_t at = callee.rfind('.'); at != std::string::npos) callee = callee.substr(at + 1);
      }
      if (extraction::is_language_builtin_global(callee)) return true;
      const int line = Syntax::line(n);
      // A name without a label, or one that leads back to the caller itself, goes to the raw calls
      // instead of becoming an edge.
      if (auto it = labels.find(callee); it != labels.end() && it->second != caller) {
        if (rb_.first_call_pair(caller, it->second)) rb_.add_call_edge(caller, it->second, line);
      } else {
        rb_.raw_calls().push_back(extraction::make_record(plain_raw_call(caller, callee, member, rb_.path(), line)));
      }
      return true;
    });
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  // Function ids with their do blocks. A TSNode points into its tree, so the parsed file must
  // outlive the second pass.
  std::vector<std::pair<std::string, TSNode>> bodies_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(elixir_vocabulary, ELIXIR_TYPES, ELIXIR_FIELDS)

FileRecord extract_elixir(const std::string& path) { return run_extractor<ElixirExtractor>(path, ELIXIR_GRAMMAR); }

}  // namespace kelvora::extractors
