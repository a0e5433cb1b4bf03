// Every parse runs under a step budget: a parse past it throws, the driver turns
// that into the file's error record and goes on; grammar scanners patched at
// build time get through the inputs that made them loop or misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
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

// Stands in for the program's heaps: a block allocated while a heap is entered
// is that heap's, and destroying the heap frees whatever it still holds, so a
// heap destroyed too early shows as a read of freed memory under the
// sanitizers, and a block left out of it as one never freed.
namespace heaps {
std::map<void*, long> owner;  // 0: the plain heap
long current = 0, opened = 0;
std::vector<std::string> events;

void* take(void* p) {
  if (p) owner[p] = current;
  return p;
}
void* fake_malloc(size_t n) { return take(std::malloc(n)); }
void* fake_calloc(size_t n, size_t size) { return take(std::calloc(n, size)); }
void* fake_realloc(void* p, size_t n) {
  const auto at = owner.find(p);
  const long from = at == owner.end() ? current : at->second;
  if (at != owner.end()) owner.erase(at);
  void* q = std::realloc(p, n);
  if (q) owner[q] = q == p ? from : current;
  return q;
}
void fake_free(void* p) {
  owner.erase(p);
  std::free(p);
}
long held_by(long heap) {
  long n = 0;
  for (const auto& [p, h] : owner) n += h == heap;
  return n;
}
kx::SyntaxArenaHooks hooks() {
  return {[]() -> void* { return reinterpret_cast<void*>(++opened); },
          [](void* heap) -> void* {
            const long before = current;
            current = reinterpret_cast<long>(heap);
            return reinterpret_cast<void*>(before);
          },
          [](void* previous) { current = reinterpret_cast<long>(previous); },
          [](void* heap) {
            const long h = reinterpret_cast<long>(heap);
            events.push_back("destroy holding " + std::to_string(held_by(h) > 0));
            for (auto it = owner.begin(); it != owner.end();)
              if (it->second == h) {
                std::free(it->first);
                it = owner.erase(it);
              } else {
                ++it;
              }
          },
          [](void* heap) {
            const long h = reinterpret_cast<long>(heap);
            events.push_back("close holding " + std::to_string(held_by(h) > 0));
            for (auto& [p, o] : owner)
              if (o == h) o = 0;
          }};
}
}  // namespace heaps

// A parser's parses share its heap with the trees it made: the heap is
// released whole only with the last of them once the parser is gone, and a
// tree let go of its pointer keeps its memory past the heap.
TEST(SyntaxArena, IsReleasedWholeOnlyWhenNothingElseHoldsIt) {
  struct Case {
    const char* steps;  // P: parser deleted, A/B: tree deleted, R: A let go, r: A read and deleted
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"PAB", {"destroy holding 1"}},
      {"APB", {"destroy holding 1"}},
      {"ABP", {"close holding 0"}},
      {"RPBr", {"close holding 1"}},
  };
  for (const Case& c : cases) {
    heaps::events.clear();
    ts_set_allocator(heaps::fake_malloc, heaps::fake_calloc, heaps::fake_realloc, heaps::fake_free);
    kx::register_syntax_arena(heaps::hooks());
    {
      kx::ParserPtr parser = parser_for("python");
      kx::TreePtr a = kx::parse_source(parser.get(), many_functions(20), "a.py");
      kx::TreePtr b = kx::parse_source(parser.get(), many_functions(5), "b.py");
      ASSERT_TRUE(a && b);
      TSTree* raw = nullptr;
      for (const char* s = c.steps; *s; ++s) {
        switch (*s) {
          case 'P': parser.reset(); break;
          case 'A': a.reset(); break;
          case 'B': b.reset(); break;
          case 'R': raw = kx::TreePtr(std::move(a)).release(); break;
          case 'r':
            EXPECT_EQ(ts_node_child_count(ts_tree_root_node(raw)), 20u) << c.steps;
            ts_tree_delete(raw);
            break;
        }
      }
    }
    kx::register_syntax_arena({});
    ts_set_allocator(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(heaps::events, c.events) << c.steps;
    EXPECT_TRUE(heaps::owner.empty()) << c.steps << ": " << heaps::owner.size() << " blocks never freed";
    heaps::owner.clear();
  }
}

}  // namespace
