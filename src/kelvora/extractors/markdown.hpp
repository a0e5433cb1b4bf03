#pragma once
// Markdown documents, read line by line: a page node, one node per heading
// nested by level, the front matter as a mapping on the page, and "references"
// edges to the local documents the page links to (inline links, reference
// definitions, wikilinks). A wikilink that misses beside its document is
// looked up across the active scan root through a per-root link index.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_markdown(const std::string& path);

// Suffixes a link may point to, compared lower-cased. ".skill" is extracted
// but is no link target.
inline constexpr std::array<std::string_view, 6> MD_LINKABLE_EXTS{".md", ".markdown", ".mdx", ".qmd", ".rst", ".txt"};
// Lines after the opening "---" within which the front matter must close.
inline constexpr std::size_t MD_FRONTMATTER_MAX_LINES = 200;

namespace detail {

struct FrontMatter {
  std::vector<std::string> lines;  // between the opening and the closing line
  std::size_t body_start = 0;      // index of the first body line
};
FrontMatter split_frontmatter(const std::vector<std::string>& lines);
// The YAML reading of the block (a mapping, else empty); the line reader when
// YAML fails on it or is switched off for tests.
Json parse_frontmatter(const std::vector<std::string>& lines);
// The flat "key: value" reading.
Json parse_frontmatter_fallback(const std::vector<std::string>& lines);

// The path of the local document a link target names, or nothing.
std::optional<std::string> resolve_markdown_link(const std::string& raw, const std::string& doc_dir, bool wikilink);
// The absolute path of the best match of a wikilink target under the root.
std::optional<std::string> vault_lookup(const std::string& target, const std::string& root);

struct LinkEntry {
  int depth;        // number of "/" in rel
  std::string rel;  // relative to the root, "/" form, NFC
  std::string abs;  // walked folder joined with the file name
};
// NFC file name to its entries.
using LinkIndex = std::unordered_map<std::string, std::vector<LinkEntry>>;
LinkIndex build_link_index(const std::string& root);

// The driver's active scan root, or nothing outside an extraction run.
std::optional<std::string> active_scan_root();

// Tests: the number of roots whose index the cache holds.
std::size_t md_link_index_cache_size();
// Tests: read front matter as if no YAML reader were present.
void set_md_yaml_reader_absent_for_tests(bool absent);

}  // namespace detail

}  // namespace kelvora::extractors
