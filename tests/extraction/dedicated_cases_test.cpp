// Edge cases of the dedicated extractors that depend on the file's place or
// need a tree of their own; the fixture folders hold the rest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/fortran.hpp"
#include "kelvora/extractors/go.hpp"
#include "kelvora/extractors/objc.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;

namespace {

std::vector<std::string> targets_of(const Json& record, const std::string& relation) {
  std::vector<std::string> out;
  for (const auto& e : record["edges"])
    if (e["relation"] == relation) out.push_back(e["target"].get<std::string>());
  return out;
}

// Go types are scoped by the folder's own name alone, whatever lies above it:
// two folders named "util" give one id to their types (a later pass reads them).
TEST(GoExtractor, TypesScopedByTheFolderNameOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/util/x.go", "util_t"}, {"b/util/y.go", "util_t"}, {"deep/er/util/z.go", "util_t"}, {"w.go", "w_t"}};
  for (const auto& [rel, id] : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_go, rel, "package util\ntype T struct{}\n");
    ASSERT_EQ(r["nodes"].size(), 2u) << rel;
    EXPECT_EQ(r["nodes"][1]["id"], id) << rel;
  }
}

TEST(ObjcExtractor, CategoryBaseStem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/Widget+Extras", "src/Widget"}, {"Widget+Extras", "Widget"},     {"src/A+B+C", "src/A+B+C"},
      {"src/Widget", "src/Widget"},        {"src/9a+Cat", "src/9a+Cat"},    {"src/Widget+", "src/Widget+"},
      {"a+b/Widget", "a+b/Widget"},        {"_w+_c2", "_w"},
  };
  for (const auto& [stem, base] : cases) EXPECT_EQ(ke::objc_category_base_stem(stem), base) << stem;
}

// A quoted include that exists is keyed by the found file's real path; one
// that does not falls back to the header name.
TEST(ObjcExtractor, QuotedIncludeResolvedOnDisk) {
  TempTree tree({{"lib/Real.h", "@interface R\n@end\n"},
                 {"lib/A.m", "#import \"Real.h\"\n#import \"Gone.h\"\n#import <Sys/Thing.h>\n"}});
  const Json r = ke::extract_objc(tree.path("lib/A.m")).to_json();
  EXPECT_EQ(targets_of(r, "imports"),
            (std::vector<std::string>{kx::make_id(tree.path("lib/Real.h")), "gone", "thing"}));
  for (const auto& e : r["edges"]) EXPECT_FALSE(e.contains("target_file"));
}

// The nullability markers are blanked, not removed: lines stay those of the file.
TEST(ObjcExtractor, BlankedMarkersKeepLines) {
  const Json r = kelvora::testing::extract_inline(
      ke::extract_objc, "A.h",
      "NS_ASSUME_NONNULL_BEGIN\n@interface A : NSObject\n- (void)f;\n@end\nNS_ASSUME_NONNULL_END\n");
  ASSERT_EQ(r["nodes"].size(), 4u) << r.dump();
  EXPECT_EQ(r["nodes"][1]["source_location"], "L2");
  EXPECT_EQ(r["nodes"][3]["label"], "-f");
  EXPECT_EQ(r["nodes"][3]["source_location"], "L3");
}

// ---- Fortran's preprocessor ----

TEST(FortranPreprocess, CapitalSuffixesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.F90", true}, {"a.F", true},    {"a.F03", true},  {"a.F08", true}, {"a.F95", true},
      {"a.f90", false}, {"a.f", false}, {"a.FOR", false}, {"F90", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ke::fortran_needs_preprocess(path), expected) << path;
}

constexpr const char* MACRO_SOURCE = "#define N 3\nprogram p\n  x = N\nend program\n";

TEST(FortranPreprocess, RealCppExpandsMacros) {
  if (kelvora::support::which("cpp").empty()) GTEST_SKIP() << "no cpp on PATH";
  TempTree tree({{"src/m.F90", MACRO_SOURCE}});
  const std::string out = ke::cpp_preprocess(tree.path("src/m.F90"));
  EXPECT_NE(out.find("x = 3"), std::string::npos) << out;
  EXPECT_EQ(out.find("#define"), std::string::npos) << out;
}

// Whatever goes wrong with the preprocessor, the file is used as written.
TEST(FortranPreprocess, FallsBackToTheFileSilently) {
  struct Case {
    const char* name;
    const char* script;  // the fake "cpp"; nullptr: no cpp on PATH at all
    double limit;
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, 30},
      {"fails", "#!/bin/sh\necho expanded\nexit 1\n", 30},
      {"prints nothing", "#!/bin/sh\nexit 0\n", 30},
      {"outlives the limit", "#!/bin/sh\nexec sleep 30\n", 0.3},
  };
  for (const auto& c : cases) {
    TempTree tree({{"m.F90", MACRO_SOURCE}});
    tree.mkdir("bin");
    if (c.script) {
      const std::string fake = tree.write("bin/cpp", c.script);
      ::chmod(fake.c_str(), 0755);
    }
    ScopedEnv path("PATH", tree.path("bin").c_str());
    EXPECT_EQ(ke::cpp_preprocess(tree.path("m.F90"), c.limit), MACRO_SOURCE) << c.name;
  }
}

TEST(FortranPreprocess, WorksOnTheResolvedPath) {
  TempTree tree({{"real/m.F90", MACRO_SOURCE}});
  tree.mkdir("bin");
  // The fake prints its last argument, so the test sees what it was given.
  const std::string fake = tree.write("bin/cpp", "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\"\n");
  ::chmod(fake.c_str(), 0755);
  tree.symlink(tree.path("real"), "link");
  ScopedEnv path("PATH", tree.path("bin").c_str());
  EXPECT_EQ(ke::cpp_preprocess(tree.path("link/m.F90")), tree.path("real/m.F90") + "\n");
}

}  // namespace
