#pragma once
// The Go import path of the package that holds a source file, found through the
// nearest go.mod at or above the file's folder.
#include <optional>
#include <string>
#include <map>

namespace kelvora::extraction {

// Module folder -> module path (absent: the go.mod there names no module or
// cannot be read). A folder found here ends the upward walk.
using GoModuleMemo = std::map<std::string, std::optional<std::string>>;

// The module path followed by "/" and the file's folder relative to the module
// folder (the module path alone in the module folder itself); absent when no
// go.mod is found, or the nearest one has no module line. A relative source file
// is taken under `root`. `memo` may be null.
std::optional<std::string> go_import_path_for_file(const std::string& source_file,
                                                   const std::string& root, GoModuleMemo* memo);

}  // namespace kelvora::extraction
