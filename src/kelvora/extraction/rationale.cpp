#include "kelvora/extraction/rationale.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/engine_walker.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

constexpr size_t MIN_DOCSTRING_LENGTH = 20;
constexpr size_t GENERATED_SNIFF_BYTES = 2048;
const std::string ELLIPSIS = "\u2026";

bool is_letter(char32_t c) { return support::is_word_char(c) && !support::is_decimal_digit(c); }

// Whether `text` holds more than `n` characters. A character takes at most
// four bytes, so a longer text is not counted through.
bool longer_than(std::string_view text, size_t n) {
  return text.size() / 4 + (text.size() % 4 != 0) > n || support::utf8_length(text) > n;
}

char32_t code_point(char c) { return static_cast<unsigned char>(c); }
char32_t code_point(char32_t c) { return c; }

// A word split after each hyphen that joins letters ("well-known" -> "well-", "known").
template <class Char>
std::vector<std::basic_string_view<Char>> hyphen_pieces(std::basic_string_view<Char> w) {
  const auto letter = [&](size_t i) { return is_letter(code_point(w[i])); };
  std::vector<std::basic_string_view<Char>> out;
  size_t start = 0;
  const size_t n = w.size();
  for (size_t i = 0; i < n; ++i) {
    if (code_point(w[i]) != U'-') continue;
    const bool before = (i >= 2 && letter(i - 1) && letter(i - 2)) ||
                        (i >= 3 && letter(i - 1) && code_point(w[i - 2]) == U'-' && letter(i - 3));
    const bool after =
        i + 2 < n && letter(i + 1) && (letter(i + 2) || (i + 3 < n && code_point(w[i + 2]) == U'-' && letter(i + 3)));
    if (before && after) {
      out.push_back(w.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  out.push_back(w.substr(start));
  return out;
}

// The words, and the hyphen-joined pieces of the word that does not fit, that
// fit in `room` characters, one space apart. Char: char for ASCII words (a
// byte is a character), else char32_t.
template <class Char>
std::basic_string<Char> fitting_pieces(const std::vector<std::string_view>& words, size_t room) {
  std::basic_string<Char> kept;
  std::u32string decoded;
  for (const auto& word : words) {
    std::basic_string_view<Char> w;
    if constexpr (std::is_same_v<Char, char>) {
      w = word;
    } else {
      decoded = support::utf8_decode(word);
      w = decoded;
    }
    bool first_piece = true;
    for (const auto piece : hyphen_pieces(w)) {
      const size_t add = piece.size() + (first_piece && !kept.empty() ? 1 : 0);
      if (kept.size() + add > room) return kept;
      if (first_piece && !kept.empty()) kept.push_back(static_cast<Char>(' '));
      kept += piece;
      first_piece = false;
    }
  }
  return kept;
}

// Appends the nodes and edges of one file's rationale, keeping one node per line.
class RationaleSink {
 public:
  RationaleSink(const std::string& path, FileRecord& record)
      : path_(path), stem_(file_stem(path)), file_nid_(make_id(path)), record_(record) {
    // Views of the pooled ids, which outlive the sink: no copy of each.
    ids_.reserve(record.nodes.size() + 16);
    for (const auto& n : record.nodes) ids_.insert(str_field(*n, "id"));
  }
  const std::string& stem() const { return stem_; }
  const std::string& file_nid() const { return file_nid_; }

  void rationale(const std::string& text, int line, const std::string& owner) {
    const std::string id = make_id(stem_, "rationale", std::to_string(line));
    const std::string location = "L" + std::to_string(line);
    node(id, shorten_rationale_label(text), "rationale", location);
    edge(id, owner, "rationale_for", location);
  }

  void doc_ref(const std::string& label, int line) {
    if (!labels_.insert(label).second) return;
    const std::string id = make_id("docref", label);
    const std::string location = "L" + std::to_string(line);
    node(id, label, "doc_ref", location);
    edge(file_nid_, id, "cites", location);
  }

 private:
  // A node whose id the record already holds is not added again.
  void node(const std::string& id, const std::string& label, const char* file_type, const std::string& location) {
    if (ids_.contains(id)) return;
    // A new record: each name is added once, in order, with no lookup.
    Record n;
    n.reserve(5);
    n.add_absent("id", std::string_view(id));
    n.add_absent("label", std::string_view(label));
    n.add_absent("file_type", std::string_view(file_type));
    n.add_absent(RecordField(record_keys::key_for("source_file"), pooled_path()));
    n.add_absent("source_location", std::string_view(location));
    record_.nodes.push_back(make_record(std::move(n)));
    ids_.insert(str_field(*record_.nodes.back(), "id"));
  }
  void edge(const std::string& source, const std::string& target, const char* relation, const std::string& location) {
    static const std::string* const extracted = intern_record_text(std::string_view("EXTRACTED"));
    Record e;
    e.reserve(7);
    e.add_absent("source", std::string_view(source));
    e.add_absent("target", std::string_view(target));
    e.add_absent("relation", std::string_view(relation));
    e.add_absent(RecordField(record_keys::key_for("confidence"), extracted));
    e.add_absent(RecordField(record_keys::key_for("source_file"), pooled_path()));
    e.add_absent("source_location", std::string_view(location));
    e.add_absent("weight", Json(1.0));
    record_.edges.push_back(make_record(std::move(e)));
  }
  // The pool's copy of the path, shared by every node and edge of the file.
  const std::string* pooled_path() {
    if (pooled_path_ == nullptr) pooled_path_ = intern_record_text(path_);
    return pooled_path_;
  }

  const std::string& path_;
  const std::string* pooled_path_ = nullptr;
  std::string stem_, file_nid_;
  FileRecord& record_;
  std::unordered_set<std::string_view> ids_;
  std::unordered_set<std::string> labels_;
};

using UnderscoreGroups = std::map<std::string, std::set<std::string>>;

// The docstring of a block (or module): its first statement that is not a comment, when that is a string.
std::optional<std::pair<std::string, int>> docstring_of(const Syntax& sx, TSNode body) {
  // One at a time: only the first statements are looked at.
  for (ChildList statements(body); statements; statements.advance()) {
    const TSNode child = statements.current();
    if (std::string_view(ts_node_type(child)) == "comment") continue;
    if (std::string_view(ts_node_type(child)) != "expression_statement") return std::nullopt;
    for (TSNode part : sx.children(child)) {
      const std::string_view type = ts_node_type(part);
      if (type != "string" && type != "concatenated_string") continue;
      // The node's bytes as they are where they are valid UTF-8 (what sx.text
      // gives then), with the quotes stripped in place: one copy, not three.
      std::string_view quoted = sx.raw(part);
      std::string decoded;
      if (!support::is_valid_utf8(quoted)) quoted = decoded = sx.text(part);
      while (!quoted.empty() && (quoted.front() == '"' || quoted.front() == '\'')) quoted.remove_prefix(1);
      while (!quoted.empty() && (quoted.back() == '"' || quoted.back() == '\'')) quoted.remove_suffix(1);
      std::string text = support::strip(quoted);
      if (!longer_than(text, MIN_DOCSTRING_LENGTH)) return std::nullopt;
      return std::make_pair(std::move(text), Syntax::line(child));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void python_docstrings(const Syntax& sx, TSNode root, RationaleSink& sink) {
  // A function's owner depends on the underscore groups of the whole file, so
  // the docstrings are gathered first and added in walk order once the groups
  // are known. The groups come from this walk: top-level functions and the
  // direct members of top-level classes, as the walker's own scan reads them.
  UnderscoreGroups groups;
  struct Found {
    TSNode body;
    std::string owner;  // a class's id, or a function's plain id
    std::string name;   // a function's name; empty for a class
    bool function;
  };
  std::vector<Found> found;
  // Owners by index: one text per class, not one per node. A class opens a
  // scope in which only its body is walked.
  std::vector<std::string> owners{sink.file_nid()};
  struct Scope {
    uint32_t depth;
    size_t owner;
    const void* body;  // the class's body, or null at the root
    bool grouped;      // a top-level class whose members join the groups
  };
  std::vector<Scope> open{{0, 0, nullptr, false}};
  each_python_inner_node(root, [&](TSNode node, uint32_t depth) {
    if (depth == 0) return true;
    while (open.size() > 1 && open.back().depth >= depth) open.pop_back();
    const Scope cur = open.back();
    if (cur.body && depth == cur.depth + 1) return node.id == cur.body;
    const K kind = sx.kind(node);
    if (kind != K::class_definition && kind != K::function_definition) {
      // Simple statements and expression parts hold no definition unless broken.
      switch (kind) {
        case K::expression_statement:
        case K::return_statement:
        case K::decorator:
        case K::parameters:
        case K::argument_list:
        case K::import_statement:
        case K::string:
          return ts_node_has_error(node);
        default:
          return true;
      }
    }
    TSNode name = sx.field(node, F::name);
    TSNode body = sx.field(node, F::body);
    // A top-level function, or a member of a top-level class, joins a group.
    const bool member = kind == K::function_definition && (depth == 1 || (cur.grouped && depth == cur.depth + 2));
    const auto plain_id = [&](const std::string& text) {
      const std::string& owner = owners[cur.owner];
      return owner == sink.file_nid() ? make_id(sink.stem(), text) : make_id(owner, text);
    };
    if (is_null(name) || is_null(body)) {
      if (member && !is_null(name))
        if (std::string text = sx.text(name); !text.empty()) groups[plain_id(text)].insert(std::move(text));
      return true;
    }
    std::string text = sx.text(name);
    if (kind == K::class_definition) {
      owners.push_back(make_id(sink.stem(), text));
      found.push_back({body, owners.back(), std::string(), false});
      open.push_back(Scope{depth, owners.size() - 1, body.id, depth == 1 && !text.empty()});
      return true;
    }
    std::string plain = plain_id(text);
    if (member && !text.empty()) groups[plain].insert(text);
    found.push_back({body, std::move(plain), std::move(text), true});
    return false;
  });
  for (auto it = groups.begin(); it != groups.end();) it = it->second.size() < 2 ? groups.erase(it) : std::next(it);
  for (const Found& f : found) {
    auto doc = docstring_of(sx, f.body);
    if (!doc) continue;
    sink.rationale(doc->first, doc->second, f.function ? python_underscore_salted_nid(f.owner, f.name, groups) : f.owner);
  }
}

// Whether a line may open with one of `leads` once white space is trimmed; a
// line that opens with any other ASCII byte is passed over without decoding it.
bool may_start_with(std::string_view line, std::string_view leads) {
  const size_t at = line.find_first_not_of(" \t\n\r\v\f\x1c\x1d\x1e\x1f");
  if (at == std::string_view::npos) return false;
  const unsigned char c = static_cast<unsigned char>(line[at]);
  return c >= 0x80 || leads.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the text breaks lines anywhere but at "\n" (the other breaks of
// each_line: "\r", "\v", "\f", "\x1c" to "\x1e", U+0085, U+2028, U+2029).
bool has_other_line_breaks(std::string_view text) {
  for (char b : {'\r', '\x0b', '\x0c', '\x1c', '\x1d', '\x1e'})
    if (text.find(b) != std::string_view::npos) return true;
  for (size_t at = text.find('\xC2'); at != std::string_view::npos; at = text.find('\xC2', at + 1))
    if (at + 1 < text.size() && text[at + 1] == '\x85') return true;
  for (size_t at = text.find('\xE2'); at != std::string_view::npos; at = text.find('\xE2', at + 1))
    if (at + 2 < text.size() && text[at + 1] == '\x80' && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9'))
      return true;
  return false;
}

// `fn(line, number)` for every line of `text` (as each_line splits it, counted
// from 1) that holds a "#": no other line can hold a marker. Where lines break
// only at "\n", the search goes from one "#" to the next and skips the rest.
template <class Fn>
void each_line_with_hash(std::string_view text, Fn&& fn) {
  if (has_other_line_breaks(text)) {
    int number = 0;
    support::each_line(text, [&](std::string_view line) {
      ++number;
      if (line.find('#') != std::string_view::npos) fn(line, number);
    });
    return;
  }
  int number = 1;
  size_t start = 0;  // of the line `number`
  for (size_t hash = text.find('#'); hash != std::string_view::npos;) {
    for (size_t nl = text.find('\n', start); nl < hash; nl = text.find('\n', start)) {
      ++number;
      start = nl + 1;
    }
    const size_t end = std::min(text.find('\n', hash), text.size());
    fn(text.substr(start, end - start), number);
    if (end == text.size()) break;
    ++number;
    start = end + 1;
    hash = text.find('#', start);
  }
}

template <size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// Where the line's text begins past its ASCII white space (as support::strip
// reads it), or npos for a line of nothing else.
size_t ascii_text_start(std::string_view line) {
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' && (c < '\x1c' || c > '\x1f')) return at;
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string shorten_rationale_label(std::string_view text, size_t width) {
  // A long text gives the label of its opening words: cut at an ASCII space
  // past the width, it gives the same label when what is left is still
  // longer than the width, and no words past the cut are split and joined.
  // A cut soon past the width mostly leaves enough; one farther on serves a
  // text that opens with much white space, and the whole text the rest.
  // The words are views into `text`: only the collapsed text is a copy.
  std::vector<std::string_view> words;
  std::string collapsed;
  const auto collapse = [&] {
    collapsed.clear();
    for (const std::string_view word : words) {
      if (!collapsed.empty()) collapsed.push_back(' ');
      collapsed.append(word);
    }
  };
  for (const size_t past : {2 * width, 4 * width + 64}) {
    if (text.size() <= past) break;
    const size_t cut = text.find_first_of(" \t\n\r", past);
    if (cut == std::string_view::npos || !support::is_valid_utf8(text.substr(0, cut))) break;
    words = support::split_whitespace_views(text.substr(0, cut));
    collapse();
    if (longer_than(collapsed, width)) break;
    words.clear();
  }
  if (words.empty()) {
    words = support::split_whitespace_views(text);
    if (words.empty()) return "";
    collapse();
    if (!longer_than(collapsed, width)) return collapsed;
  }
  const size_t room = width > 0 ? width - 1 : 0;  // the ellipsis takes one
  const bool ascii = std::all_of(collapsed.begin(), collapsed.end(), [](char c) { return (c & 0x80) == 0; });
  std::string kept = ascii ? fitting_pieces<char>(words, room) : support::utf8_encode(fitting_pieces<char32_t>(words, room));
  if (kept.empty()) return support::utf8_prefix(collapsed, room) + ELLIPSIS;
  return kept + ELLIPSIS;
}

bool is_autogenerated_python(std::string_view source) {
  const std::string head = support::utf8_sanitize(source.substr(0, std::min(source.size(), GENERATED_SNIFF_BYTES)));
  auto has = [&](std::string_view s) { return head.find(s) != std::string::npos; };
  if (has("DO NOT EDIT") || has("@generated") || has("Generated by the protocol buffer")) return true;
  static const support::Regex revision(R"(^revision\s*[:=])", support::Regex::MULTILINE);
  if (revision.search(head) && has("def upgrade(") && has("down_revision")) return true;
  return has("class Migration(migrations.Migration)") && has("operations");
}

namespace {

void python_rationale(const std::string& path, TSNode root, std::string_view source, FileRecord& record,
                      bool valid_utf8) {
  const Syntax sx(grammar_tables(ts_node_language(root)), source);
  RationaleSink sink(path, record);
  if (!is_autogenerated_python(source))
    if (auto doc = docstring_of(sx, root)) sink.rationale(doc->first, doc->second, sink.file_nid());
  python_docstrings(sx, root, sink);
  // Lines are scanned in place: a copy of every line would cost more than the source.
  std::string sanitized;
  if (!valid_utf8) sanitized = support::utf8_sanitize(source);
  each_line_with_hash(sanitized.empty() ? source : std::string_view(sanitized), [&](std::string_view line, int number) {
    // Most lines with a "#" open with code or a plain comment: an ASCII opening
    // that is not a marker's is settled in place. A marker ends in ":", which
    // no stripping of the line's end reaches.
    const size_t at = ascii_text_start(line);
    if (at == std::string_view::npos) return;
    if (static_cast<unsigned char>(line[at]) < 0x80 && !starts_with_any(line.substr(at), RATIONALE_PREFIXES)) return;
    const std::string trimmed = support::strip(line);
    if (starts_with_any(trimmed, RATIONALE_PREFIXES)) sink.rationale(trimmed, number, sink.file_nid());
  });
}

}  // namespace

void extract_python_rationale(const std::string& path, FileRecord& record) {
  try {
    const std::string source = support::read_file_bytes(path);
    const TSLanguage* language = grammar("python");
    if (!language || source.size() > UINT32_MAX) return;
    ParserPtr parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), language)) return;
    TreePtr tree = parse_source(parser.get(), source, path);
    if (!tree) return;
    python_rationale(path, ts_tree_root_node(tree.get()), source, record, support::is_valid_utf8(source));
  } catch (...) {
    // Rationale is an extra: a file that cannot be read or parsed again simply has none.
  }
}

void add_python_rationale(const std::string& path, TSNode root, std::string_view source, FileRecord& record) {
  add_python_rationale(path, root, source, record, support::is_valid_utf8(source));
}

void add_python_rationale(const std::string& path, TSNode root, std::string_view source, FileRecord& record,
                          bool valid_utf8) {
  try {
    python_rationale(path, root, source, record, valid_utf8);
  } catch (...) {
    // As above: never a failed file for want of rationale.
  }
}

void extract_js_rationale(const std::string& path, FileRecord& record) {
  try {
    const std::string text = support::utf8_sanitize(support::read_file_bytes(path));
    static const support::Regex comment_line(R"(^\s*(?://|/\*|\*))");
    static const support::Regex doc_ref(R"(\b(ADR|RFC)[- ]?(\d{1,5})\b)", support::Regex::ICASE);
    RationaleSink sink(path, record);
    int line = 0;
    support::each_line(text, [&](std::string_view text_line) {
      ++line;
      if (!may_start_with(text_line, "/*")) return;  // neither a marker nor a comment line
      const std::string trimmed = support::strip(text_line);
      if (starts_with_any(trimmed, JS_RATIONALE_PREFIXES)) {
        const size_t body = trimmed.find_first_not_of("/* ");
        sink.rationale(body == std::string::npos ? "" : trimmed.substr(body), line, sink.file_nid());
      }
      if (!comment_line.match(text_line)) return;
      for (const auto& m : doc_ref.find_all(trimmed)) {
        const std::string kind = support::ascii_lower(m.group(1)) == "adr" ? "ADR" : "RFC";
        std::string digits = m.group(2);
        if (kind == "ADR" && digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
        sink.doc_ref(kind + "-" + digits, line);
      }
    });
  } catch (...) {
    // As for Python: no rationale rather than a failed file.
  }
}

}  // namespace kelvora::extraction::detail
