/*
 * Reads Apex source one line at a time with regular expressions and turns what it recognises into
 * graph nodes and edges. Two pieces of state link the lines: the latest trigger or class, to which
 * methods, queries and DML are attached, and the annotations waiting for a method. Each line is
 * tried as an annotation line first, then as a trigger, then as a declaration, and only what is
 * left is searched for queries and DML. That order matters, because a line taken by an earlier
 * step is not looked at by the later ones.
 */
#include "kelvora/extractors/apex.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "kelvora/extractors/pattern.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

using support::Regex;

// Leading annotations, access word, sharing clause and modifier.
#define APEX_ANNOTATIONS R"((?:\s*@\w+(?:\s*\([^()]*\))?\s*)*)"
// Each prefix part is optional and takes its own trailing space, so the patterns can chain the
// parts in this fixed order and still match a bare header.
#define APEX_ACCESS R"((?:(?:public|private|protected|global|webService)\s+)?)"
#define APEX_SHARING R"((?:(?:with|without|inherited)\s+sharing\s+)?)"
#define APEX_MODIFIER R"((?:(?:abstract|virtual|override|static|final|transient|testMethod)\s+)?)"

struct ApexPatterns {
  // Group 1 is the name, 2 the superclass and 3 the raw interface list, which may end in blanks.
  // The brace is optional because it may stand on the next line.
  Regex klass = py_regex(APEX_ANNOTATIONS APEX_ACCESS APEX_SHARING APEX_MODIFIER
                         R"(class\s+(\w+)(?:\s+extends\s+(\w+))?(?:\s+implements\s+([\w,\s]+))?\s*\{?)",
                         Regex::ICASE);
  Regex interface = py_regex(APEX_ANNOTATIONS APEX_ACCESS APEX_SHARING APEX_MODIFIER
                             R"(interface\s+(\w+)(?:\s+extends\s+([\w,\s]+))?\s*\{?)",
                             Regex::ICASE);
  Regex enumeration =
      py_regex(APEX_ANNOTATIONS APEX_ACCESS APEX_SHARING APEX_MODIFIER R"(enum\s+(\w+)\s*\{?)", Regex::ICASE);
  // Group 1 is the return type and 2 the name. Two words before the parenthesis are required, so
  // `if (x)` does not match, but `else if (x)` does and has to be filtered out afterwards.
  Regex method = py_regex(APEX_ANNOTATIONS APEX_ACCESS APEX_MODIFIER
                          R"((?:static\s+)?([\w<>\[\]]+)\s+(\w+)\s*\([^)]*\)\s*(?:throws\s+\w+)?\s*\{?)",
                          Regex::ICASE);
  Regex trigger = py_regex(R"(trigger\s+(\w+)\s+on\s+(\w+)\s*\()", Regex::ICASE);
  Regex query = py_regex(R"(\[\s*SELECT\b[^\]]*?\bFROM\s+(\w+))", Regex::ICASE);
  // A blank and a word must follow the verb: `insert acc;` counts, `Database.insert(acc)` does
  // not.
  Regex dml = py_regex(R"(\b(insert|update|delete|upsert|merge|undelete)\s+\w)", Regex::ICASE);
  Regex annotation = py_regex(R"(@(\w+))");
};

// Compiled once, on first use, and shared by all scans.
const ApexPatterns& patterns() {
  static const ApexPatterns p;
  return p;
}

bool is_control_word(const std::string& word) {
  const std::string lower = support::ascii_lower(word);
  return std::find(APEX_CONTROL_WORDS.begin(), APEX_CONTROL_WORDS.end(), lower) != APEX_CONTROL_WORDS.end();
}

// A call statement such as `return foo(x);` or `else bar();` has the method
// shape; the word in the return type's place tells it apart.
bool is_statement_word(const std::string& word) {
  const std::string lower = support::ascii_lower(word);
  return lower == "return" || lower == "new" || lower == "else" || lower == "throw";
}

// Trims each name and drops empty pieces, so "A, B " gives "A" and "B".
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> out;
  for (const std::string& part : support::split(list, ",")) {
    std::string name = support::strip(part);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Holds the state of one file's scan; run() is meant to be called once per object.
class ApexScan {
 public:
  explicit ApexScan(const std::string& path) : rb_(path) {}

  FileRecord run(const std::string& text) {
    file_id_ = rb_.add_file_node();
    const auto lines = support::splitlines(text);
    for (size_t i = 0; i < lines.size(); ++i) line(lines[i], static_cast<int>(i) + 1);
    return rb_.finish(false);
  }

 private:
  const std::string& owner_or_file() const { return owner_ ? *owner_ : file_id_; }

  // A header's name: this file's node of it when there is one, else the name alone.
  std::string header_target(const std::string& name, int line) {
    // The lookup sees only nodes added so far: a type declared earlier in this file resolves to
    // its own node, any other name to an id without the file's stem.
    const std::string scoped = make_id(rb_.stem(), name);
    const std::string id = rb_.has_node(scoped) ? scoped : make_id(name);
    rb_.add_node(id, name, line);
    return id;
  }

  std::optional<support::RegexMatch> method_match(const std::string& trimmed) const {
    if (!owner_) return std::nullopt;
    auto m = patterns().method.match(trimmed);
    // Both words are checked: `else if (x)` falls on its name "if", `return foo(x);` on its type
    // "return".
    if (!m || is_control_word(m->group(2)) || is_statement_word(m->group(1))) return std::nullopt;
    return m;
  }

  // A class, interface or enum header: its node and the "contains" edge from
  // `container`; nothing for a control word.
  std::optional<std::string> declare(const support::RegexMatch& m, const std::string& container, int n) {
    // Cleared before the name is checked, so annotations on a type header never reach the first
    // method inside it.
    pending_.clear();
    const std::string name = m.group(1);
    if (is_control_word(name)) return std::nullopt;
    const std::string id = make_id(rb_.stem(), name);
    rb_.add_node(id, name, n);
    rb_.add_edge(container, id, "contains", n);
    return id;
  }

  // Returns true when the line has the shape of a declaration, even if its name was refused, which
  // keeps the caller from searching it for queries and DML.
  bool declaration(const std::string& trimmed, int n) {
    const auto& p = patterns();
    if (auto m = p.klass.match(trimmed)) {
      if (const auto id = declare(*m, file_id_, n)) {
        if (m->matched(2)) rb_.add_edge(*id, header_target(m->group(2), n), "extends", n, "", "INFERRED");
        if (m->matched(3))
          for (const auto& iface : split_names(m->group(3)))
            rb_.add_edge(*id, header_target(iface, n), "implements", n, "", "INFERRED");
        // Only classes and triggers become the owner. A class always hangs from the file, while
        // interfaces and enums hang from the current owner and leave it unchanged.
        owner_ = *id;
      }
      return true;
    }
    if (auto m = p.interface.match(trimmed)) {
      if (const auto id = declare(*m, owner_or_file(), n); id && m->matched(2))
        for (const auto& parent : split_names(m->group(2)))
          rb_.add_edge(*id, header_target(parent, n), "extends", n, "", "INFERRED");
      return true;
    }
    if (auto m = p.enumeration.match(trimmed)) {
      declare(*m, owner_or_file(), n);
      return true;
    }
    if (auto m = method_match(trimmed)) {
      const std::string name = m->group(2);
      // Built from the owner's id, so equal method names in two classes stay apart, while
      // overloads in one class share an id.
      const std::string id = make_id(*owner_, name);
      rb_.add_node(id, "." + name + "()", n);
      rb_.add_edge(*owner_, id, "method", n);
      // A method with either annotation also gets an edge straight from the file. The names are
      // compared in lower case, as line() stores them.
      if (std::find_if(pending_.begin(), pending_.end(), [](const std::string& a) {
            return a == "auraenabled" || a == "invocablemethod";
          }) != pending_.end())
        rb_.add_edge(file_id_, id, "contains", n, "", "INFERRED");
      pending_.clear();
      return true;
    }
    return false;
  }

  void line(const std::string& raw, int n) {
    const auto& p = patterns();
    const std::string trimmed = support::strip(raw);
    if (support::starts_with(trimmed, "@")) {
      // Stored before the rest of the line is tried, so `@AuraEnabled public static String f()`
      // works on one line. If no declaration follows here, the names wait for the next line.
      for (const auto& m : p.annotation.find_all(trimmed)) pending_.push_back(support::ascii_lower(m.group(1)));
      declaration(trimmed, n);
      return;
    }
    if (auto m = p.trigger.match(trimmed)) {
      const std::string id = make_id(rb_.stem(), m->group(1));
      rb_.add_node(id, m->group(1), n);
      rb_.add_edge(file_id_, id, "contains", n);
      // The object's id has no file stem, so a trigger on Account and a query from Account meet in
      // one node.
      const std::string object = make_id(m->group(2));
      rb_.add_node(object, m->group(2), n);
      rb_.add_edge(id, object, "uses", n, "", "INFERRED");
      owner_ = id;
      pending_.clear();
      return;
    }
    if (declaration(trimmed, n)) return;
    // Any other line, even a blank one, ends the wait: annotations count only when the declaration
    // is on their own line or follows without a gap.
    pending_.clear();
    for (const auto& m : p.query.find_all(raw)) {
      const std::string object = make_id(m.group(1));
      rb_.add_node(object, m.group(1), n);
      rb_.add_edge(owner_or_file(), object, "uses", n, "", "INFERRED");
    }
    for (const auto& m : p.dml.find_all(raw)) {
      const std::string op = support::ascii_lower(m.group(1));
      // One node per operation, such as "dml_insert", with neither the file nor the record type in
      // its id.
      const std::string id = "dml_" + op;
      rb_.add_node(id, op, n);
      rb_.add_edge(owner_or_file(), id, "uses", n, "", "INFERRED");
    }
  }

  RecordBuilder rb_;
  std::string file_id_;
  std::optional<std::string> owner_;  // never closed: the latest trigger or class header
  std::vector<std::string> pending_;
};

}  // namespace

FileRecord extract_apex(const std::string& path) {
  const auto text = read_lf_text(path);
  if (!text) return FileRecord{};
  return ApexScan(path).run(*text);
}

}  // namespace kelvora::extractors
