/*
 * Checks how an extraction, given as JSON or as lists of records, is assembled into a knowledge
 * graph: an input is built, then node ids, attributes, edges and hyperedges are read back and
 * compared. The cases cover ids turned into text, field aliases, schema findings, merged node
 * identities, edges that are resolved, filtered or merged, and hyperedge members checked against
 * the built nodes. The build tests share a fixture that collects the emitted diagnostic lines, so
 * a silent repair can be told from a reported one. Other tests take the helpers alone, node
 * removal on the graph itself, and the record-based entry point, which must match the JSON one in
 * graph and warnings.
 */
#include "kelvora/graph/build.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph {
namespace {

using Strings = std::vector<std::string>;
// (true source, true target, relation) of every edge in the graph's edge order.
using Edges = std::vector<std::tuple<std::string, std::string, std::string>>;

// Direction comes from the _src and _tgt attributes and not from the ends e.u and e.v, because the
// ends of an undirected edge do not say which one was the source. An absent attribute comes out as
// an empty string, so it shows up as a plain mismatch in the comparison.
Edges edges_of(const KnowledgeGraph& g) {
  Edges out;
  for (const EdgeRef& e : g.edges()) {
    const Record& a = g.edge_attrs(e.edge);
    out.emplace_back(a.value("_src", ""), a.value("_tgt", ""), a.value("relation", ""));
  }
  return out;
}

Json parse_text(const char* text) { return Json::parse(text); }

// A code node of file `src` with the syntax-tier stamp.
Json code_node(const std::string& id, const std::string& src, const std::string& label = "") {
  // An empty label falls back to the id, so nodes made without a label get distinct ones. That
  // matters because equal labels can fold nodes together or trigger relabelling, which would
  // disturb tests about something else.
  return Json{{"id", id},          {"label", label.empty() ? id : label},
              {"file_type", "code"}, {"source_file", src},
              {"source_location", "L1"}, {"_origin", "ast"}};
}

// The source_file key is present but empty: the record raises no finding for a missing field, and
// the build is free to fill in the file of one of the edge's end nodes.
Json edge(const std::string& s, const std::string& t, const std::string& rel, const std::string& conf = "EXTRACTED") {
  return Json{{"source", s}, {"target", t}, {"relation", rel}, {"confidence", conf}, {"source_file", ""}};
}

// Fixture that redirects diagnostic output into `lines` for the length of one test. The lines pile
// up across several builds in the same test, so a test that looks at each build separately must
// clear them in between.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures `this`, so it must not outlive the fixture; TearDown takes it out again.
    // The line is copied into a string because the view is only a borrowed look at the text.
    support::set_line_sink([this](support::Channel, std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { support::reset_line_sink(); }
  Strings lines;
};

// The same small graph is written twice: once with top-level edges and hyperedges, once with edges
// under "links" and hyperedges inside "graph". Ids, edges, attributes and graph attributes must
// come out equal, which shows that the spelling leaves no trace in the result.
TEST_F(BuildTest, LinksAndGraphHyperedgesBuildTheSameGraphAsTheCanonicalSpelling) {
  Json canonical = parse_text(R"({
    "nodes": [{"id": "a", "label": "A", "file_type": "code", "source_file": "a.py"},
              {"id": "b", "label": "B", "file_type": "code", "source_file": "b.py"}],
    "edges": [{"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED", "source_file": "a.py"}],
    "hyperedges": [{"id": "h", "label": "H", "nodes": ["a", "b"], "relation": "group"}]})");
  Json alternative = parse_text(R"({
    "nodes": [{"id": "a", "label": "A", "file_type": "code", "source_file": "a.py"},
              {"id": "b", "label": "B", "file_type": "code", "source_file": "b.py"}],
    "links": [{"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED", "source_file": "a.py"}],
    "graph": {"hyperedges": [{"id": "h", "label": "H", "nodes": ["a", "b"], "relation": "group"}]}})");
  KnowledgeGraph g1 = build_from_json(canonical);
  KnowledgeGraph g2 = build_from_json(alternative);
  EXPECT_EQ(g1.node_ids(), g2.node_ids());
  EXPECT_EQ(edges_of(g1), edges_of(g2));
  // edges_of looks at three attributes only; this compares the first edge's whole attribute set,
  // so a leftover key from the alternative spelling would be caught.
  EXPECT_EQ(g1.edge_attrs(0), g2.edge_attrs(0));
  EXPECT_EQ(g1.graph_attrs(), g2.graph_attrs());
  EXPECT_EQ(g2.graph_attrs()["hyperedges"][0]["nodes"], Json::array({"a", "b"}));
  // The caller's top-level map is not given an "edges" key.
  EXPECT_FALSE(alternative.contains("edges"));
  // Neither spelling may cause a warning. The streamed lines.front() is evaluated only when the
  // expectation fails, that is, when there is at least one line, so it is not called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// A base class named in a file can mint the id of the file itself (AST in
// ast.py); the sourceless stub never replaces the file node, in either order.
TEST_F(BuildTest, ASourcelessStubDoesNotReplaceTheNodeOfItsId) {
  const std::string file = R"({"id": "ast", "label": "ast.py", "file_type": "code", "source_file": "ast.py",
                               "source_location": "L1"})";
  const std::string stub = R"({"id": "ast", "label": "AST", "file_type": "code", "source_file": "",
                               "source_location": ""})";
  // Both orders are needed: merging a repeated id normally lets the later record's fields win, so
  // only the order with the stub last would lose the file's label and path, while the other order
  // checks that the real node still takes over from a stub.
  for (const auto& order : {file + ", " + stub, stub + ", " + file}) {
    // The inherits edge joins the id to itself, as happens when a class and its base end up with
    // one id. Only the node is checked here; loops have a test of their own.
    Json extraction = support::parse_json(R"({"nodes": [)" + order + R"(], "edges": [
        {"source": "ast", "target": "ast", "relation": "inherits", "confidence": "EXTRACTED", "source_file": "ast.py"}]})");
    KnowledgeGraph g = build_from_json(extraction);
    ASSERT_EQ(g.number_of_nodes(), 1u);
    EXPECT_EQ(g.node_attrs(0)["label"], "ast.py") << order;
    EXPECT_EQ(g.node_attrs(0)["source_file"], "ast.py") << order;
  }
}

// Ids keep the look of their number type: the integer 10 becomes "10", while the real 7.0 becomes
// "7.0" and not "7". Edge ends go through the same conversion, also under the names from and to,
// because otherwise the edge 10 -> a would no longer find its node.
TEST_F(BuildTest, NumericIdsBecomeTheirText) {
  Json rec = parse_text(R"({
    "nodes": [{"id": 10, "label": "ten", "file_type": "code", "source_file": "x.py"},
              {"id": "a", "label": "a", "file_type": "code", "source_file": "x.py"},
              {"id": 2.5, "label": "half", "file_type": "code", "source_file": "x.py"},
              {"id": 7.0, "label": "seven", "file_type": "code", "source_file": "x.py"}],
    "edges": [{"source": 10, "target": "a", "relation": "calls", "confidence": "EXTRACTED", "source_file": "x.py"},
              {"from": 2.5, "to": 7.0, "relation": "uses", "confidence": "EXTRACTED", "source_file": "x.py"}]})");
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.node_ids(), (Strings{"10", "a", "2.5", "7.0"}));
  EXPECT_EQ(edges_of(g), (Edges{{"10", "a", "calls"}, {"2.5", "7.0", "uses"}}));
  // The caller's maps were healed in place.
  EXPECT_EQ(rec["nodes"][0]["id"], "10");
  // The alias key itself remains in the caller's map; only its value has changed from a number to
  // text.
  EXPECT_EQ(rec["edges"][1]["from"], "2.5");
}

// Each case builds a graph from one node and compares the complete attribute set, so both a
// missing rename and a leftover alias key fail. The id is not expected among the attributes, since
// the graph keeps it as the node's key.
TEST_F(BuildTest, NodeFieldAliasesAndFileTypes) {
  struct Case {
    const char* name;
    Json node;
    Json want_attrs;  // every attribute the node must end up with
  };
  // An alias is consumed only when it is used: name disappears once it has filled an empty label,
  // but stays as an ordinary attribute when a label was already there. For file_type, known
  // synonyms are mapped (markdown to document, library to code), valid types stay, and unlisted or
  // absent ones become concept. The synonym lookup is case-sensitive, so "Markdown" ends as
  // concept.
  const std::vector<Case> cases = {
      {"name fills an empty label",
       {{"id", "n"}, {"label", ""}, {"name", "Parser"}, {"file_type", "code"}, {"source_file", "p.py"}},
       {{"label", "Parser"}, {"file_type", "code"}, {"source_file", "p.py"}}},
      {"a label wins over name",
       {{"id", "n"}, {"label", "A"}, {"name", "B"}, {"file_type", "code"}, {"source_file", "p.py"}},
       {{"label", "A"}, {"name", "B"}, {"file_type", "code"}, {"source_file", "p.py"}}},
      {"path fills an absent source_file",
       {{"id", "n"}, {"label", "A"}, {"file_type", "code"}, {"path", "p.py"}},
       {{"label", "A"}, {"file_type", "code"}, {"source_file", "p.py"}}},
      {"markdown is a document", {{"id", "n"}, {"label", "A"}, {"file_type", "markdown"}, {"source_file", "p.md"}},
       {{"label", "A"}, {"file_type", "document"}, {"source_file", "p.md"}}},
      {"library is code", {{"id", "n"}, {"label", "A"}, {"file_type", "library"}, {"source_file", "p"}},
       {{"label", "A"}, {"file_type", "code"}, {"source_file", "p"}}},
      {"an unlisted type is a concept", {{"id", "n"}, {"label", "A"}, {"file_type", "widget"}, {"source_file", "p"}},
       {{"label", "A"}, {"file_type", "concept"}, {"source_file", "p"}}},
      {"synonyms match exactly", {{"id", "n"}, {"label", "A"}, {"file_type", "Markdown"}, {"source_file", "p"}},
       {{"label", "A"}, {"file_type", "concept"}, {"source_file", "p"}}},
      {"an absent type is a concept", {{"id", "n"}, {"label", "A"}, {"source_file", "p"}},
       {{"label", "A"}, {"source_file", "p"}, {"file_type", "concept"}}},
      {"a valid type stays", {{"id", "n"}, {"label", "A"}, {"file_type", "rationale"}, {"source_file", "p"}},
       {{"label", "A"}, {"file_type", "rationale"}, {"source_file", "p"}}},
  };
  for (const Case& c : cases) {
    Json rec = {{"nodes", Json::array({c.node})}, {"edges", Json::array()}};
    KnowledgeGraph g = build_from_json(rec);
    // ASSERT and not EXPECT, because the next line reads node 0 and needs it to exist.
    ASSERT_EQ(g.number_of_nodes(), 1u) << c.name;
    EXPECT_EQ(g.node_attrs(0), c.want_attrs) << c.name << ": " << g.node_attrs(0).dump();
  }
}

// A node that gives its file under source has the field renamed, and unlike the other aliases this
// is reported, with the number of edges touching the node.
TEST_F(BuildTest, NodeSourceFieldIsRenamedWithAWarningCountingItsEdges) {
  Json rec = parse_text(R"({
    "nodes": [{"id": "a", "label": "A", "file_type": "code", "source": "a.py"},
              {"id": "b", "label": "B", "file_type": "code", "source_file": "b.py"}],
    "edges": [{"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED", "source_file": "a.py"},
              {"source": "b", "target": "a", "relation": "uses", "confidence": "EXTRACTED", "source_file": "a.py"},
              {"source": "b", "target": "b", "relation": "uses", "confidence": "EXTRACTED", "source_file": "b.py"}]})");
  KnowledgeGraph g = build_from_json(rec);
  // Two of the three edges have 'a' as an end, a -> b and b -> a; the loop b -> b does not count,
  // hence "2 edge(s)". Comparing the whole vector also shows that no separate finding about a
  // missing source_file is emitted for the renamed node.
  EXPECT_EQ(lines, (Strings{"[kelvora] WARNING: node 'a' uses field 'source' instead of 'source_file' \u2014 2 "
                            "edge(s) may be misrouted. Rename the field to 'source_file' to silence this warning."}));
  EXPECT_EQ(g.node_data("a")->value("source_file", ""), "a.py");
  EXPECT_FALSE(g.node_data("a")->contains("source"));
}

// A number under confidence is treated as a score: it moves to confidence_score, and confidence
// becomes INFERRED. Each case merges its own fields into the same bare edge a -> b.
TEST_F(BuildTest, EdgeConfidenceAliases) {
  struct Case {
    const char* name;
    Json edge_fields;
    Json want_confidence;
    Json want_score;  // null: no confidence_score attribute
  };
  // A score that is already there wins over the numeric confidence, so 0.9 with a score of 0.4
  // ends as 0.4, but a null score counts as absent and is replaced. A score without a usable
  // confidence also implies INFERRED. Booleans are not taken for numbers, so true stays in
  // confidence and produces no score.
  const std::vector<Case> cases = {
      {"numeric confidence becomes the score", {{"confidence", 0.9}}, "INFERRED", 0.9},
      {"an existing score is kept", {{"confidence", 0.9}, {"confidence_score", 0.4}}, "INFERRED", 0.4},
      {"an integer confidence is a real score", {{"confidence", 1}}, "INFERRED", 1.0},
      {"a null score is replaced", {{"confidence", 0.3}, {"confidence_score", nullptr}}, "INFERRED", 0.3},
      {"a score alone implies INFERRED", {{"confidence_score", 0.7}}, "INFERRED", 0.7},
      {"an empty confidence with a score", {{"confidence", ""}, {"confidence_score", 0.7}}, "INFERRED", 0.7},
      {"a boolean confidence stays", {{"confidence", true}}, true, nullptr},
      {"a text confidence stays", {{"confidence", "AMBIGUOUS"}, {"confidence_score", 0.2}}, "AMBIGUOUS", 0.2},
  };
  for (const Case& c : cases) {
    // The base edge carries neither confidence nor confidence_score, so a key that a case does not
    // list is really absent from the input and not just empty.
    Json e = {{"source", "a"}, {"target", "b"}, {"relation", "uses"}, {"source_file", "a.py"}};
    for (auto it = c.edge_fields.begin(); it != c.edge_fields.end(); ++it) e[it.key()] = it.value();
    Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})}, {"edges", {e}}};
    KnowledgeGraph g = build_from_json(rec);
    const Record& a = edge_data(g, "a", "b");
    EXPECT_EQ(a["confidence"], c.want_confidence) << c.name;
    // A null want_score stands for "no such attribute", so the key itself must be missing; an
    // attribute holding null would fail.
    if (c.want_score.is_null()) {
      EXPECT_FALSE(a.contains("confidence_score")) << c.name;
    } else {
      // The type is checked apart from the value because JSON equality treats 1 and 1.0 as the
      // same; only this line catches an integer confidence that was moved over unconverted.
      ASSERT_TRUE(a["confidence_score"].is_number_float()) << c.name;
      EXPECT_DOUBLE_EQ(a["confidence_score"].get<double>(), c.want_score.get<double>()) << c.name;
    }
  }
}

// With no relation on the edge, type supplies it and is then removed, so it does not linger as a
// second attribute with the same meaning.
TEST_F(BuildTest, TypeFillsAnEmptyRelation) {
  Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})},
              {"edges", Json::array({{{"source", "a"}, {"target", "b"}, {"type", "calls"}, {"confidence", "EXTRACTED"},
                                      {"source_file", "a.py"}}})}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(edge_data(g, "a", "b")["relation"], "calls");
  EXPECT_FALSE(edge_data(g, "a", "b").contains("type"));
}

// Both fields end as a real number that is finite and not negative, whatever the input held.
// Numeric text is parsed, padding included, so " 2 " gives 2.0; whatever fails to parse, is
// negative, is infinite or is not a number at all falls back to 1.0. Zero is valid and must not be
// mistaken for a missing value.
TEST_F(BuildTest, WeightAndScoreBecomeFiniteNonNegativeReals) {
  struct Case {
    const char* name;
    Json value;
    double want;
  };
  const std::vector<Case> cases = {
      {"numeric text", "0.5", 0.5},
      {"padded numeric text", " 2 ", 2.0},
      {"non-numeric text", "heavy", 1.0},
      {"negative", -2, 1.0},
      {"infinite", std::numeric_limits<double>::infinity(), 1.0},
      {"infinite text", "inf", 1.0},
      {"overflowing text", "1e999", 1.0},
      {"null", nullptr, 1.0},
      {"a list", Json::array({1}), 1.0},
      {"zero stays", 0, 0.0},
      {"an integer", 3, 3.0},
      {"a real stays", 0.25, 0.25},
      {"a negative real", -2.5, 1.0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 1.0},
  };
  // The table runs once per field, because weight and confidence_score follow the same rule,
  // including null, which turns into 1.0 here and does not remove the key.
  for (const char* field : {"weight", "confidence_score"}) {
    for (const Case& c : cases) {
      // The edge has the text confidence EXTRACTED, which keeps the confidence aliases out of
      // play; the score under test is changed by number cleaning alone.
      Json e = edge("a", "b", "uses");
      e[field] = c.value;
      Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})}, {"edges", {e}}};
      KnowledgeGraph g = build_from_json(rec);
      const Json& got = edge_data(g, "a", "b")[field];
      ASSERT_TRUE(got.is_number_float()) << field << ": " << c.name;
      EXPECT_DOUBLE_EQ(got.get<double>(), c.want) << field << ": " << c.name;
    }
  }
}

// Each case puts one edge between two files whose suffixes decide the language family, and records
// whether the edge survives.
TEST_F(BuildTest, LanguageFamilyFilter) {
  struct Case {
    std::string from_ext, to_ext, relation, confidence;
    bool kept;
  };
  // Two rules show in the table. A calls edge across families is dropped only when it is INFERRED;
  // the EXTRACTED one from .py to .ts stays. Edges of imports, imports_from and references are
  // dropped even when EXTRACTED, but only if both families are known: .py to .go goes, .py to .vue
  // stays. The relations uses and inherits pass between .py and .go untouched.
  const std::vector<Case> cases = {
      {".py", ".ts", "calls", "INFERRED", false},
      {".py", ".ts", "calls", "EXTRACTED", true},
      {".py", ".pyi", "calls", "INFERRED", true},
      {".vue", ".svelte", "calls", "INFERRED", true},  // two unknown families count as one
      {".py", ".vue", "calls", "INFERRED", false},     // known and unknown differ
      {".py", "", "calls", "INFERRED", true},          // no suffix: no judgement
      {".PY", ".Go", "calls", "INFERRED", false},      // suffixes compare lower-cased
      {".py", ".go", "imports", "EXTRACTED", false},
      {".py", ".go", "imports_from", "EXTRACTED", false},
      {".py", ".go", "references", "EXTRACTED", false},
      {".py", ".vue", "imports", "EXTRACTED", true},
      {".c", ".mm", "imports", "EXTRACTED", true},
      {".py", ".go", "uses", "INFERRED", true},
      {".py", ".go", "inherits", "EXTRACTED", true},
  };
  for (const Case& c : cases) {
    // The suffix is glued onto a bare path, so an empty to_ext gives the file "lib/b", which has
    // no suffix to judge by.
    Json rec = {{"nodes", Json::array({code_node("a", "src/a" + c.from_ext), code_node("b", "lib/b" + c.to_ext)})},
                {"edges", {edge("a", "b", c.relation, c.confidence)}}};
    KnowledgeGraph g = build_from_json(rec);
    // The input holds exactly one edge, so comparing the count with 1 turns it into the kept flag.
    EXPECT_EQ(g.number_of_edges() == 1, c.kept) << c.from_ext << " -> " << c.to_ext << " " << c.relation << " "
                                                << c.confidence;
  }
}

// A file importing or re-exporting itself says nothing useful, so those loops go, while calls
// (recursion) and contains loops remain. The edge is the only one in the input, so the count shows
// its fate.
TEST_F(BuildTest, ImportLoopsAreDroppedOtherLoopsKept) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"imports", false}, {"imports_from", false}, {"re_exports", false}, {"calls", true}, {"contains", true}};
  for (const auto& [relation, kept] : cases) {
    Json rec = {{"nodes", Json::array({code_node("a", "a.py")})}, {"edges", {edge("a", "a", relation)}}};
    KnowledgeGraph g = build_from_json(rec);
    EXPECT_EQ(g.number_of_edges() == 1, kept) << relation;
  }
}

// An undirected graph has room for one edge per pair of nodes, so several records for a pair have
// to be settled into one relation and one direction. Both nodes are .py files, which keeps the
// language filter from interfering.
TEST_F(BuildTest, UndirectedConflictsKeepTheFirstDirectionAndSpecificRelations) {
  struct Case {
    const char* name;
    std::vector<Json> edges;
    Edges want;
  };
  // The direction travels with the relation that wins: for a -> b uses followed by b -> a calls
  // the result is b -> a calls, not a -> b calls. In the first case b -> a comes first in the
  // input, yet a -> b is expected, since the records are sorted before they are added. The last
  // case likewise lists references first and still ends with contains.
  const std::vector<Case> cases = {
      {"reverse duplicate of one relation", {edge("b", "a", "calls"), edge("a", "b", "calls")},
       {{"a", "b", "calls"}}},
      {"generic relation never replaces a specific one", {edge("a", "b", "calls"), edge("b", "a", "uses")},
       {{"a", "b", "calls"}}},
      {"specific relation replaces a generic one", {edge("a", "b", "uses"), edge("b", "a", "calls")},
       {{"b", "a", "calls"}}},
      // Same ends and relation sort as equal: the later record updates the edge.
      {"same direction merges", {edge("a", "b", "calls"), edge("a", "b", "calls")}, {{"a", "b", "calls"}}},
      {"sort by relation decides", {edge("a", "b", "references"), edge("a", "b", "contains")},
       {{"a", "b", "contains"}}},
  };
  for (const Case& c : cases) {
    Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})}, {"edges", c.edges}};
    KnowledgeGraph g = build_from_json(rec);
    EXPECT_EQ(edges_of(g), c.want) << c.name;
  }
}

// The two records have the same ends and relation, so sorting sees them as equal and must leave
// them in input order; otherwise weight 2 could overwrite 5. Merging works key by key, which is
// why context, given only by the first record, survives.
TEST_F(BuildTest, LaterEdgeInOrderWinsAttributes) {
  Json first = edge("a", "b", "calls");
  first["weight"] = 2;
  first["context"] = "x";
  Json second = edge("a", "b", "calls");
  second["weight"] = 5;
  Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})}, {"edges", {first, second}}};
  KnowledgeGraph g = build_from_json(rec);
  const Record& a = edge_data(g, "a", "b");
  EXPECT_EQ(a["weight"], 5.0);
  EXPECT_EQ(a["context"], "x");  // keys only the earlier record had stay
}

// In a directed graph the two directions are separate edges, so nothing is merged. The input lists
// b -> a first but a -> b is expected first, because edges are added in sorted order and not in
// input order.
TEST_F(BuildTest, DirectedGraphKeepsBothDirections) {
  Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})},
              {"edges", {edge("b", "a", "calls"), edge("a", "b", "calls")}}};
  KnowledgeGraph g = build_from_json(rec, true);
  EXPECT_TRUE(g.is_directed());
  EXPECT_EQ(edges_of(g), (Edges{{"a", "b", "calls"}, {"b", "a", "calls"}}));
}

// An end that matches no node as written is tried again in normalised form: "Foo.Bar" is
// lower-cased and its dot becomes an underscore, which gives foo_bar. An end that still has no
// match drops the edge, and no node is made up for it.
TEST_F(BuildTest, EdgeEndsResolveThroughNormalisedIds) {
  Json rec = {{"nodes", Json::array({code_node("foo_bar", "f.py"), code_node("main", "m.py")})},
              {"edges", {edge("main", "Foo.Bar", "calls"), edge("main", "nowhere", "calls")}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(edges_of(g), (Edges{{"main", "foo_bar", "calls"}}));
  EXPECT_TRUE(lines.empty());  // unresolved ends are silent
}

// Follows two edges: one has its ends under from and to and no source_file, the other starts at a
// node that has no file either.
TEST_F(BuildTest, EdgeAttributesAndInheritedSourceFile) {
  Json e = {{"from", "a"}, {"to", "b"}, {"relation", "imports"}, {"confidence", "EXTRACTED"},
            {"target_file", "b.py"}, {"local_alias", "bb"}, {"source_location", "L3"}};
  Json reverse = edge("c", "a", "uses");
  Json rec = {{"nodes", Json::array({code_node("a", "pkg/a.py"), code_node("b", "pkg/b.py"),
                                     {{"id", "c"}, {"label", "c"}, {"file_type", "concept"}}})},
              {"edges", {e, reverse}}};
  KnowledgeGraph g = build_from_json(rec);
  const Record& a = edge_data(g, "a", "b");
  // target_file and local_alias are left out of the graph, whereas from and to remain as
  // attributes next to the resolved _src and _tgt. The missing source_file is taken from the
  // source node a.
  EXPECT_EQ(a, (Json{{"from", "a"},
                     {"to", "b"},
                     {"relation", "imports"},
                     {"confidence", "EXTRACTED"},
                     {"source_location", "L3"},
                     {"source_file", "pkg/a.py"},
                     {"_src", "a"},
                     {"_tgt", "b"}}));
  // The source node has none: the target's file is taken.
  EXPECT_EQ(edge_data(g, "c", "a")["source_file"], "pkg/a.py");
}

// Fields the assembly sets or rewrites, lying before, between and after the
// ones it leaves out, keep their places among the rest.
TEST_F(BuildTest, EdgeFieldsAroundTheDroppedOnesKeepTheirPlaces) {
  // Every kind of field is mixed here on purpose: stale _src and _tgt values, ends and hints that
  // get left out, and values that get rewritten, so that a wrongly shifted position shows up.
  Json e = {{"_tgt", "old"},   {"source", "a"},     {"local_alias", "x"},       {"weight", "2"},
            {"target", "b"},   {"_src", "old"},     {"definition_file", "d\\e.py"}, {"relation", "uses"},
            {"target_file", "b.py"}, {"source_file", ""}, {"confidence_score", 0.5}};
  Json rec = {{"nodes", Json::array({code_node("a", "pkg/a.py"), code_node("b", "pkg/b.py")})}, {"edges", {e}}};
  KnowledgeGraph g = build_from_json(rec);
  // The old _tgt and _src are overwritten where they stand, weight "2" becomes 2.0 and the
  // backslash in definition_file turns into a slash, each in its place. confidence was not in the
  // input; it is inferred from the score and therefore lands at the end.
  EXPECT_EQ(edge_data(g, "a", "b").to_json(), (Json{{"_tgt", "b"},
                                          {"weight", 2.0},
                                          {"_src", "a"},
                                          {"definition_file", "d/e.py"},
                                          {"relation", "uses"},
                                          {"source_file", "pkg/a.py"},
                                          {"confidence_score", 0.5},
                                          {"confidence", "INFERRED"}}));
}

// Paths are stored partly under the real directory and partly under a symlink to it, while the
// root is given as the symlink. Comparing path text alone would miss the files under real/, so
// links have to be resolved before the root is stripped.
TEST_F(BuildTest, StoredPathsUnderTheRootBecomeRelative) {
  testing::TempTree tree({{"real/src/a.py", ""}});
  tree.symlink(tree.path("real"), "link");
  const std::string root = tree.path("link");
  Json a = code_node("a", tree.path("real/src/a.py"));
  a["definition_file"] = tree.path("link/src/a.py");
  // The file outside the root must stay absolute, and the relative path with a backslash must only
  // have its separator changed.
  Json rec = {{"nodes", Json::array({a, code_node("o", "/elsewhere/o.py"), code_node("w", "win\\w.py")})},
              {"edges", {edge("a", "o", "uses")}},
              {"hyperedges", {{{"id", "h"}, {"nodes", {"a", "o"}}, {"source_file", tree.path("real/h.md")}}}}};
  KnowledgeGraph g = build_from_json(rec, false, root);
  EXPECT_EQ(g.node_data("a")->value("source_file", ""), "src/a.py");
  EXPECT_EQ(g.node_data("a")->value("definition_file", ""), "src/a.py");
  EXPECT_EQ(g.node_data("o")->value("source_file", ""), "/elsewhere/o.py");
  EXPECT_EQ(g.node_data("w")->value("source_file", ""), "win/w.py");
  // The edge was given an empty source_file and takes over that of node a, in its shortened form;
  // the raw temporary path must not leak in here.
  EXPECT_EQ(edge_data(g, "a", "o")["source_file"], "src/a.py");
  EXPECT_EQ(g.graph_attrs()["hyperedges"][0]["source_file"], "h.md");
}

// Schema findings do not stop a build. They are grouped by kind into a single line with a count
// and one example for each kind, so a large faulty extraction does not flood the output.
TEST_F(BuildTest, ValidationFindingsAreSummarisedInOneLine) {
  Json rec = parse_text(R"({
    "nodes": [{"id": "a", "file_type": "code"},
              {"id": "b", "label": "B", "file_type": "code"},
              {"id": "c", "label": "C", "file_type": "code", "source_file": "c.py"}],
    "edges": [{"source": "a", "target": "zzz", "relation": "calls", "confidence": "EXTRACTED", "source_file": "a.py"},
              {"source": "a", "target": "c", "relation": "calls", "confidence": true, "source_file": "a.py"}]})");
  KnowledgeGraph g = build_from_json(rec);
  ASSERT_EQ(lines.size(), 1u);
  // The four issues are one missing label (a), two missing source_file fields (a and b) and the
  // boolean confidence on edge 1. The edge to the unknown node zzz is not counted among them. Each
  // example is the first finding of its kind, and values are printed in Python style, so true
  // reads 'True'.
  EXPECT_EQ(lines[0],
            "[kelvora] Extraction warning (4 issues): 1x missing required field 'label' (e.g. Node 0 (id='a') missing "
            "required field 'label'); 2x missing required field 'source_file' (e.g. Node 0 (id='a') missing required "
            "field 'source_file'); 1x other schema issue (e.g. Edge 1 has invalid confidence 'True' - must be one of "
            "['AMBIGUOUS', 'EXTRACTED', 'INFERRED'])");
  EXPECT_EQ(g.number_of_nodes(), 3u);
  EXPECT_EQ(edge_data(g, "a", "c")["confidence"], true);  // kept as given
}

// Broken entries sit in front of good ones on purpose: the build has to step over each of them and
// still reach a, b and their edge.
TEST_F(BuildTest, UnusableEntriesAreSkippedAndTheRestBuilt) {
  Json rec = parse_text(R"({
    "nodes": ["stray", {"label": "no id"}, {"id": ["x"], "label": "L"}, {"id": null, "label": "N"},
              {"id": "a", "label": "A", "file_type": "code", "source_file": "a.py"},
              {"id": "b", "label": "B", "file_type": "code", "source_file": "b.py"}],
    "edges": [7, {"source": ["a"], "target": "b", "relation": "calls"},
              {"source": "a", "relation": "calls"},
              {"source": true, "target": "b", "relation": "calls"},
              {"source": "a", "target": "b", "relation": "calls", "confidence": "EXTRACTED", "source_file": "a.py"}]})");
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.node_ids(), (Strings{"a", "b"}));
  EXPECT_EQ(edges_of(g), (Edges{{"a", "b", "calls"}}));
  // The schema summary starts with "[kelvora] Extraction warning" and would also be in `lines`;
  // the prefix filter leaves just the warnings about skipped entries.
  Strings warnings;
  for (const auto& l : lines) {
    if (l.rfind("[kelvora] WARNING: ", 0) == 0) warnings.push_back(l);
  }
  // Only list-valued or null node ids and the list-valued edge end get a warning of this kind. The
  // stray string, the node without an id, the number 7, the edge without a target and the edge
  // from true vanish without one.
  EXPECT_EQ(warnings, (Strings{"[kelvora] WARNING: skipping node with non-hashable id ['x'] (must be a string).",
                               "[kelvora] WARNING: skipping node with non-hashable id None (must be a string).",
                               "[kelvora] WARNING: skipping edge with non-hashable endpoint (source=['a'], "
                               "target='b')."}));
}

// Three shapes are tried: a list in place of the map, a map with members of the wrong type, and an
// empty map. Each gives an empty graph and one summary line rather than an exception.
TEST_F(BuildTest, MalformedTopLevelBuildsAnEmptyGraph) {
  for (const char* text : {R"([1, 2])", R"({"nodes": 5, "edges": "x"})", R"({})"}) {
    // The fixture lives for the whole test, so lines from the previous round have to go before the
    // count of one can hold.
    lines.clear();
    Json rec = parse_text(text);
    KnowledgeGraph g = build_from_json(rec);
    EXPECT_EQ(g.number_of_nodes(), 0u) << text;
    EXPECT_FALSE(g.graph_attrs().contains("hyperedges")) << text;
    ASSERT_EQ(lines.size(), 1u) << text;
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the line begins with the prefix.
    EXPECT_EQ(lines[0].rfind("[kelvora] Extraction warning (", 0), 0u) << lines[0];
  }
}

// Members are matched to the built nodes with the same id normalisation as edge ends: "Foo.Bar"
// becomes foo_bar and the unknown "ghost" is removed.
TEST_F(BuildTest, HyperedgeRevalidation) {
  Json rec = {{"nodes", Json::array({code_node("foo_bar", "f.py"), code_node("main", "m.py")})},
              {"edges", Json::array()},
              {"hyperedges",
               {{{"id", "keep"}, {"label", "K"}, {"nodes", {"Foo.Bar", "main", "ghost", "foo_bar"}}},
                {{"id", "gone"}, {"label", "G"}, {"nodes", {"x", "y"}}},
                "not a map",
                {{"id", "nolist"}, {"nodes", "main"}}}}};
  KnowledgeGraph g = build_from_json(rec);
  const Json& hs = g.graph_attrs()["hyperedges"];
  // Of four entries only "gone" is dropped, since none of its members exist. An entry that is not
  // a map, or whose nodes is not a list, has no members to check and passes through unchanged.
  ASSERT_EQ(hs.size(), 3u);
  // Two spellings of one node both stay: revalidation removes no repeats.
  EXPECT_EQ(hs[0]["nodes"], Json::array({"foo_bar", "main", "foo_bar"}));
  EXPECT_EQ(hs[1], "not a map");
  EXPECT_EQ(hs[2]["nodes"], "main");
  EXPECT_EQ(lines, (Strings{"[kelvora] WARNING: dropping hyperedge 'gone' \u2014 none of its members ['x', 'y'] match "
                            "built nodes."}));
}

// An empty list and an absent key mean different things in the graph attributes: the list remains
// when hyperedges were given but none survived, and the extra warning announces it.
TEST_F(BuildTest, DroppingEveryHyperedgeLeavesAnEmptyListWithAWarning) {
  Json rec = {{"nodes", Json::array({code_node("a", "a.py")})},
              {"edges", Json::array()},
              {"hyperedges", {{{"label", "G"}, {"nodes", {"x"}}}}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.graph_attrs()["hyperedges"], Json::array());
  // The hyperedge has no id, so the message shows '?' in its place.
  EXPECT_EQ(lines, (Strings{"[kelvora] WARNING: dropping hyperedge '?' \u2014 none of its members ['x'] match built "
                            "nodes.",
                            "[kelvora] WARNING: all 1 hyperedge(s) were dropped by member revalidation; graph.json's "
                            "hyperedge set will be emptied on the next export."}));

  // An input list that was empty from the start loses nothing, so the attribute is not set at all.
  Json empty = {{"nodes", Json::array({code_node("a", "a.py")})}, {"edges", Json::array()}, {"hyperedges", Json::array()}};
  EXPECT_FALSE(build_from_json(empty).graph_attrs().contains("hyperedges"));
}

// Hyperedges may name their members under other keys. The normalised entry keeps only nodes, so
// the alias keys must be gone from the result.
TEST_F(BuildTest, HyperedgeMemberAliasesAreNormalised) {
  Json rec = {{"nodes", Json::array({code_node("a", "a.py"), code_node("b", "b.py")})},
              {"edges", Json::array()},
              {"hyperedges",
               {{{"id", "h1"}, {"members", {{{"id", "a"}}, "b"}}, {"node_ids", {"zzz"}}},
                {{"id", "h2"}, {"nodes", {"a"}}, {"members", {"b"}}}}}};
  KnowledgeGraph g = build_from_json(rec);
  const Json& hs = g.graph_attrs()["hyperedges"];
  // In h1 members fills nodes, the member object {"id": "a"} is unwrapped to "a", and node_ids is
  // discarded, so its "zzz" never becomes a member.
  EXPECT_EQ(hs[0], (Json{{"id", "h1"}, {"nodes", {"a", "b"}}}));
  // h2 already has nodes, so its members list is dropped without being merged, and without a
  // warning, as the single expected line shows.
  EXPECT_EQ(hs[1], (Json{{"id", "h2"}, {"nodes", {"a"}}}));
  EXPECT_EQ(lines, (Strings{"[kelvora] WARNING: hyperedge 'h1' uses field 'members' instead of 'nodes'; normalizing."}));
}

// Calls the member clean-up on its own. It returns a new list in which member objects are replaced
// by their ids, unusable members are reported and left out, and repeats are removed with the first
// occurrence kept.
TEST_F(BuildTest, CoerceHyperedgeMemberRefs) {
  Json he = {{"id", "h"}};
  Json members = Json::parse(R"([{"id": 3}, {"id": null}, {"name": "x"}, {"id": ""}, {"id": [1]}, [1, 2],
                                  "a", "a", 3, "3", 1, 1.0, true, null, {"id": "a"}, {"id": 2.5}])");
  Json got = coerce_hyperedge_member_refs(he, members);
  // The object {"id": 3} gives the text "3", while the bare 3 stays a number and counts as a
  // different member; the later "3" is then a repeat. 1.0 and true both compare equal to 1 and are
  // dropped too, as they would be in a Python set. null is kept, and {"id": 2.5} becomes "2.5".
  EXPECT_EQ(got, Json::parse(R"(["3", "a", 3, 1, null, "2.5"])"));
  // Five members are unusable and each is named in input order. Repeats are dropped silently, so
  // they have no line here.
  EXPECT_EQ(lines,
            (Strings{"[kelvora] WARNING: hyperedge 'h' has a member object with no usable 'id' ({'id': None}); "
                     "dropping that member.",
                     "[kelvora] WARNING: hyperedge 'h' has a member object with no usable 'id' ({'name': 'x'}); "
                     "dropping that member.",
                     "[kelvora] WARNING: hyperedge 'h' has a member object with no usable 'id' ({'id': ''}); "
                     "dropping that member.",
                     "[kelvora] WARNING: hyperedge 'h' has a member object with no usable 'id' ({'id': [1]}); "
                     "dropping that member.",
                     "[kelvora] WARNING: hyperedge 'h' has an unusable member reference [1, 2]; dropping that "
                     "member."}));
  lines.clear();
  // A hyperedge without an id is reported as '?', and an empty list is just as unusable a member
  // as a filled one. Only the message matters here, so the returned list is ignored.
  coerce_hyperedge_member_refs(Json::object(), Json::array({Json::array()}));
  EXPECT_EQ(lines, (Strings{"[kelvora] WARNING: hyperedge '?' has an unusable member reference []; dropping that "
                            "member."}));
}

// The warning prints the rejected member, so printing has to cope with deep nesting. The member
// here is a list nested 900 levels deep.
TEST_F(BuildTest, DeeplyNestedMemberIsReportedWithoutExhaustingTheStack) {
  std::string text;
  for (int i = 0; i < 900; ++i) text += "[";
  for (int i = 0; i < 900; ++i) text += "]";
  Json members = Json::array({Json::parse(text)});
  Json got = coerce_hyperedge_member_refs(Json{{"id", "h"}}, members);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(lines.size(), 1u);
  // All 900 opening brackets must appear in a row, so the member is printed in full and not cut
  // short.
  EXPECT_NE(lines[0].find(std::string(900, '[')), std::string::npos);
}

// Numbers become the text Python prints for them: 10.0 keeps its ".0", and very large or small
// reals use an exponent of at least two digits, as in "1e-05". Booleans, null, text and lists come
// back unchanged.
TEST(BuildHelpers, CoerceIdAndHashable) {
  struct Case {
    Json in;
    Json want;
  };
  // The largest unsigned 64-bit value is included because it does not fit a signed integer; a
  // conversion through a signed type would print a negative number.
  const std::vector<Case> cases = {
      {10, "10"},          {-3, "-3"},     {10.0, "10.0"},   {2.5, "2.5"},         {1e16, "1e+16"},
      {1e-5, "1e-05"},     {"x", "x"},     {true, true},     {nullptr, nullptr},   {Json::array({1}), Json::array({1})},
      {static_cast<std::uint64_t>(18446744073709551615ull), "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce_id(c.in), c.want) << c.in.dump();
  // Scalars can serve as keys, lists and maps cannot. null passes here although the build still
  // skips a node whose id is null.
  EXPECT_TRUE(hashable("x"));
  EXPECT_TRUE(hashable(nullptr));
  EXPECT_TRUE(hashable(1.5));
  EXPECT_FALSE(hashable(Json::array()));
  EXPECT_FALSE(hashable(Json::object()));
}

// Running the conversion again must change nothing, since ids that are already text are left
// alone. Hyperedge members are converted only when they are bare numbers: 1 becomes "1", but the
// object {"id": 4} is not opened at this step.
TEST(BuildHelpers, CoerceNonStringIdsIsIdempotent) {
  Json rec = Json::parse(R"({"nodes": [{"id": 1}, {"id": "x"}], "edges": [{"source": 1, "target": 2.0, "from": 3, "to": "y"}],
                             "hyperedges": [{"nodes": [1, "x", {"id": 4}]}]})");
  coerce_non_string_ids(rec);
  Json once = rec;
  coerce_non_string_ids(rec);
  EXPECT_EQ(rec, once);
  EXPECT_EQ(rec, Json::parse(R"({"nodes": [{"id": "1"}, {"id": "x"}], "edges": [{"source": "1", "target": "2.0", "from": "3", "to": "y"}],
                                 "hyperedges": [{"nodes": ["1", "x", {"id": 4}]}]})"));
}

// The graph is undirected by default, so asking for b, a finds the edge that was added as a, b.
TEST(BuildHelpers, EdgeDataExpectsTheEdge) {
  KnowledgeGraph g;
  g.add_edge("a", "b", Json{{"relation", "calls"}});
  g.add_node("c");
  EXPECT_EQ(edge_data(g, "b", "a")["relation"], "calls");
  ASSERT_EQ(edge_datas(g, "a", "b").size(), 1u);
  // Comparing addresses shows that edge_datas hands out pointers to the graph's own records and
  // not copies.
  EXPECT_EQ(edge_datas(g, "a", "b")[0], &edge_data(g, "a", "b"));
  // Two existing nodes without an edge and a node that is not in the graph fail in the same way,
  // with a ValueError, so a caller has one error to handle.
  EXPECT_THROW(edge_data(g, "a", "c"), ValueError);
  EXPECT_THROW(edge_data(g, "a", "nope"), ValueError);
}

// The size is pinned so that adding or removing a suffix has to be a deliberate change made here
// as well. A suffix outside the table gives no value, which the language filter treats as an
// unknown family.
TEST(BuildHelpers, EdgeLanguageFamilyTable) {
  EXPECT_EQ(detail::EDGE_LANG_FAMILY.size(), 35u);
  EXPECT_EQ(detail::edge_lang_family(".metal"), "c");
  EXPECT_EQ(detail::edge_lang_family(".groovy"), "jvm");
  EXPECT_FALSE(detail::edge_lang_family(".vue").has_value());
}

// Identity reconciliation as it shows in the assembled graph.
TEST_F(BuildTest, LegacySemanticIdsAreRemappedWithTheirEdges) {
  // Semantic nodes carry shorter ids than the stamped file node. From the path src/app/main.go the
  // full stem is src_app_main, so main_parse becomes src_app_main_parse, and app_main becomes
  // src_app_main, an id that is already taken by the file node.
  Json rec = {{"nodes", Json::array({code_node("src_app_main", "src/app/main.go", "main.go"),
                                     {{"id", "main_parse"}, {"label", "parse"}, {"file_type", "concept"},
                                      {"source_file", "src/app/main.go"}, {"source_location", nullptr}},
                                     {{"id", "app_main"}, {"label", "main module"}, {"file_type", "concept"},
                                      {"source_file", "src/app/main.go"}}})},
              {"edges", {edge("main_parse", "src_app_main", "uses")}},
              {"hyperedges", {{{"id", "h"}, {"nodes", {"main_parse"}}}}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_TRUE(g.has_node("src_app_main_parse"));
  EXPECT_FALSE(g.has_node("main_parse"));
  // app_main became src_app_main: the later record's fields merge into the stamped node.
  EXPECT_FALSE(g.has_node("app_main"));
  EXPECT_EQ(g.node_data("src_app_main")->value("label", ""), "main module");
  // The edge and the hyperedge refer to the old id main_parse; both must follow the node to its
  // new id, or they would be dropped as dangling.
  EXPECT_EQ(edges_of(g), (Edges{{"src_app_main_parse", "src_app_main", "uses"}}));
  EXPECT_EQ(g.graph_attrs()["hyperedges"][0]["nodes"], Json::array({"src_app_main_parse"}));
}

// Two document nodes of one file whose ids differ by the suffix _doc are the same document, and
// the suffixed one is kept.
TEST_F(BuildTest, DocumentTwinsFoldIntoTheSemanticNode) {
  auto doc = [](const std::string& id, const std::string& src, const std::string& type = "document") {
    return Json{{"id", id}, {"label", id}, {"file_type", type}, {"source_file", src}};
  };
  Json rec = {{"nodes", Json::array({doc("docs_guide", "docs/guide.md"), doc("docs_guide_doc", "docs/guide.md"),
                                     code_node("x", "x.py")})},
              {"edges", {edge("x", "docs_guide", "references"), edge("docs_guide", "docs_guide_doc", "contains")}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.node_ids(), (Strings{"docs_guide_doc", "x"}));
  // The contains edge between the twins would become a loop once they are one node. Contains loops
  // are normally kept, so this one goes because of the fold and not because of the loop filter for
  // imports.
  EXPECT_EQ(edges_of(g), (Edges{{"x", "docs_guide_doc", "references"}}));

  Json other = {{"nodes", Json::array({doc("docs_guide", "docs/guide.md", "concept"),
                                       doc("docs_guide_doc", "docs/guide.md")})},
                {"edges", Json::array()}};
  // If the node without the suffix is a concept and not a document, nothing is folded and both
  // remain.
  EXPECT_EQ(build_from_json(other).number_of_nodes(), 2u);
}

// A semantic node without the syntax stamp gives way to the stamped node with the same file and
// label. Labels are compared without surrounding blanks, so " foo " matches "foo", and the edge is
// moved over to the surviving id.
TEST_F(BuildTest, GhostNodesFoldIntoTheirCanonicalNode) {
  Json semantic = {{"id", "foo_concept"}, {"label", " foo "}, {"file_type", "concept"}, {"source_file", "src/a.go"}};
  Json rec = {{"nodes", Json::array({code_node("src_a_foo", "src/a.go", "foo"), semantic, code_node("z", "z.go")})},
              {"edges", {edge("z", "foo_concept", "calls")}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.node_ids(), (Strings{"src_a_foo", "z"}));
  EXPECT_EQ(edges_of(g), (Edges{{"z", "src_a_foo", "calls"}}));

  // Two stamped nodes of that file and label: the semantic one stays.
  Json twice = {{"nodes", Json::array({code_node("src_a_foo", "src/a.go", "foo"), code_node("src_a_foo_2", "src/a.go", "foo"),
                                       semantic})},
                {"edges", Json::array()}};
  // With two candidates there is no telling which one is meant, so the node is left alone instead
  // of being merged into an arbitrary one.
  EXPECT_TRUE(build_from_json(twice).has_node("foo_concept"));
}

// A concept labelled with a file's name folds into that file's node even though the two records
// come from different files, notes.md and pkg/a.go. Here the label alone connects them, so it has
// to point to exactly one file node.
TEST_F(BuildTest, ConceptNamedLikeOneFileNodeFoldsIntoIt) {
  Json concept_node = {{"id", "a_go"}, {"label", "a.go"}, {"file_type", "concept"}, {"source_file", "notes.md"}};
  Json rec = {{"nodes", Json::array({code_node("pkg_a", "pkg/a.go", "a.go"), concept_node, code_node("m", "m.go")})},
              {"edges", {edge("m", "a_go", "uses")}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_FALSE(g.has_node("a_go"));
  EXPECT_EQ(edges_of(g), (Edges{{"m", "pkg_a", "uses"}}));

  Json two = {{"nodes", Json::array({code_node("pkg_a", "pkg/a.go", "a.go"), code_node("lib_a", "lib/a.go", "a.go"),
                                     concept_node})},
              {"edges", Json::array()}};
  // pkg/a.go and lib/a.go both carry the label a.go, so the concept stays a node of its own.
  EXPECT_TRUE(build_from_json(two).has_node("a_go"));
}

// A reference can still use an id built from a shorter stem of the path. Nothing is called
// app_main_parse, but the node from src/app/main.go would once have had that id, so the edge is
// led to src_app_main_parse.
TEST_F(BuildTest, OldStemAliasesResolveUnclaimedReferences) {
  Json rec = {{"nodes", Json::array({code_node("src_app_main_parse", "src/app/main.go", "parse"), code_node("m", "m.go")})},
              {"edges", {edge("m", "app_main_parse", "calls")}}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(edges_of(g), (Edges{{"m", "src_app_main_parse", "calls"}}));
  // Two nodes claim main_parse: the reference resolves to nothing.
  Json claimed = {{"nodes", Json::array({code_node("src_app_main_parse", "src/app/main.go", "parse"),
                                         code_node("lib_main_parse", "lib/main.py", "parse"), code_node("m", "m.go")})},
                  {"edges", {edge("m", "main_parse", "uses")}}};
  // The relation is uses, which the language filter lets through between .go and .py, so the
  // missing edge is due to the ambiguous alias alone.
  EXPECT_EQ(build_from_json(claimed).number_of_edges(), 0u);
}

// File nodes that share a label get directory parts put in front of it until they differ. The node
// "run" lies in the same file but has a label of its own, so it stays as it is.
TEST_F(BuildTest, CollidingFileLabelsAreDisambiguated) {
  Json rec = {{"nodes", Json::array({code_node("src_index", "src/index.ts", "index.ts"),
                                     code_node("lib_index", "lib/index.ts", "index.ts"),
                                     code_node("src_index_run", "src/index.ts", "run")})},
              {"edges", Json::array()}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.node_data("src_index")->value("label", ""), "src/index.ts");
  EXPECT_EQ(g.node_data("lib_index")->value("label", ""), "lib/index.ts");
  EXPECT_EQ(g.node_data("src_index_run")->value("label", ""), "run");
}

TEST_F(BuildTest, ManyNodesAndEdgesBuildCorrectly) {
  // Sized so that any quadratic step would stand out in the suite's run time.
  constexpr int N = 20000;
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int i = 0; i < N; ++i) {
    std::string dir = "d" + std::to_string(i % 97);
    // The running number makes both the id and the folder unique, while the label is the same for
    // all 20000 nodes, so relabelling has to tell every one of them apart.
    nodes.push_back(code_node(dir + "_index_" + std::to_string(i), dir + "/x" + std::to_string(i) + "/index.py",
                              "index.py"));
  }
  for (int i = 0; i < 3 * N; ++i) {
    // The sources go through all nodes three times, and i / N moves the target on by one each
    // time: node 0 gets edges to nodes 1, 2 and 3. The records for one source therefore point to
    // different nodes.
    edges.push_back(edge(nodes[i % N]["id"].get<std::string>(), nodes[(i * 7 + i / N + 1) % N]["id"].get<std::string>(),
                         "calls"));
  }
  Json rec = {{"nodes", nodes}, {"edges", edges}};
  KnowledgeGraph g = build_from_json(rec);
  EXPECT_EQ(g.number_of_nodes(), static_cast<std::size_t>(N));
  // Only a lower bound is checked, because in an undirected graph records for the same pair in
  // opposite directions merge, which brings the count below 3 * N.
  EXPECT_GT(g.number_of_edges(), static_cast<std::size_t>(N));
  // Node 0 lies in d0/x0/index.py, and one folder in front of the name is already enough to tell
  // it apart, so d0 is not added.
  EXPECT_EQ(g.node_attrs(0)["label"], "x0/index.py");
}

// Removes a middle node so that the indices behind it have to move up, once for each kind of
// graph. The edges are chosen so that the same expectations hold in both, including the neighbour
// lists.
TEST(GraphRemoveNodes, RemainingNodesEdgesAndAdjacencyKeepTheirOrder) {
  for (bool directed : {false, true}) {
    KnowledgeGraph g(directed);
    for (const char* id : {"a", "b", "c", "d"}) g.add_node(id, Json{{"label", id}});
    g.add_edge("d", "a", Json{{"relation", "r1"}});
    g.add_edge("a", "b", Json{{"relation", "r2"}});
    g.add_edge("c", "a", Json{{"relation", "r3"}});
    g.add_edge("c", "d", Json{{"relation", "r4"}});
    g.add_edge("b", "b", Json{{"relation", "r5"}});
    // The unknown id and the repeated "b" must be harmless: the list is handled as a set of nodes
    // to remove, not as a strict request.
    g.remove_nodes(Strings{"b", "missing", "b"});
    EXPECT_EQ(g.node_ids(), (Strings{"a", "c", "d"})) << directed;
    EXPECT_FALSE(g.has_node("b"));
    EXPECT_EQ(g.node_data("d")->value("label", ""), "d");
    // Of five edges, r2 and the loop r5 touch b and go; r1, r3 and r4 remain. Looking up c, d
    // afterwards shows that attributes still belong to the right edge after the renumbering.
    ASSERT_EQ(g.number_of_edges(), 3u);
    EXPECT_EQ(edge_data(g, "c", "d")["relation"], "r4");
    EXPECT_EQ(g.predecessors("a"), (Strings{"d", "c"}));
    EXPECT_EQ(g.successors("c"), (Strings{"a", "d"}));
    EXPECT_EQ(g.degree("a"), 2u);
    EXPECT_EQ(g.degree("d"), 2u);
    // Adding after removal uses the renumbered indices.
    g.add_edge("a", "e", Json{{"relation", "r6"}});
    EXPECT_EQ(*g.index_of("e"), 3u);
    EXPECT_EQ(edge_data(g, "a", "e")["relation"], "r6");
  }
}


// Every node with its attributes, then every edge with its ends and attributes, in graph order.
Strings graph_lines(const KnowledgeGraph& g) {
  // Attributes are written as text, so comparing two graphs this way asks for the same printed
  // form in the same order, and a failure shows the differing line directly.
  Strings out;
  for (NodeIndex n = 0; n < g.number_of_nodes(); ++n) out.push_back(g.node_id(n) + " " + g.node_attrs(n).dump());
  for (const EdgeRef& e : g.edges())
    out.push_back(g.node_id(e.u) + " -- " + g.node_id(e.v) + " " + g.edge_attrs(e.edge).dump());
  return out;
}

// Makes a new record for each item, so a build from the result cannot change the JSON it came
// from.
extraction::RecordList records_of(const Json& items) {
  extraction::RecordList out;
  for (const Json& item : items) out.push_back(extraction::make_record(item));
  return out;
}

// The JSON build serves as the reference: no expected graph is written down, and building from
// records must give the same nodes, edges and messages for the same input.
TEST_F(BuildTest, RecordsBuildTheSameGraphAndWarningsAsTheirJson) {
  struct Case {
    const char* name;
    const char* nodes;
    const char* edges;
  };
  // Each case mixes good entries with aliases, repeats, unusable ids or dangling ends, because the
  // two entry points are likeliest to drift apart in how they repair and report those. Kept and
  // dropped edges sit side by side, so a difference in order shows as well.
  const std::vector<Case> cases = {
      {"aliases of ends, relation and confidence; numbers as ids and weights",
       R"([{"id": 10, "label": "ten", "file_type": "code", "source_file": "x.py"},
           {"id": 2.5, "name": "half", "file_type": "markdown", "path": "x.md"},
           {"id": "a", "label": "a", "source_file": "x.py"}])",
       R"([{"from": 10, "to": "a", "type": "calls", "confidence": 0.7, "source_file": "x.py", "weight": "2.5"},
           {"source": 2.5, "target": 10, "relation": "uses", "confidence": "EXTRACTED", "weight": -1,
            "confidence_score": "1_0"},
           {"source": "a", "target": "a", "relation": "imports", "confidence": "EXTRACTED", "source_file": "x.py"}])"},
      {"repeated ids, a sourceless stub, dangling and repeated edges",
       R"([{"id": "f", "label": "f", "file_type": "code", "source_file": "f.py", "_origin": "ast"},
           {"id": "f", "label": "stub", "file_type": "code", "_origin": "ast"},
           {"id": "g", "label": "g", "file_type": "code", "source_file": "g.py"},
           {"id": "g", "label": "g2", "file_type": "code", "source_file": "g.py", "extra": [1, {"k": null}]}])",
       R"([{"source": "f", "target": "g", "relation": "calls", "confidence": "EXTRACTED", "source_file": "f.py"},
           {"source": "g", "target": "f", "relation": "calls", "confidence": "EXTRACTED", "source_file": ""},
           {"source": "f", "target": "g", "relation": "uses", "confidence": "EXTRACTED"},
           {"source": "f", "target": "nowhere", "relation": "calls", "confidence": "EXTRACTED"},
           {"source": "F", "target": "g", "relation": "references", "confidence": "MAYBE", "source_file": "f.py"},
           {"source": ["f"], "target": "g", "relation": "calls", "confidence": "EXTRACTED"},
           {"source": null, "target": "g", "relation": "calls"}])"},
      {"unusable ids, a renamed source field, missing fields",
       R"([{"id": null, "label": "n"}, {"id": true, "label": "t", "file_type": "code", "source_file": "t.py"},
           {"id": "s", "label": "s", "file_type": "code", "source": "s.py"},
           {"label": "no id", "file_type": "code", "source_file": "n.py"},
           {"id": "w", "label": "w", "file_type": "code", "source_file": "win\\w.py", "definition_file": "d\\w.py"}])",
       R"([{"source": "s", "target": "w", "relation": "calls", "confidence": "INFERRED"},
           {"source": "w", "target": "s", "relation": "calls"}])"},
      {"a document's twin, an older id recipe, families apart",
       R"([{"id": "readme", "label": "readme", "file_type": "document", "source_file": "readme.md"},
           {"id": "readme_doc", "label": "README", "file_type": "document", "source_file": "readme.md"},
           {"id": "main_run", "label": "run", "file_type": "code", "source_file": "src/app/main.go"},
           {"id": "p", "label": "p.py", "file_type": "code", "source_file": "p.py", "_origin": "ast",
            "source_location": "L1"},
           {"id": "q", "label": "q.go", "file_type": "code", "source_file": "q.go", "_origin": "ast",
            "source_location": "L1"}])",
       R"([{"source": "readme", "target": "main_run", "relation": "mentions", "confidence": "EXTRACTED"},
           {"source": "readme", "target": "readme_doc", "relation": "mentions", "confidence": "EXTRACTED"},
           {"source": "p", "target": "q", "relation": "calls", "confidence": "INFERRED", "source_file": "p.py"},
           {"source": "p", "target": "q", "relation": "imports", "confidence": "EXTRACTED", "source_file": "p.py"},
           {"source": "p", "target": "main_run", "relation": "uses", "confidence": "EXTRACTED"}])"},
      {"relations and confidences set, or just short of it",
       R"([{"id": "a", "label": "a", "file_type": "code", "source_file": "a.py"},
           {"id": "b", "label": "b", "file_type": "code", "source_file": "b.py"},
           {"id": "c", "label": "c", "file_type": "code", "source_file": "c.py"},
           {"id": "d", "label": "d", "file_type": "code", "source_file": "d.py"}])",
       R"([{"confidence": "AMBIGUOUS", "relation": "uses", "type": "calls", "source": "a", "target": "b"},
           {"source": "a", "target": "c", "relation": "uses", "confidence": "", "confidence_score": 0.4},
           {"source": "a", "target": "d", "relation": "", "type": "calls", "confidence": "EXTRACTED"},
           {"source": "b", "target": "c", "relation": "uses", "confidence": null, "confidence_score": 0.2},
           {"source": "b", "target": "d", "relation": "uses", "confidence_score": 0.3},
           {"source": "c", "target": "d", "relation": null, "confidence": 0.6}])"},
  };
  for (const Case& c : cases) {
    for (bool directed : {false, true}) {
      const std::string name = std::string(c.name) + (directed ? " (directed)" : "");
      const Json nodes = Json::parse(c.nodes);
      const Json edges = Json::parse(c.edges);
      lines.clear();
      // build_from_json repairs its argument in place. It is given a temporary built from copies,
      // so nodes and edges are still in their raw form when the records are made from them below.
      const KnowledgeGraph from_json = build_from_json(Json{{"nodes", nodes}, {"edges", edges}}, directed);
      // The messages have to be copied before the next clear, as both builds write into the same
      // vector.
      const Strings json_lines = lines;
      lines.clear();
      const KnowledgeGraph from_records = build_from_records(records_of(nodes), records_of(edges), directed);
      EXPECT_EQ(graph_lines(from_records), graph_lines(from_json)) << name;
      // The whole lists are compared, so wording, number and order of the messages must agree.
      EXPECT_EQ(lines, json_lines) << name;
      EXPECT_EQ(from_records.is_directed(), directed) << name;
    }
  }
}

// Records are handed over as shared pointers, so the caller may still hold one that the build
// wants to repair. The build has to work on a copy of such a record; the owner must not see its
// fields change.
TEST_F(BuildTest, RecordsHeldElsewhereOrListedTwiceAreNotChangedOutside) {
  const Json node = {{"id", "a"}, {"name", "A"}, {"file_type", "markdown"}, {"source_file", "a.md"}};
  const Json other = code_node("b", "b.py");
  extraction::RecordPtr held = extraction::make_record(node);
  extraction::RecordPtr link = extraction::make_record(Json{{"from", "a"}, {"to", "b"}, {"relation", "uses"}});
  // These are copies of the records, not further pointers to them, so they keep the state from
  // before the build.
  const Record held_before = *held;
  const Record link_before = *link;
  // The lists also contain null entries, which are skipped, and the same record twice, which must
  // lead to one node a and not be repaired twice over. After the move the local pointers still
  // keep their records alive.
  extraction::RecordList nodes = {held, nullptr, extraction::make_record(other), held};
  extraction::RecordList edges = {link, nullptr};
  KnowledgeGraph g = build_from_records(std::move(nodes), std::move(edges));
  EXPECT_EQ(g.node_ids(), (Strings{"a", "b"}));
  // This node needed repairs, name to label and markdown to document, so the unchanged record
  // checked below proves that they were made on something other than the held one.
  EXPECT_EQ(g.node_attrs(0), (Json{{"file_type", "document"}, {"source_file", "a.md"}, {"label", "A"}}));
  EXPECT_EQ(edges_of(g), (Edges{{"a", "b", "uses"}}));
  EXPECT_EQ(*held, held_before);
  EXPECT_EQ(*link, link_before);
}

}  // namespace
}  // namespace kelvora::graph
