#pragma once
// The JavaScript/TypeScript family: the walker-based extractors of
// JavaScript, TypeScript and TSX files and of the components that hold script
// inside markup (Vue, Svelte, Astro), with the repairs they add to the
// walker's record: the TypeScript import-type normalisation, the rationale
// pass, the file-level dynamic imports the walker does not see, and the
// imports of markup files that the grammar misses. Import targets resolve
// through import_specifiers.hpp.
#include <optional>
#include <set>
#include <string>

#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction {

// ".tsx" with the TSX configuration; ".ts", ".mts", ".cts" with TypeScript
// (normalised first); anything else with JavaScript. Then, when the record has
// no error, the rationale pass and the dynamic-import rescue.
FileRecord extract_js(const std::string& path);
// The walker on the whole file with the JavaScript configuration, then the
// dynamic imports of the whole text and the static imports of script blocks
// (Astro: of the front matter first), also when the walker failed.
FileRecord extract_svelte(const std::string& path);
FileRecord extract_astro(const std::string& path);
// The walker on the masked script (the declared language chooses the
// configuration), then the dynamic imports of the whole text, template
// included. An unreadable file gives empty nodes and edges and nothing else.
FileRecord extract_vue(const std::string& path);

namespace detail {

// Adds the file-level "dynamic_import" edges of import("...") calls that the
// walker bound nowhere at file level; any failure ends it silently.
void rescue_js_dynamic_imports(const std::string& path, FileRecord& record);

// Resolves the specifier and adds its edge from the file node (with
// `target_file` for an existing file) and, for a target that is no node of the
// record yet, a stub node first; `node_ids` is the record's ids and grows.
void emit_rescued_import(FileRecord& record, std::set<std::string>& node_ids, const std::string& file_nid,
                         const std::string& path, const std::string& specifier, const std::string& relation,
                         const AliasMap& aliases, const std::optional<std::string>& base_url);

}  // namespace detail

}  // namespace kelvora::extraction
