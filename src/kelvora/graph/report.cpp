/*
 * Writes the Markdown report on a graph and gathers the work-memory lessons that may go into it.
 * generate appends to one list of lines, section by section, and joins them at the end, so the
 * order of the code is the order of the page. Counts taken early, such as the thin communities and
 * the ambiguous share, are reused by later sections and must be computed before them. Lessons
 * travel separately: load_learning_for_report builds an object with `overlay` and `dead_ends`,
 * which learning_section reads when it arrives in options.learning. Optional input is mostly read
 * through small helpers that fall back when a key is absent, null or held by something other than
 * an object.
 */
#include "kelvora/graph/report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kelvora/graph/analyze.hpp"
#include "kelvora/graph/questions.hpp"
#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

namespace {
// The fallback replaces a missing or null value, not an empty string, which is returned as it
// stands. The is_object test lets callers pass list entries of any kind without checking them
// first.
template <class Attrs>

std::string text(const Attrs& m, const char* key, const std::string& fallback = "") {
  if (!m.is_object()) return fallback;
  const auto it = m.find(key);
  if (it == m.end() || it->is_null()) return fallback;
  return it->is_string() ? it->template get<std::string>() : support::text_form(*it);
}
// Callers use this before operator[] on const Json, where looking up a missing key is not allowed.
template <class Attrs>

bool has(const Attrs& m, const char* key) {
  if (!m.is_object()) return false;
  const auto it = m.find(key);
  return it != m.end() && !it->is_null();
}
// Only real numbers count: a score stored as the text "0.9" yields the fallback.
template <class Attrs>

double number(const Attrs& m, const char* key, double fallback) {
  if (!m.is_object()) return fallback;
  const auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->template get<double>() : fallback;
}

// Python's round(): half to even on the exact value.
long long round_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

std::string two_decimals(double x) { return fmt::format("{:.2f}", x); }

// A number as stored: integers as integers, doubles in shortest form.
template <class Attrs>
std::string stored_number(const Attrs& m, const char* key) {
  // Absent, null and non-object input all print as "0", so a record without `uses` reads as zero
  // uses.
  if (!m.is_object()) return "0";
  const auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "0";
  if (it->is_number_integer()) return std::to_string(it->template get<long long>());
  if (it->is_number()) return support::format_double(it->template get<double>());
  return support::text_form(*it);
}

std::string community_label(const CommunityLabels& labels, int id) {
  const auto it = labels.find(id);
  return it == labels.end() ? community_placeholder(id) : it->second;
}

}  // namespace

namespace detail {

// A comma goes before a digit when the count of digits left is a multiple of three. 1234567 has
// seven digits, so commas fall at i = 1 (six left) and i = 4 (three left): 1,234,567. The sign is
// put back last, so it never counts as a digit: -1500 gives -1,500.
std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The date takes ten characters and a terminator, which fits in 16.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// Shortens the root to its last path part, so the title does not carry a full directory path:
// "/work/demo/" gives "demo".
std::string portable_root_label(const std::string& root) {
  auto last = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    return name;
  };
  const std::string slashed = support::to_slashes(root);
  std::string label = last(slashed);
  // These forms name no directory by themselves, so the path is resolved first and the last part
  // of the result is used; an empty root is resolved as ".".
  if (label.empty() || label == "." || label == "..") {
    try {
      label = last(support::resolve_path(slashed.empty() ? "." : slashed));
      if (label == "/") label.clear();
    } catch (const std::exception&) {
      // A failed resolve is not an error for the report; the cleared label makes the function
      // return the root as given. The root "/" ends the same way, having no last part.
      label.clear();
    }
  }
  return label.empty() ? root : label;
}

std::string safe_community_name(const std::string& name) {
  // The pair must go first: replaced singly, "\r\n" would leave two spaces instead of one.
  std::string s = support::replace_all(name, "\r\n", " ");
  s = support::replace_all(s, "\r", " ");
  s = support::replace_all(s, "\n", " ");
  std::string kept;
  for (char c : s) {
    // Drops characters that file names or wiki links cannot carry, since the result is used as a
    // link target.
    if (std::string_view("\\/*?:\"<>|#^[]").find(c) == std::string_view::npos) kept += c;
  }
  kept = support::strip(kept);
  // Lowercasing ASCII letters keeps the length, so a suffix found in `lower` can be cut from
  // `kept` by its size: "Notes.MD" becomes "Notes".
  const std::string lower = support::ascii_lower(kept);
  for (const char* ext : {".markdown", ".mdx", ".md"}) {
    if (support::ends_with(lower, ext)) {
      kept.erase(kept.size() - std::string_view(ext).size());
      // One extension is removed at most: "a.md.md" becomes "a.md".
      break;
    }
  }
  // A name made only of dropped characters, or just ".md", ends up empty here.
  return kept.empty() ? "unnamed" : kept;
}

void learning_section(std::vector<std::string>& lines, const std::optional<Json>& learning) {
  if (!learning || !learning->is_object() || learning->empty()) return;
  // This is a copy owned by the function. The `entry` pointers collected below point into it, so
  // it must stay alive and unchanged until the last line is written.
  const Json overlay = has(*learning, "overlay") && (*learning)["overlay"].is_object() ? (*learning)["overlay"] : Json::object();
  const Json dead_ends =
      has(*learning, "dead_ends") && (*learning)["dead_ends"].is_array() ? (*learning)["dead_ends"] : Json::array();
  struct Preferred {
    std::string id;
    const Json* entry;
  };
  std::vector<Preferred> preferred;
  for (const auto& [id, entry] : overlay.items()) {
    if (entry.is_object() && text(entry, "status") == "preferred") preferred.push_back({id, &entry});
  }
  // More uses first, then the higher score, then the id. Ids are object keys and so unique, which
  // settles every remaining tie.
  std::stable_sort(preferred.begin(), preferred.end(), [](const Preferred& a, const Preferred& b) {
    const double ua = number(*a.entry, "uses", 0);
    const double ub = number(*b.entry, "uses", 0);
    if (ua != ub) return ua > ub;
    const double sa = number(*a.entry, "score", 0);
    const double sb = number(*b.entry, "score", 0);
    if (sa != sb) return sa > sb;
    return a.id < b.id;
  });
  // Tested before the heading is written, so an overlay without preferred entries leaves no empty
  // section.
  if (preferred.empty() && dead_ends.empty()) return;
  lines.push_back("");
  lines.push_back("## Work-memory lessons");
  if (!preferred.empty()) {
    lines.push_back("");
    lines.push_back("**Preferred sources** \u2014 corroborated by past sessions; start here.");
    for (std::size_t i = 0; i < preferred.size() && i < 10; ++i) {
      const Json& e = *preferred[i].entry;
      // Only a boolean true marks an entry stale; a text or a number in that field is ignored.
      const bool stale = e.contains("stale") && e["stale"].is_boolean() && e["stale"].get<bool>();
      lines.push_back(fmt::format("- `{}` ({}\u00d7 useful, score={}){}", text(e, "label", preferred[i].id),
                                  stored_number(e, "uses"), stored_number(e, "score"),
                                  stale ? " _(code changed \u2014 re-verify)_" : ""));
    }
  }
  if (!dead_ends.empty()) {
    lines.push_back("");
    lines.push_back("**Known dead ends** \u2014 questions that led nowhere; don't re-derive.");
    for (const Json& d : dead_ends) {
      std::string line = "- \"" + text(d, "question") + "\"";
      if (has(d, "nodes") && d["nodes"].is_array() && !d["nodes"].empty()) {
        std::vector<std::string> names;
        for (const Json& n : d["nodes"]) names.push_back("`" + support::plain_text(n) + "`");
        line += " -> " + support::join(names, ", ");
      }
      lines.push_back(std::move(line));
    }
  }
}

}  // namespace detail

// Throws when a community names an unknown node, when the corpus totals are missing and no warning
// replaces them, or when a surprise record lacks `source` or `target`. Other gaps in the input
// mostly turn into default texts.
std::string generate(const KnowledgeGraph& G, const CommunityMap& communities,
                     const std::map<int, double>& cohesion_scores, const CommunityLabels& community_labels,
                     const Json& god_node_list, const Json& surprise_list, const Json& detection_result,
                     const Json& token_cost, const std::string& root, const ReportOptions& options) {
  std::vector<std::string> lines;
  // A caller can supply `today` to fix the date in the title; otherwise the local date is used.
  const std::string today = options.today ? options.today() : detail::local_date_today();
  lines.push_back(fmt::format("# Graph Report - {}  ({})", detail::portable_root_label(root), today));

  lines.push_back("");
  lines.push_back("## Corpus Check");
  // A warning takes the place of both the corpus counts and the verdict, so the totals are not
  // read in that case.
  if (const std::string warning = text(detection_result, "warning"); !warning.empty()) {
    lines.push_back("- " + warning);
  } else {
    lines.push_back(fmt::format("- {} files \u00b7 ~{} words", detection_result.at("total_files").get<long long>(),
                                detail::grouped(detection_result.at("total_words").get<long long>())));
    lines.push_back("- Verdict: corpus is large enough that graph structure adds value.");
  }

  // Real members: not file nodes.
  std::map<int, std::vector<std::string>> real;
  for (const auto& [cid, members] : communities) {
    // Creates the entry even if no member passes the file-node test. A community of file nodes
    // alone thus stays in `real` with an empty list, which the loops below have to allow for.
    auto& list = real[cid];
    for (const std::string& m : members) {
      const auto n = G.index_of(m);
      // The community section later dereferences index_of for these same ids without a test and
      // relies on this check.
      if (!n) throw std::out_of_range(fmt::format("community member {} is not a node", support::quoted(m)));
      if (!detail::is_file_node(G, *n)) list.push_back(m);
    }
  }
  std::size_t thin = 0;
  std::size_t shown = 0;
  for (const auto& [cid, list] : real) {
    // With a minimum of 3, a list of three counts as shown and a list of one or two as thin. An
    // empty list is neither, so shown and thin together can be less than the number of
    // communities.
    if (list.size() >= options.min_community_size) {
      ++shown;
    } else if (!list.empty()) {
      ++thin;
    }
  }

  const std::vector<EdgeRef> edges = G.edges();
  std::size_t extracted = 0;
  std::size_t inferred = 0;
  std::size_t ambiguous = 0;
  double inferred_scores = 0;
  for (const EdgeRef& e : edges) {
    const Record& data = G.edge_attrs(e.edge);
    // An edge without a confidence counts as EXTRACTED. Any value other than the three names is
    // counted in none of them but still belongs to the total.
    const std::string confidence = text(data, "confidence", "EXTRACTED");
    if (confidence == "EXTRACTED") ++extracted;
    if (confidence == "INFERRED") {
      ++inferred;
      // An inferred edge without a numeric score enters the average as 0.5.
      inferred_scores += number(data, "confidence_score", 0.5);
    }
    if (confidence == "AMBIGUOUS") ++ambiguous;
  }
  // With no edges, a divisor of 1 makes all percentages 0 instead of dividing by zero.
  const double total = edges.empty() ? 1.0 : static_cast<double>(edges.size());
  // Each share is rounded on its own, so the three need not add up to 100: one edge of each kind
  // gives 33, 33 and 33. A tie goes to the even number, so 1 of 8 (12.5) shows as 12.
  auto pct = [&](std::size_t k) { return round_even(static_cast<double>(k) / total * 100.0); };
  const long long ambiguous_pct = pct(ambiguous);

  lines.push_back("");
  lines.push_back("## Summary");
  std::string counts = fmt::format("- {} nodes \u00b7 {} edges \u00b7 {} communities", G.number_of_nodes(),
                                   G.number_of_edges(), communities.size());
  if (thin > 0) counts += fmt::format(" ({} shown, {} thin omitted)", shown, thin);
  lines.push_back(std::move(counts));
  std::string extraction = fmt::format("- Extraction: {}% EXTRACTED \u00b7 {}% INFERRED \u00b7 {}% AMBIGUOUS",
                                       pct(extracted), pct(inferred), ambiguous_pct);
  if (inferred > 0) {
    // Rounding to two decimals as text and reading it back drops trailing zeros when printed: an
    // average of 0.7 passes through "0.70" and shows as 0.7.
    const double avg = std::strtod(two_decimals(inferred_scores / static_cast<double>(inferred)).c_str(), nullptr);
    extraction += fmt::format(" \u00b7 INFERRED: {} edges (avg confidence: {})", inferred, support::format_double(avg));
  }
  lines.push_back(std::move(extraction));
  auto tokens = [&](const char* key) {
    return has(token_cost, key) && token_cost[key].is_number() ? token_cost[key].get<long long>() : 0LL;
  };
  lines.push_back(fmt::format("- Token cost: {} input \u00b7 {} output", detail::grouped(tokens("input")),
                              detail::grouped(tokens("output"))));

  if (options.built_at_commit) {
    lines.push_back("");
    lines.push_back("## Graph Freshness");
    lines.push_back(fmt::format("- Built from commit: `{}`", support::utf8_prefix(*options.built_at_commit, 8)));
    lines.push_back("- Run `git rev-parse HEAD` and compare to check if the graph is stale.");
    lines.push_back("- Run `kelvora update .` after code changes (no API cost).");
  }

  const bool any_real = std::any_of(real.begin(), real.end(), [](const auto& kv) { return !kv.second.empty(); });
  if (any_real) {
    lines.push_back("");
    lines.push_back("## Community Hubs (Navigation)");
    for (const auto& [cid, list] : real) {
      // Thin communities are listed here too; only those without any real member are left out.
      if (list.empty()) continue;
      const std::string label = community_label(community_labels, cid);
      // The link target has to be the cleaned name, while the part after the bar shows the label
      // as it is.
      lines.push_back(options.obsidian
                          ? fmt::format("- [[_COMMUNITY_{}|{}]]", detail::safe_community_name(label), label)
                          : "- " + label);
    }
  }

  lines.push_back("");
  lines.push_back("## God Nodes (most connected - your core abstractions)");
  if (god_node_list.is_array()) {
    std::size_t i = 0;
    for (const Json& g : god_node_list) {
      lines.push_back(fmt::format("{}. `{}` - {} edges", ++i, text(g, "label"), stored_number(g, "degree")));
    }
  }

  lines.push_back("");
  lines.push_back("## Surprising Connections (you probably didn't know these)");
  if (!surprise_list.is_array() || surprise_list.empty()) {
    lines.push_back("- None detected - all connections are within the same source files.");
  } else {
    for (const Json& s : surprise_list) {
      const std::string relation = text(s, "relation", "related_to");
      const std::string confidence = text(s, "confidence", "EXTRACTED");
      // The score joins the tag only for inferred links, as in "INFERRED 0.85"; other confidences
      // stand alone.
      const std::string tag = confidence == "INFERRED" && has(s, "confidence_score") && s["confidence_score"].is_number()
                                  ? "INFERRED " + two_decimals(s["confidence_score"].get<double>())
                                  : confidence;
      lines.push_back(fmt::format("- `{}` --{}--> `{}`  [{}]{}", support::plain_text(s.at("source")),
                                  relation, support::plain_text(s.at("target")), tag,
                                  relation == "semantically_similar_to" ? " [semantically similar]" : ""));
      std::string first;
      std::string second;
      if (has(s, "source_files") && s["source_files"].is_array()) {
        // Each index is guarded by the list's size, since a record may name one file or none; a
        // missing one leaves its side of the arrow empty.
        if (s["source_files"].size() > 0) first = support::plain_text(s["source_files"][0]);
        if (s["source_files"].size() > 1) second = support::plain_text(s["source_files"][1]);
      }
      std::string files = fmt::format("  {} \u2192 {}", first, second);
      if (const std::string note = text(s, "note"); !note.empty()) files += "  _" + note + "_";
      lines.push_back(std::move(files));
    }
  }

  // One node of type "code" or one import edge is enough to show the cycle section. Both loops
  // stop at the first hit.
  bool code_like = false;
  for (NodeIndex n = 0; n < G.number_of_nodes() && !code_like; ++n) code_like = text(G.node_attrs(n), "file_type") == "code";
  for (const EdgeRef& e : edges) {
    if (code_like) break;
    const std::string rel = text(G.edge_attrs(e.edge), "relation");
    code_like = rel == "imports" || rel == "imports_from";
  }
  if (code_like) {
    lines.push_back("");
    lines.push_back("## Import Cycles");
    std::size_t listed = 0;
    for (const Json& c : find_import_cycles(G)) {
      if (c["cycle"].empty()) continue;
      std::vector<std::string> path = c["cycle"].get<std::vector<std::string>>();
      // Repeating the first file closes the circle for the reader: a, b prints as "a -> b -> a".
      // The length comes from the record and still says 2.
      path.push_back(path.front());
      lines.push_back(fmt::format("- {}-file cycle: `{}`", c["length"].get<std::size_t>(), support::join(path, " -> ")));
      ++listed;
    }
    if (!listed) lines.push_back("- None detected.");
  }

  const Json& graph_attrs = G.graph_attrs();
  if (has(graph_attrs, "hyperedges") && graph_attrs["hyperedges"].is_array() && !graph_attrs["hyperedges"].empty()) {
    lines.push_back("");
    lines.push_back("## Hyperedges (group relationships)");
    for (const Json& he : graph_attrs["hyperedges"]) {
      // The id serves as the name only if the hyperedge has no label key.
      const std::string name = he.is_object() && he.contains("label") ? text(he, "label") : text(he, "id");
      std::vector<std::string> members;
      if (has(he, "nodes") && he["nodes"].is_array()) {
        for (const Json& m : he["nodes"]) members.push_back(support::plain_text(m));
      }
      // A hyperedge without a confidence is shown as INFERRED, whereas plain edges default to
      // EXTRACTED.
      std::string tag = text(he, "confidence", "INFERRED");
      if (has(he, "confidence_score") && he["confidence_score"].is_number()) {
        tag += " " + two_decimals(he["confidence_score"].get<double>());
      }
      lines.push_back(fmt::format("- **{}** \u2014 {} [{}]", name, support::join(members, ", "), tag));
    }
  }

  lines.push_back("");
  lines.push_back(fmt::format("## Communities ({} total, {} thin omitted)", communities.size(), thin));
  for (const auto& [cid, list] : real) {
    if (list.size() < options.min_community_size) continue;
    lines.push_back("");
    lines.push_back(fmt::format("### Community {} - \"{}\"", cid, community_label(community_labels, cid)));
    const auto score = cohesion_scores.find(cid);
    // A community without a recorded score prints as 0.00, so that figure can also mean that no
    // score was given.
    lines.push_back("Cohesion: " + two_decimals(score == cohesion_scores.end() ? 0.0 : score->second));
    std::vector<std::string> names;
    // The first eight members are named and the rest counted: a list of ten ends in "(+2 more)".
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) names.push_back(detail::label_or_id(G, *G.index_of(list[i])));
    lines.push_back(fmt::format("Nodes ({}): {}{}", list.size(), support::join(names, ", "),
                                list.size() > 8 ? fmt::format(" (+{} more)", list.size() - 8) : ""));
  }

  if (ambiguous > 0) {
    lines.push_back("");
    lines.push_back("## Ambiguous Edges - Review These");
    for (const EdgeRef& e : edges) {
      const Record& data = G.edge_attrs(e.edge);
      // The default must match the one in the counting loop above, or the list could disagree with
      // the count that opened this section.
      if (text(data, "confidence", "EXTRACTED") != "AMBIGUOUS") continue;
      lines.push_back(fmt::format("- `{}` \u2192 `{}`  [AMBIGUOUS]", detail::label_or_id(G, e.u), detail::label_or_id(G, e.v)));
      lines.push_back(fmt::format("  {} \u00b7 relation: {}", text(data, "source_file"), text(data, "relation", "unknown")));
    }
  }

  const std::vector<NodeIndex> isolated = detail::weakly_connected_nodes(G);
  // The rounded share is compared, so 20.4 percent counts as 20 and does not raise the ambiguity
  // note.
  if (!isolated.empty() || thin > 0 || ambiguous_pct > 20) {
    lines.push_back("");
    lines.push_back("## Knowledge Gaps");
    if (!isolated.empty()) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < isolated.size() && i < 5; ++i) names.push_back("`" + detail::label_or_id(G, isolated[i]) + "`");
      lines.push_back(fmt::format("- **{} isolated node(s):** {}{}", isolated.size(), support::join(names, ", "),
                                  isolated.size() > 5 ? fmt::format(" (+{} more)", isolated.size() - 5) : ""));
      std::size_t weak_all = 0;
      // Adds 1 for each node with at most one connection, whatever its kind. The isolated nodes
      // are a subset of these, so this total is never the smaller figure.
      for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) weak_all += G.degree(n) <= 1;
      lines.push_back(fmt::format(
          "  These have \u22641 connection - possible missing edges or undocumented components. (Counts symbols only; "
          "{} node(s) total have \u22641 connection when file, concept and rationale nodes are included.)",
          weak_all));
    }
    if (thin > 0) {
      lines.push_back(fmt::format(
          "- **{} thin communities (<{} nodes) omitted from report** \u2014 run `kelvora query` to explore isolated "
          "nodes.",
          thin, options.min_community_size));
    }
    if (ambiguous_pct > 20) {
      lines.push_back(fmt::format(
          "- **High ambiguity: {}% of edges are AMBIGUOUS.** Review the Ambiguous Edges section above.", ambiguous_pct));
    }
  }

  detail::learning_section(lines, options.learning);

  // The questions are given by the caller, not computed here, so the section is missing unless the
  // option is set to a non-empty list.
  if (options.suggested_questions && options.suggested_questions->is_array() && !options.suggested_questions->empty()) {
    const Json& qs = *options.suggested_questions;
    lines.push_back("");
    lines.push_back("## Suggested Questions");
    // The lone record that suggest_questions returns when it finds nothing. Its question is null,
    // so the loop below would skip it and lose the explanation.
    if (qs.size() == 1 && text(qs[0], "type") == "no_signal") {
      lines.push_back("_" + text(qs[0], "why") + "_");
    } else {
      lines.push_back("_Questions this graph is uniquely positioned to answer:_");
      lines.push_back("");
      for (const Json& q : qs) {
        const std::string question = text(q, "question");
        if (question.empty()) continue;
        lines.push_back("- **" + question + "**");
        lines.push_back("  _" + text(q, "why") + "_");
      }
    }
  }
  return support::join(lines, "\n");
}

// Lessons are an extra: any failure on the way, whatever its type, gives no value rather than an
// exception, and the report can still be written.
std::optional<Json> load_learning_for_report(const std::string& graph_path) {
  try {
    const SemanticService& service = semantic_service();
    // The service's functions may be unset, so each is tested before it is called. Without the
    // overlay loader there is no result at all, even if dead ends could be read.
    if (!service.load_learning_overlay) return std::nullopt;
    Json overlay = service.load_learning_overlay(graph_path);
    if (!overlay.is_object()) overlay = Json::object();
    Json dead_ends = Json::array();
    // The memory directory is looked for beside the graph file: "out/graph.json" leads to
    // "out/memory".
    const std::string memory = support::path_join(support::path_parent(graph_path), "memory");
    struct stat st {};
    // The order of the tests matters: st holds meaningful data only after stat has succeeded.
    // Without the directory or either function, the dead ends simply stay empty.
    if (::stat(memory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && service.load_memory_docs && service.aggregate_lessons) {
      const Json lessons = service.aggregate_lessons(service.load_memory_docs(memory));
      if (lessons.is_object() && lessons.contains("dead_ends") && lessons["dead_ends"].is_array()) {
        dead_ends = lessons["dead_ends"];
      }
    }
    // No value, rather than an object with two empty parts, tells the caller that there is nothing
    // to show.
    if (overlay.empty() && dead_ends.empty()) return std::nullopt;
    return Json{{"overlay", std::move(overlay)}, {"dead_ends", std::move(dead_ends)}};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kelvora::graph
