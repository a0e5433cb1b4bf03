/*
 * Collects a Java file's package and imports in one pruned walk of its syntax tree and carries
 * them through the file's record as JSON. The scan first notes where the source spells the two
 * keywords, and the walk uses those offsets to pass over subtrees that cannot hold a declaration.
 * add_java_facts stores the result and java_facts_in rebuilds the struct from it, so the two JSON
 * directions must change together.
 */
#include "kelvora/extraction/java_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvora/extraction/tree_facts.hpp"
#include "kelvora/extraction/tree_reader.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

using tree::Reader;

// A declaration's text after its keyword, trimmed, without ";".
std::string after_keyword(const std::string& text, std::string_view word) {
  std::string s = support::strip(text);
  // The keyword is cut only at the very front: "import a.b.C;" leaves " a.b.C" once the ";" is
  // gone, and the second strip drops the blank.
  if (support::starts_with(s, word)) s = s.substr(word.size());
  s.erase(std::remove(s.begin(), s.end(), ';'), s.end());
  return support::strip(s);
}

// Where the source spells "import" or "package": a node without errors holds an
// import or package declaration only if its bytes hold that keyword, so the
// scan enters no other node (most of a file is method bodies).
class KeywordSpans {
 public:
  explicit KeywordSpans(std::string_view source) : words_{Word{"import", {}}, Word{"package", {}}} {
    // The parser refuses sources past 4 GB, so offsets fit 32 bits.
    for (Word& w : words_)
      for (size_t at = source.find(w.text); at != std::string_view::npos; at = source.find(w.text, at + 1))
        w.starts.push_back(static_cast<uint32_t>(at));
  }
  bool within(uint32_t start, uint32_t end) const {
    for (const Word& w : words_) {
      auto it = std::lower_bound(w.starts.begin(), w.starts.end(), start);
      // Testing the first occurrence at or after `start` is enough, since later ones end later
      // still. In a node spanning 10 to 20, an "import" at 14 ends at 20 and counts; one at 15
      // does not.
      if (it != w.starts.end() && *it + w.text.size() <= end) return true;
    }
    return false;
  }

 private:
  struct Word {
    std::string_view text;
    std::vector<uint32_t> starts;  // ascending
  };
  Word words_[2];
};

}  // namespace

JavaFileFacts scan_java_facts(TSNode root, std::string_view source) {
  JavaFileFacts facts;
  const Reader rd(source);
  const KeywordSpans keywords(source);
  bool top_level_package = false;
  tree::walk_pruned(root, [&](TSNode n, unsigned depth) {
    const std::string_view t = Reader::type(n);
    if (t == "package_declaration") {
      facts.last_package = after_keyword(rd.text(n), "package");
      if (depth == 1 && !top_level_package) {
        facts.package = facts.last_package;
        top_level_package = true;
      }
    } else if (t == "import_declaration") {
      std::string name = after_keyword(rd.text(n), "import");
      // "static " is seven characters, so "static a.B.c" becomes "a.B.c".
      if (support::starts_with(name, "static ")) name = support::strip(name.substr(7));
      facts.imports.emplace_back(std::move(name), Reader::line(n));
    }
    // The result decides whether the walk goes below this node. Nodes with errors are entered
    // regardless, because the keyword argument holds for error-free nodes only.
    return ts_node_has_error(n) || keywords.within(ts_node_start_byte(n), ts_node_end_byte(n));
  });
  return facts;
}

Json java_facts_to_json(const JavaFileFacts& facts) {
  Json imports = Json::array();
  for (const auto& [name, line] : facts.imports) imports.push_back(Json::array({name, line}));
  Json out = Json::object();
  out["package"] = facts.package;
  out["last_package"] = facts.last_package;
  out["imports"] = std::move(imports);
  return out;
}

std::optional<JavaFileFacts> java_facts_in(const FileRecord& record) {
  return record_facts(record, JAVA_FACTS_KEY, [](const Json& value) {
    JavaFileFacts facts;
    facts.package = value.at("package").get<std::string>();
    facts.last_package = value.at("last_package").get<std::string>();
    for (const Json& import : value.at("imports"))
      facts.imports.emplace_back(import.at(0).get<std::string>(), import.at(1).get<int>());
    return facts;
  });
}

void add_java_facts(TSNode root, std::string_view source, FileRecord& record) {
  keep_tree_facts(root, "java", JAVA_FACTS_KEY, record,
                  [&] { return java_facts_to_json(scan_java_facts(root, source)); });
}

}  // namespace kelvora::extraction
