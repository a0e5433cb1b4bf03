/*
 * Turns the specifier of a JavaScript or TypeScript import into the file it names, trying in turn
 * relative paths, tsconfig or jsconfig aliases, package.json "imports" keys, workspace packages
 * and the "@/" convention. The routes yield candidate paths, which resolve_js_import_path probes
 * on disk with extensions and index files; the last three routes count only when the probe finds a
 * file. The configuration behind them is found by climbing from the importing folder, and what is
 * read from it is kept in one Caches object that is emptied for each extraction run.
 */
#include "kelvora/extraction/import_specifiers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/foundation/ignore.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

using support::path_join;
using support::path_parent;

// Order matters: in one folder tsconfig.json is taken before jsconfig.json.
constexpr std::string_view CONFIG_NAMES[] = {"tsconfig.json", "jsconfig.json"};
// Tried in this order once "exports" has given no entry for the package itself.
constexpr std::string_view PACKAGE_ENTRY_FIELDS[] = {"svelte", "module", "main", "types"};
constexpr long long EXACT_IMPORT_KEY_BONUS = 1000000;

// ---- the per-run caches: one owner, emptied by every extraction run ----

struct Caches {
  std::unordered_map<std::string, AliasMap> tsconfig_alias;
  // Keyed by config file path, like the aliases; an empty value records a config without a usable
  // baseUrl.
  std::unordered_map<std::string, std::optional<std::string>> tsconfig_base_url;
  // Keyed by the resolved start folder, not by the manifest, so a hit saves the whole climb.
  std::unordered_map<std::string, std::optional<PackageImports>> package_imports;
  // Keyed by the workspace root together with the modification times of its manifests.
  std::unordered_map<std::string, WorkspacePackages> workspace_package;
  // Parsed manifests by path, size and modification time: the root and entry
  // lookups read the same package.json files for every bare specifier.
  std::unordered_map<std::string, std::optional<Json>> json_config;
};

Caches& caches() {
  static Caches c;
  // Registered on first use: nothing is cached before, so no run can miss a reset.
  static const bool registered = [] {
    // The reset calls caches() itself, so the registration must not run it at once: entering this
    // initialiser again while it is still running is undefined behaviour.
    register_per_run_cache_reset("js_import_specifiers", [] { caches() = Caches{}; });
    return true;
  }();
  (void)registered;
  return c;
}

// The result points into `object`, which must outlive it. Null covers both a missing key and a
// value that is no object, so callers can look up a key without checking the type first.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing: "name": 5 gives null, just as no name does.
const std::string* text_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

size_t count_char(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

std::string replace_first(const std::string& s, std::string_view from, const std::string& to) {
  const size_t at = s.find(from);
  if (at == std::string::npos) return s;
  return s.substr(0, at) + to + s.substr(at + from.size());
}

// A pattern with one "*": (prefix length, captured text) when the specifier
// starts with the prefix and ends with the suffix without the two overlapping.
std::optional<std::pair<size_t, std::string>> match_star(const std::string& specifier, const std::string& pattern) {
  // The pattern must hold a star; the callers count the stars before they come here.
  const size_t star = pattern.find('*');
  const std::string_view prefix = std::string_view(pattern).substr(0, star);
  const std::string_view suffix = std::string_view(pattern).substr(star + 1);
  // Keeps prefix and suffix from sharing bytes: "aba" starts with "ab" and ends with "ba", but has
  // 3 bytes where "ab*ba" needs at least 4.
  if (specifier.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!support::starts_with(specifier, prefix) || !support::ends_with(specifier, suffix)) return std::nullopt;
  return std::make_pair(prefix.size(), specifier.substr(prefix.size(), specifier.size() - prefix.size() - suffix.size()));
}

// ---- JSON configuration text ----

struct ParseOutcome {
  std::optional<Json> value;
  bool syntax_error = false;
  std::string message;  // the parser's description of a syntax error
  int line = 0, column = 0;
  std::string error_class, error;  // any other failure
};

// Hands failures back as data instead of throwing, so that a caller can tell a syntax error, which
// may be due to comments, from other failures and try again with strip_jsonc.
ParseOutcome parse_config_text(std::string_view text) {
  ParseOutcome out;
  try {
    out.value = support::parse_json(text);
  } catch (const ValueError& e) {
    // The position is taken from the exception's text, so this pattern must follow the wording of
    // support::parse_json; a ValueError worded otherwise is reported as a plain failure. DOTALL
    // lets the description span lines.
    static const support::Regex where(R"(parse error at line (\d+), column (\d+): (.*)$)", support::Regex::DOTALL);
    if (auto m = where.search(e.what())) {
      out.syntax_error = true;
      out.line = std::stoi(m->group(1));
      out.column = std::stoi(m->group(2));
      out.message = m->group(3);
    } else {
      out.error_class = "ValueError";
      out.error = e.what();
    }
  } catch (...) {
    out.error_class = failure_class_name(std::current_exception());
    out.error = failure_message(std::current_exception());
  }
  return out;
}

// ---- glob patterns of workspaces ----

// fnmatch over bytes: "*", "?", "[...]" with "!" negation and ranges.
bool glob_match_name(std::string_view name, std::string_view pat) {
  // Matches with a single point of return: star_p is the last "*" met and star_n the name index
  // where the text after it is tried. On a mismatch the star takes one more byte and matching
  // restarts behind it; earlier stars need no second try. For "a-b-c" against "*-c" the star grows
  // from nothing to "a-b" before "-c" fits.
  size_t n = 0, p = 0, star_p = std::string_view::npos, star_n = 0;
  auto class_end = [&](size_t at) -> size_t {  // index after "]", or npos when the class is open
    size_t i = at + 1;
    if (i < pat.size() && pat[i] == '!') ++i;
    // A "]" directly after "[" or "[!" belongs to the class instead of closing it, so "[]a]"
    // accepts "]" and "a".
    if (i < pat.size() && pat[i] == ']') ++i;
    while (i < pat.size() && pat[i] != ']') ++i;
    return i < pat.size() ? i + 1 : std::string_view::npos;
  };
  auto class_has = [&](size_t at, size_t end, char c) {  // end: index after "]"
    size_t i = at + 1;
    const bool negate = pat[i] == '!';
    if (negate) ++i;
    bool hit = false;
    while (i < end - 1) {
      // A range needs an end byte inside the class; in "[a-]" the dash stands for itself.
      if (i + 2 < end - 1 && pat[i + 1] == '-') {
        hit = hit || (pat[i] <= c && c <= pat[i + 2]);
        i += 3;
      } else {
        hit = hit || pat[i] == c;
        ++i;
      }
    }
    return hit != negate;
  };
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = p++;
      star_n = n;
      continue;
    }
    if (p < pat.size()) {
      if (pat[p] == '?') {
        ++p, ++n;
        continue;
      }
      if (pat[p] == '[') {
        const size_t end = class_end(p);
        if (end != std::string_view::npos) {
          if (class_has(p, end, name[n])) {
            p = end, ++n;
            continue;
          }
        } else if (name[n] == '[') {
          // A "[" that is never closed matches itself as an ordinary byte.
          ++p, ++n;
          continue;
        }
      } else if (pat[p] == name[n]) {
        ++p, ++n;
        continue;
      }
    }
    // With no star to widen, a mismatch is final.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Once the name is used up, stars left over match nothing, but other pattern bytes left over
  // mean failure.
  return p == pat.size();
}

bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The folder and every folder below it, pre-order, links not entered.
void each_dir_below(const std::string& top, std::vector<std::string>& out) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> subdirs;
    for (const auto& name : fs_list_dir(dir)) {
      std::string p = path_join(dir, name);
      struct stat st {};
      // lstat looks at the link and not at its target, so a link back to a parent folder cannot
      // make the walk go round for ever.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(std::move(p));
    }
    out.push_back(std::move(dir));
    // Pushed in reverse, so that the stack hands the folders out in listing order and each subtree
    // is finished before its next sibling.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
}

// ---- workspace manifests ----

std::vector<std::string> text_items(const Json& list) {
  // Items starting with "!" are left out of the list, not applied as exclusions. Anything but an
  // array gives an empty list.
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string() && !support::starts_with(item.get_ref<const std::string&>(), "!"))
      out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

// The file as read_json_config gives it, read each time.
static std::optional<Json> read_json_config_uncached(const std::string& path);

// ---- probe and resolution ----

std::string resolve_js_import_path(const std::string& candidate) {
  // Probes the path as written, then a TypeScript twin, then added extensions, then the index
  // files of a folder. When none exists the normalized path itself comes back, so a caller that
  // needs a file must check the result.
  const std::string c = support::normalize_path(candidate);
  if (fs_is_file(c)) return c;
  const std::string suffix = support::path_suffix(c);
  if (suffix == ".js" || suffix == ".jsx") {
    // TypeScript code may import a module by the name of its emitted file: "./a.js" can stand for
    // a.ts, and "./a.jsx" for a.tsx.
    const std::string twin = c.substr(0, c.size() - suffix.size()) + (suffix == ".js" ? ".ts" : ".tsx");
    if (fs_is_file(twin)) return twin;
  }
  for (std::string_view ext : JS_RESOLVE_EXTS) {
    // The extension is added to the full name, not put in place of an existing suffix, so
    // "a.config" keeps its ".config".
    std::string p = c + std::string(ext);
    if (fs_is_file(p)) return p;
  }
  if (fs_is_dir(c)) {
    for (std::string_view index : JS_INDEX_FILES) {
      std::string p = path_join(c, index);
      if (fs_is_file(p)) return p;
    }
  }
  return c;
}

std::optional<std::string> resolve_js_module_path(const std::string& specifier,
                                                  const std::optional<std::string>& start_dir) {
  // Without a start folder there is nothing to climb from, so the specifier is probed as a path.
  if (!start_dir) return resolve_js_import_path(specifier);
  const std::string& start = *start_dir;
  // A relative specifier ends here whether or not the file exists; the other routes are not tried
  // for it.
  if (support::starts_with(specifier, ".")) return resolve_js_import_path(path_join(start, specifier));
  // Aliases come before workspace packages, so an alias wins over a package of the same name. A
  // pattern that matches ends the search even when its target is not on disk.
  if (auto aliased = resolve_tsconfig_alias(specifier, load_tsconfig_aliases(start), load_tsconfig_base_url(start)))
    return resolve_js_import_path(*aliased);
  if (support::starts_with(specifier, "#"))
    if (auto found = resolve_package_import(specifier, start)) return found;
  if (auto found = resolve_workspace_import(specifier, start)) return found;
  // The convention applies where no tsconfig or jsconfig lies at or above the start folder. The
  // size check rules out a bare "@/", which names nothing.
  if (support::starts_with(specifier, "@/") && specifier.size() > 2 && !find_js_config(start)) {
    const std::string rest = specifier.substr(2);
    const std::string anchor = find_js_project_anchor(start);
    // "@/x" is looked for under the anchor's src folder first and then under the anchor itself, in
    // both cases only as an existing file.
    const std::string src = path_join(anchor, "src");
    if (fs_is_dir(src)) {
      std::string p = resolve_js_import_path(path_join(src, rest));
      if (fs_is_file(p)) return p;
    }
    std::string p = resolve_js_import_path(path_join(anchor, rest));
    if (fs_is_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<JsImportTarget> resolve_js_import_target(const std::string& specifier, const std::string& path) {
  if (specifier.empty()) return std::nullopt;
  if (auto resolved = resolve_js_module_path(specifier, path_parent(path)))
    return JsImportTarget{make_id(*resolved), *resolved};
  const size_t slash = specifier.rfind('/');
  // A specifier ending in "/" has no last segment to name, so no target is made for it.
  if (slash != std::string::npos && slash + 1 == specifier.size()) return std::nullopt;
  // An unresolved specifier still gets an id, made from the whole specifier; the absent path tells
  // callers that it stands for no known file.
  return JsImportTarget{make_id("ref", specifier), std::nullopt};
}

std::optional<RescuedSpecifier> resolve_rescued_specifier(const std::string& path, const std::string& specifier,
                                                          const AliasMap& aliases,
                                                          const std::optional<std::string>& base_url) {
  const std::string dir = path_parent(path);
  // Id and path are filled in even when the probe finds nothing; `file` is set only for a path
  // that exists.
  auto probed = [](const std::string& candidate) {
    std::string p = resolve_js_import_path(candidate);
    std::optional<std::string> file;
    if (fs_is_file(p)) file = p;
    return RescuedSpecifier{make_id(p), p, std::move(file)};
  };
  if (support::starts_with(specifier, ".")) return probed(support::normalize_path(path_join(dir, specifier)));
  if (auto aliased = resolve_tsconfig_alias(specifier, aliases, base_url)) return probed(*aliased);
  // The route through resolve_js_module_path may give back a path that is not on disk, hence the
  // file check before the result is used.
  if (support::starts_with(specifier, "@/"))
    if (auto found = resolve_js_module_path(specifier, dir); found && fs_is_file(*found))
      return RescuedSpecifier{make_id(*found), *found, *found};
  // What is left is known by its last segment: "@scope/pkg/util" gets an id made from "util" but
  // keeps the full specifier as its path. A trailing slash leaves no segment and gives nothing.
  const size_t slash = specifier.rfind('/');
  const std::string last = slash == std::string::npos ? specifier : specifier.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return RescuedSpecifier{make_id(last), specifier, std::nullopt};
}

// ---- tsconfig.json and jsconfig.json ----

std::optional<std::pair<std::string, std::string>> find_js_config(const std::string& start_dir) {
  // The nearest folder with a config wins. The climb ends at the root, where path_parent gives the
  // same folder again.
  std::string dir = support::resolve_path(start_dir);
  for (;;) {
    for (std::string_view name : CONFIG_NAMES) {
      std::string p = path_join(dir, name);
      if (fs_exists(p)) return std::make_pair(std::move(p), dir);
    }
    std::string up = path_parent(dir);
    if (up == dir) return std::nullopt;
    dir = std::move(up);
  }
}

AliasMap load_tsconfig_aliases(const std::string& start_dir) {
  const auto config = find_js_config(start_dir);
  if (!config) return {};
  auto& cache = caches().tsconfig_alias;
  if (auto it = cache.find(config->first); it != cache.end()) return it->second;
  // Starts empty for each config read from the top, so the guard against repeated "extends" does
  // not carry over between configs.
  std::set<std::string> visited;
  AliasMap aliases = read_tsconfig_aliases(config->first, config->second, visited);
  // An empty map is cached as well: a config that cannot be parsed is not read and warned about
  // again for each import that reaches it.
  cache.emplace(config->first, aliases);
  return aliases;
}

std::optional<std::string> load_tsconfig_base_url(const std::string& start_dir) {
  const auto config = find_js_config(start_dir);
  if (!config) return std::nullopt;
  auto& cache = caches().tsconfig_base_url;
  if (auto it = cache.find(config->first); it != cache.end()) return it->second;
  std::optional<std::string> base;
  // Takes baseUrl from the nearest config itself; "extends" is not followed here, as it is for the
  // aliases. The result is joined to the config's folder, not to the importing one.
  if (const auto data = read_json_config(config->first)) {
    const Json* options = member(*data, "compilerOptions");
    const std::string* url = options ? text_member(*options, "baseUrl") : nullptr;
    if (url && !url->empty()) base = support::normalize_path(path_join(config->second, *url));
  }
  cache.emplace(config->first, base);
  return base;
}

std::optional<std::tuple<AliasSpecificity, std::string, bool>> match_tsconfig_alias(const std::string& specifier,
                                                                                     const std::string& pattern) {
  if (pattern.find('*') != std::string::npos) {
    if (count_char(pattern, '*') != 1) return std::nullopt;
    auto m = match_star(specifier, pattern);
    if (!m) return std::nullopt;
    return std::make_tuple(AliasSpecificity{1, -static_cast<int>(m->first)}, std::move(m->second), true);
  }
  if (pattern == specifier)
    return std::make_tuple(AliasSpecificity{0, -static_cast<int>(pattern.size())}, std::string(), false);
  // A pattern without a star also covers what lies below it: "@lib/" loses its slash and matches
  // "@lib/x" with rest "x". The slash demanded after it keeps "@library" from matching.
  std::string trimmed = pattern;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (!trimmed.empty() && support::starts_with(specifier, trimmed + "/")) {
    std::string rest = specifier.substr(trimmed.size() + 1);
    // Drops further leading slashes. When the rest is empty or all slashes the search gives npos,
    // and min then clears the whole rest.
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of('/')));
    return std::make_tuple(AliasSpecificity{2, -static_cast<int>(trimmed.size())}, std::move(rest), false);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_tsconfig_alias(const std::string& specifier, const AliasMap& aliases,
                                                  const std::optional<std::string>& base_url) {
  const std::vector<std::string>* best_targets = nullptr;
  std::optional<std::tuple<AliasSpecificity, std::string, bool>> best;
  for (const auto& [pattern, targets] : aliases) {
    auto m = match_tsconfig_alias(specifier, pattern);
    // The strict comparison keeps the earlier pattern on equal rank, so the order of the alias map
    // counts.
    if (m && (!best || std::get<0>(*m) < std::get<0>(*best))) {
      best = std::move(m);
      best_targets = &targets;
    }
  }
  if (!best) {
    // baseUrl is tried only when no pattern matches, and only an existing file counts; a package
    // name such as "react" can then go on to the later routes.
    if (!base_url) return std::nullopt;
    std::string p = resolve_js_import_path(support::normalize_path(path_join(*base_url, specifier)));
    if (fs_is_file(p)) return p;
    return std::nullopt;
  }
  const auto& [specificity, captured, wildcard] = *best;
  std::vector<std::string> candidates;
  for (const auto& target : *best_targets) {
    if (wildcard)
      candidates.push_back(support::normalize_path(captured.empty() ? target : replace_first(target, "*", captured)));
    else
      candidates.push_back(captured.empty() ? target : support::normalize_path(path_join(target, captured)));
  }
  for (const auto& c : candidates) {
    std::string p = resolve_js_import_path(c);
    if (fs_is_file(p)) return p;
  }
  if (candidates.empty()) return std::nullopt;
  // None of the targets exists, so the first one stands for the import; callers that need a file
  // check for it.
  return candidates.front();
}

AliasMap read_tsconfig_aliases(const std::string& config_path, const std::string& config_dir,
                               std::set<std::string>& visited) {
  // Extended configs are merged first, in their listed order, and this config's own "paths" last,
  // so the later definition of a pattern wins. Targets are joined to their own config's folder
  // before the merge, and so keep their meaning when inherited.
  AliasMap aliases;
  // Ends cycles of configs that extend each other. A config reached by two branches contributes on
  // the first visit only.
  if (!visited.insert(config_path).second) return aliases;

  std::string text;
  try {
    text = support::read_file_bytes(config_path);
  } catch (...) {
    const auto failure = std::current_exception();
    support::err_line("  warning: could not read " + config_path + " (" + failure_class_name(failure) + ": " +
                      failure_message(failure) + ")");
    return aliases;
  }
  if (!support::is_valid_utf8(text)) {
    support::err_line("  warning: could not read " + config_path +
                      " (UnicodeDecodeError: 'utf-8' codec can't decode the file: invalid UTF-8)");
    return aliases;
  }
  ParseOutcome parsed = parse_config_text(text);
  // Plain JSON is tried first and comments are stripped only after a syntax error; other failures
  // go straight to the warning.
  if (parsed.syntax_error) parsed = parse_config_text(strip_jsonc(text));
  if (!parsed.value) {
    if (parsed.syntax_error)
      support::err_line("  warning: failed to parse " + config_path + " as JSON/JSONC (" + parsed.message +
                        " at line " + std::to_string(parsed.line) + " col " + std::to_string(parsed.column) + ")");
    else
      support::err_line("  warning: failed to parse " + config_path + " (" + parsed.error_class + ": " +
                        parsed.error + ")");
    return aliases;
  }
  const Json& data = *parsed.value;
  if (!data.is_object()) return aliases;

  // Overwriting in place keeps an inherited pattern's position, which settles ties in
  // resolve_tsconfig_alias; a new pattern goes to the end.
  auto set_pattern = [&](const std::string& pattern, std::vector<std::string> targets) {
    for (auto& entry : aliases)
      if (entry.first == pattern) {
        entry.second = std::move(targets);
        return;
      }
    aliases.emplace_back(pattern, std::move(targets));
  };

  std::vector<std::string> extends;
  if (const Json* ext = member(data, "extends")) {
    if (ext->is_string()) extends.push_back(ext->get<std::string>());
    if (ext->is_array())
      for (const auto& item : *ext)
        if (item.is_string()) extends.push_back(item.get<std::string>());
  }
  for (const auto& entry : extends) {
    // An entry starting with "@" has the form of a scoped package name and is passed over; the
    // rest are taken as paths relative to this config's folder.
    if (entry.empty() || entry.front() == '@') continue;
    std::string base = support::resolve_path(path_join(config_dir, entry));
    // The extension may be left out: "./base" is looked up as base.json.
    if (support::path_suffix(base).empty()) base += ".json";
    if (!fs_exists(base)) continue;
    for (auto& [pattern, targets] : read_tsconfig_aliases(base, path_parent(base), visited))
      set_pattern(pattern, std::move(targets));
  }

  const Json* options = member(data, "compilerOptions");
  if (!options || !options->is_object()) return aliases;
  const std::string* base_url = text_member(*options, "baseUrl");
  // Targets in "paths" are relative to baseUrl when there is one, else to the folder of the
  // config.
  const std::string paths_base = base_url && !base_url->empty() ? path_join(config_dir, *base_url) : config_dir;
  const Json* paths = member(*options, "paths");
  if (!paths || !paths->is_object()) return aliases;
  // A pattern whose list holds no usable string is skipped, which leaves an inherited definition
  // of it in force.
  for (auto it = paths->begin(); it != paths->end(); ++it) {
    if (!it.value().is_array() || it.value().empty()) continue;
    std::vector<std::string> targets;
    for (const auto& t : it.value())
      if (t.is_string() && !t.get_ref<const std::string&>().empty())
        targets.push_back(path_join(paths_base, t.get_ref<const std::string&>()));
    if (!targets.empty()) set_pattern(it.key(), std::move(targets));
  }
  return aliases;
}

std::optional<Json> read_json_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Size and time are part of the key, so a manifest rewritten during a run gets a fresh entry.
  // The older entry stays behind until the next reset.
  std::string key = path;
  key += '\n' + std::to_string(st.st_size) + '\t' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
  auto& memo = caches().json_config;
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  // A file that cannot be read or parsed is remembered as absent, so it is not parsed again while
  // size and time stay the same.
  std::optional<Json> value = read_json_config_uncached(path);
  memo.emplace(std::move(key), value);
  return value;
}

static std::optional<Json> read_json_config_uncached(const std::string& path) {
  std::string text;
  try {
    // Bad bytes are repaired here and failures stay silent, whereas read_tsconfig_aliases rejects
    // such text with a warning.
    text = support::utf8_sanitize(support::read_file_bytes(path));
  } catch (...) {
    return std::nullopt;
  }
  ParseOutcome parsed = parse_config_text(text);
  if (!parsed.value) parsed = parse_config_text(strip_jsonc(text));
  // Callers can rely on an object at the top level: an array or a single value counts as no
  // configuration.
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return std::move(parsed.value);
}

std::string strip_jsonc(std::string_view text) {
  // Copies the text without its comments. Strings are copied whole, so the "//" in "a//b" is not
  // taken for the start of a comment.
  std::string kept;
  kept.reserve(text.size());
  const size_t n = text.size();
  // Once a search for a closing quote or "*/" ran to the end, every later one would too.
  bool strings_open = false, blocks_open = false;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"' && !strings_open) {
      // A backslash also skips the byte after it, so an escaped quote does not end the string.
      // That step can carry j past the end, which the next test treats as unclosed.
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j < n) {
        kept.append(text.substr(i, j + 1 - i));
        i = j + 1;
        continue;
      }
      strings_open = true;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*' && !blocks_open) {
      const size_t close = text.find("*/", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
      blocks_open = true;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const size_t eol = text.find('\n', i + 2);
      // The line break itself is kept, so that the text before and after the comment stays on
      // separate lines.
      i = eol == std::string_view::npos ? n : eol;
      continue;
    }
    kept.push_back(c);
    ++i;
  }
  static const support::Regex trailing_comma(R"(,(\s*[}\]]))");
  return trailing_comma.sub(kept, "$1");
}

// ---- workspaces ----

std::optional<std::string> find_workspace_root(const std::string& start_dir) {
  std::string dir = support::resolve_path(start_dir);
  for (;;) {
    // A pnpm-workspace.yaml marks the root by being there, while a package.json must have a
    // "workspaces" key; a member package's own manifest therefore does not stop the climb.
    if (fs_exists(path_join(dir, "pnpm-workspace.yaml"))) return dir;
    const std::string manifest = path_join(dir, "package.json");
    if (fs_is_file(manifest))
      if (const auto data = read_json_config(manifest); data && data->contains("workspaces")) return dir;
    std::string up = path_parent(dir);
    if (up == dir) return std::nullopt;
    dir = std::move(up);
  }
}

std::vector<std::string> workspace_globs(const std::string& root) {
  const std::string pnpm = path_join(root, "pnpm-workspace.yaml");
  // The pnpm file takes precedence: when it exists, "workspaces" in package.json is not read, even
  // if the file lists nothing.
  if (fs_exists(pnpm)) return pnpm_workspace_globs(pnpm);
  const auto data = read_json_config(path_join(root, "package.json"));
  if (!data) return {};
  const Json* ws = member(*data, "workspaces");
  if (!ws) return {};
  // "workspaces" may be the list itself or an object that holds the list under "packages".
  if (ws->is_array()) return text_items(*ws);
  if (const Json* packages = member(*ws, "packages")) return text_items(*packages);
  return {};
}

std::vector<std::string> pnpm_workspace_globs(const std::string& file) {
  std::vector<std::string> globs;
  std::string text;
  try {
    text = support::utf8_sanitize(support::read_file_bytes(file));
  } catch (...) {
    return globs;
  }
  // Reads the file line by line and keeps just the items below "packages:"; no YAML parser is
  // involved.
  bool in_list = false;
  for (std::string raw : support::split(text, "\n")) {
    // Removes the carriage return of CRLF files. `raw` keeps its indentation, which is needed
    // below to see where the list ends.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = support::strip(raw);
    if (line.empty() || line.front() == '#') continue;
    if (support::starts_with(line, "packages:")) {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    if (line.front() == '-') {
      std::string value = support::strip_chars(support::strip(line.substr(1)), "'\"");
      if (!value.empty() && value.front() != '!') globs.push_back(std::move(value));
    } else if (raw.front() != ' ' && raw.front() != '\t') {
      // An unindented line that is no list item starts another top-level key, so the items after
      // it are not packages.
      in_list = false;
    }
  }
  return globs;
}

std::vector<std::string> glob_under(const std::string& root, const std::string& pattern) {
  if (pattern.empty() || support::is_posix_absolute(pattern)) return {};
  std::vector<std::string> current{root};
  for (const auto& part : support::split(pattern, "/")) {
    if (part.empty() || part == ".") continue;
    std::vector<std::string> next;
    for (const auto& dir : current) {
      if (part == "**") {
        // "**" also stands for no folder at all, as the starting folder itself is part of the
        // list.
        each_dir_below(dir, next);
      } else if (has_glob_chars(part)) {
        // Files match here as well as folders; load_workspace_packages later drops whatever holds
        // no package.json.
        for (const auto& name : fs_list_dir(dir))
          if (glob_match_name(name, part)) next.push_back(path_join(dir, name));
      } else {
        std::string p = path_join(dir, part);
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) next.push_back(std::move(p));
      }
    }
    // Patterns with more than one "**" reach a folder by several ways. Repeats are dropped while
    // the order of first finds is kept.
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& p : next)
      if (seen.insert(p).second) unique.push_back(std::move(p));
    current = std::move(unique);
  }
  return current;
}

WorkspacePackages load_workspace_packages(const std::string& start_dir) {
  const auto root = find_workspace_root(start_dir);
  if (!root) return {};
  // The time of each manifest present goes into the key, so an edited, added or removed manifest
  // leads to a new scan. A time that cannot be read counts as 0.
  std::string key = *root;
  for (std::string_view name : WORKSPACE_MANIFEST_NAMES) {
    const std::string manifest = path_join(*root, name);
    if (!fs_exists(manifest)) continue;
    key += "\n" + std::string(name) + "\t" + std::to_string(fs_mtime_ns(manifest).value_or(0));
  }
  auto& cache = caches().workspace_package;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  WorkspacePackages packages;
  for (const auto& glob : workspace_globs(*root)) {
    // "." and "./" name the root itself as a package.
    const std::vector<std::string> dirs = glob == "." || glob == "./" ? std::vector<std::string>{*root}
                                                                        : glob_under(*root, glob);
    for (const auto& dir : dirs) {
      const std::string manifest = path_join(dir, "package.json");
      if (!fs_is_file(manifest)) continue;
      const auto data = read_json_config(manifest);
      const std::string* name = data ? text_member(*data, "name") : nullptr;
      if (!name || name->empty()) continue;
      // A name met again keeps its place in the list but takes the later folder. The list's order
      // is the order in which resolve_workspace_import tries the packages.
      auto same = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.first == *name; });
      if (same != packages.end())
        same->second = dir;
      else
        packages.emplace_back(*name, dir);
    }
  }
  cache.emplace(key, packages);
  return packages;
}

std::optional<std::string> resolve_export_target(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  // Conditions are tried in the order of the priority list, not as the manifest writes them. A
  // nested object that yields nothing passes on to the next condition.
  for (std::string_view condition : EXPORT_CONDITION_PRIORITY) {
    auto it = value.find(std::string(condition));
    if (it == value.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object())
      if (auto found = resolve_export_target(*it)) return found;
  }
  return std::nullopt;
}

bool contained_in_package(const std::string& path, const std::string& package_dir) {
  std::string rel;
  // Both paths are resolved first, so a target such as "../x" is judged by the folder it leads to
  // and not by its spelling.
  return support::relative_to(support::resolve_path(path), support::resolve_path(package_dir), rel);
}

std::vector<std::string> package_entry_candidates(const std::string& package_dir, const std::string& subpath) {
  // A manifest that is missing or unreadable acts as an empty object, which leaves the default
  // entries. The copy is held for the whole function because `exports` points into it.
  const Json data = read_json_config(path_join(package_dir, "package.json")).value_or(Json::object());
  const Json* exports = member(data, "exports");
  if (!subpath.empty()) {
    // The subpath taken directly under the package folder, used when "exports" is no object,
    // matches nothing, or has an exact key that leads out of the package.
    const std::string fallback = path_join(package_dir, subpath);
    if (!exports || !exports->is_object()) return {fallback};
    const std::string wanted = "./" + subpath;
    if (const Json* exact = member(*exports, wanted.c_str()))
      if (auto target = resolve_export_target(*exact)) {
        std::string candidate = path_join(package_dir, *target);
        if (contained_in_package(candidate, package_dir)) return {candidate};
        return {fallback};
      }
    // The first fitting wildcard key wins, in the object's iteration order; a key whose target has
    // no star or leads out of the package is passed over.
    for (auto it = exports->begin(); it != exports->end(); ++it) {
      const std::string& key = it.key();
      if (count_char(key, '*') != 1) continue;
      auto m = match_star(wanted, key);
      if (!m) continue;
      const auto target = resolve_export_target(it.value());
      if (!target || target->find('*') == std::string::npos) continue;
      std::string candidate = path_join(package_dir, support::replace_all(*target, "*", m->second));
      if (contained_in_package(candidate, package_dir)) return {candidate};
    }
    return {fallback};
  }
  if (exports && exports->is_string()) return {path_join(package_dir, exports->get_ref<const std::string&>())};
  if (exports && exports->is_object())
    if (const Json* dot = member(*exports, "."))
      if (auto target = resolve_export_target(*dot)) return {path_join(package_dir, *target)};
  // Without an entry from "exports" the older manifest fields are listed, then the usual index
  // places. Nothing is probed here; the caller adds extensions such as the one "src/index" lacks.
  std::vector<std::string> out;
  for (std::string_view field : PACKAGE_ENTRY_FIELDS)
    if (const std::string* v = text_member(data, std::string(field).c_str())) out.push_back(path_join(package_dir, *v));
  out.push_back(path_join(package_dir, "src/index"));
  out.push_back(path_join(package_dir, "index"));
  return out;
}

std::optional<std::string> resolve_workspace_import(const std::string& specifier, const std::string& start_dir) {
  for (const auto& [name, dir] : load_workspace_packages(start_dir)) {
    std::string subpath;
    if (specifier == name) {
    } else if (support::starts_with(specifier, name + "/")) {
      // The slash after the name is part of the test, so the package "ui" does not claim "ui-kit".
      // A specifier equal to the name leaves the subpath empty, which asks for the package's main
      // entry.
      subpath = specifier.substr(name.size() + 1);
    } else {
      continue;
    }
    // When no candidate exists the loop goes on to the next package, whose name may also be a
    // prefix of the specifier.
    for (const auto& candidate : package_entry_candidates(dir, subpath)) {
      std::string p = resolve_js_import_path(candidate);
      if (fs_is_file(p)) return p;
    }
  }
  return std::nullopt;
}

// ---- "@/" anchor ----

std::string find_js_project_anchor(const std::string& start_dir) {
  const std::string start = support::resolve_path(start_dir);
  std::optional<std::string> home;
  try {
    // When the home folder cannot be told, the climb simply runs without that stop.
    home = support::resolve_path(support::home_dir());
  } catch (const Error&) {
  }
  for (std::string dir = start;;) {
    // Tested before the manifests, so a package.json lying in the home folder does not turn all of
    // it into one project.
    if (home && dir == *home) break;
    if (fs_is_file(path_join(dir, "package.json")) || fs_is_file(path_join(dir, "pnpm-workspace.yaml"))) return dir;
    std::string up = path_parent(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  // With no manifest below home or the root, the version control root serves as anchor, and
  // failing that the start folder.
  if (auto vcs = foundation::detail::find_vcs_root(start_dir)) return *vcs;
  return start;
}

// ---- package "imports" ----

std::optional<PackageImports> load_package_imports(const std::string& start_dir) {
  const std::string start = support::resolve_path(start_dir);
  auto& cache = caches().package_imports;
  if (auto it = cache.find(start); it != cache.end()) return it->second;
  std::optional<PackageImports> found;
  for (std::string dir = start;;) {
    const std::string manifest = path_join(dir, "package.json");
    if (fs_is_file(manifest)) {
      const auto data = read_json_config(manifest);
      const Json* imports = data ? member(*data, "imports") : nullptr;
      // The folder is stored with the map because targets are relative to the manifest, not to the
      // importing file.
      if (imports && imports->is_object() && !imports->empty()) found = PackageImports{dir, *imports};
      // The nearest package.json decides even when it has no "imports"; an outer manifest is not
      // consulted.
      break;
    }
    std::string up = path_parent(dir);
    if (up == dir) break;
    dir = std::move(up);
  }
  cache.emplace(start, found);
  return found;
}

std::optional<std::tuple<long long, std::string, bool>> match_subpath_import(const std::string& specifier,
                                                                             const std::string& pattern) {
  // Unlike a tsconfig pattern, a key without a star has to equal the specifier; it does not cover
  // paths below it. For wildcards a longer prefix gives a lower rank and so wins.
  if (pattern.find('*') != std::string::npos) {
    if (count_char(pattern, '*') != 1) return std::nullopt;
    auto m = match_star(specifier, pattern);
    if (!m) return std::nullopt;
    return std::make_tuple(-static_cast<long long>(m->first), std::move(m->second), true);
  }
  if (pattern == specifier)
    return std::make_tuple(-(static_cast<long long>(pattern.size()) + EXACT_IMPORT_KEY_BONUS), std::string(), false);
  return std::nullopt;
}

std::optional<std::string> resolve_package_import(const std::string& specifier, const std::string& start_dir) {
  if (!support::starts_with(specifier, "#")) return std::nullopt;
  const auto imports = load_package_imports(start_dir);
  if (!imports) return std::nullopt;
  const Json* best_value = nullptr;
  std::optional<std::tuple<long long, std::string, bool>> best;
  for (auto it = imports->second.begin(); it != imports->second.end(); ++it) {
    if (!support::starts_with(it.key(), "#")) continue;
    auto m = match_subpath_import(specifier, it.key());
    if (m && (!best || std::get<0>(*m) < std::get<0>(*best))) {
      best = std::move(m);
      best_value = &it.value();
    }
  }
  if (!best) return std::nullopt;
  auto target = resolve_export_target(*best_value);
  // Only targets inside the package's own folder tree notation, starting with "./", are followed;
  // one that names another package gives no result.
  if (!target || !support::starts_with(*target, "./")) return std::nullopt;
  const auto& [specificity, captured, wildcard] = *best;
  if (wildcard && !captured.empty()) target = replace_first(*target, "*", captured);
  std::string p = resolve_js_import_path(support::normalize_path(path_join(imports->first, *target)));
  if (fs_is_file(p)) return p;
  return std::nullopt;
}

// Empties all the maps together, as the registered per-run reset does, so that no alias or package
// list outlives the manifests it was built from.
void reset_js_resolution_caches() { caches() = Caches{}; }

}  // namespace kelvora::extraction::detail
