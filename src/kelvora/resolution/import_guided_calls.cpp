/*
 * Turns raw calls into new "calls" edges by matching the callee's text to node labels, in two
 * independent ways. One parses each Python input for its top-level from-imports and looks the
 * imported name up under its module's stem. The other uses the label alone and settles several
 * candidates by a tie-break on files. Both build an index over the resolvable nodes first, then
 * pass each candidate edge through a set of triples seeded from the existing edges. Nodes and
 * existing edges are only read, and the caller gets the new edges back as a separate list.
 */
#include "kelvora/resolution/import_guided_calls.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

constexpr std::string_view FILE_LABEL_SUFFIXES[] = {".py", ".js", ".ts", ".tsx", ".java", ".go", ".rs"};

// Only a boolean true marks a member call: a missing flag or one of another type counts as plain.
bool is_plain_call(const Record& call) {
  auto m = call.find("is_member_call");
  return m == call.end() || !(m->is_boolean() && m->get<bool>());
}

std::string node_text(TSNode n, std::string_view source) {
  const uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  if (a >= b || b > source.size()) return "";
  return support::utf8_sanitize(source.substr(a, b - a));
}

bool is_type(TSNode n, const char* type) { return std::strcmp(ts_node_type(n), type) == 0; }

// The field of a call, else the fallback when it is empty.
std::string field_or(const Record& call, RecordKey key, const std::string& fallback) {
  const std::string& v = str_field(call, key);
  return v.empty() ? fallback : v;
}

}  // namespace

namespace detail {

// ".pkg.models" is trimmed to "pkg.models" and cut to "models". The "." of "from . import x"
// leaves "", which the alias parser skips.
std::string module_stem(std::string_view module) {
  const std::string trimmed = support::strip_chars(module, ".");
  const size_t dot = trimmed.rfind('.');
  return dot == std::string::npos ? trimmed : trimmed.substr(dot + 1);
}

// Must give the same form as module_stem, since the two are compared: a node in "pkg/models.py"
// and an import from "pkg.models" both yield "models". Directories play no part.
std::string node_source_stem(const Record& node) {
  const std::string& file = str_field(node, "source_file");
  if (file.empty()) return "";
  return support::path_stem(support::path_name(file));
}

}  // namespace detail

// " .Save() " becomes ".Save", then "Save", then "save". Dropping case means that "Foo" and "foo"
// share one index key and so compete as candidates.
std::string normalise_callable_label(std::string_view label) {
  std::string s = support::strip_chars(support::strip(label), "()");
  s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
  return support::to_lower(s);
}

bool node_is_resolvable_symbol(const Record& node) {
  if (str_field(node, "file_type") != "code") return false;
  const std::string label = support::strip(str_field(node, "label"));
  if (label.empty()) return false;
  for (std::string_view suffix : FILE_LABEL_SUFFIXES)
    if (support::ends_with(label, suffix)) return false;
  // A label such as "()" or "..." normalises to nothing. Refusing it here keeps the empty key out
  // of both indexes.
  return !normalise_callable_label(label).empty();
}

// Ids are not deduplicated: two nodes with the same id and label count as two candidates.
std::map<std::string, std::vector<std::string>> build_label_index(const RecordList& nodes) {
  std::map<std::string, std::vector<std::string>> index;
  for (const auto& p : nodes) {
    if (!p || !p->is_object() || !node_is_resolvable_symbol(*p)) continue;
    const std::string& id = str_field(*p, "id");
    if (!id.empty()) index[normalise_callable_label(str_field(*p, "label"))].push_back(id);
  }
  return index;
}

// The pointers are borrowed from the records, so the result must not outlive them or a change to
// their call lists.
std::vector<const Record*> iter_raw_calls(const FileRecordRefs& records) {
  std::vector<const Record*> out;
  for (const FileRecord* r : records) {
    if (!r || !r->raw_calls) continue;
    for (const auto& c : *r->raw_calls)
      if (c && c->is_object()) out.push_back(c.get());
  }
  return out;
}

// Only direct children of the module are visited, so an import inside a function, an if or a try
// block binds nothing here, nor does a plain "import x". Each failure returns an empty map, which
// makes the resolver skip the file.
std::map<std::string, ImportedSymbol> parse_python_import_aliases(const std::string& path) {
  std::map<std::string, ImportedSymbol> out;
  std::string source, error;
  if (!extraction::read_source_bytes(path, source, error)) return out;
  const TSLanguage* language = extraction::grammar("python");
  // Tree-sitter counts bytes in 32 bits, so a larger source could not be addressed by its node
  // offsets.
  if (!language || source.size() > 0xFFFFFFFFull) return out;
  extraction::ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language)) return out;
  // Declared outside the try block because the nodes read below point into the tree, which has to
  // live until the walk ends.
  extraction::TreePtr tree;
  try {
    tree = extraction::parse_source(parser.get(), source, path);
  } catch (const std::exception&) {
    return out;
  }
  if (!tree) return out;
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return out;
  for (uint32_t i = 0, n = ts_node_named_child_count(root); i < n; ++i) {
    const TSNode stmt = ts_node_named_child(root, i);
    if (!is_type(stmt, "import_from_statement")) continue;
    // The number is the length of the field name, 11 for "module_name"; the two must change
    // together.
    const TSNode module = ts_node_child_by_field_name(stmt, "module_name", 11);
    if (ts_node_is_null(module)) continue;
    const std::string stem = detail::module_stem(node_text(module, source));
    if (stem.empty()) continue;
    // Rows count from 0, so a statement on the first row gives "L1". Every name of a multi-line
    // import gets the line where the statement starts.
    const std::string location = "L" + std::to_string(ts_node_start_point(stmt).row + 1);
    // "from m import a, b as c" holds two children under the field "name", and a lookup by field
    // would return just the first. The field query takes an index among all children, so the loop
    // cannot run over the named ones alone.
    for (uint32_t k = 0, m = ts_node_child_count(stmt); k < m; ++k) {
      const char* field = ts_node_field_name_for_child(stmt, k);
      if (!field || std::strcmp(field, "name") != 0) continue;
      const TSNode name_node = ts_node_child(stmt, k);
      std::string imported, local;
      // "b as c" is stored under "c", the name that calls use, with "b" kept as the name to find
      // in the module.
      if (is_type(name_node, "aliased_import")) {
        imported = node_text(ts_node_child_by_field_name(name_node, "name", 4), source);
        local = node_text(ts_node_child_by_field_name(name_node, "alias", 5), source);
      } else {
        imported = node_text(name_node, source);
      }
      if (imported.empty() || imported == "*") continue;
      if (local.empty()) local = imported;
      // A later import of the same local name replaces the earlier one, as rebinding does in
      // Python.
      out[local] = ImportedSymbol{local, imported, stem, path, location};
    }
  }
  return out;
}

// A node labelled "save()" in "pkg/models.py" lands under {"models", "save"}. A "save()" in
// "old/models.py" shares that key, which leaves the name ambiguous.
PythonSymbolIndex build_python_symbol_index(const RecordList& nodes) {
  PythonSymbolIndex index;
  for (const auto& p : nodes) {
    if (!p || !p->is_object() || !node_is_resolvable_symbol(*p)) continue;
    const std::string stem = detail::node_source_stem(*p);
    const std::string& id = str_field(*p, "id");
    if (stem.empty() || id.empty()) continue;
    index[{stem, normalise_callable_label(str_field(*p, "label"))}].push_back(id);
  }
  return index;
}

// The name is lower-cased to match the index, while the stem is compared with its case. No
// candidate and several candidates both give none, so an ambiguous import yields no edge.
std::optional<std::string> find_unique_python_symbol(const PythonSymbolIndex& index, const std::string& module_stem,
                                                     const std::string& imported_name) {
  auto it = index.find({module_stem, support::to_lower(imported_name)});
  if (it == index.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

RecordList resolve_python_import_guided_calls(const FileRecordRefs& records, const Paths& paths,
                                              const RecordList& nodes, const RecordList& existing_edges) {
  RecordList out;
  const PythonSymbolIndex index = build_python_symbol_index(nodes);
  EdgeTriples triples = existing_edge_pairs(existing_edges);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (support::path_suffix(paths[i]) != ".py") continue;
    // There may be fewer records than paths; a path beyond the last record is skipped.
    const FileRecord* record = i < records.size() ? records[i] : nullptr;
    if (!record || !record->raw_calls) continue;
    const auto aliases = parse_python_import_aliases(paths[i]);
    if (aliases.empty()) continue;
    for (const auto& p : *record->raw_calls) {
      if (!p || !p->is_object() || !is_plain_call(*p)) continue;
      const Record& call = *p;
      // The callee is matched with its case, as Python names are; case is dropped only in the
      // symbol lookup that follows.
      auto alias = aliases.find(support::strip(str_field(call, "callee")));
      if (alias == aliases.end()) continue;
      const ImportedSymbol& sym = alias->second;
      const auto target = find_unique_python_symbol(index, sym.module_stem, sym.imported_name);
      const std::string& caller = str_field(call, "caller_nid");
      if (!target || caller.empty() || *target == caller) continue;
      // The insert is both test and record: a second call from the same caller to the same target
      // adds no edge, so the first call's location is the one kept.
      if (!triples.emplace(caller, *target, "calls").second) continue;
      Json meta = {{"resolver", "python_import_guided"},
                   {"local_name", sym.local_name},
                   {"imported_name", sym.imported_name},
                   {"module_stem", sym.module_stem},
                   {"import_source_location", sym.source_location}};
      // A call without a file or location of its own falls back to the path being processed and
      // the line of the import.
      out.push_back(extraction::make_record({{"source", caller},
                                             {"target", *target},
                                             {"relation", "calls"},
                                             {"confidence", "EXTRACTED"},
                                             {"confidence_score", 1.0},
                                             {"source_file", field_or(call, "source_file", paths[i])},
                                             {"source_location", field_or(call, "source_location", sym.source_location)},
                                             {"weight", 1.0},
                                             {"context", "import_guided_call"},
                                             {"metadata", foundation::sanitize_metadata(meta)}}));
    }
  }
  return out;
}

RecordList resolve_cross_file_raw_calls(const FileRecordRefs& records, const RecordList& nodes,
                                        const RecordList& existing_edges) {
  RecordList out;
  const auto index = build_label_index(nodes);
  std::map<std::string, std::string> files;  // id -> source_file, first node of an id
  // try_emplace keeps the first node's file when an id occurs again.
  for (const auto& p : nodes)
    if (p && p->is_object()) files.try_emplace(str_field(*p, "id"), str_field(*p, "source_file"));
  EdgeTriples triples = existing_edge_pairs(existing_edges);
  for (const Record* call : iter_raw_calls(records)) {
    if (!is_plain_call(*call)) continue;
    const std::string callee = support::strip(str_field(*call, "callee"));
    const std::string& caller = str_field(*call, "caller_nid");
    if (callee.empty() || caller.empty()) continue;
    // Lower-casing is enough for the callee, since the keys have already lost their parentheses
    // and leading dots: "Save" finds a node labelled ".save()".
    auto hit = index.find(support::to_lower(callee));
    if (hit == index.end() || hit->second.empty()) continue;
    std::optional<std::string> target;
    if (hit->second.size() == 1) {
      target = hit->second.front();
    } else {
      // The tie-break weighs the candidates' files against the caller's file and may still settle
      // on none, in which case the call is dropped. Each id here came from the same nodes as the
      // file map, so its lookup finds an entry.
      std::map<std::string, std::string> candidate_files;
      for (const auto& id : hit->second) candidate_files[id] = files[id];
      target = foundation::disambiguate_ambiguous_candidates(hit->second, candidate_files,
                                                             str_field(*call, "source_file"));
    }
    if (!target || *target == caller) continue;
    if (!triples.emplace(caller, *target, "calls").second) continue;
    // Only a label match backs this edge, hence the lower confidence than for a call that an
    // import names.
    out.push_back(extraction::make_record({{"source", caller},
                                           {"target", *target},
                                           {"relation", "calls"},
                                           {"confidence", "INFERRED"},
                                           {"confidence_score", 0.85},
                                           {"source_file", str_field(*call, "source_file")},
                                           {"source_location", str_field(*call, "source_location")},
                                           {"weight", 1.0},
                                           {"context", "call"}}));
  }
  return out;
}

}  // namespace kelvora::resolution
