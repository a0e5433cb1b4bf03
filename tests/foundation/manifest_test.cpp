// The file manifest: stamping kinds, legacy rows, the same-tick guard, storage keys.
#include "kelvora/foundation/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <utime.h>

#include <fstream>

#include "common/temp_tree.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/json.hpp"

namespace {

using kelvora::Json;
using kelvora::foundation::load_manifest;
using kelvora::foundation::save_manifest;
using kelvora::foundation::SaveManifestOptions;
using kelvora::testing::TempTree;
namespace detail = kelvora::foundation::detail;

// Splits seconds into whole seconds and nanoseconds, so 100.25 becomes 100 s and 250000000 ns. The
// cast truncates towards zero, so the time must not be negative, or the nanosecond part would fall
// out of range. Access and modification time both get the value.
void set_mtime_fractional(const std::string& path, double seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Parses the file directly, not through load_manifest, so a test sees the keys just as they are
// stored, before they are made absolute.
Json read_json(const std::string& path) {
  std::ifstream in(path);
  return kelvora::support::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Builds the listing that save_manifest takes. An empty list makes a save that stamps no file but
// still applies the clear sets and the scan corpus to the rows already stored.
Json files_of(const std::vector<std::string>& code) {
  Json f = Json::object();
  f["code"] = code;
  return f;
}

TEST(Manifest, MissingUnparsableOrArrayReadsEmpty) {
  TempTree t({{"bad.json", "{not json"}, {"arr.json", "[1, 2]"}});
  EXPECT_TRUE(load_manifest(t.path("none.json")).empty());
  EXPECT_TRUE(load_manifest(t.path("bad.json")).empty());
  EXPECT_TRUE(load_manifest(t.path("arr.json")).empty());
}

TEST(Manifest, RowsAreStoredRelativeToRootInOrder) {
  TempTree t({{"src/a.py", "print(1)\n"}, {"b.py", "x = 2\n"}});
  // The tree starts without an out folder, so the save has to create it.
  const std::string m = t.path("out/manifest.json");
  SaveManifestOptions o;
  o.root = t.root();
  save_manifest(files_of({t.path("src/a.py"), t.path("b.py")}), m, o);
  Json stored = read_json(m);
  ASSERT_EQ(stored.size(), 2u);
  // The listing names src/a.py before b.py, while sorted keys would put b.py first. Finding
  // src/a.py in front shows that the order of the listing is kept.
  auto it = stored.begin();
  EXPECT_EQ(it.key(), "src/a.py");
  const Json& row = it.value();
  std::vector<std::string> keys;
  for (auto r = row.begin(); r != row.end(); ++r) keys.push_back(r.key());
  // Field order counts too: this sequence is not alphabetical, so the rows must go through a JSON
  // object that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"mtime", "seen", "ast_hash", "semantic_hash"}));
  EXPECT_EQ(row["ast_hash"], kelvora::support::md5_hex("print(1)\n"));
  // The options leave kind at its default, which stamps both hashes with the digest of the same
  // content.
  EXPECT_EQ(row["semantic_hash"], row["ast_hash"]);
  // Loading with the root gives absolute keys again.
  Json loaded = load_manifest(m, t.root());
  EXPECT_TRUE(loaded.contains(t.path("src/a.py")));
  EXPECT_TRUE(loaded.contains(t.path("b.py")));
}

TEST(Manifest, SavingTwiceWithoutChangeLeavesTheFileUntouched) {
  TempTree t({{"a.py", "a\n"}});
  const std::string m = t.path("manifest.json");
  SaveManifestOptions o;
  o.root = t.root();
  save_manifest(files_of({t.path("a.py")}), m, o);
  // Moves the manifest's own time far into the past. A second save that rewrote the file, even
  // with identical bytes, would bring the time up to now and fail the check below.
  set_mtime_fractional(m, 1000000.0);
  std::string before = t.read("manifest.json");
  save_manifest(files_of({t.path("a.py")}), m, o);
  struct stat st {};
  ::stat(m.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(t.read("manifest.json"), before);
}

TEST(Manifest, OtherPassHashSurvivesOnlyWhileContentIsUnchanged) {
  TempTree t({{"a.py", "v1\n"}});
  const std::string m = t.path("manifest.json");
  const std::string f = t.path("a.py");
  // Each call builds fresh options, so the three saves differ only in kind.
  auto opts = [&](const char* kind) {
    SaveManifestOptions o;
    o.root = t.root();
    o.kind = kind;
    return o;
  };
  save_manifest(files_of({f}), m, opts("both"));
  // Structural stamp of unchanged content keeps the semantic hash.
  save_manifest(files_of({f}), m, opts("ast"));
  EXPECT_EQ(load_manifest(m, t.root())[f]["semantic_hash"], kelvora::support::md5_hex("v1\n"));
  // After a change, a structural stamp blanks the semantic hash...
  t.write("a.py", "v2\n");
  save_manifest(files_of({f}), m, opts("ast"));
  // The old semantic hash described v1. Keeping it beside a fresh structural stamp would make the
  // row claim semantic work on v2 that was not done.
  EXPECT_EQ(load_manifest(m, t.root())[f]["semantic_hash"], "");
}

// The mirror image of the structural case: here the semantic pass stamps an edited file, and the
// structural hash of v1 has to go.
TEST(Manifest, SemanticStampAfterAnEditDoesNotHideTheChangeFromTheStructuralPass) {
  TempTree t({{"a.py", "v1\n"}});
  const std::string m = t.path("manifest.json");
  const std::string f = t.path("a.py");
  SaveManifestOptions both, semantic;
  both.root = semantic.root = t.root();
  semantic.kind = "semantic";
  save_manifest(files_of({f}), m, both);
  t.write("a.py", "v2, a longer body\n");
  save_manifest(files_of({f}), m, semantic);
  Json row = load_manifest(m, t.root())[f];
  // An empty hash matches no content digest, so the structural pass can still tell that the file
  // needs work.
  EXPECT_EQ(row["ast_hash"], "");
  EXPECT_EQ(row["semantic_hash"], kelvora::support::md5_hex("v2, a longer body\n"));
}

TEST(Manifest, ClearSetsBlankHashesAndScanCorpusDropsExcludedRows) {
  TempTree t({{"a.py", "a\n"}, {"b.py", "b\n"}, {"c.py", "c\n"}});
  const std::string m = t.path("manifest.json");
  SaveManifestOptions o;
  o.root = t.root();
  save_manifest(files_of({t.path("a.py"), t.path("b.py"), t.path("c.py")}), m, o);
  // The kind is "ast", yet b.py is expected to lose its semantic hash, so clear_semantic works
  // whatever kind is being stamped.
  SaveManifestOptions next;
  next.root = t.root();
  next.kind = "ast";
  next.clear_ast = std::vector<std::string>{t.path("a.py")};
  next.clear_semantic = std::vector<std::string>{t.path("b.py")};
  next.scan_corpus = std::vector<std::string>{t.path("a.py"), t.path("b.py")};
  // Nothing is stamped here. The rows left afterwards come from the earlier save, changed only by
  // the clear sets and the corpus.
  save_manifest(files_of({}), m, next);
  Json rows = load_manifest(m, t.root());
  EXPECT_EQ(rows[t.path("a.py")]["ast_hash"], "");
  // a.py is named in clear_ast alone but loses both hashes, while clear_semantic leaves the
  // structural hash of b.py in place.
  EXPECT_EQ(rows[t.path("a.py")]["semantic_hash"], "");
  EXPECT_NE(rows[t.path("b.py")]["ast_hash"], "");
  EXPECT_EQ(rows[t.path("b.py")]["semantic_hash"], "");
  // c.py still exists on disk. Its row goes only because the scan corpus does not name it.
  EXPECT_FALSE(rows.contains(t.path("c.py")));
}

TEST(Manifest, DeletedFilesLoseTheirRowsAndOutsidePathsStayAbsolute) {
  // A second tree supplies a file that does not lie under the manifest's root.
  TempTree outside({{"x.py", "x\n"}});
  TempTree t({{"a.py", "a\n"}, {"gone.py", "g\n"}});
  const std::string m = t.path("manifest.json");
  SaveManifestOptions o;
  o.root = t.root();
  save_manifest(files_of({t.path("a.py"), t.path("gone.py"), outside.path("x.py")}), m, o);
  EXPECT_TRUE(read_json(m).contains(outside.path("x.py")));
  std::remove(t.path("gone.py").c_str());
  // The corpus leaves out both gone.py and x.py. Only the first loses its row: x.py is outside the
  // root, so a scan of the root says nothing about it.
  o.scan_corpus = std::vector<std::string>{t.path("a.py")};
  save_manifest(files_of({}), m, o);
  Json stored = read_json(m);
  EXPECT_TRUE(stored.contains("a.py"));
  EXPECT_FALSE(stored.contains("gone.py"));
  EXPECT_TRUE(stored.contains(outside.path("x.py")));
}

// The key has to be alias.py, not real.py. Resolving the link before making the path relative
// would store the row under a name the caller never passed, and the lookup by alias would miss.
TEST(Manifest, LinkInsideRootIsStoredUnderItsOwnName) {
  TempTree t({{"real.py", "r\n"}});
  t.symlink(t.path("real.py"), "alias.py");
  const std::string m = t.path("manifest.json");
  SaveManifestOptions o;
  o.root = t.root();
  save_manifest(files_of({t.path("alias.py")}), m, o);
  EXPECT_TRUE(read_json(m).contains("alias.py"));
  EXPECT_TRUE(load_manifest(m, t.root()).contains(t.path("alias.py")));
}

// A bare number is read as the mtime, a lone "hash" becomes the structural hash, and a missing
// mtime becomes 0. Hashes that an old row lacks come out as empty strings.
TEST(ManifestRows, LegacyFormsAreNormalised) {
  struct Case {
    Json row;
    Json want;
  };
  const Case cases[] = {
      {Json(12.5), Json{{"mtime", 12.5}, {"ast_hash", ""}, {"semantic_hash", ""}}},
      {Json{{"mtime", 3}, {"hash", "abc"}}, Json{{"mtime", 3}, {"ast_hash", "abc"}, {"semantic_hash", ""}}},
      {Json{{"hash", "abc"}}, Json{{"mtime", 0}, {"ast_hash", "abc"}, {"semantic_hash", ""}}},
      {Json{{"mtime", 1}, {"ast_hash", "a"}, {"semantic_hash", "b"}},
       Json{{"mtime", 1}, {"ast_hash", "a"}, {"semantic_hash", "b"}}},
  };
  for (const auto& c : cases) {
    auto got = detail::normalize_row(c.row);
    ASSERT_TRUE(got.has_value()) << c.row.dump();
    EXPECT_EQ(*got, c.want) << c.row.dump();
  }
  // Values that are neither a number nor an object give no row at all, instead of a row with blank
  // fields.
  EXPECT_FALSE(detail::normalize_row(Json("text")).has_value());
  EXPECT_FALSE(detail::normalize_row(Json::array()).has_value());
}

// When a file was seen very soon after its mtime, a later write in the same clock tick could leave
// that mtime unchanged, so an equal time proves nothing. For the whole-second time 100.0 a gap of
// 1 s is still doubtful and 3 s is not; for 100.25 a gap of 0.02 s is doubtful and 0.25 s is not.
TEST(ManifestRows, SameTickGuard) {
  struct Case {
    double mtime;
    Json row;
    bool holds;
  };
  const Case cases[] = {
      {100.0, Json{{"seen", 101.0}}, true},    // within the coarse tick of a whole-second time
      {100.0, Json{{"seen", 103.0}}, false},   // settled
      {100.0, Json{{"seen", 99.0}}, false},    // seen before the write
      {100.25, Json{{"seen", 100.27}}, true},  // fine-grained time, inside 0.05 s
      {100.25, Json{{"seen", 100.5}}, false},
      {100.0, Json{{"mtime", 100.0}}, false},  // rows without seen are trusted
      {100.0, Json{{"seen", "x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::mtime_may_hide_a_rewrite(c.mtime, c.row), c.holds) << c.row.dump();
}

// Paths under the root are stored relative to it and turned back by joining with the root.
// Relative input and absolute paths outside the root pass through unchanged.
TEST(ManifestRows, StorageKeys) {
  TempTree t;
  EXPECT_EQ(detail::to_relative_for_storage("rel/x.py", t.root()), "rel/x.py");
  EXPECT_EQ(detail::to_relative_for_storage(t.path("a/b.py"), t.root()), "a/b.py");
  EXPECT_EQ(detail::to_relative_for_storage("/elsewhere/x.py", t.root()), "/elsewhere/x.py");
  EXPECT_EQ(detail::to_absolute_from_storage("a/b.py", t.root()), t.path("a/b.py"));
  EXPECT_EQ(detail::to_absolute_from_storage("/x/y", t.root()), "/x/y");
}

}  // namespace
