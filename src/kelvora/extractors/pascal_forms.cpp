/*
 * Scans a text form file line by line into nodes for component classes and event handlers, with
 * edges for nesting and for events. Both entry points read the raw bytes, return the error record
 * if that fails, and pass sanitized text to the same scan. The scan keeps a stack of open owners,
 * whose top is the source of each new edge.
 */
#include "kelvora/extractors/pascal_forms.hpp"

#include <vector>

#include "kelvora/extractors/pattern.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

using support::Regex;

FileRecord scan_form(const std::string& path, const std::string& text) {
  static const Regex object_re("^\\s*object\\s+(\\w+)\\s*:\\s*(\\w+)", Regex::ICASE);
  static const Regex event_re("^\\s*On\\w+\\s*=\\s*(\\w+)", Regex::ICASE);
  static const Regex end_re("^\\s*end\\s*$", Regex::ICASE);
  RecordBuilder rb(path, EdgeGuard::none, EdgeDedup::source_target_relation);
  const std::string file_id = rb.add_file_node();
  // The file never leaves the stack: extra "end" lines close nothing.
  std::vector<std::string> stack{file_id};
  int line = 0;
  for (const std::string& raw : support::splitlines(text)) {
    ++line;
    if (auto m = object_re.search(raw)) {
      // The class, not the instance name, makes the node: two TButton objects in one form share a
      // node that keeps the first one's line.
      const std::string cls = m->group(2);
      const std::string id = make_id(rb.stem(), cls);
      rb.add_node(id, cls, line);
      rb.add_edge(stack.back(), id, "contains", line);
      // Pushed even when the node already existed, because this object's own "end" line pops one
      // entry.
      stack.push_back(id);
    } else if (stack.size() > 1 && event_re.search(raw)) {
      const std::string handler = event_re.search(raw)->group(1);
      const std::string id = make_id(rb.stem(), handler);
      rb.add_node(id, handler + "()", line);
      rb.add_edge(stack.back(), id, "references", line, "event");
    } else if (stack.size() > 1 && end_re.search(raw)) {
      stack.pop_back();
    }
  }
  FileRecord record = rb.finish(false);
  record.extra["input_tokens"] = 0;
  record.extra["output_tokens"] = 0;
  return record;
}

}  // namespace

FileRecord extract_lazarus_form(const std::string& path) {
  std::string bytes;
  FileRecord failure;
  if (!read_or_error_record(path, bytes, failure)) return failure;
  return scan_form(path, support::utf8_sanitize(bytes));
}

FileRecord extract_delphi_form(const std::string& path) {
  std::string bytes;
  FileRecord failure;
  if (!read_or_error_record(path, bytes, failure)) return failure;
  // Tested on the raw bytes, before sanitizing could alter 0xFF, which is never valid UTF-8. The
  // cast matters where plain char is signed.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && bytes[1] == 0x0A)
    return FileRecord::error_record("binary DFM (convert to text in Delphi IDE to index): " + support::path_name(path));
  return scan_form(path, support::utf8_sanitize(bytes));
}

}  // namespace kelvora::extractors
