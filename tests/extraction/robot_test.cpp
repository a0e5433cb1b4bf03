// Robot Framework: the reader (sections, cells, continuation, comments, steps
// and control structures, templates), keyword targets, import resolution and
// the records of suites and resource files.
#include "kelvora/extractors/robot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::edge_keys;
using kelvora::testing::extract_inline;
using kelvora::testing::ScopedCwd;
using kelvora::testing::TempTree;
using Strings = std::vector<std::string>;

namespace {

// "kind:name@line" per element the visitor meets.
Strings model_of(const std::string& text) {
  // Indexed by the numeric value of the element's kind, so the strings must stand in the order of
  // that enumeration. A kind added or moved there needs the same change here, or elements get the
  // wrong name or the index runs past the array.
  static const char* const kinds[] = {"resource",   "library",       "variables",     "suite_setup", "suite_teardown",
                                      "test_setup", "test_teardown", "test_template", "test",        "keyword",
                                      "end",        "call",          "setup",         "teardown",    "template"};
  Strings out;
  // An end element has no name and carries the line of the test or keyword it closes, which is why
  // the expected lists contain entries such as "end:@4".
  for (const auto& item : ke::detail::read_robot_model(text))
    out.push_back(std::string(kinds[static_cast<int>(item.kind)]) + ":" + item.name + "@" + std::to_string(item.line));
  return out;
}

TEST(RobotReader, SectionsCellsAndSteps) {
  struct Case {
    const char* what;
    std::string text;
    Strings model;
  };
  const std::vector<Case> cases = {
      {"headers in any case, singular or plural; Tasks are tests; Comments skipped",
       "*** settings ***\nLibrary    L\n*** Task ***\nT\n    Kw\n*** COMMENTS ***\nNot    A    Test\n"
       "*Keyword\nK\n  Step\n",
       {"library:L@2", "test:T@4", "call:Kw@5", "end:@4", "keyword:K@9", "call:Step@10", "end:@9"}},
      {"pipes and tabs",
       "| *** Test Cases *** |\n| Piped | Step One | arg |\n|       | Step Two |\nTabbed\tStep Three\targ\n",
       {"test:Piped@2", "call:Step One@2", "call:Step Two@3", "end:@2", "test:Tabbed@4", "call:Step Three@4",
        "end:@4"}},
      {"continuation and comments",
       "*** Settings ***\nSuite Setup\n...    Open App    arg\n# a comment\nResource    r.resource    # why\n"
       "*** Test Cases ***\nT\n    # nothing\n    Log    a\n    ...    b\n    ...    c\n",
       {"suite_setup:Open App@2", "resource:r.resource@5", "test:T@7", "call:Log@9", "end:@7"}},
      {"assignments, control structures and inline IF",
       "*** Keywords ***\nK\n    ${x}=    Get    a\n    ${a}    @{b} =    Split    c\n    FOR    ${i}    IN    1\n"
       "        Inner    ${i}\n    END\n    IF    ${x}    Then Kw    ELSE IF    ${y}    Other Kw    ELSE    Last Kw\n"
       "    WHILE    True\n    TRY\n    EXCEPT    boom\n    FINALLY\n    END\n    ${only}=\n    :FOR    ${i}    IN    "
       "a\n"
       "    RETURN    x\n    VAR    ${v}    1\n",
       {"keyword:K@2", "call:Get@3", "call:Split@4", "call:Inner@6", "call:Then Kw@8", "call:Other Kw@8",
        "call:Last Kw@8", "end:@2"}},
      {"settings of tests and keywords",
       "*** Test Cases ***\nT\n    [Setup]    Prepare\n    [Teardown]    Clean\n    [Tags]    a\n"
       "*** Keywords ***\nK\n    [Arguments]    ${a}\n    [Setup]    Inside\n",
       {"test:T@2", "setup:Prepare@3", "teardown:Clean@4", "end:@2", "keyword:K@7", "setup:Inside@9", "end:@7"}},
      {"templated tests: rows are arguments",
       "*** Settings ***\nTest Template    Check\n*** Test Cases ***\nA\n    1    2\nB\n    [Template]    NONE\n"
       "    Real Call\nC\n    [Template]    Other\n    x\n",
       {"test_template:Check@2", "test:A@4", "end:@4", "test:B@6", "template:NONE@7", "call:Real Call@8", "end:@6",
        "test:C@9", "template:Other@10", "end:@9"}},
      {"data before any section is ignored",
       "Stray    Line\n*** Keywords ***\n    Orphan Step\nK\n",
       {"keyword:K@4", "end:@4"}},
  };
  // The label tells which case failed, since the lists alone do not identify it.
  for (const auto& c : cases) EXPECT_EQ(model_of(c.text), c.model) << c.what;
}

TEST(RobotKeywords, TargetsAndIds) {
  // Ids drop case and spaces, and targets drop underscores too, so differently written calls of
  // one keyword meet in one id. A leading Given adds a second candidate without it, because the
  // word may also belong to the keyword's name. A library qualifier before the dot is removed.
  EXPECT_EQ(ke::kw_id("Log In User"), "loginuser");
  EXPECT_EQ(ke::kw_targets("log_in_user"), Strings{"loginuser"});
  EXPECT_EQ(ke::kw_targets("LOG IN USER"), Strings{"loginuser"});
  EXPECT_EQ(ke::kw_targets("Given Log In User"), (Strings{"givenloginuser", "loginuser"}));
  EXPECT_EQ(ke::kw_targets("SeleniumLibrary.Open Browser"), Strings{"openbrowser"});
  EXPECT_EQ(ke::kw_targets("And "), Strings{"and"});  // no longer than its prefix
  EXPECT_EQ(ke::kw_targets("Set ${name} Value"), Strings{"set_name_value"});
}

TEST(RobotImports, Resolution) {
  struct Case {
    std::string text;
    std::string importing;
    std::optional<std::string> path;
  };
  // The result stays relative when the importing file is relative: ${CURDIR} in suite/a.robot
  // becomes suite. Variable names match without regard to case and underscores, so ${cur_dir}
  // works as well. ${EXECDIR} resolves for a relative importing file and gives nothing for an
  // absolute one. Environment variables and unknown variables give nothing instead of a guessed
  // path.
  const std::vector<Case> cases = {
      {"${CURDIR}/common.resource", "suite/a.robot", "suite/common.resource"},
      {"${CURDIR}${/}..${/}lib.resource", "/abs/s/a.robot", "/abs/lib.resource"},
      {" ../r.resource ", "s/t/a.robot", "s/r.resource"},
      {"/etc/x.resource", "a.robot", "/etc/x.resource"},
      {"${EXECDIR}/x.resource", "s/a.robot", "x.resource"},
      {"${EXECDIR}/x.resource", "/abs/a.robot", std::nullopt},
      {"%{HOME}/x.resource", "a.robot", std::nullopt},
      {"${ROOT}/x.resource", "a.robot", std::nullopt},
      {"${cur_dir}/x.resource", "s/a.robot", "s/x.resource"},
  };
  for (const auto& c : cases) EXPECT_EQ(ke::resolve_robot_import(c.text, c.importing), c.path) << c.text;
}

TEST(RobotExtractor, SuiteAndResource) {
  TempTree tree(
      {{"tests/common.resource", "*** Keywords ***\nLog In User\n    No Operation\n"},
       {"tests/suite.robot",
        "*** Settings ***\nLibrary    SeleniumLibrary\nLibrary    Collections\nLibrary    libs/ExtraKeywords\n"
        "Library    helper.py\nResource    ${CURDIR}/common.resource\nResource    %{HOME}/x.resource\n"
        "Suite Setup    Open App\n*** Test Cases ***\nLogin\n    log_in_user\n    LOG IN USER\n"
        "    Given Log In User\n    SeleniumLibrary.Open Browser    url\n*** Keywords ***\nLoop\n"
        "    Loop\n    Helper\n"}});
  // The extractor gets relative paths, which are opened from the working folder and also shape ids
  // such as tests_suite_robot.
  ScopedCwd cwd(tree.root());
  const Json suite = ke::extract_robot("tests/suite.robot").to_json();
  // The expected list also shows what gives no edge: the Collections library, the import through
  // %{HOME} and the keyword Loop calling itself. The log_in_user and LOG IN USER steps share one
  // edge, and the Given step adds just its longer candidate, as loginuser is already there.
  EXPECT_EQ(edge_keys(suite, true),
            (Strings{"tests_suite_robot>robot_library_seleniumlibrary:imports",
                     "tests_suite_robot>tests_libs_extrakeywords:imports", "tests_suite_robot>tests_helper_py:imports",
                     "tests_suite_robot>tests_common_resource:imports", "tests_suite_robot>openapp:calls:call",
                     "tests_suite_robot>tests_suite_login:contains", "tests_suite_login>loginuser:calls:call",
                     "tests_suite_login>givenloginuser:calls:call", "tests_suite_login>openbrowser:calls:call",
                     "tests_suite_robot>loop:contains", "loop>helper:calls:call"}));
  // The library gets a node of its own, placed at the line of its import, which is the second line
  // of the suite.
  const Json& library = suite["nodes"][1];
  EXPECT_EQ(library["label"], "SeleniumLibrary");
  EXPECT_EQ(library["source_location"], "L2");
  EXPECT_FALSE(suite["edges"][0].contains("confidence_score"));

  const Json resource = ke::extract_robot("tests/common.resource").to_json();
  // A keyword's id has no file part. It equals the target of the suite's call edge, and that is
  // how the call meets a keyword defined in another file.
  EXPECT_EQ(resource["nodes"][1]["id"], "loginuser");
  EXPECT_EQ(resource["nodes"][1]["source_location"], "L2");

  // Two suites with a test of one name: two nodes, scoped by each file.
  tree.write("other/suite.robot", "*** Test Cases ***\nLogin\n    X\n");
  EXPECT_EQ(ke::extract_robot("other/suite.robot").to_json()["nodes"][1]["id"], "other_suite_login");
}

TEST(RobotExtractor, MissingReaderAndUnreadableFile) {
  // The switch is global to the process, so it is turned back right after the one extraction that
  // needs it and before the checks.
  ke::detail::set_robot_reader_absent_for_tests(true);
  const Json missing = extract_inline(ke::extract_robot, "a.robot", "*** Test Cases ***\nT\n    X\n");
  ke::detail::set_robot_reader_absent_for_tests(false);
  EXPECT_TRUE(missing["nodes"].empty());
  const std::string error = missing["error"];
  // Compares the first sentence and leaves the rest of the message free. If there is no ". ", find
  // gives npos and the whole text is compared.
  EXPECT_EQ(error.substr(0, error.find(". ")), "robotframework not installed");
  EXPECT_NE(error.find("robotframework"), std::string::npos);

  const Json unreadable = ke::extract_robot("/nonexistent/a.robot").to_json();
  EXPECT_EQ(unreadable["nodes"].size(), 1u);  // the file node stays
  EXPECT_TRUE(unreadable["edges"].empty());
  EXPECT_NE(unreadable["error"].get<std::string>().find("No such file"), std::string::npos);

  // Oversized and malformed input must come through without an error entry. This row of 100000
  // pipes strains the splitting of pipe-separated cells.
  std::string hostile = "*** Test Cases ***\n" + std::string(100000, '|') + "\n";
  // Each of the 2000 tests has a continuation with nothing to continue, then a deeply indented
  // step whose variable is never closed.
  for (int i = 0; i < 2000; ++i)
    hostile += "T" + std::to_string(i) + "\n    ...\n" + std::string(200, ' ') + "${x" + "\n";
  // Bytes that are not valid UTF-8, followed by something that starts and ends like an assignment
  // but holds 100000 closing braces.
  hostile += "\xff\xfe    ${" + std::string(100000, '}') + "=\n";
  EXPECT_FALSE(extract_inline(ke::extract_robot, "h.robot", hostile).contains("error"));
}

}  // namespace
