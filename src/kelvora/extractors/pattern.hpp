#pragma once
// What every dedicated syntax-tree extractor shares: the grammar load by
// registry name, the file read once and parsed from bytes, syntax access with
// node types interned per grammar, and the record builder (nodes added once
// per id, sourceless stubs, guarded and de-duplicated edges, the label index,
// the call-pair set and the dangling-edge filter). Each extractor configures
// these pieces; none copies them.
#include <tree_sitter/api.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;
using extraction::make_id;
using extraction::RecordList;

// ---- syntax access ----

// The node types and field names one extractor tests, in the order of its own
// kind and field enums. Kept beside the extractor so the grammar-symbol test
// checks exactly what the extractor relies on.
struct Vocabulary {
  std::vector<std::string_view> types;   // named or anonymous node types
  std::vector<std::string_view> fields;
};

// A vocabulary interned for one grammar: symbol to kind index, field ids.
struct InternedVocabulary {
  std::vector<int> kind_of_symbol;  // -1 for a type the extractor never tests
  std::vector<TSFieldId> field_ids;
};
// Built once per (grammar, vocabulary) and kept for the process.
const InternedVocabulary& intern(const TSLanguage* language, const Vocabulary& vocabulary);

// Read access to one parsed file through an extractor's vocabulary.
class Syntax {
 public:
  Syntax(const TSLanguage* language, const Vocabulary& vocabulary, std::string_view source)
      : v_(intern(language, vocabulary)), source_(source) {}

  // The kind index of a node; -1 for a type outside the vocabulary or a null node.
  int kind(TSNode n) const {
    if (ts_node_is_null(n)) return -1;
    const TSSymbol s = ts_node_symbol(n);
    return s < v_.kind_of_symbol.size() ? v_.kind_of_symbol[s] : -1;
  }
  bool is(TSNode n, int k) const { return kind(n) == k; }
  TSNode field(TSNode n, int f) const {
    if (ts_node_is_null(n) || v_.field_ids[f] == 0) return TSNode{};
    return ts_node_child_by_field_id(n, v_.field_ids[f]);
  }
  // Children in the given field, in order.
  std::vector<TSNode> field_children(TSNode n, int f) const;
  std::vector<TSNode> children(TSNode n) const;
  std::vector<TSNode> named_children(TSNode n) const;
  TSNode first_child(TSNode n, int k) const;
  TSNode last_child(TSNode n, int k) const;
  // First child whose kind is one of `kinds`.
  TSNode first_child_of(TSNode n, std::initializer_list<int> kinds) const;
  bool has_child(TSNode n, int k) const { return !ts_node_is_null(first_child(n, k)); }

  std::string text(TSNode n) const { return extraction::read_text(n, source_); }
  static int line(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }
  std::string_view source() const { return source_; }

 private:
  const InternedVocabulary& v_;
  std::string_view source_;
};

// Calls `visit` on every node below and including `root` in document order
// (a node before its children). `visit` returns whether to enter the node's
// children. Uses an explicit stack: nesting in the file costs no recursion.
void preorder(TSNode root, const std::function<bool(TSNode)>& visit);

// A document-order walk that carries a context (the enclosing container) down
// the tree on an explicit stack. `visit` handles one node and calls
// `descend(node, context)` for the children it wants walked; they are visited
// before the node's later siblings, as a recursive walk would.
template <class Ctx>
class ContextWalk {
 public:
  using Visit = std::function<void(TSNode, const Ctx&)>;
  void descend(TSNode n, const Ctx& ctx) {
    if (ts_node_is_null(n)) return;
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack_.push_back({ts_node_child(n, i), ctx});
  }
  void run(TSNode root, const Ctx& ctx, const Visit& visit) {
    stack_.push_back({root, ctx});
    while (!stack_.empty()) {
      Item item = std::move(stack_.back());
      stack_.pop_back();
      visit(item.node, item.ctx);
    }
  }

 private:
  struct Item {
    TSNode node;
    Ctx ctx;
  };
  std::vector<Item> stack_;
};

// A recursion guard for walks that recurse along the tree: beyond
// DEDICATED_RECURSION_LIMIT nested levels it throws RecursionLimitExceeded,
// which the driver turns into the error record "recursion_limit_exceeded".
inline constexpr int DEDICATED_RECURSION_LIMIT = 1000;
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > DEDICATED_RECURSION_LIMIT) {
      --depth_;
      throw extraction::RecursionLimitExceeded();
    }
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// ---- grammar load and parse ----

struct GrammarChoice {
  std::string_view registry_name;  // the grammar registry's key, e.g. "go"
  std::string_view module_name;    // named in the "failed to load" text, e.g. "tree_sitter_go"
  std::string_view missing_text;   // the extractor's exact "... not installed" text
};

// A file read once and parsed.
class ParsedFile {
 public:
  ParsedFile(const TSLanguage* language, std::string source, TSTree* tree);
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  const TSLanguage* language() const { return language_; }
  const std::string& source() const { return source_; }

 private:
  struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
  };
  const TSLanguage* language_;
  std::string source_;
  std::unique_ptr<TSTree, TreeDeleter> tree_;
};

// Turns the bytes read from the file into the bytes to parse (Objective-C
// blanks its marker macros, Fortran may preprocess).
using SourceTransform = std::function<std::string(const std::string& path, std::string bytes)>;
// Reads the bytes to parse instead of the file (Fortran's preprocessor).
using SourceReader = std::function<bool(const std::string& path, std::string& out, std::string& error)>;

struct ParseOutcome {
  std::unique_ptr<ParsedFile> file;  // null on failure
  std::string error;                 // the record's error text on failure
};

// Grammar load, read and parse. A grammar the registry does not link gives the
// missing text; one the runtime refuses gives "<module> failed to load: ...";
// a read or parse failure gives the text of what failed. Syntax errors are no
// failure: the tree built despite them is returned.
ParseOutcome load_and_parse(const std::string& path, const GrammarChoice& grammar,
                            const SourceTransform& transform = nullptr, const SourceReader& reader = nullptr);

// ---- the record builder ----

enum class EdgeGuard {
  none,            // every edge is kept
  empty_and_self,  // edges with an empty end, and self-edges, are dropped
  self,            // self-edges are dropped
};
enum class EdgeDedup {
  none,
  source_target_relation,  // a repeated (source, target, relation) is dropped
};

// The label key of the label index: "(" and ")" stripped at both ends, then
// every leading "." removed.
std::string plain_label_key(const std::string& label);
// The same key, lower-cased (languages whose names ignore case).
std::string lower_label_key(const std::string& label);
using LabelKey = std::function<std::string(const std::string& label)>;

class RecordBuilder {
 public:
  explicit RecordBuilder(std::string path, EdgeGuard guard = EdgeGuard::none, EdgeDedup dedup = EdgeDedup::none);

  const std::string& path() const { return path_; }
  const std::string& stem() const { return stem_; }
  const RecordList& nodes() const { return nodes_; }
  const RecordList& edges() const { return edges_; }
  RecordList& raw_calls() { return raw_calls_; }

  // The file node: id from the path text, label the file name, line 1.
  std::string add_file_node();
  // The same file node with a null location (files read as a whole schema or module).
  std::string add_unlocated_file_node();
  // Adds the node unless its id was added before (the first addition fixes
  // label and line). True when it was added.
  bool add_node(const std::string& id, const std::string& label, int line);
  // A node record of another shape (null location, metadata, confidence_score);
  // added unless a node of its id exists.
  bool add_node_record(Record node);
  bool add_node_record(Json&& node) { return add_node_record(Record(std::move(node))); }
  bool has_node(const std::string& id) const { return ids_.count(id) > 0; }

  // A sourceless stub for a name, made once: id of the name alone, carrying
  // this file as origin_file.
  std::string add_stub(const std::string& name);
  // `scoped_id` when this record already holds it, else the stub of `name`.
  std::string ensure_named_node(const std::string& scoped_id, const std::string& name);

  // An edge in the pattern's key order, `context` last and only when not
  // empty; subject to the builder's guard and de-duplication.
  void add_edge(const std::string& source, const std::string& target, const std::string& relation, int line,
                const std::string& context = "", const std::string& confidence = "EXTRACTED", double weight = 1.0);
  // An edge record made elsewhere (semantic_reference_edge), same guard.
  void add_edge_record(Record edge);
  void add_edge_record(Json&& edge) { add_edge_record(Record(std::move(edge))); }
  // The local call edge: context "call" right after the relation.
  void add_call_edge(const std::string& caller, const std::string& target, int line);
  // True the first time a (caller, target) pair is seen.
  bool first_call_pair(const std::string& caller, const std::string& target);

  // Label key to node id over the nodes in order added; a later node wins.
  std::unordered_map<std::string, std::string> label_index(const LabelKey& key = plain_label_key) const;

  // Keeps an edge whose source is a node of this record and whose target is one
  // too, or whose relation is among `may_dangle`.
  void filter_dangling(std::initializer_list<std::string_view> may_dangle);

  // nodes, edges and (when `with_raw_calls`) raw_calls into a record.
  FileRecord finish(bool with_raw_calls);

 private:
  bool edge_allowed(const std::string& source, const std::string& target, const std::string& relation);

  std::string path_;
  std::string stem_;
  EdgeGuard guard_;
  EdgeDedup dedup_;
  RecordList nodes_;
  RecordList edges_;
  RecordList raw_calls_;
  std::unordered_set<std::string> ids_;
  std::unordered_set<std::string> edge_keys_;
  std::unordered_set<std::string> call_pairs_;
};

// Whether the text's first character is an upper-case letter.
bool starts_upper(std::string_view text);

// A kind enum and its vocabulary names from one list: X(enumerator, "type").
#define KELVORA_VOCAB_ENUM(id, text) id,
#define KELVORA_VOCAB_NAME(id, text) text,

// (name, role) pairs of a type expression, role "type" or "generic_arg".
using TypeRefs = std::vector<std::pair<std::string, std::string>>;

// One "references" edge from `owner` per pair, context "generic_arg" for that
// role and `context` otherwise, to `target_of(name)`; a target equal to the
// owner is skipped.
void add_reference_edges(RecordBuilder& rb, const std::string& owner, const TypeRefs& refs,
                         const std::string& context, int line,
                         const std::function<std::string(const std::string&)>& target_of);

// A plain raw call: caller_nid, callee, is_member_call, source_file, source_location.
Json plain_raw_call(const std::string& caller, const std::string& callee, bool member, const std::string& path,
                    int line);

// Defines `fn()` returning the vocabulary of two X-lists.
#define KELVORA_DEFINE_VOCABULARY(fn, TYPES, FIELDS)                                              \
  const Vocabulary& fn() {                                                                        \
    static const Vocabulary v{{TYPES(KELVORA_VOCAB_NAME)}, {FIELDS(KELVORA_VOCAB_NAME)}};         \
    return v;                                                                                     \
  }

// Grammar load and parse, then `Walker(file, path).run(root)`; a failure gives
// the error record.
template <class Walker>
FileRecord run_extractor(const std::string& path, const GrammarChoice& grammar,
                         const SourceTransform& transform = nullptr, const SourceReader& reader = nullptr) {
  ParseOutcome parsed = load_and_parse(path, grammar, transform, reader);
  if (!parsed.file) return FileRecord::error_record(parsed.error);
  return Walker(*parsed.file, path).run(parsed.file->root());
}

// The file's bytes for the text-scanned readers; on failure false and the
// error record holding the read error's message.
bool read_or_error_record(const std::string& path, std::string& out, FileRecord& failure);

// "L" and the line.
inline std::string loc(int line) { return "L" + std::to_string(line); }

}  // namespace kelvora::extractors
