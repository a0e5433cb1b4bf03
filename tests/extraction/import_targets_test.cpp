// The files that C includes, Lua requires, Python imports and Pascal uses
// clauses name, over small temporary trees.
#include <gtest/gtest.h>

#include <string>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/import_targets.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::testing::TempTree;

TEST(ImportTargets, CIncludesResolveBesideTheIncludingFile) {
  TempTree tree({{"inc/a.h", ""}, {"src/x.c", ""}});
  tree.symlink(tree.path("inc"), "src/link");
  EXPECT_EQ(resolve_c_include_path("../inc/a.h", tree.path("src/x.c")), tree.path("inc/a.h"));
  EXPECT_EQ(resolve_c_include_path("link/a.h", tree.path("src/x.c")), tree.path("inc/a.h"));  // links resolved
  EXPECT_FALSE(resolve_c_include_path("missing.h", tree.path("src/x.c")));
  EXPECT_FALSE(resolve_c_include_path("", tree.path("src/x.c")));
  EXPECT_FALSE(resolve_c_include_path("../inc", tree.path("src/x.c")));  // a folder is no header
}

TEST(ImportTargets, LuaModulesAreSoughtUpToFiveFoldersAbove) {
  TempTree tree({{"a/pkg/mod.lua", ""}, {"b/pkg/mod/init.lua", ""}, {"r/pkg/mod.lua", ""}, {"r/1/2/3/4/5/x.lua", ""},
                 {"q/pkg/mod.lua", ""}, {"q/1/2/3/4/5/6/x.lua", ""}});
  struct Case {
    const char* importer;
    const char* name;
    std::string want;
  } cases[] = {
      {"a/b/c/x.lua", "pkg.mod", make_id(tree.path("a/pkg/mod.lua"))},
      {"b/b/c/x.lua", "pkg.mod", make_id(tree.path("b/pkg/mod/init.lua"))},
      {"r/1/2/3/4/5/x.lua", "pkg.mod", make_id(tree.path("r/pkg/mod.lua"))},  // five up: found
      {"q/1/2/3/4/5/6/x.lua", "pkg.mod", "pkg_mod"},                          // six up: not
      {"a/x.lua", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_lua_import_target(c.name, tree.path(c.importer)), c.want) << c.importer << " " << c.name;
}

TEST(ImportTargets, PythonModulesAndNamespaceFolders) {
  TempTree tree({{"root/src/pkg/__init__.py", ""}, {"root/src/pkg/a.py", ""}, {"root/src/pkg/mod.py", ""},
                 {"root/src/x.py", ""}, {"root/lib/__init__.py", ""}, {"root/ns/m.py", ""},
                 {"root/src/pkg/sub/b.py", ""}});
  const std::string root = tree.path("root");
  const std::string a = tree.path("root/src/pkg/a.py");
  struct Case {
    const char* name;
    const char* importer;
    int level;
    const char* want;  // "" for none
  } cases[] = {
      {"pkg.mod", "root/src/pkg/a.py", 0, "root/src/pkg/mod.py"},  // through the source root root/src
      {"lib", "root/src/pkg/a.py", 0, "root/lib/__init__.py"},
      {"x", "root/src/pkg/a.py", 2, "root/src/x.py"},
      {"", "root/src/pkg/a.py", 1, "root/src/pkg/__init__.py"},
      {"mod", "root/src/pkg/sub/b.py", 2, "root/src/pkg/mod.py"},
      {"ns", "root/src/pkg/a.py", 0, ""},  // a folder without __init__.py is no module
      {"nothere", "root/src/pkg/a.py", 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = resolve_python_module_path(c.name, tree.path(c.importer), root, c.level);
    EXPECT_EQ(got.value_or(""), *c.want ? tree.path(c.want) : "") << c.name << " level " << c.level;
  }
  tree.write("root/pkg/mod.py", "");
  EXPECT_EQ(resolve_python_module_path("pkg.mod", a, root, 0), tree.path("root/pkg/mod.py"));  // the scan root first
  EXPECT_EQ(resolve_python_namespace_dir("ns", a, root, 0), tree.path("root/ns"));
  EXPECT_FALSE(resolve_python_namespace_dir("lib", a, root, 0));  // a package
  EXPECT_FALSE(resolve_python_namespace_dir("", a, root, 0));
  EXPECT_FALSE(resolve_python_namespace_dir("ns", a, tree.path("root/src"), 0));  // outside the scan root
  EXPECT_EQ(probe_python_module_candidate(tree.path("root/src/x")), tree.path("root/src/x.py"));
  EXPECT_EQ(probe_python_module_candidate(tree.path("root/src/x.txt")), tree.path("root/src/x.py"));
}

TEST(ImportTargets, ProbeMemoAnswersForItsScopeOnly) {
  TempTree tree({{"pkg/__init__.py", ""}, {"mod.py", ""}});
  const std::string made = tree.path("late.py");
  {
    detail::ProbeMemo outer;
    EXPECT_FALSE(detail::fs_is_file(made));
    tree.write("late.py", "");
    {
      detail::ProbeMemo nested;  // shares the outer answers
      EXPECT_FALSE(detail::fs_exists(made));
    }
    EXPECT_FALSE(detail::fs_is_file(made));  // the nested scope's end leaves the outer memo
    // One answer per path serves each kind of question.
    EXPECT_TRUE(detail::fs_is_dir(tree.path("pkg")));
    EXPECT_FALSE(detail::fs_is_file(tree.path("pkg")));
    EXPECT_TRUE(detail::fs_exists(tree.path("pkg")));
    EXPECT_EQ(probe_python_module_candidate(tree.path("pkg")), tree.path("pkg/__init__.py"));
    EXPECT_EQ(probe_python_module_candidate(tree.path("mod")), tree.path("mod.py"));
  }
  // A later scope, or none, sees the tree as it is now.
  EXPECT_TRUE(detail::fs_is_file(made));
  detail::ProbeMemo later;
  EXPECT_TRUE(detail::fs_is_file(made));
}

TEST(ImportTargets, PascalProjectRootsUnitsAndClasses) {
  detail::reset_pascal_caches();
  TempTree tree({{"p/Main.dpr", ""}, {"p/mid/A.pas", ""}, {"p/mid/B.pas", ""}, {"p/mid/deep/file.pas", ""},
                 {"p/Utils.pas", ""}, {"p/sub/Utils.inc", ""}, {"p/FooBar.pas", ""}, {"lone/only/One.pas", ""}});
  EXPECT_EQ(pascal_project_root(tree.path("p/mid/deep/file.pas")), tree.path("p"));
  EXPECT_EQ(pascal_project_root(tree.path("lone/only/One.pas")), tree.path("lone/only"));  // one unit marks nothing
  // The search knows no scan root: scanning p/mid alone still finds p, above it.
  EXPECT_EQ(pascal_project_root(tree.path("p/mid/A.pas")), tree.path("p"));
  const std::string file = tree.path("p/mid/deep/file.pas");
  EXPECT_EQ(pascal_resolve_unit(file, "Utils"), make_id(tree.path("p/sub/Utils.inc")));  // .inc beats .pas
  EXPECT_EQ(pascal_resolve_unit(file, "a"), make_id(tree.path("p/mid/A.pas")));
  EXPECT_EQ(pascal_resolve_unit(file, "SysUtils"), "sysutils");
  const std::string stem = file_stem(tree.path("p/FooBar.pas"));
  EXPECT_EQ(pascal_resolve_class(file, "TFooBar"), make_id(stem, "TFooBar"));
  EXPECT_EQ(pascal_resolve_class(file, "IFooBar"), make_id(stem, "IFooBar"));
  EXPECT_FALSE(pascal_resolve_class(file, "TMissing"));
  // The class map has no ".inc" files: TUtils stays with Utils.pas.
  EXPECT_EQ(pascal_resolve_class(file, "TUtils"), make_id(file_stem(tree.path("p/Utils.pas")), "TUtils"));
}

}  // namespace
