// The Java and PHP type passes and the Python import-use pass read their facts
// from the records the extractors leave, from the cache on a warm run, and from
// the file itself for a record without them (or with facts it cannot read):
// every way gives the same run.
#include <gtest/gtest.h>


#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/java_scan.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/php_scan.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/foundation/cache.hpp"
#include "pass_fixtures.hpp"

namespace {

using namespace kelvora::testing;  // runs, files and the record types
namespace ex = kelvora::extraction;

// Compares runs of the same small tree whose records differ in the facts they carry. Each case
// goes to cold_and_warm, which installs extractor wrappers that keep, drop or spoil the facts,
// then runs one temporary tree twice, so the second run meets the cache the first one left. The
// table test compares the dumped nodes and edges as text. The second test calls the extractors and
// loads the cache entries directly, to show that the facts are there to be read. The wrappers are
// shared state: they must be set before the first run and cleared after the second.
struct FactsCase {
  const char* name;
  Files files;
};

// A case lists paths with their contents and no expected edges, because the test compares runs of
// one tree with each other.
const std::vector<FactsCase> CASES = {
    {"java nested types through the enclosing chain and inside their own file",
     {{"src/a/Outer.java", "package com.a;\npublic class Outer {\n  public static class Inner {\n"
                           "    public static class Deep {}\n  }\n}\n"},
      {"src/a/Other.java", "package com.a;\npublic class Other {\n  public static class Inner {}\n"
                           "  public static class Sub extends Inner {}\n}\n"},
      {"src/c/Impl.java", "package com.c;\nimport com.a.Outer.Inner;\nimport com.a.Outer.Inner.Deep;\n"
                          "public class Impl extends Inner implements Deep {}\n"}}},
    {"java static, wildcard and lower-case imports",
     {{"src/a/Util.java", "package com.a;\npublic class Util {\n  public static int compute() { return 1; }\n}\n"},
      {"src/a/Handler.java", "package com.a;\npublic interface Handler {}\n"},
      {"src/b/Handler.java", "package com.b;\npublic interface Handler {}\n"},
      {"src/c/Impl.java", "package com.c;\nimport static com.a.Util.compute;\nimport static com.b.Handler;\n"
                          "import com.a.*;\nimport com.a.Util.x;\nimport lower;\n"
                          "public class Impl extends Util implements Handler {}\n"}}},
    {"java imports proving a name external, and the default package",
     {{"src/Top.java", "public class Top {\n  public static class In {}\n}\n"},
      {"src/x/Component.java", "package com.x;\npublic class Component {}\n"},
      {"src/c/Impl.java", "package com.c;\nimport org.lib.Component;\nimport Top.In;\n"
                          "@Component\npublic class Impl extends In {}\n"}}},
    {"java file with two package declarations",
     // The type pass names its class by the last declaration, the import pass by the first.
     {{"src/two/Twice.java", "package com.a;\npackage com.b;\npublic class Twice {}\n"},
      {"src/u/User.java", "package com.u;\nimport com.a.Twice;\npublic class User extends Twice {}\n"},
      {"src/v/View.java", "package com.v;\nimport com.b.Twice;\npublic class View extends Twice {}\n"}}},
    {"php group use with an alias, a trait and an interface",
     {{"App/Foo.php", "<?php\nnamespace App;\nclass Foo {}\n"},
      {"App/Bar.php", "<?php\nnamespace App;\ntrait Bar {}\n"},
      {"App/Able.php", "<?php\nnamespace App;\ninterface Able {}\n"},
      {"Lib/Foo.php", "<?php\nnamespace Lib;\nclass Foo {}\nclass Baz {}\n"},
      {"X.php", "<?php\nnamespace Web;\nuse App\\{Foo, Bar as Baz, Able};\nuse function Lib\\{Foo};\n"
                "use const Lib\\BAZ;\nclass X extends Foo implements Able { use Baz; }\n"}}},
    {"php two namespaces in one file",
     {{"App/Models/Page.php", "<?php\nnamespace App\\Models;\nclass Page {}\n"},
      {"Filament/Pages/Page.php", "<?php\nnamespace Filament\\Pages;\nclass Page {}\n"},
      {"X.php", "<?php\nnamespace A { use App\\Models\\Page; class X extends Page {} }\n"
                "namespace B { use Filament\\Pages\\Page; class Y extends Page {} }\n"}}},
    {"php qualified, aliased, voided and global supertype names",
     {{"App/Models/Page.php", "<?php\nnamespace App\\Models;\nclass Page {}\n"},
      {"Filament/Pages/Page.php", "<?php\nnamespace Filament\\Pages;\nclass Page {}\n"},
      {"X.php", "<?php\nnamespace Web;\nuse Filament\\Pages as P;\nuse app\\models\\page;\n"
                "class X extends P\\Page {}\nclass Y extends Page {}\nclass Z extends \\Exception {}\n"},
      {"V.php", "<?php\nnamespace Web;\nclass V extends \\App\\Models\\Page {}\nclass W extends Page {}\n"},
      {"G.php", "<?php\nclass G extends Page {}\n"}}},
    {"python from-imports used inside and outside definitions",
     {{"py/models.py", "class Response:\n    pass\n\n\nclass Base:\n    pass\n"},
      {"py/auth.py", "from .models import Response, Base as B\n\n\nclass A(B):\n    def f(self):\n"
                     "        return Response\n\n\nx = Response\n"}}}};

// What each record of a run carries under the facts keys.
enum class Held { Facts, None, Unreadable };

// The nodes and edges of one cold run over the case's files, and of a warm run after it.
std::pair<std::string, std::string> cold_and_warm(const Files& files, Held held) {
  // Wraps an extractor so that its record can be altered before the run sees it. The inner lambda
  // copies the function pointer, the key and the chosen state, since it is called long after this
  // call of hold has returned.
  auto hold = [held](ex::FileRecord (*extract)(const std::string&), const char* key) {
    return [=](const std::string& path) {
      ex::FileRecord record = extract(path);
      // Python facts also sit in a field of their own beside the entry in extra. Both altered
      // states clear it, or the Python case could still find good facts there.
      if (held != Held::Facts) record.python_use_facts.reset();
      if (held == Held::None) record.extra.erase(key);
      // Only a key that is present is overwritten, so a record that never had facts does not gain
      // an entry. The one object serves all three languages: a number as package, a string as
      // namespaces, and an import that is a list holding just a number.
      if (held == Held::Unreadable && record.extra.contains(key))
        record.extra[key] = Json{{"package", 1}, {"namespaces", "A"}, {"imports", Json::array({Json::array({1})})}};
      return record;
    };
  };
  // The wrappers have to be in place before the first run, because that is the run that extracts.
  // With Held::Facts they pass the record through untouched.
  ex::detail::set_extractor_override_for_tests("extract_java", hold(ex::extract_java, ex::JAVA_FACTS_KEY));
  ex::detail::set_extractor_override_for_tests("extract_php", hold(ex::extract_php, ex::PHP_FACTS_KEY));
  ex::detail::set_extractor_override_for_tests("extract_python", hold(ex::extract_python, ex::PYTHON_USE_FACTS_KEY));
  // A new tree for each call keeps the first run cold, as no earlier call has left a cache in it.
  // Using one tree for both runs makes the second one warm.
  TempTree tree(files);
  // Nodes and edges are compared as dumped text, so their order in the lists counts as well as
  // their content. Other keys of the run's record are left out.
  auto graph = [&] {
    const Json record = run_tree(tree, files);
    return record["nodes"].dump() + "\n" + record["edges"].dump();
  };
  std::pair<std::string, std::string> out;
  // The order matters: this call fills the cache and the next one finds it filled.
  out.first = graph();
  out.second = graph();
  // Without this the wrappers would stay installed for later tests in the same process, and the
  // last ones set spoil the facts.
  ex::detail::clear_extractor_overrides_for_tests();
  return out;
}

TEST(TreeFacts, RecordsCacheAndFileGiveTheSameRun) {
  for (const FactsCase& c : CASES) {
    SCOPED_TRACE(c.name);
    // The cold run with its facts intact is the reference; the five comparisons for a case all go
    // back to it.
    const auto [cold, warm] = cold_and_warm(c.files, Held::Facts);
    EXPECT_EQ(warm, cold);
    for (Held held : {Held::None, Held::Unreadable}) {
      const auto [fallback_cold, fallback_warm] = cold_and_warm(c.files, held);
      // The printed number tells which state failed: 1 for None, 2 for Unreadable.
      EXPECT_EQ(fallback_cold, cold) << static_cast<int>(held);
      EXPECT_EQ(fallback_warm, cold) << static_cast<int>(held);
    }
  }
}

// Without this the table above would compare the fallback with itself.
TEST(TreeFacts, TheExtractorsAndTheCacheEntriesCarryThem) {
  // One file per language, each with an import and a superclass that uses the imported name.
  TempTree tree({{"A.java", "package p;\nimport q.B;\nclass A extends B {}\n"},
                 {"A.php", "<?php\nnamespace P;\nuse Q\\B;\nclass A extends B {}\n"},
                 {"a.py", "from q import B\n\n\nclass A(B):\n    pass\n"}});
  const Files files = {{"A.java", ""}, {"A.php", ""}, {"a.py", ""}};
  // Run for its side effect: it writes the cache entries that load_cached looks for below.
  run_tree(tree, files);
  kelvora::foundation::CacheOptions options;
  // Root and cache folder have to be those the run used, or the lookup finds no entry.
  options.root = tree.root();
  options.cache_root = tree.path(".cache");
  const struct {
    const char* file;
    ex::FileRecord (*extract)(const std::string&);
    const char* key;
  } rows[] = {{"A.java", ex::extract_java, ex::JAVA_FACTS_KEY},
              {"A.php", ex::extract_php, ex::PHP_FACTS_KEY},
              {"a.py", ex::extract_python, ex::PYTHON_USE_FACTS_KEY}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_TRUE(row.extract(tree.path(row.file)).extra.contains(row.key));
    const auto entry = kelvora::foundation::load_cached(tree.path(row.file), options);
    // An assertion that ends the test here, because the next line dereferences the entry.
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->contains(row.key));
  }
  // The facts stay out of the run's own record.
  const Json record = run_tree(tree, files);
  // Searching the dumped text finds the key at any depth of the record. This run is a warm one, so
  // it also covers facts that came in through the cache.
  EXPECT_EQ(record.dump().find(ex::JAVA_FACTS_KEY), std::string::npos);
  EXPECT_EQ(record.dump().find(ex::PHP_FACTS_KEY), std::string::npos);
  EXPECT_EQ(record.dump().find(ex::PYTHON_USE_FACTS_KEY), std::string::npos);
}

}  // namespace
