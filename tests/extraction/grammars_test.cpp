// Every linked grammar parses a short sample of its language without error.
#include "kelvora/extraction/grammars.hpp"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <memory>
#include <set>
#include <string>

namespace {

using kelvora::extraction::grammar;
using kelvora::extraction::grammar_table;

// Runs real parses against the linked grammars, with one small source text per language in
// SAMPLES. The parameterised test checks that a grammar's ABI fits the runtime, then parses its
// sample and inspects the root node. The registry tests hold SAMPLES and grammar_table() to the
// same set of names, check lookups of unknown names, and feed malformed input to several parsers.
// Parsers and trees come from a C API, so the tests own them through unique_ptr with the two
// deleters.
struct Sample {
  // The key for grammar(), and also the suffix of the test name, so it is limited to letters,
  // digits and underscores.
  const char* language;
  // The type expected at the top of the tree. It varies by grammar: "module" for Python, "chunk"
  // for Lua, "root" for Pascal.
  const char* root_type;
  const char* source;
};

// Needs exactly one row per registered grammar. Samples must be fully valid, since a single error
// node fails the test. The "php" text opens with a <?php tag, while "php_only" starts straight
// with code.
const Sample SAMPLES[] = {
    {"python", "module", "import os\n\nclass A(B):\n    def f(self, x):\n        return os.path.join(x)\n"},
    {"javascript", "program", "import x from './x.js';\nexport function f(a) { return a?.b ?? x(); }\n"},
    {"typescript", "program", "interface I { a: number }\nexport class C implements I { a = 1; m(): void {} }\n"},
    {"tsx", "program", "const App = (p: {n: string}) => <div className=\"a\">{p.n}</div>;\n"},
    {"java", "program", "package a.b;\nimport java.util.List;\npublic class C extends D { void m() { x.y(); } }\n"},
    {"c", "translation_unit", "#include <stdio.h>\nstruct s { int a; };\nint main(void) { printf(\"%d\", 1); return 0; }\n"},
    {"cpp", "translation_unit", "#include <vector>\nnamespace n { template <class T> class C : public B { void f() override; }; }\n"},
    {"ruby", "program", "require 'json'\nmodule M\n  class C < B\n    def f(x) = x + 1\n  end\nend\n"},
    {"c_sharp", "compilation_unit", "using System;\nnamespace N { public class C : B { public void M() { Console.WriteLine(1); } } }\n"},
    {"kotlin", "source_file", "package a\nimport b.C\nclass D(val x: Int) : C() {\n    fun f(): Int = x\n}\n"},
    {"scala", "compilation_unit", "package a\nobject O extends App { def f(x: Int): Int = x + 1 }\n"},
    {"php", "program", "<?php\nnamespace A;\nuse B\\C;\nclass D extends C { public function f() { return $this->g(); } }\n"},
    {"php_only", "program", "namespace A;\nfunction f($x) { return $x; }\n"},
    {"lua", "chunk", "local m = require('m')\nfunction M.f(x) return m.g(x) end\n"},
    {"swift", "source_file", "import Foundation\nclass C: B { func f(x: Int) -> Int { return x } }\n"},
    {"bash", "program", "#!/bin/bash\nsource ./lib.sh\nf() { echo \"$1\"; }\nf a\n"},
    {"elixir", "source", "defmodule M do\n  def f(x), do: x + 1\nend\n"},
    {"go", "source_file", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(1) }\n"},
    {"json", "document", "{\"a\": [1, 2.5, null, true, \"x\"]}\n"},
    {"julia", "source_file", "module M\nfunction f(x)\n  return x + 1\nend\nend\n"},
    {"objc", "translation_unit", "#import <Foundation/Foundation.h>\n@interface C : NSObject\n- (void)f;\n@end\n"},
    {"powershell", "program", "function Get-X {\n    param($a)\n    Write-Output $a\n}\nGet-X -a 1\n"},
    {"rust", "source_file", "use std::fmt;\nstruct S { a: i32 }\nimpl S { fn f(&self) -> i32 { self.a } }\n"},
    {"verilog", "source_file", "module m(input a, output b);\n  assign b = a;\nendmodule\n"},
    {"zig", "source_file", "const std = @import(\"std\");\npub fn main() void { std.debug.print(\"x\", .{}); }\n"},
    {"groovy", "program", "class C extends B { int f(int x) { return g(x); } }\n"},
    {"commonlisp", "source", "(defun f (x) (+ x 1))\n"},
    {"ocaml", "compilation_unit", "let f x = x + 1\nmodule M = struct let g = f end\n"},
    {"ocaml_interface", "compilation_unit", "val f : int -> int\n"},
    {"pascal", "root", "program P;\nbegin\n  WriteLn('x');\nend.\n"},
    {"sql", "program", "SELECT a, b FROM t WHERE a = 1;\n"},
    {"hcl", "config_file", "resource \"aws_s3_bucket\" \"b\" {\n  bucket = \"x\"\n}\n"},
};

// Lets unique_ptr free the parser on each way out, including the early return of a failed ASSERT.
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

class GrammarSample : public testing::TestWithParam<Sample> {};

TEST_P(GrammarSample, ParsesWithoutError) {
  const Sample& s = GetParam();
  const TSLanguage* lang = grammar(s.language);
  ASSERT_NE(lang, nullptr) << s.language;
  // The parser refuses a language whose ABI lies outside the runtime's range. Checking both bounds
  // first shows which side was missed, before the fatal check below ends the test.
  uint32_t abi = ts_language_abi_version(lang);
  EXPECT_GE(abi, static_cast<uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
  EXPECT_LE(abi, static_cast<uint32_t>(TREE_SITTER_LANGUAGE_VERSION));

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ASSERT_TRUE(ts_parser_set_language(parser.get(), lang));
  std::string src = s.source;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())));
  // Parsing yields null when no tree could be produced at all. Syntax errors do not cause that;
  // they appear inside the tree and are caught below.
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree.get());
  EXPECT_STREQ(ts_node_type(root), s.root_type);
  // Covers the whole tree, not just the root node, so an error deep inside the sample is found
  // too.
  EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
}

INSTANTIATE_TEST_SUITE_P(AllGrammars, GrammarSample, testing::ValuesIn(SAMPLES),
                         [](const testing::TestParamInfo<Sample>& info) { return std::string(info.param.language); });

TEST(GrammarRegistry, EveryLinkedGrammarHasASample) {
  std::set<std::string> sampled;
  for (const auto& s : SAMPLES) sampled.insert(s.language);
  std::set<std::string> names;
  for (const auto& g : grammar_table()) {
    // insert reports false in its second member when the name is already present, which exposes a
    // grammar registered twice.
    EXPECT_TRUE(names.insert(std::string(g.name)).second) << "duplicate " << g.name;
    EXPECT_TRUE(sampled.count(std::string(g.name))) << "no sample for " << g.name;
  }
  // The loop shows that each registered name has a sample. Equal sizes then rule out the reverse
  // case: 32 samples against 31 grammars would pass the loop but fail here.
  EXPECT_EQ(names.size(), sampled.size());
}

// An unknown or empty name must give null, not some default grammar, since callers can only detect
// absence that way.
TEST(GrammarRegistry, UnknownNameIsAbsent) {
  EXPECT_EQ(grammar("fortran"), nullptr);
  EXPECT_EQ(grammar(""), nullptr);
  EXPECT_FALSE(kelvora::extraction::has_grammar("dm"));
}

TEST(GrammarRegistry, HostileInputEndsAsATreeNotACrash) {
  // Deep nesting, binary bytes and invalid UTF-8 must come back as a tree with errors.
  std::string deep(50000, '[');
  // The explicit length of 13 is needed because the first byte is zero, and a plain C string would
  // end there. The byte c3 opens a two-byte UTF-8 sequence that "(" cannot complete.
  std::string binary("\x00\xff\xfe\x80garbage\xc3(", 13);
  for (const char* name : {"python", "javascript", "cpp", "swift", "json", "ruby"}) {
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    ASSERT_TRUE(ts_parser_set_language(parser.get(), grammar(name)));
    // Both inputs go through the same parser, so the second parse also shows that it is still
    // usable after the first.
    for (const std::string& src : {deep, binary}) {
      std::unique_ptr<TSTree, TreeDeleter> tree(
          ts_parser_parse_string(parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())));
      // Only the existence of a tree is asserted; its root type and error state are not examined.
      ASSERT_NE(tree, nullptr) << name;
    }
  }
}

}  // namespace
