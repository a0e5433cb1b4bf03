/*
 * Decides which paths under a scan root are left out, from gitignore-style rule lists. Ignore
 * files are decoded, their lines cleaned and parsed into shared patterns, and the rules appended
 * in rising precedence, so evaluation reads a list from its end and stops at the first match. A
 * scan keeps two lists, one with Git's rules and one without; a path held only by Git's rules is
 * still scanned when Git tracks it. Verdicts are cached by path, so a folder's rules must be
 * loaded, parents first, before anything below it is asked about.
 */
#include "kelvora/foundation/ignore.hpp"
#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelvora/foundation/classify.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

using PartList = std::vector<std::string>;

// ---- process-wide state ------------------------------------------------------

struct IgnoreProcessState {
  // Keyed by the full pattern text, "!" and slashes included. Rules hold the same shared pointers,
  // so emptying this map leaves existing rules intact.
  std::unordered_map<std::string, std::shared_ptr<const ParsedIgnorePattern>> parsed;
  std::unordered_set<std::string> warned_encodings;  // ignore files already warned about
  std::unordered_set<std::string> warned_unreadable;
};

// Built on first use, so it exists even when a static initialiser elsewhere asks for it.
IgnoreProcessState& process_state() {
  static IgnoreProcessState state;
  return state;
}

// ---- small helpers -------------------------------------------------------------

// NFC where the text is well-formed; a name that is not valid UTF-8 keeps its
// bytes, so two such names never fold into one.
std::string nfc_key(std::string_view s) {
  if (!support::is_valid_utf8(s)) return std::string(s);
  return support::nfc(s);
}

bool same_part(const std::string& a, const std::string& b) {
  if constexpr (detail::CASEFOLD_PATHS) return support::to_lower(a) == support::to_lower(b);
  return a == b;
}

// Whether `prefix` equals the first components of `parts` (and is shorter, when `strict`).
bool has_prefix(const PartList& parts, const PartList& prefix, bool strict) {
  if (prefix.size() > parts.size() || (strict && prefix.size() == parts.size())) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (!same_part(parts[i], prefix[i])) return false;
  return true;
}

// The first `count` components as one path. A leading "/" or "//" component already ends in a
// separator, so none is added after it: {"/", "usr", "lib"} with count 2 gives "/usr", not
// "//usr".
std::string join_parts(const PartList& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && parts[i - 1] != "/" && parts[i - 1] != "//") out += '/';
    out += parts[i];
  }
  return out;
}

// An Error from absolute_path falls back to plain normalisation, so a path that cannot be made
// absolute still yields something to compare.
std::string safe_absolute(const std::string& path) {
  try {
    return support::absolute_path(path);
  } catch (const Error&) {
    return support::normalize_path(path);
  }
}

std::string safe_resolve(const std::string& path) {
  try {
    return support::resolve_path(path);
  } catch (const Error&) {
    return safe_absolute(path);
  }
}

// stat follows symbolic links, so a link to a folder counts as a folder; a failed stat counts as
// "no".
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// All bytes of a file; errno-style failure as an OSError.

// A small text file, undecodable bytes dropped and trimmed; unreadable counts as empty.
std::string read_small_text(const std::string& path) {
  try {
    return support::strip(detail::utf8_drop_invalid(support::read_file_bytes(path)));
  } catch (const Error&) {
    return {};
  }
}

// ---- decoding of ignore files ---------------------------------------------------

std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  // UTF-16 units are two bytes each, so an odd length means the data is cut off or is not UTF-16
  // at all. This also keeps the two-byte reads below within bounds.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    auto lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    auto hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  for (std::size_t i = 2; i < bytes.size(); i += 2) {  // past the byte-order mark
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char32_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. The extra step on `i` then skips the second half.
      u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low half with no high half before it rejects the whole text, which sends the caller on
      // to the next encoding.
      return std::nullopt;
    }
    support::utf8_append(out, u);
  }
  return out;
}

// Each byte is its own code point, so this cannot fail and serves as the last resort. A byte from
// 0x80 up takes two bytes in UTF-8, hence the doubled reserve.
std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) support::utf8_append(out, static_cast<unsigned char>(c));
  return out;
}

// The host's preferred text encoding as the locale settings name it; "" when none.
std::string preferred_encoding() {
  // A separate locale object reads the environment's settings without touching the global locale
  // of the process.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return {};
  const char* name = ::nl_langinfo_l(CODESET, loc);
  // Copied before the locale is freed, since the returned name may point into it.
  std::string out = name ? name : "";
  ::freelocale(loc);
  return out;
}

// Strict decoding through ICU; no value when the encoding is unknown or a byte does not decode.
std::optional<std::string> decode_with(const std::string& encoding, std::string_view bytes) {
  // ICU calls do nothing once `err` holds a failure, so one check after a run of calls is enough.
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding.c_str(), &err);
  if (U_FAILURE(err) || conv == nullptr) return std::nullopt;
  // The strict UTF-8 reading has already failed; a laxer one must not win here.
  if (ucnv_compareNames(ucnv_getName(conv, &err), "UTF-8") == 0) {
    ucnv_close(conv);
    return std::nullopt;
  }
  // The default callback would put a replacement character for a bad byte and report success. With
  // STOP the byte sets `err`, so an ASCII-only locale fails on a high byte and the caller can fall
  // back to Latin-1.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), conv, err);
  ucnv_close(conv);
  if (U_FAILURE(err)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ---- matching of one target ----------------------------------------------------

bool wildcard_globstar(const std::vector<std::string>& pattern_segments, const std::vector<detail::Wildcard>& wilds,
                       const std::vector<const std::string*>& path) {
  // `wilds` must run parallel to `pattern_segments`, one compiled entry for each segment. The
  // table has one extra row and column for "nothing left", and costs pattern length times path
  // length however many "**" there are.
  const std::size_t np = pattern_segments.size(), ns = path.size();
  // Filled from the back: cell (pi, si) tells whether pattern[pi:] matches path[si:].
  std::vector<char> m((np + 1) * (ns + 1), 0);
  auto at = [&](std::size_t pi, std::size_t si) -> char& { return m[pi * (ns + 1) + si]; };
  at(np, ns) = 1;
  for (std::size_t pi = np; pi-- > 0;) {
    if (pattern_segments[pi] == "**") {
      if (pi == np - 1) {
        for (std::size_t si = 0; si <= ns; ++si) at(pi, si) = si < ns;
      } else {
        for (std::size_t si = ns + 1; si-- > 0;) at(pi, si) = at(pi + 1, si) || (si < ns && at(pi, si + 1));
      }
    } else {
      // The column for an exhausted path stays 0 here, because an ordinary segment must consume
      // exactly one path segment.
      for (std::size_t si = 0; si < ns; ++si) at(pi, si) = at(pi + 1, si + 1) && wilds[pi].matches(*path[si]);
    }
  }
  return at(0, 0) != 0;
}

// Everything derived from the target alone, computed at most once per evaluation.
class Target {
 public:
  Target(std::string path, const PartList& parts, std::size_t count) : path_(std::move(path)) {
    parts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    // Sized once and never resized afterwards, so the pointers that segments() hands out stay
    // valid as long as the Target does.
    nfc_.resize(count);
  }
  const PartList& parts() const { return parts_; }

  const std::string& nfc_part(std::size_t i) {
    if (!nfc_[i]) nfc_[i] = nfc_key(parts_[i]);
    return *nfc_[i];
  }
  // Segments of the path relative to the first `k` components.
  std::vector<const std::string*> segments(std::size_t k) {
    std::vector<const std::string*> out;
    for (std::size_t i = k; i < parts_.size(); ++i) out.push_back(&nfc_part(i));
    return out;
  }
  // Every leading run of segments joined by "/", the whole relative path last.
  const std::vector<std::string>& runs(std::size_t k) {
    // With parts {"/", "repo", "src", "a.c"} and k = 2 the runs are "src" and "src/a.c". Rules
    // from different depths use different k, hence a map; its references survive later insertions.
    auto it = runs_.find(k);
    if (it != runs_.end()) return it->second;
    std::vector<std::string> out;
    std::string acc;
    for (std::size_t i = k; i < parts_.size(); ++i) {
      if (i > k) acc += '/';
      acc += nfc_part(i);
      out.push_back(acc);
    }
    return runs_.emplace(k, std::move(out)).first->second;
  }
  // evaluate() asks this only after a folder-only pattern has matched by name, so most targets
  // need no stat call, and none needs more than one here.
  bool is_dir() {
    if (!is_dir_) is_dir_ = foundation::is_dir(path_);
    return *is_dir_;
  }

 private:
  std::string path_;
  PartList parts_;
  std::vector<std::optional<std::string>> nfc_;
  std::unordered_map<std::size_t, std::vector<std::string>> runs_;
  std::optional<bool> is_dir_;
};

// A pattern without an inner slash is tried on the leading runs and then on single components.
// Wildcards do not stop at "/", so "*.c" matches the run "src/a.c", while "build" matches a
// component at any depth.
bool match_plain(const ParsedIgnorePattern& p, Target& t, std::size_t k) {
  const std::vector<std::string>& runs = t.runs(k);
  for (const std::string& run : runs)
    if (p.whole.matches(run)) return true;
  for (std::size_t i = k; i < t.parts().size(); ++i)
    if (p.whole.matches(t.nfc_part(i))) return true;
  return false;
}

// Without "**" the segment counts must agree, so "src/gen" matches that entry alone and not
// "src/gen/a.c". What lies below an ignored folder is caught by is_ignored(), which tests the
// parent folders too.
bool match_anchored(const ParsedIgnorePattern& p, Target& t, std::size_t k) {
  std::vector<const std::string*> segs = t.segments(k);
  if (!p.has_globstar) {
    if (segs.size() != p.segments.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i)
      if (!p.segment_wildcards[i].matches(*segs[i])) return false;
    return true;
  }
  return wildcard_globstar(p.segments, p.segment_wildcards, segs);
}

// The list's verdict for one target: the last rule that matches decides.
bool evaluate(Target& t, const PartList& root_parts, const IgnoreRules& rules) {
  const PartList& parts = t.parts();
  const bool below_root = has_prefix(parts, root_parts, true);
  const std::vector<std::string>* last_anchor = nullptr;
  bool last_anchor_ok = false;
  // Reading from the end turns "last match wins" into "first match returns", so earlier rules are
  // not looked at once the outcome is settled.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    const ParsedIgnorePattern& p = *it->parsed;
    // Patterns such as "/" or "!" have nothing left after parsing and must not match.
    if (p.stripped.empty()) continue;
    const std::vector<std::string>* anchor = it->anchor_parts.get();
    // Rules of one folder share a single anchor list and stand next to each other, so comparing
    // the pointer saves repeating the prefix test. Equal folders with separate lists merely cost
    // another test.
    if (anchor != last_anchor) {
      last_anchor = anchor;
      // The strict test means a folder's own ignore file has no say over the folder itself, only
      // over what is inside it.
      last_anchor_ok = has_prefix(parts, *anchor, true);
    }
    if (!last_anchor_ok) continue;
    // `k` counts the leading components hidden from the pattern. With "build" written in /repo and
    // a scan of /repo/build, k rises from 2 to 3 below, so "build" is not seen in /repo/build/a.c
    // and the scan does not come out empty.
    std::size_t k = anchor->size();
    // A plain name from a folder above the scan root only sees the path below the scan root.
    if (!p.path_relative && k < root_parts.size() && below_root) k = root_parts.size();
    bool matched = p.path_relative ? match_anchored(p, t, k) : match_plain(p, t, k);
    // "build/" does not hit a plain file named "build". A file inside such a folder fails here as
    // well, but is_ignored() has by then tested the folder.
    if (matched && p.directory_only && !t.is_dir()) matched = false;
    // A negated rule that matches also ends the search, with the verdict "not ignored".
    if (matched) return !p.negated;
  }
  return false;
}

// The cache key is the path alone. One cache must therefore serve a single scan root and a single
// rule list, and that list may grow only by rules that cannot affect paths already asked about.
bool evaluate_cached(const PartList& parts, std::size_t count, const PartList& root_parts, const IgnoreRules& rules,
                     IgnoreCache* cache) {
  std::string key = join_parts(parts, count);
  if (cache) {
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  Target t(key, parts, count);
  bool result = evaluate(t, root_parts, rules);
  if (cache) cache->emplace(std::move(key), result);
  return result;
}

std::shared_ptr<const PartList> parts_of(const std::string& folder) {
  return std::make_shared<const PartList>(support::path_parts(folder));
}

// Rules keep the order of the lines, which decides precedence. Blank and comment lines come back
// empty from the parser and are skipped.
void append_lines(IgnoreRules& rules, const std::string& text, const std::string& anchor,
                  const std::shared_ptr<const PartList>& anchor_parts) {
  for (const std::string& line : support::splitlines(text)) {
    std::string pattern = detail::parse_gitignore_line(line);
    if (pattern.empty()) continue;
    rules.emplace_back(anchor, std::move(pattern), anchor_parts);
  }
}

// The rules of one ignore file; an unreadable one contributes none, with one warning.
void append_ignore_file(IgnoreRules& rules, const std::string& file, const std::string& anchor,
                        const std::shared_ptr<const PartList>& anchor_parts) {
  std::string text;
  try {
    text = detail::read_ignore_text(file);
  } catch (const Error& e) {
    // insert() reports true only the first time, which limits the warning to once per path until
    // the state is reset.
    if (process_state().warned_unreadable.insert(file).second)
      support::warn("could not read ignore file " + file + " (" + e.what() + "); its patterns are not applied.");
    return;
  }
  append_lines(rules, text, anchor, anchor_parts);
}

// A folder's own files, the Git one and ours apart.
void load_own_split(const std::string& folder, bool gitignore, IgnoreRules* git_rules, IgnoreRules& own_rules,
                    const FolderIgnoreFiles& present = {}) {
  // `present` lets a caller that has already listed the folder rule out a file without another
  // lookup; path_exists() still has the final word. All rules of the folder share one anchor list.
  auto anchor_parts = parts_of(folder);
  if (gitignore && git_rules && present.gitignore) {
    std::string gi = support::path_join(folder, ".gitignore");
    if (path_exists(gi)) append_ignore_file(*git_rules, gi, folder, anchor_parts);
  }
  if (!present.kelvoraignore) return;
  std::string kv = support::path_join(folder, ".kelvoraignore");
  if (path_exists(kv)) append_ignore_file(own_rules, kv, folder, anchor_parts);
}

}  // namespace

// ---- wildcards ---------------------------------------------------------------

namespace detail {

// A pattern free of "*", "?" and "[" is kept as text and compared whole, with no tokens built.
Wildcard::Wildcard(std::string_view pattern) {
  if (pattern.find_first_of("*?[") == std::string_view::npos) {
    literal_ = std::string(pattern);
    return;
  }
  is_literal_ = false;
  // Tokens are built from code points, so "?" and bracket sets take a whole character and not one
  // byte of it.
  const std::u32string p = support::utf8_decode(pattern);
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = p[i++];
    Token tok;
    if (c == U'*') {
      // Neighbouring "*" mean the same as one, and merging them saves useless retries in
      // matches().
      if (!tokens_.empty() && tokens_.back().kind == Token::STAR) continue;
      tok.kind = Token::STAR;
    } else if (c == U'?') {
      tok.kind = Token::ANY;
    } else if (c == U'[') {
      std::size_t j = i;
      // A "]" straight after "[" or "[!" is a member of the set, not its end, so "[]a]" accepts
      // "]" and "a".
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      // With no closing "]" the bracket stands for itself. `i` still points just after it, so the
      // rest is read as ordinary pattern text.
      if (j >= n) {
        tok.kind = Token::LITERAL;
        tok.cp = U'[';
      } else {
        // Chunks between range hyphens: a hyphen first (or after "!") or last is
        // an ordinary character, and a reversed range is dropped.
        std::vector<std::u32string> chunks;
        const std::u32string stuff = p.substr(i, j - i);
        if (stuff.find(U'-') == std::u32string::npos) {
          chunks.push_back(stuff);
        } else {
          std::size_t start = i;
          // The search starts past the first member, and past "!" too, which leaves a leading
          // hyphen as an ordinary character.
          std::size_t k = p[i] == U'!' ? i + 2 : i + 1;
          for (;;) {
            std::size_t dash = std::u32string::npos;
            for (std::size_t q = k; q < j; ++q)
              if (p[q] == U'-') {
                dash = q;
                break;
              }
            if (dash == std::u32string::npos) break;
            chunks.push_back(p.substr(start, dash - start));
            start = dash + 1;
            // Jumps over the range's upper end and the character after it, so a hyphen there
            // cannot open a second range. "[a-c-e]" splits into "a" and "c-e" and accepts a to c,
            // "-" and "e".
            k = dash + 3;
          }
          std::u32string last = p.substr(start, j - start);
          if (!last.empty())
            chunks.push_back(last);
          else
            chunks.back() += U'-';
          // Walks backwards so that erasing a chunk does not shift those still to be visited.
          // "[z-a]" shrinks to one empty chunk and "[!z-a]" to "!", the two special cases below.
          for (std::size_t q = chunks.size() - 1; q > 0; --q) {
            if (!chunks[q - 1].empty() && !chunks[q].empty() && chunks[q - 1].back() > chunks[q].front()) {
              chunks[q - 1] = chunks[q - 1].substr(0, chunks[q - 1].size() - 1) + chunks[q].substr(1);
              chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(q));
            }
          }
        }
        i = j + 1;
        if (chunks.size() == 1 && chunks[0].empty()) {
          tok.kind = Token::NEVER;  // an empty range matches nothing
        } else if (chunks.size() == 1 && chunks[0] == U"!") {
          tok.kind = Token::ANY;  // a negated empty range matches any character
        } else {
          tok.kind = Token::SET;
          if (!chunks[0].empty() && chunks[0][0] == U'!') {
            tok.negated = true;
            chunks[0].erase(0, 1);
          }
          for (std::size_t q = 0; q < chunks.size(); ++q) {
            const std::u32string& ch = chunks[q];
            const bool has_next = q + 1 < chunks.size();
            // The first character of a later chunk is the upper end of the range before it, and
            // the last character of a chunk with a successor is the next range's lower end. Only
            // those between are single members: "[a-cx-z]" gives chunks "a", "cx", "z" and the
            // ranges a-c and x-z.
            std::size_t from = q > 0 ? 1 : 0;
            std::size_t to = has_next && !ch.empty() ? ch.size() - 1 : ch.size();
            for (std::size_t r = from; r < to; ++r) tok.ranges.emplace_back(ch[r], ch[r]);
            if (has_next && !ch.empty() && !chunks[q + 1].empty())
              tok.ranges.emplace_back(ch.back(), chunks[q + 1].front());
          }
        }
      }
    } else {
      tok.kind = Token::LITERAL;
      tok.cp = c;
    }
    tokens_.push_back(std::move(tok));
  }
}

namespace {

// One character of a subject; a byte that does not decode stands for itself.
inline support::Utf8Step next_char(std::string_view s, std::size_t i) {
  support::Utf8Step st = support::utf8_step(s, i);
  // A bad byte 0xFF becomes 0xDCFF, a surrogate value that well-formed UTF-8 never yields. It
  // cannot be mistaken for a real character, yet "?" and "*" still take it, and the length of 1
  // keeps the scan moving.
  if (!st.ok) return {static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i])), 1, false};
  return st;
}

inline bool token_accepts(const Wildcard::Token& tok, char32_t cp) {
  switch (tok.kind) {
    case Wildcard::Token::LITERAL: return tok.cp == cp;
    case Wildcard::Token::ANY: return true;
    case Wildcard::Token::SET: {
      bool in = false;
      for (const auto& [lo, hi] : tok.ranges)
        if (cp >= lo && cp <= hi) {
          in = true;
          break;
        }
      return in != tok.negated;
    }
    // matches() deals with "*" before it calls this; reaching it here means no single character is
    // accepted.
    case Wildcard::Token::STAR:
    case Wildcard::Token::NEVER: return false;
  }
  return false;
}

}  // namespace

bool Wildcard::matches(std::string_view text) const {
  if (is_literal_) return text == literal_;
  // Every token but "*" takes exactly one character, so backtracking to the
  // last "*" is enough.
  const std::size_t nt = tokens_.size(), n = text.size();
  std::size_t ti = 0, si = 0;
  std::size_t star_ti = std::string::npos, star_si = 0;
  while (si < n) {
    if (ti < nt && tokens_[ti].kind == Token::STAR) {
      // The star first takes nothing. Its position and the text position are kept as the point to
      // return to.
      star_ti = ti++;
      star_si = si;
      continue;
    }
    support::Utf8Step ch = next_char(text, si);
    if (ti < nt && token_accepts(tokens_[ti], ch.cp)) {
      si += ch.len;
      ++ti;
      continue;
    }
    if (star_ti == std::string::npos) return false;
    // On a mismatch the last star takes one more character and the tokens after it start over. For
    // "*.c" on "a.b.c" the first "." fits but "b" is not "c", so the star grows until it holds
    // "a.b".
    ti = star_ti + 1;
    star_si += next_char(text, star_si).len;
    si = star_si;
  }
  while (ti < nt && tokens_[ti].kind == Token::STAR) ++ti;
  // The text is used up, so a match requires that no token other than "*" is left.
  return ti == nt;
}

bool fnmatch(std::string_view text, std::string_view pattern) { return Wildcard(pattern).matches(text); }

}  // namespace detail

// ---- rules and parsed patterns -------------------------------------------------

IgnoreRule::IgnoreRule(std::string anchor_folder, std::string pattern_text)
    : anchor(std::move(anchor_folder)),
      pattern(std::move(pattern_text)),
      anchor_parts(parts_of(anchor)),
      parsed(detail::parse_ignore_pattern(pattern)) {}

// `parts` must be the components of `anchor_folder`; nothing here checks it. `parsed` reads the
// member `pattern`, as the argument has been moved from, so `pattern` has to be declared before
// `parsed` in the class.
IgnoreRule::IgnoreRule(std::string anchor_folder, std::string pattern_text,
                       std::shared_ptr<const std::vector<std::string>> parts)
    : anchor(std::move(anchor_folder)),
      pattern(std::move(pattern_text)),
      anchor_parts(std::move(parts)),
      parsed(detail::parse_ignore_pattern(pattern)) {}

namespace detail {

// "!/docs/build/" becomes negated, directory-only and path-relative, with the stripped text
// "docs/build" and the segments "docs" and "build". Equal texts share one parsed object, whichever
// folder they come from.
std::shared_ptr<const ParsedIgnorePattern> parse_ignore_pattern(const std::string& text) {
  auto& cache = process_state().parsed;
  if (auto it = cache.find(text); it != cache.end()) return it->second;

  auto p = std::make_shared<ParsedIgnorePattern>();
  std::string_view body(text);
  if (!body.empty() && body.front() == '!') {
    p->negated = true;
    body.remove_prefix(1);
  }
  p->directory_only = !body.empty() && body.back() == '/';
  std::string_view trimmed = body;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Looked up after the trailing slashes are gone but before the leading ones go: "build/" stays a
  // plain name that matches at any depth, while "/build" is tied to the anchor folder although no
  // slash remains in its stripped text.
  p->path_relative = trimmed.find('/') != std::string_view::npos;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  p->stripped = std::string(trimmed);
  if (p->path_relative) {
    p->segments = support::split(p->stripped, "/");
    for (const auto& seg : p->segments) {
      p->segment_wildcards.emplace_back(seg);
      if (seg == "**") p->has_globstar = true;
    }
  } else {
    p->whole = Wildcard(p->stripped);
  }

  // A full cache is emptied at once rather than entry by entry; rules in use keep their patterns,
  // and later lookups parse again.
  if (cache.size() >= PARSED_PATTERN_CACHE_MAX) cache.clear();
  cache.emplace(text, p);
  return p;
}

std::size_t parsed_pattern_cache_size() { return process_state().parsed.size(); }

void reset_ignore_state_for_tests() {
  auto& s = process_state();
  s.parsed.clear();
  s.warned_encodings.clear();
  s.warned_unreadable.clear();
}

// ---- reading ignore files ------------------------------------------------------

std::string read_ignore_text(const std::string& path) {
  const std::string bytes = support::read_file_bytes(path);
  std::string_view view(bytes);
  // Left in place, the mark would become part of the first pattern and stop it from matching.
  if (support::starts_with(view, "\xEF\xBB\xBF")) view.remove_prefix(3);
  if (support::is_valid_utf8(view)) return std::string(view);

  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    // The bytes FF and FE do not occur in valid UTF-8, so such a file has failed the test above.
    // FF FE means little-endian, FE FF big-endian; a damaged UTF-16 text falls through to the
    // guesses below.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      if (auto text = decode_utf16(bytes, b0 == 0xFF)) return *text;
    }
  }

  std::string encoding = preferred_encoding();
  std::optional<std::string> text;
  if (!encoding.empty()) text = decode_with(encoding, bytes);
  // Latin-1 decodes any bytes, so `text` holds a value from here on. Only these last two readings
  // lead to a warning, as they may have guessed wrong.
  if (!text) {
    encoding = "latin-1";
    text = decode_latin1(bytes);
  }
  if (process_state().warned_encodings.insert(path).second)
    support::warn(path + " is not valid UTF-8; read it as " + encoding +
                  " instead. Re-save it as UTF-8 \u2014 patterns with non-ASCII characters may not match as written.");
  return *text;
}

std::string parse_gitignore_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  // Leading white space goes first, so an indented "#" still starts a comment. A line that begins
  // with "\#" passes this test and has its backslash removed further down.
  std::string line = support::lstrip(raw);
  if (line.empty() || line.front() == '#') return {};

  // Inline comment: white space, one or more "#", then any character but a backslash.
  for (std::size_t i = 0; i < line.size();) {
    support::Utf8Step st = support::utf8_step(line, i);
    if (!(st.ok && support::is_unicode_space(st.cp))) {
      i += st.len;
      continue;
    }
    // A run of white space is treated as one gap, so a comment takes the whole gap with it: "build
    // # output" is cut at offset 5 to "build". In "a#b" there is no gap and the "#" stays.
    const std::size_t run_start = i;
    while (i < line.size()) {
      support::Utf8Step sp = support::utf8_step(line, i);
      if (!(sp.ok && support::is_unicode_space(sp.cp))) break;
      i += sp.len;
    }
    std::size_t hashes = 0;
    while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
    const bool comment =
        hashes >= 2 || (hashes == 1 && i + 1 < line.size() && line[i + 1] != '\\');
    if (comment) {
      line.erase(run_start);
      break;
    }
  }

  // Has to follow the comment search, otherwise the "#" freed in "notes \#1" would be taken for
  // the start of a comment.
  line = support::replace_all(line, "\\#", "#");

  std::size_t blanks = 0;
  while (blanks < line.size() && line[line.size() - 1 - blanks] == ' ') ++blanks;
  if (blanks > 0) {
    const bool escaped = line.size() > blanks && line[line.size() - 1 - blanks] == '\\';
    line.erase(line.size() - blanks + (escaped ? 1 : 0));
  }
  // Path components go through the same folding before matching, so a composed and a decomposed
  // "é" compare equal.
  return nfc_key(line);
}

// ---- repository root and its exclude file --------------------------------------

std::optional<std::string> find_vcs_root(const std::string& start) {
  std::string folder = safe_resolve(start);
  std::optional<std::string> home;
  // With no home folder to be found, the walk is bounded by the file system root alone.
  try {
    home = safe_resolve(support::home_dir());
  } catch (const Error&) {
  }
  for (;;) {
    for (std::string_view marker : VCS_MARKERS)
      if (path_exists(support::path_join(folder, marker))) return folder;
    // Tested after the markers, so a repository in the home folder itself is found, but the walk
    // does not go above it.
    if (folder == "/" || folder == "//" || (home && folder == *home)) return std::nullopt;
    std::string parent = support::path_parent(folder);
    if (parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

std::optional<std::string> git_info_exclude(const std::string& repo_root) {
  const std::string dot_git = support::path_join(repo_root, ".git");
  std::string git_dir;
  if (is_dir(dot_git)) {
    git_dir = dot_git;
  } else if (path_exists(dot_git)) {
    const std::string text = read_small_text(dot_git);
    if (!support::starts_with(text, "gitdir:")) return std::nullopt;
    const std::string target = support::strip(std::string_view(text).substr(7));
    git_dir = support::is_posix_absolute(target) ? target : safe_resolve(support::path_join(repo_root, target));
  } else {
    return std::nullopt;
  }
  // A linked worktree's own Git folder names the shared one in "commondir", and "info/exclude"
  // lives in the shared one. Its relative path starts from `git_dir`: "../.." in
  // /repo/.git/worktrees/w leads to /repo/.git.
  const std::string commondir = support::path_join(git_dir, "commondir");
  if (path_exists(commondir)) {
    const std::string common = read_small_text(commondir);
    if (!common.empty())
      git_dir = support::is_posix_absolute(common) ? common : safe_resolve(support::path_join(git_dir, common));
  }
  std::string exclude = support::path_join(support::path_join(git_dir, "info"), "exclude");
  if (is_regular(exclude)) return exclude;
  return std::nullopt;
}

// ---- loading rule lists ----------------------------------------------------------

IgnoreRules load_dir_own_ignore(const std::string& folder, bool gitignore) {
  IgnoreRules git_rules, own_rules;
  load_own_split(folder, gitignore, &git_rules, own_rules);
  // Our own rules come after Git's, so for the same folder .kelvoraignore has the last word.
  git_rules.insert(git_rules.end(), std::make_move_iterator(own_rules.begin()),
                   std::make_move_iterator(own_rules.end()));
  return git_rules;
}

namespace {

// The rules of a scan root's chain, from its repository root (or itself) down:
// `rules` with Git's files when `gitignore`, and, when asked, `own_only` with
// our own files alone, both from one look at each file.
void load_root_chain(const std::string& root, bool gitignore, IgnoreRules& rules, IgnoreRules* own_only) {
  const std::string scan_root = safe_resolve(root);
  // Outside a repository the scan root is its own ceiling, and ignore files in the folders above
  // it are not read.
  const std::string ceiling = find_vcs_root(scan_root).value_or(scan_root);
  if (gitignore) {
    // Added before any folder's file, which gives the repository's exclude file the lowest
    // precedence.
    if (auto exclude = git_info_exclude(ceiling)) append_ignore_file(rules, *exclude, ceiling, parts_of(ceiling));
  }
  // The folders from the ceiling down to the scan root, outermost first.
  std::vector<std::string> chain;
  for (std::string f = scan_root;;) {
    chain.push_back(f);
    if (f == ceiling) break;
    std::string parent = support::path_parent(f);
    if (parent == f) break;
    f = std::move(parent);
  }
  std::reverse(chain.begin(), chain.end());
  for (const std::string& folder : chain) {
    IgnoreRules git_rules, own_rules;
    load_own_split(folder, gitignore, &git_rules, own_rules);
    // Copied here before the same rules are moved into `rules` below; the other order would store
    // emptied ones.
    if (own_only) own_only->insert(own_only->end(), own_rules.begin(), own_rules.end());
    rules.insert(rules.end(), std::make_move_iterator(git_rules.begin()), std::make_move_iterator(git_rules.end()));
    rules.insert(rules.end(), std::make_move_iterator(own_rules.begin()), std::make_move_iterator(own_rules.end()));
  }
}

}  // namespace

IgnoreRules load_kelvoraignore(const std::string& root, bool gitignore) {
  IgnoreRules rules;
  load_root_chain(root, gitignore, rules, nullptr);
  return rules;
}

// ---- decisions -------------------------------------------------------------------

std::optional<std::string> lexical_relative(const std::vector<std::string>& target_parts,
                                            const std::vector<std::string>& anchor_parts) {
  // Works on components and does not touch the disk. A target outside the anchor gives no value
  // and the anchor itself gives ".".
  if (!has_prefix(target_parts, anchor_parts, false)) return std::nullopt;
  if (target_parts.size() == anchor_parts.size()) return std::string(".");
  std::string out;
  for (std::size_t i = anchor_parts.size(); i < target_parts.size(); ++i) {
    if (i > anchor_parts.size()) out += '/';
    out += target_parts[i];
  }
  return nfc_key(out);
}

bool match_globstar_parts(const std::vector<std::string>& path_segments,
                          const std::vector<std::string>& pattern_segments) {
  // Patterns are compiled afresh on each call, and `path` only points into `path_segments`, which
  // outlives the call.
  std::vector<Wildcard> wilds(pattern_segments.begin(), pattern_segments.end());
  std::vector<const std::string*> path;
  for (const auto& s : path_segments) path.push_back(&s);
  return wildcard_globstar(pattern_segments, wilds, path);
}

bool match_anchored_ignore_pattern(const std::string& rel, const std::string& pattern) {
  const std::vector<std::string> path = support::split(rel, "/");
  const std::vector<std::string> pat = support::split(pattern, "/");
  if (std::find(pat.begin(), pat.end(), "**") == pat.end()) {
    if (path.size() != pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i)
      if (!fnmatch(path[i], pat[i])) return false;
    return true;
  }
  return match_globstar_parts(path, pat);
}

bool is_ignored(const std::string& path, const std::string& root, const IgnoreRules& rules, IgnoreCache* cache) {
  if (rules.empty()) return false;
  const PartList parts = support::path_parts(path);
  const PartList root_parts = support::path_parts(root);
  if (parts.empty()) return false;
  // For root /repo, path /repo/build/keep.txt and the rules "build/" and "!keep.txt", the folder
  // /repo/build is judged first and ends the matter. The root itself is not tested, and a path
  // outside it is judged on its own.
  if (has_prefix(parts, root_parts, true)) {
    // An ignored folder hides everything below it: no "!" rule re-includes its contents.
    for (std::size_t count = root_parts.size() + 1; count < parts.size(); ++count)
      if (evaluate_cached(parts, count, root_parts, rules, cache)) return true;
  }
  return evaluate_cached(parts, parts.size(), root_parts, rules, cache);
}

// Stored keys and looked-up paths must both pass through here, or a tracked file would not be
// found in the set.
std::string path_identity(const std::string& path) {
  std::string p = safe_absolute(path);
  if constexpr (CASEFOLD_PATHS) p = support::to_lower(support::replace_all(p, "/", "\\"));
  return nfc_key(p);
}

bool is_scan_ignored(const std::string& path, const std::string& root, const IgnoreRules& combined,
                     const IgnoreRules& explicit_rules, const std::unordered_set<std::string>& tracked_files,
                     const std::unordered_set<std::string>& tracked_dirs, IgnoreCache* cache,
                     IgnoreCache* explicit_cache) {
  // Three steps: no rule holds the path, so it is scanned; our own rules or the caller's excludes
  // hold it, so it is skipped even when tracked; otherwise being tracked decides. The two lists
  // need separate caches because a key does not say which list gave the verdict.
  if (!is_ignored(path, root, combined, cache)) return false;
  if (is_ignored(path, root, explicit_rules, explicit_cache)) return true;
  if (tracked_files.empty() && tracked_dirs.empty()) return true;
  // Only Git-sourced rules hold it: files in the index, and their folders, are still scanned.
  const std::string id = path_identity(path);
  return !(tracked_files.count(id) || tracked_dirs.count(id));
}

TrackedPaths git_tracked_path_keys(const std::string& root) {
  TrackedPaths out;
  const std::string scan_root = safe_resolve(root);
  const auto repo = find_vcs_root(scan_root);
  // Another marker may have ended the walk, and only a ".git" entry makes asking Git worthwhile.
  if (!repo || !path_exists(support::path_join(*repo, ".git"))) return out;

  support::ProcessOptions opts;
  opts.argv = support::git_base_args();
  // "-z" ends names with a NUL and leaves them unquoted, so line breaks and non-ASCII characters
  // come through intact. "-C" makes the names relative to the repository root, which the join
  // below relies on.
  for (const char* a : {"-C", repo->c_str(), "ls-files", "-z", "--cached"}) opts.argv.emplace_back(a);
  opts.timeout_seconds = GIT_LS_FILES_TIMEOUT_S;
  // Keeps Git from taking locks it can do without, so a scan does not get in the way of other Git
  // commands.
  opts.env["GIT_OPTIONAL_LOCKS"] = "0";
  const support::ProcessResult result = support::run_process(opts);
  // A failed run yields empty sets, and Git's ignore rules then apply without the exception for
  // tracked files.
  if (!result.ok()) return out;

  const PartList root_parts = support::path_parts(scan_root);
  std::size_t pos = 0;
  const std::string& listing = result.out;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\0', pos);
    if (end == std::string::npos) end = listing.size();
    std::string_view entry(listing.data() + pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    const std::string file = support::normalize_path(support::path_join(*repo, entry));
    PartList parts = support::path_parts(file);
    // The index covers the whole repository, so entries outside the scan root are dropped. So are
    // files deleted from disk and submodules, whose entries are folders.
    if (!has_prefix(parts, root_parts, true) || !is_regular(file)) continue;
    out.files.insert(path_identity(file));
    // Climbs from the file's folder to just below the scan root: for root /repo and /repo/a/b/c.c
    // it adds /repo/a/b, then /repo/a. A folder already present was added along with its parents,
    // so the climb can stop there.
    for (std::size_t count = parts.size() - 1; count > root_parts.size(); --count) {
      if (!out.dirs.insert(path_identity(join_parts(parts, count))).second) break;
    }
  }
  return out;
}

}  // namespace detail

// ---- the state of one scan ---------------------------------------------------------

ScanIgnore::ScanIgnore(const std::string& root, const std::optional<std::vector<std::string>>& extra_excludes,
                       bool gitignore)
    : root_(safe_resolve(root)), gitignore_(gitignore) {
  // The caller's excludes are appended after the chain and so outrank it at this point. They also
  // go into `explicit_`, which lets them hide tracked files.
  detail::load_root_chain(root_, gitignore_, combined_, &explicit_);
  maybe_load_tracked();
  if (extra_excludes) {
    auto anchor_parts = parts_of(root_);
    for (const std::string& line : *extra_excludes) {
      std::string pattern = detail::parse_gitignore_line(line);
      if (pattern.empty()) continue;
      IgnoreRule rule(root_, std::move(pattern), anchor_parts);
      combined_.push_back(rule);
      explicit_.push_back(std::move(rule));
    }
  }
}

void ScanIgnore::maybe_load_tracked() {
  // Each explicit rule is also in the combined list, so a longer combined list proves that a Git
  // rule exists. Without one the tracked files make no difference, and no Git process is started.
  if (!gitignore_ || tracked_loaded_ || combined_.size() <= explicit_.size()) return;
  tracked_ = detail::git_tracked_path_keys(root_);
  tracked_loaded_ = true;
}

// Call it once per folder, parents before children, and before is_ignored() sees a path below the
// folder. Cached verdicts then stay right, since the new rules reach only paths strictly inside
// it.
void ScanIgnore::add_folder(const std::string& folder, const FolderIgnoreFiles& present) {
  IgnoreRules git_rules, own_rules;
  load_own_split(folder, gitignore_, &git_rules, own_rules, present);
  combined_.insert(combined_.end(), git_rules.begin(), git_rules.end());
  combined_.insert(combined_.end(), own_rules.begin(), own_rules.end());
  explicit_.insert(explicit_.end(), own_rules.begin(), own_rules.end());
  maybe_load_tracked();
}

bool ScanIgnore::is_ignored(const std::string& path) {
  return detail::is_scan_ignored(path, root_, combined_, explicit_, tracked_.files, tracked_.dirs, &cache_,
                                 &explicit_cache_);
}

bool warn_if_kelvorainclude(const std::string& root) {
  if (!is_regular(support::path_join(root, ".kelvorainclude"))) return false;
  support::warn(
      ".kelvorainclude is no longer supported (it has been non-functional since dot directories became indexed "
      "by default); to re-include ignored paths, use ! negation patterns in .kelvoraignore.");
  return true;
}

std::function<bool(const std::string& path)> ignored_predicate(
    const std::string& root, const WalkFilters& filters, const std::optional<std::vector<std::string>>& extra_excludes,
    bool gitignore) {
  // std::function needs a copyable callable; the shared pointers make its copies work on one rule
  // list and one set of loaded folders, so a folder is not added twice.
  auto state = std::make_shared<ScanIgnore>(root, extra_excludes, gitignore);
  auto loaded = std::make_shared<std::unordered_set<std::string>>();
  return [state, loaded, filters](const std::string& path) {
    const std::string abs = safe_absolute(path);
    const PartList parts = support::path_parts(abs);
    const PartList root_parts = support::path_parts(state->root());
    if (!has_prefix(parts, root_parts, true)) return false;
    // Checked ahead of the ignore rules, so a "!" pattern cannot bring back a file or folder that
    // these filters reject.
    if (filters.is_skip_file && filters.is_skip_file(parts.back())) return true;
    if (filters.is_noise_dir) {
      for (std::size_t count = root_parts.size() + 1; count < parts.size(); ++count)
        if (filters.is_noise_dir(parts[count - 1], join_parts(parts, count - 1))) return true;
    }
    // Loads folders from the outermost inwards, so that deeper rules come later in the list and
    // win. All of them are in place before the verdict below is worked out and cached.
    for (std::size_t count = root_parts.size() + 1; count < parts.size(); ++count) {
      std::string folder = join_parts(parts, count);
      if (loaded->insert(folder).second) state->add_folder(folder);
    }
    return state->is_ignored(abs);
  };
}

}  // namespace kelvora::foundation
