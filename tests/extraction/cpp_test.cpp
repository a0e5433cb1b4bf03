// The C++ extractor: the C++/CLI rewrite byte for byte, locations after it,
// the string-named test cases of doctest- and Catch-style macros, unreadable
// files, and hostile inputs that must end in a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/cpp.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

// Every byte that is a CR or LF in one text is one in the other, and the lengths agree.
void expect_same_shape(const std::string& a, const std::string& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const bool la = a[i] == '\n' || a[i] == '\r';
    EXPECT_EQ(la, b[i] == '\n' || b[i] == '\r') << "offset " << i;
    if (la) {
      EXPECT_EQ(a[i], b[i]) << "offset " << i;
    }
  }
}

TEST(CppCliNormalisation, GoldenBytes) {
  struct Case {
    const char* source;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Class heads keep their class key and name at their columns.
      {"public ref class Foo : public Bar {};\n", "           class Foo : public Bar {};\n"},
      {"interface class IFoo {};", "          class IFoo {};"},
      {"private value struct P { int x; };", "              struct P { int x; };"},
      {"Aaaa^ b; value class V;", "Aaaa  b;       class V;"},
      {"ref\r\nclass A\r\n{\r\n};\r\n", "   \r\nclass A\r\n{\r\n};\r\n"},
      // Handles and tracking references in declarations.
      {"String^ s = gcnew String(x);", "String  s = new   String(x);"},
      {"List<int>^ items = gcnew List<int>();", "List<int>  items = new   List<int>();"},
      {"void f(Foo^ a, Bar% b) { gcnew X; }", "void f(Foo  a, Bar  b) { new   X; }"},
      {"int% r = x; System::String^ name; std::string% s = y; gcnew X;",
       "int  r = x; System::String  name; std::string  s = y; new   X;"},
      {"T^ t; FOO^ x; gcnew T;", "T  t; FOO^ x; new   T;"},
      {"xFoo^ a; gcnew A;", "xFoo^ a; new   A;"},
      // Before a closing bracket, comma or semicolon the symbol goes whatever precedes it.
      {"f(h^); array<String^>^ arr; gcnew T;", "f(h ); array<String >  arr; new   T;"},
      // An operator between spaces stays.
      {"int x = a ^ b; gcnew X;", "int x = a ^ b; new   X;"},
      {"gcnew X; gcnewer y;", "new   X; gcnewer y;"},
      // Assembly and module attributes, across lines too.
      {"[assembly:\n  AssemblyTitle(\"x\")\n]\nref class A {};\n", "          \n                    \n \n    class A {};\n"},
      {"[ module : Tag ] gcnew X;", "                 new   X;"},
      // No marker: not C++/CLI, nothing rewritten.
      {"class A { int f(Foo^ a); };", std::nullopt},
      {"int ref = 1; class X;", std::nullopt},
      {"my_gcnew(1);", std::nullopt},
      {"[assembly x]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ke::detail::normalize_cpp_cli(c.source);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.source;
    if (!got) continue;
    EXPECT_EQ(*got, *c.expected) << c.source;
    expect_same_shape(c.source, *got);
  }
}

TEST(CppCliNormalisation, BlankingKeepsLineBreaks) {
  std::string text = "ab\r\ncd\ne";
  ke::detail::blank_keeping_newlines(text, 1, 7);
  EXPECT_EQ(text, "a \r\n  \ne");
  ke::detail::blank_keeping_newlines(text, 0, 100);  // past the end: clipped
  EXPECT_EQ(text, "  \r\n  \n ");
}

// Node label -> line, for the nodes the walker found in the file.
std::vector<std::string> labels_at(const Json& record) {
  std::vector<std::string> out;
  for (const auto& n : record["nodes"])
    if (n["source_file"] != "") out.push_back(n["label"].get<std::string>() + "@" + n["source_location"].get<std::string>());
  return out;
}

TEST(CppExtractor, CliFileParsesWithLocationsOfTheFileOnDisk) {
  const std::string source =
      "[assembly: AssemblyTitle(\n"
      "    \"demo\"\n"
      ")];\n"
      "public ref class Widget : public Base {\n"
      "public:\n"
      "  void Run(String^ s) { Helper(gcnew String(s)); }\n"
      "};\n";
  const Json r = kelvora::testing::extract_inline(ke::extract_cpp, "w.cpp", source);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(labels_at(r), (std::vector<std::string>{"w.cpp@L1", "Widget@L4", ".Run()@L6"}));
  const auto keys = kelvora::testing::edge_keys(r);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "w_widget>base:inherits"), keys.end());
}

TEST(CppExtractor, FileWithoutMarkerIsParsedAsRead) {
  // "Foo^ b" would be rewritten in a C++/CLI file; here it must reach the grammar unchanged.
  const std::string source = "int g(int a, int b) { return Foo^ b; }\nint h() { return g(1, 2); }\n";
  TempTree tree;
  tree.write("p.cc", source);
  kelvora::testing::ScopedCwd cwd(tree.root());
  EXPECT_EQ(ke::extract_cpp("p.cc").to_json(), kx::extract_generic("p.cc", kx::CPP_CONFIG()).to_json());
}

TEST(CppExtractor, DispatchReachesIt) {
  TempTree tree;
  for (const char* name : {"a.cpp", "a.cc", "a.cxx", "a.hpp", "a.cu", "a.cuh", "a.metal"})
    EXPECT_TRUE(kx::get_extractor(tree.write(name, "int x;\n"))) << name;
  EXPECT_TRUE(kx::get_extractor(tree.write("h.h", "namespace a { int f(); }\n")));
}

// The recovered test cases: "label@line" per node, and the file's contains edges to them.
struct TestCases {
  std::vector<std::string> nodes;
  std::vector<std::string> ids;
};

TestCases recovered(const Json& r, const std::string& file_nid) {
  TestCases out;
  for (const auto& n : r["nodes"]) {
    const std::string label = n["label"];
    if (label.empty() || label.front() != '"') continue;
    out.nodes.push_back(label + "@" + n["source_location"].get<std::string>());
    out.ids.push_back(n["id"]);
  }
  std::vector<std::string> targets;
  for (const auto& e : r["edges"])
    if (e["relation"] == "contains" && e["source"] == file_nid &&
        std::find(out.ids.begin(), out.ids.end(), e["target"]) != out.ids.end())
      targets.push_back(e["target"]);
  EXPECT_EQ(targets, out.ids) << "one contains edge from the file per test case";
  return out;
}

TEST(CppStringTests, RecoveredTestCases) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> nodes;  // label@line
  };
  const std::vector<Case> cases = {
      {"plain", "TEST_CASE(\"vector grows\") {\n  CHECK(1);\n}\n", {"\"vector grows\"@L1"}},
      {"all three macros",
       "SCENARIO(\"users log in\") {}\n\tTEST_CASE_TEMPLATE(\"sizes\", T, int, long) {}\n  TEST_CASE ( \"spaced\" ) {}\n",
       {"\"users log in\"@L1", "\"sizes\"@L2", "\"spaced\"@L3"}},
      {"same name twice", "TEST_CASE(\"dup\") {}\nTEST_CASE(\"dup\") {}\n", {"\"dup\"@L1"}},
      {"escapes as written", "TEST_CASE(\"say \\\"hi\\\" \\\\\") {}\n", {"\"say \\\"hi\\\" \\\\\"@L1"}},
      {"name on the next line", "TEST_CASE(\n    \"late\") {}\n", {"\"late\"@L1"}},
      // Other macros, a macro not at a line start and an empty name give nothing.
      {"not recovered",
       "TEST(Suite, Name) {}\nSECTION(\"part\") {}\nTEST_CASE_METHOD(Fixture, \"m\") {}\nx; TEST_CASE(\"mid\") {}\n"
       "TEST_CASE(\"\") {}\nTEST_CASE(\"open) {}\n",
       {}},
      // Raw text: comments and disabled branches are read all the same.
      {"comment and disabled branch", "/*\nTEST_CASE(\"commented\") {}\n*/\n#if 0\nSCENARIO(\"off\") {}\n#endif\n",
       {"\"commented\"@L2", "\"off\"@L5"}},
      {"CR LF and lone CR line ends", "// a\r\n// b\rTEST_CASE(\"third\") {}\r\n", {"\"third\"@L3"}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_cpp, "t.cpp", c.source);
    EXPECT_EQ(recovered(r, "t_cpp").nodes, c.nodes) << c.name;
  }
}

TEST(CppStringTests, IdsAndCollisions) {
  std::string source;
  for (int i = 1; i < 40; ++i) source += "\n";
  source += "TEST_CASE(\"!!!\") {}\nTEST_CASE(\"vector grows\") {}\nvoid grows() {}\nTEST_CASE(\"grows\") {}\n";
  const Json r = kelvora::testing::extract_inline(ke::extract_cpp, "dir/t.cpp", source);
  const TestCases got = recovered(r, "dir_t_cpp");
  // A name without letters or digits is named by its line; a name whose id is
  // already a node of the file (the function grows) adds nothing.
  EXPECT_EQ(got.ids, (std::vector<std::string>{"dir_t_test_l40", "dir_t_vector_grows"}));
  const auto by = [](const Json& list, const char* key, const char* value) {
    return *std::find_if(list.begin(), list.end(), [&](const Json& j) { return j[key] == value; });
  };
  EXPECT_EQ(by(r["nodes"], "id", "dir_t_test_l40").dump(),
            R"({"id":"dir_t_test_l40","label":"\"!!!\"","file_type":"code","source_file":"dir/t.cpp","source_location":"L40"})");
  EXPECT_EQ(by(r["edges"], "target", "dir_t_test_l40").dump(),
            R"({"source":"dir_t_cpp","target":"dir_t_test_l40","relation":"contains","confidence":"EXTRACTED",)"
            R"("source_file":"dir/t.cpp","source_location":"L40","weight":1.0})");
}

TEST(CppStringTests, ErrorRecordsAndUnreadableFiles) {
  TempTree tree;
  kelvora::testing::ScopedCwd cwd(tree.root());
  tree.write("t.cpp", "TEST_CASE(\"kept\") {}\n");
  // The recovery runs on a record that holds an error, and keeps the error.
  const Json augmented = ke::detail::augment_cpp_string_tests("t.cpp", kx::FileRecord::error_record("boom")).to_json();
  EXPECT_EQ(augmented["error"], "boom");
  EXPECT_EQ(recovered(augmented, "t_cpp").nodes, (std::vector<std::string>{"\"kept\"@L1"}));

  // An unreadable file: the walker's error record, nothing recovered.
  const Json missing = ke::extract_cpp("gone.cpp").to_json();
  EXPECT_EQ(missing["error"], "[Errno 2] No such file or directory: 'gone.cpp'");
  EXPECT_TRUE(missing["nodes"].empty());
  tree.mkdir("folder.cpp");
  EXPECT_TRUE(ke::extract_cpp("folder.cpp").has_error());
  const kx::FileRecord unchanged = ke::detail::augment_cpp_string_tests("gone.cpp", kx::FileRecord::error_record("x"));
  EXPECT_TRUE(unchanged.nodes.empty());
}

TEST(CppExtractor, HostileInputsEndInARecord) {
  static const char BINARY[] = "\0\xff\xfe gcnew \x80^ ;\0TEST_CASE(\"\xc3(\") {}\n";
  const std::string long_word(2'000'000, 'A');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"deep nesting", "ref class A {};\nint f() { " + std::string(50'000, '(') + "}\n"},
      {"long identifiers before handles", "gcnew X;\n" + long_word + "^ " + long_word + "a% " + long_word + "::" + long_word},
      {"unterminated attribute", "[assembly:" + std::string(1'000'000, 'x') + "\nref class A {};\n"},
      {"unterminated test name", "TEST_CASE(\"" + std::string(1'000'000, 'a') + "\\"},
      {"binary with markers", std::string(BINARY, sizeof BINARY - 1)},
      {"many attribute openers", std::string(200'000, '[') + "assembly:"},
  };
  for (const auto& [name, source] : cases) {
    // Through the driver's guard, as a run calls it: a depth or step limit becomes an error record.
    const Json r = kelvora::testing::extract_inline(
        [](const std::string& p) { return kx::detail::safe_extract(ke::extract_cpp, p); }, "h.cpp", source);
    EXPECT_TRUE(r.contains("nodes")) << name;
    if (auto normalized = ke::detail::normalize_cpp_cli(source)) expect_same_shape(source, *normalized);
  }
  // Long words are matched in full, not given up on: an all-capital word is no
  // type, a capitalised word with a lower-case letter is.
  const auto long_words = ke::detail::normalize_cpp_cli(cases[1].second);
  ASSERT_TRUE(long_words);
  EXPECT_NE(long_words->find('^'), std::string::npos);
  EXPECT_EQ(long_words->find('%'), std::string::npos);
}

}  // namespace
