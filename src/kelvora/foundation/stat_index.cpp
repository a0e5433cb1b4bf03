/*
 * Computes salted SHA-256 digests and word counts of files and remembers them in one process-wide
 * index, so a file whose status still matches its entry need not be read again. file_hash and both
 * cached_word_count overloads take the same route: load the index on first use, look for a fresh
 * entry under the resolved path, and failing that compute the value, store it through
 * stat_entry_for and set the dirty flag. The first caller's folders decide which index file is
 * used until the test reset. flush_stat_index writes the entries back, and runs at process exit
 * through a hook registered on the first load.
 */
#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace fs = std::filesystem;

namespace {

// One owner for the process-wide index. Never destroyed, so the exit hook can
// still use it after static destructors have started to run.
struct StatIndexState {
  // Stays set after a failed load too, so a missing index file is not looked for again on each
  // call.
  bool loaded = false;
  bool dirty = false;
  std::string root;    // folder whose output folder holds the index file
  std::string anchor;  // stored keys are relative to it
  // Insertion order is the order the index is written in; the map keeps lookups
  // constant-time on large trees.
  std::vector<std::pair<std::string, Json>> entries;
  // Holds indexes into entries. They stay valid because entries are only appended, or cleared
  // together with this map.
  std::unordered_map<std::string, size_t> position;
  std::function<std::int64_t()> clock;
  bool exit_hook_registered = false;
};

StatIndexState& state() {
  static StatIndexState* s = new StatIndexState();
  return *s;
}

// The pointer leads into the entries vector, so an entry_slot call that appends can invalidate it.
// Use it before storing anything.
Json* find_entry(const std::string& key) {
  auto& s = state();
  auto it = s.position.find(key);
  return it == s.position.end() ? nullptr : &s.entries[it->second].second;
}

// Returns the value for key, appending a null one when absent. The reference holds until the next
// append.
Json& entry_slot(const std::string& key) {
  auto& s = state();
  auto it = s.position.find(key);
  if (it != s.position.end()) return s.entries[it->second].second;
  // Recorded before the append, while size() is still the index the new element will get.
  s.position.emplace(key, s.entries.size());
  s.entries.emplace_back(key, Json());
  return s.entries.back().second;
}

void clear_entries() {
  auto& s = state();
  s.entries.clear();
  s.position.clear();
}

// Compares a stored number with x without mixing signedness. The unsigned case is tested first
// because is_number_integer is true for unsigned values as well, and reading a huge one as signed
// would change it.
bool number_equals(const Json& v, std::int64_t x) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return x >= 0 && u == static_cast<std::uint64_t>(x);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>() == x;
  if (v.is_number_float()) return v.get<double>() == static_cast<double>(x);
  return false;
}

// Plain decimal: optional sign, digits with an optional fraction, optional exponent.
bool is_decimal_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  // "5." and ".5" pass; a lone sign or point has no digits and fails, as do "inf" and "nan", which
  // strtod would accept.
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text fails the whole value, so "0x10" is refused here although strtod would read it
  // as 16.
  return i == t.size();
}


// True for exactly three dashes followed by blanks and at most one carriage return, so files with
// CRLF line ends match too. "----" and "--- title" do not.
bool is_fence_line(std::string_view line) {
  if (line.substr(0, 3) != "---") return false;
  size_t i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] == '\r') ++i;
  return i == line.size();
}

// The walked path relative to the root, so a moved tree keeps its hashes while
// a link and its target (two walked paths) do not share one.
std::string content_salt(const std::string& path, const std::string& root, const std::string& resolved_path) {
  const std::string resolved_root = support::resolve_path(root);
  std::string rel;
  // A file that resolves to a place outside the root is salted with its full resolved path, even
  // when it was reached through a link inside the root.
  if (!support::relative_to(resolved_path, resolved_root, rel)) {
    return support::to_lower(support::to_slashes(resolved_path));
  }
  const std::string abs_path = support::absolute_path(path);
  const std::string abs_root = support::absolute_path(root);
  // Without links on the way the walked form is the resolved one, already related.
  if (abs_path == resolved_path && abs_root == resolved_root) return support::to_lower(support::to_slashes(rel));
  // The path may be spelled differently from the root. With root "/link" pointing to "/data/tree"
  // and path "/data/tree/a.txt", the climb below finds that "/data/tree" resolves to the root and
  // takes "a.txt".
  if (!support::relative_to(abs_path, abs_root, rel)) {
    bool found = false;
    std::string ancestor = abs_path;
    // The parent is taken before the test, so "/" itself is still tried in the last round.
    while (ancestor != "/") {
      ancestor = support::path_parent(ancestor);
      if (support::resolve_path(ancestor) == resolved_root) {
        found = support::relative_to(abs_path, ancestor, rel);
        break;
      }
    }
    // The first check has shown that the resolved pair is related, so this fills rel when no
    // ancestor matched.
    if (!found) support::relative_to(resolved_path, resolved_root, rel);
  }
  return support::to_lower(support::to_slashes(rel));
}

// An exception leaving an atexit handler would end in std::terminate, so all of them stop here.
void flush_at_exit() {
  try {
    detail::flush_stat_index();
  } catch (...) {
  }
}

}  // namespace

namespace detail {

std::string normalize_path(const std::string& path) { return path; }

StatSig stat_sig_of(const struct stat& st) {
  StatSig out;
  out.size = static_cast<std::int64_t>(st.st_size);
  // The seconds are widened before the multiplication, so the product is formed in 64 bits: 1 s
  // and 500'000'000 ns give 1'500'000'000.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return out;
}

bool read_stat_sig(const std::string& path, StatSig& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = stat_sig_of(st);
  return true;
}

// Unset, blank, malformed, negative or infinite settings fall back to the default. "1.5" gives
// 1'500'000 ns, and 0 is accepted as no waiting time.
std::int64_t mtime_granularity_ns() {
  const char* env = std::getenv("KELVORA_MTIME_GRANULARITY_MS");
  if (env == nullptr) return MTIME_GRANULARITY_NS;
  std::string text = support::strip(env);
  if (text.empty() || !is_decimal_number(text)) return MTIME_GRANULARITY_NS;
  // strtod gives an infinity for an overflowing text, as the decimal reading would.
  const double ms = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(ms) || !(ms >= 0)) return MTIME_GRANULARITY_NS;
  const double ns = ms * 1'000'000.0;
  // The bound is 2^63, the first double too large for the result type. Converting it would be
  // undefined, so the value is clamped.
  if (ns >= 9.2233720368547758e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(ns);
}

// With the default of 2 s, a file modified at 10 s and indexed at 11 s is not trusted, because
// another write in the same clock tick could leave size and mtime unchanged. Indexed at 12 s, it
// is.
bool stat_sig_fresh(const Json& entry, const StatSig& st) {
  if (!entry.is_object()) return false;
  auto size = entry.find("size");
  auto mtime = entry.find("mtime_ns");
  auto indexed = entry.find("indexed_at_ns");
  if (size == entry.end() || !number_equals(*size, st.size)) return false;
  if (mtime == entry.end() || !number_equals(*mtime, st.mtime_ns)) return false;
  if (indexed == entry.end() || !indexed->is_number_integer()) return false;
  // 128 bits keep the sum below from overflowing even when the granularity was clamped to the
  // 64-bit maximum.
  __int128 at = indexed->is_number_unsigned() ? static_cast<__int128>(indexed->get<std::uint64_t>())
                                              : static_cast<__int128>(indexed->get<std::int64_t>());
  return static_cast<__int128>(st.mtime_ns) + mtime_granularity_ns() <= at;
}

Json& stat_entry_for(const std::string& key, const StatSig& st, std::int64_t now_ns, bool was_fresh) {
  Json& slot = entry_slot(key);
  // The slot is compared again because the caller's compute step may have changed it since
  // was_fresh was decided. contains comes before the subscript, which would otherwise insert a
  // missing member.
  bool reuse = was_fresh && slot.is_object() && slot.contains("size") && number_equals(slot["size"], st.size) &&
               slot.contains("mtime_ns") && number_equals(slot["mtime_ns"], st.mtime_ns);
  if (!reuse) {
    slot = Json::object();
    slot["size"] = st.size;
    slot["mtime_ns"] = st.mtime_ns;
  }
  // Restamped for a reused entry as well: its older values were fresh until this read, so they
  // still describe the same content.
  slot["indexed_at_ns"] = now_ns;
  return slot;
}

// An absolute output folder is used as it stands; a relative one lies below the index root. Root
// "/w" and folder "out" give "/w/out/cache/stat-index.json".
std::string stat_index_file() {
  const std::string& out = KELVORA_OUT();
  std::string base = support::is_posix_absolute(out) ? out : support::path_join(state().root, out);
  return support::path_join(support::path_join(base, "cache"), "stat-index.json");
}

// Makes keys below the anchor relative, so they follow a tree that is moved. With anchor "/w",
// "/w/a.txt" becomes "a.txt", while "/x/b" would need "../x/b" and stays absolute.
std::string stat_key_to_relative(const std::string& key) {
  if (!support::is_posix_absolute(key)) return key;
  std::string rel = support::relative_path(key, state().anchor);
  if (rel == ".." || support::starts_with(rel, "../")) return key;
  return support::to_slashes(rel);
}

std::string stat_key_to_absolute(const std::string& key) {
  if (support::is_posix_absolute(key)) return normalize_path(key);
  return support::path_join(state().anchor, key);
}

namespace {

// A relative key wins over an absolute spelling of the same file read before it.
void load_member(const std::string& key, Json&& value) {
  if (support::is_posix_absolute(key)) {
    std::string abs = stat_key_to_absolute(key);
    // Covers the opposite order: an absolute key that arrives second is dropped, so the relative
    // one wins either way.
    if (state().position.find(abs) == state().position.end()) entry_slot(abs) = std::move(value);
  } else {
    entry_slot(stat_key_to_absolute(key)) = std::move(value);
  }
}

// The members straight from the parsed text, sparing a Json of the whole index.
// False when two members name one file (a repeated key among them), whose
// order rules the whole document settles.
bool load_members_fast(simdjson::dom::element root) {
  simdjson::dom::object top;
  if (root.get(top) != simdjson::SUCCESS) return true;  // not an object: nothing to load
  auto& s = state();
  s.entries.reserve(top.size());
  s.position.reserve(top.size());
  for (const simdjson::dom::key_value_pair field : top) {
    std::string abs = stat_key_to_absolute(std::string(field.key));
    // abs is passed as a copy because the next line moves it into entries. On a duplicate the
    // caller must clear what was loaded so far.
    if (!s.position.try_emplace(abs, s.entries.size()).second) return false;
    s.entries.emplace_back(std::move(abs), support::json_from_element(field.value, 1));
  }
  return true;
}

}  // namespace

// Loads the index once; later calls return at once, whatever folders they name. File trouble is
// not reported: the index just starts empty.
void ensure_stat_index(const std::string& root, const std::optional<std::string>& cache_root) {
  auto& s = state();
  if (s.loaded) return;
  s.anchor = support::resolve_path(root);
  // The index root decides where the file lives, the anchor what its keys are relative to. They
  // differ when cache_root names another folder.
  s.root = support::resolve_path(cache_root ? *cache_root : root);
  s.dirty = false;
  clear_entries();
  // Settle the output-folder setting now: the exit hook must not be the first to read it.
  (void)KELVORA_OUT();
  s.loaded = true;
  try {
    // A missing or unreadable index lands in the catch below, as a bad one does.
    const std::string text = support::read_file_bytes(stat_index_file());
    support::JsonDom dom(text);
    // The fast route gives up when two members name one file. The partial result is then thrown
    // away and the members are replayed through load_member, which knows the precedence.
    if (!dom.fast() || !load_members_fast(dom.root())) {
      clear_entries();
      Json data = dom.fast() ? support::json_from_element(dom.root(), 0) : std::move(dom.json());
      if (data.is_object()) {
        for (auto& [key, value] : data.items()) load_member(key, std::move(value));
      }
    }
  } catch (...) {
    // A failure may come halfway through, so partly loaded entries are discarded too.
    clear_entries();
  }
  if (!s.exit_hook_registered) {
    s.exit_hook_registered = true;
    std::atexit(flush_at_exit);
  }
}

// Builds the JSON text by hand, one entry at a time, so that an entry can be left out without
// spoiling the rest.
void flush_stat_index() {
  auto& s = state();
  if (!s.loaded || !s.dirty) return;
  const support::JsonStyle style{std::nullopt, true, true};
  std::string text = "{";
  bool first = true;
  for (const auto& [key, entry] : s.entries) {
    std::error_code ec;
    // Files that are gone, or whose existence cannot be checked, are left out of the written index
    // but stay in memory.
    if (!fs::exists(key, ec) || ec) continue;
    std::string item;
    try {
      item = support::dump_json(Json(stat_key_to_relative(key)), style) + ":" + support::dump_json(entry, style);
    } catch (...) {
      continue;  // one unwritable entry must not cost the whole index
    }
    // The comma is added only once an item is complete, so a skipped entry leaves no stray one.
    if (!first) text += ',';
    first = false;
    text += item;
  }
  text += '}';
  std::error_code ec;
  // When the index root has been removed, it is not created again just to hold the index. The
  // dirty flag stays set.
  if (!fs::is_directory(s.root, ec)) return;
  try {
    const std::string file = stat_index_file();
    const std::string folder = support::path_parent(file);
    fs::create_directories(folder, ec);
    // The error code of the folder creation is not examined, since a missing folder makes this
    // call throw. With false as the last argument, a refused rename leaves the old index as it
    // was.
    write_private_atomic(folder, "stat-index", support::path_name(file), text, false);
  } catch (...) {
    // A failed write-back only loses the speed-up.
  }
  // Also reached after a failed write, which is therefore not retried until another value is
  // stored.
  s.dirty = false;
}

const Json* stat_index_entry(const std::string& key) { return find_entry(key); }


bool stat_index_dirty() { return state().dirty; }

std::int64_t wall_clock_ns() {
  auto& s = state();
  if (s.clock) return s.clock();
  // The stamp is compared with file modification times, so it must come from the wall clock; a
  // steady clock has an unrelated starting point.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works on sanitised text and cuts from that same text, since the offsets belong to it. A file
// without a complete block gets its original bytes back.
std::string body_content(std::string_view bytes) {
  const std::string text = support::utf8_sanitize(bytes);
  size_t eol = text.find('\n');
  if (eol == std::string::npos || !is_fence_line(std::string_view(text).substr(0, eol))) {
    return std::string(bytes);
  }
  size_t pos = eol + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Only the three dashes are skipped; the rest of the closing line stays. "---\na: 1\n---\nHi"
    // gives "\nHi".
    if (is_fence_line(line)) return text.substr(pos + 3);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // An opening fence that is not closed counts as ordinary content.
  return std::string(bytes);
}

void write_private_atomic(const std::string& folder, const std::string& stem, const std::string& final_name,
                          std::string_view text, bool copy_when_refused) {
  // The temporary file sits in the target's folder, so the rename stays within one file system and
  // replaces the target in one step.
  std::string tmpl = support::path_join(folder, stem + ".XXXXXX.tmp");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The 4 is the length of ".tmp" after the six X characters. mkstemps writes the chosen name into
  // the buffer, which must be writable and end in a zero byte.
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) throw_os_error(errno, tmpl);
  const std::string tmp(name.data());
  // Takes the error by value, so the close and unlink calls cannot overwrite errno before it is
  // reported.
  auto fail = [&](int err, const std::string& what) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw_os_error(err, what);
  };
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the data, so the loop goes on from done; an interrupted call
    // is simply repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, tmp);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts. fd is reset first
  // to keep fail from closing it a second time.
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno, tmp);
  const std::string target = support::path_join(folder, final_name);
  if (::rename(tmp.c_str(), target.c_str()) == 0) return;
  int err = errno;
  // The copy overwrites the target in place and is not atomic, so it needs the caller's consent
  // and a permission error. If it fails too, its own error is the one reported.
  if (copy_when_refused && (err == EACCES || err == EPERM)) {
    std::error_code ec;
    fs::copy_file(tmp, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      ::unlink(tmp.c_str());
      return;
    }
    err = ec.value();
  }
  fail(err, target);
}

}  // namespace detail

// The clock and the exit-hook flag are kept: the clock has its own setter, and the hook is already
// registered with std::atexit.
void reset_stat_index_for_tests() {
  auto& s = state();
  s.loaded = false;
  s.dirty = false;
  s.root.clear();
  s.anchor.clear();
  clear_entries();
}

void set_stat_clock_for_tests(std::function<std::int64_t()> clock) { state().clock = std::move(clock); }

// Returns the stored digest for this path's salt when the entry is fresh; otherwise reads the
// file, hashes it and records the result.
std::string file_hash(const std::string& path, const std::optional<std::string>& root,
                      const std::optional<std::string>& cache_root) {
  const std::string p = detail::normalize_path(path);
  const std::string r = detail::normalize_path(root ? *root : support::current_dir());
  detail::StatSig sig;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw OSError("file_hash requires a file, got: " + path, ErrorKind::IsADirectory);
  }
  // The status is taken before the content is read. If the file changes in between, the entry
  // carries the older status and the next comparison fails.
  sig = detail::stat_sig_of(st);

  std::optional<std::string> cr;
  if (cache_root) cr = detail::normalize_path(*cache_root);
  detail::ensure_stat_index(r, cr);

  // Links to one file share an entry, but each walked path has its own salt, so "hashes" can hold
  // several digests side by side.
  const std::string key = support::resolve_path(p);
  const std::string salt = content_salt(p, r, key);

  bool was_fresh = false;
  if (const Json* entry = find_entry(key); entry != nullptr && detail::stat_sig_fresh(*entry, sig)) {
    was_fresh = true;
    auto hashes = entry->find("hashes");
    // A fresh entry may lack this digest, for example when only a word count was stored. was_fresh
    // then stays true and the other values survive the update.
    if (hashes != entry->end() && hashes->is_object()) {
      auto h = hashes->find(salt);
      if (h != hashes->end() && h->is_string()) return h->get<std::string>();
    }
  }

  // Read before the content, so the stamp does not claim a later moment than the bytes were taken
  // at.
  const std::int64_t now = detail::wall_clock_ns();
  const std::string bytes = support::read_file_bytes(p);
  const bool markdown = support::to_lower(support::path_suffix(p)) == ".md";
  support::Digest digest(support::Digest::Algorithm::SHA256);
  if (markdown) {
    digest.update(detail::body_content(bytes));
  } else {
    digest.update(bytes);
  }
  // The zero byte marks where the content ends; without it "ab" with salt "c" and "a" with salt
  // "bc" would hash alike. The explicit length is needed because a plain "\0" literal would be
  // taken as empty text.
  digest.update(std::string_view("\0", 1));
  digest.update(salt);
  const std::string hex = digest.hex();

  Json& entry = detail::stat_entry_for(key, sig, now, was_fresh);
  Json& hashes = entry["hashes"];
  if (!hashes.is_object()) hashes = Json::object();
  hashes[salt] = hex;
  // Lookups use "hashes" only, so a single "hash" member carried along in a reused entry is
  // dropped.
  entry.erase("hash");
  state().dirty = true;
  return hex;
}

namespace {

// Shared body of both overloads. A status passed in known replaces the stat call, and should have
// been taken before the content is read, as in file_hash.
std::int64_t word_count_with(const std::string& path, const std::optional<std::string>& root,
                             const WordCounter& compute, const std::optional<std::string>& cache_root,
                             const detail::StatSig* known) {
  const std::string p = detail::normalize_path(path);
  const std::string r = detail::normalize_path(root ? *root : support::current_dir());
  std::optional<std::string> cr;
  if (cache_root) cr = detail::normalize_path(*cache_root);
  detail::ensure_stat_index(r, cr);
  const std::string key = support::resolve_path(p);

  detail::StatSig sig;
  bool have_stat = true;
  if (known) {
    sig = *known;
  } else {
    // Without a status the count is still computed, but the index is neither consulted nor
    // changed.
    have_stat = detail::read_stat_sig(p, sig);
  }
  bool was_fresh = false;
  if (have_stat) {
    if (const Json* entry = find_entry(key); entry != nullptr && detail::stat_sig_fresh(*entry, sig)) {
      was_fresh = true;
      auto wc = entry->find("word_count");
      if (wc != entry->end() && wc->is_number_integer()) {
        return wc->is_number_unsigned() ? static_cast<std::int64_t>(wc->get<std::uint64_t>())
                                        : wc->get<std::int64_t>();
      }
    }
  }
  const std::int64_t now = detail::wall_clock_ns();
  // May throw, which leaves the index untouched. It may also add entries itself, so the slot is
  // fetched afterwards and no earlier pointer is kept.
  const std::int64_t count = compute(path);
  if (have_stat) {
    Json& entry = detail::stat_entry_for(key, sig, now, was_fresh);
    entry["word_count"] = count;
    state().dirty = true;
  }
  return count;
}

}  // namespace

std::int64_t cached_word_count(const std::string& path, const std::optional<std::string>& root,
                               const WordCounter& compute, const std::optional<std::string>& cache_root) {
  return word_count_with(path, root, compute, cache_root, nullptr);
}

std::int64_t cached_word_count(const std::string& path, const std::optional<std::string>& root,
                               const WordCounter& compute, const std::optional<std::string>& cache_root,
                               const detail::StatSig& sig) {
  return word_count_with(path, root, compute, cache_root, &sig);
}

}  // namespace kelvora::foundation
