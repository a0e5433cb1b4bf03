// The Bash extractor: calls and raw calls on inline scripts, the substitution
// rule, and the four source forms on temporary trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/bash.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

// "source>target:relation[:context]" for every edge but the file's structure.
std::vector<std::string> edges_with(const Json& r, const std::vector<std::string>& relations) {
  // Edges keep the order in which the extractor gave them, so the expected lists check order as
  // well as content.
  std::vector<std::string> out;
  for (const auto& e : r["edges"]) {
    const std::string rel = e["relation"];
    if (std::find(relations.begin(), relations.end(), rel) == relations.end()) continue;
    std::string s = e["source"].get<std::string>() + ">" + e["target"].get<std::string>() + ":" + rel;
    // Edges without a context get no third part: a call reads "s_a>s_b:calls:call", a definition
    // just "s_sh>s_a:defines".
    if (e.contains("context")) s += ":" + e["context"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// Gives "caller>callee" for each raw call. In the expected "s_b>:" the colon is the callee, the
// shell's do-nothing command, and no separator.
std::vector<std::string> raw_of(const Json& r) {
  std::vector<std::string> out;
  for (const auto& c : r["raw_calls"]) out.push_back(c["caller_nid"].get<std::string>() + ">" + c["callee"].get<std::string>());
  return out;
}

// Compares the whole dump, so key order, node order and number format are all fixed here. One
// function yields three nodes: the file, its entry point and the function. "ls" is defined nowhere
// in the script, so it appears as a raw call and not as an edge.
TEST(BashExtractor, RecordShape) {
  const Json r = kelvora::testing::extract_inline(ke::extract_bash, "s.sh", "f() { ls; }\n");
  EXPECT_EQ(r.dump(),
            R"j({"nodes":[)j"
            R"j({"id":"s_sh","label":"s.sh","file_type":"code","source_file":"s.sh","source_location":"L1","metadata":{"language":"bash","kind":"file"}},)j"
            R"j({"id":"s_sh__entry","label":"s.sh script","file_type":"code","source_file":"s.sh","source_location":"L1","metadata":{"language":"bash","kind":"bash_entrypoint"}},)j"
            R"j({"id":"s_f","label":"f()","file_type":"code","source_file":"s.sh","source_location":"L1","metadata":{"language":"bash","kind":"bash_function"}}],)j"
            R"j("edges":[)j"
            R"j({"source":"s_sh","target":"s_sh__entry","relation":"contains","confidence":"EXTRACTED","source_file":"s.sh","source_location":"L1","weight":1.0},)j"
            R"j({"source":"s_sh","target":"s_f","relation":"defines","confidence":"EXTRACTED","source_file":"s.sh","source_location":"L1","weight":1.0}],)j"
            R"j("raw_calls":[{"language":"bash","callee":"ls","caller_nid":"s_f","source_file":"s.sh","source_location":"L1"}],)j"
            R"j("bash_sources":[]})j");
}

TEST(BashExtractor, CallsAndRawCalls) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> calls;
    std::vector<std::string> raw;
  };
  // A call to a function of the script becomes an edge, and other commands become raw calls. In
  // the first case b is called before its definition, so function names must be known before calls
  // are matched; the two calls then fold into one edge. In the "top level" case the entry's raw
  // calls are listed before those of the functions.
  const std::vector<Case> cases = {
      {"later function, one edge for two calls", "a() { b; b; }\nb() { :; }\n", {"s_a>s_b:calls:call"}, {"s_b>:"}},
      {"recursion gives nothing", "a() { a; }\n", {}, {}},
      {"value capture counts", "a() { x=$(b); local y=$(b); }\nb() { :; }\n", {"s_a>s_b:calls:call"}, {"s_b>:"}},
      {"substitution in arguments does not", "a() { echo \"$(b)\"; }\nb() { :; }\n", {}, {"s_a>echo", "s_b>:"}},
      {"process substitution does not", "a() { cat <(b); }\nb() { :; }\n", {}, {"s_a>cat", "s_b>:"}},
      {"top level calls from the entry", "b() { :; }\nb\nif true; then b; fi\n", {"s_sh__entry>s_b:calls:call"},
       {"s_sh__entry>true", "s_b>:"}},
      {"one raw call per caller and name", "git a\ngit b\nf() { git c; }\n", {}, {"s_sh__entry>git", "s_f>git"}},
      {"source and runners are no raw calls", "source x\n. y\nbash z\nsh -c q\n", {}, {}},
      {"subshell body has no calls", "a() ( ls )\n", {}, {}},
      {"nested definition", "a() { b() { ls; }; b; }\n", {"s_a>s_b:calls:call"}, {"s_b>ls"}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_bash, "s.sh", c.source);
    EXPECT_EQ(edges_with(r, {"calls"}), c.calls) << c.name;
    EXPECT_EQ(raw_of(r), c.raw) << c.name;
  }
}

// The owner of a definition is the function around it, or the file at top level, so b hangs from
// s_a. The exported V counts as a definition of the file, while neither the top-level "local W"
// nor the "local Z=2" inside f gives an edge.
TEST(BashExtractor, NestedDefinitionIsDefinedByItsFunction) {
  const Json r = kelvora::testing::extract_inline(ke::extract_bash, "s.sh", "a() { b() { :; }; }\nexport V=1\nlocal W\nf() { local Z=2; }\n");
  EXPECT_EQ(edges_with(r, {"defines"}),
            (std::vector<std::string>{"s_sh>s_a:defines", "s_a>s_b:defines", "s_sh>s_v:defines",
                                      "s_sh>s_f:defines"}));
}

// The source forms, each on its own tree; `script` is run.sh at the tree's top
// or inside "bin/".
TEST(BashExtractor, SourceForms) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* script_path;
    const char* source_line;
    const char* target;       // the sourced file relative to the tree, "" for none
    const char* confidence;
    const char* target_path;  // "" for the resolved target, "=" for the argument as written
    const char* imports;      // the "imports" target when the name is not found
  };
  // Paths are followed from the script's place in the tree. For "$D/../lib.sh" in bin/run.sh, D
  // stands for the bin folder, so the result is lib.sh at the top. From a/bin/run.sh,
  // "$D/../../lib.sh" would reach that same file, but it climbs two levels and is refused even
  // though the file exists. A literal path found on disk is EXTRACTED; one worked out from a
  // variable, a dirname or a plain name is INFERRED.
  const std::vector<Case> cases = {
      {"literal present", {{"lib.sh", ""}}, "run.sh", "source ./lib.sh", "lib.sh", "EXTRACTED", "=", ""},
      {"literal missing", {}, "run.sh", "source ./lib.sh", "", "", "", ""},
      {"dirname, untracked: parent of the script's folder", {{"lib.sh", ""}}, "bin/run.sh",
       ". \"$(dirname \"${BASH_SOURCE}\")/lib.sh\"", "lib.sh", "INFERRED", "", ""},
      {"dirname of $0 is no shell name", {{"lib.sh", ""}}, "bin/run.sh", ". \"$(dirname \"$0\")/lib.sh\"", "", "", "", ""},
      {"dirname, tracked", {{"lib.sh", ""}}, "bin/run.sh",
       "D=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n. \"$(dirname \"$D\")/lib.sh\"", "lib.sh", "INFERRED", "", ""},
      {"variable with base and ..", {{"lib.sh", ""}}, "bin/run.sh",
       "D=\"$(dirname \"${BASH_SOURCE[0]}\")\"\nsource \"$D/../lib.sh\"", "lib.sh", "INFERRED", "", ""},
      {"variable with base climbs no further than one level", {{"lib.sh", ""}}, "a/bin/run.sh",
       "D=\"$(dirname \"${BASH_SOURCE[0]}\")\"\nsource \"$D/../../lib.sh\"", "", "", "", ""},
      {"variable without base refuses ..", {{"lib.sh", ""}}, "bin/run.sh", "source \"$X/../lib.sh\"", "", "", "",
       ""},
      {"variable without base, from the script's folder", {{"bin/lib.sh", ""}}, "bin/run.sh",
       "source \"$X/lib.sh\"", "bin/lib.sh", "INFERRED", "", ""},
      {"plain name present", {{"bin/git-sh-setup", ""}}, "bin/run.sh", ". git-sh-setup", "bin/git-sh-setup",
       "INFERRED", "=", ""},
      {"plain name missing", {}, "bin/run.sh", ". git-sh-setup", "", "", "", "git_sh_setup"},
      {"bare expansion argument gives nothing", {{"bin/lib.sh", ""}}, "bin/run.sh", "source $X", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps a lib.sh of one case from being found by the next.
    TempTree tree(c.files);
    const std::string script = tree.write(c.script_path, std::string(c.source_line) + "\n");
    const Json r = ke::extract_bash(script).to_json();
    std::vector<std::string> imports_from;
    for (const auto& e : r["edges"])
      if (e["relation"] == "imports_from") {
        imports_from.push_back(e["target_file"].get<std::string>());
        // Checked for each edge found, so a case that expects none also fails here, its confidence
        // being "".
        EXPECT_EQ(e["confidence"], c.confidence) << c.name;
        // The edge points at the id made from the sourced file's full path, which ties it to that
        // file's own node.
        EXPECT_EQ(e["target"], kx::make_id(e["target_file"].get<std::string>())) << c.name;
      }
    // An empty string has a zero first character, so this asks whether the case names a target.
    if (*c.target) {
      const std::string target = tree.path(c.target);
      // Comparing whole lists also demands that there be exactly one such edge.
      EXPECT_EQ(imports_from, std::vector<std::string>{target}) << c.name << r.dump();
      // ASSERT stops the test here, as the next line reads element 0.
      ASSERT_EQ(r["bash_sources"].size(), 1u) << c.name;
      const std::string written = r["bash_sources"][0]["target_path"];
      // For "=" the recorded path must be text from the script, such as "./lib.sh"; otherwise it
      // must equal the resolved absolute path.
      if (std::string(c.target_path) == "=")
        EXPECT_NE(std::string(c.source_line).find(written), std::string::npos) << c.name << written;
      else
        EXPECT_EQ(written, target) << c.name;
    } else {
      // Where nothing resolves, both the edges and the bash_sources list must stay empty, so that
      // no half-made record is left.
      EXPECT_TRUE(imports_from.empty()) << c.name << r.dump();
      EXPECT_TRUE(r["bash_sources"].empty()) << c.name;
    }
    // Only the plain name that is not found expects this edge: ". git-sh-setup" points to the id
    // "git_sh_setup", made from the name alone and not from a path.
    const auto imports = edges_with(r, {"imports"});
    if (*c.imports)
      EXPECT_EQ(imports, std::vector<std::string>{kx::make_id(script) + ">" + c.imports + ":imports:import"}) << c.name;
    else
      EXPECT_TRUE(imports.empty()) << c.name;
  }
}

// Running another script links to that script's entry node and not to its file node. The caller is
// the entry for a top-level command and the function for one inside f. Two of the four commands
// give no edge: "sh -e other.sh", where an option stands before the script, and "bash missing.sh",
// whose file is not in the tree.
TEST(BashExtractor, ScriptInvocation) {
  TempTree tree({{"tools/helper.sh", ""}, {"tools/other.sh", ""}});
  const std::string script =
      tree.write("tools/run.sh", "bash helper.sh x\nsh -e other.sh\nf() { ./other.sh; }\nbash missing.sh\n");
  const Json r = ke::extract_bash(script).to_json();
  // An entry id is the id of the full path plus "__entry", whereas a function's id is built from
  // the file stem and its name.
  const std::string entry = kx::make_id(script) + "__entry";
  EXPECT_EQ(edges_with(r, {"calls"}),
            (std::vector<std::string>{entry + ">" + kx::make_id(tree.path("tools/helper.sh")) + "__entry:calls:script_invocation",
                                      kx::make_id(kx::file_stem(script), "f") + ">" + kx::make_id(tree.path("tools/other.sh")) +
                                          "__entry:calls:script_invocation"}));
  // A relative run names the target relative to the working folder.
  kelvora::testing::ScopedCwd cwd(tree.root());
  const Json rel = ke::extract_bash("tools/run.sh").to_json();
  // With the tree as working folder both ids start at "tools", with no trace of the temporary
  // folder's path.
  EXPECT_EQ(edges_with(rel, {"calls"})[0], "tools_run_sh__entry>tools_helper_sh__entry:calls:script_invocation");
}

TEST(BashExtractor, HelperRules) {
  // The leading expansions are cut off and the plain rest is returned; "$A/$B/x.sh" loses both of
  // them.
  EXPECT_EQ(ke::bash_source_suffix("${A}/lib/x.sh"), "lib/x.sh");
  EXPECT_EQ(ke::bash_source_suffix("$A/$B/x.sh"), "x.sh");
  // A ".." in the rest is refused unless the second argument allows it, the same split that
  // SourceForms shows between a variable without a known base and one with it.
  EXPECT_EQ(ke::bash_source_suffix("$A/../x.sh"), std::nullopt);
  EXPECT_EQ(ke::bash_source_suffix("$A/../x.sh", true), "../x.sh");
  // An expansion further in leaves a name that cannot be known, so there is no suffix; a bare "$A"
  // has no rest to give.
  EXPECT_EQ(ke::bash_source_suffix("$A/x$B.sh"), std::nullopt);
  EXPECT_EQ(ke::bash_source_suffix("$A"), std::nullopt);
  EXPECT_TRUE(ke::within_tree("/a/b", "/a/b"));
  // Dots are resolved before the comparison: "/a/b/../b/c" is "/a/b/c" and lies inside, while
  // "/a/b/../c" is "/a/c" and lies outside.
  EXPECT_TRUE(ke::within_tree("/a/b", "/a/b/../b/c"));
  // Whole path parts are compared, so "/a/bc" is outside although its text starts with "/a/b".
  EXPECT_FALSE(ke::within_tree("/a/b", "/a/bc"));
  EXPECT_FALSE(ke::within_tree("/a/b", "/a/b/../c"));
  // The second argument is the script's folder, which is what the dirname of the script stands
  // for.
  EXPECT_EQ(ke::bash_assignment_base("\"$(dirname \"$0\")\"", "/s/bin"), "/s/bin");
  // Two steps up from "/s/a/bin" pass "/s/a" and end at "/s".
  EXPECT_EQ(ke::bash_assignment_base("$(dirname \"${BASH_SOURCE[0]}\")/../..", "/s/a/bin"), "/s");
  // The value of HOME is not known from the script, so no base is given; an empty value gives none
  // either.
  EXPECT_EQ(ke::bash_assignment_base("$HOME/x", "/s"), std::nullopt);
  // Quotes are removed and a relative path is joined to the script's folder, while an absolute
  // path is kept as it is.
  EXPECT_EQ(ke::bash_assignment_base("'lib'", "/s"), "/s/lib");
  EXPECT_EQ(ke::bash_assignment_base("/opt/x", "/s"), "/opt/x");
  EXPECT_EQ(ke::bash_assignment_base("", "/s"), std::nullopt);
}

}  // namespace
