/*
 * Turns a configuration JSON file into key nodes joined by containment, extension, reference and
 * dependency edges. The size is capped at reading; then the parsed root must be an object
 * recognised by file name or by a top-level key, and a root that fails either test yields a record
 * holding just the reason. A recursive walk adds nodes and edges to one record builder. It shares
 * a pair counter and the file node's id, so that node has to be added before the walk begins.
 */
#include "kelvora/extractors/config_json.hpp"

#include <algorithm>

#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// The enum and the vocabulary at the end of the file both take this list, so an entry added here
// reaches both in the same order.
#define JSON_TYPES(X)           \
  X(document, "document")       \
  X(object, "object")           \
  X(pair, "pair")               \
  X(array, "array")             \
  X(string_node, "string")

#define JSON_FIELDS(X) \
  X(f_key, "key")      \
  X(f_value, "value")

enum Kind { JSON_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { JSON_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice JSON_GRAMMAR{"json", "tree_sitter_json", "tree-sitter-json not installed"};

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Quotes of either kind stripped at both ends; escapes stay as written.
std::string unquoted(const std::string& text) { return support::strip_chars(text, "\"'"); }

// Reads one byte past the cap so that an oversized file is told apart.
bool read_capped(const std::string& path, std::string& out, std::string& error) {
  try {
    out = support::read_file_prefix(path, CONFIG_JSON_MAX_BYTES + 1);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // A file of exactly 1048576 bytes passes; one byte more is refused rather than parsed cut short.
  if (out.size() > CONFIG_JSON_MAX_BYTES) {
    error = "json file too large to index";
    return false;
  }
  return true;
}

class ConfigJsonExtractor {
 public:
  ConfigJsonExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), config_json_vocabulary(), file.source()), rb_(path, EdgeGuard::empty_and_self) {}

  FileRecord run(TSNode root) {
    TSNode doc = root;
    if (sx_.is(root, document) && ts_node_child_count(root) > 0) doc = ts_node_child(root, 0);
    if (!sx_.is(doc, object)) return skipped("data json (non-object root)");
    if (!is_config(doc)) return skipped("data json (not a config/manifest)");
    file_id_ = rb_.add_file_node();
    walk_object(doc, file_id_, nullptr, 0);
    return rb_.finish(false);
  }

 private:
  static FileRecord skipped(const char* why) {
    FileRecord r;
    r.extra["skipped"] = why;
    return r;
  }

  std::string key_text(TSNode pair_node) const { return unquoted(sx_.text(sx_.field(pair_node, f_key))); }

  bool is_config(TSNode root_object) const {
    // Folding lets TSConfig.JSON match. The endings also accept base.tsconfig.json, while
    // tsconfig.base.json has to qualify by a top-level key.
    const std::string name = support::casefold(support::path_name(rb_.path()));
    if (in(CONFIG_JSON_NAMES, name)) return true;
    for (std::string_view end : CONFIG_JSON_NAME_ENDINGS)
      if (support::ends_with(name, end)) return true;
    for (TSNode c : sx_.children(root_object))
      if (sx_.is(c, pair) && in(CONFIG_JSON_KEYS, key_text(c))) return true;
    return false;
  }

  void add_node(const std::string& id, const std::string& label, const char* file_type, int line) {
    if (id.empty()) return;
    Json n = Json::object();
    n["id"] = id;
    n["label"] = label;
    n["file_type"] = file_type;
    n["source_file"] = rb_.path();
    n["source_location"] = loc(line);
    rb_.add_node_record(std::move(n));
  }

  std::string reference(const std::string& text, int line) {
    const std::string id = make_id("ref", text);
    add_node(id, text, "concept", line);
    return id;
  }

  void walk_object(TSNode obj, const std::string& parent, const std::string* enclosing, int depth) {
    // The root object is depth 0, so objects down to depth 6 are read; a key whose value lies
    // deeper keeps its node but gets no children.
    if (depth > CONFIG_JSON_MAX_DEPTH) return;
    for (TSNode p : sx_.children(obj)) {
      if (!sx_.is(p, pair)) continue;
      // The counter spans the whole walk: after 500 pairs, each enclosing call also stops at its
      // next pair.
      if (pairs_ >= CONFIG_JSON_MAX_PAIRS) return;
      ++pairs_;
      const std::string key = key_text(p);
      // A key that normalises to nothing has no usable id; its subtree is left out, though the
      // pair was counted.
      if (key.empty() || foundation::normalize_id(key).empty()) continue;
      // Only the nearest enclosing key enters the id: b in {"x": {"a": {"b": 1}}} is built from
      // the stem, a and b.
      const std::string id = enclosing ? make_id(rb_.stem(), *enclosing, key) : make_id(rb_.stem(), key);
      if (id.empty()) continue;
      const int line = Syntax::line(p);
      add_node(id, key, "code", line);
      rb_.add_edge(parent, id, "contains", line);
      TSNode value = sx_.field(p, f_value);
      if (ts_node_is_null(value)) continue;
      if (sx_.is(value, object)) {
        walk_object(value, id, &key, depth + 1);
      } else if (sx_.is(value, array)) {
        if (key != "extends") continue;
        for (TSNode item : sx_.children(value)) {
          if (!sx_.is(item, string_node)) continue;
          const std::string text = unquoted(sx_.text(item));
          if (!text.empty()) rb_.add_edge(id, reference(text, line), "extends", line, "import");
        }
      } else if (sx_.is(value, string_node)) {
        const std::string text = unquoted(sx_.text(value));
        if (text.empty()) continue;
        if (key == "extends") {
          rb_.add_edge(file_id_, reference(text, line), "extends", line, "import");
        } else if (key == "$ref") {
          // The edge starts at the object holding the $ref, not at the $ref key, and no target
          // node is added here.
          rb_.add_edge(parent, make_id("ref", text), "references", line);
        } else if (enclosing && in(CONFIG_JSON_DEPENDENCY_KEYS, *enclosing)) {
          // The key is the package and the string its version: "lodash": "4.x" under dependencies
          // links the file to lodash.
          rb_.add_edge(file_id_, reference(key, line), "imports", line, "import");
        }
      }
    }
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  int pairs_ = 0;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(config_json_vocabulary, JSON_TYPES, JSON_FIELDS)

FileRecord extract_json(const std::string& path) {
  return run_extractor<ConfigJsonExtractor>(path, JSON_GRAMMAR, nullptr, read_capped);
}

}  // namespace kelvora::extractors
