// The PowerShell script and manifest extractors on inline sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/powershell.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;

namespace {

// The keys stay in a vector, so the tests below also pin the order of the edges and any repeats.
std::vector<std::string> edges_with_context(const Json& r) { return kelvora::testing::edge_keys(r, true); }

// Keeps order, repeats and the callee's spelling as written in the script. An entry marked as a
// member call fails the check.
std::vector<std::string> plain_raw_calls(const Json& r) {
  std::vector<std::string> out;
  for (const auto& c : r["raw_calls"]) {
    EXPECT_EQ(c["is_member_call"], false);
    out.push_back(c["caller_nid"].get<std::string>() + ">" + c["callee"].get<std::string>());
  }
  return out;
}

TEST(PowerShellExtractor, Cases) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> edges;
    std::vector<std::string> raw;
  };
  // In the first case get-b and GET-B both bind to Get-B, declared further down, and give one
  // edge, while each unbound Write-Host keeps its own raw entry. Of two bases the first gives
  // inherits and the next implements; Later, declared after its use, is targeted by the bare id
  // "later" although s_later follows. Imports take the last part of a path or namespace, without a
  // script extension and lower-cased, and the values 2.0 and 4.0 are not taken for modules.
  const std::vector<Case> cases = {
      {"call in another case binds, once per pair; unbound commands twice",
       "function Get-A {\n  get-b\n  GET-B\n  Write-Host\n  Write-Host\n}\nfunction Get-B {\n}\n",
       {"s_ps1>s_get_a:contains", "s_ps1>s_get_b:contains", "s_get_a>s_get_b:calls"},
       {"s_get_a>Write-Host", "s_get_a>Write-Host"}},
      {"recursion is a raw call", "function F {\n  F\n}\n", {"s_ps1>s_f:contains"}, {"s_f>F"}},
      {"script level gives no calls", "Write-Host\nfunction F {\n}\nF\n", {"s_ps1>s_f:contains"}, {}},
      {"two bases and a later stub",
       "class A {}\nclass B : A, Later {\n  [A]$p\n}\nclass Later {}\n",
       {"s_ps1>s_a:contains", "s_ps1>s_b:contains", "s_b>s_a:inherits", "s_b>later:implements", "s_b>s_a:references:field",
        "s_ps1>s_later:contains"},
       {}},
      {"method types, enum members",
       "enum E { X; Y }\nclass C {\n  [int] M([string]$s) { Get-Thing }\n}\n",
       {"s_ps1>s_e:contains", "s_e>s_e_x:contains", "s_e>s_e_y:contains", "s_ps1>s_c:contains", "s_c>s_c_m:method",
        "s_c_m>int:references:return_type", "s_c_m>string:references:parameter_type"},
       {"s_c_m>Get-Thing"}},
      {"imports",
       ". .\\lib\\helper.ps1\nusing namespace System.IO\nusing module .\\mods\\Tool.psm1\n"
       "Import-Module -Name Mod1 -Force\nImport-Module Mod2 -MinimumVersion 2.0\nImport-Module -Force -Name Mod3 4.0\n",
       {"s_ps1>helper:imports_from", "s_ps1>io:imports_from", "s_ps1>tool:imports_from", "s_ps1>mod1:imports_from",
        "s_ps1>mod2:imports_from", "s_ps1>mod3:imports_from"},
       {}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_powershell, "s.ps1", c.source);
    EXPECT_EQ(edges_with_context(r), c.edges) << c.name;
    EXPECT_EQ(plain_raw_calls(r), c.raw) << c.name;
  }
}

TEST(PowerShellExtractor, StubShape) {
  const Json r = kelvora::testing::extract_inline(ke::extract_powershell, "s.ps1", "class B : A {}\n");
  ASSERT_EQ(r["nodes"].size(), 3u);
  // Comparing the dumped text pins the order of the keys as well as their values. The stub has no
  // source file or line of its own; origin_file names the script that mentions it.
  EXPECT_EQ(r["nodes"][2].dump(),
            R"j({"id":"a","label":"A","file_type":"code","source_file":"","source_location":"","origin_file":"s.ps1"})j");
}

TEST(PowerShellManifest, Cases) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> edges;
  };
  // Plain strings come before names from module tables, so Plain precedes Spec although it is
  // written after it, and ModuleVersion gives no edge. Keys match by exact case, and a RootModule
  // inside another key's table is not read.
  const std::vector<Case> cases = {
      {"plain string before the module table's name",
       "@{\n  RootModule = 'Mod.psm1'\n  RequiredModules = @(@{ModuleName='Spec'; ModuleVersion='1.0'}, 'Plain')\n}\n",
       {"m_psd1>mod:imports_from:import", "m_psd1>plain:imports_from:import", "m_psd1>spec:imports_from:import"}},
      {"nested modules by path", "@{\n  NestedModules = @('.\\sub\\Inner.psm1', 'Dotted.Name')\n}\n",
       {"m_psd1>inner:imports_from:import", "m_psd1>dotted:imports_from:import"}},
      {"other keys and other case give nothing", "@{\n  rootmodule = 'X.psm1'\n  Other = @{RootModule = 'Y'}\n}\n", {}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_powershell_manifest, "m.psd1", c.source);
    EXPECT_EQ(edges_with_context(r), c.edges) << c.name;
    // Imported modules show up as edge targets only; the manifest itself is the single node.
    EXPECT_EQ(r["nodes"].size(), 1u) << c.name;
    EXPECT_EQ(r["raw_calls"], Json::array()) << c.name;
  }
}

TEST(PowerShellManifest, ModuleName) {
  // Directories and outer spaces go, then whatever follows the last dot, extension or not: "A.B.C"
  // becomes "A.B". The case is kept, so the lower-casing seen in the edge targets happens outside
  // this function.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mod.psm1", "Mod"}, {".\\sub\\Inner.psm1", "Inner"}, {"Plain", "Plain"}, {"A.B.C", "A.B"}, {" x.y ", "x"}};
  for (const auto& [raw, name] : cases) EXPECT_EQ(ke::psd1_module_name(raw), name) << raw;
}

}  // namespace
