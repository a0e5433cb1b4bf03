#pragma once
// Robot Framework suites and resource files: test cases, user keywords, the
// files and libraries imported, and the keywords that tests, keywords and
// suite settings call. Keywords are keyed by their bare normalised name, so a
// call in one file names the keyword defined in another.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_robot(const std::string& path);

// Standard libraries: importing one makes nothing. Compared exactly.
inline constexpr std::array<std::string_view, 13> ROBOT_STDLIBS{
    "BuiltIn", "Collections", "DateTime", "Dialogs", "Easter", "OperatingSystem", "Process",
    "Remote",  "Reserved",    "Screenshot", "String", "Telnet", "XML"};
// Tried in this order, each with its trailing space.
inline constexpr std::array<std::string_view, 5> BDD_PREFIXES{"given ", "when ", "then ", "and ", "but "};

// The keyword id: the id of the name with every space and "_" removed.
std::string kw_id(const std::string& name);
// The ids a called name may mean: its keyword after the last "." and, with a
// BDD prefix, the keyword without it.
std::vector<std::string> kw_targets(const std::string& name);
// The path an import names, or nothing when a variable or an environment
// variable makes it unresolvable.
std::optional<std::string> resolve_robot_import(const std::string& text, const std::string& importing_path);

namespace detail {

// The reader's model of one file, as the visitor walks it.
enum class RobotElement {
  resource_import,
  library_import,
  variables_import,
  suite_setup,
  suite_teardown,
  test_setup,
  test_teardown,
  test_template,
  test_case,     // opens a scope
  keyword,       // opens a scope
  end_scope,     // closes the scope opened last
  keyword_call,  // a step's keyword
  setup,
  teardown,
  template_,
};
struct RobotItem {
  RobotElement kind;
  std::string name;  // import name, fixture keyword, test or keyword name, template value, called keyword
  int line;
};
// The elements of a suite or resource text in the order a visitor meets them.
std::vector<RobotItem> read_robot_model(std::string_view text);

// Tests: extract as if the Robot Framework reader were not installed.
void set_robot_reader_absent_for_tests(bool absent);
// The missing-reader text, install hint included.
extern const char* const ROBOT_MISSING_TEXT;

}  // namespace detail

}  // namespace kelvora::extractors
