// The shared extractor pattern: the record builder's guards, de-duplication,
// stub scoping, label keys and dangling filter; and, over every dedicated
// extractor, the missing and refused grammar texts, deep nesting and garbage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extractors/pattern.hpp"
#include "kelvora/extractors/sql.hpp"
#include "kelvora/extractors/terraform.hpp"

namespace kx = kelvora::extraction;
namespace ke = kelvora::extractors;
using kelvora::Json;

namespace {

// Tests RecordBuilder by itself, then puts a table of extractors through the same failure and
// stress cases. This helper flattens a builder's edges to strings in stored order, so dropped,
// repeated and reordered edges all show in one comparison. In the second half a test parameter
// picks a row of dedicated(), whose dispatch name is looked up to get the function to run. Some of
// those tests flip test switches for a grammar, which must be flipped back before the next test
// uses it.
std::vector<std::string> builder_edge_keys(const ke::RecordBuilder& rb) {
  std::vector<std::string> out;
  for (const auto& e : rb.edges())
    out.push_back(kx::str_field(*e, "source") + ">" + kx::str_field(*e, "target") + ":" +
                  kx::str_field(*e, "relation"));
  return out;
}

TEST(RecordBuilder, GuardsAndDeduplication) {
  struct Case {
    ke::EdgeGuard guard;
    ke::EdgeDedup dedup;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {ke::EdgeGuard::none, ke::EdgeDedup::none, {"a>b:calls", "a>b:calls", "a>a:calls", ">b:calls", "a>b:uses"}},
      {ke::EdgeGuard::empty_and_self, ke::EdgeDedup::none, {"a>b:calls", "a>b:calls", "a>b:uses"}},
      {ke::EdgeGuard::self, ke::EdgeDedup::none, {"a>b:calls", "a>b:calls", ">b:calls", "a>b:uses"}},
      {ke::EdgeGuard::none, ke::EdgeDedup::source_target_relation, {"a>b:calls", "a>a:calls", ">b:calls", "a>b:uses"}},
  };
  for (const auto& c : cases) {
    // A fresh builder per case, since edges and the de-duplication state build up inside it.
    ke::RecordBuilder rb("x/f.go", c.guard, c.dedup);
    rb.add_edge("a", "b", "calls", 1);
    rb.add_edge("a", "b", "calls", 2);
    rb.add_edge("a", "a", "calls", 3);
    rb.add_edge("", "b", "calls", 4);
    rb.add_edge("a", "b", "uses", 5);
    EXPECT_EQ(builder_edge_keys(rb), c.kept);
  }
}

TEST(RecordBuilder, FirstAdditionWinsAndStubsAreScoped) {
  ke::RecordBuilder rb("pkg/f.go");
  EXPECT_TRUE(rb.add_node("pkg_t", "T", 3));
  // A repeated id is refused and changes nothing: the label stays T and the line stays 3, as
  // checked below.
  EXPECT_FALSE(rb.add_node("pkg_t", "Other", 9));
  // A declared scoped id is used; a name without one becomes a stub, made once.
  EXPECT_EQ(rb.ensure_named_node("pkg_t", "T"), "pkg_t");
  // pkg_u was not declared, so the id is made from the name alone, without the package prefix. The
  // second call returns the same id and adds no node, which leaves the count at two.
  EXPECT_EQ(rb.ensure_named_node("pkg_u", "U"), "u");
  EXPECT_EQ(rb.ensure_named_node("pkg_u", "U"), "u");
  ASSERT_EQ(rb.nodes().size(), 2u);
  EXPECT_EQ((*rb.nodes()[0])["label"], "T");
  EXPECT_EQ((*rb.nodes()[0])["source_location"], "L3");
  const auto& stub = *rb.nodes()[1];
  // Comparing the dump also fixes the order of the keys. The stub has an empty source_file, and
  // the file that mentioned it is kept in origin_file.
  EXPECT_EQ(stub.dump(),
            R"({"id":"u","label":"U","file_type":"code","source_file":"","source_location":"","origin_file":"pkg/f.go"})");
}

// The plain key loses parentheses and leading dots at the ends, but a dot inside stays: "f.g()"
// gives f.g and "..x" gives x. A label of nothing but parentheses gives an empty key. The lower
// key is the plain one in lower case.
TEST(RecordBuilder, LabelKeys) {
  struct Case {
    std::string label, plain, lower;
  };
  const std::vector<Case> cases = {
      {"run()", "run", "run"},     {".Push()", "Push", "push"}, {"..x", "x", "x"},
      {"(a)", "a", "a"},           {"<P>", "<P>", "<p>"},       {"f.g()", "f.g", "f.g"},
      {"()", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ke::plain_label_key(c.label), c.plain) << c.label;
    EXPECT_EQ(ke::lower_label_key(c.label), c.lower) << c.label;
  }
  ke::RecordBuilder rb("f.go");
  rb.add_node("a_run", "run()", 1);
  rb.add_node("t_run", ".run()", 2);
  // "run()" and ".run()" share the plain key run, so a method added after a function of the same
  // name hides it in the index.
  EXPECT_EQ(rb.label_index().at("run"), "t_run");  // a later node wins
}

TEST(RecordBuilder, DanglingFilter) {
  ke::RecordBuilder rb("f.go");
  rb.add_node("a", "a", 1);
  rb.add_node("b", "b", 1);
  rb.add_edge("a", "b", "calls", 1);
  rb.add_edge("a", "zz", "calls", 1);
  rb.add_edge("a", "zz", "imports_from", 1);
  rb.add_edge("a", "zz", "imports", 1);
  rb.add_edge("zz", "a", "imports", 1);
  // The argument lists the relations that may point at an unknown node. a>zz survives as
  // imports_from but is dropped as calls and as imports, and zz>a goes because its source is
  // unknown. Two of the five edges remain.
  rb.filter_dangling({"imports_from"});
  EXPECT_EQ(builder_edge_keys(rb), (std::vector<std::string>{"a>b:calls", "a>zz:imports_from"}));
}

// ---- every dedicated extractor ----

struct Dedicated {
  const char* extractor;
  const char* grammar;  // registry name; "" when none is linked
  const char* file;
  const char* missing_text;
  const char* open;    // a bracket pair the grammar nests
  const char* close;
  const char* prefix;  // text that puts the brackets where they parse as code
  const char* suffix;
};

// One extractor may have several rows: extract_ocaml uses separate grammars for .ml and .mli, and
// each is switched off by its own name. The two PowerShell rows share a grammar but differ in
// extractor.
const std::vector<Dedicated>& dedicated() {
  static const std::vector<Dedicated> table = {
      {"extract_go", "go", "a.go", "tree-sitter-go not installed", "(", ")", "package a\nfunc f() { x := ", " }\n"},
      {"extract_rust", "rust", "a.rs", "tree-sitter-rust not installed", "(", ")", "fn f() { let x = ", "; }\n"},
      {"extract_objc", "objc", "a.m", "tree_sitter_objc not installed", "[", "]", "@implementation A\n- (void)f { ", "; }\n@end\n"},
      {"extract_zig", "zig", "a.zig", "tree_sitter_zig not installed", "(", ")", "fn f() void { _ = ", "; }\n"},
      {"extract_elixir", "elixir", "a.ex", "tree_sitter_elixir not installed", "(", ")", "defmodule A do\n  def f do\n    x = ", "\n  end\nend\n"},
      {"extract_julia", "julia", "a.jl", "tree-sitter-julia not installed", "(", ")", "function f()\n  x = ", "\nend\n"},
      {"extract_ocaml", "ocaml", "a.ml", "tree-sitter-ocaml not installed", "(", ")", "let f = ", "\n"},
      {"extract_ocaml", "ocaml_interface", "a.mli", "tree-sitter-ocaml not installed", "(", ")", "val f : ", "\n"},
      {"extract_bash", "bash", "a.sh", "tree-sitter-bash not installed", "$(", ")", "x=", "\n"},
      {"extract_powershell", "powershell", "a.ps1", "tree_sitter_powershell not installed", "(", ")", "function F {\n  $x = ", "\n}\n"},
      {"extract_powershell_manifest", "powershell", "a.psd1", "tree_sitter_powershell not installed", "@{a=", "}", "", "\n"},
      {"extract_sql", "sql", "a.sql", ke::SQL_MISSING_TEXT, "(", ")", "SELECT ", ";\n"},
      {"extract_terraform", "hcl", "a.tf", ke::TERRAFORM_MISSING_TEXT, "[", "]", "locals {\n  a = ", "\n}\n"},
      {"extract_commonlisp", "commonlisp", "a.lisp", "tree-sitter-commonlisp not installed", "(", ")", "(defun f () ", ")\n"},
      {"extract_verilog", "verilog", "a.sv", "tree_sitter_verilog not installed", "(", ")", "module m;\n  assign x = ", ";\nendmodule\n"},
      {"extract_fortran", "", "a.f90", "tree-sitter-fortran not installed", "(", ")", "program p\nx = ", "\nend program\n"},
  };
  return table;
}

class EveryDedicated : public ::testing::TestWithParam<size_t> {};

// The absent and refused switches are set around a single call and cleared before the result is
// checked.
TEST_P(EveryDedicated, MissingAndRefusedGrammar) {
  const Dedicated& d = dedicated()[GetParam()];
  const auto fn = kx::detail::extractor_function(d.extractor);
  ASSERT_TRUE(fn);
  if (*d.grammar) kx::set_grammar_absent_for_tests(d.grammar, true);
  const Json missing = kelvora::testing::extract_inline(fn, d.file, "x");
  if (*d.grammar) kx::set_grammar_absent_for_tests(d.grammar, false);
  // The whole record is compared, so a missing grammar must give empty arrays and exactly this
  // error text.
  EXPECT_EQ(missing.dump(), Json({{"nodes", Json::array()}, {"edges", Json::array()}, {"error", d.missing_text}}).dump());
  // A row without a grammar reports it missing with no switch set, and there is nothing to refuse.
  if (!*d.grammar) return;
  kx::set_grammar_refused_for_tests(d.grammar, true);
  const Json refused = kelvora::testing::extract_inline(fn, d.file, "x");
  kx::set_grammar_refused_for_tests(d.grammar, false);
  EXPECT_NE(refused["error"].get<std::string>().find("failed to load"), std::string::npos) << refused.dump();
  EXPECT_TRUE(refused["nodes"].empty());
}

TEST_P(EveryDedicated, UnreadableFileGivesTheOsError) {
  const Dedicated& d = dedicated()[GetParam()];
  if (!*d.grammar) GTEST_SKIP() << "no grammar: the missing text comes first";
  const auto fn = kx::detail::extractor_function(d.extractor);
  // The folder does not exist, so opening the file fails whatever the extractor.
  const kx::FileRecord r = fn(std::string("/nonexistent-dir/") + d.file);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_TRUE(r.edges.empty());
}

// 50,000 nested brackets and binary garbage: a record (at worst an error
// record), through the driver's safe call, never a crash.
TEST_P(EveryDedicated, DeepNestingAndGarbage) {
  const Dedicated& d = dedicated()[GetParam()];
  const auto fn = kx::detail::extractor_function(d.extractor);
  std::string deep = d.prefix;
  // For Go this gives `x := ` followed by 50000 opening and 50000 closing parentheses, so a walker
  // that recurses per level goes 50000 deep.
  for (int i = 0; i < 50000; ++i) deep += d.open;
  for (int i = 0; i < 50000; ++i) deep += d.close;
  deep += d.suffix;
  std::string garbage;
  // The multiplier is odd, so any 256 steps in a row give every byte value once, zero included.
  // The first bytes are 13, 252 and 235, and the product stays well within int.
  for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  // Must come before the extractions below, so that the deep text meets the raised limit.
  kx::detail::raise_recursion_limit();
  for (const std::string* content : {&deep, &garbage}) {
    kelvora::testing::TempTree tree;
    tree.write(d.file, *content);
    // Declared after the tree, so it is destroyed first, before the folder it points into.
    kelvora::testing::ScopedCwd cwd(tree.root());
    const kx::FileRecord r = kx::detail::safe_extract(fn, d.file);
    // Either outcome is accepted, but not a mix: a record with an error must hold no nodes.
    if (r.has_error()) {
      EXPECT_TRUE(r.nodes.empty());
    } else {
      EXPECT_FALSE(r.nodes.empty());  // at least the file node
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Extractors, EveryDedicated, ::testing::Range<size_t>(0, dedicated().size()),
                         [](const auto& info) {
                           // gtest requires unique test names. The grammar name serves for most
                           // rows, Fortran falls back to its extractor name, and the manifest row
                           // gets a suffix because it shares powershell with another.
                           const Dedicated& d = dedicated()[info.param];
                           const std::string extractor = d.extractor;
                           const bool manifest = extractor.size() > 9 && extractor.ends_with("_manifest");
                           return std::string(*d.grammar ? d.grammar : d.extractor) + (manifest ? "_manifest" : "");
                         });

}  // namespace
