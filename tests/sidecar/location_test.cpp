// The graph file depends on the tree alone: the same tree built in two folders,
// links inside it included, gives the same bytes, and nothing in it carries the
// folder the tree lies in.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"
#include "sidecar/cli.hpp"

namespace kelvora::sidecar {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Two files per language that name each other, so the cross-file passes have work.
const Files SOURCES = {
    {"py/util.py", "class Base:\n    def ping(self):\n        return 1\n\ndef helper(x):\n    return x\n"},
    {"py/app.py",
     "from util import Base, helper\nfrom . import util\n\nclass App(Base):\n    def run(self):\n"
     "        return helper(self.ping())\n"},
    {"java/shop/Item.java", "package shop;\n\npublic class Item {\n    public int price() { return 1; }\n}\n"},
    {"java/shop/Cart.java",
     "package shop;\n\nimport shop.Item;\n\npublic class Cart extends Base {\n    private Item item;\n"
     "    public int total() { return item.price(); }\n}\n"},
    {"c/util.h", "int add(int a, int b);\n"},
    {"c/util.c", "#include \"util.h\"\n\nint add(int a, int b) { return a + b; }\n"},
    {"c/main.c", "#include \"util.h\"\n\nint main(void) { return add(1, 2); }\n"},
    {"cpp/shape.hpp", "namespace geo {\nclass Shape {\n public:\n  int area() const;\n};\n}\n"},
    {"cpp/shape.cpp",
     "#include \"shape.hpp\"\n\nint geo::Shape::area() const { return side() * 2; }\nTEST_CASE(\"area doubles\") {}\n"},
    {"groovy/Util.groovy", "package app\n\nclass Util {\n  static int helper() { 1 }\n}\n"},
    {"groovy/UtilSpec.groovy",
     "import app.Util\n\nclass UtilSpec extends Specification {\n  def \"helper gives one\"() {\n"
     "    expect: Util.helper() == 1\n  }\n}\n"},
    {"rb/base.rb", "class Base\n  def greet\n    1\n  end\nend\n"},
    {"rb/child.rb", "require_relative 'base'\n\nmodule App\n  class Child < Base\n    def run\n      greet\n    end\n  end\nend\n"},
    {"cs/Order.cs",
     "using System;\nnamespace Shop {\n  public class Order : Base {\n    public Line line;\n"
     "    public int Total() { return line.Price(); }\n  }\n}\n"},
    {"cs/Line.cs", "namespace Shop {\n  public class Line {\n    public int Price() { return 1; }\n  }\n}\n"},
    {"kt/Repo.kt", "package app\n\nimport app.Store\n\nclass Repo(val store: Store) : Base() {\n  fun load() = store.get()\n}\n"},
    {"kt/Store.kt", "package app\n\nclass Store {\n  fun get(): Int = 1\n}\n"},
    {"scala/Circle.scala", "package geo\n\nclass Circle extends Shape with Round {\n  def area(): Double = radius()\n}\n"},
    {"scala/Shape.scala", "package geo\n\ntrait Shape {\n  def radius(): Double = 1.0\n}\n"},
    {"php/Child.php", "<?php\nnamespace App;\n\nuse App\\Base;\n\nclass Child extends Base {\n  public function run() { return $this->greet(); }\n}\n"},
    {"php/Base.php", "<?php\nnamespace App;\n\nclass Base {\n  public function greet() { return 1; }\n}\n"},
    {"lua/init.lua", "local util = require(\"util\")\n\nfunction M.run()\n  return util.helper()\nend\n"},
    {"lua/util.lua", "local M = {}\n\nfunction M.helper()\n  return 1\nend\n\nreturn M\n"},
    {"swift/Feed.swift", "import Foundation\n\nclass Feed: Base {\n  func load() { refresh() }\n}\n\nextension Feed {\n  func refresh() {}\n}\n"},
    {"swift/Base.swift", "class Base {\n  func ping() {}\n}\n"},
    {"go/util/util.go", "package util\n\nfunc Helper() int { return 1 }\n"},
    {"go/main.go", "package main\n\nimport \"example.com/m/util\"\n\nfunc main() { util.Helper() }\n"},
    {"rs/lib.rs", "mod util;\n\npub struct App;\n\nimpl App {\n    pub fn run(&self) -> i32 { util::helper() }\n}\n"},
    {"rs/util.rs", "pub fn helper() -> i32 { 1 }\n"},
    {"zig/main.zig", "const util = @import(\"util.zig\");\n\npub fn main() void {\n    util.helper();\n}\n"},
    {"zig/util.zig", "pub fn helper() void {}\n"},
    {"ex/app.ex", "defmodule App do\n  alias App.Util\n  def run, do: Util.helper()\nend\n"},
    {"ex/util.ex", "defmodule App.Util do\n  def helper, do: 1\nend\n"},
    {"jl/App.jl", "module App\nusing Util\nfunction run()\n  helper()\nend\nend\n"},
    {"jl/Util.jl", "module Util\nfunction helper()\n  1\nend\nend\n"},
    {"objc/Feed.m", "#import \"Base.h\"\n\n@implementation Feed\n- (void)load { [self refresh]; }\n@end\n"},
    {"objc/Base.h", "#import <Foundation/Foundation.h>\n\n@interface Base : NSObject\n- (void)refresh;\n@end\n"},
    // Categories name their class through its own file's stem, or a framework class's.
    {"objc/Base+Reload.m", "#import \"Base.h\"\n\n@implementation Base (Reload)\n- (void)reload { [self refresh]; }\n@end\n"},
    {"objc/NSString+Shout.m", "#import <Foundation/Foundation.h>\n\n@implementation NSString (Shout)\n- (void)shout {}\n@end\n"},
    {"ml/app.ml", "let run () = Util.helper ()\n"},
    {"ml/util.ml", "let helper () = 1\n"},
    {"ml/util.mli", "val helper : unit -> int\n"},
    {"f90/main.f90", "program main\n  call helper()\nend program main\n"},
    {"sh/run.sh", "#!/bin/bash\nsource ./lib.sh\nmain() {\n  helper\n}\nmain\n"},
    {"sh/lib.sh", "helper() {\n  echo hi\n}\n"},
    {"ps/App.ps1", ". ./Util.ps1\nfunction Invoke-App {\n  Get-Util\n}\n"},
    {"ps/Util.ps1", "function Get-Util {\n  return 1\n}\n"},
    {"ps/App.psd1", "@{\n  RootModule = 'App.psm1'\n  RequiredModules = @('Util')\n}\n"},
    {"sql/schema.sql", "CREATE TABLE users (id INT PRIMARY KEY);\nCREATE TABLE orders (id INT, user_id INT REFERENCES users(id));\n"},
    {"tf/main.tf", "resource \"aws_s3_bucket\" \"b\" {\n  bucket = var.name\n}\n"},
    {"tf/vars.tf", "variable \"name\" {\n  default = \"x\"\n}\n"},
    {"cl/app.lisp", "(defpackage :app (:use :cl :util))\n(in-package :app)\n(defun run () (helper))\n(defun helper () 1)\n"},
    {"cl/util.asd", "(defsystem \"util\" :components ((:file \"util\")))\n(require :asdf)\n"},
    {"cl/util.lisp", "(defpackage :util)\n(in-package :util)\n(defclass thing () ())\n(defmethod ping ((x thing)) x)\n"},
    {"sv/top.sv", "module top;\n  import bus_pkg::*;\n  leaf u_leaf();\nendmodule\nclass Pkt extends Base;\n  Hdr h;\nendclass\n"},
    {"sv/leaf.v", "module leaf;\n  function integer f;\n    input integer v;\n    f = v;\n  endfunction\nendmodule\n"},
    {"cfg/tsconfig.json", "{\"compilerOptions\": {\"baseUrl\": \".\", \"strict\": true}}\n"},
    {"apex/Svc.cls", "public class Svc {\n  public void run() {\n    helper();\n  }\n  private void helper() {}\n}\n"},
    {"views/page.blade.php", "@extends('layouts.app')\n@include('partials.nav')\n<div>{{ $x }}</div>\n"},
    {"docs/guide.md", "# Guide\n\nSee [the notes](notes.md) and [[Setup]].\n"},
    {"docs/notes.md", "---\ntitle: Notes\n---\n# Notes\n"},
    {"dart/app.dart", "import 'repo.dart';\n\nclass App extends Base {\n  final Repo repo;\n}\n\nvoid main() {}\n"},
    {"dart/repo.dart", "class Repo {}\n"},
    {"robot/suite.robot", "*** Settings ***\nResource    ${CURDIR}/common.resource\n\n*** Test Cases ***\nLogin\n"
     "    Log In User    bob\n"},
    {"robot/common.resource", "*** Keywords ***\nLog In User\n    [Arguments]    ${name}\n    No Operation\n"},
    {"rustpkg/Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\n\n[dependencies]\nserde = \"1\"\n"},
    {"tools/.mcp.json", "{\"mcpServers\": {\"files\": {\"command\": \"/opt/bin/node\", \"args\": [\"server.js\"]}}}\n"},
    {"pas/Util.pas", "unit Util;\ninterface\nimplementation\nprocedure Helper;\nbegin\nend;\nend.\n"},
    {"pas/Main.lfm", "object MainForm: TMainForm\n  OnCreate = FormCreate\nend\n"},
    {"dm/code.dm", "/mob/proc/run()\n"},
    {"dm/icons.dmi", "not a png\n"},
    {"dm/map.dmm", "\"a\" = (/turf/floor)\n(1,1,1) = {\"\na\n\"}\n"},
    {"dm/ui.dmf", "window \"main\"\n  elem \"map\"\n    type = MAP\n"},
    {"pas/Other.dfm", "object OtherForm: TOtherForm\nend\n"},
    {"pas/demo.lpk", "<CONFIG><Package><Name Value=\"demo\"/><Files><Item1><UnitName Value=\"Util\"/></Item1></Files>"
                     "<RequiredPkgs><Item1><PackageName Value=\"LCL\"/></Item1></RequiredPkgs></Package></CONFIG>\n"},
    {"dotnet/All.sln", "Project(\"{FAE0}\") = \"App\", \"App\\App.csproj\", \"{A-1}\"\n"
                       "\tProjectSection(ProjectDependencies) = postProject\n\t\t{B-2} = {B-2}\n\tEndProjectSection\nEndProject\n"
                       "Project(\"{FAE0}\") = \"Lib\", \"Lib\\Lib.csproj\", \"{B-2}\"\nEndProject\n"},
    {"dotnet/All.slnx", "<Solution><Project Path=\"App\\App.csproj\"><BuildDependency Project=\"Lib/Lib.csproj\"/></Project>"
                        "<Project Path=\"Lib/Lib.csproj\"/></Solution>\n"},
    {"dotnet/App/App.csproj", "<Project Sdk=\"Microsoft.NET.Sdk\"><PropertyGroup><TargetFramework>net8.0</TargetFramework>"
                              "</PropertyGroup><ItemGroup><ProjectReference Include=\"..\\Lib\\Lib.csproj\"/></ItemGroup></Project>\n"},
    {"dotnet/Lib/Lib.csproj", "<Project Sdk=\"Microsoft.NET.Sdk\"/>\n"},
    {"dotnet/App/Views/MainView.xaml",
     "<UserControl x:Class=\"App.Views.MainView\" xmlns=\"http://schemas.microsoft.com/winfx/2006/xaml/presentation\""
     " xmlns:x=\"http://schemas.microsoft.com/winfx/2006/xaml\">\n"
     "  <Button x:Name=\"Save\" Click=\"OnSave\" Command=\"{Binding SaveCommand}\"/>\n</UserControl>\n"},
    {"dotnet/App/Views/MainView.xaml.cs",
     "namespace App.Views {\n  public partial class MainView {\n    void OnSave(object sender, RoutedEventArgs e) { }\n  }\n}\n"},
    {"dotnet/App/ViewModels/MainViewModel.cs",
     "namespace App.ViewModels {\n  public partial class MainViewModel {\n    [RelayCommand]\n    void Save() { }\n  }\n}\n"},
    {"dotnet/App/Pages/Index.razor", "@page \"/\"\n@using App.Views\n@inject HttpClient Http\n<MainView />\n"
                                     "@code {\n  private void Go() { }\n}\n"},
    {"pas/Main.pas", "unit Main;\ninterface\nuses Util;\nimplementation\nprocedure Run;\nbegin\n  Helper;\nend;\nend.\n"},
    {"js/tsconfig.json", "{\"compilerOptions\": {\"paths\": {\"@web/*\": [\"web/*\"]}}}\n"},
    {"js/util.ts", "export function helper(x: number) { return x; }\nexport class Base { ping() { return 1; } }\n"},
    {"js/app.ts",
     "import { helper, Base } from './util';\nimport { lazy } from '@web/lazy';\n\nexport class App extends Base {\n"
     "  run() { return helper(this.ping()) + lazy(); }\n}\nconst later = await import('./later');\n"},
    {"js/later.js", "export default function later() {}\n"},
    {"js/web/lazy.mjs", "export function lazy() { return import('lodash/fp'); }\n"},
    {"js/view.tsx", "import { App } from './app';\nexport const View = () => <div>{new App().run()}</div>;\n"},
    {"js/Comp.vue", "<template><p/></template>\n<script setup lang=\"ts\">\nimport { helper } from './util'\n"
                    "const x = helper(1)\n</script>\n"},
    {"js/Page.svelte", "<script>\n  import View from './view';\n</script>\n{#await import('./Comp.vue') then m}{/await}\n"},
    {"js/index.astro", "---\nimport Page from './Page.svelte';\n---\n<Page />\n"},
};

// Links inside the tree: beside the target, and from a sub-folder up to it.
const Files LINKS = {
    {"py/util.py", "py/alias.py"},         {"py/util.py", "py/sub/up.py"},
    {"java/shop/Item.java", "java/shop/Alias.java"}, {"c/util.c", "c/alias.c"},
    {"cpp/shape.hpp", "cpp/alias.hpp"},      {"groovy/Util.groovy", "groovy/Alias.groovy"},
    {"rb/base.rb", "rb/alias.rb"},         {"cs/Line.cs", "cs/Alias.cs"},
    {"kt/Store.kt", "kt/Alias.kt"},        {"scala/Shape.scala", "scala/Alias.scala"},
    {"php/Base.php", "php/Alias.php"},     {"lua/util.lua", "lua/alias.lua"},
    {"swift/Base.swift", "swift/Alias.swift"},
    {"go/util/util.go", "go/util/alias.go"}, {"rs/util.rs", "rs/alias.rs"},
    {"zig/util.zig", "zig/alias.zig"},       {"ex/util.ex", "ex/alias.ex"},
    {"jl/Util.jl", "jl/Alias.jl"},           {"objc/Feed.m", "objc/Alias.m"},
    {"ml/util.ml", "ml/alias.ml"},
    {"sh/lib.sh", "sh/alias.sh"},            {"ps/Util.ps1", "ps/Alias.ps1"},
    {"sql/schema.sql", "sql/alias.sql"},     {"tf/vars.tf", "tf/alias.tf"},
    {"cl/util.lisp", "cl/alias.lisp"},       {"sv/leaf.v", "sv/alias.v"},
    {"apex/Svc.cls", "apex/Alias.cls"},      {"pas/Util.pas", "pas/Alias.pas"},
    {"js/util.ts", "js/alias.ts"},
    {"dart/repo.dart", "dart/alias.dart"},   {"robot/common.resource", "robot/alias.resource"},
};

// Plants the tree in `folder` of `tree`.
void plant(const testing::TempTree& tree, const std::string& folder) {
  // The tree lies one level below the folder, at `folder/ws`, so what is built or extracted is
  // `ws` itself, and `folder` can serve as the working directory that holds an extractor's cache
  // beside the tree rather than in it.
  const std::string ws = folder + "/ws";
  // Sources go in before links, so that each link is made with its target already on disk.
  for (const auto& [path, text] : SOURCES) tree.write(ws + "/" + path, text);
  for (const auto& [target, link] : LINKS) {
    const std::string link_path = ws + "/" + link;
    // The link's own directory is the part before the last slash: `one/ws/py/sub/up.py` gives
    // `one/ws/py/sub`. No source lies in `py/sub`, so nothing before this line has made it. The
    // returned path is also the base that the link text is worked out from.
    const std::string link_dir = tree.mkdir(link_path.substr(0, link_path.rfind('/')));
    // The link text is relative to the link's directory: `py/alias.py` points to `util.py`, and
    // `py/sub/up.py` points to `../util.py`. An absolute target would write the planting folder
    // into the tree itself, and the two trees would then no longer be the same.
    tree.symlink(std::filesystem::relative(tree.path(ws + "/" + target), link_dir).string(), link_path);
  }
}

// Builds the tree planted in `folder` and returns the graph file's text.
std::string build_in(const testing::TempTree& tree, const std::string& folder) {
  // The full path is passed on because main_entry runs inside the test process, whose working
  // directory is left as it is. The output goes under the tree's own `kelvora-out`, so builds of
  // two folders don't overwrite each other's graph.
  const std::string ws = tree.path(folder + "/ws");
  std::string err;
  // Keeps stderr lines for the failure message below and drops the lines of other channels. The
  // lambda holds `err` by reference, so the sink must be taken down before `err` goes out of
  // scope.
  support::set_line_sink([&](support::Channel ch, std::string_view line) {
    if (ch == support::Channel::Stderr) err += std::string(line) + "\n";
  });
  // Restores the sink on every way out, an exception from main_entry included. Locals are
  // destroyed in reverse order, so `reset`, declared after `err`, runs while `err` is still alive;
  // moving it above `err` would leave the sink with a dangling reference for a moment.
  struct Reset {
    ~Reset() { support::reset_line_sink(); }
  } reset;
  const int status = main_entry({"build", ws, "--out", ws + "/kelvora-out/graph.json"});
  // EXPECT and not ASSERT, because the fatal form leaves by a plain `return;`, which does not
  // compile in a function that returns a string.
  EXPECT_EQ(status, 0) << err;
  return tree.read(folder + "/ws/kelvora-out/graph.json");
}

// Every text value at any depth.
void collect_texts(const Json& value, std::vector<std::string>& out) {
  // Strings are the leaves that matter; numbers, booleans and null fall through both branches and
  // add nothing.
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    // Iterating over an object gives its values, not its keys, so key names are not collected.
    // `{"id": "a", "at": ["b", 3]}` adds `a` and `b`. The results are appended, so one vector can
    // gather texts from several calls.
    for (const auto& item : value) collect_texts(item, out);
  }
}

// The two differ in depth as well as in name, one level against three, so a result that depends on
// how many parts the path has would differ too. The first test spells both names out in its
// build_in calls, so a change here has to be made there as well.
const std::vector<std::string> FOLDERS = {"one", "two/deeper/still"};

// No id, edge end, label or path names a folder the tree was planted in.
void expect_no_folder(const testing::TempTree& tree, const Json& graph, const char* edges_key) {
  // `edges_key` is needed because the two outputs name their edges differently: `links` in the
  // graph file, `edges` in what records_of returns. `graph` is const, so indexing can't add a
  // missing key; both keys must be present in what the caller passes.
  std::vector<std::string> texts;
  collect_texts(graph["nodes"], texts);
  collect_texts(graph[edges_key], texts);
  // Every folder is looked for, not just the one the graph was built in. A record cached for one
  // folder and served to the other would carry the wrong folder's name, and a check of the current
  // folder alone would miss it.
  for (const auto& folder : FOLDERS) {
    const std::string ws = tree.path(folder + "/ws");
    // An id made from a path need not contain the path as it was written, so the form make_id
    // gives it is searched for as well.
    const std::string ws_id = foundation::make_id({ws});
    for (const auto& text : texts) {
      // The search covers the whole text and not just its start, so a folder in the middle of a
      // longer label or id is found too.
      EXPECT_EQ(text.find(ws), std::string::npos) << text;
      EXPECT_EQ(text.find(ws_id), std::string::npos) << text;
    }
  }
}

// The order of builds matters. Both trees are planted first, then each is built once with no
// earlier build in its folder, and `one` is built again last. A repeat placed earlier would turn
// the comparison between folders into one between a fresh and a cached result.
TEST(Location, OneTreeBuiltInTwoFoldersGivesTheSameGraphFile) {
  testing::TempTree tree;
  for (const auto& folder : FOLDERS) plant(tree, folder);
  const std::string cold = build_in(tree, "one");
  const std::string elsewhere = build_in(tree, "two/deeper/still");
  // Compares the raw text, so the order of nodes and links and the spacing must agree, not just
  // the content.
  EXPECT_EQ(cold, elsewhere);
  // Served from the cache, the bytes are the same again.
  EXPECT_EQ(build_in(tree, "one"), cold);

  const Json graph = support::parse_json(cold);
  // A set, because many nodes can share one source file; the count below is then 0 or 1 and tells
  // presence alone.
  std::set<std::string> files;
  for (const auto& node : graph["nodes"])
    if (node.contains("source_file") && node["source_file"].is_string()) files.insert(node["source_file"].get<std::string>());
  // Each link must show up under its own path, relative to the tree: `py/alias.py` and not
  // `py/util.py`. Without this, the builds could agree just because links were skipped or folded
  // into their targets.
  for (const auto& [target, link] : LINKS) EXPECT_EQ(files.count(link), 1u) << link;

  expect_no_folder(tree, graph, "links");
}

// The fuzz seed tree, a file of every family, and a call across files that the
// caller's symbol facts resolve.
void plant_seeds(const testing::TempTree& tree, const std::string& folder) {
  // `folder` is made here but `ws` is not: the copy creates `ws` itself, and just that one level,
  // so for `two/deeper/still` the parents must exist beforehand. Call this once for each folder,
  // as the copy reports an error for a file that is already there.
  const std::string ws = tree.mkdir(folder) + "/ws";
  std::filesystem::copy(std::string(KELVORA_SOURCE_DIR) + "/tests/fuzz/seeds", ws,
                        std::filesystem::copy_options::recursive);
  tree.write(folder + "/ws/crossfile/caller.py", "from helper import work\n\n\ndef run():\n    return work()\n");
  tree.write(folder + "/ws/crossfile/helper.py", "def work():\n    return 1\n");
}

// kelvora-extract run in `cwd`, where its cache lives.
std::string extract_in(const std::string& cwd, const std::string& argument) {
  // A child process gives each run its own working directory, which decides both where the cache
  // lies and what a relative argument such as `ws` means, without moving the test process.
  support::ProcessOptions opts;
  opts.argv = {std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-extract", argument};
  opts.cwd = cwd;
  // No value, as opposed to an empty one. A KELVORA_OUT inherited from the shell that runs the
  // tests must not reach the extractor, since the cases below count on the cache lying in `cwd`.
  opts.env["KELVORA_OUT"] = std::nullopt;
  const auto run = support::run_process(opts);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Standard output alone is returned, because records_of parses it as one JSON document; messages
  // on stderr are used just for the failure text above.
  return run.out;
}

// The nodes and edges; the lists of sources name the inputs as they were given.
Json records_of(const std::string& text) {
  // The record is a mutable local, so its two lists can be moved out instead of copied. Indexing a
  // mutable object adds a missing key as null, so the result has both keys whatever the extractor
  // printed.
  Json record = support::parse_json(text);
  return Json{{"nodes", std::move(record["nodes"])}, {"edges", std::move(record["edges"])}};
}

// Each case makes four runs, two in each folder. Within a case all four must give the same nodes
// and edges; results of different cases are not compared with each other.
TEST(Location, TheSeedTreeGivesOneRecordInAnyFolderFromTheCacheOrNot) {
  testing::TempTree tree;
  for (const auto& folder : FOLDERS) plant_seeds(tree, folder);
  struct Case {
    const char* name;
    bool absolute;
    bool shared_cache;  // both folders' runs read and write one cache
  };
  // There is no case with a relative argument and a shared cache: those runs start in `shared`,
  // where `ws` does not exist. The second case works in the same directories as the first, so it
  // meets the caches that the first one left there.
  for (const Case& c : {Case{"relative argument", false, false}, Case{"absolute argument", true, false},
                        Case{"one cache for both folders", true, true}}) {
    SCOPED_TRACE(c.name);
    // Declared inside the case loop, so each case starts with its own reference.
    std::string first;
    for (const auto& folder : FOLDERS) {
      // With the shared cache, the second folder's first run can already find what the first
      // folder's runs stored, which shows whether a stored record depends on the folder. mkdir is
      // called for both folders, so it has to accept a directory that exists.
      const std::string cwd = c.shared_cache ? tree.mkdir("shared") : tree.path(folder);
      const std::string argument = c.absolute ? tree.path(folder + "/ws") : "ws";
      const Json cold = records_of(extract_in(cwd, argument));
      // The same command in the same directory, so this run finds the cache that the line above
      // has just filled.
      EXPECT_EQ(records_of(extract_in(cwd, argument)).dump(), cold.dump()) << "served from the cache in " << folder;
      // The dump of an object has at least its braces, so an empty `first` means that this is the
      // case's first folder. That folder is then compared with itself, and the real comparison
      // comes with the next one.
      if (first.empty()) first = cold.dump();
      EXPECT_EQ(cold.dump(), first) << folder << " differs from " << FOLDERS.front();
      expect_no_folder(tree, cold, "edges");
    }
  }
  // The full build now runs over the seed trees too, in the same order as in the first test: one
  // folder, the other, then the first again. The extractor's caches lie beside `ws` or in
  // `shared`, outside the tree being built.
  const std::string graph = build_in(tree, FOLDERS[0]);
  EXPECT_EQ(build_in(tree, FOLDERS[1]), graph);
  EXPECT_EQ(build_in(tree, FOLDERS[0]), graph) << "served from the cache";
  expect_no_folder(tree, support::parse_json(graph), "links");
}

// The tree above has a file for every language this build can extract.
TEST(Location, TheTreeCoversEveryExtractor) {
  testing::TempTree tree;
  std::set<std::string> covered;
  // The sources are written straight into the temporary root, with no `ws` and no links, because
  // nothing is built here. A file that no extractor claims gives no name and is passed over.
  for (const auto& [path, text] : SOURCES) {
    if (auto name = extraction::detail::extractor_name_for(tree.write(path, text))) covered.emplace(*name);
  }
  // A generic lambda, so one body serves both tables; all it needs is entries with an `extractor`
  // field.
  auto check = [&](const auto& table) {
    for (const auto& entry : table) {
      // A table may name an extractor that has no function in this build; such entries are
      // skipped, as no file could exercise them. For the rest, a new table entry fails here by
      // name until SOURCES has a file that maps to it.
      if (extraction::detail::extractor_function(entry.extractor)) {
        EXPECT_EQ(covered.count(std::string(entry.extractor)), 1u) << entry.extractor << " has no file in the tree";
      }
    }
  };
  check(extraction::detail::DISPATCH);
  // Extractors chosen by a script's first line need a file as well. What counts is the extractor's
  // name, so a file that reaches it by another route covers it too.
  check(extraction::detail::SHEBANG_DISPATCH);
}

}  // namespace
}  // namespace kelvora::sidecar
