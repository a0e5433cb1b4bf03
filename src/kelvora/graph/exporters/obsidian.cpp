/*
 * Turns a knowledge graph into a folder of linked Markdown notes and into a canvas board of cards.
 * to_obsidian fixes the note stems first, then renders node notes, community notes and graph view
 * colours, and passes them to a Vault that will not replace a file it does not own. The Vault
 * needs its calls in order: load ownership, write, prune, save the manifest, warn. to_canvas runs
 * on its own but derives stems by the same steps, so its cards can point at the notes. Links, tags
 * and queries work only while both sides use the same helpers.
 */
#include "kelvora/graph/exporters/obsidian.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_set>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/graph/exporters/base.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph::exporters {

namespace fs = std::filesystem;

namespace detail {

// Spaces become "_" and characters other than word characters, "-" and "/" are dropped, so "R&D
// 2024" gives "RD_2024". The two flags describe what was kept, not what came in.
std::string obsidian_tag(std::string_view name) {
  std::string out;
  bool only_marks = true;
  bool only_digits = true;
  for (char32_t cp : support::utf8_decode(name)) {
    if (cp == ' ') cp = '_';
    if (!(support::is_word_char(cp) || cp == '-' || cp == '/')) continue;
    support::utf8_append(out, cp);
    if (cp != '_' && cp != '-' && cp != '/') only_marks = false;
    if (!support::is_decimal_digit(cp)) only_digits = false;
  }
  // An empty result leaves both flags true, so this test must come first; otherwise an empty name
  // would become "c". A purely numeric name gets a letter in front: "2024" gives "c2024".
  if (only_marks) return "unnamed";
  if (only_digits) return "c" + out;
  return out;
}

// Works by code point and adds no quotes of its own; callers put the result between double quotes.
// The Unicode line and paragraph separators are escaped as well, so a value stays on one line.
std::string yaml_str(const std::optional<std::string>& value) {
  if (!value) return "";
  std::string out;
  for (char32_t cp : support::utf8_decode(*value)) {
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        // Control characters without a short escape take the two-digit form: code 7 becomes \x07.
        if (cp < 32 || cp == 127) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          support::utf8_append(out, cp);
        }
    }
  }
  return out;
}

std::string cap_filename(std::string_view text, int limit) {
  if (static_cast<int>(text.size()) <= limit) return std::string(text);
  // The 9 bytes are "_" plus 8 hex digits, so a limit of 200 keeps up to 191 bytes of text. The
  // max stops a limit below 9 from turning into a huge unsigned number.
  const std::size_t keep = static_cast<std::size_t>(std::max(0, limit - 9));
  std::size_t cut = 0;
  while (cut < text.size()) {
    const support::Utf8Step step = support::utf8_step(text, cut);
    // Stops before a character that would cross the limit instead of splitting it. With keep 191
    // and cut at 190, a two-byte character is left out and the result has 199 bytes.
    if (cut + step.len > keep) break;
    cut += step.len;
  }
  // The digest covers the whole text, not the part kept, so long labels with the same beginning
  // still get different names.
  return std::string(text.substr(0, cut)) + "_" + support::sha1_hex(text).substr(0, 8);
}

namespace {

bool has_word_char(std::string_view text) {
  for (char32_t cp : support::utf8_decode(text)) {
    if (support::is_word_char(cp)) return true;
  }
  return false;
}

}  // namespace

// Cleans a label in a fixed order: characters, outer white space, one note extension, leading
// dots, then the length. The cap comes last so that it also covers the "dot-" prefix. A label with
// no word character left gives "unnamed", so the result is not empty.
std::string obsidian_safe_stem(std::string_view label, int cap) {
  std::string text;
  for (char32_t cp : support::utf8_decode(label)) {
    // Control characters turn into spaces rather than vanish, so "a\nb" gives "a b" and the words
    // stay apart. The strip below then removes those at the ends.
    if (cp < 0x20 || cp == 0x7f) cp = ' ';
    if (std::u32string_view(U"\\/*?:\"<>|#^[]").find(cp) != std::u32string_view::npos) continue;
    support::utf8_append(text, cp);
  }
  text = support::strip(text);
  const std::string lower = support::ascii_lower(text);
  // Callers append ".md", so "README.md" must lose its own or the note would be "README.md.md".
  // The break limits this to one extension: "a.md.md" gives "a.md".
  for (std::string_view suffix : {".md", ".mdx", ".qmd", ".markdown"}) {
    if (support::ends_with(lower, suffix)) {
      text.resize(text.size() - suffix.size());
      break;
    }
  }
  // ".env" becomes "dot-env". When nothing but dots is left, as in "...", the text stays as it is
  // and the word character test below turns it into "unnamed".
  if (!text.empty() && text[0] == '.') {
    const std::string rest = text.substr(text.find_first_not_of('.') == std::string::npos
                                             ? text.size()
                                             : text.find_first_not_of('.'));
    // Hidden files do not show in the vault.
    if (has_word_char(rest)) text = "dot-" + rest;
  }
  if (!has_word_char(text)) return "unnamed";
  return cap_filename(text, cap);
}

// Takes the base, or the base with "_1", "_2", ..., whichever is free case-blind.
std::string unique_stem(const std::string& base, std::unordered_set<std::string>& taken) {
  // The set holds lower-case forms while the returned stem keeps its case: after "Foo", "foo"
  // becomes "foo_1". Generated names are entered too, so a later label that is literally "foo_1"
  // becomes "foo_1_1".
  std::string candidate = base;
  for (int k = 1; taken.count(support::to_lower(candidate)); ++k) candidate = fmt::format("{}_{}", base, k);
  taken.insert(support::to_lower(candidate));
  return candidate;
}

// Suffixes depend on node order: the first node with a given stem keeps it plain and later ones
// are numbered. Names already in the caller's set count as used, and the new ones are added to it
// for later callers.
NodeFilenames dedup_into(const KnowledgeGraph& G, const std::function<std::string(std::string_view)>& stem,
                         std::unordered_set<std::string>& taken) {
  NodeFilenames out;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) out[G.node_id(n)] = unique_stem(stem(node_label(G, n)), taken);
  return out;
}

// Starts from an empty set, as to_obsidian does when it names its nodes. With the same stem
// function both therefore give a node the same name.
NodeFilenames dedup_node_filenames(const KnowledgeGraph& G, const std::function<std::string(std::string_view)>& stem) {
  std::unordered_set<std::string> taken;
  return dedup_into(G, stem, taken);
}

namespace {

// Optional white space, "-", white space, "kelvora/" and a non-blank character.
bool is_kelvora_tag_line(std::string_view line) {
  const std::u32string cps = support::utf8_decode(line);
  std::size_t i = 0;
  while (i < cps.size() && support::is_unicode_space(cps[i])) ++i;
  if (i >= cps.size() || cps[i] != '-') return false;
  // Remembers the position just after the dash. If the loop below does not move past it, there was
  // no white space and "-kelvora/x" is rejected.
  const std::size_t dash = ++i;
  while (i < cps.size() && support::is_unicode_space(cps[i])) ++i;
  if (i == dash) return false;
  const std::u32string_view tag = U"kelvora/";
  // The index may equal the length here, as for a line holding just "- ". substr accepts that and
  // gives an empty view, which does not match.
  if (std::u32string_view(cps).substr(i, tag.size()) != tag) return false;
  i += tag.size();
  return i < cps.size() && !support::is_unicode_space(cps[i]);
}

}  // namespace

// Recognises a note by its content when no manifest says who wrote it. Community notes are known
// by file name and query text, node notes by a tag in their frontmatter. A file that cannot be
// read counts as not ours, which keeps it from being overwritten or pruned.
bool is_kelvora_note(const std::string& path) {
  std::string text;
  try {
    // Reads four times the probe size, sanitises the text and then cuts it to the probe size, so
    // the tests below look just at the start of the file.
    text = support::utf8_prefix(support::utf8_sanitize(support::read_file_prefix(path, NOTE_FRONTMATTER_PROBE_BYTES * 4)),
                                NOTE_FRONTMATTER_PROBE_BYTES);
  } catch (const std::exception&) {
    return false;
  }
  const std::string name = fs::path(path).filename().string();
  // The community notes built in to_obsidian carry no "kelvora/" tag in their frontmatter, so the
  // tag search below would miss them. Both the name prefix and the query marker are required; the
  // name alone is not enough.
  if (support::starts_with(name, COMMUNITY_PREFIX) && text.find(COMMUNITY_QUERY_MARKER) != std::string::npos) {
    return true;
  }
  if (!support::starts_with(text, "---")) return false;
  const std::vector<std::string> lines = support::splitlines(text);
  // Starts after the opening "---" and gives up at the closing one, so a matching list item in the
  // body of a user's note does not make it ours.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (support::strip(lines[i]) == "---") return false;
    if (is_kelvora_tag_line(lines[i])) return true;
  }
  return false;
}

// Looks at regular ".md" files directly in the vault folder, not in subfolders. The graph view
// file is therefore not adopted, and without a manifest an existing one is left alone by
// Vault::write.
std::vector<std::string> adopt_pre_manifest_notes(const std::string& vault) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!support::ends_with(name, ".md")) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (is_kelvora_note(it->path().string())) names.push_back(name);
  }
  // An error partway discards the names found so far. The caller then owns nothing, so write skips
  // the files already there and prune has nothing to delete.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace detail

namespace {

using detail::dedup_into;
using detail::obsidian_safe_stem;
using detail::unique_stem;
using detail::obsidian_tag;
using detail::yaml_str;
// A missing key and a null value both give nullopt, which yaml_str turns into an empty string, so
// the frontmatter key is still written.
template <class Attrs>

std::optional<std::string> optional_text(const Attrs& attrs, std::string_view key) {
  const auto it = attrs.find(std::string(key));
  if (it == attrs.end() || it->is_null()) return std::nullopt;
  return text_of(attrs, key);
}
template <class Attrs>

std::string confidence_of(const Attrs& edge) { return text_or(edge, "confidence", "EXTRACTED"); }

// Each neighbour once with the edge that joins them, in adjacency order (successors
// before predecessors on a directed graph).
std::vector<Neighbor> incident(const KnowledgeGraph& G, NodeIndex n) {
  std::vector<Neighbor> out = G.adjacency(n);
  if (G.is_directed()) {
    for (const Neighbor& nb : G.in_adjacency(n)) {
      // On a directed graph with a->b and b->a, the note of a lists b once and shows the relation
      // of a->b, because the successors are already in the list.
      if (std::none_of(out.begin(), out.end(), [&](const Neighbor& o) { return o.node == nb.node; })) out.push_back(nb);
    }
  }
  return out;
}

// Counts confidences in the order they are met, and the strict comparison lets the first one win a
// tie: INFERRED, EXTRACTED, EXTRACTED, INFERRED gives INFERRED. A node with no neighbours gives
// "EXTRACTED".
std::string dominant_confidence(const KnowledgeGraph& G, NodeIndex n) {
  std::vector<std::pair<std::string, int>> counts;
  for (const Neighbor& nb : incident(G, n)) {
    const std::string conf = confidence_of(G.edge_attrs(nb.edge));
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == conf; });
    if (it == counts.end()) {
      counts.emplace_back(conf, 1);
    } else {
      ++it->second;
    }
  }
  std::string best = "EXTRACTED";
  int best_count = 0;
  for (const auto& [conf, count] : counts) {
    if (count > best_count) best = conf, best_count = count;
  }
  return best;
}

// A node outside every community is filed under this name.
constexpr std::string_view NO_COMMUNITY = "No community";

// Guards a folder that also holds the user's notes. owned_ is what an earlier run left, written_
// what this run wrote, and skipped_ the names refused. Call load_owned before write, or files from
// the last run look foreign, and prune after the last write, or it deletes notes still to be
// renewed.
class Vault {
 public:
  explicit Vault(std::string dir) : dir_(std::move(dir)) {}

  void load_owned() {
    const std::string manifest = dir_ + "/" + std::string(detail::MANIFEST_NAME);
    try {
      const Json data = support::parse_json(support::read_file_bytes(manifest));
      // Throws to reach the handler below, so a manifest of the wrong shape is treated like one
      // that cannot be read. An object without a "files" array does not go that way: it simply
      // owns nothing.
      if (!data.is_object()) throw ValueError("manifest is not a map");
      if (const auto files = data.find("files"); files != data.end() && files->is_array()) {
        for (const Json& name : *files) {
          if (name.is_string()) owned_.insert(name.get<std::string>());
        }
      }
    } catch (const std::exception&) {
      owned_.clear();
      for (std::string& name : detail::adopt_pre_manifest_notes(dir_)) owned_.insert(std::move(name));
    }
  }

  // The name is relative to the vault and must be spelled as in the manifest, since ownership is
  // looked up by exact text. False means that the file was left alone, so callers must not count
  // it.
  bool write(const std::string& name, const std::string& text) {
    const fs::path path = fs::path(dir_) / name;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // existing file and is not replaced.
    if (fs::exists(fs::symlink_status(path, ec)) && !owned_.count(name)) {
      skipped_.push_back(name);
      return false;
    }
    // Needed for the graph view file, which sits in a subfolder that may not exist yet.
    fs::create_directories(path.parent_path());
    foundation::write_text_atomic(path.string(), text);
    written_.insert(name);
    return true;
  }

  // Deletes owned names that this run did not write, such as the note of a node that has left the
  // graph or whose stem has changed.
  void prune() {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(dir_, ec);
    const std::set<std::string> skipped(skipped_.begin(), skipped_.end());
    int removed = 0;
    for (const std::string& name : owned_) {
      if (written_.count(name) || skipped.count(name)) continue;
      std::error_code rec;
      const fs::path target = fs::weakly_canonical(fs::path(dir_) / name, rec);
      // Names come from a JSON file, so the resolved path is checked before anything is deleted:
      // "../notes/a.md" leads out of the vault and is passed over. If the root cannot be resolved,
      // nothing is removed.
      if (rec || ec || !strictly_inside(target, root)) continue;
      std::error_code rm;
      fs::remove(fs::path(dir_) / name, rm);
      if (!rm) ++removed;
    }
    if (removed > 0) support::err_line(fmt::format("[kelvora] pruned {} note(s) for nodes no longer in the graph", removed));
  }

  // Lists what this run wrote and nothing else. Skipped files stay out, so the next run still
  // treats them as the user's. The set keeps the names sorted.
  void save_manifest() const {
    Json files = Json::array();
    for (const std::string& name : written_) files.push_back(name);
    // An exception here does not reach the caller; the notes are already on disk. If no readable
    // manifest is left, the next load_owned recognises notes by their content.
    try {
      std::ofstream out(dir_ + "/" + std::string(detail::MANIFEST_NAME), std::ios::binary | std::ios::trunc);
      out << support::dump_json(Json{{"files", files}}, {.indent = 2});
    } catch (const std::exception&) {
    }
  }

  void warn_skipped() const {
    if (skipped_.empty()) return;
    // Names at most five files: with seven skipped, five are listed, followed by "(+2 more)".
    std::vector<std::string> first(skipped_.begin(), skipped_.begin() + std::min<std::size_t>(5, skipped_.size()));
    std::string names = support::join(first, ", ");
    if (skipped_.size() > 5) names += fmt::format(" (+{} more)", skipped_.size() - 5);
    support::err_line(fmt::format(
        "[kelvora] WARNING: skipped {} pre-existing file(s) kelvora did not create, to avoid overwriting your "
        "notes: {}. Export into an empty directory (or the default kelvora-out/obsidian) to get the full vault.",
        skipped_.size(), names));
  }

 private:
  // Compares path components, not text, so "/v2/a.md" is not taken to be inside "/v". Relative to
  // "/v", "/v/a.md" gives "a.md" and passes, "/w/a.md" gives "../w/a.md" and fails, and the root
  // itself gives "." and fails.
  static bool strictly_inside(const fs::path& target, const fs::path& root) {
    const fs::path rel = target.lexically_relative(root);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
  }

  std::string dir_;
  std::set<std::string> owned_;
  std::set<std::string> written_;
  std::vector<std::string> skipped_;
};

// Sorts its own copy, so the caller's list keeps its order. Nodes with equal labels stay in the
// order given, which keeps the output repeatable.
std::vector<NodeIndex> by_label(const KnowledgeGraph& G, std::vector<NodeIndex> nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](NodeIndex a, NodeIndex b) { return node_label(G, a) < node_label(G, b); });
  return nodes;
}

// Builds the text of one note. The stems must cover the whole graph, because a neighbour without
// one makes at() throw.
std::string node_note(const KnowledgeGraph& G, NodeIndex n, const std::string& community, const NodeFilenames& stems) {
  const Record& attrs = G.node_attrs(n);
  const std::string file_type = text_of(attrs, "file_type");
  // An empty file type is tagged "document", while the type field below stays empty. The same
  // three tags go into the frontmatter and into the last line of the note.
  const std::vector<std::string> tags = {"kelvora/" + (file_type.empty() ? std::string("document") : file_type),
                                         "kelvora/" + dominant_confidence(G, n), "community/" + obsidian_tag(community)};
  std::vector<std::string> lines = {"---"};
  lines.push_back("source_file: \"" + yaml_str(optional_text(attrs, "source_file")) + "\"");
  lines.push_back("type: \"" + yaml_str(optional_text(attrs, "file_type")) + "\"");
  lines.push_back("community: \"" + yaml_str(community) + "\"");
  if (const std::string location = text_of(attrs, "source_location"); !location.empty()) {
    lines.push_back("location: \"" + yaml_str(location) + "\"");
  }
  lines.push_back("tags:");
  // is_kelvora_tag_line looks for this form, a dash, white space and "kelvora/". Change one
  // together with the other, or notes will no longer be recognised when the manifest is missing.
  for (const std::string& tag : tags) lines.push_back("  - " + tag);
  lines.push_back("---");
  lines.push_back("");
  lines.push_back("# " + node_label(G, n));
  lines.push_back("");
  const std::vector<Neighbor> neighbours = incident(G, n);
  if (!neighbours.empty()) {
    std::vector<Neighbor> sorted = neighbours;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Neighbor& a, const Neighbor& b) { return node_label(G, a.node) < node_label(G, b.node); });
    lines.push_back("## Connections");
    for (const Neighbor& nb : sorted) {
      const Record& edge = G.edge_attrs(nb.edge);
      // Links by stem, not by label, since the stem is the file's real name after cleaning and
      // numbering.
      lines.push_back(fmt::format("- [[{}]] - `{}` [{}]", stems.at(G.node_id(nb.node)), text_of(edge, "relation"),
                                  confidence_of(edge)));
    }
    lines.push_back("");
  }
  lines.push_back("#" + tags[0] + " #" + tags[1] + " #" + tags[2]);
  return support::join(lines, "\n");
}

// Both limits are inclusive and test the raw value, not the rounded one shown beside it: 0.7 is
// tight, while 0.699 is printed as 0.70 but reads as moderate.
std::string describe_cohesion(double value) {
  if (value >= 0.7) return "tightly connected";
  if (value >= 0.4) return "moderately connected";
  return "loosely connected";
}

}  // namespace

int to_obsidian(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_dir,
                const CommunityLabels* community_labels, const std::map<int, double>* cohesion) {
  fs::create_directories(output_dir);
  Vault vault(output_dir);
  vault.load_owned();
  const NodeCommunity node_community = node_communities(communities);
  // The reserve of 5 bytes leaves room for the suffix that unique_stem adds after the cap, up to
  // "_9999".
  const int cap = foundation::stem_filename_budget(output_dir, detail::DEDUP_SUFFIX_RESERVE);
  // One name space for node and community notes, so neither overwrites the other.
  std::unordered_set<std::string> taken;
  // All node stems are settled before the first note is rendered, because a note may link to a
  // neighbour whose own note comes later.
  const NodeFilenames stems = dedup_into(G, [cap](std::string_view label) { return obsidian_safe_stem(label, cap); }, taken);
  const auto community_of = [&](NodeIndex n) -> std::optional<int> {
    const auto it = node_community.find(G.node_id(n));
    if (it == node_community.end()) return std::nullopt;
    return it->second;
  };

  int written = 0;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    const std::optional<int> c = community_of(n);
    const std::string name = c ? community_name(community_labels, *c) : std::string(NO_COMMUNITY);
    if (vault.write(stems.at(G.node_id(n)) + ".md", node_note(G, n, name, stems))) ++written;
  }

  // Cross-community edge counts, counterparts in first-met order.
  std::map<int, std::vector<std::pair<int, int>>> cross;
  const auto count = [&](int from, int to) {
    auto& list = cross[from];
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == to; });
    if (it == list.end()) {
      list.emplace_back(to, 1);
    } else {
      ++it->second;
    }
  };
  for (const EdgeRef& ref : G.edges()) {
    const std::optional<int> cu = community_of(ref.u);
    const std::optional<int> cv = community_of(ref.v);
    // Counts the edge once from either side, so each community's note can list the other. Edges
    // within one community, or with an end outside every community, add nothing.
    if (cu && cv && *cu != *cv) count(*cu, *cv), count(*cv, *cu);
  }

  // The stem is capped before the prefix goes on, so the 11 bytes of "_COMMUNITY_" are reserved
  // too, 16 in all.
  const int community_cap = foundation::stem_filename_budget(
      output_dir, detail::DEDUP_SUFFIX_RESERVE + static_cast<int>(detail::COMMUNITY_PREFIX.size()));
  std::map<int, std::string> community_stems;
  for (const auto& [cid, members] : communities) {
    // The set already holds the node stems. If a node is labelled "_COMMUNITY_Core", the note of
    // community Core becomes "_COMMUNITY_Core_1". This loop is separate from the next one because
    // notes link to communities that come later.
    community_stems[cid] = unique_stem(
        std::string(detail::COMMUNITY_PREFIX) + obsidian_safe_stem(community_name(community_labels, cid), community_cap),
        taken);
  }

  for (const auto& [cid, listed] : communities) {
    const std::string name = community_name(community_labels, cid);
    std::vector<NodeIndex> members;
    for (const std::string& id : listed) {
      // Ids that are not in the graph are dropped here, so the member counts below give the nodes
      // found, not the length of the list.
      if (const auto idx = G.index_of(id)) members.push_back(*idx);
    }
    std::optional<double> score;
    if (cohesion) {
      if (const auto it = cohesion->find(cid); it != cohesion->end()) score = it->second;
    }
    std::vector<std::string> lines = {"---", "type: community"};
    if (score) lines.push_back(fmt::format("cohesion: {:.2f}", *score));
    lines.push_back(fmt::format("members: {}", members.size()));
    lines.insert(lines.end(), {"---", "", "# " + name, ""});
    if (score) lines.push_back(fmt::format("**Cohesion:** {:.2f} - {}", *score, describe_cohesion(*score)));
    lines.push_back(fmt::format("**Members:** {} nodes", members.size()));
    lines.push_back("");
    lines.push_back("## Members");
    for (NodeIndex m : by_label(G, members)) {
      std::string line = "- [[" + stems.at(G.node_id(m)) + "]]";
      if (const std::string t = text_of(G.node_attrs(m), "file_type"); !t.empty()) line += " - " + t;
      if (const std::string s = text_of(G.node_attrs(m), "source_file"); !s.empty()) line += " - " + s;
      lines.push_back(line);
    }
    lines.push_back("");
    // The tag must be built as node_note builds it, or the query finds nothing. The text "FROM
    // #community/" is also the marker by which is_kelvora_note knows a community note.
    lines.insert(lines.end(), {"## Live Query (requires Dataview plugin)", "", "```dataview",
                               "TABLE source_file, type FROM #community/" + obsidian_tag(name), "SORT file.name ASC",
                               "```", ""});
    if (const auto it = cross.find(cid); it != cross.end() && !it->second.empty()) {
      std::vector<std::pair<int, int>> others = it->second;
      // Most edges first; equal counts keep the order in which the communities were met.
      std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      lines.push_back("## Connections to other communities");
      for (const auto& [other, n] : others) {
        lines.push_back(fmt::format("- {} {} to [[{}]]", n, n == 1 ? "edge" : "edges", community_stems.at(other)));
      }
      lines.push_back("");
    }
    // A member with neighbours in other communities. reach counts distinct communities, not edges:
    // four neighbours in community 2 and one in community 3 make a reach of 2.
    struct Bridge {
      NodeIndex node;
      std::size_t reach;
      std::size_t degree;
    };
    std::vector<Bridge> bridges;
    for (NodeIndex m : members) {
      std::set<int> reached;
      for (const Neighbor& nb : incident(G, m)) {
        const std::optional<int> c = community_of(nb.node);
        if (c && *c != cid) reached.insert(*c);
      }
      if (!reached.empty()) bridges.push_back({m, reached.size(), G.degree(m)});
    }
    // Reach decides before degree, so reach 3 with degree 4 comes ahead of reach 2 with degree 50.
    // Full ties keep member order.
    std::stable_sort(bridges.begin(), bridges.end(), [](const Bridge& a, const Bridge& b) {
      return a.reach != b.reach ? a.reach > b.reach : a.degree > b.degree;
    });
    if (!bridges.empty()) {
      lines.push_back("## Top bridge nodes");
      for (std::size_t i = 0; i < bridges.size() && i < 5; ++i) {
        lines.push_back(fmt::format("- [[{}]] - degree {}, connects to {} {}", stems.at(G.node_id(bridges[i].node)),
                                    bridges[i].degree, bridges[i].reach,
                                    bridges[i].reach == 1 ? "community" : "communities"));
      }
    }
    if (vault.write(community_stems.at(cid) + ".md", support::join(lines, "\n"))) ++written;
  }

  Json groups = Json::array();
  if (community_labels) {
    for (const auto& [cid, label] : *community_labels) {
      // Drops the leading character and reads the rest in base 16, as the colour is stored as one
      // integer: "#0000ff" becomes 255.
      const long rgb = std::stol(std::string(community_color(cid).substr(1)), nullptr, 16);
      groups.push_back({{"query", "tag:#community/" + obsidian_tag(label)}, {"color", {{"a", 1}, {"rgb", rgb}}}});
    }
  }
  // The result is ignored, so this file is not part of the returned note count. It still enters
  // the manifest when written, which lets the next run replace it.
  vault.write(std::string(detail::GRAPH_VIEW_FILE), support::dump_json(Json{{"colorGroups", groups}}, {.indent = 2}));

  vault.prune();
  vault.save_manifest();
  vault.warn_skipped();
  return written;
}

void to_canvas(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
               const CommunityLabels* community_labels, const NodeFilenames* node_filenames) {
  NodeFilenames computed;
  if (!node_filenames) {
    std::string folder = fs::path(output_path).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current folder.
    if (folder.empty()) folder = ".";
    const int cap = foundation::stem_filename_budget(folder, detail::DEDUP_SUFFIX_RESERVE);
    computed = detail::dedup_node_filenames(G, [cap](std::string_view label) { return obsidian_safe_stem(label, cap); });
    node_filenames = &computed;
  }
  CommunityMap all;
  // Without communities the whole graph becomes one group with id 0, so the canvas still shows its
  // nodes. An empty graph gets no group.
  if (communities.empty() && G.number_of_nodes() > 0) all[0] = G.node_ids();
  const CommunityMap& groups = communities.empty() ? all : communities;

  struct Box {
    int cid;
    std::vector<NodeIndex> cards;
    long long cols, width, height;
  };
  std::vector<Box> boxes;
  for (const auto& [cid, listed] : groups) {
    Box box{cid, {}, 1, 0, 0};
    for (const std::string& id : listed) {
      const auto idx = G.index_of(id);
      // A node without a stem gets no card, since there would be no file to point at. Checking
      // here also keeps the later at() from throwing.
      if (idx && node_filenames->count(id)) box.cards.push_back(*idx);
    }
    const auto n = static_cast<long long>(box.cards.size());
    // A near-square grid: 10 cards give 4 columns and 3 rows, so the box is 880 wide and 420 high.
    // An empty group gets one column, which avoids a division by zero below, and the minimum size
    // of 600 by 400.
    box.cols = std::max(1LL, static_cast<long long>(std::ceil(std::sqrt(static_cast<double>(n)))));
    box.width = std::max(600LL, 220 * box.cols);
    box.height = std::max(400LL, 100 * ((n + box.cols - 1) / box.cols) + 120);
    boxes.push_back(std::move(box));
  }
  const auto k = static_cast<long long>(boxes.size());
  // The boxes form a grid of their own, filled row by row: 5 boxes give 3 columns and 2 rows.
  const long long cols = k == 0 ? 1 : static_cast<long long>(std::ceil(std::sqrt(static_cast<double>(k))));
  const long long rows = k == 0 ? 1 : (k + cols - 1) / cols;
  std::vector<long long> col_width(static_cast<std::size_t>(cols), 0), row_height(static_cast<std::size_t>(rows), 0);
  for (long long i = 0; i < k; ++i) {
    auto& w = col_width[static_cast<std::size_t>(i % cols)];
    auto& h = row_height[static_cast<std::size_t>(i / cols)];
    // A column is as wide as its widest box and a row as high as its highest, so boxes of
    // different sizes do not overlap.
    w = std::max(w, boxes[static_cast<std::size_t>(i)].width);
    h = std::max(h, boxes[static_cast<std::size_t>(i)].height);
  }
  constexpr long long GAP = 80;
  Json nodes = Json::array();
  std::unordered_set<std::string> carded;
  for (long long i = 0; i < k; ++i) {
    const Box& box = boxes[static_cast<std::size_t>(i)];
    long long x = 0, y = 0;
    // Adds up the columns to the left and the rows above with their gaps. In a grid of 3 columns,
    // box 4 stands at column 1, row 1, one column width plus 80 from the left.
    for (long long c = 0; c < i % cols; ++c) x += col_width[static_cast<std::size_t>(c)] + GAP;
    for (long long r = 0; r < i / cols; ++r) y += row_height[static_cast<std::size_t>(r)] + GAP;
    nodes.push_back({{"id", fmt::format("g{}", box.cid)},
                     {"type", "group"},
                     {"label", community_name(community_labels, box.cid)},
                     {"x", x},
                     {"y", y},
                     {"width", box.width},
                     {"height", box.height},
                     {"color", std::to_string(i % 6 + 1)}});
    const std::vector<NodeIndex> cards = by_label(G, box.cards);
    for (std::size_t j = 0; j < cards.size(); ++j) {
      const std::string& id = G.node_id(cards[j]);
      const auto jj = static_cast<long long>(j);
      // Cards measure 180 by 60 and are set 200 and 80 apart, which leaves gaps of 20, below a
      // strip of 80 for the group's label. With 4 columns, card 5 sits at x + 220, y + 160.
      nodes.push_back({{"id", "n_" + id},
                       {"type", "file"},
                       {"file", node_filenames->at(id) + ".md"},
                       {"x", x + 20 + 200 * (jj % box.cols)},
                       {"y", y + 80 + 80 * (jj / box.cols)},
                       {"width", 180},
                       {"height", 60}});
      carded.insert(id);
    }
  }

  // Keeps the weight beside the finished entry, because the canvas entry itself does not carry it
  // and the sort below needs it.
  struct Line {
    double weight;
    Json entry;
  };
  std::vector<Line> lines;
  for (const EdgeRef& ref : G.edges()) {
    const std::string& u = G.node_id(ref.u);
    const std::string& v = G.node_id(ref.v);
    // Both ends must have a card: an edge to a missing node breaks the canvas.
    if (!carded.count(u) || !carded.count(v)) continue;
    const Record& attrs = G.edge_attrs(ref.edge);
    const auto w = attrs.find("weight");
    // A missing or non-numeric weight counts as 1.
    const double weight = w != attrs.end() && w->is_number() ? w->get<double>() : 1.0;
    const std::string relation = text_of(attrs, "relation");
    const std::string conf = "[" + confidence_of(attrs) + "]";
    lines.push_back({weight,
                     {{"id", "e_" + u + "_" + v},
                      {"fromNode", "n_" + u},
                      {"toNode", "n_" + v},
                      {"label", relation.empty() ? conf : relation + " " + conf}}});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.weight > b.weight; });
  Json edges = Json::array();
  // Keeps the 200 heaviest edges; with equal weights, those met first in the graph stay.
  for (std::size_t i = 0; i < lines.size() && i < 200; ++i) edges.push_back(std::move(lines[i].entry));
  foundation::write_json_atomic(output_path, Json{{"nodes", nodes}, {"edges", edges}}, 2, true);
}

}  // namespace kelvora::graph::exporters
