/*
 * Pins the exact wording and order of the findings that the extraction check returns for a record
 * of nodes and edges. Small helpers build well-formed items, and the tests then spoil chosen parts
 * and compare the resulting list of texts, so a change to a message or to the order of the checks
 * shows up here. The JSON check serves as the reference for the one that takes record pointers,
 * which must give the same list. The throwing form is tested last, for the way it joins the
 * findings into one message.
 */
#include "kelvora/foundation/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvora/support/errors.hpp"

namespace kf = kelvora::foundation;
using kelvora::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Carries the four required fields with an allowed file_type, so it adds no finding of its own.
Json node(const std::string& id) {
  return {{"id", id}, {"label", id}, {"file_type", "code"}, {"source_file", "a.py"}};
}

// The ends are taken as Json rather than strings so that tests can pass numbers, null or arrays as
// a source or target.
Json edge(const Json& source, const Json& target) {
  return {{"source", source},
          {"target", target},
          {"relation", "calls"},
          {"confidence", "EXTRACTED"},
          {"source_file", "a.py"}};
}

Json record(Json nodes, Json edges) {
  Json r = Json::object();
  r["nodes"] = std::move(nodes);
  r["edges"] = std::move(edges);
  return r;
}

}  // namespace

TEST(ValidateExtraction, ValidRecordHasNoFinding) {
  EXPECT_THAT(kf::validate_extraction(record(Json::array({node("a"), node("b")}),
                                             Json::array({edge("a", "b")}))),
              IsEmpty());
  // Empty lists count as present, so neither key is reported missing and nothing is thrown.
  EXPECT_NO_THROW(kf::assert_valid(record(Json::array(), Json::array())));
}

TEST(ValidateExtraction, TopLevelShape) {
  struct Case {
    const char* name;
    Json data;
    std::vector<std::string> expected;
  };
  // A value that is not an object yields one finding and ends the check. Null is treated
  // differently by key: "nodes": null is a wrong type, while null under "edges" or "links" counts
  // as missing. A null "edges" also hides a usable "links", because the presence of the key
  // decides, not its value. Findings about "links" still speak of 'edges'.
  const std::vector<Case> cases = {
      {"list", Json::array({1}), {"Extraction must be a JSON object"}},
      {"null", Json(), {"Extraction must be a JSON object"}},
      {"text", Json("x"), {"Extraction must be a JSON object"}},
      {"empty object", Json::object(), {"Missing required key 'nodes'", "Missing required key 'edges'"}},
      {"nodes not a list",
       Json{{"nodes", Json::object()}, {"edges", Json::array()}},
       {"'nodes' must be a list"}},
      {"nodes null", Json{{"nodes", nullptr}, {"edges", Json::array()}}, {"'nodes' must be a list"}},
      {"edges not a list", Json{{"nodes", Json::array()}, {"edges", "x"}}, {"'edges' must be a list"}},
      {"links not a list", Json{{"nodes", Json::array()}, {"links", 3}}, {"'edges' must be a list"}},
      {"links null", Json{{"nodes", Json::array()}, {"links", nullptr}}, {"Missing required key 'edges'"}},
      {"edges null beside links",
       Json{{"nodes", Json::array()}, {"edges", nullptr}, {"links", Json::array()}},
       {"Missing required key 'edges'"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::validate_extraction(c.data), c.expected) << c.name;
  }
}

TEST(ValidateExtraction, NodeFindingsInOrder) {
  // Each item spoils something different, and the index in the message is the position in this
  // array. Missing fields come in alphabetical order, before the findings on file_type and id, and
  // an absent id is shown as '?'. Values print in Python style: null becomes None, and an id
  // holding a single quote is wrapped in double quotes. A missing file_type is not reported as
  // invalid as well, as the last item shows.
  Json nodes = Json::array({
      "not an object",
      Json{{"label", "x"}},
      Json{{"id", "n'1"}, {"label", "x"}, {"source_file", "f"}, {"file_type", "video"}},
      Json{{"id", Json::array({"a", 1})}, {"label", "x"}, {"source_file", "f"}, {"file_type", "code"}},
      Json{{"id", 7}, {"label", "x"}, {"source_file", "f"}, {"file_type", 5}},
      Json{{"id", "q"}, {"label", "x"}, {"source_file", "f"}, {"file_type", Json::array({"code"})}},
      Json{{"id", Json{{"k", nullptr}}}, {"label", "x"}, {"source_file", "f"}},
  });
  // ElementsAre fixes both the number of findings and their order.
  EXPECT_THAT(
      kf::validate_extraction(record(nodes, Json::array())),
      ElementsAre(
          "Node 0 must be an object",
          "Node 1 (id='?') missing required field 'file_type'",
          "Node 1 (id='?') missing required field 'id'",
          "Node 1 (id='?') missing required field 'source_file'",
          "Node 2 (id=\"n'1\") has invalid file_type 'video' - must be one of ['code', 'concept', 'document', "
          "'image', 'paper', 'rationale']",
          "Node 3 has non-hashable id ['a', 1] - id must be a string",
          "Node 4 (id=7) has invalid file_type '5' - must be one of ['code', 'concept', 'document', 'image', "
          "'paper', 'rationale']",
          "Node 5 (id='q') has invalid file_type '['code']' - must be one of ['code', 'concept', 'document', "
          "'image', 'paper', 'rationale']",
          "Node 6 (id={'k': None}) missing required field 'file_type'",
          "Node 6 has non-hashable id {'k': None} - id must be a string"));
}

TEST(ValidateExtraction, EdgeFindingsInOrder) {
  // An absent target is reported once, as a missing field, and not again as an unmatched end. A
  // null confidence is present, so it is an invalid value, 'None', rather than a missing field.
  Json edges = Json::array({
      42,
      Json{{"source", "a"}},
      Json{{"source", "a"}, {"target", "zz"}, {"relation", "r"}, {"confidence", "SURE"}, {"source_file", "f"}},
      Json{{"source", Json::array({"a"})},
           {"target", Json{{"x", 1.5}}},
           {"relation", "r"},
           {"confidence", nullptr},
           {"source_file", "f"}},
  });
  // The single node "a" matters: with no known id the ends would not be looked at, and the
  // findings on edges 2 and 3 about source and target would vanish.
  EXPECT_THAT(kf::validate_extraction(record(Json::array({node("a")}), edges)),
              ElementsAre("Edge 0 must be an object",
                          "Edge 1 missing required field 'confidence'",
                          "Edge 1 missing required field 'relation'",
                          "Edge 1 missing required field 'source_file'",
                          "Edge 1 missing required field 'target'",
                          "Edge 2 has invalid confidence 'SURE' - must be one of ['AMBIGUOUS', 'EXTRACTED', "
                          "'INFERRED']",
                          "Edge 2 target 'zz' does not match any node id",
                          "Edge 3 has invalid confidence 'None' - must be one of ['AMBIGUOUS', 'EXTRACTED', "
                          "'INFERRED']",
                          "Edge 3 source ['a'] is non-hashable - must be a string",
                          "Edge 3 target {'x': 1.5} is non-hashable - must be a string"));
}

TEST(ValidateExtraction, EndsAreNotExaminedWithoutKnownIds) {
  // Both ends would be reported if any id were known: "ghost" matches nothing and the array is
  // non-hashable.
  Json edges = Json::array({edge("ghost", Json::array({1}))});
  EXPECT_THAT(kf::validate_extraction(record(Json::array(), edges)), IsEmpty());
  // Nodes whose ids are all non-hashable leave no id known either.
  Json nodes = Json::array({Json{{"id", Json::array()}, {"label", "x"}, {"file_type", "code"}, {"source_file", "f"}}});
  EXPECT_THAT(kf::validate_extraction(record(nodes, edges)),
              ElementsAre("Node 0 has non-hashable id [] - id must be a string"));
}

TEST(ValidateExtraction, IdsCompareAsTheyStand) {
  // The target in the cases below is always "Foo", which matches, so a finding can only come from
  // the source.
  Json nodes = Json::array({Json{{"id", 7}, {"label", "x"}, {"file_type", "code"}, {"source_file", "f"}},
                            node("Foo")});
  struct Case {
    Json end;
    std::vector<std::string> expected;
  };
  // Numbers compare by value, so 7.0 finds the node with id 7, but types and letter case are kept
  // apart: "7" and "foo" find nothing. The message puts the end in quotes whatever its type, so
  // the number 8 reads '8' and true reads 'True'.
  const std::vector<Case> cases = {
      {7, {}},
      {7.0, {}},
      {"Foo", {}},
      {"7", {"Edge 0 source '7' does not match any node id"}},
      {"foo", {"Edge 0 source 'foo' does not match any node id"}},
      {8, {"Edge 0 source '8' does not match any node id"}},
      {true, {"Edge 0 source 'True' does not match any node id"}},
      {nullptr, {"Edge 0 source 'None' does not match any node id"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::validate_extraction(record(nodes, Json::array({edge(c.end, "Foo")}))), c.expected)
        << c.end.dump();
  }
}

TEST(ValidateExtraction, LinksStandInForMissingEdges) {
  Json data = {{"nodes", Json::array({node("a")})}, {"links", Json::array({edge("a", "b")})}};
  EXPECT_THAT(kf::validate_extraction(data), ElementsAre("Edge 0 target 'b' does not match any node id"));
  // "edges" wins when both are there.
  data["edges"] = Json::array();
  // The links still hold the edge to the unknown "b", so an empty result shows they were not read.
  EXPECT_THAT(kf::validate_extraction(data), IsEmpty());
}

TEST(ValidateExtraction, DoesNotChangeTheRecord) {
  // The faulty items take the check through its reporting paths too, not just the path of a valid
  // record.
  Json data = record(Json::array({Json{{"id", 1}}, "x"}), Json::array({edge(1, "nope")}));
  const Json before = data;
  kf::validate_extraction(data);
  EXPECT_EQ(data, before);
}

TEST(ValidateExtraction, DeeplyNestedIdDoesNotExhaustTheStack) {
  constexpr int depth = 200000;
  Json id = Json::array();
  // Moving the value into its new parent keeps each step cheap; copying it would recurse through
  // all the levels built so far.
  for (int i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(id));
    id = std::move(outer);
  }
  // The deep value goes in last: growing an object copies its members recursively.
  Json n = {{"label", "x"}, {"file_type", "code"}, {"source_file", "f"}};
  n["id"] = std::move(id);
  Json nodes = Json::array();
  nodes.push_back(std::move(n));
  Json data = {{"edges", Json::array()}};
  data["nodes"] = std::move(nodes);
  auto errors = kf::validate_extraction(data);
  // ASSERT rather than EXPECT, because errors[0] is read next and must exist.
  ASSERT_EQ(errors.size(), 1u);
  // One innermost array plus 200000 wrappers gives 200001 brackets on each side.
  const std::string expected_id = std::string(depth + 1, '[') + std::string(depth + 1, ']');
  EXPECT_EQ(errors[0], "Node 0 has non-hashable id " + expected_id + " - id must be a string");
}

// The two checks must agree item for item, so a rule changed in one has to be changed in the
// other.
TEST(ValidateRecords, FindsWhatTheJsonCheckFindsOnTheSameItems) {
  const std::vector<Json> cases = {
      Json{{"nodes", {node("a"), node("b")}}, {"edges", {edge("a", "b")}}},
      Json::parse(R"({"nodes": [{"id": 7, "label": "x"}, {"id": [1], "file_type": "widget", "source_file": "f"},
                                {"label": "no id", "file_type": "code", "source_file": "f"}],
                      "edges": [{"source": 7, "target": 7.0, "confidence": "MAYBE"},
                                {"source": {"k": 1}, "target": "nowhere", "relation": "r", "confidence": "INFERRED",
                                 "source_file": "f"}]})"),
      Json::parse(R"({"nodes": [{"id": "\u00e9", "label": "e", "file_type": "code", "source_file": "f"}],
                      "edges": [{"source": "\u00e9", "target": "e", "relation": "r", "confidence": 1}]})"),
      // Uncommon names among the fields, and the fields in no usual order.
      Json::parse(R"({"nodes": [{"zz_extra": 1, "source_file": "f", "label": "l", "id": "a", "file_type": "paper",
                                 "another rare name": "x"}, {"rare": null, "file_type": "poem"}],
                      "edges": [{"target": "a", "weird key": [], "source": "b", "relation": "r", "source_file": "f",
                                 "confidence": "EXTRACTED"}]})"),
      // No fields at all; common names the check never asks about, among and after the asked ones.
      Json::parse(R"({"nodes": [{}, {"weight": 1, "id": "a", "community": 3, "label": "l", "source_location": "L1",
                                 "file_type": "code", "source_file": "f", "norm_label": "l"}],
                      "edges": [{}, {"weight": 1.0, "source": "a", "context": "x", "target": 5, "relation": "r",
                                 "confidence": "AMBIGUOUS", "source_file": "f", "confidence_score": 0.5},
                                {"source": "a", "target": "a", "relation": "r", "source_file": "f",
                                 "confidence": "INFERRED"}]})"),
  };
  for (const Json& data : cases) {
    std::vector<kelvora::Record> nodes, edges;
    for (const Json& n : data["nodes"]) nodes.emplace_back(n);
    for (const Json& e : data["edges"]) edges.emplace_back(e);
    // Pointers are taken only once both vectors are full, since a growing vector may move its
    // records and leave earlier pointers dangling.
    std::vector<const kelvora::Record*> node_ptrs, edge_ptrs;
    for (const auto& n : nodes) node_ptrs.push_back(&n);
    for (const auto& e : edges) edge_ptrs.push_back(&e);
    const std::vector<std::string> want = kf::validate_extraction(data);
    EXPECT_EQ(kf::validate_records(node_ptrs, edge_ptrs), want) << data.dump();
    // Without the unmatched ends: every other finding, in order.
    std::vector<std::string> matched;
    // Only the unmatched ends drop out when the third argument is false. In the second case the
    // target 'nowhere' goes, while the non-hashable source {'k': 1} stays.
    for (const std::string& e : want)
      if (e.find("does not match any node id") == std::string::npos) matched.push_back(e);
    EXPECT_EQ(kf::validate_records(node_ptrs, edge_ptrs, false), matched) << data.dump();
  }
}

TEST(AssertValid, ListsEveryFinding) {
  try {
    // The nodes are checked before the absent "edges" is reported, so the node finding comes first
    // and the header counts two.
    kf::assert_valid(Json{{"nodes", Json::array({"x"})}});
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "expected a ValueError";
  } catch (const kelvora::ValueError& e) {
    // The conversion to std::string makes this compare the text; two char pointers would be
    // compared by address.
    EXPECT_EQ(std::string(e.what()),
              "Extraction JSON has 2 error(s):\n  \u2022 Node 0 must be an object\n  \u2022 Missing required key "
              "'edges'");
  }
  EXPECT_THROW(kf::assert_valid(Json::array()), kelvora::ValueError);
}
