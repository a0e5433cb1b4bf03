// Entity deduplication beside graph assembly on one extraction record: the
// ratio of the two says what the deduplicating entry adds to a build.
// KELVORA_BENCH_RECORD names a record file (kelvora-call extract --out ...);
// without it a synthetic record of code, concept and document nodes is used.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kelvora/graph/build.hpp"
#include "kelvora/graph/dedup.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace {

const kelvora::Json& record() {
  static const kelvora::Json value = [] {
    if (const char* path = std::getenv("KELVORA_BENCH_RECORD")) {
      return kelvora::support::parse_json_fast(kelvora::support::read_file_bytes(path));
    }
    kelvora::Json nodes = kelvora::Json::array();
    kelvora::Json edges = kelvora::Json::array();
    for (int i = 0; i < 6000; ++i) {
      const std::string file = "src/module_" + std::to_string(i / 20) + ".py";
      const char* type = i % 3 == 0 ? "code" : i % 3 == 1 ? "concept" : "document";
      nodes.push_back({{"id", "n" + std::to_string(i)},
                       {"label", "Handler for request " + std::to_string(i % 700) + " stage"},
                       {"source_file", file},
                       {"file_type", type}});
      if (i > 0) edges.push_back({{"source", "n" + std::to_string(i)}, {"target", "n" + std::to_string(i / 2)}});
    }
    return kelvora::Json{{"nodes", nodes}, {"edges", edges}};
  }();
  return value;
}

struct Quiet {
  Quiet() { kelvora::support::set_line_sink([](kelvora::support::Channel, std::string_view) {}); }
  ~Quiet() { kelvora::support::reset_line_sink(); }
};

void BM_BuildFromJson(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) {
    state.PauseTiming();
    kelvora::Json copy = record();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kelvora::graph::build_from_json(std::move(copy)));
  }
}
BENCHMARK(BM_BuildFromJson)->Unit(benchmark::kMillisecond);

void BM_DeduplicateEntities(benchmark::State& state) {
  Quiet quiet;
  const kelvora::Json& r = record();
  const kelvora::Json edges = r.contains("edges") ? r["edges"] : kelvora::Json::array();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvora::graph::deduplicate_entities(r["nodes"], edges, {}));
  }
}
BENCHMARK(BM_DeduplicateEntities)->Unit(benchmark::kMillisecond);

}  // namespace
