/*
 * Exercises label and metadata sanitising, the size cap and path check for graph files, the
 * sorting of addresses into blocked and allowed, and URL validation and fetching. The early tests
 * call the library directly on tables of inputs. From FakeDns on, a fixture swaps in a resolver
 * and an address policy, so names ending in .test get chosen answers and selected names may reach
 * servers on 127.0.0.1. A fetch meets the guards twice: validate_url judges the URL and its
 * addresses, then the connection resolves the name again and checks that answer. Error texts are
 * mostly compared in full, so a change of wording in the library has to be made here too.
 */
#include "kelvora/foundation/security.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/temp_tree.hpp"
#include "foundation/security_test_server.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kf = kelvora::foundation;
namespace kd = kelvora::foundation::detail;
using kelvora::ErrorKind;
using kelvora::Json;
using kelvora::testing::ScopedEnv;
using kelvora::testing::security_http_response;
using kelvora::testing::SecurityReply;
using kelvora::testing::SecurityTestServer;
using kelvora::testing::TempTree;
using ::testing::HasSubstr;

namespace {

// Runs fn and returns the library error it throws (kind and text are what the tests look at).
template <typename Fn>
kelvora::Error error_of(Fn&& fn) {
  try {
    fn();
  } catch (const kelvora::Error& e) {
    // The copy has the static type Error, so a status held by HttpError is not available through
    // it. Tests that need the status catch HttpError themselves. An exception of another type
    // passes through to GoogleTest.
    return e;
  }
  ADD_FAILURE() << "no error was thrown";
  return kelvora::Error(ErrorKind::Runtime, "<none>");
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Joins two texts around a real zero byte. A plain literal turned into a string or a string_view
// stops at the first zero, so nul("a", "") is the way to get the two bytes 'a' and 0.
std::string nul(std::string_view a, std::string_view b) { return std::string(a) + '\0' + std::string(b); }

// ---------------------------------------------------------------------------
// sanitize_label

TEST(SecuritySanitizeLabel, ControlCharactersGoAndTheTextIsCutAt256Characters) {
  // 100 + 1 + 100 + 1 + 98 gives 300 characters, of which 298 remain once the tab and the newline
  // are gone. The cut then leaves 100 + 100 + 56 = 256. Cutting before removing would leave 254.
  const std::string three_hundred = repeat("x", 100) + "\t" + repeat("y", 100) + "\n" + repeat("z", 98);
  ASSERT_EQ(three_hundred.size(), 300u);
  struct Case {
    std::string in, want;
  };
  // The last case starts with two bytes of an unfinished three-byte sequence. They count as one
  // character together, so 255 letters fit after them. The "c" in the third case is a separate
  // literal because a hex escape takes every hex digit after it, and "\x7fc" would be read as one
  // escape.
  const Case cases[] = {
      {"plain label", "plain label"},
      {"", ""},
      {nul("a", "b") + "\x01\x1f\x7f" + "c\r\n", "abc"},
      {three_hundred, repeat("x", 100) + repeat("y", 100) + repeat("z", 56)},
      {repeat("x", 256), repeat("x", 256)},
      {repeat("x", 257), repeat("x", 256)},
      // Characters, not bytes, are counted.
      {repeat("\xc3\xa9", 300), repeat("\xc3\xa9", 256)},
      {repeat("\xf0\x9f\x98\x80", 257), repeat("\xf0\x9f\x98\x80", 256)},
      // Only U+0000..U+001F and U+007F: C1 controls and markup stay.
      {"a\xc2\x85<b>&", "a\xc2\x85<b>&"},
      // Bytes that are not UTF-8 are kept, one character each.
      {repeat("\xff", 300), repeat("\xff", 256)},
      {"\xe2\x82" + repeat("a", 300), "\xe2\x82" + repeat("a", 255)},
  };
  for (const auto& c : cases) EXPECT_EQ(kf::sanitize_label(c.in), c.want) << c.in.substr(0, 40);
}

TEST(SecuritySanitizeLabel, NothingGivesTheEmptyTextAndOtherValuesTheirTextForm) {
  EXPECT_EQ(kf::sanitize_label(Json()), "");
  EXPECT_EQ(kf::sanitize_label(Json("tab\there")), "tabhere");
  EXPECT_EQ(kf::sanitize_label(Json(42)), "42");
  EXPECT_EQ(kf::sanitize_label(Json(2.5)), "2.5");
  // A null C string counts as nothing, just as the null Json does, and must not be read.
  EXPECT_EQ(kf::sanitize_label(static_cast<const char*>(nullptr)), "");
}

// ---------------------------------------------------------------------------
// sanitize_metadata

TEST(SecuritySanitizeMetadata, DropsEmptyKeysEscapesTextsAndKeepsOtherScalars) {
  Json in = Json::object();
  // The key is 'a' plus a zero byte and comes out as "a". The empty key on the next line is
  // dropped together with its value.
  in[nul("a", "")] = "<b>";
  in[""] = 1;
  in["n"] = Json::array({1, 2});
  in["t"] = true;
  const Json out = kf::sanitize_metadata(in);
  // Comparing the dump as text pins the order of the members as well as their values.
  EXPECT_EQ(out.dump(), R"({"a":"&lt;b&gt;","n":[1,2],"t":true})");

  Json scalars = {{"f", 1.5}, {"i", -3}, {"u", UINT64_MAX}, {"z", nullptr}, {"no", false}};
  const Json kept = kf::sanitize_metadata(scalars);
  EXPECT_EQ(kept, scalars);
  // UINT64_MAX does not fit a signed 64-bit integer, so the stored number type matters beyond the
  // equality above. Likewise 1.5 has to stay a floating-point number.
  EXPECT_TRUE(kept["u"].is_number_unsigned());
  EXPECT_TRUE(kept["f"].is_number_float());
}

TEST(SecuritySanitizeMetadata, TextsAreEscapedThenCutAt512Characters) {
  struct Case {
    std::string in, want;
  };
  // The limit applies to the escaped text. 510 letters plus "&x" grow to 510 + 5 + 1 = 516
  // characters, and the cut at 512 keeps "&a", so a result may end in half an escape. The second
  // input is split into two literals because 'b' is a hex digit and would otherwise join the \x7f
  // escape.
  const Case cases[] = {
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#x27;"},
      {"a\x01<\x7f"
       "b\n",
       "a&lt;b"},
      {repeat("a", 512), repeat("a", 512)},
      {repeat("a", 600), repeat("a", 512)},
      // The cut falls inside the escape of the 512th character.
      {repeat("a", 510) + "&x", repeat("a", 510) + "&a"},
      {repeat("a", 511) + "<", repeat("a", 511) + "&"},
      {repeat("\xc3\xa9", 600), repeat("\xc3\xa9", 512)},
      // Removed control characters do not count.
      {repeat("\t", 100) + repeat("b", 512), repeat("b", 512)},
  };
  for (const auto& c : cases) {
    const Json out = kf::sanitize_metadata(Json{{"k", c.in}});
    EXPECT_EQ(out["k"].get<std::string>(), c.want) << c.in.substr(0, 40);
  }
}

TEST(SecuritySanitizeMetadata, KeysAreSanitisedAndALaterMemberWinsAtTheFirstPosition) {
  Json in = Json::object();
  // This key sanitises to "a" and takes the first place with the value 1. The plain "a" two lines
  // down collides with it and replaces the value with 3, but the place stays ahead of "b".
  in[nul("a", "")] = 1;
  in["b"] = 2;
  in["a"] = 3;
  in["<k>"] = "v";
  // Both characters are removed, which leaves an empty key, so the member vanishes even though its
  // value is an ordinary text.
  in["\x01\x02"] = "gone";
  const Json out = kf::sanitize_metadata(in);
  EXPECT_EQ(out.dump(), R"({"a":3,"b":2,"&lt;k&gt;":"v"})");
}

TEST(SecuritySanitizeMetadata, LargeMapsKeepOrderAndCollisions) {
  Json in = Json::object();
  for (int i = 0; i < 1000; ++i) in["k" + std::to_string(i)] = i;
  in[nul("k7", "")] = "late";  // sanitises to the earlier "k7"
  in["<z>"] = 1;
  const Json out = kf::sanitize_metadata(in);
  // 1002 members go in: 1000 numbered ones, the late "k7" and "<z>". The late one merges into the
  // earlier "k7", which leaves 1001.
  ASSERT_EQ(out.size(), 1001u);
  auto it = out.begin();
  // The iterator is declared outside the loop on purpose: after 1000 steps it stands on the last
  // member, which the next check expects to be the escaped "<z>".
  for (int i = 0; i < 1000; ++i, ++it) ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(it.key(), "&lt;z&gt;");
  EXPECT_EQ(out["k7"], "late");
}

TEST(SecuritySanitizeMetadata, ListsKeepFiftyItemsAndNestedValuesAreSanitised) {
  Json list = Json::array();
  // The items are 0 to 59. The first 50 survive, so index 49 holds 49 and the ten from 50 on are
  // cut off.
  for (int i = 0; i < 60; ++i) list.push_back(i);
  Json in = {{"list", list},
             {"nested", {{"inner", "<i>"}, {"deeper", {{"x\ty", Json::array({"'q'", Json{{"&", 1}}})}}}}}};
  const Json out = kf::sanitize_metadata(in);
  ASSERT_EQ(out["list"].size(), 50u);
  EXPECT_EQ(out["list"][49], 49);
  // Keys and texts are sanitised at every level shown here, through maps inside maps and a map
  // inside a list: "x\ty" becomes "xy" and "&" becomes "&amp;".
  EXPECT_EQ(out["nested"].dump(), R"({"inner":"&lt;i&gt;","deeper":{"xy":["&#x27;q&#x27;",{"&amp;":1}]}})");
}

TEST(SecuritySanitizeMetadata, NothingOrANonMapGivesAnEmptyMap) {
  EXPECT_EQ(kf::sanitize_metadata(Json()), Json::object());
  EXPECT_EQ(kf::sanitize_metadata(Json::array({1})), Json::object());
}

TEST(SecuritySanitizeMetadata, DeepNestingDoesNotExhaustTheStack) {
  // A function that called itself once per level would need 200000 stack frames. The test
  // therefore builds and walks the value with a moving pointer and a loop, so that its own code
  // does not recurse either.
  constexpr int depth = 200000;
  Json in = Json::object();
  Json* p = &in;
  for (int i = 0; i < depth; ++i) {
    // Even levels use "<m>" and odd ones "m", so keys that need escaping and keys that don't
    // alternate all the way down. The walk below expects "&lt;m&gt;" at the even levels.
    p = &(*p)[i % 2 ? "m" : "<m>"];
    *p = Json::object();
  }
  (*p)["leaf"] = "<x>";
  const Json out = kf::sanitize_metadata(in);
  const Json* q = &out;
  for (int i = 0; i < depth; ++i) {
    const char* key = i % 2 ? "m" : "&lt;m&gt;";
    // ASSERT rather than EXPECT, because q is const and the next line may only index a key that is
    // present.
    ASSERT_TRUE(q->contains(key)) << "at depth " << i;
    q = &(*q)[key];
  }
  EXPECT_EQ((*q)["leaf"], "&lt;x&gt;");

  Json lists = Json::object();
  // Indexing creates the member, and each pass replaces the current value with a list of one null
  // and steps into that null. The result is 200000 lists, one inside the other.
  Json* l = &lists["k"];
  for (int i = 0; i < depth; ++i) {
    *l = Json::array({Json()});
    l = &(*l)[0];
  }
  // Only completion is checked here, not the result. Running out of stack would end the whole
  // process rather than throw, so the macro guards against exceptions while simply returning shows
  // that the depth was handled.
  EXPECT_NO_THROW(kf::sanitize_metadata(lists));
}

// ---------------------------------------------------------------------------
// Graph-file size cap

TEST(SecurityGraphCap, EnvironmentValueIsReadOnEveryCall) {
  constexpr std::uint64_t def = 536'870'912;
  struct Case {
    const char* env;
    std::uint64_t want;
  };
  // MB and GB are powers of two, in either letter case and with spaces allowed: 640 * 1048576 =
  // 671088640. Zero, a negative number, a fraction, an unknown unit such as KB or a unit without a
  // number falls back to the default of 512 * 1048576. A number too large for 64 bits becomes
  // UINT64_MAX instead of wrapping round.
  const Case cases[] = {
      {nullptr, def},
      {"", def},
      {"   ", def},
      {"1024", 1024},
      {"640MB", 671'088'640},
      {"640 mb", 671'088'640},
      {" 2gb ", 2'147'483'648},
      {"-5", def},
      {"0", def},
      {"0GB", def},
      {"1.5GB", def},
      {"10KB", def},
      {"abc", def},
      {"GB", def},
      {"99999999999999999999999", UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The variable changes on each pass within one process, so a value cached by the first call
    // would fail the later cases. A null entry stands for the variable not being set.
    ScopedEnv env("KELVORA_MAX_GRAPH_BYTES", c.env);
    EXPECT_EQ(kd::max_graph_file_bytes(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(SecurityGraphCap, OversizedFileIsRefusedWithTheSizesInGroups) {
  TempTree tree({{"graph.json", "0123456789"}});
  const std::string path = tree.path("graph.json");
  {
    // The cap is inclusive: a file of 10 bytes passes a cap of 10 and is refused under a cap of 9.
    ScopedEnv env("KELVORA_MAX_GRAPH_BYTES", "10");
    EXPECT_NO_THROW(kf::check_graph_file_size_cap(path));
  }
  {
    ScopedEnv env("KELVORA_MAX_GRAPH_BYTES", "9");
    const auto e = error_of([&] { kf::check_graph_file_size_cap(path); });
    EXPECT_EQ(e.kind(), ErrorKind::Value);
    EXPECT_EQ(std::string(e.what()), "graph file " + path +
                                         " is 10 bytes, exceeds 9-byte cap\n(set KELVORA_MAX_GRAPH_BYTES=<bytes> or "
                                         "KELVORA_MAX_GRAPH_BYTES=<N>GB to raise the limit)");
  }
  // A sparse file one byte over the default cap.
  const std::string big = tree.write("big.json", "");
  // truncate lengthens the empty file to 536870912 + 1 bytes without writing them, so the test
  // does not have to produce half a gigabyte of data.
  ASSERT_EQ(::truncate(big.c_str(), 536'870'913), 0);
  // Clearing the variable makes the default apply whatever the environment of the test run holds.
  ScopedEnv env("KELVORA_MAX_GRAPH_BYTES", nullptr);
  const auto e = error_of([&] { kf::check_graph_file_size_cap(big); });
  EXPECT_THAT(e.what(), HasSubstr(" is 536_870_913 bytes, exceeds 536_870_912-byte cap\n"));
  // The new value takes effect on the very next call. 1GB is 1073741824 bytes, well above the size
  // of the file.
  ScopedEnv raised("KELVORA_MAX_GRAPH_BYTES", "1GB");
  EXPECT_NO_THROW(kf::check_graph_file_size_cap(big));
}

TEST(SecurityGraphCap, FileWhoseSizeCannotBeReadPasses) {
  ScopedEnv env("KELVORA_MAX_GRAPH_BYTES", "1");
  // The size check has no opinion on a file it cannot measure, even with a cap of 1 byte.
  // Reporting a missing file is left to validate_graph_path, which throws FileNotFound.
  EXPECT_NO_THROW(kf::check_graph_file_size_cap("/nonexistent/kelvora/graph.json"));
}

// ---------------------------------------------------------------------------
// validate_graph_path

class SecurityGraphPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name comes from the library's setting, so the tests follow a renamed output
    // folder. They build one-level paths from it, so an empty name or one with a slash skips them.
    // GTEST_SKIP also returns from SetUp, so nothing is written in that case.
    out_ = kf::KELVORA_OUT_NAME();
    if (out_.empty() || out_.find('/') != std::string::npos) GTEST_SKIP() << "unusual KELVORA_OUT";
    tree_.write("proj/" + out_ + "/graph.json", "{}");
    // This file lies beside the output folder, not in it, and serves as the existing file that has
    // to be refused unless the base is widened to proj.
    tree_.write("proj/secret.json", "{}");
  }
  std::string out_;
  TempTree tree_;
};

TEST_F(SecurityGraphPath, PathInsideTheNearestOutputFolderIsReturnedResolved) {
  const std::string inside = tree_.path("proj/" + out_ + "/graph.json");
  // No base is passed, so the output folder above the file is taken. The folder "sub" is never
  // created, yet "./sub/.." still has to cancel out.
  EXPECT_EQ(kf::validate_graph_path(tree_.path("proj/" + out_ + "/./sub/../graph.json")), inside);
  // An explicit base replaces the search for an output folder: secret.json is accepted because
  // proj itself is the allowed directory.
  EXPECT_EQ(kf::validate_graph_path(tree_.path("proj/secret.json"), tree_.path("proj")),
            tree_.path("proj/secret.json"));
}

TEST_F(SecurityGraphPath, RefusalsNameThePathAndTheBase) {
  const std::string base = tree_.path("proj/" + out_);
  tree_.symlink(tree_.path("proj/secret.json"), "proj/" + out_ + "/link.json");
  struct Case {
    std::string path;
    std::optional<std::string> base;
    ErrorKind kind;
    std::string message;
  };
  // The words "kelvora-out/" are fixed in the message, while the base named before them follows
  // out_. The two differ when the setting is changed.
  const std::string escape_tail = ". Only paths inside kelvora-out/ are permitted.";
  // The message quotes the path as the caller wrote it, with its "..", but judges the resolved
  // one. The third case shows that a missing base is reported even though the file exists. The
  // last has no base, so the output folder is found from the path, and only the absent file is
  // left to complain about.
  const Case cases[] = {
      {base + "/../secret.json", base, ErrorKind::Value,
       "Path '" + base + "/../secret.json' escapes the allowed directory " + base + escape_tail},
      // Judged by where the link leads.
      {base + "/link.json", base, ErrorKind::Value,
       "Path '" + base + "/link.json' escapes the allowed directory " + base + escape_tail},
      {base + "/graph.json", tree_.path("missing"), ErrorKind::Value,
       "Graph base directory does not exist: " + tree_.path("missing") + ". Run /kelvora first to build the graph."},
      {base + "/none.json", std::nullopt, ErrorKind::FileNotFound, "Graph file not found: " + base + "/none.json"},
  };
  for (const auto& c : cases) {
    const auto e = error_of([&] { kf::validate_graph_path(c.path, c.base); });
    EXPECT_EQ(e.kind(), c.kind) << c.path;
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  // The old folder is read in the initialiser list, before the body changes it. The working folder
  // belongs to the whole process, so every relative path used during the scope is affected.
  explicit ScopedCwd(const std::string& dir) : old_(kelvora::support::current_dir()) {
    ok_ = ::chdir(dir.c_str()) == 0;
  }
  // A destructor has no way to report a failed return to the old folder, so the result is dropped.
  // The attribute keeps the compiler from warning about the unused variable.
  ~ScopedCwd() { [[maybe_unused]] int rc = ::chdir(old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST_F(SecurityGraphPath, WithoutAnOutputAncestorTheSettingUnderTheWorkingFolderIsTheBase) {
  // An absolute setting does not depend on the working folder, so the bases expected below would
  // not apply.
  if (kelvora::support::starts_with(kf::KELVORA_OUT(), "/")) GTEST_SKIP() << "absolute KELVORA_OUT";
  {
    // From proj, the setting leads to the existing output folder, so the base is valid and
    // secret.json lies outside it.
    ScopedCwd cwd(tree_.path("proj"));
    ASSERT_TRUE(cwd.ok());
    const auto e = error_of([] { kf::validate_graph_path("secret.json"); });
    EXPECT_EQ(std::string(e.what()), "Path 'secret.json' escapes the allowed directory " + tree_.path("proj/" + out_) +
                                         ". Only paths inside kelvora-out/ are permitted.");
  }
  // The block above has ended, so the process is back in its first folder before this one is
  // recorded. The tree's root has no output folder directly under it, so the same file now fails
  // on the missing base.
  ScopedCwd cwd(tree_.root());
  ASSERT_TRUE(cwd.ok());
  const auto e = error_of([] { kf::validate_graph_path("proj/secret.json"); });
  EXPECT_EQ(std::string(e.what()),
            "Graph base directory does not exist: " + tree_.path(out_) + ". Run /kelvora first to build the graph.");
}

// ---------------------------------------------------------------------------
// Address classification

TEST(SecurityBlockedAddress, FollowsTheSpecialPurposeRegistries) {
  struct Case {
    const char* address;
    bool blocked;
  };
  const Case cases[] = {
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"192.0.0.1", true},
      {"192.0.0.170", true},
      {"192.0.0.9", false},
      {"192.0.2.5", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"::1", true},
      {"::", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"2001:db8::1", true},
      {"2001::1", true},
      {"2002:a00:1::1", true},
      {"100::1", true},
      {"::8.8.8.8", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b:1::1", true},
      {"2606:4700:4700::1111", false},
      {"2a00:1450:4001::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"2001:4:112::1", false},
  };
  for (const auto& c : cases) {
    const auto ip = kd::parse_ip(c.address);
    // The next line dereferences the result, so a failed parse has to end the test here.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(kd::ip_is_blocked(*ip), c.blocked) << c.address;
  }
  // Near misses must not be read leniently: too few or too many parts, trailing letters, or a "%"
  // with no zone after it. A zone that is present is accepted, and the address in front of it
  // still decides whether it is blocked.
  for (const char* not_ip : {"", "example.com", "1.2.3", "1.2.3.4.5", "::g", "01.2.3.4x", "fe80::1%"}) {
    EXPECT_FALSE(kd::parse_ip(not_ip)) << not_ip;
  }
  ASSERT_TRUE(kd::parse_ip("fe80::1%1"));
  EXPECT_TRUE(kd::ip_is_blocked(*kd::parse_ip("fe80::1%1")));
}

// ---------------------------------------------------------------------------
// Resolver and policy seams

struct FakeDns {
  std::map<std::string, std::vector<std::string>> names;
  // Consulted before names. The function receives the number of the call for that host, starting
  // at 1, so an answer can change between two lookups.
  std::map<std::string, std::function<std::vector<std::string>(int call)>> dynamic;
  // Counts lookups per host, including those that end in an error.
  std::map<std::string, int> calls;

  std::vector<kd::ResolvedAddress> resolve(const std::string& host, const std::optional<std::string>& port) {
    const int call = ++calls[host];
    std::vector<std::string> answers;
    if (auto d = dynamic.find(host); d != dynamic.end()) {
      answers = d->second(call);
    } else if (auto it = names.find(host); it != names.end()) {
      answers = it->second;
    } else if (kd::parse_ip(host)) {
      // Literal addresses in URLs have no entry in the tables. They go to the system resolver, so
      // they come back in the form the library normally gets.
      return kd::system_resolve(host, port);
    } else {
      // This text turns up word for word in the message that validate_url builds, and a later test
      // compares it.
      throw kd::ResolutionError("[Errno -2] Name or service not known");
    }
    std::vector<kd::ResolvedAddress> out;
    // The family is guessed from a colon alone and the text is passed on unchecked. That lets a
    // test feed in "not-an-address", which arrives marked as AF_INET.
    for (const auto& a : answers) out.push_back({a.find(':') == std::string::npos ? AF_INET : AF_INET6, a});
    return out;
  }
};

class SecurityGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both hooks hold this, so they may only run while the fixture is alive. They read dns_ and
    // the allowed names at each call, so a test can change either one after SetUp.
    kd::set_resolver_for_tests(
        [this](const std::string& h, const std::optional<std::string>& p) { return dns_.resolve(h, p); });
    // Loopback is blocked by design; the local test servers are reachable only under
    // the fixture names. Everything else meets the production policy.
    kd::set_address_policy_for_tests([this](const std::string& addr, const std::string& host) {
      if (addr == "127.0.0.1" && allowed_loopback_names_.count(host)) return false;
      return kd::default_address_blocked(addr, host);
    });
  }
  // Returns the text of the refusal, or "<passed>" when there was none, so a URL that slips
  // through shows up as a mismatch of texts in the caller's comparison.
  std::string refused(const std::string& url) {
    try {
      kf::validate_url(url);
    } catch (const kelvora::Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Value) << url;
      return e.what();
    }
    return "<passed>";
  }

  // Constructed before SetUp replaces the hooks, so its scope encloses the replacement. The TLS
  // test uses the same type in a block to confine its CA file.
  kd::ScopedFetchSeams seams_;
  FakeDns dns_;
  std::set<std::string> allowed_loopback_names_{"fixture.test", "second.test"};
};

// ---------------------------------------------------------------------------
// validate_url

TEST_F(SecurityGuards, OnlyHttpAndHttpsSchemesPass) {
  const std::string tail = " - only http and https are allowed. Got: ";
  struct Case {
    std::string url, message;
  };
  // The scheme is reported in lower case, but the URL is quoted as given. Spaces and tabs in front
  // do not hide a scheme: " \tjavascript:" is still read as javascript, and the tab appears as
  // "\t" in the quoted text. The gopher case is refused for its scheme although its address would
  // be blocked too.
  const Case cases[] = {
      {"file:///etc/passwd", "Blocked URL scheme 'file'" + tail + "'file:///etc/passwd'"},
      {"FILE:///etc/passwd", "Blocked URL scheme 'file'" + tail + "'FILE:///etc/passwd'"},
      {"ftp://example.com/x", "Blocked URL scheme 'ftp'" + tail + "'ftp://example.com/x'"},
      {"data:text/plain,hi", "Blocked URL scheme 'data'" + tail + "'data:text/plain,hi'"},
      {"gopher://127.0.0.1:70/_x", "Blocked URL scheme 'gopher'" + tail + "'gopher://127.0.0.1:70/_x'"},
      {"example.com/page", "Blocked URL scheme ''" + tail + "'example.com/page'"},
      {"//example.com/page", "Blocked URL scheme ''" + tail + "'//example.com/page'"},
      {" \tjavascript:alert(1)", "Blocked URL scheme 'javascript'" + tail + "' \\tjavascript:alert(1)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.url), c.message);
  for (const std::string url :
       {"HTTPS://8.8.8.8/x", "HtTp://[64:ff9b::808:808]:8080/", "http:///127.0.0.1:1/", "http:relative/path"}) {
    // A URL that passes comes back unchanged, with its letter case kept. The last two URLs have no
    // host, so there is no address to judge.
    EXPECT_EQ(kf::validate_url(url), url);
  }
}

TEST_F(SecurityGuards, CloudMetadataHostNamesAreRefused) {
  // FakeDns has no entry for this name. Getting this message rather than a resolution failure
  // shows that the name is checked before any lookup.
  EXPECT_EQ(refused("http://metadata.google.internal/computeMetadata/v1/"),
            "Blocked cloud metadata endpoint 'metadata.google.internal'. Got: "
            "'http://metadata.google.internal/computeMetadata/v1/'");
  // The user part and the port are cut away and the name is lowered before the comparison, so none
  // of these spellings gets past it.
  EXPECT_EQ(refused("https://user@METADATA.GOOG:443/"),
            "Blocked cloud metadata endpoint 'metadata.goog'. Got: 'https://user@METADATA.GOOG:443/'");
}

TEST_F(SecurityGuards, InternalAddressesAreRefusedAsLiteralsAndAsResolvedNames) {
  struct Case {
    std::string host_in_url, host, address;
  };
  // The three fields separate what the URL contains from the host and the address in the message.
  // Brackets, the port and "evil@" belong to the URL only.
  const Case literals[] = {
      {"127.0.0.1:8080", "127.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},
      {"169.254.169.254", "169.254.169.254", "169.254.169.254"},
      {"100.64.0.1", "100.64.0.1", "100.64.0.1"},
      {"[::1]:80", "::1", "::1"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"evil@[::1]", "::1", "::1"},
  };
  for (const auto& c : literals) {
    const std::string url = "http://" + c.host_in_url + "/latest";
    EXPECT_EQ(refused(url),
              "Blocked private/internal IP " + c.address + " (resolved from '" + c.host + "'). Got: '" + url + "'");
  }
  for (const std::string addr : {"127.0.0.1", "10.1.2.3", "169.254.169.254", "100.64.0.1", "::1", "::ffff:10.0.0.1"}) {
    // The name is stored in lower case while the URL says Internal.TEST, so the lookup only
    // succeeds if the host has been lowered. Each pass overwrites the previous answer.
    dns_.names["internal.test"] = {addr};
    EXPECT_EQ(
        refused("https://Internal.TEST/x"),
        "Blocked private/internal IP " + addr + " (resolved from 'internal.test'). Got: 'https://Internal.TEST/x'");
  }
  dns_.names["nat64.test"] = {"64:ff9b::808:808"};
  EXPECT_EQ(kf::validate_url("http://nat64.test/"), "http://nat64.test/");
}

TEST_F(SecurityGuards, OnePrivateAnswerAmongPublicOnesIsRefusedWhateverTheOrder) {
  dns_.names["public-first.test"] = {"8.8.8.8", "2606:4700:4700::1111", "10.0.0.7"};
  dns_.names["private-first.test"] = {"10.0.0.7", "8.8.8.8"};
  // The private address is the third answer here, so validate_url has to look past the two public
  // ones.
  EXPECT_THAT(refused("http://public-first.test/"),
              HasSubstr("Blocked private/internal IP 10.0.0.7 (resolved from 'public-first.test')"));
  EXPECT_THAT(refused("http://private-first.test/"),
              HasSubstr("Blocked private/internal IP 10.0.0.7 (resolved from 'private-first.test')"));

  // The connect-time check goes by the first answer only.
  EXPECT_EQ(kd::resolve_and_validate("public-first.test", 80), (kd::ResolvedAddress{AF_INET, "8.8.8.8"}));
  const auto e = error_of([] { kd::resolve_and_validate("private-first.test", 80); });
  // The refusal at connect time is an OS error, unlike the Value error from validate_url. A caller
  // of safe_fetch sees the same text under the kind Url.
  EXPECT_TRUE(e.is_os());
  EXPECT_EQ(std::string(e.what()), "SSRF blocked: IP 10.0.0.7 resolved from 'private-first.test' is private/reserved");
}

TEST_F(SecurityGuards, ConnectTimeCheckSkipsAnswersThatAreNotAddresses) {
  dns_.names["odd.test"] = {"not-an-address", "2606:4700:4700::1111"};
  dns_.names["none.test"] = {"not-an-address"};
  // The first answer that parses as an address is the one that counts, so the odd entry ahead of
  // it is passed over rather than ending the search.
  EXPECT_EQ(kd::resolve_and_validate("odd.test", 443), (kd::ResolvedAddress{AF_INET6, "2606:4700:4700::1111"}));
  const auto e = error_of([] { kd::resolve_and_validate("none.test", 443); });
  EXPECT_TRUE(e.is_os());
  EXPECT_EQ(std::string(e.what()), "SSRF blocked: no usable address resolved from 'none.test'");
  // The resolver's own exception comes through as it is. validate_url, in contrast, turns it into
  // a Value error.
  EXPECT_THROW(kd::resolve_and_validate("nowhere.test", 443), kd::ResolutionError);
}

TEST_F(SecurityGuards, ResolutionFailureIsAValueErrorWithTheResolversText) {
  EXPECT_EQ(refused("http://nowhere.test/a"),
            "DNS resolution failed for 'nowhere.test': [Errno -2] Name or service not known. Got: "
            "'http://nowhere.test/a'");
}

TEST_F(SecurityGuards, MalformedAndHugeUrlsFailCleanly) {
  // An unclosed bracket, an unopened one, an IPv4 address in brackets and text before a bracket
  // all give one short message that leaves out the URL.
  EXPECT_EQ(refused("http://[::1/x"), "Invalid IPv6 URL");
  EXPECT_EQ(refused("http://::1]/x"), "Invalid IPv6 URL");
  EXPECT_EQ(refused("http://[127.0.0.1]/x"), "Invalid IPv6 URL");
  EXPECT_EQ(refused("http://x[::1]/"), "Invalid IPv6 URL");
  // 4 << 20 is 4194304 characters of path. The following checks use a scheme of 1048576 letters
  // and bytes that are not UTF-8, which have to reach the message unaltered.
  EXPECT_THAT(refused("http://10.0.0.1/" + repeat("a", 4 << 20)), HasSubstr("Blocked private/internal IP 10.0.0.1"));
  EXPECT_THAT(refused(repeat("x", 1 << 20) + ":" + "\xff\xfe"), HasSubstr("Blocked URL scheme 'xxx"));
  EXPECT_THAT(refused("http://\xff\xfe.test/"), HasSubstr("DNS resolution failed for '\xff\xfe.test'"));
}

// ---------------------------------------------------------------------------
// safe_fetch against servers on 127.0.0.1

class SecurityFetch : public SecurityGuards {
 protected:
  void SetUp() override {
    // The base installs the resolver and the policy first; the DNS entries below add to it.
    SecurityGuards::SetUp();
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // Proxy settings from the machine running the tests would send requests elsewhere.
      // HTTP_PROXY in capitals is not in the list; libcurl does not read that one. The objects are
      // kept in env_ so that the changes last for the whole test.
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
    // Both names lead to the same address, so servers are told apart by their port.
    dns_.names["fixture.test"] = {"127.0.0.1"};
    dns_.names["second.test"] = {"127.0.0.1"};
  }
  static std::string url(const SecurityTestServer& s, const std::string& path = "/",
                         const std::string& host = "fixture.test", const std::string& scheme = "http") {
    return scheme + "://" + host + ":" + std::to_string(s.port()) + path;
  }
  // Serves fixed replies by request path.
  static SecurityTestServer::Handler routes(std::map<std::string, std::string> table) {
    // The table is moved into the handler, which therefore owns it and can be used after this
    // function has returned.
    return [table = std::move(table)](const std::string& request) {
      // Takes what stands between the first two spaces. "GET /page?q=1 HTTP/1.1" has them at 3 and
      // 13, which gives the 9 characters "/page?q=1". The query is part of the key, and a path
      // without an entry is answered with 404.
      const auto sp1 = request.find(' ');
      const auto sp2 = request.find(' ', sp1 + 1);
      const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto it = table.find(path);
      return SecurityReply::of(it != table.end() ? it->second : security_http_response(404, "Not Found", "no"));
    };
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SecurityFetch, ReturnsTheBodyOfA200AndSendsTheUserAgent) {
  SecurityTestServer server(routes({{"/page?q=1", security_http_response(200, "OK", "hello body")}}));
  // The fragment is for the client only: the request checked below ends its target at "q=1".
  EXPECT_EQ(kf::safe_fetch(url(server, "/page?q=1#frag")), "hello body");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_THAT(req, ::testing::StartsWith("GET /page?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nUser-Agent: Mozilla/5.0 kelvora/1.0\r\n"));
  EXPECT_THAT(req, HasSubstr("\r\nHost: fixture.test:" + std::to_string(server.port()) + "\r\n"));
  // One answer for the URL check and one for the connection; libcurl never resolved the
  // name itself (it is unknown to real DNS), so it used the pinned, checked address.
  EXPECT_EQ(dns_.calls["fixture.test"], 2);
}

TEST_F(SecurityFetch, ByteCapIsExact) {
  // 1048576 bytes, the "1 MB" in the message. A body of exactly this size is returned whole and
  // one more byte is an error, not a shortened result.
  constexpr size_t cap = 1 << 20;
  const std::string at_cap(cap, 'a');
  const std::string over(cap + 1, 'b');
  SecurityTestServer server(routes({
      {"/at", security_http_response(200, "OK", at_cap)},
      {"/at-close", security_http_response(200, "OK", at_cap, {}, true)},
      {"/over", security_http_response(200, "OK", over)},
      {"/over-close", security_http_response(200, "OK", over, {}, true)},
      {"/empty", security_http_response(204, "No Content", "")},
  }));
  EXPECT_EQ(kf::safe_fetch(url(server, "/at"), cap).size(), cap);
  EXPECT_EQ(kf::safe_fetch(url(server, "/at-close"), cap).size(), cap);
  // A cap of 0 still allows an empty body, since 0 bytes do not exceed it. A 204 counts as success
  // like a 200.
  EXPECT_EQ(kf::safe_fetch(url(server, "/empty"), 0), "");
  for (const std::string path : {"/over", "/over-close"}) {
    const std::string u = url(server, path);
    const auto e = error_of([&] { kf::safe_fetch(u, cap); });
    EXPECT_TRUE(e.is_os()) << path;
    EXPECT_EQ(std::string(e.what()), "Response from '" + u + "' exceeds size limit (1 MB). Aborting download.");
  }
}

TEST_F(SecurityFetch, StatusOutside2xxIsAnHttpError) {
  SecurityTestServer server(routes({
      {"/missing", security_http_response(404, "Not Found", "nope")},
      {"/boom", security_http_response(503, "Service Unavailable", "")},
      {"/same", security_http_response(304, "Not Modified", "")},
      {"/noloc", security_http_response(302, "Found", "")},
  }));
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // The 404 and the 503 keep the reason sent by the server. A 3xx that cannot be followed, such as
  // a 304 or a 302 without a target, shows "HTTP" and its number instead.
  const Case cases[] = {
      {"/missing", 404, "HTTP Error 404: Not Found"},
      {"/boom", 503, "HTTP Error 503: Service Unavailable"},
      {"/same", 304, "HTTP Error 304: HTTP 304"},
      {"/noloc", 302, "HTTP Error 302: HTTP 302"},
  };
  for (const auto& c : cases) {
    try {
      kf::safe_fetch(url(server, c.path));
      ADD_FAILURE() << c.path << " passed";
    } catch (const kelvora::HttpError& e) {
      EXPECT_EQ(e.status, c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(SecurityFetch, RedirectsAreFollowedHopByHopAndEachTargetIsChecked) {
  // This server has to be running before the other one is set up, because its port becomes part of
  // the redirect target.
  SecurityTestServer second(routes({{"/there", security_http_response(200, "OK", "on second")}}));
  const std::string to_second = url(second, "/there", "second.test");
  // "../final" is resolved against /a/start and gives /final. The /uri route has no Location, so
  // the target is taken from the URI header.
  SecurityTestServer server(routes({
      {"/a/start", security_http_response(302, "Found", "", {"Location: ../final"})},
      {"/final", security_http_response(200, "OK", "arrived")},
      {"/abs", security_http_response(301, "Moved", "", {"Location: " + to_second})},
      {"/uri", security_http_response(307, "Temporary Redirect", "", {"URI: /final"})},
      {"/loopback", security_http_response(302, "Found", "", {"Location: http://127.0.0.1/"})},
      {"/file", security_http_response(302, "Found", "", {"Location: file:///etc/passwd"})},
      {"/meta", security_http_response(303, "See Other", "", {"Location: http://metadata.google.internal/"})},
      {"/loop", security_http_response(302, "Found", "", {"Location: /loop"})},
  }));
  EXPECT_EQ(kf::safe_fetch(url(server, "/a/start")), "arrived");
  EXPECT_EQ(kf::safe_fetch(url(server, "/abs")), "on second");
  EXPECT_EQ(kf::safe_fetch(url(server, "/uri")), "arrived");

  struct Refusal {
    std::string path, message;
  };
  // The texts are those of validate_url and quote the redirect target, not the URL first asked
  // for. The first server is reachable, so a refusal can only come from checking the next hop.
  const Refusal refusals[] = {
      {"/loopback", "Blocked private/internal IP 127.0.0.1 (resolved from '127.0.0.1'). Got: 'http://127.0.0.1/'"},
      {"/file", "Blocked URL scheme 'file' - only http and https are allowed. Got: 'file:///etc/passwd'"},
      {"/meta", "Blocked cloud metadata endpoint 'metadata.google.internal'. Got: 'http://metadata.google.internal/'"},
  };
  for (const auto& r : refusals) {
    const auto e = error_of([&] { kf::safe_fetch(url(server, r.path)); });
    EXPECT_EQ(e.kind(), ErrorKind::Value) << r.path;
    EXPECT_EQ(std::string(e.what()), r.message);
  }

  const size_t before = server.requests().size();
  try {
    kf::safe_fetch(url(server, "/loop"));
    ADD_FAILURE() << "redirect loop passed";
  } catch (const kelvora::HttpError& e) {
    EXPECT_EQ(e.status, 302);
    EXPECT_EQ(std::string(e.what()),
              "HTTP Error 302: The HTTP server returned a redirect error that would lead to an infinite loop.\n"
              "The last 30x error message was:\nFound");
  }
  // Only the requests made for /loop are counted: the first one and four followed redirects. The
  // fifth reply ends the fetch instead of leading to a sixth request.
  EXPECT_EQ(server.requests().size() - before, 5u);
}

TEST_F(SecurityFetch, LoopbackListenerIsNeverReachedThroughTheRealPolicy) {
  SecurityTestServer server(routes({{"/", security_http_response(200, "OK", "secret")}}));
  const std::string port = std::to_string(server.port());

  // The server is listening on this very port, but the host is now the bare address, which is not
  // among the allowed names.
  const auto literal = error_of([&] { kf::safe_fetch("http://127.0.0.1:" + port + "/"); });
  EXPECT_EQ(literal.kind(), ErrorKind::Value);
  EXPECT_THAT(literal.what(), HasSubstr("Blocked private/internal IP 127.0.0.1"));

  // No host by the URL rules: the check passes it, and the fetch must not find one either.
  const auto hostless = error_of([&] { kf::safe_fetch("http:///127.0.0.1:" + port + "/"); });
  EXPECT_EQ(hostless.kind(), ErrorKind::Url);
  EXPECT_EQ(std::string(hostless.what()), "no host given");

  // A second DNS answer that swaps in an internal address is caught when connecting.
  allowed_loopback_names_.insert("rebind.test");
  dns_.dynamic["rebind.test"] = [](int call) {
    return call == 1 ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{"10.0.0.1"};
  };
  const auto rebound = error_of([&] { kf::safe_fetch("http://rebind.test:" + port + "/"); });
  EXPECT_EQ(rebound.kind(), ErrorKind::Url);
  EXPECT_EQ(std::string(rebound.what()), "SSRF blocked: IP 10.0.0.1 resolved from 'rebind.test' is private/reserved");

  // Matching error texts alone would not show that nothing was sent. The count proves that all
  // three attempts ended before a connection was opened.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SecurityFetch, ProxyFromTheEnvironmentMeetsTheAddressCheck) {
  SecurityTestServer target(routes({{"/", security_http_response(200, "OK", "direct")}}));
  SecurityTestServer proxy(routes({{"/", security_http_response(200, "OK", "via proxy")}}));
  ScopedEnv http_proxy("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  // The target itself is allowed under fixture.test, so the refusal can only concern the proxy,
  // whose host is the literal 127.0.0.1.
  const auto e = error_of([&] { kf::safe_fetch(url(target)); });
  EXPECT_EQ(e.kind(), ErrorKind::Url);
  EXPECT_EQ(std::string(e.what()), "SSRF blocked: IP 127.0.0.1 resolved from '127.0.0.1' is private/reserved");
  EXPECT_EQ(proxy.connections(), 0);

  // http_proxy is still set at this point. The exemption for the host makes the fetch go straight
  // to the target.
  ScopedEnv no_proxy("no_proxy", "fixture.test");
  EXPECT_EQ(kf::safe_fetch(url(target)), "direct");
}

TEST_F(SecurityFetch, SlowServersRunIntoTheTimeLimit) {
  // Declared before the server because the handler captures it by reference, and locals are
  // destroyed in reverse order. The head promises 10 bytes, of which only "ab" arrives at first.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  SecurityTestServer stalls_body([&](const std::string&) {
    return SecurityReply{{{0.0, head + "ab"}, {20.0, "cdefghij"}}};
  });
  SecurityTestServer stalls_head([](const std::string&) { return SecurityReply{{{20.0, "HTTP/1.1 200 OK\r\n"}}}; });
  for (const SecurityTestServer* s : {&stalls_body, &stalls_head}) {
    const auto start = std::chrono::steady_clock::now();
    // The last argument is a limit of 1 second. It has to cover both a body that stops halfway and
    // a reply that never begins.
    const auto e = error_of([&] { kf::safe_fetch(url(*s), 1 << 20, 1); });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(e.kind(), ErrorKind::Url);
    EXPECT_EQ(std::string(e.what()), "timed out");
    // Well under the 20 in the replies, so waiting for the server fails the test, with room left
    // for a slow machine.
    EXPECT_LT(took, 8.0);
  }
}

TEST_F(SecurityFetch, TextFetchReplacesInvalidUtf8) {
  SecurityTestServer server(routes({{"/t", security_http_response(200, "OK", "caf\xc3\xa9 \xff end")}}));
  // The valid two-byte character is kept, and the lone \xff becomes U+FFFD, which is the three
  // bytes ef bf bd.
  EXPECT_EQ(kf::safe_fetch_text(url(server, "/t")), "caf\xc3\xa9 \xef\xbf\xbd end");
}

TEST_F(SecurityFetch, TlsIsVerifiedAgainstTheUrlsHostName) {
  TempTree certs;
  const auto good = kelvora::testing::security_make_certificate(certs.root(), "fixture.test");
  const auto other = kelvora::testing::security_make_certificate(certs.root(), "other.test");
  if (!good || !other) GTEST_SKIP() << "the openssl command line is not available";

  SecurityTestServer server(routes({{"/s", security_http_response(200, "OK", "over tls")}}), good);
  const std::string u = url(server, "/s", "fixture.test", "https");
  {
    // Limits the CA setting to this block, which the check after it depends on.
    kd::ScopedFetchSeams keep;
    kd::set_ca_file_for_tests(good->cert);
    EXPECT_EQ(kf::safe_fetch(u), "over tls");
  }
  // Without the throwaway CA the self-signed certificate is refused.
  const auto untrusted = error_of([&] { kf::safe_fetch(u); });
  EXPECT_EQ(untrusted.kind(), ErrorKind::Url);
  EXPECT_THAT(untrusted.what(), HasSubstr("certificate"));

  SecurityTestServer wrong_name(routes({{"/s", security_http_response(200, "OK", "wrong")}}), other);
  kd::ScopedFetchSeams keep;
  // The certificate is trusted this time, so the only thing left to object to is the name: it was
  // made for other.test and the URL says fixture.test.
  kd::set_ca_file_for_tests(other->cert);
  const auto mismatch = error_of([&] { kf::safe_fetch(url(wrong_name, "/s", "fixture.test", "https")); });
  EXPECT_EQ(mismatch.kind(), ErrorKind::Url);
  EXPECT_THAT(mismatch.what(), HasSubstr("'fixture.test'"));
}

TEST_F(SecurityFetch, TlsThroughAProxyTunnelIsStillVerifiedAgainstTheUrlsHost) {
  TempTree certs;
  const auto good = kelvora::testing::security_make_certificate(certs.root(), "fixture.test");
  const auto other = kelvora::testing::security_make_certificate(certs.root(), "other.test");
  if (!good || !other) GTEST_SKIP() << "the openssl command line is not available";
  SecurityTestServer right(routes({{"/s", security_http_response(200, "OK", "tunnelled")}}), good);
  SecurityTestServer wrong(routes({{"/s", security_http_response(200, "OK", "wrong")}}), other);
  // Captured by reference, so one proxy can serve both halves of the test. It has to be set before
  // each fetch.
  int tunnel_to = 0;
  SecurityTestServer proxy([&](const std::string&) {
    SecurityReply r = SecurityReply::of("HTTP/1.1 200 Connection established\r\n\r\n");
    r.tunnel_port = tunnel_to;
    return r;
  });
  // The proxy's address goes through the same policy as any other, and without this entry the
  // fetch would be refused before the tunnel is opened.
  allowed_loopback_names_.insert("127.0.0.1");  // the proxy, named by its address
  ScopedEnv https_proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  kd::ScopedFetchSeams keep;

  tunnel_to = right.port();
  kd::set_ca_file_for_tests(good->cert);
  EXPECT_EQ(kf::safe_fetch(url(right, "/s", "fixture.test", "https")), "tunnelled");
  ASSERT_FALSE(proxy.requests().empty());
  // The proxy sees the CONNECT line and after that only encrypted data, so this is its latest
  // request. It names the host from the URL rather than an address.
  EXPECT_THAT(proxy.requests().back(),
              ::testing::StartsWith("CONNECT fixture.test:" + std::to_string(right.port()) + " HTTP/1.1\r\n"));

  // The tunnel ends at a server whose certificate names another host.
  tunnel_to = wrong.port();
  // Trusting this certificate rules out a complaint about its issuer. The error must then come
  // from comparing its name with the URL's host, not with the proxy's.
  kd::set_ca_file_for_tests(other->cert);
  const auto e = error_of([&] { kf::safe_fetch(url(wrong, "/s", "fixture.test", "https")); });
  EXPECT_EQ(e.kind(), ErrorKind::Url);
  EXPECT_THAT(e.what(), HasSubstr("'fixture.test'"));
}

}  // namespace
