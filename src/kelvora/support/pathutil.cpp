/*
 * Splits, joins and rewrites POSIX path texts, and resolves symbolic links against the file
 * system. The lexical functions share one model, a root plus parts without empty or "." entries;
 * split_pure builds it, join_pure writes it back, and several functions skip both when plain_path
 * finds the text already in that form. Link resolution walks the components with lstat and
 * readlink, keeping a ".." until the links before it are followed. While a ResolveMemo is current,
 * resolve_path goes through a table of answers per prefix, which note_plain_entry can also fill;
 * that table has to hold a folder's answer before an entry in the folder can be noted.
 */
#include "kelvora/support/pathutil.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <vector>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::support {

namespace detail {

// A path split the way a pure POSIX path object sees it: root ("", "/" or
// "//": exactly two leading slashes are kept, as POSIX leaves them
// implementation-defined) and the parts without empty and "." entries.
struct PureParts {
  std::string root;
  std::vector<std::string> parts;
};

PureParts split_pure(std::string_view p) {
  PureParts out;
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  // Three or more leading slashes fall to the next branch and count as one: "///a" has root "/",
  // while "//a" has root "//".
  if (i == 2) {
    out.root = "//";
  } else if (i > 0) {
    out.root = "/";
  }
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// Writes the root and the first `count` parts, so a caller can drop trailing parts without copying
// the list: root "/" with parts a, b and count 1 gives "/a". The root brings its own slash, hence
// no separator before the first part.
std::string join_pure(const std::string& root, const std::vector<std::string>& parts,
                      size_t count) {
  std::string out = root;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // No root and no parts is the current folder, so the result is never an empty text.
  if (out.empty()) return ".";
  return out;
}

std::string join_pure(const PureParts& pp) { return join_pure(pp.root, pp.parts, pp.parts.size()); }

// Appends one component to an absolute, already normalised path.
void push_component(std::string& path, std::string_view name) {
  // The check keeps "/" plus "a" from becoming "//a", which would be another root to split_pure.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

// Drops the last component of an absolute, already normalised path ("/" stays "/").
void pop_component(std::string& path) {
  size_t slash = path.rfind('/');
  // A slash at 0 means a single component such as "/a"; cutting there would leave an empty text
  // instead of the root.
  if (slash == std::string::npos || slash == 0) {
    path = "/";
  } else {
    path.resize(slash);
  }
}

// Splits the text at slashes, drops empty pieces and puts the rest before what is already pending.
// "." and ".." are kept, since the walk in resolve_uncached must meet them in their place.
void push_components_front(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> comps;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) comps.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  // Each push_front lands before the last one, so going backwards keeps the written order: "b/c"
  // put before d gives b, c, d.
  for (auto it = comps.rbegin(); it != comps.rend(); ++it) pending.push_front(std::move(*it));
}

// Reads a link's target whole. False leaves `target` untouched: the read failed, or the text
// filled even a buffer above 1 MiB.
bool read_link(const std::string& path, std::string& target) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // readlink cuts a long target without an error and writes no NUL, so a count equal to the
    // buffer size may mean a cut text; a shorter count proves it complete.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      target = std::move(buf);
      return true;
    }
    if (buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

// Counted over one whole walk, not per component: the 41st link met makes resolve_uncached treat
// the path as a loop.
constexpr int MAX_LINK_HOPS = 40;

}  // namespace detail

namespace {

// The last component as split_pure would give it, read in place.
std::string_view last_component(std::string_view p) {
  size_t end = p.size();
  for (;;) {
    while (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) return {};
    const size_t slash = p.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = p.substr(start, end - start);
    // A "." is passed over and the search goes on to its left: for "a/./" the end moves from 4 to
    // 3, the part is ".", the end drops to 2 and then 1, and "a" is returned.
    if (part != ".") return part;
    end = start;
  }
}

// Whether `p` already reads as split_pure and join_pure would give it back: "/"
// alone, or components joined by single slashes, at most one leading, none empty
// or ".". Most paths a run handles are, and take the short ways below; `climbs`
// tells whether one of them is "..".
bool plain_path(std::string_view p, bool& climbs) {
  climbs = false;
  if (p.empty()) return false;
  if (p.size() == 1 && p[0] == '/') return true;
  size_t i = p[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = p.find('/', i);
    const size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view part = p.substr(i, end - i);
    // An empty part stands for a second leading slash, a doubled slash inside or a trailing one:
    // "//a", "a//b" and "a/" are all not plain.
    if (part.empty() || part == ".") return false;
    if (part == "..") climbs = true;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

bool plain_path(std::string_view p) {
  bool climbs = false;
  return plain_path(p, climbs);
}

}  // namespace

std::string path_name(std::string_view p) { return std::string(last_component(p)); }

std::string path_suffix(std::string_view p) {
  const std::string_view name = last_component(p);
  size_t i = name.rfind('.');
  // The last dot counts if it neither starts nor ends the name: "a.tar.gz" gives ".gz", while
  // ".profile" and "a." give nothing.
  if (i != std::string::npos && i > 0 && i + 1 < name.size()) return std::string(name.substr(i));
  return {};
}

std::vector<std::string> path_suffixes(std::string_view p) {
  const std::string_view name = last_component(p);
  std::vector<std::string> out;
  if (name.empty() || name.back() == '.') return out;
  // Leading dots belong to the name itself, so ".a.b" gives ".b" alone and "a.tar.gz" gives ".tar"
  // and ".gz".
  size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return out;
  std::string_view rest = std::string_view(name).substr(start);
  size_t dot = rest.find('.');
  while (dot != std::string_view::npos) {
    size_t next = rest.find('.', dot + 1);
    out.emplace_back(rest.substr(dot, next == std::string_view::npos ? std::string_view::npos
                                                                      : next - dot));
    dot = next;
  }
  return out;
}

std::string path_stem(std::string_view p) {
  const std::string_view name = last_component(p);
  size_t i = name.rfind('.');
  // The same test as in path_suffix, so stem and suffix put together give back the name.
  if (i != std::string::npos && i > 0 && i + 1 < name.size()) return std::string(name.substr(0, i));
  return std::string(name);
}

// Works on the text alone, so ".." is a part like any other and the parent of "a/.." is "a". A
// lone relative name has parent ".".
std::string path_parent(std::string_view p) {
  if (plain_path(p)) {
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string("/") : std::string(p.substr(0, slash));
  }
  auto pp = detail::split_pure(p);
  // With no part to drop, a root is its own parent, and an empty text or "." gives ".".
  if (pp.parts.empty()) return detail::join_pure(pp);
  return detail::join_pure(pp.root, pp.parts, pp.parts.size() - 1);
}

std::string path_with_suffix(std::string_view p, std::string_view suffix) {
  auto pp = detail::split_pure(p);
  if (pp.parts.empty()) {
    throw ValueError(support::quoted(std::string(p)) + " has an empty name");
  }
  // An empty suffix is allowed and removes the present one. Any other needs a leading dot,
  // something after it, and no slash, which would add a component.
  if (!suffix.empty() && (suffix.front() != '.' || suffix == "." ||
                          suffix.find('/') != std::string_view::npos)) {
    throw ValueError("Invalid suffix " + support::quoted(suffix));
  }
  // Just the last suffix is replaced: "b.tar.gz" with ".zip" becomes "b.tar.zip".
  std::string stem = path_stem(pp.parts.back());
  pp.parts.back() = stem + std::string(suffix);
  return detail::join_pure(pp);
}

std::string path_join(std::string_view a, std::string_view b) {
  // A rooted `b` replaces `a`, so `a` need not be plain then. plain_path refuses an empty text,
  // which is what makes b.front() valid here.
  if (plain_path(b) && (b.front() == '/' || plain_path(a))) {
    if (b.front() == '/') return std::string(b);
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    // With `a` as "/" another slash would turn the result into the "//" root.
    if (out != "/") out.push_back('/');
    out.append(b);
    return out;
  }
  auto pb = detail::split_pure(b);
  if (!pb.root.empty()) return detail::join_pure(pb);
  auto pa = detail::split_pure(a);
  for (auto& part : pb.parts) pa.parts.push_back(std::move(part));
  return detail::join_pure(pa);
}

// The root, if there is one, comes first as an element of its own: "/a/b" gives "/", "a", "b", and
// "." gives an empty list.
std::vector<std::string> path_parts(std::string_view p) {
  auto pp = detail::split_pure(p);
  std::vector<std::string> out;
  if (!pp.root.empty()) out.push_back(pp.root);
  for (auto& part : pp.parts) out.push_back(std::move(part));
  return out;
}

// Removes ".." by text alone, without asking the file system. Where the component before it is a
// link, the result can name another place than resolve_path gives.
std::string normalize_path(std::string_view p) {
  if (p.empty()) return ".";
  if (bool climbs = false; plain_path(p, climbs) && !climbs) return std::string(p);
  auto pp = detail::split_pure(p);
  std::vector<std::string> kept;
  for (auto& part : pp.parts) {
    if (part == "..") {
      // A ".." cancels a kept name but not a kept "..", so "../../a" stays as it is and
      // "a/../../b" becomes "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (pp.root.empty()) {
        kept.push_back(part);  // a relative path may climb; a rooted one stops at the root
      }
    } else {
      kept.push_back(std::move(part));
    }
  }
  return detail::join_pure(pp.root, kept, kept.size());
}

namespace detail {
// Whole answers by absolute start, kept while a ResolveMemo lives on this thread.
struct MemoAnswer {
  std::string resolved;
  bool met_link = false;  // a link was met on the way to it
};
struct ResolveMemoTable {
  std::unordered_map<std::string, MemoAnswer> answers;
  // Length of the stored keys and answers together; remember checks it against MEMO_BUDGET_BYTES.
  // The map's own overhead is not counted.
  std::size_t bytes = 0;
};
}  // namespace detail

namespace {

using detail::MemoAnswer;
using detail::ResolveMemoTable;

// Longer texts are no path the system takes (each is resolved as without a memo),
// and the table stops growing past its budget: a text read from a file cannot
// make it hold more than that.
constexpr std::size_t MEMO_MAX_PATH = 4096;
constexpr std::size_t MEMO_BUDGET_BYTES = std::size_t{32} << 20;

// Overwrites `met_link` with what this walk found, so a caller needs no earlier value.
std::string resolve_uncached(std::string start, bool& met_link);

// An answer that would pass the budget is dropped, which costs a later walk but changes no result.
// The byte count rises only when the key is new, since emplace leaves an existing entry alone.
void remember(ResolveMemoTable& memo, const std::string& start, const std::string& answer, bool met_link) {
  if (memo.bytes + start.size() + answer.size() > MEMO_BUDGET_BYTES) return;
  if (memo.answers.emplace(start, MemoAnswer{answer, met_link}).second) memo.bytes += start.size() + answer.size();
}

// The walk over the parts is a fold, so its state at a prefix is what resolving
// that prefix gives: from the longest prefix already known, each further plain
// part that is no link just joins it, and any other part takes the full walk.
std::string resolve_remembered(const std::string& start, bool& met_link) {
  // Needs a current memo and an absolute `start`; resolve_path sees to both before calling.
  auto& memo = *ResolveMemo::current();
  if (start.size() > MEMO_MAX_PATH) return resolve_uncached(start, met_link);
  // A stored answer is returned without asking the system again, so a link made or removed
  // afterwards goes unnoticed as long as the entry lives.
  if (auto it = memo.answers.find(start); it != memo.answers.end()) {
    met_link = it->second.met_link;
    return it->second.resolved;
  }
  // Ends of the prefixes ending before each '/' past the first part, then the whole.
  std::vector<std::size_t> ends;
  // Starts past the leading slash: "/a/b/c" gives ends 2, 4 and 6, for the prefixes "/a", "/a/b"
  // and the whole.
  for (std::size_t i = 1; i < start.size(); ++i)
    if (start[i] == '/') ends.push_back(i);
  ends.push_back(start.size());
  // The whole text was looked up above, so the search begins one prefix shorter and goes down to
  // the shortest. If none is known, k ends at 0, the prefix resolved in full below.
  std::size_t k = ends.size() - 1;
  std::string resolved;
  bool linked = false;
  bool known = false;
  while (k > 0) {
    --k;
    if (auto it = memo.answers.find(start.substr(0, ends[k])); it != memo.answers.end()) {
      resolved = it->second.resolved;
      linked = it->second.met_link;
      known = true;
      break;
    }
  }
  if (!known) {
    resolved = resolve_uncached(start.substr(0, ends[0]), linked);
    remember(memo, start.substr(0, ends[0]), resolved, linked);
  }
  // With "/a/b" known for "/a/b/c", k is 1 and just "c" is left, at the cost of one lstat if it is
  // no link.
  for (std::size_t j = k + 1; j < ends.size(); ++j) {
    const std::string prefix = start.substr(0, ends[j]);
    const std::string_view last = std::string_view(start).substr(ends[j - 1] + 1, ends[j] - ends[j - 1] - 1);
    // The full walk handles these because they do not simply join: ".." has to step up from the
    // resolved path.
    if (last.empty() || last == "." || last == "..") {
      resolved = resolve_uncached(prefix, linked);
    } else {
      std::string candidate = resolved;
      detail::push_component(candidate, std::string(last));
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) resolved = std::move(candidate);
      else resolved = resolve_uncached(prefix, linked);
    }
    // Each prefix is stored, not just the whole, so another entry of the same folder can start
    // from the folder's answer.
    remember(memo, prefix, resolved, linked);
  }
  met_link = linked;
  return resolved;
}

}  // namespace

ResolveMemo::ResolveMemo() = default;
ResolveMemo::~ResolveMemo() = default;

std::string resolve_path(std::string_view p) {
  bool met_link = false;
  return resolve_path(p, met_link);
}

std::string resolve_path(std::string_view p, bool& met_link) {
  // The text is joined unnormalised, because removing ".." here would act before links are
  // followed. Memo keys are this raw text, so "/a//b" and "/a/b" are separate entries.
  std::string start = is_posix_absolute(p) ? std::string(p) : current_dir() + "/" + std::string(p);
  if (ResolveMemo::current() != nullptr) return resolve_remembered(start, met_link);
  return resolve_uncached(std::move(start), met_link);
}

// Stores an answer for an entry the caller knows is no link, without an lstat. The claim is not
// checked: a link noted here would be returned unresolved by later calls under the same memo.
void note_plain_entry(std::string_view folder, std::string_view name) {
  if (ResolveMemo::current() == nullptr || !is_posix_absolute(folder) || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || folder.size() + name.size() >= MEMO_MAX_PATH)
    return;
  auto& memo = *ResolveMemo::current();
  auto it = memo.answers.find(std::string(folder));
  // The entry's answer is built from the folder's, so an unknown folder leaves nothing to derive.
  // The lookup is by exact text.
  if (it == memo.answers.end()) return;
  std::string key(folder);
  detail::push_component(key, name);
  if (memo.answers.count(key)) return;
  std::string answer = it->second.resolved;
  detail::push_component(answer, name);
  remember(memo, key, answer, it->second.met_link);
}

namespace {

std::string resolve_uncached(std::string start, bool& met_link) {

  // Components of the original path are tracked apart from those a link brought in,
  // so a loop can fall back to the lexical form of the original component that led into it.
  std::vector<std::string> original;
  {
    std::deque<std::string> tmp;
    detail::push_components_front(tmp, start);
    original.assign(tmp.begin(), tmp.end());
  }

  // Stays absolute and without "." or ".." through the walk, as push_component and pop_component
  // require.
  std::string resolved = "/";
  int hops = 0;
  for (size_t idx = 0; idx < original.size(); ++idx) {
    // The state before this original component, restored if its links turn out to loop.
    const std::string before = resolved;
    std::deque<std::string> pending{original[idx]};
    bool looped = false;
    while (!pending.empty()) {
      std::string comp = std::move(pending.front());
      pending.pop_front();
      if (comp == ".") continue;
      // Steps up from where the links led: if /a/l points to /x/y, "/a/l/.." gives "/x", while
      // normalize_path would give "/a".
      if (comp == "..") {
        detail::pop_component(resolved);
        continue;
      }
      std::string candidate = resolved;
      detail::push_component(candidate, comp);
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        resolved = std::move(candidate);  // a plain entry, or nothing there: keep it lexically
        continue;
      }
      if (++hops > detail::MAX_LINK_HOPS) {
        looped = true;
        break;
      }
      std::string target;
      if (!detail::read_link(candidate, target)) {
        resolved = std::move(candidate);
        continue;
      }
      // A relative target continues from the folder holding the link, as `resolved` has not taken
      // in the link's name: /a/l pointing to "b/c" goes on to "/a/b/c". An absolute one starts
      // again at the root.
      if (!target.empty() && target.front() == '/') resolved = "/";
      detail::push_components_front(pending, target);
    }
    if (looped) {
      // Drops all that the looping links brought in and adds the remaining original components by
      // text, following no more links. With /a/l pointing to itself, "/a/l/x" comes back as
      // "/a/l/x".
      resolved = before;
      for (size_t k = idx; k < original.size(); ++k) {
        if (original[k] == "..") {
          detail::pop_component(resolved);
        } else if (original[k] != ".") {
          detail::push_component(resolved, original[k]);
        }
      }
      break;
    }
  }
  met_link = hops > 0;
  return resolved;
}

}  // namespace

std::string absolute_path(std::string_view p) {
  if (is_posix_absolute(p)) return normalize_path(p);
  return normalize_path(current_dir() + "/" + std::string(p));
}

// One ".." for each part of `base` past the common start, then the rest of the target: "/a/b/c"
// from "/a/d" gives "../b/c", and equal paths give ".". Links are not followed.
std::string relative_path(std::string_view p, std::string_view base) {
  auto target = path_parts(absolute_path(p));
  auto from = path_parts(absolute_path(base));
  size_t common = 0;
  while (common < target.size() && common < from.size() && target[common] == from[common]) {
    ++common;
  }
  std::vector<std::string> out;
  for (size_t k = common; k < from.size(); ++k) out.emplace_back("..");
  for (size_t k = common; k < target.size(); ++k) out.push_back(target[k]);
  return detail::join_pure("", out, out.size());
}

// Compares by text, follows no links and resolves no "..". `out` is written only when the result
// is true.
bool relative_to(std::string_view p, std::string_view base, std::string& out) {
  if (plain_path(p) && plain_path(base)) {
    if ((p.front() == '/') != (base.front() == '/')) return false;
    // The root alone holds every absolute path.
    const size_t skip = base.size() == 1 && base.front() == '/' ? 1 : base.size() + 1;
    // The character after the base must be a slash, or "/ab" would pass as lying inside "/a".
    if (skip > 1 && (p.substr(0, base.size()) != base || (p.size() > base.size() && p[base.size()] != '/')))
      return false;
    // Equal paths leave nothing past the base and give "."; "/a/b" in "/a" has skip 3 and gives
    // "b".
    out = p.size() <= skip ? std::string(".") : std::string(p.substr(skip));
    return true;
  }
  auto a = detail::split_pure(p);
  auto b = detail::split_pure(base);
  if (a.root != b.root || a.parts.size() < b.parts.size()) return false;
  for (size_t k = 0; k < b.parts.size(); ++k) {
    if (a.parts[k] != b.parts[k]) return false;
  }
  std::vector<std::string> rest(a.parts.begin() + static_cast<std::ptrdiff_t>(b.parts.size()),
                                a.parts.end());
  out = detail::join_pure("", rest, rest.size());
  return true;
}

bool is_posix_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

bool is_windows_absolute(std::string_view p) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // The separator after the colon is required: "C:\x" is absolute, but "C:x" is relative to the
  // drive's current folder.
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
      p[1] == ':' && is_sep(p[2])) {
    return true;
  }
  // UNC: two separators, a server name, a separator and a share name; the share always has a root.
  if (p.size() < 2 || !is_sep(p[0]) || !is_sep(p[1])) return false;
  size_t i = 2;
  size_t server_start = i;
  while (i < p.size() && !is_sep(p[i])) ++i;
  if (i == server_start || i >= p.size()) return false;
  ++i;
  // At least one character of a share name must follow, so "\\server\share" passes while
  // "\\server" and "\\server\" do not.
  return i < p.size() && !is_sep(p[i]);
}

std::string to_slashes(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string current_dir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd ends its text with a NUL inside the larger buffer; the string is cut there so that
      // no padding stays in it.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) throw_os_error(errno, "getcwd");
    buf.resize(buf.size() * 2);
  }
}

std::string home_dir() {
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s.empty() ? std::string("/") : s;
  };
  // HOME wins over the password database even when it is set but empty, which trimmed turns into
  // "/".
  if (const char* home = std::getenv("HOME")) return trimmed(home);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size; ERANGE below doubles
  // the buffer while it is under 1 MiB.
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384, '\0');
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return of 0 with no entry found means the user is not listed. pw_dir points into `buf`, so
    // its text is copied into the result before the buffer goes.
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr) return trimmed(found->pw_dir);
    throw RuntimeError("Could not determine home directory.");
  }
}

}  // namespace kelvora::support
