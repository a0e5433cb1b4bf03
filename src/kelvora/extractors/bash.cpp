/*
 * Walks the syntax tree of a shell script and records its functions, top-level declarations,
 * sourced files, script invocations and calls. Two preliminary passes collect all function names
 * and the variables that hold a base path, since the later passes need both complete. The
 * structure walk then adds nodes and import edges and queues each function body. Last, the call
 * pass goes over the top level and every queued body, with each call credited to the script's
 * entry node or to the enclosing function. Paths are resolved against the script's own directory,
 * and nearly all edges to other files require the target to exist on disk.
 */
#include "kelvora/extractors/bash.hpp"

#include <sys/stat.h>

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// The Kind enum and the vocabulary defined near the end of the file expand this same list, so a
// node type tested in the code has to be listed here.
#define BASH_TYPES(X)                               \
  X(program, "program")                             \
  X(function_definition, "function_definition")     \
  X(compound_statement, "compound_statement")       \
  X(command, "command")                             \
  X(declaration_command, "declaration_command")     \
  X(variable_assignment, "variable_assignment")     \
  X(command_substitution, "command_substitution")   \
  X(process_substitution, "process_substitution")   \
  X(word, "word")                                   \
  X(string, "string")                               \
  X(concatenation, "concatenation")

#define BASH_FIELDS(X) \
  X(f_name, "name")    \
  X(f_value, "value")

enum Kind { BASH_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { BASH_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice BASH_GRAMMAR{"bash", "tree_sitter_bash", "tree-sitter-bash not installed"};

// Compared with the whole command word, so `bash` is a runner and `/bin/bash` is not.
constexpr std::array<std::string_view, 5> RUNNERS{"sh", "ksh", "zsh", "bash", "dash"};
bool is_runner(std::string_view w) {
  for (auto r : RUNNERS)
    if (r == w) return true;
  return false;
}

// Matches `$(dirname "$VAR")` or `$(dirname "${VAR}")` at the start. The name is in group 1 for
// the braced form and in group 2 for the plain one.
const support::Regex& dirname_form() {
  static const support::Regex rx(
      R"re(^\$\(\s*dirname\s+"\$(?:\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))"\s*\))re");
  return rx;
}
const support::Regex& leading_variable() {
  static const support::Regex rx(R"re(^\$\{([A-Za-z_][A-Za-z0-9_]*)[^}]*\}|^\$([A-Za-z_][A-Za-z0-9_]*))re");
  return rx;
}
// Takes a whole run of leading expansions, each with an optional slash: `${A}/$B/lib.sh` leaves
// `lib.sh`.
const support::Regex& leading_expansions() {
  static const support::Regex rx(R"re(^(?:(?:\$\{[^}]*\}|\$[A-Za-z_][A-Za-z0-9_]*)/?)+)re");
  return rx;
}
// Group 1 holds the parent steps right after the dirname call: for `$(cd "$(dirname "$0")/../.."
// && pwd)` it is `/../..`.
const support::Regex& dirname_hops() {
  static const support::Regex rx(R"re(dirname[^)]*\)((?:/\.\.)*))re");
  return rx;
}

std::string strip_quotes(std::string_view text) { return support::strip_chars(support::strip(text), "'\""); }

// Compares whole segments, so a name like `..b` does not count.
bool has_dotdot_segment(std::string_view path) {
  for (const auto& part : support::split(path, "/"))
    if (part == "..") return true;
  return false;
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The substitution rule, carried down the tree instead of climbing from each
// command: `allowed` is the verdict for a command right here, `after_subst` the
// verdict once a command substitution has been met on the climb.
struct SubstState {
  // Read when a command is met: whether a call here is recorded.
  bool allowed = true;
  bool after_subst = false;
  bool inside = false;  // below any command or process substitution
};

// The state for the children of a node of this kind. In `echo $(foo)` the substitution takes over
// a false `after_subst`, so foo is not recorded. In `X=$(foo)` the assignment sets `after_subst`
// first, so foo is. A process substitution turns both off, until an assignment further down sets
// `after_subst` again.
SubstState enter(SubstState s, int kind) {
  switch (kind) {
    case process_substitution:
      return {false, false, true};
    case command_substitution:
      return {s.after_subst, s.after_subst, true};
    case variable_assignment:
      return {s.allowed, true, s.inside};
    default:
      return s;
  }
}

struct WalkCtx {
  std::string parent;  // the file's or the enclosing function's id
  SubstState subst;
  bool top = false;    // a child of the program
};

class BashExtractor {
 public:
  // The directory is made absolute at once, while the form in which the path was given is
  // remembered, because ids of invoked scripts must follow that form.
  BashExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), bash_vocabulary(), file.source()),
        rb_(path, EdgeGuard::empty_and_self),
        script_dir_(support::absolute_path(support::path_parent(path))),
        path_is_relative_(!support::is_posix_absolute(path)) {}

  FileRecord run(TSNode root) {
    file_id_ = make_id(rb_.path());
    // script_invocation() builds the same id for its target, with the same suffix, so calls
    // between scripts meet at this node.
    entry_id_ = file_id_ + "__entry";
    const std::string name = support::path_name(rb_.path());
    add_node(file_id_, name, "file", 1);
    add_node(entry_id_, name + " script", "bash_entrypoint", 1);
    rb_.add_edge(file_id_, entry_id_, "contains", 1);
    // The order is fixed: names and bases must be complete before structure() looks at commands,
    // and structure() fills the bodies that the loop below goes through.
    prescan(root);
    record_bases(root);
    structure(root);
    {
      std::unordered_set<std::string> seen;
      calls(root, entry_id_, SubstState{}, seen);
    }
    for (const auto& body : bodies_) {
      // A fresh set for each body, so every caller gets its own edge to a function it calls.
      std::unordered_set<std::string> seen;
      calls(body.node, body.function, body.subst, seen);
    }
    FileRecord record = rb_.finish(true);
    record.extra["bash_sources"] = std::move(sources_);
    return record;
  }

 private:
  struct Body {
    std::string function;
    TSNode node;
    // The state at the place of definition; the call pass starts the body with it.
    SubstState subst;
  };

  void add_node(const std::string& id, const std::string& label, const char* kind, int line) {
    if (id.empty()) return;
    Json n = Json::object();
    n["id"] = id;
    n["label"] = label;
    n["file_type"] = "code";
    n["source_file"] = rb_.path();
    n["source_location"] = loc(line);
    n["metadata"] = foundation::sanitize_metadata(Json{{"language", "bash"}, {"kind", kind}});
    rb_.add_node_record(std::move(n));
  }

  void add_edge(const std::string& source, const std::string& target, const std::string& relation, int line,
                const char* confidence, const char* context, const std::string& target_file = "") {
    // The last argument counts the optional fields set below, so it has to change along with them.
    Record e = extraction::edge_record(source, target, relation, confidence, rb_.path(), line, 1.0,
                                       (*context != 0) + !target_file.empty());
    if (*context) e["context"] = context;
    if (!target_file.empty()) e["target_file"] = target_file;
    rb_.add_edge_record(std::move(e));
  }

  // Callers pass the path as written when it was literal and the resolved target when it was built
  // from a variable.
  void add_source(const std::string& target_path, int line) {
    sources_.push_back(
        Json{{"target_path", target_path}, {"source_file", rb_.path()}, {"source_location", loc(line)}});
  }

  // The node's text, trimmed, one pair of matching quotes removed; none when
  // empty or when it holds expansion or redirection characters.
  std::optional<std::string> literal(TSNode n) const {
    if (ts_node_is_null(n)) return std::nullopt;
    std::string text = support::strip(sx_.text(n));
    if (text.empty()) return std::nullopt;
    if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0])
      text = text.substr(1, text.size() - 2);
    // The test is by substring, even inside quotes: `"a.sh"` gives `a.sh`, while `"$D/a.sh"` gives
    // none.
    for (const char* bad : {"$", "`", "<(", ">", "|", ";", "&"})
      if (text.find(bad) != std::string::npos) return std::nullopt;
    return text;
  }

  std::optional<std::string> function_name(TSNode def) const { return literal(sx_.first_child(def, word)); }

  // Falls back to the first child when the grammar gives no name field. The result can be null,
  // which literal() accepts.
  TSNode name_node(TSNode cmd) const {
    TSNode n = sx_.field(cmd, f_name);
    return ts_node_is_null(n) && ts_node_child_count(cmd) > 0 ? ts_node_child(cmd, 0) : n;
  }

  // Collects names from the whole tree, nested definitions included, so a call that precedes its
  // function's definition is still recognised.
  void prescan(TSNode root) {
    preorder(root, [&](TSNode n) {
      if (sx_.is(n, function_definition))
        if (auto name = function_name(n)) functions_.insert(*name);
      return true;
    });
  }

  void record_bases(TSNode root) {
    // Only plain assignments directly under the program count. If a variable is assigned more than
    // once, the last value that yields a base wins, wherever the `source` line stands.
    for (TSNode c : sx_.children(root)) {
      if (!sx_.is(c, variable_assignment)) continue;
      TSNode name = sx_.field(c, f_name);
      TSNode value = sx_.field(c, f_value);
      if (ts_node_is_null(name) || ts_node_is_null(value)) continue;
      const std::string var = sx_.text(name);
      if (var.empty()) continue;
      if (auto base = bash_assignment_base(sx_.text(value), script_dir_)) bases_[var] = *base;
    }
  }

  void structure(TSNode root) {
    ContextWalk<WalkCtx> walk;
    walk.run(root, WalkCtx{file_id_, SubstState{}}, [&](TSNode n, const WalkCtx& ctx) {
      const int k = sx_.kind(n);
      switch (k) {
        case function_definition: {
          auto name = function_name(n);
          // Without a literal name the whole definition is skipped, its body included.
          if (!name) return;
          const int line = Syntax::line(n);
          const std::string id = make_id(rb_.stem(), *name);
          add_node(id, *name + "()", "bash_function", line);
          add_edge(ctx.parent, id, "defines", line, "EXTRACTED", "");
          TSNode body = sx_.first_child(n, compound_statement);
          if (ts_node_is_null(body)) return;
          // The body is used twice: queued here for the call pass and walked below for nested
          // definitions, sourced files and script invocations, with this function as their parent.
          bodies_.push_back({id, body, ctx.subst});
          walk.descend(body, WalkCtx{id, ctx.subst});
          return;
        }
        case command:
          // Commands within any substitution are ignored here, even those in an assignment whose
          // calls the later pass does record.
          if (!ctx.subst.inside) command_node(n, ctx.parent);
          return;
        case declaration_command:
          if (ctx.top) declaration(n);
          return;
        default:
          // `top` is true only for direct children of the program, so an `export` inside a
          // function or an `if` adds no node.
          walk.descend(n, WalkCtx{ctx.parent, enter(ctx.subst, k), k == program});
      }
    });
  }

  void declaration(TSNode n) {
    // One node per assignment: `export A=1 B=2` gives two, while a name without a value gives
    // none.
    for (TSNode c : sx_.children(n)) {
      if (!sx_.is(c, variable_assignment)) continue;
      const std::string name = sx_.text(sx_.field(c, f_name));
      if (name.empty()) continue;
      const int line = Syntax::line(c);
      const std::string id = make_id(rb_.stem(), name);
      add_node(id, name, "code", line);
      add_edge(file_id_, id, "defines", line, "EXTRACTED", "");
    }
  }

  void command_node(TSNode cmd, const std::string& parent) {
    TSNode name = name_node(cmd);
    const auto word_text = literal(name);
    std::vector<TSNode> args;
    for (TSNode c : sx_.children(cmd)) {
      // The name may itself be a word or string, so it must be kept out of the arguments.
      if (ts_node_eq(c, name)) continue;
      const int k = sx_.kind(c);
      if (k == word || k == string || k == concatenation) args.push_back(c);
    }
    // A function of the script takes precedence over `source`, a runner or a .sh name; the call
    // pass records the call.
    const bool is_function = word_text && functions_.count(*word_text);
    if (is_function) return;
    if (word_text && (*word_text == "source" || *word_text == ".")) {
      if (!args.empty()) source_command(args[0], Syntax::line(cmd));
      return;
    }
    script_invocation(cmd, name, word_text, args, parent);
  }

  void source_command(TSNode arg, int line) {
    const std::string text = strip_quotes(sx_.text(arg));
    // 1. A literal path.
    if (!text.empty() && (text[0] == '.' || text[0] == '/')) {
      const std::string target = support::resolve_path(support::path_join(script_dir_, text));
      // Anything that exists is accepted here, and `..` is allowed since the path is literal. A
      // missing target adds nothing, not even an import by name.
      if (exists(target)) {
        add_edge(file_id_, make_id(target), "imports_from", line, "EXTRACTED", "import", target);
        add_source(text, line);
      }
      return;
    }
    const bool has_dollar = text.find('$') != std::string::npos;
    // 2. The dirname of a variable, then a literal rest.
    if (has_dollar) {
      if (auto m = dirname_form().search(text)) {
        const std::string var = m->matched(1) ? m->group(1) : m->group(2);
        auto base_it = bases_.find(var);
        // With SELF recorded as /p/bin/run.sh, `$(dirname "$SELF")/lib/a.sh` has the base /p/bin
        // and the target /p/bin/lib/a.sh.
        const std::string base = support::path_parent(base_it != bases_.end() ? base_it->second : script_dir_);
        std::string rest = text.substr(m->end(0));
        // Leading slashes go, so that the rest is joined as a relative path.
        rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
        if (rest.empty() || rest.find('$') != std::string::npos || has_dotdot_segment(rest)) return;
        const std::string target = support::resolve_path(support::path_join(base, rest));
        if (is_file(target)) {
          add_edge(file_id_, make_id(target), "imports_from", line, "INFERRED", "import", target);
          add_source(target, line);
        }
        return;
      }
      // 3. Built from a variable.
      std::string var;
      if (auto m = leading_variable().search(text)) var = m->matched(1) ? m->group(1) : m->group(2);
      auto base_it = var.empty() ? bases_.end() : bases_.find(var);
      const bool recorded = base_it != bases_.end();
      // `..` is let through only for a recorded variable, where the ceiling below limits how far
      // it can climb.
      const auto suffix = bash_source_suffix(text, recorded);
      if (!suffix) return;
      std::string target;
      std::string ceiling;
      if (recorded) {
        target = support::normalize_path(support::path_join(base_it->second, *suffix));
        // One level above the base is allowed. With DIR as /p/bin, `$DIR/../lib/a.sh` becomes
        // /p/lib/a.sh and passes, while `$DIR/../../x.sh` becomes /x.sh and is refused.
        ceiling = support::path_parent(base_it->second);
      } else {
        // For an unknown variable, the script's own directory stands in for its value.
        target = support::resolve_path(support::path_join(script_dir_, *suffix));
        ceiling = script_dir_;
      }
      if (within_tree(ceiling, target) && is_file(target)) {
        add_edge(file_id_, make_id(target), "imports_from", line, "INFERRED", "import", target);
        add_source(target, line);
      }
      return;
    }
    // 4. A plain name beside the script, else an import by name.
    if (!text.empty() && is_file(support::path_join(script_dir_, text))) {
      const std::string target = support::resolve_path(support::path_join(script_dir_, text));
      add_edge(file_id_, make_id(target), "imports_from", line, "INFERRED", "import", target);
      add_source(text, line);
      return;
    }
    // Reached when no such file lies beside the script: the name alone becomes the target, and a
    // name with an empty id is dropped.
    const std::string id = make_id(text);
    if (!id.empty()) add_edge(file_id_, id, "imports", line, "EXTRACTED", "import");
  }

  void script_invocation(TSNode cmd, TSNode name, const std::optional<std::string>& word_text,
                         const std::vector<TSNode>& args, const std::string& parent) {
    std::optional<std::string> candidate;
    if (word_text && support::ends_with(*word_text, ".sh")) candidate = word_text;
    // Only the first argument is considered, and it replaces any earlier candidate.
    if (word_text && is_runner(*word_text) && !args.empty()) candidate = literal(args[0]);
    if (!candidate) {
      const std::string text = strip_quotes(sx_.text(name));
      // For a name such as `"$DIR/build.sh"` the part after the variable is looked up beside the
      // script.
      if (support::ends_with(text, ".sh") && text.find('$') != std::string::npos) candidate = bash_source_suffix(text);
    }
    if (!candidate || !support::ends_with(*candidate, ".sh")) return;
    const std::string target = support::resolve_path(support::path_join(script_dir_, *candidate));
    if (!is_file(target)) return;
    std::string target_path = target;
    // Ids are made from paths, so a script given by a relative path needs relative targets too, or
    // the edge would not meet the other script's entry node. A target outside the current
    // directory keeps its full path.
    if (path_is_relative_) {
      std::string rel;
      if (support::relative_to(target, support::resolve_path(support::current_dir()), rel)) target_path = rel;
    }
    // Commands outside functions are credited to the entry node, not to the file node.
    const std::string caller = parent == file_id_ ? entry_id_ : parent;
    add_edge(caller, make_id(target_path) + "__entry", "calls", Syntax::line(cmd), "EXTRACTED", "script_invocation",
             target_path);
  }

  // Commands below `from` (not `from` itself), definitions skipped.
  void calls(TSNode from, const std::string& caller, SubstState start, std::unordered_set<std::string>& seen) {
    struct Item {
      TSNode node;
      SubstState subst;  // the state for this node's children
    };
    std::vector<Item> stack{{from, start}};
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      // Children are pushed last to first, so they are popped in source order and the recorded
      // line is that of the first call.
      for (uint32_t i = ts_node_child_count(item.node); i-- > 0;) {
        TSNode c = ts_node_child(item.node, i);
        const int k = sx_.kind(c);
        // Function bodies are walked on their own, so their calls are not credited to the
        // enclosing code as well.
        if (k == function_definition) continue;
        stack.push_back({c, enter(item.subst, k)});
      }
      if (!ts_node_eq(item.node, from) && sx_.is(item.node, command) && item.subst.allowed)
        call(item.node, caller, seen);
    }
  }

  void call(TSNode cmd, const std::string& caller, std::unordered_set<std::string>& seen) {
    const auto name = literal(name_node(cmd));
    if (!name) return;
    const int line = Syntax::line(cmd);
    if (functions_.count(*name)) {
      const std::string target = make_id(rb_.stem(), *name);
      // One edge per caller and function, at the first call's line.
      if (seen.insert(target).second) add_edge(caller, target, "calls", line, "EXTRACTED", "call");
      return;
    }
    if (*name == "source" || *name == "." || is_runner(*name)) return;
    // Deduplicates per caller and name across the whole file. The zero byte keeps pairs such as
    // "ab" with "c" and "a" with "bc" apart.
    std::string key = caller;
    key.push_back('\0');
    key += *name;
    if (!raw_seen_.insert(std::move(key)).second) return;
    Json raw = Json::object();
    raw["language"] = "bash";
    raw["callee"] = *name;
    raw["caller_nid"] = caller;
    raw["source_file"] = rb_.path();
    raw["source_location"] = loc(line);
    rb_.raw_calls().push_back(extraction::make_record(std::move(raw)));
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string script_dir_;
  bool path_is_relative_;
  std::string file_id_;
  std::string entry_id_;
  std::unordered_set<std::string> functions_;
  // Variable name to absolute path, filled by record_bases() and only read afterwards.
  std::unordered_map<std::string, std::string> bases_;
  std::vector<Body> bodies_;
  std::unordered_set<std::string> raw_seen_;
  Json sources_ = Json::array();
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(bash_vocabulary, BASH_TYPES, BASH_FIELDS)

std::optional<std::string> bash_source_suffix(std::string_view raw, bool allow_dotdot) {
  // `${DIR}/lib/a.sh` gives `lib/a.sh`. A bare `$DIR` leaves nothing, and `$A/x$B.sh` still holds
  // an expansion, so both give none.
  std::string rest(raw);
  if (auto m = leading_expansions().match(rest)) rest = rest.substr(m->end(0));
  size_t b = 0;
  while (b < rest.size() && rest[b] == '/') ++b;
  rest = rest.substr(b);
  if (rest.empty() || rest.find('$') != std::string::npos) return std::nullopt;
  if (!allow_dotdot && has_dotdot_segment(rest)) return std::nullopt;
  return rest;
}

bool within_tree(std::string_view ceiling, std::string_view target) {
  // Both sides are normalised first, so `..` segments cannot make an outside path look like one
  // below the ceiling.
  const std::string c = support::normalize_path(ceiling);
  const std::string t = support::normalize_path(target);
  if (c == t) return true;
  if (c == "/") return !t.empty() && t[0] == '/';
  // The slash after the prefix is required: /p/ab is not inside /p/a. The root is handled above
  // because it already ends in that slash.
  return t.size() > c.size() && t.compare(0, c.size(), c) == 0 && t[c.size()] == '/';
}

std::optional<std::string> bash_assignment_base(std::string_view value, const std::string& script_dir) {
  const std::string text = strip_quotes(value);
  if (text.empty()) return std::nullopt;
  // The script's own directory, moved up once for each `..` after the dirname call: from /p/a/bin,
  // `/../..` gives /p.
  if (text.find("dirname") != std::string::npos &&
      (text.find("BASH_SOURCE") != std::string::npos || text.find("$0") != std::string::npos)) {
    std::string dir = script_dir;
    if (auto m = dirname_hops().search(text)) {
      const std::string hops = m->group(1);
      for (size_t at = hops.find(".."); at != std::string::npos; at = hops.find("..", at + 2))
        dir = support::path_parent(dir);
    }
    return dir;
  }
  // Any other expansion has no value known here, so no base is recorded. What remains is literal:
  // `DIR=lib` gives lib under the script's directory, whether or not it exists.
  if (text.find('$') != std::string::npos || text.find('`') != std::string::npos) return std::nullopt;
  if (support::is_posix_absolute(text)) return text;
  return support::path_join(script_dir, text);
}

FileRecord extract_bash(const std::string& path) { return run_extractor<BashExtractor>(path, BASH_GRAMMAR); }

}  // namespace kelvora::extractors
