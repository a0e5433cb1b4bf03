// The symbol-fact pass over hand-built fact containers: one table of its edge cases.
#include "kelvora/resolution/symbol_resolution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "helpers.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/canonical.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::make_id;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;
using kelvora::resolution::SymbolResolutionFacts;
using kelvora::testing::records_of;
using kelvora::testing::Triple;
using kelvora::testing::triples;
using ::testing::Contains;
using ::testing::Not;

// A root that does not exist, so paths stay as written when resolved.
const std::string R = "/kvsym";
// Turns a short path into an absolute one under the root. One case below passes relative paths on
// purpose and does not use it.
std::string P(const std::string& rel) { return R + "/" + rel; }
// A file's id is made from its whole absolute path, extension included. The submodule cases expect
// "pkg_main" instead, an id relative to the root and without the extension.
std::string file_nid(const std::string& rel) { return make_id(P(rel)); }
// A symbol's id joins the path without its last extension and the name: for a.ts and Foo the parts
// are "/kvsym/a" and "Foo". It has to follow the same rule as the pass, or the expected edges
// would name ids that never arise.
std::string sym(const std::string& rel, const std::string& name) {
  return make_id(P(rel.substr(0, rel.rfind('.'))), name);
}

// Returns JSON text and not an object, so that nodes can be joined by json_array and parsed afresh
// for each case. The label tells the pass what it has: "foo()" is a function, ".foo()" a method,
// and a bare name a class. The two cases named FunctionWinsOverMethod rely on this, with the nodes
// in either order.
std::string node(const std::string& rel, const std::string& label, const std::string& id) {
  return Json{{"id", id}, {"label", label}, {"file_type", "code"}, {"source_file", P(rel)}, {"source_location", "L1"}}
      .dump();
}
std::string class_node(const std::string& rel, const std::string& name) { return node(rel, name, sym(rel, name)); }
// A comma goes in front of an item once `out` is longer than the opening bracket, so the first
// item gets none and an empty list gives "[]".
std::string json_array(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

// One row of the table. nodes and edges are JSON arrays as text, the state of the run before the
// pass; `facts` fills an empty container. `present` and `absent` compare source, target and
// relation only, so anything about counts, contexts or other fields belongs in `check`.
struct PassCase {
  const char* name;
  std::vector<std::string> inputs;  // relative to R
  std::string nodes;
  std::string edges;
  std::function<void(SymbolResolutionFacts&)> facts;
  std::vector<Triple> present;
  std::vector<Triple> absent;
  // May stay null; the test calls it only if it is set.
  std::function<void(const RecordList& edges)> check = nullptr;
};

// A re-export edge as an extractor would leave it: index.ts points at Foo in a.ts and names that
// file in target_file. The rows that use it give a.ts no Foo node, so the pass has to look
// further. It is built at start-up from R, so it must stay below R in this file.
const std::string REEXPORT_EDGE = json_array({Json{{"source", file_nid("index.ts")},
                                             {"target", sym("a.ts", "Foo")},
                                             {"relation", "re_exports"},
                                             {"source_file", P("index.ts")},
                                             {"source_location", "L1"},
                                             {"target_file", P("a.ts")}}
                                            .dump()});

// An edge of the run from `source` to `target`.
std::string edge_json(const std::string& source, const std::string& target, const std::string& relation,
                 const std::string& context) {
  return Json{{"source", source}, {"target", target}, {"relation", relation}, {"context", context}}.dump();
}

// The edges with these three values must number `n`.
std::function<void(const RecordList&)> count_is(Triple t, long n) {
  // Captures by value, because the function is stored in the table and runs long after count_is
  // has returned.
  return [t, n](const RecordList& edges) {
    const auto got = triples(edges);
    EXPECT_EQ(std::count(got.begin(), got.end(), t), n);
  };
}

// main.ts imports Foo of a.ts, and the run holds an import edge of `context` already.
PassCase held_import(const char* name, const char* context, long imports) {
  // The import fact reads: importing file, local name, file imported from, name there, line. The
  // pass makes its edge with the context "import". A held edge with that context leaves one edge
  // in all; one with "type_import" is no match, so the count becomes two.
  return {name,
          {"main.ts", "a.ts"},
          json_array({class_node("a.ts", "Foo")}),
          json_array({edge_json(file_nid("main.ts"), sym("a.ts", "Foo"), "imports", context)}),
          [](SymbolResolutionFacts& f) { f.imports.push_back({P("main.ts"), "Foo", P("a.ts"), "Foo", 1}); },
          {},
          {},
          count_is({file_nid("main.ts"), sym("a.ts", "Foo"), "imports"}, imports)};
}

const std::vector<PassCase>& pass_cases() {
  // Built on the first call and kept, so the generator, the naming function and the test body all
  // see the same rows and an index means the same row to each.
  static const std::vector<PassCase> table = {
      // An edge the run already holds is not made again; one of another context is no twin.
      held_import("HeldImportIsNotAddedAgain", "import", 1),
      held_import("ImportOfAnotherContextIsNoTwin", "type_import", 2),
      {"HeldUseIsNotAddedAgain",
       {"main.ts", "a.ts"},
       json_array({class_node("a.ts", "Foo"), node("main.ts", "run()", sym("main.ts", "run"))}),
       json_array({edge_json(sym("main.ts", "run"), sym("a.ts", "Foo"), "calls", "call")}),
       [](SymbolResolutionFacts& f) {
         // The use below names Foo only as main.ts knows it; without this import it could not be
         // traced to a.ts.
         f.imports.push_back({P("main.ts"), "Foo", P("a.ts"), "Foo", 1});
         f.uses.push_back({P("main.ts"), sym("main.ts", "run"), "Foo", "calls", "call", 3});
       },
       {},
       {},
       count_is({sym("main.ts", "run"), sym("a.ts", "Foo"), "calls"}, 1)},
      {"HeldNamespaceExportIsNotAddedAgain",
       {"index.ts", "a.ts"},
       "[]",
       json_array({edge_json(file_nid("index.ts"), sym("index.ts", "ns"), "contains", "namespace_export")}),
       [](SymbolResolutionFacts& f) { f.namespace_exports.push_back({P("index.ts"), "ns", P("a.ts"), 1}); },
       {{file_nid("index.ts"), file_nid("a.ts"), "re_exports"}},
       {},
       count_is({file_nid("index.ts"), sym("index.ts", "ns"), "contains"}, 1)},
      {"FirstStarTargetWins",
       {"main.ts", "index.ts", "a.ts", "b.ts"},
       json_array({class_node("a.ts", "Foo"), class_node("b.ts", "Foo")}),
       "[]",
       [](SymbolResolutionFacts& f) {
         // index.ts has no Foo of its own, so the name is looked up through its star exports. Both
         // a.ts and b.ts define it, and a.ts comes first in the list and by line; a single import
         // edge has to go there.
         f.imports.push_back({P("main.ts"), "Foo", P("index.ts"), "Foo", 1});
         f.star_exports.push_back({P("index.ts"), P("a.ts"), 1});
         f.star_exports.push_back({P("index.ts"), P("b.ts"), 2});
       },
       {{file_nid("main.ts"), sym("a.ts", "Foo"), "imports"}, {file_nid("index.ts"), file_nid("a.ts"), "re_exports"}},
       {{file_nid("main.ts"), sym("b.ts", "Foo"), "imports"}}},
      {"NamedChainIsRepointedWithItsTargetFile",
       {"index.ts", "a.ts", "b.ts"},
       json_array({class_node("b.ts", "Foo")}),
       REEXPORT_EDGE,
       [](SymbolResolutionFacts& f) {
         // An export fact reads: file, exported name, line, then either a local name or a target
         // file with the name there. Here index.ts passes Foo on from a.ts, which passes it on
         // from b.ts. The held edge must follow both steps to b.ts and its target_file must move
         // with it, or the two would name different files.
         f.exports.push_back({P("index.ts"), "Foo", 1, std::nullopt, P("a.ts"), "Foo"});
         f.exports.push_back({P("a.ts"), "Foo", 1, std::nullopt, P("b.ts"), "Foo"});
       },
       {{file_nid("index.ts"), sym("b.ts", "Foo"), "re_exports"}},
       {},
       [](const RecordList& edges) { EXPECT_EQ(str_field(*edges[0], "target_file"), P("b.ts")); }},
      {"TwoStarOriginsLeaveTheEdge",
       {"index.ts", "a.ts", "b.ts", "c.ts"},
       json_array({class_node("b.ts", "Foo"), class_node("c.ts", "Foo")}),
       REEXPORT_EDGE,
       [](SymbolResolutionFacts& f) {
         // a.ts offers Foo through two star exports, and b.ts and c.ts both define it. An import
         // would take the first, but a held re-export is moved only when its origin is unique, so
         // target and target_file stay as they were.
         f.exports.push_back({P("index.ts"), "Foo", 1, std::nullopt, P("a.ts"), "Foo"});
         f.star_exports.push_back({P("a.ts"), P("b.ts"), 1});
         f.star_exports.push_back({P("a.ts"), P("c.ts"), 2});
       },
       {{file_nid("index.ts"), sym("a.ts", "Foo"), "re_exports"}},
       {},
       [](const RecordList& edges) { EXPECT_EQ(str_field(*edges[0], "target_file"), P("a.ts")); }},
      {"StarCycleEndsTheWalk",
       {"main.ts", "a.ts", "b.ts"},
       "[]",
       "[]",
       [](SymbolResolutionFacts& f) {
         // X is defined nowhere, and the two star exports lead from a.ts to b.ts and back. The
         // walk has to remember where it has been; if it did not, this case would never return.
         f.imports.push_back({P("main.ts"), "X", P("a.ts"), "X", 1});
         f.star_exports.push_back({P("a.ts"), P("b.ts"), 1});
         f.star_exports.push_back({P("b.ts"), P("a.ts"), 1});
       },
       {},
       {},
       [](const RecordList& edges) {
         // Looks for the relation and not for an empty list, since the star exports may give edges
         // of their own.
         for (const auto& e : edges) EXPECT_NE(str_field(*e, "relation"), "imports");
       }},
      {"DefaultImportBindsTheDefaultExport",
       {"main.ts", "a.ts"},
       json_array({class_node("a.ts", "Foo")}),
       "[]",
       [](SymbolResolutionFacts& f) {
         // The local name Thing appears nowhere in a.ts. The link runs through the exported name
         // "default", which the next fact ties to the local Foo.
         f.imports.push_back({P("main.ts"), "Thing", P("a.ts"), "default", 1});
         f.exports.push_back({P("a.ts"), "default", 3, "Foo", std::nullopt, std::nullopt});
       },
       {{file_nid("main.ts"), sym("a.ts", "Foo"), "imports"}},
       {}},
      {"AliasesBindWhateverTheirOrder",
       {"main.ts", "a.ts"},
       json_array({class_node("a.ts", "Foo"), node("main.ts", "run()", sym("main.ts", "run"))}),
       "[]",
       [](SymbolResolutionFacts& f) {
         f.imports.push_back({P("main.ts"), "Foo", P("a.ts"), "Foo", 1});
         f.aliases.push_back({P("main.ts"), "Second", "First", 2});
         f.aliases.push_back({P("main.ts"), "First", "Foo", 3});
         f.uses.push_back({P("main.ts"), sym("main.ts", "run"), "Second", "calls", "call", 5});
       },
       {{sym("main.ts", "run"), sym("a.ts", "Foo"), "calls"}},
       {}},
      {"FunctionWinsOverMethodFunctionFirst",
       {"main.ts", "a.ts"},
       json_array({node("a.ts", "foo()", "fn"), node("a.ts", ".foo()", "method")}),
       "[]",
       [](SymbolResolutionFacts& f) { f.imports.push_back({P("main.ts"), "foo", P("a.ts"), "foo", 1}); },
       {{file_nid("main.ts"), "fn", "imports"}},
       {{file_nid("main.ts"), "method", "imports"}}},
      {"FunctionWinsOverMethodMethodFirst",
       {"main.ts", "a.ts"},
       json_array({node("a.ts", ".foo()", "method"), node("a.ts", "foo()", "fn")}),
       "[]",
       [](SymbolResolutionFacts& f) { f.imports.push_back({P("main.ts"), "foo", P("a.ts"), "foo", 1}); },
       {{file_nid("main.ts"), "fn", "imports"}},
       {{file_nid("main.ts"), "method", "imports"}}},
      {"AnExtractorsEdgeIsNotDuplicated",
       {"main.ts", "a.ts"},
       json_array({class_node("a.ts", "Foo")}),
       json_array({Json{{"source", file_nid("main.ts")}, {"target", sym("a.ts", "Foo")}, {"relation", "imports"},
                  {"context", "import"}}
                 .dump()}),
       [](SymbolResolutionFacts& f) { f.imports.push_back({P("main.ts"), "Foo", P("a.ts"), "Foo", 1}); },
       {},
       {},
       [](const RecordList& edges) { EXPECT_EQ(edges.size(), 1u); }},
      {"TopLevelArrowCallIsDrawnFromTheFile",
       {"main.ts", "a.ts"},
       json_array({node("a.ts", "helper()", sym("a.ts", "helper"))}),
       "[]",
       [](SymbolResolutionFacts& f) {
         f.imports.push_back({P("main.ts"), "helper", P("a.ts"), "helper", 1});
         // No node exists for `arrow`, so an edge from it would hang in the air. A call is drawn
         // from the file node instead.
         f.uses.push_back({P("main.ts"), sym("main.ts", "arrow"), "helper", "calls", "call", 4});
         // The same missing source under "references": here no edge may start at the arrow's id.
         f.uses.push_back({P("main.ts"), sym("main.ts", "arrow"), "helper", "references", "field", 4});
       },
       {{file_nid("main.ts"), sym("a.ts", "helper"), "calls"}},
       {{sym("main.ts", "arrow"), sym("a.ts", "helper"), "references"}}},
      {"DeclarationsAndNamespaceExportsMakeSymbolNodes",
       {"index.ts", "a.ts"},
       "[]",
       "[]",
       [](SymbolResolutionFacts& f) {
         f.declarations.push_back({P("a.ts"), "VERSION", 2});
         // The last value marks the export as type-only. One fact gives two edges, index.ts
         // containing the symbol ns and index.ts re-exporting a.ts.
         f.namespace_exports.push_back({P("index.ts"), "ns", P("a.ts"), 1, true});
       },
       {{file_nid("index.ts"), sym("index.ts", "ns"), "contains"}, {file_nid("index.ts"), file_nid("a.ts"), "re_exports"}},
       {},
       [](const RecordList& edges) {
         // Reads the second edge by position, so the order in which the pass adds its edges
         // matters here.
         const auto& e = *edges[1];
         // The default is false, so a missing field fails the check just as a wrong one does.
         EXPECT_EQ(e.value("type_only", false), true);
         EXPECT_FALSE(e.contains("confidence_score"));
       }},
      {"SubmoduleImportWithoutAlias",
       {"pkg/main.py", "pkg/sub.py"},
       "[]",
       "[]",
       [](SymbolResolutionFacts& f) { f.module_imports.push_back({P("pkg/main.py"), P("pkg/sub.py"), 1, "sub"}); },
       {{"pkg_main", "pkg_sub", "imports_from"}},
       {},
       [](const RecordList& edges) {
         EXPECT_EQ(str_field(*edges[0], "context"), "submodule_import");
         // The local name "sub" equals the file's own name, so there is no alias to record. The
         // next case imports the same file as "s" and expects that name in local_alias.
         EXPECT_FALSE(edges[0]->contains("local_alias"));
       }},
      {"SubmoduleImportUnderAnotherName",
       {"pkg/main.py", "pkg/sub.py"},
       "[]",
       "[]",
       [](SymbolResolutionFacts& f) { f.module_imports.push_back({P("pkg/main.py"), P("pkg/sub.py"), 1, "s"}); },
       {{"pkg_main", "pkg_sub", "imports_from"}},
       {},
       [](const RecordList& edges) { EXPECT_EQ(str_field(*edges[0], "local_alias"), "s"); }},
      {"RelativeInputsGiveNoSubmoduleEdges",
       {},
       "[]",
       "[]",
       [](SymbolResolutionFacts& f) { f.module_imports.push_back({"pkg/main.py", "pkg/sub.py", 1, "sub"}); },
       {},
       {},
       [](const RecordList& edges) { EXPECT_TRUE(edges.empty()); }},
  };
  return table;
}

// The parameter is an index into pass_cases(), not the row itself.
class SymbolPass : public ::testing::TestWithParam<size_t> {};

TEST_P(SymbolPass, PassCase) {
  const PassCase& c = pass_cases()[GetParam()];
  std::vector<std::string> inputs;
  for (const auto& rel : c.inputs) inputs.push_back(P(rel));
  // Parsed anew for each row, so changes the pass makes in one case cannot reach another.
  RecordList nodes = records_of(c.nodes);
  RecordList edges = records_of(c.edges);
  SymbolResolutionFacts facts;
  c.facts(facts);
  // Changes nodes and edges in place, so the triples are taken only after it returns.
  kelvora::resolution::apply_symbol_resolution_facts(inputs, nodes, edges, R, facts);
  const auto got = triples(edges);
  for (const auto& t : c.present) EXPECT_THAT(got, Contains(t));
  for (const auto& t : c.absent) EXPECT_THAT(got, Not(Contains(t)));
  // Calling an empty std::function throws, and many rows set no check.
  if (c.check) c.check(edges);
}

// The end of the range is exclusive, so it covers every row and a new one is picked up without a
// change here. The row's name becomes part of the test's name, so GoogleTest needs it to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, SymbolPass, ::testing::Range<size_t>(0, pass_cases().size()),
                         [](const auto& info) { return std::string(pass_cases()[info.param].name); });

TEST(SymbolPass, NoFactsChangesNothing) {
  RecordList nodes = records_of(json_array({class_node("a.py", "Foo")}));
  RecordList edges = records_of(REEXPORT_EDGE);
  // The state is kept as Json values taken before the call, because the pass works on the lists in
  // place and there would be nothing left to compare with.
  const Json before_nodes = kelvora::testing::json_of(nodes);
  const Json before_edges = kelvora::testing::json_of(edges);
  // Foo in a.ts is neither a node nor an input here, yet the held re-export must stay untouched:
  // with no facts the pass may not tidy, move or add anything.
  kelvora::resolution::apply_symbol_resolution_facts({P("a.py")}, nodes, edges, R, SymbolResolutionFacts{});
  EXPECT_EQ(kelvora::testing::json_of(nodes), before_nodes);
  EXPECT_EQ(kelvora::testing::json_of(edges), before_edges);
}

}  // namespace
