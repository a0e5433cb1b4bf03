/*
 * Scans the text of a Razor file with regular expressions and turns the matches into one record
 * whose edges start at the file's node. extract_razor makes three passes: line by line for
 * directives, over the whole text for component tags, and inside balanced code blocks for method
 * declarations. RazorRecord holds the path and file id that the passes share and must be built
 * first, since its constructor adds the file node; finish then hands the record over.
 */
#include "kelvora/extractors/razor.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/plain_record.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

using extraction::make_id;
using support::Regex;

// Binary search needs HTML_TAGS in byte order: "DOCTYPE" stands before "Div" because "O" sorts
// below "i". A name out of order may be missed and would then count as a component.
bool is_html_tag(std::string_view name) {
  return std::binary_search(razor::HTML_TAGS.begin(), razor::HTML_TAGS.end(), name);
}

class RazorRecord {
 public:
  explicit RazorRecord(std::string path) : path_(std::move(path)), file_id_(make_id(path_)) {
    add_node(file_id_, support::path_name(path_), "code", nullptr);
  }

  bool add_node(const std::string& id, const std::string& label, const char* file_type, const Json& location) {
    return record_.add_node(id, label, file_type, path_, location);
  }
  // Keeps a node that already has this id, so an earlier directive's full node is not replaced by
  // a stub.
  void add_stub(const std::string& id, const std::string& label) {
    if (record_.has_node(id)) return;
    Record n = extraction::stub_node_record(id, label);
    n["origin_file"] = path_;
    record_.copy_node(std::move(n));
  }
  // From the file node; `line` 0 leaves out the location, a null context the
  // context, a null metadata the metadata.
  void add_edge(const std::string& target, const char* relation, int line, const char* context = nullptr,
                const Json& metadata = nullptr) {
    Json e = plain_edge(file_id_, target, relation, path_, line > 0 ? Json("L" + std::to_string(line)) : Json());
    if (context) e["context"] = context;
    if (!metadata.is_null()) e["metadata"] = foundation::sanitize_metadata(metadata);
    record_.add_edge(std::move(e));
  }
  FileRecord finish() { return record_.finish(); }

 private:
  std::string path_;
  std::string file_id_;
  PlainRecord record_;
};

std::string loc_text(int line) { return "L" + std::to_string(line); }

// Sorts the directive into one of three kinds: "static System.Math;" gives target "System.Math",
// and "J = System.Text.Json" gives alias "J" and target "System.Text.Json". An empty target adds
// nothing.
void using_directive(RazorRecord& r, std::string rest, int line) {
  rest = support::strip(rest);
  while (!rest.empty() && rest.back() == ';') rest.pop_back();
  Json metadata = Json::object();
  std::string target;
  std::string alias;
  if (support::starts_with(rest, "static ")) {
    metadata["using_kind"] = "static";
    target = support::strip(rest.substr(7));
  } else if (const size_t eq = rest.find('='); eq != std::string::npos) {
    metadata["using_kind"] = "alias";
    alias = support::strip(rest.substr(0, eq));
    target = support::strip(rest.substr(eq + 1));
  } else {
    metadata["using_kind"] = "namespace";
    target = rest;
  }
  if (target.empty()) return;
  metadata["target_fqn"] = target;
  metadata["scope_kind"] = "file";
  if (metadata["using_kind"] == "alias") metadata["alias"] = alias;
  const std::string id = make_id(target);
  r.add_node(id, target, "code", loc_text(line));
  r.add_edge(id, "imports", line, "import", metadata);
}

// The generic part is cut before the last dot is sought, so a dot inside the arguments cannot
// split the name: "App.Data.IStore<Core.User>" gives name "IStore" and qualifier "App.Data". The
// id comes from the bare name; the qualifier goes into the metadata.
void inject_directive(RazorRecord& r, const std::string& written, int line) {
  std::string type = support::strip(written.substr(0, written.find('<')));
  std::string qualifier;
  std::string name = type;
  if (const size_t dot = type.rfind('.'); dot != std::string::npos) {
    qualifier = type.substr(0, dot);
    name = type.substr(dot + 1);
  }
  if (name.empty()) return;
  const std::string id = make_id(name);
  r.add_stub(id, name);
  Json metadata = Json::object();
  metadata["ref_token"] = name;
  if (type.find('.') != std::string::npos) {
    metadata["qualified"] = true;
    if (!qualifier.empty()) metadata["ref_qualifier"] = qualifier;
  }
  r.add_edge(id, "references", line, "field", metadata);
}

// The text inside the braces of a code block that opens at `open` (the
// brace); nothing when the braces never balance.
std::optional<std::pair<size_t, size_t>> code_block(std::string_view text, size_t open) {
  // Depth starts at 1 for the brace at `open`. For "{ a { } }" with `open` 0 the pair is 1 and 8:
  // the inner pair takes depth to 2 and back, and the end excludes the closing brace.
  int depth = 1;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    else if (text[i] == '}' && --depth == 0) return std::make_pair(open + 1, i);
  }
  return std::nullopt;
}

}  // namespace

FileRecord extract_razor(const std::string& path) {
  static const Regex using_re = py_regex(R"(@using\s+(.*))");
  static const Regex inject_re = py_regex(R"(@inject\s+([\w.<>\[\]]+)\s+(\w+))");
  static const Regex inherits_re = py_regex(R"(@(inherits|model)\s+([\w.<>\[\]]+))");
  static const Regex page_re = py_regex(R"re(@page\s+"([^"]*)")re");
  static const Regex component_re(R"(<([A-Z][A-Za-z0-9]+)(?=[\s/>]))");
  static const Regex code_re = py_regex(R"(@code\s*\{)");
  static const Regex method_re = py_regex(
      R"(\b(?:public|private|protected|internal|static|async|override|virtual|abstract)\s+[\w<>\[\],\s]+\s+(\w+)\s*\()");

  const auto text = read_lf_text(path);
  if (!text) return FileRecord::error_record("cannot read " + path);
  RazorRecord r(path);

  int line_no = 0;
  for (const std::string& line : support::splitlines(*text)) {
    ++line_no;
    if (auto m = using_re.match(line)) {
      using_directive(r, m->group(1), line_no);
    } else if (auto m = inject_re.match(line)) {
      inject_directive(r, m->group(1), line_no);
    } else if (auto m = inherits_re.match(line)) {
      const std::string type = m->group(2);
      const std::string id = make_id(type);
      r.add_node(id, type, "code", loc_text(line_no));
      r.add_edge(id, m->group(1) == "inherits" ? "inherits" : "references", line_no);
    } else if (auto m = page_re.match(line)) {
      const std::string route = m->group(1);
      const std::string id = make_id("route", route);
      // A route met twice has the same id; the edge is added only when add_node returns true.
      if (r.add_node(id, "route:" + route, "concept", loc_text(line_no))) r.add_edge(id, "references", 0);
    }
  }

  const LineIndex lines(*text);
  // The lookahead wants white space, "/" or ">" after the name, so "<Grid.Row>" does not match,
  // nor does the closing "</Grid>".
  for (const auto& m : component_re.find_all(*text)) {
    const std::string tag = m.group(1);
    if (is_html_tag(tag)) continue;
    const int line = lines(m.start());
    const std::string id = make_id(tag);
    r.add_node(id, tag, "code", loc_text(line));
    r.add_edge(id, "calls", line);
  }

  const std::string stem = extraction::file_stem(path);
  for (const auto& m : code_re.find_all(*text)) {
    // The pattern ends in the brace, so the brace sits at the match end less one. A block that
    // never closes is skipped.
    const auto block = code_block(*text, m.end() - 1);
    if (!block) continue;
    const std::string_view body = std::string_view(*text).substr(block->first, block->second - block->first);
    for (const auto& d : method_re.find_all(body)) {
      const std::string name = d.group(1);
      const std::string id = make_id(stem, name);
      // `d` counts from the start of the body, so the body's offset is added to find the line in
      // the file. Overloads share one id, made from file stem and name.
      if (r.add_node(id, name, "code", loc_text(lines(block->first + d.start())))) r.add_edge(id, "contains", 0);
    }
  }
  return r.finish();
}

}  // namespace kelvora::extractors
