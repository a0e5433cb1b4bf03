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

// A leading dot starts a name and not a suffix, so ".bashrc" stays whole, and the closing dot of
// "name." stays too. "./src//mod.py" shows that the path is also normalised: the "./" and the
// doubled slash go.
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

// The folder has to stay in the stem: with "README" alone both files would get the same id, and
// their nodes could not be told apart.
TEST(FileStem, SameNamedFilesInOtherFoldersGetOtherIds) {
  EXPECT_NE(make_id(file_stem("docs/README.md")), make_id(file_stem("src/README.md")));
  EXPECT_EQ(make_id(file_stem("setup.py")), "setup");
}

TEST(MakeId, PassesItsPartsToTheOneRecipe) {
  EXPECT_EQ(make_id(std::string("pkg/mod"), "_Foo_", ""), kelvora::foundation::make_id({"pkg/mod", "_Foo_", ""}));
  // The vector form joins its parts with an underscore and lower-cases them.
  EXPECT_EQ(make_id(std::vector<std::string>{"a", "B"}), "a_b");
}

TEST(ReadText, ReplacesUndecodableBytes) {
  const TSLanguage* python = grammar("python");
  ASSERT_NE(python, nullptr);
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  ts_parser_set_language(parser.get(), python);
  // The space after \xfe also ends the hex escape, which would otherwise take in any hex digits
  // that followed.
  const std::string source = "x = '\xff\xfe ok'\n";
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())),
      ts_tree_delete);
  TSNode root = ts_tree_root_node(tree.get());
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(read_text(root, source), "x = '\xEF\xBF\xBD\xEF\xBF\xBD ok'\n");
  // A node beyond the bytes given reads as far as they go.
  EXPECT_EQ(read_text(root, std::string_view(source).substr(0, 3)), "x =");
  // A null node gives empty text.
  EXPECT_EQ(read_text(TSNode{}, source), "");
}

TEST(BuiltinGlobals, HoldTheFixedNamesInByteOrder) {
  EXPECT_EQ(LANGUAGE_BUILTIN_GLOBALS.size(), 148u);
  // Byte order puts upper case before lower case, so "JSON" comes before "console".
  EXPECT_TRUE(std::is_sorted(LANGUAGE_BUILTIN_GLOBALS.begin(), LANGUAGE_BUILTIN_GLOBALS.end()));
  // In a sorted list equal names stand side by side, so this finds any duplicate.
  EXPECT_EQ(std::adjacent_find(LANGUAGE_BUILTIN_GLOBALS.begin(), LANGUAGE_BUILTIN_GLOBALS.end()),
            LANGUAGE_BUILTIN_GLOBALS.end());
  for (const char* name : {"print", "JSON", "console", "URLSession", "zip", "AbortController", "Int8"})
    EXPECT_TRUE(is_language_builtin_global(name)) << name;
  // Matching is by case and by whole name: "printf" is refused although it starts with "print".
  for (const char* name : {"Print", "json", "", "printf", "Int128"}) EXPECT_FALSE(is_language_builtin_global(name)) << name;
}


// Edges made one after another, each relation, confidence and weight unlike the
// last: no edge may carry a value kept from the edge before it. The path given
// pooled gives the same record as the path given as text.
TEST(EdgeRecord, EachEdgeKeepsItsOwnValuesInTheCommonOrder) {
  struct Case {
    const char* relation;
    const char* confidence;
    double weight;
    const char* tail;
  };
  // Neighbouring rows differ in every value, while rows one and three differ in weight alone.
  // "containss" with "EXTRACTE" has the same total length, 9 + 8 = 17, as "contains" with
  // "EXTRACTED", 8 + 9, so a comparison by combined length would not tell them apart.
  const Case cases[] = {
      {"contains", "EXTRACTED", 1.0, R"("weight":1.0})"},
      {"calls", "INFERRED", 0.5, R"("weight":0.5})"},
      {"contains", "EXTRACTED", -0.0, R"("weight":-0.0})"},
      {"calls", "INFERRED", 1.0, R"("weight":1.0})"},
      {"containss", "EXTRACTE", 2.0, R"("weight":2.0})"},
  };
  int line = 1;
  for (const Case& c : cases) {
    const std::string want = std::string(R"({"source":"a","target":"b","relation":")") + c.relation +
                             R"(","confidence":")" + c.confidence + R"(","source_file":"f.py","source_location":"L)" +
                             std::to_string(line) + R"(",)" + c.tail;
    // The line number grows with each case, so a location kept from the previous edge would show
    // up too.
    const kelvora::Record as_text = edge_record("a", "b", c.relation, c.confidence, std::string("f.py"), line, c.weight);
    const kelvora::Record pooled =
        edge_record("a", "b", c.relation, c.confidence, kelvora::intern_record_text(std::string_view("f.py")), line,
                    c.weight);
    // The dump is compared as text to fix the key order and the number format, including the sign
    // of -0.0, which a comparison of values would not see.
    EXPECT_EQ(as_text.dump(), want) << c.relation << " " << c.weight;
    EXPECT_EQ(pooled, as_text) << c.relation << " " << c.weight;
    ++line;
  }
}

}  // namespace
