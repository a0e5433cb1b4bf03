// Go type references through go.mod, Python from-import uses and Java imports:
// whole runs over small trees, and the Python pass over hand-made lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/resolution/passes.hpp"
#include "kelvora/resolution/python_import_uses.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/process.hpp"
#include "pass_fixtures.hpp"

namespace {

using namespace kelvora::testing;  // runs, cases, edge texts and the record types
using ::testing::Contains;
using ::testing::Not;

// ---- Go -------------------------------------------------------------------------------

const Files GO_APP = {
    {"go.mod", "module example.com/app\n\ngo 1.21\n"},
    {"main.go", "package main\n\nimport m \"example.com/app/models\"\n\ntype Admin struct {\n\tm.User\n}\n"},
};

TEST(GoTypeReferences, RunsOverSmallTrees) {
  // Taking the module path example.com/app off the import example.com/app/models leaves the folder
  // models, where User is looked up. One type found there takes the edge. With two, or none, the
  // edge stays on a stub, whose label now spells the whole import path instead of the alias m. For
  // sub/main.go the nearer sub/go.mod counts, so example.com/sub/models means sub/models. In z.go
  // nothing imports other, so the stub other.User keeps its text.
  const std::vector<RunCase> cases = {
      {"the one contained type of the imported package",
       with(GO_APP, {{"models/types.go", "package models\n\ntype User struct{}\n"}}),
       {},
       {},
       {"Admin@main.go embeds User@models/types.go"},
       {},
       {"m.User"}},
      {"two types of that name in the package",
       with(GO_APP, {{"models/a.go", "package models\n\ntype User struct{}\n"},
                     {"models/b.go", "package models\n\ntype User struct{}\n"}}),
       {},
       {},
       {"Admin@main.go embeds example.com/app/models.User@"},
       {"example.com/app/models.User"},
       {"m.User"}},
      {"none in the package, though another package has one",
       with(GO_APP, {{"other/user.go", "package other\n\ntype User struct{}\n"}}),
       {},
       {},
       {"Admin@main.go embeds example.com/app/models.User@"},
       {},
       {}},
      {"a nested module gives the nearer module path",
       with(GO_APP, {{"models/types.go", "package models\n\ntype User struct{}\n"},
                     {"sub/go.mod", "module example.com/sub\n"},
                     {"sub/models/types.go", "package models\n\ntype User struct{}\n"},
                     {"sub/main.go", "package main\n\nimport \"example.com/sub/models\"\n\n"
                                     "func F(u models.User) {}\n"}}),
       {},
       {},
       {"Admin@main.go embeds User@models/types.go", "F()@sub/main.go references/parameter_type User@sub/models/types.go"},
       {},
       {"models.User"}},
      {"an alias the file does not import is left alone",
       with(GO_APP, {{"models/types.go", "package models\n\ntype User struct{}\n"},
                     {"z.go", "package main\n\nfunc Z(x other.User) {}\n"}}),
       {},
       {},
       {"Z()@z.go references/parameter_type other.User@"},
       {"other.User"},
       {}},
  };
  for (const auto& c : cases) check_run(c);
}

TEST(GoTypeReferences, ContextDefinitionsWidenThePackage) {
  TempTree tree;
  // The whole tree is on disk because the module path comes from go.mod, which is not among the
  // inputs.
  const Files files = with(GO_APP, {{"models/types.go", "package models\n\ntype User struct{}\n"}});
  for (const auto& [rel, content] : files) tree.write(rel, content);
  kelvora::extraction::ExtractOptions options;
  // The unchanged file of an incremental rebuild: only its records are given.
  options.resolution_context_nodes = records_of(R"([{"id":"ctx_user","label":"User","file_type":"code","source_file":")" +
                                                tree.path("models/types.go") + R"(","source_location":"L3"}])");
  // A node does not tell that it is contained in something; this edge does. Its source models_user
  // has no node among the context nodes.
  options.resolution_context_edges =
      records_of(R"([{"source":"models_user","target":"ctx_user","relation":"contains"}])");
  // Index 1 is main.go, so the order of the entries in GO_APP matters here.
  const Files inputs = {GO_APP[1]};
  const Json record = run_tree(tree, inputs, options);
  // The context node serves as a target without being in the record, so the edge text shows its
  // bare id after a question mark instead of a label and file.
  EXPECT_THAT(edge_texts(record), Contains("Admin@main.go embeds ?ctx_user"));
  EXPECT_THAT(stub_labels(record), Not(Contains("m.User")));
}

// ---- Python ---------------------------------------------------------------------------

const Files PY_MODELS = {
    {"py/models.py", "class Response:\n    pass\n\n\nclass Base:\n    pass\n\n\ndef load():\n    pass\n\n\n"
                     "class _Private:\n    pass\n"},
    {"other/models.py", "class Base:\n    pass\n\n\nclass Response:\n    pass\n"},
};

// The pass joins three things: the from-imports of a file, the definitions that mention an
// imported name, and the nodes of the module it comes from. A uses edge runs from the outermost
// definition around the mention, so methods f and g yield a single edge from DigestAuth, while a
// mention in module-level code has no owner and yields none.
TEST(PythonImportUses, RunsOverSmallTrees) {
  // A relative import counts its dots from the importing file's folder: ..models in py/sub/auth.py
  // means py/models.py. A dotted name is matched by its last parts, so other.models finds
  // other/models.py; lib.models fits no stem and falls back to the first listed models module,
  // py/models.py. A name has one binding per file, that of the last from-import, even for mentions
  // above it. The alias B is followed back to Base, which moves the inherits edge and adds a uses
  // edge.
  const std::vector<RunCase> cases = {
      {"a relative from-import: one edge per owner, from the outermost definition",
       with(PY_MODELS, {{"py/auth.py", "from .models import Response\n\n\nclass DigestAuth:\n    def f(self):\n"
                                       "        x = 1\n        return Response\n\n    def g(self):\n"
                                       "        return Response()\n\n\ndef helper():\n    return [Response]\n"}}),
       {},
       {},
       {"DigestAuth@py/auth.py uses Response@py/models.py", "helper()@py/auth.py uses Response@py/models.py"},
       {},
       {}},
      {"a mention by module-level code alone gives nothing",
       with(PY_MODELS, {{"py/auth.py", "from .models import Response\n\nR = Response\n\n\nclass A:\n    pass\n"}}),
       {},
       {"A@py/auth.py uses Response@py/models.py"},
       {},
       {},
       {}},
      {"functions, private names and module files are never targets",
       with(PY_MODELS, {{"py/auth.py", "from .models import load, _Private, models\n\n\nclass A:\n"
                                       "    x = (load, _Private, models)\n"}}),
       {},
       {"A@py/auth.py uses load()@py/models.py", "A@py/auth.py uses _Private@py/models.py", "A@py/auth.py uses models.py@py/models.py"},
       {},
       {},
       {}},
      {"plain imports, wildcards and unknown modules give nothing",
       with(PY_MODELS, {{"py/auth.py", "import models\nfrom .models import *\nfrom nowhere import Response, models\n\n\n"
                                       "class A:\n    x = (models, Response)\n"}}),
       {},
       {"A@py/auth.py uses Response@py/models.py", "A@py/auth.py uses Response@other/models.py"},
       {},
       {},
       {}},
      {"a base class named through the import moves off its stub",
       with(PY_MODELS, {{"py/auth.py", "from .models import Base as B\n\n\nclass C(B):\n    pass\n"}}),
       {},
       {},
       {"C@py/auth.py inherits Base@py/models.py", "C@py/auth.py uses Base@py/models.py"},
       {},
       {"B"}},
      {"a dotted module: the one module stem ending with its parts",
       with(PY_MODELS, {{"app/main.py", "from other.models import Response\n\n\ndef run():\n    return Response\n"}}),
       {},
       {},
       {"run()@app/main.py uses Response@other/models.py"},
       {},
       {}},
      {"a dotted module no stem ends with: the first module of its last part's name",
       with(PY_MODELS, {{"app/main.py", "from lib.models import Response\n\n\ndef run():\n    return Response\n"}}),
       {},
       {},
       {"run()@app/main.py uses Response@py/models.py"},
       {},
       {}},
      {"a later from-import of the name rebinds it",
       with(PY_MODELS, {{"py/auth.py", "from .models import Response\nfrom other.models import Response\n\n\n"
                                       "def run():\n    return Response\n"}}),
       {},
       {"run()@py/auth.py uses Response@py/models.py"},
       {"run()@py/auth.py uses Response@other/models.py"},
       {},
       {}},
      {"an owner ends where its definition ends",
       with(PY_MODELS, {{"py/auth.py", "from .models import Response\n\n\ndef run():\n    pass\n\n\nif run:\n"
                                       "    x = Response\n"}}),
       {},
       {"run()@py/auth.py uses Response@py/models.py"},
       {},
       {},
       {}},
      {"a definition under module-level code owns, and a later import still binds",
       with(PY_MODELS, {{"py/auth.py", "if True:\n    def run():\n        return Response\n\n\n"
                                       "from .models import Response\n"}}),
       {},
       {},
       {"run()@py/auth.py uses Response@py/models.py"},
       {},
       {}},
      {"a parent package through two dots",
       with(PY_MODELS, {{"py/sub/auth.py", "from ..models import Response\n\n\ndef run():\n    return Response\n"}}),
       {},
       {},
       {"run()@py/sub/auth.py uses Response@py/models.py"},
       {},
       {}},
  };
  for (const auto& c : cases) check_run(c);
}

// The folders above the tree never make a dotted name match: the same tree in
// a folder named like the package binds the same way.
TEST(PythonImportUses, WhereTheTreeLiesNeverDecides) {
  // The tree has no app folder of its own, so app.models falls back to the first models module,
  // sub/models.py. In the folder app the absolute path of the other one ends in app/models.py;
  // counting that would pick it in the first run and not in the second.
  const Files inner = {{"sub/models.py", "class Thing:\n    pass\n"},
                       {"models.py", "class Thing:\n    pass\n"},
                       {"main.py", "from app.models import Thing\n\n\ndef run():\n    return Thing\n"}};
  TempTree tree;
  std::vector<std::multiset<std::string>> seen;
  // Both copies live in one temporary tree, but each run is given its own folder as root and as
  // place of the cache, so neither run works with the other's files or cached records.
  for (const std::string folder : {"app", "other"}) {
    Files files;
    for (const auto& [rel, content] : inner) files.emplace_back(folder + "/" + rel, content);
    for (const auto& [rel, content] : files) tree.write(rel, content);
    kelvora::extraction::ExtractOptions options;
    options.root = tree.path(folder);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(tree.path(f.first));
    options.parallel = false;
    seen.push_back(edge_texts(kelvora::extraction::extract(paths, tree.path(folder + "/.cache"), options)));
  }
  // Checked before the comparison, since two runs wrong in the same way would still be equal.
  EXPECT_THAT(seen[0], Contains("run()@main.py uses Thing@sub/models.py"));
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(PythonImportUses, TheEdgeCarriesTheFirstMention) {
  TempTree tree;
  const Files files = with(PY_MODELS, {{"py/auth.py", "from .models import Response\n\n\nclass DigestAuth:\n"
                                                      "    def f(self):\n        x = 1\n        return Response\n\n"
                                                      "    y = Response\n"}});
  for (const auto& [rel, content] : files) tree.write(rel, content);
  const Json record = run_tree(tree, files);
  std::vector<Json> uses;
  for (const auto& e : record["edges"])
    if (e["relation"] == "uses") uses.push_back(e);
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0]["source_location"], "L7");
  EXPECT_EQ(uses[0]["confidence"], "INFERRED");
  EXPECT_EQ(uses[0]["confidence_score"], 0.95);
  EXPECT_EQ(uses[0]["weight"], 0.8);
  EXPECT_EQ(uses[0]["source_file"], "py/auth.py");
  EXPECT_FALSE(uses[0].contains("context"));
}

TEST(PythonImportUses, TheLaterNodeOfALabelIsTheTarget) {
  TempTree tree;
  // The module file can be empty because its symbols are taken from the records; the text of
  // auth.py is needed, as imports and mentions are read from it.
  const std::string models = tree.write("models.py", "");
  const std::string auth = tree.write("auth.py", "from .models import Response\n\n\ndef run():\n    return Response\n");
  FileRecord m, a;
  // r1 and r2 have the same label and file, and the later one replaces the earlier. doc comes last
  // of all but is a rationale, not code, so r2 remains the target.
  m.nodes = records_of(R"([{"id":"r1","label":"Response","file_type":"code","source_file":")" + models +
                       R"("},{"id":"r2","label":"Response","file_type":"code","source_file":")" + models +
                       R"("},{"id":"doc","label":"Response","file_type":"rationale","source_file":")" + models + R"("}])");
  // The delimiter x is needed because the label run() is followed by a quote, which would end a
  // plain raw string there.
  a.nodes = records_of(R"x([{"id":"run","label":"run()","file_type":"code","source_file":")x" + auth + R"("}])");
  RecordList nodes, edges;
  // Record i belongs to path i, so both lists must keep the same order. The run-wide node and edge
  // lists are empty: the symbols are found through the per-file records.
  const RecordList out = kelvora::resolution::resolve_cross_file_imports_impl({&m, &a}, {models, auth}, nodes, edges);
  EXPECT_EQ(triples(out), (std::vector<Triple>{{"run", "r2", "uses"}}));
}

// ---- Java imports ---------------------------------------------------------------------

const Files JAVA_LIB = {
    {"src/a/Component.java", "package com.a.model;\npublic class Component {}\n"},
    {"src/b/Component.java", "package com.b;\npublic class Component {}\n"},
    {"src/a/Outer.java", "package com.a;\npublic class Outer {\n  public static class Inner {}\n}\n"},
    {"src/a/Util.java", "package com.a;\npublic class Util {\n  public static int compute() { return 1; }\n}\n"},
};

TEST(JavaImports, RunsOverSmallTrees) {
  // A class is found by its package line, not its folder: com.a.model.Component lies in src/a. The
  // edge starts at the file node Impl.java, not at the class Impl. com.a.Outer.Inner links to the
  // nested type itself, while a static import of compute links to its class Util. Top.In has no
  // package in front, so Top is read as a type of the default package. A wildcard names no class
  // and gives no edge.
  const std::vector<RunCase> cases = {
      {"the class of the imported package only; two imports of it link once",
       with(JAVA_LIB, {{"src/c/Impl.java", "package com.c;\nimport com.a.model.Component;\nimport com.a.model.Component;\n"
                                           "class Impl {}\n"}}),
       {},
       {"Impl.java@src/c/Impl.java imports Component@src/b/Component.java"},
       {"Impl.java@src/c/Impl.java imports Component@src/a/Component.java"},
       {},
       {}},
      {"a nested type and a static member import",
       with(JAVA_LIB, {{"src/c/Impl.java", "package com.c;\nimport com.a.Outer.Inner;\nimport static com.a.Util.compute;\n"
                                           "class Impl {}\n"}}),
       {},
       {},
       {"Impl.java@src/c/Impl.java imports Inner@src/a/Outer.java", "Impl.java@src/c/Impl.java imports Util@src/a/Util.java"},
       {},
       {}},
      {"a wildcard links nothing",
       with(JAVA_LIB, {{"src/c/Impl.java", "package com.c;\nimport com.a.*;\nimport com.a.model.*;\nclass Impl {}\n"}}),
       {},
       {"Impl.java@src/c/Impl.java imports Util@src/a/Util.java", "Impl.java@src/c/Impl.java imports Component@src/a/Component.java"},
       {},
       {},
       {}},
      {"a class of the default package through a capitalised path",
       with(JAVA_LIB, {{"src/Top.java", "public class Top {\n  public static class In {}\n}\n"},
                       {"src/c/Impl.java", "package com.c;\nimport Top.In;\nclass Impl {}\n"}}),
       {},
       {},
       {"Impl.java@src/c/Impl.java imports In@src/Top.java"},
       {},
       {}},
  };
  for (const auto& c : cases) check_run(c);
}

TEST(ImportPasses, RelativeInputsBindAsAbsoluteOnesDo) {
  const std::string program = std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-extract";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "kelvora-extract is not built";
  TempTree tree;
  for (const auto& [rel, content] : JAVA_LIB) tree.write(rel, content);
  tree.write("src/c/Impl.java", "package com.c;\nimport com.a.model.Component;\nclass Impl {}\n");
  // Everything goes under src, the common parent of the inputs, and the edge texts below are
  // relative to it: src/c/Impl.java appears as c/Impl.java.
  for (const auto& [rel, content] : PY_MODELS) tree.write("src/" + rel, content);
  tree.write("src/py/auth.py", "from .models import Base\n\n\nclass C(Base):\n    pass\n");
  kelvora::support::ProcessOptions opts;
  opts.argv = {program, "src/a/Component.java", "src/b/Component.java", "src/c/Impl.java", "src/py/models.py",
               "src/other/models.py", "src/py/auth.py"};
  // The relative arguments only resolve from the tree root, so the command must be started there.
  opts.cwd = tree.root();
  const auto run = kelvora::support::run_process(opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json record = Json::parse(run.out);
  const auto edges = edge_texts(record);
  EXPECT_THAT(edges, Contains("Impl.java@c/Impl.java imports Component@a/Component.java"));
  // The Python pass finds the file's own definitions and files its edge where the others are.
  EXPECT_THAT(edges, Contains("C@py/auth.py uses Base@py/models.py"));
  EXPECT_THAT(edges, Contains("C@py/auth.py inherits Base@py/models.py"));
}

TEST(ImportPasses, OneTreePerLanguageThroughTheCommand) {
  const std::string program = std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-extract";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "kelvora-extract is not built";
  TempTree tree;
  // Impl now extends Component as well, so the type pass and the import pass both have an edge to
  // link, and com.b has a class of the same name to avoid.
  Files files = with(JAVA_LIB, {{"src/c/Impl.java", "package com.c;\nimport com.a.model.Component;\n"
                                                    "class Impl extends Component {}\n"}});
  files = with(files, GO_APP);
  files = with(files, {{"models/types.go", "package models\n\ntype User struct{}\n"}});
  files = with(files, PY_MODELS);
  files = with(files, {{"py/auth.py", "from .models import Base\n\n\nclass C(Base):\n    pass\n"}});
  // Two classes are called Page, so the short name does not decide; the use line for App picks the
  // one in php/Page.php.
  files = with(files, {{"php/Page.php", "<?php\nnamespace App;\nclass Page {}\n"},
                       {"php/Other.php", "<?php\nnamespace Other;\nclass Page {}\n"},
                       {"php/X.php", "<?php\nnamespace Web;\nuse App\\Page;\nclass X extends Page {}\n"}});
  for (const auto& [rel, content] : files) tree.write(rel, content);
  kelvora::support::ProcessOptions opts;
  opts.argv = {program, tree.root()};
  opts.cwd = tree.root();
  const auto run = kelvora::support::run_process(opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto edges = edge_texts(Json::parse(run.out));
  for (const char* expected : {
           "Impl@src/c/Impl.java inherits Component@src/a/Component.java",
           "Impl.java@src/c/Impl.java imports Component@src/a/Component.java",
           "Admin@main.go embeds User@models/types.go",
           "C@py/auth.py inherits Base@py/models.py",
           "C@py/auth.py uses Base@py/models.py",
           "X@php/X.php inherits Page@php/Page.php",
       })
    EXPECT_THAT(edges, Contains(expected));
}

// The passes must never throw: what they changed before a failure would stay
// half done. Items of the wrong kinds, unreadable and binary files pass through.
TEST(ImportPasses, WrongKindsOfItemsAndFilesNeverThrow) {
  TempTree tree;
  const std::string binary = tree.write("bin.php", std::string("\0\xff<?php namespace \x80;\0", 28));
  // missing.java is not written and dir.py becomes a folder, so reading fails in two different
  // ways while the suffixes still look like source files.
  const std::vector<std::string> paths = {tree.path("missing.java"), binary, tree.path("dir.py")};
  tree.mkdir("dir.py");
  std::vector<FileRecord> per_file(3);
  for (size_t i = 0; i < per_file.size(); ++i) {
    // Ids, labels and files are in turn numbers, null or absent, so a pass that reads one as a
    // string without checking its kind would throw.
    per_file[i].nodes = records_of(R"([{"id":"n","label":12,"source_file":")" + paths[i] +
                                   R"("},{"id":5,"label":"A.B","source_file":null},{"label":null},{"id":"s","label":"X"}])");
    // The first record has an array where the others have an object, and the values in that object
    // are a number and a plain string.
    per_file[i].extra["go_imports"] = i == 0 ? Json::array({1, 2}) : Json({{"x", 3}, {"y", "p"}});
  }
  kelvora::resolution::FileRecordRefs refs;
  for (auto& r : per_file) refs.push_back(&r);
  RecordList nodes;
  // The run-wide list holds the same records as the per-file lists, not copies, so a change
  // through one shows in the other.
  for (const auto& r : per_file) nodes.insert(nodes.end(), r.nodes.begin(), r.nodes.end());
  RecordList edges = records_of(R"([{"source":"n","target":"s","relation":"references","source_file":")" + binary +
                                R"("},{"source":1,"target":[1],"relation":"embeds","source_file":3},)"
                                R"({"source":"n","target":"s","relation":"contains"},{"relation":"inherits"}])");
  namespace r = kelvora::resolution;
  // The first throw leaves the block, so the passes after it would not run.
  EXPECT_NO_THROW({
    r::resolve_php_type_references(refs, paths, nodes, edges);
    r::resolve_java_type_references(refs, paths, nodes, edges);
    r::resolve_go_type_references(refs, paths, nodes, edges, tree.root(), nodes, edges);
    r::resolve_cross_file_imports(refs, paths, nodes, edges);
    r::resolve_cross_file_java_imports(refs, paths);
  });
  // Still four: the passes may repoint an edge but add or drop none in this list.
  EXPECT_EQ(edges.size(), 4u);
}

// A failing pass keeps what it changed and the run goes on: the next pass still
// links the files.
TEST(JavaImports, AFailingTypePassIsLoggedAndTheRestOfTheRunStands) {
  TempTree tree;
  // Impl both imports and extends Component, so one edge depends on the pass that is made to fail
  // and one on the import pass.
  const Files files = with(JAVA_LIB, {{"src/c/Impl.java", "package com.c;\nimport com.a.model.Component;\n"
                                                          "class Impl extends Component {}\n"}});
  for (const auto& [rel, content] : files) tree.write(rel, content);
  std::vector<std::string> lines;
  // The sink holds a reference to lines, and sink and hook both outlast this scope unless set
  // back. Both are reset below, or later tests would log into a dead vector and fail the same
  // pass.
  kelvora::support::set_line_sink([&](kelvora::support::Channel, std::string_view line) { lines.emplace_back(line); });
  // The hook is told the label of a guarded pass and throws for this one alone, as if the pass
  // itself had failed.
  kelvora::extraction::detail::set_guarded_pass_hook_for_tests([](std::string_view label, const auto&) {
    if (label == "Java type-reference resolution") throw kelvora::RuntimeError("pass broke");
  });
  const Json record = run_tree(tree, files);
  kelvora::extraction::detail::set_guarded_pass_hook_for_tests(nullptr);
  kelvora::support::reset_line_sink();
  EXPECT_THAT(lines, Contains("WARNING:kelvora.extraction.extract:Java type-reference resolution failed, skipping: "
                              "pass broke"));
  const auto edges = edge_texts(record);
  EXPECT_THAT(edges, Contains("Impl.java@src/c/Impl.java imports Component@src/a/Component.java"));
  // Left on its stub by the failed pass; two classes of the name keep the rewiring off it too.
  EXPECT_THAT(edges, Contains("Impl@src/c/Impl.java inherits Component@"));
  // A failed pass is not a failed file: no source is reported for it.
  EXPECT_TRUE(record["failed_sources"].empty());
}

}  // namespace
