// The extractor base: ids, file stems, node texts and the built-in names.
#include "kelvora/extraction/base.hpp"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <memory>
#include <string>

#include "kelvora/extraction/grammars.hpp"

namespace {

using namespace kelvora::extraction;

TEST(FileStem, DropsOnlyTheLastSuffixAndKeepsFolders) {
  struct Case {
    const char* path;
    const char* stem;
  };
  const Case cases[] = {
      {"setup.py", "setup"},
      {"main.test.ts", "main.test"},
      {".bashrc", ".bashrc"},
      {"pkg/a/README.md", "pkg/a/README"},
      {"pkg/b/README.md", "pkg/b/README"},
      {"/abs/dir/x.cpp", "/abs/dir/x"},
      {"./src//mod.py", "src/mod"},
      {"dir.d/Makefile", "dir.d/Makefile"},
      {"name.", "name."},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
}

TEST(FileStem, SameNamedFilesInOtherFoldersGetOtherIds) {
  EXPECT_NE(make_id(file_stem("docs/README.md")), make_id(file_stem("src/README.md")));
  EXPECT_EQ(make_id(file_stem("setup.py")), "setup");
}

TEST(MakeId, PassesItsPartsToTheOneRecipe) {
  EXPECT_EQ(make_id(std::string("pkg/mod"), "_Foo_", ""), kelvora::foundation::make_id({"pkg/mod", "_Foo_", ""}));
  EXPECT_EQ(make_id(std::vector<std::string>{"a", "B"}), "a_b");
}

TEST(ReadText, ReplacesUndecodableBytes) {
  const TSLanguage* python = grammar("python");
  ASSERT_NE(python, nullptr);
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), python);
  const std::string source = "x = '\xff\xfe ok'\n";
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
      ts_tree_delete);
  TSNode root = ts_tree_root_node(tree.get());
  EXPECT_EQ(read_text(root, source), "x = '\xEF\xBF\xBD\xEF\xBF\xBD ok'\n");
  // A node beyond the bytes given reads as far as they go.
  EXPECT_EQ(read_text(root, std::string_view(source).substr(0, 3)), "x =");
  EXPECT_EQ(read_text(TSNode{}, source), "");
}

TEST(BuiltinGlobals, HoldTheFixedNamesInByteOrder) {
  EXPECT_EQ(LANGUAGE_BUILTIN_GLOBALS.size(), 148u);
  EXPECT_TRUE(std::is_sorted(LANGUAGE_BUILTIN_GLOBALS.begin(), LANGUAGE_BUILTIN_GLOBALS.end()));
  EXPECT_EQ(std::adjacent_find(LANGUAGE_BUILTIN_GLOBALS.begin(), LANGUAGE_BUILTIN_GLOBALS.end()),
            LANGUAGE_BUILTIN_GLOBALS.end());
  for (const char* name : {"print", "JSON", "console", "URLSession", "zip", "AbortController", "Int8"})
    EXPECT_TRUE(is_language_builtin_global(name)) << name;
  for (const char* name : {"Print", "json", "", "printf", "Int128"}) EXPECT_FALSE(is_language_builtin_global(name)) << name;
}

}  // namespace
