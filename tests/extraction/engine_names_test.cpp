// Bound names, nested function declarations and the salted ids of Python
// definitions whose names differ only in underscores.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using namespace kelvora::extraction::detail;
using kelvora::testing::ParsedFile;
using Names = std::set<std::string>;

std::string salted(const std::string& plain, const std::string& name) {
  return make_id(plain, kelvora::support::sha1_hex(name).substr(0, 6));
}

std::map<std::string, std::string> label_to_id(const FileRecord& r) {
  std::map<std::string, std::string> out;
  for (const auto& n : r.nodes) out[n->value("label", "")] = n->value("id", "");
  return out;
}

TEST(PythonSaltedIds, OnlyTheSinglePublicNameKeepsThePlainId) {
  struct Case {
    const char* source;
    std::map<std::string, std::string> ids;  // label -> id
  } cases[] = {
      {"def get():\n    pass\n\ndef _get():\n    pass\n",
       {{"get()", "m_get"}, {"_get()", salted("m_get", "_get")}}},
      {"def _x():\n    pass\n\ndef __x():\n    pass\n",
       {{"_x()", salted("m_x", "_x")}, {"__x()", salted("m_x", "__x")}}},
      // __a sits under an if, so the pre-scan never saw it; it is salted by its own name all the same.
      {"def _a():\n    pass\n\ndef a():\n    pass\n\nif X:\n    def __a():\n        pass\n",
       {{"_a()", salted("m_a", "_a")}, {"a()", "m_a"}, {"__a()", salted("m_a", "__a")}}},
      {"class C:\n    def run(self):\n        pass\n    def _run(self):\n        pass\n",
       {{".run()", "m_c_run"}, {"._run()", salted("m_c_run", "_run")}}},
      // Two public spellings of one id: both salted.
      {"def get_():\n    pass\n\ndef get():\n    pass\n",
       {{"get_()", salted("m_get", "get_")}, {"get()", salted("m_get", "get")}}},
      // Ids fold case, and a name that is not ASCII may fold to an ASCII one's id.
      {"def Get():\n    pass\n\ndef _get():\n    pass\n",
       {{"Get()", "m_get"}, {"_get()", salted("m_get", "_get")}}},
      {"def \uff47\uff45\uff54():\n    pass\n\ndef _get():\n    pass\n",
       {{"\uff47\uff45\uff54()", "m_get"}, {"_get()", salted("m_get", "_get")}}},
      // A method's id may be a top-level function's.
      {"def c_run():\n    pass\n\nclass C:\n    def _run(self):\n        pass\n",
       {{"c_run()", "m_c_run"}, {"._run()", salted("m_c_run", "_run")}}},
      // The same letters split apart by an underscore make two ids: no group.
      {"def ab():\n    pass\n\ndef a_b():\n    pass\n", {{"ab()", "m_ab"}, {"a_b()", "m_a_b"}}},
  };
  for (const auto& c : cases) {
    const auto got = label_to_id(extract_generic("m.py", PYTHON_CONFIG(), std::string(c.source)));
    for (const auto& [label, id] : c.ids) EXPECT_EQ(got.at(label), id) << c.source << " " << label;
  }
}

TEST(PythonSaltedIds, DecoratedDefinitionsAreNotGrouped) {
  // A property and its private twin mint one id: the second adds no node.
  const FileRecord r = extract_generic(
      "m.py", PYTHON_CONFIG(),
      std::string("class C:\n    @property\n    def name(self):\n        pass\n    def _name(self):\n        pass\n"));
  const auto got = label_to_id(r);
  EXPECT_EQ(got.at(".name()"), "m_c_name");
  EXPECT_EQ(got.count("._name()"), 0u);
}

TEST(PythonBoundNames, ParametersAndLocalBindings) {
  ParsedFile p(PYTHON_CONFIG(), "m.py",
               "def f(self, x: int = 0, *args, **kw):\n"
               "    for a, (b, c) in z:\n        pass\n"
               "    if (w := 3):\n        pass\n"
               "    total += 1\n"
               "    obj.attr = 2\n"
               "    [q for q in r]\n"
               "    with open(p) as fh, lock:\n        pass\n"
               "    with pair() as (left, right):\n        pass\n"
               "    def inner():\n        hidden = 1\n"
               "    fn = lambda: (lam := 1)\n");
  const auto sx = p.syntax();
  EXPECT_EQ(python_local_bound_names(sx, p.find("function_definition")),
            (Names{"self", "x", "args", "kw", "a", "b", "c", "w", "q", "fh", "left", "right", "fn"}));
}

TEST(PythonBoundNames, ModuleScopeBindsAssignmentsLoopsAndWalrus) {
  ParsedFile p(PYTHON_CONFIG(), "m.py",
               "TABLE = {}\nfor i in range(3):\n    pass\nwith ctx() as c:\n    pass\n"
               "def f():\n    local = 1\nclass K:\n    attr = 2\n(y := 5)\n");
  EXPECT_EQ(python_module_bound_names(p.syntax(), p.root()), (Names{"TABLE", "i", "y"}));
  // A lambda's names are its own, but what the dispatch scan acts on inside it is gathered.
  ParsedFile q(PYTHON_CONFIG(), "m.py",
               "fn = lambda: (inner := [a, b])\nrun(fn)\ndef f():\n    x = [c]\nclass K:\n    y = {d: e}\n(z, w) = 1, 2\n");
  std::vector<TSNode> acts;
  EXPECT_EQ(python_module_bound_names(q.syntax(), q.root(), &acts), (Names{"fn", "z", "w"}));
  std::vector<std::string> texts;
  for (TSNode n : acts) texts.push_back(q.text(n));
  EXPECT_EQ(texts, (std::vector<std::string>{"fn = lambda: (inner := [a, b])", "[a, b]", "run(fn)", "(z, w) = 1, 2"}));
}

TEST(PythonNestedScan, NestedFunctionsGetScopesAndLexicalEntries) {
  ParsedFile p(PYTHON_CONFIG(), "m.py",
               "class A:\n    def m(self):\n        def helper():\n            def deepest():\n                pass\n"
               "        @wrap\n        def decorated():\n            pass\n"
               "        class Local:\n            def meth(self):\n                pass\n");
  const FileRecord r = p.run();
  const Walker& w = p.walker();
  EXPECT_EQ(w.scope_parents, (std::unordered_map<std::string, std::string>{{"m_a_m_helper", "m_a_m"},
                                                                          {"m_a_m_helper_deepest", "m_a_m_helper"},
                                                                          {"m_a_m_decorated", "m_a_m"},
                                                                          {"m_a_m_meth", "m_a_m"}}));
  EXPECT_EQ(w.lexical_ids.at("m_a_m"), (std::map<std::string, std::string>{{"helper", "m_a_m_helper"},
                                                                           {"decorated", "m_a_m_decorated"},
                                                                           {"meth", "m_a_m_meth"}}));
  EXPECT_EQ(w.lexical_ids.at("m_a_m_helper").at("helper"), "m_a_m_helper");
  EXPECT_EQ(w.lexical_ids.at("m_a_m_helper").at("deepest"), "m_a_m_helper_deepest");
  std::vector<std::string> owners;
  for (const auto& [owner, body] : w.function_bodies) owners.push_back(owner);
  EXPECT_EQ(owners, (std::vector<std::string>{"m_a_m", "m_a_m_helper", "m_a_m_helper_deepest", "m_a_m_decorated",
                                              "m_a_m_meth"}));
  // Each nested function is contained by the function it is declared in.
  std::vector<std::string> contains;
  for (const auto& e : r.edges)
    if (e->value("relation", "") == "contains") contains.push_back(e->value("source", "") + ">" + e->value("target", ""));
  EXPECT_EQ(contains, (std::vector<std::string>{"m_py>m_a", "m_a_m>m_a_m_helper", "m_a_m_helper>m_a_m_helper_deepest",
                                                "m_a_m>m_a_m_decorated", "m_a_m>m_a_m_meth"}));
  EXPECT_EQ(w.callable_defs.count("m_a_m_meth"), 1u);
}

// The walk that finds nested functions also gathers each function's bound
// names and the nodes the call pass acts on: both must match what a walk of
// that function alone finds.
TEST(PythonFunctionScan, GathersWhatSeparateWalksOfEachBodyFind) {
  const char* cases[] = {
      "def f(a, b=g()):\n    x = h(a)\n    def inner(c):\n        y = [k(c) for k in ks]\n        return {y: c}\n"
      "    return inner(x)\n",
      "class A:\n    def m(self):\n        @deco(z := make())\n        def wrapped(*args):\n            return call(args)\n"
      "        class Local:\n            attr = build()\n            def meth(self, q=(w := 2)):\n                run(q)\n"
      "        fn = lambda v: (lam := go(v))\n        with open(p) as fh, other() as (l, r):\n            read(fh)\n"
      "        return wrapped, Local, fn\n",
      "def outer():\n    for i in range(3):\n        def step():\n            def deeper():\n                pass\n"
      "            return deeper()\n    return step\n",
      // Broken heads and bodies: what each walk finds of them still agrees.
      "def f():\n    def (x):\n        hidden = g()\n    def h(:\n        y = k()\n    return h\n",
      // What the call pass acts on: calls (getattr too), collections, assignments, returns.
      "def f(cb):\n    table = {'a': helper, 'b': other}\n    items = [helper, cb]\n    pair = (helper, 1)\n"
      "    chosen = helper\n    getattr(obj, 'run')()\n    register(helper, key=other)\n    return helper\n"
      "def helper():\n    pass\ndef other():\n    pass\n",
  };
  for (const char* source : cases) {
    ParsedFile p(PYTHON_CONFIG(), "m.py", source);
    const FileRecord record = p.run();
    const Walker& w = p.walker();
    const Syntax sx = p.syntax();
    ASSERT_FALSE(w.function_bodies.empty()) << source;
    for (const auto& entry : w.function_bodies) {
      const std::string& owner = entry.first;
      const TSNode body = entry.second;
      EXPECT_EQ(w.local_bound_names.at(owner), python_local_bound_names(sx, ts_node_parent(body)))
          << source << " " << owner;
      std::vector<std::string> walked;
      each_in_order(sx, body, [&](TSNode n) {
        if (!ts_node_eq(n, body) && sx.is(n, K::function_definition)) return false;
        if (python_call_pass_acts_on(w, n)) walked.push_back(sx.text(n));
        return true;
      });
      std::vector<std::string> gathered;
      for (TSNode n : w.python_call_nodes.at(key_of(body))) gathered.push_back(sx.text(n));
      EXPECT_EQ(gathered, walked) << source << " " << owner;
    }
    // The call pass acting on the gathered nodes writes what it writes walking each body.
    ParsedFile walking(PYTHON_CONFIG(), "m.py", source);
    walking.walker().use_python_call_nodes = false;
    EXPECT_EQ(kelvora::support::dump_json(record.to_json()), kelvora::support::dump_json(walking.run().to_json()))
        << source;
  }
}

// Walks read from the shared array of a file's nodes visit what cursor walks
// visit, in the same order and at the same depths, subtrees skipped alike, each
// node made alike (position, alias); broken, empty and zero-width parts,
// comments between any two tokens, aliased and hidden nodes included, each
// with its symbol read in place as the runtime reads it. A field
// read through the array gives the runtime's own node (fields inherited from
// hidden children, fields that name hidden or no children included).
TEST(FlatTreeWalks, VisitWhatCursorWalksVisit) {
  struct Case {
    const LanguageConfig& (*config)();
    const char* source;
  };
  const Case cases[] = {
      {PYTHON_CONFIG, "def f(a):\n    def g(:\n        return [x for x in a]\n    return g\nclass C(B):\n    y = 1\n"},
      {PYTHON_CONFIG, ""},
      {PYTHON_CONFIG, "x = (1,\n"},
      {JAVA_CONFIG, "class A<T> { void m() { int x = ; foo(bar(1)); } interface I { } }"},
      {CPP_CONFIG, "int main() { if (x { return 0; } }"},
      {JS_CONFIG, "const f = () => { g(\n"},
      {PYTHON_CONFIG, "def f(a, # c\n      b): # d\n    return {k: v for k, v in a}  # e\n\n# f\n"},
      {PYTHON_CONFIG, "x = [\n  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,\n]\n"},
      {TS_CONFIG, "class A { m(): void { this.x.y(); } } // c\nexport { A as B };\n"},
      {CPP_CONFIG, "struct S { int /*a*/ f; }; template <class T> T g(S s) { return s.f /*b*/ + 1; }\n"},
      {RUBY_CONFIG, "module M\n  class C < B\n    def m(a) = a.b(1) # c\n  end\nend\n"},
      {JAVA_CONFIG, "\xef\xbb\xbf/* \xc3\xa9 */ class \xc3\x89 { \u00e9 f; }\n\tclass B {}\r\n"},
      // Type parameters, receiver types and calls in bodies, and the declarations inside them.
      {JAVA_CONFIG,
       "class A<T> extends B<T> { Svc s; <U> U m(List<U> xs, T t, Api... as) { Repo r = get(); r.save(s.go());\n"
       "  run(x -> x.f(), (Foo y) -> y.g()); new Runnable() { public void run() { Foo f = null; f.bar(); } };\n"
       "  class L<V> { V n(Repo r) { return r.q(); } } this.s.go(); return null; }\n"
       "  A() { super(); this.s = new Svc(); } static { Log l = new Log(); l.w(); } }\n"
       "class C extends A<Order> { Svc s; void k() { s.go(); } }\n"},
      // Subtrees that are their parents' last children, many levels at once, end together.
      {PYTHON_CONFIG, "f = lambda: lambda: lambda: not not x\nif a:\n    if b:\n        if c:\n            y = z = -w\n"},
      {PYTHON_CONFIG, "@d\nasync def f(a: int = 1, *b, **c) -> T:\n    return (yield g(h=1)[0].k)\n"},
  };
  using Field = std::tuple<const void*, uint32_t, uint32_t, uint32_t, uint32_t>;
  auto field_of = [](TSNode n) { return Field(n.id, n.context[0], n.context[1], n.context[2], n.context[3]); };
  // A node as a walk sees it: where it lies, its alias, and its depth.
  using Visit = std::vector<std::tuple<const void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>>;
  // Visits each node with its depth, keeping out of every third subtree.
  auto walk = [](TSNode from) {
    Visit out;
    std::size_t count = 0;
    each_in_order_at_depth(from, [&](TSNode n, uint32_t depth) {
      out.emplace_back(n.id, n.context[0], n.context[1], n.context[2], n.context[3], depth);
      return ++count % 3 != 0;
    });
    return out;
  };
  for (const Case& c : cases) {
    ParsedFile p(c.config(), "f", c.source);
    std::vector<TSNode> starts;
    each_in_order_at_depth(p.root(), [&](TSNode n, uint32_t) {
      starts.push_back(n);
      return true;
    });
    std::vector<Visit> by_cursor;
    std::vector<std::vector<const void*>> children_by_cursor;
    auto children = [](TSNode parent) {
      std::vector<const void*> out;
      for (ChildList list(parent); list; list.advance()) out.push_back(list.current().id);
      return out;
    };
    for (TSNode s : starts) {
      by_cursor.push_back(walk(s));
      children_by_cursor.push_back(children(s));
    }
    const std::string walked = kelvora::support::dump_json(p.run().to_json());
    const FlatTreeScope scope(p.root());
    const FlatTree* flat = FlatTreeScope::for_walk(p.root());
    ASSERT_NE(flat, nullptr) << c.source;
    EXPECT_EQ(flat->entries().size(), starts.size()) << c.source;
    std::vector<TSSymbol> symbols(flat->entries().size());
    kelvora_flat_symbols(flat->entries().data(), symbols.size(), symbols.data());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(symbols[i], ts_node_symbol(starts[i])) << c.source << " node " << i;
      // Each node is found in the array, or its walks would quietly take a cursor.
      flat->note(0);
      EXPECT_EQ(flat->index_of(starts[i]), i) << c.source << " node " << i;
      EXPECT_EQ(walk(starts[i]), by_cursor[i]) << c.source << " from node " << i;
      EXPECT_EQ(children(starts[i]), children_by_cursor[i]) << c.source << " children of node " << i;
      const uint32_t fields = ts_language_field_count(ts_node_language(starts[i]));
      for (TSFieldId f = 1; f <= fields; ++f) {
        const TSNode expected = ts_node_child_by_field_id(starts[i], f);
        EXPECT_EQ(field_of(field_child(starts[i], f)), field_of(expected))
            << c.source << " node " << i << " field " << ts_language_field_name_for_id(ts_node_language(starts[i]), f);
        // The array's answer stands on its own: a wrong one must not hide behind the runtime's.
        bool none = false;
        const void* target = kelvora_field_target(starts[i], f, &none);
        EXPECT_TRUE(target != nullptr || none) << c.source << " node " << i << " field " << f;
        EXPECT_EQ(target, expected.id) << c.source << " node " << i << " field " << f;
      }
    }
    // The whole walker reads the same file the same way.
    ParsedFile again(c.config(), "f", c.source);
    const FlatTreeScope again_scope(again.root());
    EXPECT_EQ(kelvora::support::dump_json(again.run().to_json()), walked) << c.source;
    // A Java file's later passes read its marked nodes instead of walking.
    if (c.config == JAVA_CONFIG) {
      EXPECT_NE(again.walker().java_marks.flat, nullptr) << c.source;
    }
  }
}

TEST(JsBoundNames, PatternsBindTheirLocalNames) {
  ParsedFile js(JS_CONFIG(), "m.js",
                "function f({a, b: c}, [d, ...e], f = g) {\n  let h = 1;\n  for (const k in o) {}\n"
                "  const cb = () => { const hidden = 2; };\n  class K { m() { var inner; } }\n}\n");
  EXPECT_EQ(js_local_bound_names(js.syntax(), js.find("function_declaration")),
            (Names{"a", "c", "d", "e", "f", "h", "k", "cb"}));
  // A TypeScript parameter with a default is no assignment pattern: its default's names are walked too.
  ParsedFile ts(TS_CONFIG(), "m.ts", "function f(x: number = y) {}\n");
  EXPECT_EQ(js_local_bound_names(ts.syntax(), ts.find("function_declaration")), (Names{"x", "y"}));
}

TEST(JsBoundNames, ModuleScopeLeavesFunctionValuesUnbound) {
  ParsedFile js(JS_CONFIG(), "m.js",
                "const handler = () => {};\nconst table = { a: handler };\nlet fn = function () {};\n"
                "var plain;\nfunction g() { const local = 1; }\n");
  EXPECT_EQ(js_module_bound_names(js.syntax(), js.root()), (Names{"table", "plain"}));
}

TEST(JsDispatchValues, IdentifierValuesOfLiteralsInOrder) {
  ParsedFile js(JS_CONFIG(), "m.js", "x = { a, b: c, d: 1, m() {} };\ny = [p, 1, q];\n");
  const auto sx = js.syntax();
  std::vector<std::string> object, array;
  for (TSNode n : js_dispatch_value_idents(sx, js.find("object"))) object.push_back(sx.text(n));
  for (TSNode n : js_dispatch_value_idents(sx, js.find("array"))) array.push_back(sx.text(n));
  EXPECT_EQ(object, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(array, (std::vector<std::string>{"p", "q"}));
}

TEST(JsNestedScan, DeclarationsInsideCallbacksAreScopedToTheEnclosingFunction) {
  ParsedFile js(JS_CONFIG(), "m.js",
                "function outer() {\n  run(function () {\n    function a() {\n      function b() {}\n    }\n  });\n"
                "  if (x) { function c() {} }\n}\n");
  const FileRecord r = js.run();
  std::vector<std::string> contains;
  for (const auto& e : r.edges)
    if (e->value("relation", "") == "contains") contains.push_back(e->value("source", "") + ">" + e->value("target", ""));
  EXPECT_EQ(contains, (std::vector<std::string>{"m_js>m_outer", "m_outer>m_outer_a", "m_outer_a>m_outer_a_b",
                                                "m_outer>m_outer_c"}));
  EXPECT_EQ(js.walker().local_bound_names.count("m_outer_a_b"), 1u);
}

}  // namespace
