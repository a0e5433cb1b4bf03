// The facts of the Python import-use pass: on a well-formed file they are read
// from the statements and from where the imported names occur in the text, and
// must come out as a walk of every node gives them, names in strings, comments,
// longer names and import statements included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/python_use_scan.hpp"

namespace {

namespace kx = kelvora::extraction;

struct UseScanCase {
  const char* name;
  const char* source;
  bool well_formed;  // whether the quicker reading applies
};

TEST(PythonUseScan, TheQuickerReadingGivesWhatAWalkGives) {
  const std::vector<UseScanCase> cases = {
      {"mentions in nested definitions, then at module level",
       "from .models import Response, Base as B\n\n\nclass A(B):\n    def f(self):\n        def g():\n"
       "            return Response\n        return g\n\n    y = Response\n\n\nx = Response\n",
       true},
      {"the name inside longer names, strings, comments and an f-string",
       "from m import Res\n\n\ndef f():\n    Resource = 'Res'  # Res\n    return f\"{Res}\" + Res_x + xRes\n", true},
      {"attributes, keyword arguments, decorators and a lambda",
       "from m import P\n\n\n@P.wrap(P=1)\ndef f(a=P):\n    return (lambda: P)(), obj.P\n", true},
      {"a definition named as an import, and imports anywhere",
       "def P():\n    from m import P\n    return P\n\n\nif True:\n    class Q:\n        from n import R as S\n"
       "        z = S\n",
       true},
      {"relative imports, dots alone, and a module part equal to a name",
       "from . import a\nfrom ..pkg.a import a as b\n\n\ndef f():\n    return a, b\n", true},
      {"names in other scripts", "from m import Größe\n\n\ndef f():\n    return Größe, \"Größe\"\n", true},
      {"no from-import", "def f():\n    return 1\n\n\nclass C:\n    pass\n", true},
      {"one name occurring in nested and overlapping places",
       "from m import aa\n\n\nclass C:\n    def f(self, aaa=aa):\n        return [aa for aa in aaa if aa]\n\n"
       "    def g(self):\n        return (aa, aaaa)\n\n\naa = aa\naaa = aa\n",
       true},
      {"one-letter names, and names sharing their first bytes",
       "from m import P, Path, PurePath as Pu, a\n\n\nclass C(PurePath):\n    def f(self, a=P):\n"
       "        return Path(a), Pu, P.Path\n",
       true},
      {"a parenthesised import over lines, and a name as the file's last bytes",
       "from m import (\n    Alpha,\n    Beta as B,\n)\n\n\ndef g():\n    return Alpha\n\n\nx = B", true},
      {"a syntax error", "from m import X\n\ndef f(:\n    return X\n", false},
      {"text that is not UTF-8", "from m import X\n\n\ndef f():\n    return X, '\xff'\n", false},
  };
  const TSLanguage* python = kx::grammar("python");
  ASSERT_NE(python, nullptr);
  for (const UseScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    kx::ParserPtr parser(ts_parser_new());
    ASSERT_TRUE(ts_parser_set_language(parser.get(), python));
    const std::string source = c.source;
    const kx::TreePtr tree = kx::parse_source(parser.get(), source, "a.py");
    ASSERT_TRUE(tree);
    const TSNode root = ts_tree_root_node(tree.get());
    const auto walked = kx::detail::scan_python_use_facts_by_walk(root, source).to_json();
    const auto quick = kx::detail::scan_python_use_facts_by_names(root, source);
    ASSERT_EQ(quick.has_value(), c.well_formed);
    if (quick) {
      EXPECT_EQ(quick->to_json().dump(), walked.dump());
    }
    EXPECT_EQ(kx::scan_python_use_facts(root, source).to_json().dump(), walked.dump());
  }
}

// Facts that leave the record's extra for their typed form read as they did
// there; facts not of their form stay where they are and read as none; dropped
// facts read as none.
TEST(PythonUseScan, TypedFactsReadAsTheStoredOnes) {
  kelvora::testing::TempTree tree({{"a.py", "from .b import B as C\n\n\ndef f():\n    return C\n"}});
  const kx::FileRecord stored = kx::extract_python(tree.path("a.py"));
  ASSERT_TRUE(stored.extra.contains(kx::PYTHON_USE_FACTS_KEY));
  const auto from_extra = kx::python_use_facts_of(stored);
  ASSERT_TRUE(from_extra);

  kx::FileRecord typed = stored;
  kx::keep_python_use_facts_typed(typed);
  EXPECT_FALSE(typed.extra.contains(kx::PYTHON_USE_FACTS_KEY));
  const auto moved = kx::python_use_facts_of(typed);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->to_json().dump(), from_extra->to_json().dump());
  EXPECT_EQ(moved->to_json().dump(), stored.extra[kx::PYTHON_USE_FACTS_KEY].dump());

  // Once dropped, facts of neither form are read, whichever the record held.
  for (kx::FileRecord done : {stored, typed}) {
    kx::drop_python_use_facts(done);
    EXPECT_FALSE(done.extra.contains(kx::PYTHON_USE_FACTS_KEY));
    EXPECT_FALSE(kx::python_use_facts_of(done));
  }

  const std::vector<kelvora::Json> malformed = {
      kelvora::Json::parse(R"({"imports": [[1, null, ["a"]]], "events": []})"),
      kelvora::Json::parse(R"({"imports": [], "events": [["f", "x", 1]]})"),
      kelvora::Json::parse(R"({"events": []})"),
      kelvora::Json::parse(R"([1, 2])"),
  };
  for (const auto& value : malformed) {
    SCOPED_TRACE(value.dump());
    kx::FileRecord bad;
    bad.extra[kx::PYTHON_USE_FACTS_KEY] = value;
    kx::keep_python_use_facts_typed(bad);
    EXPECT_TRUE(bad.extra.contains(kx::PYTHON_USE_FACTS_KEY));
    EXPECT_FALSE(bad.python_use_facts);
    EXPECT_FALSE(kx::python_use_facts_of(bad));
  }
}

}  // namespace
