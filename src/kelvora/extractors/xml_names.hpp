#pragma once
// The XML side shared by the project-file and view readers: the size cap, the
// screen against document-type and entity declarations, and a namespace-aware
// view of a parsed document. pugixml resolves no namespaces and keeps "xmlns"
// declarations as attributes; this view gives every element and attribute its
// namespace URI and local name (so "{namespace}local" lookups hold), and never
// lists a declaration as an attribute. Built in one pass without recursion, so
// nesting depth costs no stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace kelvora::extractors::xml {

// Longer files are refused; a file of exactly this size is read.
inline constexpr std::uint64_t PROJECT_XML_MAX_BYTES = 2'097'152;

// True when the bytes, lower-cased, hold neither "<!doctype" nor "<!entity".
bool project_xml_is_safe(std::string_view bytes);

// A tag or attribute name written "{namespace}local" without its braced part.
std::string xml_local_name(std::string_view name);

struct Attribute {
  std::string_view ns;     // "" when the name has no prefix
  std::string_view local;
  std::string_view value;
};

struct Element {
  std::string_view ns;     // the in-scope default or prefix namespace
  std::string_view local;
  int parent = -1;         // index of the parent element; -1 for the root
  int first_child = -1;    // first child element, then next_sibling
  int next_sibling = -1;
  int attr_begin = 0;      // [attr_begin, attr_end) in attributes()
  int attr_end = 0;
  pugi::xml_node node;
};

class Document {
 public:
  // Parses the bytes (encoding by BOM or declaration); false with the reader's
  // message on failure. A prefix that no declaration binds is a failure too,
  // as in any namespace-aware reader.
  bool parse(std::string_view bytes, std::string& error);

  // Every element in document order; index 0 is the root.
  const std::vector<Element>& elements() const { return elements_; }
  const Element& root() const { return elements_.front(); }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  std::vector<int> children(int index) const;
  // One past the last element of the subtree that `index` heads: its
  // descendants are the elements (index, subtree_end(index)).
  int subtree_end(int index) const { return subtree_end_[index]; }

  // "{ns}local", or local alone without a namespace.
  std::string tag(const Element& e) const;
  // Whether the element is `local` in namespace `ns`.
  static bool is(const Element& e, std::string_view ns, std::string_view local) {
    return e.ns == ns && e.local == local;
  }
  // An attribute's value by namespace and local name.
  std::optional<std::string_view> attribute(const Element& e, std::string_view ns, std::string_view local) const;
  // The character data before the first child element (CDATA included); nothing
  // when there is none.
  static std::optional<std::string> text(const Element& e);

 private:
  pugi::xml_document doc_;
  std::vector<Element> elements_;
  std::vector<Attribute> attributes_;
  std::vector<int> subtree_end_;
};

// The failure texts of one reader.
struct LoadTexts {
  bool read_error_message;      // the read error's own message, else "cannot read " + path
  std::string_view too_large;   // over PROJECT_XML_MAX_BYTES
  std::string_view parse_prefix;  // before the reader's message
};
inline constexpr std::string_view REFUSED_DECLARATION = "refusing XML with DOCTYPE/ENTITY declaration";

// Reads the file (never more than one byte past the cap), refuses it by size,
// then by the screen, then parses it: the error text of the first step that
// fails, in that order, or nothing with `bytes` and `doc` filled.
std::optional<std::string> load(const std::string& path, const LoadTexts& texts, std::string& bytes, Document& doc);

}  // namespace kelvora::extractors::xml
