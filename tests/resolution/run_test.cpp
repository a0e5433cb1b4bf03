// The cross-file passes inside whole extraction runs: a mixed tree through the
// command, and a run that no input may end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "common/temp_tree.hpp"
#include "helpers.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/resolution/passes.hpp"
#include "kelvora/support/process.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::testing::TempTree;
using ::testing::Contains;
using ::testing::Not;

using Edge = std::tuple<std::string, std::string, std::string, std::string>;  // source, target, relation, context

// Flattens the edge records into comparable tuples. The set folds repeats together, so it can
// prove that an edge exists but not that it exists once. A missing context becomes an empty
// string, which is why some expectations below end in "". The other three fields must be strings,
// since get<std::string>() throws on any other kind.
std::set<Edge> edges_of(const Json& record) {
  std::set<Edge> out;
  for (const auto& e : record["edges"])
    out.emplace(e["source"].get<std::string>(), e["target"].get<std::string>(), e["relation"].get<std::string>(),
                e.value("context", ""));
  return out;
}

// Returns the first node with this id as a pointer into `record`, so the record must outlive it.
// The null result matters as much as the hit: the checks that an id has gone rest on it.
const Json* node_of(const Json& record, const std::string& id) {
  for (const auto& n : record["nodes"])
    if (n["id"] == id) return &n;
  return nullptr;
}

TEST(ResolutionRun, MixedTreeThroughTheCommand) {
  // Ids come from the path below the root without its last extension, so web/main.ts gives
  // web_main and Form.Designer.cs gives cs_app_form_designer. Two files that differ in extension
  // alone, such as two/Widget.py and two/Widget.php, start from the same id. Adding a file here
  // can therefore change the ids that other expectations name.
  TempTree tree({
      {"web/a.ts", "export class Foo {}\n"},
      {"web/index.ts", "export * from './a'\n"},
      {"web/main.ts", "import { Foo } from './index'\n"},
      {"web/errors.ts", "export class Exception {}\n"},
      {"py/src/app/__init__.py", ""},
      {"py/src/app/util.py", "def helper():\n    return 1\n"},
      {"py/src/app/main.py", "from . import util as u\nimport app.util\n"},
      {"objc/Greeter.h", "#import <Foundation/Foundation.h>\n@interface Greeter : NSObject\n- (void)greet;\n@end\n"},
      {"objc/Greeter.m", "#import \"Greeter.h\"\n@implementation Greeter\n- (void)greet {}\n@end\n"},
      {"two/Widget.py", "def draw():\n    pass\n"},
      {"two/Widget.php", "<?php\nfunction draw() {}\n"},
      {"swift/Shape.swift", "class Shape {\n  var x = 0\n}\n"},
      {"swift/Shape+Area.swift", "extension Shape {\n  func area() -> Int { return 0 }\n}\n"},
      {"cs/App/App.csproj", "<Project/>\n"},
      {"cs/App/Form.cs", "namespace App {\n  public partial class Form {\n    void A() {}\n  }\n}\n"},
      {"cs/App/Form.Designer.cs", "namespace App {\n  public partial class Form {\n    void B() {}\n  }\n}\n"},
      {"php/a.php", "<?php\nclass AppError extends Exception {}\nclass Handler extends Base {}\n"},
      {"php/b.php", "<?php\nclass Base {}\n"},
  });
  const auto run = kelvora::testing::run_extract_command(tree.root());
  if (!run) GTEST_SKIP() << "kelvora-extract is not built";
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const Json& record = run->record;
  const auto edges = edges_of(record);

  // A star re-export reaches the defining file.
  EXPECT_THAT(edges, Contains(Edge{"web_main", "web_a_foo", "imports", "import"}));
  // The link between the two files is kept beside the symbol import that passes through it, so
  // resolving Foo to a.ts must not swallow this edge.
  EXPECT_THAT(edges, Contains(Edge{"web_index", "web_a", "re_exports", "export"}));
  // A submodule import under another name, and a module name moved to its file.
  EXPECT_THAT(edges, Contains(Edge{"py_src_app_main", "py_src_app_util", "imports_from", "submodule_import"}));
  // The same two files are joined twice, once for each import statement; only relation and context
  // tell the edges apart. The text says app.util, while the id carries the whole py/src path.
  EXPECT_THAT(edges, Contains(Edge{"py_src_app_main", "py_src_app_util", "imports", "import"}));
  // Header and implementation: one class node, the header's, with the definition's place.
  const Json* greeter = node_of(record, "objc_greeter_greeter");
  // An ASSERT, because the next lines dereference the pointer.
  ASSERT_NE(greeter, nullptr);
  EXPECT_EQ((*greeter)["source_file"], "objc/Greeter.h");
  EXPECT_EQ((*greeter)["definition_file"], "objc/Greeter.m");
  EXPECT_EQ((*greeter)["definition_location"], "L2");
  // Colliding ids split per file.
  EXPECT_NE(node_of(record, "two_widget_php_two_widget"), nullptr);
  EXPECT_NE(node_of(record, "two_widget_py_two_widget"), nullptr);
  // The shared id must be gone altogether: if it stayed beside the split ones, an edge could still
  // point at either file.
  EXPECT_EQ(node_of(record, "two_widget"), nullptr);
  // The extension's members hang on the class.
  EXPECT_THAT(edges, Contains(Edge{"swift_shape_shape", "swift_shape_area_shape_area", "method", ""}));
  // The partial halves are one node, the half whose file sorts first.
  EXPECT_THAT(edges, Contains(Edge{"cs_app_form_designer_app_form", "cs_app_form_app_form_a", "method", ""}));
  // "Form.Designer.cs" sorts before "Form.cs" because an upper-case D precedes a lower-case c in
  // byte order. The node from Form.cs is dropped, while its method A keeps its own id and hangs on
  // the surviving class.
  EXPECT_EQ(node_of(record, "cs_app_form_app_form"), nullptr);
  // A stub with one definition moves; PHP's own Exception stays a stub.
  EXPECT_THAT(edges, Contains(Edge{"php_a_handler", "php_b_base", "inherits", ""}));
  // web/errors.ts holds the one class named Exception in this tree, so a match by name alone would
  // tie a PHP class to a TypeScript one. Base differs in that its single definition is PHP as
  // well.
  EXPECT_THAT(edges, Contains(Edge{"php_a_apperror", "exception", "inherits", ""}));
  // target_file and local_alias are notes the passes leave on edges while they work; the finished
  // record must not carry them.
  for (const auto& e : record["edges"]) {
    EXPECT_FALSE(e.contains("target_file"));
    EXPECT_FALSE(e.contains("local_alias"));
  }
}

TEST(ResolutionRun, NoInputEndsTheRun) {
  TempTree tree({{"ok.ts", "export class Ok {}\n"}, {"use.ts", "import { Ok } from './ok'\n"}});
  // The link's target does not exist, so this input cannot be read. It goes first in the list
  // below, and the edge between the other two files shows that the run carried on after it.
  tree.symlink("missing-target.ts", "broken.ts");
  const Json record =
      kelvora::extraction::extract({tree.path("broken.ts"), tree.path("ok.ts"), tree.path("use.ts")});
  EXPECT_THAT(edges_of(record), Contains(Edge{"use", "ok_ok", "imports", "import"}));

  // Items of the wrong kinds pass through every unguarded pass.
  RecordList nodes = {make_record({{"id", "n"}, {"label", 12}, {"source_file", tree.path("ok.ts")}}),
                      make_record({{"id", 5}, {"label", "x"}}), make_record(Json{{"label", nullptr}})};
  RecordList edges = {make_record({{"source", "n"}, {"target", "x"}, {"relation", "imports"}}),
                      make_record({{"source", 1}, {"target", {1, 2}}, {"source_file", 3}})};
  RecordList calls = {make_record(Json{{"caller_nid", 4}})};
  std::vector<kelvora::extraction::FileRecord> per_file(1);
  // One entry is not an object at all, the other is an object whose nid is a number, so both the
  // kind of the entry and the kind of its field get tested.
  per_file[0].extra["swift_extensions"] = Json::array({1, {{"nid", 2}}});
  const std::vector<std::string> paths = {tree.path("ok.ts")};
  namespace r = kelvora::resolution;
  // The passes work on the same lists one after another, so each meets what the earlier ones left
  // behind. An exception from any call fails the test.
  r::augment_symbol_resolution_edges(paths, nodes, edges, tree.root());
  r::merge_decl_def_classes(nodes, edges);
  r::repoint_python_package_imports(paths, nodes, edges, tree.root());
  r::repoint_python_sibling_imports(paths, nodes, edges, tree.root());
  r::merge_swift_extensions(per_file, nodes, edges);
  r::merge_csharp_partial_class_nodes(per_file, nodes, edges, paths, tree.root());
  r::disambiguate_colliding_node_ids(nodes, edges, calls, tree.root());
  r::canonicalize_csharp_namespace_nodes(nodes, edges);
  r::rewire_unique_stub_nodes(nodes, edges);
  // Three nodes went in. Passes may add some, but the odd records must not shrink the list below
  // that.
  EXPECT_GE(nodes.size(), 3u);
}

}  // namespace
