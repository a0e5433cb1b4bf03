// The fact collectors: one small source per case, facts compared exactly.
#include "kelvora/resolution/fact_collectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/symbol_scan.hpp"
#include "kelvora/extraction/vue_mask.hpp"

namespace kelvora::resolution {
// Readable failures.
inline std::ostream& operator<<(std::ostream& o, const SymbolImportFact& f) {
  // GoogleTest finds these printers by argument-dependent lookup, so they must stay in the
  // namespace of the fact types; in the unnamed namespace below they would be passed over and a
  // failure would show raw bytes.
  return o << "import(" << f.file_path << ", " << f.local_name << " <- " << f.target_path << ":" << f.imported_name
           << ", L" << f.line << ")";
}
inline std::ostream& operator<<(std::ostream& o, const SymbolExportFact& f) {
  return o << "export(" << f.file_path << ", " << f.exported_name << ", L" << f.line << ", local "
           << f.local_name.value_or("-") << ", " << f.target_path.value_or("-") << ":" << f.target_name.value_or("-")
           << (f.type_only ? ", type" : "") << ")";
}
// The file path is left out of the text, so two uses that differ in nothing but their file print
// alike.
inline std::ostream& operator<<(std::ostream& o, const SymbolUseFact& f) {
  return o << "use(" << f.source_id << " " << f.relation << "/" << f.context << " " << f.local_name << ", L" << f.line
           << ")";
}
inline std::ostream& operator<<(std::ostream& o, const SymbolDeclarationFact& f) {
  return o << "decl(" << f.name << ", L" << f.line << ")";
}
inline std::ostream& operator<<(std::ostream& o, const ModuleImport& f) {
  return o << "module(" << f.importing_path << " -> " << f.submodule_path << ", " << f.local_name << ")";
}
}  // namespace kelvora::resolution

namespace {

using kelvora::extraction::make_id;
using kelvora::resolution::SymbolResolutionFacts;
using kelvora::testing::TempTree;

// Hands the same path list to both collectors and lets them add to one facts object, so a case may
// mix languages and each collector has to pass over the other's files.
SymbolResolutionFacts collect(const TempTree& tree, const std::vector<std::string>& rels) {
  std::vector<std::string> paths;
  for (const auto& r : rels) paths.push_back(tree.path(r));
  SymbolResolutionFacts facts;
  kelvora::resolution::collect_js_symbol_resolution_facts(paths, facts);
  kelvora::resolution::collect_python_symbol_resolution_facts(paths, tree.root(), facts);
  return facts;
}

TEST(JsCollector, VueComponentKeepsLinesAndPicksItsGrammar) {
  TempTree tree({{"m.ts", "export class A {}\n"},
                 {"c.vue",
                  "<template>\n  <div>{{ x }}</div>\n</template>\n<script setup lang=\"ts\">\n"
                  "import { A } from './m'\nconst B = A\n</script>\n<style>\n.a { color: red }\n</style>\n"}});
  const auto facts = collect(tree, {"c.vue"});
  ASSERT_EQ(facts.imports.size(), 1u);
  EXPECT_EQ(facts.imports[0], (kelvora::resolution::SymbolImportFact{tree.path("c.vue"), "A", tree.path("m.ts"), "A", 5}));
  ASSERT_EQ(facts.aliases.size(), 1u);
  EXPECT_EQ(facts.aliases[0].line, 6);

  struct Row {
    const char* text;
    const char* grammar;
  };
  // Rows in turn: a later script's lang counts when the first block has none; no lang means
  // TypeScript; tag and attribute names match in any case, with blanks around "=", and TSX falls
  // to the TypeScript grammar; an unquoted value is read too.
  for (const Row& row : {Row{"<script>a</script><script lang='js'>b</script>", "javascript"},
                         Row{"<script>a</script>", "typescript"}, Row{"<SCRIPT Lang = \"TSX\">a</SCRIPT >", "typescript"},
                         Row{"<script lang=jsx>a</script>", "javascript"}}) {
    const auto mask = kelvora::extraction::detail::vue_mask_non_script(row.text);
    EXPECT_EQ(kelvora::resolution::detail::js_grammar_for("x.vue", mask.lang.value_or("")), row.grammar) << row.text;
  }
  // Masking swaps characters for blanks one for one and keeps line breaks, so line and character
  // positions still fit the component. The two-byte letter becomes one blank, so the paragraph
  // gives 8. The ">" inside the quoted attribute does not end the tag: its 14 characters are
  // blanked and "x" survives, then come 9 blanks for the closing tag and 4 for "tail".
  const auto mask = kelvora::extraction::detail::vue_mask_non_script("<p>\xc3\xa9</p>\r\n<script a=\">\">x\n</script>tail");
  EXPECT_EQ(mask.text, "        \r\n              x\n         " "    ");
}

TEST(JsCollector, ImportsExportsAndDeclarations) {
  TempTree tree({{"m.ts", "export const m = 1\n"},
                 {"a.ts",
                  "import D, { A as B } from './m'\n"
                  "import * as ns from './m'\n"
                  "import { Z } from 'some-package'\n"
                  "export * as space from './m'\n"
                  "export type { T } from './m'\n"
                  "export * from './m'\n"
                  "const a = 1\n"
                  "export { a as b }\n"
                  "export default Foo\n"},
                 {"b.ts", "export default class {}\nexport function f() { g() }\nfunction h() { g() }\n"}});
  const std::string a = tree.path("a.ts");
  const std::string m = tree.path("m.ts");
  // m.ts is not among the inputs, yet './m' resolves to it: a target has to exist on disk, not to
  // be collected.
  const auto facts = collect(tree, {"a.ts", "b.ts"});
  using kelvora::resolution::SymbolExportFact;
  using kelvora::resolution::SymbolImportFact;
  EXPECT_EQ(facts.imports, (std::vector<SymbolImportFact>{{a, "B", m, "A", 1}, {a, "D", m, "default", 1}}));
  EXPECT_EQ(facts.exports, (std::vector<SymbolExportFact>{{a, "T", 5, std::nullopt, m, "T", true},
                                                          {a, "b", 8, "a", std::nullopt, std::nullopt, false},
                                                          {a, "default", 9, "Foo", std::nullopt, std::nullopt, false},
                                                          {tree.path("b.ts"), "f", 2, "f", std::nullopt, std::nullopt,
                                                           false}}));
  ASSERT_EQ(facts.namespace_exports.size(), 1u);
  EXPECT_EQ(facts.namespace_exports[0].exported_name, "space");
  ASSERT_EQ(facts.star_exports.size(), 1u);
  EXPECT_EQ(facts.star_exports[0].line, 6);
  EXPECT_EQ(facts.declarations,
            (std::vector<kelvora::resolution::SymbolDeclarationFact>{{tree.path("b.ts"), "f", 2}}));
  // The exported function is no direct child of the file: only h's call is a use.
  using kelvora::resolution::SymbolUseFact;
  const std::string stem = kelvora::extraction::file_stem(tree.path("b.ts"));
  EXPECT_EQ(facts.uses, (std::vector<SymbolUseFact>{{tree.path("b.ts"), make_id(stem, "h"), "g", "calls", "call", 3}}));
}

// Checks which node a type reference hangs on: heritage and field types belong to the class,
// parameter and return types to the method, whose id is built from the class id.
TEST(JsCollector, ClassMembersGiveTypeUses) {
  TempTree tree({{"c.ts",
                  "class C extends Base<T> implements ns.I {\n"
                  "  items: Array<Item>\n"
                  "  m(x: Map<string, User>): Promise<Result> { return null }\n"
                  "}\n"
                  "interface J extends K { p: number }\n"}});
  const auto facts = collect(tree, {"c.ts"});
  const std::string f = tree.path("c.ts");
  const std::string cls = make_id(kelvora::extraction::file_stem(f), "C");
  const std::string m = make_id(cls, "m");
  const std::string j = make_id(kelvora::extraction::file_stem(f), "J");
  using kelvora::resolution::SymbolUseFact;
  // Facts follow source order. The qualified ns.I is cut to I; the outer type carries its position
  // (field, parameter_type, return_type) and its arguments carry generic_arg. string and number
  // give no fact, and neither does the T in Base<T>. An interface's extends counts as inherits.
  EXPECT_EQ(facts.uses, (std::vector<SymbolUseFact>{{f, cls, "Base", "inherits", "type", 1},
                                                    {f, cls, "I", "implements", "type", 1},
                                                    {f, cls, "Array", "references", "field", 2},
                                                    {f, cls, "Item", "references", "generic_arg", 2},
                                                    {f, m, "Map", "references", "parameter_type", 3},
                                                    {f, m, "User", "references", "generic_arg", 3},
                                                    {f, m, "Promise", "references", "return_type", 3},
                                                    {f, m, "Result", "references", "generic_arg", 3},
                                                    {f, j, "K", "inherits", "type", 5}}));
}

// dir.ts has a source extension but is a directory, so it looks right by name and fails on
// reading. A failed read must add nothing and must not end the run.
TEST(JsCollector, UnreadableOrMissingFilesGiveNothing) {
  TempTree tree;
  tree.mkdir("dir.ts");
  const auto facts = collect(tree, {"dir.ts", "missing.ts", "missing.py"});
  EXPECT_TRUE(facts.empty());
}

// A from-import in __init__.py doubles as a re-export by the package, while the same statement in
// use.py is an import and no more. A name that turns out to be a submodule file becomes a module
// import instead.
TEST(PythonCollector, ImportsReExportsAndSubmodules) {
  TempTree tree({{"pkg/__init__.py", "from .models import User\nfrom . import sub as s\nfrom .models import *\n"},
                 {"pkg/models.py", "class User: pass\n"},
                 {"pkg/sub.py", "def run():\n    helper()\n"},
                 {"pkg/use.py", "from .models import User\n"}});
  // pkg/models.py is left out of the inputs and still serves as the target of both imports.
  const auto facts = collect(tree, {"pkg/__init__.py", "pkg/sub.py", "pkg/use.py"});
  const std::string init = tree.path("pkg/__init__.py");
  const std::string models = tree.path("pkg/models.py");
  using kelvora::resolution::SymbolExportFact;
  using kelvora::resolution::SymbolImportFact;
  EXPECT_EQ(facts.imports, (std::vector<SymbolImportFact>{{init, "User", models, "User", 1},
                                                          {tree.path("pkg/use.py"), "User", models, "User", 1}}));
  EXPECT_EQ(facts.exports,
            (std::vector<SymbolExportFact>{{init, "User", 1, std::nullopt, models, "User", false}}));
  EXPECT_EQ(facts.module_imports,
            (std::vector<kelvora::resolution::ModuleImport>{{init, tree.path("pkg/sub.py"), 2, "s"}}));
  ASSERT_EQ(facts.uses.size(), 1u);
  EXPECT_EQ(facts.uses[0].local_name, "helper");
  EXPECT_EQ(facts.uses[0].source_id, make_id(kelvora::extraction::file_stem(tree.path("pkg/sub.py")), "run"));
}

}  // namespace

// From-imports are found wherever statements stand, and in a broken line too;
// the facts the extractor's record carries are the same.
TEST(PythonCollector, FromImportsAtEveryDepth) {
  struct Row {
    const char* source;
    std::vector<int> lines;
  };
  // The rows put the import behind something that could hide it: nested blocks, a decorator, an
  // f-string, an unclosed bracket, a semicolon, an else on the same line. The row with no expected
  // lines holds lookalikes: a comment, a string, a name starting with "from", "yield from", "raise
  // ... from", and a __future__ import, which names no module of the tree.
  const Row rows[] = {
      {"from .models import User\n", {1}},
      {"def f():\n    if x:\n        from .models import User\n", {3}},
      {"try:\n    pass\nexcept E:\n    from .models import User\nfinally:\n    from .models import User\n", {4, 6}},
      {"class C:\n    @d(1)\n    def m(self):\n        with a:\n            from .models import User\n", {5}},
      {"x = [\nfrom .models import User\n", {2}},
      {"print(f'{a}')\nfrom .models import User\n", {2}},
      {"# from .models import User\ns = 'from .models import User'\nfromage = 1\n"
       "def g():\n    yield from h()\n    raise E from e\nfrom __future__ import annotations\n",
       {}},
      {"import os; from .models import User\nif x:\n    from .models import User\nelse: from .models import User\n",
       {1, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    TempTree tree({{"pkg/__init__.py", ""}, {"pkg/models.py", "class User: pass\n"}, {"pkg/use.py", row.source}});
    std::vector<int> lines;
    for (const auto& f : collect(tree, {"pkg/use.py"}).imports) lines.push_back(f.line);
    EXPECT_EQ(lines, row.lines);
    const std::vector<std::string> paths = {tree.path("pkg/use.py")};
    std::vector<kelvora::extraction::FileRecord> records = {kelvora::extraction::extract_python(paths[0])};
    SymbolResolutionFacts carried;
    kelvora::resolution::collect_symbol_resolution_facts(paths, records, tree.root(), carried);
    std::vector<int> carried_lines;
    for (const auto& f : carried.imports) carried_lines.push_back(f.line);
    EXPECT_EQ(carried_lines, row.lines);
  }
}

// ---- facts carried by the per-file records ------------------------------------------------------

namespace {

namespace kr = kelvora::resolution;

// Compares list by list with EXPECT, so a failure names the list that differs and the rest are
// still checked. A list added to SymbolResolutionFacts needs a line here, or differences in it go
// unnoticed.
void expect_same_facts(const SymbolResolutionFacts& got, const SymbolResolutionFacts& want) {
  EXPECT_EQ(got.declarations, want.declarations);
  EXPECT_EQ(got.imports, want.imports);
  EXPECT_EQ(got.aliases, want.aliases);
  EXPECT_EQ(got.exports, want.exports);
  EXPECT_EQ(got.star_exports, want.star_exports);
  EXPECT_EQ(got.namespace_exports, want.namespace_exports);
  EXPECT_EQ(got.uses, want.uses);
  EXPECT_EQ(got.module_imports, want.module_imports);
}

// The pass reads each input's facts from the record its extractor made, and reads
// the file only where the record has none: the same facts either way.
TEST(RecordFacts, EqualWhatTheFilesGiveAndSpareTheSecondRead) {
  TempTree tree({{"m.ts", "export class A {}\nexport const m = A\n"},
                 {"a.ts",
                  "import D, { A as B } from './m'\nexport * as space from './m'\nexport * from './m'\n"
                  "export { m as n } from './m'\nconst a = B\nexport { a as b }\nexport default D\n"
                  "class C extends B implements I { f: Map<K, V> }\nfunction h() { g() }\n"},
                 {"j.js", "import x from './m'\nexport function f() {}\nconst k = () => { x() }\n"},
                 {"s.svelte", "import { A } from './m'\n"},
                 {"c.vue", "<script lang=\"tsx\">\nimport { A } from './m'\n</script>\n"},
                 {"pkg/__init__.py", "from .models import User\nfrom . import sub as s\n"},
                 {"pkg/models.py", "class User: pass\n"},
                 {"pkg/sub.py", "from .models import User as U\ndef run():\n    helper()\n"},
                 {"plain.txt", "not code\n"}});
  const std::vector<std::string> rels = {"m.ts", "a.ts", "j.js", "s.svelte", "c.vue", "pkg/__init__.py",
                                         "pkg/models.py", "pkg/sub.py", "plain.txt"};
  std::vector<std::string> paths;
  std::vector<kelvora::extraction::FileRecord> records;
  for (const auto& r : rels) {
    paths.push_back(tree.path(r));
    const auto extractor = kelvora::extraction::get_extractor(paths.back());
    // A path without an extractor gets an empty record, so that records and paths stay aligned by
    // index.
    records.push_back(extractor ? extractor(paths.back()) : kelvora::extraction::FileRecord{});
  }
  // Records as a cache entry or a worker gives them back.
  for (auto& r : records) r = kelvora::extraction::FileRecord::from_json(r.to_json());
  // Has to be read here, before the sources are overwritten below: it is the reference for the
  // comparisons that follow.
  const SymbolResolutionFacts read = collect(tree, rels);
  // Without this, two empty results would compare equal and prove nothing.
  ASSERT_FALSE(read.imports.empty());

  SymbolResolutionFacts carried;
  kr::collect_symbol_resolution_facts(paths, records, tree.root(), carried);
  expect_same_facts(carried, read);

  // Sources changed after extraction: the carried facts still stand, except the
  // component's, which its record does not carry (its walker parses another text).
  for (const char* r : {"a.ts", "j.js", "s.svelte", "c.vue", "pkg/sub.py"}) tree.write(r, "\n");
  SymbolResolutionFacts stale;
  kr::collect_symbol_resolution_facts(paths, records, tree.root(), stale);
  // The component adds just an import to the reference, so dropping its entries from that one list
  // is enough; its file now holds a single newline, and reading it again gives nothing.
  SymbolResolutionFacts want = read;
  std::erase_if(want.imports, [&](const auto& f) { return f.file_path == tree.path("c.vue"); });
  expect_same_facts(stale, want);

  // Taking the facts out of the records gives the same facts and leaves none behind.
  std::vector<kelvora::extraction::FileRecord> spent = records;
  SymbolResolutionFacts taken;
  // Works on a copy, since taking empties the records it is given. The same expectation fits
  // because the component's file is still the overwritten one.
  kr::take_symbol_resolution_facts(paths, spent, tree.root(), taken);
  expect_same_facts(taken, want);
  for (const auto& r : spent) EXPECT_FALSE(r.extra.contains(kelvora::extraction::SYMBOL_FACTS_KEY));
}

// Facts that break part way through a file: none of that file's stand, the
// files around it keep theirs, whether the facts are read or taken.
TEST(RecordFacts, FactsBrokenPartWayLeaveNothingOfTheirFile) {
  // a.py and b.py are bare newlines, so a fact in the result can have come from the records alone;
  // models.py is there for the import to resolve to.
  TempTree tree({{"pkg/models.py", "class User: pass\n"}, {"pkg/a.py", "\n"}, {"pkg/b.py", "\n"}});
  const std::vector<std::string> paths = {tree.path("pkg/a.py"), tree.path("pkg/b.py")};
  auto facts_of = [](const char* calls) {
    kelvora::extraction::FileRecord r;
    r.extra[kelvora::extraction::SYMBOL_FACTS_KEY] =
        kelvora::Json::parse(std::string(R"({"from_imports": [[1, "models", 1, ["User", "User"]]], "calls": )") +
                             calls + "}");
    return r;
  };
  for (const bool take : {false, true}) {
    // The first record fails at its second call, after an import and a call that are well formed;
    // the second record is whole. Facts added entry by entry would leave the first file's import
    // behind.
    std::vector<kelvora::extraction::FileRecord> records = {facts_of(R"([["a_run", "f", 2], ["broken"]])"),
                                                            facts_of(R"([["b_run", "g", 3]])")};
    SymbolResolutionFacts facts;
    if (take)
      kr::take_symbol_resolution_facts(paths, records, tree.root(), facts);
    else
      kr::collect_symbol_resolution_facts(paths, records, tree.root(), facts);
    // The printed flag tells the two rounds apart. A count of one also shows that a broken file
    // does not stop the files after it.
    ASSERT_EQ(facts.imports.size(), 1u) << take;
    EXPECT_EQ(facts.imports[0].file_path, paths[1]);
    ASSERT_EQ(facts.uses.size(), 1u) << take;
    EXPECT_EQ(facts.uses[0].source_id, "b_run");
  }
}

}  // namespace
