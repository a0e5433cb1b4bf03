/*
 * Climbs from a source file's resolved folder towards the root until a folder holds a go.mod, then
 * joins the module path read there with the file's folder below it. What a go.mod yielded, failure
 * included, is kept in the caller's memo under the folder that holds it, so a later file of that
 * module sharing the memo stops there without opening it again.
 */
#include "kelvora/extraction/go_import_path.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "kelvora/foundation/detect.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

std::optional<std::string> read_module_line(const std::string& go_mod) {
  std::string text;
  try {
    text = support::read_file_bytes(go_mod);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!support::is_valid_utf8(text)) return std::nullopt;
  // MULTILINE lets ^ match at a line start inside the text, so the module line may follow
  // comments; \S+ stops at the first blank.
  static const support::Regex module_line(R"(^\s*module\s+(\S+))", support::Regex::MULTILINE);
  auto m = module_line.search(text);
  if (!m) return std::nullopt;
  return m->group(1);
}

}  // namespace

std::optional<std::string> go_import_path_for_file(const std::string& source_file,
                                                   const std::string& root, GoModuleMemo* memo) {
  // A sourceless stub belongs to no package.
  if (source_file.empty()) return std::nullopt;
  std::string file = support::is_posix_absolute(source_file)
                         ? source_file
                         : support::path_join(root.empty() ? "." : root, source_file);
  const std::string folder = support::resolve_path(support::path_parent(file));

  std::string dir = folder;
  std::optional<std::string> module;
  bool found = false;
  for (;;) {
    if (memo != nullptr) {
      auto it = memo->find(dir);
      if (it != memo->end()) {
        module = it->second;
        found = true;
        break;
      }
    }
    const std::string go_mod = support::path_join(dir, "go.mod");
    if (foundation::is_regular_file(go_mod)) {
      module = read_module_line(go_mod);
      // An absent module is stored too: the nearest go.mod decides, and no outer one is tried.
      if (memo != nullptr) (*memo)[dir] = module;
      found = true;
      break;
    }
    const std::string parent = support::path_parent(dir);
    if (parent == dir) break;
    dir = parent;
  }
  if (!found || !module) return std::nullopt;
  std::string rel;
  // For module example.com/a in /w and a file in /w/x/y, rel is x/y and the result
  // example.com/a/x/y.
  if (!support::relative_to(folder, dir, rel) || rel == ".") return *module;
  return *module + "/" + rel;
}

}  // namespace kelvora::extraction
