// Receiver-type tables: what the walker records about the types of receivers,
// per method body (Java, C#), per caller (Ruby) and per file (C++, Swift,
// TypeScript), and the side tables it hands on in the record.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using namespace kelvora::extraction::detail;
using kelvora::Json;
using kelvora::testing::ParsedFile;
using Table = std::map<std::string, std::string>;

// The Java table of the one method body of a file.
Table java_table(const std::string& source) {
  // The table can only be read after run(), and it lives in the parsed file's walker, so the
  // entries are copied out before p goes away.
  ParsedFile p(JAVA_CONFIG(), "A.java", source);
  p.run();
  const auto& tables = p.walker().java_receiver_tables;
  // An ASSERT can't be used in a function that returns a value, so the check only records the
  // failure and the next line has to cope with an empty map.
  EXPECT_EQ(tables.size(), 1u);
  return tables.empty() ? Table{} : tables.begin()->second.entries();
}

// A name is kept only if one type fits it throughout the body. A field "Bar x" and a local "Foo x"
// can both be meant by x, so x is dropped, while this.x can only be the field and stays Bar. A
// parameter covers the whole body, so there x becomes Foo. Built-in types such as List and type
// parameters such as T give no entry, and Repo<Order> is recorded as Repo.
TEST(JavaReceiverTables, FieldsParametersLocalsAndLambdas) {
  struct Row {
    const char* what;
    const char* source;
    Table expected;
  } rows[] = {
      {"a local of another type than the field drops the name but keeps this.x",
       "class A { Bar x; void f() { Foo x = null; x.go(); } }", {{"this.x", "Bar"}}},
      {"a parameter shadows the field", "class A { Bar x; void f(Foo x) { } }", {{"this.x", "Bar"}, {"x", "Foo"}}},
      {"two locals of different types in sibling blocks",
       "class A { void f() { { Foo x = a; } { Bar x = b; } Svc s = c; } }", {{"s", "Svc"}}},
      {"an untyped lambda parameter leaves its name out, field included",
       "class A { Svc s; void f() { run(s -> s.go()); } }", {{"this.s", "Svc"}}},
      {"built-in and generic field types", "class A<T> { List<Order> l; Repo<Order> r; T t; void f() {} }",
       {{"r", "Repo"}, {"this.r", "Repo"}}},
      {"fields of in-file bases join, the class's own first",
       "class B { Svc s; Log log; } class A extends B { Api s; void f() {} }",
       {{"log", "Log"}, {"s", "Api"}, {"this.log", "Log"}, {"this.s", "Api"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(java_table(row.source), row.expected) << row.what;
}

// Unlike the Java table, this one answers for a position: the same name can have one type inside a
// lambda and another outside it. The source holds a single method body, hence the single table.
TEST(CsharpReceiverTables, ScopedBindingsDecidePerCallSite) {
  const std::string source =
      "class A {\n"
      "  Service s;\n  Repo r;\n"
      "  void M(Order x) {\n"
      "    var repo = new Repo(); repo.Save();\n"
      "    Use(out var y); y.Go();\n"
      "    x.Ship();\n"
      "    Run((Item x) => x.Pack());\n"
      "    string s = \"\"; s.Trim();\n"
      "    r.Load();\n"
      "  }\n}\n";
  ParsedFile p(CSHARP_CONFIG(), "A.cs", source);
  p.run();
  const auto& tables = p.walker().csharp_receiver_tables;
  ASSERT_EQ(tables.size(), 1u);
  const Walker::CsharpReceiverTable& t = tables.begin()->second;
  // Looks a receiver up at the byte offset where the marker first occurs, so each marker has to be
  // a text that appears first at the intended call. "-" stands for no known type.
  auto at = [&](const std::string& receiver, const std::string& marker) {
    const size_t offset = source.find(marker);
    EXPECT_NE(offset, std::string::npos) << marker;
    return csharp_scoped_receiver_type(&t, receiver, static_cast<uint32_t>(offset)).value_or("-");
  };
  // "var" names no type, so the answer comes from the constructor call on the right-hand side.
  EXPECT_EQ(at("repo", "repo.Save"), "Repo");
  // An "out var" argument has neither a written type nor a constructor, so y stays unknown.
  EXPECT_EQ(at("y", "y.Go"), "-");
  EXPECT_EQ(at("x", "x.Ship"), "Order");
  // The lambda's own parameter hides the method's x inside the lambda only, which is why x.Ship
  // one line earlier still gives Order.
  EXPECT_EQ(at("x", "x.Pack"), "Item");
  EXPECT_EQ(at("s", "s.Trim"), "-");  // a local string poisons the field s, both gone
  EXPECT_EQ(at("r", "r.Load"), "Repo");
  // Only the field r is valid for the whole body. The parameter and the locals are bound to
  // narrower scopes and the field s was dropped.
  EXPECT_EQ(t.base_scope, (Table{{"r", "Repo"}}));
  // A caller without a table may pass null and gets the same "unknown" answer.
  EXPECT_EQ(csharp_scoped_receiver_type(nullptr, "r", 0), std::nullopt);
}

struct SideTable {
  const char* what;
  // A pointer to the accessor, called only when the test runs, so building this namespace-scope
  // array needs no config to be ready yet.
  const LanguageConfig& (*config)();
  const char* path;
  const char* source;
  const char* key;
  const char* expected;  // the record's side table as JSON, or "null" when absent
};

// In the TypeScript case svc stays Service although a later "new Other()" assigns the same name,
// and b and c are left out because an array or union is no plain type. In C++, "Foo a, b" has two
// declarators and gives nothing, p keeps Foo from the first function, and q takes the later Baz.
// In Swift, a call on a type goes to "factory" as a pair of type and method, so z becomes
// ["Factory","make"], while the longer A.B.make() and the bare build() leave no entry.
const SideTable SIDE_TABLES[] = {
    {"typescript: constructions and plain parameter types; the constructor's entry wins", TS_CONFIG, "a.ts",
     "class C { constructor(private svc: Service) {} }\n"
     "function f(a: Repo, b: Repo[], c: Repo | null, d?: Api) { const x = new Store(); const svc = new Other(); }\n",
     "ts_type_table",
     R"({"path":"a.ts","table":{"svc":"Service","x":"Store","d":"Api","a":"Repo"}})"},
    {"c++: single capitalised declarators; the first function wins, the later of two siblings", CPP_CONFIG,
     "a.cpp",
     "void f() { Foo a, b; int n; ns::Foo* p = make(); Bar q; Baz q; }\nvoid g() { Other p; }\n",
     "cpp_type_table", R"({"path":"a.cpp","table":{"q":"Baz","p":"Foo"}})"},
    {"c files have no table", C_CONFIG, "a.c", "void f() { Foo a; }\n", "cpp_type_table", "null"},
    {"swift: constructors, static members and factory calls in bodies", SWIFT_CONFIG, "a.swift",
     "func f() {\n  let x = Foo()\n  let y = Foo.shared\n  let z = Factory.make()\n  let w = A.B.make()\n"
     "  let v = build()\n}\n",
     "swift_type_table",
     R"({"path":"a.swift","table":{"y":"Foo","x":"Foo"},"factory":{"z":["Factory","make"]}})"},
    {"swift: properties typed by annotation, constructor, environment attribute or factory", SWIFT_CONFIG,
     "b.swift",
     "class V {\n  var a: Service\n  let b = Service()\n  @Environment(Store.self) var c\n"
     "  let d = Maker.build()\n  var e: Int { 1 }\n}\n",
     "swift_type_table",
     R"({"path":"b.swift","table":{"a":"Service","b":"Service","c":"Store","e":"Int"},"factory":{"d":["Maker","build"]}})"},
    {"kotlin package", KOTLIN_CONFIG, "a.kt", "package com.acme.app\n\nclass A\n", "kotlin_package",
     R"("com.acme.app")"},
    {"kotlin without a package header", KOTLIN_CONFIG, "a.kt", "class A\n", "kotlin_package", "null"},
    {"member field tables: java first, built-ins left out", JAVA_CONFIG, "A.java",
     "class A { Repo repo; String name; Svc a, b; }\n", "member_field_tables",
     R"([{"lang":"java","class_label":"A","source_file":"A.java","fields":{"repo":"Repo","a":"Svc","b":"Svc"}}])"},
    {"member field tables: c# fields, properties and primary-constructor parameters", CSHARP_CONFIG, "A.cs",
     "class A(Api api, int n) { Repo repo; public Store S { get; set; } string t; }\n", "member_field_tables",
     R"([{"lang":"csharp","class_label":"A","source_file":"A.cs","fields":{"api":"Api","repo":"Repo","S":"Store"}}])"},
};

class SideTables : public ::testing::TestWithParam<SideTable> {};

TEST_P(SideTables, RecordKeyIsExact) {
  const SideTable& c = GetParam();
  const Json record = extract_generic(c.path, c.config(), std::string(c.source)).to_json();
  // An absent key becomes a null value, which dumps as "null" and so matches the text used in the
  // rows that expect no table.
  const Json got = record.contains(c.key) ? record[c.key] : Json();
  // Both sides are dumped from parsed values, so spacing in the expected text is irrelevant but
  // the order of the keys is not.
  EXPECT_EQ(got.dump(), kelvora::support::parse_json(c.expected).dump()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SideTables, ::testing::ValuesIn(SIDE_TABLES));

// Method bodies 50,000 brackets deep: every table walk keeps its own stack.
TEST(ReceiverTables, DeepBodiesAreWalkedWithoutRecursion) {
  const int depth = 50000;
  const std::string deep = std::string(depth, '(') + "1" + std::string(depth, ')');
  const std::string brackets = std::string(depth, '[') + std::string(depth, ']');
  struct Row {
    const LanguageConfig* cfg;
    const char* path;
    std::string source;
  } rows[] = {
      {&JAVA_CONFIG(), "D.java", "class D { Svc s; void f(Repo r) { Foo x = null; int y = " + deep + "; } }\n"},
      {&CSHARP_CONFIG(), "D.cs", "class D { void F(Repo r) { var x = new Foo(); int y = " + deep + "; } }\n"},
      {&CPP_CONFIG(), "d.cpp", "void f() { Foo x; int y = " + deep + "; }\n"},
      {&SWIFT_CONFIG(), "d.swift", "func f() { let x = Foo()\n let y = " + deep + " }\n"},
      {&RUBY_CONFIG(), "d.rb", "def f\n  x = Foo.new\n  y = " + brackets + "\nend\n"},
      {&TS_CONFIG(), "d.ts", "function f(a: Repo) { const x = new Foo(); const y = " + deep + "; }\n"},
  };
  for (const auto& row : rows) {
    ParsedFile p(*row.cfg, row.path, row.source);
    // The record is used only for the error check; the tables are read from the walker, which p
    // keeps alive.
    const FileRecord r = p.run();
    EXPECT_FALSE(r.has_error()) << row.path;
    const auto& w = p.walker();
    // Each language fills a different table, so the sum serves all rows. It has to be positive
    // because every source has a typed name beside the deep expression.
    const size_t tables = w.java_receiver_tables.size() + w.csharp_receiver_tables.size() +
                          w.ruby_class_bindings.size() + w.type_table.size();
    EXPECT_GT(tables, 0u) << row.path;
  }
}

// The order of assignments matters. c is first given an unknown value and then Foo.new, and ends
// as Foo; e is given Foo.new and then an unknown value, and becomes ambiguous. Repeating the same
// class, as with a, does no harm, while two classes, as with b, do.
TEST(RubyClassBindings, AmbiguityPerCaller) {
  ParsedFile p(RUBY_CONFIG(), "a.rb",
               "def f\n  a = Foo.new\n  a = Foo.new\n  b = Foo.new\n  b = Bar.new\n  c = compute\n  c = Foo.new\n"
               "  d = A::B.new\n  e = Foo.new\n  e = other\nend\n");
  p.run();
  const auto& bindings = p.walker().ruby_class_bindings.at("a_f");
  std::map<std::string, std::string> got;
  // "-" marks a name that is present but ambiguous. That differs from d, whose scoped constant
  // A::B leaves no entry at all.
  for (const auto& [name, cls] : bindings) got[name] = cls.value_or("-");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "Foo"}, {"b", "-"}, {"c", "Foo"}, {"e", "-"}}));
}

// The property-name reader also names the accessor nodes of the structure pass.
TEST(SwiftReaders, PropertiesWithAccessorsBecomeMethodNodes) {
  ParsedFile p(SWIFT_CONFIG(), "v.swift",
               "class V {\n  var area: Double { get { return calc() } }\n"
               "  var w: Int = 0 { willSet { a() } didSet { b() } }\n  var plain = 1\n}\n");
  // The accessor bodies checked below are nodes of p's syntax tree, so p has to outlive them.
  const FileRecord r = p.run();
  std::vector<std::string> methods;
  for (const auto& e : r.edges)
    if (e->value("relation", "") == "method")
      methods.push_back(e->value("target", "") + " " + e->value("source_location", ""));
  // Only properties with accessors count: area has a getter, w has observers, and plain has just a
  // value and gets no method edge.
  EXPECT_EQ(methods, (std::vector<std::string>{"v_v_area L2", "v_v_w L3"}));
  std::vector<std::string> bodies;
  // Each body is stored with the id of the node that owns it. The stored node covers the whole
  // accessor block, so both observers of w share one entry.
  for (const auto& [owner, body] : p.walker().function_bodies) bodies.push_back(owner + " " + ts_node_type(body));
  EXPECT_EQ(bodies, (std::vector<std::string>{"v_v_area computed_property", "v_v_w willset_didset_block"}));
  std::vector<std::string> labels;
  for (const auto& n : r.nodes)
    if (n->value("id", "") == "v_v_area" || n->value("id", "") == "v_v_w") labels.push_back(n->value("label", ""));
  // The label is the name with a leading dot and no parentheses, so a property can be told from a
  // function, whose label ends in "()".
  EXPECT_EQ(labels, (std::vector<std::string>{".area", ".w"}));
}

TEST(SwiftReaders, ReceiverNames) {
  ParsedFile p(SWIFT_CONFIG(), "a.swift", "func f() { a.run(); Shared.instance.run(); self.svc.go(); x().y.z() }\n");
  p.run();
  const auto sx = p.syntax();
  std::vector<std::string> got;
  std::vector<TSNode> stack{p.root()};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (std::string_view(ts_node_type(n)) == "call_expression") {
      // The first child of a call is what is being called, such as a.run, and the first child of
      // that is the receiver.
      TSNode nav = ts_node_child(n, 0);
      got.push_back(swift_receiver_name(sx, ts_node_child(nav, 0)).value_or("-"));
      // Stops at the outermost call. In x().y.z() the inner x() is a call as well, and going into
      // it would add a fifth result.
      continue;
    }
    // Children are pushed last to first so that they are popped in source order, which the
    // expected list relies on. Testing before decrementing keeps the unsigned index from wrapping
    // when there are no children.
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
  // Only the last name before the call is not what counts: Shared.instance gives the type Shared,
  // self.svc drops self and gives svc, and a receiver that starts with a call has no name.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "Shared", "svc", "-"}));
}

}  // namespace
