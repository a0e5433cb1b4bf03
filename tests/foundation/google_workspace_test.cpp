// Google Workspace shortcuts: the switch, shortcut reading, file ids from
// addresses, and the export through a fake "gws" put first on PATH.
#include "kelvora/foundation/google_workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/foundation/documents.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/text.hpp"

namespace {

using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;
namespace kf = kelvora::foundation;
namespace detail = kelvora::foundation::detail;

// Expected names and hashes are computed here rather than written out, since they depend on the
// input text. The tests take 8 hex digits for the suffix of a copy's name and 12 for the account
// line.
std::string hash_prefix(const std::string& text, std::size_t n) {
  return kelvora::support::sha256_hex(text).substr(0, n);
}

// After trimming and lower-casing, "1", "true", "yes" and "on" switch the feature on. Near misses
// such as "y", "enabled" and "2" stay off, so the check is a word list and not a test for
// non-empty or non-zero.
TEST(GoogleWorkspaceEnabled, TrimmedLowerCasedOnWords) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {" Yes ", true}, {"1", true}, {"on", true}, {"TRUE", true}, {"\ttrue\n", true},
      {"2", false},    {"enabled", false}, {"", false}, {"no", false}, {"y", false},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("KELVORA_GOOGLE_WORKSPACE", value);
    EXPECT_EQ(kf::google_workspace_enabled(), expected) << '"' << value << '"';
  }
  // A null value stands for a variable that is not set, a separate case from the empty string in
  // the table.
  ScopedEnv unset("KELVORA_GOOGLE_WORKSPACE", nullptr);
  EXPECT_FALSE(kf::google_workspace_enabled());
  // A given value is judged instead of the environment.
  ScopedEnv on("KELVORA_GOOGLE_WORKSPACE", "1");
  // The environment says "1" at this point, so a false result can only come from the argument.
  EXPECT_FALSE(kf::google_workspace_enabled(std::string("off")));
  EXPECT_TRUE(kf::google_workspace_enabled(std::string(" On")));
}

// An id in the query wins over one in the path: /document/d/PATH/edit?id=QUERY gives QUERY. Query
// values are decoded, so a%2Fb+c becomes "a/b c". An empty path segment, a kind other than those
// accepted (forms) and text after '#' all give no id.
TEST(GoogleFileIdFromUrl, QueryFirstThenPath) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://docs.google.com/spreadsheets/d/SHEET_1-x/edit#gid=0", "SHEET_1-x"},
      {"https://docs.google.com/document/d/DOC9/edit?usp=sharing", "DOC9"},
      {"https://docs.google.com/presentation/d/P1", "P1"},
      {"https://drive.google.com/file/d/F1/view", "F1"},
      {"https://drive.google.com/open?id=Q1&x=2", "Q1"},
      {"https://docs.google.com/document/d/PATH/edit?id=QUERY", "QUERY"},
      {"https://drive.google.com/open?id=&id=SECOND", "SECOND"},  // blank values count as absent
      {"https://drive.google.com/open?a=1&id=a%2Fb+c", "a/b c"},
      {"https://docs.google.com/document/d//edit", std::nullopt},
      {"https://docs.google.com/u/0/document/d/U0/edit", "U0"},
      {"https://docs.google.com/forms/d/FORM/edit", std::nullopt},
      {"https://example.com/document/x/d/NOPE", std::nullopt},
      {"https://docs.google.com/edit#/document/d/FRAG", std::nullopt},
      {"docs.google.com/document/d/NOSCHEME/edit", "NOSCHEME"},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(detail::extract_file_id_from_url(url), expected) << url;
}

// One row of the shortcut table. An empty url or account means the reader must report none, which
// differs from reporting an empty string.
struct ShortcutCase {
  const char* name;
  std::string json;
  std::string file_id;
  std::optional<std::string> url;
  std::optional<std::string> account;
};

// Direct id keys come first, then the id inside the address, then the resource id. The resource id
// is cut at its first colon only, so "document:R2:extra" gives "R2:extra". An address that yields
// no id is still reported as the url.
TEST(ReadGoogleShortcut, IdSourcesInOrder) {
  const std::vector<ShortcutCase> cases = {
      {"doc_id before the others", R"({"id": "i", "fileId": "f", "file_id": "u", "doc_id": "d"})", "d", {}, {}},
      {"empty keys are skipped", R"({"doc_id": "", "file_id": null, "fileId": "f", "id": "i"})", "f", {}, {}},
      {"a number becomes text", R"({"id": 12345})", "12345", {}, {}},
      {"address after the keys",
       R"({"url": "https://docs.google.com/spreadsheets/d/S1/edit", "resource_id": "spreadsheet:R1"})", "S1",
       "https://docs.google.com/spreadsheets/d/S1/edit", {}},
      {"resource id last", R"({"url": "https://example.com/x", "resource_id": "document:R2:extra"})", "R2:extra",
       "https://example.com/x", {}},
      {"account from email", R"({"id": "x", "email": "me@example.com", "other": [1]})", "x", {}, "me@example.com"},
      {"empty email is no account", R"({"id": "x", "email": "", "url": ""})", "x", {}, {}},
  };
  TempTree t;
  for (const ShortcutCase& c : cases) {
    // The same file is rewritten for each row, so each read must see the new content and nothing
    // kept from the row before.
    t.write("s.gdoc", c.json);
    kf::GoogleShortcut s = kf::read_google_shortcut(t.path("s.gdoc"));
    EXPECT_EQ(s.file_id, c.file_id) << c.name;
    EXPECT_EQ(s.url, c.url) << c.name;
    EXPECT_EQ(s.account, c.account) << c.name;
  }
}

// Bad JSON, invalid UTF-8, a missing id and a top level that is not an object must all surface as
// kelvora::Error with the shortcut's path in the message.
TEST(ReadGoogleShortcut, Errors) {
  TempTree t;
  const std::string p = t.path("s.gsheet");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{not json", "could not read Google Workspace shortcut " + p + ": "},
      {"{\"id\": \"\xFF\"}", "could not read Google Workspace shortcut " + p + ": "},
      {R"({"url": "https://example.com/"})", "Google Workspace shortcut " + p + " does not include a Drive file ID"},
      {R"({"resource_id": "document:"})", "Google Workspace shortcut " + p + " does not include a Drive file ID"},
      {R"(["id", "x"])", "Google Workspace shortcut " + p + " is not a JSON object"},
  };
  for (const auto& [content, message] : cases) {
    t.write("s.gsheet", content);
    try {
      kf::read_google_shortcut(p);
      ADD_FAILURE() << "no error for " << content;
    } catch (const kelvora::Error& e) {
      // Only the expected beginning is compared, because the text after "could not read ...: "
      // comes from the underlying failure and is not fixed here.
      EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << content;
    }
  }
  EXPECT_THROW(kf::read_google_shortcut(t.path("missing.gdoc")), kelvora::Error);
}

TEST(SafeYamlStr, EscapesQuotesBackslashesAndLineBreaks) {
  EXPECT_EQ(detail::safe_yaml_str(R"(a"b\c)"), R"(a\"b\\c)");
  // Each line-break character turns into one space, so "\r\n" leaves two. The value has to stay on
  // one line inside its double quotes in the front matter.
  EXPECT_EQ(detail::safe_yaml_str("one\ntwo\r\nthree"), "one two  three");
  EXPECT_EQ(detail::safe_yaml_str("plain"), "plain");
}

// ---------------------------------------------------------------------------
// Export through the fake tool

// Records its working folder and arguments, then acts as FAKE_GWS_MODE says.
const char* FAKE_GWS = R"(#!/bin/sh
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out="$a"
  prev="$a"
done
{
  printf '%s\n' "$PWD"
  [ -f "$out" ] && printf 'output existed\n'
  for a in "$@"; do printf '%s\n' "$a"; done
} > "$FAKE_GWS_LOG"
echo run >> "$FAKE_GWS_LOG.runs"
case "$FAKE_GWS_MODE" in
  text) printf '%s' "$FAKE_GWS_BODY" > "$out" ;;
  copy) cp "$FAKE_GWS_SOURCE" "$out" ;;
  fail) printf '%s' "$FAKE_GWS_BODY" >&2; printf 'ignored' ; exit 3 ;;
  failout) printf '   ' >&2; printf '%s' "$FAKE_GWS_BODY"; exit 4 ;;
  sleep) exec sleep 30 ;;
esac
)";

// Sets up a private folder tree, the fake tool and its environment for each test. A test picks the
// tool's behaviour with mode(), converts a shortcut, then inspects the copy, the folder and what
// the tool logged.
class GwsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string gws = tree_.write("bin/gws", FAKE_GWS);
    ::chmod(gws.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // The fake's folder goes first so that it hides an installed gws. The old PATH stays behind it
    // because the script itself needs cp and sleep.
    path_.emplace("PATH", (tree_.path("bin") + ":" + (old ? old : "/usr/bin:/bin")).c_str());
    log_.emplace("FAKE_GWS_LOG", tree_.path("gws.log").c_str());
    // Clears a time limit that may be set on the machine running the tests, so the default applies
    // unless a test sets its own.
    timeout_.emplace("KELVORA_GOOGLE_WORKSPACE_TIMEOUT", nullptr);
    mode("text", "# Exported\n\nBody text\n");
  }

  // Can be called again within a test. Both old guards end before the new ones begin, so two
  // guards for the same variable never overlap.
  void mode(const char* m, const std::string& body) {
    mode_.reset();
    body_.reset();
    mode_.emplace("FAKE_GWS_MODE", m);
    body_.emplace("FAKE_GWS_BODY", body.c_str());
  }
  std::string shortcut(const std::string& rel, const std::string& json) { return tree_.write(rel, json); }
  std::string converted() const { return tree_.path("out/converted"); }
  // Splits the log into lines. The script overwrites this log on each start, so it describes the
  // latest run only: the folder at 0, the "output existed" marker at 1 if the output file was
  // there, then the arguments. With the marker present, the JSON parameters are at 6 and the
  // output name at 8.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::string text = tree_.read("gws.log");
    std::size_t start = 0;
    // For "a\nb\n" the line breaks are found at 1 and 3, giving "a" and "b"; the search from 4
    // finds nothing and ends the loop. Text after the last line break would be dropped, but the
    // script ends each line with one.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }
  // Unlike the main log, the ".runs" file is appended to, one line per start, so it counts runs
  // across the whole test.
  std::size_t runs() const {
    std::string r = tree_.read("gws.log.runs");
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), '\n'));
  }
  // With the error code passed in, a folder that was never created gives an empty list instead of
  // an exception. Names are sorted because directory order is unspecified.
  std::vector<std::string> converted_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(converted(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Turns a failure into its message so that tests can compare text. "no error" also covers a
  // conversion that returns no copy, and exceptions of other types pass through to the test
  // framework.
  std::string convert_error(const std::string& path, const kf::GoogleConvertOptions& opts = {}) {
    try {
      kf::convert_google_workspace_file(path, converted(), opts);
    } catch (const kelvora::Error& e) {
      return e.what();
    }
    return "no error";
  }

  // Declared before the guards and therefore destroyed after them, so the environment stops
  // pointing into the tree before the tree goes away.
  TempTree tree_;
  std::optional<ScopedEnv> path_, log_, timeout_, mode_, body_;
};

TEST_F(GwsExport, DocumentCopyWithFrontMatter) {
  std::string p = shortcut("drive/Plan.gdoc",
                           R"({"url": "https://docs.google.com/document/d/abc123/edit", "email": "me@example.com"})");
  // With a root given, the name's hash is taken over the path relative to it, "drive/Plan.gdoc",
  // so the expected name does not depend on where the temporary tree lives.
  auto copy = kf::convert_google_workspace_file(p, converted(), {.xlsx_to_markdown = {}, .root = tree_.root()});
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, converted() + "/Plan_" + hash_prefix("drive/Plan.gdoc", 8) + ".md");
  EXPECT_EQ(tree_.read("out/converted/" + std::filesystem::path(*copy).filename().string()),
            "---\n"
            "source_file: \"" + p + "\"\n"
            "source_type: \"google_workspace\"\n"
            "google_file_id: \"abc123\"\n"
            "google_export_mime_type: \"text/markdown\"\n"
            "source_url: \"https://docs.google.com/document/d/abc123/edit\"\n"
            "google_account_hash: \"" + hash_prefix("me@example.com", 12) + "\"\n"
            "---\n"
            "\n"
            "<!-- converted from Google Workspace shortcut: Plan.gdoc -->\n"
            "\n"
            "# Exported\n\nBody text\n");
  std::vector<std::string> args = log();
  // Nine lines are the folder, the marker and seven arguments. This must hold before the fixed
  // indexes below are used.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], converted());  // run in the output's folder
  // The output file is created before the tool starts, and the tool then writes into it.
  EXPECT_EQ(args[1], "output existed");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 8),
            (std::vector<std::string>{"drive", "files", "export", "--params",
                                      R"({"fileId": "abc123", "mimeType": "text/markdown"})", "-o"}));
  EXPECT_EQ(args[8].substr(0, 3), "tmp");
  EXPECT_EQ(args[8].substr(args[8].size() - 3), ".md");
  // The tool gets a bare file name, which resolves correctly only because it runs inside the
  // output folder.
  EXPECT_EQ(args[8].find('/'), std::string::npos);
  // Only the copy remains; the address itself is never written.
  EXPECT_EQ(converted_entries(), std::vector<std::string>{std::filesystem::path(*copy).filename().string()});
  // The account appears only as a hash prefix in the front matter, never in clear text.
  EXPECT_EQ(tree_.read("out/converted/" + std::filesystem::path(*copy).filename().string()).find("me@example.com"),
            std::string::npos);
}

// The suffix is matched without regard to case, and slides are exported as plain text. A missing
// address still writes an empty source_url line, while a missing account leaves out its line
// altogether.
TEST_F(GwsExport, NoAccountLineAndEscapedPath) {
  std::string p = shortcut("we\"ird\\dir/Slides.GSLIDES", R"({"id": "s\"1", "email": null})");
  mode("text", "  slide one\n");
  auto copy = kf::convert_google_workspace_file(p, converted());
  ASSERT_TRUE(copy);
  std::string text = tree_.read("out/converted/" + std::filesystem::path(*copy).filename().string());
  // Backslashes are doubled first. In the other order, the backslashes added in front of quotes
  // would be doubled as well.
  std::string escaped = kelvora::support::replace_all(kelvora::support::replace_all(p, "\\", "\\\\"), "\"", "\\\"");
  EXPECT_EQ(text, "---\nsource_file: \"" + escaped +
                      "\"\nsource_type: \"google_workspace\"\ngoogle_file_id: \"s\\\"1\"\n"
                      "google_export_mime_type: \"text/plain\"\nsource_url: \"\"\n---\n\n"
                      "<!-- converted from Google Workspace shortcut: Slides.GSLIDES -->\n\nslide one\n");
  EXPECT_EQ(log()[6], R"({"fileId": "s\"1", "mimeType": "text/plain"})");
  EXPECT_EQ(log()[8].substr(log()[8].size() - 4), ".txt");
}

TEST_F(GwsExport, ParametersEscapeNonAscii) {
  std::string p = shortcut("a.gdoc", "{\"id\": \"\xC3\xB1" "1\"}");
  ASSERT_TRUE(kf::convert_google_workspace_file(p, converted()));
  EXPECT_EQ(log()[6], R"({"fileId": "\u00f11", "mimeType": "text/markdown"})");
}

TEST_F(GwsExport, SheetsGoThroughTheWorkbookRenderer) {
  std::string p = shortcut("Budget.gsheet", R"({"doc_id": "sheet9"})");
  std::string seen_suffix;
  bool existed = false;
  kf::GoogleConvertOptions opts;
  // Stands in for the renderer and records what it was handed. The exported file must still exist
  // during this call, although it has to be gone once the conversion returns.
  opts.xlsx_to_markdown = [&](const std::string& path) {
    seen_suffix = std::filesystem::path(path).extension();
    existed = std::filesystem::exists(path);
    return std::string("## Sheet: S\n| a |\n| --- |");
  };
  auto copy = kf::convert_google_workspace_file(p, converted(), opts);
  ASSERT_TRUE(copy);
  EXPECT_EQ(seen_suffix, ".xlsx");
  EXPECT_TRUE(existed);
  EXPECT_EQ(log()[6],
            R"({"fileId": "sheet9", "mimeType": "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"})");
  std::string text = tree_.read("out/converted/" + std::filesystem::path(*copy).filename().string());
  EXPECT_NE(text.find("google_export_mime_type: \"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\""),
            std::string::npos);
  // The rendered text has no final line break, so the one expected here is added by the
  // conversion.
  const std::string tail = "\n\n## Sheet: S\n| a |\n| --- |\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(converted_entries().size(), 1u);
}

TEST_F(GwsExport, ExportedWorkbookIsRenderedByTheOfficeReader) {
  // A real workbook as the tool's output, rendered by the office reader.
  std::string book = tree_.path("export.xlsx");
  int err = 0;
  zip_t* z = zip_open(book.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml",
       R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Q1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Total</t></is></c></row><row r="2"><c r="A2"><v>12</v></c></row></sheetData></worksheet>)"},
  };
  // libzip does not copy these buffers, and the final 0 leaves ownership with the caller. The data
  // is read when the archive is closed, so parts must stay alive and unchanged until zip_close
  // returns.
  for (const auto& [name, content] : parts)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  ScopedEnv source("FAKE_GWS_SOURCE", book.c_str());
  mode("copy", "");
  std::string p = shortcut("Budget.gsheet", R"({"id": "s1"})");
  auto copy = kf::convert_google_workspace_file(p, converted(), {.xlsx_to_markdown = kf::xlsx_to_markdown, .root = {}});
  ASSERT_TRUE(copy);
  std::string text = tree_.read("out/converted/" + std::filesystem::path(*copy).filename().string());
  // Comparison starts at the end of the HTML comment to skip the front matter. The sheet's first
  // row becomes the table header, and the 12 in row two becomes the only body row.
  EXPECT_EQ(text.substr(text.find("-->")), "-->\n\n## Sheet: Q1\n| Total |\n| --- |\n| 12 |\n");
}

// An export of nothing but white space counts as empty: the result is no copy rather than an
// error, and neither a file with bare front matter nor the temporary export stays behind.
TEST_F(GwsExport, NothingReadableGivesNoCopy) {
  std::string p = shortcut("blank.gdoc", R"({"id": "b1"})");
  mode("text", " \n\t \n");
  EXPECT_EQ(kf::convert_google_workspace_file(p, converted()), std::nullopt);
  EXPECT_TRUE(converted_entries().empty());
}

// The name depends on the shortcut and not on the exported text, so a second conversion starts the
// tool again and replaces the same file.
TEST_F(GwsExport, EveryRunExportsAndRewrites) {
  std::string p = shortcut("a.gdoc", R"({"id": "a1"})");
  auto first = kf::convert_google_workspace_file(p, converted());
  mode("text", "second version");
  auto second = kf::convert_google_workspace_file(p, converted());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(runs(), 2u);
  std::string text = tree_.read("out/converted/" + std::filesystem::path(*second).filename().string());
  // The last 15 characters are the 14 of "second version" plus the line break that the conversion
  // adds.
  EXPECT_EQ(text.substr(text.size() - 15), "second version\n");
}

// The tool's message is trimmed and cut to 1200 characters plus "...". Error output is preferred;
// standard output is used only when error output is blank, as in the "failout" mode, which prints
// spaces there.
TEST_F(GwsExport, ToolErrorsAreCutAndNoTemporaryFileRemains) {
  std::string p = shortcut("a.gdoc", R"({"id": "abc123"})");
  std::string long_ascii(5000, 'e');
  std::string long_accented;
  // Each accented letter takes two bytes, so the expected cut keeps 2400 bytes. A limit counted in
  // bytes would keep only 600 letters and fail here.
  for (int i = 0; i < 5000; ++i) long_accented += "\xC3\xA9";
  std::string cut_accented;
  for (int i = 0; i < 1200; ++i) cut_accented += "\xC3\xA9";
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"fail", "  denied: no access  \n", "gws export failed for abc123: denied: no access"},
      {"fail", long_ascii, "gws export failed for abc123: " + std::string(1200, 'e') + "..."},
      {"fail", long_accented, "gws export failed for abc123: " + cut_accented + "..."},
      {"failout", " from stdout ", "gws export failed for abc123: from stdout"},
  };
  for (const auto& [m, body, expected] : cases) {
    mode(m, body);
    EXPECT_EQ(convert_error(p), expected);
    EXPECT_TRUE(converted_entries().empty());
  }
}

TEST_F(GwsExport, TimeLimitSetting) {
  std::string p = shortcut("a.gdoc", R"({"id": "t1"})");
  {
    ScopedEnv limit("KELVORA_GOOGLE_WORKSPACE_TIMEOUT", " 5 ");
    EXPECT_TRUE(kf::convert_google_workspace_file(p, converted()));
  }
  // Surrounding spaces are accepted above, but the value must be a positive whole number. An empty
  // value is an error too, unlike a variable that is not set, which means the default.
  for (const char* bad : {"abc", "1.5", "", "0"}) {
    ScopedEnv limit("KELVORA_GOOGLE_WORKSPACE_TIMEOUT", bad);
    EXPECT_NE(convert_error(p), "no error") << '"' << bad << '"';
  }
  EXPECT_EQ(runs(), 1u);  // a setting that cannot be used never starts the tool
  // The script replaces itself with sleep through exec, so stopping that single process is enough
  // to end the run.
  mode("sleep", "");
  ScopedEnv limit("KELVORA_GOOGLE_WORKSPACE_TIMEOUT", "1");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(kf::convert_google_workspace_file(p, converted()), kelvora::TimeoutError);
  // The limit is one second and the tool would sleep for 30. Ten seconds leaves room for a slow
  // machine yet still shows that the tool was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(converted_entries().size(), 1u);  // only the copy of the first run
}

TEST_F(GwsExport, MissingToolOrRendererFailsBeforeExport) {
  std::string sheet = shortcut("a.gsheet", R"({"id": "s1"})");
  // The default options carry no renderer, so a sheet must fail even though the fake tool can be
  // found on PATH.
  std::string message = convert_error(sheet);
  const std::string sheets_head = "Google Sheets export requires the office extra: ";
  EXPECT_EQ(message.substr(0, sheets_head.size()), sheets_head);
  EXPECT_GT(message.size(), sheets_head.size());
  tree_.mkdir("nobin");
  // PATH now holds nothing but an empty folder, which hides the fake tool and an installed one
  // alike.
  ScopedEnv no_tool("PATH", tree_.path("nobin").c_str());
  std::string doc = shortcut("a.gdoc", R"({"id": "d1"})");
  message = convert_error(doc);
  const std::string head = "gws is required for Google Workspace export. Install it from ";
  const std::string tail = " and run `gws auth login -s drive`.";
  EXPECT_EQ(message.substr(0, head.size()), head);
  // Guards the subtraction below, which would wrap around on a short message, and requires some
  // text between head and tail.
  ASSERT_GT(message.size(), head.size() + tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  EXPECT_TRUE(converted_entries().empty());
  // No log means the tool was not started in either half of the test.
  EXPECT_FALSE(tree_.exists("gws.log"));
}

// A suffix that is not a Workspace shortcut is passed over without an error, even when the content
// would parse as one. A bad shortcut fails with the reader's own message, before the tool is
// started.
TEST_F(GwsExport, OtherSuffixesAndBadShortcuts) {
  std::string txt = shortcut("notes.txt", R"({"id": "x"})");
  EXPECT_EQ(kf::convert_google_workspace_file(txt, converted()), std::nullopt);
  std::string bad = shortcut("bad.gdoc", "[1]");
  EXPECT_EQ(convert_error(bad), "Google Workspace shortcut " + bad + " is not a JSON object");
  EXPECT_FALSE(tree_.exists("gws.log"));
}

}  // namespace
