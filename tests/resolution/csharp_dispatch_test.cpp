// C# interface methods joined to the one implementer's methods of the same name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvora/resolution/csharp_dispatch.hpp"
#include "kelvora/resolution/passes.hpp"
#include "resolver_run.hpp"

namespace {

using kelvora::Json;
using kelvora::testing::code_node;
using kelvora::testing::edge_of;
using kelvora::testing::file_of;
using kelvora::testing::ResolverRun;
using Added = ResolverRun::Added;

const std::string IFACE = "/w/IRepo.cs";
const std::string IMPL = "/w/Repo.cs";

// An owner node with its methods and the "method" edges to them.
Json owner_file(const std::string& file, const std::string& owner, const std::vector<std::string>& method_labels,
                const std::vector<Json>& extra_edges = {}, const std::string& owner_location = "L3") {
  std::vector<Json> nodes = {code_node(owner, owner, file, Json::object(), owner_location)};
  std::vector<Json> edges;
  int n = 0;
  for (const auto& label : method_labels) {
    // Ids number the methods in label order: ".Save()" and ".Load()" under "irepo" give irepo_m0
    // and irepo_m1. The label stays out of the id, so two overloads of one name are distinct
    // nodes.
    const std::string id = owner + "_m" + std::to_string(n++);
    nodes.push_back(code_node(id, label, file, Json::object(), "L9"));
    edges.push_back(edge_of(owner, id, "method", file));
  }
  for (const auto& e : extra_edges) edges.push_back(e);
  return file_of(nodes, edges);
}

// Runs from the class to the interface; the file given is the implementing class's.
Json implements(const std::string& cls, const std::string& iface, const std::string& file) {
  return edge_of(cls, iface, "implements", file);
}

// Each expected entry is source, target, relation and confidence, in the order the edges are
// added; an empty list means the pass must add nothing.
struct DispatchCase {
  const char* name;
  std::vector<Json> files;
  std::vector<Added> added;
};

// An edge hangs on two counts that both must be one: the implementers of the interface, and the
// methods of that name on each side.
TEST(CsharpInterfaceDispatch, OneImplementerOneMethodPerName) {
  const Json iface = owner_file(IFACE, "irepo", {".Save()", ".Load()"});
  // In the first case Save is irepo_m0 but the second method of repo, so the edge goes to repo_m1;
  // Extra has no partner. With Save and Save(int) in the class that name is dropped, while Load,
  // at index 2, still joins. Implementers are counted by class, so a doubled edge changes nothing,
  // and a Java class counts although it gets no edge itself.
  const std::vector<DispatchCase> cases = {
      {"one implementer: one edge per matching method, in the interface's order",
       {iface, owner_file(IMPL, "repo", {".Load()", ".Save()", ".Extra()"}, {implements("repo", "irepo", IMPL)})},
       {{"irepo_m0", "repo_m1", "dispatches_to", "INFERRED"}, {"irepo_m1", "repo_m0", "dispatches_to", "INFERRED"}}},
      {"two implementers",
       {iface, owner_file(IMPL, "repo", {".Save()"}, {implements("repo", "irepo", IMPL)}),
        owner_file("/w/Other.cs", "other", {".Save()"}, {implements("other", "irepo", "/w/Other.cs")})},
       {}},
      {"a Java class as the only implementer",
       {iface, owner_file("/w/Repo.java", "repo", {".Save()"}, {implements("repo", "irepo", "/w/Repo.java")})},
       {}},
      {"a Java and a C# implementer count as two",
       {iface, owner_file(IMPL, "repo", {".Save()"}, {implements("repo", "irepo", IMPL)}),
        owner_file("/w/J.java", "j", {".Save()"}, {implements("j", "irepo", "/w/J.java")})},
       {}},
      {"the implementer declares the name twice",
       {iface, owner_file(IMPL, "repo", {".Save()", ".Save(int)", ".Load()"}, {implements("repo", "irepo", IMPL)})},
       {{"irepo_m1", "repo_m2", "dispatches_to", "INFERRED"}}},
      {"the interface declares the name twice",
       {owner_file(IFACE, "irepo", {".Save()", ".Save(string)"}),
        owner_file(IMPL, "repo", {".Save()"}, {implements("repo", "irepo", IMPL)})},
       {}},
      {"names differing only in case",
       {iface, owner_file(IMPL, "repo", {".save()", ".LOAD()"}, {implements("repo", "irepo", IMPL)})},
       {}},
      {"one implements edge twice is still one implementer",
       {iface, owner_file(IMPL, "repo", {".Save()"},
                          {implements("repo", "irepo", IMPL), implements("repo", "irepo", IMPL)})},
       {{"irepo_m0", "repo_m0", "dispatches_to", "INFERRED"}}},
      {"an interface node missing from the run",
       {owner_file(IMPL, "repo", {".Save()"}, {implements("repo", "irepo", IMPL)})},
       {}},
      {"an existing dispatch edge, and a call edge that does not count",
       {iface, owner_file(IMPL, "repo", {".Save()", ".Load()"},
                          {implements("repo", "irepo", IMPL), edge_of("irepo_m0", "repo_m0", "dispatches_to", IMPL),
                           edge_of("irepo_m1", "repo_m1", "calls", IMPL)})},
       {{"irepo_m1", "repo_m1", "dispatches_to", "INFERRED"}}},
  };
  for (const auto& c : cases) {
    ResolverRun run(c.files);
    run.apply(kelvora::resolution::resolve_csharp_interface_dispatch);
    EXPECT_EQ(run.added(), c.added) << c.name;
  }
}

TEST(CsharpInterfaceDispatch, EdgeSitsAtTheImplementingClassAndIsMadeOnce) {
  // The class sits at L7 and its methods at L9, so the expected L7 shows that the location is
  // taken from the class node.
  ResolverRun run({owner_file(IFACE, "irepo", {".Save()"}),
                   owner_file(IMPL, "repo", {".Save()"}, {implements("repo", "irepo", IMPL)}, "L7")});
  run.apply(kelvora::resolution::resolve_csharp_interface_dispatch);
  ASSERT_EQ(run.added().size(), 1u);
  EXPECT_EQ(run.edges.back()->to_json(), Json::parse(R"({"source": "irepo_m0", "target": "repo_m0",
      "relation": "dispatches_to", "context": "call", "confidence": "INFERRED", "confidence_score": 0.9,
      "source_file": "/w/Repo.cs", "source_location": "L7", "weight": 1.0})"));
  // The second run sees the edge the first one added and makes no other; added() reports what the
  // latest apply brought, so it is empty.
  run.apply(kelvora::resolution::resolve_csharp_interface_dispatch);
  EXPECT_TRUE(run.added().empty());
}

TEST(CsharpInterfaceDispatch, MethodNames) {
  // Blanks around the label, one leading dot and everything from the opening parenthesis on are
  // cut: "  .Save(int x) " gives "Save", while "..Save()" keeps its second dot.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {".Save()", "Save"}, {"  .Save(int x) ", "Save"}, {"Save", "Save"}, {"..Save()", ".Save"}, {"()", ""},
  };
  for (const auto& [label, name] : cases)
    EXPECT_EQ(kelvora::resolution::detail::method_label(kelvora::Record(code_node("x", label, IMPL))), name) << label;
  // The file extension is matched by case, so .CS is not taken for C#; a null node answers false
  // instead of being read.
  const kelvora::Record capital(code_node("x", "X", "/w/X.CS"));
  EXPECT_FALSE(kelvora::resolution::detail::is_csharp(&capital));
  EXPECT_FALSE(kelvora::resolution::detail::is_csharp(nullptr));
}

}  // namespace
