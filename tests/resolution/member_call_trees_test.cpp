// Member, qualified and dispatch calls through the extraction command: one
// small tree per language family, with the calls it binds, the calls it parks
// on their caller and the calls it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/support/json.hpp"

namespace {

using kelvora::Json;
using kelvora::testing::TempTree;
using Files = std::vector<std::pair<std::string, std::string>>;
using Edge = std::tuple<std::string, std::string, std::string, std::string>;  // source, target, relation, confidence
using Parked = std::tuple<std::string, std::string, std::string>;            // callee, receiver type, lang

// One row of the table: a small source tree plus what extraction must, and must not, report for
// it. The test writes the tree, runs the command on its root, then folds the resulting record into
// edge sets and a list of parked calls to compare with these fields. Edges that neither list names
// go unchecked, whereas parked calls must match completely.
struct TreeCase {
  // Prefixed to the failure messages, because the cases share one test body and nothing else tells
  // them apart.
  const char* name;
  // Pairs of relative path and file text. The expected node ids follow from both: the path without
  // its extension, then the enclosing scopes and the member, lower-cased and joined by
  // underscores. Save in class Repo of namespace Shop.Data in Data/Repo.cs becomes
  // data_repo_shop_data_repo_save, so renaming a file or class here changes the ids below. The
  // Kotlin ids leave the package out, as in nav_navgraph_navgraph_route.
  Files files;
  // All four strings must match, so a right target with the wrong confidence still fails. Calls
  // through a typed variable, field or parameter are INFERRED, as with r.Save() where r is a Repo
  // parameter; calls that name the class itself, such as Repo.Create(), are EXTRACTED, and so is a
  // self call like [self reset].
  std::vector<Edge> present;
  // Used where a name could bind wrongly. Kotlin's twice is defined in both nav/Twice.kt and
  // nav/Twice2.kt, so the case rules out an edge to either one, even though the call is fully
  // qualified.
  std::vector<std::pair<std::string, std::string>> absent;  // (source, target): no edge of any relation
  // The one node allowed to carry unresolved calls. Left empty when nothing may be parked, and
  // then a node that has the key at all fails the id check.
  std::string parked_on;
  // Kept in the order the calls are reported, with repeats folded: the Java source calls
  // gson.toJson twice and gson.fromJson once, yet two entries are expected, toJson and then
  // fromJson. A receiver with no known type, like unknown in the C# case, gets no entry.
  std::vector<Parked> parked;
};

// Builds the table on the first call and hands out the same constant vector afterwards, so the
// reference stays valid for the whole test.
const std::vector<TreeCase>& tree_cases() {
  static const std::vector<TreeCase> all = {
      {"C#",
       {{"Data/Repo.cs",
         "namespace Shop.Data\n{\n    public interface IRepo { void Save(); }\n\n"
         "    public class Repo : IRepo\n    {\n        public void Save() {}\n"
         "        public static Repo Create() { return null; }\n    }\n\n"
         "    public class Cache { public void Put() {} }\n}\n"},
        {"Other/Repo.cs", "namespace Shop.Other\n{\n    public class Repo { public void Save() {} }\n}\n"},
        {"App/Service.cs",
         "using Shop.Data;\nusing System.Text;\n\nnamespace Shop.App\n{\n    public class Service\n    {\n"
         "        private IRepo repo;\n        private StringBuilder sb;\n\n"
         "        public void Run(Repo r, Cache c)\n        {\n            r.Save();\n            repo.Save();\n"
         "            Repo.Create();\n            sb.Append(\"x\");\n            c.Put();\n            unknown.Go();\n"
         "        }\n    }\n}\n"}},
       {{"app_service_shop_app_service_run", "data_repo_shop_data_repo_save", "calls", "INFERRED"},
        {"app_service_shop_app_service_run", "data_repo_shop_data_irepo_save", "calls", "INFERRED"},
        {"app_service_shop_app_service_run", "data_repo_shop_data_repo_create", "calls", "EXTRACTED"},
        {"app_service_shop_app_service_run", "data_repo_shop_data_cache_put", "calls", "INFERRED"},
        {"data_repo_shop_data_irepo_save", "data_repo_shop_data_repo_save", "dispatches_to", "INFERRED"}},
       // The other namespace's Repo is out of scope.
       {{"app_service_shop_app_service_run", "other_repo_shop_other_repo_save"}},
       "app_service_shop_app_service_run",
       {{"Append", "StringBuilder", "csharp"}}},
      {"Java",
       {{"shop/Repo.java", "package shop;\n\npublic class Repo {\n    public void save() {}\n    public void load() {}\n}\n"},
        {"shop/Base.java", "package shop;\n\npublic class Base {\n    protected Repo repo;\n}\n"},
        {"shop/Util.java", "package shop;\n\npublic class Util {\n    public static void work() {}\n}\n"},
        {"other/Util.java", "package other;\n\npublic class Util {\n    public static void work() {}\n}\n"},
        {"app/Service.java",
         "package app;\n\nimport shop.Base;\n\npublic class Service extends Base {\n"
         "    private Gson gson;\n\n    public void run() {\n        this.repo.load();\n"
         "        gson.toJson(1);\n        gson.toJson(2);\n        gson.fromJson(3);\n        Util.work();\n"
         "        unknown.save();\n    }\n}\n"}},
       {{"app_service_service_run", "shop_repo_repo_load", "calls", "INFERRED"}},
       // Two classes named Util, and an untyped receiver: nothing, and nothing parked.
       {{"app_service_service_run", "shop_util_util_work"}, {"app_service_service_run", "other_util_util_work"},
        {"app_service_service_run", "shop_repo_repo_save"}},
       "app_service_service_run",
       {{"toJson", "Gson", "java"}, {"fromJson", "Gson", "java"}}},
      {"Objective-C",
       {{"A/Store.h",
         "#import <Foundation/Foundation.h>\n@interface Store : NSObject\n- (void)save;\n- (void)load:(int)n;\n@end\n"},
        {"A/Store.m",
         "#import \"Store.h\"\n@implementation Store\n- (void)save { [self load:1]; }\n- (void)load:(int)n {}\n@end\n"},
        {"B/Client.h",
         "#import <Foundation/Foundation.h>\n#import \"../A/Store.h\"\n@interface Client : NSObject\n"
         "@property (nonatomic, strong) Store *store;\n- (void)run;\n- (void)reset;\n@end\n"},
        {"B/Client.m",
         "#import \"Client.h\"\n@implementation Client\n- (void)run {\n  Store *s = [[Store alloc] init];\n"
         "  [s save];\n  [self.store load:2];\n  [Store flush];\n  [unknown save];\n  [self reset];\n}\n"
         "- (void)reset {}\n@end\n"}},
       {{"b_client_client_run", "a_store_store_save", "calls", "INFERRED"},
        {"b_client_client_run", "a_store_store_load", "calls", "INFERRED"},
        {"b_client_client_run", "b_client_client_reset", "calls", "EXTRACTED"}},
       {},
       "",
       {}},
      {"Kotlin",
       {{"nav/NavGraph.kt",
         "package com.example.nav\n\nclass NavGraph {\n    fun route(x: Int): Int = x\n}\n\nfun build(): Int = 1\n"},
        {"nav/Twice.kt", "package com.example.nav\n\nfun twice(): Int = 2\n"},
        {"nav/Twice2.kt", "package com.example.nav\n\nfun twice(): Int = 3\n"},
        {"main/Main.kt",
         "package com.example.main\n\nimport com.example.nav.NavGraph\nimport com.example.nav.twice\n\n"
         "fun start() {\n    com.example.nav.build()\n    com.example.nav.NavGraph.route(1)\n"
         "    com.example.nav.twice()\n}\n"}},
       {{"main_main", "nav_navgraph_navgraph", "imports", "EXTRACTED"},
        {"main_main_start", "nav_navgraph_build", "calls", "EXTRACTED"},
        {"main_main_start", "nav_navgraph_navgraph_route", "calls", "EXTRACTED"}},
       {{"main_main_start", "nav_twice_twice"}, {"main_main_start", "nav_twice2_twice"}},
       "",
       {}},
      {"Pascal inherited calls",
       {{"Base.pas",
         "unit Base;\ninterface\ntype\n  TBase = class\n    constructor Create;\n    destructor Destroy; override;\n"
         "    procedure Hook; virtual;\n  end;\nimplementation\nconstructor TBase.Create;\nbegin\nend;\n"
         "destructor TBase.Destroy;\nbegin\nend;\nprocedure TBase.Hook;\nbegin\nend;\nend.\n"},
        {"Kid.pas",
         "unit Kid;\ninterface\nuses Base;\ntype\n  TKid = class(TBase)\n    constructor Create;\n"
         "    destructor Destroy; override;\n    procedure Hook; override;\n  end;\nimplementation\n"
         "constructor TKid.Create;\nbegin\n  inherited Create;\nend;\ndestructor TKid.Destroy;\nbegin\n"
         "  inherited Destroy;\nend;\nprocedure TKid.Hook;\nbegin\n  inherited;\nend;\nend.\n"}},
       {{"kid_tkid_create", "base_tbase_create", "calls", "EXTRACTED"},
        {"kid_tkid_destroy", "base_tbase_destroy", "calls", "EXTRACTED"},
        {"kid_tkid_hook", "base_tbase_hook", "calls", "EXTRACTED"}},
       // An inherited call never names the caller itself.
       {{"kid_tkid_create", "kid_tkid_create"}, {"kid_tkid_hook", "kid_tkid_hook"}},
       "",
       {}},
  };
  return all;
}

// Runs the command once per case, with a fresh tree each time. The edge and parked checks are
// non-fatal, so one run can report several mismatches across languages.
TEST(MemberCallTrees, BoundParkedAndLeftAlone) {
  for (const auto& c : tree_cases()) {
    TempTree tree(c.files);
    const auto run = kelvora::testing::run_extract_command(tree.root());
    // Skipping leaves the test body, so the remaining cases are not tried either.
    if (!run) GTEST_SKIP() << "kelvora-extract is not built";
    // Fatal, because a failed run leaves no record worth comparing; it also ends the loop for the
    // later cases.
    ASSERT_EQ(run->exit_code, 0) << c.name << ": " << run->err;
    const Json& record = run->record;
    // Two views of the same edges: full tuples for the expected ones, bare source and target pairs
    // for the forbidden ones. Being sets, they hide duplicates, so an edge emitted twice passes
    // here.
    std::set<Edge> edges;
    std::set<std::pair<std::string, std::string>> pairs;
    // A record without an edges key reads as an empty list, which makes the expected edges fail
    // while the absent ones pass trivially. An edge without a confidence reads as an empty string
    // and so matches no expected tuple.
    for (const auto& e : record.value("edges", Json::array())) {
      edges.emplace(e["source"], e["target"], e["relation"], e.value("confidence", ""));
      pairs.emplace(e["source"], e["target"]);
    }
    for (const auto& e : c.present) EXPECT_TRUE(edges.count(e)) << c.name << ": " << std::get<0>(e) << " -> "
                                                               << std::get<1>(e) << " " << std::get<2>(e);
    for (const auto& p : c.absent) EXPECT_FALSE(pairs.count(p)) << c.name << ": " << p.first << " -> " << p.second;
    // Gathered over all nodes in record order, since a call parked on the wrong node must show up
    // too.
    std::vector<Parked> parked;
    for (const auto& n : record.value("nodes", Json::array())) {
      const Json meta = n.value("metadata", Json::object());
      if (!meta.contains("unresolved_calls")) continue;
      EXPECT_EQ(n["id"], c.parked_on) << c.name;
      for (const auto& p : meta["unresolved_calls"]) parked.emplace_back(p["callee"], p["receiver_type"], p["lang"]);
    }
    // Vector equality checks order and count as well as content, so an extra, missing or repeated
    // parked call fails.
    EXPECT_EQ(parked, c.parked) << c.name;
  }
}

}  // namespace
