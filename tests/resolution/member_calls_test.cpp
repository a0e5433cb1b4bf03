// The pieces every member-call resolver builds on: parking, the indexes, the
// existing pairs and the edge record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kelvora/resolution/member_calls.hpp"

namespace {

using kelvora::Json;
using kelvora::Record;
using kelvora::extraction::RecordList;
using kelvora::testing::records_of;
using kelvora::testing::Triple;
using kelvora::testing::triples;
using ::testing::ElementsAre;
namespace r = kelvora::resolution;

// Only the location varies between calls built here. The caller is fixed at "c" and the callee at
// "bar", whatever name is handed to the parking function beside the record.
Record call_at(const std::string& location) {
  return Record(Json{{"caller_nid", "c"}, {"callee", "bar"}, {"source_file", "a.cpp"}, {"source_location", location}});
}

// Parking writes onto the node itself, as a list under its metadata that is created by the first
// call. Callee and receiver type together decide whether an entry is new, so the second call is
// dropped whole and the entry keeps "L3" instead of moving to "L9".
TEST(MemberCallParking, EntriesAreNamesOncePerPairUpToTheCap) {
  Record node(Json{{"id", "c"}});
  r::park_unresolved_member_call(&node, "bar", "Foo", "cpp", call_at("L3"));
  r::park_unresolved_member_call(&node, "bar", "Foo", "cpp", call_at("L9"));  // same pair: kept once
  r::park_unresolved_member_call(&node, "bar", "Baz", "swift", call_at(""));  // no location: no line
  // An empty location leaves the "line" key out altogether, so a reader of the list has to treat
  // it as optional.
  EXPECT_EQ(node["metadata"].json()[r::UNRESOLVED_CALLS_KEY],
            Json::parse(R"J([{"callee":"bar","receiver_type":"Foo","lang":"cpp","line":"L3"},
                            {"callee":"bar","receiver_type":"Baz","lang":"swift"}])J"));

  // Two entries are already parked, so "m0" lands at index 2 and "mN" at N + 2. The list is full
  // at 64 with "m61" at index 63, and "m62" to "m69" are refused. The callee comes from the
  // argument, since the record says "bar" each time.
  for (int i = 0; i < 70; ++i) r::park_unresolved_member_call(&node, "m" + std::to_string(i), "T", "java", call_at("L1"));
  const Json& parked = node["metadata"].json()[r::UNRESOLVED_CALLS_KEY];
  ASSERT_EQ(parked.size(), r::MAX_PARKED_CALLS_PER_NODE);
  EXPECT_EQ(parked[0]["receiver_type"], "Foo");  // the oldest stays, the 65th is dropped
  EXPECT_EQ(parked.back()["callee"], "m61");
}

// A refused call must leave the node exactly as it was. In particular no empty metadata map or
// empty list may appear as a side effect, which is why whole records are compared and not just the
// parked list.
TEST(MemberCallParking, NothingOnMissingNamesOrWrongKinds) {
  struct Case {
    const char* name;
    Json node;
    const char* callee;
    const char* type;
  };
  // The last three rows hold a value of another kind where a map or a list is needed. That value
  // is kept as it stands, null included, and not replaced to make room for the entry. In the last
  // row the inner braces build an object, {"a": 1}, and not an array.
  const std::vector<Case> cases = {
      {"empty callee", {{"id", "c"}}, "", "Foo"},
      {"empty receiver type", {{"id", "c"}}, "bar", ""},
      {"metadata not a map", {{"id", "c"}, {"metadata", "text"}}, "bar", "Foo"},
      {"metadata null", {{"id", "c"}, {"metadata", nullptr}}, "bar", "Foo"},
      {"list not a list", {{"id", "c"}, {"metadata", {{"unresolved_calls", {{"a", 1}}}}}}, "bar", "Foo"},
  };
  for (const auto& c : cases) {
    Record node(c.node);
    r::park_unresolved_member_call(&node, c.callee, c.type, "cpp", call_at("L1"));
    EXPECT_EQ(node.to_json(), c.node) << c.name;
  }
  r::park_unresolved_member_call(nullptr, "bar", "Foo", "cpp", call_at("L1"));  // no node: no crash
}

// Apart from "foo" and "foo2", each node fails for its own reason: "bar" is reached by the wrong
// relation, "stub" has no source file, "fn" has a call-like label, "ns" is a namespace, "doc" is
// not code and "dot" has a dot in its label.
TEST(MemberCallIndexes, TypeDefinitionsAreContainedTypeLikeCodeNodes) {
  const RecordList nodes = records_of(R"J([
    {"id":"f","label":"a.cpp","file_type":"code","source_file":"a.cpp"},
    {"id":"foo","label":"Foo","file_type":"code","source_file":"a.cpp"},
    {"id":"foo2","label":"f_o_o","file_type":"code","source_file":"b.cpp"},
    {"id":"bar","label":"Bar","file_type":"code","source_file":"a.cpp"},
    {"id":"stub","label":"Baz","file_type":"code","source_file":""},
    {"id":"fn","label":"run()","file_type":"code","source_file":"a.cpp"},
    {"id":"ns","label":"Space","type":"namespace","file_type":"code","source_file":"a.cpp"},
    {"id":"doc","label":"Doc","file_type":"document","source_file":"a.md"},
    {"id":"dot","label":"a.B","file_type":"code","source_file":"a.cpp"}
  ])J");
  // Nodes other than "bar" and the file itself get a "contains" edge here, so when one of them is
  // left out the cause is the node and not a missing edge.
  const RecordList edges = records_of(R"J([
    {"source":"f","target":"foo","relation":"contains"},
    {"source":"f","target":"foo2","relation":"contains"},
    {"source":"f","target":"bar","relation":"defines"},
    {"source":"f","target":"stub","relation":"contains"},
    {"source":"f","target":"fn","relation":"contains"},
    {"source":"f","target":"ns","relation":"contains"},
    {"source":"f","target":"doc","relation":"contains"},
    {"source":"f","target":"dot","relation":"contains"}
  ])J");
  const auto index = r::build_type_definition_index(nodes, edges);
  // Labels that differ in case or underscores share a key; the rest are out.
  ASSERT_EQ(index.size(), 1u);
  // The values are node ids, listed in record order under the folded label: "Foo" and "f_o_o" both
  // fold to "foo".
  EXPECT_THAT(index.at("foo"), ElementsAre("foo", "foo2"));
  // The lookup folds its argument as the index folds labels, so "FOO" finds both ids. A count of 2
  // tells the caller that the name is ambiguous.
  EXPECT_EQ(r::lookup_type(index, "FOO").count, 2u);
  EXPECT_EQ(r::lookup_type(index, "Bar").count, 0u);
  // A name made of punctuation alone finds nothing.
  EXPECT_EQ(r::lookup_type(index, "::").count, 0u);
  // The optional predicate takes nodes out before they are counted. Dropping "foo2" turns an
  // ambiguous name into a unique one, and the id can then be used.
  const auto filtered =
      r::build_type_definition_index(nodes, edges, [](const Record& n) { return n["id"] != "foo2"; });
  EXPECT_TRUE(r::lookup_type(filtered, "foo").unique());
  EXPECT_EQ(r::lookup_type(filtered, "foo").id, "foo");
}

// The two tables settle conflicts in opposite ways. The method index, keyed by owner and folded
// label, is overwritten by later edges, while the enclosing type of a method stays what the first
// edge said.
TEST(MemberCallIndexes, MethodsLaterEdgeWinsOwnerFirstEdgeWins) {
  const RecordList nodes = records_of(R"J([
    {"id":"a","label":"A"},{"id":"b","label":"B"},
    {"id":"m1","label":".run()"},{"id":"m2","label":"Run"},{"id":"m3","label":"stop"}
  ])J");
  const RecordList edges = records_of(R"J([
    {"source":"b","target":"m1","relation":"defines"},
    {"source":"a","target":"m1","relation":"method"},
    {"source":"a","target":"m2","relation":"method"},
    {"source":"a","target":"gone","relation":"method"},
    {"source":"a","target":"m3","relation":"calls"}
  ])J");
  // Edges carry only ids, so the label that forms the method key has to come from this map. An
  // edge to "gone" has no label to offer and adds nothing to either table.
  const auto map = r::build_node_map(nodes);
  r::MethodIndex methods;
  r::EnclosingTypes enclosing;
  // The order of these two calls matters. "m1" has an owner under each relation, and running
  // "method" first would make "a" its enclosing type.
  r::add_method_edges(edges, map, "defines", methods, &enclosing);
  r::add_method_edges(edges, map, "method", methods, &enclosing);
  ASSERT_NE(methods.find("a", "run"), nullptr);
  EXPECT_EQ(*methods.find("a", "run"), "m2");  // ".run()" and "Run" share a key: the later edge
  // "m1" stays filed under "b", since the overwriting happens per owner and not per method name.
  EXPECT_EQ(*methods.find("b", "run"), "m1");
  // "m3" is tied to "a" only by a "calls" edge, a relation neither pass asked for.
  EXPECT_EQ(methods.find("a", "stop"), nullptr);
  EXPECT_EQ(methods.find("a", "gone"), nullptr);
  EXPECT_EQ(enclosing.at("m1"), "b");  // the "defines" owner came first
  EXPECT_EQ(enclosing.count("gone"), 0u);
}

TEST(MemberCallIndexes, NodeMapLastDuplicateWins) {
  const auto nodes = records_of(R"J([{"id":"x","label":"first"},{"id":"x","label":"last"},{"label":"no id"}])J");
  const auto map = r::build_node_map(nodes);
  // Three records give one entry: the second "x" replaces the first, and the record without an id
  // is skipped.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ((*r::find_node(map, "x"))["label"], "last");
  EXPECT_EQ(r::find_node(map, "y"), nullptr);
}

// The map and the pair set read ids in the records themselves: a node that
// gains fields (parked calls) and an edge list that grows must not lose them.
TEST(MemberCallIndexes, NodeMapAndPairsFollowRecordsThatGrow) {
  // The lengths are chosen on purpose. A short string usually keeps its characters inside the
  // string object, so they change address when the object moves, while a long one keeps them in a
  // separate buffer. A view of an id has to survive both.
  const std::vector<std::string> ids = {"c", "a_caller_id_long_enough_to_live_on_the_heap", "x.y"};
  RecordList nodes;
  for (const auto& id : ids) nodes.push_back(kelvora::extraction::make_record(Json{{"id", id}}));
  const auto map = r::build_node_map(nodes);
  // The nodes grow after the map was built, which is the whole point: a map built afterwards would
  // pass even if its keys could go stale.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (int k = 0; k < 3; ++k)
      r::park_unresolved_member_call(r::find_node(map, ids[i]), "m" + std::to_string(k), "T", "cpp", call_at("L1"));
    for (int k = 0; k < 8; ++k) (*nodes[i])["extra_" + std::to_string(k)] = k;
  }
  // Lookups wait for a second loop so that all nodes have grown before the first one is checked.
  // Comparing addresses shows that the map leads to the same record and not to a copy.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(r::find_node(map, ids[i]), nodes[i].get()) << ids[i];
    EXPECT_EQ((*nodes[i])["metadata"].json()[r::UNRESOLVED_CALLS_KEY].size(), 3u) << ids[i];
  }
  EXPECT_EQ(r::find_node(map, ""), nullptr);

  RecordList edges = records_of(R"J([{"source":"c","target":"t","relation":"calls"}])J");
  auto pairs = r::existing_pairs(edges);
  const Record call(Json{{"caller_nid", "c"}, {"callee", "m"}});
  // The targets "t0" to "t199" are all different, so each append must succeed, and the edge list
  // grows from 1 to 201 while the pair set is in use.
  for (int k = 0; k < 200; ++k)
    EXPECT_TRUE(r::append_bound_call(edges, pairs, call, ids[k % ids.size()], "t" + std::to_string(k), "calls",
                                     r::Binding::Named));
  // This pair was read before the list grew, so it shows that the early entries still compare
  // correctly.
  EXPECT_TRUE(pairs.contains("c", "t"));
  for (int k = 0; k < 200; ++k) EXPECT_TRUE(pairs.contains(ids[k % ids.size()], "t" + std::to_string(k))) << k;
  // Pairs are directed: an edge from "c" to "t" says nothing about "t" to "c".
  EXPECT_FALSE(pairs.contains("t", "c"));
  EXPECT_FALSE(pairs.insert("c", "t"));
  // String literals last for the whole program, so the set may keep views of these two without
  // copying them.
  EXPECT_TRUE(pairs.insert_view("t", "c"));
  EXPECT_TRUE(pairs.contains("t", "c"));
}

// The edges form a diamond with a cycle. From "c" the walk takes "b1" and "b2", then "a" through
// "b1"; it skips "a" through "b2" and skips "c" when "a" leads back to it. Without the visited
// check it would not end. The "implements" edge to "i" is not followed.
TEST(MemberCallIndexes, BasesBreadthFirstEachOnce) {
  const auto edges = records_of(R"J([
    {"source":"c","target":"b1","relation":"inherits"},{"source":"c","target":"b2","relation":"inherits"},
    {"source":"b1","target":"a","relation":"inherits"},{"source":"b2","target":"a","relation":"inherits"},
    {"source":"a","target":"c","relation":"inherits"},{"source":"c","target":"i","relation":"implements"}
  ])J");
  const auto bases = r::build_base_lists(edges);
  EXPECT_THAT(r::breadth_first_bases(bases, "c", false), ElementsAre("b1", "b2", "a"));
  // The flag puts the starting type in front, so a caller can search a type and its bases in one
  // loop. A type without edges then still yields itself.
  EXPECT_THAT(r::breadth_first_bases(bases, "c", true), ElementsAre("c", "b1", "b2", "a"));
  EXPECT_THAT(r::breadth_first_bases(bases, "lone", true), ElementsAre("lone"));
}

// Records 0 and 2 name the same path, and the lookup answers from the later one.
TEST(MemberCallIndexes, TypeTablesByPathLaterRecordWins) {
  std::vector<kelvora::extraction::FileRecord> per_file(3);
  per_file[0].extra["cpp_type_table"] = {{"path", "a.cpp"}, {"table", {{"f", "Foo"}}}};
  per_file[1].extra["cpp_type_table"] = {{"path", ""}, {"table", {{"f", "Bad"}}}};
  per_file[2].extra["cpp_type_table"] = {{"path", "a.cpp"}, {"table", {{"f", "Bar"}, {"n", 3}}}};
  const auto tables = r::read_type_tables(per_file, "cpp_type_table");
  EXPECT_EQ(r::table_type(tables, "a.cpp", "f"), "Bar");
  // A value that is not text reads as an empty string, the same answer as for an unknown path, so
  // callers need only one test for "no type".
  EXPECT_EQ(r::table_type(tables, "a.cpp", "n"), "");
  EXPECT_EQ(r::table_type(tables, "b.cpp", "f"), "");
  EXPECT_TRUE(r::read_type_tables(per_file, "ts_type_table").empty());
}

TEST(MemberCallEdges, MemberCallFieldsAndUpperCase) {
  struct Case {
    const char* call;
    bool member;
  };
  // Each rejected row spoils one field of the accepted one. The flag must be a JSON true, so the
  // number 1 does not count, and the receiver must be present and not null.
  const std::vector<Case> cases = {
      {R"({"caller_nid":"c","callee":"m","receiver":"r","is_member_call":true})", true},
      {R"({"caller_nid":"c","callee":"m","receiver":"r","is_member_call":false})", false},
      {R"({"caller_nid":"c","callee":"m","receiver":"r","is_member_call":1})", false},
      {R"({"caller_nid":"c","callee":"m","receiver":null,"is_member_call":true})", false},
      {R"({"caller_nid":"","callee":"m","receiver":"r","is_member_call":true})", false},
      {R"({"caller_nid":"c","callee":"","receiver":"r","is_member_call":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r::member_call_of(Record(Json::parse(c.call))).has_value(), c.member) << c.call;
  // The literals are split because a hex escape takes in all hex digits that follow, and the "c"
  // of "clair" is one. The two non-ASCII words begin with a two-byte UTF-8 letter, so a test of
  // the first byte as ASCII would miss them.
  for (const char* upper : {"Foo", "\xC3\x89" "clair", "\xCE\xA3" "igma"}) EXPECT_TRUE(r::begins_upper_case(upper)) << upper;
  // Only the first character counts: "_Foo" is rejected although a capital follows the underscore.
  for (const char* other : {"foo", "_Foo", "", "\xC3\xA9" "t\xC3\xA9", "9X"}) EXPECT_FALSE(r::begins_upper_case(other));
}

// The pair set is read once, and the append function then keeps it up to date. That is how the
// second attempt at "t2" is refused without reading the edges again, even though it asks for
// another relation.
TEST(MemberCallEdges, OnePerPairNeverToTheCaller) {
  RecordList edges = records_of(R"J([{"source":"c","target":"t1","relation":"contains"}])J");
  auto pairs = r::existing_pairs(edges);
  const Record call(Json{{"caller_nid", "c"}, {"callee", "m"}, {"source_location", "L4"}});
  EXPECT_FALSE(r::append_bound_call(edges, pairs, call, "c", "t1", "calls", r::Binding::Named));  // any relation
  EXPECT_FALSE(r::append_bound_call(edges, pairs, call, "c", "c", "calls", r::Binding::Named));
  EXPECT_TRUE(r::append_bound_call(edges, pairs, call, "c", "t2", "references", r::Binding::Inferred));
  EXPECT_FALSE(r::append_bound_call(edges, pairs, call, "c", "t2", "calls", r::Binding::Named));
  EXPECT_TRUE(r::append_bound_call(edges, pairs, call, "c", "t3", "mixes_in", r::Binding::Named, "mixin"));
  // The offset of 1 skips the "contains" edge the list started with.
  EXPECT_THAT(triples(edges, 1), ElementsAre(Triple{"c", "t2", "references"}, Triple{"c", "t3", "mixes_in"}));
  // Comparing the dumped text pins the order of the fields as well as their values. The call
  // record has no source file, which comes out as an empty string, and the context falls back to
  // "call" when none is passed.
  EXPECT_EQ(kelvora::support::dump_json(edges[1]->to_json()),
            R"({"source": "c", "target": "t2", "relation": "references", "context": "call", "confidence": "INFERRED", )"
            R"("confidence_score": 0.8, "source_file": "", "source_location": "L4", "weight": 1.0})");
  // A named binding scores 1.0 where the inferred one above got 0.8, and the extra argument
  // replaces the default context.
  EXPECT_EQ((*edges[2])["confidence"], "EXTRACTED");
  EXPECT_EQ((*edges[2])["confidence_score"], 1.0);
  EXPECT_EQ((*edges[2])["context"], "mixin");

  // With a relation given, only edges of that relation are read. The list holds "contains",
  // "references" and "mixes_in" edges, so a pass that asks for "calls" could still link "c" to
  // "t2".
  const auto only_calls = r::existing_pairs(edges, "calls");
  EXPECT_FALSE(only_calls.contains("c", "t2"));

  // Read for the listed sources only; the pairs added are held whatever their source.
  auto from_c = r::existing_pairs_from(edges, {"c"});
  EXPECT_TRUE(from_c.contains("c", "t1"));
  EXPECT_TRUE(from_c.contains("c", "t3"));
  EXPECT_FALSE(from_c.contains("c", "t4"));
  EXPECT_TRUE(from_c.insert("c", "t4"));
  EXPECT_FALSE(from_c.insert("c", "t4"));
}

}  // namespace
