// The Verilog extractor: the syntax-tree pass (modules, functions, tasks,
// imports, instantiations) and the text pass over SystemVerilog classes
// (bases, interfaces, field, result and parameter types, lines kept through
// comment removal), with its helpers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/verilog.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;

namespace {

// "source>target:relation[:context]@line" per edge.
std::vector<std::string> edges_of(const Json& r) {
  std::vector<std::string> out;
  for (const auto& e : r["edges"]) {
    std::string key = e["source"].get<std::string>() + ">" + e["target"].get<std::string>() + ":" +
                      e["relation"].get<std::string>();
    // Only some relations carry a context, so the key gets that part just when the edge has one.
    if (e.contains("context")) key += ":" + e["context"].get<std::string>();
    out.push_back(key + "@" + e["source_location"].get<std::string>());
  }
  return out;
}

TEST(VerilogExtractor, Cases) {
  const std::vector<kelvora::testing::RecordCase> cases = {
      {"a module with functions, a task and an instantiation",
       "module top;\n  function int add(int a);\n    return a;\n  endfunction\n  function void clr();\n"
       "  endfunction\n  task run;\n  endtask\n  sub u1();\nendmodule\n",
       {"d_t_top top L1", "d_t_top_add add() L2", "d_t_top_clr clr() L5", "d_t_top_run run L7", "sub sub L9"},
       {"d_t_sv>d_t_top:defines@L1", "d_t_top>d_t_top_add:contains@L2", "d_t_top>d_t_top_clr:contains@L5",
        "d_t_top>d_t_top_run:contains@L7", "d_t_top>sub:instantiates@L9"}},
      {"a function outside any module hangs from the file",
       "function int f(int a);\n  return a;\nendfunction\n",
       {"d_t_sv_f f() L1"},
       {"d_t_sv>d_t_sv_f:contains@L1"}},
      {"imports from the module inside it, from the file outside",
       "import pkg_a::*;\nmodule m;\n  import pkg_b::thing;\nendmodule\n",
       {"pkg_a pkg_a L1", "d_t_m m L2", "pkg_b pkg_b L3"},
       {"d_t_sv>pkg_a:imports_from@L1", "d_t_sv>d_t_m:defines@L2", "d_t_m>pkg_b:imports_from@L3"}},
      {"a type parameter is never referenced; the base gets a file-scoped node",
       "class Box #(type T = int) extends Base #(T);\n  T item;\nendclass\n",
       {"d_t_box Box L1", "d_t_base Base L1"},
       {"d_t_sv>d_t_box:defines@L1", "d_t_box>d_t_base:inherits@L1"}},
      {"field types and their type arguments; built-in words give nothing",
       "class C;\n  Pair #(Key, Val) p;\n  int n;\n  rand mailbox #(Msg) mb;\nendclass\n",
       {"d_t_c C L1", "d_t_pair Pair L2", "d_t_key Key L2", "d_t_val Val L2", "d_t_msg Msg L4"},
       {"d_t_sv>d_t_c:defines@L1", "d_t_c>d_t_pair:references:field@L2", "d_t_c>d_t_key:references:generic_arg@L2",
        "d_t_c>d_t_val:references:generic_arg@L2", "d_t_c>d_t_msg:references:generic_arg@L4"}},
      {"a field of the class's own type points back at the class",
       "class Node;\n  Node next;\nendclass\n",
       {"d_t_node Node L1"},
       {"d_t_sv>d_t_node:defines@L1", "d_t_node>d_t_node:references:field@L2"}},
      {"a method's result and parameter types; a constructor without result type is no method",
       "class S;\n  function Result compute(input Item a, ref Cfg #(W) c);\n    Local tmp;\n  endfunction\n"
       "  function new();\n  endfunction\nendclass\n",
       {"d_t_s S L1", "d_t_s_compute compute L2", "d_t_result Result L2", "d_t_item Item L2", "d_t_cfg Cfg L2",
        "d_t_w W L2"},
       {"d_t_sv>d_t_s:defines@L1", "d_t_s>d_t_s_compute:method@L2", "d_t_s_compute>d_t_result:references:return_type@L2",
        "d_t_s_compute>d_t_item:references:parameter_type@L2", "d_t_s_compute>d_t_cfg:references:parameter_type@L2",
        "d_t_s_compute>d_t_w:references:generic_arg@L2"}},
      {"comments keep lines; a class inside a comment is none",
       "/* a\n   class Fake; endclass\n*/\n// class Other;\nclass\n  Real\n  extends Base;\n  Item i;\n"
       "  function Item get(Key k);\n  endfunction\nendclass\n",
       {"d_t_real Real L5", "d_t_base Base L5", "d_t_item Item L8", "d_t_real_get get L9", "d_t_key Key L9"},
       {"d_t_sv>d_t_real:defines@L5", "d_t_real>d_t_base:inherits@L5", "d_t_real>d_t_item:references:field@L8",
        "d_t_real>d_t_real_get:method@L9", "d_t_real_get>d_t_item:references:return_type@L9",
        "d_t_real_get>d_t_key:references:parameter_type@L9"}},
      {"interface classes and implements; a forward typedef is passed over",
       "typedef class Impl;\ninterface class IF;\nendclass\nclass Impl implements IF, Other #(int);\nendclass\n",
       {"d_t_if IF L2", "d_t_impl Impl L4", "d_t_other Other L4"},
       {"d_t_sv>d_t_if:defines@L2", "d_t_sv>d_t_impl:defines@L4", "d_t_impl>d_t_if:implements@L4",
        "d_t_impl>d_t_other:implements@L4"}},
      {"a label the tree pass made is met, not made again",
       "module Engine;\nendmodule\nclass Car;\n  Engine e;\nendclass\n",
       {"d_t_engine Engine L1", "d_t_car Car L3"},
       {"d_t_sv>d_t_engine:defines@L1", "d_t_sv>d_t_car:defines@L3", "d_t_car>d_t_engine:references:field@L4"}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_verilog, "d/t.sv", c.source);
    // An assertion that stops the test, since front() on an empty vector is undefined.
    ASSERT_FALSE(r["nodes"].empty()) << c.name << "\n" << r.dump();
    std::vector<std::string> nodes = kelvora::testing::node_keys(r);
    EXPECT_EQ(nodes.front(), "d_t_sv t.sv L1") << c.name;
    // The file node has just been checked and is the same for all cases, so the tables leave it
    // out.
    nodes.erase(nodes.begin());
    EXPECT_EQ(nodes, c.nodes) << c.name << "\n" << r.dump();
    EXPECT_EQ(edges_of(r), c.edges) << c.name << "\n" << r.dump();
    // Unlike the other extractors' records in these tests, every node and edge here must carry a
    // confidence score.
    for (const char* list : {"nodes", "edges"})
      for (const auto& item : r[list]) EXPECT_EQ(item["confidence_score"], 1.0) << c.name << " " << item.dump();
  }
}

TEST(VerilogExtractor, RecordShapes) {
  const Json r = kelvora::testing::extract_inline(ke::extract_verilog, "d/t.v", "module m;\nendmodule\n");
  // The exact text fixes the order of the keys and the place of "confidence_score" in nodes and
  // edges. The ".v" suffix shows in the file's id, "d_t_v", but not in the module's, "d_t_m".
  EXPECT_EQ(r.dump(),
            R"({"nodes":[{"id":"d_t_v","label":"t.v","file_type":"code","source_file":"d/t.v","source_location":"L1",)"
            R"("confidence_score":1.0},{"id":"d_t_m","label":"m","file_type":"code","source_file":"d/t.v",)"
            R"("source_location":"L1","confidence_score":1.0}],"edges":[{"source":"d_t_v","target":"d_t_m",)"
            R"("relation":"defines","confidence":"EXTRACTED","confidence_score":1.0,"source_file":"d/t.v",)"
            R"("source_location":"L1","weight":1.0}]})");
}

TEST(VerilogTextPass, Helpers) {
  EXPECT_EQ(ke::detail::sv_strip_comments("a /* x\ny */ b // c\nd"), "a \n b \nd");
  // A block comment that never closes is left in the text, so the x after it survives.
  EXPECT_EQ(ke::detail::sv_strip_comments("open /* never closed\nx"), "open /* never closed\nx");

  // A comma splits only outside parentheses, which keeps "B #(C, D)" whole, and empty pieces are
  // dropped. The surplus ")" after "(E,F)" must not push the depth below zero, or the comma before
  // G would no longer split.
  EXPECT_EQ(ke::detail::sv_split_type_list(" A, B #(C, D) ,, (E,F)) , G"),
            (std::vector<std::string>{"A", "B #(C, D)", "(E,F))", "G"}));
  // The same rule at the very start of the text: a closing parenthesis with nothing open leaves
  // the next comma a separator.
  EXPECT_EQ(ke::detail::sv_split_type_list("), X"), (std::vector<std::string>{")", "X"}));

  struct Case {
    const char* text;
    // Sets the role of the outermost name only: "type" when false, "generic_arg" when true. Names
    // inside "#( )" are generic arguments in either case.
    bool generic;
    std::vector<std::pair<std::string, std::string>> refs;
  };
  // In the Map case the walk goes into nested arguments and yields K, Q and V, while the named
  // argument .WIDTH(8) yields nothing. A built-in word such as mailbox is left out itself, but its
  // arguments are still read.
  const std::vector<Case> cases = {
      {"  ", false, {}},
      {"Foo", false, {{"Foo", "type"}}},
      {"Foo", true, {{"Foo", "generic_arg"}}},
      {"int", false, {}},
      {"endfunction", false, {}},
      {"T", false, {}},
      {"Map #(K, Q #(V), .WIDTH(8))", false, {{"Map", "type"}, {"K", "generic_arg"}, {"Q", "generic_arg"}, {"V", "generic_arg"}}},
      {"mailbox #(T, U)", false, {{"U", "generic_arg"}}},
  };
  for (const auto& c : cases) {
    // The set {"T"} stands for the type parameters of the enclosing class. They are skipped at any
    // depth, which is why "mailbox #(T, U)" leaves U alone.
    EXPECT_EQ(ke::detail::sv_collect_type_refs(c.text, c.generic, {"T"}), c.refs) << c.text;
  }
}

}  // namespace
