/*
 * Turns a file or folder target into a sorted list of paths worth extracting. The target and root
 * are normalized first; a regular file is answered at once, while a folder is walked depth first
 * with an explicit stack. Each stacked folder carries the spelling shown to the caller, the
 * resolved spelling the ignore rules are asked with, and, when links are followed, the real paths
 * that reveal loops. Files pass suffix, ignore and containment tests in the walk, and the final
 * sort makes the result independent of directory order.
 */
#include "kelvora/extraction/collect.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/foundation/ignore.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

// The path as a path object would spell it: no empty or "." parts, no trailing "/".
std::string clean_path(const std::string& p) {
  // "./a//b/" becomes "a/b", "/" stays "/", and an empty path becomes "."; ".." parts are kept as
  // they are.
  const bool absolute = !p.empty() && p[0] == '/';
  std::string out = absolute ? "/" : "";
  for (const std::string& part : support::split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  // Keeps a walk of "." from prefixing its results with "./".
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool real_path(const std::string& path, std::string& out) {
  // With a null buffer, realpath allocates the result, so it must be freed here; on failure `out`
  // is left untouched.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return false;
  out = r;
  std::free(r);
  return true;
}

// `outer` equals `inner` or lies above it.
bool at_or_above(const std::string& outer, const std::string& inner) {
  if (outer == inner) return true;
  if (outer == "/") return true;
  // The slash test stops "/a" from counting as above "/ab".
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

struct Entry {
  std::string name;
  bool is_link = false;
  bool is_dir = false;  // links followed
};

// The folder's entries; an unreadable folder has none.
std::vector<Entry> list_folder(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = join(dir, name);
    Entry e;
    e.name = std::move(name);
    struct stat lst {};
    // An entry that cannot be examined, such as one deleted since it was read, is skipped.
    if (::lstat(full.c_str(), &lst) != 0) continue;
    e.is_link = S_ISLNK(lst.st_mode);
    // A dangling link counts as no folder, so it goes on to the file tests.
    e.is_dir = e.is_link ? is_directory(full) : S_ISDIR(lst.st_mode);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  return out;
}

struct Folder {
  std::string shown;     // as the caller will see the paths
  std::string absolute;  // the same place from the resolved target, for the ignore rules
  // Real paths of this folder and of every folder above it in this descent.
  std::vector<std::string> chain;
};

}  // namespace

std::vector<std::string> collect_files(const std::string& target_arg, const CollectOptions& options) {
  const std::string target = clean_path(target_arg);
  const std::string root = options.root ? clean_path(*options.root) : target;

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // This return comes before the noise and ignore tests, so neither applies to a file target.
    if (foundation::resolves_under_root(target, root)) return {target};
    return {};
  }

  const bool follow = options.follow_symlinks;
  if (!follow) {
    for (const std::string& part : support::path_parts(target))
      if (foundation::is_noise_dir(part)) return {};
  }
  if (!is_directory(target)) return {};

  const foundation::IgnoreRules rules = foundation::detail::load_kelvoraignore(root);
  // A "!" pattern may bring back a file below an ignored folder, so with one present such folders
  // are still entered and their files tested singly.
  bool has_negation = false;
  for (const auto& r : rules)
    if (support::starts_with(r.pattern, "!")) has_negation = true;
  const std::string ignore_root = support::resolve_path(root);
  foundation::IgnoreCache cache;
  auto ignored = [&](const std::string& absolute) {
    return foundation::detail::is_ignored(absolute, ignore_root, rules, &cache);
  };

  std::vector<std::string> files;
  std::vector<Folder> stack;
  {
    Folder top{target, support::resolve_path(target), {}};
    std::string real;
    if (follow && real_path(target, real)) top.chain.push_back(real);
    stack.push_back(std::move(top));
  }
  while (!stack.empty()) {
    // Moved out before the pop, because pushing subfolders below can reallocate the stack.
    Folder folder = std::move(stack.back());
    stack.pop_back();
    for (const Entry& e : list_folder(folder.shown)) {
      const std::string shown = join(folder.shown, e.name);
      const std::string absolute = join(folder.absolute, e.name);
      if (e.is_dir) {
        if (e.is_link && !follow) continue;  // listed, never entered
        if (foundation::is_noise_dir(e.name, folder.shown)) continue;
        Folder sub{shown, absolute, {}};
        if (follow) {
          std::string real;
          if (e.is_link) {
            if (!foundation::resolves_under_root(shown, root)) continue;
            if (!real_path(shown, real)) continue;
            // A link back to this folder or to any folder above it in this descent would
            // be walked until the system refuses; links from elsewhere are walked.
            bool loop = false;
            // With "/a/b" in the chain, a link resolving to "/a" or "/a/b" is skipped, while one
            // to "/a/c" is entered.
            for (const std::string& above : folder.chain)
              if (at_or_above(real, above)) {
                loop = true;
                break;
              }
            if (loop) continue;
          } else {
            // A plain subfolder's real path is its parent's plus its name, which saves resolving
            // it again.
            real = folder.chain.empty() ? support::resolve_path(shown) : join(folder.chain.back(), e.name);
          }
          sub.chain = folder.chain;
          sub.chain.push_back(std::move(real));
        } else if (!has_negation && ignored(absolute)) {
          continue;
        }
        stack.push_back(std::move(sub));
        continue;
      }
      if (!detail::is_dispatch_suffix(support::path_suffix(e.name))) continue;
      // In follow mode folders are not tested against the ignore rules, so this test alone drops
      // the ignored files below them.
      if (ignored(absolute)) continue;
      if (!foundation::resolves_under_root(shown, root)) continue;
      files.push_back(shown);
    }
  }

  std::vector<std::pair<std::vector<std::string>, std::string>> keyed;
  keyed.reserve(files.size());
  for (auto& f : files) keyed.emplace_back(support::path_parts(f), std::move(f));
  // Comparing parts puts "a/b.py" before "a-b.py"; comparing whole strings would reverse them,
  // since "-" sorts before "/".
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [parts, f] : keyed) out.push_back(std::move(f));
  return out;
}

}  // namespace kelvora::extraction
