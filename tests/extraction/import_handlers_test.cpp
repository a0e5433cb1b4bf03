// The import handlers, one statement per case: targets, relations, contexts
// and the optional fields (target_file, type_only, local_alias, metadata,
// confidence_score), and the Swift module anchors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/import_handlers.hpp"
#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::Json;
using kelvora::Record;
using kelvora::testing::TempTree;

// "relation>target" and then "|key=value" for every field beyond the common
// ones (context only when it is not "import"), "@L<line>" last. The tree's
// root, as a path and as an id, reads "$T".
std::vector<std::string> import_edges(const FileRecord& r, const TempTree& tree) {
  // The temporary root differs from run to run and shows up in edges in two forms, raw in
  // target_file and normalised by make_id inside target ids. Both are masked so that the expected
  // strings can be constants.
  const std::string root_id = make_id(tree.root());
  auto masked = [&](std::string s) {
    s = kelvora::support::replace_all(s, tree.root(), "$T");
    return kelvora::support::replace_all(s, root_id, "$T");
  };
  std::vector<std::string> out;
  for (const auto& rec : r.edges) {
    const Record& e = *rec;
    const std::string rel = str_field(e, "relation");
    // Other edges of the same file, such as containment, are skipped, which lets a case list just
    // what its import statement yields.
    if (rel != "imports" && rel != "imports_from" && rel != "re_exports") continue;
    std::string s = rel + ">" + str_field(e, "target");
    // Fields come out in the record's own iteration order, which the expected strings have to
    // follow.
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      // A plain import context is hidden because it is the usual value; another one, such as
      // re-export, shows up in the string.
      if (k == "source" || k == "target" || k == "relation" || k == "confidence" || k == "source_file" ||
          k == "source_location" || k == "weight" || (k == "context" && it.value() == "import"))
        continue;
      // Strings are added bare and other values as JSON, hence type_only=true,
      // confidence_score=1.0 and a whole object after metadata=.
      s += "|" + k + "=" + (it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
    // Masking runs on the finished string, so it reaches target and target_file alike:
    // $T_pkg_init_py and $T/pkg/__init__.py come from one file.
    out.push_back(masked(s + "@" + str_field(e, "source_location")));
  }
  return out;
}

struct HandlerCase {
  // A function and not a config object: the loop calls it only once it knows that the grammar is
  // present.
  const LanguageConfig& (*config)();
  const char* grammar;
  // The file need not exist, since the source text is passed along. The path still matters as the
  // place from which relative imports are resolved.
  const char* path;  // relative to the tree
  const char* source;
  // In the order the edges are added; empty when the statement must give no import edge.
  std::vector<std::string> edges;
};

class ImportHandlers : public ::testing::Test {
 protected:
  // Most files are empty, as the cases ask whether a path exists and not what it holds. pkg has an
  // __init__.py and other has none, and the Lua module lies beside the importer's directory, not
  // below it.
  TempTree tree{{
      {"pkg/__init__.py", ""},
      {"pkg/mod.py", ""},
      {"a.py", ""},
      {"other/mod.py", ""},
      {"web/m.ts", "export const y = 1;\n"},
      {"web/t.ts", "export type A = 1;\n"},
      {"web/app.ts", ""},
      {"inc/a.h", ""},
      {"src/x.c", ""},
      {"lua/pkg/mod.lua", ""},
      {"lua/app/main.lua", ""},
  }};
  // The JavaScript resolution caches live outside the fixture, so results from an earlier test's
  // tree could otherwise still be there.
  void SetUp() override { detail::reset_js_resolution_caches(); }
};

// A relative import that finds its file gets a target_file; one that does not keeps its edge
// without it. From other/mod.py, "from . import x" still names $T_other_init_py although other has
// no __init__.py. Two dots climb one directory, from pkg to the a.py in the root.
TEST_F(ImportHandlers, OneStatementEach) {
  // Two kinds of id are built: one from the whole path, extension included, for the file, and one
  // from its file_stem, which symbols of the file extend with their own name, as in ms plus _y.
  const std::string m_stem = make_id(file_stem(tree.path("web/m.ts")));
  const std::string t_stem = make_id(file_stem(tree.path("web/t.ts")));
  // Does for ids what import_edges does for whole edges, so both sides of the comparison are
  // masked alike.
  auto masked_id = [&](const std::string& id) {
    return kelvora::support::replace_all(id, make_id(tree.root()), "$T");
  };
  const std::string m_file = "$T/web/m.ts", t_file = "$T/web/t.ts";
  const std::string m = masked_id(make_id(tree.path("web/m.ts"))), t = masked_id(make_id(tree.path("web/t.ts")));
  const std::string ms = masked_id(m_stem), ts = masked_id(t_stem);
  // Which name becomes the target differs by language. Java takes the last segment and for a
  // wildcard the package, util, while Kotlin gives no edge for a wildcard. PHP uses the alias, so
  // B as C gives c; Kotlin keeps C and puts the alias D in metadata. Scala's {C, D} gives one
  // edge, to b. In TypeScript a re-exported default gets no symbol edge, and import type marks
  // only the file edge type_only, whereas export type marks both.
  const std::vector<HandlerCase> cases = {
      {PYTHON_CONFIG, "python", "pkg/mod.py", "import os.path as osp\n", {"imports>os_path|local_alias=osp@L1"}},
      {PYTHON_CONFIG, "python", "pkg/mod.py", "import a, b.c\n", {"imports>a@L1", "imports>b_c@L1"}},
      {PYTHON_CONFIG, "python", "pkg/mod.py", "from . import x\n",
       {"imports_from>$T_pkg_init_py|target_file=$T/pkg/__init__.py@L1"}},
      {PYTHON_CONFIG, "python", "other/mod.py", "from . import x\n", {"imports_from>$T_other_init_py@L1"}},
      {PYTHON_CONFIG, "python", "pkg/mod.py", "from ..a import x\n", {"imports_from>$T_a_py|target_file=$T/a.py@L1"}},
      {PYTHON_CONFIG, "python", "pkg/mod.py", "from .missing import x\n", {"imports_from>$T_pkg_missing_py@L1"}},
      {PYTHON_CONFIG, "python", "pkg/mod.py", "from a.b import c, d\n", {"imports_from>a_b@L1"}},
      {TS_CONFIG, "typescript", "web/app.ts", "export const x = 1;\n", {}},
      {TS_CONFIG, "typescript", "web/app.ts", "export * from \"./m\";\n",
       {"imports_from>" + m + "|context=re-export|target_file=" + m_file + "@L1"}},
      {TS_CONFIG, "typescript", "web/app.ts", "\nexport { default as X, y } from './m';\n",
       {"imports_from>" + m + "|context=re-export|target_file=" + m_file + "@L2",
        "re_exports>" + ms + "_y|context=re-export|target_file=" + m_file + "@L2"}},
      {TS_CONFIG, "typescript", "web/app.ts", "import type { A } from \"./t\";\n",
       {"imports_from>" + t + "|target_file=" + t_file + "|type_only=true@L1",
        "imports>" + ts + "_a|target_file=" + t_file + "@L1"}},
      {TS_CONFIG, "typescript", "web/app.ts", "export type { T } from \"./t\";\n",
       {"imports_from>" + t + "|context=re-export|target_file=" + t_file + "|type_only=true@L1",
        "re_exports>" + ts + "_t|context=re-export|target_file=" + t_file + "|type_only=true@L1"}},
      {TS_CONFIG, "typescript", "web/app.ts", "import { a as b } from \"./m\";\n",
       {"imports_from>" + m + "|target_file=" + m_file + "@L1", "imports>" + ms + "_a|target_file=" + m_file + "@L1"}},
      {TS_CONFIG, "typescript", "web/app.ts", "import x = require(\"./m\");\n",
       {"imports_from>" + m + "|target_file=" + m_file + "@L1"}},
      {TS_CONFIG, "typescript", "web/app.ts", "import { z } from \"./missing\";\n", {"imports_from>ref_missing@L1"}},
      {JS_CONFIG, "javascript", "web/app.js", "import React, { useState } from 'react';\n",
       {"imports_from>ref_react@L1"}},
      {JS_CONFIG, "javascript", "web/app.js", "import 'pkg/';\n", {}},
      {JAVA_CONFIG, "java", "A.java", "import java.util.List;\n", {"imports>list@L1"}},
      {JAVA_CONFIG, "java", "A.java", "import java.util.*;\n", {"imports>util@L1"}},
      {JAVA_CONFIG, "java", "A.java", "import static a.B.m;\n", {"imports>m@L1"}},
      {GROOVY_CONFIG, "groovy", "A.groovy", "import a.b.C\n", {"imports>c@L1"}},
      {C_CONFIG, "c", "src/x.c", "#include <sys/types.h>\n", {"imports>types@L1"}},
      {C_CONFIG, "c", "src/x.c", "#include \"missing/foo.hpp\"\n", {"imports>foo@L1"}},
      {C_CONFIG, "c", "src/x.c", "#include \"../inc/a.h\"\n", {"imports>$T_inc_a_h|target_file=$T/inc/a.h@L1"}},
      {CPP_CONFIG, "cpp", "src/x.cpp", "#include <vector>\n", {"imports>vector@L1"}},
      {CSHARP_CONFIG, "c_sharp", "A.cs", "global using Foo = Bar.Baz;\n",
       {R"(imports>bar_baz|metadata={"using_kind":"alias","alias":"Foo","target_fqn":"Bar.Baz","scope_kind":"file"}@L1)"}},
      {CSHARP_CONFIG, "c_sharp", "A.cs", "using static System.Math;\n",
       {R"(imports>system_math|metadata={"using_kind":"static","target_fqn":"System.Math","scope_kind":"file"}@L1)"}},
      {KOTLIN_CONFIG, "kotlin", "A.kt", "import a.b.*\n", {}},
      {KOTLIN_CONFIG, "kotlin", "A.kt", "import a.b.C as D\n",
       {R"(imports>c|metadata={"target_fqn":"a.b.C","alias":"D"}@L1)"}},
      {SCALA_CONFIG, "scala", "A.scala", "import a.b.C\n", {"imports>c@L1"}},
      {SCALA_CONFIG, "scala", "A.scala", "import a.b.{C, D}\n", {"imports>b@L1"}},
      {SCALA_CONFIG, "scala", "A.scala", "import x\n", {"imports>x@L1"}},
      {PHP_CONFIG, "php", "a.php", "<?php\nuse A\\B as C;\n", {"imports>c@L2"}},
      {PHP_CONFIG, "php", "a.php", "<?php\nuse A\\{D, E as F};\n", {"imports>d@L2", "imports>f@L2"}},
      {LUA_CONFIG, "lua", "lua/app/main.lua", "local m = require(\"pkg.mod\")\n",
       {"imports>$T_lua_pkg_mod_lua|confidence_score=1.0@L1"}},
      {LUA_CONFIG, "lua", "lua/app/main.lua", "local x = require 'missing.mod'\n",
       {"imports>missing_mod|confidence_score=1.0@L1"}},
      {SWIFT_CONFIG, "swift", "A.swift", "import Foundation\nimport Foundation\n",
       {"imports>foundation@L1", "imports>foundation@L2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.source);
    if (!has_grammar(c.grammar)) continue;  // optional languages
    const FileRecord r = extract_generic(tree.path(c.path), c.config(), std::string(c.source));
    // A failure here leaves the whole table, since the edges of a failed extraction would mean
    // nothing.
    ASSERT_FALSE(r.has_error()) << r.error();
    EXPECT_EQ(import_edges(r, tree), c.edges);
  }
}

// The handler is called directly with a hand-made scope stack, outermost first, and the last
// entry, s14, must become scope_id. Directives at the top of a file, as in the table above, give
// scope_kind file and no scope_id.
TEST_F(ImportHandlers, CsharpDirectivesInsideNamespacesNameTheInnermostScope) {
  kelvora::testing::ParsedFile p(CSHARP_CONFIG(), "A.cs", "namespace N { namespace M { using X = Y.Z; } }\n");
  RecordList edges;
  detail::import_csharp(p.find("using_directive"), p.syntax().source(), "a_cs", "A", edges, "A.cs", {"s0", "s14"});
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]->at("metadata").dump(),
            R"({"using_kind":"alias","alias":"X","target_fqn":"Y.Z","scope_kind":"namespace","scope_id":"s14"})");
}

// Each import statement keeps its own edge, as the table shows with L1 and L2, but the module they
// name gets a single node, placed at the first of them.
TEST_F(ImportHandlers, SwiftImportsAnchorOneModuleNode) {
  const FileRecord r =
      extract_generic(tree.path("A.swift"), SWIFT_CONFIG(), std::string("import Foundation\nimport Foundation\n"));
  // Counted because the checks inside the loop would pass unnoticed if there were no module node
  // at all.
  int anchors = 0;
  for (const auto& n : r.nodes)
    if (str_field(*n, "type") == "module") {
      ++anchors;
      EXPECT_EQ(str_field(*n, "id"), "foundation");
      EXPECT_EQ(str_field(*n, "label"), "Foundation");
      EXPECT_EQ(str_field(*n, "source_location"), "L1");
    }
  EXPECT_EQ(anchors, 1);
}

// A handler that claimed every export statement for itself would hide f from the walker.
TEST_F(ImportHandlers, ExportOfDeclarationsIsStillWalked) {
  const FileRecord r = extract_generic(tree.path("web/app.ts"), TS_CONFIG(),
                                       std::string("export function f() {}\nexport * from './m';\n"));
  bool has_f = false;
  for (const auto& n : r.nodes) has_f = has_f || str_field(*n, "label") == "f()";
  EXPECT_TRUE(has_f);
  // Only the second statement is a re-export; the exported function adds no edge of these kinds.
  EXPECT_EQ(import_edges(r, tree).size(), 1u);
}

}  // namespace
