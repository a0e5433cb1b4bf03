// Markdown documents: headings and their nesting, the three link forms and
// what they resolve to, wikilinks looked up across the scan root through the
// per-run link index, and the front matter with and without a YAML reader.
#include "kelvora/extractors/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/active_root.hpp"
#include "kelvora/support/text.hpp"

namespace ke = kelvora::extractors;
namespace kx = kelvora::extraction;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::extract_inline;
using kelvora::testing::ScopedCwd;
using kelvora::testing::TempTree;
using Strings = std::vector<std::string>;

namespace {

// The scan root the driver sets during a run, for the scope.
class ScopedScanRoot {
 public:
  explicit ScopedScanRoot(const std::string& root) { kx::detail::set_xaml_active_extract_root(root); }
  ~ScopedScanRoot() { kx::detail::set_xaml_active_extract_root(std::nullopt); }
};

// "id@line" per node.
Strings node_lines(const Json& r) {
  Strings out;
  for (const auto& n : r["nodes"])
    out.push_back(n["id"].get<std::string>() + "@" + n["source_location"].get<std::string>());
  return out;
}

struct MarkdownCase {
  std::string content;
  Strings edges;  // source>target:relation
};

TEST(Markdown, HeadingsAndTheirNesting) {
  const std::vector<MarkdownCase> cases = {
      // The second heading of one title carries its line in the id.
      {"# Intro\n\n\n\n\n\n\n\n# Intro\n", {"d_md>d_intro:contains", "d_md>d_intro_9:contains"}},
      {"## B\n# C\n### D\n", {"d_md>d_b:contains", "d_md>d_c:contains", "d_c>d_d:contains"}},
      {"# A\n## B\n## C\n#### D\n### E\n",
       {"d_md>d_a:contains", "d_a>d_b:contains", "d_a>d_c:contains", "d_c>d_d:contains", "d_c>d_e:contains"}},
      // Indented, no white space after the marks, seven marks: no headings.
      {" # One\n#Two\n####### Seven\n", {}},
      // Closing marks stay in the title; every Unicode line boundary ends a line.
      {"# T #\n# U\x0b# V\xe2\x80\xa8# W\n",
       {"d_md>d_t:contains", "d_md>d_u:contains", "d_md>d_v:contains", "d_md>d_w:contains"}},
      // Only backtick fences count; one never closed hides the rest.
      {"```\n# In\n```\n~~~\n# Out\n~~~\n```\n# Never\n[x](other.md)\n", {"d_md>d_out:contains"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edge_keys(extract_inline(ke::extract_markdown, "d.md", c.content)), c.edges) << c.content;

  const Json r = extract_inline(ke::extract_markdown, "d.md", "# Intro\n\n\n\n\n\n\n\n# Intro\n");
  EXPECT_EQ(node_lines(r), (Strings{"d_md@L1", "d_intro@L1", "d_intro_9@L9"}));
  EXPECT_EQ(r["nodes"][0]["node_kind"], "page");
  EXPECT_EQ(r["nodes"][0]["label"], "d.md");
  EXPECT_EQ(r["nodes"][1]["node_kind"], "heading");
  EXPECT_EQ(r["nodes"][1]["file_type"], "document");
  EXPECT_EQ(r["input_tokens"], 0);
  EXPECT_FALSE(r["edges"][0].contains("confidence_score"));
}

TEST(Markdown, LinksAndWhatTheyResolveTo) {
  TempTree tree({{"other.md", "x"}, {"notes/plan.md", "x"}});
  ScopedCwd cwd(tree.root());
  const std::vector<MarkdownCase> cases = {
      // One edge per linked document, at its first link.
      {"[a](other.md#setup)\n[b](./other.md?v=1)\n[[other]]\n", {"doc_md>other_md:references"}},
      {"![img](other.md)\n![[other]]\n[c](config.yaml)\n[d](https://x.org/a.md)\n[e](mailto:a@b.md)\n"
       "[[plan 1.2 notes]]\n[f](#top)\n[g](doc.md)\n",
       {}},
      {"[a](<notes/plan.md> \"Title\")\n[ref]: notes/plan\n", {"doc_md>notes_plan_md:references"}},
      // A footnote reads as a reference definition of its first word.
      {"[^1]: see the notes\n", {"doc_md>see_md:references"}},
      {"   [r]: <other.md>\n    [r]: notes/plan.md\n", {"doc_md>other_md:references"}},
      {"[[notes/plan|Plan]] [[notes/plan#Top]] [[missing]]\n",
       {"doc_md>notes_plan_md:references", "doc_md>missing_md:references"}},
  };
  for (const auto& c : cases) {
    tree.write("doc.md", c.content);
    EXPECT_EQ(edge_keys(ke::extract_markdown("doc.md").to_json()), c.edges) << c.content;
  }
  tree.write("doc.md", "[a](other.md)\n[[missing]]\n");
  const Json r = ke::extract_markdown("doc.md").to_json();
  EXPECT_EQ(r["edges"][0]["target_file"], "other.md");
  EXPECT_EQ(r["edges"][0]["source_location"], "L1");
  EXPECT_FALSE(r["edges"][1].contains("target_file"));

  EXPECT_EQ(ke::detail::resolve_markdown_link(" ../up/x.MD ", "a/b", false), "a/up/x.MD");
  EXPECT_EQ(ke::detail::resolve_markdown_link("/abs/./x", "a", true), "/abs/x.md");
  EXPECT_EQ(ke::detail::resolve_markdown_link("DATA:x.md", "a", false), std::nullopt);
  EXPECT_EQ(ke::detail::resolve_markdown_link("//host/x.md", "a", false), std::nullopt);
  EXPECT_EQ(ke::detail::resolve_markdown_link("x.skill", "a", false), std::nullopt);
}

TEST(Markdown, WikilinksLookedUpUnderTheScanRoot) {
  TempTree tree({{"Note.md", "root"},
                 {"a/Note.md", "deeper"},
                 {"b/Lower.md", "x"},
                 {"a/Lower.md", "x"},
                 {"xsub/Deep.md", "x"},
                 {"y/sub/Deep.md", "x"},
                 {"node_modules/Dep.md", "x"},
                 {".hidden/Dep.md", "x"},
                 {"Only.md", "x"},
                 {"docs/Local.md", "x"}});
  ScopedCwd cwd(tree.root());
  ScopedScanRoot root(tree.root());
  kx::detail::run_per_run_cache_resets();
  const std::string R = tree.root();
  struct Lookup {
    std::string link;
    std::optional<std::string> target_file;
  };
  const std::vector<Lookup> cases = {
      {"[[Note]]", R + "/Note.md"},      // the root's file wins over a/Note.md
      {"[[Lower]]", R + "/a/Lower.md"},  // same depth: the relative path decides
      {"[[sub/Deep]]", R + "/y/sub/Deep.md"},
      {"[[Dep]]", std::nullopt},       // pruned folders are not indexed
      {"[[only]]", std::nullopt},      // names compare case included
      {"[[Local]]", "docs/Local.md"},  // beside the document: no lookup
  };
  for (const auto& c : cases) {
    tree.write("docs/doc.md", c.link + "\n");
    const Json r = ke::extract_markdown("docs/doc.md").to_json();
    ASSERT_EQ(r["edges"].size(), 1u) << c.link;
    if (c.target_file) {
      EXPECT_EQ(r["edges"][0]["target_file"], *c.target_file) << c.link;
    } else {
      EXPECT_FALSE(r["edges"][0].contains("target_file")) << c.link << r["edges"][0].dump();
    }
  }
  // A path with folders matches whole trailing segments only.
  tree.write("docs/doc.md", "[[sub/Deep]]\n");
  ::unlink(tree.path("y/sub/Deep.md").c_str());
  kx::detail::run_per_run_cache_resets();
  EXPECT_EQ(ke::detail::md_link_index_cache_size(), 0u);
  const Json miss = ke::extract_markdown("docs/doc.md").to_json();
  EXPECT_EQ(edge_keys(miss), (Strings{"docs_doc_md>docs_sub_deep_md:references"}));
  EXPECT_EQ(ke::detail::md_link_index_cache_size(), 1u);

  // The index is built on a miss only, and kept for the run: a file added meanwhile is unseen until a reset.
  kx::detail::run_per_run_cache_resets();
  tree.write("docs/doc.md", "[[Local]]\n");
  ke::extract_markdown("docs/doc.md");
  EXPECT_EQ(ke::detail::md_link_index_cache_size(), 0u);
  tree.write("docs/doc.md", "[[Fresh]]\n");
  ke::extract_markdown("docs/doc.md");
  tree.write("z/Fresh.md", "x");
  EXPECT_FALSE(ke::extract_markdown("docs/doc.md").to_json()["edges"][0].contains("target_file"));
  kx::detail::run_per_run_cache_resets();
  EXPECT_EQ(ke::extract_markdown("docs/doc.md").to_json()["edges"][0]["target_file"], R + "/z/Fresh.md");

  // A root that cannot be walked gives an empty index, no failure.
  EXPECT_EQ(ke::detail::vault_lookup("Note.md", R + "/absent"), std::nullopt);
  kx::detail::run_per_run_cache_resets();
}

TEST(Markdown, FrontMatter) {
  struct FmCase {
    std::string content;
    Json frontmatter;  // null: none on the page
    Strings edges;
  };
  const std::vector<FmCase> cases = {
      {"---\ntitle: \"Hi\"\nn: 3\nf: 1.5\nok: yes\nnone: ~\nd: 2024-01-05\ntags: [a, b]\nq: '7'\n---\n# Body\n",
       Json::parse(R"({"title":"Hi","n":3,"f":1.5,"ok":true,"none":null,"d":"2024-01-05","tags":["a","b"],"q":"7"})"),
       {"d_md>d_body:contains"}},
      // Front-matter lines give links but no headings.
      {"---\n# not a heading\nsee: \"[[Other]]\"\n...\n# After\n",
       Json::parse(R"({"see":"[[Other]]"})"),
       {"d_md>other_md:references", "d_md>d_after:contains"}},
      {"---\n- a\n- b\n---\n", nullptr, {}},
      {"---\n---\n# H\n", nullptr, {"d_md>d_h:contains"}},
      // YAML fails: the line reader.
      {"---\ntitle: [unclosed\n  indented: no\nk.e-y 1: 'v'\n---\n",
       Json::parse(R"({"title":"[unclosed","k.e-y 1":"v"})"),
       {}},
      // A second document: the line reader. Text the reader's all-documents load loops on.
      {"---\na: 1\n--- b: 2\n---\n", Json::parse(R"({"a":"1"})"), {}},
      {"---\n,--\ntitle: x\n---\n", nullptr, {}},
      // Never closed: read as body from line 1.
      {"---\n# Heading\n", nullptr, {"d_md>d_heading:contains"}},
      // Text is HTML-escaped on its way in.
      {"---\nt: <b>\n---\n", Json::parse(R"({"t":"&lt;b&gt;"})"), {}},
  };
  for (const auto& c : cases) {
    const Json r = extract_inline(ke::extract_markdown, "d.md", c.content);
    EXPECT_EQ(edge_keys(r), c.edges) << c.content;
    if (c.frontmatter.is_null()) {
      EXPECT_FALSE(r["nodes"][0].contains("frontmatter")) << c.content;
    } else {
      EXPECT_EQ(r["nodes"][0]["frontmatter"], c.frontmatter) << c.content;
    }
  }

  // The block must close within 200 lines after the opening line.
  auto block = [](int filler) { return "---\n" + std::string(static_cast<std::size_t>(filler), '\n') + "---\n"; };
  EXPECT_EQ(ke::detail::split_frontmatter(kelvora::support::splitlines(block(199))).body_start, 201u);
  EXPECT_EQ(ke::detail::split_frontmatter(kelvora::support::splitlines(block(200))).body_start, 0u);

  // Aliases that would expand past any size: the line reader takes over.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) +
            ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) +
            ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) +
            "]\n";
  const Json big = ke::detail::parse_frontmatter(kelvora::support::splitlines(bomb));
  EXPECT_EQ(big["a"], "&a [x, x, x, x, x, x, x, x, x, x]");
}

TEST(Markdown, FrontMatterWithoutAYamlReader) {
  ke::detail::set_md_yaml_reader_absent_for_tests(true);
  const Json r =
      extract_inline(ke::extract_markdown, "d.md", "---\ntitle: \"Quoted\"\ntags:\n  - a\n  - b\nn: 3\n---\n");
  ke::detail::set_md_yaml_reader_absent_for_tests(false);
  EXPECT_EQ(r["nodes"][0]["frontmatter"], Json::parse(R"({"title":"Quoted","n":"3"})"));
}

TEST(Markdown, UnreadableAndHostileFiles) {
  const Json missing = ke::extract_markdown("/nonexistent/x.md").to_json();
  EXPECT_TRUE(missing["nodes"].empty());
  EXPECT_NE(missing["error"].get<std::string>().find("No such file"), std::string::npos) << missing.dump();

  const std::string hostile = std::string(200000, '[') + "\xff\xfe" + std::string(100000, '#') + " x\n" +
                              std::string(50000, '!') + "[[" + std::string(50000, '|') + "\n---\n" + "[" +
                              std::string(100000, ']') + "(" + std::string(100000, ' ') + "\n";
  const Json r = extract_inline(ke::extract_markdown, "h.md", hostile);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["nodes"].size(), 1u);
}

}  // namespace
