// Every dedicated extractor over its fixture folder: each source file beside a
// "<name>.expected.json" must give exactly that record. The files are read by
// their path relative to the language's folder, as the driver would pass them.
// KELVORA_UPDATE_FIXTURES=1 rewrites the expected files (review the diff).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace fs = std::filesystem;
using kelvora::Json;

namespace {

// Runs each extractor in a table over its fixture folder and compares the dumped JSON byte for
// byte with the file stored beside the source. The test parameter is an index into languages(),
// which gives both the folder and the dispatch name. sources_in lists the inputs, and the working
// directory then moves to the folder so that the relative names open. In update mode the dump is
// written instead and nothing is compared.
constexpr const char* EXPECTED_SUFFIX = ".expected.json";

struct FixtureLanguage {
  const char* folder;
  const char* extractor;  // the dispatch name
};

// Built on the first call, so it is ready whenever gtest asks for its size, and references to its
// rows stay valid.
const std::vector<FixtureLanguage>& languages() {
  static const std::vector<FixtureLanguage> table = {
      {"go", "extract_go"},
      {"rust", "extract_rust"},
      {"objc", "extract_objc"},
      {"zig", "extract_zig"},
      {"elixir", "extract_elixir"},
      {"julia", "extract_julia"},
      {"ocaml", "extract_ocaml"},
      {"commonlisp", "extract_commonlisp"},
      {"verilog", "extract_verilog"},
  };
  return table;
}

std::string fixture_root(const char* folder) {
  return std::string(KELVORA_SOURCE_DIR) + "/tests/extraction/fixtures/" + folder;
}

std::vector<std::string> sources_in(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    // The length check must come first: for "a.zig" the subtraction 5 - 14 would wrap around and
    // compare would throw.
    if (rel.size() >= std::string(EXPECTED_SUFFIX).size() &&
        rel.compare(rel.size() - std::string(EXPECTED_SUFFIX).size(), std::string::npos, EXPECTED_SUFFIX) == 0)
      continue;
    out.push_back(rel);
  }
  // Directory iteration has no fixed order; sorting keeps runs and failure output alike.
  std::sort(out.begin(), out.end());
  return out;
}

class DedicatedFixtures : public ::testing::TestWithParam<size_t> {};

TEST_P(DedicatedFixtures, RecordsMatchExactly) {
  const FixtureLanguage& lang = languages()[GetParam()];
  const std::string root = fixture_root(lang.folder);
  const auto fn = kelvora::extraction::detail::extractor_function(lang.extractor);
  ASSERT_TRUE(fn) << lang.extractor;
  // Being set is enough: an empty value or 0 also turns updating on.
  const bool update = std::getenv("KELVORA_UPDATE_FIXTURES") != nullptr;
  const auto sources = sources_in(root);
  // Without this an empty folder would pass with nothing compared.
  ASSERT_FALSE(sources.empty()) << root;
  kelvora::testing::ScopedCwd cwd(root);
  for (const auto& rel : sources) {
    const std::string got = kelvora::support::dump_json(fn(rel).to_json(), {.indent = 2}) + "\n";
    const std::string expected_path = rel + EXPECTED_SUFFIX;
    if (update) {
      std::ofstream(expected_path, std::ios::binary | std::ios::trunc) << got;
      continue;
    }
    // A missing expected file ends this language's test, while a mismatch below lets the remaining
    // sources run.
    ASSERT_TRUE(fs::exists(expected_path)) << lang.folder << "/" << expected_path;
    EXPECT_EQ(kelvora::support::read_file_bytes(expected_path), got) << lang.folder << "/" << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, DedicatedFixtures, ::testing::Range<size_t>(0, languages().size()),
                         [](const auto& info) { return std::string(languages()[info.param].folder); });

}  // namespace
