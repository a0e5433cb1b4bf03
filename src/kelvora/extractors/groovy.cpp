/*
 * Runs the generic walker first and keeps its record unless the text has a line that opens a
 * string-named method. In that case a new record is started from the walker's file node and import
 * edges, and classes and methods are added from a scan of the lines. The scan remembers only the
 * class line it saw last, and ids of methods are built on that class's id.
 */
#include "kelvora/extractors/groovy.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/pattern.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace detail {

namespace {

using support::Regex;

const Regex& spock_marker_re() {
  static const Regex re = py_regex(R"re(^\s*def\s+["'])re", Regex::MULTILINE);
  return re;
}

// Modifiers and annotations before the class key; each word is taken whole.
const Regex& class_line_re() {
  // The outer repetition first takes "class" and the words after it as well, then gives back whole
  // words until "class" fits. "public class CartSpec extends Base {" thus captures CartSpec.
  static const Regex re = py_regex(R"re(\s*(?:[\w@]++\s++)*class\s+(\w+))re");
  return re;
}

const Regex& feature_line_re() {
  static const Regex re = py_regex(R"re(\s*def\s+(?:"([^"]+)"|'([^']+)')\s*\()re");
  return re;
}

const Regex& method_line_re() {
  static const Regex re = py_regex(R"re(\s*def\s+(\w+)\s*\()re");
  return re;
}

// Control keywords the plain-method pattern would otherwise take for names.
constexpr std::array<std::string_view, 5> NOT_METHODS = {"if", "while", "for", "switch", "catch"};

bool is_control_word(std::string_view name) {
  for (std::string_view w : NOT_METHODS)
    if (w == name) return true;
  return false;
}

}  // namespace

bool is_spock_file(const std::string& path, const FileRecord& /*record*/) {
  const auto text = read_lf_text(path);
  return text && spock_marker_re().search(*text).has_value();
}

FileRecord extract_spock_fallback(const std::string& path, const FileRecord& walker_record) {
  // Not guarded: a file gone since the test fails through the driver's per-file guard.
  const std::string text = lf_text(support::read_file_bytes(path));
  const std::string file_name = support::path_name(path);
  const std::string file_nid = make_id(path);

  RecordBuilder out(path);
  bool has_file_node = false;
  for (const auto& node : walker_record.nodes) {
    // The walker's file node is recognised by its label, the bare file name, and the first match
    // is enough.
    if (extraction::str_field(*node, "label") == file_name) {
      out.add_node_record(*node);
      has_file_node = true;
      break;
    }
  }
  for (const auto& edge : walker_record.edges)
    if (extraction::str_field(*edge, "context") == "import") out.add_edge_record(*edge);
  // A walker that failed may have left no nodes, and the "contains" edges below need a file node
  // to start from.
  if (!has_file_node) out.add_node(file_nid, file_name, 1);

  // Braces are not counted: a method belongs to the nearest class line above it, and method lines
  // before any class are skipped.
  std::optional<std::string> current;  // none before the first class line
  const std::vector<std::string> lines = support::splitlines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const int lineno = static_cast<int>(i) + 1;
    if (auto m = class_line_re().match(line)) {
      const std::string name = m->group(1);
      current = make_id(out.stem(), name);
      out.add_node(*current, name, lineno);
      out.add_edge(file_nid, *current, "contains", lineno);
      continue;
    }
    if (!current) continue;
    const std::string& class_id = *current;
    if (auto m = feature_line_re().match(line)) {
      // Only one of the two groups takes part in a match: the first for a double-quoted name, the
      // second for a single-quoted one.
      const std::string name = m->matched(1) ? m->group(1) : m->group(2);
      const std::string id = make_id(class_id, name);
      out.add_node(id, "\"" + name + "\"", lineno);
      out.add_edge(class_id, id, "method", lineno);
    } else if (auto p = method_line_re().match(line)) {
      const std::string name = p->group(1);
      if (is_control_word(name)) continue;
      const std::string id = make_id(class_id, name);
      out.add_node(id, "." + name + "()", lineno);
      out.add_edge(class_id, id, "method", lineno);
    }
  }
  return out.finish(false);
}

}  // namespace detail

FileRecord extract_groovy(const std::string& path) {
  FileRecord record = extraction::extract_generic(path, extraction::GROOVY_CONFIG());
  // The walker's outcome is not looked at: a Spock file it failed on is read all the same.
  if (detail::is_spock_file(path, record)) return detail::extract_spock_fallback(path, record);
  return record;
}

}  // namespace kelvora::extractors
