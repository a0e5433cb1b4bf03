// Kernels on the hot path of a build: id normalisation and JSON writing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/json.hpp"

namespace {

// Times id normalisation and indented JSON writing, with inputs built before the timed loops.
// Names are added in pairs, plain ASCII at even positions and a name with non-ASCII letters at odd
// ones; the two normalisation benchmarks rely on that order and step through the list by two, one
// from 0 and the other from 1.
std::vector<std::string> sample_names() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back("src/module_" + std::to_string(i) + "/Handler.processRequest" + std::to_string(i));
    out.push_back("Straße/Привет_" + std::to_string(i) + ".ts");
  }
  return out;
}

void BM_NormalizeIdAscii(benchmark::State& state) {
  auto names = sample_names();
  for (auto _ : state) {
    for (size_t i = 0; i < names.size(); i += 2) benchmark::DoNotOptimize(kelvora::foundation::normalize_id(names[i]));
  }
  // Half of the 2000 names are handled in an iteration, so each iteration counts 1000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size() / 2));
}
BENCHMARK(BM_NormalizeIdAscii);

void BM_NormalizeIdUnicode(benchmark::State& state) {
  auto names = sample_names();
  for (auto _ : state) {
    for (size_t i = 1; i < names.size(); i += 2) benchmark::DoNotOptimize(kelvora::foundation::normalize_id(names[i]));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size() / 2));
}
BENCHMARK(BM_NormalizeIdUnicode);

void BM_JsonWriteIndented(benchmark::State& state) {
  kelvora::Json nodes = kelvora::Json::array();
  for (int i = 0; i < 5000; ++i) {
    nodes.push_back({{"id", "n" + std::to_string(i)}, {"label", "Label ü " + std::to_string(i)},
                     {"weight", 0.55 * i}, {"community", i % 17}});
  }
  kelvora::support::JsonStyle style;
  style.indent = 2;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = kelvora::support::dump_json(nodes, style);
    // The same nodes give the same text each time, so the size of the last one stands for all
    // iterations.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteIndented);

}  // namespace
