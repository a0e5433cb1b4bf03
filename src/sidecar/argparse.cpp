/*
 * Turns command-line words into typed values by dest, or into help or error text with an exit
 * status. Arguments and sub-commands are registered first; parse_args then runs parse_into, which
 * writes the defaults, sorts words into options, positionals and unknown ones, and hands what
 * follows a sub-command's name to that command's own parser. A parser and its sub-parsers fill one
 * shared Namespace and one shared list of unrecognized words. Usage errors and help leave from
 * whatever depth as exceptions, which parse_args turns into a ParseResult. Usage and help text are
 * built from the same registered arguments, so they follow registration order within options and
 * within positionals.
 */
#include "sidecar/argparse.hpp"

#include <algorithm>
#include <limits>

#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::sidecar {

namespace {

// Help is laid out for an 80-column terminal whatever the real one is, so that
// output never depends on the environment.
constexpr std::size_t WIDTH = 78;
// The furthest column at which help text may start. With an indent of 2 and a gap of 2 this leaves
// 20 columns for an invocation; a longer one gets a line of its own.
constexpr std::size_t MAX_HELP_POSITION = 24;

bool takes_value(ArgKind k) { return k == ArgKind::Store || k == ArgKind::StoreInt || k == ArgKind::Append; }

// The name used in error messages: the metavar of a positional, or the flags joined, as in
// "-o/--out".
std::string action_name(const ArgSpec& a) {
  if (a.flags.empty()) {
    return a.metavar;
  }
  return support::join(a.flags, "/");
}

// The left column of the help: each flag is followed by the metavar when it takes a value, as in
// "-o OUT, --out OUT".
std::string invocation(const ArgSpec& a) {
  if (a.flags.empty()) {
    return a.metavar;
  }
  std::string s;
  for (const std::string& f : a.flags) {
    if (!s.empty()) {
      s += ", ";
    }
    s += f;
    if (takes_value(a.kind)) {
      s += " " + a.metavar;
    }
  }
  return s;
}

bool is_ascii_letter_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Splits a word after the hyphens of hyphenated words ("AST-only" -> "AST-", "only").
void split_hyphenated(const std::string& word, std::vector<std::string>& out) {
  // The scan begins at 2 because a break needs two letters before the hyphen, so "x-ray" stays
  // whole.
  std::size_t start = 0;
  for (std::size_t k = 2; k < word.size(); ++k) {
    if (word[k] != '-') {
      continue;
    }
    bool before = is_ascii_letter_or_underscore(word[k - 1]) && is_ascii_letter_or_underscore(word[k - 2]);
    // After the hyphen come two letters, or a letter, a hyphen and a letter. The bounds are tested
    // first because the word may end there.
    bool after = k + 2 < word.size() && is_ascii_letter_or_underscore(word[k + 1]) &&
                 (is_ascii_letter_or_underscore(word[k + 2]) ||
                  (word[k + 2] == '-' && k + 3 < word.size() && is_ascii_letter_or_underscore(word[k + 3])));
    if (before && after) {
      out.push_back(word.substr(start, k + 1 - start));
      start = k + 1;
    }
  }
  // The tail is never empty after a break, since a break needs at least two characters behind the
  // hyphen. A word without a break comes out whole.
  out.push_back(word.substr(start));
}

bool is_blank_chunk(const std::string& s) { return !s.empty() && s[0] == ' '; }

// Lets classify take "-5" or "-.5" as a plain word rather than an unknown option. "-", "-5." and
// "-1e3" do not count as numbers here.
bool looks_like_negative_number(const std::string& s) {
  // ^-\d+$ or ^-\d*\.\d+$
  if (s.size() < 2 || s[0] != '-') {
    return false;
  }
  std::size_t i = 1;
  std::size_t digits_before = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++digits_before;
  }
  if (i == s.size()) {
    return digits_before > 0;
  }
  if (s[i] != '.') {
    return false;
  }
  ++i;
  std::size_t digits_after = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++digits_after;
  }
  return i == s.size() && digits_after > 0;
}

// Fills lines greedily up to WIDTH, each padded by indent; a part too wide for any line stands
// alone. With prefix_len set, the first line is measured as starting after that many columns and
// returned without its padding, because the caller's "usage: " goes in front of it.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, std::size_t indent,
                                     std::optional<std::size_t> prefix_len) {
  std::vector<std::string> lines;
  std::vector<std::string> line;
  // One less than the start column, since the count adds a space before each part and the first
  // part has none. With a prefix of 7, a first part of 4 gives 6 + 1 + 4 = 11, its true end.
  std::size_t line_len = (prefix_len ? *prefix_len : indent) - 1;
  const std::string pad(indent, ' ');
  for (const std::string& part : parts) {
    if (line_len + 1 + part.size() > WIDTH && !line.empty()) {
      lines.push_back(pad + support::join(line, " "));
      line.clear();
      line_len = indent - 1;
    }
    line.push_back(part);
    line_len += part.size() + 1;
  }
  if (!line.empty()) {
    lines.push_back(pad + support::join(line, " "));
  }
  if (prefix_len && !lines.empty()) {
    lines[0] = lines[0].substr(indent);
  }
  return lines;
}

}  // namespace

namespace detail {

std::vector<std::string> wrap_text(const std::string& text, std::size_t width) {
  std::vector<std::string> words = support::split_whitespace(text);
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      chunks.push_back(" ");
    }
    split_hyphenated(words[i], chunks);
  }
  // Reversed so that the next chunk is at the back, where it can be popped, or shortened and left
  // for the next line, cheaply.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string> cur;
    std::size_t cur_len = 0;
    // A space that falls at a line break must not open the following line.
    if (is_blank_chunk(chunks.back()) && !lines.empty()) {
      chunks.pop_back();
    }
    while (!chunks.empty()) {
      std::size_t l = support::utf8_length(chunks.back());
      if (cur_len + l > width) {
        break;
      }
      cur.push_back(chunks.back());
      chunks.pop_back();
      cur_len += l;
    }
    if (!chunks.empty() && support::utf8_length(chunks.back()) > width) {
      // An over-long word is cut, preferably after a hyphen.
      std::string chunk = chunks.back();
      // The loop above keeps cur_len within width, so the subtraction cannot wrap. A width of 0
      // still yields 1, so that the cutting moves forward.
      std::size_t space_left = width < 1 ? 1 : width - cur_len;
      std::size_t end = space_left;
      if (chunk.size() > space_left) {
        // The search ends at space_left - 1 so that the hyphen itself still fits. The test on the
        // first other character keeps leading hyphens together with what follows: "--abc" is not
        // cut into "--" and "abc".
        std::size_t hyphen = chunk.rfind('-', space_left == 0 ? 0 : space_left - 1);
        if (hyphen != std::string::npos && hyphen > 0 && hyphen < space_left &&
            chunk.find_first_not_of('-') < hyphen) {
          end = hyphen + 1;
        }
      }
      // Never cut inside a UTF-8 sequence.
      while (end > 0 && end < chunk.size() && (static_cast<unsigned char>(chunk[end]) & 0xC0) == 0x80) {
        --end;
      }
      // On an empty line a cut at 0 would take nothing and the outer loop would never end, so at
      // least one byte is forced. When the line already holds something, a cut at 0 is fine: the
      // word starts the next line.
      if (end == 0 && cur.empty()) {
        end = std::min(chunk.size(), std::max<std::size_t>(1, space_left));
      }
      cur.push_back(chunk.substr(0, end));
      chunks.back() = chunk.substr(end);
      if (chunks.back().empty()) {
        chunks.pop_back();
      }
    }
    if (!cur.empty() && is_blank_chunk(cur.back())) {
      cur.pop_back();
    }
    if (!cur.empty()) {
      std::string line;
      for (const std::string& c : cur) {
        line += c;
      }
      lines.push_back(line);
    }
  }
  return lines;
}

// Gives nullopt for text that is not an integer, but a clamped value for one that is too large, so
// a caller cannot tell clamping from a true extreme.
std::optional<long long> parse_int(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  std::size_t b = text.find_first_not_of(blanks);
  if (b == std::string::npos) {
    return std::nullopt;
  }
  std::size_t e = text.find_last_not_of(blanks);
  std::string_view s(text.data() + b, e - b + 1);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // With a digit required at both ends, "_1", "1_", "+-5" and a bare sign are refused, and the
  // look back at s[i - 1] below has a character to read.
  if (s.empty() || s.front() < '0' || s.front() > '9' || s.back() < '0' || s.back() > '9') {
    return std::nullopt;
  }
  // Accumulate as a negative number so the minimum is reachable; saturate beyond.
  long long value = 0;
  // Once saturated, the scan still goes on so that a bad character later in the text is refused
  // rather than clamped.
  bool saturated = false;
  constexpr long long MIN = std::numeric_limits<long long>::min();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (s[i - 1] == '_') {
        return std::nullopt;
      }
      continue;
    }
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    int d = c - '0';
    if (!saturated) {
      // Tests value * 10 - d against MIN without overflowing; division rounds toward zero, which
      // is up for negatives. At value -922337203685477580, d = 8 passes and gives exactly MIN,
      // while d = 9 has the limit -922337203685477579 and saturates.
      if (value < (MIN + d) / 10) {
        saturated = true;
      } else {
        value = value * 10 - d;
      }
    }
  }
  if (saturated) {
    return negative ? MIN : std::numeric_limits<long long>::max();
  }
  if (negative) {
    return value;
  }
  // MIN has no positive counterpart, so 9223372036854775808 without a minus becomes the maximum
  // instead of overflowing on negation.
  return value == MIN ? std::numeric_limits<long long>::max() : -value;
}

}  // namespace detail

// ---- Namespace ---------------------------------------------------------------

bool Namespace::has(const std::string& dest) const {
  auto it = values_.find(dest);
  return it != values_.end() && !it->is_null();
}

// Absent, null and non-text values all read as empty; use opt_str or has where an empty text given
// by the user must be told apart.
std::string Namespace::str(const std::string& dest) const { return opt_str(dest).value_or(std::string()); }

// A value of another type counts as absent: a StoreInt result gives nullopt here, not its digits.
std::optional<std::string> Namespace::opt_str(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Returns 0 for an absent value as well as for a given 0; has tells the two apart.
long long Namespace::integer(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end() || !it->is_number_integer()) {
    return 0;
  }
  return it->get<long long>();
}

bool Namespace::flag(const std::string& dest) const {
  auto it = values_.find(dest);
  return it != values_.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::vector<std::string>> Namespace::list(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end() || !it->is_array()) {
    return std::nullopt;
  }
  return it->get<std::vector<std::string>>();
}

// ---- ArgumentParser ------------------------------------------------------------

struct ArgumentParser::Failure {
  // The complete error text, usage included, built by the parser that failed.
  std::string text;
};
// Thrown for -h, so that help wins over missing or unrecognized arguments that would be reported
// later.
struct ArgumentParser::Exit {
  std::string text;
};

ArgumentParser::ArgumentParser(std::string prog, std::string description)
    : prog_(std::move(prog)), description_(std::move(description)) {
  // Each parser, sub-commands included, starts with this action, so it comes first among the
  // options and format_help can count on at least one option.
  ArgSpec help;
  help.flags = {"-h", "--help"};
  help.dest = "help";
  help.kind = ArgKind::Help;
  help.help = "show this help message and exit";
  actions_.push_back(std::move(help));
}

void ArgumentParser::add_argument(ArgSpec spec) {
  // Without a long flag the dest is the first flag minus its leading character: "-v" gives "v". A
  // positional has no flag to derive it from and needs its dest set by the caller.
  if (spec.dest.empty()) {
    for (const std::string& f : spec.flags) {
      if (support::starts_with(f, "--")) {
        spec.dest = support::replace_all(f.substr(2), "-", "_");
        break;
      }
    }
    if (spec.dest.empty() && !spec.flags.empty()) {
      spec.dest = spec.flags.front().substr(1);
    }
  }
  // Must come after the dest is settled, as the metavar is taken from it.
  if (spec.metavar.empty()) {
    spec.metavar = spec.flags.empty() ? spec.dest : support::to_upper(spec.dest);
  }
  // A positional is required whatever the spec says.
  if (spec.flags.empty()) {
    spec.required = true;
  }
  // An unused flag then reads as false in values() rather than null; a default set by the caller
  // is kept.
  if (spec.kind == ArgKind::StoreTrue && spec.default_value.is_null()) {
    spec.default_value = false;
  }
  actions_.push_back(std::move(spec));
}

// The sub-parser's program name is the parent's plus the command, so its usage reads like "tool
// run". The returned reference survives later additions, because the parser is held by pointer and
// does not move when commands_ grows.
ArgumentParser& ArgumentParser::add_command(const std::string& name, const std::string& help,
                                            const std::string& description) {
  commands_.push_back(Command{name, help, std::make_unique<ArgumentParser>(prog_ + " " + name, description)});
  return *commands_.back().parser;
}

std::string ArgumentParser::commands_metavar() const {
  std::vector<std::string> names;
  for (const Command& c : commands_) {
    names.push_back(c.name);
  }
  return "{" + support::join(names, ",") + "}";
}

// Gives the usage without its "usage: " prefix. Options come first, then positionals, then the
// sub-commands, whatever order they were added in across those groups.
std::string ArgumentParser::usage_body() const {
  std::vector<std::string> opt_parts;
  std::vector<std::string> pos_parts;
  for (const ArgSpec& a : actions_) {
    if (a.flags.empty()) {
      pos_parts.push_back(a.metavar);
      continue;
    }
    std::string part = a.flags.front();
    if (takes_value(a.kind)) {
      part += " " + a.metavar;
    }
    opt_parts.push_back(a.required ? part : "[" + part + "]");
  }
  if (!commands_.empty()) {
    pos_parts.push_back(commands_metavar());
    pos_parts.push_back("...");
  }
  std::vector<std::string> all{prog_};
  all.insert(all.end(), opt_parts.begin(), opt_parts.end());
  all.insert(all.end(), pos_parts.begin(), pos_parts.end());
  std::string usage = support::join(all, " ");
  // The prefix is added by format_usage, but its 7 columns have to be counted here.
  const std::size_t prefix_len = std::string_view("usage: ").size();
  if (prefix_len + usage.size() <= WIDTH) {
    return usage;
  }
  std::vector<std::string> lines;
  // Continuation lines are aligned behind the program name only while prefix and name take at most
  // three quarters of the width, 58 columns, that is a name of up to 51 characters. A longer one
  // gets a line to itself.
  if ((prefix_len + prog_.size()) * 4 <= WIDTH * 3) {
    std::size_t indent = prefix_len + prog_.size() + 1;
    if (!opt_parts.empty()) {
      std::vector<std::string> head{prog_};
      head.insert(head.end(), opt_parts.begin(), opt_parts.end());
      lines = usage_lines(head, indent, prefix_len);
      // Positionals start a fresh line, so they are measured from the indent and keep their
      // padding.
      auto rest = usage_lines(pos_parts, indent, std::nullopt);
      lines.insert(lines.end(), rest.begin(), rest.end());
    } else {
      std::vector<std::string> head{prog_};
      head.insert(head.end(), pos_parts.begin(), pos_parts.end());
      lines = usage_lines(head, indent, prefix_len);
    }
  } else {
    std::size_t indent = prefix_len;
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = usage_lines(parts, indent, std::nullopt);
    // If everything fits on one line below the name it stays there; otherwise options and
    // positionals are wrapped again as separate groups.
    if (lines.size() > 1) {
      lines = usage_lines(opt_parts, indent, std::nullopt);
      auto rest = usage_lines(pos_parts, indent, std::nullopt);
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    lines.insert(lines.begin(), prog_);
  }
  return support::join(lines, "\n");
}

std::string ArgumentParser::format_usage() const { return "usage: " + usage_body() + "\n"; }

std::string ArgumentParser::format_help() const {
  struct Item {
    std::size_t indent;
    std::string invocation;
    std::string help;
  };
  std::vector<Item> positionals;
  std::vector<Item> options;
  for (const ArgSpec& a : actions_) {
    (a.flags.empty() ? positionals : options).push_back(Item{2, invocation(a), a.help});
  }
  if (!commands_.empty()) {
    positionals.push_back(Item{2, commands_metavar(), ""});
    for (const Command& c : commands_) {
      positionals.push_back(Item{4, c.name, c.help});
    }
  }
  // Measured over both sections together so that their help texts line up in one column.
  std::size_t max_len = 0;
  for (const auto* section : {&positionals, &options}) {
    for (const Item& it : *section) {
      max_len = std::max(max_len, it.invocation.size() + it.indent);
    }
  }
  // With "-h, --help" alone the widest entry is 2 + 10 = 12, so help starts at column 14.
  const std::size_t help_position = std::min(max_len + 2, MAX_HELP_POSITION);
  const std::size_t help_width = std::max<std::size_t>(WIDTH - help_position, 11);

  auto format_item = [&](const Item& it) {
    std::string out(it.indent, ' ');
    // The room for the invocation before a gap of 2. The built-in help option keeps help_position
    // at 14 or more, so this cannot wrap below zero even at the sub-commands' indent of 4.
    const std::size_t action_width = help_position - it.indent - 2;
    auto help_lines = detail::wrap_text(it.help, help_width);
    if (help_lines.empty()) {
      return out + it.invocation + "\n";
    }
    // Stays 0 when the help shares the invocation's line, which is already padded up to the help
    // column.
    std::size_t indent_first = 0;
    if (it.invocation.size() <= action_width) {
      out += it.invocation + std::string(action_width - it.invocation.size(), ' ') + "  ";
    } else {
      out += it.invocation + "\n";
      indent_first = help_position;
    }
    out += std::string(indent_first, ' ') + help_lines[0] + "\n";
    for (std::size_t i = 1; i < help_lines.size(); ++i) {
      out += std::string(help_position, ' ') + help_lines[i] + "\n";
    }
    return out;
  };

  std::string text = format_usage();
  if (!description_.empty()) {
    text += "\n" + support::join(detail::wrap_text(description_, WIDTH), "\n") + "\n";
  }
  auto add_section = [&](const char* title, const std::vector<Item>& items) {
    if (items.empty()) {
      return;
    }
    text += "\n";
    text += title;
    text += ":\n";
    for (const Item& it : items) {
      text += format_item(it);
    }
  };
  add_section("positional arguments", positionals);
  add_section("options", options);
  return text;
}

// Uses this parser's own usage, so an error inside a sub-command shows that sub-command's usage.
void ArgumentParser::fail(const std::string& message) const {
  throw Failure{format_usage() + prog_ + ": error: " + message + "\n"};
}

ParseResult ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  ParseResult result;
  Namespace ns;
  std::vector<std::string> extras;
  try {
    // Unrecognized words are reported only after the whole parse, so a missing required argument
    // is reported first. Those found by sub-parsers end up here too and are shown with this
    // parser's usage.
    parse_into(args, ns, extras);
    if (!extras.empty()) {
      fail("unrecognized arguments: " + support::join(extras, " "));
    }
    result.args = std::move(ns);
  } catch (const Failure& f) {
    result.status = 2;
    result.err = f.text;
  } catch (const Exit& e) {
    result.status = 0;
    result.out = e.text;
  }
  return result;
}

void ArgumentParser::parse_into(const std::vector<std::string>& args, Namespace& ns,
                                std::vector<std::string>& extras) const {
  // Defaults go in before any word is read. As a sub-command writes into the same ns, a dest it
  // shares with its parent is reset here to the sub-command's default, even if the parent had
  // already read a value.
  for (const ArgSpec& a : actions_) {
    if (a.kind != ArgKind::Help) {
      ns.values_[a.dest] = a.default_value;
    }
  }

  // The result of looking at one word. The action index and option_string have meaning only for
  // Option; explicit_arg holds a value attached to the word and may be an empty text, as for
  // "--out=".
  struct Classified {
    enum Kind { Positional, Option, Unknown } kind = Positional;
    std::size_t action = 0;
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };
  auto find_exact = [&](const std::string& s) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < actions_.size(); ++i) {
      for (const std::string& f : actions_[i].flags) {
        if (f == s) {
          return i;
        }
      }
    }
    return std::nullopt;
  };
  // Order matters: a full flag match beats a split at "=", which beats prefixes, and only a word
  // that matches no flag may count as a negative number. It throws on an ambiguous prefix.
  auto classify = [&](const std::string& a) -> Classified {
    Classified c;
    if (a.empty() || a[0] != '-') {
      return c;
    }
    if (auto i = find_exact(a)) {
      return Classified{Classified::Option, *i, a, std::nullopt};
    }
    // A lone "-" is an ordinary value.
    if (a.size() == 1) {
      return c;
    }
    std::size_t eq = a.find('=');
    if (eq != std::string::npos) {
      if (auto i = find_exact(a.substr(0, eq))) {
        return Classified{Classified::Option, *i, a.substr(0, eq), a.substr(eq + 1)};
      }
    }
    std::vector<Classified> matches;
    // A long option may be shortened: "--inc=py" finds "--include-ext" with the value "py",
    // provided no other flag begins with "--inc".
    if (support::starts_with(a, "--")) {
      std::string prefix = eq == std::string::npos ? a : a.substr(0, eq);
      std::optional<std::string> explicit_arg;
      if (eq != std::string::npos) {
        explicit_arg = a.substr(eq + 1);
      }
      for (std::size_t i = 0; i < actions_.size(); ++i) {
        for (const std::string& f : actions_[i].flags) {
          if (support::starts_with(f, prefix)) {
            matches.push_back(Classified{Classified::Option, i, f, explicit_arg});
          }
        }
      }
    } else {
      // A short flag may carry its value directly: "-ofile" is "-o" with "file". Short flags are
      // not bundled, so in "-vq" the "q" is an attached value, which a plain flag "-v" then
      // rejects. A longer single-hyphen flag may also be shortened.
      std::string short_prefix = a.substr(0, 2);
      std::string short_explicit = a.substr(2);
      for (std::size_t i = 0; i < actions_.size(); ++i) {
        for (const std::string& f : actions_[i].flags) {
          if (f == short_prefix) {
            matches.push_back(Classified{Classified::Option, i, f, short_explicit});
          } else if (support::starts_with(f, a)) {
            matches.push_back(Classified{Classified::Option, i, f, std::nullopt});
          }
        }
      }
    }
    // Matches are counted by flag, not by action, so two spellings of one option that share the
    // prefix are ambiguous as well.
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const Classified& m : matches) {
        names.push_back(m.option_string);
      }
      fail("ambiguous option: " + a + " could match " + support::join(names, ", "));
    }
    if (matches.size() == 1) {
      return matches.front();
    }
    // A word with a space in it is taken as text, not as a mistyped option.
    if (looks_like_negative_number(a) || a.find(' ') != std::string::npos) {
      return c;
    }
    c.kind = Classified::Unknown;
    return c;
  };

  std::vector<std::size_t> positional_actions;
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i].flags.empty()) {
      positional_actions.push_back(i);
    }
  }
  std::size_t next_positional = 0;
  std::vector<bool> seen(actions_.size(), false);
  bool command_seen = false;
  bool only_positionals = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" is dropped; after it each word is positional, a second "--" included.
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    Classified c = only_positionals ? Classified{} : classify(a);
    // Parsing goes on, so one error can list the unknown words together.
    if (c.kind == Classified::Unknown) {
      extras.push_back(a);
      continue;
    }
    if (c.kind == Classified::Positional) {
      // Each positional takes exactly one word, in registration order. A word can name a
      // sub-command only once they are all filled.
      if (next_positional < positional_actions.size()) {
        std::size_t ai = positional_actions[next_positional++];
        ns.values_[actions_[ai].dest] = a;
        seen[ai] = true;
        continue;
      }
      if (commands_.empty()) {
        extras.push_back(a);
        continue;
      }
      const Command* chosen = nullptr;
      for (const Command& cmd : commands_) {
        if (cmd.name == a) {
          chosen = &cmd;
        }
      }
      if (!chosen) {
        std::vector<std::string> names;
        for (const Command& cmd : commands_) {
          names.push_back(support::quoted(cmd.name));
        }
        fail("argument " + commands_dest_ + ": invalid choice: " + support::quoted(a) + " (choose from " +
             support::join(names, ", ") + ")");
      }
      // Set before the sub-parser runs, so with nested sub-commands the innermost name is the one
      // command() returns.
      ns.command_ = chosen->name;
      ns.values_[commands_dest_] = chosen->name;
      command_seen = true;
      std::vector<std::string> rest;
      // The "--" was consumed at this level, so it is put back for the sub-parser to treat the
      // remaining words as positionals too.
      if (only_positionals) {
        rest.push_back("--");
      }
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      // All remaining words belong to the sub-command, so this parser's options must stand before
      // its name. The loop ends here, but the required check below still runs for this parser.
      chosen->parser->parse_into(rest, ns, extras);
      break;
    }

    const ArgSpec& action = actions_[c.action];
    const std::string name = action_name(action);
    seen[c.action] = true;
    if (!takes_value(action.kind)) {
      if (c.explicit_arg) {
        fail("argument " + name + ": ignored explicit argument " + support::quoted(*c.explicit_arg));
      }
      if (action.kind == ArgKind::Help) {
        throw Exit{format_help()};
      }
      ns.values_[action.dest] = true;
      continue;
    }
    // An attached value is taken as it is. Otherwise the next word is used only if it reads as a
    // positional: "-5" will do when no flag matches it, but another option, an unknown "-x" or
    // "--" will not. A value such as "-x" has to be attached with "=". The "--" test comes before
    // classify, where it would match as a prefix of every long flag.
    std::string value;
    if (c.explicit_arg) {
      value = *c.explicit_arg;
    } else if (i + 1 < args.size() && args[i + 1] != "--" &&
               classify(args[i + 1]).kind == Classified::Positional) {
      value = args[++i];
    } else {
      fail("argument " + name + ": expected one argument");
    }
    switch (action.kind) {
      case ArgKind::StoreInt: {
        auto n = detail::parse_int(value);
        if (!n) {
          fail("argument " + name + ": invalid int value: " + support::quoted(value));
        }
        ns.values_[action.dest] = *n;
        break;
      }
      case ArgKind::Append: {
        // An absent default becomes a list at first use, while a default list is kept and
        // extended. It is the copy in ns that grows, so the registered default stays as it was.
        Json& list = ns.values_[action.dest];
        if (!list.is_array()) {
          list = Json::array();
        }
        list.push_back(value);
        break;
      }
      // Only Store gets here, since flags and help were dealt with before the value was read.
      default:
        ns.values_[action.dest] = value;
        break;
    }
  }

  // Gathered first so that a single error names everything missing. A default value does not
  // satisfy a required option; only its use on the command line does.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    if (actions_[i].required && !seen[i]) {
      missing.push_back(action_name(actions_[i]));
    }
  }
  if (!commands_.empty() && !command_seen) {
    missing.push_back(commands_dest_);
  }
  if (!missing.empty()) {
    fail("the following arguments are required: " + support::join(missing, ", "));
  }
}

}  // namespace kelvora::sidecar
