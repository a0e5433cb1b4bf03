#include "kelvora/extraction/vue_mask.hpp"

#include <algorithm>

#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction::detail {

namespace {

constexpr size_t NOT_FOUND = std::string_view::npos;

// Positions of one byte, for finding the next one in logarithmic time.
class Positions {
 public:
  Positions(std::string_view text, char c) {
    for (size_t i = text.find(c); i != NOT_FOUND; i = text.find(c, i + 1)) at_.push_back(i);
  }
  size_t next(size_t from) const {
    auto it = std::lower_bound(at_.begin(), at_.end(), from);
    return it == at_.end() ? NOT_FOUND : *it;
  }

 private:
  std::vector<size_t> at_;
};

// The end of an opening tag whose attributes may quote ">": the position of
// its ">" or NOT_FOUND. Once a scan from some "<script" has failed, every later scan
// that reaches one of the quotes it opened fails the same way, so `opened`
// makes the whole search linear even on text full of unclosed tags.
class QuotedTagEnd {
 public:
  explicit QuotedTagEnd(std::string_view text)
      : gt_(text, '>'), dq_(text, '"'), sq_(text, '\''), opened_(text.size(), false), text_(text) {}

  size_t operator()(size_t from) {
    for (size_t at = from;;) {
      const size_t gt = gt_.next(at), dq = dq_.next(at), sq = sq_.next(at);
      const size_t event = std::min({gt, dq, sq});
      if (event == NOT_FOUND || event == gt) return event;
      if (opened_[event]) return NOT_FOUND;
      opened_[event] = true;
      const size_t close = (text_[event] == '"' ? dq_ : sq_).next(event + 1);
      if (close == NOT_FOUND) return NOT_FOUND;
      at = close + 1;
    }
  }

 private:
  Positions gt_, dq_, sq_;
  std::vector<bool> opened_;
  std::string_view text_;
};

}  // namespace

std::vector<ScriptBlock> find_script_blocks(std::string_view text, bool quoted_attributes) {
  static const support::Regex open(R"(<script\b)", support::Regex::ICASE);
  static const support::Regex close(R"(</script\s*>)", support::Regex::ICASE);
  std::vector<ScriptBlock> blocks;
  QuotedTagEnd quoted_end(quoted_attributes ? text : std::string_view());
  for (size_t pos = 0;;) {
    const auto tag = open.search(text, pos);
    if (!tag) break;
    const size_t attrs = tag->end();
    const size_t gt = quoted_attributes ? quoted_end(attrs) : text.find('>', attrs);
    if (gt == NOT_FOUND) {
      // Without quotes no later tag can end either; with them a later one may.
      if (!quoted_attributes) break;
      pos = tag->start() + 1;
      continue;
    }
    const auto closing = close.search(text, gt + 1);
    // No closing tag after this body means none after any later one.
    if (!closing) break;
    blocks.push_back({tag->start(), gt + 1, closing->start(), closing->end()});
    pos = closing->end();
  }
  return blocks;
}

VueMask vue_mask_non_script(std::string_view text) {
  static const support::Regex lang_attr(R"(lang\s*=\s*["']?([a-z]+))", support::Regex::ICASE);
  VueMask out;
  out.text.reserve(text.size());
  const auto blocks = find_script_blocks(text, true);
  size_t at = 0;
  auto blank = [&](size_t end) {
    while (at < end) {
      const auto step = support::utf8_step(text, at);
      const char c = text[at];
      out.text.push_back(c == '\r' || c == '\n' ? c : ' ');
      at += step.len;
    }
  };
  for (const ScriptBlock& b : blocks) {
    if (!out.lang) {
      if (auto m = lang_attr.search(text.substr(b.tag_start, b.body_start - b.tag_start)))
        out.lang = support::ascii_lower(m->group(1));
    }
    blank(b.body_start);
    out.text.append(text.substr(b.body_start, b.body_end - b.body_start));
    at = b.body_end;
  }
  blank(text.size());
  return out;
}

}  // namespace kelvora::extraction::detail
