// Type references and base kinds per configured language: which names a type
// expression gives, with which role and context, and how bases are classified.
// Each case lists the file's "references", "inherits", "implements",
// "mixes_in", "requires" and "case_of" edges exactly, in emission order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/source_case.hpp"
#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/engine_hooks.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using namespace kelvora::extraction::detail;
using kelvora::Json;
using kelvora::testing::SourceCase;
using kelvora::testing::ParsedFile;

// "source > target relation[/context][ {metadata}]" per typed edge.
std::vector<std::string> typed_edges(const FileRecord& r) {
  // Structural relations such as "contains" and "method" fail this filter, so a case has to list
  // its type edges only and does not change when unrelated nodes are added to its source.
  static const std::set<std::string> relations = {"references", "inherits", "implements",
                                                  "mixes_in",   "requires", "case_of"};
  std::vector<std::string> out;
  for (const auto& e : r.edges) {
    const std::string rel = e->value("relation", "");
    if (!relations.count(rel)) continue;
    std::string s = e->value("source", "") + " > " + e->value("target", "") + " " + rel;
    // Base edges carry no context, so the slash part appears for references only, as in "m_a >
    // item inherits" beside "m_a > order references/generic_arg".
    if (e->contains("context")) s += "/" + e->value("context", "");
    // In these cases only C# edges have metadata. It is dumped as JSON text, so the order of
    // ref_token, qualified and ref_qualifier is compared too.
    if (e->contains("metadata")) s += " " + (*e)["metadata"].dump();
    out.push_back(s);
  }
  return out;
}

// Containers are looked through and their arguments kept: Optional[List[Order]] gives just Order,
// as generic_arg. Languages differ in which containers count: C# reports List and Dictionary as
// fields, while Java leaves out List and Map. Qualified names mostly shrink to their last part, as
// models.User to user, but Java annotations keep the whole name, as org_pkg_audit. A type that
// names the declaration itself gives no edge, as with the return type f of the Python function f
// or the decorator @C on class C.
const SourceCase TYPE_CASES[] = {
    {"python annotations: containers and noise give nothing, a dotted name its last part", PYTHON_CONFIG, "m.py",
     "def f(a: Optional[List[Order]], b: int, c: Mock, d: typing.Optional, e: typing.Any,\n"
     "      g: models.User = None, h: Dict[str, Item] = {}) -> f:\n    pass\n",
     {"m_f > order references/generic_arg", "m_f > any references/parameter_type",
      "m_f > user references/parameter_type", "m_f > item references/generic_arg"}},
    {"python decorators: noise skipped, attribute calls give their last name", PYTHON_CONFIG, "m.py",
     "class A:\n    @property\n    def p(self): pass\n    @app.route('/x')\n    def q(self): pass\n"
     "@register\nclass B: pass\n",
     {"m_a_q > route references/decorator", "m_b > register references/decorator"}},
    {"csharp fields: generic, qualified, nullable, type parameters and predefined types", CSHARP_CONFIG, "m.cs",
     "class Box<T> {\n  Dictionary<string, Customer> map;\n  T item;\n  Acme.Core.Order order;\n  int? n;\n"
     "  List<T> items;\n}\n",
     {R"(m_box > dictionary references/field {"ref_token":"Dictionary"})",
      R"(m_box > customer references/generic_arg {"ref_token":"Customer"})",
      R"(m_box > order references/field {"ref_token":"Order","qualified":true,"ref_qualifier":"Acme.Core"})",
      R"(m_box > list references/field {"ref_token":"List"})"}},
    {"csharp bases: interfaces of the file, the I-prefix rule and generic arguments", CSHARP_CONFIG, "m.cs",
     "interface Ice {}\nclass A : Ice, IRepository<Order>, Item {}\nclass B : Ice2 {}\n"
     "interface IX : IBase {}\nclass G<T> : Base<T>, T {}\n",
     {R"(m_a > m_ice implements {"ref_token":"Ice"})", R"(m_a > irepository implements {"ref_token":"IRepository"})",
      R"(m_a > order references/generic_arg {"ref_token":"Order"})", R"(m_a > item inherits {"ref_token":"Item"})",
      R"(m_b > ice2 inherits {"ref_token":"Ice2"})", R"(m_ix > ibase inherits {"ref_token":"IBase"})",
      R"(m_g > base inherits {"ref_token":"Base"})"}},
    {"csharp methods: parameters, returns and attributes with their qualifiers", CSHARP_CONFIG, "m.cs",
     "class S {\n  [Obsolete, Acme.Audit]\n  Result<Item> Run<U>(U u, Order o) { return null; }\n}\n",
     {R"(m_s_run > order references/parameter_type {"ref_token":"Order"})",
      R"(m_s_run > result references/return_type {"ref_token":"Result"})",
      R"(m_s_run > item references/generic_arg {"ref_token":"Item"})",
      R"(m_s_run > obsolete references/attribute {"ref_token":"Obsolete"})",
      R"(m_s_run > audit references/attribute {"ref_token":"Audit","qualified":true,"ref_qualifier":"Acme"})"}},
    {"java: built-ins, generic methods, scoped names and annotations", JAVA_CONFIG, "M.java",
     "@Entity @org.pkg.Audit @Config(type = Settings.class, more = a.b.Conf.class)\n"
     "class M extends Base<Item> implements Api, java.util.Comparator<M> {\n"
     "  Map<String, Order> orders;\n"
     "  <T> java.util.List<T> all(T t, Order o, int n) { return null; }\n"
     "  @Override @Override Repo<Order> repo() { return null; }\n}\n",
     {"m_m > base inherits", "m_m > item references/generic_arg", "m_m > api implements",
      "m_m > entity references/attribute",
      "m_m > org_pkg_audit references/attribute", "m_m > config references/attribute",
      "m_m > settings references/attribute", "m_m > a_b_conf references/attribute",
      "m_m > order references/generic_arg", "m_m_all > order references/parameter_type",
      "m_m_repo > repo references/return_type", "m_m_repo > order references/generic_arg",
      "m_m_repo > override references/attribute"}},
    {"java type parameters of every enclosing declaration, and only those", JAVA_CONFIG, "G.java",
     "class A<T> {\n  class B<U> {\n    <V> void m(T t, U u, V v, W w) {}\n  }\n  void n(U u) {}\n}\n"
     "class C { void k(T t) {} }\n",
     {"g_b_m > w references/parameter_type", "g_a_n > u references/parameter_type",
      "g_c_k > t references/parameter_type"}},
    {"c# type parameters of every enclosing declaration, and only those", CSHARP_CONFIG, "G.cs",
     "class A<T> {\n  class B<U> {\n    void M<V>(T t, U u, V v, W w) {}\n  }\n  void N(U u) {}\n}\n",
     {R"(g_b_m > w references/parameter_type {"ref_token":"W"})",
      R"(g_a_n > u references/parameter_type {"ref_token":"U"})"}},
    {"java records and interface bases", JAVA_CONFIG, "R.java",
     "record R(Item item, Part... parts) {}\ninterface Q extends A, B<C> {}\n",
     {"r_r > item references/field", "r_r > part references/field", "r_q > a inherits", "r_q > b inherits",
      "r_q > c references/generic_arg"}},
    {"kotlin: qualified and nullable types, generic arguments and built-ins", KOTLIN_CONFIG, "m.kt",
     "class M : Base<Item>(), Api {\n  val money: com.example.Money? = null\n  val list: List<Invoice> = x\n"
     "  fun run(a: Order, b: Int): Map<String, Line> = y\n}\n",
     {"m_m > base inherits", "m_m > item references/generic_arg", "m_m > api implements",
      "m_m > money references/field", "m_m > invoice references/generic_arg",
      "m_m_run > order references/parameter_type", "m_m_run > line references/generic_arg"}},
    {"swift: protocols and classes of the file, struct bases, arrays", SWIFT_CONFIG, "m.swift",
     "protocol P {}\nclass K {}\nclass A: Base, Codable {}\nclass B: P, K {}\nstruct S: Base {}\n"
     "protocol Q: P {}\nclass C: Box<Item> { var names: [String] = [] }\n",
     {"m_a > base inherits", "m_a > codable implements", "m_b > m_p implements", "m_b > m_k inherits",
      "m_s > base implements", "m_q > m_p inherits", "m_c > box inherits", "m_c > item references/generic_arg",
      "m_c > string references/field"}},
    {"c and c++: primitives, qualified names and template arguments", CPP_CONFIG, "m.cpp",
     "void f(const std::shared_ptr<Widget>& w, unsigned int n, Gadget* g);\n"
     "Engine build(std::vector<Engine> parts) { return parts[0]; }\n",
     {"m_build > vector references/parameter_type", "m_build > engine references/generic_arg",
      "m_build > engine references/return_type"}},
    {"php: named, nullable and union types, namespaced names", PHP_CONFIG, "m.php",
     "<?php\nclass M {\n  private ?\\App\\Repo $repo;\n  public function run(Order|Item $o, int $n): ?Result {}\n}\n",
     {"m_m > repo references/field", "m_m_run > order references/parameter_type",
      "m_m_run > item references/parameter_type", "m_m_run > result references/return_type"}},
    {"scala: generic types and compound parameters", SCALA_CONFIG, "m.scala",
     "class M(a: Map[Key, Value]) extends Base with T {\n  def f(x: Order): List[Line] = ???\n}\n",
     {"m_m > base inherits", "m_m > t mixes_in", "m_m > map references/field", "m_m > key references/generic_arg",
      "m_m > value references/generic_arg", "m_m_f > order references/parameter_type",
      "m_m_f > list references/return_type", "m_m_f > line references/generic_arg"}},
    {"groovy: java-style bases and annotations, no member types", GROOVY_CONFIG, "a.groovy",
     "@Audit class A extends Base implements Api, Other<Item> { Repo repo; def f(Order o) {} }\n",
     {"a_a > base inherits", "a_a > api implements", "a_a > other implements", "a_a > item references/generic_arg",
      "a_a > audit references/attribute"}},
    {"c: typedef names through pointers; structs and primitives give nothing", C_CONFIG, "a.c",
     "Widget *make(const Config *c, struct raw *r, unsigned long n);\nWidget *make(const Config *c) { return 0; }\n",
     {"a_make > config references/parameter_type", "a_make > widget references/return_type"}},
    {"ruby: the last constant of a scoped superclass", RUBY_CONFIG, "a.rb",
     "class A < Mod::Base\nend\nclass B < Plain\nend\n", {"a_a > base inherits", "a_b > plain inherits"}},
    {"javascript class decorators", JS_CONFIG, "a.js", "@tracked class A { @bound m() {} }\n",
     {"a_a > tracked references/decorator", "a_a_m > bound references/decorator"}},
    {"typescript decorators: before export, on methods, parameters, properties and the class's own name",
     TS_CONFIG, "m.ts",
     "@Dec() export class A {\n  @Input() x: number;\n  @Get()\n  m(@Inject() p: Repo) {}\n}\n"
     "export @core.Injectable() class B {}\n@C class C {}\n",
     {"m_a > dec references/decorator", "m_a > input references/decorator", "m_a_m > get references/decorator",
      "m_a_m > inject references/decorator", "m_b > injectable references/decorator"}},
};

// Adds nothing to the fixture; it exists so that each entry of the table runs and fails as a test
// of its own.
class TypeReferences : public ::testing::TestWithParam<SourceCase> {};

TEST_P(TypeReferences, EdgesAreExact) {
  const SourceCase& c = GetParam();
  // Only function definitions give edges in the C and C++ cases. The prototype of f names Widget
  // and Gadget without any effect, and make, which is both declared and defined, has its Config
  // and Widget reported once.
  const FileRecord r = extract_generic(c.path, c.config(), std::string(c.source));
  // Ends the case with the extractor's own message; otherwise a failed run would show up as a
  // puzzling list of lost edges.
  ASSERT_FALSE(r.has_error()) << r.error();
  // Lists are compared, not sets, so a reordered or repeated edge fails. The doubled @Override in
  // the Java case relies on this: it has to give exactly one edge, placed after the edges of the
  // return type.
  EXPECT_EQ(typed_edges(r), c.expected) << c.what;
}

// The cases are numbered by their position in the array, so adding one in the middle renames those
// after it; the printed description is the steadier way to find a case.
INSTANTIATE_TEST_SUITE_P(Cases, TypeReferences, ::testing::ValuesIn(TYPE_CASES));

// The collectors alone, on the type nodes of small declarations.
TEST(TypeCollectors, RolesAndQualifiersOfCsharpNames) {
  // A qualified name with type arguments that hold dots themselves. Cutting the text at its last
  // dot would give "Bar>" as the name, so the reader has to leave the arguments aside before it
  // splits off the qualifier.
  ParsedFile p(CSHARP_CONFIG(), "m.cs", "class C { Acme.List<Foo.Bar> x; }\n");
  const auto sx = p.syntax();
  TypeRefs refs;
  // The tree-sitter call takes the length of the field name separately, and "type" has 4
  // characters; a changed name needs a changed number.
  csharp_collect_type_refs(sx, ts_node_child_by_field_name(p.find("variable_declaration"), "type", 4), false, refs);
  // The single entry is for List. Foo.Bar, inside the arguments of a qualified name, adds none
  // here. The count has to hold before refs[0] is read.
  ASSERT_EQ(refs.size(), 1u);
  // Dots inside the type arguments never cut the name.
  EXPECT_EQ(refs[0].name, "List");
  EXPECT_TRUE(refs[0].qualified);
  EXPECT_EQ(refs[0].qualifier, "Acme");
  // Reads the name without going through the collector; both ways have to agree on the name List
  // and the qualifier. The outer qualified name is the one meant, not the Foo.Bar inside it.
  const auto name = read_csharp_type_name(sx, p.find("qualified_name"));
  // The result is optional, so it is checked before it is dereferenced.
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "List");
  EXPECT_EQ(name->qualifier, "Acme");
}

// One stack frame per level could exhaust the call stack at this depth, so the collector has to
// keep its pending nodes elsewhere. Calling it directly leaves the rest of the walk out of the
// test.
TEST(TypeCollectors, DeeplyNestedTypeArgumentsAreCollectedWithoutRecursion) {
  const int depth = 20000;
  std::string type;
  // Builds the type from the outside in; with a depth of 2 the result is "Box<Box<Leaf>>".
  for (int i = 0; i < depth; ++i) type += "Box<";
  type += "Leaf";
  type += std::string(depth, '>');
  ParsedFile p(JAVA_CONFIG(), "D.java", "class D { " + type + " f; }\n");
  TypeRefs refs;
  // The search has to give the outermost generic type, since starting at an inner one would lower
  // the count checked next.
  java_collect_type_refs(p.syntax(), p.find("generic_type"), false, refs);
  // 20,000 times Box and one Leaf make 20,001 entries. The collector reports every occurrence and
  // does not merge equal names.
  ASSERT_EQ(refs.size(), static_cast<size_t>(depth) + 1);
  // Outer types come before their arguments, so the innermost name is the last one.
  EXPECT_EQ(refs.back().name, "Leaf");
  // The call starts with false, but Leaf was reached through type arguments and is marked generic.
  // This mark separates a "generic_arg" reference from one with the context of the declaration.
  EXPECT_TRUE(refs.back().generic);
}

}  // namespace
