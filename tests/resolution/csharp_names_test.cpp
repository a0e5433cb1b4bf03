// C# name resolution alone: a small graph of namespaces, types and `using`
// facts, and the names that one referencing node sees through them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "csharp_fixture.hpp"
#include "helpers.hpp"
#include "kelvora/resolution/csharp_names.hpp"

namespace {

using kelvora::Json;
using kelvora::Record;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::resolution::CsharpNameResolver;
namespace detail = kelvora::resolution::detail;
using namespace kelvora::testing::csharp;

// The third source path. C.cs holds no using of its own, so names looked up from it resolve by
// namespace alone.
const std::string C = "/p/C.cs";

// A.cs holds `namespace Ns { class Base; class List<T>; namespace Inner { class Widget; class Nested (nested) } }`,
// with file-level `using Other;`, `using L = Ns.List<int>;`, `using O = Other;`, `using Dup = Other.Missing;`
// and, inside the Inner block (scope "s40"), `using Third;` and `using Q = Other.Thing;`.
// B.cs: namespace Other { Thing, IFoo, Widget }. C.cs: namespace Third { Thing } and a global `Global`.
struct Fixture {
  RecordList nodes = list({
      file_node("a", A), file_node("b", B), file_node("c", C), file_node("v", V),
      namespace_node("Ns", A), namespace_node("Ns.Inner", A), namespace_node("Other", B), namespace_node("Third", C),
      type_node("ns_base", "Base", A, "Ns"), type_node("ns_list", "List", A, "Ns"),
      type_node("inner_widget", "Widget", A, "Ns.Inner"),
      [] {
        // The nested type carries the same namespace as Widget, so this flag is the one thing that
        // keeps it out of the lookup. Without it the "Nested" case would find an id in the
        // referencing node's own namespace.
        Json n = type_node("inner_nested", "Nested", A, "Ns.Inner");
        n["metadata"]["is_nested_type"] = true;
        return n;
      }(),
      type_node("other_thing", "Thing", B, "Other"), type_node("other_ifoo", "IFoo", B, "Other"),
      type_node("other_widget", "Widget", B, "Other"), type_node("third_thing", "Thing", C, "Third"),
      type_node("global", "Global", C, ""),
  });
  // An edge with no scope argument holds for the whole file, while one with "s40" reaches a node
  // only if its scope chain contains "s40". The generic alias target is stored HTML-escaped, so it
  // must be unescaped and lose its arguments before it can match the List node in Ns.
  RecordList edges = list({
      using_edge("a", "namespace", "Other"),
      using_edge("a", "alias", "Ns.List&lt;int&gt;", "L"),
      using_edge("a", "alias", "Other", "O"),
      using_edge("a", "alias", "Other.Missing", "Dup"),
      using_edge("a", "namespace", "Third", "", "s40"),
      using_edge("a", "alias", "Other.Thing", "Q", "s40"),
      using_edge("v", "alias", "Ns.List&lt;int&gt;", "L"),
      using_edge("a", "static", "Other.Thing"),
  });
};

// Referencing nodes: inside the Inner block, in the outer Ns block only, in C.cs, in the Razor view.
Record inner() {
  // The chain lists each enclosing scope. "s40" is the scope on the using of Third and on the
  // alias Q, so both apply here, on top of the file-level directives.
  return Record(Json{{"id", "r1"}, {"metadata", {{"namespace", "Ns.Inner"}, {"scope_chain", {"s10", "s40"}}}}});
}
// Same file but without "s40" in the chain, so only the file-level usings and aliases reach this
// node.
Record outer() { return Record(Json{{"id", "r2"}, {"metadata", {{"namespace", "Ns"}, {"scope_chain", {"s10"}}}}}); }
Record in_third() {
  return Record(Json{{"id", "r3"}, {"metadata", {{"namespace", "Third"}, {"scope_chain", {"s0"}}}}});
}
// No metadata at all: no namespace and no scope chain. Such a node must still see the file-wide
// directives of the file passed along with it.
Record view() { return Record(Json{{"id", "r4"}}); }

// One lookup with its two results. An empty id has two meanings, and decisive tells them apart:
// true means the rules settled that the name binds to nothing, false means that they found no
// candidate.
struct NameCase {
  const char* what;
  std::string name;
  Record node;
  std::string file;
  std::optional<std::string> id;
  bool decisive;
};

TEST(CsharpNameResolver, SimpleNamesThroughScopes) {
  Fixture f;
  const CsharpNameResolver resolver(f.nodes, f.edges);
  // Candidates from the node's own namespace and from the usings in scope count equally. "Widget"
  // from inner() is in Ns.Inner and in Other, so two candidates give no id but a decisive answer.
  // From outer() the namespace Ns has no Widget, which leaves other_widget alone. "Thing" works
  // the same way: inner() sees it in Other and Third, while outer() lacks "s40" and sees only the
  // one in Other.
  const NameCase cases[] = {
      {"own namespace and an in-scope using both define it", "Widget", inner(), A, std::nullopt, true},
      {"only the file-level using defines it", "Widget", outer(), A, "other_widget", true},
      {"parent namespace is not searched", "Base", inner(), A, std::nullopt, false},
      {"own namespace", "Base", outer(), A, "ns_base", true},
      {"two in-scope usings", "Thing", inner(), A, std::nullopt, true},
      {"namespace-scoped using out of scope", "Thing", outer(), A, "other_thing", true},
      {"alias in scope", "Q", inner(), A, "other_thing", true},
      {"alias declared in another block", "Q", outer(), A, std::nullopt, true},
      {"escaped generic alias", "L", outer(), A, "ns_list", true},
      {"alias to nothing stays decisive", "Dup", inner(), A, std::nullopt, true},
      {"nested types are never indexed", "Nested", inner(), A, std::nullopt, false},
      {"global namespace", "Global", inner(), A, "global", true},
      {"another file's usings do not apply", "IFoo", in_third(), C, std::nullopt, false},
      {"own namespace of another file", "Thing", in_third(), C, "third_thing", true},
      {"a Razor view's alias", "L", view(), V, "ns_list", true},
      {"unknown name", "Nope", inner(), A, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto r = resolver.resolve_type_name(c.name, c.node, c.file);
    EXPECT_EQ(r.id, c.id) << c.what;
    // This check matters most where the id is empty. Q from outer() is an alias of another block
    // and Dup points at a missing type, and both must stay decisive, unlike the unknown name Nope.
    EXPECT_EQ(r.decisive, c.decisive) << c.what;
    // The label lookup must agree with the full lookup on the id in each case. It hands back only
    // the id, so a caller that needs to tell ambiguous from unknown has to use resolve_type_name.
    EXPECT_EQ(resolver.resolve_label(c.name, c.node, c.file), c.id) << c.what;
  }
}

// There is no decisive flag here, since a qualified lookup returns just an id or nothing. The node
// still matters, because a qualifier may be an alias that is visible only in some scopes.
struct QualifiedCase {
  const char* what;
  std::string name;
  std::string qualifier;
  Record node;
  std::optional<std::string> id;
};

TEST(CsharpNameResolver, QualifiedNames) {
  Fixture f;
  const CsharpNameResolver resolver(f.nodes, f.edges);
  // A qualifier is tried as an alias in scope, then as a namespace. O leads to Other and so to
  // other_thing. The two Q cases end empty by different routes: from inner() the alias leads to
  // the type Other.Thing, which is no namespace, and from outer() the alias is out of scope and no
  // namespace is called Q.
  const QualifiedCase cases[] = {
      {"known namespace", "Thing", "Other", inner(), "other_thing"},
      {"nested namespace", "Widget", "Ns.Inner", outer(), "inner_widget"},
      {"alias of a namespace", "Thing", "O", inner(), "other_thing"},
      {"alias of a type is no namespace", "Thing", "Q", inner(), std::nullopt},
      {"out-of-scope alias falls back to namespaces", "Thing", "Q", outer(), std::nullopt},
      {"unknown qualifier", "Thing", "Nope", inner(), std::nullopt},
      {"known namespace without the name", "Base", "Other", inner(), std::nullopt},
      {"no qualifier", "Thing", "", inner(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.resolve_qualified(c.name, c.qualifier, c.node, A), c.id) << c.what;
}

TEST(CsharpNameResolver, UsingsCountOnlyFromCsharpFileNodes) {
  // A using edge from a node that is no C# file node, one without target, and
  // one whose source node is missing are all ignored.
  RecordList nodes = list({file_node("a", A), file_node("py", "/p/x.py"), type_node("t", "T", B, "Other"),
                           {{"id", "cls"}, {"label", "Cls"}, {"source_file", A}}});
  // The node cls has A as its source file, yet its using must not count for A. A matching source
  // path is therefore not enough; the edge has to start at the file's own node.
  RecordList edges = list({using_edge("py", "namespace", "Other"), using_edge("cls", "namespace", "Other"),
                           using_edge("gone", "namespace", "Other"), using_edge("a", "namespace", "")});
  const CsharpNameResolver resolver(nodes, edges);
  EXPECT_TRUE(resolver.namespace_usings_of(A).empty());
  EXPECT_TRUE(resolver.namespace_usings_of("/p/x.py").empty());
  // T does exist in Other, so a single using wrongly counted for A would turn this empty id into
  // "t".
  EXPECT_EQ(resolver.resolve_type_name("T", inner(), A).id, std::nullopt);

  // A using without scope kind is file-wide; repeated directives are kept once.
  Json bare = using_edge("a", "namespace", "Other");
  bare["metadata"].erase("scope_kind");
  // Both edges state the same directive, one of them with its scope_kind key erased. They can only
  // collapse into one entry if the missing key is read as file-wide before duplicates are
  // compared.
  RecordList twice = list({bare, using_edge("a", "namespace", "Other")});
  const CsharpNameResolver again(nodes, twice);
  EXPECT_EQ(again.namespace_usings_of(A).size(), 1u);
  EXPECT_EQ(again.resolve_label("T", inner(), A), "t");
}

TEST(CsharpTypeDefIndex, ShapesAndTieBreaks) {
  // The suffix test is case-sensitive, so a type in a ".CS" file stays out of the index.
  Json upper = type_node("upper", "Upper", "/p/U.CS", "Ns");
  Json method = type_node("m", ".Run()", A, "Ns");
  Json dotted = type_node("d", "A.B", A, "Ns");
  Json doc = type_node("doc", "Doc", A, "Ns");
  doc["file_type"] = "document";
  Json ns = namespace_node("Ns", A);
  RecordList nodes = list({type_node("z9", "Dup", "/p/Z.cs", "Ns", "L1"), type_node("a9", "Dup", A, "Ns", "L9"),
                           type_node("a10", "Dup", A, "Ns", "L10"), upper, method, dotted, doc, ns,
                           type_node("bare", "Bare", A, "")});
  // The index maps a pair of namespace and label to a node id. The size of two also proves that
  // the upper-case suffix, the method label, the dotted label, the document node and the namespace
  // node were all left out.
  const auto index = detail::build_csharp_type_def_index(nodes);
  // The file sorting first wins, then the location as text: "L10" before "L9".
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at({"Ns", "Dup"}), "a10");
  EXPECT_EQ(index.at({"", "Bare"}), "bare");
  // Members of a type are no types, whatever their label.
  const RecordList members = kelvora::testing::records_of(
      R"([{"source": "x", "target": "bare", "relation": "defines"}, {"source": "x", "target": "a10", "relation": "method"},
          {"source": "x", "target": "z9", "relation": "references"},
          {"source": "x", "target": "a9", "relation": "case_of"}])");
  // The relations defines, method and case_of mark their target as a member and drop bare, a10 and
  // a9. A references edge does not, so z9, which lost the tie-break above, is now the only Dup
  // left and takes the key.
  const auto typed = detail::build_csharp_type_def_index(nodes, members);
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed.at({"Ns", "Dup"}), "z9");
}

TEST(CsharpNames, GenericArgumentsAndReferences) {
  // Only a balanced group at the very end is cut, and it is cut at its own opening bracket:
  // "Dictionary<string, List<int>>" loses everything from the first "<", while "A<B>.C<D>" keeps
  // the inner "<B>". Unbalanced text comes back unchanged, and text that is nothing but arguments
  // becomes empty.
  const std::pair<std::string, std::string> strip_cases[] = {
      {"  Ns.List<int>  ", "Ns.List"},
      {"Dictionary<string, List<int>>", "Dictionary"},
      {"Plain", "Plain"},
      {"Broken<int>>", "Broken<int>>"},
      {"A<B>.C<D>", "A<B>.C"},
      {"<int>", ""},
  };
  for (const auto& [in, out] : strip_cases) EXPECT_EQ(detail::strip_trailing_csharp_generic_args(in), out) << in;

  // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again to "<". Unknown
  // or incomplete references stay as written, code point zero becomes the replacement character
  // U+FFFD, and other numbers come out as UTF-8, so E9 takes two bytes.
  const std::pair<std::string, std::string> unescape_cases[] = {
      {"Ns.List&lt;int&gt;", "Ns.List<int>"},   {"a&amp;lt;b", "a&lt;b"},      {"&#60;&#x3E;&#X3e;", "<>>"},
      {"&#x27;&quot;&apos;", "'\"'"},            {"&unknown; & &;", "&unknown; & &;"}, {"&#0;", "\xEF\xBF\xBD"},
      {"&#xE9;", "\xC3\xA9"},
  };
  for (const auto& [in, out] : unescape_cases) EXPECT_EQ(detail::html_unescape(in), out) << in;

  // The target is unescaped, stripped of its type arguments and split at the last dot, so the
  // namespace part may itself contain dots.
  EXPECT_EQ(detail::split_csharp_alias_target("Ns.Sub.Map&lt;K, V&gt;"), std::make_pair(std::string("Ns.Sub"), std::string("Map")));
  // Without a dot the namespace part is empty, which is also the index key used for types in the
  // global namespace.
  EXPECT_EQ(detail::split_csharp_alias_target("Top"), std::make_pair(std::string(), std::string("Top")));
}

}  // namespace
