// Dart: one small file per pass over the comment-blanked text, part files,
// the nodes of referenced names, and hostile text that must stay bounded.
#include "kelvora/extractors/dart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/pathutil.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::extract_inline;
using kelvora::testing::ScopedCwd;
using kelvora::testing::TempTree;
using Strings = std::vector<std::string>;

namespace {

// Feeds small Dart sources to extract_dart and compares the resulting edges with lists of short
// strings. A PassCase pairs a source text with its expected edges, and the first test turns each
// record into the same string form, so order and repeats count as much as content. Declared names
// have ids starting with a_ because the inline source is named a.dart; names that are merely
// referenced have no such prefix. The later tests read nodes and edges directly for lines, labels
// and null fields, use a temp tree for part files, and call the scanning helpers on their own.
struct PassCase {
  // Printed when a case fails. It does not select a pass: the whole extractor runs on the content.
  const char* pass;
  std::string content;
  Strings edges;  // source>target:relation[:context]
};

// Since every pass sees every text, a case also lists what the other passes make of it. In the
// typedef case Handler is defined twice, and each of the four lines adds a reference to `typedef`
// as if that word were a variable's type.
TEST(Dart, OnePerPass) {
  // Ids are lowercased and other characters become underscores: '/settings/profile?tab=1' turns
  // into route_settings_profile_tab_1. The order in a list is not that of the source: in the
  // functions case cartProvider comes before the bloc and route edges, though `ref.read` is
  // written last in the body.
  const std::vector<PassCase> cases = {
      {"declarations",
       "class CounterBloc extends Bloc<CounterEvent, int> with Mixin implements A, B<C> {\n"
       "  CounterBloc() : super(0) {\n"
       "    on<Increment>((event, emit) => emit(const CounterState(1)));\n"
       "    counterBloc.add(Reset());\n"
       "    ref.watch(userProvider);\n"
       "    BlocBuilder<AuthBloc, AuthState>(builder: b);\n"
       "    context.read<CartBloc>();\n"
       "    emit(List());\n"
       "  }\n}\n",
       {"a_dart>a_counterbloc:defines", "a_counterbloc>bloc:inherits", "a_counterbloc>counterevent:references",
        "a_counterbloc>mixin:mixes_in", "a_counterbloc>a:implements", "a_counterbloc>b:implements",
        "a_counterbloc>increment:calls:bloc_event", "a_counterbloc>counterstate:calls:emit_state",
        "a_counterbloc>reset:calls:bloc_add_event", "a_counterbloc>userprovider:references:riverpod_reference",
        "a_counterbloc>authbloc:references:bloc_widget_binding", "a_counterbloc>cartbloc:references:bloc_lookup",
        "a_dart>increment:references:type_lookup", "a_dart>cartbloc:references:type_lookup"}},
      {"declaration modifiers and headers",
       "sealed class S<T extends Object> extends p.Base<int> {}\nabstract interface class I {}\n"
       "mixin M on Widget {}\nenum E with Cmp implements Ifc { a, b }\nextension type Id(int v) implements Obj {}\n",
       {"a_dart>a_s:defines", "a_s>p_base:inherits", "a_dart>a_i:defines", "a_dart>a_m:defines", "a_m>widget:inherits",
        "a_dart>a_e:defines", "a_e>cmp:mixes_in", "a_e>ifc:implements", "a_dart>a_id:defines", "a_id>obj:implements"}},
      {"annotations",
       "@riverpod\nFuture<User> fetchUser(Ref ref) async {\n  return 1;\n}\n"
       "@Riverpod(keepAlive: true)\nclass UserRepo {}\n@riverpod\nclass X {}\n"
       "@override\nvoid build() {}\n",
       {"a_dart>a_userrepo:defines", "a_dart>a_x:defines", "a_fetchuser>annotation_riverpod:configures",
        "a_fetchuser>fetchuserprovider:defines:riverpod_provider", "a_userrepo>annotation_riverpod:configures",
        "a_userrepo>userrepoprovider:defines:riverpod_provider", "a_x>annotation_riverpod:configures",
        "a_x>xprovider:defines:riverpod_provider", "a_dart>a_fetchuser:defines", "a_dart>a_build:defines"}},
      // A field's annotation is not the next declaration's; a deeper method's source has no node.
      {"annotation not its target",
       "class K {\n  @JsonKey(name: 'x')\n  final int x;\n  void later() {}\n}\n"
       "class L {\n    @visibleForTesting\n    void deep() {}\n}\n",
       {"a_dart>a_k:defines", "a_dart>a_l:defines", "a_deep>annotation_visiblefortesting:configures",
        "a_dart>a_x:defines", "a_dart>a_later:defines"}},
      {"typedefs",
       "typedef Json = Map<String, dynamic>;\ntypedef Ids = List<int>;\ntypedef Handler = MyCallback;\n"
       "typedef Cb = void Function(int);\n",
       {"a_dart>a_handler:defines", "a_handler>mycallback:references:typedef", "a_dart>a_json:defines",
        "a_dart>typedef:references:variable_type", "a_dart>a_ids:defines", "a_dart>typedef:references:variable_type",
        "a_dart>a_handler:defines", "a_dart>typedef:references:variable_type", "a_dart>a_cb:defines",
        "a_dart>typedef:references:variable_type"}},
      {"extensions",
       "extension StringX on String {}\nextension  on int {}\nextension  on double {}\n    extension Far on X {}\n     "
       "extension Gone on Y {}\n",
       {"a_dart>a_stringx:defines", "a_stringx>string:extends", "a_dart>a_a_anonymous_extension:defines",
        "a_a_anonymous_extension>int:extends", "a_dart>a_a_anonymous_extension:defines",
        "a_a_anonymous_extension>double:extends", "a_dart>a_far:defines", "a_far>x:extends"}},
      {"variables",
       "final List<String> names = [];\nUserRepo repo = UserRepo();\nlate final int count;\nvar (a1, b1) = pair;\n"
       "final (x: px, Y: Up) = p;\nconst k = 1;\n",
       {"a_dart>a_names:defines", "a_dart>a_repo:defines", "a_dart>userrepo:references:variable_type",
        "a_dart>a_count:defines", "a_dart>a_a1:defines", "a_dart>a_b1:defines", "a_dart>a_px:defines",
        "a_dart>a_k:defines"}},
      {"functions and routes",
       "void openSettings(BuildContext context) {\n"
       "  context.push('/settings/profile?tab=1');\n"
       "  Navigator.push(context, MaterialPageRoute(builder: (_) => ProfileScreen()));\n"
       "  context.go(Routes.home);\n"
       "  context.read<AuthBloc>().add(LoggedOut());\n"
       "  ref.read(cartProvider);\n"
       "}\n"
       "int short() => 1;\n"
       "  Foo.named(this.x);\n"
       "  return repo.load();\n",
       {"a_dart>a_opensettings:defines", "a_opensettings>cartprovider:references:riverpod_reference",
        "a_opensettings>loggedout:calls:bloc_add_event", "a_opensettings>authbloc:references:bloc_lookup",
        "a_opensettings>route_settings_profile_tab_1:navigates:route_path",
        "a_opensettings>route_routes_home:navigates:route_const",
        "a_opensettings>materialpageroute:navigates:route_object", "a_dart>a_short:defines",
        "a_dart>authbloc:references:type_lookup"}},
      {"imports and exports",
       "import 'package:app/a.dart';\nexport \"src/b.dart\" show B;\n",
       {"a_dart>package_app_a_dart:imports", "a_dart>src_b_dart:exports"}},
      {"generic calls",
       "x = foo<UserRepo>();\ny = bar<Map<String, int>>();\nz = baz<a.B<C>>();\nw = qux<Box<R> > ();\n"
       "v = f<T>\n();\nu = g<Box<R>>;\n",
       {"a_dart>userrepo:references:type_lookup", "a_dart>b:references:type_lookup",
        "a_dart>box:references:type_lookup", "a_dart>t:references:type_lookup"}},
      // A declaration inside a block comment makes nothing; in a multi-line string at a line start it counts.
      {"comments and strings",
       "/* class Hidden {}\n*/\n// class Gone {}\nvar s = '''\nclass InString {}\n''';\nvar t = \"// not a "
       "comment\";\n",
       {"a_dart>a_instring:defines", "a_dart>a_s:defines", "a_dart>a_t:defines"}},
  };
  // The `true` makes edge_keys append the context where an edge has one. Moving a pass fails here
  // even when the set of edges stays the same.
  for (const auto& c : cases)
    EXPECT_EQ(edge_keys(extract_inline(ke::extract_dart, "a.dart", c.content), true), c.edges) << c.pass;
}

// One record serves all the checks. Nodes are read by index, so a node added early in the
// extraction shifts every check below.
TEST(Dart, DefinesAndNodeShapes) {
  const Json r = extract_inline(ke::extract_dart, "a.dart",
                                "/* one\ntwo */\nclass A extends B {}\n@riverpod\nint f() => 1;\n"
                                "  return load();\nvoid go() { context.push('/x'); }\n");
  // Contexts are left out here: the provider edge reads `defines`, where OnePerPass has
  // `defines:riverpod_provider`.
  EXPECT_EQ(edge_keys(r),
            (Strings{"a_dart>a_a:defines", "a_a>b:inherits", "a_f>annotation_riverpod:configures",
                     "a_f>fprovider:defines", "a_dart>a_f:defines", "a_dart>a_go:defines", "a_go>route_x:navigates"}));
  const Json& nodes = r["nodes"];
  EXPECT_EQ(nodes[0], Json::parse(R"({"id":"a_dart","label":"a.dart","file_type":"code","source_file":"a.dart",
                                     "source_location":null})"));
  EXPECT_EQ(nodes[1]["source_location"], "L3");  // lines survive the blanked comment
  // B is named but not declared in this text, so it has neither a file nor a line.
  EXPECT_EQ(nodes[2], Json::parse(R"({"id":"b","label":"B","file_type":"code","source_file":null,
                                     "source_location":null})"));
  // The annotation is a node of its own: its label keeps the @ as written, while its id in the
  // edges is annotation_riverpod.
  EXPECT_EQ(nodes[3]["label"], "@riverpod");
  EXPECT_EQ(nodes[3]["file_type"], "concept");
  EXPECT_EQ(nodes[4]["source_location"], "L4");  // the provider sits at the annotation
  EXPECT_EQ(nodes[4]["source_file"], "a.dart");
  // Edge 0 is the file defining A, so it carries the line of the class.
  const Json& edge = r["edges"][0];
  EXPECT_EQ(edge["confidence_score"], 1.0);
  EXPECT_EQ(edge["source_location"], "L3");
  // The stubs that RecordBuilder makes do carry origin_file; Dart's undeclared names have a null
  // source_file and nothing more.
  for (const auto& n : nodes) EXPECT_FALSE(n.contains("origin_file"));
}

// A part file gets no file node. Its declarations hang from the library's id, so the edge starts
// at a node this record does not hold.
TEST(Dart, PartFileBelongsToItsLibrary) {
  // model.dart names a library that exists. orphan.dart points at a missing file, and named.dart
  // gives a library name instead of a path, so both must stand as files of their own.
  TempTree tree({{"lib/app.dart", "library app;\npart 'src/model.dart';\n"},
                 {"lib/src/model.dart", "part of '../app.dart';\nclass Model {}\n"},
                 {"lib/src/orphan.dart", "part of '../gone.dart';\nclass Orphan {}\n"},
                 {"lib/src/named.dart", "part of app;\nclass Named {}\n"}});
  // The extractor gets relative paths, so the working directory must be set before the first call.
  // source_file keeps the relative form, while the ids come from the absolute path.
  ScopedCwd cwd(tree.root());
  const Json part = ke::extract_dart("lib/src/model.dart").to_json();
  const std::string library_id = kelvora::foundation::make_id({tree.root() + "/lib/app.dart"});
  // The library's own id includes the extension, but the prefix of its members drops it:
  // lib/app.dart for the file, lib/app plus Model for the class.
  const std::string model_id = kelvora::foundation::make_id({tree.root() + "/lib/app", "Model"});
  // One node means Model alone; a file node for model.dart would make it two.
  ASSERT_EQ(part["nodes"].size(), 1u);
  EXPECT_EQ(part["nodes"][0]["id"], model_id);
  EXPECT_EQ(part["nodes"][0]["source_file"], "lib/src/model.dart");
  EXPECT_EQ(edge_keys(part), (Strings{library_id + ">" + model_id + ":defines"}));
  // With no library found, node 0 is the file itself, labelled orphan.dart or named.dart.
  for (const char* own : {"lib/src/orphan.dart", "lib/src/named.dart"})
    EXPECT_EQ(ke::extract_dart(own).to_json()["nodes"][0]["label"], kelvora::support::path_name(own)) << own;
}

TEST(Dart, UnreadableAndHostileText) {
  const Json missing = ke::extract_dart("/nonexistent/a.dart").to_json();
  EXPECT_EQ(missing["error"], "cannot read /nonexistent/a.dart");
  EXPECT_TRUE(missing["nodes"].empty());

  // The result is the offset just past the closing brace: the outer pair opens at 2 and closes at
  // 28, hence 29. Braces inside quotes must not count, or the one at offset 9 would close the
  // inner block too early.
  EXPECT_EQ(ke::detail::find_matching_brace("x { a { '}' \"{\" '''}}}''' } } tail", 0), 29u);
  // With no closing brace, or no brace at all, the result is the length of the text: 7 here and 4
  // below.
  EXPECT_EQ(ke::detail::find_matching_brace("{ never", 0), 7u);
  EXPECT_EQ(ke::detail::find_matching_brace("none", 0), 4u);
  EXPECT_EQ(ke::detail::dart_blank_comments("a /* x\ny */ b // c\n'/*' \"//\""), "a \n b \n'/*' \"//\"");

  // Shapes that make a naive scan retry every start to the end of the text.
  auto times = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // Repeated openers are the worst case for a scan that looks ahead for a closer. "a<" 100000
  // times is 200000 characters without a single '>', so running to the end from each '<' would
  // take about 10^10 steps.
  const std::vector<std::string> hostile = {
      times("/* \"\"\" ''' @a( class X<<<< {{{{ f(", 5000),
      times("a<", 100000),
      times("a<b", 60000) + ">",
      "void f() {\n" + times("push(push(", 20000) + "\n}",
      times("class X {\n", 20000),
      times("@a(", 60000),
      "extension " + std::string(100000, ' '),
      times("a (\n", 40000),
      times("typedef X<\n", 20000),
      times("abstract \n", 40000),
      "class A {\n" + times("xbloc", 40000) + "\n}",
      std::string(100000, '{') + "\xff\xfe" + std::string(50000, '<') + "\n",
  };
  // Finding nothing is fine, failing is not, even for the last text, whose bytes are not valid
  // UTF-8. A scan that has become quadratic shows in the run time, not in an expectation.
  for (const auto& text : hostile) {
    const Json r = extract_inline(ke::extract_dart, "h.dart", text);
    EXPECT_FALSE(r.contains("error")) << text.substr(0, 40);
  }
}

}  // namespace
