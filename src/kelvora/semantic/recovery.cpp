/*
 * Turns raw model replies into graph fragments, objects holding arrays under "nodes", "edges" and
 * "hyperedges", even when the JSON is wrapped in reasoning, code fences or prose. parse_llm_json
 * tries the whole cleaned reply first, then walks candidates from fences and from brace positions
 * until one has content, dropping malformed items on the way. Separate helpers pull the text out
 * of two provider response shapes, and mark_hollow flags a fragment that came back with nothing in
 * it. Nothing is kept between calls except the two compiled patterns.
 */
#include "kelvora/semantic/recovery.hpp"

#include <array>

#include "kelvora/graph/build.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic::detail {

namespace {

constexpr std::array<std::string_view, 3> FRAGMENT_KEYS{"nodes", "edges", "hyperedges"};
// The same keys with their quotes, for searching text not yet parsed. Keep both lists in step, or
// a key would be accepted after parsing but not preferred in the scan.
constexpr std::array<std::string_view, 3> QUOTED_KEYS{"\"nodes\"", "\"edges\"", "\"hyperedges\""};

// The lazy body and the back-reference end each block at the first closing tag of its own name, so
// JSON between two reasoning blocks survives. A block that is never closed is not removed.
const support::Regex& reasoning_block() {
  static const support::Regex re(R"(<(think|thinking|reasoning)>.*?</\1>)",
                                 support::Regex::ICASE | support::Regex::DOTALL | support::Regex::BYTES);
  return re;
}

// Group 1 is the language tag, group 2 the body. A line end must follow the tag, so an opening
// fence with its JSON on the same line does not match and is left to the brace scan.
const support::Regex& fenced_block() {
  static const support::Regex re("```[ \\t]*([A-Za-z0-9_+\\-]*)[ \\t]*\\r?\\n(.*?)```",
                                 support::Regex::DOTALL | support::Regex::BYTES);
  return re;
}

bool is_blank(std::string_view text) { return support::strip(text).empty(); }

// Presence is enough here, whatever the value; has_content asks for a non-empty array.
bool is_keyed(const Json& value) {
  for (std::string_view key : FRAGMENT_KEYS) {
    if (value.contains(std::string(key))) return true;
  }
  return false;
}

bool has_content(const Json& value) {
  for (std::string_view key : FRAGMENT_KEYS) {
    const auto it = value.find(std::string(key));
    if (it != value.end() && it->is_array() && !it->empty()) return true;
  }
  return false;
}

std::optional<Json> parse_object(std::string_view text) {
  try {
    Json value = support::parse_json(text);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so the two bytes C3 A9 count as one character.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Code-point index of byte positions asked for in increasing order.
class CodePointCounter {
 public:
  explicit CodePointCounter(std::string_view text) : text_(text) {}
  // The position only moves forward, so a whole series of calls costs one pass over the text.
  // Asking for an earlier byte would return the later count.
  std::size_t at(std::size_t byte) {
    for (; pos_ < byte && pos_ < text_.size(); ++pos_) {
      if (!is_continuation(static_cast<unsigned char>(text_[pos_]))) ++count_;
    }
    return count_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

Json empty_fragment() { return Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"hyperedges", Json::array()}}; }

// Edits the fragment in place and returns the same reference. Absent and null keys stay as they
// are, any other non-array becomes an empty array, and items that are not objects are dropped.
Json& sanitize_fragment(Json& fragment) {
  if (!fragment.is_object()) return fragment;
  for (std::string_view key : FRAGMENT_KEYS) {
    const auto it = fragment.find(std::string(key));
    if (it == fragment.end() || it->is_null()) continue;
    if (!it->is_array()) {
      *it = Json::array();
      continue;
    }
    Json kept = Json::array();
    for (Json& item : *it) {
      if (item.is_object()) kept.push_back(std::move(item));
    }
    *it = std::move(kept);
  }
  const auto hyperedges = fragment.find("hyperedges");
  if (hyperedges != fragment.end() && hyperedges->is_array()) {
    // Runs after the filter above, so each item is known to be an object when its members are
    // looked up.
    for (Json& h : *hyperedges) {
      const auto members = h.find("nodes");
      if (members != h.end() && members->is_array()) *members = graph::coerce_hyperedge_member_refs(h, *members);
    }
  }
  return fragment;
}

// Returns a view into the text up to the brace that closes the one at start, or nothing if it
// never closes, as in a reply cut short. Braces inside strings do not count: {"a":"}"} comes back
// whole.
std::optional<std::string_view> balanced_object(std::string_view text, std::size_t start) {
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // Skipping the escaped character keeps \" from ending the string.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && c == '{') {
      ++depth;
    } else if (!in_string && c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::size_t> json_object_candidates(std::string_view text) {
  // The next occurrence of each quoted key, found as the scan moves right, so a
  // brace is classified in constant time however many braces the text holds.
  struct Next {
    std::string_view key;
    bool known = false;
    std::size_t at = 0;
    std::size_t end_cp = 0;
    CodePointCounter cp;
  };
  std::vector<Next> next;
  for (std::string_view key : QUOTED_KEYS) next.push_back({key, false, 0, 0, CodePointCounter(text)});
  const auto advance = [&](Next& n, std::size_t from) {
    // A hit stays valid until the scan passes it, and a miss is final because later searches cover
    // only the rest of the text.
    if (n.known && (n.at == std::string_view::npos || n.at >= from)) return;
    n.known = true;
    n.at = text.find(n.key, from);
    // The keys are ASCII, so their byte length is also their character count. Each key has its own
    // counter because hits of different keys interleave, while those of one key only move right.
    if (n.at != std::string_view::npos) n.end_cp = n.cp.at(n.at) + n.key.size();
  };
  std::vector<std::size_t> preferred, other;
  CodePointCounter brace_cp(text);
  for (std::size_t pos = text.find('{'); pos != std::string_view::npos; pos = text.find('{', pos + 1)) {
    // One full group is not enough to stop, since a later brace may still belong to the other;
    // surplus braces of the full group are passed over.
    if (preferred.size() >= CANDIDATE_STARTS_PER_GROUP && other.size() >= CANDIDATE_STARTS_PER_GROUP) break;
    const std::size_t window_end = brace_cp.at(pos) + CANDIDATE_WINDOW_CHARS;
    bool is_preferred = false;
    for (Next& n : next) {
      advance(n, pos);
      // A brace at 10 with "nodes" at 12 has the key ending at 19, quotes included, and is
      // preferred if 19 is at most 10 plus the window.
      if (n.at != std::string_view::npos && n.end_cp <= window_end) is_preferred = true;
    }
    std::vector<std::size_t>& group = is_preferred ? preferred : other;
    if (group.size() < CANDIDATE_STARTS_PER_GROUP) group.push_back(pos);
  }
  preferred.insert(preferred.end(), other.begin(), other.end());
  return preferred;
}

// Offers fences tagged json or untagged first, then other fences, then bare objects, and stops
// once take returns true. The views point into local strings or the text, so take must not keep
// them.
void json_fragment_candidates(std::string_view text, const std::function<bool(std::string_view)>& take) {
  std::vector<std::string> json_fences, other_fences;
  for (const support::RegexMatch& m : fenced_block().find_all(text)) {
    const std::string tag = support::ascii_lower(m.group(1));
    (tag.empty() || tag == "json" ? json_fences : other_fences).push_back(support::strip(m.group(2)));
  }
  for (const auto* fences : {&json_fences, &other_fences}) {
    for (const std::string& body : *fences) {
      if (take(body)) return;
    }
  }
  for (std::size_t start : json_object_candidates(text)) {
    if (const auto object = balanced_object(text, start); object && take(*object)) return;
  }
}

Json parse_llm_json(std::string_view text) {
  // Checked before the patterns and the parser run, so an oversized reply costs no scanning.
  if (text.size() > MAX_REPLY_BYTES) {
    support::err_line("[kelvora] LLM response exceeds " + std::to_string(MAX_REPLY_BYTES) + " bytes (" +
                      std::to_string(text.size()) + " bytes); refusing to parse and dropping chunk.");
    return empty_fragment();
  }
  const std::string cleaned = support::strip(reasoning_block().sub(text, " "));
  if (auto whole = parse_object(cleaned)) return sanitize_fragment(*whole);

  // Ranked results: the first candidate with content wins at once, then the first with fragment
  // keys but no content, then the first other object. An empty {"nodes":[]} thus does not hide a
  // filled object after it.
  std::optional<Json> empty_keyed, fallback, found;
  json_fragment_candidates(cleaned, [&](std::string_view candidate) {
    std::optional<Json> value = parse_object(candidate);
    if (!value) return false;
    if (!is_keyed(*value)) {
      if (!fallback) fallback = std::move(value);
      return false;
    }
    // Must precede has_content: {"nodes":["x"]} becomes an empty array here and so does not count
    // as content.
    sanitize_fragment(*value);
    if (has_content(*value)) {
      found = std::move(value);
      return true;
    }
    if (!empty_keyed) empty_keyed = std::move(value);
    return false;
  });
  if (found) return std::move(*found);
  if (empty_keyed) return std::move(*empty_keyed);
  if (fallback) return std::move(sanitize_fragment(*fallback));
  support::err_line("[kelvora] LLM returned invalid JSON, skipping chunk (first 200 chars: " +
                    support::quoted(support::utf8_prefix(text, 200)) + ")");
  return empty_fragment();
}

// Returns the first non-blank text block alone, without joining later ones. A block with no type
// is accepted; one typed other than "text" is skipped.
std::optional<std::string> anthropic_response_text(const Json& content, std::optional<std::string> fallback) {
  if (!content.is_array()) return fallback;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type != block.end() && *type != "text") continue;
    const auto text = block.find("text");
    if (text != block.end() && text->is_string() && !is_blank(text->get_ref<const std::string&>()))
      return text->get<std::string>();
  }
  return fallback;
}

std::string bedrock_response_text(const Json& response, std::string fallback) {
  // The pointer steps down through output, message and content without copying; a missing or
  // non-object level gives the fallback.
  const Json* level = &response;
  for (const char* key : {"output", "message", "content"}) {
    if (!level->is_object()) return fallback;
    const auto it = level->find(key);
    if (it == level->end()) return fallback;
    level = &*it;
  }
  if (!level->is_array()) return fallback;
  for (const Json& block : *level) {
    if (!block.is_object()) continue;
    const auto text = block.find("text");
    if (text != block.end() && text->is_string() && !is_blank(text->get_ref<const std::string&>()))
      return text->get<std::string>();
  }
  return fallback;
}

bool response_is_hollow(const std::optional<std::string>& text, const Json& fragment) {
  if (!text || is_blank(*text)) return true;
  if (!fragment.is_object()) return true;
  for (std::string_view key : FRAGMENT_KEYS) {
    const auto it = fragment.find(std::string(key));
    if (it == fragment.end() || it->is_null()) continue;
    // Empty strings, arrays and objects are passed over; anything else that is not null, even a
    // number, counts as content.
    if (it->is_string() ? it->get_ref<const std::string&>().empty() : (it->is_structured() && it->empty())) continue;
    return false;
  }
  return true;
}

Json& mark_hollow(Json& fragment, const std::optional<std::string>& text, const std::optional<std::string>& backend) {
  if (!response_is_hollow(text, fragment)) return fragment;
  const auto reason = fragment.find("finish_reason");
  // "length" is kept because it says the reply was cut off by size, which "hollow" would
  // overwrite.
  if (reason != fragment.end() && *reason == "length") return fragment;
  const auto tokens = fragment.find("output_tokens");
  const std::string output_tokens =
      tokens != fragment.end() && !tokens->is_null() ? support::plain_text(*tokens) : std::string("0");
  support::err_line("[kelvora] " + backend.value_or("backend") + " returned a hollow response (content=" +
                    (!text || is_blank(*text) ? "empty" : "no nodes/edges") + ", output_tokens=" + output_tokens +
                    "); will retry the same chunk (a hollow response is not a size problem, so the chunk is not "
                    "bisected).");
  fragment["finish_reason"] = "hollow";
  return fragment;
}

}  // namespace kelvora::semantic::detail
