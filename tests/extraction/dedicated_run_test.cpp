// The dedicated extractors inside whole extraction runs: their raw calls bound
// across files by the direct-call pass, a second run served from the cache,
// and the warning for a language whose grammar this build lacks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extractors/go.hpp"
#include "kelvora/extractors/objc.hpp"
#include "kelvora/foundation/cache.hpp"
#include "kelvora/foundation/stat_index.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/json.hpp"

namespace kx = kelvora::extraction;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

class DedicatedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvora::support::set_line_sink([this](kelvora::support::Channel ch, std::string_view line) {
      if (ch != kelvora::support::Channel::Stdout) err.emplace_back(line);
    });
  }
  void TearDown() override {
    kx::detail::clear_extractor_overrides_for_tests();
    kelvora::foundation::reset_stat_index_for_tests();
    kelvora::support::reset_line_sink();
  }
  Json run(const std::vector<std::string>& paths, const std::string& cache = "cache") {
    kx::ExtractOptions options;
    options.root = tree.root();
    options.parallel = false;
    return kx::extract(paths, tree.path(cache), options);
  }
  // The source file of the node with this id.
  static std::string file_of(const Json& record, const std::string& id) {
    for (const auto& n : record["nodes"])
      if (n["id"] == id) return n["source_file"].get<std::string>();
    return "";
  }
  // "caller file -> target file (confidence)" for every calls edge out of `from_file`.
  static std::vector<std::string> calls_from(const Json& record, const std::string& from_file) {
    std::vector<std::string> out;
    for (const auto& e : record["edges"]) {
      if (e["relation"] != "calls" || file_of(record, e["source"].get<std::string>()) != from_file) continue;
      out.push_back(e["target"].get<std::string>() + " in " + file_of(record, e["target"].get<std::string>()) + " " +
                    e["confidence"].get<std::string>());
    }
    return out;
  }

  TempTree tree;
  std::vector<std::string> err;
};

// A package-qualified Go call binds to the function of that package only: not
// to the same-named function of another package, nor to the caller's own.
TEST_F(DedicatedRun, GoPackageCallBindsThroughTheImportPath) {
  const std::vector<std::string> inputs = {
      tree.write("go.mod", "module example.com/m\n"),
      tree.write("assert/assert.go", "package assert\nfunc New() int { return 1 }\nfunc CallerInfo() {}\n"),
      tree.write("other/other.go", "package other\nfunc New() int { return 2 }\nfunc CallerInfo() {}\n"),
      tree.write("mock/mock.go",
                 "package mock\nimport \"example.com/m/assert\"\nfunc New() int { return 3 }\n"
                 "func Use() { assert.New(); assert.CallerInfo() }\n"),
  };
  const Json record = run({inputs[1], inputs[2], inputs[3]});
  const auto calls = calls_from(record, "mock/mock.go");
  ASSERT_EQ(calls.size(), 2u) << record["edges"].dump();
  for (const auto& c : calls) {
    EXPECT_NE(c.find(" in assert/assert.go EXTRACTED"), std::string::npos) << c;
  }
}

TEST_F(DedicatedRun, RustRawCallBindsAcrossFiles) {
  const std::vector<std::string> inputs = {
      tree.write("src/a.rs", "fn main() { compute_total(); }\n"),
      tree.write("src/b.rs", "pub fn compute_total() -> u32 { 0 }\n"),
  };
  const Json record = run(inputs);
  const auto calls = calls_from(record, "src/a.rs");
  ASSERT_EQ(calls.size(), 1u) << record["edges"].dump();
  EXPECT_NE(calls[0].find(" in src/b.rs INFERRED"), std::string::npos) << calls[0];
}

// A PowerShell command of one script binds to the function of another.
TEST_F(DedicatedRun, PowerShellRawCallBindsAcrossFiles) {
  const std::vector<std::string> inputs = {
      tree.write("ps/a.ps1", "function Start-Job2 {\n  Invoke-Helper\n}\n"),
      tree.write("ps/b.psm1", "function Invoke-Helper {\n}\n"),
  };
  const Json record = run(inputs);
  const auto calls = calls_from(record, "ps/a.ps1");
  ASSERT_EQ(calls.size(), 1u) << record["edges"].dump();
  EXPECT_NE(calls[0].find(" in ps/b.psm1 INFERRED"), std::string::npos) << calls[0];
}

// A reference in one file of a module meets its block in a sibling file.
TEST_F(DedicatedRun, TerraformReferenceMeetsItsBlockAcrossFiles) {
  const std::vector<std::string> inputs = {
      tree.write("net/main.tf", "resource \"aws_vpc\" \"main\" {}\n"),
      tree.write("net/out.tf", "output \"id\" {\n  value = aws_vpc.main.id\n}\n"),
  };
  const Json record = run(inputs);
  int met = 0;
  for (const auto& e : record["edges"])
    if (e["relation"] == "references" && e["target"] == "net_aws_vpc_main" && file_of(record, "net_aws_vpc_main") == "net/main.tf")
      ++met;
  EXPECT_EQ(met, 1) << record.dump();
}

// Side tables ride through the per-file cache: the second run extracts nothing
// and returns the same bytes.
TEST_F(DedicatedRun, SecondRunFromTheCacheGivesTheSameRecord) {
  std::map<std::string, int> calls;
  for (const char* name : {"extract_go", "extract_objc", "extract_rust", "extract_bash", "extract_sql", "extract_terraform",
                           "extract_commonlisp", "extract_verilog"}) {
    const kx::Extractor real = kx::detail::extractor_function(name);
    kx::detail::set_extractor_override_for_tests(name, [&calls, real, name](const std::string& p) {
      ++calls[name];
      return real(p);
    });
  }
  const std::vector<std::string> inputs = {
      tree.write("p/a.go", "package p\nimport f \"fmt\"\nfunc A() { f.Println(); B() }\nfunc B() {}\n"),
      tree.write("p/c.m", "@interface C : NSObject\n@property Engine *engine;\n@end\n"
                          "@implementation C\n- (void)go { Engine *e = nil; [e start]; }\n@end\n"),
      tree.write("p/d.rs", "fn d() { e(); }\n"),
      tree.write("p/s.sh", "source ./lib.sh\nf() { ls; }\n"),
      tree.write("p/lib.sh", "g() { :; }\n"),
      tree.write("p/q.sql", "CREATE VIEW v AS SELECT * FROM t;\n"),
      tree.write("p/m.tf", "resource \"a\" \"b\" {\n  x = var.y\n}\n"),
      tree.write("p/l.lisp", "(defpackage :l)\n(in-package :l)\n(defun f () (g))\n(defun g () 1)\n"),
      tree.write("p/v.sv", "module v;\n  leaf u();\nendmodule\nclass K extends B;\nendclass\n"),
  };
  const std::string first = run(inputs).dump();
  const std::string second = run(inputs).dump();
  EXPECT_EQ(first, second);
  EXPECT_EQ(calls["extract_go"], 1);
  EXPECT_EQ(calls["extract_objc"], 1);
  EXPECT_EQ(calls["extract_rust"], 1);
  EXPECT_EQ(calls["extract_bash"], 2);
  EXPECT_EQ(calls["extract_sql"], 1);
  EXPECT_EQ(calls["extract_terraform"], 1);
  EXPECT_EQ(calls["extract_commonlisp"], 1);
  EXPECT_EQ(calls["extract_verilog"], 1);
}

// A Common Lisp file node is named after the file's stem, so a system file
// beside its source mints the same id and the id split then qualifies each by
// its file: given by absolute path or relative to the root, the ids are the
// same, and none carries the folder the tree lies in.
TEST_F(DedicatedRun, CommonLispIdsDoNotDependOnHowThePathIsGiven) {
  const std::vector<std::string> inputs = {
      tree.write("cl/m.asd", "(require :asdf)\n"),
      tree.write("cl/m.lisp", "(defpackage :m)\n(in-package :m)\n(defun f () 1)\n"),
  };
  const Json absolute = run(inputs, "cache-a");
  Json relative;
  {
    kelvora::testing::ScopedCwd cwd(tree.root());
    relative = run({"cl/m.asd", "cl/m.lisp"}, "cache-r");
  }
  std::vector<std::string> ids;
  for (const auto& n : absolute["nodes"]) ids.push_back(n["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"cl_m_asd_cl_m", "asdf", "cl_m_lisp_cl_m", "cl_m_m", "cl_m_f"}));
  EXPECT_EQ(absolute["nodes"].dump(), relative["nodes"].dump());
  EXPECT_EQ(absolute["edges"].dump(), relative["edges"].dump());
}

// The side tables come back from a cache entry as they were stored: import
// paths are no ids and no file paths, and the Objective-C tables keep their keys.
TEST_F(DedicatedRun, SideTablesSurviveTheCacheEntry) {
  const std::string go = tree.write("p/a.go", "package p\nimport (\n  f \"fmt\"\n  \"example.com/x/v2\"\n)\n");
  const std::string m = tree.write("p/c.m", "@interface C : NSObject\n@property Engine *engine;\n@end\n"
                                            "@implementation C\n- (void)go { Engine *e = nil; [e start]; }\n@end\n");
  kelvora::foundation::CacheOptions options;
  options.root = tree.root();
  for (const auto& [path, fn] : std::vector<std::pair<std::string, kx::Extractor>>{
           {go, kelvora::extractors::extract_go}, {m, kelvora::extractors::extract_objc}}) {
    const Json record = fn(path).to_json();
    kelvora::foundation::save_cached(path, record, options);
    const auto back = kelvora::foundation::load_cached(path, options);
    ASSERT_TRUE(back) << path;
    for (const char* key : {"go_imports", "objc_type_table", "objc_field_types"}) {
      if (!record.contains(key)) continue;
      EXPECT_EQ((*back)[key].dump(), record[key].dump()) << key;
    }
  }
}

TEST_F(DedicatedRun, MissingFortranGrammarIsWarnedBySuffix) {
  const Json record = run({tree.write("m.f90", "program p\nend program\n")});
  EXPECT_EQ(record["failed_sources"].size(), 1u) << record.dump();
  bool warned = false;
  for (const auto& line : err)
    if (line.find(".f90") != std::string::npos && line.find("tree-sitter-fortran not installed") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned) << ::testing::PrintToString(err);
}

}  // namespace
