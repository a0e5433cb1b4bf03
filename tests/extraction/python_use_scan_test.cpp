// The facts of the Python import-use pass: on a well-formed file they are read
// from the statements and from where the imported names occur in the text, and
// must come out as a walk of every node gives them, names in strings, comments,
// longer names and import statements included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/python_use_read.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/foundation/cache.hpp"

namespace {

namespace kx = kelvora::extraction;

// The source is a C string, so a row cannot hold a zero byte: the copy made from it below would
// end there.
struct UseScanCase {
  const char* name;
  const char* source;
  bool well_formed;  // whether the quicker reading applies
};

// The walk over the tree is the reference. The reading by names must either match it or decline,
// and the public entry point must match it in both cases.
TEST(PythonUseScan, TheQuickerReadingGivesWhatAWalkGives) {
  // The rows put imported names where a search of the text and the syntax disagree: Res also
  // occurs within Resource, Res_x and xRes, in a string and in a comment, yet counts inside the
  // f-string braces. The row ending in "x = B" has no newline, so the name touches the end of the
  // text and nothing after it may be read. The last two rows, a syntax error and a byte that is
  // not UTF-8, are those the quicker reading must decline.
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
    // A failure inside the loop then names its row, as the assertions are the same for each of
    // them.
    SCOPED_TRACE(c.name);
    kx::ParserPtr parser(ts_parser_new());
    // Tree-sitter returns false here when the grammar was built for an incompatible version, and
    // parsing without a language would give no tree.
    ASSERT_TRUE(ts_parser_set_language(parser.get(), python));
    const std::string source = c.source;
    const kx::TreePtr tree = kx::parse_source(parser.get(), source, "a.py");
    ASSERT_TRUE(tree);
    // The node points into the tree and holds byte offsets, not text, so both `tree` and `source`
    // have to outlive the readings below.
    const TSNode root = ts_tree_root_node(tree.get());
    const auto walked = kx::detail::scan_python_use_facts_by_walk(root, source).to_json();
    const auto quick = kx::detail::scan_python_use_facts_by_names(root, source);
    // An empty optional means the reading declined, which is not the same as finding nothing: the
    // row without a from-import must still return a value.
    ASSERT_EQ(quick.has_value(), c.well_formed);
    if (quick) {
      // Comparing the written form covers the order of imports and events as well as their
      // content.
      EXPECT_EQ(quick->to_json().dump(), walked.dump());
    }
    // This holds for declined rows too, so a caller of the public function gets the walk's facts
    // whichever way they were read.
    EXPECT_EQ(kx::scan_python_use_facts(root, source).to_json().dump(), walked.dump());
  }
}

// Facts that leave the record's extra for their typed form read as they did
// there; facts not of their form stay where they are and read as none; dropped
// facts read as none.
TEST(PythonUseScan, TypedFactsReadAsTheStoredOnes) {
  // The import is relative and renamed, and the name is used inside a function, so the facts are
  // not empty and a loss on the way would show.
  kelvora::testing::TempTree tree({{"a.py", "from .b import B as C\n\n\ndef f():\n    return C\n"}});
  const kx::FileRecord stored = kx::extract_python(tree.path("a.py"));
  ASSERT_TRUE(stored.extra.contains(kx::PYTHON_USE_FACTS_KEY));
  // At this point the facts are still Json in `extra`, so this reading goes through the stored
  // form.
  const auto from_extra = kx::python_use_facts_of(stored);
  ASSERT_TRUE(from_extra);

  // The conversion changes the record it is given. Working on a copy keeps `stored` as the
  // reference for the comparisons below.
  kx::FileRecord typed = stored;
  kx::keep_python_use_facts_typed(typed);
  EXPECT_FALSE(typed.extra.contains(kx::PYTHON_USE_FACTS_KEY));
  const auto moved = kx::python_use_facts_of(typed);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->to_json().dump(), from_extra->to_json().dump());
  // Writing the typed facts gives back exactly the stored Json, so the move loses nothing and can
  // be undone.
  EXPECT_EQ(moved->to_json().dump(), stored.extra[kx::PYTHON_USE_FACTS_KEY].dump());

  // Once dropped, facts of neither form are read, whichever the record held.
  for (kx::FileRecord done : {stored, typed}) {
    // The loop variable is a copy, so dropping the facts leaves `stored` and `typed` as they were.
    kx::drop_python_use_facts(done);
    EXPECT_FALSE(done.extra.contains(kx::PYTHON_USE_FACTS_KEY));
    EXPECT_FALSE(kx::python_use_facts_of(done));
  }

  // In turn: a names list with one item where names go in pairs, an event whose line is a text, an
  // object without imports, and an array in place of the object.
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
    // Converting facts it cannot read must be harmless: the value stays in `extra`, the typed
    // pointer stays null, and a later reading answers none instead of failing.
    kx::keep_python_use_facts_typed(bad);
    EXPECT_TRUE(bad.extra.contains(kx::PYTHON_USE_FACTS_KEY));
    EXPECT_FALSE(bad.python_use_facts);
    EXPECT_FALSE(kx::python_use_facts_of(bad));
  }
}

// The facts read from a cache entry's element and from its Json are one value,
// or both refused: for each form the stored facts may take.
TEST(PythonUseScan, TheEntryReaderTakesWhatFromJsonTakes) {
  // An import is [level, module parts or null, flat list of names in pairs] and an event is [name,
  // line, kind]. The rows bend one of these places at a time.
  struct FactsCase {
    const char* name;
    const char* text;
    const char* read;  // the facts as to_json writes them; null: refused
  };
  // Numbers out of range are narrowed, not refused. Lines and kinds keep their low 32 bits, so
  // 4294967297 reads as 1 and 4294967296 as 0. Levels keep 64 bits, so 9223372036854775807 stays
  // and 18446744073709551615 becomes -1. Of a repeated member the later one counts, even when it
  // is bad and the earlier was good. In the row of other scripts the literal is split before "e",
  // because a hex escape would otherwise take that letter as another digit.
  const std::vector<FactsCase> cases = {
      {"absolute, relative and dots alone",
       R"({"imports": [[0, ["os", "path"], ["join", "j"]], [2, null, ["a", "a", "b", "c"]]], "events": [["f", 3, 1], ["j", 7, 0]]})",
       R"({"imports":[[0,["os","path"],["join","j"]],[2,null,["a","a","b","c"]]],"events":[["f",3,1],["j",7,0]]})"},
      {"nothing imported", R"({"imports": [], "events": []})", R"({"imports":[],"events":[]})"},
      {"members in another order, and members of no use",
       R"({"x": 1, "events": [["f", 0, 1]], "y": {"imports": 1}, "imports": [[1, [], []]]})",
       R"({"imports":[[1,[],[]]],"events":[["f",0,1]]})"},
      {"a repeated member: the later", R"({"imports": 1, "events": [], "imports": [[0, null, []]]})",
       R"({"imports":[[0,null,[]]],"events":[]})"},
      {"a repeated member: the later refused", R"({"imports": [[0, null, []]], "events": [], "imports": 1})", nullptr},
      {"negative and large levels",
       R"({"imports": [[-3, null, []], [9223372036854775807, null, []], [18446744073709551615, null, []]], "events": []})",
       R"({"imports":[[-3,null,[]],[9223372036854775807,null,[]],[-1,null,[]]],"events":[]})"},
      {"lines and kinds past an int, and negative",
       R"({"imports": [], "events": [["a", 4294967297, 4294967296], ["b", -2, -1], ["c", 18446744073709551615, 2]]})",
       R"({"imports":[],"events":[["a",1,0],["b",-2,1],["c",-1,1]]})"},
      {"texts with escapes, controls and other scripts",
       R"({"imports": [[0, ["a\u0000b", "Gr\u00f6\u00dfe"], ["\ud83d\ude00", "\"q\"", "\u0001", "\\"]]], "events": [["\u007f\u2028", 1, 0]]})",
       "{\"imports\":[[0,[\"a\\u0000b\",\"Gr\xc3\xb6\xc3\x9f" "e\"],[\"\xf0\x9f\x98\x80\",\"\\\"q\\\"\",\"\\u0001\",\"\\\\\"]]],"
       "\"events\":[[\"\x7f\xe2\x80\xa8\",1,0]]}"},
      {"a level not whole", R"({"imports": [[1.0, null, []]], "events": []})", nullptr},
      {"a level as text", R"({"imports": [["1", null, []]], "events": []})", nullptr},
      {"a level as a flag", R"({"imports": [[true, null, []]], "events": []})", nullptr},
      {"parts of another type", R"({"imports": [[0, {}, []]], "events": []})", nullptr},
      {"a part that is null", R"({"imports": [[0, [null], []]], "events": []})", nullptr},
      {"a part that is a number", R"({"imports": [[0, ["a", 1], []]], "events": []})", nullptr},
      {"names by odd count", R"({"imports": [[0, null, ["a", "b", "c"]]], "events": []})", nullptr},
      {"a name that is a number", R"({"imports": [[0, null, ["a", 1]]], "events": []})", nullptr},
      {"names nested", R"({"imports": [[0, null, [["a", "b"]]]], "events": []})", nullptr},
      {"names null", R"({"imports": [[0, null, null]], "events": []})", nullptr},
      {"an import of two items", R"({"imports": [[0, null]], "events": []})", nullptr},
      {"an import of four items", R"({"imports": [[0, null, [], 1]], "events": []})", nullptr},
      {"an import as an object", R"({"imports": [{"level": 0}], "events": []})", nullptr},
      {"an import nested once more", R"({"imports": [[[0, null, []]]], "events": []})", nullptr},
      {"an event name not a text", R"({"imports": [], "events": [[1, 1, 0]]})", nullptr},
      {"an event line not whole", R"({"imports": [], "events": [["f", 1.5, 0]]})", nullptr},
      {"an event kind null", R"({"imports": [], "events": [["f", 1, null]]})", nullptr},
      {"an event of two items", R"({"imports": [], "events": [["f", 1]]})", nullptr},
      {"an event of four items", R"({"imports": [], "events": [["f", 1, 0, 0]]})", nullptr},
      {"one bad event after good ones", R"({"imports": [], "events": [["f", 1, 0], ["g", 2, 1], "h"]})", nullptr},
      {"imports as an object", R"({"imports": {}, "events": []})", nullptr},
      {"events missing", R"({"imports": []})", nullptr},
      {"imports missing", R"({"events": []})", nullptr},
      {"a list", R"([[], []])", nullptr},
      {"a text", R"("facts")", nullptr},
      {"null", "null", nullptr},
  };
  for (const FactsCase& c : cases) {
    SCOPED_TRACE(c.name);
    kelvora::support::JsonDom dom(c.text);
    // Both readings below start from the element at dom.root(), so the row has to stop here if the
    // text was not taken in that form.
    ASSERT_TRUE(dom.fast());
    const auto read = kx::python_use_facts_from(dom.root());
    // The same element is turned into Json first and read by the older route, so a difference can
    // come only from the two readers or that conversion.
    const auto through_json = kx::PythonUseFacts::from_json(kelvora::support::json_from_element(dom.root(), 0));
    // Agreement is checked before the expected outcome, so a failure tells whether the readers
    // differ or both differ from the table.
    ASSERT_EQ(read.has_value(), through_json.has_value());
    ASSERT_EQ(read.has_value(), c.read != nullptr);
    if (read) {
      EXPECT_EQ(read->to_json().dump(), through_json->to_json().dump());
      // The two readers could agree on a wrong value, so the result is also held against the text
      // written in the table.
      EXPECT_EQ(read->to_json().dump(), c.read);
    }
  }
}

// A cache hit read with the facts' reader holds them typed and out of `extra`
// when they are of their form; otherwise its record is the one read without it.
TEST(PythonUseScan, ACacheHitKeepsTheFactsTyped) {
  kelvora::testing::TempTree tree({{"a.py", "from .b import B as C\n\n\ndef f():\n    return C\n"}});
  const std::string file = tree.path("a.py");
  kelvora::foundation::CacheOptions options;
  // The cache is rooted in the temporary tree, so its entry can be found below and goes nowhere
  // else.
  options.root = tree.root();
  kelvora::foundation::save_cached(file, kx::extract_python(file).to_json(), options);
  std::string entry;
  // The entry's name is not known here, so it is searched for. The tree was created with a.py
  // alone and one save was made, which leaves a single .json file to find.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree.root()))
    if (e.path().extension() == ".json") entry = e.path().string();
  ASSERT_FALSE(entry.empty());
  // The tree takes paths relative to its root, so the root and the slash after it are cut off.
  const std::string stored = tree.read(entry.substr(tree.root().size() + 1));
  // The pattern includes the colon and the space as the entry is written. Should that spacing
  // change, the assertion on `at` stops the test before the text is cut at a wrong place.
  const std::string key = std::string("\"") + kx::PYTHON_USE_FACTS_KEY + "\": ";
  const std::size_t at = stored.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string head = stored.substr(0, at + key.size());
  const std::string facts = stored.substr(at + key.size());  // the facts, and members after them
  struct EntryCase {
    const char* name;
    std::string text;
    bool typed;
  };
  // The second text closes the entry right after the bad facts. The third puts valid empty facts
  // before the stored ones, so the key appears twice and the reader must not take either. The
  // fourth cuts the entry's closing brace and adds a member before closing it again.
  const std::vector<EntryCase> cases = {
      {"as stored", stored, true},
      {"of another form", head + "{\"imports\": 1, \"events\": []}, \"z\": 1}", false},
      {"given twice", head + "{\"imports\": [], \"events\": []}, " + key + facts, false},
      {"refused as partial", head + facts.substr(0, facts.size() - 1) + ", \"partial\": true}", false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The source file is unchanged, so the lookup leads to the same entry path and finds the text
    // of this row.
    tree.write(entry.substr(tree.root().size() + 1), c.text);
    // A new reader for each row keeps facts taken from one entry out of the next.
    kx::PythonUseFactsRead reader;
    const auto read = kelvora::foundation::load_cached_records(file, options, &reader);
    const auto plain = kelvora::foundation::load_cached_records(file, options);
    ASSERT_EQ(read.has_value(), plain.has_value());
    // Both loads have already been found to agree, so a refused entry has no records left to
    // compare.
    if (!read) continue;
    kx::FileRecord with = kx::FileRecord::from_lists(kelvora::support::RecordLists(*read));
    // The facts are handed over before the conversion below, so what the reader itself took can be
    // checked first.
    with.python_use_facts = reader.take();
    // Just the entry as stored is expected to be typed by the reader; the other rows must leave
    // the facts in the records.
    EXPECT_EQ(with.python_use_facts != nullptr, c.typed);
    kx::FileRecord without = kx::FileRecord::from_lists(kelvora::support::RecordLists(*plain));
    kx::keep_python_use_facts_typed(with);
    // The plain record still has its facts in `extra`. Converting both records brings them to one
    // form, including facts that the reader left behind but that can still be converted.
    kx::keep_python_use_facts_typed(without);
    EXPECT_EQ(with.to_json().dump(), without.to_json().dump());
    ASSERT_EQ(with.python_use_facts != nullptr, without.python_use_facts != nullptr);
    if (with.python_use_facts) {
      // The facts have left `extra` by now, so they are compared by themselves besides the
      // record's own Json.
      EXPECT_EQ(with.python_use_facts->to_json().dump(), without.python_use_facts->to_json().dump());
    }
  }
}

}  // namespace
