#include "kelvora/extraction/vue_mask.hpp"

#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

const support::Regex& script_block() {
  static const support::Regex re(R"(<script\b((?:"[^"]*"|'[^']*'|[^>"'])*)>(.*?)</script\s*>)",
                                 support::Regex::ICASE | support::Regex::DOTALL);
  return re;
}

const support::Regex& lang_attribute() {
  static const support::Regex re(R"(lang\s*=\s*["']?([A-Za-z]+)["']?)", support::Regex::ICASE);
  return re;
}

// One space per character; line breaks stay so line numbers do not move.
void blank(std::string& out, std::string_view part) {
  for (size_t i = 0; i < part.size();) {
    const auto step = support::utf8_step(part, i);
    const char c = part[i];
    out += (c == '\r' || c == '\n') ? c : ' ';
    i += step.len == 0 ? 1 : step.len;
  }
}

}  // namespace

VueMask vue_mask_non_script(std::string_view text) {
  const std::string clean = support::is_valid_utf8(text) ? std::string(text) : support::utf8_sanitize(text);
  const std::string_view s(clean);
  VueMask out;
  out.text.reserve(s.size());
  size_t last = 0;
  for (const auto& m : script_block().find_all(s)) {
    blank(out.text, s.substr(last, m.start(2) - last));
    out.text.append(s.substr(m.start(2), m.end(2) - m.start(2)));
    last = m.end(2);
    if (!out.lang && m.matched(1)) {
      // The match views its subject, so the attribute text must outlive it.
      const std::string attributes = m.group(1);
      if (auto lang = lang_attribute().search(attributes)) out.lang = support::ascii_lower(lang->group(1));
    }
  }
  blank(out.text, s.substr(last));
  return out;
}

}  // namespace kelvora::extraction
