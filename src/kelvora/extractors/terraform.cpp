/*
 * Turns the top-level blocks of an HCL syntax tree into nodes labelled with addresses such as
 * "var.region", and the variable expressions inside them into edges between those addresses. run()
 * adds the file node, then gives each block to top_block(), which builds the address, creates the
 * owner node and hands the body to scan(). Declarations and references derive their ids alike,
 * from the folder scope and the address, so a reference meets its block without a lookup, even one
 * declared later or in a sibling file.
 */
#include "kelvora/extractors/terraform.hpp"

#include <array>
#include <string_view>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

const char* const TERRAFORM_MISSING_TEXT =
    "tree_sitter_hcl not installed. Install the HCL grammar package tree-sitter-hcl (the \"terraform\" optional "
    "group)";

namespace {

#define TF_TYPES(X)                     \
  X(body, "body")                       \
  X(block, "block")                     \
  X(block_start, "block_start")         \
  X(block_end, "block_end")             \
  X(identifier, "identifier")           \
  X(string_lit, "string_lit")           \
  X(attribute, "attribute")             \
  X(variable_expr, "variable_expr")     \
  X(get_attr, "get_attr")

#define TF_FIELDS(X) X(f_key, "key")

enum Kind { TF_TYPES(KELVORA_VOCAB_ENUM) };
enum Field { TF_FIELDS(KELVORA_VOCAB_ENUM) };

const GrammarChoice TF_GRAMMAR{"hcl", "tree_sitter_hcl", TERRAFORM_MISSING_TEXT};

// Heads that refer to the surrounding context, as in each.value or path.module, and not to a
// declared block; address_of() gives them no address.
constexpr std::array<std::string_view, 5> TF_META_HEADS{"each", "path", "self", "count", "terraform"};

// The directory's own name, "tf" when it has none.
std::string scope_of(const std::string& path) {
  const std::string parent = support::path_parent(path);
  std::string name = support::path_name(parent);
  // A parent of ".", ".." or "/" does not name a folder, so it falls back to "tf" like an empty
  // name.
  if (name == "." || name == "/" || name == "..") name.clear();
  return name.empty() ? "tf" : name;
}

class TerraformExtractor {
 public:
  TerraformExtractor(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), terraform_vocabulary(), file.source()),
        rb_(path, EdgeGuard::self, EdgeDedup::source_target_relation),
        scope_(scope_of(path)) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_unlocated_file_node();
    TSNode top = sx_.first_child(root, body);
    if (ts_node_is_null(top)) top = root;
    for (TSNode b : sx_.children(top))
      if (sx_.is(b, block)) top_block(b);
    return rb_.finish(false);
  }

 private:
  // Returns the id whether or not the node was new, so callers can hang references on it; the edge
  // from the file is added only when add_node() accepts the node.
  std::string node(const std::string& address, int line) {
    const std::string id = make_id(scope_, address);
    if (rb_.add_node(id, address, line)) rb_.add_edge(file_id_, id, "contains", line);
    return id;
  }

  void top_block(TSNode b) {
    std::string type;
    std::vector<std::string> labels;
    for (TSNode c : sx_.children(b)) {
      const int k = sx_.kind(c);
      // Stops at the opening brace or body, so identifiers inside the block are not taken for
      // labels. For resource "aws_instance" "web" the type is resource, the labels are
      // aws_instance and web, and the address is "aws_instance.web".
      if (k == block_start || k == body || k == block_end) break;
      if (type.empty() && k == identifier) {
        type = sx_.text(c);
      } else if (!type.empty() && (k == string_lit || k == identifier)) {
        labels.push_back(support::strip_chars(support::strip(sx_.text(c)), "\""));
      }
    }
    TSNode content = sx_.first_child(b, body);
    const int line = Syntax::line(b);
    if (type == "locals") {
      // Each attribute of a locals block is an owner of its own, named by its first child, the
      // key.
      for (TSNode a : sx_.children(content)) {
        if (!sx_.is(a, attribute) || ts_node_child_count(a) == 0) continue;
        const std::string owner = node("local." + sx_.text(ts_node_child(a, 0)), Syntax::line(a));
        scan(a, owner);
      }
      return;
    }
    std::string address;
    if (type == "resource" && labels.size() >= 2) address = labels[0] + "." + labels[1];
    else if (type == "data" && labels.size() >= 2) address = "data." + labels[0] + "." + labels[1];
    else if (type == "module" && !labels.empty()) address = "module." + labels[0];
    else if (type == "variable" && !labels.empty()) address = "var." + labels[0];
    else if (type == "output" && !labels.empty()) address = "output." + labels[0];
    else if (type == "provider" && !labels.empty()) address = "provider." + labels[0];
    // Other block types, and blocks with too few labels, get no node, and their references are not
    // scanned.
    if (address.empty()) return;
    const std::string owner = node(address, line);
    if (!ts_node_is_null(content)) scan(content, owner);
  }

  std::string address_of(TSNode expr) const {
    const std::string head = sx_.text(expr);
    if (head.empty() || std::find(TF_META_HEADS.begin(), TF_META_HEADS.end(), head) != TF_META_HEADS.end()) return "";
    std::vector<std::string> names;
    for (TSNode s = ts_node_next_sibling(expr); !ts_node_is_null(s); s = ts_node_next_sibling(s)) {
      // Collection ends at the first sibling that is not an attribute access, so
      // aws_instance.web[0].id still gives "aws_instance.web", and data.aws_ami.base.id gives
      // "data.aws_ami.base".
      if (!sx_.is(s, get_attr)) break;
      TSNode id = sx_.first_child(s, identifier);
      if (ts_node_is_null(id)) break;
      names.push_back(sx_.text(id));
    }
    if (head == "data") return names.size() >= 2 ? "data." + names[0] + "." + names[1] : "";
    return names.empty() ? "" : head + "." + names[0];
  }

  // Walks the subtree with an explicit stack. The flag travels with each item, so everything below
  // a depends_on attribute, however deep in a list, yields "depends_on" edges and the rest
  // "references".
  void scan(TSNode root, const std::string& owner) {
    struct Item {
      TSNode node;
      bool depends;
    };
    std::vector<Item> stack{{root, false}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      TSNode n = item.node;
      bool depends = item.depends;
      if (sx_.is(n, attribute)) {
        TSNode key = sx_.field(n, f_key);
        if (ts_node_is_null(key) && ts_node_child_count(n) > 0) key = ts_node_child(n, 0);
        if (sx_.text(key) == "depends_on") depends = true;
      }
      if (sx_.is(n, variable_expr)) {
        const std::string address = address_of(n);
        if (!address.empty())
          rb_.add_edge(owner, make_id(scope_, address), depends ? "depends_on" : "references", Syntax::line(n));
      }
      // Pushed last to first, so children are popped in source order.
      for (uint32_t i = ts_node_named_child_count(n); i-- > 0;) stack.push_back({ts_node_named_child(n, i), depends});
    }
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string scope_;
  std::string file_id_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(terraform_vocabulary, TF_TYPES, TF_FIELDS)

FileRecord extract_terraform(const std::string& path) {
  return run_extractor<TerraformExtractor>(path, TF_GRAMMAR);
}

}  // namespace kelvora::extractors
