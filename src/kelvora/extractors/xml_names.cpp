/*
 * Turns a size-capped XML file into flat, namespace-resolved arrays that callers walk by index.
 * load() reads and screens the bytes, then hands them to Document::parse, which walks the pugixml
 * tree once with an explicit stack to fill elements_ and attributes_, and derives subtree_end_
 * from their order. Names and values are views into the tree that doc_ owns, not into the input
 * bytes, so they last only until the next parse or the end of the Document. The accessors need a
 * successful parse first.
 */
#include "kelvora/extractors/xml_names.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kelvora/support/fileio.hpp"

namespace kelvora::extractors::xml {

namespace {

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

// One namespace declaration; `prev` chains to the declarations in scope above it.
struct Binding {
  std::string_view prefix;  // "" for the default namespace
  std::string_view uri;
  int prev;
};

// Walks from the innermost declaration outwards, so the nearest one wins. An undeclared default
// namespace is the empty URI, not a failure; only an undeclared non-empty prefix gives nullopt.
std::optional<std::string_view> lookup(const std::vector<Binding>& bindings, int head, std::string_view prefix) {
  for (int i = head; i >= 0; i = bindings[i].prev)
    if (bindings[i].prefix == prefix) return bindings[i].uri;
  if (prefix == "xml") return XML_NAMESPACE;
  if (prefix.empty()) return std::string_view();
  return std::nullopt;
}

// Splits at the first colon: "x:Name" gives {"x", "Name"}, and "Name" gives an empty prefix.
std::pair<std::string_view, std::string_view> split_qname(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

std::string position_text(std::string_view bytes, size_t offset) {
  offset = std::min(offset, bytes.size());
  const std::string_view before = bytes.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_break = before.rfind('\n');
  const size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return ": line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Only the searched bytes are lower-cased, so the needles must be lower case. The match is purely
// textual: a hit inside a comment or CDATA section refuses the file too.
bool project_xml_is_safe(std::string_view bytes) {
  auto holds = [&](std::string_view needle) {
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(), [](char a, char b) {
      const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
      return lower == b;
    });
    return it != bytes.end();
  };
  return !holds("<!doctype") && !holds("<!entity");
}

std::string xml_local_name(std::string_view name) {
  if (!name.empty() && name.front() == '{') {
    const size_t close = name.find('}');
    // With an opening brace but no closing one, the name comes back unchanged.
    if (close != std::string_view::npos) return std::string(name.substr(close + 1));
  }
  return std::string(name);
}

bool Document::parse(std::string_view bytes, std::string& error) {
  elements_.clear();
  attributes_.clear();
  subtree_end_.clear();
  const pugi::xml_parse_result result =
      doc_.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    // The offset is signed; clamping at 0 keeps a negative one from becoming a huge size_t.
    error = std::string(result.description()) + position_text(bytes, static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0)));
    return false;
  }
  const pugi::xml_node top = doc_.document_element();
  if (!top) {
    error = "no element found";
    return false;
  }

  // A prefix no declaration binds: not well-formed under namespaces.
  auto unbound = [&](const pugi::xml_node& at) {
    error = "unbound prefix" + position_text(bytes, static_cast<size_t>(std::max<ptrdiff_t>(at.offset_debug(), 0)));
    elements_.clear();
    attributes_.clear();
    return false;
  };
  // Append-only for the whole walk. An element's declarations chain to its parent's scope, so
  // siblings never see each other's, though all share this vector.
  std::vector<Binding> bindings;
  std::vector<int> last_child;
  struct Pending {
    pugi::xml_node node;
    int parent;
    int scope;
  };
  std::vector<Pending> stack{{top, -1, -1}};
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    int scope = item.scope;
    // Declarations are gathered before any name is resolved, because a tag may use a prefix that
    // it declares further along, as in <p:a p:b="1" xmlns:p="u">.
    for (pugi::xml_attribute a = item.node.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name == "xmlns") {
        bindings.push_back({std::string_view(), a.value(), scope});
        scope = static_cast<int>(bindings.size()) - 1;
      } else if (name.substr(0, 6) == "xmlns:") {
        bindings.push_back({name.substr(6), a.value(), scope});
        scope = static_cast<int>(bindings.size()) - 1;
      }
    }
    Element e;
    e.parent = item.parent;
    e.node = item.node;
    const auto [prefix, local] = split_qname(item.node.name());
    const auto ns = lookup(bindings, scope, prefix);
    if (!ns) return unbound(item.node);
    e.ns = *ns;
    e.local = local;
    e.attr_begin = static_cast<int>(attributes_.size());
    for (pugi::xml_attribute a = item.node.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view name = a.name();
      if (name == "xmlns" || name.substr(0, 6) == "xmlns:") continue;
      const auto [aprefix, alocal] = split_qname(name);
      // Unprefixed attributes are in no namespace, whatever the default.
      std::string_view ans;
      if (!aprefix.empty()) {
        const auto bound = lookup(bindings, scope, aprefix);
        // A bad attribute prefix is reported at the position of its element.
        if (!bound) return unbound(item.node);
        ans = *bound;
      }
      attributes_.push_back({ans, alocal, a.value()});
    }
    e.attr_end = static_cast<int>(attributes_.size());
    const int index = static_cast<int>(elements_.size());
    elements_.push_back(e);
    last_child.push_back(-1);
    // Siblings are popped in document order, so appending after the parent's last child keeps the
    // links in that order.
    if (item.parent >= 0) {
      if (last_child[item.parent] < 0) elements_[item.parent].first_child = index;
      else elements_[last_child[item.parent]].next_sibling = index;
      last_child[item.parent] = index;
    }
    // Pushed last to first so that the first child is popped next, which makes the indices
    // preorder. The subtree sizes below depend on this.
    for (pugi::xml_node c = item.node.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) stack.push_back({c, index, scope});
  }
  // Preorder: a subtree is the element and the sizes of its children's subtrees.
  std::vector<int> size(elements_.size(), 1);
  // Children have higher indices than their parents, so going backwards completes each size before
  // it is added upwards. It stops before index 0, whose parent is -1. For a root holding a (with
  // child b) and c, the sizes are 4, 2, 1, 1, and a's subtree ends at 1 + 2 = 3.
  for (size_t i = elements_.size(); i-- > 1;) size[elements_[i].parent] += size[i];
  subtree_end_.resize(elements_.size());
  for (size_t i = 0; i < elements_.size(); ++i) subtree_end_[i] = static_cast<int>(i) + size[i];
  return true;
}

std::vector<int> Document::children(int index) const {
  std::vector<int> out;
  for (int c = elements_[index].first_child; c >= 0; c = elements_[c].next_sibling) out.push_back(c);
  return out;
}

std::string Document::tag(const Element& e) const {
  if (e.ns.empty()) return std::string(e.local);
  return "{" + std::string(e.ns) + "}" + std::string(e.local);
}

// Matches the namespace URI, not the prefix used in the file; an unprefixed attribute is found
// with an empty ns.
std::optional<std::string_view> Document::attribute(const Element& e, std::string_view ns, std::string_view local) const {
  for (int i = e.attr_begin; i < e.attr_end; ++i)
    if (attributes_[i].ns == ns && attributes_[i].local == local) return attributes_[i].value;
  return std::nullopt;
}

// Joins the separate text and CDATA nodes: "x<!-- c -->y<b/>z" gives "xy". An empty CDATA section
// gives an empty string rather than nothing.
std::optional<std::string> Document::text(const Element& e) {
  std::optional<std::string> out;
  for (pugi::xml_node c = e.node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      if (!out) out.emplace();
      *out += c.value();
    }
  }
  return out;
}

std::optional<std::string> load(const std::string& path, const LoadTexts& texts, std::string& bytes, Document& doc) {
  try {
    // The extra byte tells a file at the cap from a longer one: 2,097,152 bytes pass, while
    // anything longer yields 2,097,153 and is refused without reading the rest.
    bytes = support::read_file_prefix(path, PROJECT_XML_MAX_BYTES + 1);
  } catch (const std::exception& e) {
    return texts.read_error_message ? std::string(e.what()) : "cannot read " + path;
  }
  if (bytes.size() > PROJECT_XML_MAX_BYTES) return std::string(texts.too_large);
  if (!project_xml_is_safe(bytes)) return std::string(REFUSED_DECLARATION);
  std::string message;
  if (!doc.parse(bytes, message)) return std::string(texts.parse_prefix) + message;
  return std::nullopt;
}

}  // namespace kelvora::extractors::xml
