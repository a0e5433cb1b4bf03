// The note vault and the canvas: stems, tags and YAML texts; owned writes, the
// skip warning, pruning and adoption; canvas geometry and JSON Canvas validity.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/captured_lines.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/graph/exporters/obsidian.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph::exporters {
namespace {

namespace fs = std::filesystem;

// Each pair is an input and its exact result, so a change of rule for one character shows up in
// one row. A leading dot is spelled out (".env" gives "dot-env"), a markdown extension goes
// whatever its case, characters such as "/", ":" and "*" are dropped without a substitute, and a
// label with nothing usable left falls back to "unnamed".
TEST(VaultNames, StemsTagsAndYamlTexts) {
  const std::pair<std::string, std::string> stems[] = {
      {"CLAUDE.md", "CLAUDE"},     {".env", "dot-env"},         {"???", "unnamed"},
      {"a/b:c*d", "abcd"},         {"  notes.MDX ", "notes"},   {"line\nbreak", "line break"},
      {"...", "unnamed"},          {"[[x]]", "x"},
  };
  for (const auto& [label, stem] : stems) EXPECT_EQ(detail::obsidian_safe_stem(label), stem) << label;

  // 300 characters are over the limit of 200. The result keeps the first 191, then "_", which
  // leaves 8 characters for an ending that this test does not pin down.
  const std::string long_label(300, 'x');
  const std::string capped = detail::obsidian_safe_stem(long_label);
  EXPECT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.substr(0, 191), std::string(191, 'x'));
  EXPECT_EQ(capped[191], '_');
  // A cut inside a multi-byte character drops that character.
  const std::string wide = detail::cap_filename(std::string(190, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 200);
  // The input is 190 + 6 * 2 = 202 bytes. Keeping 191 bytes would split the first two-byte
  // character, so the kept part ends at byte 190 and the underscore follows at once.
  EXPECT_EQ(wide.substr(0, 191), std::string(190, 'a') + "_");

  // A tag may not start with a digit, hence the "c" before 2024. Slash and hyphen survive inside a
  // tag, but a tag made only of separators counts as unnamed.
  const std::pair<std::string, std::string> tags[] = {
      {"2024", "c2024"}, {"Auth Flow", "Auth_Flow"}, {"!!!", "unnamed"}, {"a/b-c", "a/b-c"}, {"_-/", "unnamed"},
  };
  for (const auto& [name, tag] : tags) EXPECT_EQ(detail::obsidian_tag(name), tag) << name;

  // The row with a NUL passes its length explicitly, as a string built from the bare literal would
  // end at the NUL and never test the escape. Control bytes and the two Unicode line separators
  // are escaped, while an ordinary accented letter stays as UTF-8.
  const std::pair<std::string, std::string> yaml[] = {
      {"a\\b\"c", "a\\\\b\\\"c"}, {"l\nr\rt\t", "l\\nr\\rt\\t"}, {std::string("n\0x", 3), "n\\0x"},
      {"\x01\x7f", "\\x01\\x7f"}, {"\xe2\x80\xa8\xe2\x80\xa9", "\\L\\P"}, {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [in, out] : yaml) EXPECT_EQ(detail::yaml_str(in), out);
  EXPECT_EQ(detail::yaml_str(std::nullopt), "");
}

// On a file system that ignores case these three notes would be one file, and the last write would
// win. The stems are therefore compared without case but keep their own spelling, with a counter
// appended: "_1" for the second, "_2" for the third. The pass-through function keeps stem cleaning
// out of the result.
TEST(VaultNames, StemsDifferingInCaseStayApart) {
  KnowledgeGraph G;
  G.add_node("a", {{"label", "References"}});
  G.add_node("b", {{"label", "references"}});
  G.add_node("c", {{"label", "REFERENCES"}});
  const NodeFilenames stems = detail::dedup_node_filenames(G, [](std::string_view l) { return std::string(l); });
  EXPECT_EQ(stems.at("a"), "References");
  EXPECT_EQ(stems.at("b"), "references_1");
  EXPECT_EQ(stems.at("c"), "REFERENCES_2");
}

// A chain of three nodes: auth contains login within one file, and login calls db in another.
// Login thus has one EXTRACTED and one INFERRED edge and is the only node that can bridge two
// communities when db stands apart.
KnowledgeGraph small_graph() {
  KnowledgeGraph G;
  G.add_node("auth", {{"label", "auth.py"}, {"file_type", "code"}, {"source_file", "src/auth.py"},
                      {"source_location", "L1"}});
  G.add_node("login", {{"label", "login()"}, {"file_type", "code"}, {"source_file", "src/auth.py"}});
  G.add_node("db", {{"label", "db.py"}, {"file_type", "code"}, {"source_file", "src/db.py"}});
  G.add_edge("auth", "login", {{"relation", "contains"}, {"confidence", "EXTRACTED"}});
  G.add_edge("login", "db", {{"relation", "calls"}, {"confidence", "INFERRED"}});
  return G;
}

TEST(Vault, NotesOfNodesAndCommunities) {
  const KnowledgeGraph G = small_graph();
  const CommunityMap communities{{0, {"auth", "login"}}, {1, {"db"}}};
  const CommunityLabels labels{{0, "Auth Flow"}, {1, "Storage"}};
  const std::map<int, double> cohesion{{0, 1.0}};
  testing::TempTree tree;
  // Three node notes and two community notes make 5. The colour settings and the manifest are
  // written too but are not counted.
  EXPECT_EQ(to_obsidian(G, communities, tree.path("vault"), &labels, &cohesion), 5);
  // The text is compared byte for byte, including the missing newline at the end. Login's edges
  // are split evenly between the two confidences, and the tag shows EXTRACTED.
  EXPECT_EQ(support::read_file_bytes(tree.path("vault/login().md")),
            "---\n"
            "source_file: \"src/auth.py\"\n"
            "type: \"code\"\n"
            "community: \"Auth Flow\"\n"
            "tags:\n"
            "  - kelvora/code\n"
            "  - kelvora/EXTRACTED\n"
            "  - community/Auth_Flow\n"
            "---\n"
            "\n"
            "# login()\n"
            "\n"
            "## Connections\n"
            "- [[auth.py]] - `contains` [EXTRACTED]\n"
            "- [[db.py]] - `calls` [INFERRED]\n"
            "\n"
            "#kelvora/code #kelvora/EXTRACTED #community/Auth_Flow");
  // Only community 0 was given a cohesion, which gives the line in the front matter and the one in
  // the body. The single edge to Storage is login to db, so login, with degree 2, is listed as the
  // bridge.
  EXPECT_EQ(support::read_file_bytes(tree.path("vault/_COMMUNITY_Auth Flow.md")),
            "---\n"
            "type: community\n"
            "cohesion: 1.00\n"
            "members: 2\n"
            "---\n"
            "\n"
            "# Auth Flow\n"
            "\n"
            "**Cohesion:** 1.00 - tightly connected\n"
            "**Members:** 2 nodes\n"
            "\n"
            "## Members\n"
            "- [[auth.py]] - code - src/auth.py\n"
            "- [[login()]] - code - src/auth.py\n"
            "\n"
            "## Live Query (requires Dataview plugin)\n"
            "\n"
            "```dataview\n"
            "TABLE source_file, type FROM #community/Auth_Flow\n"
            "SORT file.name ASC\n"
            "```\n"
            "\n"
            "## Connections to other communities\n"
            "- 1 edge to [[_COMMUNITY_Storage]]\n"
            "\n"
            "## Top bridge nodes\n"
            "- [[login()]] - degree 2, connects to 1 community");
  // Both sides are parsed before comparing, so the spacing of the written file does not matter
  // here.
  const Json colours = support::parse_json(support::read_file_bytes(tree.path("vault/.obsidian/graph.json")));
  EXPECT_EQ(colours, support::parse_json(R"({"colorGroups": [
      {"query": "tag:#community/Auth_Flow", "color": {"a": 1, "rgb": 5142951}},
      {"query": "tag:#community/Storage", "color": {"a": 1, "rgb": 15896107}}]})"));
  // The manifest is compared as raw text, which fixes its indentation and the sorted order of its
  // names. It lists six files, the colour settings among them, but not itself.
  EXPECT_EQ(support::read_file_bytes(tree.path("vault/.kelvora_obsidian_manifest.json")),
            "{\n  \"files\": [\n    \".obsidian/graph.json\",\n    \"_COMMUNITY_Auth Flow.md\",\n"
            "    \"_COMMUNITY_Storage.md\",\n    \"auth.py.md\",\n    \"db.py.md\",\n    \"login().md\"\n  ]\n}");
  // Every link names a note.
  for (const auto& entry : fs::directory_iterator(tree.path("vault"))) {
    // The iterator does not descend into folders, and this skips the settings folder and the
    // manifest.
    if (entry.path().extension() != ".md") continue;
    const std::string text = support::read_file_bytes(entry.path().string());
    for (std::size_t at = text.find("[["); at != std::string::npos; at = text.find("[[", at + 2)) {
      // The length runs from after the opening brackets to the closing ones: in "[[db.py]]" they
      // stand at 0 and 7, so 7 - 0 - 2 = 5 characters are taken.
      const std::string stem = text.substr(at + 2, text.find("]]", at) - at - 2);
      EXPECT_TRUE(fs::exists(tree.path("vault/" + stem + ".md"))) << stem;
    }
  }
}

TEST(Vault, UserNotesAreKeptAndOnlyOwnNotesPruned) {
  KnowledgeGraph G = small_graph();
  const CommunityMap communities{{0, {"auth", "db", "login"}}};
  testing::TempTree tree;
  const std::string vault = tree.path("vault");
  // This has the very name that the export wants for the db node, but nothing in it marks it as an
  // exported note.
  tree.write("vault/db.py.md", "my own notes about the database");
  // The front matter carries an exporter's tag on purpose: judged by content alone this file would
  // look owned, so only its place outside the vault can save it.
  tree.write("outside.md", "---\ntags:\n  - kelvora/code\n---\n");
  {
    // The capture sits in its own block so that it ends before the second capture of the same
    // channel begins.
    testing::CapturedLines err(support::Channel::Stderr);
    // Two node notes and one community note are written; the skipped db note is not counted.
    EXPECT_EQ(to_obsidian(G, communities, vault), 3);
    ASSERT_EQ(err.lines.size(), 1u);
    EXPECT_EQ(err.lines[0],
              "[kelvora] WARNING: skipped 1 pre-existing file(s) kelvora did not create, to avoid overwriting your "
              "notes: db.py.md. Export into an empty directory (or the default kelvora-out/obsidian) to get the "
              "full vault.");
  }
  EXPECT_EQ(support::read_file_bytes(tree.path("vault/db.py.md")), "my own notes about the database");

  // A manifest naming a file outside the vault never removes it.
  const Json manifest = support::parse_json(support::read_file_bytes(vault + "/.kelvora_obsidian_manifest.json"));
  // The real entries stay in place, so the next run still has a note of its own to prune beside
  // the foreign path.
  Json tampered = manifest;
  tampered["files"].push_back("../outside.md");
  tree.write("vault/.kelvora_obsidian_manifest.json", tampered.dump());

  // With auth gone from the graph, its note from the first run is stale and becomes the one to
  // prune.
  G.remove_nodes(std::vector<std::string>{"auth"});
  testing::CapturedLines err(support::Channel::Stderr);
  to_obsidian(G, {{0, {"db", "login"}}}, vault);
  EXPECT_FALSE(fs::exists(tree.path("vault/auth.py.md")));
  EXPECT_TRUE(fs::exists(tree.path("outside.md")));
  EXPECT_TRUE(fs::exists(tree.path("vault/db.py.md")));
  // A lower bound is enough, because other messages may follow; the pruning message has to come
  // first. Its count of 1 also shows that the outside path was not counted.
  ASSERT_GE(err.lines.size(), 1u);
  EXPECT_EQ(err.lines[0], "[kelvora] pruned 1 note(s) for nodes no longer in the graph");
}

TEST(Vault, AdoptsAnOlderExportWithoutManifest) {
  const KnowledgeGraph G = small_graph();
  testing::TempTree tree;
  const std::string vault = tree.path("vault");
  // The five files cover the ways of recognising a note: a tag in the front matter, the same tag
  // with extra spaces, and a community note known without front matter. The last two hold the tag
  // line in the body only, so they belong to the user.
  tree.write("vault/auth.py.md", "---\nsource_file: \"x\"\ntags:\n  - kelvora/code\n---\nold");
  tree.write("vault/gone.md", "---\ntags:\n  -  kelvora/document\n---\nold");
  tree.write("vault/_COMMUNITY_Old.md", "TABLE source_file, type FROM #community/Old");
  tree.write("vault/mine.md", "# Mine\nI tag things kelvora/code in text\n  - kelvora/code\n");
  tree.write("vault/late.md", "---\ntitle: x\n---\n  - kelvora/code\n");
  // One pass has no manifest on disk and the other has one that cannot be parsed. Both must lead
  // to the same adopted names, in sorted order.
  for (const std::string& manifest : {std::string(), std::string("{broken")}) {
    if (!manifest.empty()) tree.write("vault/.kelvora_obsidian_manifest.json", manifest);
    EXPECT_EQ(detail::adopt_pre_manifest_notes(vault),
              (std::vector<std::string>{"_COMMUNITY_Old.md", "auth.py.md", "gone.md"}));
  }
  // The broken manifest is still there, so this export has to adopt by itself. Adopted notes that
  // match a node are rewritten, and the other adopted ones are pruned.
  to_obsidian(G, {{0, {"auth", "db", "login"}}}, vault);
  EXPECT_NE(support::read_file_bytes(tree.path("vault/auth.py.md")).find("# auth.py"), std::string::npos);
  EXPECT_FALSE(fs::exists(tree.path("vault/gone.md")));
  EXPECT_FALSE(fs::exists(tree.path("vault/_COMMUNITY_Old.md")));
  EXPECT_TRUE(fs::exists(tree.path("vault/mine.md")));
  EXPECT_TRUE(fs::exists(tree.path("vault/late.md")));
}

// The JSON Canvas 1.0 rules a reader relies on.
void expect_valid_canvas(const Json& canvas) {
  // One set takes the ids of nodes and edges alike, so an edge may not reuse a node's id either.
  // Nodes are read first because the edge checks look their ends up here.
  std::set<std::string> ids;
  for (const Json& node : canvas["nodes"]) {
    ASSERT_TRUE(node["id"].is_string());
    EXPECT_TRUE(ids.insert(node["id"].get<std::string>()).second) << node["id"];
    const std::string type = node["type"];
    EXPECT_TRUE(type == "group" || type == "file" || type == "text" || type == "link") << type;
    for (const char* key : {"x", "y", "width", "height"}) EXPECT_TRUE(node[key].is_number_integer()) << key;
    if (type == "file") {
      EXPECT_TRUE(node["file"].is_string());
    }
    if (node.contains("color")) {
      // A colour is either one preset digit from 1 to 6 or seven characters starting with "#".
      const std::string c = node["color"];
      EXPECT_TRUE((c.size() == 1 && c[0] >= '1' && c[0] <= '6') || (c.size() == 7 && c[0] == '#')) << c;
    }
  }
  for (const Json& edge : canvas["edges"]) {
    EXPECT_TRUE(ids.insert(edge["id"].get<std::string>()).second) << edge["id"];
    EXPECT_TRUE(ids.count(edge["fromNode"].get<std::string>()));
    EXPECT_TRUE(ids.count(edge["toNode"].get<std::string>()));
  }
}

TEST(Canvas, GridBoxesCardsAndHeaviestEdges) {
  KnowledgeGraph G;
  CommunityMap communities;
  // Community 0 gets n00 to n04 and the other four get one node each, 9 nodes in all, so boxes of
  // different sizes share the grid.
  for (int c = 0; c < 5; ++c) {
    for (int m = 0; m < (c == 0 ? 5 : 1); ++m) {
      const std::string id = "n" + std::to_string(c) + std::to_string(m);
      G.add_node(id, {{"label", "L" + id}});
      communities[c].push_back(id);
    }
  }
  // The weights rise from 0 for n01 to 3 for n04, the reverse of the expected edge order, so
  // leaving the edges in insertion order would fail.
  for (int i = 0; i < 4; ++i) G.add_edge("n00", "n0" + std::to_string(i + 1), {{"weight", i}, {"relation", "r"}});
  G.add_edge("n10", "n20", Json::object());
  testing::TempTree tree;
  to_canvas(G, communities, tree.path("graph.canvas"));
  const Json canvas = support::parse_json(support::read_file_bytes(tree.path("graph.canvas")));
  expect_valid_canvas(canvas);
  // Five communities: three columns, two rows; community 0 holds 5 cards in 3 inner columns.
  std::map<std::string, Json> byid;
  for (const Json& n : canvas["nodes"]) byid[n["id"]] = n;
  // The numbers build on each other: g1 starts at 660 + 80 = 740, and g3 opens the second row at
  // 400 + 80 = 480.
  EXPECT_EQ(byid["g0"]["width"], 660);
  EXPECT_EQ(byid["g0"]["height"], 400);
  EXPECT_EQ(byid["g1"]["x"], 740);
  EXPECT_EQ(byid["g2"]["x"], 1420);
  EXPECT_EQ(byid["g3"]["x"], 0);
  EXPECT_EQ(byid["g3"]["y"], 480);
  EXPECT_EQ(byid["g4"]["color"], "5");
  // Card 4 in three columns stands in column 4 % 3 = 1 and row 4 / 3 = 1.
  EXPECT_EQ(byid["n_n04"]["x"], 220);
  EXPECT_EQ(byid["n_n04"]["y"], 160);
  EXPECT_EQ(byid["n_n04"]["file"], "Ln04.md");
  std::vector<std::string> edge_ids;
  for (const Json& e : canvas["edges"]) edge_ids.push_back(e["id"]);
  // The edge without a weight ranks as if it had weight 1: after n00 to n02, which also has 1, and
  // before the edge of weight 0.
  EXPECT_EQ(edge_ids, (std::vector<std::string>{"e_n00_n04", "e_n00_n03", "e_n00_n02", "e_n10_n20", "e_n00_n01"}));
  EXPECT_EQ(canvas["edges"][3]["label"], "[EXTRACTED]");
  EXPECT_EQ(canvas["edges"][0]["label"], "r [EXTRACTED]");

  // No communities: one group holds every node.
  to_canvas(G, {}, tree.path("all.canvas"));
  const Json all = support::parse_json(support::read_file_bytes(tree.path("all.canvas")));
  expect_valid_canvas(all);
  // The extra node is the group itself, so 1 + 9 = 10.
  EXPECT_EQ(all["nodes"].size(), 1 + G.number_of_nodes());
}

TEST(Canvas, KeepsTheTwoHundredHeaviestEdges) {
  KnowledgeGraph G;
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(G.node_id(G.add_node("v" + std::to_string(i))));
  for (int i = 0; i < 30; ++i) {
    // Joining every pair gives 30 * 29 / 2 = 435 edges, well over the limit. Only seven different
    // weights occur, so the cut has to deal with many ties.
    for (int j = i + 1; j < 30; ++j) G.add_edge(ids[i], ids[j], {{"weight", (i * 31 + j) % 7}});
  }
  testing::TempTree tree;
  to_canvas(G, {{0, ids}}, tree.path("g.canvas"));
  const Json canvas = support::parse_json(support::read_file_bytes(tree.path("g.canvas")));
  ASSERT_EQ(canvas["edges"].size(), 200u);
  expect_valid_canvas(canvas);
}

}  // namespace
}  // namespace kelvora::graph::exporters
