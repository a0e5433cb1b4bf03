/*
 * Checks the index of file hashes and word counts with temporary trees, an injected clock and
 * modification times set by hand. The usual pattern is to index a file, change its content while
 * size and time stay equal, and tell from the returned value whether the disk was read again. The
 * index lives outside the fixture and outlasts a single call, so it is reset around each test, and
 * also midway where a test needs a new process or a new stored text. The later tests write or read
 * stat-index.json directly to pin down its layout, loading rules and location.
 */
#include "kelvora/foundation/stat_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/scoped_out.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kf = kelvora::foundation;
using kelvora::Json;
using kelvora::testing::ScopedEnv;
using kelvora::testing::ScopedOut;
using kelvora::testing::TempTree;

namespace {

// Nanoseconds in one second, the unit of the clock and of all times in the index.
constexpr std::int64_t SEC = 1'000'000'000;
// A fixed modification time far in the past, so the injected clock decides freshness.
constexpr std::int64_t MTIME = 1'600'000'000 * SEC;

// Sets access and modification time alike. MTIME + 1 becomes 1600000000 seconds and 1 nanosecond,
// so a change of a single nanosecond can be tested.
void set_mtime_ns(const std::string& path, std::int64_t ns) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / SEC);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % SEC);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Changes the content behind the index's back: same size, same modification time.
void rewrite_same_stat(const TempTree& t, const std::string& rel, const std::string& content) {
  // The write has to come first because it moves the modification time, which the next line puts
  // back. Keeping the size equal is up to the caller, as with "AAAA" and "BBBB".
  t.write(rel, content);
  set_mtime_ns(t.path(rel), MTIME);
}

// Rebuilds a digest independently: SHA-256 over the content, one zero byte and the salt. The zero
// byte is built with a count because a plain "\0" literal would convert to an empty string.
std::string expected_hash(const std::string& content, const std::string& salt) {
  return kelvora::support::sha256_hex(content + std::string(1, '\0') + salt);
}


// Gives each test an empty index and a clock that reads the member now. Tests move time by
// assigning to now; nothing here sleeps.
class StatIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kf::reset_stat_index_for_tests();
    // The lambda reads now at each call, so later assignments take effect at once. It points into
    // this fixture, which is why TearDown must replace it before the object is destroyed.
    kf::set_stat_clock_for_tests([this] { return now; });
  }
  void TearDown() override {
    kf::reset_stat_index_for_tests();
    kf::set_stat_clock_for_tests({});
  }
  std::string index_path(const TempTree& t) const { return t.path("kelvora-out/cache/stat-index.json"); }

  // Ten seconds after MTIME is well beyond the default two-second tick, so a file stamped MTIME is
  // trusted from its first read unless a test moves the clock.
  std::int64_t now = MTIME + 10 * SEC;
  // Null stands for an unset variable, so a value from the developer's environment cannot change
  // the two-second default the tests count on.
  ScopedEnv granularity{"KELVORA_MTIME_GRANULARITY_MS", nullptr};
  ScopedOut out{nullptr};
};

// ---- content hash -------------------------------------------------------------

TEST_F(StatIndexTest, HashVectors) {
  // Literal digests pin the format itself. The other tests compute theirs with expected_hash and
  // would not notice if that helper and the index changed in the same way.
  TempTree t({{"src/a.txt", "abc"}, {"docs/readme.md", "---\ntitle: x\n---\n# Title\n"}});
  EXPECT_EQ(kf::file_hash(t.path("src/a.txt"), t.root()),
            "c4df6582becebe53b343f678aebd6e0ff51a0b8e06f7f9578f91630adb1796c7");
  EXPECT_EQ(kf::file_hash(t.path("docs/readme.md"), t.root()),
            "52a4acfbd7510eb2226347a636ca473623cda5c58e73e123b475263defb9fcd7");
}

TEST_F(StatIndexTest, MarkdownHashFollowsBodyNotFrontMatter) {
  // A fresh index per variant: each content is hashed from disk.
  struct Case {
    const char* text;
    bool same_as_original;
  } cases[] = {
      {"---\ntitle: x\n---\n# Title\n", true},
      {"---\ntitle: another\n---\n# Title\n", true},
      {"---\ntitle: x\n---\n# Other heading\n", false},
  };
  for (const auto& c : cases) {
    kf::reset_stat_index_for_tests();
    TempTree t({{"docs/readme.md", c.text}});
    // The digest from HashVectors can be reused although each variant has a new temporary root,
    // because only the path below the root, docs/readme.md, enters the salt.
    const bool same = kf::file_hash(t.path("docs/readme.md"), t.root()) ==
                      "52a4acfbd7510eb2226347a636ca473623cda5c58e73e123b475263defb9fcd7";
    EXPECT_EQ(same, c.same_as_original) << c.text;
  }
}

TEST_F(StatIndexTest, FrontMatterBody) {
  // The body begins right after the three closing dashes, so the rest of that line belongs to it:
  // "---\ntitle: x\n---\n# Title\n" yields "\n# Title\n" with its leading newline. Spaces, tabs
  // and a carriage return may follow the dashes on either line.
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"---\ntitle: x\n---\n# Title\n", "\n# Title\n"},
      {"---\ntitle: x\n--- \r\nbody\n", " \r\nbody\n"},
      {"---\t \r\nk: v\r\n---\r\nbody", "\r\nbody"},
      {"---\n---\nbody", "\nbody"},
      {"---\nk: v\n---", ""},
      // Hashed whole: four dashes, a byte-order mark, no closing line, text after the dashes.
      {"----\nk: v\n---\nbody", "----\nk: v\n---\nbody"},
      {"\xEF\xBB\xBF---\nk: v\n---\nbody", "\xEF\xBB\xBF---\nk: v\n---\nbody"},
      {"---\nk: v\nbody\n", "---\nk: v\nbody\n"},
      {"--- x\nk: v\n---\nbody", "--- x\nk: v\n---\nbody"},
      {"---", "---"},
      {"", ""},
      // The closing line must stand alone; "---x" does not close.
      {"---\na\n---x\n---\nrest", "\nrest"},
      // Invalid bytes inside: the body is taken from the replaced text.
      {"---\n\xff\n---\nb\xff", "\nb\xEF\xBF\xBD"},
      // Without front matter the bytes stay as they are, invalid ones included.
      {"plain \xff", "plain \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::detail::body_content(c.text), c.body) << c.text;
  }
}

TEST_F(StatIndexTest, SaltIsWalkedPathRelativeToRootLowerCased) {
  // The capital Ä checks that lower-casing covers letters beyond ASCII, not just Src and TXT.
  TempTree t({{"Src/Ä.TXT", "x"}});
  EXPECT_EQ(kf::file_hash(t.path("Src/Ä.TXT"), t.root()), expected_hash("x", "src/ä.txt"));
}

TEST_F(StatIndexTest, MovedTreeKeepsHash) {
  // The two trees differ in everything above proj, yet both files have the salt src/a.txt, so a
  // checkout can move without its hashes changing.
  TempTree a({{"proj/src/a.txt", "same"}});
  TempTree b({{"elsewhere/proj/src/a.txt", "same"}});
  const std::string h1 = kf::file_hash(a.path("proj/src/a.txt"), a.path("proj"));
  const std::string h2 = kf::file_hash(b.path("elsewhere/proj/src/a.txt"), b.path("elsewhere/proj"));
  EXPECT_EQ(h1, h2);
}

TEST_F(StatIndexTest, FileOutsideRootIsSaltedWithItsResolvedPath) {
  TempTree t({{"root/keep.txt", ""}, {"Outside/F.txt", "data"}});
  const std::string path = t.path("Outside/F.txt");
  // No path relative to the root exists for this file, so the salt is the full absolute path,
  // lower-cased as well.
  std::string lower = t.root() + "/outside/f.txt";
  // The cast to unsigned char is required because std::tolower is undefined for negative char
  // values.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(kf::file_hash(path, t.path("root")), expected_hash("data", lower));
}

TEST_F(StatIndexTest, LinkAndTargetGetOwnSaltsInOneEntry) {
  TempTree t({{"real/note.md", "---\na: b\n---\nbody\n"}});
  set_mtime_ns(t.path("real/note.md"), MTIME);
  // The folder is linked, not the file, so linked/note.md and real/note.md are two spellings of
  // one file on disk.
  t.symlink(t.path("real"), "linked");
  const std::string via_link = kf::file_hash(t.path("linked/note.md"), t.root());
  const std::string via_real = kf::file_hash(t.path("real/note.md"), t.root());
  EXPECT_EQ(via_link, expected_hash("\nbody\n", "linked/note.md"));
  EXPECT_EQ(via_real, expected_hash("\nbody\n", "real/note.md"));
  // The entry is looked up by the real path alone. Its hashes member is keyed by salt, so each
  // spelling keeps its own digest while size and time are stored once.
  const Json* entry = kf::detail::stat_index_entry(t.path("real/note.md"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["hashes"].size(), 2u);
  EXPECT_EQ((*entry)["hashes"]["linked/note.md"], via_link);
}

TEST_F(StatIndexTest, LinkedRootSaltsLikeItsTarget) {
  TempTree t({{"real/src/a.txt", "q"}});
  t.symlink(t.path("real"), "alias");
  // The root is named through a link, the file through the real folder.
  EXPECT_EQ(kf::file_hash(t.path("real/src/a.txt"), t.path("alias")), expected_hash("q", "src/a.txt"));
}

TEST_F(StatIndexTest, NotARegularFile) {
  TempTree t({{"dir/x.txt", "1"}});
  // A folder and a missing path are expected to fail alike, with the same error kind and a message
  // that quotes the path as it was passed.
  for (const std::string& p : {t.path("dir"), t.path("missing.txt")}) {
    try {
      kf::file_hash(p, t.root());
      // Reached only if no exception was thrown; without it a call that succeeds would pass the
      // test unnoticed.
      ADD_FAILURE() << p;
    } catch (const kelvora::OSError& e) {
      EXPECT_EQ(e.kind(), kelvora::ErrorKind::IsADirectory);
      EXPECT_EQ(std::string(e.what()), "file_hash requires a file, got: " + p);
    }
  }
}

// ---- freshness ----------------------------------------------------------------

TEST_F(StatIndexTest, GranularitySetting) {
  // The setting is in milliseconds and the result in nanoseconds, so "0.5" gives 500000. Text that
  // is not a finite number of zero or more falls back to two seconds, including "1e400", which
  // overflows to infinity. "1e300" is finite and is capped at INT64_MAX, while "1e-400" and
  // "0.0000001" come out as 0.
  struct Case {
    const char* value;
    std::int64_t ns;
  } cases[] = {
      {nullptr, 2 * SEC}, {"", 2 * SEC},          {"abc", 2 * SEC},     {"-5", 2 * SEC},
      {"0", 0},           {" 1000 \n", SEC},      {"1e3", SEC},         {"0.5", 500'000},
      {"+2.5", 2'500'000}, {"nan", 2 * SEC},      {"inf", 2 * SEC},     {"1e400", 2 * SEC},
      {"1e300", INT64_MAX}, {"1e-400", 0},
      {"1_000", 2 * SEC}, {"0.0000001", 0},       {".5", 500'000},      {"5.", 5'000'000},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KELVORA_MTIME_GRANULARITY_MS", c.value);
    EXPECT_EQ(kf::detail::mtime_granularity_ns(), c.ns) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(StatIndexTest, ReadWithinTickIsReadAgainThenServedFromIndex) {
  TempTree t({{"a.txt", "AAAA"}});
  set_mtime_ns(t.path("a.txt"), MTIME);
  // Half a second after the modification, a second write could still get the same timestamp, so a
  // value read now cannot be trusted later.
  now = MTIME + SEC / 2;
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("AAAA", "a.txt"));

  // The first read happened inside the tick: it is not trusted, the file is read again.
  rewrite_same_stat(t, "a.txt", "BBBB");
  // What counts is when the entry was read, not when it is asked for: it was indexed 0.5 seconds
  // after MTIME, so it stays distrusted. The new read happens at 2.5 seconds, past the two-second
  // tick.
  now = MTIME + 2 * SEC + SEC / 2;
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("BBBB", "a.txt"));

  // This read came after the tick had closed: the next call does not open the file.
  rewrite_same_stat(t, "a.txt", "CCCC");
  now = MTIME + 5 * SEC;
  // The disk holds "CCCC" by now; getting the digest of "BBBB" proves that the file was not
  // opened.
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("BBBB", "a.txt"));
}

TEST_F(StatIndexTest, ZeroGranularityTrustsTheFirstRead) {
  ScopedEnv zero("KELVORA_MTIME_GRANULARITY_MS", "0");
  TempTree t({{"a.txt", "AAAA"}});
  set_mtime_ns(t.path("a.txt"), MTIME);
  // The read happens at the very moment of modification. With a tick of 0 even this distance of 0
  // is enough, so the old digest is served after the rewrite.
  now = MTIME;
  kf::file_hash(t.path("a.txt"), t.root());
  rewrite_same_stat(t, "a.txt", "BBBB");
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("AAAA", "a.txt"));
}

TEST_F(StatIndexTest, ChangedSizeOrTimeIsReadAgain) {
  TempTree t({{"a.txt", "AAAA"}});
  set_mtime_ns(t.path("a.txt"), MTIME);
  kf::file_hash(t.path("a.txt"), t.root());
  // Five bytes instead of four under the same time: the size alone must trigger the read. The
  // second half keeps five bytes and moves the time by one nanosecond.
  t.write("a.txt", "BBBBB");
  set_mtime_ns(t.path("a.txt"), MTIME);
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("BBBBB", "a.txt"));
  t.write("a.txt", "CCCCC");
  set_mtime_ns(t.path("a.txt"), MTIME + 1);
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("CCCCC", "a.txt"));
}

TEST_F(StatIndexTest, WordCountServedWhenFreshAndComputedOtherwise) {
  TempTree t({{"doc.txt", "one two"}});
  set_mtime_ns(t.path("doc.txt"), MTIME);
  int calls = 0;
  auto count = [&](const std::string& p) {
    ++calls;
    EXPECT_EQ(p, t.path("doc.txt"));
    // The text has two words, so a result of 7 can only come from this callback or from the index,
    // not from a count made elsewhere.
    return std::int64_t{7};
  };
  EXPECT_EQ(kf::cached_word_count(t.path("doc.txt"), t.root(), count), 7);
  EXPECT_EQ(kf::cached_word_count(t.path("doc.txt"), t.root(), count), 7);
  EXPECT_EQ(calls, 1);
  // The digest joins the word count in the same entry.
  kf::file_hash(t.path("doc.txt"), t.root());
  // Hashing a fresh file must add to its entry and not replace it; otherwise the count would be
  // gone and calls would rise to 2.
  EXPECT_EQ(kf::cached_word_count(t.path("doc.txt"), t.root(), count), 7);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*kf::detail::stat_index_entry(t.path("doc.txt")))["word_count"], 7);
}

TEST_F(StatIndexTest, ValuesFromADistrustedReadDoNotSurviveTheReread) {
  TempTree t({{"doc.txt", "one two"}});
  set_mtime_ns(t.path("doc.txt"), MTIME);
  int calls = 0;
  // Each call returns a new number, so the result shows which computation it came from.
  auto count = [&](const std::string&) { return std::int64_t{++calls}; };

  now = MTIME + SEC / 2;  // inside the tick
  EXPECT_EQ(kf::cached_word_count(t.path("doc.txt"), t.root(), count), 1);
  // The hash rereads the stale entry after the tick; the count taken inside
  // the tick must not come back as if it were fresh.
  now = MTIME + 3 * SEC;
  // The entry was made at 0.5 seconds and is stale, so this read rebuilds it with a new index
  // time. Had word_count been carried over, it would look as if it had been taken at 3 seconds.
  kf::file_hash(t.path("doc.txt"), t.root());
  const Json* entry = kf::detail::stat_index_entry(t.path("doc.txt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->contains("word_count"));
  // Computed anew as 2, and the same 2 on the next line shows that it is now served from the
  // index.
  EXPECT_EQ(kf::cached_word_count(t.path("doc.txt"), t.root(), count), 2);
  EXPECT_EQ(kf::cached_word_count(t.path("doc.txt"), t.root(), count), 2);
}

TEST_F(StatIndexTest, UnreadableStatusIsCountedEveryTimeAndNeverIndexed) {
  TempTree t;
  int calls = 0;
  auto count = [&](const std::string&) { return std::int64_t{++calls}; };
  // With no file there is no size or time to compare against later, so the callback's result is
  // returned but not kept. The index must also stay unmodified, or a needless write would follow.
  EXPECT_EQ(kf::cached_word_count(t.path("gone.txt"), t.root(), count), 1);
  EXPECT_EQ(kf::cached_word_count(t.path("gone.txt"), t.root(), count), 2);
  EXPECT_EQ(kf::detail::stat_index_entry(t.path("gone.txt")), nullptr);
  EXPECT_FALSE(kf::detail::stat_index_dirty());
}

TEST_F(StatIndexTest, ComputeErrorsPassOn) {
  TempTree t({{"doc.txt", "x"}});
  // The callback's own exception type must reach the caller, neither swallowed nor wrapped.
  auto failing = [](const std::string&) -> std::int64_t { throw kelvora::ValueError("bad document"); };
  EXPECT_THROW(kf::cached_word_count(t.path("doc.txt"), t.root(), failing), kelvora::ValueError);
}

// ---- loading and writing back -------------------------------------------------

TEST_F(StatIndexTest, WriteBackStoresRelativeKeysCompactlyAndDropsVanishedFiles) {
  TempTree t({{"src/a.txt", "abc"}, {"src/gone.txt", "x"}, {"src/é.txt", "e"}});
  TempTree outside({{"o.txt", "o"}});
  // Only a.txt needs a fixed time, because its entry is compared character by character below.
  set_mtime_ns(t.path("src/a.txt"), MTIME);
  now = MTIME + 5 * SEC;
  kf::file_hash(t.path("src/a.txt"), t.root());
  kf::file_hash(t.path("src/gone.txt"), t.root());
  kf::file_hash(t.path("src/é.txt"), t.root());
  kf::file_hash(outside.path("o.txt"), t.root());
  // Removed after hashing, so the entry exists in memory and has to be dropped during the write.
  std::filesystem::remove(t.path("src/gone.txt"));
  kf::detail::flush_stat_index();

  const std::string text = t.read("kelvora-out/cache/stat-index.json");
  // Spells out the exact layout: no spaces, and the members in the order size, mtime_ns,
  // indexed_at_ns, hashes.
  const std::string a_entry = "\"src/a.txt\":{\"size\":3,\"mtime_ns\":" + std::to_string(MTIME) +
                              ",\"indexed_at_ns\":" + std::to_string(MTIME + 5 * SEC) +
                              ",\"hashes\":{\"src/a.txt\":\"c4df6582becebe53b343f678aebd6e0ff51a0b8e06f7f9578f91630adb1796c7\"}}";
  EXPECT_EQ(text.rfind("{" + a_entry + ",\"src/\\u00e9.txt\":", 0), 0u) << text;
  EXPECT_EQ(text.find("gone"), std::string::npos);
  // A file outside the root has no relative key and is stored under its absolute path.
  EXPECT_NE(text.find("\"" + outside.path("o.txt") + "\":"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(kf::detail::stat_index_dirty());
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path("kelvora-out/cache"))) ++files, (void)e;
  EXPECT_EQ(files, 1);
}

TEST_F(StatIndexTest, LoadedIndexServesTheNextProcess) {
  TempTree t({{"src/a.txt", "AAAA"}});
  set_mtime_ns(t.path("src/a.txt"), MTIME);
  kf::file_hash(t.path("src/a.txt"), t.root());
  kf::detail::flush_stat_index();

  kf::reset_stat_index_for_tests();  // a new process
  rewrite_same_stat(t, "src/a.txt", "BBBB");
  // The disk says "BBBB", so the digest of "AAAA" can only come from the stored file. Serving it
  // must not mark the index as changed.
  EXPECT_EQ(kf::file_hash(t.path("src/a.txt"), t.root()), expected_hash("AAAA", "src/a.txt"));
  EXPECT_FALSE(kf::detail::stat_index_dirty());
  // Unchanged: nothing is written.
  std::filesystem::remove(index_path(t));
  // With the file deleted beforehand, a flush that wrote anything would bring it back.
  kf::detail::flush_stat_index();
  EXPECT_FALSE(t.exists("kelvora-out/cache/stat-index.json"));
}

TEST_F(StatIndexTest, LoadingRules) {
  TempTree t({{"a.txt", "A"}, {"b.txt", "B"}});
  const std::string a = t.path("a.txt");
  // The absolute spelling of a.txt comes first, then its relative one replaces it;
  // an absolute key for b.txt follows its relative key and is ignored.
  Json stored = Json::object();
  // Each member carries a different word_count, so the number read back tells which one won: 2 for
  // a.txt and 3 for b.txt.
  stored[a] = {{"size", 1}, {"mtime_ns", 0}, {"indexed_at_ns", 0}, {"word_count", 1}};
  stored["a.txt"] = {{"size", 1}, {"mtime_ns", 0}, {"indexed_at_ns", 0}, {"word_count", 2}};
  stored["b.txt"] = {{"size", 1}, {"mtime_ns", 0}, {"indexed_at_ns", 0}, {"word_count", 3}};
  stored[t.path("b.txt")] = {{"size", 1}, {"mtime_ns", 0}, {"indexed_at_ns", 0}, {"word_count", 4}};
  t.write("kelvora-out/cache/stat-index.json", kelvora::support::dump_json(stored));
  // Loads the index explicitly, since stat_index_entry is used here only to look at what was
  // loaded.
  kf::detail::ensure_stat_index(t.root(), std::nullopt);
  EXPECT_EQ((*kf::detail::stat_index_entry(a))["word_count"], 2);
  EXPECT_EQ((*kf::detail::stat_index_entry(t.path("b.txt")))["word_count"], 3);
}

// Members naming one file twice: a repeated key keeps its first place and takes
// its last value, and a relative key still wins over an absolute one, in the
// order the index is written back.
TEST_F(StatIndexTest, MembersNamingOneFileTwice) {
  TempTree t({{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}});
  // Dumping the path as JSON yields it quoted and escaped, ready to be pasted into the texts as a
  // key.
  const std::string abs_a = kelvora::support::dump_json(Json(t.path("a.txt")));
  auto wc = [](int n) { return "{\"word_count\":" + std::to_string(n) + "}"; };
  // In the third case the absolute key for a.txt appears before and after b.txt: it keeps the
  // first place and takes the last value, giving a.txt, b.txt and a count of 2. In the fifth case
  // the relative key comes first, so the later absolute one with count 1 is ignored.
  struct Case {
    std::string text;
    int a_count;
    std::vector<std::string> order;
  } cases[] = {
      {"{\"b.txt\":" + wc(3) + ",\"a.txt\":" + wc(2) + "}", 2, {"b.txt", "a.txt", "c.txt"}},
      {"{\"a.txt\":" + wc(1) + ",\"b.txt\":" + wc(3) + ",\"a.txt\":" + wc(2) + "}", 2, {"a.txt", "b.txt", "c.txt"}},
      {"{" + abs_a + ":" + wc(1) + ",\"b.txt\":" + wc(3) + "," + abs_a + ":" + wc(2) + "}", 2,
       {"a.txt", "b.txt", "c.txt"}},
      {"{\"b.txt\":" + wc(3) + "," + abs_a + ":" + wc(1) + ",\"a.txt\":" + wc(2) + "}", 2, {"b.txt", "a.txt", "c.txt"}},
      {"{\"a.txt\":" + wc(2) + ",\"b.txt\":" + wc(3) + "," + abs_a + ":" + wc(1) + "}", 2, {"a.txt", "b.txt", "c.txt"}},
      {"{\"b.txt\":" + wc(3) + ",\"a.txt\":" + wc(1) + ",\"b.txt\":" + wc(4) + ",\"a.txt\":" + wc(2) + "}", 2,
       {"b.txt", "a.txt", "c.txt"}},
  };
  for (const auto& c : cases) {
    kf::reset_stat_index_for_tests();
    t.write("kelvora-out/cache/stat-index.json", c.text);
    kf::detail::ensure_stat_index(t.root(), std::nullopt);
    EXPECT_EQ((*kf::detail::stat_index_entry(t.path("a.txt")))["word_count"], c.a_count) << c.text;
    // Loading alone leaves nothing to write. Adding a count for c.txt changes the index so that
    // the flush writes it, and c.txt lands at the end of each expected order.
    kf::cached_word_count(t.path("c.txt"), t.root(), [](const std::string&) { return std::int64_t{1}; });
    kf::detail::flush_stat_index();
    const Json stored = kelvora::support::parse_json(t.read("kelvora-out/cache/stat-index.json"));
    std::vector<std::string> order;
    // Parsed objects keep their member order, so the keys can be compared as a sequence.
    for (const auto& [key, value] : stored.items()) order.push_back(key);
    EXPECT_EQ(order, c.order) << c.text;
  }
}

// Same value and same number kinds, members in the same order.
bool same_json(const Json& a, const Json& b) {
  // Comparing types first keeps apart numbers that are equal in value but differ in kind, such as
  // 1 and 1.0.
  if (a.type() != b.type()) return false;
  if (!a.is_object()) return a == b;
  // Equal sizes are what allow the loop below to test only ia for the end while ib moves along
  // with it.
  if (a.size() != b.size()) return false;
  for (auto ia = a.items().begin(), ib = b.items().begin(); ia != a.items().end(); ++ia, ++ib) {
    if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
  }
  return true;
}

// Texts in and near the written layout load exactly as the general parser reads them.
TEST_F(StatIndexTest, StoredTextsLoadAsTheParserReadsThem) {
  // The texts cover integers around the 64-bit limits, such as 18446744073709551615 and the next
  // higher value, then fractions and exponents, repeated and deeply nested members, escapes and
  // raw bytes, and finally spacing, trailing text and cut-off input.
  const char* texts[] = {
      "{}",
      "{\"a.txt\":{}}",
      "{\"a.txt\":{\"size\":3,\"mtime_ns\":1600000000000000000,\"indexed_at_ns\":1600000010000000000,"
      "\"word_count\":2,\"hashes\":{\"a.txt\":\"c4df\",\"b/a.txt\":\"99\"}},\"b/a.txt\":{\"word_count\":0}}",
      "{\"a.txt\":{\"size\":-1,\"mtime_ns\":0,\"hashes\":{}}}",
      "{\"a.txt\":{\"size\":-0}}",
      "{\"a.txt\":{\"size\":123456789012345678,\"mtime_ns\":1234567890123456789}}",
      "{\"a.txt\":{\"size\":9999999999999999999,\"mtime_ns\":-9223372036854775807,\"word_count\":-9999999999999999999}}",
      "{\"a.txt\":{\"size\":18446744073709551615,\"mtime_ns\":18446744073709551616,\"word_count\":-9223372036854775808}}",
      "{\"a.txt\":{\"size\":1.0,\"mtime_ns\":1e3,\"word_count\":10E-1}}",
      "{\"a.txt\":{\"size\":01}}",
      "{\"a.txt\":{\"size\":1,\"size\":2}}",
      "{\"a.txt\":{\"x\":{\"y\":{\"z\":{\"w\":1}}}}}",
      "{\"a.txt\":{\"size\":true,\"h\":null,\"l\":[1,2],\"f\":false}}",
      "{\"src/\\u00e9.txt\":{\"word_count\":1},\"a\\\"b.txt\":{\"word_count\":2},\"c\\/d\":{}}",
      "{\"\xc3\xa9.txt\":{\"word_count\":1}}",
      "{\"a.txt\":{\"h\":\"\x7f\"}}",
      "{\"a.txt\":{\"h\":\"\t\"}}",
      "{\"a.txt\":{\"h\":\"\xff\"}}",
      "{ \"a.txt\" : { \"size\" : 1 } }",
      "{\"a.txt\":{\"size\":1}}\n",
      "{\"a.txt\":{\"size\":1}}x",
      "{\"a.txt\":{\"size\":1}}}",
      "{\"a.txt\":{\"size\":1}",
      "{\"a.txt\":{\"size\":1},",
      "{\"a.txt\":{\"size\":",
      "{\"a.txt\":{\"size\":-}}",
      "{\"a.txt\":5}",
      "[{\"a.txt\":{}}]",
      "",
  };
  for (const char* text : texts) {
    kf::reset_stat_index_for_tests();
    TempTree t;
    t.write("kelvora-out/cache/stat-index.json", text);
    kf::detail::ensure_stat_index(t.root(), std::nullopt);
    Json expected;
    try {
      // The general parser serves as the reference, so no expected values are written by hand. A
      // text it rejects becomes null and is treated like one that is valid but not an object: the
      // index must then hold no entry for a.txt.
      expected = kelvora::support::parse_json(text);
    } catch (const std::exception&) {
      expected = nullptr;
    }
    if (!expected.is_object()) {
      EXPECT_EQ(kf::detail::stat_index_entry(t.path("a.txt")), nullptr) << text;
      continue;
    }
    for (const auto& [key, value] : expected.items()) {
      // Stored keys may be relative while entries are looked up by absolute path, so each key is
      // converted first.
      const Json* entry = kf::detail::stat_index_entry(kf::detail::stat_key_to_absolute(key));
      ASSERT_NE(entry, nullptr) << text;
      EXPECT_TRUE(same_json(*entry, value)) << text << " read as " << kelvora::support::dump_json(*entry);
    }
  }
}

TEST_F(StatIndexTest, MalformedIndexStartsEmpty) {
  // The inputs are a cut-off text, an array, invalid bytes, and an object whose entry is not an
  // object. In each case hashing must still work and read the file from disk.
  for (const char* text : {"{\"a.txt\": ", "[1, 2]", "\xff\xfe", "{\"a.txt\": 5}"}) {
    kf::reset_stat_index_for_tests();
    TempTree t({{"a.txt", "A"}});
    t.write("kelvora-out/cache/stat-index.json", text);
    set_mtime_ns(t.path("a.txt"), MTIME);
    EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("A", "a.txt")) << text;
  }
}

TEST_F(StatIndexTest, OlderEntryWithSingleHashIsReadAgainAndLosesIt) {
  TempTree t({{"a.txt", "A"}});
  set_mtime_ns(t.path("a.txt"), MTIME);
  // Size and time match the file, but indexed_at_ns is absent, so nothing says whether the read
  // came after the tick and the entry cannot be trusted.
  Json stored = {{"a.txt", {{"size", 1}, {"mtime_ns", MTIME}, {"hash", "old"}}}};
  t.write("kelvora-out/cache/stat-index.json", kelvora::support::dump_json(stored));
  EXPECT_EQ(kf::file_hash(t.path("a.txt"), t.root()), expected_hash("A", "a.txt"));
  const Json& entry = *kf::detail::stat_index_entry(t.path("a.txt"));
  EXPECT_FALSE(entry.contains("hash"));
  // The rebuilt entry carries the time of this read, which makes it usable for later calls.
  EXPECT_EQ(entry["indexed_at_ns"], now);
}

TEST_F(StatIndexTest, FirstCallerChoosesTheIndexFolder) {
  TempTree scan({{"doc.txt", "d"}});
  TempTree cache;
  TempTree other({{"x.txt", "x"}});
  // The cache location is given separately from the scan root: the index file goes below cache,
  // while keys are still made relative to scan.
  kf::cached_word_count(scan.path("doc.txt"), scan.root(), [](const std::string&) { return std::int64_t{1}; },
                        cache.root());
  // A later caller with another root and no cache location uses the same index.
  kf::file_hash(other.path("x.txt"), other.root());
  kf::detail::flush_stat_index();
  EXPECT_TRUE(cache.exists("kelvora-out/cache/stat-index.json"));
  EXPECT_FALSE(scan.exists("kelvora-out"));
  EXPECT_FALSE(other.exists("kelvora-out"));
  const Json stored = kelvora::support::parse_json(cache.read("kelvora-out/cache/stat-index.json"));
  EXPECT_TRUE(stored.contains("doc.txt"));  // keys stay relative to the scan root
  // The second root did not become a base for keys, so its file is stored under the absolute path.
  EXPECT_TRUE(stored.contains(other.path("x.txt")));
}

TEST_F(StatIndexTest, RemovedIndexFolderIsNotWritten) {
  TempTree t({{"proj/a.txt", "A"}, {"keep.txt", "k"}});
  // The indexed file lies outside proj and survives the removal, so its entry would still be worth
  // writing. Only the missing root folder keeps the flush from writing, and it must not create
  // that folder again.
  kf::file_hash(t.path("keep.txt"), t.path("proj"));
  std::filesystem::remove_all(t.path("proj"));
  kf::detail::flush_stat_index();
  EXPECT_FALSE(t.exists("proj"));
}

TEST_F(StatIndexTest, AbsoluteOutputFolderHoldsTheIndex) {
  TempTree shared;
  // The trailing slash is deliberate: the index path checked below must not end up with a double
  // slash.
  const std::string out_dir = shared.path("shared-out/");
  ScopedOut abs(out_dir.c_str());
  TempTree t({{"a.txt", "A"}});
  // The first call settles where the index lives, so the location is asked for only afterwards.
  kf::file_hash(t.path("a.txt"), t.root());
  EXPECT_EQ(kf::detail::stat_index_file(), shared.path("shared-out/cache/stat-index.json"));
  kf::detail::flush_stat_index();
  EXPECT_TRUE(shared.exists("shared-out/cache/stat-index.json"));
  EXPECT_FALSE(t.exists("kelvora-out"));
}

TEST_F(StatIndexTest, KeyForms) {
  TempTree t;
  // The folder proj is never created, so these conversions work on the path text and need no
  // files.
  kf::detail::ensure_stat_index(t.path("proj"), std::nullopt);
  // proj2 begins with the same letters as proj but is a different folder, so a bare prefix test
  // would wrongly shorten its path. A key that is already relative passes through unchanged.
  struct Case {
    std::string key, relative;
  } cases[] = {
      {t.path("proj/src/a.txt"), "src/a.txt"},
      {t.path("other/a.txt"), t.path("other/a.txt")},
      {t.path("proj2/a.txt"), t.path("proj2/a.txt")},
      {"already/relative", "already/relative"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kf::detail::stat_key_to_relative(c.key), c.relative) << c.key;
  }
  EXPECT_EQ(kf::detail::stat_key_to_absolute("src/a.txt"), t.path("proj/src/a.txt"));
  // An absolute key is returned as it is and not joined to the root.
  EXPECT_EQ(kf::detail::stat_key_to_absolute("/x/y"), "/x/y");
}

}  // namespace
