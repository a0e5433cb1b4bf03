// The label and import-guided call binders: their keys, the Python from-import
// reader, and the edges they make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/resolution/import_guided_calls.hpp"

namespace {

using kelvora::Json;
using kelvora::Record;
using kelvora::extraction::FileRecord;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;
using kelvora::testing::records_of;
using kelvora::testing::TempTree;
using kelvora::testing::Triple;
using kelvora::testing::triples;
using ::testing::ElementsAre;
namespace r = kelvora::resolution;

TEST(LabelKeys, CallableLabelsModulesAndStems) {
  // Outer spaces, parentheses and leading dots go and the rest is lower-cased, beyond ASCII too. A
  // dot inside stays, so ..x.Y gives x.y, while () and a lone dot give the empty key.
  const std::pair<std::string, std::string> labels[] = {
      {"  .Run()  ", "run"}, {"((Foo))", "foo"}, {"..x.Y", "x.y"}, {"()", ""}, {" . ", ""}, {"ÉCOLE", "école"}};
  for (const auto& [in, out] : labels) EXPECT_EQ(r::normalise_callable_label(in), out) << in;

  // The stem is the last non-empty part between dots, so pkg. gives pkg and a bare dot gives
  // nothing.
  const std::pair<std::string, std::string> modules[] = {
      {"a.b.c", "c"}, {"..pkg.mod", "mod"}, {".", ""}, {"pkg.", "pkg"}, {"", ""}, {"solo", "solo"}};
  for (const auto& [in, out] : modules) EXPECT_EQ(r::detail::module_stem(in), out) << in;

  // Only the last suffix goes: a.tar.gz gives a.tar. A missing source_file reads as an empty one.
  const std::pair<Json, std::string> stems[] = {
      {{{"source_file", "src/pkg/util.py"}}, "util"}, {{{"source_file", "a.tar.gz"}}, "a.tar"},
      {{{"source_file", ""}}, ""}, {Json::object(), ""}};
  for (const auto& [node, out] : stems) EXPECT_EQ(r::detail::node_source_stem(Record(node)), out) << node.dump();
}

TEST(LabelKeys, ResolvableSymbols) {
  // A symbol must be code with a string label that normalises to something and does not look like
  // a file name.
  const std::pair<Json, bool> cases[] = {
      {{{"file_type", "code"}, {"label", "helper()"}}, true},
      {{{"file_type", "code"}, {"label", "main.py"}}, false},
      {{{"file_type", "code"}, {"label", "App.tsx"}}, false},
      {{{"file_type", "code"}, {"label", "lib.rb"}}, true},  // only some languages' file names
      {{{"file_type", "document"}, {"label", "helper"}}, false},
      {{{"file_type", "code"}, {"label", "  "}}, false},
      {{{"file_type", "code"}, {"label", "()"}}, false},
      {{{"file_type", "code"}, {"label", 5}}, false},
  };
  for (const auto& [node, out] : cases) EXPECT_EQ(r::node_is_resolvable_symbol(Record(node)), out) << node.dump();

  // The labels .run() and Run share the key run, and their ids stay in node order. The file node
  // a.py and the node with an empty id do not get into the index.
  const RecordList nodes = records_of(R"j([
      {"id": "a_run", "label": ".run()", "file_type": "code"}, {"id": "b_run", "label": "Run", "file_type": "code"},
      {"id": "a", "label": "a.py", "file_type": "code"}, {"id": "", "label": "x", "file_type": "code"}])j");
  const auto index = r::build_label_index(nodes);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_THAT(index.at("run"), ElementsAre("a_run", "b_run"));
}

TEST(LabelKeys, RawCallsOfTheRecords) {
  FileRecord with, without, odd;
  with.raw_calls = records_of(R"j([{"callee": "a"}, {"callee": "b"}])j");
  // A list item that is no object does not survive reading the record.
  odd = FileRecord::from_json(Json::parse(R"j({"raw_calls": [[], {"callee": "c"}]})j"));
  // from_json already dropped the [], so the null entry goes in by hand. iter_raw_calls must step
  // over it, over the null record and over the record without raw_calls, as the loop below
  // dereferences each pointer it returns.
  odd.raw_calls->insert(odd.raw_calls->begin(), nullptr);
  const auto calls = r::iter_raw_calls({&with, nullptr, &without, &odd});
  std::vector<std::string> callees;
  for (const Record* c : calls) callees.push_back(str_field(*c, "callee"));
  EXPECT_THAT(callees, ElementsAre("a", "b", "c"));
}

TEST(PythonImportAliases, TopLevelFromImports) {
  struct Case {
    const char* what;
    std::string source;
    std::vector<r::ImportedSymbol> expected;  // by local name
  };
  const Case cases[] = {
      {"plain and aliased names", "from pkg.util import helper, other as o\n",
       {{"helper", "helper", "util", "", "L1"}, {"o", "other", "util", "", "L1"}}},
      {"a relative import naming a module", "x = 1\nfrom ..base import Thing\n", {{"Thing", "Thing", "base", "", "L2"}}},
      {"a relative import of the package itself", "from . import sibling\n", {}},
      {"wildcards are no names", "from pkg import *\n", {}},
      {"parenthesised names, the later import wins", "from a import (f,\n  g)\nfrom b import f\n",
       {{"f", "f", "b", "", "L3"}, {"g", "g", "a", "", "L1"}}},
      {"only top-level imports", "def f():\n    from a import g\nif True:\n    from a import h\n", {}},
      {"a syntax error reads nothing", "from a import b\ndef broken(:\n", {}},
  };
  TempTree tree;
  for (const auto& c : cases) {
    const std::string path = tree.write("m.py", c.source);
    const auto got = r::parse_python_import_aliases(path);
    std::vector<r::ImportedSymbol> flat;
    // The copy's source_file is checked here and then cleared, because the expected rows leave it
    // empty.
    for (auto [local, sym] : got) {
      EXPECT_EQ(local, sym.local_name) << c.what;
      EXPECT_EQ(sym.source_file, path) << c.what;
      sym.source_file.clear();
      flat.push_back(sym);
    }
    EXPECT_EQ(flat, c.expected) << c.what;
  }
  EXPECT_TRUE(r::parse_python_import_aliases(tree.path("missing.py")).empty());
}

TEST(PythonImportGuidedCalls, CallsOfImportedNamesBindToTheModulesSymbol) {
  TempTree tree({{"app/main.py", "from lib.util import helper, twice as tw\nfrom lib.other import gone\n"},
                 {"app/note.txt", "from lib.util import helper\n"}});
  // lib/util.py and x/util.py share the stem util, and twice() and Twice share the key twice, so
  // the alias tw has two candidates and binds to neither.
  const RecordList nodes = records_of(R"j([
      {"id": "util_helper", "label": "helper()", "file_type": "code", "source_file": "lib/util.py"},
      {"id": "util_twice", "label": "twice()", "file_type": "code", "source_file": "lib/util.py"},
      {"id": "util_twice2", "label": "Twice", "file_type": "code", "source_file": "x/util.py"},
      {"id": "main_run", "label": "run()", "file_type": "code", "source_file": "app/main.py"}])j");
  FileRecord main, note;
  // The first two calls reduce to the pair main_run and util_helper, and the first one, trimmed of
  // its spaces, supplies the edge. gone has no symbol in a module other, the member call is passed
  // over, and the last call would bind util_helper to itself.
  main.raw_calls = records_of(R"j([
      {"caller_nid": "main_run", "callee": " helper ", "source_file": "app/main.py", "source_location": "L7"},
      {"caller_nid": "main_run", "callee": "helper", "source_file": "app/main.py", "source_location": "L8"},
      {"caller_nid": "main_run", "callee": "tw"},
      {"caller_nid": "main_run", "callee": "gone"},
      {"caller_nid": "main_run", "callee": "helper", "is_member_call": true},
      {"caller_nid": "util_helper", "callee": "helper"}])j");
  note.raw_calls = records_of(R"j([{"caller_nid": "main_run", "callee": "helper"}])j");
  const RecordList existing = records_of(R"j([{"source": "util_helper", "target": "util_helper", "relation": "calls"}])j");
  const std::string main_py = tree.path("app/main.py");
  // Records and paths are matched by position; the third place has a null record and a path that
  // was never written.
  const RecordList out = r::resolve_python_import_guided_calls({&main, &note, nullptr},
                                                               {main_py, tree.path("app/note.txt"), tree.path("x.py")},
                                                               nodes, existing);
  // One edge per pair; two "twice" symbols of one stem bind nothing; the caller itself never.
  ASSERT_THAT(triples(out), ElementsAre(Triple{"main_run", "util_helper", "calls"}));
  const Record& e = *out[0];
  EXPECT_EQ(e["context"], "import_guided_call");
  EXPECT_EQ(e["confidence"], "EXTRACTED");
  // L7 is the line of the first call; import_source_location below is that of the import
  // statement.
  EXPECT_EQ(e["source_location"], "L7");
  EXPECT_EQ(e["metadata"], (Json{{"resolver", "python_import_guided"},
                                 {"local_name", "helper"},
                                 {"imported_name", "helper"},
                                 {"module_stem", "util"},
                                 {"import_source_location", "L1"}}));
}

TEST(CrossFileRawCalls, OneLabelOrTheTieBreak) {
  // Two nodes share the key help and two the key twin, while one is the key of a single node and
  // needs no tie-break. The caller pkg_main has no node here, and its calls bind all the same.
  const RecordList nodes = records_of(R"j([
      {"id": "pkg_h_help", "label": "help()", "file_type": "code", "source_file": "pkg/h.py"},
      {"id": "far_h_help", "label": "help()", "file_type": "code", "source_file": "far/away/h.py"},
      {"id": "one", "label": "One", "file_type": "code", "source_file": "o.py"},
      {"id": "a_t", "label": "twin", "file_type": "code", "source_file": "a/t.py"},
      {"id": "b_t", "label": "twin", "file_type": "code", "source_file": "b/t.py"}])j");
  FileRecord rec;
  rec.raw_calls = records_of(R"j([
      {"caller_nid": "pkg_main", "callee": "help", "source_file": "pkg/main.py", "source_location": "L3"},
      {"caller_nid": "pkg_main", "callee": " ONE "},
      {"caller_nid": "pkg_main", "callee": "one"},
      {"caller_nid": "one", "callee": "one"},
      {"caller_nid": "pkg_main", "callee": "one", "is_member_call": true},
      {"caller_nid": "c_main", "callee": "twin", "source_file": "c/main.py"},
      {"caller_nid": "pkg_main", "callee": "  "},
      {"caller_nid": "x", "callee": "help", "source_file": "pkg/x.py"}])j");
  // This edge alone holds back the last call, which would otherwise bind to pkg/h.py like the
  // first.
  const RecordList existing = records_of(R"j([{"source": "x", "target": "pkg_h_help", "relation": "calls"}])j");
  const RecordList out = r::resolve_cross_file_raw_calls({&rec}, nodes, existing);
  // The nearer of two same-named functions; a name in two equally near files binds nothing.
  ASSERT_THAT(triples(out), ElementsAre(Triple{"pkg_main", "pkg_h_help", "calls"}, Triple{"pkg_main", "one", "calls"}));
  // A match by label is an inference and is marked so, where the import-guided binder writes
  // EXTRACTED.
  EXPECT_EQ((*out[0])["confidence"], "INFERRED");
  EXPECT_EQ((*out[0])["confidence_score"], 0.85);
  EXPECT_EQ((*out[0])["source_location"], "L3");
}

}  // namespace
