#pragma once
// What each JavaScript-family and Python input declares, imports, aliases,
// exports and uses, as small value records, and the one container of a run.
// `file_path` is always the input path as the caller passed it; target paths
// are absolute for the JavaScript family and, for Python, as the module lookup
// built them.
#include <optional>
#include <string>
#include <vector>

namespace kelvora::resolution {

// The file declares and exports `name`.
struct SymbolDeclarationFact {
  std::string file_path;
  std::string name;
  int line = 0;
  bool operator==(const SymbolDeclarationFact&) const = default;
};

// `local_name` is bound to the export `imported_name` ("default" for a default import) of `target_path`.
struct SymbolImportFact {
  std::string file_path;
  std::string local_name;
  std::string target_path;
  std::string imported_name;
  int line = 0;
  bool operator==(const SymbolImportFact&) const = default;
};

// `alias` is declared with the bare name `target_name` as its value.
struct SymbolAliasFact {
  std::string file_path;
  std::string alias;
  std::string target_name;
  int line = 0;
  bool operator==(const SymbolAliasFact&) const = default;
};

// The file exports `exported_name`: its own `local_name`, or `target_name` of `target_path`.
struct SymbolExportFact {
  std::string file_path;
  std::string exported_name;
  int line = 0;
  std::optional<std::string> local_name;
  std::optional<std::string> target_path;
  std::optional<std::string> target_name;
  bool type_only = false;
  bool operator==(const SymbolExportFact&) const = default;
};

// The file re-exports every export of the target file.
struct StarExportFact {
  std::string file_path;
  std::string target_path;
  int line = 0;
  bool type_only = false;
  bool operator==(const StarExportFact&) const = default;
};

// The file exports the whole target module under one name.
struct NamespaceExportFact {
  std::string file_path;
  std::string exported_name;
  std::string target_path;
  int line = 0;
  bool type_only = false;
  bool operator==(const NamespaceExportFact&) const = default;
};

// The definition `source_id` uses `local_name`: "calls"/"call", "inherits" or
// "implements"/"type", or "references" with a type-position context.
struct SymbolUseFact {
  std::string file_path;
  std::string source_id;
  std::string local_name;
  std::string relation;
  std::string context;
  int line = 0;
  bool operator==(const SymbolUseFact&) const = default;
};

// A Python from-import that names a submodule of a package.
struct ModuleImport {
  std::string importing_path;
  std::string submodule_path;
  int line = 0;
  std::string local_name;
  bool operator==(const ModuleImport&) const = default;
};

struct SymbolResolutionFacts {
  std::vector<SymbolDeclarationFact> declarations;
  std::vector<SymbolImportFact> imports;
  std::vector<SymbolAliasFact> aliases;
  std::vector<SymbolExportFact> exports;
  std::vector<StarExportFact> star_exports;
  std::vector<NamespaceExportFact> namespace_exports;
  std::vector<SymbolUseFact> uses;
  std::vector<ModuleImport> module_imports;

  bool empty() const {
    return declarations.empty() && imports.empty() && aliases.empty() && exports.empty() && star_exports.empty() &&
           namespace_exports.empty() && uses.empty() && module_imports.empty();
  }
};

}  // namespace kelvora::resolution
