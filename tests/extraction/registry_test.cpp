// The language-resolver registry: its order, the suffix selection and the guard.
#include "kelvora/extraction/resolver_registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvora/support/diagnostics.hpp"

namespace kx = kelvora::extraction;
using kx::FileRecord;
using kx::LanguageResolver;
using kx::RecordList;

namespace {

// The fixture records what the tests check: ran holds the names of the resolvers called, in call
// order, and err holds the log lines.
class ResolverRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture and stays installed until it is replaced, so
    // TearDown has to reset it before the fixture is destroyed.
    kelvora::support::set_line_sink([this](kelvora::support::Channel, std::string_view line) { err.emplace_back(line); });
  }
  void TearDown() override {
    // The registry outlives a test. Without this reset, a resolver registered by one test would
    // still be there when the next one counts twelve.
    kx::detail::reset_registry_for_tests();
    kelvora::support::reset_line_sink();
  }
  // The registry's names and suffixes, with resolve functions that record their calls.
  std::vector<LanguageResolver> recording_registry() {
    // Works on its own list, so replacing the resolve functions leaves the registry as it was.
    std::vector<LanguageResolver> list = kx::registered_resolvers();
    for (auto& r : list) {
      const std::string name = r.name;
      // The name is captured by value because the closure runs after this loop iteration has
      // ended.
      r.resolve = [this, name](std::vector<FileRecord>&, RecordList&, RecordList&) { ran.push_back(name); };
    }
    return list;
  }
  void run(const std::vector<std::string>& paths, const std::optional<std::vector<LanguageResolver>>& list) {
    // One default record per path and nothing in it, so the suffixes of the paths alone decide
    // which resolvers run.
    std::vector<FileRecord> per_file(paths.size());
    kx::run_language_resolvers(paths, per_file, nodes, edges, list);
  }

  std::vector<std::string> ran;
  std::vector<std::string> err;
  RecordList nodes;
  RecordList edges;
};

TEST_F(ResolverRegistry, TwelveResolversInTheirOrder) {
  using Suffixes = std::set<std::string>;
  // The outer vector makes the order part of the check, while the order inside a suffix set does
  // not matter. A suffix may belong to several resolvers: .h stands under C++ and Objective-C, .cs
  // under three.
  const std::vector<std::pair<std::string, Suffixes>> expected = {
      {"swift_member_calls", {".swift"}},
      {"python_member_calls", {".py"}},
      {"ruby_member_calls", {".rake", ".rb"}},
      {"typescript_member_calls", {".cts", ".js", ".jsx", ".mts", ".ts", ".tsx"}},
      {"cpp_member_calls", {".cc", ".cpp", ".cu", ".cuh", ".cxx", ".h", ".hpp", ".metal"}},
      {"objc_member_calls", {".h", ".m", ".mm"}},
      {"csharp_member_calls", {".cs"}},
      {"java_member_calls", {".java"}},
      {"pascal_inherited_calls", {".dpk", ".dpr", ".inc", ".pas", ".pp"}},
      {"kotlin_qualified_calls", {".kt", ".kts"}},
      {"csharp_qualified_calls", {".cs"}},
      {"csharp_interface_dispatch", {".cs"}},
  };
  std::vector<std::pair<std::string, Suffixes>> actual;
  for (const auto& r : kx::registered_resolvers()) {
    actual.emplace_back(r.name, r.suffixes);
    // An entry without a function would still match on name and suffixes, so the comparison below
    // could not reveal it.
    EXPECT_TRUE(r.resolve) << r.name;
  }
  EXPECT_EQ(actual, expected);
  // This resolver is reached through its own accessor and is not among the twelve above, although
  // it shares its suffixes with kotlin_qualified_calls.
  const auto& kotlin = kx::detail::kotlin_import_target_resolver();
  EXPECT_EQ(kotlin.name, "kotlin_import_targets");
  EXPECT_EQ(kotlin.suffixes, (Suffixes{".kt", ".kts"}));
}

TEST_F(ResolverRegistry, RunsOnlyResolversWhoseSuffixIsPresent) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> ran;
  };
  // Suffixes match exactly and with their case: .mjs, .CS and .lpr select nothing. With a.c and
  // b.h the .h alone selects two resolvers, since no entry lists .c.
  const std::vector<Case> cases = {
      {{"/p/a.mjs", "/p/b.cjs"}, {}},
      {{"/p/a.c", "/p/b.h"}, {"cpp_member_calls", "objc_member_calls"}},
      {{"/p/A.CS", "/p/B.Cs"}, {}},
      {{"/p/x.cs"}, {"csharp_member_calls", "csharp_qualified_calls", "csharp_interface_dispatch"}},
      // Registry order, not input order.
      {{"/p/t.ts", "/p/r.rb", "/p/s.swift"}, {"swift_member_calls", "ruby_member_calls", "typescript_member_calls"}},
      {{"/p/u.pas", "/p/k.kts", "/p/form.lpr"}, {"pascal_inherited_calls", "kotlin_qualified_calls"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ran.clear();
    run(c.paths, recording_registry());
    EXPECT_EQ(ran, c.ran) << (c.paths.empty() ? "<none>" : c.paths[0]);
  }
  EXPECT_TRUE(err.empty());
}

TEST_F(ResolverRegistry, AFailingResolverIsLoggedAndTheNextOneRuns) {
  std::vector<LanguageResolver> list = {
      {"first", {".py"}, [this](auto&, RecordList&, RecordList& e) {
         ran.push_back("first");
         // The edge is added before the throw to show that nothing is rolled back: it is in the
         // list when the second resolver runs, which therefore reports size 1.
         e.push_back(kx::make_record(kelvora::Json{{"relation", "calls"}}));
         throw std::runtime_error("bad receiver");
       }},
      {"second", {".py"}, [this](auto&, RecordList&, RecordList& e) { ran.push_back("second:" + std::to_string(e.size())); }},
  };
  run({"/p/a.py"}, list);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second:1"}));
  EXPECT_EQ(err, std::vector<std::string>{
                     "WARNING:kelvora.extraction.resolver_registry:first resolution failed, skipping: bad receiver"});
  EXPECT_EQ(edges.size(), 1u);
}

TEST_F(ResolverRegistry, AnEmptyListRunsNothingAndNoListRunsTheRegistry) {
  const LanguageResolver probe{"probe", {".py"}, [this](auto&, RecordList&, RecordList&) { ran.push_back("probe"); }};
  // Registration appends, so the probe comes last and the count goes from 12 to 13.
  const LanguageResolver returned = kx::register_language_resolver(probe);
  EXPECT_EQ(returned.name, "probe");
  EXPECT_EQ(kx::registered_resolvers().back().name, "probe");
  EXPECT_EQ(kx::registered_resolvers().size(), 13u);

  // An empty list is a choice of no resolvers, whereas nullopt stands for no choice and falls back
  // to the registry.
  run({"/p/a.py"}, std::vector<LanguageResolver>{});
  EXPECT_TRUE(ran.empty());
  run({"/p/a.py"}, std::nullopt);
  // The registry's own Python resolver also matches .py, but it does not write to ran, so the
  // probe's name stands alone.
  EXPECT_EQ(ran, std::vector<std::string>{"probe"});

  kx::detail::reset_registry_for_tests();
  EXPECT_EQ(kx::registered_resolvers().size(), 12u);
}

}  // namespace
