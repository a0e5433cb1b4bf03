/*
 * Reads a Robot Framework file in two stages: ModelBuilder turns the text into a flat list of
 * items, and RobotVisitor walks that list and adds nodes and edges to a RecordBuilder. Lines
 * become cells, cells become rows grouped by section, and rows become items, with end_scope
 * closing what a test or keyword opened. The visitor relies on that pairing to know who makes a
 * call. Keyword definitions and calls both get their ids through kw_id, so the two meet without a
 * lookup.
 */
#include "kelvora/extractors/robot.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/pattern.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

using support::Regex;

// "Open Main_Page" and "OpenMainPage" give one id. Definitions and calls must both go through
// here, or they would no longer match.
std::string kw_id(const std::string& name) {
  std::string bare;
  for (char c : name)
    if (c != ' ' && c != '_') bare.push_back(c);
  return make_id(bare);
}

// "Given user logs in" gives the ids of "Givenuserlogsin" and "userlogsin", because a keyword may
// be defined with the prefix as part of its name. The prefix is compared in lower case but cut
// from the original text, and at most one is removed. "Lib.Open Page" gives just the id of
// "OpenPage".
std::vector<std::string> kw_targets(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::string bare = support::strip(dot == std::string::npos ? name : name.substr(dot + 1));
  std::vector<std::string> targets{kw_id(bare)};
  const std::string lower = support::to_lower(bare);
  for (std::string_view prefix : BDD_PREFIXES) {
    if (support::starts_with(lower, prefix) && bare.size() > prefix.size()) {
      targets.push_back(kw_id(bare.substr(prefix.size())));
      break;
    }
  }
  return targets;
}

// Replaces the variables it knows and gives up on any other. From "t/a.robot",
// "${CURDIR}${/}lib/b.resource" becomes "t/lib/b.resource"; a plain "b.resource" is joined to the
// importing file's directory as "t/b.resource".
std::optional<std::string> resolve_robot_import(const std::string& text, const std::string& importing_path) {
  static const Regex var_re(R"(\$\{[^}]*\})");
  const std::string raw = support::strip(text);
  const std::string dir = support::path_parent(importing_path);
  const bool importing_absolute = support::is_posix_absolute(importing_path);
  std::string path;
  // Set when a variable has already supplied the base directory; joining `dir` again would turn
  // "t/b.resource" into "t/t/b.resource".
  bool anchored = false;
  std::size_t pos = 0;
  for (const auto& m : var_re.find_all(raw)) {
    path += raw.substr(pos, m.start() - pos);
    pos = m.end();
    std::string name;
    for (char c : m.group().substr(2, m.group().size() - 3))
      if (c != ' ' && c != '_') name.push_back(c);
    name = support::to_lower(name);
    if (name == "/") {
      path += "/";
    } else if (name == "curdir") {
      path += dir;
      anchored = true;
    } else if (name == "execdir" && !importing_absolute) {
      // The working directory is written as "." and so fits paths that are relative to it; with an
      // absolute importing path the variable stays unresolved.
      path += ".";
      anchored = true;
    } else {
      return std::nullopt;
    }
  }
  path += raw.substr(pos);
  if (path.find("%{") != std::string::npos) return std::nullopt;
  if (!anchored && !support::is_posix_absolute(path)) path = support::path_join(dir, path);
  return support::normalize_path(path);
}

namespace detail {

const char* const ROBOT_MISSING_TEXT =
    "robotframework not installed. Install the Robot Framework reader package robotframework (the \"robot\" "
    "optional group)";

namespace {

std::atomic<bool> reader_absent_for_tests{false};

// One logical line: continuation lines add their cells here, while `line` stays that of the first.
// Stored rows have at least one cell, so `cells[0]` can be read without a test.
struct Row {
  std::vector<std::string> cells;
  int line;
};

// Cells of one line: the pipe form ("| a | b |") or the space form (two or
// more spaces, or a tab). An indented line's first cell is empty. Cells from
// the first that begins with "#" on are a comment.
std::vector<std::string> split_cells(const std::string& line) {
  // A pipe with white space before it and white space or the end after it; the
  // white space after stays for the next separator, so "|   |" holds an empty cell.
  static const Regex pipe_sep(R"(\s+\|(?=\s|$))");
  static const Regex space_sep(R"([ \t\x{a0}]{2,}|\t)");
  std::vector<std::string> cells;
  const bool piped = line == "|" || support::starts_with(line, "| ") || support::starts_with(line, "|\t");
  const Regex& sep = piped ? pipe_sep : space_sep;
  // The pipe separator needs white space before it, so a space is put in front to make the leading
  // "|" a separator. "| a | b |" then splits into "", "a", "b" and "", and the first is dropped
  // below.
  const std::string text = piped ? " " + line : line;
  std::size_t pos = 0;
  for (const auto& m : sep.find_all(text)) {
    cells.push_back(text.substr(pos, m.start() - pos));
    pos = m.end();
  }
  cells.push_back(text.substr(pos));
  if (piped && !cells.empty()) cells.erase(cells.begin());  // before the leading "|"
  for (auto& c : cells) c = support::strip(c);
  if (!piped && !line.empty() && (line[0] == ' ' || line[0] == '\t') && !cells.empty() && !cells[0].empty())
    cells.insert(cells.begin(), "");  // one leading space is indentation too
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (support::starts_with(cells[i], "#")) {
      cells.resize(i);
      break;
    }
  }
  while (!cells.empty() && cells.back().empty()) cells.pop_back();
  // An empty result stands for a blank or comment-only line. Otherwise the last cell holds text,
  // which build relies on when it looks for the first non-empty cell.
  return cells;
}

enum class Section { none, settings, variables, tests, keywords, comments, unknown };

// Case and the number of stars do not matter: "*** TEST CASES ***" and "* Test Case" both give
// tests. An unrecognised header still opens a section, so its rows do not fall into the one
// before.
Section section_of(const std::string& header) {
  std::string name = support::to_lower(support::strip_chars(header, "* "));
  name = support::join(support::split_whitespace(name), " ");
  if (name == "settings" || name == "setting") return Section::settings;
  if (name == "variables" || name == "variable") return Section::variables;
  if (name == "test cases" || name == "test case" || name == "tasks" || name == "task") return Section::tests;
  if (name == "keywords" || name == "keyword") return Section::keywords;
  if (name == "comments" || name == "comment") return Section::comments;
  return Section::unknown;
}

std::string setting_name(const std::string& cell) {
  return support::join(support::split_whitespace(support::to_lower(cell)), " ");
}

// Matches the whole cell: "${x}", "@{items} =" and "&{map}[key]=" pass, "${x} text" does not.
bool is_assignment(const std::string& cell) {
  static const Regex assign(R"([$@&]\{.*\}(?:\[[^\]]*\])*\s*=?)", Regex::DOTALL);
  return assign.fullmatch(cell).has_value();
}

// Control-structure words and statements that are no keyword calls.
bool is_control_word(const std::string& cell) {
  // Compared exactly, so "IF" is a control word while "If" is taken as a keyword.
  static const std::vector<std::string_view> words{"FOR",   "END",  "IF",       "ELSE IF", "ELSE",  "WHILE", "TRY",
                                                   "EXCEPT", "FINALLY", "BREAK", "CONTINUE", "RETURN", "VAR", "GROUP"};
  if (std::find(words.begin(), words.end(), cell) != words.end()) return true;
  // The old loop form ":FOR", any case and spacing.
  std::string compact;
  for (char c : cell)
    if (c != ' ') compact.push_back(c);
  return support::ascii_lower(compact) == ":for";
}

// Builds the items of one text. `resource` must be set before build, and build moves the items
// out, so an instance serves for one call.
class ModelBuilder {
 public:
  std::vector<RobotItem> build(std::string_view text) {
    std::vector<std::pair<Section, std::vector<Row>>> sections;
    Section current = Section::none;
    const auto lines = support::split(text, "\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string line = lines[i];
      // A byte order mark would keep a header on the first line from starting with "*".
      if (i == 0 && support::starts_with(line, "\xEF\xBB\xBF")) line.erase(0, 3);
      auto cells = split_cells(line);
      if (cells.empty()) continue;
      if (support::starts_with(cells[0], "*")) {
        current = section_of(cells[0]);
        sections.push_back({current, {}});
        continue;
      }
      if (sections.empty()) continue;  // before any section: ignored
      auto& rows = sections.back().second;
      const auto first = std::find_if(cells.begin(), cells.end(), [](const std::string& c) { return !c.empty(); });
      // Continuation cells join the last row of the current section: "Library    Foo" followed by
      // "...    arg" gives one row of three cells. Right after a header there is no row to extend,
      // and the cells are dropped.
      if (*first == "...") {
        if (!rows.empty()) rows.back().cells.insert(rows.back().cells.end(), first + 1, cells.end());
        continue;
      }
      rows.push_back({std::move(cells), static_cast<int>(i) + 1});
    }

    // The suite template is collected before anything is emitted, because a settings section may
    // stand after the tests it governs. With several, the last one that has a value cell wins.
    for (const auto& [section, rows] : sections) {
      if (section != Section::settings) continue;
      for (const auto& row : rows) {
        const std::string name = setting_name(row.cells[0]);
        if ((name == "test template" || name == "task template") && row.cells.size() > 1)
          suite_template_ = row.cells[1];
      }
    }
    for (const auto& [section, rows] : sections) {
      if (section == Section::settings) settings(rows);
      if (section == Section::tests || section == Section::keywords) blocks(rows, section == Section::tests);
    }
    return std::move(items_);
  }

  bool resource = false;

 private:
  void emit(RobotElement kind, std::string name, int line) { items_.push_back({kind, std::move(name), line}); }

  void settings(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      const std::string name = setting_name(row.cells[0]);
      const std::string value = row.cells.size() > 1 ? row.cells[1] : "";
      if (name == "library") emit(RobotElement::library_import, value, row.line);
      else if (name == "resource") emit(RobotElement::resource_import, value, row.line);
      else if (name == "variables") emit(RobotElement::variables_import, value, row.line);
      else if (name == "suite setup") emit(RobotElement::suite_setup, value, row.line);
      else if (name == "suite teardown") emit(RobotElement::suite_teardown, value, row.line);
      else if (name == "test setup" || name == "task setup") emit(RobotElement::test_setup, value, row.line);
      else if (name == "test teardown" || name == "task teardown") emit(RobotElement::test_teardown, value, row.line);
      else if (name == "test template" || name == "task template") emit(RobotElement::test_template, value, row.line);
    }
  }

  struct Block {
    std::string name;
    int line;
    std::vector<Row> body;  // cells without the name column
  };

  // Rows are grouped before items go out, because a [Template] row anywhere in a test decides how
  // its other rows are read. A row with text in the first column opens a block and may carry the
  // first step too: "My Test    Log    hi" opens "My Test" with the body "Log", "hi".
  void blocks(const std::vector<Row>& rows, bool tests) {
    if (tests && resource) return;  // a resource file holds no tests
    std::vector<Block> found;
    for (const auto& row : rows) {
      std::vector<std::string> body(row.cells.begin() + 1, row.cells.end());
      while (!body.empty() && body.front().empty()) body.erase(body.begin());
      if (!row.cells[0].empty()) {
        found.push_back({row.cells[0], row.line, {}});
      } else if (found.empty()) {
        continue;  // a step before any test or keyword
      }
      if (!body.empty()) found.back().body.push_back({std::move(body), row.line});
    }
    for (const auto& block : found) {
      emit(tests ? RobotElement::test_case : RobotElement::keyword, block.name, block.line);
      const bool templated = tests && is_templated(block);
      for (const auto& step : block.body) this->step(step, templated);
      emit(RobotElement::end_scope, "", block.line);
    }
  }

  static std::optional<std::string> bracket_setting(const std::string& cell) {
    if (cell.size() < 2 || cell.front() != '[' || cell.back() != ']') return std::nullopt;
    return setting_name(support::strip(cell.substr(1, cell.size() - 2)));
  }

  // A test's own template replaces the suite's, and an empty value or "NONE" in any case switches
  // templating off for that test. The last [Template] row counts.
  bool is_templated(const Block& block) const {
    std::optional<std::string> value = suite_template_;
    for (const auto& row : block.body)
      if (bracket_setting(row.cells[0]) == "template") value = row.cells.size() > 1 ? row.cells[1] : "";
    return value && !value->empty() && support::ascii_lower(*value) != "none";
  }

  // Emits what one row calls. "${x} =    Get Value    1" skips the assignment and calls "Get
  // Value"; a row of nothing but variables calls nothing. Bracket settings other than setup,
  // teardown and template end here without an item.
  void step(const Row& row, bool templated) {
    const auto& cells = row.cells;
    if (const auto setting = bracket_setting(cells[0])) {
      const std::string value = cells.size() > 1 ? cells[1] : "";
      if (*setting == "setup") emit(RobotElement::setup, value, row.line);
      else if (*setting == "teardown") emit(RobotElement::teardown, value, row.line);
      else if (*setting == "template") emit(RobotElement::template_, value, row.line);
      return;
    }
    if (templated) return;  // the rows of a templated test are its arguments
    std::size_t k = 0;
    while (k < cells.size() && is_assignment(cells[k])) ++k;
    if (k == cells.size()) return;
    if (!is_control_word(cells[k])) {
      emit(RobotElement::keyword_call, cells[k], row.line);
      return;
    }
    // The header of a block IF has just its condition after it; a keyword can follow only when
    // more than two cells are left.
    if (cells[k] != "IF" || cells.size() - k <= 2) return;
    // An inline IF: IF cond kw args... [ELSE IF cond kw args...] [ELSE kw args...]
    std::size_t i = k + 2;
    // For "IF    $a    Log    yes    ELSE IF    $b    Fail    ELSE    Skip", `i` starts at 2 on
    // "Log", stops at "ELSE IF" in cell 4, jumps 2 over the condition to "Fail", and later moves 1
    // past "ELSE" to "Skip".
    while (i < cells.size()) {
      while (i < cells.size() && is_assignment(cells[i])) ++i;
      if (i < cells.size() && !is_control_word(cells[i])) emit(RobotElement::keyword_call, cells[i], row.line);
      while (i < cells.size() && cells[i] != "ELSE IF" && cells[i] != "ELSE") ++i;
      if (i < cells.size()) i += cells[i] == "ELSE" ? 1 : 2;
    }
  }

  std::optional<std::string> suite_template_;
  std::vector<RobotItem> items_;
};

}  // namespace

std::vector<RobotItem> read_robot_model(std::string_view text) { return ModelBuilder().build(text); }

void set_robot_reader_absent_for_tests(bool absent) { reader_absent_for_tests = absent; }

}  // namespace detail

namespace {

// Adds nodes and edges for the items in order. `scope_` is the node that step calls are credited
// to: the file at first, then the open test or keyword, and empty inside a nameless one.
class RobotVisitor {
 public:
  explicit RobotVisitor(RecordBuilder& rb, std::string file_id) : rb_(rb), file_id_(std::move(file_id)) {
    scope_ = file_id_;
  }

  void walk(const std::vector<detail::RobotItem>& items) {
    using detail::RobotElement;
    std::vector<std::string> saved;
    for (const auto& item : items) {
      const std::string name = support::strip(item.name);
      switch (item.kind) {
        case RobotElement::resource_import:
        case RobotElement::variables_import: import_file(name, item.line); break;
        case RobotElement::library_import: library(name, item.line); break;
        case RobotElement::suite_setup:
        case RobotElement::suite_teardown:
        case RobotElement::test_setup:
        case RobotElement::test_teardown:
        // Suite-level fixtures and templates are called by the file, not by the tests they apply
        // to.
        case RobotElement::test_template: calls(file_id_, name, item.line); break;
        case RobotElement::test_case:
        case RobotElement::keyword: {
          saved.push_back(scope_);
          if (name.empty()) {
            scope_.clear();  // nameless: its steps add nothing
            break;
          }
          // A test id includes the file stem, which keeps equal test names in differently named
          // files apart. A keyword id leaves the file out, so calls from other files reach it.
          const std::string id = item.kind == RobotElement::test_case ? make_id(rb_.stem(), name) : kw_id(name);
          rb_.add_node(id, name, item.line);
          rb_.add_edge(file_id_, id, "contains", item.line);
          scope_ = id;
          break;
        }
        case RobotElement::end_scope:
          if (!saved.empty()) {
            scope_ = saved.back();
            saved.pop_back();
          }
          break;
        case RobotElement::keyword_call:
        case RobotElement::setup:
        case RobotElement::teardown:
        case RobotElement::template_:
          if (!scope_.empty()) calls(scope_, name, item.line);
          break;
      }
    }
  }

 private:
  void calls(const std::string& source, const std::string& name, int line) {
    if (name.empty()) return;
    for (const std::string& target : kw_targets(name)) rb_.add_edge(source, target, "calls", line, "call");
  }

  void import_file(const std::string& name, int line) {
    if (name.empty()) return;
    if (const auto path = resolve_robot_import(name, rb_.path())) rb_.add_edge(file_id_, make_id(*path), "imports", line);
  }

  // A name that ends in ".py" or holds a slash or backslash is a path and is resolved like a
  // resource import. Other names get a node whose id starts from "robot_library", which sets it
  // apart from a keyword of that name.
  void library(const std::string& name, int line) {
    if (name.empty()) return;
    if (support::ends_with(name, ".py") || name.find_first_of("/\\") != std::string::npos) {
      import_file(name, line);
      return;
    }
    if (std::find(ROBOT_STDLIBS.begin(), ROBOT_STDLIBS.end(), name) != ROBOT_STDLIBS.end()) return;
    const std::string id = make_id("robot_library", name);
    rb_.add_node(id, name, line);
    rb_.add_edge(file_id_, id, "imports", line);
  }

  RecordBuilder& rb_;
  std::string file_id_;
  std::string scope_;
};

}  // namespace

FileRecord extract_robot(const std::string& path) {
  if (detail::reader_absent_for_tests) return FileRecord::error_record(detail::ROBOT_MISSING_TEXT);
  RecordBuilder rb(path, EdgeGuard::empty_and_self, EdgeDedup::source_target_relation);
  const std::string file_id = rb.add_file_node();
  std::string error;
  const auto text = read_lf_text(path, &error);
  // A failed read still returns the file node, with the error beside it and no edges.
  if (!text) {
    FileRecord failed = rb.finish(false);
    failed.edges.clear();
    failed.extra["error"] = error;
    return failed;
  }
  detail::ModelBuilder model;
  // Decided by the suffix in any case, and set before build, which skips test sections in resource
  // files.
  model.resource = support::ascii_lower(support::path_suffix(path)) == ".resource";
  RobotVisitor(rb, file_id).walk(model.build(*text));
  return rb.finish(false);
}

}  // namespace kelvora::extractors
