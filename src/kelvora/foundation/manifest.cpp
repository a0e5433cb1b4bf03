/*
 * Keeps a JSON record of each file's modification time, the wall-clock time it was recorded, and
 * two MD5 hashes, one for the AST pass and one for the semantic pass. Saving loads the old rows,
 * drops or clears some, hashes the given paths on several threads, stamps the hashes of the passes
 * named by `kind`, and writes only if something differs. Incremental detection runs a full
 * detection, then sorts its files against those rows into new and unchanged, and the leftover rows
 * into deleted and excluded. Keys are NFC and, given a root, absolute in memory but relative on
 * disk.
 */
#include "kelvora/foundation/manifest.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "kelvora/foundation/detect.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

using support::nfc;

const char* const FILE_TYPE_KEYS[] = {"code", "document", "paper", "image", "video"};

// Uses the real-time clock because the result is stored as "seen" and later subtracted from file
// modification times, which count from the same epoch.
double wall_clock_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool read_file(const std::string& path, std::string& out) {
  try {
    out = support::read_file_bytes(path);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// A missing key, a non-string value and a non-object row all give "", which the callers read as
// "no hash recorded".
std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return "";
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Object equality that ignores key order, numbers compared by value (1 == 1.0).
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of `a` in `b` is enough; no second pass from `b` is
    // needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !same_value(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Each path and its NFC form; membership also through the resolved path.
class PathSet {
 public:
  // An absent list and an empty one differ: `given_` is true for an empty list, so an empty scan
  // corpus drops rows where an absent one drops none.
  explicit PathSet(const std::optional<std::vector<std::string>>& paths) : given_(paths.has_value()) {
    if (!paths) return;
    for (const auto& p : *paths) {
      set_.insert(p);
      set_.insert(nfc(p));
    }
  }
  bool given() const { return given_; }
  bool contains(const std::string& p) const {
    if (!given_) return false;
    if (set_.count(p) || set_.count(nfc(p))) return true;
    // Resolving the path is the costlier test, so it comes last; it lets a path through a symlink
    // match a list that holds the real path. A path that cannot be resolved counts as not in the
    // set.
    std::string r;
    try {
      r = support::resolve_path(p);
    } catch (...) {
      return false;
    }
    return set_.count(r) || set_.count(nfc(r));
  }

 private:
  bool given_;
  std::unordered_set<std::string> set_;
};

// Compares normalised text only and follows no links; callers that care about links resolve the
// path first.
bool lexically_inside(const std::string& p, const std::string& root) {
  std::string rel;
  return support::relative_to(support::normalize_path(p), support::normalize_path(root), rel);
}

// `ok` means only that the status was read. A file that could be statted but not read has `ok`
// true and an empty `md5`.
struct Hashed {
  bool ok = false;
  double mtime = 0;
  std::string md5;
};

// Stat and hash every path on a pool of threads; results in path order.
std::vector<Hashed> stat_and_hash_all(const std::vector<std::string>& paths) {
  std::vector<Hashed> out(paths.size());
  if (paths.empty()) return out;
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // The calling thread is one of the workers, so one thread fewer is started. With 8 CPUs and 100
  // paths this gives min(32, 12) = 12 workers: 11 threads and the caller.
  size_t workers = std::min<size_t>(std::min<size_t>(32, cpus + 4), paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to one worker, so the slots of `out` are written without
    // a lock. `out` must keep its size while the workers run.
    for (size_t i = next++; i < paths.size(); i = next++) {
      // The time is read before the content. If the file is rewritten in between, the row holds
      // the older time, and the newer one on disk makes the next detection hash the file again.
      auto m = detail::file_mtime(paths[i]);
      if (!m) continue;
      out[i].ok = true;
      out[i].mtime = *m;
      out[i].md5 = detail::md5_file(paths[i]);
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return out;
}

}  // namespace

namespace detail {

std::string md5_file(const std::string& path) {
  support::Digest d(support::Digest::Algorithm::MD5);
  try {
    support::read_file_chunks(path, [&](std::string_view piece) { d.update(piece); });
  } catch (const Error&) {
    // An error partway discards the partial digest. Since "" never equals a recorded non-empty
    // hash, detection reports an unreadable file as changed when it has to compare hashes.
    return "";
  }
  return d.hex();
}

std::optional<double> file_mtime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A double holds present-day epoch seconds to roughly a quarter of a microsecond, so nanoseconds
  // are rounded. Stored and current times both come from this sum, which is why callers may
  // compare them with ==.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Tells whether a file was recorded so soon after its modification that a later write could carry
// the same timestamp. A whole-second time suggests a coarse clock and gets the wider window: mtime
// 100.0 with seen 101.5 is 1.5 s apart, under 2.0, so true; mtime 100.25 with seen 101.5 is 1.25 s
// apart, over 0.05, so false.
bool mtime_may_hide_a_rewrite(double current_mtime, const Json& row) {
  if (!row.is_object()) return false;
  auto it = row.find("seen");
  if (it == row.end()) return false;
  auto seen = number_of(*it);
  if (!seen) return false;
  double distance = *seen - current_mtime;
  if (distance < 0) return false;
  bool whole_second = std::floor(current_mtime) == current_mtime;
  return distance < (whole_second ? MTIME_COARSE_S : MTIME_SUBSECOND_S);
}

std::string to_relative_for_storage(const std::string& key, const std::string& root) {
  if (!support::is_posix_absolute(key)) return key;
  std::string rel = support::relative_path(nfc(key), nfc(support::resolve_path(root)));
  // A key outside the root stays absolute. Testing for "../" with its slash keeps a name such as
  // "..notes" inside: under root "/w", "/w/..notes" is stored as "..notes", while "/x/a" stays
  // "/x/a".
  if (rel == ".." || support::starts_with(rel, "../")) return key;
  return support::to_slashes(rel);
}

std::string to_absolute_from_storage(const std::string& key, const std::string& root) {
  if (support::is_posix_absolute(key)) return key;
  return nfc(support::path_join(support::resolve_path(root), key));
}

std::optional<Json> normalize_row(const Json& row) {
  if (row.is_number()) {
    // Older rows have no semantic hash, so the empty one makes a semantic detection report such a
    // file as changed.
    return Json{{"mtime", row}, {"ast_hash", ""}, {"semantic_hash", ""}};
  }
  if (!row.is_object()) return std::nullopt;
  if (row.contains("hash") && !row.contains("ast_hash")) {
    Json mtime = row.contains("mtime") ? row["mtime"] : Json(0);
    return Json{{"mtime", mtime}, {"ast_hash", row["hash"]}, {"semantic_hash", ""}};
  }
  return row;
}

}  // namespace detail

// The path is fixed at the first call; reloading the output setting afterwards does not alter it.
const std::string& default_manifest_path() {
  static const std::string p = out_path({"manifest.json"});
  return p;
}

Json load_manifest(const std::string& manifest_path, const std::optional<std::string>& root) {
  Json out = Json::object();
  std::string text;
  // A missing, unreadable, malformed or non-object manifest loads as an empty object, which
  // detection treats as a first run.
  if (!read_file(manifest_path, text)) return out;
  Json data;
  try {
    data = support::parse_json(text);
  } catch (...) {
    return out;
  }
  if (!data.is_object()) return out;
  for (auto it = data.begin(); it != data.end(); ++it) {
    std::string key = root ? detail::to_absolute_from_storage(it.key(), *root) : it.key();
    out[nfc(key)] = it.value();
  }
  return out;
}

void save_manifest(const Json& files, const std::string& manifest_path, const SaveManifestOptions& options) {
  const auto& root = options.root;
  Json existing = load_manifest(manifest_path, root);
  PathSet corpus(options.scan_corpus), clear_semantic(options.clear_semantic), clear_ast(options.clear_ast);
  std::string resolved_root = root ? support::resolve_path(*root) : std::string();

  // The path is tried as written, then resolved, so a link from elsewhere into the root also
  // counts as inside. Without a root every path counts as inside, and the corpus then decides for
  // all rows.
  auto inside_root = [&](const std::string& p) {
    if (!root) return true;
    if (lexically_inside(p, resolved_root)) return true;
    try {
      return lexically_inside(support::resolve_path(p), resolved_root);
    } catch (...) {
      return false;
    }
  };

  Json manifest = Json::object();
  for (auto it = existing.begin(); it != existing.end(); ++it) {
    auto row = detail::normalize_row(it.value());
    if (!row) continue;
    const std::string& key = it.key();
    // Rows of vanished files go here, so detection can report a deletion only until the next save.
    if (!path_exists(key)) continue;
    // A corpus speaks only for its own root: rows outside that root are kept even though the
    // corpus does not list them.
    if (corpus.given() && !corpus.contains(key) && inside_root(key)) continue;
    // Clearing the AST hash clears the semantic one too; the reverse leaves the AST hash in place.
    if (clear_ast.contains(key)) {
      (*row)["ast_hash"] = "";
      (*row)["semantic_hash"] = "";
    } else if (clear_semantic.contains(key)) {
      (*row)["semantic_hash"] = "";
    }
    manifest[key] = *row;
  }

  std::vector<std::string> paths;
  if (files.is_object()) {
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (!it->is_array()) continue;
      for (const auto& p : *it)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  std::vector<Hashed> hashed = stat_and_hash_all(paths);

  const std::string& kind = options.kind;
  bool stamps_ast = kind == "ast" || kind == "both";
  bool stamps_semantic = kind == "semantic" || kind == "both";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!hashed[i].ok) continue;
    const std::string key = nfc(paths[i]);
    const std::string& h = hashed[i].md5;
    Json prev = Json::object();
    // The carried row comes first because the clears were applied to it. The loaded row serves
    // paths that were dropped above but are listed in `files`.
    if (manifest.contains(key)) {
      prev = manifest[key];
    } else if (existing.contains(key)) {
      if (auto r = detail::normalize_row(existing[key])) prev = *r;
    }
    std::string prev_ast = text_of(prev, "ast_hash");
    std::string prev_sem = text_of(prev, "semantic_hash");
    // A hash from the other pass survives only while the content is what that pass saw.
    std::string ast = stamps_ast ? h : (prev_ast == h ? prev_ast : "");
    // An AST-only save compares with the previous AST hash: if both hashes were "a1" and the
    // content now hashes to "b2", the row becomes AST "b2" and semantic "", so the semantic pass
    // sees the file as changed.
    std::string sem = stamps_semantic ? h : (h == prev_ast ? prev_sem : "");

    auto prev_seen = prev.contains("seen") ? number_of(prev["seen"]) : std::nullopt;
    auto prev_mtime = prev.contains("mtime") ? number_of(prev["mtime"]) : std::nullopt;
    // Keeping the earlier "seen" for an unchanged file leaves its row identical, so the comparison
    // before writing can succeed; a fresh clock value would force a write on every save. A path in
    // either clear list gets a new time.
    bool unchanged = prev_seen && prev_mtime && *prev_mtime == hashed[i].mtime &&
                     (!stamps_ast || prev_ast == ast) && (!stamps_semantic || prev_sem == sem) &&
                     !clear_ast.contains(paths[i]) && !clear_semantic.contains(paths[i]);
    Json row = Json::object();
    row["mtime"] = hashed[i].mtime;
    row["seen"] = unchanged ? Json(*prev_seen) : Json(wall_clock_seconds());
    row["ast_hash"] = ast;
    row["semantic_hash"] = sem;
    manifest[key] = std::move(row);
  }

  Json stored = Json::object();
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    std::string key = root ? detail::to_relative_for_storage(it.key(), *root) : it.key();
    stored[nfc(key)] = it.value();
  }

  std::string text;
  // The file is read again in its stored form because `existing` already has rewritten keys. A
  // missing or unparsable file falls through to the write.
  if (read_file(manifest_path, text)) {
    try {
      Json current = support::parse_json(text);
      if (current.is_object() && same_value(current, stored)) return;
    } catch (...) {
    }
  }
  write_json_atomic(manifest_path, stored, 2, true);
}

Json detect_incremental(const std::string& root, const std::string& manifest_path,
                        const IncrementalOptions& options) {
  DetectOptions dopts;
  dopts.follow_symlinks = options.follow_symlinks;
  dopts.google_workspace = options.google_workspace;
  dopts.extra_excludes = options.extra_excludes;
  dopts.gitignore = options.gitignore;
  Json record = detect(root, dopts);
  Json manifest = load_manifest(manifest_path, root);
  const Json& files = record["files"];

  Json new_files = Json::object(), unchanged_files = Json::object();
  for (const char* k : FILE_TYPE_KEYS) {
    new_files[k] = Json::array();
    unchanged_files[k] = Json::array();
  }
  Json deleted = Json::array(), excluded = Json::array();
  int64_t new_total = 0;

  // With no rows to compare, every detected file is new and none is statted or hashed here.
  if (manifest.empty()) {
    new_files = files;
    new_total = record.value("total_files", int64_t{0});
  } else {
    const bool semantic = options.kind == "semantic";
    std::unordered_set<std::string> listed;
    for (auto it = files.begin(); it != files.end(); ++it) {
      for (const auto& pj : *it) {
        const std::string p = pj.get<std::string>();
        const std::string key = nfc(p);
        listed.insert(key);
        double current = detail::file_mtime(p).value_or(0.0);
        // Stays true when there is no row, when the row is neither a number nor an object, or when
        // the hash for this pass is empty.
        bool changed = true;
        if (manifest.contains(key)) {
          const Json& raw = manifest[key];
          if (raw.is_number()) {
            // A bare number carries no hash, so a different time alone marks the file as changed.
            changed = raw.get<double>() != current;
          } else if (raw.is_object()) {
            Json row = *detail::normalize_row(raw);
            std::string relevant = text_of(row, semantic ? "semantic_hash" : "ast_hash");
            if (!relevant.empty()) {
              std::optional<double> stored;
              if (row.contains("mtime")) {
                const Json& m = row["mtime"];
                // The time may sit one level down, as {"mtime": {"mtime": 5}}; both shapes are
                // accepted.
                stored = m.is_object() && m.contains("mtime") ? number_of(m["mtime"]) : number_of(m);
              }
              // An equal time skips the hashing unless it may hide a rewrite. A different time is
              // not yet a change: a file that was only touched hashes the same and stays
              // unchanged.
              if (!stored || *stored != current || detail::mtime_may_hide_a_rewrite(current, row)) {
                changed = detail::md5_file(p) != relevant;
              } else {
                changed = false;
              }
            }
          }
        }
        (changed ? new_files : unchanged_files)[it.key()].push_back(p);
        if (changed) ++new_total;
      }
    }
    for (auto it = manifest.begin(); it != manifest.end(); ++it) {
      // Rows that detection did not list are split by existence: a file still on disk was left out
      // of the scan, the rest are gone.
      if (listed.count(nfc(it.key()))) continue;
      (path_exists(it.key()) ? excluded : deleted).push_back(it.key());
    }
  }
  // `files` refers into `record`, so keys are added only after its last use.
  record["incremental"] = true;
  record["new_files"] = std::move(new_files);
  record["unchanged_files"] = std::move(unchanged_files);
  record["new_total"] = new_total;
  record["deleted_files"] = std::move(deleted);
  record["excluded_files"] = std::move(excluded);
  return record;
}

}  // namespace kelvora::foundation
