// Project files: solutions (text and XML), MSBuild projects and Lazarus
// packages, with the shared size cap, the declaration screen and the
// namespace view of the XML reader.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/extractors/project_files.hpp"
#include "kelvora/extractors/xml_names.hpp"
#include "kelvora/foundation/ids.hpp"

namespace ke = kelvora::extractors;
namespace xml = kelvora::extractors::xml;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::extract_inline;
using kelvora::testing::ScopedCwd;
using kelvora::testing::TempTree;

namespace {

// Expected ids built from absolute paths go through the same make_id as the extractors, because
// the temporary root differs from run to run and cannot be written out in the table.
std::string id(const std::string& text) { return kelvora::foundation::make_id({text}); }

// Flattens the nodes to "id|label|file_type|source_file" in record order, so one comparison also
// fixes the count and the order. The source location is left out of the row and has to be checked
// on its own.
std::vector<std::string> node_rows(const Json& r) {
  std::vector<std::string> out;
  for (const auto& n : r["nodes"])
    out.push_back(n["id"].get<std::string>() + "|" + n["label"].get<std::string>() + "|" +
                  n["file_type"].get<std::string>() + "|" + n["source_file"].get<std::string>());
  return out;
}

// The solution text is written into a subdirectory and read through a relative path, which
// separates the two kinds of path in the result: the solution keeps the path as given, while
// project paths come out absolute.
TEST(ProjectFiles, TextSolution) {
  TempTree tree;
  // The two project lines differ in spacing and in slash direction and must read alike. App
  // depends on {BBBB-2} before the Lib line declares that id, so dependencies have to resolve
  // against projects found later in the text. {CCCC-9} is declared by no project here.
  const std::string sln =
      "Microsoft Visual Studio Solution File, Format Version 12.00\r\n"
      "Project(\"{FAE04EC0}\") = \"App\", \"src\\App\\App.csproj\", \"{AAAA-1}\"\r\n"
      "\tProjectSection(ProjectDependencies) = postProject\r\n"
      "\t\t{BBBB-2} = {BBBB-2}\r\n"
      "\t\t{bbbb-2} = {bbbb-2}\r\n"
      "\t\t{CCCC-9} = {CCCC-9}\r\n"
      "\t\t{AAAA-1} = {AAAA-1}\r\n"
      "\tEndProjectSection\r\n"
      "EndProject\r\n"
      "Project(\"{FAE04EC0}\")=\"Lib\" , \"lib/Lib.csproj\",\"{BBBB-2}\"\r\n"
      "EndProject\r\n"
      "\t\t{AAAA-1} = {BBBB-2}\r\n"
      "Project(\"{2150E333}\") = \"Docs\", \"Docs\", \"{DDDD-4}\"\r\n"
      "EndProject\r\n";
  tree.write("s/All.sln", sln);
  // With the root as working directory "s/All.sln" opens and yields the id s_all_sln. Project
  // paths still resolve against the solution's own directory: src\App\App.csproj becomes
  // root/s/src/App/App.csproj.
  ScopedCwd cwd(tree.root());
  const Json r = ke::extract_sln("s/All.sln").to_json();
  const std::string app = tree.root() + "/s/src/App/App.csproj";
  const std::string lib = tree.root() + "/s/lib/Lib.csproj";
  // The Docs entry has a path without a project file name and keeps it unresolved, with the id
  // "docs" and the source "Docs", unlike the two real projects.
  EXPECT_EQ(node_rows(r), (std::vector<std::string>{"s_all_sln|All.sln|code|s/All.sln", id(app) + "|App|code|" + app,
                                                    id(lib) + "|Lib|code|" + lib, "docs|Docs|code|Docs"}));
  // The dependency line repeated in other case gives a second edge; one outside
  // a section, one of no project and a self-dependency give none.
  EXPECT_EQ(edge_keys(r), (std::vector<std::string>{"s_all_sln>" + id(app) + ":contains", "s_all_sln>" + id(lib) + ":contains",
                                                    "s_all_sln>docs:contains", id(app) + ">" + id(lib) + ":imports",
                                                    id(app) + ">" + id(lib) + ":imports"}));
  // On nodes the location is present and null, whereas on edges the key is absent altogether.
  // Readers of the record can tell the two apart, so both forms are fixed here.
  for (const auto& n : r["nodes"]) EXPECT_TRUE(n["source_location"].is_null());
  for (const auto& e : r["edges"]) {
    EXPECT_FALSE(e.contains("source_location"));
    EXPECT_EQ(e["source_file"], "s/All.sln");
  }
  EXPECT_EQ(ke::extract_sln(tree.path("missing.sln")).error(), "cannot read " + tree.path("missing.sln"));
}

// Two files one byte apart pin the size cap as inclusive, and the one that fits also carries the
// dependency cases.
TEST(ProjectFiles, XmlSolutionSizeCapAndDependencies) {
  TempTree tree;
  // The text ends inside an open comment, so the filler added below changes the size and no
  // element. Lib is again named as a dependency before its own Project element, and the empty Path
  // must give no node.
  const std::string head =
      "<Solution>\n  <Folder Name=\"/src/\">\n    <Project Path=\"src\\App\\App.csproj\">\n"
      "      <BuildDependency Project=\"lib/Lib.csproj\" />\n      <BuildDependency Project=\"other/Gone.csproj\" />\n"
      "      <BuildDependency Project=\"src/App/App.csproj\" />\n    </Project>\n  </Folder>\n"
      "  <Project Path=\"lib/Lib.csproj\" />\n  <Project Path=\"\" />\n<!--";
  const std::string tail = "--></Solution>\n";
  // The filler takes up what head and tail leave of the cap. The subtraction is unsigned, so a cap
  // smaller than head and tail together would wrap to a huge length instead of going negative.
  std::string exact = head + std::string(xml::PROJECT_XML_MAX_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), xml::PROJECT_XML_MAX_BYTES);
  tree.write("s/exact.slnx", exact);
  // A trailing space keeps the XML well formed, so the size is the one reason left for refusing
  // this file.
  tree.write("s/over.slnx", exact + " ");
  ScopedCwd cwd(tree.root());
  const Json r = ke::extract_slnx("s/exact.slnx").to_json();
  const std::string app = tree.root() + "/s/src/App/App.csproj";
  const std::string lib = tree.root() + "/s/lib/Lib.csproj";
  // Gone.csproj is named by a dependency but by no Project element, so it gets neither a node nor
  // an edge. App's dependency on itself is dropped as well.
  EXPECT_EQ(node_rows(r), (std::vector<std::string>{"s_exact_slnx|exact.slnx|code|s/exact.slnx", id(app) + "|App|code|" + app,
                                                    id(lib) + "|Lib|code|" + lib}));
  EXPECT_EQ(edge_keys(r), (std::vector<std::string>{"s_exact_slnx>" + id(app) + ":contains",
                                                    "s_exact_slnx>" + id(lib) + ":contains", id(app) + ">" + id(lib) + ":imports"}));
  EXPECT_EQ(ke::extract_slnx("s/over.slnx").error(), "project file too large");
}

// One body is wrapped in two root elements, an SDK-style one and one with a default namespace, and
// has to give the same edges apart from those that depend on the root or the directory.
TEST(ProjectFiles, MsBuildProjects) {
  // Framework values are trimmed, empty items between semicolons are skipped, and net8.0, given in
  // both properties, counts once. Attribute names match in lower case too. The Version child
  // element is not used for the label, and a reference with Update but no Include gives nothing.
  const std::string body =
      "  <PropertyGroup>\n    <TargetFramework> net8.0 </TargetFramework>\n"
      "    <TargetFrameworks>net8.0; ;netstandard2.0;</TargetFrameworks>\n  </PropertyGroup>\n"
      "  <ItemGroup>\n    <PackageReference Include=\"Serilog\" Version=\"3.1.0\" />\n"
      "    <PackageReference include=\"Serilog\" version=\"4.0.0\" />\n"
      "    <PackageReference Include=\"NoVersion\"><Version>1.0</Version></PackageReference>\n"
      "    <PackageReference Update=\"Skipped\" />\n"
      "    <ProjectReference Include=\"..\\Lib\\Lib.csproj\" />\n  </ItemGroup>\n";
  // Serilog is referenced twice and keeps both edges, whereas the repeated framework is merged
  // into one.
  const std::vector<std::string> keys = {
      "a_app_csproj>framework_net8_0:references", "a_app_csproj>framework_netstandard2_0:references",
      "a_app_csproj>nuget_serilog:imports",       "a_app_csproj>nuget_serilog:imports",
      "a_app_csproj>nuget_noversion:imports"};
  TempTree tree;
  tree.write("a/App.csproj", "<Project Sdk=\"Microsoft.NET.Sdk\">\n" + body + "</Project>\n");
  // This copy lies under b/a so that, seen from b, its relative path is again a/App.csproj and the
  // ids in the shared list hold for it too.
  tree.write("b/a/App.csproj",
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Project ToolsVersion=\"15.0\" "
             "xmlns=\"http://schemas.microsoft.com/developer/msbuild/2003\">\n" + body + "</Project>\n");
  // ..\Lib\Lib.csproj is taken from the project's directory a, which leads to root/Lib/Lib.csproj.
  // That file is not written, so a reference needs no existing target.
  const std::string lib = tree.root() + "/Lib/Lib.csproj";
  {
    // The block ends this working directory's guard before the next one is created for b.
    ScopedCwd cwd(tree.root());
    const Json sdk = ke::extract_csproj("a/App.csproj").to_json();
    std::vector<std::string> with_sdk = keys;
    // The SDK edge comes last although the attribute stands on the root element, ahead of the
    // references.
    with_sdk.insert(with_sdk.end(), {"a_app_csproj>" + id(lib) + ":imports", "a_app_csproj>sdk_microsoft_net_sdk:references"});
    EXPECT_EQ(edge_keys(sdk), with_sdk);
    // Two Serilog references share one node, and its label keeps the version met first, 3.1.0.
    EXPECT_EQ(node_rows(sdk), (std::vector<std::string>{
                                  "a_app_csproj|App.csproj|code|a/App.csproj", "framework_net8_0|net8.0|concept|a/App.csproj",
                                  "framework_netstandard2_0|netstandard2.0|concept|a/App.csproj",
                                  "nuget_serilog|Serilog (3.1.0)|code|a/App.csproj", "nuget_noversion|NoVersion|code|a/App.csproj",
                                  id(lib) + "|Lib.csproj|code|" + lib, "sdk_microsoft_net_sdk|Microsoft.NET.Sdk|concept|a/App.csproj"}));
  }
  {
    // The old MSBuild namespace on the root: the same records.
    ScopedCwd cwd(tree.path("b"));
    const Json ns = ke::extract_csproj("a/App.csproj").to_json();
    std::vector<std::string> with_ref = keys;
    // From b/a the same relative reference leads to b/Lib, so this id differs from the one above.
    // The root has no Sdk attribute, hence no SDK edge follows.
    with_ref.push_back("a_app_csproj>" + id(tree.path("b/Lib/Lib.csproj")) + ":imports");
    EXPECT_EQ(edge_keys(ns), with_ref);
  }
}

// The size is checked before the declaration screen, and the screen before parsing. Inputs that
// break two rules show which error wins.
TEST(ProjectFiles, RefusalsInTheirOrder) {
  // The expected errors are prefixes, so text that comes from the parser need not be fixed. An
  // empty one accepts any message.
  struct Case {
    const char* name;
    std::string text;
    std::string csproj_error;
    std::string lpk_error;
  };
  const std::string refused = "refusing XML with DOCTYPE/ENTITY declaration";
  // The row past the cap also holds an entity declaration and must report the size. The mixed-case
  // DOCTYPE shows that the screen ignores case. The binary row passes its length, 13, because the
  // text holds zero bytes at which a plain C string would end.
  const std::vector<Case> cases = {
      {"doctype in mixed case", "<!DocType Project>\n<Project/>", refused, refused},
      {"entity declaration", "<Project><!ENTITY x 'y'></Project>", refused, refused},
      {"entity tricks past the cap", std::string(xml::PROJECT_XML_MAX_BYTES, ' ') + "<!ENTITY", "project file too large",
       "package file too large"},
      {"mismatched tag", "<Project><A></B></Project>", "XML parse error: ", ""},
      {"unbound prefix", "<Project><x:A/></Project>", "XML parse error: unbound prefix", "unbound prefix"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe<", 13), "XML parse error: ", ""},
      {"empty", "", "XML parse error: ", ""},
  };
  for (const auto& c : cases) {
    using Fn = kelvora::extraction::FileRecord (*)(const std::string&);
    // The solution reader shares the csproj expectations, while the package reader has messages of
    // its own.
    for (const auto& [fn, name, expected] :
         {std::tuple<Fn, const char*, std::string>{ke::extract_csproj, "p.csproj", c.csproj_error},
          std::tuple<Fn, const char*, std::string>{ke::extract_lazarus_package, "p.lpk", c.lpk_error},
          std::tuple<Fn, const char*, std::string>{ke::extract_slnx, "p.slnx", c.csproj_error}}) {
      const Json r = extract_inline(fn, name, c.text);
      ASSERT_TRUE(r.contains("error")) << c.name << " " << name;
      const std::string error = r["error"];
      // substr clamps to the message's length, so a message shorter than the prefix fails the
      // comparison instead of throwing.
      EXPECT_EQ(error.substr(0, expected.size()), expected) << c.name << " " << name;
      // An empty prefix matches anything, so this adds what can still be said: the package reader
      // passes on a parse error without the "XML parse error: " that the other two put before it.
      if (std::string(name) == "p.lpk" && expected.empty()) {
        EXPECT_NE(error.substr(0, 4), "XML ") << c.name;
      }
      EXPECT_TRUE(r["nodes"].empty() && r["edges"].empty()) << c.name;
    }
  }
  TempTree tree;
  EXPECT_EQ(ke::extract_csproj(tree.path("gone.csproj")).error(), "cannot read " + tree.path("gone.csproj"));
  EXPECT_NE(ke::extract_lazarus_package(tree.path("gone.lpk")).error().find("gone.lpk"), std::string::npos);
}

// Nesting 200000 levels deep would exhaust the stack of a reader that recursed once per level with
// frames of any size.
TEST(ProjectFiles, DeepXmlIsNoCrash) {
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += "<TargetFramework>net8.0</TargetFramework>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  // The text is 200000 * 7 + 41 = 1400041 bytes. If it passed the cap, the size refusal would
  // answer and the depth would go untested.
  ASSERT_LE(text.size(), xml::PROJECT_XML_MAX_BYTES);
  const Json r = extract_inline(ke::extract_csproj, "deep.csproj", text);
  EXPECT_EQ(edge_keys(r), (std::vector<std::string>{"deep_csproj>framework_net8_0:references"}));
}

TEST(ProjectFiles, NamespaceView) {
  xml::Document doc;
  std::string error;
  // The child x:c clears the default namespace for itself alone: its prefix still resolves to
  // urn:x, and its sibling d is back in urn:d.
  ASSERT_TRUE(doc.parse("<r xmlns='urn:d' xmlns:x='urn:x' x:Class='C' Plain='p'><x:c xmlns='' a='1'/><d/></r>", error));
  ASSERT_EQ(doc.elements().size(), 3u);
  EXPECT_EQ(doc.tag(doc.elements()[0]), "{urn:d}r");
  EXPECT_EQ(doc.tag(doc.elements()[1]), "{urn:x}c");
  EXPECT_EQ(doc.tag(doc.elements()[2]), "{urn:d}d");
  // Declarations are no attributes; a prefixed one is namespaced, a plain one is not.
  const auto& root = doc.elements()[0];
  // The root is written with four attributes, two of which are declarations, so its range holds
  // two.
  EXPECT_EQ(root.attr_end - root.attr_begin, 2);
  EXPECT_EQ(doc.attribute(root, "urn:x", "Class").value_or(""), "C");
  EXPECT_EQ(doc.attribute(root, "", "Plain").value_or(""), "p");
  EXPECT_FALSE(doc.attribute(root, "urn:d", "Plain"));
  // The end is one past the last descendant in document order: the root is element 0, its children
  // are 1 and 2.
  EXPECT_EQ(doc.subtree_end(0), 3);
  EXPECT_EQ(xml::xml_local_name("{urn:x}Class"), "Class");
  // A name without a braced namespace comes back whole, and the dot does not split it.
  EXPECT_EQ(xml::xml_local_name("Grid.Row"), "Grid.Row");
}

TEST(ProjectFiles, LazarusPackage) {
  // Pascal lookups keep state across calls, so it is cleared before this tree is searched.
  kelvora::extraction::detail::reset_pascal_caches();
  TempTree tree;
  tree.write("pkg/src/Utils.pas", "unit Utils;\ninterface\nimplementation\nend.\n");
  // The unit is listed as "utils" while the file is src/Utils.pas, so the match ignores case and
  // looks below the package's directory. Missing has no file and falls back to an id from its
  // name. Items with an empty Value give nothing.
  tree.write("pkg/demo.lpk",
             "<?xml version=\"1.0\"?>\n<CONFIG>\n  <Package Version=\"5\">\n    <Name/>\n"
             "    <Files>\n      <Item1><UnitName Value=\"utils\"/></Item1>\n      <Item2><UnitName Value=\"Missing\"/></Item2>\n"
             "      <Item3><UnitName Value=\"\"/></Item3>\n      <Item4><UnitName Value=\"utils\"/></Item4>\n    </Files>\n"
             "    <RequiredPkgs>\n      <Item1><PackageName Value=\"LCL\"/></Item1>\n      <Item2><PackageName Value=\"\"/></Item2>\n"
             "      <Item3><PackageName Value=\"LCL\"/></Item3>\n    </RequiredPkgs>\n  </Package>\n</CONFIG>\n");
  ScopedCwd cwd(tree.root());
  const Json r = ke::extract_lazarus_package("pkg/demo.lpk").to_json();
  // Named after the file; edges as met, duplicates kept.
  EXPECT_EQ(edge_keys(r, true), (std::vector<std::string>{
                                    "pkg_demo_lpk>pkg_demo_demo:contains", "pkg_demo_demo>lcl:imports:import",
                                    "pkg_demo_demo>lcl:imports:import", "pkg_demo_demo>pkg_src_utils_pas:contains",
                                    "pkg_demo_demo>missing:contains", "pkg_demo_demo>pkg_src_utils_pas:contains"}));
  // The five are the file, the package, LCL, the found unit and the missing one; the repeated
  // entries add edges but no nodes.
  EXPECT_EQ(r["nodes"].size(), 5u);
  // Even the node of Utils.pas names the package file as its source, since that is where it was
  // mentioned.
  for (const auto& n : r["nodes"]) {
    EXPECT_EQ(n["source_location"], "L1");
    EXPECT_EQ(n["source_file"], "pkg/demo.lpk");
  }
  for (const auto& e : r["edges"]) EXPECT_EQ(e["source_location"], "L1");
  EXPECT_EQ(r["input_tokens"], 0);
  const Json named = extract_inline(ke::extract_lazarus_package, "x.lpk",
                                    "<CONFIG><Package><Name Value=\"MyPkg\"/></Package></CONFIG>");
  // Node 0 is the file and node 1 the package. Its id joins the path without extension to the name
  // in lower case: x and MyPkg give x_mypkg.
  EXPECT_EQ(named["nodes"][1]["label"], "MyPkg");
  EXPECT_EQ(named["nodes"][1]["id"], "x_mypkg");
}

}  // namespace
