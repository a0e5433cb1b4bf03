// The C# type-reference and import passes over small graphs, and a C# tree
// through the extraction command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "common/temp_tree.hpp"
#include "csharp_fixture.hpp"
#include "helpers.hpp"
#include "kelvora/resolution/csharp_types.hpp"
#include "kelvora/resolution/passes.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;
using kelvora::testing::ids;
using kelvora::testing::TempTree;
using ::testing::Contains;
using ::testing::Not;
using namespace kelvora::testing::csharp;

// This path sorts after A and B, which decides the ties below: where two files define the same
// name, the one in Z.cs loses, even when its node is listed first.
const std::string Z = "/p/Z.cs";

struct EdgeCase {
  const char* what;
  Json edge;
  std::string target;  // after the pass
};

// Used after a pass has run, to see which nodes it added, kept or dropped.
bool has_id(const RecordList& nodes, const std::string& id) {
  const auto all = ids(nodes);
  return std::find(all.begin(), all.end(), id) != all.end();
}

TEST(CsharpTypeReferences, EveryTargetIsSettledByScope) {
  // A.cs: namespace Ns { class Base; namespace Inner { class Thing; class Child { class Nested } } } with
  // `using Other;` and `using O = Other;` for the file and `using Q = Other.Thing;` in another block.
  // B.cs and Z.cs both define Other.Shared; B.cs also Other.Thing and Other.IFoo.
  RecordList nodes = list({
      file_node("a", A), file_node("b", B), file_node("z", Z), file_node("v", V), file_node("u", "/p/U.CS"),
      file_node("widget", "/p/widget.py"), type_node("csharp_type_ref_widget", "Widget", "/p/W.java", ""),
      namespace_node("Ns", A), namespace_node("Ns.Inner", A), namespace_node("Other", B),
      type_node("ns_base", "Base", A, "Ns"), type_node("inner_thing", "Thing", A, "Ns.Inner"),
      [] {
        Json n = type_node("child", "Child", A, "Ns.Inner");
        // The chain lacks "s99", the scope of the alias Q below, so Q is out of scope for Child
        // while the file-wide usings apply.
        n["metadata"]["scope_chain"] = {"s10", "s40"};
        return n;
      }(),
      [] {
        Json n = type_node("inner_nested", "Nested", A, "Ns.Inner");
        // A flagged type is not a candidate for a simple name, even within its own file. That is
        // why the reference already bound to this node is moved away to a placeholder.
        n["metadata"]["is_nested_type"] = true;
        return n;
      }(),
      type_node("z_shared", "Shared", Z, "Other"), type_node("b_shared", "Shared", B, "Other"),
      type_node("other_thing", "Thing", B, "Other"), type_node("other_ifoo", "IFoo", B, "Other"),
      type_node("j_list", "List", "/p/X.java", ""), file_node("q_file", "/p/q.cs"), file_node("base_file", "/p/Base.cs"),
      placeholder("base", "Base"), placeholder("thing", "Thing"), placeholder("ifoo_stub", "IFoo"),
      placeholder("shared", "Shared"), placeholder("q_stub", "Q"), placeholder("thing2", "Thing"),
      placeholder("w1", "Widgets"), placeholder("ifoo_stub3", "IFoo"),
      type_node("thing_label", "Label", B, ""), placeholder("label", "Label"),  // a property of Thing
  });
  // The order of the cases matters. For the name Widget the plain id "widget" belongs to a Python
  // file and "csharp_type_ref_widget" to a Java type, so the pass has to make
  // "csharp_type_ref_widget_2". The next case refers to Widget again and must reuse that node
  // instead of making a "_3". Cases that start on a real node, such as b_shared or other_thing,
  // show that an existing binding is settled anew and not taken as given.
  const EdgeCase cases[] = {
      {"parent namespace: stays on its placeholder", type_ref("child", "base", "inherits", A, "Base"), "base"},
      {"an in-scope using binds it", type_ref("child", "ifoo_stub", "implements", A, "IFoo"), "other_ifoo"},
      {"two files of one namespace: the first file", type_ref("child", "shared", "references", A, "Shared"), "b_shared"},
      {"a nested type moves off its same-file binding", type_ref("child", "inner_nested", "references", A, "Nested"),
       "nested"},
      {"own namespace and a using: ambiguous", type_ref("child", "thing", "references", A, "Thing"), "thing"},
      {"an alias out of scope binds nothing", type_ref("child", "q_stub", "references", A, "Q"), "q_stub"},
      {"qualified through a namespace alias", type_ref("child", "thing2", "references", A, "Thing", "O"),
       "other_thing"},
      {"qualified through a known namespace", type_ref("child", "other_thing", "references", A, "IFoo", "Other"),
       "other_ifoo"},
      {"a taken id twice over", type_ref("child", "w1", "references", A, "Widget"), "csharp_type_ref_widget_2"},
      {"the new placeholder serves the next reference", type_ref("child", "b_shared", "references", A, "Widget"),
       "csharp_type_ref_widget_2"},
      {"a capitalised suffix is not arbitrated", type_ref("u", "inner_thing", "references", "/p/U.CS", "Thing"),
       "inner_thing"},
      {"a target of another language is left", type_ref("child", "j_list", "references", A, "List"), "j_list"},
      {"a Razor view's reference", type_ref("v", "ifoo_stub3", "references", V, "IFoo"), "other_ifoo"},
      {"a file-node target gives its stem's alias", type_ref("child", "q_file", "references", A, ""), "q_stub"},
      {"a file-node target gives its stem", type_ref("child", "base_file", "references", A, ""), "base"},
      {"a property named like the type is no type", type_ref("child", "label", "references", A, "Label"), "label"},
      {"a calls edge is no type reference", type_ref("child", "inner_thing", "calls", A, "Thing"), "inner_thing"},
  };
  // The last edge makes thing_label a member of Thing. It has no namespace and is labelled like
  // the referenced name, so without this edge it would pass for a global type and take the Label
  // reference.
  RecordList edges = list({using_edge("a", "namespace", "Other"), using_edge("a", "alias", "Other", "O"),
                           using_edge("a", "alias", "Other.Thing", "Q", "s99"), using_edge("v", "namespace", "Other"),
                           {{"source", "other_thing"}, {"target", "thing_label"}, {"relation", "defines"}}});
  // Remembers where the cases begin. Five edges come before them, so cases[0] is edges[5]; the
  // checks below rely on the pass keeping both the number and the order of the edges.
  const size_t first = edges.size();
  for (const auto& c : cases) edges.push_back(make_record(c.edge));
  // Works in place on both lists: it rewrites edge targets, appends placeholders and removes those
  // that are no longer used. Ids must therefore be looked up again afterwards.
  kelvora::resolution::resolve_csharp_type_references_impl(nodes, edges);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(str_field(*edges[first + i], "target"), c.target) << c.what;
  }
  // Placeholders nothing names any more go; real nodes that lost an edge stay.
  for (const char* gone : {"thing2", "w1", "ifoo_stub3", "ifoo_stub", "shared"}) EXPECT_FALSE(has_id(nodes, gone)) << gone;
  // inner_nested lost its only reference but has a source file, so it is kept. The placeholders
  // base, thing and q_stub stay because edges still point at them.
  for (const char* kept : {"inner_nested", "base", "thing", "q_stub", "b_shared", "other_thing"})
    EXPECT_TRUE(has_id(nodes, kept)) << kept;
  // New placeholders: sourceless code nodes labelled with the name.
  const auto made = std::find_if(nodes.begin(), nodes.end(),
                                 [](const auto& n) { return str_field(*n, "id") == "csharp_type_ref_widget_2"; });
  // Has to stop the test on failure, since the next line dereferences the iterator.
  ASSERT_NE(made, nodes.end());
  // Compares the whole record, so a field too many or too few on a generated placeholder fails as
  // well.
  EXPECT_EQ((*made)->to_json(), placeholder("csharp_type_ref_widget_2", "Widget"));
  // The name Nested gives the id "nested". That id was free, so it gets neither the prefix nor a
  // number.
  EXPECT_TRUE(has_id(nodes, "nested"));
}

TEST(CsharpTypeReferences, MalformedItemsPassThrough) {
  // Next to a valid file, type and placeholder stand a node with a numeric id and one with no id.
  // A null entry follows, so each loop over the nodes has to cope with all three.
  RecordList nodes = list({file_node("a", A), type_node("t", "T", B, "Other"), placeholder("s", "T"),
                           {{"id", 3}}, {{"label", "x"}}});
  nodes.push_back(nullptr);
  Json junk_meta = type_ref("a", "s", "references", A, "");
  // Metadata that is a string holds no reference name or qualifier, and reading keys from it must
  // not throw.
  junk_meta["metadata"] = "junk";
  RecordList edges = list({junk_meta, type_ref("a", "missing", "references", A, "T"),
                           {{"source", "a"}, {"target", "s"}, {"relation", "references"}, {"source_file", 7}}});
  edges.push_back(nullptr);
  // Both passes run over the same damaged lists. Getting past these two calls is part of the test,
  // because an exception from either would fail it.
  kelvora::resolution::resolve_csharp_type_references_impl(nodes, edges);
  kelvora::resolution::resolve_cross_file_csharp_imports_impl(nodes, edges);
  EXPECT_EQ(str_field(*edges[0], "target"), "s");  // no using of Other: T stays on its placeholder
  // The target id belongs to no node. Such an edge is left alone, even though it carries the name
  // T, and no placeholder is made for it.
  EXPECT_EQ(str_field(*edges[1], "target"), "missing");
}

TEST(CsharpImports, UsingsPointAtNamespacesAndAliasedTypes) {
  // The Ns node of Z.cs is listed before the one of A.cs, so taking the first match in list order
  // would give the wrong answer in the "first namespace node by file" case.
  RecordList nodes = list({
      file_node("a", A), file_node("v", V), namespace_node("Ns", Z, "ns_z"), namespace_node("Ns", A, "ns_a"),
      namespace_node("Other", B, "ns_other"), namespace_node("System", B, "ns_system"),
      type_node("ns_list", "List", A, "Ns"), type_node("other_thing", "Thing", B, "Other"),
      type_node("other", "Other", V, ""),              // the Razor reader's node for `@using Other`
      type_node("ns_list_int", "Ns.List<int>", V, ""),  // and for `@using L = Ns.List<int>`
      file_node("system", "/p/system.py"),              // another language's file of the same id
  });
  struct ImportCase {
    const char* what;
    Json edge;
    std::string target;
  };
  // The last argument is the edge's target id before the pass. Here it is a value that must
  // survive, since metadata in the form of an array cannot say what kind of using this is.
  Json not_map = using_edge("a", "namespace", "Other", "", "", "keep");
  not_map["metadata"] = Json::array({1});
  Json kotlin = using_edge("a", "namespace", "Other", "", "", "kt");
  // With the kind removed, the edge no longer counts as a C# using and keeps its target, although
  // a namespace Other exists and the edge starts at a C# file.
  kotlin["metadata"].erase("using_kind");
  // A namespace using moves to the namespace node, and an alias to the type found by splitting its
  // target: "Ns.List&lt;int&gt;" becomes Ns and List, and so ns_list. When nothing matches, the
  // edge keeps the target it had. The "system" case starts on an id that does exist but belongs to
  // a Python file, so an existing target is no reason to skip an edge.
  const ImportCase cases[] = {
      {"namespace using", using_edge("a", "namespace", "Other", "", "", "other"), "ns_other"},
      {"Razor namespace using", using_edge("v", "namespace", "Other", "", "", "other"), "ns_other"},
      {"escaped generic alias", using_edge("a", "alias", "Ns.List&lt;int&gt;", "L", "", "ns_list_int"), "ns_list"},
      {"Razor generic alias", using_edge("v", "alias", "Ns.List&lt;int&gt;", "L", "", "ns_list_int"), "ns_list"},
      {"static stays", using_edge("a", "static", "Other.Thing", "", "", "other_thing_s"), "other_thing_s"},
      {"alias without a namespace", using_edge("a", "alias", "Thing", "X", "", "thing"), "thing"},
      {"unknown namespace", using_edge("a", "namespace", "Nope", "", "", "nope"), "nope"},
      {"alias to a missing type", using_edge("a", "alias", "Ns.Missing", "M", "", "ns_missing"), "ns_missing"},
      {"first namespace node by file", using_edge("a", "namespace", "Ns", "", "", "ns"), "ns_a"},
      {"a same-id file of another language", using_edge("a", "namespace", "System", "", "", "system"), "ns_system"},
      {"metadata that is no map", not_map, "keep"},
      {"no using kind", kotlin, "kt"},
  };
  RecordList edges;
  for (const auto& c : cases) {
    Json e = c.edge;
    // The cases start from two files, so each edge gets the path that belongs to its source node.
    e["source_file"] = str_field(e, "source") == "v" ? V : A;
    edges.push_back(make_record(e));
  }
  kelvora::resolution::resolve_cross_file_csharp_imports_impl(nodes, edges);
  // No setup edges come first here, so case and edge share the same index as long as the pass
  // keeps the order.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(str_field(*edges[i], "target"), cases[i].target) << cases[i].what;
  // What the Razor directives made goes once nothing names it; another file's node stays.
  EXPECT_FALSE(has_id(nodes, "other"));
  EXPECT_FALSE(has_id(nodes, "ns_list_int"));
  EXPECT_TRUE(has_id(nodes, "system"));
  // No edge points at this node, as Ns went to ns_a. Being unreferenced is not enough to have a
  // namespace node removed.
  EXPECT_TRUE(has_id(nodes, "ns_z"));
}

using RelationEdge = std::tuple<std::string, std::string, std::string>;

TEST(CsharpRun, ATreeThroughTheCommand) {
  // Base is defined twice on purpose of the lookup: once in Ns, the parent of Child's namespace,
  // and once in Other, which Child.cs imports. Gtk.Window is defined nowhere in the tree.
  TempTree tree({
      {"App/Models.cs", "namespace Ns {\n  public class List<T> {}\n  public class Base {}\n}\n"
                        "namespace Other {\n  public interface IFoo {}\n  public class Base {}\n}\n"},
      {"App/Child.cs", "using Other;\nusing L = Ns.List<int>;\nnamespace Ns.Inner {\n"
                       "  public class Child : Base, IFoo {\n    L items;\n    Gtk.Window w;\n  }\n}\n"},
      {"App/Page.razor", "@using Other\n@using L = Ns.List<int>\n@inject IFoo Foo\n<h1>Hi</h1>\n"},
  });
  // An empty result means that the command could not be found, which skips the test. A command
  // that ran but failed is an error, and its error output is shown.
  const auto run = kelvora::testing::run_extract_command(tree.root());
  if (!run) GTEST_SKIP() << "kelvora-extract is not built";
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const Json& record = run->record;
  // A set merges repeated edges, so the checks below prove that an edge is present, not how often
  // it occurs.
  std::set<RelationEdge> edges;
  for (const auto& e : record["edges"])
    edges.emplace(e["source"].get<std::string>(), e["target"].get<std::string>(), e["relation"].get<std::string>());
  std::map<std::string, std::string> labels;
  for (const auto& n : record["nodes"]) labels[n["id"].get<std::string>()] = n["label"].get<std::string>();
  // Returns the first node with the label, taking only those with an empty source file if
  // sourceless is true and only the others if it is false. That separates a placeholder from a
  // real definition of the same name. No match gives an empty string, so a caller should check for
  // it.
  auto find_label = [&](const std::string& label, bool sourceless) {
    for (const auto& n : record["nodes"])
      if (n["label"] == label && (n["source_file"] == "") == sourceless) return n["id"].get<std::string>();
    return std::string();
  };
  const std::string child = find_label("Child", false);
  const std::string list = find_label("List", false);
  const std::string ifoo = find_label("IFoo", false);
  ASSERT_FALSE(child.empty());
  // Base lives in Ns and in Other; from Ns.Inner only Other's is in scope (Ns is a parent, not searched).
  std::string other_base;
  // Two nodes share the label Base, so find_label could return either one; the namespace has to
  // decide. The contains check comes first because a const Json must not be indexed with a key it
  // lacks.
  for (const auto& n : record["nodes"])
    if (n["label"] == "Base" && n.contains("metadata") && n["metadata"].value("namespace", "") == "Other")
      other_base = n["id"];
  // The class declaration lists Base and IFoo side by side, and only the relation on the edge
  // tells the base class from the interface.
  EXPECT_THAT(edges, Contains(RelationEdge{child, other_base, "inherits"}));
  EXPECT_THAT(edges, Contains(RelationEdge{child, ifoo, "implements"}));
  // The field is declared as L, so this edge exists only if the alias was followed through
  // Ns.List<int> to the List type.
  EXPECT_THAT(edges, Contains(RelationEdge{child, list, "references"}));
  // An outside type stays on a placeholder of its name.
  const std::string window = find_label("Window", true);
  // The label is Window without its qualifier Gtk. The check is needed because an empty id would
  // make the next failure hard to read.
  EXPECT_FALSE(window.empty());
  EXPECT_THAT(edges, Contains(RelationEdge{child, window, "references"}));
  // Both alias directives, C# and Razor, end on the aliased type; the Razor view's
  // namespace using on the namespace node, and its injected type through it.
  EXPECT_THAT(edges, Contains(RelationEdge{"child", list, "imports"}));
  // The quoted ids name the source of each directive's edge, the importing file. The variable
  // child, by contrast, holds the id of the class.
  EXPECT_THAT(edges, Contains(RelationEdge{"page", list, "imports"}));
  EXPECT_THAT(edges, Contains(RelationEdge{"page", find_label("Other", false), "imports"}));
  EXPECT_THAT(edges, Contains(RelationEdge{"page", ifoo, "references"}));
  // Once the alias edge has moved to List, the node made from the directive's text has to be gone.
  // The pair has a const key because that is the element type of the map.
  EXPECT_THAT(labels, Not(Contains(std::pair<const std::string, std::string>{"ns_list_int", "Ns.List<int>"})));
}

}  // namespace
