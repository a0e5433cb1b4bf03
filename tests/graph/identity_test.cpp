/*
 * Checks the rules that decide when two graph entries are the same thing: which tier a node
 * belongs to, how source paths and file stems are normalised, and which ids should move to which
 * others. Most tests run a table of small cases through one function and compare the whole
 * resulting map, so an unwanted extra entry fails as well as a missing one. Small builders make
 * the nodes, either as JSON lists or as a graph, and the tier depends on whether they carry a
 * stamp or a line. The later tests cover file labels that clash, the detection of older ids in a
 * graph, and the text forms of JSON values.
 */
#include "kelvora/graph/identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"

namespace kelvora::graph {
namespace {

using Strings = std::vector<std::string>;

TEST(IdentityTier, StampWinsThenLocation) {
  struct Case {
    const char* name;
    Json item;
    bool ast;
  };
  // A stamp that is present and not null decides alone, so "llm" or even a number rules the syntax
  // tier out despite a line. Only without one does the location count, and then it must be a
  // capital L with a digit after it. Input that is not an object gives false rather than an error.
  const std::vector<Case> cases = {
      {"stamped", {{"_origin", "ast"}}, true},
      {"stamped without a line", {{"_origin", "ast"}, {"source_location", nullptr}}, true},
      {"semantic stamp beats a line", {{"_origin", "llm"}, {"source_location", "L3"}}, false},
      {"non-text stamp", {{"_origin", 5}, {"source_location", "L3"}}, false},
      {"null stamp falls back to the line", {{"_origin", nullptr}, {"source_location", "L3"}}, true},
      {"line only", {{"source_location", "L12"}}, true},
      {"other digits count", {{"source_location", "L\u0663"}}, true},
      {"bare L", {{"source_location", "L"}}, false},
      {"L and a letter", {{"source_location", "Lx"}}, false},
      {"null line", {{"source_location", nullptr}}, false},
      {"lower-case l", {{"source_location", "l3"}}, false},
      {"nothing", Json::object(), false},
      {"not a map", "L3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ast_tier(c.item), c.ast) << c.name;
}

TEST(IdentityPaths, NormSourceFile) {
  struct Case {
    std::string path;
    std::optional<std::string> root;
    std::string want;
  };
  // Without a root only the slashes change. With one, the path is cleaned and the root cut off at
  // a folder boundary: "/r/./src//a.py" becomes "src/a.py", but "/rx/a.py" stays whole although it
  // begins with the same letters. Paths outside the root are kept absolute, and the root itself
  // becomes ".".
  const std::vector<Case> cases = {
      {"", "/r", ""},
      {"a\\b.py", std::nullopt, "a/b.py"},
      {"/r/src/a.py", std::nullopt, "/r/src/a.py"},
      {"/r/src/a.py", "/r", "src/a.py"},
      {"/r/./src//a.py", "/r", "src/a.py"},
      {"/r", "/r", "."},
      {"/rx/a.py", "/r", "/rx/a.py"},
      {"/elsewhere/a.py", "/r", "/elsewhere/a.py"},
      {"src/a.py", "/r", "src/a.py"},
      {"C:\\r\\src\\a.go", "C:/r", "src/a.go"},
      // A drive path is never taken relative to this host's working folder.
      {"C:\\x\\a.go", "/r", "C:/x/a.go"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(norm_source_file(c.path, c.root), c.want) << c.path;
  }
  // Values that are not text are handed back unchanged, so callers need not test the type first.
  EXPECT_EQ(norm_source_value(Json(7), std::string("/r")), Json(7));
  EXPECT_EQ(norm_source_value(Json(nullptr), std::string("/r")), Json(nullptr));
}

TEST(IdentityPaths, NormSourceFileResolvesLinksWhenLexicalFails) {
  testing::TempTree tree({{"real/src/a.py", ""}});
  // The same folder can now be reached under two names, so comparing the texts of path and root
  // fails until the link is resolved.
  tree.symlink(tree.path("real"), "link");
  EXPECT_EQ(norm_source_file(tree.path("link/src/a.py"), tree.path("real")), "src/a.py");
  // Here the root is the link and the file has the real name, so the root needs resolving as well.
  EXPECT_EQ(norm_source_file(tree.path("real/src/a.py"), tree.path("link")), "src/a.py");
  // This path lies outside the root under either name and comes back as it was given.
  EXPECT_EQ(norm_source_file(tree.path("other/b.py"), tree.path("real")), tree.path("other/b.py"));
}

TEST(IdentityStems, OldFileStems) {
  struct Case {
    std::string path;
    Strings want;
  };
  // An older stem used at most the parent folder and the file name, so "a/b/c.test.ts" gives
  // "b_c_test" and "c_test", and the folder a plays no part. Letters are lowered and leading
  // underscores dropped. A file at the top has no parent and gives one stem.
  const std::vector<Case> cases = {
      {"src/app/main.go", {"app_main", "main"}},
      {"Src/App/Main.GO", {"app_main", "main"}},
      {"main.go", {"main"}},
      {"./main.go", {"main"}},
      {"a/b/c.test.ts", {"b_c_test", "c_test"}},
      {"_priv/_x.py", {"priv_x", "x"}},
      {"a/.bashrc", {"a_bashrc", "bashrc"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(old_file_stems(c.path), c.want) << c.path;
  // The current stem takes in every folder of the path, which is what tells it apart from the
  // older forms above.
  EXPECT_EQ(detail::current_file_stem("src/app/Main.go"), "src_app_main");
  EXPECT_EQ(detail::file_stem("."), "");
  // Only the last extension is removed; the inner dot stays until the text is turned into an id.
  EXPECT_EQ(detail::file_stem("main.test.ts"), "main.test");
}

// The defaults carry neither a stamp nor a line, which makes a semantic node. Extra fields are
// written over them, so a case can move the node to the syntax tier with one field.
Json node(const std::string& id, const std::string& source, const Json& extra = Json::object()) {
  Json n = {{"id", id}, {"label", id}, {"file_type", "concept"}, {"source_file", source}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

TEST(IdentityRemap, SemanticIdsMoveToTheCurrentStem) {
  struct Case {
    const char* name;
    Json node;
    std::optional<std::string> root;
    IdMap want;
  };
  // In the first case the source gives the older stems "app_main" and "main". The id starts with
  // "main_", so that part is replaced by "src_app_main" and the rest, "parse", is kept. "mainly"
  // does not match because no underscore follows the stem. Syntax-tier nodes and ids that are
  // already current give no entry.
  const std::vector<Case> cases = {
      {"entity under an old stem", node("main_parse", "src/app/main.go"), std::nullopt,
       {{"main_parse", "src_app_main_parse"}}},
      {"parent-folder stem", node("app_main", "src/app/main.go"), std::nullopt, {{"app_main", "src_app_main"}}},
      {"raw id kept as the key", node("Main.Parse", "src/app/main.go"), std::nullopt,
       {{"Main.Parse", "src_app_main_parse"}}},
      {"backslash source", node("main_x", "src\\app\\main.go"), std::nullopt, {{"main_x", "src_app_main_x"}}},
      {"stamped nodes are left alone", node("main_parse", "src/app/main.go", {{"_origin", "ast"}}), std::nullopt, {}},
      {"located unstamped nodes are syntax tier", node("main_parse", "src/app/main.go", {{"source_location", "L4"}}),
       std::nullopt, {}},
      {"absolute source outside the root", node("main_parse", "/other/app/main.go"), "/r", {}},
      {"absolute stem under the root", node("r_src_a_foo", "/r/src/a.go"), "/r", {{"r_src_a_foo", "src_a_foo"}}},
      {"already current", node("src_app_main_parse", "src/app/main.go"), std::nullopt, {}},
      {"current stem itself", node("src_app_main", "src/app/main.go"), std::nullopt, {}},
      {"no older form matches", node("helper", "src/app/main.go"), std::nullopt, {}},
      {"a prefix needs its underscore", node("mainly", "src/app/main.go"), std::nullopt, {}},
      {"empty source", node("main_parse", ""), std::nullopt, {}},
      {"non-text id", {{"id", 5}, {"source_file", "main.go"}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(semantic_id_remap(Json::array({c.node}), c.root), c.want) << c.name;
  }
  // Anything other than a list yields an empty map instead of an error.
  EXPECT_TRUE(semantic_id_remap(Json("nodes"), std::nullopt).empty());
}

TEST(IdentityRemap, DocumentTwins) {
  // The source is taken as JSON and the file type can be set, so a case can make two nodes differ
  // in just one of the compared fields.
  auto doc = [](const std::string& id, const Json& src, const std::string& type = "document") {
    return Json{{"id", id}, {"file_type", type}, {"source_file", src}};
  };
  struct Case {
    const char* name;
    Json nodes;
    IdMap want;
  };
  // A twin has the bare id plus "_doc", and the pair counts only if file type and source file
  // agree. The map leads from the bare id to the twin, whichever is listed first. In the chain of
  // three each entry goes one step only, so "a" maps to "a_doc" and not to the end of the chain.
  const std::vector<Case> cases = {
      {"same document", Json::array({doc("docs_guide", "docs/guide.md"), doc("docs_guide_doc", "docs/guide.md")}),
       {{"docs_guide", "docs_guide_doc"}}},
      {"twin listed first", Json::array({doc("docs_guide_doc", "docs/guide.md"), doc("docs_guide", "docs/guide.md")}),
       {{"docs_guide", "docs_guide_doc"}}},
      {"file types differ",
       Json::array({doc("docs_guide", "docs/guide.md", "concept"), doc("docs_guide_doc", "docs/guide.md")}), {}},
      {"files differ", Json::array({doc("docs_guide", "docs/a.md"), doc("docs_guide_doc", "docs/guide.md")}), {}},
      {"empty file", Json::array({doc("docs_guide", ""), doc("docs_guide_doc", "")}), {}},
      {"no bare node", Json::array({doc("docs_guide_doc", "docs/guide.md")}), {}},
      // Ids of a twin's or a bare id's length that are neither are passed over.
      {"same-length strangers",
       Json::array({doc("docs_guidx", "docs/guide.md"), doc("docs_guide", "docs/guide.md"),
                    doc("docs_guidx_doc", "docs/x.md"), doc("docs_guide_doc", "docs/guide.md")}),
       {{"docs_guide", "docs_guide_doc"}}},
      // A twin is itself the bare id of the next.
      {"twin of a twin",
       Json::array({doc("a", "a.md"), doc("a_doc", "a.md"), doc("a_doc_doc", "a.md")}),
       {{"a", "a_doc"}, {"a_doc", "a_doc_doc"}}},
      // The later record of an id is the one compared.
      {"later record wins",
       Json::array({doc("docs_guide", "docs/guide.md"), doc("docs_guide_doc", "docs/guide.md"),
                    doc("docs_guide", "docs/other.md")}),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(doc_twin_remap(c.nodes), c.want) << c.name;
}

TEST(IdentityLabels, IsFileNodeLabel) {
  struct Case {
    std::string label, source;
    bool want;
  };
  // The label must be the whole source path or its last segments, starting at a separator:
  // "a/b.go" fits "x/a/b.go", but "ta/b.go" does not. Both kinds of slash count as equal, while
  // letter case and the extension must match. A leading folder such as "src" is not enough.
  const std::vector<Case> cases = {
      {"a.go", "src/a.go", true},      {"src/a.go", "src/a.go", true},  {"a/b.go", "x/a/b.go", true},
      {"ta/b.go", "x/a/b.go", false},  {"a.go", "src\\a.go", true},     {"b/a.go", "x\\b\\a.go", true},
      {"a.go", "a.go", true},          {"", "a.go", false},             {"a.go", "", false},
      {"A.go", "a.go", false},         {"a", "a.go", false},            {"src", "src/a.go", false},
      {"x/a/b.go/", "x/a/b.go", false}, {"a/", "a\\", true},          {"b/", "x\\b\\", true},
      {"b.go", "x\\a.go", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_file_node_label(c.label, c.source), c.want) << c.label << " / " << c.source;
  }
}

// A graph of nodes given as {id, attrs}.
KnowledgeGraph graph_of(const std::vector<std::pair<std::string, Json>>& nodes) {
  KnowledgeGraph g;
  // Nodes are added in list order, so a node's position in the list is also its index, which later
  // tests use directly.
  for (const auto& [id, attrs] : nodes) g.add_node(id, attrs);
  return g;
}

// These builders give the two kinds of node that the ghost tests need. This one has both the stamp
// and a line and serves as the node to keep.
Json stamped(const std::string& label, const std::string& source) {
  return {{"label", label}, {"source_file", source}, {"source_location", "L1"}, {"_origin", "ast"}};
}
// There is no stamp here, and the location is null unless given. With a location the node can hold
// a key for others, as the case with "L9" shows.
Json semantic(const std::string& label, const std::string& source, const Json& location = nullptr) {
  return {{"label", label}, {"source_file", source}, {"source_location", location}};
}

TEST(IdentityGhosts, GhostNodeMap) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Json>> nodes;
    IdMap want;
  };
  // A node without a line is folded into a stamped or located one whose label, once trimmed, and
  // source match. Two possible targets cancel each other, since choosing one would be a guess, and
  // copies with no holder stay. A concept named like a file can also fold into that file's node
  // when the label fits just one; "lib/a.go" settles what "a.go" leaves open.
  const std::vector<Case> cases = {
      {"semantic copy of a stamped node",
       {{"src_a_foo", stamped("foo", "src/a.go")}, {"foo_c", semantic(" foo ", "src/a.go")}},
       {{"foo_c", "src_a_foo"}}},
      {"two stamped holders collide",
       {{"s1", stamped("foo", "src/a.go")}, {"s2", stamped("foo", "src/a.go")}, {"c", semantic("foo", "src/a.go")}},
       {}},
      {"a located semantic node holds the key",
       {{"located", semantic("foo", "src/a.go", "L9")}, {"loose", semantic("foo", "src/a.go")}},
       {{"loose", "located"}}},
      {"unlocated copies alone stay", {{"c1", semantic("foo", "src/a.go")}, {"c2", semantic("foo", "src/a.go")}}, {}},
      {"one ghost per key: the last in id order",
       {{"s", stamped("foo", "src/a.go")}, {"c1", semantic("foo", "src/a.go")}, {"c2", semantic("foo", "src/a.go")}},
       {{"c2", "s"}}},
      {"other file, no ghost", {{"s", stamped("foo", "src/a.go")}, {"c", semantic("foo", "src/b.go")}}, {}},
      {"concept named like one file node",
       {{"pkg_a", stamped("a.go", "pkg/a.go")}, {"a_go", semantic("a.go", "notes.md")}}, {{"a_go", "pkg_a"}}},
      {"concept named like two file nodes",
       {{"pkg_a", stamped("a.go", "pkg/a.go")}, {"lib_a", stamped("a.go", "lib/a.go")},
        {"a_go", semantic("a.go", "")}},
       {}},
      {"path label picks one of two file nodes",
       {{"pkg_a", stamped("a.go", "pkg/a.go")}, {"lib_a", stamped("a.go", "lib/a.go")},
        {"c", semantic("lib/a.go", "")}},
       {{"c", "lib_a"}}},
      // The located holder is itself folded into the file node; its copy follows it there.
      {"chains end at a node that stays",
       {{"file", stamped("a.go", "pkg/a.go")}, {"holder", semantic("a.go", "x/a.go", "L2")},
        {"copy", semantic("a.go", "x/a.go")}},
       {{"holder", "file"}, {"copy", "file"}}},
  };
  // Targets are final: the copy first matches the holder, which itself moves to the file node, so
  // both entries name the file. A caller can then apply the map in a single pass.
  for (const Case& c : cases) EXPECT_EQ(ghost_node_map(graph_of(c.nodes)), c.want) << c.name;
}

TEST(IdentityAliases, OldStemAliasMap) {
  // The third node has an absolute source and no root is given, so it contributes no alias.
  KnowledgeGraph one = graph_of({{"src_app_main_parse", stamped("parse", "src/app/main.go")},
                                 {"src_app_main", stamped("main.go", "src/app/main.go")},
                                 {"abs", stamped("x", "/abs/app/x.go")}});
  // Each of the two relative nodes gets two aliases, one for each older stem of its source: the
  // parent with the name, and the name alone.
  IdMap want = {{"app_main_parse", "src_app_main_parse"},
                {"main_parse", "src_app_main_parse"},
                {"app_main", "src_app_main"},
                {"main", "src_app_main"}};
  EXPECT_EQ(old_stem_alias_map(one), want);

  // Both nodes would answer to "main_parse", so that alias is left out. "lib_main_parse" is
  // already the older form with one parent folder, so it needs no alias to itself, and one entry
  // remains.
  KnowledgeGraph two = graph_of({{"src_app_main_parse", stamped("parse", "src/app/main.go")},
                                 {"lib_main_parse", stamped("parse", "lib/main.py")}});
  EXPECT_EQ(old_stem_alias_map(two), (IdMap{{"app_main_parse", "src_app_main_parse"}}));

  // Names already in the map answer before an alias, shared or not, of the same text.
  NameMap names = {{"main_parse", NameTarget{7}}, {"app_main_parse", NameTarget{8}}};
  // The indices 7 and 8 belong to no node of this two-node graph, so an alias that overwrote a
  // name would be noticed at once.
  add_old_stem_aliases(two, names);
  // Collecting into an ordered map of plain indices makes the comparison independent of the order
  // in which the names are stored.
  std::map<std::string, NodeIndex> got;
  for (const auto& [name, target] : names) {
    EXPECT_EQ(target.kind, NameTarget::Kind::name) << name;
    got.emplace(name, target.node);
  }
  EXPECT_EQ(got, (std::map<std::string, NodeIndex>{{"main_parse", 7}, {"app_main_parse", 8}}));
  // With the real name gone, the alias is free to take its place and must lead to the node with
  // the current id.
  names.erase("app_main_parse");
  add_old_stem_aliases(two, names);
  ASSERT_TRUE(names.count("app_main_parse"));
  EXPECT_EQ(two.node_id(names.at("app_main_parse").node), "src_app_main_parse");
  // The name that was kept and the one new alias; nothing else may have been added.
  EXPECT_EQ(names.size(), 2u);
}

TEST(IdentityLabels, FileLabelReassignments) {
  struct Case {
    const char* name;
    Strings sources;
    Strings want;
  };
  // Each file gets the shortest ending of its path, from two segments up, that no other source
  // shares. In the case of mixed depths "a/b.ts" fits two files, so these grow to three segments,
  // while "c/b.ts" is already unique. A file at the top keeps its bare name, as it has no more
  // segments. Paths that differ only in a doubled slash cannot be told apart and get the same
  // label.
  const std::vector<Case> cases = {
      {"sibling folders", {"src/index.ts", "lib/index.ts"}, {"src/index.ts", "lib/index.ts"}},
      {"shared parent", {"a/b/index.ts", "c/b/index.ts"}, {"a/b/index.ts", "c/b/index.ts"}},
      {"top-level file", {"index.ts", "src/index.ts"}, {"index.ts", "src/index.ts"}},
      {"mixed depths", {"x/a/b.ts", "y/a/b.ts", "z/c/b.ts"}, {"x/a/b.ts", "y/a/b.ts", "c/b.ts"}},
      {"backslashes", {"src\\index.ts", "lib/index.ts"}, {"src/index.ts", "lib/index.ts"}},
      {"same segments twice", {"a/b.ts", "a//b.ts"}, {"a/b.ts", "a/b.ts"}},
  };
  for (const Case& c : cases) {
    std::vector<FileLabelEntry> entries;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      // Without a separator the search gives npos, and adding 1 wraps it to 0, so the whole name
      // is taken.
      std::string base = c.sources[i].substr(c.sources[i].find_last_of("/\\") + 1);
      entries.push_back({i, base, c.sources[i]});
    }
    auto got = file_label_reassignments(entries);
    // The result holds an entry for each file, even when its label does not change, so the lookups
    // below add nothing to the map.
    ASSERT_EQ(got.size(), c.sources.size()) << c.name;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << c.name;
      // The function for a single path must agree with the one that handles a whole group.
      EXPECT_EQ(shortest_unique_suffix(c.sources[i], c.sources), c.want[i]) << c.name;
      // The new labels are put back so that the second run below starts from the output of the
      // first.
      entries[i].label = got[i];
    }
    // Relabelling again changes no label.
    for (const auto& [key, label] : file_label_reassignments(entries)) EXPECT_EQ(label, got[key]) << c.name;
  }
}

TEST(IdentityLabels, OnlyFileLabelsOfSeveralSourcesChange) {
  // Once the repeated source, the two labels that do not name their file and the lone "main.go"
  // are set aside, no label is shared by two different files. Nothing needs to change then, and
  // the result is empty.
  std::vector<FileLabelEntry> entries = {
      {0, "index.ts", "src/index.ts"},
      {1, "index.ts", "src/index.ts"},  // same file twice: one source
      {2, "Index", "lib/index.ts"},     // not a file label
      {3, "", "x/index.ts"},
      {4, "main.go", "a/main.go"},
  };
  EXPECT_TRUE(file_label_reassignments(entries).empty());
}

TEST(IdentityLabels, DisambiguateGraphAndListForms) {
  KnowledgeGraph g = graph_of({{"a", stamped("index.ts", "src/index.ts")},
                               {"b", stamped("index.ts", "lib/index.ts")},
                               {"c", stamped("run", "src/index.ts")}});
  disambiguate_file_node_labels(g);
  // The second call must leave the longer labels alone; they still count as file labels because
  // they match the end of their source.
  disambiguate_file_node_labels(g);
  EXPECT_EQ(g.node_attrs(0)["label"], "src/index.ts");
  EXPECT_EQ(g.node_attrs(1)["label"], "lib/index.ts");
  // A label that is not a file name is left as it is, even though its node shares a source with
  // one that was changed.
  EXPECT_EQ(g.node_attrs(2)["label"], "run");

  // The list holds a string and a number among the nodes. They must be passed over and keep their
  // places, since the labels are changed within the list.
  Json nodes = Json::array({"stray", {{"id", "a"}, {"label", "index.ts"}, {"source_file", "index.ts"}}, 5,
                            {{"id", "b"}, {"label", "index.ts"}, {"source_file", "src/index.ts"}}});
  disambiguate_file_labels_in_nodes(nodes);
  EXPECT_EQ(nodes[1]["label"], "index.ts");
  EXPECT_EQ(nodes[3]["label"], "src/index.ts");
  EXPECT_EQ(nodes[0], "stray");
}

TEST(IdentityLegacy, GraphHasLegacyIds) {
  // The default location "L1" marks a node that stands for a whole file; a case overrides it to
  // show that other lines are ignored.
  auto file = [](const std::string& id, const std::string& src, const char* loc = "L1") {
    return Json{{"id", id}, {"label", src}, {"source_file", src}, {"source_location", loc}};
  };
  struct Case {
    const char* name;
    Json nodes;
    std::optional<std::string> root;
    std::size_t sample;
    bool want;
  };
  // An id counts as legacy when it starts with an older stem of its source, as "main" or
  // "app_main_run" does for "src/app/main.go", where the current stem is "src_app_main". The
  // sample limits how many nodes are looked at: with 1 the current "src_a" uses it up, and with 2
  // the old "main" is reached. An absolute source can be judged only when a root makes it
  // relative.
  const std::vector<Case> cases = {
      {"current stems", Json::array({file("src_app_main", "src/app/main.go"), file("src_b_x", "src/b.go")}),
       std::nullopt, 300, false},
      {"bare stem", Json::array({file("main", "src/app/main.go")}), std::nullopt, 300, true},
      {"parent stem with entity", Json::array({file("app_main_run", "src/app/main.go")}), std::nullopt, 300, true},
      {"not a file-level location", Json::array({file("main", "src/app/main.go", "L2")}), std::nullopt, 300, false},
      {"global mcp ids are not examined",
       Json::array({{{"id", "main"}, {"source_file", "src/app/main.go"}, {"source_location", "L1"},
                     {"metadata", {{"mcp_kind", "env_var"}}}}}),
       std::nullopt, 300, false},
      {"sample exhausted first",
       Json::array({file("src_a", "src/a.go"), file("main", "src/app/main.go")}), std::nullopt, 1, false},
      {"sample reaches it", Json::array({file("src_a", "src/a.go"), file("main", "src/app/main.go")}), std::nullopt,
       2, true},
      {"unrelated ids are checked, not legacy", Json::array({file("helper", "src/app/main.go")}), std::nullopt, 300,
       false},
      {"absolute source under the root", Json::array({file("main", "/r/src/app/main.go")}), "/r", 300, true},
      {"absolute source without a root", Json::array({file("main", "/r/src/app/main.go")}), std::nullopt, 300,
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(graph_has_legacy_ids(c.nodes, c.root, c.sample), c.want) << c.name;
}

TEST(IdentityForms, TextAndLiteralForms) {
  struct Case {
    Json v;
    std::string text, literal;
  };
  // The two forms differ only for a string standing alone, which is bare as text and quoted as a
  // literal. Inside a list or map strings are quoted in both. The words and quotes follow Python:
  // True, None, single quotes, and double ones when the text holds an apostrophe. A whole
  // floating-point number keeps its ".0".
  const std::vector<Case> cases = {
      {"a'b", "a'b", "\"a'b\""},
      {"x", "x", "'x'"},
      {2.5, "2.5", "2.5"},
      {10.0, "10.0", "10.0"},
      {true, "True", "True"},
      {nullptr, "None", "None"},
      {Json::parse(R"({"id": [1, null, "x"]})"), "{'id': [1, None, 'x']}", "{'id': [1, None, 'x']}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::text_form(c.v), c.text);
    EXPECT_EQ(detail::literal_form(c.v), c.literal);
  }
}

}  // namespace
}  // namespace kelvora::graph
