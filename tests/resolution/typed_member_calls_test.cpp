// Member calls bound through their receiver's type: C++, Swift, TypeScript and
// Python, each over a small hand-built run.
#include <gtest/gtest.h>

#include "kelvora/resolution/passes.hpp"
#include "member_world.hpp"

namespace {

using kelvora::testing::MemberCase;
using kelvora::testing::run_member_cases;
namespace r = kelvora::resolution;

// ---- C++ ----

const std::string CPP_NODES = "fa=a.h@a.h foo=Foo@a.h bar=bar@a.h baz=baz@a.h fm=m.cpp@m.cpp run=run()@m.cpp ";
// Edges are written source>target:relation, nodes id=label@file, with a space between items. The
// trailing space lets a case append its own items. Foo owns bar through "defines" and baz through
// "method", so the cases cover both ways of owning a member.
const std::string CPP_EDGES = "fa>foo:contains foo>bar:defines foo>baz:method fm>run:contains ";

// The receiver's type comes from "this", from a type name written in the call, or from the file's
// type table. A known type with the method gives a calls edge, and a known type without it gives a
// references edge to the type itself. A type declared nowhere is parked on the caller. A name that
// fits two types gives nothing, and labels are compared without case and underscores, so Foo and
// F_O_O count as the same name.
TEST(CppMemberCalls, Cases) {
  const std::vector<MemberCase> cases = {
      {"a scope naming a single type", CPP_NODES, CPP_EDGES, "run|Foo|bar|m.cpp|L3|lang=cpp", {"run>bar:calls:E"}},
      {"a type defined in two files", CPP_NODES + "fb=b.h@b.h foo2=Foo@b.h", CPP_EDGES + "fb>foo2:contains",
       "run|Foo|bar|m.cpp|L3|lang=cpp", {}},
      {"labels differing in case and underscores collide", CPP_NODES + "fb=b.h@b.h foo2=F_O_O@b.h",
       CPP_EDGES + "fb>foo2:contains", "run|Foo|bar|m.cpp|L3|lang=cpp", {}},
      {"a scope the run declares nowhere is parked", CPP_NODES, CPP_EDGES, "run|Gone|bar|m.cpp|L7|lang=cpp", {},
       {"run:bar/Gone/cpp/L7"}},
      {"a sourceless stub is no definition", "fm=m.cpp@m.cpp run=run()@m.cpp foo=Foo", "fm>run:contains fm>foo:contains",
       "run|Foo|bar|m.cpp||lang=cpp", {}, {"run:bar/Foo/cpp/-"}},
      {"a typed local with the method", CPP_NODES, CPP_EDGES,
       "run|f|bar|m.cpp|L4|lang=cpp table:cpp_type_table@m.cpp:f=Foo", {"run>bar:calls:I"}},
      {"a typed local whose type lacks the method", CPP_NODES, CPP_EDGES,
       "run|f|stop|m.cpp|L4|lang=cpp table:cpp_type_table@m.cpp:f=Foo", {"run>foo:references:I"}},
      {"a local typed with a type declared nowhere", CPP_NODES, CPP_EDGES,
       "run|x|go|m.cpp|L9|lang=cpp table:cpp_type_table@m.cpp:x=Lib", {}, {"run:go/Lib/cpp/L9"}},
      {"an untyped local", CPP_NODES, CPP_EDGES, "run|g|bar|m.cpp|L4|lang=cpp table:cpp_type_table@m.cpp:f=Foo", {}},
      {"the table of another file", CPP_NODES, CPP_EDGES,
       "run|f|bar|m.cpp|L4|lang=cpp table:cpp_type_table@n.cpp:f=Foo", {}},
      {"this in a method of the class", CPP_NODES, CPP_EDGES, "bar|this|baz|a.cpp|L2|lang=cpp", {"bar>baz:calls:E"}},
      {"this calling the caller itself", CPP_NODES, CPP_EDGES, "bar|this|bar|a.cpp|L2|lang=cpp", {}},
      {"this outside any class", CPP_NODES, CPP_EDGES, "run|this|bar|m.cpp|L2|lang=cpp", {}},
      {"a defines owner wins over a method owner", CPP_NODES + "oth=Other@a.h",
       "fa>oth:contains oth>bar:method " + CPP_EDGES, "bar|this|baz|a.cpp|L2|lang=cpp", {"bar>baz:calls:E"}},
      {"an existing edge of another relation", CPP_NODES, CPP_EDGES + "run>bar:contains",
       "run|Foo|bar|m.cpp|L3|lang=cpp", {}},
      {"a call of another language", CPP_NODES, CPP_EDGES,
       "run|Foo|bar|m.cpp|L3|lang=java run|Foo|baz|m.cpp|L3 run|Ghost|baz|m.cpp|L3", {}},
      {"a plain call", CPP_NODES, CPP_EDGES, "run|Foo|bar|m.cpp|L3|lang=cpp,member=false", {}},
      {"no receiver", CPP_NODES, CPP_EDGES, "run|-|bar|m.cpp|L3|lang=cpp", {}},
      {"the same call twice", CPP_NODES, CPP_EDGES, "run|Foo|bar|m.cpp|L3|lang=cpp run|Foo|bar|m.cpp|L5|lang=cpp",
       {"run>bar:calls:E"}},
      {"the same unresolved pair parked once", CPP_NODES, CPP_EDGES,
       "run|Gone|bar|m.cpp|L3|lang=cpp run|Gone|bar|m.cpp|L5|lang=cpp run|Gone|baz|m.cpp|L6|lang=cpp",
       {},
       {"run:bar/Gone/cpp/L3", "run:baz/Gone/cpp/L6"}},
  };
  // An existing edge between two nodes blocks a new one whatever its relation, and a call never
  // binds to its own caller. Repeats are parked once per callee and type: Gone with bar at L3 and
  // L5 keeps L3, while Gone with baz is a separate entry.
  run_member_cases(r::resolve_cpp_member_calls, cases);
}

// Shows that the limit keeps the earliest calls in order and drops the rest without an error.
TEST(CppMemberCalls, ParkingStopsAt64PerNode) {
  std::string calls;
  // Each callee has a new name, or the calls would be taken as repeats and parked once. The
  // trailing space separates the items.
  for (int i = 0; i < 70; ++i) calls += "run|Gone|m" + std::to_string(i) + "|m.cpp|L1|lang=cpp ";
  auto nodes = kelvora::testing::world_nodes(CPP_NODES);
  auto edges = kelvora::testing::world_edges(CPP_EDGES);
  auto records = kelvora::testing::world_records(calls);
  r::resolve_cpp_member_calls(records, nodes, edges);
  const auto parked = kelvora::testing::parked(nodes);
  // Stops the test on a wrong count, because front and back must not be called on an empty list.
  ASSERT_EQ(parked.size(), 64u);
  EXPECT_EQ(parked.front(), "run:m0/Gone/cpp/L1");
  // Counting starts at m0, so the 64th parked call is m63; m64 to m69 are dropped.
  EXPECT_EQ(parked.back(), "run:m63/Gone/cpp/L1");
}

// ---- Swift ----

const std::string SWIFT_NODES =
    "fs=a.swift@a.swift eng=Engine@a.swift start=start()@a.swift shared=shared()@a.swift car=Car@a.swift "
    "go=go()@a.swift jm=run()@J.java str=String@a.swift count=count()@a.swift ";
// String is declared in this run and owns count, so when a case refuses it, the reason is its name
// and not a missing type or method. The Java function jm has no edge here: no file contains it and
// no type owns it.
const std::string SWIFT_EDGES =
    "fs>eng:contains eng>start:method eng>shared:method fs>car:contains car>go:method fs>str:contains "
    "str>count:method ";
// Starts with a space because it is appended to a list of calls. The text before the entries names
// the kind of table and the file it belongs to.
const std::string SWIFT_TABLE = " table:swift_type_table@a.swift:e=Engine,s=String";

// A Swift type table with a path must be in the run before anything binds, even a receiver that is
// itself a type name. Once it is, calls from other languages on a unique type bind too, as the
// Java row shows, but only calls from Swift files are parked. The file's suffix is compared
// without case, so B.SWIFT counts; its Ghost call is missing from the result only because it
// repeats one already parked.
TEST(SwiftMemberCalls, Cases) {
  // A factory entry such as f=Engine.shared gives f the type that the method shared of Engine
  // returns. The lookup goes from Engine to shared, along its "returns" edge to Engine, then to
  // start, and ends as go>start:calls:I. It yields nothing when the method is missing, when it has
  // two return types, when the return edge lacks the plain mark, or when a built-in type stands at
  // either end.
  const std::vector<MemberCase> cases = {
      {"no Swift table in the run binds nothing, named receivers included", SWIFT_NODES, SWIFT_EDGES,
       "go|Engine|start|a.swift|L5 go|Ghost|boo|a.swift|L6", {}},
      {"a table entry with no path counts as none", SWIFT_NODES, SWIFT_EDGES,
       "go|Engine|start|a.swift|L5 table:swift_type_table@:e=Engine", {}},
      {"a table-typed receiver", SWIFT_NODES, SWIFT_EDGES, "go|e|start|a.swift|L5" + SWIFT_TABLE, {"go>start:calls:I"}},
      {"a named receiver", SWIFT_NODES, SWIFT_EDGES, "go|Engine|start|a.swift|L5" + SWIFT_TABLE, {"go>start:calls:E"}},
      {"a type without the method", SWIFT_NODES, SWIFT_EDGES, "go|e|stop|a.swift|L5" + SWIFT_TABLE,
       {"go>eng:references:I"}},
      {"a self receiver has no keyword tier", SWIFT_NODES, SWIFT_EDGES, "go|self|start|a.swift|L5" + SWIFT_TABLE, {}},
      {"a Swift type declared nowhere is parked, whatever the suffix's case", SWIFT_NODES, SWIFT_EDGES,
       "go|Ghost|boo|a.swift|L6 go|Ghost|boo|B.SWIFT|L2 go|Spook|boo|B.SWIFT|L3" + SWIFT_TABLE, {},
       {"go:boo/Ghost/swift/L6", "go:boo/Spook/swift/L3"}},
      {"a Java call on a unique type is bound, and never parked", SWIFT_NODES, SWIFT_EDGES,
       "jm|Engine|stop|J.java|L3|lang=java jm|Ghost|boo|J.java|L4|lang=java" + SWIFT_TABLE,
       {"jm>eng:references:E"}},
      {"built-in type names are refused, typed or named", SWIFT_NODES, SWIFT_EDGES,
       "go|s|count|a.swift|L5 go|String|count|a.swift|L6 go|Int|max|a.swift|L7" + SWIFT_TABLE, {}},
      {"an ambiguous type", SWIFT_NODES + "fb=b.swift@b.swift eng2=Engine@b.swift", SWIFT_EDGES + "fb>eng2:contains",
       "go|e|start|a.swift|L5 go|Engine|start|a.swift|L6" + SWIFT_TABLE, {}},
      {"a factory's plain return type types the receiver", SWIFT_NODES, SWIFT_EDGES + "shared>eng:returns",
       "go|f|start|a.swift|L7 table:swift_type_table@a.swift:factory:f=Engine.shared", {"go>start:calls:I"}},
      {"a factory with two plain return types", SWIFT_NODES, SWIFT_EDGES + "shared>eng:returns shared>car:returns",
       "go|f|start|a.swift|L7 table:swift_type_table@a.swift:factory:f=Engine.shared", {}},
      {"a return type without the plain mark", SWIFT_NODES, SWIFT_EDGES + "shared>eng:references",
       "go|f|start|a.swift|L7 table:swift_type_table@a.swift:factory:f=Engine.shared", {}},
      {"a factory method the type lacks", SWIFT_NODES, SWIFT_EDGES + "shared>eng:returns",
       "go|f|start|a.swift|L7 table:swift_type_table@a.swift:factory:f=Engine.make", {}},
      {"a factory on a built-in type", SWIFT_NODES, SWIFT_EDGES + "count>eng:returns",
       "go|f|start|a.swift|L7 table:swift_type_table@a.swift:factory:f=String.count", {}},
      {"a factory returning a built-in type", SWIFT_NODES, SWIFT_EDGES + "shared>str:returns",
       "go|f|count|a.swift|L7 table:swift_type_table@a.swift:factory:f=Engine.shared", {}},
      {"a call that would bind to the caller", SWIFT_NODES, SWIFT_EDGES, "start|e|start|a.swift|L2" + SWIFT_TABLE, {}},
      {"an existing edge of another relation", SWIFT_NODES, SWIFT_EDGES + "go>start:imports",
       "go|e|start|a.swift|L5" + SWIFT_TABLE, {}},
      {"a written type wins over the factory", SWIFT_NODES, SWIFT_EDGES + "shared>eng:returns",
       "start|f|go|a.swift|L2 table:swift_type_table@a.swift:f=Car table:swift_type_table@a.swift:factory:f=Engine.shared",
       {"start>go:calls:I"}},
  };
  // In the last row f has both a written type, Car, and a factory that would give Engine. The
  // written type is used, so the call finds go in Car.
  run_member_cases(r::resolve_swift_member_calls, cases);
}

// ---- TypeScript ----

const std::string TS_NODES =
    "fr=repo.ts@repo.ts repo=Repo@repo.ts find=.findById()@repo.ts fs=svc.ts@svc.ts svc=Svc@svc.ts "
    "run=.run()@svc.ts local=Local@svc.ts lgo=.go()@svc.ts prom=Promise@repo.ts then=.then()@repo.ts "
    "orphan=.x()@svc.ts ";
// No import links svc.ts to repo.ts here; the cases add that edge themselves to open the way to
// Repo. The node "orphan" is in no edge, so no file can be found for it as a caller.
const std::string TS_EDGES =
    "fr>repo:contains repo>find:method fs>svc:contains svc>run:method fs>local:contains local>lgo:method "
    "fr>prom:contains prom>then:method ";
// Ghost has no node, which makes x a receiver whose type is declared nowhere. Promise does have
// one, with a method then.
const std::string TS_TABLE = " table:ts_type_table@svc.ts:repo=Repo,l=Local,p=Promise,x=Ghost";

// A type counts only if it is in the caller's own file or that file imports it. The caller run
// leads through Svc to svc.ts; an edge from there to repo.ts, or to Repo itself, lets findById
// bind. Both imports and imports_from open this gate. As with Swift, a run without a type table
// binds nothing, not even a type of the same file.
TEST(TypescriptMemberCalls, Cases) {
  // Here a type without the method gives no references edge, and an unknown type is not parked.
  // The two outcomes that C++ and Swift calls fall back on are absent, so the rows expect nothing
  // at all.
  const std::vector<MemberCase> cases = {
      {"a type in a file the caller's file does not import", TS_NODES, TS_EDGES,
       "run|repo|findById|svc.ts|L4" + TS_TABLE, {}},
      {"the type's file imported", TS_NODES, TS_EDGES + "fs>fr:imports_from", "run|repo|findById|svc.ts|L4" + TS_TABLE,
       {"run>find:calls:I"}},
      {"the type itself imported", TS_NODES, TS_EDGES + "fs>repo:imports", "run|repo|findById|svc.ts|L4" + TS_TABLE,
       {"run>find:calls:I"}},
      {"a type of the caller's own file", TS_NODES, TS_EDGES, "run|l|go|svc.ts|L5" + TS_TABLE, {"run>lgo:calls:I"}},
      {"a named receiver through the gate", TS_NODES, TS_EDGES + "fs>fr:imports",
       "run|Repo|findById|svc.ts|L4" + TS_TABLE, {"run>find:calls:E"}},
      {"no table in the run binds nothing, named receivers included", TS_NODES, TS_EDGES + "fs>fr:imports",
       "run|Repo|findById|svc.ts|L4 run|Local|go|svc.ts|L5", {}},
      {"a type without the method has no fall-back", TS_NODES, TS_EDGES + "fs>fr:imports",
       "run|repo|save|svc.ts|L4" + TS_TABLE, {}},
      {"built-in type names are refused", TS_NODES, TS_EDGES + "fs>fr:imports",
       "run|p|then|svc.ts|L4 run|Promise|then|svc.ts|L5" + TS_TABLE, {}},
      {"a type declared nowhere is not parked", TS_NODES, TS_EDGES, "run|x|boo|svc.ts|L4 run|Ghost|boo|svc.ts|L5" + TS_TABLE,
       {}},
      {"a caller no file contains", TS_NODES, TS_EDGES + "fs>fr:imports", "orphan|repo|findById|svc.ts|L4" + TS_TABLE,
       {}},
      {"a call that would bind to the caller", TS_NODES, TS_EDGES, "lgo|l|go|svc.ts|L5" + TS_TABLE, {}},
      {"an existing edge of another relation", TS_NODES, TS_EDGES + "run>lgo:references", "run|l|go|svc.ts|L5" + TS_TABLE,
       {}},
      {"an ambiguous type", TS_NODES + "fo=o.ts@o.ts repo2=repo@o.ts", TS_EDGES + "fs>fr:imports fo>repo2:contains",
       "run|repo|findById|svc.ts|L4" + TS_TABLE, {}},
  };
  // The row on built-in names opens the gate with fs>fr:imports and Promise owns then, so the name
  // alone makes the resolver refuse it. In the ambiguous row the labels Repo and repo differ only
  // in case and count as two types of one name.
  run_member_cases(r::resolve_typescript_member_calls, cases);
}

// ---- Python ----

const std::string PY_NODES =
    "fu=util.py@pkg/util.py helper=helper()@pkg/util.py tool=Tool@pkg/util.py use=.use()@pkg/util.py "
    "fm=main.py@pkg/main.py top=top()@pkg/main.py k=K@pkg/main.py m=.m()@pkg/main.py ";
// The function top hangs directly on its file while m belongs to class K; the module cases depend
// on that difference. No import edge is included, so a case that needs one adds it.
const std::string PY_EDGES =
    "fu>helper:contains fu>tool:contains tool>use:method fm>top:contains fm>k:contains k>m:method ";

// A receiver can name a class or a module. A class needs no import, but it must be the only one of
// its name that owns methods. A module must be imported by the caller's file, and the caller must
// be a top-level function: the call that binds from top gives nothing from the method m.
TEST(PythonMemberCalls, Cases) {
  // "imports~u" is an import under the name u, and the receiver is then matched against u. Modules
  // are counted by file and not by import edge, so util.py imported twice is still one candidate,
  // while pkg/util.py and lib/util.py together are two and bind nothing.
  const std::vector<MemberCase> cases = {
      {"a class-qualified call", PY_NODES, PY_EDGES, "top|Tool|use|pkg/main.py|L4", {"top>use:calls:E"}},
      {"two classes of that name own methods", PY_NODES + "fo=o.py@pkg/o.py tool2=tool@pkg/o.py u2=.use()@pkg/o.py",
       PY_EDGES + "fo>tool2:contains tool2>u2:method", "top|Tool|use|pkg/main.py|L4", {}},
      {"a class without the method", PY_NODES, PY_EDGES, "top|Tool|missing|pkg/main.py|L4", {}},
      {"two methods of one class", PY_NODES + "other=.other()@pkg/util.py", PY_EDGES + "tool>other:method",
       "top|Tool|other|pkg/main.py|L4 top|Tool|use|pkg/main.py|L5", {"top>other:calls:E", "top>use:calls:E"}},
      {"one caller's pair exists, another's does not", PY_NODES, PY_EDGES + "m>use:calls",
       "m|Tool|use|pkg/main.py|L8 top|Tool|use|pkg/main.py|L4", {"top>use:calls:E"}},
      {"a module call from a top-level function", PY_NODES, PY_EDGES + "fm>fu:imports",
       "top|util|helper|pkg/main.py|L5", {"top>helper:calls:E"}},
      {"the same call inside a method", PY_NODES, PY_EDGES + "fm>fu:imports", "m|util|helper|pkg/main.py|L9", {}},
      {"a module imported under another name", PY_NODES, PY_EDGES + "fm>fu:imports~u", "top|u|helper|pkg/main.py|L5",
       {"top>helper:calls:E"}},
      {"a module the file does not import", PY_NODES, PY_EDGES, "top|util|helper|pkg/main.py|L5", {}},
      {"two imported modules of that name",
       PY_NODES + "fu2=util.py@lib/util.py h2=helper()@lib/util.py",
       PY_EDGES + "fm>fu:imports fu2>h2:contains fm>fu2:imports_from", "top|util|helper|pkg/main.py|L5", {}},
      {"one module imported twice counts once", PY_NODES, PY_EDGES + "fm>fu:imports fm>fu:imports_from",
       "top|util|helper|pkg/main.py|L5", {"top>helper:calls:E"}},
      {"a module with two members of the name", PY_NODES + "h3=Helper@pkg/util.py",
       PY_EDGES + "fu>h3:contains fm>fu:imports", "top|util|helper|pkg/main.py|L5", {}},
      {"an existing edge of another relation", PY_NODES, PY_EDGES + "top>use:uses", "top|Tool|use|pkg/main.py|L4", {}},
      {"a call that would bind to the caller", PY_NODES + "fh=h.py@pkg/h.py hh=helper()@pkg/h.py",
       PY_EDGES + "fh>hh:contains fh>fh:imports fh>fm:imports", "hh|main|top|pkg/h.py|L2 hh|h|helper|pkg/h.py|L3",
       {"hh>top:calls:E"}},
      {"a later node of the class's id names it", PY_NODES + "tool=Gadget@pkg/util.py", PY_EDGES,
       "top|Gadget|use|pkg/main.py|L4", {"top>use:calls:E"}},
  };
  // Members are compared without case and parentheses, so helper() and Helper in one module are
  // two candidates and neither is chosen. In the caller row h.py imports itself, so the module is
  // found, but its helper is the caller and is refused. When two nodes share an id, the later
  // label is the one that counts.
  run_member_cases(r::resolve_python_member_calls, cases);
}

}  // namespace

namespace {

// Items of the wrong kinds anywhere: no resolver throws, and none binds through them.
TEST(MemberResolvers, WrongKindsNeverThrow) {
  // Wrong kinds sit in the places a resolver reads: a number as label or id, an object as source
  // file, a list as metadata, and items that are no objects at all. The ids f, t, m and c are
  // sound, so the edges and calls below still reach these nodes.
  const auto nodes_json = R"J([
    {"id":"f","label":"a.cpp","file_type":"code","source_file":"a.cpp"},
    {"id":"t","label":7,"file_type":"code","source_file":"a.cpp"},
    {"id":5,"label":"Foo"}, ["not", "a", "node"], "text", null,
    {"id":"m","label":null,"source_file":{"x":1}},
    {"id":"c","label":"Caller","metadata":[1,2]}
  ])J";
  // The first two edges are well formed but lead to nodes with bad labels. The two return_type
  // edges carry metadata of the wrong kind, once as a string and once with the number 1 as the
  // mark.
  const auto edges_json = R"J([
    {"source":"f","target":"t","relation":"contains"},
    {"source":"t","target":"m","relation":"method"},
    {"source":["x"],"target":5,"relation":"method"},
    {"source":"m","target":"t","relation":"references","context":"return_type","metadata":"yes"},
    {"source":"m","target":"t","relation":"references","context":"return_type","metadata":{"swift_plain_return":1}},
    {"source":"c","target":"t","relation":"inherits"},
    7, "edge", null
  ])J";
  // The first call is sound in itself, and later ones spoil the callee, the receiver, the flag,
  // the file or the line. Receivers made of colons leave empty parts when split at "::". The
  // factory entries include a plain string and lists of one and three items, where a type and a
  // method would make two.
  const auto record_json = R"J({
    "raw_calls": [
      {"caller_nid":"c","callee":"m","receiver":"Foo","is_member_call":true,"lang":"cpp","source_file":"a.cpp"},
      {"caller_nid":"c","callee":"m","receiver":"x","is_member_call":true,"lang":"cpp","source_file":5,"source_location":9},
      {"caller_nid":"c","callee":["m"],"receiver":{"a":1},"is_member_call":"yes"},
      {"caller_nid":"c","callee":"m","receiver":"::","is_member_call":true,"source_file":"a.rb"},
      {"caller_nid":"c","callee":"m","receiver":":::A","is_member_call":true,"source_file":"a.rb","receiver_type":3},
      {"caller_nid":"c","callee":"::","is_mixin":true,"source_file":"a.rb"},
      {"caller_nid":"c","callee":"x","source_file":"a.pas"},
      3, "call", null
    ],
    "cpp_type_table": {"path":"a.cpp","table":[1,2]},
    "swift_type_table": {"path":"a.cpp","table":{"x":5},"factory":{"x":"Foo","y":[1,2],"z":["Foo"],"w":["Foo","m","extra"]}},
    "ts_type_table": {"path":7,"table":{"x":"Foo"}}
  })J";
  namespace r = kelvora::resolution;
  // The list compiles because the six resolvers have the same signature; one with other parameters
  // would need a loop of its own.
  for (const auto& resolve :
       {r::resolve_cpp_member_calls, r::resolve_swift_member_calls, r::resolve_python_member_calls,
        r::resolve_typescript_member_calls, r::resolve_ruby_member_calls, r::resolve_pascal_inherited_calls}) {
    // Parsed again for each resolver, since a resolver may change nodes and edges in place and the
    // next one must start from the same input.
    auto nodes = kelvora::testing::records_of(nodes_json);
    auto edges = kelvora::testing::records_of(edges_json);
    std::vector<kelvora::extraction::FileRecord> records{kelvora::extraction::FileRecord::from_json(kelvora::Json::parse(record_json))};
    // Counted from the parsed list and not from the text, so the check does not depend on what the
    // parser does with items that are no objects.
    const size_t before = edges.size();
    // Turns an exception into a failure of this check, so the remaining resolvers are still tried.
    EXPECT_NO_THROW(resolve(records, nodes, edges));
    EXPECT_EQ(edges.size(), before);
  }
}

}  // namespace
