// The Terraform extractor: block addresses, the reference scan and its
// depends_on switch, and the folder-name scope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/terraform.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;

namespace {

std::vector<std::string> edge_keys_of(const Json& r) { return kelvora::testing::edge_keys(r); }

// Ids start with the folder name, so in "d/m.tf" the resource a.x is "d_a_x". Unlike SQL stubs,
// targets that the file never defines, such as "d_b_y", get the same prefix.
TEST(TerraformExtractor, Cases) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> edges;
  };
  // Edges are merged per relation, not per target: b.y is reached by one "references" and one
  // "depends_on" edge. References are cut to the address of their block, so module.m.out gives
  // module.m and b.y[0].id gives b.y. The resource's use of its own a.x.id gives no edge.
  const std::vector<Case> cases = {
      {"depends_on and a plain reference to the same resource",
       "resource \"a\" \"x\" {\n  v = b.y.id\n  depends_on = [b.y, c.z]\n}\n",
       {"d_m_tf>d_a_x:contains", "d_a_x>d_b_y:references", "d_a_x>d_b_y:depends_on", "d_a_x>d_c_z:depends_on"}},
      {"one edge for three uses; meta heads give nothing",
       "resource \"a\" \"x\" {\n  p = var.v\n  q = var.v\n  r = \"${var.v}\"\n  s = each.key\n  t = count.index\n"
       "  u = path.module\n  w = self.id\n  z = terraform.workspace\n}\n",
       {"d_m_tf>d_a_x:contains", "d_a_x>d_var_v:references"}},
      {"module outputs, data attributes, indexed fields, self-reference",
       "resource \"a\" \"x\" {\n  p = module.m.out\n  q = data.t.n.attr\n  r = b.y[0].id\n  s = a.x.id\n}\n",
       {"d_m_tf>d_a_x:contains", "d_a_x>d_module_m:references", "d_a_x>d_data_t_n:references",
        "d_a_x>d_b_y:references"}},
      {"a second provider block adds no node",
       "provider \"aws\" {\n  region = var.r\n}\nprovider \"aws\" {\n  alias = var.s\n}\n",
       {"d_m_tf>d_provider_aws:contains", "d_provider_aws>d_var_r:references", "d_provider_aws>d_var_s:references"}},
      {"locals, variables and outputs",
       "locals {\n  a = var.v\n}\nvariable \"v\" {}\noutput \"o\" {\n  value = local.a\n}\n",
       {"d_m_tf>d_local_a:contains", "d_local_a>d_var_v:references", "d_m_tf>d_var_v:contains",
        "d_m_tf>d_output_o:contains", "d_output_o>d_local_a:references"}},
      {"other blocks and missing labels give nothing", "terraform {\n  x = var.a\n}\nresource \"only\" {}\n", {}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_terraform, "d/m.tf", c.source);
    EXPECT_EQ(edge_keys_of(r), c.edges) << c.name << "\n" << r.dump();
  }
}

TEST(TerraformExtractor, ScopeIsTheFolderName) {
  // Only the nearest folder counts, so main.tf and out.tf of one folder name the same resource
  // alike, and so does "elsewhere/dir". A path without a folder uses "tf".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/main.tf", "dir_a_x"}, {"dir/out.tf", "dir_a_x"}, {"elsewhere/dir/main.tf", "dir_a_x"}, {"main.tf", "tf_a_x"}};
  for (const auto& [rel, id] : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_terraform, rel, "resource \"a\" \"x\" {}\n");
    // One node for the file and one for the resource; the check must stop the test, because the
    // next line reads index 1.
    ASSERT_EQ(r["nodes"].size(), 2u) << rel;
    EXPECT_EQ(r["nodes"][1]["id"], id) << rel;
    EXPECT_TRUE(r["nodes"][0]["source_location"].is_null());
  }
  const Json vars = kelvora::testing::extract_inline(ke::extract_terraform, "d/x.tfvars", "a = 1\nb = \"x\"\n");
  // The assignments of a .tfvars file define no blocks, so the file node stands alone.
  EXPECT_EQ(vars["nodes"].size(), 1u);
  EXPECT_TRUE(vars["edges"].empty());
}

}  // namespace
