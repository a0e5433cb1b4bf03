// The JavaScript/TypeScript family: the TypeScript import-type rewrite (golden
// bytes), its range index, the Vue mask, the dynamic-import rescue, the
// imports of Vue, Svelte and Astro files, and hostile inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/extraction/js_family.hpp"
#include "kelvora/extraction/ts_normalize.hpp"
#include "kelvora/extraction/vue_mask.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/text.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::Json;
using kelvora::testing::TempTree;
namespace fs = std::filesystem;
using SourceFiles = std::vector<std::pair<std::string, std::string>>;

// ---- the TypeScript import-type rewrite ----

struct RewriteCase {
  const char* name;
  // Handed on as the second argument of normalize_ts_import_types. Only the row named "tsx
  // grammar" sets it.
  bool tsx;
  // Each row's source and expected text are compared byte for byte, so the blanks count:
  // import("./t") is 13 bytes and becomes T and 12 blanks, which leaves .T and all that follows at
  // the same offsets.
  std::string source;
  std::optional<std::string> expected;  // none: no rewrite
};

TEST(TsNormalize, RewritesOnlyImportTypesWrittenAsCallTypeArguments) {
  const std::vector<RewriteCase> cases = {
      {"type argument of a call", false, "const r = f<import(\"./t\").T>();\nfunction after() {}\n",
       "const r = f<T            .T>();\nfunction after() {}\n"},
      {"line breaks inside the call stay", false, "f<import(\n  \"./t\"\n).T>();\n",
       "f<T      \n       \n .T>();\n"},
      {"in a template substitution", false, "const s = `${f<import(\"./t\").T>()}`;\n",
       "const s = `${f<T            .T>()}`;\n"},
      {"tsx grammar", true, "const e = g<import(\"./t\").T>();\n", "const e = g<T            .T>();\n"},
      // The grammar reads this one as two comparisons without an error, exactly
      // like the comparison below, so it is left as it is.
      {"read as a comparison", false, "const r = f<import(\"./t\").T>(x);\n", std::nullopt},
      {"read as type arguments of new", false, "const m = new Map<import('./k').K, V>();\n", std::nullopt},
      {"a real comparison", false, "const c = a < import(\"x\") > (b);\n", std::nullopt},
      {"in a line comment", false, "// f<import(\"./t\").T>(x)\n", std::nullopt},
      {"in a block comment", false, "/* f<import(\"./t\").T>(x) */\n", std::nullopt},
      {"in a string", false, "const s = 'f<import(\"./t\").T>(x)';\n", std::nullopt},
      {"in a regular expression", false, "const re = /import(\"a\")/;\n", std::nullopt},
      {"in template text", false, "const s = `f<import(\"./t\").T>(x)`;\n", std::nullopt},
      {"read as type arguments already", false, "let v: Array<import(\"./t\").T> = [];\n", std::nullopt},
      {"a plain dynamic import", false, "const m = import(\"./m\");\n", std::nullopt},
      {"no import at all", false, "const a = f<T>(x);\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = detail::normalize_ts_import_types(c.source, c.tsx);
    // Both sides are optionals, so a "none" row also fails if the function returns an unchanged
    // copy of the source. Callers can tell "nothing rewritten" from "rewritten".
    EXPECT_EQ(out, c.expected);
    if (out) {
      // This must stop the test rather than only report: the loop below indexes both strings by
      // the same i, and a longer result would be read past the end of the source.
      ASSERT_EQ(out->size(), c.source.size());
      // Equal length alone would let a line break move. With every \n and \r of the source still
      // in its place, line numbers read from the rewritten text hold for the source too.
      for (size_t i = 0; i < out->size(); ++i) {
        if (c.source[i] == '\n' || c.source[i] == '\r') {
          EXPECT_EQ((*out)[i], c.source[i]) << i;
        }
      }
    }
  }
}

TEST(TsNormalize, PlaceholderKeepsLengthAndLineBreaks) {
  // Eleven characters in, eleven out: one T and ten blanks. The T leaves a plain type name where
  // the import call stood.
  EXPECT_EQ(detail::ts_import_placeholder("import(\"a\")"), "T          ");
  // The blank before the parenthesis belongs to the replaced text, and both bytes of a CRLF
  // survive: T and 7 blanks for "import (", the line break, then 4 blanks for "'a')".
  EXPECT_EQ(detail::ts_import_placeholder("import (\r\n'a')"), "T       \r\n    ");
}

TEST(TsNormalize, RangeIndexFindsEveryEnclosingRange) {
  // Given out of order on purpose, with nesting and two ranges that share the start 15. The
  // answers below come back sorted by start and then by end, so 15-16 precedes 15-18 although it
  // was passed later.
  const detail::TsRangeIndex index({{50, 60}, {10, 20}, {0, 100}, {15, 18}, {30, 40}, {15, 16}});
  using R = std::vector<detail::ByteRange>;
  // A range holds its start but not its end. Offset 15 is inside 15-16, offset 17 is not, offset
  // 60 has left 50-60, and offset 100 has left even the outermost range.
  const std::vector<std::pair<uint32_t, R>> cases = {
      {15, {{0, 100}, {10, 20}, {15, 16}, {15, 18}}},
      {17, {{0, 100}, {10, 20}, {15, 18}}},
      // Ranges that end before the offset do not stop the walk to an enclosing one.
      {35, {{0, 100}, {30, 40}}},
      {60, {{0, 100}}},
      {100, {}},
  };
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(detail::ts_ranges_containing(index, offset), expected) << offset;
    // any_contains must agree with the full list at each offset, the empty answer at 100 included.
    EXPECT_EQ(index.any_contains(offset), !expected.empty()) << offset;
  }
  EXPECT_TRUE(detail::ts_ranges_containing(detail::TsRangeIndex({}), 3).empty());
}

TEST(TsNormalize, ManyGenericCallsAndImportTypesStayLinear) {
  // Thousands of both in one file: the rewrite must finish and keep every line.
  std::string source;
  // Each line mixes a nested generic call, an import type written as a call's type argument, and a
  // plain "y < z", so true type arguments and a comparison sign stand side by side 4000 times.
  for (int i = 0; i < 4000; ++i)
    source += "const a" + std::to_string(i) + " = f<Map<string, number>>(g<import(\"./t\").T>(), y < z);\n";
  const auto out = detail::normalize_ts_import_types(source, false);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), source.size());
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 4000);
  // Every one of the 4000 import types must be replaced. A rewrite that gave up part of the way
  // would leave an import( behind.
  EXPECT_EQ(out->find("import("), std::string::npos);
}

// ---- the Vue mask ----

TEST(VueMask, BlanksAllButScriptBodies) {
  struct Case {
    const char* name;
    // The script tags are blanked along with the markup; only what stands between them stays. In
    // the row with two scripts, 8 blanks stand for the first tag, then comes a, then 25 blanks for
    // </script> and <script lang=js>, then b.
    std::string in, masked;
    // The first language that any script tag declares, in lower case: 'TSX' gives tsx, and a first
    // script without lang leaves the choice to the second one.
    std::optional<std::string> lang;
  };
  const std::vector<Case> cases = {
      {"template and script", "<template><p/></template>\n<script lang=\"ts\">\nconst a = 1\n</script>\n",
       "                         \n                  \nconst a = 1\n         \n", "ts"},
      {"quoted > in attributes", "<script setup data-x=\"a>b\" lang='TSX'>x</script>",
       "                                      x         ", "tsx"},
      {"upper case, blank before >", "<SCRIPT>y</script >", "        y          ", std::nullopt},
      {"not a whole word", "<scripts>z</scripts>", "                    ", std::nullopt},
      {"no closing tag", "<script>w\n", "         \n", std::nullopt},
      {"first declared language", "<script>a</script><script lang=js>b</script>",
       "        a                         b         ", "js"},
      {"one blank per character, CRLF kept", "<p>\xc3\xa9\xe2\x82\xac</p>\r\n<script>s</script>",
       "         \r\n        s         ", std::nullopt},
      {"unclosed quote is no tag", "<script a=\"x>y</script><script>k</script>",
       "                               k         ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mask = detail::vue_mask_non_script(c.in);
    EXPECT_EQ(mask.text, c.masked);
    EXPECT_EQ(mask.lang, c.lang);
    // Lengths are compared in characters, not bytes. In the CRLF row the two letters take 2 and 3
    // bytes but get one blank each, so the masked text is shorter in bytes while lines and
    // character columns still match the source.
    EXPECT_EQ(kelvora::support::utf8_length(mask.text), kelvora::support::utf8_length(c.in));
  }
}

// ---- extraction over temporary trees ----

class JsFamily : public ::testing::Test {
 protected:
  // Runs once per test, not once per table row. The tests whose rows resolve imports in differing
  // trees, DynamicImportRescue and MarkupFixturesGiveTheirImports, therefore reset again inside
  // their loops.
  void SetUp() override { detail::reset_js_resolution_caches(); }

  // The tree's root, as a path and as an id, reads "$T".
  std::string masked(const TempTree& tree, std::string s) const {
    // Two passes, because the root turns up in two spellings: as a path in target_file and as an
    // id at the front of targets. For web/mod.ts they become $T/web/mod.ts and $T_web_mod_ts,
    // which lets the expected strings be constants.
    s = kelvora::support::replace_all(s, tree.root(), "$T");
    return kelvora::support::replace_all(s, make_id(tree.root()), "$T");
  }
  // The edges and nodes the pattern passes add (they carry no location):
  // "relation>target|target_file=..." and "stub id|label|source_file".
  std::vector<std::string> added(const TempTree& tree, const FileRecord& r) const {
    // Nodes come first and edges second, each in the record's own order. The expected lists depend
    // on that: a stub always stands before the edges that point to it.
    std::vector<std::string> out;
    for (const auto& n : r.nodes) {
      if (n->contains("source_location")) continue;
      out.push_back(masked(tree, "stub " + str_field(*n, "id") + "|" + str_field(*n, "label") + "|" +
                                     str_field(*n, "source_file")));
    }
    for (const auto& e : r.edges) {
      // Edges with a location come from the walker and are left out here; the markup fixture test
      // collects those itself.
      if (e->contains("source_location")) continue;
      std::string s = str_field(*e, "relation") + ">" + str_field(*e, "target");
      // The suffix appears only when the edge has the field, so an expected string without it also
      // asserts that no target_file was set.
      if (e->contains("target_file")) s += "|target_file=" + str_field(*e, "target_file");
      out.push_back(masked(tree, s));
    }
    return out;
  }
  // The label must match whole. A function's label ends in "()", as in "after()", while an
  // interface has its bare name.
  static bool has_label(const FileRecord& r, const std::string& label) {
    for (const auto& n : r.nodes)
      if (str_field(*n, "label") == label) return true;
    return false;
  }
};

TEST_F(JsFamily, DynamicImportRescue) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> added;
  };
  const std::string mod = "imports_from>$T_web_mod_ts|target_file=$T/web/mod.ts";
  // What a dynamic import of web/mod.ts must give, whether it is written "./mod" or "./mod.ts"
  // from web/app.ts. In the row with both spellings they meet in one edge.
  const std::string dyn = "dynamic_import>$T_web_mod_ts|target_file=$T/web/mod.ts";
  // Stub ids follow the kind of specifier. A bare one takes its last segment, so lodash/fp becomes
  // fp and keeps the whole specifier as label and source_file; a relative one is first joined to
  // the importer's folder, so ./gone becomes $T/web/gone.
  const std::vector<Case> cases = {
      {"module level", "const m = await import(\"./mod\");\n", {dyn}},
      {"inside a function too", "async function f() { return import('./mod'); }\n", {dyn}},
      {"line comment skips", "// import(\"./mod\")\n", {}},
      {"block comment does not", "/* import(\"./mod\") */\n", {dyn}},
      {"a backtick specifier", "const m = import(`./mod`);\n", {dyn}},
      {"a template with a substitution", "const m = import(`./${name}`);\n", {}},
      {"one edge per file", "import('./mod');\nimport(\"./mod.ts\");\n", {dyn}},
      {"a bare specifier", "import('lodash/fp');\n", {"stub fp|lodash/fp|lodash/fp", "dynamic_import>fp"}},
      {"a relative one naming no file", "import('./gone');\n",
       {"stub $T_web_gone|./gone|$T/web/gone", "dynamic_import>$T_web_gone"}},
      {"an alias", "import('@app/util');\n", {"dynamic_import>$T_src_util_ts|target_file=$T/src/util.ts"}},
      {"an identifier ending in import", "reimport('./mod');\n", {}},
      {"no import call", "const x = 1;\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree(SourceFiles{{"tsconfig.json", "{\"compilerOptions\": {\"paths\": {\"@app/*\": [\"src/*\"]}}}"},
                   {"src/util.ts", "export const u = 1;\n"},
                   {"web/mod.ts", "export const m = 1;\n"},
                   {"web/app.ts", c.source}});
    // Every row writes a new tree with its own tsconfig, so answers kept from the row before must
    // not be used for this one.
    detail::reset_js_resolution_caches();
    const FileRecord r = extract_js(tree.path("web/app.ts"));
    ASSERT_FALSE(r.has_error()) << r.error();
    EXPECT_EQ(added(tree, r), c.added);
  }
}

TEST_F(JsFamily, TheWalkerSeesTheRewrittenCallAndKeepsLines) {
  TempTree tree(SourceFiles{{"t.ts", "export type T = number;\n"},
                 {"a.ts", "const r = f<import(\"./t\").T>();\nfunction after() { return 1; }\n"}});
  const FileRecord r = extract_js(tree.path("a.ts"));
  ASSERT_FALSE(r.has_error()) << r.error();
  EXPECT_FALSE(r.extra.contains("parse_errors"));
  // Starts false, so the test fails when the after() node is absent as well as when its line is
  // wrong.
  bool after_on_line_two = false;
  for (const auto& n : r.nodes)
    if (str_field(*n, "label") == "after()") after_on_line_two = str_field(*n, "source_location") == "L2";
  EXPECT_TRUE(after_on_line_two);
}

TEST_F(JsFamily, SuffixAndVueScriptLanguageChooseTheGrammar) {
  // An interface is a node only for TypeScript; JSX parses only for TSX and JavaScript.
  const std::string body = "interface P { a: number }\nconst v = <div />;\n";
  // Puts the same body under a given script tag, after a template line that has to be masked
  // before the script can be parsed.
  auto vue = [&](const char* tag) { return "<template><p/></template>\n" + std::string(tag) + "\n" + body + "</script>\n"; };
  struct Case {
    const char* file;
    std::string text;
    bool interface_node;
    bool parse_errors;
  };
  // The two flags together tell the grammars apart: interface and errors mean TypeScript,
  // interface without errors means TSX, no interface but errors means JavaScript. So none.vue
  // shows that a script without lang is read as TypeScript, and a.TSX that the suffix is matched
  // in any case.
  const std::vector<Case> cases = {
      {"a.ts", body, true, true},
      {"a.mts", body, true, true},
      {"a.cts", body, true, true},
      {"a.TSX", body, true, false},
      {"a.tsx", body, true, false},
      {"a.js", body, false, true},
      {"a.jsx", body, false, true},
      {"a.mjs", body, false, true},
      {"ts.vue", vue("<script setup lang=\"ts\">"), true, true},
      {"tsx.vue", vue("<script lang=\"tsx\">"), true, false},
      {"none.vue", vue("<script>"), true, true},
      {"js.vue", vue("<script lang=\"js\">"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempTree tree(SourceFiles{{c.file, c.text}});
    // The extractor is looked up by path and then called with that path, so the dispatch table is
    // tested together with the choice of grammar.
    const FileRecord r = get_extractor(tree.path(c.file))(tree.path(c.file));
    ASSERT_FALSE(r.has_error()) << r.error();
    EXPECT_EQ(has_label(r, "P"), c.interface_node);
    EXPECT_EQ(r.extra.contains("parse_errors"), c.parse_errors);
  }
}

TEST_F(JsFamily, MarkupFixturesGiveTheirImports) {
  struct Case {
    const char* folder;
    const char* file;
    std::vector<std::string> added;
    // The walker's own import edges with their lines: it reads a Vue script where it stands.
    std::vector<std::string> walker;
  };
  const std::vector<Case> cases = {
      {"vue",
       "App.vue",
       {"dynamic_import>$T_components_lazy_vue|target_file=$T/components/Lazy.vue",
        "dynamic_import>$T_components_async_vue|target_file=$T/components/Async.vue"},
       // The one inside the arrow function is the call pass's deferred import.
       {"ref_vue@L7", "$T_components_child_vue@L8", "$T_types_ts@L9", "$T_components_async_vue@L12"}},
      {"svelte",
       "App.svelte",
       {"stub $T_global_css|./global.css|$T/global.css", "dynamic_import>$T_lazy_svelte|target_file=$T/Lazy.svelte",
        "imports_from>$T_card_svelte|target_file=$T/Card.svelte",
        "imports_from>$T_lib_format_ts|target_file=$T/lib/format.ts", "imports_from>$T_global_css"},
       {}},
      {"astro",
       "src/pages/index.astro",
       {"imports_from>$T_src_layouts_base_astro|target_file=$T/src/layouts/Base.astro",
        "imports_from>$T_src_components_card_astro|target_file=$T/src/components/Card.astro",
        "imports_from>$T_src_lib_track_ts|target_file=$T/src/lib/track.ts"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempTree tree;
    // The fixture is copied so that its root is the temporary tree's, which masked() can replace.
    // The copy must be recursive, since imported files lie in subfolders such as components and
    // src/layouts.
    fs::copy(std::string(KELVORA_SOURCE_DIR) + "/tests/extraction/fixtures/js_family/" + c.folder, tree.root(),
             fs::copy_options::recursive);
    detail::reset_js_resolution_caches();
    const FileRecord r = get_extractor(tree.path(c.file))(tree.path(c.file));
    EXPECT_EQ(added(tree, r), c.added);
    // An empty walker list means that the located edges are not compared for this row, not that
    // there must be none.
    if (c.walker.empty()) continue;
    std::vector<std::string> walker;
    for (const auto& e : r.edges)
      if (str_field(*e, "relation") == "imports_from" && e->contains("source_location"))
        walker.push_back(masked(tree, str_field(*e, "target") + "@" + str_field(*e, "source_location")));
    EXPECT_EQ(walker, c.walker);
  }
}

TEST_F(JsFamily, MarkupStaticImportForms) {
  struct Case {
    const char* script;
    std::vector<std::string> added;
  };
  // At least one name must stand before from, a semicolon ends the statement, and a backtick
  // specifier does not count, unlike in import(). A specifier imported twice gives one stub but
  // two edges, where the dynamic rescue gives one edge per file.
  const std::vector<Case> cases = {
      {"import a from 'x';", {"stub x|x|x", "imports_from>x"}},
      {"import {a,\n  b} from \"p/y\"", {"stub y|p/y|p/y", "imports_from>y"}},
      {"import 'side';", {"stub side|side|side", "imports_from>side"}},
      {"import   from 'z'", {"stub z|z|z", "imports_from>z"}},
      {"import from 'z'", {}},
      {"import a from `x`", {}},
      {"import a; from 'x'", {}},
      {"import x from 'q'; import y from 'q';", {"stub q|q|q", "imports_from>q", "imports_from>q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The script text gets lines of its own with markup after it, so a statement without a closing
    // semicolon must end at the script's end.
    TempTree tree(SourceFiles{{"C.svelte", std::string("<script>\n") + c.script + "\n</script>\n<p>x</p>\n"}});
    EXPECT_EQ(added(tree, extract_svelte(tree.path("C.svelte"))), c.added);
  }
}

TEST_F(JsFamily, UnreadableVueFileGivesTheEmptyRecord) {
  TempTree tree;
  const FileRecord r = extract_vue(tree.path("missing.vue"));
  // The whole JSON is compared, so an added key, an error message for instance, would fail the
  // test.
  EXPECT_EQ(r.to_json().dump(), R"({"nodes":[],"edges":[]})");
}

TEST_F(JsFamily, TheDriverDispatchesEveryFamilyMember) {
  for (const char* file : {"a.js", "a.jsx", "a.mjs", "a.cjs", "a.ts", "a.tsx", "a.mts", "a.cts", "a.vue",
                           "a.svelte", "a.astro"}) {
    TempTree tree(SourceFiles{{file, "export const x = 1;\n"}});
    // Asks only that each suffix has an extractor; none is run here.
    EXPECT_TRUE(get_extractor(tree.path(file))) << file;
  }
}

TEST_F(JsFamily, HostileInputsEndWithoutCrashOrHang) {
  std::vector<std::pair<std::string, std::string>> inputs;
  auto repeat = [](const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // No > ever follows, so each of the 40000 tag starts could send a search to the end of the text.
  // In the next input the only > signs stand inside quotes and close no tag either.
  inputs.push_back({"a.vue", repeat("<script \"", 40000)});
  inputs.push_back({"b.vue", repeat("<script a='>'", 40000)});
  // Here the tags are complete but no </script> exists, so the search for the closing tag is what
  // could be repeated from every start.
  inputs.push_back({"c.vue", repeat("<script>", 60000)});
  inputs.push_back({"d.svelte", "<script>" + repeat("import ", 60000) + "</script>"});
  // One import followed by 300000 blanks and no specifier: a pattern that tries every way to split
  // the blanks would take far too long.
  inputs.push_back({"e.svelte", "<script>import " + repeat(" ", 300000) + "x</script>"});
  inputs.push_back({"f.astro", "---\n" + repeat("import a from ", 30000) + "\n"});
  inputs.push_back({"g.ts", repeat("import(\"./a\");", 60000)});
  // Nesting rather than length is the load here: 20000 opened type arguments or comparisons around
  // a single import type.
  inputs.push_back({"h.ts", repeat("f<", 20000) + "import(\"./t\")" + repeat(">(x)", 20000)});
  inputs.push_back({"i.js", "x = \"" + repeat("import('a'); ", 30000) + "\" // " + repeat("import('b')", 30000)});
  // The length is passed because the literal holds a zero byte, at which a string built from the
  // pointer alone would end, just after the opening tag.
  inputs.push_back({"j.vue", std::string("\xff\xfe<script>\x00\x01import('x')</script>", 30)});
  ExtractOptions options;
  options.parallel = false;
  for (const auto& [file, text] : inputs) {
    SCOPED_TRACE(file);
    TempTree tree(SourceFiles{{file, text}});
    ASSERT_TRUE(get_extractor(tree.path(file)));
    // The whole run, as the driver guards it: at worst an error record.
    const Json result = extract({tree.path(file)}, tree.root(), options);
    // Only the shape of the result is checked, since an error record is an accepted outcome for
    // these inputs. Coming back at all is the real test.
    EXPECT_TRUE(result.contains("nodes"));
  }
}

}  // namespace
