/*
 * Converts an HTML page to Markdown. A cheap scan of the raw tags comes first, then gumbo parses
 * the page, Converter walks the tree and tidy cleans up the lines. Elements return their text with
 * generous line breaks around it and need not look at their neighbours, because tidy squeezes the
 * surplus. A page is refused with nullopt when the scan, the parse or the walk's depth limit fails
 * it.
 */
#include "kelvora/semantic/html_markdown.hpp"

#include <gumbo.h>

#include <cctype>
#include <memory>
#include <vector>

#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

// Deeper trees are refused rather than walked: the walk recurses once per level.
constexpr int MAX_DEPTH = 512;

// Thrown by convert at any level and caught in html_to_markdown, so one throw abandons the whole
// recursion.
struct DepthExceeded {};

// The parser's cost grows with the square of the open-element depth, so a page
// whose tags could nest deeper than this is not handed to it.
constexpr long MAX_OPEN_TAGS = 4096;

// Tag names are not matched: an opening tag adds one and a closing tag takes one away. Void tags
// count as well, so a page of 4097 br tags and no closing tag is refused.
bool may_nest_too_deeply(std::string_view html) {
  long depth = 0;
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 >= html.size()) break;
    const char next = html[i + 1];
    if (next == '/') {
      // Held at zero, so surplus closing tags cannot build up credit against later opening ones.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (std::isalpha(static_cast<unsigned char>(next)) && ++depth > MAX_OPEN_TAGS) {
      return true;
    }
  }
  return false;
}

// Runs at the edges shrink to one blank instead of vanishing, because neighbouring nodes are
// simply joined: "one \n two " becomes "one two ", which keeps the gap before a bold word that
// follows.
std::string collapse_ws(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    if (space && out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

// convert and children call each other down the tree, passing the depth and the pre flag along;
// the class holds no state.
class Converter {
 public:
  std::string run(const GumboNode* root) { return support::strip(block_children(root, 0)); }

 private:
  // Inline content of a node's children, white space collapsed.
  std::string children(const GumboNode* node, int depth, bool pre = false) {
    // Reads the element member of the node's union, so the caller must pass an element or template
    // node.
    std::string out;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) out += convert(static_cast<const GumboNode*>(kids.data[i]), depth + 1, pre);
    return out;
  }
  // The walk starts here because a document node keeps its children in another union member than
  // an element does.
  std::string block_children(const GumboNode* node, int depth) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return "";
    std::string out;
    const GumboVector& kids = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) out += convert(static_cast<const GumboNode*>(kids.data[i]), depth + 1, false);
    return out;
  }
  // Blank content gives no text at all, so empty containers add no line breaks.
  static std::string block(const std::string& inner) {
    const std::string text = support::strip(inner);
    return text.empty() ? std::string() : "\n\n" + text + "\n\n";
  }
  static std::string attr(const GumboNode* node, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
    return a ? std::string(a->value) : std::string();
  }
  std::string list(const GumboNode* node, int depth, bool ordered) {
    std::string out = "\n";
    int index = 0;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      // White space between the items is skipped here and does not use up a number.
      if (kid->type != GUMBO_NODE_ELEMENT || kid->v.element.tag != GUMBO_TAG_LI) continue;
      // An item "a" holding a list with "b" strips to "a", line feed, "- b"; the indent below then
      // puts "- b" two blanks in, under its parent.
      std::string item = support::strip(children(kid, depth + 1));
      // Nested lines stay under their bullet.
      item = support::replace_all(item, "\n", "\n  ");
      out += (ordered ? std::to_string(++index) + ". " : std::string("- ")) + item + "\n";
    }
    return out + "\n";
  }

  // The depth is tested before the node is looked at. With pre set, text is copied verbatim;
  // otherwise its white space is collapsed.
  std::string convert(const GumboNode* node, int depth, bool pre) {
    if (depth > MAX_DEPTH) throw DepthExceeded{};
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        return pre ? std::string(node->v.text.text) : collapse_ws(node->v.text.text);
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:
        return "";
    }
    const GumboTag tag = node->v.element.tag;
    switch (tag) {
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_NOSCRIPT:
        return "";
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        // A Markdown heading ends with its line, so line feeds inside, from a br for instance,
        // become blanks.
        const std::string text = support::strip(support::replace_all(children(node, depth), "\n", " "));
        if (text.empty()) return "";
        // Relies on gumbo listing H1 to H6 consecutively: H3 gives 3 number signs.
        return "\n\n" + std::string(static_cast<size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " " + text + "\n\n";
      }
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_DL:
        return block(children(node, depth));
      case GUMBO_TAG_TR:
        return "\n" + support::strip(children(node, depth)) + "\n";
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        // Cells "a" and "b" with nothing between them join to " a | b |", and the row's strip
        // drops the leading blank.
        return " " + support::strip(children(node, depth)) + " |";
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
        return "\n" + support::strip(children(node, depth)) + "\n";
      case GUMBO_TAG_UL:
        return list(node, depth, false);
      case GUMBO_TAG_OL:
        return list(node, depth, true);
      case GUMBO_TAG_LI:
        // Reached for an li that is not a direct child of ul or ol; list handles those itself.
        return "\n- " + support::strip(children(node, depth)) + "\n";
      case GUMBO_TAG_BR:
        // Two blanks before the line feed are Markdown's hard break, which tidy takes care to
        // keep.
        return "  \n";
      case GUMBO_TAG_HR:
        return "\n\n---\n\n";
      case GUMBO_TAG_BLOCKQUOTE: {
        const std::string text = support::strip(children(node, depth));
        if (text.empty()) return "";
        // Empty lines get the prefix too, so a quote of several paragraphs stays in one piece.
        return "\n\n> " + support::replace_all(text, "\n", "\n> ") + "\n\n";
      }
      case GUMBO_TAG_PRE: {
        std::string text = children(node, depth, true);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return "\n\n```\n" + text + "\n```\n\n";
      }
      case GUMBO_TAG_CODE: {
        const std::string text = children(node, depth, pre);
        // Inside pre the fence already marks the text as code, and backticks would show up
        // literally.
        return pre || text.empty() ? text : "`" + text + "`";
      }
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG: {
        // Stripped because Markdown does not read asterisks with blanks just inside them as
        // emphasis.
        const std::string text = support::strip(children(node, depth, pre));
        return text.empty() ? std::string() : "**" + text + "**";
      }
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM: {
        const std::string text = support::strip(children(node, depth, pre));
        return text.empty() ? std::string() : "*" + text + "*";
      }
      case GUMBO_TAG_A: {
        const std::string text = support::strip(children(node, depth, pre));
        const std::string href = attr(node, "href");
        // An anchor without href becomes plain text; one around nothing but an image disappears,
        // since images yield no text.
        if (href.empty() || text.empty()) return text;
        return "[" + text + "](" + href + ")";
      }
      default:
        // Other tags pass their content through, and handing on pre keeps a span inside pre
        // verbatim.
        return children(node, depth, pre);
    }
  }
};

// Runs of three or more line feeds become one empty line; trailing blanks go.
std::string tidy(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : support::split(text, "\n")) {
    // "a" with three trailing blanks keeps two as a hard break, while a line of blanks alone
    // becomes empty and counts as such below.
    const bool hard_break = support::ends_with(line, "  ") && !support::strip(line).empty();
    lines.push_back(hard_break ? support::rstrip(line) + "  " : support::rstrip(line));
  }
  std::string out;
  int blanks = 0;
  for (const auto& line : lines) {
    if (line.empty()) {
      if (++blanks > 1) continue;
    } else {
      blanks = 0;
    }
    out += line + "\n";
  }
  return support::strip(out);
}

}  // namespace

std::optional<std::string> html_to_markdown(std::string_view html) {
  // Must run before the parser, whose cost it is there to limit.
  if (may_nest_too_deeply(html)) return std::nullopt;
  // The deleter frees the tree on each way out, including the throw from the walk; it passes the
  // same options as the parse.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!output || !output->document) return std::nullopt;
  try {
    return tidy(Converter().run(output->document));
  } catch (const DepthExceeded&) {
    return std::nullopt;
  }
}

}  // namespace kelvora::semantic
