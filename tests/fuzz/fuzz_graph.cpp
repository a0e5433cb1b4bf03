// The graph-file reader and the reading commands: any bytes as a graph file
// either load or fail with the reader's own errors; a graph that loads answers
// `query`, `explain` and `path` about its own labels.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "kelvora/support/errors.hpp"
#include "sidecar/cli.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvora::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = kelvora::fuzz::scratch_dir() + "/graph.json";
  kelvora::fuzz::write_input(path, data, size);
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
