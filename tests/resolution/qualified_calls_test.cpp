// Kotlin imports re-pointed through their package, and Kotlin and C# calls
// written through a package or namespace: tables of small hand-built runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "kelvora/resolution/passes.hpp"
#include "kelvora/resolution/qualified_calls.hpp"
#include "resolver_run.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::str_field;
using kelvora::testing::code_node;
using kelvora::testing::edge_of;
using kelvora::testing::file_of;
using kelvora::testing::raw_call_of;
using kelvora::testing::ResolverRun;
using Added = ResolverRun::Added;

const std::string NAV = "/w/nav/NavGraph.kt";
const std::string NAV2 = "/w/nav/More.kt";
const std::string MAIN = "/w/main/Main.kt";

// Builds one Kotlin file's result, with the file node first and labelled by its base name. Without
// a package the "kotlin_package" key is left out, which stands for a file with no package header.
Json kt_file(const std::string& path, const std::string& file_id, const std::vector<Json>& defs,
             const std::optional<std::string>& package, std::vector<Json> extra_edges = {},
             std::vector<Json> calls = {}) {
  std::vector<Json> nodes = {code_node(file_id, path.substr(path.rfind('/') + 1), path)};
  std::vector<Json> edges;
  for (const auto& d : defs) {
    nodes.push_back(d);
    // A label that starts with a dot marks a method, which the file does not contain directly. A
    // row that wants ".route()" tied to its class has to pass the "method" edge itself. Labels
    // must not be empty, since front() needs a character.
    if (str_field(d, "label").front() != '.') edges.push_back(edge_of(file_id, d["id"], "contains", path));
  }
  for (auto& e : extra_edges) edges.push_back(e);
  Json extra = Json::object();
  if (package) extra["kotlin_package"] = *package;
  return file_of(nodes, edges, calls, extra);
}

// The edge starts out pointing at the last part of the path: "com.example.nav.NavGraph" gives the
// target "NavGraph", which is no node's id in these tables. The full path stays in the metadata
// for the pass to use. Without a dot, rfind returns npos and adding 1 wraps to 0, so the whole
// text is taken.
Json kt_import(const std::string& fqn) {
  return edge_of("main", fqn.substr(fqn.rfind('.') + 1), "imports", MAIN, {{"metadata", {{"target_fqn", fqn}}}});
}

// Nodes built here carry the callable mark, and classes a second one. Functions are told from
// classes by the parentheses in the label as well.
Json callable(const std::string& id, const std::string& label, const std::string& file, bool is_class = false) {
  Json extra = {{"_callable", true}};
  if (is_class) extra["_callable_class"] = true;
  return code_node(id, label, file, extra);
}

// The targets are listed in edge order and compared in full, so an import that should stay as
// written needs its original short name in the list.
struct QualifiedImportCase {
  const char* name;
  std::vector<Json> files;
  std::vector<std::string> targets;  // of the importing file's "imports" edges, after the pass
};

// The pass changes the target of an existing edge when the written path leads to exactly one
// definition in a declared package. In the other rows the short name must survive: an ambiguous or
// unknown name is left alone, not guessed at.
TEST(KotlinImportTargets, RepointOnlyToTheOneNodeThePathNames) {
  const Json graph = callable("nav_graph", "NavGraph", NAV, true);
  const Json route = code_node("nav_graph_route", ".route()", NAV);
  const Json build = callable("nav_build", "buildGraph()", NAV);
  // This edge makes "route" a member of the class, so a path that names only the package and
  // "route" must not reach it.
  const Json route_method = edge_of("nav_graph", "nav_graph_route", "method", NAV);
  // Beyond the duplicate and unknown names, the rows show that the package comes from the file's
  // header, that an edge with a Java source file is passed over although its path would match, and
  // that both "NavGraph" and ".NavGraph" lack a package part.
  const std::vector<QualifiedImportCase> cases = {
      {"a class and a function declared once in the package",
       {kt_file(NAV, "nav", {graph, build}, "com.example.nav"),
        kt_file(MAIN, "main", {}, "com.example.main",
                {kt_import("com.example.nav.NavGraph"), kt_import("com.example.nav.buildGraph")})},
       {"nav_graph", "nav_build"}},
      {"a name defined in two files of the package",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        kt_file(NAV2, "more", {code_node("more_graph", "NavGraph", NAV2)}, "com.example.nav"),
        kt_file(MAIN, "main", {}, "com.example.main", {kt_import("com.example.nav.NavGraph")})},
       {"NavGraph"}},
      {"a package the run does not declare",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        kt_file(MAIN, "main", {}, "com.example.main", {kt_import("org.other.NavGraph")})},
       {"NavGraph"}},
      {"a method of a class is never an import target",
       {kt_file(NAV, "nav", {graph, route}, "com.example.nav", {route_method}),
        kt_file(MAIN, "main", {}, "com.example.main", {kt_import("com.example.nav.route")})},
       {"route"}},
      {"a file without a package header contributes nothing",
       {kt_file(NAV, "nav", {graph}, std::nullopt),
        kt_file(MAIN, "main", {}, "com.example.main", {kt_import("com.example.nav.NavGraph")})},
       {"NavGraph"}},
      {"an import edge of another language",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        kt_file(MAIN, "main", {}, "com.example.main",
                {edge_of("main", "NavGraph", "imports", "/w/main/Main.java",
                         {{"metadata", {{"target_fqn", "com.example.nav.NavGraph"}}}})})},
       {"NavGraph"}},
      {"a written path without a package part",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        kt_file(MAIN, "main", {}, "com.example.main", {kt_import("NavGraph"), kt_import(".NavGraph")})},
       {"NavGraph", "NavGraph"}},
  };
  for (const auto& c : cases) {
    // A fresh run for each row, because the pass rewrites edges in place.
    ResolverRun run(c.files);
    run.apply(kelvora::resolution::resolve_kotlin_import_targets);
    std::vector<std::string> targets;
    for (const auto& e : run.edges)
      if (str_field(*e, "relation") == "imports") {
        // File-to-definition edges are in the same list, so only the "imports" edges are
        // collected.
        targets.push_back(str_field(*e, "target"));
        EXPECT_EQ(str_field(*e, "confidence"), "EXTRACTED") << c.name;
      }
    EXPECT_EQ(targets, c.targets) << c.name;
    // Re-pointing must not append anything; the edge count stays the same even when a target
    // changes.
    EXPECT_TRUE(run.added().empty()) << c.name;
  }
}

// Used for both languages. The expected edges give source, target, relation and confidence, and an
// empty list means that the pass must stay silent.
struct CallCase {
  const char* name;
  std::vector<Json> files;
  std::vector<Added> added;
};

// A call written with its full path is split in two: the callee holds the last name and the prefix
// everything before it. It is not marked as a member call, since the part before the dot is no
// object. The caller can be overridden, which one row uses to leave it empty.
Json kt_call(const std::string& callee, const std::string& prefix, const std::string& caller = "main_start") {
  return raw_call_of(caller, callee, MAIN, {{"is_member_call", false}, {"lang", "kotlin"}, {"qualified_prefix", prefix}});
}

// The prefix is first taken as a package. If the run declares no such package, its last part is
// taken as a type: "com.example.nav.NavGraph" with the callee "route" becomes package
// "com.example.nav", type "NavGraph", method "route". Either way a single match is needed for an
// edge.
TEST(KotlinQualifiedCalls, BindThroughThePackageOrThePackageAndType) {
  const Json graph = callable("nav_graph", "NavGraph", NAV, true);
  const Json route = callable("nav_graph_route", ".route()", NAV);
  const Json route_method = edge_of("nav_graph", "nav_graph_route", "method", NAV);
  const Json start = callable("main_start", "start()", MAIN);
  // The calling file always holds "start()", so a row that gets no edge does not fail for want of
  // a caller node.
  auto main_with = [&](std::vector<Json> calls, std::vector<Json> edges = {}) {
    return kt_file(MAIN, "main", {start}, "com.example.main", edges, calls);
  };
  // In the second row "NavGraph" and "NavGraph()" count as one name, so a class and a function in
  // the same package make the call ambiguous. In the fifth row the full prefix is itself a
  // declared package, and the search ends there although the type reading would have found the
  // method. The existing edge is a "references" edge, and it blocks the new one all the same.
  const std::vector<CallCase> cases = {
      {"a top-level class through its package",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"), main_with({kt_call("NavGraph", "com.example.nav")})},
       {{"main_start", "nav_graph", "calls", "EXTRACTED"}}},
      {"two top-level callables of that name in the package",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        kt_file(NAV2, "more", {callable("more_graph", "NavGraph()", NAV2)}, "com.example.nav"),
        main_with({kt_call("NavGraph", "com.example.nav")})},
       {}},
      {"a method through package and type",
       {kt_file(NAV, "nav", {graph, route}, "com.example.nav", {route_method}),
        main_with({kt_call("route", "com.example.nav.NavGraph")})},
       {{"main_start", "nav_graph_route", "calls", "EXTRACTED"}}},
      {"package and type where the package declares the type twice",
       {kt_file(NAV, "nav", {graph, route}, "com.example.nav", {route_method}),
        kt_file(NAV2, "more", {callable("more_graph", "NavGraph", NAV2, true)}, "com.example.nav"),
        main_with({kt_call("route", "com.example.nav.NavGraph")})},
       {}},
      {"a declared package prefix is not retried as package and type",
       {kt_file(NAV, "nav", {graph, route}, "com.example.nav", {route_method}),
        kt_file("/w/nav/g/G.kt", "g", {}, "com.example.nav.NavGraph"),
        main_with({kt_call("route", "com.example.nav.NavGraph")})},
       {}},
      {"a member label is not a package callable",
       {kt_file(NAV, "nav", {callable("nav_helper", ".helper()", NAV)}, "com.example.nav"),
        main_with({kt_call("helper", "com.example.nav")})},
       {}},
      {"any existing edge between caller and target, and the caller itself",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        main_with({kt_call("NavGraph", "com.example.nav"), kt_call("start", "com.example.main")},
                  {edge_of("main_start", "nav_graph", "references", MAIN)})},
       {}},
      {"one edge per pair, however many call sites",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        main_with({kt_call("NavGraph", "com.example.nav"), kt_call("NavGraph", "com.example.nav")})},
       {{"main_start", "nav_graph", "calls", "EXTRACTED"}}},
      {"calls without the Kotlin marker or the caller",
       {kt_file(NAV, "nav", {graph}, "com.example.nav"),
        main_with({raw_call_of("main_start", "NavGraph", MAIN, {{"qualified_prefix", "com.example.nav"}}),
                   kt_call("NavGraph", "com.example.nav", "")})},
       {}},
      {"a package file without a file node contributes nothing",
       {file_of({graph}, {edge_of("nav", "nav_graph", "contains", NAV)}, {}, {{"kotlin_package", "com.example.nav"}}),
        main_with({kt_call("NavGraph", "com.example.nav")})},
       {}},
  };
  // Rows are compared with the whole list of added edges, so an extra edge fails the row just as a
  // missing one does.
  for (const auto& c : cases) {
    ResolverRun run(c.files);
    run.apply(kelvora::resolution::resolve_kotlin_qualified_calls);
    EXPECT_EQ(run.added(), c.added) << c.name;
  }
}

// The tables above look at four fields per edge; this test pins the complete record. The source
// file is that of the call, Main.kt, and not that of the declaration.
TEST(KotlinQualifiedCalls, EdgeRecord) {
  ResolverRun run({kt_file(NAV, "nav", {callable("nav_graph", "NavGraph", NAV, true)}, "com.example.nav"),
                   kt_file(MAIN, "main", {callable("main_start", "start()", MAIN)}, "com.example.main", {},
                           {kt_call("NavGraph", "com.example.nav")})});
  run.apply(kelvora::resolution::resolve_kotlin_qualified_calls);
  // Asserted before back() is read: if nothing was appended, the last edge would be one that the
  // run started with.
  ASSERT_EQ(run.edges.size(), run.edges_before + 1);
  EXPECT_EQ(run.edges.back()->to_json(),
            Json::parse(R"({"source": "main_start", "target": "nav_graph", "relation": "calls",
      "context": "call", "confidence": "EXTRACTED", "confidence_score": 1.0, "source_file": "/w/main/Main.kt",
      "source_location": "L5", "weight": 1.0})"));
}

const std::string CACHE = "/w/Infra/Cache.cs";
const std::string APP = "/w/App/App.cs";

// In C# the namespace sits on the class node and not on the file, so one file can hold classes of
// several namespaces. An empty argument leaves the metadata out.
Json cs_class(const std::string& id, const std::string& label, const std::string& file, const std::string& ns) {
  Json extra = {{"_callable", true}, {"_callable_class", true}};
  if (!ns.empty()) extra["metadata"] = {{"namespace", ns}};
  return code_node(id, label, file, extra);
}

// Models a construction such as "new Infra.Data.Cache()": the callee is the class name and the
// prefix is the namespace as written.
Json cs_new(const std::string& callee, const std::string& prefix, const std::string& caller = "app_run") {
  return raw_call_of(caller, callee, APP, {{"is_member_call", false}, {"lang", "csharp"}, {"qualified_prefix", prefix}});
}

// The written prefix must equal the namespace of exactly one class of that name. "Data" does not
// match "Infra.Data", even though a using directive could make it valid in the source, because the
// pass does not complete a partial name.
TEST(CsharpQualifiedCalls, BindAConstructionNamingItsNamespace) {
  // The class comes without a file node or a "contains" edge, and the first row still binds it.
  // The Kotlin pass, by contrast, needs its file node.
  const Json cache = cs_class("infra_cache", "Cache", CACHE, "Infra.Data");
  const Json run_method = code_node("app_run", ".Run()", APP);
  auto app_with = [&](std::vector<Json> calls, std::vector<Json> edges = {}) {
    return file_of({run_method}, edges, calls);
  };
  // Only an existing "calls" edge blocks a new one here, while a "references" edge between the
  // same two nodes does not. This differs from the Kotlin pass, so the two cannot share one pair
  // set read without regard to relation. In the row about the caller, the class itself is the
  // caller, and no self-edge may result.
  const std::vector<CallCase> cases = {
      {"the full namespace and one class there",
       {file_of({cache}, {}), app_with({cs_new("Cache", "Infra.Data")})},
       {{"app_run", "infra_cache", "calls", "EXTRACTED"}}},
      {"a partial namespace relying on a using directive",
       {file_of({cache}, {}), app_with({cs_new("Cache", "Data")})},
       {}},
      {"two classes of that name in the namespace",
       {file_of({cache, cs_class("infra_cache2", "Cache", "/w/Infra/Cache2.cs", "Infra.Data")}, {}),
        app_with({cs_new("Cache", "Infra.Data")})},
       {}},
      {"a class outside any namespace",
       {file_of({cs_class("cache", "Cache", CACHE, "")}, {}), app_with({cs_new("Cache", "Infra.Data")})},
       {}},
      {"a references edge does not stand in the way",
       {file_of({cache}, {}),
        app_with({cs_new("Cache", "Infra.Data")}, {edge_of("app_run", "infra_cache", "references", APP)})},
       {{"app_run", "infra_cache", "calls", "EXTRACTED"}}},
      {"an existing calls edge does",
       {file_of({cache}, {}),
        app_with({cs_new("Cache", "Infra.Data")}, {edge_of("app_run", "infra_cache", "calls", APP)})},
       {}},
      {"a call that would bind to its caller",
       {file_of({cache}, {}), app_with({cs_new("Cache", "Infra.Data", "infra_cache")})},
       {}},
      {"a sourceless class node is no target",
       {file_of({cs_class("infra_cache", "Cache", "", "Infra.Data")}, {}), app_with({cs_new("Cache", "Infra.Data")})},
       {}},
  };
  for (const auto& c : cases) {
    ResolverRun run(c.files);
    run.apply(kelvora::resolution::resolve_csharp_qualified_calls);
    EXPECT_EQ(run.added(), c.added) << c.name;
  }
}

}  // namespace
