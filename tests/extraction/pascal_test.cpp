// The Pascal extractor on both paths: the tree path with the linked grammar,
// the pattern path with the grammar hidden. One fixture set, the resolver's
// scoped steps, and the departures of each path.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/extractors/pascal.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

// Hides the grammar for one scope and restores it in the destructor, so a failed ASSERT that
// leaves the test early can't push later tests onto the pattern path. With hide false it changes
// nothing. Guards must not be nested: the inner destructor would make the grammar visible while
// the outer one still lives.
struct HiddenGrammar {
  explicit HiddenGrammar(bool hide) : hide_(hide) {
    if (hide_) kx::set_grammar_absent_for_tests("pascal", true);
  }
  ~HiddenGrammar() {
    if (hide_) kx::set_grammar_absent_for_tests("pascal", false);
  }
  bool hide_;
};

// Ids hold the path as given: extract from inside the tree.
Json in_tree(const TempTree& tree, const std::string& rel) {
  kelvora::testing::ScopedCwd cwd(tree.root());
  // The JSON is built before cwd goes out of scope, so the extraction runs wholly inside the tree.
  return ke::extract_pascal(rel).to_json();
}
// Asks the resolver from the same directory and with the same relative path as in_tree, so that
// its answer can be compared with an edge's target.
std::string resolve_in(const TempTree& tree, const std::string& rel, const std::string& unit) {
  kelvora::testing::ScopedCwd cwd(tree.root());
  return kx::pascal_resolve_unit(rel, unit);
}

// Keeps the edges of one relation as "source > target line". The line is part of the key, so a
// second edge for the same pair shows up if it sits on another line, but an exact repeat is lost
// in the set.
std::set<std::string> located_edges_of(const Json& r, const std::string& relation) {
  std::set<std::string> out;
  for (const auto& e : r["edges"])
    if (e["relation"] == relation)
      out.insert(e["source"].get<std::string>() + " > " + e["target"].get<std::string>() + " " +
                 e["source_location"].get<std::string>());
  return out;
}
// A record without raw_calls counts as having none. Each entry must hold exactly four fields, and
// only the caller and callee go into the key, so repeated calls from one caller to one name
// collapse.
std::set<std::string> raw_call_set(const Json& r) {
  std::set<std::string> out;
  if (r.contains("raw_calls"))
    for (const auto& c : r["raw_calls"]) {
      EXPECT_EQ(c.size(), 4u) << c.dump();
      out.insert(c["caller_nid"].get<std::string>() + " > " + c["callee"].get<std::string>());
    }
  return out;
}

const char* RESOLVER_UNIT = R"(unit Calls;

interface

type
  TA = class
    procedure Ping;
  end;
  TB = class
    procedure Ping;
  end;
  TC = class(TA, TB)
    procedure Go;
    procedure Own;
  end;

implementation

procedure TA.Ping;
begin
end;

procedure TB.Ping;
begin
end;

procedure TA.Own;
begin
end;

procedure TC.Own;
begin
end;

procedure TC.Go;
begin
  Ping;
  Own;
  Own;
  Own;
  Own;
  Own;
  Go;
end;

procedure Free;
begin
  Ping;
end;

end.
)";

// The parameter is handed to HiddenGrammar: false runs the tree path, true the pattern path. Tests
// on this fixture hold both paths to the same expected values.
class PascalBothPaths : public testing::TestWithParam<bool> {};

TEST_P(PascalBothPaths, ScopedResolver) {
  HiddenGrammar hidden(GetParam());
  TempTree tree({{"Calls.pas", RESOLVER_UNIT}});
  const Json r = in_tree(tree, "Calls.pas");
  // Own class beats base; the first base in breadth-first order decides; five
  // calls give one edge at the first line; the self-call gives nothing.
  EXPECT_EQ(located_edges_of(r, "calls"), (std::set<std::string>{"calls_tc_go > calls_ta_ping L37",
                                                          "calls_tc_go > calls_tc_own L38"}));
  // Two classes implement Ping: the free procedure's call stays raw, lower-cased.
  EXPECT_EQ(raw_call_set(r), (std::set<std::string>{"calls_free > ping"}));
  EXPECT_EQ(located_edges_of(r, "inherits"),
            (std::set<std::string>{"calls_tc > calls_ta L12", "calls_tc > calls_tb L12"}));
  EXPECT_EQ(r["input_tokens"], 0);
  EXPECT_EQ(r["output_tokens"], 0);
}

TEST_P(PascalBothPaths, UsesResolvedUnderTheProjectRoot) {
  HiddenGrammar hidden(GetParam());
  // Both parameter runs use the same relative paths in different temporary trees, so lookups kept
  // from an earlier run must go first.
  kx::detail::reset_pascal_caches();
  TempTree tree({{"app/Main.pas", "unit Main;\ninterface\nuses\n  SysUtils, Util in 'Util.pas';\n"
                                  "implementation\nend.\n"},
                 {"app/Util.pas", "unit Util;\ninterface\nimplementation\nend.\n"}});
  const Json r = in_tree(tree, "app/Main.pas");
  const std::string util = resolve_in(tree, "app/Main.pas", "Util");
  EXPECT_EQ(located_edges_of(r, "imports"), (std::set<std::string>{"app_main_main > sysutils L3", "app_main_main > " + util + " L3"}));
  for (const auto& n : r["nodes"]) EXPECT_NE(n["id"], "sysutils");
  for (const auto& e : r["edges"]) {
    if (e["relation"] == "imports") {
      EXPECT_EQ(e["context"], "import");
    }
  }
}

TEST_P(PascalBothPaths, BaseDeclaredLaterGetsTheBaseNameNode) {
  HiddenGrammar hidden(GetParam());
  TempTree tree({{"Late.pas", "unit Other;\ninterface\ntype\n  TKid = class(TLater)\n  end;\n"
                              "  TLater = class\n  end;\nimplementation\nend.\n"}});
  const Json r = in_tree(tree, "Late.pas");
  EXPECT_EQ(located_edges_of(r, "inherits"), (std::set<std::string>{"late_tkid > tlater L4"}));
  bool found = false;
  for (const auto& n : r["nodes"])
    if (n["id"] == "tlater") {
      found = true;
      EXPECT_EQ(n["label"], "TLater");
      EXPECT_EQ(n["source_location"], "L4");
    }
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Paths, PascalBothPaths, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "pattern" : "tree"; });

const char* INHERITED_UNIT = R"(unit Kid;
interface
type
  TLocal = class
    procedure Hook;
    procedure Twice;
  end;
  TKid = class(TLocal)
    constructor Create(AOwner: TObject);
    destructor Destroy; override;
    procedure Hook;
    procedure Twice;
    function Value: Integer;
  end;
implementation
procedure TLocal.Hook;
begin
end;
procedure TLocal.Twice;
begin
end;
constructor TKid.Create(AOwner: TObject);
begin
  inherited Create(AOwner);
end;
destructor TKid.Destroy;
begin
  inherited Destroy;
end;
procedure TKid.Hook;
begin
  inherited;
end;
procedure TKid.Twice;
begin
  inherited Twice;
  Twice;
end;
function TKid.Value: Integer;
begin
  Result := inherited Value + 1;
end;
procedure Loose;
begin
  inherited Loose;
end;
end.
)";

// Inherited calls look only at the bases: one found in the file binds there
// (even when the caller has the same name), one missing stays raw for the
// cross-unit pass. The pattern path lists create and destroy as keywords and
// so reads none of them.
TEST(PascalInheritedCalls, BothPaths) {
  struct Case {
    bool pattern;
    std::set<std::string> calls, raw;
  };
  // On the tree path a bare inherited binds to the base method with the caller's own name. TLocal
  // has no Create, Destroy or Value, so those three stay raw. Loose belongs to no class and has no
  // bases to search, so its inherited call appears in neither set.
  const std::vector<Case> cases = {
      {false,
       {"kid_tkid_hook > kid_tlocal_hook L32", "kid_tkid_twice > kid_tlocal_twice L36"},
       {"kid_tkid_create > create", "kid_tkid_destroy > destroy", "kid_tkid_value > value"}},
      {true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern ? "pattern" : "tree");
    HiddenGrammar hidden(c.pattern);
    TempTree tree({{"Kid.pas", INHERITED_UNIT}});
    const Json r = in_tree(tree, "Kid.pas");
    EXPECT_EQ(located_edges_of(r, "calls"), c.calls);
    EXPECT_EQ(raw_call_set(r), c.raw);
  }
}

// Where the paths differ by design.
TEST(PascalPatternPath, DeclarationAndImplementationAreOneNode) {
  HiddenGrammar hidden(true);
  TempTree tree({{"One.pas", "unit One;\ninterface\ntype\n  TFoo = class\n    procedure Bar;\n  end;\n"
                             "implementation\nprocedure TFoo.Bar;\nbegin\nend;\nend.\n"}});
  const Json r = in_tree(tree, "One.pas");
  int count = 0;
  for (const auto& n : r["nodes"])
    if (n["id"] == "one_tfoo_bar") {
      ++count;
      EXPECT_EQ(n["source_location"], "L5");
      EXPECT_EQ(n["label"], "Bar()");
    }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(located_edges_of(r, "method"), (std::set<std::string>{"one_tfoo > one_tfoo_bar L5"}));
}

TEST(PascalPatternPath, BareNamesBeforeSemicolonAreCalls) {
  HiddenGrammar hidden(true);
  TempTree tree({{"prog.dpr", "program Prog;\n{ Helper; }\nprocedure Helper;\nbegin\nend;\n"
                              "procedure Run;\nvar x: Integer;\nbegin\n  x := Helper;\n  x := Counter;\n"
                              "  inherited Create;\n  WriteLn('Helper;');\nend;\nbegin\nend.\n"}});
  const Json r = in_tree(tree, "prog.dpr");
  EXPECT_EQ(located_edges_of(r, "calls"), (std::set<std::string>{"prog_run > prog_helper L9"}));
  // The variable counts as a call; inherited Create and the string's text do not.
  EXPECT_EQ(raw_call_set(r), (std::set<std::string>{"prog_run > counter"}));
}

TEST(PascalPatternPath, TextRoutines) {
  // Comments turn into spaces and their newlines stay, so offsets and line numbers still fit the
  // source. Braces and doubled quotes inside strings are left as they are.
  EXPECT_EQ(ke::pascal::strip_comments("a { x\ny } b (* p\n*) c // z\n'{s}' 'it''s'"),
            "a    \n    b     \n   c     \n'{s}' 'it''s'");
  // The "in" path is dropped and dotted units are kept whole, while a quoted item or a name
  // starting with a digit is left out.
  EXPECT_EQ(ke::pascal::split_uses(" SysUtils,\n  Foo in 'foo.pas', Bar.Baz, 'x', 9a "),
            (std::vector<std::string>{"SysUtils", "Foo", "Bar.Baz"}));
  // The comma inside the angle brackets must not split the list, and the type arguments are cut
  // off. A dotted base is left out.
  EXPECT_EQ(ke::pascal::split_bases("TList<Integer, string>, IFoo, Sys.TBar"),
            (std::vector<std::string>{"TList", "IFoo"}));
  // The depth goes to 1 at begin, 2 at case, 1 at its end, 2 at try, 1 at its end, and 0 at the
  // end after "z;", which closes the body. The range excludes the begin and end words themselves.
  const std::string body = " x; begin case a of 1: ; end; try y; finally end; z; end; tail end;";
  const auto [b, e] = ke::pascal::find_body(body, 0);
  EXPECT_EQ(body.substr(b, e - b), " case a of 1: ; end; try y; finally end; z; ");
  const std::string none = " nothing here";
  // Without a begin the two offsets are equal, so a substr over them is empty.
  const auto [nb, ne] = ke::pascal::find_body(none, 0);
  EXPECT_EQ(nb, ne);
}

TEST(PascalPatternPath, UnreadableFileIsAnErrorRecord) {
  HiddenGrammar hidden(true);
  TempTree tree;
  const Json r = in_tree(tree, "gone.pas");
  EXPECT_TRUE(r["nodes"].empty());
  // The default turns a missing error key into a failed check instead of an exception.
  EXPECT_FALSE(r.value("error", std::string()).empty());
}

TEST(PascalTreePath, ForwardDeclarationIsAMethodOfTheParent) {
  TempTree tree({{"fw.pas", "unit Fw;\ninterface\nimplementation\nprocedure Later; forward;\n"
                            "procedure Later;\nbegin\nend;\nend.\n"}});
  const Json r = in_tree(tree, "fw.pas");
  EXPECT_EQ(located_edges_of(r, "method"), (std::set<std::string>{"fw_fw > fw_fw_later L4"}));
  // Looks for this one edge because other contains edges may be present.
  EXPECT_EQ(located_edges_of(r, "contains").count("fw_fw > fw_later L5"), 1u);
}

}  // namespace
