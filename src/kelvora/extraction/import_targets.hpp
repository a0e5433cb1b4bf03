#pragma once
// The files that C includes, Lua requires, Python imports and Pascal uses
// clauses name, so that import and inheritance edges can meet the node of a
// file in the scanned tree. Only existence tests and directory listings: no
// file content is read here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/support/thread_scope.hpp"

namespace kelvora::extraction {

// ---- file-system tests shared by the import resolvers (links followed) ----
namespace detail {
bool fs_is_file(const std::string& path);
bool fs_is_dir(const std::string& path);
bool fs_exists(const std::string& path);  // any kind of entry
// While one is alive on a thread, the three tests above ask the system once per
// path there and remember its answer: the passes over a run's tree probe the same
// module paths again and again. For a tree that holds still while it lives
// (entries made or removed meanwhile go unseen); nested scopes share the outermost.
struct ProbeTable;
class ProbeMemo : public support::ThreadScoped<ProbeTable> {
 public:
  ProbeMemo();
  ~ProbeMemo();
};
// Modification time in nanoseconds; none when the entry cannot be read.
std::optional<int64_t> fs_mtime_ns(const std::string& path);
// Names of the entries of a folder, sorted by byte value so results never depend
// on the order the file system lists them in; empty when it cannot be listed.
std::vector<std::string> fs_list_dir(const std::string& dir);
}  // namespace detail

// The existing file that a quoted include names, relative to the including
// file's folder, absolute with links resolved; none for an empty text or a
// missing file. No include directories are searched.
std::optional<std::string> resolve_c_include_path(const std::string& include_text, const std::string& path);

// The node id of the file a Lua require names: "a.b" as a/b.lua, a/b.luau,
// a/b/init.lua or a/b/init.luau in the including file's folder or up to five
// folders above it; else the id of the name as written; "" for an empty name.
std::string resolve_lua_import_target(const std::string& module_name, const std::string& path);

// A package folder's __init__.py, an existing file, or the candidate with a
// ".py" suffix; none otherwise.
std::optional<std::string> probe_python_module_candidate(const std::string& candidate);
// The file of a dotted module name: relative to the importing file at `level`
// above 0; at level 0 under the scan root, then under each source root above
// the importing file that lies in the scan root.
std::optional<std::string> resolve_python_module_path(const std::string& module_name, const std::string& importing,
                                                      const std::string& scan_root, int level);
// A folder without __init__.py inside the scan root that the name reaches the same way.
std::optional<std::string> resolve_python_namespace_dir(const std::string& module_name, const std::string& importing,
                                                        const std::string& scan_root, int level);

// The highest folder within twelve levels of the file's folder that holds two
// ".pas" files or one ".dpr" file; the file's own folder when none does. The
// search may reach above the scan root.
std::string pascal_project_root(const std::string& file);
// The node id of the unit's file under the project root (a ".inc" beats the
// ".pas" of the same name, as the later suffix); the id of the name as written
// when the root has none.
std::string pascal_resolve_unit(const std::string& file, const std::string& unit_name);
// TFoo and IFoo live in Foo.pas: the id of (that file's stem, the class name);
// none when the unit file is absent.
std::optional<std::string> pascal_resolve_class(const std::string& file, const std::string& class_name);

namespace detail {
// The Pascal maps live for the process; tests empty them here.
void reset_pascal_caches();
}  // namespace detail

}  // namespace kelvora::extraction
