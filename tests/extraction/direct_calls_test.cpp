/*
 * Builds small extraction runs by hand, passes them to the step that turns raw calls into edges,
 * and compares what that step appends. A run is filled with definitions, stubs, import edges and
 * raw calls first; the end of its edge list is then marked, and the pass runs last, so whatever
 * lies behind the mark is its output. Candidates for a callee are narrowed by language family,
 * import evidence and a tie-break, and the resulting confidence shows which kind of evidence was
 * found. The later tests query the Go import path lookup and the language family table directly,
 * without a run.
 */
#include "kelvora/extraction/direct_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/canonical.hpp"
#include "kelvora/extraction/go_import_path.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/pathutil.hpp"

namespace {

namespace kf = kelvora::foundation;
using kelvora::Json;
using kelvora::extraction::ExtractionRun;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::RecordPtr;
using kelvora::extraction::resolve_direct_calls;
using kelvora::extraction::detail::file_node_id;
using kelvora::testing::TempTree;
using ::testing::ElementsAre;

// Records as the walker and the import handlers leave them once ids are
// anchor-relative (stored paths are still the absolute input paths).
class Fixture {
 public:
  explicit Fixture(std::initializer_list<std::pair<std::string, std::string>> files = {}) : tree(files) {
    // The anchor is the same root that abs() builds on, so the pass can get from an absolute
    // source_file back to the anchor-relative ids of file_node_id().
    run.anchor = tree.root();
  }

  // An empty name stays empty instead of becoming the root folder, so a record without a source
  // keeps an empty source_file.
  std::string abs(const std::string& rel) const { return rel.empty() ? std::string() : tree.path(rel); }

  // The file node of `rel` (once per file) and a callable definition in it.
  std::string def(const std::string& rel, const std::string& name, Json extra = Json::object()) {
    // Repeated calls for one file are fine here, because file() registers a path only the first
    // time.
    file(rel);
    // The id joins the file's id and the name: "src/util.py" and "g" give src_util_g, and "Print"
    // in b.py gives b_print. Names that differ only in case therefore share an id within one file.
    const std::string id = kf::make_id({file_node_id(rel), name});
    Json n = {{"id", id},          {"label", name + "()"},          {"file_type", "code"},
              {"source_file", abs(rel)}, {"source_location", "L1"}, {"_callable", true}};
    // Extras are applied last so that a test can replace a default such as label, file_type or
    // _callable. The id was made before this from the name argument, so a replaced label does not
    // change it.
    for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
    run.nodes.push_back(make_record(std::move(n)));
    return id;
  }
  // A sourceless stub, as made for a name no file of the run defines.
  std::string stub(const std::string& name) {
    // The id comes from the name alone, so a stub for g is just "g". Its empty source_file gives
    // it no language family, and it adds neither an input nor a file node.
    run.nodes.push_back(make_record(
        {{"id", kf::make_id({name})}, {"label", name}, {"file_type", "code"}, {"source_file", ""}, {"source_location", ""}}));
    return kf::make_id({name});
  }
  std::string file(const std::string& rel) {
    const std::string id = file_node_id(rel);
    // The guard keeps a second definition in the same file from adding a second input and a
    // duplicate file node. inputs and per_file grow together here and must stay the same length.
    if (files_.insert(rel).second) {
      run.inputs.push_back(abs(rel));
      run.per_file.emplace_back();
      run.nodes.push_back(make_record({{"id", id},
                                       {"label", kelvora::support::path_name(rel)},
                                       {"file_type", "code"},
                                       {"source_file", abs(rel)},
                                       {"source_location", "L1"}}));
    }
    return id;
  }
  // A plain raw call of the generic walker from `caller` in `rel`.
  RecordPtr call(const std::string& rel, const std::string& caller, const std::string& callee,
                 Json extra = Json::object()) {
    // L3 differs from the L1 given to definitions, so a test can tell that an edge took its
    // location from the call and not from the callee.
    Json c = {{"caller_nid", caller},           {"callee", callee},        {"source_file", abs(rel)},
              {"source_location", "L3"}, {"is_member_call", false}, {"receiver", nullptr}};
    // Extras replace the defaults or add keys that plain calls lack, such as indirect, language or
    // import_path.
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    run.raw_calls.push_back(make_record(std::move(c)));
    // The returned pointer refers to the record held by the run, so a test can still change the
    // call before the pass reads it.
    return run.raw_calls.back();
  }
  void edge(const std::string& source, const std::string& target, const std::string& relation,
            const std::string& rel) {
    // The context is "import" whatever the relation, even for the "calls" and "references" edges
    // that tests put in place beforehand.
    run.edges.push_back(make_record({{"source", source},
                                     {"target", target},
                                     {"relation", relation},
                                     {"context", "import"},
                                     {"confidence", "EXTRACTED"},
                                     {"source_file", abs(rel)},
                                     {"source_location", "L1"},
                                     {"weight", 1.0}}));
  }

  // The edges the pass appended.
  RecordList added() {
    // The pass has to append behind the existing edges for this slice to be right. Each call runs
    // the pass again from the same mark, so a test calls added() once and keeps the result.
    const size_t before = edges_before_;
    resolve_direct_calls(run);
    return RecordList(run.edges.begin() + static_cast<std::ptrdiff_t>(before), run.edges.end());
  }
  // Call this after the last edge() and before added(). Without it the slice starts at 0 and
  // set-up edges are returned too, and these have no confidence_score for summary() to read.
  void mark() { edges_before_ = run.edges.size(); }

  TempTree tree;
  ExtractionRun run;

 private:
  // Relative paths that already have their input and file node.
  std::set<std::string> files_;
  size_t edges_before_ = 0;
};

// Writes each edge as relation, source->target, confidence and score, for example "calls
// a_main->b_g INFERRED 0.85", joined by "; " in list order. Comparing the text therefore also
// checks the order of the edges, and an empty string means that nothing was bound.
std::string summary(const RecordList& edges) {
  std::string out;
  for (const auto& e : edges) {
    if (!out.empty()) out += "; ";
    out += (*e)["relation"].get<std::string>() + " " + (*e)["source"].get<std::string>() + "->" +
           (*e)["target"].get<std::string>() + " " + (*e)["confidence"].get<std::string>() + " " +
           kelvora::support::format_double((*e)["confidence_score"].get<double>());
  }
  return out;
}

// ---- the two-file Python fixture ----------------------------------------------------

TEST(DirectCalls, ImportedPythonCallIsExtractedAndItsRecordIsComplete) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  const std::string g = fx.def("b.py", "g");
  // "a" and "b" are the file ids of a.py and b.py, so this is an import of the whole module, not
  // of the symbol b_g.
  fx.edge("a", "b", "imports_from", "a.py");  // from b import g
  fx.call("a.py", main, "g");
  fx.mark();
  RecordList added = fx.added();
  ASSERT_EQ(added.size(), 1u);
  // Comparing the dumped text and not single fields also fixes the order of the keys and shows
  // that no extra key slips in. The source_file and L3 are those of the call site, while the
  // definition of g sits at L1 of b.py.
  EXPECT_EQ(kelvora::support::dump_json(added[0]->to_json()),
            R"({"source": "a_main", "target": "b_g", "relation": "calls", "context": "call", )"
            R"("confidence": "EXTRACTED", "confidence_score": 1.0, "source_file": ")" +
                fx.abs("a.py") + R"(", "source_location": "L3", "weight": 1.0})");
  EXPECT_EQ(g, "b_g");
}

TEST(DirectCalls, AmbiguousPythonCallStaysUnboundWithoutEvidence) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  fx.def("b.py", "g");
  fx.def("c.py", "g");
  fx.call("a.py", main, "g");
  fx.mark();
  // Both candidates sit in the caller's folder: the tie-break gives none.
  EXPECT_EQ(summary(fx.added()), "");
}

// ---- narrowing and evidence -----------------------------------------------------------

struct BindCase {
  std::string name;
  std::string caller_file;
  std::string callee;
  std::vector<std::pair<std::string, std::string>> defs;  // (file, name); empty file: a sourceless stub
  std::vector<std::pair<std::string, std::string>> imports;  // (relation, target) from the caller's file
  // Left as {} when a case needs nothing special; the value is then null, and both the loop in
  // call() and the contains() check below find nothing in it.
  Json call_extra;
  std::string expected;  // summary() of the appended edges
};

// An import edge to the definition's id or to its file's id gives EXTRACTED 1.0, and a single
// candidate without one gives INFERRED 0.85. Between TypeScript files a direct call without an
// import gets no edge at all, whereas a .vue caller still binds by name.
TEST(DirectCalls, NarrowingAndEvidence) {
  // With g in both b.py and c.py, importing c_g or module b leaves one candidate, but importing
  // both modules leaves two, and the tie-break finds no winner in one folder. Families are
  // filtered before ties are counted, so a g in b.go does not compete with lib/b.py. The member
  // flag is read by truthiness: true and 1 stop the call, while empty text or an absent key lets
  // it through.
  const std::vector<BindCase> cases = {
      {"imported module", "a.py", "g", {{"b.py", "g"}}, {{"imports_from", "b"}}, {}, "calls a_main->b_g EXTRACTED 1.0"},
      {"no import", "a.py", "g", {{"b.py", "g"}}, {}, {}, "calls a_main->b_g INFERRED 0.85"},
      {"other family only", "a.py", "g", {{"b.go", "g"}}, {}, {}, ""},
      {"sourceless stub has no family", "a.py", "g", {{"", "g"}}, {}, {}, "calls a_main->g INFERRED 0.85"},
      {"other family dropped before the tie", "a.py", "g", {{"b.go", "g"}, {"lib/b.py", "g"}}, {}, {},
       "calls a_main->lib_b_g INFERRED 0.85"},
      {"typescript without import", "a.ts", "g", {{"b.ts", "g"}}, {}, {}, ""},
      {"typescript with symbol import", "a.ts", "g", {{"b.ts", "g"}}, {{"imports", "b_g"}}, {},
       "calls a_main->b_g EXTRACTED 1.0"},
      {"vue caller binds by name", "a.vue", "g", {{"b.ts", "g"}}, {}, {}, "calls a_main->b_g INFERRED 0.85"},
      {"php ignores case", "a.php", "DoThing", {{"b.php", "dothing"}}, {}, {}, "calls a_main->b_dothing INFERRED 0.85"},
      {"python keeps case", "a.py", "DoThing", {{"b.py", "dothing"}}, {}, {}, ""},
      {"symbol import settles a tie", "a.py", "g", {{"b.py", "g"}, {"c.py", "g"}}, {{"imports", "c_g"}}, {},
       "calls a_main->c_g EXTRACTED 1.0"},
      {"module import settles a tie", "a.py", "g", {{"b.py", "g"}, {"c.py", "g"}}, {{"imports_from", "b"}}, {},
       "calls a_main->b_g EXTRACTED 1.0"},
      {"two imported modules leave the tie-break", "a.py", "g", {{"b.py", "g"}, {"c.py", "g"}},
       {{"imports_from", "b"}, {"imports_from", "c"}}, {}, ""},
      {"non-test candidate for a non-test caller", "src/main.py", "g", {{"src/util.py", "g"}, {"tests/util.py", "g"}},
       {}, {}, "calls src_main_main->src_util_g INFERRED 0.85"},
      {"test candidate for a test caller", "tests/test_main.py", "g", {{"src/util.py", "g"}, {"tests/util.py", "g"}},
       {}, {}, "calls tests_test_main_main->tests_util_g INFERRED 0.85"},
      {"builtin print", "a.py", "print", {{"b.py", "print"}}, {}, {}, ""},
      {"builtin len", "a.py", "len", {{"b.py", "len"}}, {}, {}, ""},
      {"not a builtin in another case", "a.py", "Print", {{"b.py", "Print"}}, {}, {}, "calls a_main->b_print INFERRED 0.85"},
      {"member call", "a.py", "g", {{"b.py", "g"}}, {}, {{"is_member_call", true}}, ""},
      {"member call flagged by a number", "a.py", "g", {{"b.py", "g"}}, {}, {{"is_member_call", 1}}, ""},
      {"empty member flag text", "a.py", "g", {{"b.py", "g"}}, {}, {{"is_member_call", ""}},
       "calls a_main->b_g INFERRED 0.85"},
      {"ruby mixin", "a.rb", "Greeting", {{"b.rb", "Greeting"}}, {}, {{"is_mixin", true}}, ""},
      {"shell call", "a.sh", "g", {{"b.sh", "g"}}, {}, {{"language", "bash"}}, ""},
      {"go predeclared", "a.go", "append", {{"b.go", "append"}}, {}, {{"language", "go"}}, ""},
      {"recursion", "a.py", "main", {}, {}, {}, ""},
      {"pascal call without is_member_call", "a.pas", "g", {{"b.pas", "g"}}, {}, {{"is_member_call", nullptr}},
       "calls a_main->b_g INFERRED 0.85"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps nodes and edges of one case from acting as candidates or
    // evidence in the next.
    Fixture fx;
    // The caller is named main in every case, so the recursion case needs no further definitions:
    // the only candidate for "main" is the caller itself, and no edge is made.
    const std::string caller = fx.def(c.caller_file, "main");
    for (const auto& [file, name] : c.defs) {
      if (file.empty()) {
        fx.stub(name);
      } else {
        fx.def(file, name);
      }
    }
    // The caller's file node already exists through def(), so file() only returns its id here.
    for (const auto& [relation, target] : c.imports) fx.edge(fx.file(c.caller_file), target, relation, c.caller_file);
    auto raw = fx.call(c.caller_file, caller, c.callee, c.call_extra);
    // Extras can only set a key, so the table uses null to ask for its removal. Erasing it through
    // the shared pointer makes the pass see a raw call that never had the flag.
    if (c.call_extra.contains("is_member_call") && c.call_extra["is_member_call"].is_null()) raw->erase("is_member_call");
    fx.mark();
    EXPECT_EQ(summary(fx.added()), c.expected);
  }
}

// A definition whose file has no node of the run is known by the file id made
// from its path; an import of that id is evidence like any other.
TEST(DirectCalls, ModuleImportOfAFileWithoutANodeSettlesATie) {
  Fixture fx;
  const std::string caller = fx.def("a.py", "main");
  for (const std::string rel : {"b.py", "c.py"}) {
    // Pushed straight into the run because def() would also add the file node that this test must
    // leave out.
    fx.run.nodes.push_back(make_record({{"id", kf::make_id({file_node_id(rel), "g"})},
                                        {"label", "g()"},
                                        {"file_type", "code"},
                                        {"source_file", fx.abs(rel)},
                                        {"source_location", "L1"},
                                        {"_callable", true}}));
  }
  // "c" is the id that file_node_id("c.py") gives, although no node carries it. The import settles
  // the tie in favour of c_g, which shows that evidence does not depend on a file node.
  fx.edge(fx.file("a.py"), "c", "imports_from", "a.py");
  fx.call("a.py", caller, "g");
  fx.mark();
  EXPECT_EQ(summary(fx.added()), "calls a_main->c_g EXTRACTED 1.0");
}

TEST(DirectCalls, IndexSkipsRationaleAndNamespaceNodes) {
  for (const char* marker : {"rationale", "namespace"}) {
    SCOPED_TRACE(marker);
    Fixture fx;
    const std::string main = fx.def("a.py", "main");
    // The marker either replaces file_type or adds a type key. The label and _callable stay as for
    // a normal function, so only the marker can be the reason that g is not found.
    fx.def("b.py", "g", std::string(marker) == "rationale" ? Json{{"file_type", "rationale"}} : Json{{"type", "namespace"}});
    fx.call("a.py", main, "g");
    fx.mark();
    EXPECT_EQ(summary(fx.added()), "");
  }
}

TEST(DirectCalls, DefinitionLabelsMatchWithoutParenthesesOrLeadingDot) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  // Only the label changes; the id is still b_helper. The leading dot and the parentheses have to
  // be dropped before the label equals the callee "helper".
  fx.def("b.py", "helper", {{"label", ".helper()"}});
  fx.call("a.py", main, "helper");
  fx.mark();
  EXPECT_EQ(summary(fx.added()), "calls a_main->b_helper INFERRED 0.85");
}

// A file's imports are read once per stretch of its calls: calls of files in
// turn each get their own file's evidence back.
TEST(DirectCalls, CallsOfFilesInTurnEachUseTheirOwnImports) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  const std::string run = fx.def("c.py", "run");
  const std::string again = fx.def("a.py", "again");
  fx.def("b.py", "g");
  fx.def("d.py", "g");
  fx.edge("a", "b", "imports_from", "a.py");  // only a.py says which g it means
  fx.call("a.py", main, "g");
  // c.py imports nothing, so its two candidates stay tied and it gets no edge. It stands between
  // the two calls of a.py to force a switch away from that file's imports and back again.
  fx.call("c.py", run, "g");
  fx.call("a.py", again, "g");
  fx.mark();
  EXPECT_EQ(summary(fx.added()), "calls a_main->b_g EXTRACTED 1.0; calls a_again->b_g EXTRACTED 1.0");
}

TEST(DirectCalls, AnExistingEdgeOfAnyRelationBlocksTheCall) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  const std::string g = fx.def("b.py", "g");
  // The block works on the pair of source and target, not on the relation, so a "references" edge
  // is enough to suppress both calls below.
  fx.edge(main, g, "references", "a.py");
  fx.call("a.py", main, "g");
  fx.call("a.py", main, "g");
  fx.mark();
  EXPECT_EQ(summary(fx.added()), "");
}

TEST(DirectCalls, ContextNodesWidenTheIndexWithoutDuplicatingRunNodes) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  fx.def("b.py", "g");
  // Same id as a node of the run: left out, so "g" still has one candidate.
  fx.run.context_nodes.push_back(make_record(
      {{"id", "b_g"}, {"label", "g()"}, {"file_type", "code"}, {"source_file", fx.abs("lib/other.py")}}));
  // This id is new to the run, so h can be bound although its file is neither an input nor a file
  // node. The node has no _callable key either, which a direct call does not require.
  fx.run.context_nodes.push_back(make_record(
      {{"id", "old_h"}, {"label", "h()"}, {"file_type", "code"}, {"source_file", fx.abs("old.py")}}));
  fx.call("a.py", main, "g");
  fx.call("a.py", main, "h");
  fx.mark();
  EXPECT_EQ(summary(fx.added()), "calls a_main->b_g INFERRED 0.85; calls a_main->old_h INFERRED 0.85");
}

// ---- references by value ----------------------------------------------------------------

TEST(DirectCalls, IndirectReferencesBindOnlyToCallableNonClassTargets) {
  Fixture fx;
  const std::string main = fx.def("a.py", "main");
  fx.def("b.py", "handler");
  // def() sets _callable to true, so Widget is turned down for _callable_class alone, while
  // CONSTANT below fails because its _callable is false.
  fx.def("b.py", "Widget", {{"_callable_class", true}});
  fx.def("b.py", "CONSTANT", {{"_callable", false}});
  fx.def("b.py", "known");
  // An existing "calls" edge to the same target makes a by-value reference redundant, so no
  // indirect_call is added for known.
  fx.edge(main, "b_known", "calls", "a.py");
  Json by_value = {{"indirect", true}, {"context", "collection"}};
  fx.call("a.py", main, "handler", by_value);
  fx.call("a.py", main, "handler", by_value);  // the pair is made once
  fx.call("a.py", main, "Widget", by_value);
  fx.call("a.py", main, "CONSTANT", by_value);
  fx.call("a.py", main, "known", by_value);
  fx.mark();
  RecordList added = fx.added();
  // Stops the test here if the count is wrong, since added[0] is read below.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(summary(added), "indirect_call a_main->b_handler INFERRED 0.85");
  EXPECT_EQ((*added[0])["context"], "collection");
}

TEST(DirectCalls, CallingAndPassingOneFunctionGivesBothEdges) {
  Fixture fx;
  const std::string main = fx.def("a.ts", "main");
  fx.def("b.ts", "g");
  // The import of b_g lifts the direct call to EXTRACTED 1.0, but the by-value reference stays at
  // INFERRED 0.85 even with the same evidence.
  fx.edge("a", "b_g", "imports", "a.ts");
  fx.call("a.ts", main, "g", {{"indirect", true}});  // no context: "argument"
  // The reference before this one has already produced an indirect_call edge for the same pair,
  // and that must not block the direct call. This differs from edges that were in the run before
  // the pass, which do block it.
  fx.call("a.ts", main, "g");
  fx.mark();
  RecordList added = fx.added();
  EXPECT_EQ(summary(added), "indirect_call a_main->b_g INFERRED 0.85; calls a_main->b_g EXTRACTED 1.0");
  EXPECT_EQ((*added[0])["context"], "argument");
}

TEST(DirectCalls, IndirectReferenceInTypeScriptNeedsNoImport) {
  Fixture fx;
  const std::string main = fx.def("a.ts", "main");
  fx.def("b.ts", "g");
  // The same two files without an import give no edge for a direct call, as the table of binding
  // cases shows; a reference by value is not held to that rule.
  fx.call("a.ts", main, "g", {{"indirect", true}, {"context", "return"}});
  fx.mark();
  EXPECT_EQ(summary(fx.added()), "indirect_call a_main->b_g INFERRED 0.85");
}

// ---- Go import paths --------------------------------------------------------------------

TEST(DirectCalls, GoCallThroughAnImportedPackageKeepsOnlyThatPackage) {
  struct Case {
    std::string import_path;
    std::string expected;
  };
  // Load exists in three packages, and the import path picks the one whose folder maps to it. A
  // path that matches no package gives no edge, so the pass does not fall back to guessing among
  // the three.
  for (const Case& c : {Case{"example.com/app/models", "calls main_main->models_user_load EXTRACTED 1.0"},
                        Case{"example.com/app/other", "calls main_main->other_load_load EXTRACTED 1.0"},
                        Case{"example.com/sub/pkg", "calls main_main->sub_pkg_x_load EXTRACTED 1.0"},
                        Case{"example.com/app/missing", ""}}) {
    SCOPED_TRACE(c.import_path);
    // The module files must really exist, because import paths are worked out from them. sub has
    // its own go.mod, so sub/pkg/x.go belongs to example.com/sub/pkg and not to
    // example.com/app/sub/pkg.
    Fixture fx{{"go.mod", "// app\nmodule example.com/app\n\ngo 1.22\n"},
               {"sub/go.mod", "module example.com/sub\n"},
               {"models/user.go", ""},
               {"other/load.go", ""},
               {"sub/pkg/x.go", ""}};
    const std::string main = fx.def("main.go", "main");
    fx.def("models/user.go", "Load");
    fx.def("other/load.go", "Load");
    fx.def("sub/pkg/x.go", "Load");
    fx.call("main.go", main, "Load", {{"language", "go"}, {"receiver", "pkg"}, {"import_path", c.import_path}});
    fx.mark();
    EXPECT_EQ(summary(fx.added()), c.expected);
  }
}

TEST(GoImportPath, NearestModuleAndFolder) {
  // nested/go.mod has extra spaces and a trailing comment that must not end up in the path.
  // bare/go.mod has no module line, and the search ends there with no result instead of going on
  // to the root module.
  TempTree tree{{"go.mod", "module example.com/app\n"},
                {"cmd/tool/main.go", ""},
                {"nested/go.mod", "  module   example.com/nested // comment\n"},
                {"nested/a/b.go", ""},
                {"bare/go.mod", "go 1.21\n"},
                {"bare/x.go", ""}};
  struct Case {
    std::string source_file;
    std::optional<std::string> expected;
  };
  kelvora::extraction::GoModuleMemo memo;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass is served from the memo
    // main.go is not created in the tree, so a source file need not exist for its folder to be
    // resolved. The relative path is taken from the root passed in and gives the same answer as
    // the absolute one.
    for (const Case& c : {Case{tree.path("main.go"), "example.com/app"},
                          Case{tree.path("cmd/tool/main.go"), "example.com/app/cmd/tool"},
                          Case{"cmd/tool/main.go", "example.com/app/cmd/tool"},
                          Case{tree.path("nested/a/b.go"), "example.com/nested/a"},
                          Case{tree.path("bare/x.go"), std::nullopt},
                          Case{"", std::nullopt}}) {
      SCOPED_TRACE(c.source_file);
      EXPECT_EQ(kelvora::extraction::go_import_path_for_file(c.source_file, tree.root(), &memo), c.expected);
    }
  }
  // The memo is keyed by folder and also stores failures, as an entry holding an empty optional.
  // Checking for the key alone would therefore not tell whether a module was found.
  EXPECT_EQ(memo.count(tree.path("bare")), 1u);
  EXPECT_FALSE(memo.at(tree.path("bare")).has_value());
}

TEST(GoImportPath, NoModuleAnywhereGivesNone) {
  TempTree tree{{"x/y.go", ""}};
  // The memo is optional; a null pointer is accepted.
  EXPECT_EQ(kelvora::extraction::go_import_path_for_file(tree.path("x/y.go"), tree.root(), nullptr), std::nullopt);
}

// ---- language families ----------------------------------------------------------------

TEST(LangFamily, TableShape) {
  // Sets count distinct values, so the totals below change when a new suffix or family enters the
  // table and have to be updated with it.
  std::set<std::string_view> suffixes, families;
  for (const auto& [suffix, family] : kelvora::extraction::detail::LANG_FAMILY_BY_EXT) {
    EXPECT_FALSE(suffix.empty());
    suffixes.insert(suffix);
    families.insert(family);
  }
  EXPECT_EQ(suffixes.size(), 57u);
  EXPECT_EQ(families.size(), 16u);
}

TEST(LangFamily, LookupByLowerCasedLastSuffix) {
  struct Case {
    std::string path;
    std::optional<std::string> family;
    // Separate from the family: .sql and .nimble have no family here and still ignore case, while
    // .py has one and keeps case.
    bool case_insensitive;
  };
  // Only the last suffix counts, so x.test.ts is looked up as .ts, and it is lower-cased first, so
  // A.TSX matches .tsx. A name that merely starts with a dot, such as .bashrc, has no suffix.
  for (const Case& c : {Case{"src/a.py", "python", false}, Case{"A.TSX", "jsts", false},
                        Case{"lib/x.test.ts", "jsts", false}, Case{"x.Svelte", "jsts", false},
                        Case{"App.kts", "jvm", false}, Case{"k.metal", "native", false},
                        Case{"view.PHTML", "php", true}, Case{"page.php6", std::nullopt, false},
                        Case{"q.sql", std::nullopt, true}, Case{"m.nimble", std::nullopt, true},
                        Case{"run.ps1", "powershell", false}, Case{"Makefile", std::nullopt, false},
                        Case{".bashrc", std::nullopt, false}, Case{"", std::nullopt, false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kelvora::extraction::lang_family(c.path), c.family);
    EXPECT_EQ(kelvora::extraction::lang_is_case_insensitive(c.path), c.case_insensitive);
  }
}

}  // namespace
