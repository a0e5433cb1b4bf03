/*
 * Collects namespaces, class imports and supertype names in one walk over a PHP syntax tree, and
 * converts them to and from the Json kept in a file's record. The walk hands import and class
 * nodes to helpers that fill one shared facts object, which is moved out at the end. Imports and
 * supertypes are keyed by the same lower-cased short name, so that one can be matched to the
 * other. The Json writer and reader agree on array positions alone, so a change to one needs the
 * same change in the other.
 */
#include "kelvora/extraction/php_scan.hpp"

#include <set>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/tree_facts.hpp"
#include "kelvora/extraction/tree_reader.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

using tree::Reader;

std::string last_segment(const std::string& name) {
  const auto cut = name.rfind('\\');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

class PhpFileReader {
 public:
  PhpFileReader(TSNode root, std::string_view source) : rd_(source), root_(root) {}

  // Good for one call per reader, since the facts are moved out. The local set removes duplicate
  // namespaces and sorts them.
  PhpFileFacts read() {
    std::set<std::string> namespaces;
    tree::walk_pruned(root_, [&](TSNode n, unsigned) {
      const std::string_view t = Reader::type(n);
      if (t == "namespace_definition") {
        // A namespace block without a name has no such child and adds nothing.
        TSNode name = Reader::first_child_of(n, "namespace_name");
        if (!ts_node_is_null(name)) namespaces.insert(rd_.text(name));
      } else if (t == "namespace_use_declaration") {
        use_declaration(n);
        return false;
      } else if (t == "class_declaration") {
        class_declaration(n);
      }
      // Going on into the children reaches classes nested in namespace blocks and other bodies.
      return true;
    });
    facts_.namespaces.assign(namespaces.begin(), namespaces.end());
    return std::move(facts_);
  }

 private:
  static bool is_name(std::string_view t) { return t == "name" || t == "qualified_name"; }
  static bool names_function_or_const(TSNode n) {
    return Reader::has_child_of(n, "function", true) || Reader::has_child_of(n, "const", true);
  }

  // For "use App\{A, B as C}" the prefix is App and the clauses give App\A and App\B. A clause
  // outside a group already holds its full name, so it gets no prefix.
  void use_declaration(TSNode decl) {
    // A function or const group imports no class names.
    if (names_function_or_const(decl)) return;
    TSNode prefix_node = Reader::first_child_of(decl, "namespace_name");
    const std::string prefix = ts_node_is_null(prefix_node) ? std::string() : rd_.text(prefix_node);
    for (TSNode c : Reader::children(decl)) {
      const std::string_view t = Reader::type(c);
      if (t == "namespace_use_clause") {
        use_clause(c, "");
      } else if (t == "namespace_use_group") {
        for (TSNode clause : Reader::children(c))
          if (Reader::type(clause) == "namespace_use_clause") use_clause(clause, prefix);
      }
    }
  }

  void use_clause(TSNode clause, const std::string& prefix) {
    // Checked per clause as well, because a mixed group can mark single entries as function or
    // const while the others import classes.
    if (names_function_or_const(clause)) return;
    std::string target, alias;
    bool after_as = false;
    for (TSNode c : Reader::children(clause)) {
      const std::string_view t = Reader::type(c);
      if (t == "as" && !ts_node_is_named(c)) {
        after_as = true;
      } else if (is_name(t)) {
        std::string& slot = after_as ? alias : target;
        // Just the first name on each side of "as" counts.
        if (slot.empty()) slot = rd_.text(c);
      }
    }
    if (target.empty()) return;
    const std::string qualified = php_strip_leading_backslashes(prefix.empty() ? target : prefix + "\\" + target);
    const std::string key = php_name_key(alias.empty() ? last_segment(qualified) : alias);
    // "use App\Models\User as Account" adds ("account", "App\Models\User"); without the alias the
    // key is "user". The set settles duplicates, the first import winning, while the vector keeps
    // clause order.
    if (used_.insert(key).second) facts_.uses.emplace_back(key, qualified);
  }

  void class_declaration(TSNode decl) {
    for (TSNode c : Reader::children(decl)) {
      const std::string_view t = Reader::type(c);
      if (t == "base_clause") {
        raw_names(c, "inherits");
      } else if (t == "class_interface_clause") {
        raw_names(c, "implements");
      } else if (t == "declaration_list") {
        // Traits are named inside the class body, in a node type distinct from the file-level
        // namespace_use_declaration.
        for (TSNode member : Reader::children(c))
          if (Reader::type(member) == "use_declaration") raw_names(member, "mixes_in");
      }
    }
  }

  // Entries are shared by all classes of the file. If one extends Base and another \App\Base, both
  // map to ("inherits", "base"): the first spelling stays and the entry is voided. The comparison
  // is exact, so a difference in case voids it too.
  void raw_names(TSNode clause, const std::string& relation) {
    for (TSNode c : Reader::children(clause)) {
      if (!is_name(Reader::type(c))) continue;
      const std::string text = rd_.text(c);
      auto [it, fresh] = facts_.raw.try_emplace({relation, php_name_key(last_segment(text))}, PhpRawName{text});
      if (!fresh && it->second.text != text) it->second.voided = true;
    }
  }

  Reader rd_;
  TSNode root_;
  // Keys taken so far, across every use declaration in the file.
  std::set<std::string> used_;
  PhpFileFacts facts_;
};

}  // namespace

std::string php_strip_leading_backslashes(const std::string& text) {
  size_t b = 0;
  while (b < text.size() && text[b] == '\\') ++b;
  return text.substr(b);
}

std::string php_name_key(const std::string& text) { return support::to_lower(support::strip(text)); }

const char* php_fact_grammar() { return grammar("php") ? "php" : "php_only"; }

PhpFileFacts scan_php_facts(TSNode root, std::string_view source) { return PhpFileReader(root, source).read(); }

Json php_facts_to_json(const PhpFileFacts& facts) {
  Json namespaces = Json::array(), uses = Json::array(), raw = Json::array();
  for (const auto& name : facts.namespaces) namespaces.push_back(name);
  for (const auto& [key, qualified] : facts.uses) uses.push_back(Json::array({key, qualified}));
  for (const auto& [at, name] : facts.raw) raw.push_back(Json::array({at.first, at.second, name.text, name.voided}));
  Json out = Json::object();
  out["namespaces"] = std::move(namespaces);
  out["uses"] = std::move(uses);
  out["raw"] = std::move(raw);
  return out;
}

// A missing member or a wrong type makes at() or get() throw, and record_facts then counts the
// record as having no facts.
std::optional<PhpFileFacts> php_facts_in(const FileRecord& record) {
  return record_facts(record, PHP_FACTS_KEY, [](const Json& value) {
    PhpFileFacts facts;
    for (const Json& name : value.at("namespaces")) facts.namespaces.push_back(name.get<std::string>());
    for (const Json& use : value.at("uses"))
      facts.uses.emplace_back(use.at(0).get<std::string>(), use.at(1).get<std::string>());
    for (const Json& raw : value.at("raw"))
      facts.raw[{raw.at(0).get<std::string>(), raw.at(1).get<std::string>()}] =
          PhpRawName{raw.at(2).get<std::string>(), raw.at(3).get<bool>()};
    return facts;
  });
}

void add_php_facts(TSNode root, std::string_view source, FileRecord& record) {
  // The scan is passed as a callable, so it costs nothing unless it is called. It captures root
  // and source by reference and must not outlive this call.
  keep_tree_facts(root, php_fact_grammar(), PHP_FACTS_KEY, record,
                  [&] { return php_facts_to_json(scan_php_facts(root, source)); });
}

}  // namespace kelvora::extraction
