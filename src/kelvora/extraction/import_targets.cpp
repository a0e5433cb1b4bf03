/*
 * Resolves C, Lua, Python and Pascal import names by testing paths on disk. The C and Python
 * resolvers return a path or none, while the Lua and Pascal unit resolvers return an id and fall
 * back to one made from the written name. File and folder tests go through entry_kind, which
 * remembers answers while a ProbeMemo is current. Pascal lookups instead walk a whole project root
 * once and keep its maps in static caches, so later changes on disk stay unseen until
 * reset_pascal_caches runs.
 */
#include "kelvora/extraction/import_targets.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace detail {

// None also covers a path that stat fails on; Other is something that exists but is neither a
// regular file nor a folder, such as a socket.
enum class EntryKind : unsigned char { None, File, Dir, Other };

struct ProbeTable {
  std::unordered_map<std::string, EntryKind> kinds;
  // Sum of the lengths of the stored paths, not the real memory used by the table.
  std::size_t bytes = 0;
};

namespace {

// stat follows links, so a link to a file counts as File and a dangling link as None.
EntryKind stat_kind(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return EntryKind::None;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return S_ISDIR(st.st_mode) ? EntryKind::Dir : EntryKind::Other;
}

// Longer texts are asked each time, and the table stops growing past its budget:
// paths read from files cannot make it hold more than that.
constexpr std::size_t PROBE_MAX_PATH = 4096;
constexpr std::size_t PROBE_BUDGET_BYTES = std::size_t{16} << 20;

// Misses are stored like hits, so a file created after its path was first asked for stays None for
// as long as that table is in use. Without a current table every call reaches the disk.
EntryKind entry_kind(const std::string& path) {
  ProbeTable* const table = ProbeMemo::current();
  if (table == nullptr || path.size() > PROBE_MAX_PATH) return stat_kind(path);
  ProbeTable& memo = *table;
  if (auto it = memo.kinds.find(path); it != memo.kinds.end()) return it->second;
  const EntryKind kind = stat_kind(path);
  // Once a path no longer fits, it is asked on disk each time, while the entries already held keep
  // answering.
  if (memo.bytes + path.size() <= PROBE_BUDGET_BYTES) {
    memo.kinds.emplace(path, kind);
    memo.bytes += path.size();
  }
  return kind;
}

}  // namespace

ProbeMemo::ProbeMemo() = default;
ProbeMemo::~ProbeMemo() = default;

bool fs_is_file(const std::string& path) { return entry_kind(path) == EntryKind::File; }

bool fs_is_dir(const std::string& path) { return entry_kind(path) == EntryKind::Dir; }

bool fs_exists(const std::string& path) { return entry_kind(path) != EntryKind::None; }

// Asks the disk directly, never the probe table, so a changed time is seen at once. 2 seconds and
// 5 nanoseconds give 2000000005.
std::optional<int64_t> fs_mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A folder that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> fs_list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the Pascal tree walk, and so which duplicate wins,
  // the same between runs.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

namespace {

using detail::fs_is_dir;
using detail::fs_is_file;

// Counts the importing file's own folder, so at most five folders above it are searched.
constexpr int LUA_SEARCH_LEVELS = 6;
constexpr int PASCAL_ROOT_LEVELS = 12;
// The order matters: pascal_map lets a later suffix overwrite an earlier one for the same stem.
constexpr std::array<std::string_view, 5> PASCAL_UNIT_SUFFIXES = {".pas", ".pp", ".dpr", ".dpk", ".inc"};
constexpr std::array<std::string_view, 4> PASCAL_CLASS_SUFFIXES = {".pas", ".pp", ".dpr", ".dpk"};

std::string dots_to_slashes(const std::string& name) { return support::replace_all(name, ".", "/"); }

// The base folder of a relative import: the importing file's folder, one up per dot beyond the first.
std::string relative_base(const std::string& importing, int level) {
  // For /r/a/b/m.py, level 1 gives /r/a/b and level 3 gives /r.
  std::string base = support::path_parent(importing);
  for (int i = 1; i < level; ++i) base = support::path_parent(base);
  return base;
}

// An empty module path, as in "from . import x", means the base folder itself.
std::string join_module(const std::string& base, const std::string& module_path) {
  return module_path.empty() ? base : support::path_join(base, module_path);
}

// The folders above the importing file that may be source roots, nearest first:
// inside the scan root (lexically), never the scan root itself, never a package.
template <class Probe>
auto each_source_root(const std::string& importing, const std::string& scan_root, Probe probe)
    -> decltype(probe(std::string())) {
  // With scan root /r and importing file /r/a/b/m.py, the probe sees /r/a/b, then /r/a, each only
  // if it lacks __init__.py. /r is skipped, and the climb ends once a folder is no longer under
  // the scan root. The first value found is returned.
  std::string dir = support::path_parent(importing);
  std::string rel;
  while (support::relative_to(dir, scan_root, rel)) {
    if (dir != scan_root && !fs_is_file(support::path_join(dir, "__init__.py")))
      if (auto found = probe(dir)) return found;
    std::string up = support::path_parent(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  return std::nullopt;
}

// ---- Pascal maps ----

struct PascalEntry {
  std::string name, path;
};

// Every entry under the root, folders in pre-order, each folder's entries in
// name order; linked folders are listed but not entered.
std::vector<PascalEntry> pascal_tree(const std::string& root) {
  std::vector<PascalEntry> out;
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> subdirs;
    for (const auto& name : detail::fs_list_dir(dir)) {
      std::string p = support::path_join(dir, name);
      struct stat st {};
      // lstat does not follow links, so a link that points back up the tree cannot make the walk
      // endless.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(p);
      // The path is moved here, so the copy into subdirs has to come first.
      out.push_back({name, std::move(p)});
    }
    // Reversed onto the stack so the first folder is walked first.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
  return out;
}

template <size_t N, class Value>
std::unordered_map<std::string, std::string> pascal_map(const std::string& root,
                                                        const std::array<std::string_view, N>& suffixes, Value value) {
  const auto tree = pascal_tree(root);
  std::unordered_map<std::string, std::string> map;
  for (std::string_view suffix : suffixes)
    for (const auto& e : tree)
      if (support::ends_with(e.name, suffix)) map[support::to_lower(support::path_stem(e.name))] = value(e.path);
  return map;
}

using StemMap = std::unordered_map<std::string, std::string>;
using RootMaps = std::unordered_map<std::string, StemMap>;

// Kept apart because the values differ: units holds finished ids, class_stems holds file stems
// that still need the class name added.
struct PascalCaches {
  RootMaps units, class_stems;
};

// The map of one project root, built on its first lookup.
template <size_t N, class Value>
const StemMap& root_map(RootMaps& maps, const std::string& root, const std::array<std::string_view, N>& suffixes,
                        Value value) {
  // The suffixes and value function count only when the root is first seen, so each RootMaps must
  // always be used with the same pair. The returned reference survives later insertions but not a
  // reset of the caches.
  auto it = maps.find(root);
  if (it == maps.end()) it = maps.emplace(root, pascal_map(root, suffixes, value)).first;
  return it->second;
}

PascalCaches& pascal_caches() {
  static PascalCaches c;
  return c;
}

}  // namespace

namespace detail {
void reset_pascal_caches() { pascal_caches() = PascalCaches{}; }
}  // namespace detail

// Looks only beside the including file; an include found nowhere there gives none, not an id.
std::optional<std::string> resolve_c_include_path(const std::string& include_text, const std::string& path) {
  if (include_text.empty()) return std::nullopt;
  std::string candidate = support::resolve_path(support::path_join(support::path_parent(path), include_text));
  if (fs_is_file(candidate)) return candidate;
  return std::nullopt;
}

// For "a.b" in /p/src/m.lua the first probe is /p/src/a/b.lua, then b.luau and the two init files
// in /p/src/a/b, then the same four under /p. An empty name gives an empty id.
std::string resolve_lua_import_target(const std::string& module_name, const std::string& path) {
  if (module_name.empty()) return "";
  const std::string rel = dots_to_slashes(module_name);
  std::string dir = support::path_parent(path);
  for (int level = 0; level < LUA_SEARCH_LEVELS; ++level) {
    const std::string base = support::path_join(dir, rel);
    for (const std::string& candidate : {base + ".lua", base + ".luau", support::path_join(base, "init.lua"),
                                         support::path_join(base, "init.luau")})
      if (fs_is_file(candidate)) return make_id(candidate);
    std::string up = support::path_parent(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  return make_id(module_name);
}

// A package folder wins over a module of the same name: for a/b, a/b/__init__.py is tried before
// a/b.py.
std::optional<std::string> probe_python_module_candidate(const std::string& candidate) {
  const std::string init = support::path_join(candidate, "__init__.py");
  if (fs_is_dir(candidate) && fs_is_file(init)) return init;
  if (fs_is_file(candidate)) return candidate;
  if (support::path_name(candidate).empty()) return std::nullopt;
  std::string with_py;
  try {
    with_py = support::path_with_suffix(candidate, ".py");
  } catch (const Error&) {
    // A name that cannot take the suffix counts as not found, so the search goes on with the next
    // folder.
    return std::nullopt;
  }
  if (fs_is_file(with_py)) return with_py;
  return std::nullopt;
}

// A relative import is tried in one place only and never falls back to the scan root. An absolute
// one tries the scan root first, then the nearer source roots.
std::optional<std::string> resolve_python_module_path(const std::string& module_name, const std::string& importing,
                                                      const std::string& scan_root, int level) {
  const std::string module_path = dots_to_slashes(module_name);
  if (level > 0) return probe_python_module_candidate(join_module(relative_base(importing, level), module_path));
  if (auto found = probe_python_module_candidate(join_module(scan_root, module_path))) return found;
  return each_source_root(importing, scan_root, [&](const std::string& dir) {
    return probe_python_module_candidate(join_module(dir, module_path));
  });
}

// Accepts a folder without __init__.py. Both sides are resolved before the containment test, so a
// link leading out of the scan root is refused, yet the folder is returned as it was joined,
// unresolved.
std::optional<std::string> resolve_python_namespace_dir(const std::string& module_name, const std::string& importing,
                                                        const std::string& scan_root, int level) {
  const std::string module_path = dots_to_slashes(module_name);
  const std::string resolved_root = support::resolve_path(scan_root);
  auto namespace_dir = [&](const std::string& dir) -> std::optional<std::string> {
    std::string rel;
    if (fs_is_dir(dir) && !fs_is_file(support::path_join(dir, "__init__.py")) &&
        support::relative_to(support::resolve_path(dir), resolved_root, rel))
      return dir;
    return std::nullopt;
  };
  if (level > 0) return namespace_dir(join_module(relative_base(importing, level), module_path));
  // Joined with nothing, an absolute import would name the scan root itself.
  if (module_path.empty()) return std::nullopt;
  if (auto found = namespace_dir(support::path_join(scan_root, module_path))) return found;
  return each_source_root(importing, scan_root,
                          [&](const std::string& dir) { return namespace_dir(support::path_join(dir, module_path)); });
}

// Climbing goes on after a match, so the highest qualifying folder within the level limit wins; if
// none qualifies, the file's own folder is the root.
std::string pascal_project_root(const std::string& file) {
  std::string dir = support::path_parent(file);
  std::string best = dir;
  for (int level = 0; level < PASCAL_ROOT_LEVELS; ++level) {
    if (support::path_parts(dir).size() <= 1) break;
    int pas = 0, dpr = 0;
    for (const auto& name : detail::fs_list_dir(dir)) {
      if (support::ends_with(name, ".pas")) ++pas;
      if (support::ends_with(name, ".dpr")) ++dpr;
    }
    // A lone .pas file does not mark a root; two of them, or a single .dpr, do.
    if (pas >= 2 || dpr >= 1) best = dir;
    std::string up = support::path_parent(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  return best;
}

std::string pascal_resolve_unit(const std::string& file, const std::string& unit_name) {
  const auto& units = root_map(pascal_caches().units, pascal_project_root(file), PASCAL_UNIT_SUFFIXES,
                               [](const std::string& p) { return make_id(p); });
  auto hit = units.find(support::to_lower(unit_name));
  return hit != units.end() ? hit->second : make_id(unit_name);
}

// The unit is looked up without a leading T or I, but the id keeps the full name: TFoo searches
// for key "foo" and joins that file's stem with "TFoo". Unlike units, a miss gives none.
std::optional<std::string> pascal_resolve_class(const std::string& file, const std::string& class_name) {
  const bool prefixed = !class_name.empty() && (class_name[0] == 'T' || class_name[0] == 'I');
  const std::string unit = prefixed ? class_name.substr(1) : class_name;
  const auto& stems = root_map(pascal_caches().class_stems, pascal_project_root(file), PASCAL_CLASS_SUFFIXES,
                               [](const std::string& p) { return file_stem(p); });
  auto hit = stems.find(support::to_lower(unit));
  if (hit == stems.end()) return std::nullopt;
  return make_id(hit->second, class_name);
}

}  // namespace kelvora::extraction
