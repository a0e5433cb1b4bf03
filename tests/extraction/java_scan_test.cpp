// The package and imports read from a Java tree: the scan enters only nodes
// that can hold a declaration, so declarations in odd places, broken files and
// the keywords in comments, names and other bytes must still come out as a walk
// of every node gives them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/java_scan.hpp"
#include "kelvora/extraction/parse.hpp"

namespace {

namespace kx = kelvora::extraction;

using Imports = std::vector<std::pair<std::string, int>>;

struct ScanCase {
  const char* name;
  const char* source;
  const char* package;
  const char* last_package;
  Imports imports;
};

TEST(JavaScan, PackageAndImportsWhereverTheTreeHasThem) {
  const std::vector<ScanCase> cases = {
      {"plain file", "package a.b;\nimport c.D;\nimport static e.F.g;\nimport h.*;\nclass X {}\n", "a.b", "a.b",
       {{"c.D", 2}, {"e.F.g", 3}, {"h.*", 4}}},
      {"no declarations, the keywords only inside names and comments",
       "// the package of this import\nclass X { int importance; String packaged = \"import a.B;\"; }\n", "", "", {}},
      {"an import inside a method body", "package p;\nclass A {\n  void f() {\n    import q.R;\n  }\n}\n", "p", "p",
       {{"q.R", 4}}},
      {"a package inside a lambda's block", "package p;\nclass A { Runnable r = () -> { package q; }; }\n", "p", "q", {}},
      // The annotation is part of the declaration's text, which then does not begin with the keyword.
      {"an annotated package", "@Deprecated\npackage p.q;\nimport r.S;\n", "@Deprecated\npackage p.q",
       "@Deprecated\npackage p.q", {{"r.S", 3}}},
      {"no semicolons", "package p\nimport q.R\nimport s.T;\nclass A {}\n", "p", "p", {{"q.R", 2}, {"s.T", 3}}},
      {"inside broken code", "class A { void f( { import q.R; package z; }\n", "", "z", {{"q.R", 1}}},
      {"text before in several bytes per character", "/* é ü */ package p;\n/* ß */ import q.R;\n", "p", "p",
       {{"q.R", 2}}},
  };
  const TSLanguage* java = kx::grammar("java");
  ASSERT_NE(java, nullptr);
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    kx::ParserPtr parser(ts_parser_new());
    ASSERT_TRUE(ts_parser_set_language(parser.get(), java));
    const std::string source = c.source;
    const kx::TreePtr tree = kx::parse_source(parser.get(), source, "A.java");
    ASSERT_TRUE(tree);
    const kx::JavaFileFacts facts = kx::scan_java_facts(ts_tree_root_node(tree.get()), source);
    EXPECT_EQ(facts.package, c.package);
    EXPECT_EQ(facts.last_package, c.last_package);
    EXPECT_EQ(facts.imports, c.imports);
  }
}

}  // namespace
