/*
 * Scans a folder tree and reports, as one JSON record, the files of each type, a word total, and
 * what was left out and why. detect() works in two passes: a walk prunes folders and collects
 * candidate paths, then the sorted candidates go through a chain of rules in which the first match
 * decides. The ignore rules are shared by both passes and grow as the walk enters folders, so the
 * second pass must wait until the walk is done. The small helpers above it answer file-system
 * questions, and is_noise_dir uses them to look inside folders whose name alone proves nothing.
 */
#include "kelvora/foundation/detect.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/foundation/classify.hpp"
#include "kelvora/foundation/documents.hpp"
#include "kelvora/foundation/google_workspace.hpp"
#include "kelvora/foundation/ignore.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

// These texts start with a space because they are appended to a path in skipped_sensitive. Such an
// entry is therefore not a usable path, while a file held back as sensitive is listed bare.
constexpr const char* OUTSIDE_ROOT = " [symlink target outside scan root]";
constexpr const char* NOT_REGULAR = " [not a regular file]";
constexpr const char* GWS_SKIPPED =
    " [Google Workspace shortcut skipped - pass --google-workspace or set KELVORA_GOOGLE_WORKSPACE=1]";
constexpr const char* OFFICE_FAILED =
    " [office conversion failed - the .docx/.xlsx reader could not produce text; check that the file is a "
    "valid, unencrypted Office document]";

// One listed name. Whatever is not a folder has is_dir false, so sockets, pipes and dangling links
// count as files until detect() checks them.
struct Entry {
  std::string name;
  bool is_dir = false;   // a folder, links followed
  bool is_link = false;
};

bool lstat_ok(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }
bool stat_ok(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_dir_path(const std::string& p) {
  struct stat st {};
  return stat_ok(p, st) && S_ISDIR(st.st_mode);
}

// The entries of a folder in the order the file system gives them.
bool list_dir(const std::string& folder, std::vector<Entry>& out, int& err) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be zero before each call, and the stat calls in the loop may set it, for instance on a
  // dangling link.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en;
    en.name = std::move(name);
    // Some file systems report DT_UNKNOWN for every entry, so the type then has to come from lstat
    // and stat. The common case of a plain file costs no extra call.
    if (e->d_type == DT_DIR) {
      en.is_dir = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      const std::string full = support::path_join(folder, en.name);
      struct stat st {};
      if (e->d_type == DT_UNKNOWN && lstat_ok(full, st)) en.is_link = S_ISLNK(st.st_mode);
      if (e->d_type == DT_LNK) en.is_link = true;
      en.is_dir = is_dir_path(full);
    }
    out.push_back(std::move(en));
    errno = 0;
  }
  // Saved before closedir, which may change errno. After a failure part-way, out still holds the
  // entries read so far, so callers must go by the return value.
  err = errno;
  ::closedir(d);
  return err == 0;
}

// Real path of an existing path; false when it cannot be formed (missing part, loop).
bool real_path(const std::string& p, std::string& out) {
  // realpath requires a buffer of at least PATH_MAX bytes when it is given one.
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return false;
  out = buf;
  return true;
}

// Purely textual, so both paths must be resolved the same way first. The separator test keeps
// "/a/bc" from passing as below "/a/b", and "/" needs its own case because the character after it
// is not a second slash.
bool is_at_or_below(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base == "/") return support::starts_with(path, "/");
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// Marks folders in the record's lists, so "build/" can be told from a file named "build".
std::string with_sep(const std::string& p) { return p + "/"; }

bool has_regular_file(const std::string& folder, std::string_view name) {
  struct stat st {};
  return stat_ok(support::path_join(folder, std::string(name)), st) && S_ISREG(st.st_mode);
}

bool has_dir(const std::string& folder, std::string_view name) {
  return is_dir_path(support::path_join(folder, std::string(name)));
}

// Only the name is lowered, so the entries of BUILD_OUTPUT_SUFFIXES must be lower case to match.
bool ends_with_build_suffix(const std::string& name) {
  std::string lower = support::ascii_lower(name);
  for (auto s : detail::BUILD_OUTPUT_SUFFIXES)
    if (support::ends_with(lower, s)) return true;
  return false;
}

// Evidence searches throw on any OS error so that the caller keeps the folder.
struct EvidenceError {};

std::vector<Entry> entries_or_throw(const std::string& folder) {
  std::vector<Entry> out;
  int err = 0;
  if (!list_dir(folder, out, err)) throw EvidenceError{};
  return out;
}

// The single-file checks come first because they need no listing. If lib exists but cannot be
// listed, the search throws before conda-meta is looked at, and is_noise_dir then keeps the
// folder.
bool venv_evidence(const std::string& folder) {
  if (has_regular_file(folder, "pyvenv.cfg")) return true;
  if (has_regular_file(folder, "bin/activate") || has_regular_file(folder, "Scripts/activate")) return true;
  std::string lib = support::path_join(folder, "lib");
  if (is_dir_path(lib)) {
    for (const auto& e : entries_or_throw(lib))
      if (::fnmatch("python*", e.name.c_str(), FNM_PERIOD) == 0) return true;
  }
  return has_dir(folder, "conda-meta");
}

// Uses stat alone and so does not throw: an artifact that cannot be read counts as absent.
bool coverage_evidence(const std::string& folder) {
  for (auto f : detail::COVERAGE_ARTIFACT_FILES)
    if (has_regular_file(folder, f)) return true;
  for (auto d : detail::COVERAGE_ARTIFACT_DIRS)
    if (has_dir(folder, d)) return true;
  return false;
}

bool build_output_evidence(const std::string& folder) {
  if (has_dir(folder, "production") || has_dir(folder, "_next")) return true;
  auto top = entries_or_throw(folder);
  for (const auto& e : top) {
    // A name that is no folder may still be a dangling link or a socket, so the hit is confirmed
    // with a stat.
    if (!e.is_dir && ends_with_build_suffix(e.name) && has_regular_file(folder, e.name)) return true;
  }
  // One budget covers the entries of all subfolders together, not each one. With a budget of 2,
  // two second-level entries are tested and the third ends the search with false, which keeps the
  // cost bounded in a large folder.
  int budget = detail::OUT_SECOND_LEVEL_BUDGET;
  for (const auto& e : top) {
    if (!e.is_dir) continue;
    std::string sub = support::path_join(folder, e.name);
    for (const auto& s : entries_or_throw(sub)) {
      if (budget-- <= 0) return false;
      if (!s.is_dir && ends_with_build_suffix(s.name) && has_regular_file(sub, s.name)) return true;
    }
  }
  return false;
}

bool snapshot_evidence(const std::string& folder) {
  for (const auto& e : entries_or_throw(folder))
    if (support::ends_with(e.name, ".snap")) return true;
  return false;
}

std::string os_error_text(int err) { return std::strerror(err); }

// A folder still to be visited. Items with memory_tree set bypass the output, noise, ignore and
// outside-root tests of the walk, and their children inherit the flag.
struct WalkItem {
  std::string path;
  bool memory_tree;
  // Real paths of the folders above and including this one (only when following links).
  std::shared_ptr<const std::vector<std::string>> chain;
};

}  // namespace

namespace detail {

// Binary search, so SKIP_FILES must stay sorted by byte; a name added out of order may not be
// found. SKIP_DIRS below is searched linearly and has no such rule.
bool is_skip_file(std::string_view name) { return std::binary_search(SKIP_FILES.begin(), SKIP_FILES.end(), name); }

bool in_skip_dirs(std::string_view name) {
  return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

// Builds the text backwards and reverses it at the end. 1234567 is collected as "765,432,1" and
// becomes "1,234,567"; a minus sign is pushed last so that it ends up in front.
std::string group_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  if (n < 0) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

}  // namespace detail

// Judges a folder by its name, and for ambiguous names by its contents. Without a parent there is
// nowhere to look, so those names are kept. Each ambiguous branch returns its own answer, so
// "my_env" without evidence is not tried against the later rules.
bool is_noise_dir(const std::string& part, const std::optional<std::string>& parent) {
  if (detail::in_skip_dirs(part)) return true;
  try {
    if (part == "env" || part == ".env" || support::ends_with(part, "_env")) {
      return parent && venv_evidence(support::path_join(*parent, part));
    }
    if (part == "coverage") return parent && coverage_evidence(support::path_join(*parent, part));
    if (part == "out") return parent && build_output_evidence(support::path_join(*parent, part));
    if (part == "snapshots") {
      if (!parent) return false;
      std::string pname = support::path_name(*parent);
      // Under one of these parent names the folder is noise by position alone, with no look at its
      // contents.
      for (auto r : detail::JS_SNAPSHOT_TEST_ROOTS)
        if (pname == r) return true;
      return snapshot_evidence(support::path_join(*parent, part));
    }
  } catch (const EvidenceError&) {
    // A folder that could not be examined is kept: scanning too much is preferred to dropping
    // sources unseen.
    return false;
  }
  if (support::ends_with(part, "_venv")) return true;
  if (support::ends_with(part, ".egg-info")) return true;
  // Matches worktrees directly inside a dot folder, such as ".git/worktrees"; a folder of that
  // name elsewhere is scanned.
  if (part == "worktrees" && parent && support::starts_with(support::path_name(*parent), ".")) return true;
  return false;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return stat_ok(path, st) && S_ISREG(st.st_mode);
}

// Follows links, so a dangling link does not exist by this test.
bool path_exists(const std::string& path) {
  struct stat st {};
  return stat_ok(path, st);
}

namespace {

// Where a path leads: links followed, a missing tail appended lexically; false on a loop.
bool resolve_leading(const std::string& p, std::string& out) {
  bool met_link = false;
  std::string plain = support::resolve_path(p, met_link);
  // With no link on the way there is no loop, and the system's answer, where it
  // has one, is the same: the run's memo answers most paths without asking.
  if (met_link) {
    if (real_path(p, out)) return true;
    // errno still comes from the failed realpath call. Only a loop makes the path unresolvable;
    // any other failure falls through to the resolved form computed above.
    if (errno == ELOOP) return false;
  }
  // A missing component is no failure: resolve what exists, append the rest.
  out = std::move(plain);
  return true;
}

// `resolved_root` is where the root leads, or nothing when the root loops.
bool resolves_under(const std::string& path, const std::optional<std::string>& resolved_root) {
  std::string rp;
  return resolved_root && resolve_leading(path, rp) && is_at_or_below(rp, *resolved_root);
}

std::optional<std::string> root_leading(const std::string& root) {
  std::string rr;
  if (!resolve_leading(root, rr)) return std::nullopt;
  return rr;
}

}  // namespace

bool resolves_under_root(const std::string& path, const std::string& root) {
  return resolves_under(path, root_leading(root));
}

// Looks only at the root's direct entries, and an unreadable root gives false. detect() does not
// call this: with follow_symlinks unset it does not follow, so a caller that wants this answer
// must pass it in.
bool auto_follow_symlinks(const std::string& root) {
  std::vector<Entry> entries;
  int err = 0;
  if (!list_dir(root, entries, err)) return false;
  for (const auto& e : entries)
    if (e.is_link) return true;
  return false;
}

Json detect(const std::string& root_arg, const DetectOptions& options) {
  const bool follow = options.follow_symlinks.value_or(false);
  const bool google = options.google_workspace ? *options.google_workspace : google_workspace_enabled();
  const std::string root = support::resolve_path(root_arg);
  const std::optional<std::string> leading_root = root_leading(root);

  // 1. The configured output folder and how it is recognised.
  const std::string& setting = KELVORA_OUT();
  const std::string out_dir = support::is_posix_absolute(setting) ? setting : support::path_join(root, setting);
  // Holds the configured name and the real one, since either may turn up in a listing. If "out" is
  // a link to "/data/build7", both "out" and "build7" are candidates. This is only a cheap filter:
  // the walk then compares full resolved paths, so an unrelated folder called "out" is not taken
  // for the output folder.
  std::unordered_set<std::string> out_names{support::path_name(support::normalize_path(out_dir))};
  std::string out_compare;
  {
    std::string real;
    out_compare = real_path(out_dir, real) ? real : support::resolve_path(out_dir);
    out_names.insert(support::path_name(out_compare));
  }

  // 2. The retired include file.
  warn_if_kelvorainclude(root);

  // 3. Ignore rules of the root chain plus the caller's lines.
  ScanIgnore ignore(root, options.extra_excludes, options.gitignore);

  Json skipped_sensitive = Json::array();
  Json walk_errors = Json::array();
  std::vector<std::string> ignored, pruned, unclassified;
  std::vector<std::string> candidates;
  // The two walks can meet the same path, for example when the output folder is the root itself.
  // The set lets each path become a candidate once.
  std::unordered_set<std::string> taken;

  // 4. The scan roots: the tree and the output folder's memory folder.
  const std::string memory_dir = support::path_join(out_dir, "memory");
  const bool memory_exists = is_dir_path(memory_dir);
  // The tree walk prunes the output folder, so the memory folder inside it would be lost without a
  // start of its own.
  std::vector<WalkItem> roots{{root, false, nullptr}};
  if (memory_exists) roots.push_back({memory_dir, true, nullptr});

  // 5. Walk top-down, depth first, children in listing order.
  for (const auto& start : roots) {
    std::vector<WalkItem> stack{start};
    if (follow) {
      std::string real;
      auto chain = std::make_shared<std::vector<std::string>>();
      if (real_path(start.path, real)) chain->push_back(real);
      stack.back().chain = chain;
    }
    while (!stack.empty()) {
      // Moved into a local because the references to its path below must outlive the pop and later
      // growth of the stack.
      WalkItem item = std::move(stack.back());
      stack.pop_back();
      const std::string& folder = item.path;
      std::vector<Entry> entries;
      int err = 0;
      // Entries from a partial listing are discarded and the walk goes on with the next folder, so
      // one unreadable folder does not end the scan.
      if (!list_dir(folder, entries, err)) {
        std::string text = os_error_text(err);
        walk_errors.push_back(folder + ": " + text);
        support::diag_warning(fmt::format(
            "could not scan {} ({}); its files are missing from this run's enumeration.", folder, text));
        continue;
      }
      // Rules must be added before the children are tested, since they apply to them. The root is
      // left out because its rules were loaded when the ignore object was built.
      if (!item.memory_tree && folder != root) {
        FolderIgnoreFiles listed{false, false};
        for (const auto& e : entries) {
          if (e.name == ".gitignore") listed.gitignore = true;
          if (e.name == ".kelvoraignore") listed.kelvoraignore = true;
        }
        ignore.add_folder(folder, listed);
      }

      std::vector<WalkItem> children;
      for (const auto& e : entries) {
        const std::string child = support::path_join(folder, e.name);
        if (!e.is_dir) {
          if (detail::is_skip_file(e.name)) continue;
          if (taken.insert(child).second) {
            if (!e.is_link) support::note_plain_entry(folder, e.name);
            candidates.push_back(child);
          }
          continue;
        }
        // The order decides which list names the folder: one that is both noise and ignored
        // appears only as pruned. A folder stopped here is not entered, so its files appear in no
        // list.
        if (!item.memory_tree) {
          if (out_names.count(e.name)) {
            std::string real;
            std::string resolved = real_path(child, real) ? real : support::resolve_path(child);
            if (resolved == out_compare) {
              pruned.push_back(with_sep(child));
              continue;
            }
          }
          if (is_noise_dir(e.name, folder)) {
            pruned.push_back(with_sep(child));
            continue;
          }
          if (ignore.is_ignored(child)) {
            ignored.push_back(with_sep(child));
            continue;
          }
          if (follow && e.is_link && !resolves_under(child, leading_root)) {
            skipped_sensitive.push_back(child + OUTSIDE_ROOT);
            continue;
          }
        }
        // A linked folder that is not followed leaves no record, unless one of the tests above has
        // already listed it.
        if (e.is_link && !follow) continue;
        if (!e.is_link) support::note_plain_entry(folder, e.name);
        WalkItem next{child, item.memory_tree, nullptr};
        if (follow) {
          std::string real;
          // The chain is set for each item when links are followed, so it can be dereferenced here
          // without a null check.
          if (!real_path(child, real)) continue;
          // A folder that is, or contains, a folder of this descent would loop.
          bool loops = false;
          // With the chain "/a", "/a/b", a link in "/a/b" leading to "/a" is dropped, because "/a"
          // contains a folder already being descended. A link to "/a/c" is followed, so files
          // there may be listed under two paths.
          for (const auto& above : *item.chain)
            if (is_at_or_below(above, real)) loops = true;
          if (loops) continue;
          // Each child gets its own copy, so siblings do not see each other's paths and mistake
          // them for ancestors.
          auto chain = std::make_shared<std::vector<std::string>>(*item.chain);
          chain->push_back(real);
          next.chain = std::move(chain);
        }
        children.push_back(std::move(next));
      }
      // Pushed in reverse because the stack gives back the last item first; children are thus
      // visited in listing order.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
  }

  // 6-7.
  std::sort(candidates.begin(), candidates.end());
  // The cache root moves only converted copies, not the output folder found above. With root "/p",
  // setting "out" and cache root "/c", the output folder is "/p/out" but copies go to
  // "/c/out/converted". An absolute setting overrides both.
  const std::string out_base =
      options.cache_root ? support::resolve_path(*options.cache_root) : root;
  const std::string converted_dir =
      support::path_join(support::is_posix_absolute(setting) ? setting : support::path_join(out_base, setting),
                         "converted");

  std::vector<std::vector<std::string>> lists(FILE_TYPES.size());
  long long total_words = 0;
  // For converted copies. The status read for a candidate describes the source file, so it must
  // not be passed on for its copy.
  auto count = [&](const std::string& p) {
    total_words += cached_word_count(p, root, count_words, options.cache_root);
  };
  // A candidate's status is read once: for the regular-file check and the word count.
  auto count_known = [&](const std::string& p, const detail::StatSig& sig) {
    total_words += cached_word_count(p, root, count_words, options.cache_root, sig);
  };
  // The enum value is the index. The record later pairs lists[i] with FILE_TYPES[i], so that array
  // must keep the enum's order.
  auto list_under = [&](FileType t, const std::string& p) { lists[static_cast<size_t>(t)].push_back(p); };

  // 8. Each candidate, first rule deciding.
  for (const auto& path : candidates) {
    const bool in_memory = memory_exists && support::starts_with(path, memory_dir);
    // Earlier converted copies are not sources. Listing them here as well as through their
    // originals would count their text twice.
    if (!in_memory && support::starts_with(path, converted_dir)) continue;
    if (!in_memory && ignore.is_ignored(path)) {
      ignored.push_back(path);
      continue;
    }
    // Comes before classification, which may open the file, so content outside the root is not
    // read. Memory files have no exemption from this test.
    if (!resolves_under(path, leading_root)) {
      skipped_sensitive.push_back(path + OUTSIDE_ROOT);
      continue;
    }
    detail::StatSig sig;
    {
      struct stat st {};
      // Needed before anything opens the path, since opening a named pipe can block. A dangling
      // link fails the stat and is reported the same way.
      if (!stat_ok(path, st) || !S_ISREG(st.st_mode)) {
        skipped_sensitive.push_back(path + NOT_REGULAR);
        continue;
      }
      sig = detail::stat_sig_of(st);
    }
    // Runs before classify_file so that a file held back as sensitive is not opened even for its
    // first line.
    if (detail::is_sensitive(path)) {
      skipped_sensitive.push_back(path);
      continue;
    }
    auto type = classify_file(path);
    if (!type) {
      unclassified.push_back(path);
      continue;
    }
    const std::string suffix = support::ascii_lower(support::path_suffix(path));
    if (table_contains(GOOGLE_WORKSPACE_EXTENSIONS, suffix)) {
      if (!google) {
        skipped_sensitive.push_back(path + GWS_SKIPPED);
        continue;
      }
      std::optional<std::string> copy;
      // A failed export costs only this file: the error text goes into its skip entry and the scan
      // continues.
      try {
        GoogleConvertOptions gopts;
        gopts.xlsx_to_markdown = xlsx_to_markdown;
        gopts.root = root;
        copy = convert_google_workspace_file(path, converted_dir, gopts);
      } catch (const std::exception& e) {
        skipped_sensitive.push_back(path + " [Google Workspace export failed: " + e.what() + "]");
        continue;
      }
      if (!copy) {
        skipped_sensitive.push_back(path + " [Google Workspace export produced no readable text]");
        continue;
      }
      // The copy's path is known only after conversion, so its ignore test comes this late. A
      // match drops the file without an entry in the ignored list.
      if (ignore.is_ignored(*copy)) continue;
      list_under(FileType::DOCUMENT, *copy);
      count(*copy);
      continue;
    }
    if (suffix == ".docx" || suffix == ".xlsx") {
      std::optional<std::string> copy;
      try {
        copy = convert_office_file(path, converted_dir, root);
      } catch (const std::exception&) {
        // An exception and an empty result are reported alike, with the one fixed message.
        copy.reset();
      }
      if (!copy) {
        skipped_sensitive.push_back(path + OFFICE_FAILED);
        continue;
      }
      if (ignore.is_ignored(*copy)) continue;
      list_under(FileType::DOCUMENT, *copy);
      count(*copy);
      continue;
    }
    list_under(*type, path);
    // Videos add to total_files but not to total_words.
    if (*type != FileType::VIDEO) count_known(path, sig);
  }

  // 9. The record.
  Json files = Json::object();
  long long total_files = 0;
  for (size_t i = 0; i < FILE_TYPES.size(); ++i) {
    // The candidates were sorted, but converted copies were appended under other paths, so the
    // lists need sorting again.
    std::sort(lists[i].begin(), lists[i].end());
    total_files += static_cast<long long>(lists[i].size());
    files[std::string(file_type_value(FILE_TYPES[i]))] = lists[i];
  }
  std::sort(unclassified.begin(), unclassified.end());
  // Mixes folders from the walk with files from the second pass, so it is not yet in order.
  std::sort(ignored.begin(), ignored.end());
  std::sort(pruned.begin(), pruned.end());
  // Three outcomes: below the first threshold the small-corpus note, from there a null warning,
  // and the large-corpus text once either upper limit is reached. The file count matters only
  // after the word threshold is met, so very many nearly empty files still get the small-corpus
  // note.
  const bool needs_graph = total_words >= CORPUS_WARN_THRESHOLD;
  Json warning = nullptr;
  if (!needs_graph) {
    warning = fmt::format("Corpus is ~{} words - fits in a single context window. You may not need a graph.",
                          detail::group_thousands(total_words));
  } else if (total_words >= CORPUS_UPPER_THRESHOLD || total_files >= FILE_COUNT_UPPER) {
    warning = fmt::format(
        "Large corpus: {} files \u00b7 ~{} words. Semantic extraction will be expensive (many Claude tokens). "
        "Consider running on a subfolder.",
        total_files, detail::group_thousands(total_words));
  }

  Json record = Json::object();
  record["files"] = std::move(files);
  record["total_files"] = total_files;
  record["total_words"] = total_words;
  record["needs_graph"] = needs_graph;
  record["warning"] = std::move(warning);
  record["skipped_sensitive"] = std::move(skipped_sensitive);
  record["unclassified"] = unclassified;
  record["walk_errors"] = std::move(walk_errors);
  record["ignored"] = ignored;
  record["pruned_noise_dirs"] = pruned;
  record["kelvoraignore_patterns"] = ignore.combined().size();
  record["scan_root"] = root;
  return record;
}

}  // namespace kelvora::foundation
