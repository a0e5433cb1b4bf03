#pragma once
// The ignore rules of a scan: the repository's local exclude file, ".gitignore"
// and ".kelvoraignore" files from the repository root down, and the caller's
// patterns. Git's ignore syntax, last match wins; files in the Git index are
// exempt from the rules that Git's own files contribute.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvora::foundation {

namespace detail {

// A compiled shell wildcard: "*" matches any run (also across "/"), "?" one
// character, "[...]" a set ("!" first negates, "-" gives ranges), an unclosed
// "[" is ordinary, and nothing escapes.
class Wildcard {
 public:
  Wildcard() = default;
  explicit Wildcard(std::string_view pattern);
  bool matches(std::string_view text) const;

  struct Token {
    enum Kind { LITERAL, ANY, STAR, SET, NEVER } kind = LITERAL;
    char32_t cp = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; single characters as (c, c)
  };

 private:
  std::string literal_;  // the pattern itself when it has no wildcard
  bool is_literal_ = true;
  std::vector<Token> tokens_;
};

// Shell wildcard match of a whole text, case-sensitive.
bool fnmatch(std::string_view text, std::string_view pattern);

}  // namespace detail

// One ignore line, cached per pattern text.
struct ParsedIgnorePattern {
  bool negated = false;         // the line began with "!"
  bool directory_only = false;  // the text after "!" ended with "/"
  bool path_relative = false;   // a "/" remains once trailing ones are gone
  std::string stripped;         // after "!", leading and trailing "/" removed

  // Compiled forms used by the matcher.
  detail::Wildcard whole;
  std::vector<std::string> segments;  // path-relative patterns: the "/" segments
  std::vector<detail::Wildcard> segment_wildcards;
  bool has_globstar = false;  // a segment is exactly "**"
};

// A rule only matches paths strictly below its anchor folder.
struct IgnoreRule {
  IgnoreRule(std::string anchor, std::string pattern);
  // For the lines of one file, which share their anchor's components.
  IgnoreRule(std::string anchor, std::string pattern, std::shared_ptr<const std::vector<std::string>> anchor_parts);
  std::string anchor;
  std::string pattern;
  // Derived once per rule: shared by copies, so lists are cheap to extend.
  std::shared_ptr<const std::vector<std::string>> anchor_parts;
  std::shared_ptr<const ParsedIgnorePattern> parsed;
};
using IgnoreRules = std::vector<IgnoreRule>;

// Memoised decisions of one rule list, keyed by path.
using IgnoreCache = std::unordered_map<std::string, bool>;

struct TrackedPaths {
  std::unordered_set<std::string> files;  // identities of tracked regular files below the scan root
  std::unordered_set<std::string> dirs;   // identities of their folders strictly below the scan root
};

// Which of a folder's own ignore files may be there: a walk that has listed the
// folder knows which names are absent, and those are not looked for.
struct FolderIgnoreFiles {
  bool gitignore = true;
  bool kelvoraignore = true;
};

// The ignore state of one scan: the combined list (every source) and the
// explicit list (own ignore files and caller patterns only), their caches and
// the tracked sets, fetched from Git once, when a Git-sourced rule first appears.
class ScanIgnore {
 public:
  // `root` is resolved here. Caller patterns are parsed as ignore-file lines and
  // appended to both lists, anchored at the scan root.
  explicit ScanIgnore(const std::string& root,
                      const std::optional<std::vector<std::string>>& extra_excludes = std::nullopt,
                      bool gitignore = true);

  // Appends a folder's own ignore files to both lists (Git ones to the combined
  // list only, when Git rules are on). Call before testing any path below it.
  void add_folder(const std::string& folder, const FolderIgnoreFiles& present = {});
  // The scan's decision for a path (the tracked-file exemption included).
  bool is_ignored(const std::string& path);

  const std::string& root() const { return root_; }
  const IgnoreRules& combined() const { return combined_; }
  const IgnoreRules& explicit_rules() const { return explicit_; }
  const TrackedPaths& tracked() const { return tracked_; }
  bool tracked_loaded() const { return tracked_loaded_; }

 private:
  void maybe_load_tracked();

  std::string root_;
  bool gitignore_;
  IgnoreRules combined_;
  IgnoreRules explicit_;
  TrackedPaths tracked_;
  bool tracked_loaded_ = false;
  IgnoreCache cache_;
  IgnoreCache explicit_cache_;
};

// The walk's own filters, which detection owns: skipped file names and noise folders.
struct WalkFilters {
  std::function<bool(const std::string& name)> is_skip_file;
  std::function<bool(const std::string& part, const std::string& parent)> is_noise_dir;
};

// A test that answers, for one path, whether a scan of `root` would leave it
// out by rule or as noise, without a walk.
std::function<bool(const std::string& path)> ignored_predicate(
    const std::string& root, const WalkFilters& filters,
    const std::optional<std::vector<std::string>>& extra_excludes = std::nullopt, bool gitignore = true);

// ".kelvorainclude" is no source of rules: a scan root holding one as a regular
// file gets a warning that names "!" patterns as the replacement. Returns
// whether it warned.
bool warn_if_kelvorainclude(const std::string& root);

namespace detail {

inline constexpr std::array<std::string_view, 5> VCS_MARKERS = {".git", ".hg", ".svn", "_darcs", ".fossil"};
inline constexpr std::size_t PARSED_PATTERN_CACHE_MAX = 100000;
// Whether the platform compares paths without regard to case (Windows only).
inline constexpr bool CASEFOLD_PATHS = false;
inline constexpr double GIT_LS_FILES_TIMEOUT_S = 30;

std::optional<std::string> find_vcs_root(const std::string& start);
std::optional<std::string> git_info_exclude(const std::string& repo_root);
// The text of an ignore file, whatever its encoding. Throws OSError when it cannot be read.
std::string read_ignore_text(const std::string& path);
// The pattern of one raw line; "" for a blank or comment line.
std::string parse_gitignore_line(std::string_view raw);
IgnoreRules load_dir_own_ignore(const std::string& folder, bool gitignore = true);
IgnoreRules load_kelvoraignore(const std::string& root, bool gitignore = true);
std::shared_ptr<const ParsedIgnorePattern> parse_ignore_pattern(const std::string& text);

bool is_ignored(const std::string& path, const std::string& root, const IgnoreRules& rules,
                IgnoreCache* cache = nullptr);
bool is_scan_ignored(const std::string& path, const std::string& root, const IgnoreRules& combined,
                     const IgnoreRules& explicit_rules, const std::unordered_set<std::string>& tracked_files,
                     const std::unordered_set<std::string>& tracked_dirs, IgnoreCache* cache,
                     IgnoreCache* explicit_cache);
TrackedPaths git_tracked_path_keys(const std::string& root);

std::string path_identity(const std::string& path);
// The components left after the anchor's, joined by "/" and NFC-normalised; "."
// when none remain; no value when the target is not below the anchor.
std::optional<std::string> lexical_relative(const std::vector<std::string>& target_parts,
                                            const std::vector<std::string>& anchor_parts);
bool match_anchored_ignore_pattern(const std::string& rel, const std::string& pattern);
bool match_globstar_parts(const std::vector<std::string>& path_segments,
                          const std::vector<std::string>& pattern_segments);

// Process-wide state, emptied by tests.
std::size_t parsed_pattern_cache_size();
void reset_ignore_state_for_tests();

}  // namespace detail

}  // namespace kelvora::foundation
