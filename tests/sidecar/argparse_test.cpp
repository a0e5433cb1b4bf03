/*
 * Checks the command-line parser against exact texts: the values it reads, its usage errors and
 * its help pages. Most tests hand an argument list to parse(), which asks make_parser() for a
 * parser, and then look at the ParseResult: either args holds the values, or status, out and err
 * tell how the program would end. The expected texts follow the conventions of Python's argparse
 * down to blanks and line breaks, so a changed word or column shows up here. Text wrapping and
 * integer reading are also tested on their own through the detail functions.
 */
#include "sidecar/argparse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/cli.hpp"

namespace kelvora::sidecar {
namespace {

using Args = std::vector<std::string>;

// Each usage text ends with its own line break, so an expected error is this text with the error
// line joined on.
const char* QUERY_USAGE = "usage: brovane-graph query [-h] [--budget BUDGET] [--dfs] graph question\n";
const char* MAIN_USAGE = "usage: brovane-graph [-h] {build,query,explain,path,summary,version} ...\n";
// Wrapped because a single line would take 86 columns; the positional moves to a second line that
// starts under "[-h]".
const char* BUILD_USAGE =
    "usage: brovane-graph build [-h] --out OUT [--root ROOT] [--include-ext .EXT]\n"
    "                           workspace\n";

ParseResult parse(const Args& args) { return make_parser()->parse_args(args); }

// The values are compared as dumped text, so the order of keys counts too: command first, then the
// positionals, then the options. An option that was not given still appears with its default:
// 2000, false or null.
TEST(ArgParse, ValuesOfEveryKind) {
  struct Case {
    const char* name;
    Args args;
    const char* values;  // the parsed values as JSON
  };
  // A shortened option works while just one option matches: --bud is --budget, --d is --dfs. "-12"
  // may follow --budget because it reads as a negative number, and "-what now" is a positional
  // because of its blank. An empty value is still a value: --inc= adds "" to the list and --root
  // "" gives "", while an absent --root gives null.
  const std::vector<Case> cases = {
      {"defaults", {"query", "g.json", "how does it work"},
       R"({"command":"query","graph":"g.json","question":"how does it work","budget":2000,"dfs":false})"},
      {"prefixes and forms", {"query", "--bud", "5", "g", "--d", "q"},
       R"({"command":"query","graph":"g","question":"q","budget":5,"dfs":true})"},
      {"explicit value", {"query", "g", "q", "--budget=7"},
       R"({"command":"query","graph":"g","question":"q","budget":7,"dfs":false})"},
      {"prefix with =", {"query", "g", "q", "--bud=-3"},
       R"({"command":"query","graph":"g","question":"q","budget":-3,"dfs":false})"},
      {"negative number is a value", {"query", "g", "q", "--budget", "-12"},
       R"({"command":"query","graph":"g","question":"q","budget":-12,"dfs":false})"},
      {"int with blanks and underscores", {"query", "g", "q", "--budget", " 1_000 "},
       R"({"command":"query","graph":"g","question":"q","budget":1000,"dfs":false})"},
      {"text with a blank that starts with -", {"query", "g", "-what now"},
       R"({"command":"query","graph":"g","question":"-what now","budget":2000,"dfs":false})"},
      {"after -- everything is positional", {"query", "g", "--", "--dfs"},
       R"({"command":"query","graph":"g","question":"--dfs","budget":2000,"dfs":false})"},
      {"repeatable option collects a list",
       {"build", "ws", "--include-ext", "CS", "--out", "o", "--include-ext", ".Go", "--inc="},
       R"({"command":"build","workspace":"ws","out":"o","root":null,"include_ext":["CS",".Go",""]})"},
      {"later single value wins", {"build", "ws", "--ou=a", "--out", "b", "--root", ""},
       R"({"command":"build","workspace":"ws","out":"b","root":"","include_ext":null})"},
      {"version", {"version"}, R"({"command":"version"})"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    // ASSERT ends the test on failure, because the next line would otherwise dereference an empty
    // optional.
    ASSERT_TRUE(r.args.has_value()) << c.name << ": " << r.err;
    EXPECT_EQ(r.args->values().dump(), c.values) << c.name;
  }
}

// A failed parse has no args, status 2 and nothing for stdout. The usage shown belongs to the
// parser that complains: the command's own for its arguments, the main one for a missing or
// unknown command.
TEST(ArgParse, UsageErrorsGiveStatusTwoAndTheConventionalText) {
  struct Case {
    Args args;
    std::string err;
  };
  // A word that looks like an option is not taken as a value, so "--budget --dfs" and "--root -r"
  // both leave the option without its argument, though build has no -r. Underscores may only stand
  // singly between digits, which 1__0 breaks. In -hx the x counts as a value joined to -h, which
  // takes none.
  const std::vector<Case> cases = {
      {{}, std::string(MAIN_USAGE) + "brovane-graph: error: the following arguments are required: command\n"},
      {{"foo"}, std::string(MAIN_USAGE) +
                    "brovane-graph: error: argument command: invalid choice: 'foo' (choose from 'build', "
                    "'query', 'explain', 'path', 'summary', 'version')\n"},
      {{"query", "g"}, std::string(QUERY_USAGE) +
                           "brovane-graph query: error: the following arguments are required: question\n"},
      {{"query", "g", "q", "--budget", "x"},
       std::string(QUERY_USAGE) + "brovane-graph query: error: argument --budget: invalid int value: 'x'\n"},
      {{"query", "g", "q", "--budget", "1__0"},
       std::string(QUERY_USAGE) + "brovane-graph query: error: argument --budget: invalid int value: '1__0'\n"},
      {{"query", "g", "q", "--budget"},
       std::string(QUERY_USAGE) + "brovane-graph query: error: argument --budget: expected one argument\n"},
      {{"query", "g", "q", "--budget", "--dfs"},
       std::string(QUERY_USAGE) + "brovane-graph query: error: argument --budget: expected one argument\n"},
      {{"query", "g", "q", "--dfs=1"},
       std::string(QUERY_USAGE) + "brovane-graph query: error: argument --dfs: ignored explicit argument '1'\n"},
      {{"query", "g", "q", "-hx"},
       std::string(QUERY_USAGE) + "brovane-graph query: error: argument -h/--help: ignored explicit argument 'x'\n"},
      // Left-over arguments are the program's complaint, as usual.
      {{"query", "g", "q", "extra", "-x"},
       std::string(MAIN_USAGE) + "brovane-graph: error: unrecognized arguments: extra -x\n"},
      {{"version", "extra"}, std::string(MAIN_USAGE) + "brovane-graph: error: unrecognized arguments: extra\n"},
      {{"build"}, std::string(BUILD_USAGE) +
                      "brovane-graph build: error: the following arguments are required: workspace, --out\n"},
      {{"build", "ws"},
       std::string(BUILD_USAGE) + "brovane-graph build: error: the following arguments are required: --out\n"},
      {{"build", "ws", "--out", "o", "--root", "-r"},
       std::string(BUILD_USAGE) + "brovane-graph build: error: argument --root: expected one argument\n"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.args);
    EXPECT_FALSE(r.args.has_value());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// --al fits both options and is refused, with the matches listed in the order they were added;
// --alp fits only --alpha.
TEST(ArgParse, AmbiguousPrefixIsAnError) {
  ArgumentParser p("prog");
  ArgSpec a;
  a.flags = {"--alpha"};
  p.add_argument(a);
  ArgSpec b;
  b.flags = {"--also"};
  p.add_argument(b);
  ParseResult r = p.parse_args({"--al", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "usage: prog [-h] [--alpha ALPHA] [--also ALSO]\n"
            "prog: error: ambiguous option: --al could match --alpha, --also\n");
  // The same parser is used again after a failed parse, so an error must leave nothing behind in
  // it. The value is looked up by the flag's name without its dashes.
  ParseResult ok = p.parse_args({"--alp", "x"});
  ASSERT_TRUE(ok.args.has_value());
  EXPECT_EQ(ok.args->str("alpha"), "x");
}

TEST(ArgParse, HelpGoesToStdoutWithStatusZero) {
  ParseResult main_help = parse({"--he"});
  EXPECT_EQ(main_help.status, 0);
  EXPECT_EQ(main_help.err, "");
  EXPECT_EQ(main_help.out, std::string(MAIN_USAGE) +
                               "\n"
                               "positional arguments:\n"
                               "  {build,query,explain,path,summary,version}\n"
                               "    build               Build the AST-only code graph for a workspace.\n"
                               "    query               Traverse the graph for a free-text question.\n"
                               "    explain             Describe a node and its neighbors.\n"
                               "    path                Shortest path between two named concepts.\n"
                               "    summary             Emit summary JSON (god nodes, counts).\n"
                               "    version             Print sidecar version.\n"
                               "\n"
                               "options:\n"
                               "  -h, --help            show this help message and exit\n");

  // Help wins over missing arguments and later errors, not over earlier ones.
  ParseResult build_help = parse({"build", "-h", "--budget"});
  EXPECT_EQ(build_help.status, 0);
  // rfind from position 0 can match only at the very start, so this asks whether the text begins
  // with the usage.
  EXPECT_EQ(build_help.out.rfind(BUILD_USAGE, 0), 0u);
  EXPECT_NE(build_help.out.find("  --root ROOT         Restrict scanning to this subdirectory of <workspace>\n"),
            std::string::npos);
  EXPECT_NE(build_help.out.find("  --include-ext .EXT  Repeatable. If any provided, only code files with these\n"
                                "                      extensions are extracted.\n"),
            std::string::npos);
  // Arguments are read from left to right: x fails as the budget before -h is reached.
  EXPECT_EQ(parse({"query", "g", "q", "--budget", "x", "-h"}).status, 2);

  ParseResult query_help = parse({"query", "--help"});
  // The widest entry, "--budget BUDGET" with its indent, takes 17 columns; two more blanks put the
  // help texts at column 19. On the main page above they start at column 24.
  EXPECT_EQ(query_help.out, std::string(QUERY_USAGE) +
                                "\n"
                                "Traverse the graph for a free-text question.\n"
                                "\n"
                                "positional arguments:\n"
                                "  graph\n"
                                "  question\n"
                                "\n"
                                "options:\n"
                                "  -h, --help       show this help message and exit\n"
                                "  --budget BUDGET\n"
                                "  --dfs\n");
  for (const char* cmd : {"explain", "path", "summary", "version"}) {
    ParseResult r = parse({cmd, "-h"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_EQ(r.out.rfind(std::string("usage: brovane-graph ") + cmd + " [-h]", 0), 0u) << cmd;
  }
}

TEST(ArgParse, RootHelpEndsWithAnAssetsExample) {
  ParseResult r = parse({"build", "-h"});
  // The two leading blanks pick the entry in the options list; in the usage line the flag follows
  // a bracket instead.
  auto start = r.out.find("  --root ROOT");
  auto end = r.out.find("  --include-ext");
  // substr throws when it starts past the end, so a missing entry has to stop the test here.
  ASSERT_NE(start, std::string::npos);
  std::string help = r.out.substr(start, end - start);
  // The subtraction below is unsigned and would wrap for a text shorter than two characters.
  ASSERT_GE(help.size(), 2u);
  EXPECT_EQ(help.substr(help.size() - 2), ")\n");
  auto open = help.rfind('(');
  EXPECT_NE(help.find("Assets", open), std::string::npos);
}

TEST(ArgParse, WrapTextBreaksLikeTheConventionalWrapper) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  // Empty text gives no lines at all, not one empty line. "aaa bbb" is exactly 7 wide and still
  // fits. "the AST-only" would need 12 of 11 columns, so the word breaks after its hyphen. A word
  // longer than the width is cut into full pieces and a rest.
  const std::vector<Case> cases = {
      {"", 10, {}},
      {"  one   two\tthree ", 40, {"one two three"}},
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"the AST-only graph", 11, {"the AST-", "only graph"}},
      {"abcdefghijk", 4, {"abcd", "efgh", "ijk"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::wrap_text(c.text, c.width), c.lines) << c.text;
  }
}

TEST(ArgParse, IntegerTextsAsIntReadsThem) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  };
  // A number too large for long long is still an integer, so it is clamped to the nearest limit
  // rather than refused. nullopt is kept for text that is no integer, which tells it apart from a
  // parsed 0. Blanks are allowed around the number but not between sign and digits.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {" 7\n", 7},
      {"1_000_000", 1000000},
      {"99999999999999999999999", std::numeric_limits<long long>::max()},
      {"-99999999999999999999999", std::numeric_limits<long long>::min()},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"1.5", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"- 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parse_int(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace kelvora::sidecar
