#pragma once
// Raw calls bound by label across files, with or without the evidence of a
// Python from-import. The run binds its calls through the shared direct-call
// pass instead; these serve callers of the library that want the plainer
// binders.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/resolution/passes.hpp"
#include "kelvora/resolution/shell_sources.hpp"

namespace kelvora::resolution {

// One binding of a top-level Python from-import.
struct ImportedSymbol {
  std::string local_name;
  std::string imported_name;
  std::string module_stem;
  std::string source_file;
  std::string source_location;
  bool operator==(const ImportedSymbol&) const = default;
};

// Trimmed, "(" and ")" stripped at both ends, leading "." dropped, lower-cased.
std::string normalise_callable_label(std::string_view label);
// A code node with a label that names a callable, not a file of a common language.
bool node_is_resolvable_symbol(const Record& node);
// Normalised label -> ids of the resolvable nodes, node order.
std::map<std::string, std::vector<std::string>> build_label_index(const RecordList& nodes);
// The raw calls (objects) of every record, record order.
std::vector<const Record*> iter_raw_calls(const FileRecordRefs& records);

// Local name -> its binding, for the top-level from-imports of one Python
// file; empty for an unreadable file or one with a syntax error.
std::map<std::string, ImportedSymbol> parse_python_import_aliases(const std::string& path);

using PythonSymbolIndex = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
// (file-name stem of the node's source, normalised label) -> ids of resolvable nodes.
PythonSymbolIndex build_python_symbol_index(const RecordList& nodes);
std::optional<std::string> find_unique_python_symbol(const PythonSymbolIndex& index, const std::string& module_stem,
                                                     const std::string& imported_name);

// "calls" edges for the plain raw calls of ".py" inputs whose callee a
// from-import names, to the one symbol of that module and name. Records match
// paths by position.
RecordList resolve_python_import_guided_calls(const FileRecordRefs& records, const Paths& paths,
                                              const RecordList& nodes, const RecordList& existing_edges);
// "calls" edges ("INFERRED", 0.85) for plain raw calls whose callee is the
// label of one node, or of one node left by the caller-side tie-break.
RecordList resolve_cross_file_raw_calls(const FileRecordRefs& records, const RecordList& nodes,
                                        const RecordList& existing_edges);

namespace detail {
// A dotted module name without outer "." cut to its last segment ("" for none).
std::string module_stem(std::string_view module);
// The file name of a node's source_file without its last suffix, or "".
std::string node_source_stem(const Record& node);
}  // namespace detail

}  // namespace kelvora::resolution
