/*
 * Turns one Markdown file into a record of nodes and edges in a single pass over its lines.
 * extract_markdown reads the text and hands the lines to a MarkdownScan, which splits off the
 * front matter, adds the page node, then collects links and headings line by line. Front matter
 * goes through YAML first, with a plain line reader as the fallback. A wikilink that finds no file
 * beside its document is looked up in a file-name index of the scan root. That index is built on
 * first need and shared between documents until the per-run reset clears it.
 */
#include "kelvora/extractors/markdown.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "kelvora/extraction/active_root.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace fs = std::filesystem;
using extraction::make_id;
using support::Regex;

namespace detail {

namespace {

std::atomic<bool> yaml_absent_for_tests{false};

// ---- front matter through YAML ----

// Plain scalars resolved as a YAML 1.1 safe reader does: null, booleans,
// integers (binary, octal, hex, base 60) and floats; the rest stays text.
struct ScalarRules {
  Regex null_re{R"(~|null|Null|NULL|)"};
  Regex true_re{R"(yes|Yes|YES|true|True|TRUE|on|On|ON)"};
  Regex false_re{R"(no|No|NO|false|False|FALSE|off|Off|OFF)"};
  // The leading zero decides the base: 010 is octal, while 08 fits no form and stays text. The
  // whole scalar must match, so a date such as 2024-01-02 stays text too.
  Regex int_re{R"([-+]?(?:0b[0-1_]+|0[0-7_]+|(?:0|[1-9][0-9_]*)|0x[0-9a-fA-F_]+|[1-9][0-9_]*(?::[0-5]?[0-9])+))"};
  // A "." is required and an exponent needs its sign, so 1.5e+3 is a number while 1e5 and 1.5e3
  // stay text.
  Regex float_re{R"([-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9_]+(?:[eE][-+][0-9]+)?)"};
};
const ScalarRules& scalar_rules() {
  static const ScalarRules r;
  return r;
}

std::string without_underscores(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

// An integer text of the forms above; nothing when it does not fit 64 bits.
std::optional<Json> yaml_int(const std::string& text) {
  std::string s = without_underscores(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  long long value = 0;
  // strtoll returns LLONG_MAX on overflow, which is also a valid value, so errno tells the two
  // apart. Success does not reset it, hence the clearing here.
  errno = 0;
  if (s.find(':') != std::string::npos) {
    for (const std::string& part : support::split(s, ":")) {
      // Base 60, highest part first: 1:30:05 gives (1 * 60 + 30) * 60 + 5 = 5405. Parts after the
      // first are at most 59, so testing before the multiplication keeps the sum in range. A first
      // part too long for 64 bits is clamped to LLONG_MAX by strtoll and caught here on the next
      // part.
      if (value > (LLONG_MAX - 59) / 60) return std::nullopt;
      value = value * 60 + std::strtoll(part.c_str(), nullptr, 10);
    }
  } else {
    int base = 10;
    std::size_t skip = 0;
    // The prefix is cut off before parsing: 0b101 is read as "101" in base 2 and gives 5, 017
    // gives 15. The size test keeps a lone 0 decimal.
    if (support::starts_with(s, "0b")) base = 2, skip = 2;
    else if (support::starts_with(s, "0x")) base = 16, skip = 2;
    else if (s.size() > 1 && s[0] == '0') base = 8, skip = 1;
    value = std::strtoll(s.c_str() + skip, nullptr, base);
    if (errno == ERANGE) return std::nullopt;
  }
  return Json(negative ? -value : value);
}

Json yaml_scalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return Json(s);  // quoted or tagged: text, tags never acted on
  const auto& r = scalar_rules();
  if (r.null_re.fullmatch(s)) return Json(nullptr);
  if (r.true_re.fullmatch(s)) return Json(true);
  if (r.false_re.fullmatch(s)) return Json(false);
  if (r.int_re.fullmatch(s)) {
    // An integer beyond 64 bits keeps its text, so no digits are lost.
    if (auto v = yaml_int(s)) return *v;
    return Json(s);
  }
  if (r.float_re.fullmatch(s)) return Json(std::strtod(without_underscores(s).c_str(), nullptr));
  return Json(s);
}

// The text a resolved key takes as a mapping key.
std::string key_text(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_null()) return "None";
  if (key.is_boolean()) return key.get<bool>() ? "True" : "False";
  return key.dump();
}

// Aliases share nodes, so a small text can stand for a huge tree: the
// conversion stops at a node budget and a depth, and the line reader takes over.
constexpr std::size_t YAML_NODE_BUDGET = 100000;
constexpr int YAML_MAX_DEPTH = 500;

Json yaml_to_json(const YAML::Node& n, std::size_t& budget, int depth) {
  // The budget is one counter for the whole conversion, so a node reached through several aliases
  // is charged at each visit. The depth test also ends a node that contains itself. Either way the
  // partial result is dropped and parse_frontmatter's handler takes over.
  if (budget-- == 0 || depth > YAML_MAX_DEPTH) throw std::runtime_error("front matter too large");
  switch (n.Type()) {
    case YAML::NodeType::Scalar: return yaml_scalar(n);
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : n) out.push_back(yaml_to_json(item, budget, depth + 1));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : n) {
        // One list or mapping used as a key rejects the whole block, not just its entry.
        if (!kv.first.IsScalar()) throw std::runtime_error("unhashable key");
        // Keys are resolved before they become text, so a plain yes turns into "True" and 0x10
        // into "16". Keys that end up with the same text share one entry, where the later value
        // replaces the earlier.
        out[key_text(yaml_scalar(kv.first))] = yaml_to_json(kv.second, budget, depth + 1);
      }
      return out;
    }
    default: return Json(nullptr);
  }
}

// A "---" document start after content, or a second one.
bool has_second_document(const std::vector<std::string>& lines) {
  static const Regex marker(R"(---(?:\s.*)?)", Regex::DOTALL);
  bool content = false;
  for (const std::string& line : lines) {
    if (marker.fullmatch(line)) {
      if (content) return true;
      // A marker before any content opens the first document. It counts as content from then on,
      // so the next marker is a second document.
      content = true;
      continue;
    }
    const std::string t = support::strip(line);
    if (!t.empty() && t[0] != '#') content = true;
  }
  return false;
}

}  // namespace

// The closing line may stand at index 200 at the latest. For "---", "title: A", "---" the result
// holds one line and body_start 2. With no closing line in reach it is empty with body_start 0, so
// the scan treats the file as body from its first line.
FrontMatter split_frontmatter(const std::vector<std::string>& lines) {
  if (lines.empty() || support::strip(lines[0]) != "---") return {};
  const std::size_t last = std::min(lines.size(), MD_FRONTMATTER_MAX_LINES + 1);
  for (std::size_t i = 1; i < last; ++i) {
    const std::string t = support::strip(lines[i]);
    if (t == "---" || t == "...") return {std::vector<std::string>(lines.begin() + 1, lines.begin() + i), i + 1};
  }
  return {};
}

Json parse_frontmatter_fallback(const std::vector<std::string>& lines) {
  // The key cannot contain a colon, so the first one splits the line: title: "A: b" gives the key
  // title and the value A: b.
  static const Regex entry(R"(([A-Za-z0-9_][A-Za-z0-9_\-. ]*):\s*(.*))", Regex::DOTALL);
  Json out = Json::object();
  for (const std::string& line : lines) {
    // Indented lines belong to a nested value, which a flat mapping cannot express, so they are
    // passed over.
    if (line.empty() || support::lstrip(line).size() != line.size()) continue;
    const std::string trimmed = support::strip(line);
    const auto m = entry.fullmatch(trimmed);
    if (!m) continue;
    const std::string key = support::strip(m->group(1));
    const std::string value = support::strip_chars(support::strip(m->group(2)), "\"'");
    // Emptiness is tested before the quotes come off: a bare "key:", as found above a nested
    // block, is left out, while key: "" is kept as an empty text.
    if (support::strip(m->group(2)).empty()) continue;
    out[key] = value;
  }
  return out;
}

Json parse_frontmatter(const std::vector<std::string>& lines) {
  if (lines.empty()) return Json::object();
  if (yaml_absent_for_tests) return parse_frontmatter_fallback(lines);
  try {
    // A single document only. The reader's all-documents load can loop on some
    // malformed text, so a second document is told by its start marker instead.
    if (has_second_document(lines)) return parse_frontmatter_fallback(lines);
    const YAML::Node doc = YAML::Load(support::join(lines, "\n"));
    // A block that YAML reads as a list or a lone scalar yields no metadata. It does not go to the
    // line reader, because the parse itself succeeded.
    if (!doc.IsMap()) return Json::object();
    std::size_t budget = YAML_NODE_BUDGET;
    return yaml_to_json(doc, budget, 0);
  } catch (const std::exception&) {
    return parse_frontmatter_fallback(lines);
  }
}

// ---- link targets ----

namespace {

// failed is kept apart from absent, so a path that cannot be checked does not count as missing and
// send a wikilink to the index.
enum class Probe { file, absent, failed };

Probe probe_file(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return Probe::absent;  // ec is set for it too
  if (ec) return Probe::failed;
  // fs::status follows symbolic links, so a link to a regular file counts as a file. A folder
  // counts as absent.
  return fs::is_regular_file(st) ? Probe::file : Probe::absent;
}

bool is_linkable(const std::string& suffix) {
  return std::find(MD_LINKABLE_EXTS.begin(), MD_LINKABLE_EXTS.end(), suffix) != MD_LINKABLE_EXTS.end();
}

// The extension of a name as a path splitter reads it: from the last "." that
// follows a character other than "."; "" when there is none.
std::string split_ext(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // Leading dots belong to the name: the only dot of ".md" stands before the first other
  // character, so it has no extension, while "..a.md" gives ".md".
  const std::size_t lead = name.find_first_not_of('.');
  if (lead == std::string::npos || dot <= lead) return "";
  return name.substr(dot);
}

std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct CacheOwner {
  std::unordered_map<std::string, LinkIndex> indexes;  // by root text
};

// The reset callback calls this function again, so it must not run while it is being registered:
// re-entering the initialisation of a static is undefined in C++.
CacheOwner& md_link_index_cache() {
  static CacheOwner c;
  // Registered on first use: nothing is cached before, so no run can miss a reset.
  static const bool registered = [] {
    extraction::register_per_run_cache_reset("markdown_link_index", [] { md_link_index_cache().indexes.clear(); });
    return true;
  }();
  (void)registered;
  return c;
}

}  // namespace

// Cleans the target, rejects what is no local document, then builds the path from doc_dir.
// "guide#setup" in the folder docs leads to docs/guide.md, while "#setup" is empty after the cut
// and gives nothing. The returned path need not exist: only relative wikilinks are probed, and
// even they keep their path when the lookup misses.
std::optional<std::string> resolve_markdown_link(const std::string& raw, const std::string& doc_dir, bool wikilink) {
  std::string target = support::strip(raw);
  if (target.empty()) return std::nullopt;
  target = target.substr(0, target.find('#'));
  target = support::strip(target.substr(0, target.find('?')));
  if (target.empty()) return std::nullopt;
  const std::string lower = support::ascii_lower(target);
  if (target.find("://") != std::string::npos) return std::nullopt;
  for (const char* scheme : {"mailto:", "tel:", "//", "data:"})
    if (support::starts_with(lower, scheme)) return std::nullopt;
  // Whatever follows the last dot counts as the suffix, so "v1.2" is read as ".2" and rejected,
  // while "guide" has none and gets ".md".
  std::string suffix = support::ascii_lower(split_ext(last_component(target)));
  if (suffix.empty()) {
    target += ".md";
    suffix = ".md";
  }
  if (!is_linkable(suffix)) return std::nullopt;
  const bool absolute = support::is_posix_absolute(target);
  std::string path = support::normalize_path(absolute ? target : support::path_join(doc_dir, target));
  // A file beside the document wins over one found through the index. Without an active root or a
  // match, path stays as it was.
  if (wikilink && !absolute && probe_file(path) == Probe::absent) {
    if (const auto root = active_scan_root()) {
      if (auto hit = vault_lookup(target, *root)) path = support::normalize_path(*hit);
    }
  }
  return path;
}

// Walks the tree with an explicit stack instead of recursion. Entries are keyed by bare file name,
// so files of the same name in different folders share one list, from which vault_lookup picks. An
// exception discards the partial index and returns an empty one, which vault_lookup caches like
// any other.
LinkIndex build_link_index(const std::string& root) {
  LinkIndex index;
  try {
    std::vector<std::pair<std::string, std::string>> stack{{root, ""}};  // folder, its path under the root
    while (!stack.empty()) {
      // The pair must be taken out before pop_back destroys its slot.
      const auto [dir, rel_dir] = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, ec), end;
      if (ec) continue;  // unreadable folder: skipped
      std::vector<std::string> subdirs;
      for (; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) {
          // Links to folders are listed but never walked.
          if (it->is_symlink(kind_ec)) continue;
          if (!support::starts_with(name, ".") && !foundation::detail::in_skip_dirs(name)) subdirs.push_back(name);
          continue;
        }
        if (!is_linkable(support::ascii_lower(split_ext(name)))) continue;
        // The name and rel are normalised so that composed and decomposed spellings of an accent
        // meet. The stored absolute path keeps the spelling found on disk.
        const std::string rel = support::nfc(rel_dir.empty() ? name : rel_dir + "/" + name);
        const int depth = static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
        index[support::nfc(name)].push_back({depth, rel, support::path_join(dir, name)});
      }
      std::sort(subdirs.begin(), subdirs.end());
      // Reversed onto the stack, so folders are walked in sorted order.
      for (auto d = subdirs.rbegin(); d != subdirs.rend(); ++d)
        stack.emplace_back(support::path_join(dir, *d), rel_dir.empty() ? *d : rel_dir + "/" + *d);
    }
  } catch (const std::exception&) {
    return {};
  }
  return index;
}

std::optional<std::string> vault_lookup(const std::string& target, const std::string& root) {
  auto& cache = md_link_index_cache().indexes;
  auto it = cache.find(root);
  if (it == cache.end()) it = cache.emplace(root, build_link_index(root)).first;
  const std::string wanted = support::nfc(support::replace_all(target, "\\", "/"));
  const auto entries = it->second.find(last_component(wanted));
  if (entries == it->second.end()) return std::nullopt;
  const LinkEntry* best = nullptr;
  for (const LinkEntry& e : entries->second) {
    // The added "/" makes the match go by whole path components: "b/a.md" fits "x/b/a.md" but not
    // "xb/a.md".
    if (e.rel != wanted && !support::ends_with(e.rel, "/" + wanted)) continue;
    // The shallowest entry wins, then the smaller rel: for "a.md", "z/a.md" at depth 1 beats
    // "b/c/a.md" at depth 2. Comparing all three fields makes the choice independent of the order
    // in which a folder lists its files.
    if (!best || std::tie(e.depth, e.rel, e.abs) < std::tie(best->depth, best->rel, best->abs)) best = &e;
  }
  if (!best) return std::nullopt;
  return best->abs;
}

std::optional<std::string> active_scan_root() { return extraction::detail::xaml_active_extract_root(); }

std::size_t md_link_index_cache_size() { return md_link_index_cache().indexes.size(); }

void set_md_yaml_reader_absent_for_tests(bool absent) { yaml_absent_for_tests = absent; }

}  // namespace detail

// ---- the scan ----

namespace {

struct MarkdownPatterns {
  // Used with match, not fullmatch, so a title after the target is ignored: [a]: <b.md> "T"
  // captures b.md.
  Regex reference = py_regex(R"(\s{0,3}\[[^\]]+\]:\s*<?([^\s>]+))");
  // Used with fullmatch, so the "#" signs must open the line and white space must follow them:
  // "#tag" and a run of seven "#" are no headings.
  Regex heading = py_regex(R"((#{1,6})\s+(.+))", Regex::DOTALL);
};
const MarkdownPatterns& patterns() {
  static const MarkdownPatterns p;
  return p;
}

constexpr std::size_t NPOS = std::string::npos;

// Width of the white-space character at line[i] (Unicode, the information
// separators included); 0 for any other character.
std::size_t space_at(const std::string& line, std::size_t i) {
  if (i >= line.size()) return 0;
  const support::Utf8Step st = support::utf8_step(line, i);
  return st.ok && support::is_unicode_space(st.cp) ? st.len : 0;
}

// For every position, the next position at or after it that holds one of
// `stops` (npos when none), so each link start is tried in constant time.
std::vector<std::size_t> next_of(const std::string& line, std::string_view stops) {
  // The extra slot past the end stays npos, so callers may ask for the position right after the
  // last character. Filling from the right needs one pass: "a]b" with the stop "]" gives 1, 1,
  // npos, npos.
  std::vector<std::size_t> next(line.size() + 1, NPOS);
  for (std::size_t i = line.size(); i-- > 0;)
    next[i] = stops.find(line[i]) != std::string_view::npos ? i : next[i + 1];
  return next;
}

// Inline links: "[text](target)", "[text](<target> title)"; none after "!".
// Hand-matched instead of by a pattern: a line of many "[" without "]" would
// make a pattern retry every start to the end of the line.
std::vector<std::string> inline_link_targets(const std::string& line) {
  std::vector<std::string> out;
  const auto next_close = next_of(line, "]");
  const auto next_paren = next_of(line, ")");
  std::size_t i = line.find('[');
  while (i != NPOS && i < line.size()) {
    if (i > 0 && line[i - 1] == '!') {
      i = line.find('[', i + 1);
      continue;
    }
    // Starting at i + 1 allows an empty link text. When no "]" is left, no later "[" can succeed
    // either, hence the break.
    const std::size_t j = next_close[i + 1];
    if (j == NPOS) break;
    std::size_t end = NPOS;  // one past the closing ")"
    std::string target;
    if (j + 1 < line.size() && line[j + 1] == '(') {
      std::size_t k = j + 2;
      while (std::size_t w = space_at(line, k)) k += w;
      if (k < line.size() && line[k] == '<') ++k;
      // Traced for [a](<b.md> "T"): t0 is 5, the target b.md ends at the ">" at 9, and the space
      // at 10 lets the next ")" at 14 close the link. So end is 15 and the title is dropped.
      const std::size_t t0 = k;
      while (k < line.size() && line[k] != ')' && line[k] != '>' && !space_at(line, k)) ++k;
      // An empty target leaves end at npos, so "[a]()" is no link.
      if (k > t0) {
        target = line.substr(t0, k - t0);
        if (k < line.size() && line[k] == '>') ++k;
        if (k < line.size() && line[k] == ')') {
          end = k + 1;
        } else if (space_at(line, k) && next_paren[k] != NPOS) {
          end = next_paren[k] + 1;
        }
      }
    }
    if (end == NPOS) {
      // Every "[" up to the first "]" fails the same way.
      i = line.find('[', j + 1);
      continue;
    }
    out.push_back(std::move(target));
    i = line.find('[', end);
  }
  return out;
}

// Wikilinks: "[[target]]", "[[target|alias]]", "[[target#part]]"; none after "!".
std::vector<std::string> wikilink_targets(const std::string& line) {
  std::vector<std::string> out;
  const auto next_stop = next_of(line, "]|#");
  const auto next_close = next_of(line, "]");
  std::size_t i = line.find("[[");
  while (i != NPOS) {
    std::size_t end = NPOS;
    if (i == 0 || line[i - 1] != '!') {
      const std::size_t t0 = i + 2;
      // In "[[a#b|c]]" the first stop is the "#" at 3, so the target is "a"; k then moves on to
      // the "]" at 7, which needs another "]" right behind it. "[[#part]]" stops at t0 itself and
      // is dropped, as it names no document.
      std::size_t k = next_stop[t0];
      if (k != NPOS && k > t0) {
        if (line[k] != ']') k = next_close[k];
        if (k != NPOS && k + 1 < line.size() && line[k] == ']' && line[k + 1] == ']') end = k + 2;
      }
      if (end != NPOS) out.push_back(line.substr(t0, next_stop[t0] - t0));
    }
    i = line.find("[[", end == NPOS ? i + 1 : end);
  }
  return out;
}

Json node(const std::string& id, const std::string& label, const char* kind, const std::string& path, int line) {
  Json n = Json::object();
  n["id"] = id;
  n["label"] = label;
  n["file_type"] = "document";
  n["node_kind"] = kind;
  n["source_file"] = path;
  n["source_location"] = "L" + std::to_string(line);
  return n;
}

// Holds the state of one document. run moves the record out at its end, so an object serves for a
// single run.
class MarkdownScan {
 public:
  explicit MarkdownScan(const std::string& path)
      : path_(path), page_(make_id(path)), stem_(extraction::file_stem(path)), dir_(support::path_parent(path)) {}

  FileRecord run(const std::vector<std::string>& lines) {
    const detail::FrontMatter fm = detail::split_frontmatter(lines);
    Json page = node(page_, support::path_name(path_), "page", path_, 1);
    const Json meta = foundation::sanitize_metadata(detail::parse_frontmatter(fm.lines));
    if (!meta.empty()) page["frontmatter"] = meta;
    // The page goes in before the headings, so its id is already taken when heading() checks for
    // clashes.
    add_node(std::move(page));

    const auto& p = patterns();
    bool in_code = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const int n = static_cast<int>(i) + 1;
      // The fence line itself is not scanned, whether it opens or closes a block. A fence left
      // open hides the remaining lines.
      if (support::starts_with(support::strip(line), "```")) {
        in_code = !in_code;
        continue;
      }
      if (in_code) continue;
      for (const auto& target : inline_link_targets(line)) add_link(target, false, n);
      for (const auto& target : wikilink_targets(line)) add_link(target, true, n);
      if (const auto m = p.reference.match(line)) add_link(m->group(1), false, n);
      // This test comes after the link calls on purpose of order: links inside the front matter
      // still give edges, while a "# comment" line there does not become a heading.
      if (i < fm.body_start) continue;
      if (const auto m = p.heading.fullmatch(line)) heading(m->group(1).size(), support::strip(m->group(2)), n);
    }
    return std::move(record_);
  }

 private:
  void add_node(Json n) {
    const std::string id = n["id"].get<std::string>();
    // The first node with an id wins; a later one is dropped without an error.
    if (ids_.insert(id).second) record_.nodes.push_back(extraction::make_record(std::move(n)));
  }

  Record edge(const std::string& source, const std::string& target, const char* relation, int line) const {
    return extraction::edge_record(source, target, relation, "EXTRACTED", path_, line, 1.0);
  }

  void heading(std::size_t level, const std::string& title, int line) {
    std::string id = make_id(stem_, title);
    if (ids_.count(id)) id = make_id(stem_, title, std::to_string(line));
    add_node(node(id, title, "heading", path_, line));
    while (!stack_.empty() && stack_.back().first >= level) stack_.pop_back();
    // After the pops the top of the stack is the nearest heading of a lower level. For levels 1,
    // 2, 3, 2 the last heading drops the 3 and the first 2 and hangs under the 1. parent refers
    // into stack_, so the edge must be built before emplace_back, which may move the elements.
    const std::string& parent = stack_.empty() ? page_ : stack_.back().second;
    record_.edges.push_back(extraction::make_record(edge(parent, id, "contains", line)));
    stack_.emplace_back(level, id);
  }

  void add_link(const std::string& raw, bool wikilink, int line) {
    const auto resolved = detail::resolve_markdown_link(raw, dir_, wikilink);
    if (!resolved) return;
    const std::string target = make_id(*resolved);
    // A link to the page itself is ignored, and a target linked several times gives one edge,
    // placed at the first line that names it.
    if (target == page_ || !linked_.insert(target).second) return;
    Record e = edge(page_, target, "references", line);
    std::error_code ec;
    // The edge is added even when the file does not exist; only target_file depends on it.
    if (fs::is_regular_file(*resolved, ec) && !ec) e["target_file"] = *resolved;
    record_.edges.push_back(extraction::make_record(std::move(e)));
  }

  std::string path_;
  std::string page_;
  std::string stem_;
  std::string dir_;
  FileRecord record_;
  std::unordered_set<std::string> ids_;
  std::unordered_set<std::string> linked_;
  // Levels rise strictly from bottom to top, because heading() removes entries of the same or a
  // deeper level before it pushes.
  std::vector<std::pair<std::size_t, std::string>> stack_;  // (level, heading id)
};

}  // namespace

FileRecord extract_markdown(const std::string& path) {
  std::string error;
  const auto text = read_lf_text(path, &error);
  if (!text) return FileRecord::error_record(error);
  FileRecord record = MarkdownScan(path).run(support::splitlines(*text));
  record.extra["input_tokens"] = 0;
  record.extra["output_tokens"] = 0;
  return record;
}

}  // namespace kelvora::extractors
