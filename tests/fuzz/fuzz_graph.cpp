// The graph-file reader and the reading commands: any bytes as a graph file
// either load or fail with the reader's own errors; a graph that loads answers
// `query`, `explain` and `path` about its own labels. A file the piece reader
// takes reads as the same graph through the whole-text reader. A text the
// cache-entry reader takes straight from its bytes gives the lists its
// document gives. The whole-text reader gives the graph of the parsed data.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "kelvora/graph/node_link.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/record_json.hpp"
#include "sidecar/cli.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvora::fuzz::silence_diagnostics();
  return 0;
}

namespace {

// A graph as its ids, attributes and edges with theirs.
std::string outcome(const kelvora::graph::KnowledgeGraph& g) {
  std::string out = g.is_directed() ? "directed " : "undirected ";
  out += g.graph_attrs().dump() + "\n";
  for (kelvora::graph::NodeIndex n = 0; n < g.number_of_nodes(); ++n)
    out += g.node_id(n) + " " + g.node_attrs(n).dump() + "\n";
  for (const kelvora::graph::EdgeRef& e : g.edges())
    out += g.node_id(e.u) + " -> " + g.node_id(e.v) + " " + g.edge_attrs(e.edge).dump() + "\n";
  return out;
}

// Record lists as one text: every record and the other members, in order.
std::string outcome(const kelvora::support::RecordLists& lists) {
  std::string out;
  const auto list = [&](const char* name, const kelvora::support::RecordPtrs& items) {
    out += name;
    for (const auto& item : items) out += " " + item->to_json().dump();
    out += "\n";
  };
  list("nodes", lists.nodes);
  list("edges", lists.edges);
  if (lists.raw_calls) list("raw_calls", *lists.raw_calls);
  return out + lists.extra.dump();
}

void check_entry_reader(const std::uint8_t* data, std::size_t size) {
  std::string padded(reinterpret_cast<const char*>(data), size);
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  const std::string_view text(padded.data(), size);
  kelvora::support::RecordLists from_text;
  if (!kelvora::support::record_lists_from_text(text, from_text)) return;
  std::optional<kelvora::support::JsonDom> dom;
  try {
    dom.emplace(text, kelvora::support::JsonDom::Padded{}, true);
  } catch (const kelvora::Error&) {
    __builtin_trap();  // the text reader took what the document refuses
  }
  if (!dom->fast() || dom->root().type() != simdjson::dom::element_type::OBJECT) __builtin_trap();
  if (outcome(kelvora::support::record_lists_from(dom->root())) != outcome(from_text)) __builtin_trap();
}

// The whole-text reader, which adds its links looking their ends up ahead,
// builds the graph the reader of parsed data builds adding them one by one;
// either both take the text or neither does.
void check_links_ahead(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> straight, through;
  try {
    straight = outcome(kelvora::graph::read_node_link_text(text));
  } catch (const kelvora::Error&) {
  }
  try {
    through = outcome(kelvora::graph::node_link_graph(kelvora::support::parse_json_fast(text), "links"));
  } catch (const kelvora::Error&) {
  }
  if (straight != through) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_entry_reader(data, size);
  check_links_ahead(data, size);
  const std::string path = kelvora::fuzz::scratch_dir() + "/graph.json";
  kelvora::fuzz::write_input(path, data, size);
  if (auto pieces = kelvora::graph::read_node_link_file(path, std::uint64_t{1} << 30)) {
    std::string whole;
    try {
      whole = outcome(kelvora::graph::read_node_link_text(std::string(reinterpret_cast<const char*>(data), size)));
    } catch (const kelvora::Error&) {
      __builtin_trap();  // the piece reader took a file the whole-text reader refuses
    }
    if (outcome(*pieces) != whole) __builtin_trap();
  }
  std::optional<kelvora::graph::KnowledgeGraph> g;
  try {
    g.emplace(kelvora::sidecar::load_graph(path));
  } catch (const kelvora::Error&) {
    return 0;  // not a graph file: the command reports it and exits 1
  }
  std::vector<std::string> words{"x"};
  for (std::size_t n = 0; n < g->number_of_nodes() && words.size() < 4; ++n) {
    const kelvora::Record& attrs = g->node_attrs(n);
    const auto label = attrs.find("label");
    words.push_back(label != attrs.end() && label->is_string() ? label->get<std::string>() : g->node_id(n));
  }
  (void)kelvora::sidecar::query_text(*g, words[words.size() > 1 ? 1 : 0] + " " + words.back(), 2000, false);
  (void)kelvora::sidecar::query_text(*g, words.back(), 50, true);
  (void)kelvora::sidecar::explain_text(*g, words.back());
  (void)kelvora::sidecar::path_text(*g, words.front(), words.back());
  if (words.size() > 2) (void)kelvora::sidecar::path_text(*g, words[1], words[2]);
  return 0;
}
