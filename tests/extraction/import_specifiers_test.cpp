// JavaScript/TypeScript specifier resolution over small project trees: aliases
// with extends and JSONC, base URLs, package imports, workspaces with exports,
// the "@/" anchor, the per-run caches, and hostile configuration files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/support/diagnostics.hpp"

namespace {

using namespace kelvora::extraction;
using namespace kelvora::extraction::detail;
using kelvora::Json;
using kelvora::testing::TempTree;

// Collects diagnostic lines for as long as it lives. The sink is a global setting that holds this
// object's address, so the object must stay where it was built, and its destructor has to reset
// the sink before the lines go away; otherwise a later warning would write into a dead object.
struct LineCapture {
  std::vector<std::string> lines;
  LineCapture() {
    kelvora::support::set_line_sink(
        [this](kelvora::support::Channel, std::string_view line) { lines.emplace_back(line); });
  }
  ~LineCapture() { kelvora::support::reset_line_sink(); }
};

const char* APP_TSCONFIG = R"({
  // comments and trailing commas: read as JSONC
  "extends": ["./config/base", "@tsconfig/svelte/tsconfig.json"],
  "compilerOptions": {
    /* the aliases */
    "paths": {
      "@/*": ["src/*"],
      "@/components/*": ["src/ui/*"],
      "foo": ["src/foo.ts"],
      "f*": ["src/f/*"],
      "@lib": ["lib/index.ts"],
      "phantom/*": ["nowhere/*", "alsonowhere/*"],
    },
  },
})";

// Each top directory is a project of its own, so a search that climbs from an importer does not
// meet the configuration of another one.
class SpecifierTree : public ::testing::Test {
 protected:
  // app has aliases, based a base URL, pkg package imports, ws a pnpm workspace and yarnws one
  // declared in package.json. Decoys make wrong choices visible: src/components/x.ts stands beside
  // src/ui/x.ts, ws/escape.ts lies where an export path would leave its package, and pkg/nested
  // has a package.json without imports. anchor and anchor2 differ just in the tsconfig.json.
  TempTree tree{{
      {"app/tsconfig.json", APP_TSCONFIG},
      {"app/config/base.json", R"({"compilerOptions": {"paths": {"~base/*": ["basedir/*"], "foo": ["x.ts"]}}})"},
      {"app/config/basedir/y.ts", ""},
      {"app/src/main.ts", ""},
      {"app/src/util.ts", ""},
      {"app/src/comp/index.tsx", ""},
      {"app/src/a.mts", ""},
      {"app/src/ui/x.ts", ""},
      {"app/src/components/x.ts", ""},
      {"app/src/foo.ts", ""},
      {"app/src/f/oo.ts", ""},
      {"based/tsconfig.json", R"({"compilerOptions": {"baseUrl": "src"}})"},
      {"based/src/utils/x.ts", ""},
      {"pkg/package.json",
       R"({"imports": {"#internal/*": "./src/internal/*.js", "#utils": "./src/utils.ts", "#dep": "dep-native"}})"},
      {"pkg/src/internal/x.ts", ""},
      {"pkg/src/utils.ts", ""},
      {"pkg/nested/package.json", R"({"name": "nested"})"},
      {"ws/pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n"},
      {"ws/packages/feat/package.json", R"({"name": "@acme/feat", "exports": {
          "./feature": {"import": "./dist/f.mjs", "source": "./src/f.ts"},
          "./outside": "../../escape.ts",
          "./lib/*": "./src/lib/*.ts"}})"},
      {"ws/packages/feat/src/f.ts", ""},
      {"ws/packages/feat/outside.ts", ""},
      {"ws/escape.ts", ""},
      {"ws/packages/feat/src/lib/a.ts", ""},
      {"ws/packages/core/package.json", R"({"name": "@acme/core", "module": "src/main.ts"})"},
      {"ws/packages/core/src/main.ts", ""},
      {"yarnws/package.json", R"({"workspaces": {"packages": ["libs/*", "!libs/skip"]}})"},
      {"yarnws/libs/util/package.json", R"({"name": "util-lib"})"},
      {"yarnws/libs/util/src/index.ts", ""},
      {"anchor/package.json", "{}"},
      {"anchor/src/lib/x.ts", ""},
      {"anchor2/tsconfig.json", "{}"},
      {"anchor2/package.json", "{}"},
      {"anchor2/src/lib/x.ts", ""},
  }};
  // Cached lookups outlast a single test, so each one starts from empty caches and its own files.
  void SetUp() override { reset_js_resolution_caches(); }
};

TEST_F(SpecifierTree, SpecifiersResolveToTheirTargets) {
  struct Case {
    // Some importers, such as ws/apps/web/x.ts, are not in the tree: the path is just the point
    // from which the search climbs.
    const char* importer;
    // An aliased specifier resolves to a path even when nothing is there: phantom/x takes the
    // first of its two targets. A base URL claims a specifier only if the file exists, so
    // utils/missing becomes the external id ref_utils_missing.
    const char* specifier;
    // For @acme/feat/outside the export leads out of the package and is not followed, although
    // ws/escape.ts exists; the package's own outside.ts is taken. For @acme/feat/feature the
    // source condition is used and not the dist path.
    const char* file;  // relative to the tree; "" for none
    const char* id;    // checked when set
  } cases[] = {
      {"app/src/main.ts", "./util", "app/src/util.ts", nullptr},
      {"app/src/main.ts", "./util.js", "app/src/util.ts", nullptr},
      {"app/src/main.ts", "./comp", "app/src/comp/index.tsx", nullptr},
      {"app/src/main.ts", "./a.mjs", "app/src/a.mjs", nullptr},  // no .mjs -> .mts swap
      {"app/src/main.ts", "@/components/x", "app/src/ui/x.ts", nullptr},
      {"app/src/main.ts", "@/util", "app/src/util.ts", nullptr},
      {"app/src/main.ts", "foo", "app/src/foo.ts", nullptr},  // exact beats "f*", own beats inherited
      {"app/src/main.ts", "fxx", "app/src/f/xx", nullptr},    // wildcard, phantom target
      {"app/src/main.ts", "@lib/sub", "app/lib/index.ts/sub", nullptr},
      {"app/src/main.ts", "phantom/x", "app/nowhere/x", nullptr},
      {"app/src/main.ts", "~base/y", "app/config/basedir/y.ts", nullptr},
      {"app/src/main.ts", "react", "", "ref_react"},
      {"app/src/main.ts", "@scope/pkg", "", "ref_scope_pkg"},
      {"app/src/main.ts", "pkg/", "", nullptr},
      {"app/src/main.ts", "", "", nullptr},
      {"based/src/main.ts", "utils/x", "based/src/utils/x.ts", nullptr},
      {"based/src/main.ts", "utils/missing", "", "ref_utils_missing"},
      {"based/src/main.ts", "react", "", "ref_react"},
      {"pkg/src/main.ts", "#internal/x", "pkg/src/internal/x.ts", nullptr},
      {"pkg/src/main.ts", "#utils", "pkg/src/utils.ts", nullptr},
      {"pkg/src/main.ts", "#utils/x", "", "ref_utils_x"},
      {"pkg/src/main.ts", "#dep", "", "ref_dep"},
      {"pkg/nested/m.ts", "#utils", "", "ref_utils"},  // the nearer package.json decides
      {"ws/apps/web/x.ts", "@acme/feat/feature", "ws/packages/feat/src/f.ts", nullptr},
      {"ws/apps/web/x.ts", "@acme/feat/outside", "ws/packages/feat/outside.ts", nullptr},
      {"ws/apps/web/x.ts", "@acme/feat/lib/a", "ws/packages/feat/src/lib/a.ts", nullptr},
      {"ws/apps/web/x.ts", "@acme/core", "ws/packages/core/src/main.ts", nullptr},
      {"ws/apps/web/x.ts", "@acme/none", "", "ref_acme_none"},
      {"yarnws/app.ts", "util-lib", "yarnws/libs/util/src/index.ts", nullptr},
      {"anchor/src/deep/y.ts", "@/lib/x", "anchor/src/lib/x.ts", nullptr},
      {"anchor2/src/deep/y.ts", "@/lib/x", "", "ref_lib_x"},  // a tsconfig above: no anchor step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.importer) + " <- " + c.specifier);
    const auto target = resolve_js_import_target(c.specifier, tree.path(c.importer));
    const std::string want_file = *c.file ? tree.path(c.file) : "";
    // A row with neither a file nor an id means that no target at all may come back, as for an
    // empty specifier or one that ends in a slash.
    if (!*c.file && !c.id) {
      EXPECT_FALSE(target.has_value());
      continue;
    }
    ASSERT_TRUE(target.has_value());
    // An external reference has no file, which value_or turns into the same empty string the row
    // uses.
    EXPECT_EQ(target->file.value_or(""), want_file);
    if (c.id) {
      EXPECT_EQ(target->target_id, c.id);
    }
    // A target with a file takes its id from that very path, so the two cannot drift apart.
    if (target->file) {
      EXPECT_EQ(target->target_id, make_id(*target->file));
    }
  }
}

TEST_F(SpecifierTree, AliasMapKeepsFirstPositionsAndLaterValues) {
  // Given a directory below the project, the loader climbs until it finds app/tsconfig.json.
  const AliasMap aliases = load_tsconfig_aliases(tree.path("app/src"));
  std::vector<std::string> patterns;
  for (const auto& [p, targets] : aliases) patterns.push_back(p);
  EXPECT_EQ(patterns, (std::vector<std::string>{"~base/*", "foo", "@/*", "@/components/*", "f*", "@lib", "phantom/*"}));
  // Targets are stored as full paths, resolved against the file that declares them, which is why
  // ~base/y leads into app/config.
  EXPECT_EQ(aliases[1].second, std::vector<std::string>{tree.path("app/src/foo.ts")});
  EXPECT_EQ(load_tsconfig_base_url(tree.path("based/src/utils")), tree.path("based/src"));
  EXPECT_FALSE(load_tsconfig_base_url(tree.path("app")).has_value());
}

// This lookup gets the aliases and the base URL from its caller. It sets file only for a path that
// exists, while target_id and stub_source are filled in either way. For phantom/x both name
// app/nowhere/x, yet there is no file, unlike in resolve_js_import_target, which returns that path
// as its file.
TEST_F(SpecifierTree, RescuedSpecifiersFallBackToTheirLastSegment) {
  const std::string importer = tree.path("app/src/main.ts");
  const AliasMap aliases = load_tsconfig_aliases(tree.path("app/src"));
  struct Case {
    const char* specifier;
    // stub_source is the resolved path, or the specifier itself when nothing matched, as for
    // lodash/fp.
    std::string id, stub_source, file;  // file "" for none
  } cases[] = {
      {"./util", make_id(tree.path("app/src/util.ts")), tree.path("app/src/util.ts"), tree.path("app/src/util.ts")},
      {"./gone", make_id(tree.path("app/src/gone")), tree.path("app/src/gone"), ""},
      {"@/components/x", make_id(tree.path("app/src/ui/x.ts")), tree.path("app/src/ui/x.ts"),
       tree.path("app/src/ui/x.ts")},
      {"phantom/x", make_id(tree.path("app/nowhere/x")), tree.path("app/nowhere/x"), ""},
      // Not an external-reference id: the bare specifier's last segment, as decided.
      {"lodash/fp", "fp", "lodash/fp", ""},
      {"react", "react", "react", ""},
  };
  for (const auto& c : cases) {
    const auto r = resolve_rescued_specifier(importer, c.specifier, aliases, std::nullopt);
    ASSERT_TRUE(r.has_value()) << c.specifier;
    EXPECT_EQ(r->target_id, c.id) << c.specifier;
    EXPECT_EQ(r->stub_source, c.stub_source) << c.specifier;
    EXPECT_EQ(r->file.value_or(""), c.file) << c.specifier;
  }
  // A trailing slash leaves no last segment to fall back to.
  EXPECT_FALSE(resolve_rescued_specifier(importer, "pkg/", aliases, std::nullopt).has_value());
  // Package imports are not consulted for rescued specifiers.
  EXPECT_EQ(resolve_rescued_specifier(tree.path("pkg/src/main.ts"), "#utils", {}, std::nullopt)->target_id, "utils");
}

// A specificity is a rank and the negated length of the fixed leading part. Rank 0 is an exact
// match, 1 a wildcard and 2 a pattern used as a directory prefix: @lib covers @lib/sub with {2,
// -4} and captures sub, but not @libx, where no slash follows. A trailing slash in the pattern is
// not counted, and the pattern with two stars is turned down.
TEST(AliasMatching, SpecificityOrdersExactWildcardAndPrefix) {
  struct Case {
    const char* specifier;
    const char* pattern;
    bool matches;
    AliasSpecificity specificity;
    // The text that stands for the star or follows the prefix. It goes where the alias target has
    // its star and is appended after a slash when there is none: @lib/sub leads to
    // lib/index.ts/sub.
    const char* captured;
  } cases[] = {
      {"foo", "foo", true, {0, -3}, ""},
      {"foo", "f*", true, {1, -1}, "oo"},
      {"@/x/y", "@/*", true, {1, -2}, "x/y"},
      {"ab", "a*b*", false, {}, ""},
      {"ab", "ab*b", false, {}, ""},  // prefix and suffix would overlap
      {"@lib/sub", "@lib", true, {2, -4}, "sub"},
      {"@lib/sub", "@lib/", true, {2, -4}, "sub"},
      {"@libx", "@lib", false, {}, ""},
      {"x", "/", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.specifier) + " ~ " + c.pattern);
    const auto m = match_tsconfig_alias(c.specifier, c.pattern);
    ASSERT_EQ(m.has_value(), c.matches);
    // Rejected rows have no pair or captured text to compare, and an empty optional must not be
    // dereferenced.
    if (!m) continue;
    EXPECT_EQ(std::get<0>(*m), c.specificity);
    EXPECT_EQ(std::get<1>(*m), c.captured);
  }
  // Subpath imports are scored with a single number and not with a pair.
  EXPECT_EQ(std::get<0>(*match_subpath_import("#a", "#a")), -1000002);
  // Without a star a subpath key matches only itself. It is no directory prefix as a tsconfig
  // alias is, which is why #utils/x ends as ref_utils_x in the table of specifiers.
  EXPECT_FALSE(match_subpath_import("#utils/x", "#utils").has_value());
  EXPECT_EQ(std::get<1>(*match_subpath_import("#i/x", "#i/*")), "x");
}

// The priority is the resolver's, not the object's order: source beats import although it is
// written second, and default beats node. A condition whose value is an array is passed over, so
// the fifth row reaches require, while a nested object is searched in turn. With node alone, or
// with an array at the top, nothing is found.
TEST(ExportTargets, ConditionsAreTakenInPriorityOrder) {
  struct Case {
    const char* value;
    const char* want;  // "" for none
  } cases[] = {
      {R"("./a.js")", "./a.js"},
      {R"({"import": "./dist/f.mjs", "source": "./src/f.ts"})", "./src/f.ts"},
      {R"({"node": "./n.js", "default": "./d.js"})", "./d.js"},
      {R"({"import": {"types": "./t.d.ts", "default": "./i.js"}})", "./t.d.ts"},
      {R"({"import": ["./a.js"], "require": "./r.js"})", "./r.js"},
      {R"({"node": "./n.js"})", ""},
      {R"(["./a.js"])", ""},
  };
  for (const auto& c : cases) {
    const auto got = resolve_export_target(Json::parse(c.value));
    EXPECT_EQ(got.value_or(""), c.want) << c.value;
  }
}

// A comma followed by a comment and a closing brace counts as trailing; the blanks and the newline
// around it stay. Strings are respected when comments are removed but not when commas are. An
// escaped quote does not end a string, and a block comment that never closes is left as it is.
TEST(Jsonc, StripKeepsStringsAndRemovesTrailingCommasEverywhere) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{\"a\": 1, // c\n}", "{\"a\": 1 \n}"},
      {"{/* x\n y */\"a\": \"//not a comment\"}", "{\"a\": \"//not a comment\"}"},
      {"[1, 2 ,\n ]", "[1, 2 \n ]"},
      {"{\"s\": \"x,}\"}", "{\"s\": \"x}\"}"},  // inside a string too, as intended
      {"{\"q\": \"a\\\"/*b\"}", "{\"q\": \"a\\\"/*b\"}"},
      {"\"open /* x */", "\"open "},  // an unterminated string is no string
      {"a /* open", "a /* open"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_jsonc(c.in), c.out) << c.in;
}

// A file is parsed as strict JSON first and stripped only if that fails. Both texts hold the value
// x,} but loose.json has a comma after it, so it takes the second path and loses the comma inside
// the string as well.
TEST(Jsonc, StrictJsonIsNeverStripped) {
  TempTree tree({{"strict.json", R"({"s": "x,}"})"}, {"loose.json", R"({"s": "x,}",})"}, {"list.json", "[1]"},
                 {"bad.json", "{"}});
  EXPECT_EQ(read_json_config(tree.path("strict.json"))->at("s"), "x,}");
  EXPECT_EQ(read_json_config(tree.path("loose.json"))->at("s"), "x}");
  // A top-level array is valid JSON but no configuration, so the result is empty just as for a
  // broken or missing file.
  EXPECT_FALSE(read_json_config(tree.path("list.json")).has_value());
  EXPECT_FALSE(read_json_config(tree.path("bad.json")).has_value());
  EXPECT_FALSE(read_json_config(tree.path("missing.json")).has_value());
}

// Only list items under packages count, with their quotes removed. The exclusion, the comment and
// the dash without a value give nothing, and not-this belongs to another key.
TEST(PnpmWorkspace, GlobsAreReadLineByLine) {
  TempTree tree({
      {"a.yaml",
       "# top\npackages:\n  - 'packages/*'\n  - \"apps/**\"\n  # inner\n  - '!**/test/**'\n  -\n  other: x\n"
       "catalog:\n  - not-this\n"},
      {"flow.yaml", "packages: ['a/*']\n"},
      {"tags.yaml", "packages: !!seq\n  - !!str 'x/*'\n"},
  });
  EXPECT_EQ(pnpm_workspace_globs(tree.path("a.yaml")), (std::vector<std::string>{"packages/*", "apps/**"}));
  // An inline list is not read and gives no globs.
  EXPECT_TRUE(pnpm_workspace_globs(tree.path("flow.yaml")).empty());
  EXPECT_TRUE(pnpm_workspace_globs(tree.path("tags.yaml")).empty());  // a tag reads as a "!" exclusion
}

// The paths are listed with b before a, but results come sorted by name, so they do not depend on
// the order in which the file system returns entries. A star matches the hidden directory .h too.
TEST(WorkspaceGlobs, MatchInNameOrder) {
  TempTree tree({{"p/b/x", ""}, {"p/a/x", ""}, {"p/.h/x", ""}, {"p/c1/d/x", ""}, {"q/z", ""}});
  // Cuts the root and the slash after it, which leaves paths relative to the tree.
  auto rel = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(tree.root().size() + 1));
    return out;
  };
  EXPECT_EQ(rel(glob_under(tree.root(), "p/*")), (std::vector<std::string>{"p/.h", "p/a", "p/b", "p/c1"}));
  EXPECT_EQ(rel(glob_under(tree.root(), "p/[ab]")), (std::vector<std::string>{"p/a", "p/b"}));
  EXPECT_EQ(rel(glob_under(tree.root(), "p/c?/d")), (std::vector<std::string>{"p/c1/d"}));
  // Two stars give p itself and the directories at every depth below it; the files named x are
  // left out.
  EXPECT_EQ(rel(glob_under(tree.root(), "p/**")),
            (std::vector<std::string>{"p", "p/.h", "p/a", "p/b", "p/c1", "p/c1/d"}));
  // An absolute or empty pattern yields nothing instead of reaching outside the root or matching
  // the root itself.
  EXPECT_TRUE(glob_under(tree.root(), "/abs/*").empty());
  EXPECT_TRUE(glob_under(tree.root(), "").empty());
}

// A tsconfig is not watched for edits during a run, so the files of one run resolve against the
// same aliases.
TEST(SpecifierCaches, EveryRunStartsEmptyAndWorkspacesSeeEditedManifests) {
  TempTree tree({{"tsconfig.json", R"({"compilerOptions": {"paths": {"a": ["one.ts"]}}})"},
                 {"one.ts", ""},
                 {"two.ts", ""},
                 {"src/m.ts", ""}});
  // There is no fixture here to do it, so the caches are emptied by hand before the first lookup.
  reset_js_resolution_caches();
  const std::string importer = tree.path("src/m.ts");
  EXPECT_EQ(resolve_js_import_target("a", importer)->file, tree.path("one.ts"));
  tree.write("tsconfig.json", R"({"compilerOptions": {"paths": {"a": ["two.ts"]}}})");
  EXPECT_EQ(resolve_js_import_target("a", importer)->file, tree.path("one.ts"));  // cached within a run
  // An empty list of files is enough: the reset comes with the run and not with a file.
  extract({});  // a new run empties the caches
  EXPECT_EQ(resolve_js_import_target("a", importer)->file, tree.path("two.ts"));
}

// The cached workspace is tied to the root manifest. Renaming a member goes unnoticed, and b-lib
// stays external, until the root package.json changes; then the members are read again and b-lib
// leads to libs/a/index.ts.
TEST(SpecifierCaches, AnEditedRootManifestRereadsTheWorkspace) {
  TempTree tree({{"package.json", R"({"workspaces": ["libs/*"]})"},
                 {"libs/a/package.json", R"({"name": "a-lib"})"},
                 {"libs/a/index.ts", ""},
                 {"app/m.ts", ""}});
  reset_js_resolution_caches();
  const std::string importer = tree.path("app/m.ts");
  EXPECT_EQ(resolve_js_import_target("a-lib", importer)->file, tree.path("libs/a/index.ts"));
  const auto member_time = std::filesystem::last_write_time(tree.path("libs/a/package.json"));
  tree.write("libs/a/package.json", R"({"name": "b-lib"})");
  // The member's time is moved on as well, so the old answer below cannot be put down to a coarse
  // clock.
  std::filesystem::last_write_time(tree.path("libs/a/package.json"), member_time + std::chrono::seconds(1));
  EXPECT_EQ(resolve_js_import_target("b-lib", importer)->target_id, "ref_b_lib");  // same root manifest: cached
  // File times can be coarser than two writes apart: each edit moves its file's time on by a second.
  const auto before = std::filesystem::last_write_time(tree.path("package.json"));
  // The workspaces value stays the same, so the change of the file alone has to bring about the
  // new read.
  tree.write("package.json", R"({"workspaces": ["libs/*"], "private": true})");
  std::filesystem::last_write_time(tree.path("package.json"), before + std::chrono::seconds(1));
  EXPECT_EQ(resolve_js_import_target("b-lib", importer)->file, tree.path("libs/a/index.ts"));
}

TEST(HostileConfigs, NoCrashNoHang) {
  // Declared before the first load so that it catches the warnings of all of them.
  LineCapture capture;
  // A tsconfig of over 10 MiB on a single line, ending in a comment that never closes and 20,000
  // further openers, each with a quote. A stripper that searched to the end from every opener
  // would take quadratic time. The alias at the start is well formed, but it must not be used when
  // the whole does not parse.
  std::string big = "{\"compilerOptions\": {\"paths\": {\"a\": [\"one.ts\"]}}, \"pad\": \"";
  big.append(10 * 1024 * 1024, 'x');
  big += "\", /* open comment";
  for (int i = 0; i < 20000; ++i) big += "/*\"";
  // cycle comes back to its start through b.json, which also extends itself. deep is 200,000 open
  // brackets, enough to exhaust the stack of a parser that recurses without a limit. notobj and
  // types are valid JSON of the wrong shape: arrays or text where an object belongs, numbers for
  // extends and baseUrl, and paths without one usable target.
  TempTree tree({
      {"cycle/tsconfig.json", R"({"extends": "./b.json", "compilerOptions": {"paths": {"x": ["x.ts"]}}})"},
      {"cycle/b.json", R"({"extends": ["./tsconfig.json", "./b"], "compilerOptions": {"paths": {"y": ["y.ts"]}}})"},
      {"cycle/src/m.ts", ""},
      {"big/tsconfig.json", big},
      {"big/m.ts", ""},
      {"deep/tsconfig.json", std::string(200000, '[')},
      {"deep/m.ts", ""},
      {"notobj/package.json", R"(["workspaces", "imports"])"},
      {"notobj/sub/package.json", "\"just text\""},
      {"notobj/sub/m.ts", ""},
      {"types/tsconfig.json",
       R"({"extends": 5, "compilerOptions": {"baseUrl": 3, "paths": {"a": "one.ts", "b": [1, ""], "c": []}}})"},
      {"types/m.ts", ""},
      {"types/package.json", R"({"imports": ["#a"], "workspaces": 7, "exports": null})"},
  });
  reset_js_resolution_caches();
  // Each file of the cycle is merged once, the extended one first, so y comes before x.
  const AliasMap cycle = load_tsconfig_aliases(tree.path("cycle/src"));
  ASSERT_EQ(cycle.size(), 2u);
  EXPECT_EQ(cycle[0].first, "y");
  EXPECT_EQ(cycle[1].first, "x");
  EXPECT_TRUE(load_tsconfig_aliases(tree.path("big")).empty());
  EXPECT_TRUE(load_tsconfig_aliases(tree.path("deep")).empty());
  EXPECT_TRUE(load_tsconfig_aliases(tree.path("types")).empty());
  // A package.json that is no object counts as having no imports and no workspaces, so the
  // specifier falls through to an external id.
  EXPECT_EQ(resolve_js_import_target("#a", tree.path("notobj/sub/m.ts"))->target_id, "ref_a");
  EXPECT_EQ(resolve_js_import_target("pkg", tree.path("notobj/sub/m.ts"))->target_id, "ref_pkg");
  EXPECT_EQ(resolve_js_import_target("#a", tree.path("types/m.ts"))->target_id, "ref_a");
  // The big and the deep file must each have been reported; other files may add lines.
  ASSERT_GE(capture.lines.size(), 2u);
  bool big_warned = false;
  for (const auto& l : capture.lines)
    if (l.rfind("  warning: failed to parse " + tree.path("big/tsconfig.json") + " as JSON/JSONC (", 0) == 0 &&
        l.find(" at line 1 col ") != std::string::npos)
      big_warned = true;
  EXPECT_TRUE(big_warned);
}

// The file x below dir/tsconfig.json makes that name a directory, so reading it as a file fails.
// The other tsconfig.json can be read but has a bare word on its second line. Both loads return no
// aliases and leave one warning each, in the order of the calls.
TEST(ConfigWarnings, ReadAndParseFailuresAreNamed) {
  LineCapture capture;
  TempTree tree({{"dir/tsconfig.json/x", ""}, {"bad/tsconfig.json", "{\n  \"a\": nope\n}"}, {"bad/m.ts", ""}});
  reset_js_resolution_caches();
  EXPECT_TRUE(load_tsconfig_aliases(tree.path("dir")).empty());
  EXPECT_TRUE(load_tsconfig_aliases(tree.path("bad")).empty());
  // Ends the test on a wrong count, before the two lines are indexed.
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0].rfind("  warning: could not read " + tree.path("dir/tsconfig.json") + " (IsADirectoryError: ", 0),
            0u)
      << capture.lines[0];
  EXPECT_EQ(capture.lines[1].rfind("  warning: failed to parse " + tree.path("bad/tsconfig.json") + " as JSON/JSONC (", 0),
            0u)
      << capture.lines[1];
  EXPECT_NE(capture.lines[1].find(" at line 2 col "), std::string::npos) << capture.lines[1];
}

}  // namespace
