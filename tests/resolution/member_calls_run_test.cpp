// Member calls across files through the extraction command, one small tree per
// language family: the calls bound, the calls parked on their caller, and the
// calls left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/support/json.hpp"

namespace {

using kelvora::Json;
using kelvora::testing::TempTree;

// source, target, relation, confidence
using Edge = std::tuple<std::string, std::string, std::string, std::string>;

// Holds one language's sources and the outcome wanted for each kind of call. The test runs the
// command twice on the tree, compares the two outputs, then indexes the second record by source
// and target to check bound and unbound pairs, and by node id to check parked calls.
struct Family {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  // Each pair must have exactly one edge. In the cpp tree f.bar() binds to the method as INFERRED,
  // while f.missing(), which Foo does not declare, leaves a references edge to the class foo_foo
  // instead.
  std::vector<Edge> bound;
  // Covers near misses: in python, util.helper() binds from the function top but not from the
  // method m, and in typescript this.other.find() stays unbound because svc.ts never imports
  // Other.
  std::vector<std::pair<std::string, std::string>> unbound;  // (source, target): no edge of any relation
  // The line is that of the call within its own file: Gone::thing() is on the seventh line of
  // main.cpp, hence L7. Families with an empty map expect no node to carry unresolved calls.
  std::map<std::string, Json> parked;                        // node id to its unresolved_calls
};

// The table is built once, on first use, and shared by reference after that.
const std::vector<Family>& families() {
  static const std::vector<Family> list = {
      {"cpp",
       {{"foo.h", "class Foo {\npublic:\n  void bar();\n  static void make();\n};\n"},
        {"foo.cpp", "#include \"foo.h\"\nvoid Foo::bar() { this->baz(); }\n"},
        {"main.cpp",
         "#include \"foo.h\"\nvoid run() {\n  Foo f;\n  f.bar();\n  f.missing();\n  Foo::make();\n"
         "  Gone::thing();\n  Lib x;\n  x.go();\n  y.bar();\n}\n"}},
       {{"main_run", "foo_foo_bar", "calls", "INFERRED"},
        {"main_run", "foo_foo", "references", "INFERRED"},
        {"main_run", "foo_foo_make", "calls", "EXTRACTED"},
        {"foo_foo_bar", "foo_foo", "references", "EXTRACTED"}},
       {},
       {{"main_run", Json::parse(R"([{"callee":"thing","receiver_type":"Gone","lang":"cpp","line":"L7"},
                                     {"callee":"go","receiver_type":"Lib","lang":"cpp","line":"L9"}])")}}},
      {"swift",
       {{"Engine.swift",
         "class Engine {\n  func start() {}\n  func halt() {}\n  static func shared() -> Engine { return Engine() }\n}\n"},
        {"Car.swift",
         "class Car {\n  var engine: Engine = Engine()\n  var spare = Engine.shared()\n  func go() {\n"
         "    engine.start()\n    spare.halt()\n    Engine.stop()\n    Ghost.boo()\n    let s: String = \"\"\n"
         "    s.count()\n  }\n}\n"}},
       {{"car_car_go", "engine_engine_start", "calls", "INFERRED"},
        {"car_car_go", "engine_engine_halt", "calls", "INFERRED"},
        {"car_car_go", "engine_engine", "references", "EXTRACTED"}},
       {},
       {{"car_car_go", Json::parse(R"([{"callee":"boo","receiver_type":"Ghost","lang":"swift","line":"L8"}])")}}},
      {"python",
       {{"util.py", "def helper():\n    return 1\nclass Tool:\n    def use(self):\n        pass\n"},
        {"main.py",
         "import util\ndef top():\n    util.helper()\n    Tool.use()\nclass K:\n    def m(self):\n        util.helper()\n"}},
       {{"main_top", "util_helper", "calls", "EXTRACTED"}, {"main_top", "util_tool_use", "calls", "EXTRACTED"}},
       {{"main_k_m", "util_helper"}},
       {}},
      {"typescript",
       {{"repo.ts", "export class Repo {\n  findById(id: string) { return id; }\n}\n"},
        {"other.ts", "export class Other {\n  find() { return 1; }\n}\n"},
        {"svc.ts",
         "import { Repo } from './repo';\nexport class Svc {\n  constructor(private repo: Repo, private other: Other) {}\n"
         "  run() { this.repo.findById(\"a\"); this.other.find(); this.repo.save(); }\n}\n"}},
       {{"svc_svc_run", "repo_repo_findbyid", "calls", "INFERRED"}},
       {{"svc_svc_run", "other_other_find"}, {"svc_svc_run", "repo_repo"}},
       {}},
      {"ruby",
       {{"proc.rb", "module App\n  module Billing\n    class Processor\n      def charge!\n      end\n    end\n  end\nend\n"},
        {"use.rb",
         "module Helpers\nend\nclass User\n  include Helpers\n  def go\n    p = Processor.new\n"
         "    p.charge!\n    q.refund\n  end\nend\n"}},
       {{"use_user", "use_helpers", "mixes_in", "EXTRACTED"},
        {"use_user_go", "proc_app_billing_processor", "calls", "EXTRACTED"},
        {"use_user_go", "proc_app_billing_processor_charge_bang", "calls", "EXTRACTED"}},
       {},
       {}},
      {"pascal",
       {{"base.pas",
         "unit base;\ninterface\ntype\n  TBase = class\n    procedure DoWork;\n  end;\nimplementation\n"
         "procedure TBase.DoWork;\nbegin\nend;\nend.\n"},
        {"child.pas",
         "unit child;\ninterface\nuses base;\ntype\n  TChild = class(TBase)\n    procedure Run;\n  end;\n"
         "implementation\nprocedure TChild.Run;\nbegin\n  DoWork;\nend;\nend.\n"}},
       {{"child_tchild_run", "base_tbase_dowork", "calls", "EXTRACTED"}},
       {},
       {}},
  };
  return list;
}

// Fatal checks and the skip leave the whole test, so families after the failing one are not run.
TEST(MemberCallsRun, OneTreePerFamilyThroughTheCommand) {
  for (const auto& family : families()) {
    // Adds the family name to failures raised in this iteration, which is why the messages below
    // give only node ids.
    SCOPED_TRACE(family.name);
    TempTree tree(family.files);
    // Named relatively, so the side tables' paths must read like the calls' files;
    // the second run is served from the cache the first one wrote.
    const auto run = kelvora::testing::run_extract_command(tree.root(), ".");
    if (!run) GTEST_SKIP() << "kelvora-extract is not built";
    ASSERT_EQ(run->exit_code, 0) << run->err;
    const auto again = kelvora::testing::run_extract_command(tree.root(), ".");
    ASSERT_EQ(again->exit_code, 0) << again->err;
    // Compares the raw text, so a change in edge order or formatting between the runs fails even
    // when the parsed content is equal.
    EXPECT_EQ(again->out, run->out);
    // The checks below judge the second run, so a loss on the way through the cache shows up as a
    // missing edge or parked call.
    const Json record = Json::parse(again->out);

    // Keeps a list per pair so that duplicates and second relations stay visible. The pointers
    // refer into record, which must outlive this map and stay unmodified.
    std::map<std::pair<std::string, std::string>, std::vector<const Json*>> by_pair;
    for (const auto& e : record["edges"]) by_pair[{e["source"], e["target"]}].push_back(&e);
    for (const auto& [source, target, relation, confidence] : family.bound) {
      const auto& found = by_pair[{source, target}];
      // Looking up an unknown pair inserts an empty list, so a missing edge arrives here as size
      // 0. The check has to be fatal because the first element is read next.
      ASSERT_EQ(found.size(), 1u) << source << " -> " << target;
      const Json& e = *found[0];
      EXPECT_EQ(e["relation"], relation) << source << " -> " << target;
      EXPECT_EQ(e["confidence"], confidence) << source << " -> " << target;
      // The score is tied to the confidence: 1.0 for EXTRACTED, 0.8 for INFERRED.
      EXPECT_EQ(e["confidence_score"], confidence == "EXTRACTED" ? 1.0 : 0.8) << source << " -> " << target;
      // Only the ruby include edge has the mixin context; references edges share call with the
      // calls themselves.
      EXPECT_EQ(e["context"], relation == "mixes_in" ? "mixin" : "call") << source << " -> " << target;
    }
    for (const auto& [source, target] : family.unbound)
      EXPECT_TRUE((by_pair[{source, target}].empty())) << source << " -> " << target;

    std::map<std::string, Json> parked;
    for (const auto& n : record["nodes"]) {
      // Nodes with no metadata, or with metadata that is not an object, are passed over before the
      // key is looked up.
      if (n.contains("metadata") && n["metadata"].is_object() && n["metadata"].contains("unresolved_calls"))
        parked[n["id"]] = n["metadata"]["unresolved_calls"];
    }
    // Whole-map equality catches calls parked on an unexpected node as well as missing ones. In
    // the cpp tree y.bar() must not appear, since y has no declared type.
    EXPECT_EQ(parked, family.parked);
  }
}

}  // namespace
