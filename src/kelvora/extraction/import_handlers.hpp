#pragma once
// The import handlers of the configured languages: each turns one import node
// into the file's import edges ("imports", "imports_from", "re_exports"),
// appended to `edges`. Only the Swift handler returns module anchors.
#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/records.hpp"

namespace kelvora::extraction::detail {

// The function type of ImportHandler (languages.hpp).
using ImportHandlerFn = ModuleAnchors(TSNode node, std::string_view source, const std::string& file_nid,
                                      const std::string& stem, RecordList& edges, const std::string& path,
                                      const std::vector<std::string>& scope_stack);

ImportHandlerFn import_python;  // modules by id; relative imports to their files
ImportHandlerFn import_js;      // JavaScript, TypeScript and TSX: files through the specifier resolver
ImportHandlerFn import_java;    // Java and Groovy
ImportHandlerFn import_c;       // C and C++: quoted includes to their files
ImportHandlerFn import_csharp;
ImportHandlerFn import_kotlin;
ImportHandlerFn import_scala;
ImportHandlerFn import_php;
ImportHandlerFn import_lua;
ImportHandlerFn import_swift;  // returns (module id, name) anchors

}  // namespace kelvora::extraction::detail
