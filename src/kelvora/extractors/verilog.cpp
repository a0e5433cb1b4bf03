/*
 * Fills one record in two passes over the same source. tree_pass() walks the syntax tree for
 * modules, functions, tasks, imports and instantiations and skips class subtrees; TextPass then
 * finds the classes with regular expressions in the comment-stripped text. The order matters,
 * because TextPass seeds its label map from the nodes already in the builder, so a class that
 * names a module or package found earlier links to that node. The functions in detail split type
 * lists and pull type names out of them for the text pass.
 */
#include "kelvora/extractors/verilog.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// The grammar has no "module_type" field: an instantiation's type is always
// its first identifier.
#define SV_TYPES(X)                                             \
  X(class_declaration, "class_declaration")                     \
  X(interface_class_declaration, "interface_class_declaration") \
  X(module_declaration, "module_declaration")                   \
  X(module_header, "module_header")                             \
  X(function_declaration, "function_declaration")               \
  X(function_body_declaration, "function_body_declaration")     \
  X(function_identifier, "function_identifier")                 \
  X(task_declaration, "task_declaration")                       \
  X(task_body_declaration, "task_body_declaration")             \
  X(task_identifier, "task_identifier")                         \
  X(package_import_declaration, "package_import_declaration")   \
  X(package_import_item, "package_import_item")                 \
  X(module_instantiation, "module_instantiation")               \
  X(checker_instantiation, "checker_instantiation")             \
  X(simple_identifier, "simple_identifier")

// No grammar field is read, but the vocabulary definition at the end still takes a field list.
#define SV_FIELDS(X)

enum Kind { SV_TYPES(KELVORA_VOCAB_ENUM) };

const GrammarChoice SV_GRAMMAR{"verilog", "tree_sitter_verilog", VERILOG_MISSING_TEXT};

template <size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Every node and edge of this extractor carries a confidence score.
bool add_scored_node(RecordBuilder& rb, const std::string& id, const std::string& label, int line) {
  Json n = Json::object();
  n["id"] = id;
  n["label"] = label;
  n["file_type"] = "code";
  n["source_file"] = rb.path();
  n["source_location"] = loc(line);
  n["confidence_score"] = 1.0;
  return rb.add_node_record(std::move(n));
}

void add_scored_edge(RecordBuilder& rb, const std::string& source, const std::string& target,
                     const std::string& relation, int line, const std::string& context = "") {
  rb.add_edge_record(scored_edge(source, target, relation, rb.path(), loc(line), context));
}

// ---- tree pass ----

class VerilogExtractor {
 public:
  VerilogExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), verilog_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = make_id(rb_.path());
    add_scored_node(rb_, file_id_, support::path_name(rb_.path()), 1);
    tree_pass(root);
    augment_systemverilog_semantics(support::utf8_sanitize(sx_.source()), rb_.stem(), file_id_, rb_);
    return rb_.finish(false);
  }

 private:
  // The first identifier at or below `n` in document order. Names sit a few
  // levels below their declaration, so callers start at the part that holds the name.
  std::optional<std::string> first_identifier(TSNode n) const {
    // Once a name is found every later visit returns false without touching it, so the first
    // identifier stays even if the walk goes on to siblings.
    std::optional<std::string> found;
    preorder(n, [&](TSNode c) {
      if (found) return false;
      if (sx_.is(c, simple_identifier)) {
        found = sx_.text(c);
        return false;
      }
      return true;
    });
    return found;
  }

  // Goes through the body to the identifier part before looking for a name, because the first
  // identifier of the whole declaration can be a user-defined return type. A declaration without
  // that part gives nothing.
  std::optional<std::string> declared_name(TSNode decl, int body_kind, int ident_kind) const {
    TSNode ident = sx_.first_child(sx_.first_child(decl, body_kind), ident_kind);
    if (ts_node_is_null(ident)) return std::nullopt;
    return first_identifier(ident);
  }

  // The context carried down the walk is the id of the enclosing module, empty outside one. A case
  // either descends itself and returns, or breaks to the shared descend at the end, so a node is
  // not walked twice.
  void tree_pass(TSNode root) {
    ContextWalk<std::string> walk;
    walk.run(root, "", [&](TSNode n, const std::string& module) {
      const int line = Syntax::line(n);
      switch (sx_.kind(n)) {
        case class_declaration:
        case interface_class_declaration:
          return;  // the text pass reads classes
        case module_declaration: {
          TSNode header = sx_.first_child(n, module_header);
          const auto name = ts_node_is_null(header) ? std::nullopt : first_identifier(header);
          // A module whose name cannot be read gets no node; its contents are still walked and
          // belong to the outer context.
          if (!name) return walk.descend(n, module);
          const std::string id = make_id(rb_.stem(), *name);
          add_scored_node(rb_, id, *name, line);
          add_scored_edge(rb_, file_id_, id, "defines", line);
          // From here down the module's id is the context, so its functions, imports and
          // instantiations hang on it and not on the file.
          return walk.descend(n, id);
        }
        case function_declaration:
        case task_declaration: {
          const bool function = sx_.is(n, function_declaration);
          const auto name = function ? declared_name(n, function_body_declaration, function_identifier)
                                     : declared_name(n, task_body_declaration, task_identifier);
          if (name) {
            // The id is built on the parent's id, so functions of the same name in two modules
            // stay apart.
            const std::string& parent = module.empty() ? file_id_ : module;
            const std::string id = make_id(parent, *name);
            add_scored_node(rb_, id, function ? *name + "()" : *name, line);
            add_scored_edge(rb_, parent, id, "contains", line);
          }
          break;
        }
        case package_import_declaration:
          for (TSNode item : sx_.children(n)) {
            if (!sx_.is(item, package_import_item)) continue;
            const std::string text = sx_.text(item);
            // Both "pkg::*" and "pkg::item" give "pkg". Without "::" the find yields npos and the
            // whole text is kept.
            const std::string name = support::strip(text.substr(0, text.find("::")));
            if (name.empty()) continue;
            // Made from the name alone, without the file's stem, so imports of one package in
            // several files share an id.
            const std::string id = make_id(name);
            add_scored_node(rb_, id, name, line);
            add_scored_edge(rb_, module.empty() ? file_id_ : module, id, "imports_from", line);
          }
          break;
        case module_instantiation:
        case checker_instantiation: {
          // Without an enclosing module there is no owner for the edge, so the instantiation is
          // skipped.
          if (module.empty()) break;
          const auto type = first_identifier(n);
          if (type && !support::strip(*type).empty()) {
            const std::string name = support::strip(*type);
            // As with packages, the id leaves out the stem, so one type instantiated from several
            // files is one node.
            const std::string id = make_id(name);
            add_scored_node(rb_, id, name, line);
            add_scored_edge(rb_, module, id, "instantiates", line);
          }
          break;
        }
        default:
          break;
      }
      walk.descend(n, module);
    });
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
};

// ---- text pass ----

const std::string SV_PARENS_INNER = R"((?:[^()]|\([^()]*\))*)";
// The inner pattern allows one nested level of parentheses, so "(a, b#(c))" matches as a whole.
// These strings are built at start-up in the order they are defined, so each must stay below those
// it uses.
const std::string SV_PARENS = "\\(" + SV_PARENS_INNER + "\\)";
const std::string SV_TYPE = "[A-Za-z_]\\w*(?:\\s*#\\s*" + SV_PARENS + ")?";

// Group 1 is "interface" when present, 2 the name, 3 the header up to its semicolon and 4 the body
// up to the first endclass.
const support::Regex& class_re() {
  static const support::Regex re =
      py_regex(R"(\b(?:(interface)\s+)?class\s+(\w+)([^;{]*)\s*;(.*?)\bendclass\b)", support::Regex::DOTALL);
  return re;
}
// The named group counts as group 1, which puts the return type in 2, the name in 3 and the
// parameter list in 4; one_class() relies on these numbers.
const support::Regex& func_re() {
  static const support::Regex re = py_regex("^\\s*(?<kw>function)\\s+(" + SV_TYPE + ")\\s+(\\w+)\\s*\\((" +
                                                SV_PARENS_INNER + ")\\)\\s*;",
                                            support::Regex::MULTILINE);
  return re;
}
// Group 1 is the type. In "input packet p" the direction is passed over, "packet" is captured, and
// the "p" after the space shows that a name follows.
const support::Regex& param_re() {
  static const support::Regex re =
      py_regex("\\s*(?:input|output|inout|ref|const\\s+ref)?\\s*(" + SV_TYPE + ")\\s+\\w");
  return re;
}
// Matches one row of the form type, name, semicolon, after any number of qualifiers: "rand packet
// p;" captures "packet". A row with an initial value or a list of names does not match.
const support::Regex& field_re() {
  static const support::Regex re = py_regex(
      R"(^\s*(?:(?:rand|randc|local|protected|static|const|automatic|var)\s+)*([A-Za-z_]\w*(?:\s*#\s*\([^;]+?\))?)\s+\w+\s*;)");
  return re;
}
const support::Regex& function_stretch_re() {
  static const support::Regex re = py_regex(R"(\bfunction\b.*?\bendfunction\b)", support::Regex::DOTALL);
  return re;
}

// Only the line breaks of a removed stretch stay, so lines keep their numbers.
std::string keep_line_breaks(std::string_view removed) {
  return std::string(static_cast<size_t>(std::count(removed.begin(), removed.end(), '\n')), '\n');
}

// Copies the text between matches and leaves only line breaks in their place. Line numbers in the
// result agree with the input, but character offsets do not.
std::string blank_matches(const support::Regex& re, const std::string& text) {
  std::string out;
  size_t at = 0;
  for (const auto& m : re.find_all(text)) {
    out.append(text, at, m.start() - at);
    out += keep_line_breaks(std::string_view(text).substr(m.start(), m.end() - m.start()));
    at = m.end();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// `class` of a forward declaration ("typedef class X;") names a class
// declared elsewhere; its "body" would run into the next class.
bool after_typedef(const std::string& text, size_t at) {
  // Steps back over white space to the end of the word before the match.
  size_t e = at;
  while (e > 0 && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\n' || text[e - 1] == '\r')) --e;
  constexpr std::string_view word = "typedef";
  if (e == at || e < word.size() || text.compare(e - word.size(), word.size(), word) != 0) return false;
  const size_t b = e - word.size();
  if (b == 0) return true;
  // The word must be exactly "typedef": in "my_typedef class" the underscore before it rules it
  // out. Bytes from 0x80 up belong to a multi-byte character and count as part of a word.
  const unsigned char before = static_cast<unsigned char>(text[b - 1]);
  return !(std::isalnum(before) || before == '_' || before >= 0x80);
}

class TextPass {
 public:
  TextPass(const std::string& text, const std::string& stem, const std::string& file_id, RecordBuilder& rb)
      : text_(detail::sv_strip_comments(text)), lines_(text_), stem_(stem), file_id_(file_id), rb_(rb) {
    // When two nodes share a label, the later one wins.
    for (const auto& n : rb_.nodes()) labels_[extraction::str_field(*n, "label")] = extraction::str_field(*n, "id");
  }

  void run() {
    size_t pos = 0;
    while (pos <= text_.size()) {
      auto m = class_re().search(text_, pos);
      if (!m) break;
      if (after_typedef(text_, m->start())) {
        // For "typedef class A; class B; ... endclass" the match is named A but runs to the end of
        // B. Resuming at the end of the header, just before the first semicolon, lets the next
        // search find B.
        pos = m->start(3) == std::string::npos ? m->end() : m->end(3);
        continue;
      }
      one_class(*m);
      pos = m->end() > m->start() ? m->end() : m->start() + 1;
    }
  }

 private:
  // The id of a label, or a file-scoped node made for it at this line.
  std::string resolve(const std::string& label, int line) {
    if (auto hit = labels_.find(label); hit != labels_.end()) return hit->second;
    // Same recipe as in one_class(), so a type used before its class is declared in this file
    // already has the id the class will get.
    const std::string id = make_id(stem_, label);
    add_scored_node(rb_, id, label, line);
    labels_[label] = id;
    return id;
  }

  // A type argument keeps its own role as context: the field "fifo #(pkt) q;" gives a "field" edge
  // to fifo and a "generic_arg" edge to pkt.
  void references(const std::string& owner, const TypeRefs& refs, const std::string& context, int line) {
    for (const auto& [name, role] : refs)
      add_scored_edge(rb_, owner, resolve(name, line), "references", line, role == "generic_arg" ? role : context);
  }

  void one_class(const support::RegexMatch& m) {
    const std::string name = m.group(2);
    const std::string header = m.group(3);
    const std::string body = m.group(4);
    const int line = lines_(m.start());
    std::set<std::string> skip;
    // Type parameters are placeholders: in "class fifo #(type T = int);" T goes into skip, so
    // fields and methods that use T do not create a node for it.
    static const support::Regex type_param = py_regex(R"(\btype\s+(\w+))");
    for (const auto& t : type_param.find_all(header)) skip.insert(t.group(1));

    const std::string id = make_id(stem_, name);
    add_scored_node(rb_, id, name, line);
    // Set before the header and body are read, so a class that mentions itself resolves to this
    // node.
    labels_[name] = id;
    add_scored_edge(rb_, file_id_, id, "defines", line);

    static const support::Regex extends = py_regex(R"(\bextends\s+(\w+))");
    if (auto e = extends.search(header)) add_scored_edge(rb_, id, resolve(e->group(1), line), "inherits", line);
    static const support::Regex implements = py_regex(R"(\bimplements\s+([^;{]+))");
    if (auto i = implements.search(header)) {
      // Splitting outside parentheses and then cutting at "#" turns "a#(x, y), b" into a and b.
      for (const auto& piece : detail::sv_split_type_list(i->group(1))) {
        const std::string iface = support::strip(piece.substr(0, piece.find('#')));
        if (!iface.empty()) add_scored_edge(rb_, id, resolve(iface, line), "implements", line);
      }
    }

    // Fields, with method bodies blanked so their locals are not read as fields.
    const int body_line = lines_(m.start(4));
    const std::string fields_text = blank_matches(function_stretch_re(), body);
    int k = 0;
    for (const auto& row : support::split(fields_text, "\n")) {
      if (auto f = field_re().match(row)) {
        references(id, detail::sv_collect_type_refs(f->group(1), false, skip), "field", body_line + k);
      }
      // Counts every row, matched or not. Row 0 is the rest of the line on which the header ends,
      // and blanked methods keep their line breaks, so body_line + k is the row's line in the
      // file.
      ++k;
    }

    // Reads the unblanked body, since the functions are gone from fields_text.
    for (const auto& f : func_re().find_all(body)) {
      // Measured at the keyword, because the match itself can begin on blank lines above it.
      // f.start(1) counts from the start of the body, hence the added m.start(4).
      const int fline = lines_(m.start(4) + f.start(1));
      // Built on the class id, so methods of the same name in two classes stay apart.
      const std::string method = make_id(id, f.group(3));
      add_scored_node(rb_, method, f.group(3), fline);
      labels_[f.group(3)] = method;
      add_scored_edge(rb_, id, method, "method", fline);
      references(method, detail::sv_collect_type_refs(f.group(2), false, skip), "return_type", fline);
      for (const auto& param : detail::sv_split_type_list(f.group(4))) {
        if (auto p = param_re().match(param))
          references(method, detail::sv_collect_type_refs(p->group(1), false, skip), "parameter_type", fline);
      }
    }
  }

  std::string text_;
  LineIndex lines_;
  const std::string& stem_;
  const std::string& file_id_;
  RecordBuilder& rb_;
  std::unordered_map<std::string, std::string> labels_;
};

}  // namespace

namespace detail {

std::string sv_strip_comments(const std::string& text) {
  static const support::Regex block = py_regex(R"(/\*.*?\*/)", support::Regex::DOTALL);
  static const support::Regex line = py_regex(R"(//[^\n]*)");
  // A line comment is cut up to its line break but not including it, so with the breaks kept from
  // block comments the line numbers still fit the source.
  return line.sub(blank_matches(block, text), "");
}

std::vector<std::string> sv_split_type_list(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  auto piece = [&](size_t end) {
    std::string p = support::strip(text.substr(start, end - start));
    if (!p.empty()) out.push_back(std::move(p));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray closing parenthesis cannot take the depth below zero, so commas after it still
      // split.
      depth = std::max(0, depth - 1);
    } else if (c == ',' && depth == 0) {
      piece(i);
      start = i + 1;
    }
  }
  piece(text.size());
  return out;
}

// Takes the leading name, then recurses into the arguments after "#". "fifo #(pkt, map #(int,
// key))" gives fifo as "type" and pkt, map and key as "generic_arg"; int is built in and dropped.
TypeRefs sv_collect_type_refs(std::string_view type_text, bool generic, const std::set<std::string>& skip) {
  TypeRefs out;
  const std::string text = support::strip(type_text);
  if (text.empty()) return out;
  static const support::Regex lead = py_regex(R"([A-Za-z_]\w*)");
  if (auto m = lead.match(text)) {
    const std::string name = m->group(0);
    if (!among(SV_BUILTIN_TYPES, name) && !among(SV_NON_TYPE_WORDS, name) && skip.count(name) == 0)
      out.emplace_back(name, generic ? "generic_arg" : "type");
  }
  // Searched even when the leading name was dropped, so "mailbox #(pkt)" still yields pkt.
  static const support::Regex args = py_regex("#\\s*\\((" + SV_PARENS_INNER + ")\\)");
  if (auto a = args.search(text)) {
    for (const auto& piece : sv_split_type_list(a->group(1))) {
      // front() needs a character, and the splitter has already dropped empty pieces.
      if (piece.front() == '.') continue;  // a named parameter assignment
      for (auto& ref : sv_collect_type_refs(piece, true, skip)) out.push_back(std::move(ref));
    }
  }
  return out;
}

}  // namespace detail

void augment_systemverilog_semantics(const std::string& text, const std::string& stem, const std::string& file_id,
                                     RecordBuilder& record) {
  TextPass(text, stem, file_id, record).run();
}

KELVORA_DEFINE_VOCABULARY(verilog_vocabulary, SV_TYPES, SV_FIELDS)

FileRecord extract_verilog(const std::string& path) { return run_extractor<VerilogExtractor>(path, SV_GRAMMAR); }

}  // namespace kelvora::extractors
