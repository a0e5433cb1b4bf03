/*
 * Carries a source file from grammar and bytes to a finished record. Loading yields either a
 * parsed file, which owns its text and tree, or an error text. Tree access compares small integer
 * kinds, interned once per grammar and vocabulary, instead of type names. The builder then gathers
 * nodes and edges around one set of known ids, which decides what is a duplicate, when a stub is
 * needed and which edges dangle. Finishing moves the lists out, so it comes last.
 */
#include "kelvora/extractors/pattern.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

// ---- syntax access ----

const InternedVocabulary& intern(const TSLanguage* language, const Vocabulary& vocabulary) {
  // The lock covers lookup and construction, so two threads cannot build the same entry. Entries
  // are never erased, which keeps returned references valid. The key holds the vocabulary's
  // address, so a vocabulary must live as long as the process, as the function-local statics of
  // KELVORA_DEFINE_VOCABULARY do.
  static std::mutex mutex;
  static std::map<std::pair<const TSLanguage*, const Vocabulary*>, std::unique_ptr<InternedVocabulary>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[{language, &vocabulary}];
  if (slot) return *slot;
  auto v = std::make_unique<InternedVocabulary>();
  const uint32_t count = ts_language_symbol_count(language);
  v->kind_of_symbol.assign(count, -1);
  // A name stands for every symbol of that name, named or not, as a comparison
  // of type texts would.
  for (uint32_t s = 0; s < count; ++s) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(s));
    if (!name) continue;
    // The index k is what the extractor's enum values are compared with, so the list order must
    // match the enum. For a type listed twice the earlier index wins.
    for (size_t k = 0; k < vocabulary.types.size(); ++k)
      if (vocabulary.types[k] == name) {
        v->kind_of_symbol[s] = static_cast<int>(k);
        break;
      }
  }
  // A field name the grammar lacks gives id 0, which is still pushed so that later indexes stay
  // aligned; the field accessors read 0 as "no such field".
  for (std::string_view f : vocabulary.fields)
    v->field_ids.push_back(ts_language_field_id_for_name(language, f.data(), static_cast<uint32_t>(f.size())));
  slot = std::move(v);
  return *slot;
}

std::vector<TSNode> Syntax::field_children(TSNode n, int f) const {
  std::vector<TSNode> out;
  if (ts_node_is_null(n) || v_.field_ids[f] == 0) return out;
  // Looking a child up by field id yields just one node, so a cursor walks all the children and
  // checks the field of each. The cursor owns memory and must be deleted before returning.
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      if (ts_tree_cursor_current_field_id(&cursor) == v_.field_ids[f])
        out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

namespace {
std::vector<TSNode> child_list(TSNode n, bool named) {
  std::vector<TSNode> out;
  if (ts_node_is_null(n)) return out;
  const uint32_t count = named ? ts_node_named_child_count(n) : ts_node_child_count(n);
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(named ? ts_node_named_child(n, i) : ts_node_child(n, i));
  return out;
}
}  // namespace

std::vector<TSNode> Syntax::children(TSNode n) const { return child_list(n, false); }
std::vector<TSNode> Syntax::named_children(TSNode n) const { return child_list(n, true); }

TSNode Syntax::first_child(TSNode n, int k) const {
  if (ts_node_is_null(n)) return TSNode{};
  const uint32_t count = ts_node_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    if (kind(c) == k) return c;
  }
  return TSNode{};
}

TSNode Syntax::last_child(TSNode n, int k) const {
  if (ts_node_is_null(n)) return TSNode{};
  // The test comes before the decrement, so a count of 0 ends at once without unsigned wrap, and a
  // count of 3 visits 2, 1, 0.
  for (uint32_t i = ts_node_child_count(n); i-- > 0;) {
    TSNode c = ts_node_child(n, i);
    if (kind(c) == k) return c;
  }
  return TSNode{};
}

TSNode Syntax::first_child_of(TSNode n, std::initializer_list<int> kinds) const {
  if (ts_node_is_null(n)) return TSNode{};
  const uint32_t count = ts_node_child_count(n);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(n, i);
    const int k = kind(c);
    // Child order decides, not the order of `kinds`: for children a, b and kinds {b, a} the result
    // is a.
    for (int want : kinds)
      if (k == want) return c;
  }
  return TSNode{};
}

void preorder(TSNode root, const std::function<bool(TSNode)>& visit) {
  if (ts_node_is_null(root)) return;
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (!visit(n)) continue;
    // Pushed last child first, so the first child is popped next and its whole subtree is visited
    // before its siblings.
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
}

// ---- grammar load and parse ----

ParsedFile::ParsedFile(const TSLanguage* language, std::string source, TSTree* tree)
    : language_(language), source_(std::move(source)), tree_(tree) {}

namespace {

// The one place the dedicated extractors parse, under the shared step budget;
// a parse past it throws and becomes the file's error record.
TSTree* parse_bytes(TSParser* parser, const std::string& source, const std::string& path) {
  return extraction::parse_source(parser, source, path).release();
}

}  // namespace


// The grammar is settled before the file is touched, so a missing or refused grammar is reported
// even when the file could not be read either.
ParseOutcome load_and_parse(const std::string& path, const GrammarChoice& grammar, const SourceTransform& transform,
                            const SourceReader& reader) {
  ParseOutcome out;
  const TSLanguage* language = extraction::grammar(grammar.registry_name);
  if (!language) {
    out.error = std::string(grammar.missing_text);
    return out;
  }
  extraction::ParserPtr parser(ts_parser_new());
  // The runtime returns false for a language whose ABI version lies outside the range it supports;
  // the message below states that range.
  if (extraction::grammar_refused_for_tests(grammar.registry_name) || !ts_parser_set_language(parser.get(), language)) {
    out.error = fmt::format("{} failed to load: Incompatible Language version {}. Must be between {} and {}",
                            grammar.module_name, ts_language_abi_version(language),
                            TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION);
    return out;
  }
  std::string source;
  std::string error;
  const bool read_ok = reader ? reader(path, source, error) : extraction::read_source_bytes(path, source, error);
  if (!read_ok) {
    out.error = error;
    return out;
  }
  if (transform) source = transform(path, std::move(source));
  // Checked after the transform, which may change the size, because tree-sitter counts bytes in 32
  // bits.
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    out.error = fmt::format("file too large to parse: {} bytes", source.size());
    return out;
  }
  TSTree* tree = parse_bytes(parser.get(), source, path);
  if (!tree) {
    out.error = "parsing failed";
    return out;
  }
  // Text and tree move into one owner, since nodes hold only byte offsets and need this exact text
  // to be read back.
  out.file = std::make_unique<ParsedFile>(language, std::move(source), tree);
  return out;
}

// ---- the record builder ----

std::string plain_label_key(const std::string& label) {
  // For ".run()" e drops from 6 to 4, b rises to 1, and "run" is left. Dots go last, so a bracket
  // behind a leading dot stays: ".(x)" gives "(x". A label of brackets alone gives an empty key.
  size_t b = 0;
  size_t e = label.size();
  while (b < e && (label[b] == '(' || label[b] == ')')) ++b;
  while (e > b && (label[e - 1] == '(' || label[e - 1] == ')')) --e;
  while (b < e && label[b] == '.') ++b;
  return label.substr(b, e - b);
}

std::string lower_label_key(const std::string& label) { return support::to_lower(plain_label_key(label)); }

bool starts_upper(std::string_view text) {
  if (text.empty()) return false;
  const auto step = support::utf8_step(text, 0);
  const std::string first(text.substr(0, step.len));
  // The second test rules out characters without case: "7" equals its own upper-case form but also
  // its lower-case one, so it is not upper.
  return support::to_upper(first) == first && support::to_lower(first) != first;
}

// The stem is computed from the member path_, as the parameter has been moved from by then. This
// relies on path_ being declared before stem_ in the class.
RecordBuilder::RecordBuilder(std::string path, EdgeGuard guard, EdgeDedup dedup)
    : path_(std::move(path)), stem_(extraction::file_stem(path_)), guard_(guard), dedup_(dedup) {}

std::string RecordBuilder::add_file_node() {
  const std::string id = make_id(path_);
  add_node(id, support::path_name(path_), 1);
  return id;
}

std::string RecordBuilder::add_unlocated_file_node() {
  const std::string id = make_id(path_);
  Json n = Json::object();
  n["id"] = id;
  n["label"] = support::path_name(path_);
  n["file_type"] = "code";
  n["source_file"] = path_;
  n["source_location"] = nullptr;
  add_node_record(std::move(n));
  return id;
}

bool RecordBuilder::add_node(const std::string& id, const std::string& label, int line) {
  // One insert both tests and claims the id. The same set answers has_node, ensure_named_node and
  // filter_dangling, so a node must enter nodes_ together with its id.
  if (!ids_.insert(id).second) return false;
  Json n = Json::object();
  n["id"] = id;
  n["label"] = label;
  n["file_type"] = "code";
  n["source_file"] = path_;
  n["source_location"] = loc(line);
  nodes_.push_back(extraction::make_record(std::move(n)));
  return true;
}

bool RecordBuilder::add_node_record(Record node) {
  if (!ids_.insert(extraction::str_field(node, "id")).second) return false;
  nodes_.push_back(extraction::make_record(std::move(node)));
  return true;
}

std::string RecordBuilder::add_stub(const std::string& name) {
  // The id leaves out this file's stem, so the same name referenced from several files gives the
  // same stub id.
  std::string id = make_id(name);
  if (ids_.insert(id).second) {
    Record n = extraction::stub_node_record(id, name);
    n["origin_file"] = path_;
    nodes_.push_back(extraction::make_record(std::move(n)));
  }
  return id;
}

std::string RecordBuilder::ensure_named_node(const std::string& scoped_id, const std::string& name) {
  // Looks only at what has been added so far: a scoped node added later does not redirect edges
  // already sent to the stub, so declarations should be added before references to them.
  if (ids_.count(scoped_id)) return scoped_id;
  return add_stub(name);
}

// With de-duplication on, asking also records the edge as seen, so call this once per edge, right
// before storing it. The guards run first, so an edge they reject leaves no key behind.
bool RecordBuilder::edge_allowed(const std::string& source, const std::string& target, const std::string& relation) {
  if (guard_ == EdgeGuard::empty_and_self && (source.empty() || target.empty() || source == target)) return false;
  if (guard_ == EdgeGuard::self && source == target) return false;
  if (dedup_ == EdgeDedup::source_target_relation) {
    std::string key = source;
    // The zero byte keeps the parts apart; without it "ab" with "c" and "a" with "bc" would form
    // the same key. Line, context and confidence are not in the key, so the first edge's values
    // stay.
    key.push_back('\0');
    key += target;
    key.push_back('\0');
    key += relation;
    if (!edge_keys_.insert(std::move(key)).second) return false;
  }
  return true;
}

void RecordBuilder::add_edge(const std::string& source, const std::string& target, const std::string& relation,
                             int line, const std::string& context, const std::string& confidence, double weight) {
  if (!edge_allowed(source, target, relation)) return;
  Record e = extraction::edge_record(source, target, relation, confidence, path_, line, weight, !context.empty());
  if (!context.empty()) e["context"] = context;
  edges_.push_back(extraction::make_record(std::move(e)));
}

void RecordBuilder::add_edge_record(Record edge) {
  // The key comes from the record's own fields, so this edge and one from add_edge count as
  // repeats of each other.
  if (!edge_allowed(extraction::str_field(edge, "source"), extraction::str_field(edge, "target"),
                    extraction::str_field(edge, "relation")))
    return;
  edges_.push_back(extraction::make_record(std::move(edge)));
}

void RecordBuilder::add_call_edge(const std::string& caller, const std::string& target, int line) {
  if (!edge_allowed(caller, target, "calls")) return;
  edges_.push_back(extraction::make_record(extraction::context_first_edge(caller, target, "calls", "call", path_, line)));
}

// Asking marks the pair, so a second question about it returns false. The set is separate from the
// edge keys and works whatever the builder's de-duplication setting; no edge is added here.
bool RecordBuilder::first_call_pair(const std::string& caller, const std::string& target) {
  std::string key = caller;
  key.push_back('\0');
  key += target;
  return call_pairs_.insert(std::move(key)).second;
}

std::unordered_map<std::string, std::string> RecordBuilder::label_index(const LabelKey& key) const {
  std::unordered_map<std::string, std::string> index;
  // A snapshot: nodes added afterwards are not in it. Labels "run()" and ".run()" share the key
  // "run" under the plain key, and the later node's id remains.
  for (const auto& n : nodes_)
    index[key(extraction::str_field(*n, "label"))] = extraction::str_field(*n, "id");
  return index;
}

// Run this after the last node is added, or edges to nodes still to come are lost. Keys of dropped
// edges stay recorded, so with de-duplication on the same edge cannot be added again.
void RecordBuilder::filter_dangling(std::initializer_list<std::string_view> may_dangle) {
  RecordList kept;
  kept.reserve(edges_.size());
  for (auto& e : edges_) {
    if (!ids_.count(extraction::str_field(*e, "source"))) continue;
    bool ok = ids_.count(extraction::str_field(*e, "target")) > 0;
    if (!ok) {
      const std::string& relation = extraction::str_field(*e, "relation");
      for (std::string_view r : may_dangle)
        if (r == relation) ok = true;
    }
    if (ok) kept.push_back(std::move(e));
  }
  edges_ = std::move(kept);
}

FileRecord RecordBuilder::finish(bool with_raw_calls) {
  FileRecord record;
  // The lists are moved, not copied, while the id and key sets stay filled, so the builder is not
  // fit for another record afterwards.
  record.nodes = std::move(nodes_);
  record.edges = std::move(edges_);
  if (with_raw_calls) record.raw_calls = std::move(raw_calls_);
  return record;
}

void add_reference_edges(RecordBuilder& rb, const std::string& owner, const TypeRefs& refs,
                         const std::string& context, int line,
                         const std::function<std::string(const std::string&)>& target_of) {
  for (const auto& [name, role] : refs) {
    // The target is resolved before the owner test, so a node the callback adds stays even when
    // the edge is skipped. That test holds under every EdgeGuard, including none.
    const std::string target = target_of(name);
    if (target == owner) continue;
    rb.add_edge(owner, target, "references", line, role == "generic_arg" ? "generic_arg" : context);
  }
}

Json plain_raw_call(const std::string& caller, const std::string& callee, bool member, const std::string& path,
                    int line) {
  Json raw = Json::object();
  raw["caller_nid"] = caller;
  raw["callee"] = callee;
  raw["is_member_call"] = member;
  raw["source_file"] = path;
  raw["source_location"] = loc(line);
  return raw;
}

bool read_or_error_record(const std::string& path, std::string& out, FileRecord& failure) {
  try {
    // If the read throws, `out` is not assigned and `failure` carries the message; on success
    // `failure` is left untouched. Exceptions not derived from std::exception pass through to the
    // caller.
    out = support::read_file_bytes(path);
    return true;
  } catch (const std::exception& e) {
    failure = FileRecord::error_record(e.what());
    return false;
  }
}

}  // namespace kelvora::extractors
