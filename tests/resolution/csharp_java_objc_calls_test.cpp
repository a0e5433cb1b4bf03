// C#, Java and Objective-C member calls: per resolver, a table of small runs
// (classes, their methods and bases, side tables and raw calls) and the edges
// and parked entries each gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "kelvora/resolution/member_fields.hpp"
#include "kelvora/resolution/objc_member_calls.hpp"
#include "kelvora/resolution/passes.hpp"
#include "resolver_run.hpp"

namespace {

using kelvora::Json;
using kelvora::Record;
using kelvora::extraction::str_field;
using kelvora::testing::code_node;
using kelvora::testing::edge_of;
using kelvora::testing::raw_call_of;
using kelvora::testing::ResolverRun;
using Added = ResolverRun::Added;

// One file of a run, built class by class.
struct File {
  std::string path;
  std::string id;
  std::vector<Json> nodes, edges, calls;
  Json extra = Json::object();

  // The body reads the member path, already filled by the move; the parameter p has been moved
  // from and must not be read there. The file node comes first, labelled with the last part of the
  // path.
  File(std::string p, std::string file_id) : path(std::move(p)), id(std::move(file_id)) {
    nodes.push_back(code_node(id, path.substr(path.rfind('/') + 1), path));
  }
  // A class the file contains, with its methods (labels as the extractor writes them).
  File& cls(const std::string& cid, const std::string& label, const std::vector<std::string>& methods = {},
            const Json& meta = Json::object()) {
    // An empty meta leaves the metadata key out altogether, so a Java class built here carries
    // none.
    nodes.push_back(code_node(cid, label, path, meta.empty() ? Json::object() : Json{{"metadata", meta}}));
    edges.push_back(edge_of(id, cid, "contains", path));
    for (const auto& m : methods) method(cid, m);
    return *this;
  }
  // A method node "<owner>_<name>" with its "method" edge; `suffix` tells same-named ones apart.
  File& method(const std::string& owner, const std::string& label, const std::string& suffix = "") {
    // name_key reduces the label, so expected ids can be worked out by hand: ".save()" of repo is
    // repo_save, "-load:" of store is store_load, ".Run()" of app is app_run. Two labels with one
    // key would share an id, which the suffix prevents.
    const std::string mid = owner + "_" + kelvora::resolution::name_key(label) + suffix;
    nodes.push_back(code_node(mid, label, path));
    edges.push_back(edge_of(owner, mid, "method", path));
    return *this;
  }
  // The ids are not checked against the nodes, and some cases rely on that: an edge to "ext_base"
  // stands for a base class that has no node in the run.
  File& edge(const std::string& s, const std::string& t, const std::string& rel) {
    edges.push_back(edge_of(s, t, rel, path));
    return *this;
  }
  File& node(const Json& n) {
    nodes.push_back(n);
    return *this;
  }
  // Entries of `more` are written last and override the defaults; one Java case turns
  // is_member_call off this way.
  File& call(const std::string& caller, const std::string& callee, const std::string& receiver, const char* lang,
             const Json& more = Json::object()) {
    Json extra_fields = {{"is_member_call", true}, {"receiver", receiver}, {"lang", lang}};
    for (const auto& [k, v] : more.items()) extra_fields[k] = v;
    calls.push_back(raw_call_of(caller, callee, path, extra_fields));
    return *this;
  }
  // Assigns the key, so a second call with the same one replaces the first value.
  File& side(const std::string& key, const Json& value) {
    extra[key] = value;
    return *this;
  }
  Json record() const { return kelvora::testing::file_of(nodes, edges, calls, extra); }
};

std::vector<Json> records(const std::vector<File>& files) {
  std::vector<Json> out;
  for (const auto& f : files) out.push_back(f.record());
  return out;
}

// A case that names no parked_on claims that nothing in its run is parked, not that parking goes
// unchecked.
struct MemberCallCase {
  const char* name;
  std::vector<File> files;
  std::vector<Added> added;
  // Parked (callee, receiver type) pairs on the caller "<node>", when one is named.
  std::string parked_on = "";
  std::vector<std::pair<std::string, std::string>> parked = {};
};

// An absent node, metadata or list gives an empty result, so an id misspelt in a case looks like a
// node with nothing parked.
std::vector<std::pair<std::string, std::string>> parked_of(const ResolverRun& run, const std::string& id) {
  std::vector<std::pair<std::string, std::string>> out;
  const Record* n = run.node(id);
  const Json* meta = n ? kelvora::extraction::json_field(*n, "metadata") : nullptr;
  if (!meta || !meta->contains("unresolved_calls")) return out;
  for (const auto& e : (*meta)["unresolved_calls"])
    out.emplace_back(str_field(e, "callee"), str_field(e, "receiver_type"));
  return out;
}

// Each case gets a fresh run, and parked entries are checked besides the edges: a call that
// rightly gives no edge could still leave a stray entry behind.
void run_cases(const std::vector<MemberCallCase>& cases, const ResolverRun::Resolve& resolve) {
  for (const auto& c : cases) {
    ResolverRun run(records(c.files));
    run.apply(resolve);
    EXPECT_EQ(run.added(), c.added) << c.name;
    for (const auto& n : run.nodes) {
      if (str_field(*n, "id") == c.parked_on) continue;
      EXPECT_TRUE(parked_of(run, str_field(*n, "id")).empty()) << c.name << ": parked on " << str_field(*n, "id");
    }
    if (!c.parked_on.empty()) {
      EXPECT_EQ(parked_of(run, c.parked_on), c.parked) << c.name;
    }
  }
}

// ---- Java ---------------------------------------------------------------------------

const char* JAVA = "java";

// cls returns a reference to the temporary File, so the std::move lets the returned value take
// over its contents instead of copying them.
File java_repo() { return std::move(File("/w/Repo.java", "repo_f").cls("repo", "Repo", {".save()", ".load()"})); }

TEST(JavaMemberCalls, TypingAndTheTypesOwnMethods) {
  // The lambda's deduced return type is File, not File&, so each case gets its own copy and the
  // chained calls do not reach the others.
  auto service = [] { return File("/w/Service.java", "service_f").cls("service", "Service", {".run()"}); };
  // The confidence tells how the type was found: INFERRED through a stamped receiver_type,
  // EXTRACTED when the receiver is the type name itself or `this`. Doubt gives no edge: a type
  // defined twice, or two method nodes with one key. An unknown type is parked, an ambiguous one
  // is not. Methods of a superclass are not searched here, and an edge already joining the two
  // nodes blocks another, whatever its relation.
  const std::vector<MemberCallCase> cases = {
      {"a stamped receiver type, lower-case receiver",
       {java_repo(), service().call("service_run", "save", "repo", JAVA, {{"receiver_type", "Repo"}})},
       {{"service_run", "repo_save", "calls", "INFERRED"}}},
      {"the stamped type wins over an upper-case receiver",
       {java_repo(), File("/w/Repo2.java", "r2").cls("other", "Other", {".save()"}),
        service().call("service_run", "save", "Other", JAVA, {{"receiver_type", "Repo"}})},
       {{"service_run", "repo_save", "calls", "INFERRED"}}},
      {"an upper-case receiver naming the type",
       {java_repo(), service().call("service_run", "load", "Repo", JAVA)},
       {{"service_run", "repo_load", "calls", "EXTRACTED"}}},
      {"this: the caller's own class",
       {service().method("service", ".stop()").call("service_run", "stop", "this", JAVA)},
       {{"service_run", "service_stop", "calls", "EXTRACTED"}}},
      {"a lower-case receiver without a stamped type",
       {java_repo(), service().call("service_run", "save", "repo", JAVA)},
       {}},
      {"a type defined twice",
       {java_repo(), File("/w/b/Repo.java", "r2").cls("repo2", "Repo", {".save()"}),
        service().call("service_run", "save", "Repo", JAVA)},
       {}},
      {"one call made twice, and a method named by two method edges",
       {java_repo().edge("repo", "repo_save", "method"),
        service().call("service_run", "save", "Repo", JAVA).call("service_run", "save", "Repo", JAVA)},
       {{"service_run", "repo_save", "calls", "EXTRACTED"}}},
      {"two method nodes of one Java key",
       {File("/w/Repo.java", "repo_f").cls("repo", "Repo").method("repo", ".save()").method("repo", "save", "_2"),
        service().call("service_run", "save", "Repo", JAVA)},
       {}},
      {"a method declared only on the superclass",
       {java_repo(), File("/w/Sub.java", "sub_f").cls("sub", "Sub").edge("sub", "repo", "inherits"),
        service().call("service_run", "save", "Sub", JAVA)},
       {}},
      {"the Java key keeps case: a type name of another case is declared nowhere",
       {java_repo(), service().call("service_run", "save", "REPO", JAVA)},
       {},
       "service_run",
       {{"save", "REPO"}}},
      {"an existing edge of any relation, and a call onto the caller",
       {java_repo().call("repo_save", "save", "this", JAVA),
        service().edge("service_run", "repo_load", "references").call("service_run", "load", "Repo", JAVA)},
       {}},
      {"calls of another language, or not member calls",
       {java_repo(), service()
                         .call("service_run", "save", "Repo", "csharp")
                         .call("service_run", "load", "Repo", JAVA, {{"is_member_call", false}})},
       {}},
  };
  run_cases(cases, kelvora::resolution::resolve_java_member_calls);
}

TEST(JavaMemberCalls, ThisFieldThroughTheFieldTablesOfTheClassAndItsBases) {
  // lang is a parameter so that one case can offer an entry the Java pass has to ignore.
  auto fields = [](const std::string& cls, const std::string& file, const Json& f, const char* lang = "java") {
    return Json{{"lang", lang}, {"class_label", cls}, {"source_file", file}, {"fields", f}};
  };
  auto base = [&](std::vector<Json> tables) {
    return File("/w/Base.java", "base_f").cls("base", "Base").side("member_field_tables", Json(tables));
  };
  // The field is declared on Base while the call sits in Service, so "this.repo" resolves by
  // climbing the inherits edge to Base's table.
  auto service = [] {
    return File("/w/Service.java", "service_f")
        .cls("service", "Service", {".run()"})
        .edge("service", "base", "inherits")
        .call("service_run", "save", "this.repo", JAVA);
  };
  const Json repo_field = fields("Base", "/w/Base.java", {{"repo", "Repo"}});
  const Json other_field = fields("Base", "/w/Base.java", {{"repo", "Other"}});
  // Entries for one field are taken in order: a differing type removes the binding, and a later
  // entry sets it afresh. Repo, Other leaves nothing; Repo, Other, Repo ends at Repo, so the
  // outcome hinges on the number and order of entries.
  const std::vector<MemberCallCase> cases = {
      {"a field declared on the superclass", {java_repo(), base({repo_field}), service()},
       {{"service_run", "repo_save", "calls", "INFERRED"}}},
      {"two entries typing the field differently", {java_repo(), base({repo_field, other_field}), service()}, {}},
      {"a third entry binds it again", {java_repo(), base({repo_field, other_field, repo_field}), service()},
       {{"service_run", "repo_save", "calls", "INFERRED"}}},
      {"another language's entry",
       {java_repo(), base({fields("Base", "/w/Base.java", {{"repo", "Repo"}}, "csharp")}), service()},
       {}},
  };
  run_cases(cases, kelvora::resolution::resolve_java_member_calls);
}

TEST(JavaMemberCalls, LibraryTypesParkOnePerCalleeUpTo64) {
  File service("/w/Service.java", "service_f");
  service.cls("service", "Service", {".run()"});
  // i % 66 makes 66 distinct callees, op0 to op65. The list is full at op63, so op64 and op65 are
  // left out, and the last four rounds repeat op0 to op3.
  for (int i = 0; i < 70; ++i)
    service.call("service_run", "op" + std::to_string(i % 66), "list", JAVA, {{"receiver_type", "ArrayList"}});
  ResolverRun run(records({service}));
  run.apply(kelvora::resolution::resolve_java_member_calls);
  const auto parked = parked_of(run, "service_run");
  // Asserted rather than expected, since front, back and the node read below need a filled list.
  ASSERT_EQ(parked.size(), 64u);
  EXPECT_EQ(parked.front(), (std::pair<std::string, std::string>{"op0", "ArrayList"}));
  EXPECT_EQ(parked.back(), (std::pair<std::string, std::string>{"op63", "ArrayList"}));
  const Json& first = (*run.node("service_run"))["metadata"].json()["unresolved_calls"][0];
  EXPECT_EQ(first, Json::parse(R"({"callee": "op0", "receiver_type": "ArrayList", "lang": "java", "line": "L5"})"));
  EXPECT_TRUE(run.added().empty());
}

TEST(MemberFieldTables, AnEntryBindsOnlyToTheOneNodeItsLabelNames) {
  struct BindCase {
    const char* name;
    std::vector<Json> nodes;
    std::string entry_file;
    std::map<std::string, std::string> bound;  // class id -> type of field "f"
  };
  // Candidates are the nodes of that label with a source file. One alone binds even if the entry
  // names another file, as the stub case shows; among several the exact path decides, then a file
  // name that just one of them has, and otherwise nothing binds.
  const std::vector<BindCase> cases = {
      {"one node of the label", {code_node("a", "Box", "/w/a/Box.java")}, "/w/a/Box.java", {{"a", "T"}}},
      {"several: the one in the entry's file",
       {code_node("a", "Box", "/w/a/Box.java"), code_node("b", "Box", "/w/b/Box.java")}, "/w/b/Box.java",
       {{"b", "T"}}},
      {"several: the one file of that name",
       {code_node("a", "Box", "/w/a/Box.java"), code_node("b", "Box", "/w/b/Other.java")}, "/x/Box.java",
       {{"a", "T"}}},
      {"several, none narrowing to one",
       {code_node("a", "Box", "/w/a/Box.java"), code_node("b", "Box", "/w/b/Box.java")}, "/x/Box.java", {}},
      {"a sourceless stub does not count",
       {code_node("a", "Box", "/w/a/Box.java"), code_node("s", "Box", "")}, "/x/Other.java", {{"a", "T"}}},
  };
  for (const auto& c : cases) {
    std::vector<kelvora::extraction::FileRecord> per_file(1);
    // The last three entries are malformed: an empty class label, a value that is no map, fields
    // that are no map. They have to be skipped without spoiling the good entry before them.
    per_file[0].extra["member_field_tables"] = Json::array(
        {Json{{"lang", "java"}, {"class_label", "Box"}, {"source_file", c.entry_file}, {"fields", {{"f", "T"}}}},
         Json{{"lang", "java"}, {"class_label", ""}, {"fields", {{"f", "U"}}}}, Json("not a map"),
         Json{{"lang", "java"}, {"class_label", "Box"}, {"fields", "not a map"}}});
    kelvora::extraction::RecordList nodes;
    for (const auto& n : c.nodes) nodes.push_back(kelvora::extraction::make_record(n));
    // Flattens to class and type, which is enough while the good entry has a single field.
    std::map<std::string, std::string> got;
    for (const auto& [cls, fields] : kelvora::resolution::bind_member_field_tables(per_file, nodes, "java"))
      for (const auto& [field, type] : fields) got[cls] = type;
    EXPECT_EQ(got, c.bound) << c.name;
  }
}

// ---- Objective-C --------------------------------------------------------------------

const char* OBJC = "objc";

// The leading "-" and the selector's colon belong to the labels, and calls name the selector
// without the dash: "load:" has to meet "-load:".
File objc_store() {
  return std::move(File("/w/Store.h", "store_h").cls("store", "Store", {"-save", "-load:"}));
}

TEST(ObjcMemberCalls, ReceiversAndTheirTypes) {
  auto client = [] { return File("/w/Client.m", "client_m").cls("client", "Client", {"-run", "-stop"}); };
  // Field tables are keyed by class id, not by label, and carry the header's path though the calls
  // come from the .m file.
  auto props = [](const Json& tables) { return Json{{"path", "/w/Client.h"}, {"tables", tables}}; };
  // A name is looked up in the file's own table first, then among the fields of the caller's
  // class; the self property case climbs to the base class. Types found that way give INFERRED,
  // while self and a class name give EXTRACTED. Where the class is known but lacks the method, the
  // caller gets a references edge to the class itself. The label "<Store>" keeps the protocol
  // apart from the class Store.
  const std::vector<MemberCallCase> cases = {
      {"a local variable's class from the file's table",
       {objc_store(), client()
                          .side("objc_type_table", {{"path", "/w/Client.m"}, {"table", {{"s", "Store"}}}})
                          .call("client_run", "load:", "s", OBJC)},
       {{"client_run", "store_load", "calls", "INFERRED"}}},
      {"a local shadows a property of the same name",
       {objc_store(), File("/w/Other.h", "o").cls("other", "Other", {"-load:"}),
        client()
            .side("objc_type_table", {{"path", "/w/Client.m"}, {"table", {{"s", "Store"}}}})
            .side("objc_field_types", props({{"client", {{"s", "Other"}}}}))
            .call("client_run", "load:", "s", OBJC)},
       {{"client_run", "store_load", "calls", "INFERRED"}}},
      {"an instance variable when the file's table lacks the name",
       {objc_store(), client()
                          .side("objc_type_table", {{"path", "/w/Client.m"}, {"table", {{"t", "Other"}}}})
                          .side("objc_field_types", props({{"client", {{"s", "Store"}}}}))
                          .call("client_run", "load:", "s", OBJC)},
       {{"client_run", "store_load", "calls", "INFERRED"}}},
      {"a self property declared on the base class",
       {objc_store(), File("/w/Base.h", "base_h").cls("base", "Base"),
        client()
            .edge("client", "base", "inherits")
            .side("objc_field_types", Json{{"path", "/w/Base.h"}, {"tables", {{"base", {{"store", "Store"}}}}}})
            .call("client_run", "save", "store", OBJC, {{"receiver_kind", "self_field"}})},
       {{"client_run", "store_save", "calls", "INFERRED"}}},
      {"self: the caller's own class", {client().call("client_run", "stop", "self", OBJC)},
       {{"client_run", "client_stop", "calls", "EXTRACTED"}}},
      {"a class without the selector's method is referenced",
       {objc_store(), client().call("client_run", "reset", "Store", OBJC)},
       {{"client_run", "store", "references", "EXTRACTED"}}},
      {"a protocol of the class's name is no second definition",
       {objc_store(), File("/w/P.h", "p_h").cls("p_store", "<Store>", {"-save"}),
        client().call("client_run", "save", "Store", OBJC)},
       {{"client_run", "store_save", "calls", "EXTRACTED"}}},
      {"two classes of the name key, and nothing is ever parked",
       {objc_store(), File("/w/b/Store.h", "b").cls("store2", "Store"),
        client().call("client_run", "save", "Store", OBJC).call("client_run", "save", "Missing", OBJC)},
       {}},
      {"a receiver no table types", {objc_store(), client().call("client_run", "save", "s", OBJC)}, {}},
  };
  run_cases(cases, kelvora::resolution::resolve_objc_member_calls);
}

TEST(ObjcMemberCalls, SuperIsTheCallersOwnClass) {
  // Both classes declare draw, so the target of the edge shows which class was searched.
  auto view = [] {
    return File("/w/View.m", "view_m")
        .cls("base", "Base", {"-draw"})
        .cls("view", "View", {"-draw", "-layout"})
        .edge("view", "base", "inherits");
  };
  // view_draw calling draw on super lands on itself and gives no edge; from view_layout the target
  // is view_draw, not base_draw. In the last case "gone" has no node, and its method edge alone
  // supplies the class.
  const std::vector<MemberCallCase> cases = {
      {"super with the calling method's selector binds to the caller: nothing",
       {view().call("view_draw", "draw", "super", OBJC)}, {}},
      {"super from another method: the class's own method, not the base's",
       {view().call("view_layout", "draw", "super", OBJC)}, {{"view_layout", "view_draw", "calls", "EXTRACTED"}}},
      {"a method node gone still names its class",
       {File("/w/View.m", "view_m")
            .cls("view", "View", {"-draw"})
            .edge("view", "gone", "method")
            .call("gone", "draw", "self", OBJC)},
       {{"gone", "view_draw", "calls", "EXTRACTED"}}},
  };
  run_cases(cases, kelvora::resolution::resolve_objc_member_calls);
}

TEST(ObjcMemberCalls, PropertyTypesMergeAndAConflictVoidsThePairForGood) {
  std::vector<kelvora::extraction::FileRecord> per_file(4);
  // Field b of class c goes B, X, B: the X voids it and the third file does not bring it back,
  // unlike the Java field tables above. Field a repeats with one type and stays; d and the field
  // of e appear once and are kept.
  const std::vector<Json> tables = {
      {{"c", {{"a", "A"}, {"b", "B"}}}}, {{"c", {{"a", "A"}, {"b", "X"}}}}, {{"c", {{"b", "B"}, {"d", "D"}}}},
      {{"e", {{"a", "A"}}}}};
  for (size_t i = 0; i < per_file.size(); ++i)
    per_file[i].extra["objc_field_types"] = {{"path", "/w/f" + std::to_string(i) + ".h"}, {"tables", tables[i]}};
  const kelvora::resolution::FieldTables want = {{"c", {{"a", "A"}, {"d", "D"}}}, {"e", {{"a", "A"}}}};
  EXPECT_EQ(kelvora::resolution::detail::merge_objc_property_types(per_file), want);
}

// ---- C# -----------------------------------------------------------------------------

const char* CS = "csharp";

// The namespace has to be stamped on the class for a using directive to reach it; the scope chain
// is the same for the classes built here.
Json ns(const std::string& name) { return {{"namespace", name}, {"scope_chain", {"s0"}}}; }

// The imported name travels in target_fqn, while the edge's end, such as "u_Data", has no node.
// scope_kind is "file", so the using holds for the file as a whole.
Json file_using_edge(const std::string& file_id, const std::string& file, const std::string& kind,
                const std::string& target, const std::string& alias = "") {
  Json meta = {{"using_kind", kind}, {"target_fqn", target}, {"scope_kind", "file"}};
  if (!alias.empty()) meta["alias"] = alias;
  return edge_of(file_id, "u_" + target, "imports", file, {{"context", "import"}, {"metadata", meta}});
}

File cs_file(const std::string& path, const std::string& id) { return File(path, id); }

// One word sets path, ids and namespace: cs_repo("Cache") gives class Cache_repo with method
// Cache_repo_save in /w/Cache/Repo.cs, so it can stand beside the Data one under the same label
// Repo.
File cs_repo(const std::string& space = "Data") {
  return std::move(cs_file("/w/" + space + "/Repo.cs", space + "_f").cls(space + "_repo", "Repo", {".Save()"},
                                                                           ns(space)));
}

TEST(CsharpMemberCalls, ScopedTypeNames) {
  // App lives in a namespace of its own, so Repo is not in scope without a using.
  auto app = [] { return cs_file("/w/App.cs", "app_f").cls("app", "App", {".Run()"}, ns("App")); };
  // Names in scope are tried first, and the run-wide search for a single definition follows when
  // the scope has none. Two hits in scope end the search. An alias takes its name over: if its
  // target does not resolve, the lone Repo of the run is not used either. A type found nowhere is
  // parked under the stamped type, or under an upper-case receiver's own name; a lower-case
  // receiver without a stamp gives nothing.
  const std::vector<MemberCallCase> cases = {
      {"no using in scope: the one definition of the run",
       {cs_repo(), app().call("app_run", "Save", "Repo", CS)},
       {{"app_run", "Data_repo_save", "calls", "EXTRACTED"}}},
      {"the same with the using directive",
       {cs_repo(), [&] {
          // The using edge is pushed directly because `edge` cannot carry metadata.
          File f = app();
          f.edges.push_back(file_using_edge("app_f", "/w/App.cs", "namespace", "Data"));
          return f.call("app_run", "Save", "Repo", CS);
        }()},
       {{"app_run", "Data_repo_save", "calls", "EXTRACTED"}}},
      {"an upper-case property typed through its stamped type",
       {cs_repo(), [&] {
          File f = app();
          f.edges.push_back(file_using_edge("app_f", "/w/App.cs", "namespace", "Data"));
          return f.call("app_run", "Save", "Store", CS, {{"receiver_type", "Repo"}});
        }()},
       {{"app_run", "Data_repo_save", "calls", "INFERRED"}}},
      {"two in-scope definitions: no edge, no fall-back, nothing parked",
       {cs_repo(), cs_repo("Cache"), [&] {
          File f = app();
          f.edges.push_back(file_using_edge("app_f", "/w/App.cs", "namespace", "Data"));
          f.edges.push_back(file_using_edge("app_f", "/w/App.cs", "namespace", "Cache"));
          return f.call("app_run", "Save", "Repo", CS);
        }()},
       {}},
      {"an alias claims the name: only the alias binds",
       {cs_repo(), cs_repo("Cache"), [&] {
          File f = app();
          // Binds the short name Repo to Cache.Repo, so Data_repo_save is out although its class
          // has the same label.
          f.edges.push_back(file_using_edge("app_f", "/w/App.cs", "alias", "Cache.Repo", "Repo"));
          return f.call("app_run", "Save", "Repo", CS);
        }()},
       {{"app_run", "Cache_repo_save", "calls", "EXTRACTED"}}},
      {"an alias that resolves to nothing: no corpus-wide fall-back",
       {cs_repo(), [&] {
          File f = app();
          // Repo is defined once in the run, so the fall-back would find it; the alias is what has
          // to stop it.
          f.edges.push_back(file_using_edge("app_f", "/w/App.cs", "alias", "Missing.Repo", "Repo"));
          return f.call("app_run", "Save", "Repo", CS);
        }()},
       {}},
      {"a receiver type declared nowhere is parked",
       {cs_repo(), app().call("app_run", "Send", "client", CS, {{"receiver_type", "HttpClient"}})},
       {},
       "app_run",
       {{"Send", "HttpClient"}}},
      {"an upper-case receiver declared nowhere is parked under its own name",
       {app().call("app_run", "WriteLine", "Console", CS)},
       {},
       "app_run",
       {{"WriteLine", "Console"}}},
      {"a lower-case receiver with no stamped type", {cs_repo(), app().call("app_run", "Save", "repo", CS)}, {}},
  };
  run_cases(cases, kelvora::resolution::resolve_csharp_member_calls);
}

TEST(CsharpMemberCalls, MethodsUpTheInheritsChain) {
  // Child : Mid : Root, all in namespace "Data" of one file, with the methods each declares.
  auto tree = [](const std::vector<std::string>& child, const std::vector<std::string>& mid,
                 const std::vector<std::string>& root) {
    // Run is added to Child whatever the lists hold, since child_run makes the calls; the two
    // inherits edges form the chain.
    return cs_file("/w/Data/Tree.cs", "tree_f")
        .cls("child", "Child", child, ns("Data"))
        .cls("mid", "Mid", mid, ns("Data"))
        .cls("root", "Root", root, ns("Data"))
        .method("child", ".Run()")
        .edge("child", "mid", "inherits")
        .edge("mid", "root", "inherits");
  };
  // The search goes from the type upwards and stops at the first declaration: with Save on Child
  // and Mid, `this` gives child_save and `base`, which starts one step up, gives mid_save. With
  // two base entries `base` does not say which is meant, so no edge. A base with no node may
  // declare Save itself, so root_save is not reached past ext_base, while mid_save, found earlier,
  // stands.
  const std::vector<MemberCallCase> cases = {
      {"declared on the type and its base: the type's own",
       {tree({".Save()"}, {".Save()"}, {}).call("child_run", "Save", "this", CS)},
       {{"child_run", "child_save", "calls", "EXTRACTED"}}},
      {"declared only on a base two levels up",
       {tree({}, {}, {".Save()"}).call("child_run", "Save", "this", CS)},
       {{"child_run", "root_save", "calls", "EXTRACTED"}}},
      {"base: the one base's method",
       {tree({".Save()"}, {".Save()"}, {}).call("child_run", "Save", "base", CS)},
       {{"child_run", "mid_save", "calls", "EXTRACTED"}}},
      {"base with two base entries",
       {tree({}, {".Save()"}, {}).edge("child", "root", "inherits").call("child_run", "Save", "base", CS)},
       {}},
      {"base outside the run",
       {tree({}, {".Save()"}, {}).edge("child", "ext_base", "inherits").call("child_run", "Save", "base", CS)},
       {}},
      {"a chain reaching an out-of-run base before any declaration",
       {tree({}, {}, {".Save()"}).edge("mid", "ext_base", "inherits").call("child_run", "Save", "this", CS)},
       {}},
      {"a declaration below the out-of-run base still wins",
       {tree({}, {".Save()"}, {}).edge("mid", "ext_base", "inherits").call("child_run", "Save", "this", CS)},
       {{"child_run", "mid_save", "calls", "EXTRACTED"}}},
      {"declared on neither: no references fall-back",
       {tree({}, {}, {}).call("child_run", "Save", "this", CS)},
       {}},
      {"an inherits edge of another language is no C# base",
       {tree({}, {}, {".Save()"}), cs_file("/w/J.java", "j").edge("mid", "jbase", "inherits"),
        cs_file("/w/K.cs", "k").call("child_run", "Save", "this", CS)},
       {{"child_run", "root_save", "calls", "EXTRACTED"}}},
  };
  // In the last case the edge to jbase comes from a .java file; were it counted, Mid would have a
  // base with no node and root_save would be out of reach.
  run_cases(cases, kelvora::resolution::resolve_csharp_member_calls);
}

}  // namespace
