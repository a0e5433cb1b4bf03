// Form files: a table of form texts with the edges they must give, and the
// binary Delphi form test.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/pascal_forms.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

// Flattens each edge to "source relation target line", with the context appended when there is
// one, as in "f_tform1 references f_go L2 event". A set drops order and exact repeats, so these
// tests can't see the same edge given twice on one line.
std::set<std::string> located_edges(const Json& r) {
  std::set<std::string> out;
  for (const auto& e : r["edges"]) {
    std::string s = e["source"].get<std::string>() + " " + e["relation"].get<std::string>() + " " +
                    e["target"].get<std::string>() + " " + e["source_location"].get<std::string>();
    if (e.contains("context")) s += " " + e["context"].get<std::string>();
    out.insert(s);
  }
  return out;
}

struct FormCase {
  const char* name;
  const char* text;
  std::set<std::string> edges;
};

TEST(PascalForms, LineTable) {
  const std::vector<FormCase> cases = {
      {"two buttons of one class",
       "object Form1: TForm1\n  object B1: TButton\n  end\n  object P: TPanel\n    object B2 : TButton\n"
       "    end\n  end\nend\n",
       {"f_lfm contains f_tform1 L1", "f_tform1 contains f_tbutton L2", "f_tform1 contains f_tpanel L4",
        "f_tpanel contains f_tbutton L5"}},
      {"one handler named twice",
       "object Form1: TForm1\n  OnClick = Go\n  OnDblClick = Go\nend\n",
       {"f_lfm contains f_tform1 L1", "f_tform1 references f_go L2 event"}},
      {"event before any object", "OnClick = Go\nobject Form1: TForm1\nend\n", {"f_lfm contains f_tform1 L2"}},
      {"end with a tail closes nothing",
       "object Form1: TForm1\n  object P: TPanel\n  end;\n  object B: TButton\n  end\nend\n",
       {"f_lfm contains f_tform1 L1", "f_tform1 contains f_tpanel L2", "f_tpanel contains f_tbutton L4"}},
      {"inherited is not pushed but its end pops",
       "object Form1: TForm1\n  inherited P: TPanel\n  end\n  object B: TButton\n  end\nend\n",
       {"f_lfm contains f_tform1 L1", "f_lfm contains f_tbutton L4"}},
      {"a one-word on-property is an event",
       "OBJECT Form1: TForm1\n  onlyFlag = True\nEND\nend\nobject Again: TForm1\nend\n",
       {"f_lfm contains f_tform1 L1", "f_tform1 references f_true L2 event"}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_lazarus_form, "f.lfm", c.text);
    EXPECT_EQ(located_edges(r), c.edges) << c.name;
    // The file's own node comes first, and its id keeps the extension, unlike the ids of the
    // classes inside it.
    EXPECT_EQ(r["nodes"][0]["id"], "f_lfm") << c.name;
  }
}

TEST(PascalForms, HandlerAndClassNodes) {
  const Json r = kelvora::testing::extract_inline(ke::extract_delphi_form, "Main.dfm",
                                                  "object MainForm: TMainForm\n  OnCreate = FormCreate\nend\n");
  // Stops here on a wrong count, since the lines below index up to node 2: file, form class,
  // handler.
  ASSERT_EQ(r["nodes"].size(), 3u);
  EXPECT_EQ(r["nodes"][1]["id"], "main_tmainform");
  EXPECT_EQ(r["nodes"][2]["label"], "FormCreate()");
  EXPECT_EQ(r["input_tokens"], 0);
}

TEST(PascalForms, BinaryDelphiForm) {
  // The explicit length of 7 is needed because the text holds a zero byte, at which a plain
  // literal would be cut. The error names the file without its directory.
  const Json bin = kelvora::testing::extract_inline(ke::extract_delphi_form, "x/Bin.dfm", std::string("\xFF\x0A\x00TPF0", 7));
  EXPECT_EQ(bin["error"], "binary DFM (convert to text in Delphi IDE to index): Bin.dfm");
  EXPECT_TRUE(bin["nodes"].empty());
  // Only those two bytes mark a binary form; the same bytes in an ".lfm" are text.
  const Json other = kelvora::testing::extract_inline(ke::extract_delphi_form, "Other.dfm", std::string("TPF0\xFF\x0A", 6));
  EXPECT_FALSE(other.contains("error"));
  const Json lfm = kelvora::testing::extract_inline(ke::extract_lazarus_form, "Bin.lfm", std::string("\xFF\x0A", 2));
  EXPECT_FALSE(lfm.contains("error"));
  // The tree is empty, so the path names no file; the failure must come back in the record's
  // error.
  TempTree tree;
  EXPECT_FALSE(ke::extract_lazarus_form(tree.path("gone.lfm")).error().empty());
}

}  // namespace
