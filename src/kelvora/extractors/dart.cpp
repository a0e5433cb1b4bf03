/*
 * Scans Dart source with regular expressions and hand-written matchers, without a parser, and
 * produces nodes for declarations and references with the edges between them. Comments are removed
 * first while string literals and line breaks stay, so import paths remain readable and line
 * numbers still hold. One scan object then runs a fixed series of passes over that text, after
 * settling the stem and file id from which the passes build ids. They share a set of known ids,
 * where the first node for an id wins, and a budget that bounds the reading of brace bodies.
 */
#include "kelvora/extractors/dart.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace detail {

namespace {

// The end of a quoted string opening at `i` with `quote` (one line, escapes
// allowed), or npos.
std::size_t string_end(std::string_view t, std::size_t i, char quote) {
  // Gives the index one past the closing quote. A backslash skips the next character, so 'a\'b'
  // ends at its last quote, while a line break before the close means no string.
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\n') return std::string_view::npos;
    if (t[j] == '\\') {
      if (j + 1 >= t.size() || t[j + 1] == '\n') return std::string_view::npos;
      ++j;
      continue;
    }
    if (t[j] == quote) return j + 1;
  }
  return std::string_view::npos;
}

// Finds `close` from `from`, remembering a failed search: any later search for
// it fails too, so hostile text stays linear.
struct Closer {
  // An instance serves one delimiter in one text, since the remembered position means nothing for
  // another.
  std::string_view close;
  std::size_t failed_from = std::string_view::npos;
  std::size_t find(std::string_view t, std::size_t from) {
    if (failed_from != std::string_view::npos && from >= failed_from) return std::string_view::npos;
    const std::size_t at = t.find(close, from);
    // Keeping the smallest failed start covers the most later searches: a miss from 10 answers a
    // search from 50 at once.
    if (at == std::string_view::npos) failed_from = std::min(failed_from, from);
    return at;
  }
};

// The end of a triple-quoted string opening at `i` (escapes allowed), or npos.
std::size_t triple_end(std::string_view t, std::size_t i, Closer& closer) {
  std::size_t j = i + 3;
  while (true) {
    const std::size_t at = closer.find(t, j);
    if (at == std::string_view::npos) return at;
    // A closing quote run preceded by an odd number of backslashes is escaped.
    std::size_t slashes = 0;
    // The count stops at the first character of the body, so the opening quotes and what precedes
    // them are not read.
    for (std::size_t k = at; k > i + 3 && t[k - 1] == '\\'; --k) ++slashes;
    // For """a\"""" the first hit is at index 5 behind one backslash, so it is refused; the search
    // resumes at 6 and the result is 9.
    if (slashes % 2 == 0) return at + 3;
    j = at + 1;
  }
}

}  // namespace

// Copies strings whole, so that // inside a URL is not taken for a comment. A comment leaves just
// its line breaks, which keeps line numbers but shifts columns: offsets found later belong to the
// returned text, not to the file.
std::string dart_blank_comments(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  Closer dq3{"\"\"\""}, sq3{"'''"}, block{"*/"};
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    std::size_t end = std::string_view::npos;
    if (c == '"' || c == '\'') {
      if (t.substr(i, 3) == (c == '"' ? "\"\"\"" : "'''")) end = triple_end(t, i, c == '"' ? dq3 : sq3);
      // When a triple quote has no close, its first two quotes are read as an empty string and
      // scanning goes on at the third.
      if (end == std::string_view::npos) end = string_end(t, i, c);
      if (end != std::string_view::npos) {
        out.append(t.substr(i, end - i));
        i = end;
        continue;
      }
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const std::size_t at = block.find(t, i + 2);
      if (at != std::string_view::npos) {
        // A block comment spanning three lines leaves two line breaks, so the code behind it keeps
        // its line number.
        out.append(static_cast<std::size_t>(std::count(t.begin() + i, t.begin() + at, '\n')), '\n');
        i = at + 2;
        continue;
      }
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      const std::size_t nl = t.find('\n', i);
      // The line break itself is left for the next round, which copies it.
      i = nl == std::string_view::npos ? t.size() : nl;
      continue;
    }
    // A quote or block comment opener without an end also comes here and is copied as an ordinary
    // character, so the rest of the text is still scanned.
    out.push_back(c);
    ++i;
  }
  return out;
}

// Returns the index one past the brace closing the first { at or after the offset. The size of the
// text stands for the other outcomes: no opening brace, no close, an unclosed triple quote or a
// spent budget. Braces in quotes do not count, so { f('}'); } ends at its last brace. A null
// budget means no limit.
std::size_t find_matching_brace(std::string_view t, std::size_t offset, std::size_t* budget) {
  const std::size_t open = t.find('{', offset);
  if (open == std::string_view::npos) return t.size();
  int depth = 1;
  bool in_dq = false, in_sq = false;
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    if (budget) {
      if (*budget == 0) return t.size();
      // One unit pays for one loop step; a triple-quoted string is jumped over and costs a single
      // unit.
      --*budget;
    }
    const char c = t[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (!in_sq && t.substr(i, 3) == "\"\"\"") {
      const std::size_t close = t.find("\"\"\"", i + 3);
      if (close == std::string_view::npos) return t.size();
      // The loop's own increment then lands just past the three quotes.
      i = close + 2;
      continue;
    }
    if (!in_dq && t.substr(i, 3) == "'''") {
      const std::size_t close = t.find("'''", i + 3);
      if (close == std::string_view::npos) return t.size();
      i = close + 2;
      continue;
    }
    if (c == '"' && !in_sq) {
      in_dq = !in_dq;
    } else if (c == '\'' && !in_dq) {
      in_sq = !in_sq;
    } else if (!in_dq && !in_sq) {
      if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        return i + 1;
      }
    }
  }
  return t.size();
}

}  // namespace detail

namespace {

using extraction::make_id;
using support::Regex;
using Names = std::unordered_set<std::string_view>;

const Names BUILTIN{"int", "num", "bool", "void", "Object", "String", "double", "dynamic"};
const Names COLLECTION{"Map", "Set", "List", "Future", "Object", "Stream", "String"};
const Names TYPEDEF_SKIP{"Map", "Set", "int", "num", "List", "bool", "void", "Object", "String", "double", "dynamic",
                         "Function"};
const Names VARIABLE_TYPE_SKIP{"Map", "Set", "int", "num", "List", "bool", "void", "Object", "String", "double",
                               "dynamic"};
const Names GENERIC_CALL_SKIP{"Map", "Set",    "int",    "num",     "List",   "bool",  "void",
                              "Object", "String", "double", "dynamic", "Future", "Stream"};
const Names SKIPPED_ANNOTATIONS{"override", "required", "protected", "deprecated", "mustCallSuper"};
const Names NEVER_VARIABLES{"if", "for", "catch", "while", "return", "switch"};
const Names NEVER_FUNCTIONS{"if",    "for",   "get",   "set",   "void",   "catch",
                            "const", "final", "while", "return", "switch", "dynamic"};
// A statement line at a shallow indent has the shape of a declaration; its
// first word tells it apart.
const Names STATEMENT_WORDS{"return", "await", "throw", "yield"};

// A raw literal, so that two patterns can paste it between their own pieces. At least one word,
// such as a return type or modifier, has to stand before the name, which keeps a plain call like
// run() from matching.
#define DART_FUNCTION_HEAD \
  R"((?:factory\s+|static\s+|async\s+|external\s+|abstract\s+)?(?:\([^)]+\)|[a-zA-Z0-9_<>,.?]+)(?:\s+[a-zA-Z0-9_<>,.?]+){0,3}\s+)"

struct DartPatterns {
  static constexpr unsigned ML = Regex::MULTILINE;
  Regex declaration =
      py_regex(R"(^\s*(?:(?:abstract|sealed|base|interface|final|mixin)\s+)*(?:class|mixin|enum|extension\s+type)\s+(\w+))", ML);
  // Matched against the text left after a declaration's name, so ^ means the start of that text
  // and not a line of the file.
  Regex base = py_regex(R"(^\s*(?:extends|on)\s+([a-zA-Z0-9_.]+))");
  Regex on_event = py_regex(R"(\bon<(\w+)>\s*\()");
  Regex emit = py_regex(R"(\b(?:emit|yield)\s*\(?\s*(?:const\s+)?([A-Z]\w*)\b)");
  // "\w*[Bb]loc\w*" before ".add": the whole word, holding "bloc" or "Bloc".
  Regex bloc_add =
      py_regex(R"(\b(?:(?=\w*[Bb]loc)\w++|context\.read<\w+>\(\))\.add\(\s*(?:const\s+)?([A-Z]\w*)\b)");
  Regex ref = py_regex(R"(\bref\.(?:watch|read|listen)\s*\(\s*(\w+)\b)");
  Regex bloc_widget = py_regex(R"(\bBloc(?:Builder|Listener|Consumer|Provider|Selector)\s*<\s*([a-zA-Z0-9_]+)\b)");
  Regex lookup = py_regex(R"(\b(?:read|watch|select|of)\s*<([a-zA-Z0-9_]+)>)");
  Regex annotation = py_regex(R"(@(\w+))");
  Regex annotated_function = py_regex(R"(^\s*)" DART_FUNCTION_HEAD R"((\w+)\s*\()", ML);
  // The aliased type may hold no parentheses, so a function type with a parameter list does not
  // match.
  Regex typedef_ = py_regex(R"(^\s*typedef\s+(\w+)\s*(?:<[^>]+>)?\s*=\s*([a-zA-Z0-9_<>,.?\s]+);)", ML);
  // "extension\s+(\w+)?(?:<[^>]+>)?\s+on": the two white-space runs are told
  // apart without retrying every split of one long run.
  Regex extension =
      py_regex(R"(^\s{0,4}extension\s++(?:(\w+)(?:<[^>]+>)?\s+|<[^>]+>\s+|(?<=\s\s))on\s+(\w+))", ML);
  // Group 1 is the type, group 2 a single name and group 3 the inside of a destructuring pattern:
  // final int n = 0; fills 1 and 2, while final (a, b) = p; fills only 3.
  Regex variable = py_regex(
      R"(^\s{0,2}(?:late\s+)?(?:(?:final|const|var)\s+)?(?:\([^)]+\)\s+|([a-zA-Z0-9_<>,.?]+(?:\s+[a-zA-Z0-9_<>,.?]+){0,3})\s+)?(?:(\w+)|(?:\w+\s*)?\(([^)]+)\))\s*(?:=|$|;))",
      ML);
  Regex variable_keyword = py_regex(R"(\s*(?:late|final|const|var)\b)");
  Regex identifier = py_regex(R"([A-Za-z_]\w*)");
  // The limit on leading white space admits top-level functions and members indented by two
  // spaces, and keeps deeper statements out.
  Regex function = py_regex(R"(^\s{0,2})" DART_FUNCTION_HEAD R"((\w+(?:\.\w+)?)\s*\()", ML);
  Regex route_path =
      py_regex(R"(\b(?:go|push|goNamed|pushNamed|replace|replaceNamed)\s*\(\s*(?:context\s*,\s*)?['"]([a-zA-Z0-9_/?=&%\-]+)['"])");
  Regex route_const = py_regex(
      R"(\b(?:go|push|goNamed|pushNamed|replace|replaceNamed)\s*\(\s*(?:context\s*,\s*)?([A-Z][a-zA-Z0-9_]*\.[a-zA-Z0-9_]+))");
  // A push or replace call, then the first route class later on its line.
  Regex route_call = py_regex(R"(\b(?:push|replace)\s*\(\s*(?:context\s*,\s*)?)");
  Regex route_class = py_regex(R"(\b([A-Z]\w*(?:Route|Screen|Page))\b)");
  Regex import_export = py_regex(R"(^\s*(import|export)\s+['"]([^'"]+)['"])", ML);
  // The head of "\b\w+<([a-zA-Z0-9_.]+(?:<[a-zA-Z0-9_.,\s<>]+>)?)\s*>\s*\(";
  // the rest is matched by hand (see generic_calls).
  Regex generic_head = py_regex(R"(\b\w+<)");
  Regex part_of = py_regex(R"(^\s*part\s+of\s+['"]([^'"]+)['"])", ML);
};

const DartPatterns& patterns() {
  // Compiled on first use and shared by later scans.
  static const DartPatterns p;
  return p;
}

bool in(const Names& set, const std::string& name) { return set.count(name) > 0; }

// At most `count` characters (code points) of the text from `start`.
std::string_view char_window(std::string_view text, std::size_t start, std::size_t count) {
  // Steps by whole characters so that the cut does not split a multi-byte one; the view may
  // therefore hold more bytes than count.
  std::size_t end = start;
  for (; end < text.size() && count > 0; --count) end += support::utf8_step(text, end).len;
  return text.substr(start, end - start);
}

std::string lstrip_view(std::string_view s) { return support::lstrip(s); }

// The index one past the bracket closing the one at `open` (nesting counted), or npos.
std::size_t matching_close(std::string_view s, std::size_t open, char o, char c) {
  // For <A<B>> the depth goes 1, 2, 1, 0 and the result is 6. The character at open has to be the
  // opening bracket itself.
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == o) ++depth;
    else if (s[i] == c && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Splits at commas outside angle brackets; parts trimmed, cut before "<", empty ones dropped.
std::vector<std::string> split_types(std::string_view list) {
  std::vector<std::string> out;
  // A<B, C>, D gives A and D, because the comma inside the brackets does not split.
  for (const std::string& part : split_top_level_commas(list)) {
    std::string name = support::strip(part);
    if (name.empty()) continue;
    name = support::strip(name.substr(0, name.find('<')));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// A type text cut before its first "<", then after its last ".", trimmed.
std::string type_name(const std::string& type) {
  // The bracket is cut first so that a dot among the type arguments is not taken for the prefix's
  // dot: p.Box<q.A> gives Box.
  std::string t = type.substr(0, type.find('<'));
  const std::size_t dot = t.rfind('.');
  if (dot != std::string::npos) t = t.substr(dot + 1);
  return support::strip(t);
}

// Empty when the first character after white space is not a letter, digit or underscore.
std::string first_word(std::string_view s) {
  const std::string t = support::lstrip(s);
  std::size_t end = 0;
  while (end < t.size() && (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '_')) ++end;
  return t.substr(0, end);
}

// One object scans one text once, as run moves the record out. Offsets refer to text_, and bodies
// and matches hold views of it, so text_ must not change during the passes.
class DartScan {
 public:
  // Members are initialised in declaration order, so text_ is filled before lines_ and
  // body_budget_ read it. The budget is the larger of 2^24 and 16 times the text size; the two are
  // equal at 1 MiB.
  DartScan(const std::string& path, std::string text)
      : path_(path),
        text_(std::move(text)),
        lines_(text_),
        stem_(extraction::file_stem(path)),
        body_budget_(std::max<std::size_t>(BODY_BUDGET_FLOOR, BODY_BUDGET_FACTOR * text_.size())) {}

  FileRecord run() {
    file_id_ = make_id(path_);
    if (!part_of_library()) add_node(file_id_, support::path_name(path_), "code", true, 0);
    declarations();
    annotations();
    typedefs();
    extensions();
    variables();
    functions();
    imports();
    generic_calls();
    return std::move(record_);
  }

 private:
  // A part file: the stem and file id of its library, and no file node.
  bool part_of_library() {
    // The pattern needs a quoted path, so a directive that gives a library name without quotes
    // leaves the file standing as its own.
    const auto found = at_line_starts(patterns().part_of, 1);
    if (found.empty()) return false;
    const auto* m = &found.front();
    const std::string ref = m->group(1);
    if (!support::ends_with(ref, ".dart")) return false;
    try {
      const std::string library = support::resolve_path(support::path_join(support::path_parent(path_), ref));
      std::error_code ec;
      // If the library is not on disk, the file is treated as an ordinary one and gets its own
      // node.
      if (!std::filesystem::exists(library, ec) || ec) return false;
      // Both change together, so declarations of the part hang on the library's file id. path_ is
      // kept, and nodes and edges still name the part as their source.
      stem_ = extraction::file_stem(library);
      file_id_ = make_id(library);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Right for the file on disk too, because comment removal kept the line breaks.
  int line(std::size_t offset) const { return lines_(offset); }

  // Matches of a pattern that begins at a line start, as a multi-line scan
  // finds them, each tried on the text up to the last line end within
  // LINE_SCAN_WINDOW characters (or its own line's end): a pattern whose
  // repeats or white space may run across lines cannot then read the rest of
  // a large file from every line start.
  static constexpr std::size_t LINE_SCAN_WINDOW = 4096;
  std::vector<support::RegexMatch> at_line_starts(const Regex& re, std::size_t most = std::string::npos) const {
    std::vector<support::RegexMatch> out;
    const std::string_view text(text_);
    std::size_t start = 0;
    while (start <= text.size() && out.size() < most) {
      const std::size_t own_end = std::min(text.find('\n', start), text.size());
      std::size_t end = own_end;
      // The last line, or one of 4096 bytes or more, is tried alone. Otherwise the view grows to a
      // later line end, so that it does not stop in the middle of a line.
      if (own_end < text.size() && own_end - start < LINE_SCAN_WINDOW) {
        const std::size_t cut = text.rfind('\n', std::min(text.size() - 1, start + LINE_SCAN_WINDOW));
        end = std::max(own_end, cut);
      }
      auto m = re.match(text.substr(start, end - start));
      std::size_t next = own_end + 1;
      if (m) {
        // The match was made on a cut of the text. Its spans are moved to offsets in the whole
        // text and the subject is changed with them, or groups would be read from the wrong place.
        // Groups that took no part keep npos.
        for (auto& span : m->spans)
          if (span.first != std::string::npos) span.first += start, span.second += start;
        m->subject = text;
        // The next match starts at a line start at or after this one's end.
        const std::size_t e = m->end();
        // An empty match moves on by its own line, a match ending right behind a line break
        // resumes there, and any other resumes at the line after its end.
        next = e == start ? own_end + 1 : (e > 0 && text[e - 1] == '\n' ? e : std::min(text.find('\n', e), text.size()) + 1);
        out.push_back(std::move(*m));
      }
      // No line break follows the last line, so there is no further start; this also ends the loop
      // for empty text.
      if (own_end >= text.size()) break;
      start = next;
    }
    return out;
  }

  static Json location(int line) { return line > 0 ? Json("L" + std::to_string(line)) : Json(nullptr); }

  // The first node with an id wins and later ones are dropped, so label, source and line come from
  // the earliest pass that saw it. An unsourced node carries a null source file.
  void add_node(const std::string& id, const std::string& label, const char* file_type, bool sourced, int line) {
    if (!ids_.insert(id).second) return;
    record_.nodes.push_back(
        extraction::make_record(scan_node(id, label, file_type, sourced ? Json(path_) : Json(nullptr), location(line))));
  }
  // The stem in the id ties the name to its file or library, unlike the ids made for references.
  std::string declared(const std::string& name, int line) {
    const std::string id = make_id(stem_, name);
    add_node(id, name, "code", true, line);
    return id;
  }
  // The id is built from the name alone, so references to one name lead to the same id whichever
  // file they come from. Without a source or line, the node claims no place of definition.
  std::string referenced(const std::string& name) {
    const std::string id = make_id(name);
    add_node(id, name, "code", false, 0);
    return id;
  }

  // Edges are not checked for duplicates: a name used three times in a body gives three edges.
  void add_edge(const std::string& source, const std::string& target, const char* relation, int line,
                const char* context = "") {
    record_.edges.push_back(extraction::make_record(scored_edge(source, target, relation, path_, location(line), context)));
  }

  // The view borrows from text_, and offset turns a position inside it back into one in the whole
  // text, as line numbers need.
  struct Body {
    std::size_t offset;
    std::string_view text;
  };

  // Each match of `re` in the body gives a node of the name and an edge from `owner`.
  void body_scan(const Regex& re, const Body& body, const std::string& owner, const char* relation,
                 const char* context, const Names* skip) {
    for (const auto& m : re.find_all(body.text)) {
      const std::string name = m.group(1);
      if (skip && in(*skip, name)) continue;
      add_edge(owner, referenced(name), relation, line(body.offset + m.start(1)), context);
    }
  }

  // Bodies nest, so a file's bodies together span a few times its size; text
  // whose braces never close would make every body run to the end. Past the
  // budget no more bodies are read.
  static constexpr std::size_t BODY_BUDGET_FLOOR = std::size_t{1} << 24;
  static constexpr std::size_t BODY_BUDGET_FACTOR = 16;

  // The brace body from the first "{" after `start`, unless a stop text comes first.
  std::optional<Body> body_from(std::size_t start, bool arrow_stops) {
    if (body_budget_ == 0) return std::nullopt;
    const std::size_t brace = text_.find('{', start);
    if (brace == std::string::npos) return std::nullopt;
    // A semicolon ahead of the brace ends a declaration without a body, and the brace then belongs
    // to later code.
    const std::size_t semi = text_.find(';', start);
    if (semi != std::string::npos && semi < brace) return std::nullopt;
    if (arrow_stops) {
      // An arrow ahead of the brace marks an expression body, where the brace would open a literal
      // or a closure, so no body is read.
      const std::size_t arrow = text_.find("=>", start);
      if (arrow != std::string::npos && arrow < brace) return std::nullopt;
    }
    // If the budget runs out during the walk, this body reaches to the end of the text and is the
    // last one read. The subtraction below is capped because an unsigned budget would wrap round.
    const std::size_t end = detail::find_matching_brace(text_, brace, &body_budget_);
    body_budget_ -= std::min(body_budget_, end - brace);  // the scans read the body again
    return Body{brace, std::string_view(text_).substr(brace, end - brace)};
  }

  void declarations() {
    const auto& p = patterns();
    for (const auto& m : at_line_starts(p.declaration)) {
      const std::string name = m.group(1);
      const int n = line(m.start(1));
      const std::string id = declared(name, n);
      add_edge(file_id_, id, "defines", n);
      // The header is limited to 500 characters after the name, so clauses beyond that are not
      // seen.
      heritage(id, char_window(text_, m.end(1), 500), n);

      const auto body = body_from(m.start(), false);
      if (!body) continue;
      // These edges start at the class. The functions pass scans the bodies of the methods it
      // finds again, so one use may give an edge from the class and another from the method.
      body_scan(p.on_event, *body, id, "calls", "bloc_event", nullptr);
      body_scan(p.emit, *body, id, "calls", "emit_state", &COLLECTION);
      body_scan(p.bloc_add, *body, id, "calls", "bloc_add_event", &COLLECTION);
      body_scan(p.ref, *body, id, "references", "riverpod_reference", nullptr);
      body_scan(p.bloc_widget, *body, id, "references", "bloc_widget_binding", &BUILTIN);
      body_scan(p.lookup, *body, id, "references", "bloc_lookup", &BUILTIN);
    }
  }

  // Takes the clauses in a fixed order, extends or on, then with, then implements, cutting the
  // header after each. For A<T> extends Bloc<Ev, int> with Log implements Api it adds inherits
  // Bloc, references Ev, mixes_in Log and implements Api; int is dropped as built in.
  void heritage(const std::string& id, std::string_view raw, int n) {
    std::string header(raw);
    auto drop_bracketed = [&](char o, char c) {
      const std::string t = lstrip_view(header);
      if (t.empty() || t[0] != o) return;
      const std::size_t close = matching_close(t, 0, o, c);
      if (close != std::string::npos) header = t.substr(close);
    };
    // Type parameters go first, then the parenthesised part of an extension type. Left in place,
    // either would hide the clause behind it from the anchored match.
    drop_bracketed('<', '>');
    drop_bracketed('(', ')');
    if (const std::size_t brace = header.find('{'); brace != std::string::npos) header.resize(brace);
    else if (const std::size_t semi = header.find(';'); semi != std::string::npos) header.resize(semi);

    std::optional<std::string> base;
    std::vector<std::string> type_args, mixins, interfaces;
    if (const auto m = patterns().base.match(header)) {
      base = m->group(1);
      std::string rest = header.substr(m->end());
      const std::string t = lstrip_view(rest);
      const std::size_t close = !t.empty() && t[0] == '<' ? matching_close(t, 0, '<', '>') : std::string::npos;
      if (close != std::string::npos) {
        // close is one past the >, so for <A, B> it is 6 and the inside is the 4 characters from
        // index 1.
        type_args = split_types(std::string_view(t).substr(1, close - 2));
        header = t.substr(close);
      } else {
        header = rest;
      }
    }
    // White space or the end has to follow the word, so an identifier such as withdraw is not
    // taken for with.
    auto keyword = [](const std::string& s, std::string_view word) {
      return support::starts_with(s, word) &&
             (s.size() == word.size() || support::strip(std::string_view(s).substr(word.size(), 1)).empty());
    };
    std::string t = lstrip_view(header);
    if (keyword(t, "with")) {
      const std::string rest = t.substr(4);
      const std::size_t impl = rest.find("implements");
      // Without implements, impl is npos and the mixin list runs to the end of the header.
      mixins = split_types(rest.substr(0, impl));
      t = impl == std::string::npos ? "" : rest.substr(impl);
    }
    if (keyword(t, "implements")) interfaces = split_types(t.substr(10));

    if (base) {
      add_edge(id, referenced(*base), "inherits", n);
      for (const auto& arg : type_args)
        if (!in(BUILTIN, arg)) add_edge(id, referenced(arg), "references", n);
    }
    for (const auto& mixin : mixins) add_edge(id, referenced(mixin), "mixes_in", n);
    for (const auto& iface : interfaces) add_edge(id, referenced(iface), "implements", n);
  }

  void annotations() {
    const auto& p = patterns();
    // The argument list "(...)" ends at the first ")"; found once per position,
    // so many unclosed lists stay linear.
    std::size_t no_paren_from = std::string::npos;
    std::size_t pos = 0;
    while (const auto m = p.annotation.search(text_, pos)) {
      std::size_t end = m->end();
      if (end < text_.size() && text_[end] == '(' && end < no_paren_from) {
        const std::size_t close = text_.find(')', end);
        // No ) exists from here on, so later argument lists are not searched and their annotations
        // end at the name.
        if (close == std::string::npos) no_paren_from = end;
        else end = close + 1;
      }
      pos = std::max(end, m->end());
      annotation(m->group(1), m->start(), end);
    }
  }

  void annotation(const std::string& name, std::size_t at, std::size_t end) {
    const auto& p = patterns();
    if (in(SKIPPED_ANNOTATIONS, name)) return;
    const std::string_view window = char_window(text_, end, 300);
    const auto decl = p.declaration.search(window);
    const auto fn = p.annotated_function.search(window);
    const support::RegexMatch* target = nullptr;
    bool is_class = false;
    // The match that starts first is the target; at an equal start the function is taken.
    if (fn && (!decl || fn->start() <= decl->start())) {
      target = &*fn;
    } else if (decl) {
      target = &*decl;
      is_class = true;
    }
    if (!target) return;
    // One of these characters ahead of the target means the annotation belongs to something else,
    // such as a field that ends in ; before the next class.
    if (window.substr(0, target->start()).find_first_of(";{}") != std::string_view::npos) return;
    const std::string target_name = target->group(1);
    // Built the same way as in declared, so the edge meets the node that the declaration or
    // function pass adds; this pass adds none for the target.
    const std::string target_id = make_id(stem_, target_name);
    const int n = line(at);
    // Lower case lets @Riverpod and @riverpod share one node, labelled with the spelling seen
    // first.
    const std::string annotation = make_id("annotation", support::to_lower(name));
    add_node(annotation, "@" + name, "concept", false, 0);
    add_edge(target_id, annotation, "configures", n);
    if (support::to_lower(name) != "riverpod") return;
    std::string provider;
    if (is_class) {
      const std::size_t first = support::utf8_step(target_name, 0).len;
      // Class CartNotifier gives cartNotifierProvider, while a function fetchUser gives
      // fetchUserProvider. The first character is measured so that a multi-byte letter is not
      // split.
      provider = support::to_lower(target_name.substr(0, first)) + target_name.substr(first);
    } else {
      provider = target_name;
    }
    provider += "Provider";
    // The id has no stem, just as in referenced, so ref.watch(cartNotifierProvider) in another
    // file leads to the same id.
    const std::string provider_id = make_id(provider);
    add_node(provider_id, provider, "concept", true, n);
    add_edge(target_id, provider_id, "defines", n, "riverpod_provider");
  }

  void typedefs() {
    for (const auto& m : at_line_starts(patterns().typedef_)) {
      // An alias of a skipped type is left out whole: for Map<String, A> the target is Map, and
      // not even the alias gets a node.
      const std::string target = type_name(m.group(2));
      if (in(TYPEDEF_SKIP, target)) continue;
      const int n = line(m.start(1));
      const std::string id = declared(m.group(1), n);
      add_edge(file_id_, id, "defines", n);
      add_edge(id, referenced(target), "references", n, "typedef");
    }
  }

  void extensions() {
    for (const auto& m : at_line_starts(patterns().extension)) {
      const std::string on = m.group(2);
      const int n = line(m.start(2));
      std::string id;
      if (m.matched(1)) {
        id = declared(m.group(1), n);
      } else {
        // The inner name is the file's own name: the stem would carry the folder.
        id = make_id(stem_, support::path_name(stem_) + "_anonymous_extension");
        // Unnamed extensions of one file share this id, so the label and line are those of the
        // first, while each still adds its own edges.
        add_node(id, "Extension on " + on, "code", true, n);
      }
      add_edge(file_id_, id, "defines", n);
      add_edge(id, referenced(on), "extends", n);
    }
  }

  void variables() {
    const auto& p = patterns();
    for (const auto& m : at_line_starts(p.variable)) {
      const std::string whole = m.group(0);
      // Without a type the text has to start with a keyword; otherwise a plain assignment like n =
      // 0; would count as a declaration.
      if (!m.matched(1) && !p.variable_keyword.match(whole)) continue;
      // return x; has the shape of a type and a name, so the first word decides.
      if (in(STATEMENT_WORDS, first_word(whole))) continue;
      if (m.matched(2)) {
        const std::string name = m.group(2);
        if (in(NEVER_VARIABLES, name)) continue;
        const int n = line(m.start(2));
        add_edge(file_id_, declared(name, n), "defines", n);
        if (m.matched(1)) {
          const std::string type = type_name(m.group(1));
          // The type edge starts at the file, not at the variable, and Box<A> counts as Box.
          if (!in(VARIABLE_TYPE_SKIP, type)) add_edge(file_id_, referenced(type), "references", n, "variable_type");
        }
      } else if (m.matched(3)) {
        const int n = line(m.start(3));
        // The names of one pattern share the line on which its list begins.
        for (const std::string& part : support::split(m.group(3), ",")) {
          std::string name = support::strip(part);
          // In (name: n, age: a) the bound variable follows the colon, so n and a are declared.
          if (const std::size_t colon = name.rfind(':'); colon != std::string::npos)
            name = support::strip(name.substr(colon + 1));
          // fullmatch comes first because it refuses an empty part, which must not reach name[0].
          // A name with a capital first letter is taken for a type and dropped.
          if (!p.identifier.fullmatch(name) || (name[0] >= 'A' && name[0] <= 'Z') || in(NEVER_VARIABLES, name)) continue;
          add_edge(file_id_, declared(name, n), "defines", n);
        }
      }
    }
  }

  void functions() {
    const auto& p = patterns();
    for (const auto& m : at_line_starts(p.function)) {
      if (in(STATEMENT_WORDS, first_word(m.group(0)))) continue;
      std::string name = m.group(1);
      // factory Foo.fromJson( is declared as fromJson.
      if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
      // A capital first letter is read as a constructor or class, not a function.
      if (in(NEVER_FUNCTIONS, name) || (name[0] >= 'A' && name[0] <= 'Z')) continue;
      const int n = line(m.start(1));
      const std::string id = declared(name, n);
      add_edge(file_id_, id, "defines", n);
      const auto body = body_from(m.start(), true);
      // The function keeps its node and its defines edge when no body is found or the budget is
      // spent.
      if (!body) continue;
      body_scan(p.ref, *body, id, "references", "riverpod_reference", nullptr);
      body_scan(p.bloc_add, *body, id, "calls", "bloc_add_event", &COLLECTION);
      body_scan(p.lookup, *body, id, "references", "bloc_lookup", &BUILTIN);
      for (const auto& r : p.route_path.find_all(body->text)) {
        std::string flat = r.group(1);
        // /user/42?tab=a gives the id text _user_42_tab_a, while the label keeps the path as
        // written.
        std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '/' || c == '?' || c == '=' || c == '&'; }, '_');
        const std::string route = make_id("route", flat);
        add_node(route, "Route " + r.group(1), "concept", false, 0);
        add_edge(id, route, "navigates", line(body->offset + r.start(1)), "route_path");
      }
      for (const auto& r : p.route_const.find_all(body->text)) {
        // Routes.home becomes Routes_home for the id only; the label keeps the dot.
        const std::string route = make_id("route", support::replace_all(r.group(1), ".", "_"));
        add_node(route, r.group(1), "concept", false, 0);
        add_edge(id, route, "navigates", line(body->offset + r.start(1)), "route_const");
      }
      route_objects(*body, id);
    }
  }

  void imports() {
    for (const auto& m : at_line_starts(patterns().import_export)) {
      const bool is_import = m.group(1) == "import";
      // The URI as written names the target; it is not resolved to a path on disk here.
      add_edge(file_id_, referenced(m.group(2)), is_import ? "imports" : "exports", line(m.start(2)));
    }
  }

  // "\b(?:push|replace)\s*\(\s*(?:context\s*,\s*)?.*?\b([A-Z]\w*(?:Route|Screen|Page))\b":
  // the route classes are found once, and each call takes the first after it on
  // its line, so a line of many calls stays linear.
  void route_objects(const Body& body, const std::string& owner) {
    const auto& p = patterns();
    std::vector<std::pair<std::size_t, std::string>> classes;
    for (const auto& m : p.route_class.find_all(body.text)) classes.emplace_back(m.start(1), m.group(1));
    std::size_t pos = 0;
    while (const auto call = p.route_call.search(body.text, pos)) {
      // Measured from the end of the call match, whose white space may cross lines: with a line
      // break right after push(, a class on the next line still counts.
      const std::size_t line_end = std::min(body.text.find('\n', call->end()), body.text.size());
      // The empty string sorts before every name, so a class starting exactly at the end of the
      // call match is found. The list is in text order, as the binary search needs.
      const auto hit = std::lower_bound(classes.begin(), classes.end(), std::make_pair(call->end(), std::string()));
      if (hit == classes.end() || hit->first >= line_end) {
        // Moves on by one character only, so a call inside the one without a hit is still tried.
        pos = call->start() + 1;
        continue;
      }
      add_edge(owner, referenced(hit->second), "navigates", line(body.offset + hit->first), "route_object");
      // Resuming behind the class keeps the inner call in push(replace(HomePage())) from claiming
      // the same class again.
      pos = hit->first + hit->second.size();
    }
  }

  // Whether the character at i belongs to "[a-zA-Z0-9_.,\s<>]", and its width.
  std::size_t type_list_char(std::size_t i) const {
    const char c = text_[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ',' || c == '<' || c == '>')
      return 1;
    const support::Utf8Step st = support::utf8_step(text_, i);
    return st.ok && support::is_unicode_space(st.cp) ? st.len : 0;
  }
  // width is not set at the end of the text, so it may be used only after a true result.
  bool is_space_at(std::size_t i, std::size_t& width) const {
    if (i >= text_.size()) return false;
    const support::Utf8Step st = support::utf8_step(text_, i);
    width = st.len;
    return st.ok && support::is_unicode_space(st.cp);
  }

  // Generic calls, "\b\w+<([a-zA-Z0-9_.]+(?:<[a-zA-Z0-9_.,\s<>]+>)?)\s*>\s*\(",
  // matched by hand: the inner list "<...>" can only end where the run of
  // type-list characters ends in "(", so one pass over the text finds every
  // run's end and each head is tried in constant time.
  void generic_calls() {
    const std::size_t n = text_.size();
    // run_end[i] is the first index at or after i that cannot belong to a type list. The extra
    // slot lets a bracket at the very end of the text look one past itself.
    std::vector<std::size_t> run_end(n + 1, n);
    for (std::size_t i = n; i-- > 0;) {
      // A multi-byte character is judged at its first byte; its other bytes never start a run.
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if ((c & 0xC0) == 0x80) {
        run_end[i] = i;
        continue;
      }
      const std::size_t w = type_list_char(i);
      // Going from right to left, the entry behind this character is already known, so the table
      // is filled in one pass.
      run_end[i] = w ? run_end[std::min(n, i + w)] : i;
    }
    auto dotted = [&](std::size_t i) {
      const char c = text_[i];
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    };
    std::size_t pos = 0;
    while (const auto head = patterns().generic_head.search(text_, pos)) {
      const std::size_t begin = head->end();
      std::size_t a_end = begin;
      while (a_end < n && dotted(a_end)) ++a_end;
      std::optional<std::pair<std::size_t, std::size_t>> match;  // capture end, match end
      // In read<Box<A>>( the name ends at index 8 and the run behind it at 12, on the bracket.
      // Stepping back over one > gives 11, and the > before it closes the inner list, so the
      // capture is Box<A>. The bounds on k demand at least one character inside that list.
      if (a_end > begin && a_end < n && text_[a_end] == '<') {
        // With the inner list: the run ends in "(", before it ">" and white space, and before that the list's ">".
        const std::size_t e = run_end[a_end + 1];
        if (e < n && text_[e] == '(') {
          std::size_t k = e;
          auto skip_back = [&] {
            while (k > a_end + 1 && std::isspace(static_cast<unsigned char>(text_[k - 1]))) --k;
          };
          skip_back();
          if (k > a_end + 2 && text_[k - 1] == '>') {
            --k;
            skip_back();
            if (k >= a_end + 3 && text_[k - 1] == '>') match = std::make_pair(k, e + 1);
          }
        }
      }
      // The plain form, where of<Cart>( captures Cart. White space is allowed on both sides of the
      // >.
      if (!match && a_end > begin) {
        std::size_t k = a_end, w = 0;
        while (is_space_at(k, w)) k += w;
        if (k < n && text_[k] == '>') {
          ++k;
          while (is_space_at(k, w)) k += w;
          if (k < n && text_[k] == '(') match = std::make_pair(a_end, k + 1);
        }
      }
      if (!match) {
        // The next search starts inside the failed head: in a<read<B>( the outer head does not
        // fit, and read<B>( is found next.
        pos = head->start() + 1;
        continue;
      }
      std::string type = text_.substr(begin, match->first - begin);
      if (const std::size_t dot = type.rfind('.'); dot != std::string::npos) type = type.substr(dot + 1);
      type = support::strip(type.substr(0, type.find('<')));
      // The edge starts at the file, as this pass does not work out which class or function holds
      // the call.
      if (!in(GENERIC_CALL_SKIP, type)) add_edge(file_id_, referenced(type), "references", line(begin), "type_lookup");
      pos = match->second;
    }
  }

  std::string path_;
  std::string text_;
  LineIndex lines_;
  std::string stem_;
  std::string file_id_;
  FileRecord record_;
  // Holds the ids of the nodes already in record_; add_node keeps the two in step.
  std::unordered_set<std::string> ids_;
  // Spent by the declaration pass first and then by the function pass, without being refilled.
  std::size_t body_budget_;
};

}  // namespace

FileRecord extract_dart(const std::string& path) {
  const auto text = read_lf_text(path);
  if (!text) {
    // An unreadable file gives an error and no nodes, not even one for the file itself.
    FileRecord failed;
    failed.extra["error"] = "cannot read " + path;
    return failed;
  }
  // Comments go before the scan object is built, so commented-out code declares nothing and the
  // line index, matches and bodies all refer to one text.
  return DartScan(path, detail::dart_blank_comments(*text)).run();
}

}  // namespace kelvora::extractors
