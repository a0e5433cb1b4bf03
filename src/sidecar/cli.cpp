/*
 * Runs a command-line program that builds a code graph from a workspace and answers questions from
 * the saved graph file. main_entry parses the arguments, picks one handler by command name and
 * turns exceptions into an error line and status 1. The build handler checks its output paths,
 * detects and extracts code files, builds and clusters the graph, then writes the graph file
 * before its summary. The reading handlers load that file through load_graph, produce an answer as
 * one string and print it. Label matching by lower-cased substring is shared by the query, explain
 * and path answers. One process-wide flag decides whether a finished graph is freed or left for
 * the process exit.
 */
#include "sidecar/cli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "kelvora/extraction/extract.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/graph/analyze.hpp"
#include "kelvora/graph/build.hpp"
#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/export.hpp"
#include "kelvora/graph/node_link.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::sidecar {

using graph::KnowledgeGraph;
using graph::NodeIndex;

namespace {

// False unless exit_after_command is called, so callers that run handlers in a longer-lived
// process get normal destruction. Only leave_for_exit reads it.
bool exits_after_command = false;

// Hands a command's large value to the exit when the process ends with the
// command: freeing a whole graph costs more than reading it did.
template <class T>
void leave_for_exit(T&& value) {
  // The value is moved into a heap object whose pointer is dropped, so the caller's own destructor
  // finds a moved-from object with little to free. This must therefore follow the last use of the
  // value. With the flag unset nothing is moved and the caller's object is destroyed as usual.
  if (exits_after_command) new std::decay_t<T>(std::forward<T>(value));  // reclaimed by the exit
}

// Rounds of expansion: nodes up to three edges from a start node are visited, and those at
// distance three are not expanded further.
constexpr int BFS_DEPTH = 3;
// Inclusive limit: starts have depth 0, a node popped at depth 6 is still visited, and one popped
// at depth 7 is dropped.
constexpr int DFS_MAX_DEPTH = 6;
constexpr std::size_t START_NODES = 3;

// An attribute as printed text; absent and null both give nothing.
template <class Attrs>
std::optional<std::string> attr_text(const Attrs& attrs, const char* key) {
  auto it = attrs.find(key);
  if (it == attrs.end() || it->is_null()) {
    return std::nullopt;
  }
  // Strings are returned raw, without the quotes and escapes that a JSON dump would add; other
  // values fall through to their JSON form, so the number 42 prints as 42.
  if (it->is_string()) {
    return it->template get<std::string>();
  }
  return support::dump_json(*it);
}

// Falls back to the node's id only when the label is absent or null; a label that is an empty
// string is shown as empty.
std::string display_label(const KnowledgeGraph& g, NodeIndex n) {
  return attr_text(g.node_attrs(n), "label").value_or(g.node_id(n));
}

// Lower-cased labels, computed once per command; an unlabelled node matches as "".
std::vector<std::string> lowered_labels(const KnowledgeGraph& g) {
  // Indexed by NodeIndex, so the result fits only the graph it was made from. Unlike display_label
  // there is no fallback to the id: a node without a label cannot be found by typing its id.
  std::vector<std::string> out(g.number_of_nodes());
  for (NodeIndex n = 0; n < g.number_of_nodes(); ++n) {
    out[n] = support::to_lower(attr_text(g.node_attrs(n), "label").value_or(""));
  }
  return out;
}

// Counts how many terms occur somewhere in the label, not how often each occurs: "graph_builder"
// with the terms "graph", "build" and "node" scores 2. A term listed twice counts twice. Both
// sides must already be lower-cased, since the search itself is case-sensitive.
std::size_t score_of(const std::string& label, const std::vector<std::string>& terms) {
  std::size_t s = 0;
  for (const std::string& t : terms) {
    if (label.find(t) != std::string::npos) {
      ++s;
    }
  }
  return s;
}

// The best match of a text: highest score, ties to the greatest id; none when nothing scores.
std::optional<NodeIndex> best_node(const KnowledgeGraph& g, const std::vector<std::string>& labels,
                                   const std::string& text) {
  // Every word counts here, however short, whereas query_text drops words of three characters or
  // fewer.
  std::vector<std::string> words = support::split_whitespace(support::to_lower(text));
  std::optional<NodeIndex> best;
  std::size_t best_score = 0;
  for (NodeIndex n = 0; n < g.number_of_nodes(); ++n) {
    std::size_t s = score_of(labels[n], words);
    // Skipping zero scores is what leaves the result empty when no word matches, or when the text
    // holds no words at all; otherwise the tie rule would pick an unrelated node.
    if (s == 0) {
      continue;
    }
    // The tie on id makes the choice independent of the order in which nodes are stored. With
    // scores 1, 2, 2 for ids "a", "b", "c", the pick moves from "a" to "b" and ends at "c".
    if (!best || s > best_score || (s == best_score && g.node_id(n) > g.node_id(*best))) {
      best = n;
      best_score = s;
    }
  }
  return best;
}

void print_text(const std::string& text) { support::out_line(text); }

void print_block(const std::string& text) {
  // Help and usage texts end with a line feed that each emitted line brings back.
  std::string_view body(text);
  // Just one line feed is dropped, so a text that ends in a blank line keeps it.
  if (!body.empty() && body.back() == '\n') {
    body.remove_suffix(1);
  }
  support::out_line(body);
}

void print_error_block(const std::string& text) {
  std::string_view body(text);
  if (!body.empty() && body.back() == '\n') {
    body.remove_suffix(1);
  }
  support::err_line(body);
}

// stat follows links, so a link to a missing target counts as absent. Any other failure, such as a
// folder that may not be searched, also gives false; cmd_summary then falls back to reading the
// graph.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  // The error_code overload keeps a missing or unreadable path from throwing: it reads as "not a
  // directory", which cmd_build answers with a warning and a scan of the whole workspace.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Opening truncates the file, so its old content is gone before the new text is written. The open
// also follows a link at the path, which is why cmd_build checks its targets for links before it
// reaches any write.
void write_in_place(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw_os_error(errno, "cannot write " + support::quoted(path));
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check brings errors of buffered data, such as a full disk, to light here;
  // the stream's destructor would swallow them.
  out.flush();
  if (!out) {
    throw_os_error(errno, "cannot write " + support::quoted(path));
  }
}

std::string cache_location_for(const std::string& graph_path) {
  return support::path_join(support::path_parent(graph_path), ".ast-cache");
}

// God-node records as the summary lists them: the label and the node's source file.
Json summary_god_nodes(const KnowledgeGraph& g, const Json& records) {
  // Each record gives exactly one entry, in the same order, because summary_text later keeps the
  // front of the list. A missing label or source file becomes null instead of dropping the entry
  // or its key.
  Json out = Json::array();
  for (const Json& rec : records) {
    const Record* attrs = g.node_data(rec.value("id", std::string()));
    Json source = nullptr;
    if (attrs) {
      auto it = attrs->find("source_file");
      if (it != attrs->end()) source = *it;
    }
    out.push_back(Json{{"label", rec.contains("label") ? rec["label"] : Json(nullptr)}, {"source_file", source}});
  }
  return out;
}

}  // namespace

// ---- shared pieces ---------------------------------------------------------------

void exit_after_command() { exits_after_command = true; }

// Progress shares standard output with the answers, so a caller that wants the result of a build
// has to take the last line, which cmd_build prints after all progress.
void emit_progress(std::string_view message) {
  std::string line = "[brovane-graph] ";
  line += message;
  support::out_line(line);
}

KnowledgeGraph load_graph(const std::string& path) {
  // A graph larger than the writer's raised cap is still read.
  const std::uint64_t cap = std::max(support::READ_CEILING_BYTES, foundation::detail::max_graph_file_bytes());
  // A well-formed file, the common case, is read a piece at a time; any other
  // is read whole, to be judged and its fault named.
  if (auto g = graph::read_node_link_file(path, cap)) return std::move(*g);
  // From here on the streaming reader has declined the file. The slower route parses the whole
  // text, so that a failure can be reported as unreadable, not JSON, or JSON that is not a graph.
  // The extra room requested below is the padding simdjson needs, since it may read past the end
  // of the text.
  support::FileBytes text;
  try {
    // A device or pipe named as the graph would be read for ever.
    text = support::read_regular_file_with_room(path, simdjson::SIMDJSON_PADDING, cap);
  } catch (const Error& e) {
    // The message gains context while the error's kind is passed on, so callers can still tell the
    // causes apart.
    throw OSError(std::string("cannot read graph file ") + e.what(), e.kind());
  }
  std::optional<support::JsonDom> data;
  try {
    data.emplace(text.view(), support::JsonDom::Padded{});
  } catch (const Error& e) {
    throw ValueError("graph file " + support::quoted(path) + " is not valid JSON: " + e.what());
  }
  // Dropping the raw bytes now avoids holding file text and graph in memory together. The parsed
  // data is still used below, so it must not point into this buffer.
  text.reset();
  try {
    return graph::node_link_graph(std::move(*data), "links");
  } catch (const ValueError& e) {
    throw ValueError("graph file " + support::quoted(path) + " is not a node-link graph: " + e.what());
  }
}

// For example "out/graph.json" gives "out/graph.summary.json". cmd_build and cmd_summary both
// derive the name here, so a change of suffix reaches writer and reader alike.
std::string summary_path_for(const std::string& graph_path) {
  return support::path_with_suffix(graph_path, ".summary.json");
}

std::string summary_text(std::size_t nodes, std::size_t edges, std::size_t communities, const Json& god_nodes,
                         const std::string& graph_path) {
  Json record = Json::object();
  record["nodes"] = nodes;
  record["edges"] = edges;
  record["communities"] = communities;
  Json gods = Json::array();
  // Anything other than an array is treated as an empty list, so "god_nodes" is present in the
  // output as an array in every case.
  if (god_nodes.is_array()) {
    for (const Json& g : god_nodes) {
      // The cut keeps the first entries as given and does no sorting, so the caller must pass them
      // already ranked. Shorter lists are copied whole.
      if (gods.size() >= SUMMARY_GOD_NODE_LIMIT) {
        break;
      }
      gods.push_back(g);
    }
  }
  record["god_nodes"] = std::move(gods);
  record["graph_path"] = graph_path;
  support::JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  return support::dump_json(record, style);
}

void write_summary(const std::string& graph_path, std::size_t nodes, std::size_t edges, std::size_t communities,
                   const Json& god_nodes) {
  write_in_place(summary_path_for(graph_path), summary_text(nodes, edges, communities, god_nodes, graph_path));
}

void write_empty_graph_file(const std::string& path) { write_in_place(path, EMPTY_GRAPH_FILE_TEXT); }

std::string counts_line(std::size_t nodes, std::size_t edges, std::size_t communities) {
  Json counts = Json::object();
  counts["nodes"] = nodes;
  counts["edges"] = edges;
  counts["communities"] = communities;
  return support::dump_json(counts);
}

namespace detail {

// For example "PY", ".py" and "H" become ".h" and ".py": the first two are equal once lower-cased
// and prefixed. An empty value turns into a lone ".".
std::vector<std::string> wanted_suffixes(const std::vector<std::string>& values) {
  std::vector<std::string> wanted;
  for (const std::string& v : values) {
    std::string s = support::to_lower(v);
    if (!support::starts_with(s, ".")) {
      s.insert(0, ".");
    }
    wanted.push_back(std::move(s));
  }
  // The order matters twice: std::unique removes only neighbouring duplicates, and
  // filter_by_suffix looks suffixes up by binary search, which needs a sorted list.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return wanted;
}

std::vector<std::string> filter_by_suffix(const std::vector<std::string>& files,
                                          const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  for (const std::string& f : files) {
    // Lower-casing the file's suffix matches what wanted_suffixes did to the other side, so
    // "src/Main.PY" is kept when ".py" is wanted. The path itself is returned with its case
    // unchanged.
    std::string suffix = support::to_lower(support::path_suffix(f));
    if (std::binary_search(wanted.begin(), wanted.end(), suffix)) {
      kept.push_back(f);
    }
  }
  return kept;
}

// Walks the path one component at a time from the root, as the system would when opening it, and
// stops at the first link that leads out. Take the workspace /w and the path /w/out/graph.json,
// where /w/out links to /tmp/o: at "out", the link lies inside and its target outside, so "/w/out"
// is returned.
std::optional<std::string> link_leaving_workspace(const std::string& path, const std::string& workspace) {
  auto inside = [&](const std::string& p) {
    std::string rel;
    return support::relative_to(p, workspace, rel);
  };
  std::string real = "/";  // the part walked so far, links resolved
  for (const std::string& part : support::path_parts(support::absolute_path(path))) {
    if (part == "/" || part == ".") continue;
    // Applied to the resolved prefix, because ".." after a link means the parent of the link's
    // target, not the folder that holds the link.
    if (part == "..") {
      real = support::path_parent(real);
      continue;
    }
    std::string here = support::path_join(real, part);
    struct stat st {};
    // lstat looks at the link itself, where stat would report its target. A component that does
    // not exist yet fails the call and is simply appended, so outputs still to be created pass the
    // check.
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target = support::resolve_path(here);
      // Both halves are needed: a link outside the workspace is followed without complaint, and
      // one that stays inside is harmless to the rule. After a followed link, the walk goes on
      // from its target, so later components are judged by where they really are.
      if (inside(here) && !inside(target)) return here;
      here = std::move(target);
    }
    real = std::move(here);
  }
  return std::nullopt;
}

}  // namespace detail

// ---- text answers ----------------------------------------------------------------

std::string query_text(const KnowledgeGraph& g, const std::string& question, long long budget, bool dfs) {
  std::vector<std::string> terms;
  for (const std::string& w : support::split_whitespace(question)) {
    // The length is counted in characters, not bytes, before lower-casing. "how does parse_args
    // work" leaves "does", "parse_args" and "work". A question made only of short words leaves no
    // terms, so nothing scores and the answer is the "No graph nodes matched" line.
    if (support::utf8_length(w) > 3) {
      terms.push_back(support::to_lower(w));
    }
  }
  const std::vector<std::string> labels = lowered_labels(g);
  const std::size_t n_nodes = g.number_of_nodes();

  // Kept for all nodes, not just the matching ones, because the output ranking below looks up
  // nodes that were reached by traversal and may score 0.
  std::vector<std::size_t> relevance(n_nodes);
  std::vector<NodeIndex> scored;
  for (NodeIndex n = 0; n < n_nodes; ++n) {
    relevance[n] = score_of(labels[n], terms);
    if (relevance[n] > 0) {
      scored.push_back(n);
    }
  }
  // Highest relevance first, with the same tie rule as best_node, so the start nodes do not depend
  // on storage order.
  std::sort(scored.begin(), scored.end(), [&](NodeIndex a, NodeIndex b) {
    if (relevance[a] != relevance[b]) {
      return relevance[a] > relevance[b];
    }
    return g.node_id(a) > g.node_id(b);
  });
  if (scored.empty()) {
    return "No graph nodes matched: " + support::list_form(terms);
  }
  // Fewer than three nodes may match, so the count is capped by the list's size to keep the end
  // iterator in range.
  std::vector<NodeIndex> starts(scored.begin(), scored.begin() + std::min(START_NODES, scored.size()));

  struct Recorded {
    NodeIndex near;
    NodeIndex far;
    graph::EdgeIndex edge;
  };
  std::vector<char> visited(n_nodes, 0);
  std::vector<NodeIndex> order;  // visit order; equal relevance keeps it
  // Edges are noted when met, before it is known whether the far node will be visited; the output
  // loop checks that later.
  std::vector<Recorded> recorded;

  if (!dfs) {
    std::vector<NodeIndex> frontier;
    for (NodeIndex s : starts) {
      if (!visited[s]) {
        visited[s] = 1;
        order.push_back(s);
        frontier.push_back(s);
      }
    }
    // Marks nodes already queued for the coming level. It is never cleared, because everything
    // queued becomes visited at the end of the round and is skipped from then on.
    std::vector<char> in_next(n_nodes, 0);
    for (int level = 0; level < BFS_DEPTH && !frontier.empty(); ++level) {
      std::vector<NodeIndex> next;
      for (NodeIndex n : frontier) {
        for (const graph::Neighbor& nb : g.adjacency(n)) {
          // A node is marked visited only after the whole level is done, so two frontier nodes
          // that share a new neighbour both record their edge to it while it is queued once. If
          // starts A and B both touch C, A-C and B-C are recorded. An edge between two nodes of
          // the same level is not, since both ends are already visited.
          if (visited[nb.node]) {
            continue;
          }
          if (!in_next[nb.node]) {
            in_next[nb.node] = 1;
            next.push_back(nb.node);
          }
          recorded.push_back(Recorded{n, nb.node, nb.edge});
        }
      }
      for (NodeIndex n : next) {
        visited[n] = 1;
        order.push_back(n);
      }
      frontier = std::move(next);
    }
  } else {
    std::vector<std::pair<NodeIndex, int>> stack;
    // Pushed in reverse so that the best match is on top of the stack and is explored first.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      stack.emplace_back(*it, 0);
    }
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      // A node can be on the stack several times, pushed by different neighbours before its first
      // visit; this test at the pop makes later copies harmless and applies the depth limit.
      if (visited[n] || depth > DFS_MAX_DEPTH) {
        continue;
      }
      visited[n] = 1;
      order.push_back(n);
      for (const graph::Neighbor& nb : g.adjacency(n)) {
        // The edge is recorded at the push, so an edge to a node that is later dropped for its
        // depth is in the list too. Neighbours are popped last pushed first, so the final one in
        // adjacency order is explored first.
        if (!visited[nb.node]) {
          stack.emplace_back(nb.node, depth + 1);
          recorded.push_back(Recorded{n, nb.node, nb.edge});
        }
      }
    }
  }

  // Sorted on a copy and with a stable sort: nodes reached by the traversal but matching no term
  // stay in visit order behind those that match.
  std::vector<NodeIndex> ranked = order;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](NodeIndex a, NodeIndex b) { return relevance[a] > relevance[b]; });

  std::vector<std::string> start_labels;
  for (NodeIndex s : starts) {
    start_labels.push_back(display_label(g, s));
  }
  // A budget below zero is read as zero.
  const long long shown_budget = std::max(budget, 0LL);
  // The budget is in tokens, reckoned at four characters each: the default 2000 gives 8000
  // characters, and the byte limit below becomes 32008. Both products are compared with the
  // largest value first, so a huge budget means "no limit" instead of wrapping to a small one.
  const std::size_t char_budget = shown_budget > std::numeric_limits<long long>::max() / 4
                                      ? std::numeric_limits<std::size_t>::max()
                                      : static_cast<std::size_t>(shown_budget) * 4;
  // A character takes at most four bytes: past this many, the text is cut
  // whatever follows, and its kept part is already written (with a few bytes
  // more, so the last character kept reads as it would in the whole text).
  const std::size_t enough = char_budget > (std::numeric_limits<std::size_t>::max() - 8) / 4
                                 ? std::numeric_limits<std::size_t>::max()
                                 : char_budget * 4 + 8;

  std::string text = std::string("Traversal: ") + (dfs ? "DFS" : "BFS") + " | Start: " +
                     support::list_form(start_labels) + " | " + std::to_string(order.size()) + " nodes";
  // Nodes come before edges and the most relevant nodes first, so a tight budget cuts edges first
  // and then the least relevant nodes. The node count in the heading is the full number visited,
  // even if the list is cut.
  for (NodeIndex n : ranked) {
    if (text.size() > enough) break;
    const Record& a = g.node_attrs(n);
    text += "\n  NODE " + display_label(g, n) + " [src=" + attr_text(a, "source_file").value_or("") +
            " loc=" + attr_text(a, "source_location").value_or("") + "]";
  }
  for (const Recorded& r : recorded) {
    if (text.size() > enough) break;
    // Drops edges whose far end was never visited, which happens in the depth-first walk when a
    // neighbour lies beyond the depth limit. Without this the answer would show edges to nodes it
    // does not list.
    if (!visited[r.near] || !visited[r.far]) {
      continue;
    }
    const Record& a = g.edge_attrs(r.edge);
    text += "\n  EDGE " + display_label(g, r.near) + " --" + attr_text(a, "relation").value_or("") + " [" +
            attr_text(a, "confidence").value_or("") + "]--> " + display_label(g, r.far);
  }

  // The exact cut, in characters, so a multi-byte character is not split, though a line may be.
  // The notice is added after the cut and comes on top of the budget; a budget of 0 leaves the
  // notice alone.
  if (support::utf8_length(text) > char_budget) {
    text = support::utf8_prefix(text, char_budget) + "\n... (truncated at ~" + std::to_string(shown_budget) +
           " token budget)";
  }
  return text;
}

std::string explain_text(const KnowledgeGraph& g, const std::string& text) {
  const std::vector<std::string> labels = lowered_labels(g);
  auto best = best_node(g, labels, text);
  if (!best) {
    return "No graph node matching: " + text;
  }
  NodeIndex n = *best;
  const Record& a = g.node_attrs(n);
  std::string out = "NODE: " + display_label(g, n);
  out += "\n  source: " + attr_text(a, "source_file").value_or("unknown");
  out += "\n  type: " + attr_text(a, "file_type").value_or("unknown");
  out += "\n  degree: " + std::to_string(g.degree(n));
  out += "\n\nCONNECTIONS:";
  // All neighbours are listed in adjacency order, with no ranking or limit, so the answer grows
  // with the node's degree.
  for (const graph::Neighbor& nb : g.adjacency(n)) {
    const Record& e = g.edge_attrs(nb.edge);
    out += "\n  --" + attr_text(e, "relation").value_or("") + "--> " + display_label(g, nb.node) + " [" +
           attr_text(e, "confidence").value_or("") + "] (" +
           attr_text(g.node_attrs(nb.node), "source_file").value_or("") + ")";
  }
  return out;
}

std::string path_text(const KnowledgeGraph& g, const std::string& a, const std::string& b) {
  const std::vector<std::string> labels = lowered_labels(g);
  auto na = best_node(g, labels, a);
  auto nb = best_node(g, labels, b);
  // Each text is matched on its own, and one failure is enough to stop. The message quotes both,
  // without telling which one had no match.
  if (!na || !nb) {
    return "Could not find graph node matching: " + support::quoted(a) + " or " + support::quoted(b);
  }
  auto path = g.shortest_path(*na, *nb);
  if (!path) {
    return "No path between " + support::quoted(a) + " and " + support::quoted(b);
  }
  // The path holds both ends, so four nodes make three hops. The subtraction is unsigned and
  // relies on a found path having at least one node; a path of one node prints 0 hops and no
  // relation.
  std::string out = "Shortest path (" + std::to_string(path->size() - 1) + " hops):";
  for (std::size_t i = 0; i < path->size(); ++i) {
    NodeIndex n = (*path)[i];
    out += "\n  " + display_label(g, n);
    if (i + 1 < path->size()) {
      // Dereferenced below without a test: it relies on each pair of consecutive path nodes being
      // joined by an edge.
      auto e = g.find_edge(n, (*path)[i + 1]);
      const Record& attrs = g.edge_attrs(*e);
      out += " --" + attr_text(attrs, "relation").value_or("") + "--> [" +
             attr_text(attrs, "confidence").value_or("") + "]";
    }
  }
  return out;
}

// ---- commands --------------------------------------------------------------------

int cmd_build(const Namespace& args) {
  // One build reads a tree that holds still: each path's links are looked up once.
  support::ResolveMemo resolved_paths;
  const std::string workspace = support::resolve_path(args.str("workspace"));
  // The link check below takes the raw "out" argument as well, because resolving removes the very
  // links it looks for. The summary and cache paths are built from the resolved path but may
  // themselves be links, so they are checked too.
  const std::string graph_path = support::resolve_path(args.str("out"));
  // Checked before anything is written: the graph, its summary and the cache beside it.
  for (const std::string& target : {args.str("out"), summary_path_for(graph_path), cache_location_for(graph_path)}) {
    if (auto link = detail::link_leaving_workspace(target, workspace)) {
      throw ValueError("refusing to write through " + support::quoted(*link) +
                       ": a link inside the workspace that leads outside it, to " +
                       support::quoted(support::resolve_path(*link)));
    }
  }
  {
    // An existing folder is not an error here, so repeated builds pass; a real failure is rethrown
    // with the path in its message.
    std::error_code ec;
    std::filesystem::create_directories(support::path_parent(graph_path), ec);
    if (ec) {
      throw OSError("cannot create " + support::quoted(support::path_parent(graph_path)) + ": " + ec.message());
    }
  }

  std::string scan_root = workspace;
  if (auto root = args.opt_str("root"); root && !root->empty()) {
    const std::string candidate = support::resolve_path(support::path_join(workspace, *root));
    if (is_directory(candidate)) {
      scan_root = candidate;
      std::string rel;
      // A root outside the workspace cannot be shown relative to it: it is shown as is.
      if (!support::relative_to(candidate, workspace, rel)) {
        rel = candidate;
      } else if (rel.empty()) {
        rel = ".";
      }
      emit_progress("scoping to " + rel);
    } else {
      emit_progress("warn: --root " + support::quoted(*root) + " not found; scanning whole workspace");
    }
  }
  emit_progress("scanning " + scan_root);
  const Json detection = foundation::detect(scan_root);

  std::vector<std::string> code_files;
  for (const Json& f : detection["files"]["code"]) code_files.push_back(f.get<std::string>());
  // An option that is absent or holds no values leaves the file list unfiltered.
  if (auto values = args.list("include_ext"); values && !values->empty()) {
    const std::vector<std::string> wanted = detail::wanted_suffixes(*values);
    const std::size_t before = code_files.size();
    code_files = detail::filter_by_suffix(code_files, wanted);
    emit_progress("filtered to " + std::to_string(code_files.size()) + "/" + std::to_string(before) +
                  " files matching " + support::list_form(wanted));
  }

  // Reached as well when the suffix filter removed every file. The graph and summary are still
  // written, and the status is 0, so an empty workspace counts as a successful build.
  if (code_files.empty()) {
    emit_progress("no code files found");
    write_empty_graph_file(graph_path);
    write_summary(graph_path, 0, 0, 0, Json::array());
    support::out_line(counts_line(0, 0, 0));
    return 0;
  }

  emit_progress("extracting from " + std::to_string(code_files.size()) + " code files (AST-only)");
  const std::string cache_location = cache_location_for(graph_path);
  {
    std::error_code ec;
    std::filesystem::create_directories(cache_location, ec);
    if (ec) throw OSError("cannot create " + support::quoted(cache_location) + ": " + ec.message());
  }
  extraction::ExtractOptions options;
  options.root = scan_root;
  options.parallel = false;
  // The old graph file is read before the new graph fills the memory.
  graph::ToJsonOptions write_options;
  write_options.existing = graph::read_existing_graph(graph_path);
  extraction::ExtractResult run = extraction::extract_records(code_files, cache_location, options);
  // Each record is freed as the graph takes it in.
  KnowledgeGraph g = graph::build_from_records(std::move(run.nodes), std::move(run.edges));
  // Code files were found but gave no nodes. This returns before either output is written, and
  // status 2 sets it apart from the 1 used for errors.
  if (g.number_of_nodes() == 0) {
    emit_progress("graph is empty after extraction");
    return 2;
  }

  emit_progress("clustering " + std::to_string(g.number_of_nodes()) + " nodes");
  const graph::CommunityMap communities = graph::cluster(g);
  const Json gods = graph::god_nodes(g);
  // A kept file is a failed build: a summary of a graph not on disk would lie,
  // and the user must learn how to let the new graph through.
  graph::ShrinkRefusal refusal = graph::ShrinkRefusal::None;
  if (!graph::to_json(g, communities, graph_path, write_options, &refusal)) {
    const char* why = refusal == graph::ShrinkRefusal::Unreadable ? "it could not be read"
                                                                   : "it holds more nodes than the new graph";
    support::err_line("brovane-graph: error: kept the existing graph file " + support::quoted(graph_path) + ": " +
                      why + "; remove it to let build write the new graph");
    return 1;
  }

  write_summary(graph_path, g.number_of_nodes(), g.number_of_edges(), communities.size(),
                summary_god_nodes(g, gods));
  support::out_line(counts_line(g.number_of_nodes(), g.number_of_edges(), communities.size()));
  // Has to stay after the summary and the counts line, which still read the graph.
  leave_for_exit(std::move(g));
  return 0;
}

int cmd_query(const Namespace& args) {
  KnowledgeGraph g = load_graph(args.str("graph"));
  print_text(query_text(g, args.str("question"), args.integer("budget"), args.flag("dfs")));
  leave_for_exit(std::move(g));
  return 0;
}

int cmd_explain(const Namespace& args) {
  KnowledgeGraph g = load_graph(args.str("graph"));
  print_text(explain_text(g, args.str("node")));
  leave_for_exit(std::move(g));
  return 0;
}

int cmd_path(const Namespace& args) {
  KnowledgeGraph g = load_graph(args.str("graph"));
  print_text(path_text(g, args.str("a"), args.str("b")));
  leave_for_exit(std::move(g));
  return 0;
}

int cmd_summary(const Namespace& args) {
  const std::string graph_arg = args.str("graph");
  const std::string summary_path = summary_path_for(graph_arg);
  // An existing summary file wins over the graph and is printed as it stands; it is not parsed or
  // compared with the graph.
  if (exists(summary_path)) {
    std::string text;
    try {
      text = support::read_regular_file_bytes(summary_path);
    } catch (const Error& e) {
      throw OSError(std::string("cannot read summary file ") + e.what(), e.kind());
    }
    if (!support::is_valid_utf8(text)) {
      throw ValueError("summary file " + support::quoted(summary_path) + " is not UTF-8 text");
    }
    print_text(text);
    return 0;
  }
  // No summary file: counts and god nodes from the graph; communities are not recomputed.
  KnowledgeGraph g = load_graph(graph_arg);
  // Same builder and same god-node conversion as a build, so the text has the same shape; the
  // community count is given as 0.
  print_text(summary_text(g.number_of_nodes(), g.number_of_edges(), 0, summary_god_nodes(g, graph::god_nodes(g)),
                          support::resolve_path(graph_arg)));
  leave_for_exit(std::move(g));
  return 0;
}

int cmd_version(const Namespace&) {
  print_text(VERSION);
  return 0;
}

// ---- entry -----------------------------------------------------------------------

std::unique_ptr<ArgumentParser> make_parser() {
  auto parser = std::make_unique<ArgumentParser>("brovane-graph");
  parser->set_commands_dest("command");

  // An argument with a dest and no flags is positional. The dest strings must match the keys the
  // handlers ask for, and the order of the calls is the order on the command line.
  auto add_positional = [](ArgumentParser& p, const std::string& dest) {
    ArgSpec spec;
    spec.dest = dest;
    p.add_argument(std::move(spec));
  };

  {
    const std::string help = "Build the AST-only code graph for a workspace.";
    ArgumentParser& p = parser->add_command("build", help, help);
    add_positional(p, "workspace");
    ArgSpec out;
    out.flags = {"--out"};
    // cmd_build reads "out" without testing for its presence, so the parser has to insist on it.
    out.required = true;
    p.add_argument(std::move(out));
    ArgSpec root;
    root.flags = {"--root"};
    root.help =
        "Restrict scanning to this subdirectory of <workspace> (relative to it, or absolute); "
        "when it does not exist the whole workspace is scanned (e.g. --root Assets to scan only "
        "the project's Assets folder)";
    p.add_argument(std::move(root));
    ArgSpec ext;
    ext.flags = {"--include-ext"};
    // Repeated uses gather into one list. No dest is set here; cmd_build reads the values under
    // "include_ext".
    ext.kind = ArgKind::Append;
    ext.metavar = ".EXT";
    ext.help = "Repeatable. If any provided, only code files with these extensions are extracted.";
    p.add_argument(std::move(ext));
  }
  {
    const std::string help = "Traverse the graph for a free-text question.";
    ArgumentParser& p = parser->add_command("query", help, help);
    add_positional(p, "graph");
    add_positional(p, "question");
    ArgSpec budget;
    budget.flags = {"--budget"};
    budget.kind = ArgKind::StoreInt;
    budget.default_value = 2000;
    p.add_argument(std::move(budget));
    ArgSpec dfs;
    dfs.flags = {"--dfs"};
    dfs.kind = ArgKind::StoreTrue;
    p.add_argument(std::move(dfs));
  }
  {
    const std::string help = "Describe a node and its neighbors.";
    ArgumentParser& p = parser->add_command("explain", help, help);
    add_positional(p, "graph");
    add_positional(p, "node");
  }
  {
    const std::string help = "Shortest path between two named concepts.";
    ArgumentParser& p = parser->add_command("path", help, help);
    add_positional(p, "graph");
    add_positional(p, "a");
    add_positional(p, "b");
  }
  {
    const std::string help = "Emit summary JSON (god nodes, counts).";
    ArgumentParser& p = parser->add_command("summary", help, help);
    add_positional(p, "graph");
  }
  {
    const std::string help = "Print sidecar version.";
    parser->add_command("version", help, help);
  }
  return parser;
}

int main_entry(const std::vector<std::string>& args) {
  try {
    const auto parser = make_parser();
    ParseResult parsed = parser->parse_args(args);
    // No arguments object means there is nothing to run, as for help or a usage error. The parser
    // has prepared the texts and the status; each text goes to its own stream.
    if (!parsed.args) {
      if (!parsed.out.empty()) {
        print_block(parsed.out);
      }
      if (!parsed.err.empty()) {
        print_error_block(parsed.err);
      }
      return parsed.status;
    }
    const Namespace& ns = *parsed.args;
    const std::string& command = ns.command();
    // The names must equal those given to add_command in make_parser. A command added there
    // without a branch here ends at the "unknown command" error.
    if (command == "build") return cmd_build(ns);
    if (command == "query") return cmd_query(ns);
    if (command == "explain") return cmd_explain(ns);
    if (command == "path") return cmd_path(ns);
    if (command == "summary") return cmd_summary(ns);
    if (command == "version") return cmd_version(ns);
    support::err_line("brovane-graph: error: unknown command " + support::quoted(command));
    return 1;
  } catch (const std::exception& e) {
    // Handlers report failures by throwing and rely on this to print one line and give status 1.
    // Destructors run on the way here, so a graph loaded before the failure is freed normally.
    support::err_line(std::string("brovane-graph: error: ") + e.what());
    return 1;
  } catch (...) {
    support::err_line("brovane-graph: error: unexpected failure");
    return 1;
  }
}

}  // namespace kelvora::sidecar
