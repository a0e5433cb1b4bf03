// Edge cases of the dedicated extractors that depend on the file's place or
// need a tree of their own; the fixture folders hold the rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/objc.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

std::vector<std::string> targets_of(const Json& record, const std::string& relation) {
  std::vector<std::string> out;
  for (const auto& e : record["edges"])
    if (e["relation"] == relation) out.push_back(e["target"].get<std::string>());
  return out;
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

}  // namespace
