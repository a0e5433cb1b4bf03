/*
 * Turns one Pascal source file into graph records: nodes for the file, its module, types and
 * routines, and edges for containment, imports, inheritance and calls. extract_pascal walks a
 * tree-sitter tree when one can be had and otherwise falls back to regex_extract, which works on
 * the text with comments blanked out. Both paths run in two phases: declarations first, filling
 * the nodes, the inherits edges and the list of routines with bodies, then a scan of those bodies
 * for calls. The resolver is built between the phases from what the first one gathered, so
 * building it earlier would leave calls unresolved. A call without a single clear target is kept
 * as a raw call instead of an edge.
 */
#include "kelvora/extractors/pascal.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace pascal {

namespace {

// Reserved words, built-in types and constants and common run-time routines:
// never callees on the pattern path. Sorted.
constexpr std::array<std::string_view, 75> KEYWORDS{
    "array",     "assigned",  "begin",          "boolean",   "break",    "case",     "char",     "chr",
    "class",     "const",     "constructor",    "continue",  "copy",     "create",   "dec",      "destroy",
    "destructor", "dispose",  "do",             "downto",    "else",     "end",      "except",   "exit",
    "false",     "finalization", "finally",     "for",       "format",   "free",     "function", "high",
    "if",        "implementation", "inc",       "inherited", "initialization", "integer", "interface", "inttostr",
    "length",    "library",   "low",            "new",       "nil",      "object",   "of",       "ord",
    "pos",       "procedure", "program",        "read",      "readln",   "real",     "record",   "repeat",
    "result",    "setlength", "sizeof",         "string",    "strtoint", "then",     "to",       "trim",
    "true",      "try",       "type",           "unit",      "until",    "uses",     "var",      "while",
    "with",      "write",     "writeln",
};

using support::Regex;

// Compiles each word once and shares it under the mutex. The returned reference stays valid after
// the lock is released because std::map doesn't move its entries on later insertions. The word
// goes into the pattern unescaped, so pass plain letters only.
const Regex& word_re(std::string_view word) {
  static std::map<std::string, Regex, std::less<>> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(word);
  if (it == cache.end()) it = cache.emplace(std::string(word), Regex("\\b" + std::string(word) + "\\b", Regex::ICASE)).first;
  return it->second;
}

// The class [^\W\d] means a word character that is not a digit, so "_x1" matches and "1x" does
// not.
const Regex& identifier_re() {
  static const Regex re("[^\\W\\d]\\w*");
  return re;
}
const Regex& dotted_identifier_re() {
  static const Regex re("[^\\W\\d]\\w*(?:\\.[^\\W\\d]\\w*)*");
  return re;
}

}  // namespace

// The lookup is a binary search over lower-case words: pass the name lower-cased, and insert a new
// keyword at its sorted place and raise the array size, or lookups will miss.
bool is_keyword(std::string_view lower_name) {
  return std::binary_search(KEYWORDS.begin(), KEYWORDS.end(), lower_name);
}

// Overwrites comments with blanks instead of cutting them out, so byte offsets and line numbers in
// the result equal those of the input. Strings are stepped over and kept, so the brace in 'a{b'
// opens no comment.
std::string strip_comments(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  const size_t n = out.size();
  // Line breaks survive even inside a comment; LineIndex counts them later.
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < n; ++k)
      if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
  };
  while (i < n) {
    const char c = out[i];
    if (c == '\'') {
      // A quoted string, doubled quotes inside: two strings back to back.
      size_t j = i + 1;
      while (j < n && out[j] != '\'' && out[j] != '\n') ++j;
      // The scan also ends at a line break, so an unpaired quote affects just its own line and not
      // the rest of the file.
      i = j < n ? j + 1 : n;
    } else if (c == '{') {
      // Compiler directives such as {$IFDEF X} go the same way as comments. Without a closing
      // brace the blank runs to the end of the text.
      size_t j = out.find('}', i + 1);
      j = j == std::string::npos ? n : j + 1;
      blank(i, j);
      i = j;
    } else if (c == '(' && i + 1 < n && out[i + 1] == '*') {
      // Searching from i + 2 keeps the star of the opening mark from closing it: "(*)" is still an
      // open comment.
      size_t j = out.find("*)", i + 2);
      j = j == std::string::npos ? n : j + 2;
      blank(i, j);
      i = j;
    } else if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      size_t j = out.find('\n', i);
      if (j == std::string::npos) j = n;
      blank(i, j);
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

// Gives byte ranges into the text, with the section words themselves left out. Unless both
// "interface" and "implementation" occur, the whole text counts as implementation, which is how a
// plain program gets its routines scanned.
Sections split_sections(std::string_view text) {
  Sections s;
  const auto iface = word_re("interface").search(text);
  const auto impl = word_re("implementation").search(text);
  if (iface && impl) {
    s.interface_begin = iface->end();
    // If "implementation" comes before "interface", this makes the interface range empty rather
    // than reversed.
    s.interface_end = std::max(s.interface_begin, impl->start());
    s.implementation_begin = impl->end();
    static const Regex tail("\\b(?:initialization|finalization)\\b", Regex::ICASE);
    // The implementation stops before an initialization or finalization part, so the statements
    // there are not searched for headings.
    const auto end = tail.search(text, s.implementation_begin);
    s.implementation_end = end ? end->start() : text.size();
  } else {
    s.implementation_begin = 0;
    s.implementation_end = text.size();
  }
  return s;
}

// Takes the text between "uses" and its semicolon. "Forms, Main in 'src/Main.pas'" gives "Forms"
// and "Main": the file part is cut at "in", and whatever is then not a dotted identifier is
// dropped.
std::vector<std::string> split_uses(std::string_view list) {
  static const Regex in_word("\\s+in\\s+", Regex::ICASE);
  std::vector<std::string> out;
  for (const std::string& raw : support::split(list, ",")) {
    std::string entry = raw;
    if (auto m = in_word.search(entry)) entry = entry.substr(0, m->start());
    entry = support::strip_chars(support::strip(entry), " ;");
    entry = support::strip(entry);
    if (!entry.empty() && dotted_identifier_re().fullmatch(entry)) out.push_back(entry);
  }
  return out;
}

// Reduces a base list to bare names: "TList<Integer>, IFoo" gives "TList" and "IFoo", type
// arguments being cut at the first "<". A base qualified with a unit, such as "Unit1.TBase", fails
// the identifier test and is left out.
std::vector<std::string> split_bases(std::string_view list) {
  std::vector<std::string> out;
  for (std::string part : split_top_level_commas(list)) {
    if (size_t lt = part.find('<'); lt != std::string::npos) part.resize(lt);
    part = support::strip(part);
    if (!part.empty() && identifier_re().fullmatch(part)) out.push_back(part);
  }
  return out;
}

// Returns the range between the first "begin" at or after from and its matching "end", both words
// excluded. Without a "begin" the range is empty; without a matching "end" it runs to the end of
// the text.
std::pair<size_t, size_t> find_body(std::string_view text, size_t from) {
  const auto begin = word_re("begin").search(text, from);
  if (!begin) return {from, from};
  // These openers are each closed by an "end", so they have to be counted too. In "begin if a then
  // begin b; end; c; end" the depth goes 1, 2, 1, 0, and the range stops before the last "end".
  static const Regex words("\\b(begin|case|try|asm|record|end)\\b", Regex::ICASE);
  int depth = 1;
  size_t pos = begin->end();
  while (auto m = words.search(text, pos)) {
    if (support::ascii_lower(m->group(1)) == "end") {
      if (--depth == 0) return {begin->end(), m->start()};
    } else {
      ++depth;
    }
    pos = m->end();
  }
  return {begin->end(), text.size()};
}

// Builds a function that maps a caller id and a lower-case callee name to a target id. It looks in
// the caller's class, then its bases, then the module's free routines, and last for a name that is
// unique in the file.
Resolver resolve_callee_factory(const std::vector<ProcRecord>& records, const RecordList& edges,
                                const std::string& module_id) {
  using NameMap = std::unordered_map<std::string, std::vector<std::string>>;
  // Routine names are the lower-case ones from ProcRecord, since Pascal ignores case; containers
  // and bases are node ids. The id lists keep duplicates, which is how ambiguity is noticed later.
  struct Tables {
    std::unordered_map<std::string, std::vector<std::string>> bases;
    std::unordered_map<std::string, NameMap> by_container;
    NameMap anywhere;
    std::unordered_map<std::string, std::string> container_of;
    std::string module_id;
  };
  // The returned function shares ownership of these tables and so doesn't depend on the records or
  // edges passed in. Routines or edges added afterwards are not seen.
  auto t = std::make_shared<Tables>();
  t->module_id = module_id;
  for (const auto& e : edges)
    if (extraction::str_field(*e, "relation") == "inherits")
      t->bases[extraction::str_field(*e, "source")].push_back(extraction::str_field(*e, "target"));
  for (const auto& r : records) {
    t->by_container[r.container][r.name].push_back(r.id);
    t->anywhere[r.name].push_back(r.id);
    // For a repeated id, emplace keeps the container of the first record.
    t->container_of.emplace(r.id, r.container);
  }
  return [t](const std::string& caller, const std::string& name, bool inherited) -> std::optional<std::string> {
    // A target counts only when it is the sole candidate. Two overloads in one class give two
    // entries and therefore no answer, rather than an arbitrary pick.
    auto decide = [](const std::vector<std::string>& c) -> std::optional<std::string> {
      if (c.size() == 1) return c.front();
      return std::nullopt;
    };
    auto found = [&](const std::string& container) -> const std::vector<std::string>* {
      auto it = t->by_container.find(container);
      if (it == t->by_container.end()) return nullptr;
      auto jt = it->second.find(name);
      return jt == it->second.end() || jt->second.empty() ? nullptr : &jt->second;
    };
    const auto cit = t->container_of.find(caller);
    const std::string container = cit == t->container_of.end() ? std::string() : cit->second;
    if (!container.empty() && container != t->module_id) {
      // A match in the caller's own class ends the search even when it is ambiguous. An inherited
      // call skips this step, as it has to start at the bases.
      if (!inherited)
        if (const auto* own = found(container)) return decide(*own);
      // Breadth-first, so nearer bases win. If TC derives from TB and TB from TA, and only TA has
      // "save", then TB is tried first, TA is queued, and TA's routine is returned.
      std::deque<std::string> queue;
      std::unordered_set<std::string> seen{container};
      if (auto b = t->bases.find(container); b != t->bases.end()) queue.assign(b->second.begin(), b->second.end());
      while (!queue.empty()) {
        std::string cls = queue.front();
        queue.pop_front();
        // Guards against an endless loop when inherits edges form a cycle, and against visiting a
        // shared base twice.
        if (!seen.insert(cls).second) continue;
        if (const auto* hit = found(cls)) return decide(*hit);
        if (auto b = t->bases.find(cls); b != t->bases.end()) queue.insert(queue.end(), b->second.begin(), b->second.end());
      }
    }
    // An inherited call must not fall through to a free routine or to an unrelated class that
    // happens to have the same name.
    if (inherited) return std::nullopt;
    if (const auto* free = found(t->module_id)) return decide(*free);
    if (auto it = t->anywhere.find(name); it != t->anywhere.end() && it->second.size() == 1) return it->second.front();
    return std::nullopt;
  };
}

}  // namespace pascal

namespace {

using pascal::ProcRecord;

// What both paths share: the builder, the resolver's call step and the record.
class PascalRecord {
 public:
  explicit PascalRecord(const std::string& path) : rb(path, EdgeGuard::none, EdgeDedup::source_target_relation) {}

  // The id of a base named in a type header.
  std::string base_id(const std::string& base, int line) {
    const std::string local = make_id(rb.stem(), base);
    if (rb.has_node(local)) return local;
    if (auto found = extraction::pascal_resolve_class(rb.path(), base)) return *found;
    const std::string id = make_id(base);
    rb.add_node(id, base, line);
    return id;
  }

  // Call it once procs and the inherits edges are complete, and before the first call().
  void start_resolver(const std::string& module_id) {
    resolver = pascal::resolve_callee_factory(procs, rb.edges(), module_id);
  }

  // Expects the name in lower case. A routine that calls itself gets no edge, and an unresolved
  // name is stored in raw_calls with its caller and location.
  void call(const std::string& caller, const std::string& name, int line, bool inherited = false) {
    if (name.empty()) return;
    const auto target = resolver(caller, name, inherited);
    if (target && *target == caller) return;
    if (!target) {
      Json raw = Json::object();
      raw["caller_nid"] = caller;
      raw["callee"] = name;
      raw["source_file"] = rb.path();
      raw["source_location"] = loc(line);
      rb.raw_calls().push_back(extraction::make_record(std::move(raw)));
      return;
    }
    rb.add_edge(caller, *target, "calls", line, "call");
  }

  FileRecord finish() {
    FileRecord record = rb.finish(true);
    record.extra["input_tokens"] = 0;
    record.extra["output_tokens"] = 0;
    return record;
  }

  RecordBuilder rb;
  // Holds only routines that have a place in the body list: entry i belongs to body i on either
  // path, so push to both together.
  std::vector<ProcRecord> procs;
  pascal::Resolver resolver;
};

// Line numbers of byte offsets.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  int line(size_t offset) const {
    return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }

 private:
  std::vector<size_t> starts_;
};

// Drops the qualifier, so "Self.List.Add" becomes "add". The resolver therefore never learns which
// object a call was made on.
std::string lower_last_segment(const std::string& name) {
  const size_t dot = name.rfind('.');
  return support::to_lower(dot == std::string::npos ? name : name.substr(dot + 1));
}

// ---- the pattern path ----

FileRecord regex_extract(const std::string& path) {
  using support::Regex;
  std::string bytes;
  try {
    bytes = support::read_file_bytes(path);
  } catch (const std::exception& e) {
    // An unreadable file yields an error record instead of an exception.
    return FileRecord::error_record(e.what());
  }
  PascalRecord pr(path);
  RecordBuilder& rb = pr.rb;
  const std::string file_id = rb.add_file_node();
  // Offsets from here on refer to this cleaned text, not to the raw bytes. The views taken from it
  // need it to stay alive and unchanged.
  const std::string text = pascal::strip_comments(support::utf8_sanitize(bytes));
  const std::string_view tv(text);
  const LineIndex lines(text);

  static const Regex module_re("\\b(?:unit|program|library)\\s+([^\\W\\d]\\w*(?:\\s*\\.\\s*[^\\W\\d]\\w*)*)\\s*;",
                               Regex::ICASE);
  // A source without a module heading hangs its contents directly on the file node.
  std::string module_id = file_id;
  if (auto m = module_re.search(tv)) {
    const std::string name = m->group(1);
    module_id = make_id(rb.stem(), name);
    rb.add_node(module_id, name, lines.line(m->start()));
    rb.add_edge(file_id, module_id, "contains", lines.line(m->start()));
  }

  const pascal::Sections s = pascal::split_sections(tv);
  static const Regex uses_re("\\buses\\b([^;]*);", Regex::ICASE);
  auto scan_uses = [&](size_t from, size_t to) {
    // The text is cut only at its end and the search starts at from, so match offsets remain
    // offsets into the whole text and lines.line() stays correct. The scans below use the same
    // device.
    const std::string_view part = tv.substr(0, to);
    size_t pos = from;
    while (auto m = uses_re.search(part, pos)) {
      for (const std::string& unit : pascal::split_uses(m->group(1)))
        rb.add_edge(module_id, extraction::pascal_resolve_unit(path, unit), "imports", lines.line(m->start()),
                    "import");
      pos = m->end();
    }
  };
  scan_uses(s.interface_begin, s.interface_end);
  scan_uses(s.implementation_begin, s.implementation_end);

  // Types: in the interface text, or the whole text without one.
  static const Regex type_re(
      "([^\\W\\d]\\w*)\\s*(?:<[^<>=;]*>)?\\s*=\\s*(?:packed\\s+)?(?:class|interface)\\b(?:\\s*\\(([^()]*)\\))?",
      Regex::ICASE);
  static const Regex end_re("\\bend\\s*;", Regex::ICASE);
  static const Regex method_re(
      "\\b(?:procedure|function|constructor|destructor)\\s+([^\\W\\d]\\w*)\\s*(?:\\([^()]*\\))?\\s*"
      "(?::\\s*[^;()]*?)?\\s*;",
      Regex::ICASE);
  const bool has_interface = s.interface_end > s.interface_begin;
  const size_t types_from = has_interface ? s.interface_begin : 0;
  const std::string_view types_text = tv.substr(0, has_interface ? s.interface_end : tv.size());
  size_t pos = types_from;
  while (auto m = type_re.search(types_text, pos)) {
    const std::string name = m->group(1);
    const int line = lines.line(m->start());
    const std::string class_id = make_id(rb.stem(), name);
    rb.add_node(class_id, name, line);
    rb.add_edge(module_id, class_id, "contains", line);
    // Group 2 is unset when the header has no parenthesised list, in which case the type gets no
    // inherits edge.
    if (m->matched(2))
      for (const std::string& base : pascal::split_bases(m->group(2)))
        rb.add_edge(class_id, pr.base_id(base, line), "inherits", line);
    const auto end = end_re.search(types_text, m->end());
    // With no "end;" left, the extent of this type is unknown, and the scan for types stops here.
    if (!end) break;
    const std::string_view body = types_text.substr(0, end->start());
    size_t mp = m->end();
    while (auto mm = method_re.search(body, mp)) {
      mp = mm->end();
      const std::string method = mm->group(1);
      const std::string id = make_id(class_id, method);
      const int mline = lines.line(mm->start());
      rb.add_node(id, method + "()", mline);
      rb.add_edge(class_id, id, "method", mline);
    }
    pos = end->end();
  }

  // Implementations.
  static const Regex heading_re(
      "\\b(?:procedure|function|constructor|destructor)\\s+([^\\W\\d]\\w*(?:\\.[^\\W\\d]\\w*)?)\\s*"
      "(?:<[^<>;]*>)?\\s*(?:\\([^()]*\\))?\\s*(?::\\s*[^;()]*?)?\\s*;",
      Regex::ICASE);
  struct Body {
    size_t begin, end;
  };
  std::vector<Body> bodies;
  const std::string_view impl_text = tv.substr(0, s.implementation_end);
  size_t heading_pos = s.implementation_begin;
  while (auto m = heading_re.search(impl_text, heading_pos)) {
    heading_pos = m->end();
    const std::string name = m->group(1);
    const int line = lines.line(m->start());
    const size_t dot = name.find('.');
    const std::string short_name = dot == std::string::npos ? name : name.substr(dot + 1);
    const std::string id = make_id(rb.stem(), name);
    std::string container = module_id;
    std::string relation = "contains";
    if (dot != std::string::npos) {
      // "procedure TForm1.Click;" becomes a method of TForm1 if that type already has a node.
      // Otherwise the routine is attached to the module with "contains", though its id is still
      // built from the full dotted name.
      const std::string class_id = make_id(rb.stem(), name.substr(0, dot));
      if (rb.has_node(class_id)) {
        container = class_id;
        relation = "method";
      }
    }
    rb.add_node(id, short_name + "()", line);
    rb.add_edge(container, id, relation, line);
    const auto [b, e] = pascal::find_body(impl_text, m->end());
    bodies.push_back({b, e});
    pr.procs.push_back({id, container, support::to_lower(short_name)});
  }

  // Bodies are scanned only after all headings are known, so a call to a routine defined further
  // down can resolve.
  pr.start_resolver(module_id);
  // A name counts as a call when "(" or ";" follows, which covers Pascal calls without
  // parentheses. The lookbehind stops a match from starting inside a name or after a dot:
  // "List.Add(Item);" yields "List.Add" and not "Item".
  static const Regex call_re("(?<![\\w.])([^\\W\\d]\\w*(?:\\.[^\\W\\d]\\w*)*)\\s*[(;]");
  for (size_t i = 0; i < pr.procs.size(); ++i) {
    const std::string_view body = tv.substr(0, bodies[i].end);
    size_t cpos = bodies[i].begin;
    while (auto m = call_re.search(body, cpos)) {
      cpos = m->end();
      const std::string callee = lower_last_segment(m->group(1));
      // The test applies to the last segment, so "TFoo.Create(" is skipped because "create" is in
      // the table.
      if (pascal::is_keyword(callee)) continue;
      pr.call(pr.procs[i].id, callee, lines.line(m->start(1)));
    }
  }
  return pr.finish();
}

// ---- the tree path ----

#define PASCAL_TYPES(X)              \
  X(k_unit, "unit")                  \
  X(k_program, "program")            \
  X(k_library, "library")            \
  X(k_module_name, "moduleName")     \
  X(k_decl_uses, "declUses")         \
  X(k_decl_type, "declType")         \
  X(k_identifier, "identifier")      \
  X(k_decl_class, "declClass")       \
  X(k_decl_intf, "declIntf")         \
  X(k_decl_helper, "declHelper")     \
  X(k_typeref, "typeref")            \
  X(k_decl_proc, "declProc")         \
  X(k_forward, "kForward")           \
  X(k_def_proc, "defProc")           \
  X(k_block, "block")                \
  X(k_generic_dot, "genericDot")     \
  X(k_generic_tpl, "genericTpl")     \
  X(k_expr_call, "exprCall")         \
  X(k_expr_args, "exprArgs")         \
  X(k_statement, "statement")         \
  X(k_inherited, "inherited")

#define PASCAL_FIELDS(X) X(f_name, "name")

// The enums and the vocabulary defined near the end expand the same lists, so a new node type
// needs only a line in PASCAL_TYPES.
enum Kind { PASCAL_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { PASCAL_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice PASCAL_GRAMMAR{"pascal", "tree_sitter_pascal", "tree-sitter-pascal not installed"};

// Keeps tree nodes between its two phases, so the parsed file has to outlive the extractor.
class PascalTreeExtractor {
 public:
  PascalTreeExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), pascal_vocabulary(), file.source()), pr_(path) {}

  FileRecord run(TSNode root) {
    RecordBuilder& rb = pr_.rb;
    file_id_ = rb.add_file_node();
    module_id_ = file_id_;
    ContextWalk<std::string> walk;
    // The visitor controls the descent: a branch that returns without walk.descend leaves its
    // subtree unvisited, and the string handed to descend becomes the parent id for the nodes
    // below.
    walk.run(root, file_id_, [&](TSNode n, const std::string& parent) { visit(walk, n, parent); });
    pr_.start_resolver(module_id_);
    for (size_t i = 0; i < pr_.procs.size(); ++i) {
      const std::string& caller = pr_.procs[i].id;
      preorder(bodies_[i], [&](TSNode n) {
        if (sx_.is(n, k_expr_call)) {
          for (TSNode c : sx_.named_children(n)) {
            // Only the first named child that isn't an argument list names the callee. In
            // "Log(Fmt(x))" the outer node gives "log", and "fmt" comes up when the walk reaches
            // the inner call.
            if (sx_.is(c, k_expr_args)) continue;
            // An inherited call in the function position is taken when the walk reaches it.
            if (!sx_.is(c, k_inherited)) pr_.call(caller, lower_last_segment(sx_.text(c)), Syntax::line(n));
            break;
          }
        } else if (sx_.is(n, k_inherited)) {
          // The grammar wraps the keyword and the name in one node; a bare
          // "inherited" calls the base's method of the caller's own name.
          // Outside a class there is no base to call.
          TSNode name = sx_.first_child(n, k_identifier);
          if (pr_.procs[i].container != module_id_)
            pr_.call(caller, ts_node_is_null(name) ? pr_.procs[i].name : support::to_lower(sx_.text(name)),
                     Syntax::line(n), true);
        } else if (sx_.is(n, k_statement)) {
          const auto named = sx_.named_children(n);
          // A statement made of a single identifier, such as "Refresh;", is a call without
          // parentheses and has no exprCall node of its own.
          if (named.size() == 1 && sx_.is(named.front(), k_identifier))
            pr_.call(caller, support::to_lower(sx_.text(named.front())), Syntax::line(n));
        }
        // Returning true lets the walk go on into the children, which is how calls nested in
        // arguments are found.
        return true;
      });
    }
    return pr_.finish();
  }

 private:
  // Prefers the grammar's name field and falls back to the first child of a name kind. An empty
  // result means the heading has no name, and callers must test for it.
  std::string heading_name(TSNode heading) const {
    TSNode name = sx_.field(heading, f_name);
    if (ts_node_is_null(name)) name = sx_.first_child_of(heading, {k_identifier, k_generic_dot, k_generic_tpl});
    return ts_node_is_null(name) ? std::string() : sx_.text(name);
  }

  void visit(ContextWalk<std::string>& walk, TSNode n, const std::string& parent) {
    RecordBuilder& rb = pr_.rb;
    const int line = Syntax::line(n);
    switch (sx_.kind(n)) {
      case k_unit:
      case k_program:
      case k_library: {
        TSNode name_node = sx_.first_child(n, k_module_name);
        const std::string name =
            ts_node_is_null(name_node) ? support::path_stem(support::path_name(rb.path())) : sx_.text(name_node);
        // run() and the inherited check compare containers with this id, so it must be the same id
        // that is passed down as parent.
        module_id_ = make_id(rb.stem(), name);
        rb.add_node(module_id_, name, line);
        rb.add_edge(file_id_, module_id_, "contains", line);
        walk.descend(n, module_id_);
        return;
      }
      case k_decl_uses:
        for (TSNode c : sx_.children(n))
          if (sx_.is(c, k_module_name))
            rb.add_edge(parent, extraction::pascal_resolve_unit(rb.path(), sx_.text(c)), "imports", line, "import");
        return;
      case k_decl_type: {
        TSNode name_node = sx_.first_child(n, k_identifier);
        TSNode kind_node = sx_.first_child_of(n, {k_decl_class, k_decl_intf, k_decl_helper});
        // Types that are not a class, interface or helper get no node; the walk simply goes on
        // below them with the same parent.
        if (ts_node_is_null(name_node) || ts_node_is_null(kind_node)) break;
        const std::string class_id = make_id(rb.stem(), sx_.text(name_node));
        rb.add_node(class_id, sx_.text(name_node), line);
        rb.add_edge(parent, class_id, "contains", line);
        for (TSNode c : sx_.children(kind_node))
          if (sx_.is(c, k_typeref)) rb.add_edge(class_id, pr_.base_id(sx_.text(c), line), "inherits", line);
        // Descends only into the class part, with the class as the new parent, so declarations
        // inside are attached to it.
        walk.descend(kind_node, class_id);
        return;
      }
      case k_decl_proc: {
        // The linked grammar writes a forward declaration as a declProc with a
        // "forward" child; outside a defProc that is the forward form.
        if (!sx_.has_child(n, k_forward)) break;
        const std::string name = heading_name(n);
        // A dotted name is not recorded here, since a forward form declares a routine of the
        // current parent.
        if (!name.empty() && name.find('.') == std::string::npos) {
          const std::string id = make_id(parent, name);
          rb.add_node(id, name + "()", line);
          rb.add_edge(parent, id, "method", line);
        }
        return;
      }
      // Ends without descending, so a routine nested in another gets no node of its own. A
      // definition with no readable name falls through to the plain descent instead.
      case k_def_proc: {
        TSNode header = sx_.first_child(n, k_decl_proc);
        const std::string name = ts_node_is_null(header) ? std::string() : heading_name(header);
        if (name.empty()) break;
        TSNode body = sx_.first_child(n, k_block);
        const size_t dot = name.find('.');
        std::string container = parent;
        std::string short_name = name;
        if (dot != std::string::npos) {
          const std::string class_id = make_id(rb.stem(), name.substr(0, dot));
          // When the class has no node the routine stays with the parent. That in turn selects
          // "contains" below, because "method" is used only when the container changed.
          if (rb.has_node(class_id)) container = class_id;
          short_name = name.substr(dot + 1);
        }
        const std::string id = make_id(rb.stem(), name);
        const int hline = Syntax::line(header);
        rb.add_node(id, short_name + "()", hline);
        rb.add_edge(container, id, container != parent ? "method" : "contains", hline);
        // A routine without a block keeps its node but gets no ProcRecord, so the resolver can't
        // offer it as a call target.
        if (!ts_node_is_null(body)) {
          pr_.procs.push_back({id, container, support::to_lower(short_name)});
          bodies_.push_back(body);
        }
        return;
      }
      default:
        break;
    }
    walk.descend(n, parent);
  }

  Syntax sx_;
  PascalRecord pr_;
  std::string file_id_;
  std::string module_id_;
  // These nodes point into the parsed tree and are valid only as long as it exists. Entry i is the
  // body of pr_.procs[i].
  std::vector<TSNode> bodies_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(pascal_vocabulary, PASCAL_TYPES, PASCAL_FIELDS)

FileRecord extract_pascal_regex(const std::string& path) { return regex_extract(path); }

// A missing grammar or a failed load is not reported from here: both lead to the pattern path,
// which reads the file again and returns an error record if that fails.
FileRecord extract_pascal(const std::string& path) {
  ParseOutcome parsed;
  try {
    parsed = load_and_parse(path, PASCAL_GRAMMAR);
  } catch (const std::exception&) {
    parsed.file.reset();
  }
  if (!parsed.file) return regex_extract(path);
  // The local parsed outcome owns the file and stays alive until run() has returned its record.
  return PascalTreeExtractor(*parsed.file, path).run(parsed.file->root());
}

}  // namespace kelvora::extractors
