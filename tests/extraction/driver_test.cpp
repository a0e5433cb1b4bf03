// The driver's pieces one by one: dispatch, the safe call, worker counts, the
// runtime check, the anchor and the warnings after a run.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"

namespace kx = kelvora::extraction;
using kelvora::Json;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;
using kx::FileRecord;

namespace {

// Keeps the two channels apart, so a test can compare each one whole and in order. How lines of
// one channel interleaved with the other is not recorded.
struct Captured {
  std::vector<std::string> err;
  std::vector<std::string> out;
};

// Redirects the library's line output into memory while the object lives. The sink holds a pointer
// to this object, so keep it a named local that is neither copied nor moved. No earlier sink is
// remembered: a second capture inside the first would replace it, and its end would not bring the
// outer one back.
class CaptureLines {
 public:
  CaptureLines() {
    // The line arrives as a view, and emplace_back builds an owned string from it, so captured
    // text stays valid after the writer has returned. Whatever is not Stdout lands in err.
    kelvora::support::set_line_sink([this](kelvora::support::Channel ch, std::string_view line) {
      (ch == kelvora::support::Channel::Stdout ? lines.out : lines.err).emplace_back(line);
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is gone while the
  // vectors it writes to still exist.
  ~CaptureLines() { kelvora::support::reset_line_sink(); }
  Captured lines;
};

// Copies the looked-up name into an owned string, so a result compares directly with the optional
// strings of the table below. nullopt means dispatch found no extractor for the path.
std::optional<std::string> name_for(const std::string& path) {
  auto n = kx::detail::extractor_name_for(path);
  if (!n) return std::nullopt;
  return std::string(*n);
}

// ---- dispatch ---------------------------------------------------------------------

struct DispatchCase {
  // The name is relative to a temporary folder made for the case. The content matters for the rows
  // where dispatch has to look inside: headers, ".m" files and files without a suffix.
  std::string file;
  std::string content;
  std::optional<std::string> extractor;
};

// Each row is written to disk first, because a name alone does not settle every case: "x.h"
// appears three times and gives C, C++ or Objective-C by its content.
TEST(Dispatch, ChoosesByNameSuffixMarkerAndInterpreter) {
  // Letter case is part of what the rows pin down. "mcp.json" is a known file name, while
  // "MCP.JSON" falls through to its suffix and gives extract_json; "POM.XML" and "VIEW.BLADE.PHP",
  // in contrast, are still recognised in capitals.
  const std::vector<DispatchCase> cases = {
      // Suffixes as written first, then lower-cased.
      {"a.F90", "", "extract_fortran"},
      {"a.f90", "", "extract_fortran"},
      {"a.F", "", "extract_fortran"},
      {"a.C", "", "extract_c"},
      {"a.PY", "", "extract_python"},
      {"a.toc", "", "extract_lua"},
      {"a.MM", "", "extract_objc"},
      {"a.unknownext", "", std::nullopt},
      // ".h" and ".H" are sniffed; Objective-C wins over C++.
      {"x.h", "int f(void);\n", "extract_c"},
      {"x.h", "namespace a { int f(); }\n", "extract_cpp"},
      {"x.h", "@interface A : NSObject\n@end\nclass B {};\n", "extract_objc"},
      {"y.H", "template <class T> T id(T);\n", "extract_cpp"},
      {"z.H", "#import <Foundation/Foundation.h>\n", "extract_objc"},
      {"w.H", "int g;\n", "extract_c"},
      // ".m" needs an Objective-C marker; ".mm" is never sniffed.
      {"f.m", "function y = f(x)\n  y = x;\nend\n", std::nullopt},
      {"g.m", "@implementation G\n@end\n", "extract_objc"},
      {"h.mm", "int main() {}\n", "extract_objc"},
      // Suffix-less files by their interpreter.
      {"tool", "#!/usr/bin/env python3\nprint(1)\n", "extract_python"},
      {"tool2", "#!/usr/bin/perl\nprint 1;\n", std::nullopt},
      {"tool3", "#!/bin/sh\necho hi\n", "extract_bash"},
      {"tool4", "#!/usr/bin/env node\n", "extract_js"},
      {"tool5", "#!/usr/bin/julia\n", "extract_julia"},
      {"Makefile", "all:\n\techo\n", std::nullopt},
      {".bashrc", "alias x=y\n", std::nullopt},
      // File names before any suffix.
      {"mcp.json", "{}", "extract_mcp_config"},
      {".mcp.json", "{}", "extract_mcp_config"},
      {"MCP.JSON", "{}", "extract_json"},
      {"claude_desktop_config.json", "{}", "extract_mcp_config"},
      {"view.blade.php", "<p>{{ $x }}</p>", "extract_blade"},
      {"VIEW.BLADE.PHP", "", "extract_blade"},
      {"lib.PHP", "<?php\n", "extract_php"},
      {"Cargo.toml", "", "extract_package_manifest"},
      {"POM.XML", "", "extract_package_manifest"},
      {"go.mod", "module x\n", "extract_package_manifest"},
      {"settings.toml", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new tree per row keeps rows with the same file name from seeing each other's content.
    TempTree tree;
    const std::string path = tree.write(c.file, c.content);
    EXPECT_EQ(name_for(path), c.extractor) << c.file << " / " << c.content;
  }
}

TEST(Dispatch, MarkersCountOnlyInTheFirstBytes) {
  TempTree tree;
  // The filler leaves five bytes below the limit. The marker "@interface" has ten characters, so
  // its first five fall inside and the other five outside, and the header counts as plain C.
  const std::string limit(kx::detail::MARKER_SNIFF_BYTES - 5, 'x');
  // "@interface" straddles the limit: only "@inte" lies inside it.
  const std::string late = tree.write("late.h", limit + "@interface A\n");
  EXPECT_EQ(name_for(late), "extract_c");
  // Here ten bytes are left, so the marker ends exactly on the last byte that is looked at.
  // Together with the case above this fixes the limit from both sides.
  const std::string inside = tree.write("inside.h", std::string(kx::detail::MARKER_SNIFF_BYTES - 10, 'x') + "@interface");
  EXPECT_EQ(name_for(inside), "extract_objc");
  // A ".h" that cannot be read as a file has no marker.
  const std::string folder = tree.mkdir("dir.h");
  EXPECT_EQ(name_for(folder), "extract_c");
  // A path that does not exist answers false instead of raising, so dispatch can ask without
  // checking for the file first.
  EXPECT_FALSE(kx::detail::is_objc_header(tree.path("missing.h")));
}

// insert reports false in its second member when the key is already there. The sets hold views and
// compare by text, so two equal keys collide wherever their characters are stored.
TEST(Dispatch, TablesHaveOneEntryPerKey) {
  std::set<std::string_view> suffixes;
  for (const auto& e : kx::detail::DISPATCH) EXPECT_TRUE(suffixes.insert(e.key).second) << e.key;
  std::set<std::string_view> interpreters;
  for (const auto& e : kx::detail::SHEBANG_DISPATCH) EXPECT_TRUE(interpreters.insert(e.key).second) << e.key;
}

// Walks one name through the build's own extractor, an empty override, a working override and
// back. The checks between setting and clearing are EXPECTs, which carry on after a failure; an
// ASSERT there would return early and leave the override behind for the tests that follow.
TEST(Dispatch, AbsentExtractorAndTestOverrides) {
  TempTree tree;
  const std::string dart = tree.write("main.dart", "");
  EXPECT_EQ(name_for(dart), "extract_dart");
  ASSERT_TRUE(kx::get_extractor(dart));
  // An empty override makes it absent; a function serves instead; clearing restores the build's own.
  kx::detail::set_extractor_override_for_tests("extract_dart", kx::Extractor());
  EXPECT_FALSE(kx::get_extractor(dart));
  // Setting the same name again replaces the empty override. The "skipped" entry marks the result
  // as coming from this function, since the build's own extractor gives a record without it for
  // the same file.
  kx::detail::set_extractor_override_for_tests("extract_dart", [](const std::string&) {
    FileRecord r;
    r.extra["skipped"] = "override";
    return r;
  });
  EXPECT_TRUE(kx::get_extractor(dart)(dart).is_skipped());
  kx::detail::clear_extractor_overrides_for_tests();
  // An ASSERT, because the next line calls the result and must not do so when it is absent.
  ASSERT_TRUE(kx::get_extractor(dart));
  EXPECT_FALSE(kx::get_extractor(dart)(dart).is_skipped());
}

// No files are written here: the answer comes from the path text. ".TS" is not taken for ".ts",
// whereas XAML bypasses the cache in both spellings.
TEST(Dispatch, CacheBypassComparesTheSuffixAsWritten) {
  EXPECT_TRUE(kx::detail::is_cache_bypass_path("/p/a.ts"));
  EXPECT_TRUE(kx::detail::is_cache_bypass_path("/p/a.vue"));
  EXPECT_FALSE(kx::detail::is_cache_bypass_path("/p/a.TS"));
  EXPECT_FALSE(kx::detail::is_cache_bypass_path("/p/a.astro"));
  EXPECT_FALSE(kx::detail::is_cache_bypass_path("/p/a.py"));
  EXPECT_TRUE(kx::detail::is_cache_bypass_path("/p/a.xaml"));
  EXPECT_TRUE(kx::detail::is_cache_bypass_path("/p/a.XAML"));
}

// ---- the safe call ------------------------------------------------------------------

struct FailureCase {
  // The label shows up in failure messages and also picks the expected warning: "depth" has a
  // wording of its own.
  std::string label;
  std::function<void()> raise;
  std::string error;
};

TEST(SafeExtract, TurnsEveryFailureIntoAnErrorRecordWithAWarning) {
  // The rows cover different levels of the exception hierarchy. std::out_of_range derives from
  // std::logic_error, so it has to be recognised before its base or it would be reported as a
  // RuntimeError. The thrown int is no std::exception at all and needs a catch-all. The bad_alloc
  // text is what() as libstdc++ and libc++ word it; the standard leaves that wording to the
  // implementation.
  const std::vector<FailureCase> cases = {
      {"depth", [] { throw kx::RecursionLimitExceeded(); }, "recursion_limit_exceeded"},
      {"value", [] { throw kelvora::ValueError("bad input"); }, "ValueError: bad input"},
      {"missing", [] { throw kelvora::OSError("gone", kelvora::ErrorKind::FileNotFound); },
       "FileNotFoundError: gone"},
      {"runtime", [] { throw kelvora::RuntimeError("broke"); }, "RuntimeError: broke"},
      {"index", [] { throw std::out_of_range("past the end"); }, "IndexError: past the end"},
      {"std", [] { throw std::logic_error("plain"); }, "RuntimeError: plain"},
      {"alloc", [] { throw std::bad_alloc(); }, "MemoryError: std::bad_alloc"},
      {"nonstd", [] { throw 42; }, "Exception: unknown error"},
  };
  // The variable is taken out of the environment for this test, since a debug setting inherited
  // from the shell would print a trace and break the exact one-line comparison below.
  ScopedEnv debug("KELVORA_DEBUG", nullptr);
  for (const auto& c : cases) {
    CaptureLines capture;
    // The return type is spelled out because the empty braces give the compiler nothing to deduce
    // it from. That return is not reached, as raise throws in every row.
    const FileRecord r = kx::detail::safe_extract([&](const std::string&) -> FileRecord {
      c.raise();
      return {};
    }, "/src/f.py");
    // Comparing the serialised record shows that nothing besides the two empty arrays and the
    // error is in it.
    EXPECT_EQ(r.to_json().dump(), Json({{"nodes", Json::array()}, {"edges", Json::array()}, {"error", c.error}}).dump())
        << c.label;
    // For the depth case the record holds the identifier recursion_limit_exceeded, while the
    // warning spells it in words. In the other rows both carry the same text.
    const std::string warning = c.label == "depth" ? "  warning: skipped /src/f.py (recursion limit exceeded)"
                                                   : "  warning: skipped /src/f.py (" + c.error + ")";
    EXPECT_EQ(capture.lines.err, std::vector<std::string>{warning}) << c.label;
    EXPECT_TRUE(capture.lines.out.empty());
  }
}

TEST(SafeExtract, DebugSettingPrintsTheTraceFirst) {
  ScopedEnv debug("KELVORA_DEBUG", "1");
  CaptureLines capture;
  kx::detail::safe_extract([](const std::string&) -> FileRecord {
    try {
      throw kelvora::OSError("disk");
    } catch (...) {
      // throw_with_nested stores the exception being handled at that moment, so it must be called
      // inside the catch block. The result is a ValueError that carries the OSError as its cause.
      std::throw_with_nested(kelvora::ValueError("outer"));
    }
  }, "f.py");
  // Guards the indexing below. Since the third line must mention "disk" and the last line does
  // not, the test in fact passes only with four lines or more: heading, outer error, cause,
  // warning.
  ASSERT_GE(capture.lines.err.size(), 3u);
  EXPECT_EQ(capture.lines.err.front().rfind("Traceback", 0), 0u);
  EXPECT_NE(capture.lines.err[1].find("outer"), std::string::npos);
  EXPECT_NE(capture.lines.err[2].find("disk"), std::string::npos);
  EXPECT_EQ(capture.lines.err.back(), "  warning: skipped f.py (ValueError: outer)");
}

// Nests one rooted call in another and records the active root at three points: before the inner
// call, inside it and after it. The outer function then throws, so the last check also covers
// restoring on the failure path.
TEST(SafeExtract, ActiveRootIsSetForTheCallAndRestoredAfter) {
  // The final check means something only if no root was active at the start.
  ASSERT_FALSE(kx::detail::xaml_active_extract_root());
  std::vector<std::optional<std::string>> seen;
  auto inner = [&](const std::string&) {
    seen.push_back(kx::detail::xaml_active_extract_root());
    return FileRecord{};
  };
  auto outer = [&](const std::string& p) -> FileRecord {
    seen.push_back(kx::detail::xaml_active_extract_root());
    kx::detail::safe_extract_with_xaml_root(inner, p, "/inner");
    seen.push_back(kx::detail::xaml_active_extract_root());
    throw kelvora::ValueError("after");
  };
  // Keeps the warning that the failing outer call prints out of the test's own output.
  CaptureLines capture;
  const FileRecord r = kx::detail::safe_extract_with_xaml_root(outer, "a.cs", "/outer");
  EXPECT_EQ(r.error(), "ValueError: after");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "/outer");
  EXPECT_EQ(seen[1], "/inner");
  EXPECT_EQ(seen[2], "/outer");
  EXPECT_FALSE(kx::detail::xaml_active_extract_root());
}

// ---- worker counts --------------------------------------------------------------------

TEST(WorkerCount, SettingCallerCapAndUncachedFiles) {
  // The standard lets this return 0 when the count is unknown; the expected value then uses 4.
  const unsigned hw = std::thread::hardware_concurrency();
  const int cpus = hw == 0 ? 4 : static_cast<int>(hw);
  struct Case {
    const char* env;
    std::optional<int> max_workers;
    // The number of files still to be extracted. It is an upper bound on the result, as more
    // workers than files would have nothing to do.
    std::size_t uncached;
    int expected;
  };
  // A caller's number wins over the environment: "3" with 8 gives 8. Then the file count caps it,
  // so 64 with 30 files gives 30, and the floor is one, so 0 gives 1. Unusable settings such as
  // "3x" fall back to the processor count: with 8 processors and 25 files that is 8. A number too
  // large for an int is still a number, so it is capped at 25 rather than ignored.
  const std::vector<Case> cases = {
      {"3", std::nullopt, 25, 3},
      {" 3 ", std::nullopt, 25, 3},
      {"+5", std::nullopt, 25, 5},
      {"3", std::nullopt, 2, 2},
      {"0", std::nullopt, 25, std::min(cpus, 25)},
      {"-2", std::nullopt, 25, std::min(cpus, 25)},
      {"x", std::nullopt, 25, std::min(cpus, 25)},
      {"3x", std::nullopt, 25, std::min(cpus, 25)},
      {"", std::nullopt, 25, std::min(cpus, 25)},
      {nullptr, std::nullopt, 1, 1},
      {"99999999999999999999999", std::nullopt, 25, 25},
      {"3", 1, 25, 1},
      {"3", 8, 25, 8},
      {nullptr, 64, 30, 30},
      {nullptr, 0, 30, 1},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KELVORA_MAX_WORKERS", c.env);
    EXPECT_EQ(kx::detail::worker_count(c.max_workers, c.uncached), c.expected)
        << (c.env ? c.env : "<unset>") << " " << c.max_workers.value_or(-1) << " " << c.uncached;
  }
}

// With a single worker the function declines by returning false, and the slots must stay empty so
// that no item looks finished. Thirty items are queued, so a lack of work cannot be the reason.
TEST(WorkerCount, OneWorkerNeverStartsAPool) {
  kx::detail::Slots slots(30);
  std::vector<kx::detail::WorkItem> work;
  for (std::size_t i = 0; i < 30; ++i) work.emplace_back(i, "/nowhere/f" + std::to_string(i) + ".py");
  EXPECT_FALSE(kx::detail::extract_parallel(work, slots, "/nowhere", 1, 30, "/nowhere"));
  for (const auto& s : slots) EXPECT_FALSE(s);
}

// ---- the parser runtime ------------------------------------------------------------------

TEST(TreeSitterCheck, LinkedRuntimePassesAndOldOrMissingOnesRaise) {
  EXPECT_NO_THROW(kx::detail::check_tree_sitter_version());
  // The number decides, not the text: 14 passes although "0.22.0" is below the 0.23.0 that the
  // error message asks for, while 13 is refused.
  EXPECT_NO_THROW(kx::detail::check_tree_sitter_version(14, "0.22.0"));
  try {
    kx::detail::check_tree_sitter_version(13, "0.20.7");
    // FAIL records the failure and returns from the test, so reaching it means that the check
    // above accepted the runtime.
    FAIL() << "no error";
  } catch (const kelvora::Error& e) {
    EXPECT_EQ(e.kind(), kelvora::ErrorKind::Runtime);
    // rfind with position 0 tests for a prefix. The rest of the message may change without
    // touching this test.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "tree-sitter 0.20.7 is too old. kelvora requires tree-sitter >= 0.23.0 (Language API v2).", 0),
              0u)
        << e.what();
  }
  try {
    kx::detail::check_tree_sitter_version(13, "");
    FAIL() << "no error";
  } catch (const kelvora::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tree-sitter unknown is too old.", 0), 0u) << e.what();
  }
  try {
    // No number at all means that there is no runtime, which is a different kind of error from one
    // that is too old.
    kx::detail::check_tree_sitter_version(std::nullopt, "");
    FAIL() << "no error";
  } catch (const kelvora::Error& e) {
    EXPECT_EQ(e.kind(), kelvora::ErrorKind::ModuleNotFound);
    EXPECT_EQ(std::string(e.what()).rfind("tree-sitter is not installed.", 0), 0u) << e.what();
  }
}

TEST(RecursionLimit, RaisedToAtLeastTenThousandAndNeverLowered) {
  kx::detail::raise_recursion_limit();
  EXPECT_GE(kx::detail::recursion_limit(), 10000);
  const int before = kx::detail::recursion_limit();
  // The limit is already high enough at this point, so the second call has to leave it as it is.
  kx::detail::raise_recursion_limit();
  EXPECT_EQ(kx::detail::recursion_limit(), before);
}

// ---- the anchor -------------------------------------------------------------------------

TEST(Anchor, RootElseCacheRootElseCommonFolder) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::vector<std::string> paths;
    Opt root;
    Opt cache_root;
    std::string expected;
  };
  // The rows run from the fallback to the explicit choices: root wins over cache_root, and
  // cache_root over the common folder. For "/a/b/x.py" and "/a/c/y.py" the folders are /a/b and
  // /a/c, which share /a. Relative paths without a common folder, or a mix of absolute and
  // relative ones, give ".".
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, "."},
      {{"/a/b/x.py"}, std::nullopt, std::nullopt, "/a/b"},
      {{"x.py"}, std::nullopt, std::nullopt, "."},
      {{"/a/b/x.py", "/a/c/y.py"}, std::nullopt, std::nullopt, "/a"},
      {{"/a/b/x.py", "/a/b/y.py", "/a/b/c/z.py"}, std::nullopt, std::nullopt, "/a/b"},
      {{"/x/a.py", "/y/b.py"}, std::nullopt, std::nullopt, "/"},
      {{"src/a.py", "src/lib/b.py"}, std::nullopt, std::nullopt, "src"},
      {{"a/x.py", "b/y.py"}, std::nullopt, std::nullopt, "."},
      {{"/a/x.py", "b/y.py"}, std::nullopt, std::nullopt, "."},
      // One file named twice anchors on its folder, never on the file itself.
      {{"/a/b/x.py", "/a/b/x.py"}, std::nullopt, std::nullopt, "/a/b"},
      {{"/a/b/x.py"}, "/r", "/c", "/r"},
      {{"/a/b/x.py"}, std::nullopt, "/c", "/c"},
  };
  for (const auto& c : cases) {
    // The paths are joined for the failure message, which would otherwise not show which row
    // failed.
    std::string joined;
    for (const auto& p : c.paths) joined += p + " ";
    EXPECT_EQ(kx::detail::anchor_candidate(c.paths, c.root, c.cache_root), c.expected) << joined;
  }
}

// ---- diagnostics ---------------------------------------------------------------------------

FileRecord with_nodes(std::size_t n) {
  FileRecord r;
  // The diagnostics count the first node as the file itself, so one node means no symbols and five
  // nodes mean four.
  for (std::size_t i = 0; i < n; ++i) r.nodes.push_back(kx::make_record(Json{{"id", "n" + std::to_string(i)}}));
  return r;
}

// Takes the record by value, so calls can be wrapped around with_nodes or an empty record within
// one expression.
FileRecord with_extra(FileRecord r, const std::string& key, Json value) {
  r.extra[key] = std::move(value);
  return r;
}

// Three parallel lists in which one index describes one file. Adding through add keeps them the
// same length.
struct Inputs {
  std::vector<std::string> paths;
  std::vector<FileRecord> records;
  std::vector<bool> has_extractor;
  void add(std::string p, FileRecord r, bool ex = true) {
    paths.push_back(std::move(p));
    records.push_back(std::move(r));
    has_extractor.push_back(ex);
  }
};

// The default anchor is the folder under which most of the tests place their files; paths in the
// syntax warning are shown relative to it. The captured lines are copied into the result before
// the sink is removed.
std::vector<std::string> diagnostics(const Inputs& in, const std::string& anchor = "/proj") {
  CaptureLines capture;
  kx::detail::report_diagnostics(in.paths, in.records, in.has_extractor, anchor);
  EXPECT_TRUE(capture.lines.out.empty());
  return capture.lines.err;
}

// Each file is quiet for its own reason: it has nodes, it was skipped on purpose, its suffix is
// not one of code, or it has no suffix.
TEST(Diagnostics, NothingToReport) {
  Inputs in;
  in.add("/proj/a.py", with_nodes(2));
  in.add("/proj/data.json", with_extra(FileRecord{}, "skipped", "data json (non-object root)"));
  in.add("/proj/notes.txt", FileRecord{}, false);
  in.add("/proj/tool", FileRecord{}, false);
  EXPECT_TRUE(diagnostics(in).empty());
}

TEST(Diagnostics, EmptySourcesListFiveNamesAndTheRest) {
  Inputs in;
  // These seven and blank_error.py make the 8 of the message. Five names are listed, so the
  // remainder is 8 - 5 = 3. failed.py has an error to show and skip.json a reason for being
  // skipped, so neither is counted.
  for (int i = 1; i <= 7; ++i) in.add("/proj/pkg/e" + std::to_string(i) + ".py", FileRecord{});
  in.add("/proj/failed.py", FileRecord::error_record("boom"));
  in.add("/proj/blank_error.py", FileRecord::error_record(""));
  in.add("/proj/skip.json", with_extra(FileRecord{}, "skipped", "data json (not a config/manifest)"));
  EXPECT_EQ(diagnostics(in),
            std::vector<std::string>{
                "  warning: 8 source file(s) produced zero nodes and are absent from the graph: e1.py, e2.py, e3.py, "
                "e4.py, e5.py (+3 more). A re-run will retry them (empties are no longer cached); if it persists, "
                "please report the file(s) (#1666)."});
}

TEST(Diagnostics, CodeFilesWithoutExtractorByCountThenSuffix) {
  // The suffix is lower-cased before counting, so c.r and d.R together give ".r (2)". ".ejs" would
  // come first by name but has the lowest count, so it comes last; ".m" and ".r" tie at two and
  // follow suffix order. The text file and the script are not code and stay out of the total of 5.
  Inputs in;
  in.add("/proj/a.m", FileRecord{}, false);
  in.add("/proj/b.m", FileRecord{}, false);
  in.add("/proj/c.r", FileRecord{}, false);
  in.add("/proj/d.R", FileRecord{}, false);
  in.add("/proj/e.ejs", FileRecord{}, false);
  in.add("/proj/notes.txt", FileRecord{}, false);
  in.add("/proj/script", FileRecord{}, false);
  EXPECT_EQ(diagnostics(in),
            std::vector<std::string>{
                "  warning: 5 file(s) are classified as code but kelvora has no AST extractor for their language, so "
                "they contributed nothing to the graph: .m (2), .r (2), .ejs (1). Please open an issue to request "
                "support for these (#1689)."});
}

TEST(Diagnostics, MissingDependenciesOneLinePerSuffix) {
  Inputs in;
  // Only the part up to the first full stop reaches the warning; what follows is replaced by
  // kelvora's own install hint, given here for SQL but not for Go. A grammar that failed to load
  // keeps its whole text, including the words after "bad.". The capitalised Q.SQL joins the four
  // others to make 5, and the ValueError is no dependency problem.
  const std::string sql_error = "tree_sitter_sql not installed. Install the SQL grammar to index .sql files";
  for (int i = 0; i < 4; ++i) in.add("/proj/q" + std::to_string(i) + ".sql", FileRecord::error_record(sql_error));
  in.add("/proj/Q.SQL", FileRecord::error_record("tree_sitter_sql not installed. another text"));
  in.add("/proj/m.go", FileRecord::error_record("tree-sitter-go not installed"));
  in.add("/proj/n.go", FileRecord::error_record("tree-sitter-go not installed"));
  in.add("/proj/infra.tf", FileRecord::error_record("tree_sitter_hcl is installed but failed to load: bad. abi"));
  in.add("/proj/other.py", FileRecord::error_record("ValueError: unrelated"));
  EXPECT_EQ(diagnostics(in),
            (std::vector<std::string>{
                "  warning: 5 .sql file(s) contributed nothing to the graph because a dependency is missing: "
                "tree_sitter_sql not installed. Install kelvora with its optional \"sql\" component group. (#1745)",
                "  warning: 2 .go file(s) contributed nothing to the graph because a dependency is missing: "
                "tree-sitter-go not installed. (#1745)",
                "  warning: 1 .tf file(s) contributed nothing to the graph because a dependency failed to load: "
                "tree_sitter_hcl is installed but failed to load: bad. abi. (#1745)"}));
}

TEST(Diagnostics, SyntaxErrorsThatCostMostOfAFile) {
  // Either sign is enough: hardly any nodes, as in one.py, or an error spanning several lines, as
  // in multi.py despite its four symbols.
  Inputs in;
  in.add("/proj/src/one.py",
         with_extra(with_nodes(1), "parse_errors", {{"first_error_line", 3}, {"multiline_error", false}}));
  in.add("/proj/src/multi.py",
         with_extra(with_nodes(5), "parse_errors", {{"first_error_line", 7}, {"multiline_error", true}}));
  // Many symbols and one-line errors: not worth a warning.
  in.add("/proj/src/fine.py",
         with_extra(with_nodes(5), "parse_errors", {{"first_error_line", 2}, {"multiline_error", false}}));
  // Lies outside the anchor, so its path climbs with "..". It has no first_error_line either, and
  // the warning then says just "syntax error".
  in.add("/elsewhere/lib/x.py", with_extra(with_nodes(1), "parse_errors", {{"multiline_error", true}}));
  EXPECT_EQ(diagnostics(in),
            std::vector<std::string>{
                "  warning: 3 file(s) had syntax errors and may be partially extracted: src/one.py (first error at "
                "line 3, no symbols extracted), src/multi.py (first error at line 7, 4 symbol(s) extracted), "
                "../elsewhere/lib/x.py (syntax error, no symbols extracted)"});
}

TEST(Diagnostics, WarningsComeInTheirOrder) {
  // The inputs are added in the reverse of the expected order, so the sequence has to come from
  // the report itself and not from the files.
  Inputs in;
  in.add("/proj/bad.py", with_extra(with_nodes(1), "parse_errors", {{"first_error_line", 1}}));
  in.add("/proj/q.sql", FileRecord::error_record("tree_sitter_sql not installed"));
  in.add("/proj/a.m", FileRecord{}, false);
  in.add("/proj/empty.py", FileRecord{});
  const auto lines = diagnostics(in);
  // Stops here if a warning is missing, since the lines below index all four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("produced zero nodes"), std::string::npos);
  EXPECT_NE(lines[1].find("no AST extractor"), std::string::npos);
  EXPECT_NE(lines[2].find("(#1745)"), std::string::npos);
  EXPECT_NE(lines[3].find("syntax errors"), std::string::npos);
}

}  // namespace
