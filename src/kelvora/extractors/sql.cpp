/*
 * Turns one SQL source into graph records: tables, views, routines, triggers and indexes become
 * nodes, and references, reads and trigger or index targets become edges. SqlExtractor first
 * collects the names of created tables and views, then walks the syntax tree, so a statement can
 * refer to a table defined further down. Regular expressions over the text then add references the
 * walk did not record and, when the tree has errors, routines it lost. scan_sql serves that last
 * step by blanking literals and comments without moving any offset. The steps share tables_ and
 * references_, so their order matters.
 */
#include "kelvora/extractors/sql.hpp"

#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

const char* const SQL_MISSING_TEXT =
    "tree_sitter_sql not installed. Install the SQL grammar package tree-sitter-sql (the \"sql\" optional group)";

namespace {

// One list feeds both the Kind enum and the vocabulary definition, so a node type is added here
// once and the two stay in step. The string must be the grammar's own type name.
#define SQL_TYPES(X)                                \
  X(statement, "statement")                         \
  X(transaction, "transaction")                     \
  X(error, "ERROR")                                 \
  X(create_table, "create_table")                   \
  X(create_view, "create_view")                     \
  X(create_function, "create_function")             \
  X(alter_table, "alter_table")                     \
  X(create_trigger, "create_trigger")               \
  X(create_index, "create_index")                   \
  X(object_reference, "object_reference")           \
  X(column_definitions, "column_definitions")       \
  X(column_definition, "column_definition")         \
  X(constraints, "constraints")                     \
  X(constraint, "constraint")                       \
  X(add_constraint, "add_constraint")               \
  X(keyword_references, "keyword_references")       \
  X(keyword_trigger, "keyword_trigger")             \
  X(keyword_for, "keyword_for")                     \
  X(keyword_on, "keyword_on")                       \
  X(identifier, "identifier")                       \
  X(literal, "literal")                             \
  X(cte, "cte")                                     \
  X(from, "from")                                   \
  X(join, "join")                                   \
  X(relation, "relation")

// The list is empty because the code here finds children by node type and position, not by grammar
// field; the vocabulary macro still takes a field list.
#define SQL_FIELDS(X)

enum Kind { SQL_TYPES(KELVORA_VOCAB_ENUM) };

// The grammar's module name leads the refusal text: "... is installed but failed to load: <reason>".
const GrammarChoice SQL_GRAMMAR{"sql", "tree_sitter_sql is installed but", SQL_MISSING_TEXT};

// Compiled on first use and then shared by the fallback in create_table and by table_text_pass.
const support::Regex& references_rx() {
  static const support::Regex rx(R"(\bREFERENCES\s+([\w$]+))", support::Regex::ICASE);
  return rx;
}

// Counts from the start of the text on each call and gives a 1-based line. An offset past the end
// gives the last line.
int line_at(std::string_view text, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') ++line;
  return line;
}

using CteSet = std::shared_ptr<const std::set<std::string>>;

// Holds the state of a single run. Names resolve through tables_, so prepass has to fill it before
// any edge is made; references_ tells the later text pass which pairs the walk has already linked.
class SqlExtractor {
 public:
  SqlExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), sql_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    // Must come first, since object() hangs its "contains" edges on this id.
    file_id_ = rb_.add_unlocated_file_node();
    prepass(root);
    for (TSNode c : sx_.children(root)) {
      if (sx_.is(c, statement)) {
        // A statement is only a wrapper here, so its children are the starting points; the other
        // accepted top-level nodes are walked whole.
        for (TSNode s : sx_.children(c)) walk(s);
      } else if (sx_.is(c, transaction) || sx_.is(c, error) || is_firebird_top(c)) {
        walk(c);
      }
    }
    const std::string text(sx_.source());
    // Runs after the walk because it skips the pairs that reference() has stored.
    table_text_pass(text);
    // Routines are searched for in the text only if the parser reported an error somewhere in the
    // tree.
    if (ts_node_has_error(root)) recovery_scan(text);
    return rb_.finish(false);
  }

 private:
  // Firebird node types come from grammar builds that have them.
  static bool is_firebird_top(TSNode n) {
    const char* t = ts_node_type(n);
    return std::strcmp(t, "fb_proc_or_trigger") == 0 || std::strcmp(t, "set_term") == 0 ||
           std::strcmp(t, "declare_external_function") == 0;
  }

  void object(const std::string& id, const std::string& label, int line) {
    // The "contains" edge is added only when add_node returns true, so calling this again for a
    // node that was not added leaves no second edge.
    if (rb_.add_node(id, label, line)) rb_.add_edge(file_id_, id, "contains", line);
  }

  std::string table_of(const std::string& name) {
    // The lookup ignores case and quoting through norm_ident, while the stub for an unknown table
    // gets the name as written.
    if (auto it = tables_.find(norm_ident(name)); it != tables_.end()) return it->second;
    return rb_.add_stub(name);
  }

  void reference(const std::string& from, const std::string& name, int line) {
    const std::string target = table_of(name);
    rb_.add_edge(from, target, "references", line);
    // The NUL between the ids keeps pairs apart: without it "a" with "bc" and "ab" with "c" would
    // give the same key. The pair is stored but not tested here; table_text_pass does the testing.
    references_.insert(from + '\0' + target);
  }

  // Looks at direct children only. An empty result means the statement has no usable name, and the
  // callers then skip it.
  std::string name_of(TSNode stmt) const {
    TSNode ref = sx_.first_child(stmt, object_reference);
    return ts_node_is_null(ref) ? "" : sx_.text(ref);
  }

  // The first object reference after the first child of kind `after`.
  TSNode ref_after(TSNode n, int after) const {
    // The keyword decides which reference counts: in a constraint with REFERENCES t (id) the
    // result is t, whatever references stood before the keyword. A null node is returned when the
    // keyword or the reference is absent.
    bool seen = false;
    for (TSNode c : sx_.children(n)) {
      if (sx_.is(c, after)) seen = true;
      else if (seen && sx_.is(c, object_reference)) return c;
    }
    return TSNode{};
  }

  // Registers each named table and view under its normalized full name, then adds short names for
  // the qualified ones, so that "orders" can find "sales.orders".
  void prepass(TSNode root) {
    preorder(root, [&](TSNode n) {
      if (sx_.is(n, create_table) || sx_.is(n, create_view)) {
        const std::string name = name_of(n);
        if (!name.empty()) tables_[norm_ident(name)] = make_id(rb_.stem(), name);
      }
      return true;
    });
    // The short names are gathered in a separate map because inserting into tables_ while looping
    // over it could invalidate the iterator.
    std::unordered_map<std::string, std::set<std::string>> bare;
    for (const auto& [key, id] : tables_) {
      const size_t dot = key.rfind('.');
      // Only the last part is kept: "db.sales.orders" is filed under "orders".
      if (dot != std::string::npos) bare[key.substr(dot + 1)].insert(id);
    }
    // A short name is added only when it is unambiguous and not itself a table. With "a.orders"
    // and "b.orders" there are two ids, so plain "orders" stays unknown and table_of makes a stub
    // for it.
    for (const auto& [name, ids] : bare)
      if (ids.size() == 1 && !tables_.count(name)) tables_[name] = *ids.begin();
  }

  void walk(TSNode top) {
    preorder(top, [&](TSNode n) {
      handle(n);
      return true;
    });
  }

  // Adds the records for one node. The line of the statement is used for its node and for the
  // edges made directly here, even when a clause stands further down.
  void handle(TSNode n) {
    const int line = Syntax::line(n);
    switch (sx_.kind(n)) {
      case create_table: {
        const std::string name = name_of(n);
        if (name.empty()) return;
        const std::string id = make_id(rb_.stem(), name);
        object(id, name, line);
        tables_[norm_ident(name)] = id;
        for (TSNode defs : sx_.children(n)) {
          if (!sx_.is(defs, column_definitions)) continue;
          // Names the tree has yielded for this definition list, normalized, so that the text
          // fallback below does not report them a second time.
          std::set<std::string> noted;
          for (TSNode c : sx_.children(defs)) {
            // A foreign key can sit on a column or in a table-level constraint. Both are put in
            // one list so that the same REFERENCES lookup handles them.
            std::vector<TSNode> items;
            if (sx_.is(c, column_definition)) items.push_back(c);
            if (sx_.is(c, constraints))
              for (TSNode k : sx_.children(c))
                if (sx_.is(k, constraint)) items.push_back(k);
            for (TSNode item : items) {
              TSNode ref = ref_after(item, keyword_references);
              if (ts_node_is_null(ref)) continue;
              reference(id, sx_.text(ref), line);
              noted.insert(norm_ident(sx_.text(ref)));
            }
          }
          // An ERROR child means that part of the list was not parsed into columns or constraints,
          // so its text is searched for REFERENCES clauses instead.
          if (!sx_.has_child(defs, error)) continue;
          for (const auto& m : references_rx().find_all(sx_.text(defs))) {
            const std::string target = m.group(1);
            // insert() both tests and records the name, so a table repeated in the text is linked
            // once by this fallback.
            if (noted.insert(norm_ident(target)).second) reference(id, target, line);
          }
        }
        return;
      }
      case create_view: {
        const std::string name = name_of(n);
        if (name.empty()) return;
        const std::string id = make_id(rb_.stem(), name);
        object(id, name, line);
        tables_[norm_ident(name)] = id;
        relation_scan(n, id);
        return;
      }
      case create_function: {
        const std::string name = name_of(n);
        if (name.empty()) return;
        const std::string id = make_id(rb_.stem(), name);
        // The "()" in the label tells routines from tables. The id is made from the bare name, and
        // the routine is not entered in tables_.
        object(id, name + "()", line);
        relation_scan(n, id);
        return;
      }
      case alter_table: {
        const std::string name = name_of(n);
        if (name.empty()) return;
        const std::string table = table_of(name);
        // emplace leaves a known table alone. For a table not created here it stores the stub's
        // id, so later lookups in this run get the same target.
        tables_.emplace(norm_ident(name), table);
        for (TSNode add : sx_.children(n)) {
          if (!sx_.is(add, add_constraint)) continue;
          for (TSNode k : sx_.children(add)) {
            if (!sx_.is(k, constraint)) continue;
            TSNode ref = ref_after(k, keyword_references);
            if (!ts_node_is_null(ref)) reference(table, sx_.text(ref), line);
          }
        }
        return;
      }
      case create_trigger: {
        TSNode name = ref_after(n, keyword_trigger);
        if (ts_node_is_null(name)) return;
        const std::string id = make_id(rb_.stem(), sx_.text(name));
        object(id, sx_.text(name), line);
        // The table is the reference right after FOR, not any later one
        // (EXECUTE FUNCTION f() names a routine).
        const auto kids = sx_.children(n);
        // Writing the bound as i + 1 < size also covers an empty list, where size - 1 would wrap
        // around.
        for (size_t i = 0; i + 1 < kids.size(); ++i)
          if (sx_.is(kids[i], keyword_for) && sx_.is(kids[i + 1], object_reference)) {
            rb_.add_edge(id, table_of(sx_.text(kids[i + 1])), "triggers", line);
            break;
          }
        return;
      }
      case create_index: {
        std::string name;
        TSNode table{};
        // ON separates the two names: in CREATE INDEX ix ON t (c), "ix" is taken before it and "t"
        // after it, and the loop stops before anything later can replace the table.
        bool after_on = false;
        for (TSNode c : sx_.children(n)) {
          if (sx_.is(c, keyword_on)) {
            after_on = true;
          } else if (!after_on && name.empty() && (sx_.is(c, identifier) || sx_.is(c, literal))) {
            name = support::strip_chars(sx_.text(c), "\"`");
          } else if (after_on && sx_.is(c, object_reference)) {
            table = c;
            break;
          }
        }
        // An index without a name has nothing to build an id from, so neither a node nor an edge
        // is made.
        if (name.empty()) return;
        const std::string id = make_id(rb_.stem(), name);
        object(id, name, line);
        if (!ts_node_is_null(table)) rb_.add_edge(id, table_of(sx_.text(table)), "indexes", line);
        return;
      }
      default:
        // The pinned grammar has no procedure node (such statements reach the
        // recovery scan); a build that has one is handled like a function.
        if (std::strcmp(ts_node_type(n), "create_procedure") == 0) {
          const std::string name = name_of(n);
          if (name.empty()) return;
          const std::string id = make_id(rb_.stem(), name);
          object(id, name + "()", line);
          relation_scan(n, id);
        } else if (std::strcmp(ts_node_type(n), "fb_proc_or_trigger") == 0)
          sql_firebird_block(rb_, file_id_, sx_.text(n), line, [&](const std::string& t) { return table_of(t); });
    }
  }

  // Adds a "reads_from" edge for each table named in a FROM or JOIN below root, leaving out common
  // table expressions. An explicit stack is used so that each node carries the CTE names visible
  // to it.
  void relation_scan(TSNode root, const std::string& reader) {
    struct Item {
      TSNode node;
      CteSet ctes;
    };
    // Starts with an empty set, not a null pointer, because the set is dereferenced without a
    // test.
    std::vector<Item> stack{{root, std::make_shared<const std::set<std::string>>()}};
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      CteSet ctes = item.ctes;
      // CTE names are collected from the children before any child is visited, so the CTE bodies
      // and the main query see them all. WITH r AS (SELECT * FROM orders) SELECT * FROM r yields
      // an edge to orders and none to r.
      std::set<std::string> added;
      for (TSNode c : sx_.children(item.node))
        if (sx_.is(c, cte)) {
          TSNode name = sx_.first_child_of(c, {identifier, object_reference});
          if (!ts_node_is_null(name)) added.insert(norm_ident(sx_.text(name)));
        }
      if (!added.empty()) {
        // Outer names stay visible inside. The union goes into a new set, so nodes elsewhere that
        // share the old one are unaffected; with no new names only the pointer is passed on.
        added.insert(ctes->begin(), ctes->end());
        ctes = std::make_shared<const std::set<std::string>>(std::move(added));
      }
      // Only plain references directly under a relation count here. A subquery inside one is
      // reached later through the stack, with its own FROM.
      if (sx_.is(item.node, from) || sx_.is(item.node, join))
        for (TSNode rel : sx_.children(item.node)) {
          if (!sx_.is(rel, relation)) continue;
          for (TSNode ref : sx_.children(rel))
            if (sx_.is(ref, object_reference) && !ctes->count(norm_ident(sx_.text(ref))))
              rb_.add_edge(reader, table_of(sx_.text(ref)), "reads_from", Syntax::line(rel));
        }
      // Children are pushed last to first so that they are popped in source order. The test before
      // the decrement keeps the unsigned index right when there are no children.
      for (uint32_t i = ts_node_child_count(item.node); i-- > 0;) stack.push_back({ts_node_child(item.node, i), ctes});
    }
  }

  // Searches the text of each CREATE TABLE for REFERENCES clauses and adds the edges that the tree
  // walk has not recorded.
  void table_text_pass(const std::string& text) {
    static const support::Regex create_rx(R"(CREATE\s+TABLE\s+([\w$]+)\s*\()", support::Regex::ICASE);
    static const support::Regex next_rx(R"((?:^|\n)(?:CREATE|SET\s+TERM|ALTER)\s)", support::Regex::ICASE);
    for (const auto& m : create_rx.find_all(text)) {
      auto it = tables_.find(norm_ident(m.group(1)));
      if (it == tables_.end()) continue;
      // Searching from one past the start keeps the statement's own CREATE from ending its block.
      // The block runs to the next line that begins with CREATE, SET TERM or ALTER, or to the end
      // of the text.
      auto next = next_rx.search(text, m.start(0) + 1);
      const size_t end = next ? next->start(0) : text.size();
      const std::string block = text.substr(m.start(0), end - m.start(0));
      const int line = line_at(text, m.start(0));
      for (const auto& r : references_rx().find_all(block)) {
        const std::string target = table_of(r.group(1));
        // A successful insert means the pair is new. It also records it, so two foreign keys to
        // the same table give one edge from this pass.
        if (!references_.insert(it->second + '\0' + target).second) continue;
        rb_.add_edge(it->second, target, "references", line);
      }
    }
  }

  // Finds routine headers by pattern and adds only their nodes and "contains" edges; the tables
  // that the bodies read are not looked up.
  void recovery_scan(const std::string& text) {
    static const support::Regex rx(
        R"(CREATE\s+(?:OR\s+(?:REPLACE|ALTER)\s+)?(?:FUNCTION|PROCEDURE|PROC)\s+(?:IF\s+NOT\s+EXISTS\s+)?)"
        R"(((?:"(?:[^"\n]|"")+"|\[(?:[^\]\n]|\]\])+\]|[\w$]+)(?:\s*\.\s*(?:"(?:[^"\n]|"")+"|\[(?:[^\]\n]|\]\])+\]|[\w$]+))*))",
        support::Regex::ICASE);
    // Matching on the masked text keeps routine headers inside comments or string literals from
    // being taken as real ones.
    const SqlScan scan = scan_sql(text);
    for (const auto& m : rx.find_all(scan.masked)) {
      bool inside = false;
      // Quoted identifiers are left readable by the mask, since a routine's name may be quoted. A
      // CREATE that begins inside such an identifier is therefore rejected by position.
      for (const auto& [b, e] : scan.spans)
        if (m.start(0) >= b && m.start(0) < e) inside = true;
      if (inside) continue;
      // The mask has the same length as the text, so match offsets can be used to cut the name
      // from the original.
      const std::string name = text.substr(m.start(1), m.end(1) - m.start(1));
      object(make_id(rb_.stem(), name), name + "()", line_at(text, m.start(0)));
    }
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  // Normalized name to node id, filled by prepass and extended by handle. Names that are not found
  // here become stubs.
  std::unordered_map<std::string, std::string> tables_;
  std::unordered_set<std::string> references_;  // (table, target) pairs with a "references" edge
};

// Blanks text[from, ...) by the carry rule; returns where scanning resumes.
size_t carry(std::string& out, std::string_view s, size_t from) {
  // The rest of the line is blanked while block comment marks are counted. If a comment is still
  // open at the line end, blanking goes on until it closes, and then the remainder of that closing
  // line is treated the same way. Newlines stay.
  size_t pos = from;
  while (true) {
    int depth = 0;
    size_t eol = s.find('\n', pos);
    if (eol == std::string_view::npos) eol = s.size();
    for (size_t j = pos; j < eol;) {
      if (s.compare(j, 2, "/*") == 0 && j + 1 < eol) {
        ++depth;
        out[j] = out[j + 1] = ' ';
        j += 2;
      } else if (depth > 0 && s.compare(j, 2, "*/") == 0 && j + 1 < eol) {
        --depth;
        out[j] = out[j + 1] = ' ';
        j += 2;
      } else {
        out[j++] = ' ';
      }
    }
    // The result is the position of the newline itself, or the end of the text, so the caller
    // always moves forward.
    if (depth == 0) return eol;
    size_t j = eol;
    while (j < s.size() && depth > 0) {
      if (s.compare(j, 2, "/*") == 0) {
        ++depth;
        out[j] = out[j + 1] = ' ';
        j += 2;
      } else if (s.compare(j, 2, "*/") == 0) {
        --depth;
        out[j] = out[j + 1] = ' ';
        j += 2;
      } else {
        if (s[j] != '\n') out[j] = ' ';
        ++j;
      }
    }
    if (j >= s.size()) return s.size();
    pos = j;
  }
}

}  // namespace

KELVORA_DEFINE_VOCABULARY(sql_vocabulary, SQL_TYPES, SQL_FIELDS)

std::string norm_ident(std::string_view name) {
  // Each dotted part is trimmed, stripped of one pair of matching quotes and lowered, so
  // [dbo].[Users] and dbo.users both give "dbo.users". The size test keeps a lone quote character
  // from counting as a pair.
  std::vector<std::string> parts;
  for (const auto& raw : support::split(name, ".")) {
    std::string p = support::strip(raw);
    if (p.size() >= 2 && ((p.front() == '"' && p.back() == '"') || (p.front() == '`' && p.back() == '`') ||
                          (p.front() == '[' && p.back() == ']')))
      p = p.substr(1, p.size() - 2);
    parts.push_back(support::to_lower(p));
  }
  return support::join(parts, ".");
}

// Copies the text and overwrites literals and comments with spaces, one for one, so offsets and
// line breaks stay the same. Closed quoted identifiers are kept and their ranges returned in
// spans.
SqlScan scan_sql(std::string_view s) {
  SqlScan scan;
  scan.masked.assign(s);
  std::string& out = scan.masked;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'') {
      // A doubled quote is part of the literal, so 'it''s' is blanked as one piece. The search
      // stops at a line end, so an unclosed literal blanks no more than the rest of its line.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '\n') {
        if (s[j] == '\'') {
          if (j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      for (size_t k = i; k < j; ++k)
        if (s[k] != '\n') out[k] = ' ';
      i = j;
    } else if (c == '"' || c == '[') {
      // A doubled closer belongs to the identifier, as in [a]]b], which ends at the last bracket.
      const char closer = c == '"' ? '"' : ']';
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size() && s[j] != '\n') {
        if (s[j] == closer) {
          if (j + 1 < s.size() && s[j + 1] == closer) {
            j += 2;
            continue;
          }
          ++j;
          closed = true;
          break;
        }
        ++j;
      }
      const std::string_view ident = s.substr(i, j - i);
      // Only an identifier closed on its own line and free of comment marks is kept. Otherwise
      // carry() blanks from the opening quote onward, as it does for "a--b".
      if (closed && ident.find("--") == std::string_view::npos && ident.find("/*") == std::string_view::npos) {
        scan.spans.emplace_back(i, j);
        i = j;
      } else {
        i = carry(out, s, i);
      }
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      int depth = 0;
      size_t j = i;
      while (j < s.size()) {
        if (s.compare(j, 2, "/*") == 0) {
          ++depth;
          out[j] = out[j + 1] = ' ';
          j += 2;
        } else if (s.compare(j, 2, "*/") == 0) {
          --depth;
          out[j] = out[j + 1] = ' ';
          j += 2;
          if (depth == 0) break;
        } else {
          if (s[j] != '\n') out[j] = ' ';
          ++j;
        }
      }
      i = j;
    } else {
      ++i;
    }
  }
  return scan;
}

std::string mask_sql_comments(std::string_view text) { return scan_sql(text).masked; }

// Handles one Firebird routine or trigger by pattern matching on its text. table_of comes from the
// caller, so names resolve against the same tables as the rest of the run. Text without a matching
// CREATE header adds nothing.
void sql_firebird_block(RecordBuilder& rb, const std::string& file_id, const std::string& text, int line,
                        const std::function<std::string(const std::string&)>& table_of) {
  static const support::Regex head(R"(^\s*CREATE\s+(?:OR\s+(?:REPLACE|ALTER)\s+)?(PROCEDURE|TRIGGER|FUNCTION)\s+([\w$]+))",
                                   support::Regex::ICASE);
  static const support::Regex for_rx(R"(\bFOR\s+([\w$]+))", support::Regex::ICASE);
  // Finds names introduced by WITH or by a comma and followed by AS and an opening parenthesis:
  // WITH a AS (...), b AS (...) gives a and b.
  static const support::Regex cte_rx(R"((?:\bWITH\s+(?:RECURSIVE\s+)?|,\s*)([\w$]+)\s*(?:\([^()]*\))?\s+AS\s*\()",
                                     support::Regex::ICASE);
  static const support::Regex reads_rx(R"(\b(?:FROM|JOIN|INTO)\s+([\w$]+))", support::Regex::ICASE);
  static const support::Regex update_rx(R"(\bUPDATE\s+([\w$]+))", support::Regex::ICASE);
  // Words that can follow FROM, JOIN, INTO or UPDATE without being a table, such as LATERAL after
  // JOIN. They are in lower case because the keys compared with them come from norm_ident.
  static const std::set<std::string> excluded_words{"set",  "dual", "next",  "null",  "only",   "rows",   "skip",
                                                    "true", "false", "first", "where", "select", "lateral"};
  auto m = head.match(text);
  if (!m) return;
  const bool trigger = support::to_lower(m->group(1)) == "trigger";
  const std::string name = m->group(2);
  const std::string id = make_id(rb.stem(), name);
  if (rb.add_node(id, trigger ? name : name + "()", line)) rb.add_edge(file_id, id, "contains", line);
  if (trigger)
    if (auto f = for_rx.search(text)) rb.add_edge(id, table_of(f->group(1)), "triggers", line);
  // Works on a copy, so the CTE names of one block do not carry over to the next through the
  // static set.
  std::set<std::string> excluded = excluded_words;
  for (const auto& c : cte_rx.find_all(text)) excluded.insert(norm_ident(c.group(1)));
  // Shared by both patterns, so a table that appears after FROM and again after UPDATE gets one
  // edge. Targets of INTO and UPDATE use the "reads_from" relation too.
  std::set<std::string> seen;
  for (const auto* rx : {&reads_rx, &update_rx})
    for (const auto& r : rx->find_all(text)) {
      const std::string key = norm_ident(r.group(1));
      if (excluded.count(key) || !seen.insert(key).second) continue;
      rb.add_edge(id, table_of(r.group(1)), "reads_from", line);
    }
}

FileRecord extract_sql(const std::string& path) { return run_extractor<SqlExtractor>(path, SQL_GRAMMAR); }

FileRecord extract_sql_content(const std::string& path, const std::string& content) {
  // The lambda supplies the given content where a file would be read and reports success; path is
  // still passed on to identify the source.
  return run_extractor<SqlExtractor>(path, SQL_GRAMMAR, nullptr,
                                     [&content](const std::string&, std::string& out, std::string&) {
                                       out = content;
                                       return true;
                                     });
}

}  // namespace kelvora::extractors
