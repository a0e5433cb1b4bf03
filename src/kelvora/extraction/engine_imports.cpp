// The import handlers of the configured languages. The walker hands each node
// of an import type here; a handler appends edges and never fails on a name
// it cannot resolve: such a name still gets an edge to the id made from it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/import_handlers.hpp"
#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

// Turns one import node of a syntax tree into edges from the importing file to an id for what is
// imported. A handler finds the name by child type, field or text, then reduces it to a module
// name or resolves it to a path. ImportEdges fills the common fields and appends the record to the
// caller's list, and the handler adds extras such as target_file or metadata to the record it gets
// back. A node without a usable name adds no edge. The handlers share no changing state, and
// Swift's alone returns an anchor.
std::string_view type_of(TSNode n) { return ts_node_type(n); }

// Includes unnamed tokens such as "as", "from" and "*", which several handlers test for. A null
// node gives an empty list, so a lookup that found nothing can be passed straight in.
std::vector<TSNode> kids(TSNode n) {
  std::vector<TSNode> out;
  if (ts_node_is_null(n)) return out;
  const uint32_t count = ts_node_child_count(n);
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(ts_node_child(n, i));
  return out;
}

// Child order decides, not the order of `types`: the earliest direct child of any listed type
// wins. Deeper nodes are not searched, and no match gives a null node.
TSNode first_of(TSNode n, std::initializer_list<std::string_view> types) {
  for (TSNode c : kids(n))
    for (std::string_view t : types)
      if (type_of(c) == t) return c;
  return TSNode{};
}

int line_of(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }

// The last part of a name split at `sep`.
std::string last_segment(const std::string& s, char sep) {
  // "a.b.C" split at '.' gives "C", a name without the separator comes back whole, and one that
  // ends in it gives an empty string, which callers must check for.
  const size_t at = s.rfind(sep);
  return at == std::string::npos ? s : s.substr(at + 1);
}

// Builds the edges of one import node: every edge carries the node's line.
class ImportEdges {
 public:
  ImportEdges(TSNode node, const std::string& file_nid, const std::string& path, RecordList& edges)
      : file_nid_(file_nid), path_(path), line_(line_of(node)), edges_(edges) {}

  // Handlers write their extra fields through the returned reference before they call add again;
  // keep that order when adding fields.
  Record& add(const std::string& target, const char* relation, const char* context = "import") {
    Record e;
    e.reserve(9);  // room for the alias an import may add
    e["source"] = file_nid_;
    e["target"] = target;
    e["relation"] = relation;
    e["confidence"] = "EXTRACTED";
    e["source_file"] = path_;
    e["source_location"] = "L" + std::to_string(line_);
    e["weight"] = 1.0;
    e["context"] = context;
    edges_.push_back(make_record(std::move(e)));
    return *edges_.back();
  }

 private:
  // The strings and the list are held by reference, so an ImportEdges must not outlive the handler
  // call that made it.
  const std::string& file_nid_;
  const std::string& path_;
  int line_;
  RecordList& edges_;
};

// Leading dots must be cut off first: "..pkg" would become "//pkg" instead of a relative path.
std::string dots_to_slashes(const std::string& s) { return support::replace_all(s, ".", "/"); }

// A text of dots alone counts them all, so ".." gives 2; an empty text gives 0.
size_t leading_dots(const std::string& s) {
  const size_t n = s.find_first_not_of('.');
  return n == std::string::npos ? s.size() : n;
}

}  // namespace

// ---- Python ----

ModuleAnchors import_python(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                            RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  // A plain import makes one edge per listed module. A from-import makes a single edge to its
  // module, and the names it brings in are not read.
  ImportEdges out(node, file_nid, path, edges);
  if (type_of(node) == "import_statement") {
    for (TSNode child : kids(node)) {
      if (type_of(child) != "dotted_name" && type_of(child) != "aliased_import") continue;
      const std::string text = read_text(child, source);
      // "numpy as np" splits into module "numpy" and alias "np"; the 4 skips the separator with
      // both its spaces.
      const size_t as = text.find(" as ");
      std::string module = support::strip(as == std::string::npos ? text : text.substr(0, as));
      module.erase(0, leading_dots(module));
      Record& e = out.add(make_id(module), "imports");
      if (as != std::string::npos) e["local_alias"] = support::strip(text.substr(as + 4));
    }
    return {};
  }
  // The last argument is the length of the field name without a terminator, as in the other field
  // lookups here.
  TSNode module_node = ts_node_child_by_field_name(node, "module_name", 11);
  if (ts_node_is_null(module_node)) return {};
  const std::string text = read_text(module_node, source);
  std::optional<std::string> target_path;
  std::string target;
  if (support::starts_with(text, ".")) {
    const size_t level = leading_dots(text);
    const std::string module_path = dots_to_slashes(text.substr(level));
    // One dot means the file's own directory, and each further dot climbs one level. For path
    // "a/b/c.py" and "..x" the level is 2, so base goes from "a/b" to "a" and the candidate is
    // "a/x".
    std::string base = support::path_parent(path);
    for (size_t i = 1; i < level; ++i) base = support::path_parent(base);
    const std::string candidate = module_path.empty() ? base : support::path_join(base, module_path);
    // When the probe finds nothing, a path is still built so that the edge has a target: "a/x.py"
    // in the example above, or "__init__.py" in the base directory when only dots were written.
    if (auto found = probe_python_module_candidate(candidate))
      target_path = *found;
    else
      target_path = support::path_join(base, module_path.empty() ? "__init__.py" : module_path + ".py");
    target = make_id(*target_path);
  } else {
    target = make_id(text);
  }
  Record& e = out.add(target, "imports_from");
  // The path may be the one built without a match, so target_file is set only when a file exists
  // there. The edge itself is kept either way.
  if (target_path && fs_is_file(*target_path)) e["target_file"] = *target_path;
  return {};
}

// ---- JavaScript, TypeScript and TSX ----

ModuleAnchors import_js(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                        RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  const bool is_export = type_of(node) == "export_statement";
  const auto children = kids(node);
  // An export of local names has neither a "from" nor a string child and imports nothing, so it
  // leaves here without an edge.
  if (is_export) {
    bool re_export = false;
    for (TSNode c : children)
      if (type_of(c) == "from" || (type_of(c) == "identifier" && read_text(c, source) == "from")) re_export = true;
    if (!re_export && ts_node_is_null(first_of(node, {"string"}))) return {};
  }
  // Only an unnamed "type" token directly below the statement counts, as in "import type { A }". A
  // marker inside a single specifier is not seen.
  bool type_only = false;
  for (TSNode c : children)
    if (!ts_node_is_named(c) && type_of(c) == "type") type_only = true;

  // The module string is normally a direct child; in the form "import x = require('./m')" it sits
  // one level lower, inside the clause.
  TSNode module_string{};
  for (TSNode c : children) {
    if (type_of(c) == "string") {
      module_string = c;
      break;
    }
    if (type_of(c) == "import_require_clause") {
      module_string = first_of(c, {"string"});
      break;
    }
  }
  if (ts_node_is_null(module_string)) return {};
  const std::string specifier = support::strip_chars(read_text(module_string, source), "'\"` ");
  auto resolved = resolve_js_import_target(specifier, path);
  if (!resolved) return {};
  // A resolved path that is not on disk is dropped and the id is rebuilt from the specifier. This
  // must come before the first edge, which uses the id, and clearing the file also stops the
  // symbol edges below.
  if (resolved->file && !fs_is_file(*resolved->file)) {
    resolved->file.reset();
    resolved->target_id = make_id("ref", specifier);
  }

  ImportEdges out(node, file_nid, path, edges);
  const char* context = is_export ? "re-export" : "import";
  Record& module_edge = out.add(resolved->target_id, "imports_from", context);
  if (resolved->file) module_edge["target_file"] = *resolved->file;
  if (type_only) module_edge["type_only"] = true;
  // Symbol ids are made from the target file's stem, so without a file only the module edge can be
  // given.
  if (!resolved->file) return {};

  const std::string target_stem = file_stem(*resolved->file);
  // The "name" field is the name in the source module, not the local one: "{ a as b }" links to a.
  // Re-exports of "default" are skipped, while an import of "default" still gets its edge.
  auto symbol_edge = [&](TSNode spec, const char* relation, const char* ctx, bool mark_type_only) {
    TSNode name = ts_node_child_by_field_name(spec, "name", 4);
    if (ts_node_is_null(name)) return;
    const std::string text = read_text(name, source);
    if (is_export && text == "default") return;
    Record& e = out.add(make_id(target_stem, text), relation, ctx);
    e["target_file"] = *resolved->file;
    if (mark_type_only) e["type_only"] = true;
  };
  if (is_export) {
    // "export * from" has no clause; the null node then gives no children, and the module edge
    // stands alone.
    TSNode clause = first_of(node, {"export_clause"});
    for (TSNode spec : kids(clause))
      if (type_of(spec) == "export_specifier") symbol_edge(spec, "re_exports", "re-export", type_only);
  } else {
    // Side-effect, default and namespace imports have no named_imports, so the chained lookups end
    // in an empty list. Type-only is marked on the module edge alone here, while re-exports also
    // mark each symbol.
    TSNode clause = first_of(node, {"import_clause"});
    for (TSNode spec : kids(first_of(clause, {"named_imports"})))
        if (type_of(spec) == "import_specifier") symbol_edge(spec, "imports", "import", false);
  }
  return {};
}

// ---- Java and Groovy ----

ModuleAnchors import_java(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                          RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  TSNode name = first_of(node, {"scoped_identifier", "identifier"});
  if (ts_node_is_null(name)) return {};
  // Nested scoped identifiers hold their parts innermost first.
  std::vector<std::string> parts;
  // For "java.util.List" the loop collects List, then util, and the plain identifier java is added
  // after it; reading the list backwards restores the written order. A missing scope ends the loop
  // with a null node, hence the second null test.
  while (type_of(name) == "scoped_identifier") {
    TSNode last = ts_node_child_by_field_name(name, "name", 4);
    parts.push_back(ts_node_is_null(last) ? std::string() : read_text(last, source));
    name = ts_node_child_by_field_name(name, "scope", 5);
    if (ts_node_is_null(name)) break;
  }
  if (!ts_node_is_null(name)) parts.push_back(read_text(name, source));
  std::vector<std::string> segments(parts.rbegin(), parts.rend());
  const std::vector<std::string> dotted = support::split(support::join(segments, "."), ".");
  std::string module = support::strip_chars(dotted.back(), "*.");
  // A last segment made only of stars is empty after stripping, so the one before it is taken:
  // "a.b.*" gives "b".
  if (module.empty()) module = dotted.size() > 1 ? dotted[dotted.size() - 2] : support::join(segments, ".");
  if (!module.empty()) ImportEdges(node, file_nid, path, edges).add(make_id(module), "imports");
  return {};
}

// ---- C and C++ ----

ModuleAnchors import_c(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                       RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  TSNode lit = first_of(node, {"string_literal", "system_lib_string", "string"});
  if (ts_node_is_null(lit)) return {};
  const std::string text = support::strip_chars(read_text(lit, source), "\"<> ");
  ImportEdges out(node, file_nid, path, edges);
  // Includes in angle brackets skip the path lookup and go straight to the name below. Others are
  // looked up from the including file first, and a hit makes the edge's id from the found path.
  if (type_of(lit) != "system_lib_string") {
    if (auto found = resolve_c_include_path(text, path)) {
      out.add(make_id(*found), "imports")["target_file"] = *found;
      return {};
    }
  }
  // Fallback by name: "sys/types.h" becomes "types.h" and then "types". The cut is at the first
  // dot, so "a.b.h" gives "a", and a name that starts with a dot gives nothing and no edge.
  std::string module = last_segment(text, '/');
  module = module.substr(0, module.find('.'));
  if (!module.empty()) out.add(make_id(module), "imports");
  return {};
}

// ---- C# ----

ModuleAnchors import_csharp(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                            RecordList& edges, const std::string& path, const std::vector<std::string>& scope_stack) {
  // The directive is parsed as text rather than by child nodes, so the semicolon and an opening
  // "global" must go before the test for "using".
  std::string text = support::strip(read_text(node, source));
  while (!text.empty() && text.back() == ';') text.pop_back();
  if (support::starts_with(text, "global ")) text = support::strip(text.substr(7));
  if (!support::starts_with(text, "using")) return {};
  const std::string body = support::strip(text.substr(5));
  std::string kind = "namespace", alias, target = body;
  // Each form sets its own target. "static System.Math" keeps "System.Math", "J = A.B" gives alias
  // J and target "A.B", and anything else stays a namespace with the whole body as target.
  if (support::starts_with(body, "static ")) {
    kind = "static";
    target = support::strip(body.substr(7));
  } else if (const size_t eq = body.find('='); eq != std::string::npos) {
    kind = "alias";
    alias = support::strip(body.substr(0, eq));
    target = support::strip(body.substr(eq + 1));
  }
  if (target.empty()) return {};
  Json metadata = Json::object();
  metadata["using_kind"] = kind;
  if (!alias.empty()) metadata["alias"] = alias;
  metadata["target_fqn"] = target;
  // With an empty stack the directive belongs to the file and no scope_id is written; otherwise
  // the last entry on the stack names the enclosing namespace.
  metadata["scope_kind"] = scope_stack.empty() ? "file" : "namespace";
  if (!scope_stack.empty()) metadata["scope_id"] = scope_stack.back();
  // The id comes from the full dotted target, unlike the Java and Kotlin handlers, which use one
  // segment of it.
  ImportEdges(node, file_nid, path, edges).add(make_id(target), "imports")["metadata"] =
      foundation::sanitize_metadata(metadata);
  return {};
}

// ---- Kotlin ----

ModuleAnchors import_kotlin(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                            RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  // Three places are tried in turn: the "path" field, a qualified_identifier child, then a bare
  // identifier for a name of one part.
  TSNode path_node = ts_node_child_by_field_name(node, "path", 4);
  if (ts_node_is_null(path_node)) path_node = first_of(node, {"qualified_identifier"});
  std::string raw;
  if (!ts_node_is_null(path_node)) {
    raw = support::strip(read_text(path_node, source));
  } else if (TSNode id = first_of(node, {"identifier"}); !ts_node_is_null(id)) {
    raw = support::strip(read_text(id, source));
  }
  if (raw.empty()) return {};
  const auto children = kids(node);
  bool wildcard = support::ends_with(raw, ".*") || raw == "*";
  std::string alias;
  // An identifier counts as the alias only after an "as" token, which keeps the imported name
  // itself from being taken for one. The first such identifier wins.
  bool after_as = false;
  for (TSNode c : children) {
    if (type_of(c) == "*") wildcard = true;
    if (type_of(c) == "as") {
      after_as = true;
    } else if (after_as && alias.empty() && (type_of(c) == "identifier" || type_of(c) == "simple_identifier")) {
      alias = support::strip(read_text(c, source));
      after_as = false;
    }
  }
  // A wildcard names no single target, so it gets no edge. The test waits for the loop because the
  // star may be a child of its own, outside the path text.
  if (wildcard) return {};
  // "a.b.C as D" makes its id from C, while the metadata keeps "a.b.C" as target_fqn and D as
  // alias.
  const std::string module = support::strip(last_segment(raw, '.'));
  if (module.empty()) return {};
  Json metadata = Json::object();
  metadata["target_fqn"] = raw;
  if (!alias.empty()) metadata["alias"] = alias;
  ImportEdges(node, file_nid, path, edges).add(make_id(module), "imports")["metadata"] =
      foundation::sanitize_metadata(metadata);
  return {};
}

// ---- Scala ----

ModuleAnchors import_scala(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                           RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  // This grammar writes the imported path as a run of "path" fields (a.b.C)
  // where older ones had one stable_id: the run's text stands for it.
  std::string text;
  uint32_t start = 0, end = 0;
  bool in_path = false;
  const uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    // The field name is null for a child without a field and must be tested first: a string_view
    // may not be built from a null pointer.
    const char* field = ts_node_field_name_for_child(node, i);
    if (field && std::string_view(field) == "path") {
      TSNode c = ts_node_child(node, i);
      // Start is set once and end moves with each child, so "a.b.C" spans from the first byte of a
      // to the last of C, separators included. The first child outside the run stops the loop, and
      // a later run is not read.
      if (!in_path) start = ts_node_start_byte(c);
      end = ts_node_end_byte(c);
      in_path = true;
    } else if (in_path) {
      break;
    }
  }
  if (in_path) {
    // The slice is taken from the raw source bytes, so it is passed through the UTF-8 sanitizer
    // before it is used as a name.
    text = support::utf8_sanitize(source.substr(start, end - start));
  } else {
    TSNode first = first_of(node, {"stable_id", "identifier"});
    if (ts_node_is_null(first)) return {};
    text = read_text(first, source);
  }
  // A wildcard written as "_" is no name and gets no edge; "a.b._" ends here.
  const std::string module = support::strip_chars(last_segment(text, '.'), "{} ");
  if (!module.empty() && module != "_") ImportEdges(node, file_nid, path, edges).add(make_id(module), "imports");
  return {};
}

// ---- PHP ----

ModuleAnchors import_php(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                         RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  // The first name is kept until an "as" token is met; the next name then replaces it and ends the
  // loop. With the children "A\B", "as" and "C", module is first "B" and then "C", so the edge
  // points to the alias.
  std::string module;
  bool after_as = false;
  for (TSNode c : kids(node)) {
    const std::string_view t = type_of(c);
    if (t == "as") {
      after_as = true;
      continue;
    }
    if (t != "qualified_name" && t != "name" && t != "identifier") continue;
    const std::string bare = support::strip(last_segment(read_text(c, source), '\\'));
    if (after_as) {
      module = bare;
      break;
    }
    if (module.empty()) module = bare;
  }
  if (!module.empty()) ImportEdges(node, file_nid, path, edges).add(make_id(module), "imports");
  return {};
}

// ---- Lua ----

ModuleAnchors import_lua(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                         RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  // Compiled once, on the first call. The bracket is optional, so require("a.b") and require 'a.b'
  // both give "a.b"; the captured name ends at a quote, a closing bracket or white space.
  static const support::Regex require_call(R"(require\s*[\('"]\s*['"]?([^'")\s]+))");
  const std::string text = read_text(node, source);  // the match points into it
  const auto m = require_call.search(text);
  if (!m) return {};
  // Only the first match in the node's text is used, so one node gives at most one edge. The
  // resolver's result goes into the edge as it stands, without make_id, and an empty one means no
  // edge.
  const std::string target = resolve_lua_import_target(m->group(1), path);
  if (!target.empty()) ImportEdges(node, file_nid, path, edges).add(target, "imports")["confidence_score"] = 1.0;
  return {};
}

// ---- Swift ----

ModuleAnchors import_swift(TSNode node, std::string_view source, const std::string& file_nid, const std::string&,
                           RecordList& edges, const std::string& path, const std::vector<std::string>&) {
  TSNode id = first_of(node, {"identifier"});
  if (ts_node_is_null(id)) return {};
  const std::string text = read_text(id, source);
  const std::string target = make_id(text);
  ImportEdges(node, file_nid, path, edges).add(target, "imports");
  // The edge holds only the id, so the module name as written is handed back beside it for the
  // caller.
  return {{target, text}};
}

}  // namespace kelvora::extraction::detail
