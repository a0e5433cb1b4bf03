#pragma once
// Records written as compact JSON text, and the edges of a list as short triples.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora::testing {

inline extraction::RecordList records_of(const std::string& json_array) {
  extraction::RecordList out;
  for (auto& item : Json::parse(json_array)) out.push_back(extraction::make_record(item));
  return out;
}

inline extraction::RecordList record_list(std::initializer_list<Json> items) {
  extraction::RecordList out;
  for (const auto& i : items) out.push_back(extraction::make_record(i));
  return out;
}

inline Json json_of(const extraction::RecordList& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(r->to_json());
  return out;
}

using Triple = std::tuple<std::string, std::string, std::string>;  // (source, target, relation)

inline std::vector<Triple> triples(const extraction::RecordList& edges, size_t from = 0) {
  std::vector<Triple> out;
  for (size_t i = from; i < edges.size(); ++i)
    out.emplace_back(extraction::str_field(*edges[i], "source"), extraction::str_field(*edges[i], "target"),
                     extraction::str_field(*edges[i], "relation"));
  return out;
}

inline std::vector<std::string> ids(const extraction::RecordList& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(extraction::str_field(*n, "id"));
  return out;
}

// kelvora-extract run on a folder from inside it, the folder named by `argument`
// (the root itself by default); nullopt when the program is not built.
struct CommandRun {
  int exit_code = 0;
  std::string out;
  std::string err;
  Json record;  // the printed record; null when the command failed
};
inline std::optional<CommandRun> run_extract_command(const std::string& root, const std::string& argument = "") {
  const std::string program = std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-extract";
  if (!std::filesystem::exists(program)) return std::nullopt;
  support::ProcessOptions opts;
  opts.argv = {program, argument.empty() ? root : argument};
  opts.cwd = root;
  const auto run = support::run_process(opts);
  CommandRun out{run.exit_code, run.out, run.err, nullptr};
  if (run.exit_code == 0) out.record = Json::parse(run.out);
  return out;
}

}  // namespace kelvora::testing
