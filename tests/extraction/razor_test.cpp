// Razor views: a table of directive lines with the edges and metadata they
// give, components over the whole text, and methods of code blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/razor.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::extract_inline;

namespace {

// A row with no edges is a line that must not count as a directive.
struct LineCase {
  const char* line;
  std::vector<std::string> edges;  // edge keys with context
  Json metadata;                   // of the last edge; null when it has none
};

TEST(Razor, DirectiveLines) {
  // Directives start in the first column and need a space after the word, so the indented line and
  // @usingX.Y give nothing. A final semicolon is dropped, and "@using ;" then has no target left.
  // Angle brackets are escaped in the metadata but become single underscores in the id. For
  // @inject the type arguments and the qualifier leave the id, so ILogger<T> gives ilogger, while
  // @model keeps its full name.
  const std::vector<LineCase> cases = {
      {"@using System.Net.Http", {"p_razor>system_net_http:imports:import"},
       {{"using_kind", "namespace"}, {"target_fqn", "System.Net.Http"}, {"scope_kind", "file"}}},
      {"@using static System.Math;", {"p_razor>system_math:imports:import"},
       {{"using_kind", "static"}, {"target_fqn", "System.Math"}, {"scope_kind", "file"}}},
      {"@using Dict = System.Collections.Generic.Dictionary<string, int>",
       {"p_razor>system_collections_generic_dictionary_string_int:imports:import"},
       {{"using_kind", "alias"},
        {"target_fqn", "System.Collections.Generic.Dictionary&lt;string, int&gt;"},
        {"scope_kind", "file"},
        {"alias", "Dict"}}},
      {"  @using Indented", {}, nullptr},
      {"@using ;", {}, nullptr},
      {"@inject HttpClient Http", {"p_razor>httpclient:references:field"}, {{"ref_token", "HttpClient"}}},
      {"@inject Microsoft.Extensions.Logging.ILogger<T> Logger", {"p_razor>ilogger:references:field"},
       {{"ref_token", "ILogger"}, {"qualified", true}, {"ref_qualifier", "Microsoft.Extensions.Logging"}}},
      {"@inherits LayoutComponentBase", {"p_razor>layoutcomponentbase:inherits"}, nullptr},
      {"@model Shop.Models.Order", {"p_razor>shop_models_order:references"}, nullptr},
      {"@page \"/counter\"", {"p_razor>route_counter:references"}, nullptr},
      {"@usingX.Y", {}, nullptr},
  };
  for (const auto& c : cases) {
    const Json r = extract_inline(ke::extract_razor, "p.razor", std::string(c.line) + "\n");
    EXPECT_EQ(edge_keys(r, true), c.edges) << c.line;
    // back() on an empty array is undefined, so rows without edges stop here.
    if (r["edges"].empty()) continue;
    const Json& last = r["edges"].back();
    // A missing member reads as null, which is how the table writes an edge without metadata.
    EXPECT_EQ(last.value("metadata", Json()), c.metadata) << c.line;
    EXPECT_FALSE(last.value("metadata", Json::object()).contains("scope_id")) << c.line;
  }
}

// One page holds repeated directives, components and two code blocks, so the order between these
// groups is checked along with their content.
TEST(Razor, PageComponentsAndCode) {
  // Div and Button are capitalised HTML elements, not components. List<Forecast> looks like a tag
  // to the component search and so counts as one. The braces inside the first method must be
  // balanced for Go to be found after it, and the "if" is no method. The last block is not closed,
  // so Lost is not reported.
  const std::string page =
      "@page \"/fetchdata\"\n@page \"/fetchdata\"\n@inject HttpClient Http\n@inject HttpClient Other\n"
      "<PageTitle>Weather</PageTitle>\n<Div></Div><Button>x</Button><div><Counter />\n<Counter/><Counter>\n"
      "@code {\n    private List<Forecast> forecasts;\n    protected override async Task OnInitializedAsync()\n"
      "    {\n        if (x) { }\n    }\n    public void Go (int a) {}\n}\n@code {\n  private void Lost() {\n";
  const Json r = extract_inline(ke::extract_razor, "Pages/FetchData.razor", page);
  // The repeated route gives one edge, but both injections and all three openings of Counter keep
  // theirs.
  EXPECT_EQ(edge_keys(r), (std::vector<std::string>{
                              "pages_fetchdata_razor>route_fetchdata:references",
                              "pages_fetchdata_razor>httpclient:references", "pages_fetchdata_razor>httpclient:references",
                              "pages_fetchdata_razor>pagetitle:calls", "pages_fetchdata_razor>counter:calls",
                              "pages_fetchdata_razor>counter:calls", "pages_fetchdata_razor>counter:calls",
                              "pages_fetchdata_razor>forecast:calls",
                              "pages_fetchdata_razor>pages_fetchdata_oninitializedasync:contains",
                              "pages_fetchdata_razor>pages_fetchdata_go:contains"}));
  std::vector<std::string> nodes;
  // dump() keeps the quotes, so a null location, an empty one and "L1" stay distinct in the rows.
  for (const auto& n : r["nodes"]) nodes.push_back(n["label"].get<std::string>() + "@" + n["source_location"].dump());
  EXPECT_EQ(nodes, (std::vector<std::string>{"FetchData.razor@null", "route:/fetchdata@\"L1\"", "HttpClient@\"\"",
                                             "PageTitle@\"L5\"", "Counter@\"L6\"", "Forecast@\"L9\"",
                                             "OnInitializedAsync@\"L10\"", "Go@\"L14\""}));
  // HttpClient is not declared in the view, so its node has no source file and names the view as
  // its origin instead.
  const Json& stub = r["nodes"][2];
  EXPECT_EQ(stub["source_file"], "");
  EXPECT_EQ(stub["origin_file"], "Pages/FetchData.razor");
  EXPECT_EQ(r["nodes"][1]["file_type"], "concept");
  // The route edge and the contains edges carry no location.
  EXPECT_FALSE(r["edges"][0].contains("source_location"));
  EXPECT_FALSE(r["edges"].back().contains("source_location"));
  EXPECT_EQ(r["edges"][1]["source_location"], "L3");
  EXPECT_EQ(r["edges"][4]["source_location"], "L6");

  kelvora::testing::TempTree tree;
  EXPECT_EQ(ke::extract_razor(tree.path("gone.razor")).error(), "cannot read " + tree.path("gone.razor"));
}

}  // namespace
