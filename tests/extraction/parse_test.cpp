// Every parse runs under a step budget: a parse past it throws, the driver turns
// that into the file's error record and goes on; grammar scanners patched at
// build time get through the inputs that made them loop or misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/support/diagnostics.hpp"

namespace kx = kelvora::extraction;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

kx::ParserPtr parser_for(const char* grammar) {
  kx::ParserPtr parser(ts_parser_new());
  EXPECT_TRUE(ts_parser_set_language(parser.get(), kx::grammar(grammar))) << grammar;
  return parser;
}

std::string many_functions(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "def f" + std::to_string(i) + "(a, b):\n    return a + b * " + std::to_string(i) + "\n\n";
  return s;
}

TEST(ParseBudget, APastItsStepsThrowsNamingTheFileAndLeavesTheParserUsable) {
  const kx::ParserPtr parser = parser_for("python");
  const std::string source = many_functions(200);
  try {
    (void)kx::parse_source(parser.get(), source, "pkg/slow.py", 1000);
    FAIL() << "no throw";
  } catch (const kx::ParseBudgetExceeded& e) {
    EXPECT_EQ(e.kind(), kelvora::ErrorKind::Timeout);
    EXPECT_EQ(std::string(e.what()), "parsing pkg/slow.py stopped after 1000 parser steps for " +
                                         std::to_string(source.size()) +
                                         " bytes: the grammar's parser makes no progress on this input");
  }
  const kx::TreePtr tree = kx::parse_source(parser.get(), source, "pkg/slow.py");
  ASSERT_TRUE(tree);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

// Steps can be slow (error recovery over many stack versions), so time has a
// ceiling too; a spent ceiling names the file and leaves the parser usable.
TEST(ParseBudget, APastItsTimeThrowsNamingTheFileAndLeavesTheParserUsable) {
  const kx::ParserPtr parser = parser_for("python");
  const std::string source = many_functions(200);
  try {
    (void)kx::parse_source(parser.get(), source, "pkg/slow.py", 0, 0.0);
    FAIL() << "no throw";
  } catch (const kx::ParseBudgetExceeded& e) {
    EXPECT_EQ(e.kind(), kelvora::ErrorKind::Timeout);
    EXPECT_EQ(std::string(e.what()), "parsing pkg/slow.py stopped after 0 seconds for " + std::to_string(source.size()) +
                                         " bytes: the grammar's parser makes too little progress on this input");
  }
  const kx::TreePtr tree = kx::parse_source(parser.get(), source, "pkg/slow.py");
  ASSERT_TRUE(tree);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

TEST(ParseBudget, GrowsWithTheSource) {
  EXPECT_EQ(kx::parse_step_budget(0), kx::PARSE_STEPS_BASE);
  EXPECT_EQ(kx::parse_step_budget(1000), kx::PARSE_STEPS_BASE + 1000 * kx::PARSE_STEPS_PER_BYTE);
  EXPECT_EQ(kx::parse_time_ceiling(0), kx::PARSE_SECONDS_BASE);
  EXPECT_EQ(kx::parse_time_ceiling(3 << 20), kx::PARSE_SECONDS_BASE + 3 * kx::PARSE_SECONDS_PER_MIB);
}

// The driver's side of the contract: the throw becomes the file's error record
// and a warning naming it, and the other files of the run are extracted.
TEST(ParseBudget, AFileOverBudgetIsAnErrorRecordAndTheRunGoesOn) {
  TempTree tree({{"a.py", "def a():\n    pass\n"}, {"b.kt", "fun b() {}\n"}});
  kx::detail::set_extractor_override_for_tests("extract_python", [](const std::string& path) -> kx::FileRecord {
    const kx::ParserPtr parser = parser_for("python");
    (void)kx::parse_source(parser.get(), many_functions(100), path, 1000);
    return {};
  });
  std::vector<std::string> err;
  kelvora::support::set_line_sink([&](kelvora::support::Channel ch, std::string_view line) {
    if (ch == kelvora::support::Channel::Stderr) err.emplace_back(line);
  });
  kx::ExtractOptions options;
  options.parallel = false;
  const Json out = kx::extract({tree.path("a.py"), tree.path("b.kt")}, tree.root(), options);
  kelvora::support::reset_line_sink();
  kx::detail::clear_extractor_overrides_for_tests();
  EXPECT_EQ(out["failed_sources"], Json::array({tree.path("a.py")}));
  bool b_extracted = false;
  for (const auto& n : out["nodes"]) b_extracted |= n.value("label", "") == "b()";
  EXPECT_TRUE(b_extracted);
  const std::string warning = "  warning: skipped " + tree.path("a.py") + " (TimeoutError: parsing " + tree.path("a.py") +
                              " stopped after 1000 parser steps for " + std::to_string(many_functions(100).size()) +
                              " bytes: the grammar's parser makes no progress on this input)";
  EXPECT_NE(std::find(err.begin(), err.end(), warning), err.end()) << ::testing::PrintToString(err);
}

// Inputs on which a pinned scanner looped for ever or shifted past an int's
// width (the sanitizer suite catches the latter). Each must parse to a tree.
TEST(ScannerPatches, InputsThatHungOrMisbehavedParse) {
  struct Case {
    const char* grammar;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"kotlin", "f\nval W\n@"},                      // '@' at the end while a constructor may follow
      {"kotlin", "class A {\n  val x: Int\n  @"},     // '@' at the end while a getter may follow
      {"kotlin", "class A {\n  var x = 1\n  @Ann("},  // the same inside an open argument list
      {"swift", "let a: Int? = 1\nlet b = a! + 1\n"},  // suppressor symbols past bit 31
  };
  for (const Case& c : cases) {
    const kx::ParserPtr parser = parser_for(c.grammar);
    const kx::TreePtr tree = kx::parse_source(parser.get(), c.source, "case");
    EXPECT_TRUE(tree) << c.grammar << ": " << c.source;
  }
}

}  // namespace
