// The generic walker's call pass: one fixture per configuration with its exact
// call-pass edges and raw calls, the binding and deferral rules, references by
// value, the PHP framework edges, deep trees, and the shared direct-call pass
// binding the raw calls of two-file trees.
#include "kelvora/extraction/engine_calls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/source_case.hpp"
#include "common/temp_tree.hpp"
#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/direct_calls.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::Json;
using kelvora::testing::SourceCase;
using kelvora::Record;
using kelvora::testing::ParsedFile;
using kelvora::testing::TempTree;

// Separates the call pass's edges from the structural ones that the same extraction produces. The
// last test looks at a key instead of the relation: a dynamic import has the ordinary relation
// imports_from and is recognised by carrying "deferred", whatever value that key holds.
bool is_call_pass_edge(const Record& e) {
  const std::string relation = e.value("relation", "");
  return relation == "calls" || relation == "indirect_call" || relation == "uses_config" || relation == "bound_to" ||
         relation == "uses_static_prop" || relation == "references_constant" || e.contains("deferred");
}

// ---- one fixture per configuration ----

struct CallFixture {
  const char* name;
  // A function rather than the configuration itself, so filling the static table builds no
  // configuration; that is left to the call inside the test.
  const LanguageConfig& (*config)();
  const char* file;  // under fixtures/calls; the expected record is FILE.json beside it
};

// The names become part of the GoogleTest test names, so they must be unique and consist of
// letters, digits or underscores. A new configuration needs a row here and two files in the
// fixture folder: the source and its expected record.
const CallFixture CALL_FIXTURES[] = {
    {"Python", PYTHON_CONFIG, "app.py"},
    {"JavaScript", JS_CONFIG, "app.js"},
    {"TypeScript", TS_CONFIG, "app.ts"},
    {"Tsx", TSX_CONFIG, "app.tsx"},
    {"Java", JAVA_CONFIG, "Orders.java"},
    {"Groovy", GROOVY_CONFIG, "Build.groovy"},
    {"C", C_CONFIG, "io.c"},
    {"Cpp", CPP_CONFIG, "engine.cpp"},
    {"Ruby", RUBY_CONFIG, "shop.rb"},
    {"CSharp", CSHARP_CONFIG, "Orders.cs"},
    {"Kotlin", KOTLIN_CONFIG, "App.kt"},
    {"Scala", SCALA_CONFIG, "App.scala"},
    {"Php", PHP_CONFIG, "Shop.php"},
    {"Lua", LUA_CONFIG, "app.lua"},
    {"Swift", SWIFT_CONFIG, "Feed.swift"},
};

// Needs no state of its own; the parameter is the whole input of a run.
class CallPassFixtures : public ::testing::TestWithParam<CallFixture> {};

// What each fixture shows (see the comments of the sources themselves):
// Python: recursion, self/super calls bound by bare name, deferred member
//   calls, built-ins dropped, locals dropped, lexical scopes before the index,
//   references by value in arguments, tables, returns and the module table.
// JavaScript/TypeScript/TSX: callbacks count for the enclosing function, a
//   lower-case receiver binds to the method defined last, this-field and
//   capitalised receivers defer, catch bindings shadow, a dynamic import is no call.
// Java: member calls always defer with "java"; plain calls bind.
// Groovy: every call is plain. C: field calls have no receiver.
// C++: qualified calls keep their scope; template calls are ignored.
// Ruby: receivers and constant paths; the mixin record comes last.
// C#: receivers this/base/fields defer with "csharp"; a generic call binds.
// Kotlin: the qualified prefix of long chains; initializers of class and file.
// Scala, Lua, Swift: member calls bind by bare name first.
// PHP: static calls name their class; static properties, class constants,
//   container bindings.
TEST_P(CallPassFixtures, CallEdgesAndRawCallsAreExact) {
  const CallFixture& f = GetParam();
  // The path is fixed at build time and points into the source tree, so the test does not depend
  // on the working directory, and the update mode below rewrites the fixtures in place.
  const std::string dir = std::string(KELVORA_SOURCE_DIR) + "/tests/extraction/fixtures/calls/";
  const std::string source = kelvora::support::read_file_bytes(dir + f.file);
  // The extractor gets the short path "calls/..." and the source text separately. Ids and
  // locations are derived from the path, so the expected records stay the same wherever the source
  // tree lies.
  const FileRecord r = extract_generic(std::string("calls/") + f.file, f.config(), source);
  ASSERT_FALSE(r.has_error()) << r.error();
  Json actual = Json::object();
  // Created up front, so a fixture without call edges gives an empty array and not a missing key.
  // The same holds for raw_calls below.
  actual["edges"] = Json::array();
  for (const auto& e : r.edges)
    if (is_call_pass_edge(*e)) actual["edges"].push_back(e->to_json());
  actual["raw_calls"] = Json::array();
  for (const auto& c : *r.raw_calls) actual["raw_calls"].push_back(c->to_json());
  // Being set is enough, whatever the value. The stream is a temporary that closes at the end of
  // its statement, so the file is complete when it is read back just below. In this mode the
  // comparison therefore checks the new record against itself, and the changed fixtures have to be
  // judged by their diff.
  if (std::getenv("KELVORA_UPDATE_FIXTURES")) {
    std::ofstream(dir + f.file + ".json", std::ios::binary) << actual.dump(1) << "\n";
  }
  const Json expected = kelvora::support::parse_json(kelvora::support::read_file_bytes(dir + f.file + ".json"));
  // Both sides are dumped with an indent, so a mismatch is reported line by line.
  EXPECT_EQ(actual.dump(1), expected.dump(1));
}

INSTANTIATE_TEST_SUITE_P(PerConfiguration, CallPassFixtures, ::testing::ValuesIn(CALL_FIXTURES),
                         [](const ::testing::TestParamInfo<CallFixture>& info) {
                           // Gives readable names, such as
                           // PerConfiguration/CallPassFixtures.CallEdgesAndRawCallsAreExact/Python,
                           // which can be used in a test filter.
                           return std::string(info.param.name);
                         });

// ---- edge cases, as short summaries ----

// "calls a->b L3" for call-pass edges, "raw a: callee ..." for raw calls, in record order.
std::vector<std::string> call_summary(const FileRecord& r) {
  std::vector<std::string> out;
  // Edges come first and raw calls after them, each in the order of the record, so the expected
  // lists below also pin that order.
  for (const auto& rec : r.edges) {
    const Record& e = *rec;
    if (!is_call_pass_edge(e)) continue;
    std::string s = e.value("relation", "") + " " + e.value("source", "") + "->" + e.value("target", "");
    // The usual context "call" is left out to keep the lines short. Another one is shown, as in
    // "indirect_call b_f->b_h argument L5".
    if (e.contains("context") && e["context"] != "call") s += " " + e.value("context", "");
    out.push_back(s + " " + e.value("source_location", ""));
  }
  for (const auto& rec : *r.raw_calls) {
    const Record& c = *rec;
    std::string s = "raw " + c.value("caller_nid", "") + ": " + c.value("callee", "");
    if (c.value("is_member_call", false)) s += " member";
    // A receiver that is null and one that is absent look the same here: a.b.g() in Python gives
    // "g member" with no recv part.
    if (c.contains("receiver") && c["receiver"].is_string()) s += " recv=" + c.value("receiver", "");
    if (c.value("indirect", false)) s += " indirect=" + c.value("context", "");
    // For these keys a present null does differ from an absent key. A Ruby call on Api prints
    // receiver_type=null, while a Python call prints nothing for it.
    for (const char* key : {"lang", "qualified_prefix", "receiver_type"})
      if (c.contains(key))
        s += std::string(" ") + key + "=" + (c[key].is_string() ? c[key].get<std::string>() : "null");
    out.push_back(s + " " + c.value("source_location", ""));
  }
  return out;
}

// Uses EXPECT throughout, so one failing case does not hide the ones after it, and each message
// starts with the sentence that describes the case.
void run_cases(const std::vector<SourceCase>& cases) {
  for (const auto& c : cases) {
    const FileRecord r = extract_generic(c.path, c.config(), std::string(c.source));
    EXPECT_FALSE(r.has_error()) << c.what << ": " << r.error();
    EXPECT_EQ(call_summary(r), c.expected) << c.what;
  }
}

// The expected strings use node ids made of the path without its suffix, the enclosing names and
// the name itself, all in lower case: m_a_f is method f of class A in m.py. The file node keeps
// its suffix, as in lib_t_lua for lib/t.lua.
TEST(CallPass, BindingAndDeferral) {
  run_cases({
      {"a recursive function calls itself",
       PYTHON_CONFIG,
       "r.py",
       "def f(n):\n    return f(n - 1)\n",
       {"calls r_f->r_f L2"}},
      {"a Python call of a parameter or local is dropped",
       PYTHON_CONFIG,
       "p.py",
       "def f(cb, xs):\n    g = make()\n    cb(1)\n    g()\n    for h in xs:\n        h()\n",
       {"raw p_f: make L2"}},
      {"a local name does not shadow a definition of the file",
       PYTHON_CONFIG,
       "s.py",
       "def g():\n    pass\n\ndef f(g):\n    g()\n",
       {"calls s_f->s_g L5"}},
      {"built-in plain calls are dropped, built-in member calls defer",
       PYTHON_CONFIG,
       "b.py",
       "def print():\n    pass\n\ndef f(o):\n    print(1)\n    o.print()\n    self.len()\n",
       {"raw b_f: print member recv=o L6", "raw b_f: len member recv=self L7"}},
      {"Python receivers self, cls and super bind by bare name; others defer",
       PYTHON_CONFIG,
       "m.py",
       "class A:\n    def g(self):\n        pass\n    def f(self):\n        self.g()\n        cls.g()\n"
       "        super().g()\n        other.g()\n        a.b.g()\n        g()\n",
       // The plain g() finds the method by its bare name too.
       {"calls m_a_f->m_a_g L5", "raw m_a_f: g member recv=other L8", "raw m_a_f: g member L9"}},
      {"a nested function binds before a module function of the same name",
       PYTHON_CONFIG,
       "n.py",
       "def h():\n    pass\n\ndef outer():\n    def h():\n        pass\n    def inner():\n        h()\n    h()\n"
       "\ndef other():\n    h()\n",
       {"calls n_outer->n_outer_h L9", "calls n_outer_inner->n_outer_h L8", "calls n_other->n_h L12"}},
      {"a call binds once per caller and target, at its first line",
       PYTHON_CONFIG,
       "o.py",
       "def g():\n    pass\n\ndef f():\n    g()\n    g()\n",
       {"calls o_f->o_g L5"}},
      {"raw calls are never deduplicated",
       PYTHON_CONFIG,
       "d.py",
       "def f(o):\n    o.x()\n    o.x()\n",
       {"raw d_f: x member recv=o L2", "raw d_f: x member recv=o L3"}},
      {"a call may bind to any labelled node, the file node included",
       LUA_CONFIG,
       "lib/t.lua",
       "function f() t.lua() end\n",
       {"calls lib_t_f->lib_t_lua L1"}},
      {"a lower-case, this or self receiver binds to the definition made last",
       JS_CONFIG,
       "j.js",
       "class A { run() {} }\nclass B { run() {} }\nfunction f(a) { a.run(); }\nfunction g() { this.run(); }\n",
       {"calls j_f->j_b_run L3", "calls j_g->j_b_run L4"}},
      {"capitalised and this-field receivers defer",
       JS_CONFIG,
       "k.js",
       "function run() {}\nfunction f() { Api.run(); this.svc.run(); }\n",
       {"raw k_f: run member recv=Api L2", "raw k_f: run member recv=svc L2"}},
      {"a Java member call on a local defers even when the file defines the method",
       JAVA_CONFIG,
       "A.java",
       "class A {\n  void g() {}\n  void f(A a) {\n    a.g();\n    g();\n    this.g();\n  }\n}\n",
       {"calls a_a_f->a_a_g L5", "raw a_a_f: g member recv=a lang=java receiver_type=A L4",
        "raw a_a_f: g member recv=this lang=java L6"}},
      {"C# member calls with a receiver defer; without one they bind",
       CSHARP_CONFIG,
       "C.cs",
       "class C {\n  void G() {}\n  void H() {}\n  void F() {\n    G();\n    x.G();\n    a.b.H();\n  }\n}\n",
       {"calls c_c_f->c_c_g L5", "calls c_c_f->c_c_h L7", "raw c_c_f: G member recv=x lang=csharp L6"}},
      {"Ruby receivers: constants and paths defer; a lower-case receiver binds",
       RUBY_CONFIG,
       "r.rb",
       "def go; end\ndef f(x)\n  x.go\n  Api.go\n  A::B.go\nend\n",
       {"calls r_f->r_go L3", "raw r_f: go member recv=Api receiver_type=null L4",
        "raw r_f: go member recv=A::B receiver_type=null L5"}},
      {"C++: a call through a qualified name keeps its scope",
       CPP_CONFIG,
       "q.cpp",
       "void f() { a::b(); A::B::c(); this->g(); }\n",
       {"raw q_f: b member recv=a lang=cpp L1", "raw q_f: c member recv=B lang=cpp L1",
        "raw q_f: g member recv=this lang=cpp L1"}},
      {"Kotlin: four plain segments give a prefix, two do not",
       KOTLIN_CONFIG,
       "K.kt",
       "fun f() {\n  a.b.c.d()\n  x.y()\n  f().g.h.i()\n}\n",
       {"calls k_f->k_f L4", "raw k_f: d member lang=kotlin qualified_prefix=a.b.c L2", "raw k_f: y member L3",
        "raw k_f: i member L4"}},
      {"PHP: a static call names its class, bound or not",
       PHP_CONFIG,
       "s.php",
       "<?php\nclass Foo {}\nfunction f() { Foo::make(); Bar::make(); new Foo(); new parent(); }\n",
       {"calls s_f->s_foo L3", "raw s_f: Bar L3"}},
      {"PHP configuration keys name a node of the file, else a file named after them",
       PHP_CONFIG,
       "cfg/mail.php",
       "<?php\nclass App {}\nfunction f() {\n  config('app.name');\n  config('mail.from');\n  config('APP.debug');\n"
       "  config('none.x');\n  config($key);\n}\n",
       {"uses_config cfg_mail_f->cfg_mail_app L4", "uses_config cfg_mail_f->cfg_mail_php L5",
        "raw cfg_mail_f: config L4", "raw cfg_mail_f: config L5", "raw cfg_mail_f: config L6",
        "raw cfg_mail_f: config L7", "raw cfg_mail_f: config L8"}},
      {"PHP container bindings need both classes in the file",
       PHP_CONFIG,
       "b.php",
       "<?php\nclass A {}\nclass B {}\nfunction f($app) {\n  $app->bind(A::class, B::class);\n"
       "  $app->scoped(A::class, 'x', B::class);\n  $app->instance(A::class, C::class);\n  $app->other(B::class, "
       "A::class);\n}\n",
       {"bound_to b_a->b_b L5", "references_constant b_f->b_a L5", "references_constant b_f->b_b L5",
        "raw b_f: bind member L5", "raw b_f: scoped member L6", "raw b_f: instance member L7",
        "raw b_f: other member L8"}},
      {"a dynamic import is never a call",
       JS_CONFIG,
       "d.js",
       "async function f(n) { await import(`./pages/${n}`); await import('./fixed'); import(); }\n",
       {"imports_from d_f->fixed import L1"}},
      {"Lua: a method call names its method",
       LUA_CONFIG,
       "l.lua",
       "function g() end\nfunction f(o) o:g() end\n",
       {"calls l_f->l_g L2"}},
  });
}

// Asks which node a call is charged to when functions, lambdas and classes are nested. The id
// after "raw" or "calls" is the point of each case.
TEST(CallPass, FunctionBoundaries) {
  run_cases({
      {"a callback's calls count for the enclosing function",
       JS_CONFIG,
       "c.js",
       "function g() {}\nfunction f(xs) { xs.map(function (x) { g(x); }); xs.map(async (y) => g(y)); }\n",
       {"calls c_f->c_g L2", "raw c_f: map member recv=xs L2", "raw c_f: map member recv=xs L2"}},
      {"a nested function with its own node is walked once, under its own id",
       JS_CONFIG,
       "n.js",
       "function f() { function inner() { work(); } inner(); }\n",
       {"calls n_f->n_f_inner L1", "raw n_f_inner: work L1"}},
      {"a method of an object literal inside a body is never walked",
       JS_CONFIG,
       "o.js",
       "function f() { return { m() { work(); } }; }\n",
       {}},
      {"Python: calls in a lambda or a local class body count for the function, not a local method's",
       PYTHON_CONFIG,
       "p.py",
       "def f():\n    g = lambda: work()\n    class L:\n        x = make()\n        def m(self):\n            "
       "inner()\n",
       {"raw p_f: work L2", "raw p_f: make L4", "raw p_f_m: inner L6"}},
      {"Kotlin and Swift initializers count for their class",
       SWIFT_CONFIG,
       "S.swift",
       "class S {\n  let a = Store()\n}\n",
       {"raw s_s: Store L2"}},
  });
}

// Covers functions that are named as values and not called. The edge says how the name was used:
// argument, collection, assignment or getattr.
TEST(IndirectReferences, InBodies) {
  run_cases({
      {"a function passing itself gives no edge", PYTHON_CONFIG, "a.py", "def f():\n    run(f)\n", {"raw a_f: run L2"}},
      {"a function passed to a built-in is referenced",
       PYTHON_CONFIG,
       "b.py",
       "def h(x):\n    pass\n\ndef f(xs):\n    return list(map(h, xs))\n",
       {"indirect_call b_f->b_h argument L5"}},
      {"a class passed gives no edge; a function passed twice one edge",
       PYTHON_CONFIG,
       "c.py",
       "class K:\n    pass\n\ndef h():\n    pass\n\ndef f():\n    use(K, h)\n    use(h)\n",
       {"indirect_call c_f->c_h argument L8", "raw c_f: use L8", "raw c_f: use L9"}},
      {"a reference before a call gives both edges; a call first only the call",
       PYTHON_CONFIG,
       "d.py",
       "def h():\n    pass\n\ndef f():\n    use(h)\n    h()\n\ndef g():\n    h()\n    use(h)\n",
       {"indirect_call d_f->d_h argument L5", "calls d_f->d_h L6", "calls d_g->d_h L9", "raw d_f: use L5",
        "raw d_g: use L10"}},
      {"getattr with a constant names a function even against a local",
       PYTHON_CONFIG,
       "e.py",
       "def h():\n    pass\n\ndef f(o, h, name):\n    getattr(o, 'h')\n    getattr(o, name)\n    getattr(o, "
       "f'{name}')\n"
       "    getattr(o)\n    getattr(o, '')\n    o.getattr(o, 'h')\n",
       {"indirect_call e_f->e_h getattr L5", "raw e_f: getattr member recv=o L10"}},
      {"keyword values, tables, assignments and returns",
       PYTHON_CONFIG,
       "g.py",
       "def h():\n    pass\n\ndef f():\n    t = {'k': h, h: 1}\n    return h\n\ndef g():\n    x = h, nope\n"
       "    run(key=h)\n",
       {"indirect_call g_f->g_h collection L5", "indirect_call g_g->g_h assignment L9",
        "raw g_g: nope indirect=assignment L9", "raw g_g: run L10"}},
      {"JavaScript catch bindings and closure parameters shadow",
       JS_CONFIG,
       "h.js",
       "function err() {}\nfunction f() {\n  try { a(); } catch (err) { use(err); }\n  xs.map((err) => use(err));\n"
       "  use(err);\n}\n",
       {"indirect_call h_f->h_err argument L5", "raw h_f: a L3", "raw h_f: use L3", "raw h_f: map member recv=xs L4",
        "raw h_f: use L4", "raw h_f: use L5"}},
  });
}

// Code outside any function has no function node to stand for it, so the file node is the source
// of these edges, as m_py is for m.py.
TEST(IndirectReferences, ModuleDispatchScans) {
  // At module level plain calls are not recorded: run(h) and register(handler) leave no raw call,
  // in contrast to the same code inside a body. In r.py the name handler first means the function
  // and is then assigned the result of build(), so the list that follows no longer refers to the
  // function and gives no edge.
  run_cases({
      {"a module table names a function of the file; an unknown value is a raw record; keys never count",
       PYTHON_CONFIG,
       "m.py",
       "def h():\n    pass\n\nT = {'a': h, 'b': gone, k: 1}\nrun(h)\n",
       {"indirect_call m_py->m_h collection L4", "raw m_py: gone indirect=collection L4"}},
      {"a module name rebound to data is no reference",
       PYTHON_CONFIG,
       "r.py",
       "def handler():\n    pass\n\nhandler = build()\nT = [handler]\n",
       {}},
      {"module getattr and assignment",
       PYTHON_CONFIG,
       "g.py",
       "def h():\n    pass\n\nx = getattr(mod, 'h')\ny = h\n",
       {"indirect_call g_py->g_h getattr L4"}},
      {"a JavaScript shorthand property at module level",
       JS_CONFIG,
       "s.js",
       "function handler() {}\nexport default { handler, other: gone };\nregister(handler);\n",
       {"indirect_call s_js->s_handler collection L2", "raw s_js: gone indirect=collection L2"}},
  });
}

// The segments feed the qualified_prefix of raw Kotlin calls, which is the chain without its last
// name: a, b, c, d gives "a.b.c". A chain that starts with a call, with this or with a literal is
// no plain name path, so it gives an empty list and no partial one.
TEST(CallPass, KotlinNavigationSegments) {
  struct Seg {
    const char* call;
    std::vector<std::string> segments;
  } cases[] = {
      {"a.b.c.d()", {"a", "b", "c", "d"}},
      {"a.b()", {"a", "b"}},
      {"f().g.h()", {}},
      {"this.a.b()", {}},
      {"\"s\".length.x()", {}},
  };
  for (const auto& c : cases) {
    // The expression is wrapped in a function, so the parser sees a complete file and the call as
    // a statement of its body.
    ParsedFile p(KOTLIN_CONFIG(), "k.kt", std::string("fun f() { ") + c.call + " }\n");
    TSNode call = p.find("call_expression");
    // Must stop the test, since the next line takes a child of this node.
    ASSERT_FALSE(ts_node_is_null(call)) << c.call;
    // The first child of a call is what is being called, without the argument list; for a.b() that
    // is a.b.
    EXPECT_EQ(detail::kotlin_nav_identifier_segments(p.syntax(), ts_node_child(call, 0)), c.segments) << c.call;
  }
}

TEST(CallPass, CsharpAndPhpNameReaders) {
  ParsedFile cs(CSHARP_CONFIG(), "c.cs", "class C { void F() { x.Load<Order>(); } }\n");
  const TSNode generic = cs.find("generic_name");
  // The type arguments are dropped: Load<Order> gives Load, so the name can match the method's
  // definition.
  EXPECT_EQ(detail::csharp_bare_call_name(cs.syntax(), generic), "Load");
  // find returns the first match in the source, which here is the name of the class and not
  // something from the call. A plain identifier gives its own text.
  EXPECT_EQ(detail::csharp_bare_call_name(cs.syntax(), cs.find("identifier")), "C");
  ParsedFile php(PHP_CONFIG(), "p.php", "<?php\n$a = Foo::BAR;\n$b = \\App\\Foo::$x;\n");
  // One helper serves class constants and static properties, since in both the class stands before
  // the double colon.
  EXPECT_EQ(detail::php_class_const_scope(php.syntax(), php.find("class_constant_access_expression")), "Foo");
  // A qualified name comes back as written, with its namespace and leading backslash; shortening
  // it is not this helper's work.
  EXPECT_EQ(detail::php_class_const_scope(php.syntax(), php.find("scoped_property_access_expression")), "\\App\\Foo");
}

// ---- two-file trees: the shared direct-call pass binds what the walker left ----

struct FamilyTree {
  // Used only to label failures; the behaviour of a row comes from its configuration and its
  // sources.
  const char* family;
  const LanguageConfig& (*config)();
  const char* ext;
  // The same text is written into two folders, so the name helper alone can never decide which
  // definition is meant.
  const char* definition;  // defines helper
  const char* caller;      // calls helper from one function
};

// Two folders define helper; app/main imports pkg/util (the import edge stands
// in for the import handler), lone/main imports nothing: its call ties
// between the two definitions and stays unbound.
TEST(CallPass, DirectCallPassBindsTheImportedCallOfEachFamily) {
  const FamilyTree trees[] = {
      {"python", PYTHON_CONFIG, ".py", "def helper():\n    pass\n", "def run():\n    helper()\n"},
      {"jsts", JS_CONFIG, ".js", "export function helper() {}\n", "function run() { helper(); }\n"},
      {"jvm", KOTLIN_CONFIG, ".kt", "fun helper() {}\n", "fun run() { helper() }\n"},
      {"native", C_CONFIG, ".c", "void helper(void) {}\n", "void run(void) { helper(); }\n"},
      {"ruby", RUBY_CONFIG, ".rb", "def helper\nend\n", "def run\n  helper()\nend\n"},
      {"php", PHP_CONFIG, ".php", "<?php\nfunction helper() {}\n", "<?php\nfunction run() { helper(); }\n"},
      {"dotnet", CSHARP_CONFIG, ".cs", "class Util { static void helper() {} }\n",
       "class Main { void Run() { helper(); } }\n"},
      {"lua", LUA_CONFIG, ".lua", "function helper() end\n", "function run() helper() end\n"},
  };
  for (const auto& t : trees) {
    const std::string ext = t.ext;
    // The two util files are alike in everything but their folder, and so are the two main files.
    // The only thing that sets app/main apart from lone/main is the import edge added below.
    TempTree tree({{"pkg/util" + ext, t.definition},
                   {"other/util" + ext, t.definition},
                   {"app/main" + ext, t.caller},
                   {"lone/main" + ext, t.caller}});
    ExtractionRun run;
    run.anchor = tree.root();
    std::map<std::string, std::string> file_ids, helper_callers;
    for (const char* rel : {"pkg/util", "other/util", "app/main", "lone/main"}) {
      const std::string path = tree.path(rel + ext);
      // Without a source argument the text is read from the path, so the files have to exist on
      // disk.
      FileRecord r = extract_generic(path, t.config());
      ASSERT_FALSE(r.has_error()) << t.family << ": " << r.error();
      // Relies on the first node of a record being the file's own; its id is an end of the import
      // edge below.
      file_ids[rel] = r.nodes.front()->value("id", "");
      // Remembers which function made the unbound call, because the id in the expected edge
      // differs between languages.
      for (const auto& c : *r.raw_calls)
        if (c->value("callee", "") == "helper") helper_callers[rel] = c->value("caller_nid", "");
      run.inputs.push_back(path);
      run.nodes.insert(run.nodes.end(), r.nodes.begin(), r.nodes.end());
      run.edges.insert(run.edges.end(), r.edges.begin(), r.edges.end());
      run.raw_calls.insert(run.raw_calls.end(), r.raw_calls->begin(), r.raw_calls->end());
      // Moved last, since the lists of this record have just been read to fill the run, and
      // nothing may use it after the move.
      run.per_file.push_back(std::move(r));
    }
    // Both mains must have left their call raw and neither util may have one. If the walker had
    // bound or lost a call, the pass tested below would have nothing to do, and the result would
    // prove little.
    ASSERT_EQ(helper_callers.size(), 2u) << t.family;
    run.edges.push_back(make_record({{"source", file_ids["app/main"]},
                                     {"target", file_ids["pkg/util"]},
                                     {"relation", "imports_from"},
                                     {"context", "import"},
                                     {"confidence", "EXTRACTED"},
                                     {"source_file", tree.path("app/main" + ext)},
                                     {"source_location", "L1"},
                                     {"weight", 1.0}}));
    // Taken after the import edge was added, so everything from this index on comes from the pass
    // itself.
    const size_t before = run.edges.size();
    resolve_direct_calls(run);
    std::vector<std::string> added;
    for (size_t i = before; i < run.edges.size(); ++i) {
      const Record& e = *run.edges[i];
      // The edge holds only the target's id. Looking up that node's file tells whether pkg/util or
      // other/util was chosen.
      std::string target_file;
      for (const auto& n : run.nodes)
        if (n->value("id", "") == e.value("target", "")) target_file = n->value("source_file", "");
      added.push_back(e.value("relation", "") + " " + e.value("source", "") + " " + e.value("confidence", "") + " " +
                      target_file.substr(tree.root().size() + 1));
    }
    // Exactly one edge: the imported call is bound to pkg/util, and the call in lone/main gets
    // none, not even a doubtful one.
    EXPECT_EQ(added, (std::vector<std::string>{"calls " + helper_callers["app/main"] + " EXTRACTED pkg/util" + ext}))
        << t.family;
  }
}

// ---- deep trees ----

// 50,000 nested brackets inside a function body: the call pass walks with its
// own stack, so every configuration still gives its call edge.
TEST(CallPass, DeeplyNestedBodiesDoNotOverflowTheStack) {
  // Chosen to be far beyond what a walk using one stack frame per level can be expected to
  // survive.
  const int depth = 50000;
  const std::string open(depth, '('), close(depth, ')');
  const std::string brackets = std::string(depth, '[') + std::string(depth, ']');
  std::string closures;  // nested callbacks, each binding a name of its own
  // Builds "(a0) => (a1) => ..." with the call to g() at the very end. It tests the bookkeeping of
  // scopes as well as the walk: the innermost call must still be charged to f and find g past
  // 50,000 parameter names.
  for (int i = 0; i < depth; ++i) closures += "(a" + std::to_string(i) + ") => ";
  // The configuration is held by pointer to the object its accessor returns, while the source is
  // owned, because it is assembled for the row.
  struct Deep {
    const LanguageConfig* cfg;
    const char* path;
    std::string source;
  } cases[] = {
      {&PYTHON_CONFIG(), "d.py",
       "def g(x):\n    pass\n\ndef f():\n    g(" + brackets + ")\n    g(" + open + "1" + close + ")\n"},
      {&JS_CONFIG(), "d.js", "function g() {}\nfunction f() { g(" + brackets + "); g(" + open + "1" + close + "); }\n"},
      {&TS_CONFIG(), "d.ts", "function g() {}\nfunction f() { g(" + brackets + "); }\n"},
      {&JS_CONFIG(), "c.js", "function g() {}\nfunction f() { run(" + closures + "g()); }\n"},
      {&JAVA_CONFIG(), "d.java", "class D { void g(int x) {} void f() { g(" + open + "1" + close + "); } }\n"},
      {&C_CONFIG(), "d.c", "void g(int x) {}\nvoid f(void) { g(" + open + "1" + close + "); }\n"},
      {&CPP_CONFIG(), "d.cpp", "void g(int x) {}\nvoid f() { g(" + open + "1" + close + "); }\n"},
      {&RUBY_CONFIG(), "d.rb", "def g(x)\nend\ndef f\n  g(" + brackets + ")\nend\n"},
      {&CSHARP_CONFIG(), "d.cs", "class D { void G(int x) {} void F() { G(" + open + "1" + close + "); } }\n"},
      {&KOTLIN_CONFIG(), "d.kt", "fun g(x: Int) {}\nfun f() { g(" + open + "1" + close + ") }\n"},
      // The Scala parser takes seconds on 50,000 levels; its walk is the shared one.
      {&SCALA_CONFIG(), "d.scala",
       "object D { def g(x: Int) = x\n def f() = { g(" + std::string(5000, '(') + "1" + std::string(5000, ')') +
           ") } }\n"},
      {&PHP_CONFIG(), "d.php", "<?php\nfunction g($x) {}\nfunction f() { g(" + open + "1" + close + "); }\n"},
      {&LUA_CONFIG(), "d.lua", "function g(x) end\nfunction f() g(" + open + "1" + close + ") end\n"},
      {&SWIFT_CONFIG(), "d.swift", "func g(_ x: Int) {}\nfunc f() { g(" + open + "1" + close + ") }\n"},
  };
  for (const auto& c : cases) {
    const FileRecord r = extract_generic(c.path, *c.cfg, c.source);
    ASSERT_FALSE(r.has_error()) << c.path << ": " << r.error();
    // Several rows call g twice from f. One edge is still the right count, since the same caller
    // and target are joined once; calls that stay raw are not counted.
    size_t calls = 0;
    for (const auto& e : r.edges) calls += e->value("relation", "") == "calls";
    EXPECT_EQ(calls, 1u) << c.path;
  }
  // A chain of 50,000 calls of calls: one raw call per link, and the whole
  // texts of the long links are not copied into each.
  std::string chain = "def f():\n    x";
  // Yields x()()()..., where the function of each call is the call before it, so the nesting is on
  // the callee side and not in the arguments.
  for (int i = 0; i < depth; ++i) chain += "()";
  const FileRecord r = extract_generic("chain.py", PYTHON_CONFIG(), chain + "\n");
  ASSERT_FALSE(r.has_error());
  // The outermost call is met first and the innermost last, and only the innermost has the plain
  // name x as its callee.
  EXPECT_EQ(r.raw_calls->back()->value("callee", ""), "x");
  size_t longest = 0;
  for (const auto& c : *r.raw_calls) longest = std::max(longest, c->value("callee", "").size());
  // The callee texts grow by two characters per link: 1, 3, 5 and so on. Copied whole, 50,000 of
  // them would add up to 50,000 squared, about 2.5 billion characters, so the length of each
  // stored name has to be bounded.
  EXPECT_LE(longest, 1024u);
}

}  // namespace
