/*
 * Sorts files into input kinds and flags those whose name or folders suggest secrets.
 * classify_file tries the cheap evidence first, the whole name and then the suffix, and opens the
 * file only for a shebang when there is no suffix or for a text sample when the suffix is that of
 * a document. is_sensitive looks at folders, then at fixed name patterns, then at generic
 * keywords, and asks is_graphable_source and is_prose_note for the exceptions. Since
 * is_graphable_source goes through classify_file, a sensitivity check can read the file too. The
 * pattern lists are built on first use and kept; no other state outlives a call.
 */
#include "kelvora/foundation/classify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

using support::Regex;

// An entry added out of byte order stops the build here. Equal neighbours still count as sorted,
// so a duplicate is not caught.
static_assert(std::is_sorted(CODE_EXTENSIONS.begin(), CODE_EXTENSIONS.end()));
static_assert(std::is_sorted(DOC_EXTENSIONS.begin(), DOC_EXTENSIONS.end()));
static_assert(std::is_sorted(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end()));
static_assert(std::is_sorted(OFFICE_EXTENSIONS.begin(), OFFICE_EXTENSIONS.end()));
static_assert(std::is_sorted(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end()));
static_assert(std::is_sorted(GOOGLE_WORKSPACE_EXTENSIONS.begin(), GOOGLE_WORKSPACE_EXTENSIONS.end()));
static_assert(std::is_sorted(detail::SHEBANG_CODE_INTERPRETERS.begin(), detail::SHEBANG_CODE_INTERPRETERS.end()));
static_assert(std::is_sorted(detail::CREDENTIAL_STORE_DIRS.begin(), detail::CREDENTIAL_STORE_DIRS.end()));
static_assert(std::is_sorted(detail::AMBIGUOUS_SENSITIVE_DIRS.begin(), detail::AMBIGUOUS_SENSITIVE_DIRS.end()));
static_assert(std::is_sorted(detail::PROSE_EXTS.begin(), detail::PROSE_EXTS.end()));
static_assert(std::is_sorted(detail::SECRET_PRONE_DATA_EXTS.begin(), detail::SECRET_PRONE_DATA_EXTS.end()));

// Reads up to `limit` bytes from the start of a file. Non-blocking open, so a
// named pipe without writer reads as empty instead of hanging the scan.
std::optional<std::string> read_head(const std::string& path, std::size_t limit) {
  // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal device
  // from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the limit or the end
  // of the file.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A pipe that has a writer but no data yet gives an empty string, not none.
      if (errno == EAGAIN && got == 0) break;
      // A failure before the first byte gives none; after that, the bytes already read are kept.
      if (got == 0) {
        ::close(fd);
        return std::nullopt;
      }
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The first `chars` code points of a file read as UTF-8 with ill-formed bytes
// dropped, reading only as far as needed.
std::optional<std::string> read_text_sample(const std::string& path, std::size_t chars) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  constexpr std::size_t CHUNK = 16384;
  std::string buf;     // undecoded bytes
  std::string out;     // decoded text
  std::size_t count = 0;
  bool eof = false;
  bool failed = false;
  // The end of the file only stops further reads: the pass that meets it still decodes what is
  // left in `buf`.
  while (count < chars && !eof) {
    std::size_t old = buf.size();
    buf.resize(old + CHUNK);
    ssize_t n = ::read(fd, buf.data() + old, CHUNK);
    if (n < 0) {
      buf.resize(old);
      if (errno == EINTR) continue;
      // Data that is merely not ready ends the sample with what has been decoded. Any other error
      // discards the whole sample, unlike read_head, which keeps its partial bytes.
      if (errno != EAGAIN) failed = true;
      eof = true;
    } else {
      buf.resize(old + static_cast<std::size_t>(n));
      if (n == 0) eof = true;
    }
    std::size_t i = 0;
    while (i < buf.size() && count < chars) {
      support::Utf8Step st = support::utf8_step(buf, i);
      // For example, the two bytes of "é" may be split between two chunks: the first byte then
      // waits in `buf`. At the end of the file nothing can complete it, so it is dropped like any
      // ill-formed byte.
      if (!st.ok && i + st.len >= buf.size() && !eof) break;  // may complete with the next chunk
      if (st.ok) {
        out.append(buf, i, st.len);
        ++count;
      }
      i += st.len;
    }
    buf.erase(0, i);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return out;
}

// The last path component, "." components and trailing slashes ignored.
std::string last_component(std::string_view word) { return support::path_name(word); }

bool any_of_table_suffix(std::string_view text, const auto& table) {
  for (std::string_view s : table)
    if (support::ends_with(text, s)) return true;
  return false;
}

// The components of a path made absolute; as given when the working folder is gone.
std::vector<std::string> absolute_parts(const std::string& path) {
  try {
    return support::path_parts(support::absolute_path(path));
  } catch (const Error&) {
    return support::path_parts(path);
  }
}

// Components of the absolute form of a path, file name excluded.
std::vector<std::string> folder_components(const std::string& path) {
  // The path is made absolute first, so the folders above the working directory count as well:
  // "a.txt" seen from /srv/keys gives "srv" and "keys".
  std::vector<std::string> parts = absolute_parts(path);
  if (!parts.empty()) parts.pop_back();
  if (!parts.empty() && parts.front() == "/") parts.erase(parts.begin());
  return parts;
}

// Sensitive name patterns, searched in the file name.
const std::vector<Regex>& sensitive_patterns() {
  // The first pattern wants the name to start with ".env" or ".envrc" and then end or go on with a
  // dot: ".env.local" matches, ".environment" and "prod.env" do not. The look-behind before "id_"
  // lets "my_id_rsa" match but not "grid_rsa".
  static const std::vector<Regex> patterns = {
      Regex(R"((?:^|[/\\])\.env(?:rc)?(?:\.|\z))", Regex::ICASE),
      Regex(R"(\.(?:pem|key|p12|pfx|cert|crt|der|p8)\z)", Regex::ICASE),
      Regex(R"((?<![A-Za-z0-9])id_(?:rsa|dsa|ecdsa|ed25519)(?:\.pub)?\z)", Regex::ICASE),
      Regex(R"(^secring(?:\.(?:gpg|pgp))?\z)", Regex::ICASE),
      Regex(R"((?:\.netrc|\.pgpass|\.htpasswd|\.npmrc|\.pypirc|\.git-credentials|\.boto)\z)", Regex::ICASE),
  };
  return patterns;
}

// Generic keyword patterns: no ASCII letter or digit before, no ASCII letter after.
const std::vector<Regex>& generic_keyword_patterns() {
  // An underscore or hyphen may stand on either side and a digit may follow, so "api_token" and
  // "token2" match while "tokenizer" does not.
  static const std::vector<Regex> patterns = {
      Regex(R"((?<![A-Za-z0-9])(?:credential|secret|passwd|password|private_key)s?(?![A-Za-z]))", Regex::ICASE),
      Regex(R"((?<![A-Za-z0-9])tokens?(?![A-Za-z]))", Regex::ICASE),
      Regex(R"((?<![A-Za-z0-9])service[._-]?account(?![A-Za-z]))", Regex::ICASE),
  };
  return patterns;
}

const Regex& word_split() {
  static const Regex re(R"([-_.\s]+)");
  return re;
}

const std::vector<Regex>& paper_signals() {
  static const std::vector<Regex> signals = {
      Regex(R"(\barxiv\b)", Regex::ICASE),
      Regex(R"(\bdoi\s*:)", Regex::ICASE),
      Regex(R"(\babstract\b)", Regex::ICASE),
      Regex(R"(\bproceedings\b)", Regex::ICASE),
      Regex(R"(\bjournal\b)", Regex::ICASE),
      Regex(R"(\bpreprint\b)", Regex::ICASE),
      Regex(R"(\\cite\{)"),
      Regex(R"(\[\d+\])"),
      Regex(R"(\[\n\d+\n\])"),
      Regex(R"(eq\.\s*\d+|equation\s+\d+)", Regex::ICASE),
      Regex(R"(\d{4}\.\d{4,5})"),
      Regex(R"(\bwe propose\b)", Regex::ICASE),
      Regex(R"(\bliterature\b)", Regex::ICASE),
  };
  return signals;
}

// The stem with its leading dots removed, or the stem itself when nothing would remain.
std::string keyword_stem(const std::string& name_or_path) {
  std::string stem = support::path_stem(support::path_name(name_or_path));
  std::size_t k = stem.find_first_not_of('.');
  return k == std::string::npos ? stem : stem.substr(k);
}

// Counts the non-empty pieces between separators, where a run of separators counts as one.
// "_api__token" gives 2: the leading underscore adds nothing, "api" is counted at the double
// underscore and "token" after the loop.
std::size_t word_count(const std::string& text) {
  std::size_t n = 0, pos = 0;
  for (const auto& m : word_split().find_all(text)) {
    if (m.start() > pos) ++n;
    pos = m.end();
  }
  if (pos < text.size()) ++n;
  return n;
}

}  // namespace

// There is no default case, so a compiler that checks switches can warn when an enumerator is
// added without a name here.
std::string_view file_type_value(FileType type) {
  switch (type) {
    case FileType::CODE: return "code";
    case FileType::DOCUMENT: return "document";
    case FileType::PAPER: return "paper";
    case FileType::IMAGE: return "image";
    case FileType::VIDEO: return "video";
  }
  return "";
}

// Searches through file_type_value, so the two directions cannot drift apart. A type has to be in
// FILE_TYPES to be found, and the case must match.
std::optional<FileType> file_type_from_value(std::string_view value) {
  for (FileType t : FILE_TYPES)
    if (file_type_value(t) == value) return t;
  return std::nullopt;
}

namespace detail {

std::string lower_name(std::string_view text) {
  return support::is_ascii(text) ? support::ascii_lower(text) : support::to_lower(text);
}

std::string lower_suffix(const std::string& path) { return lower_name(support::path_suffix(path)); }

// The comparison is exact, so the caller must pass the name already lowered, as classify_file
// does.
std::optional<std::string_view> package_manifest_ecosystem(std::string_view lower_file_name) {
  for (const auto& [name, ecosystem] : PACKAGE_MANIFEST_NAMES)
    if (name == lower_file_name) return ecosystem;
  return std::nullopt;
}

bool is_package_manifest_name(std::string_view lower_file_name) {
  return package_manifest_ecosystem(lower_file_name).has_value();
}

std::string utf8_drop_invalid(std::string_view bytes) {
  if (support::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    support::Utf8Step st = support::utf8_step(bytes, i);
    if (st.ok) out.append(bytes.substr(i, st.len));
    i += st.len;
  }
  return out;
}

// Splits text into words by shell quoting, without expansions or comments. Quotes change the state
// but do not end a word, so a"b c"d is the single word "ab cd". An unclosed quote or a backslash
// at the very end gives none, which callers treat as having no usable command.
std::optional<std::vector<std::string>> shell_split(std::string_view text) {
  enum class State { Between, Word, Single, Double };
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<std::string> words;
  std::string token;
  bool in_word = false;  // a word has begun, possibly empty ("" or '')
  State state = State::Between;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::Between:
      case State::Word:
        if (is_blank(c)) {
          if (in_word) words.push_back(std::move(token));
          // A moved-from string has unspecified content, so it is cleared before the next word is
          // collected.
          token.clear();
          in_word = false;
          state = State::Between;
        } else if (c == '\'') {
          in_word = true;
          state = State::Single;
        } else if (c == '"') {
          in_word = true;
          state = State::Double;
        } else if (c == '\\') {
          if (i + 1 >= text.size()) return std::nullopt;
          token += text[++i];
          in_word = true;
          state = State::Word;
        } else {
          token += c;
          in_word = true;
          state = State::Word;
        }
        break;
      // A backslash is an ordinary character here; only the closing quote is special. The state
      // then returns to Word, because the word lasts until a blank.
      case State::Single:
        if (c == '\'')
          state = State::Word;
        else
          token += c;
        break;
      case State::Double:
        if (c == '"') {
          state = State::Word;
        } else if (c == '\\') {
          if (i + 1 >= text.size()) return std::nullopt;
          char next = text[++i];
          // Inside double quotes a backslash only escapes a quote or itself.
          if (next != '"' && next != '\\') token += '\\';
          token += next;
        } else {
          token += c;
        }
        break;
    }
  }
  if (state == State::Single || state == State::Double) return std::nullopt;
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(std::move(token));
  return words;
}

// Joins the operand and the words after it into one line and splits that again, so quotes inside
// the operand take effect. Passing false for `allow_split` bounds the recursion: a second split
// option inside the operand is then an unknown option and gives an empty result.
std::vector<std::string> split_env_s(std::string_view operand, const std::vector<std::string>& rest) {
  std::string joined(operand);
  for (const auto& w : rest) {
    joined += ' ';
    joined += w;
  }
  auto words = shell_split(support::strip(joined));
  if (!words) return {};
  return env_command_args(*words, false);
}

// Steps over the options and NAME=value words of an env command line and returns the command with
// its arguments: {"-i", "A=1", "python3", "-u"} gives {"python3", "-u"}. The result is empty when
// there is no command or it cannot be determined.
std::vector<std::string> env_command_args(const std::vector<std::string>& words, bool allow_split) {
  using support::starts_with;
  const std::size_t n = words.size();
  auto tail = [&](std::size_t from) {
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, n)), words.end());
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& w = words[i];
    if (w == "--") return tail(i + 1);
    if (allow_split) {
      // The operand may be the next word or attached to the option: "-S python3 -u" and "-Spython3
      // -u" both end as {"python3", "-u"}.
      if (w == "-S" || w == "-vS") {
        if (i + 1 >= n) return {};
        return split_env_s(words[i + 1], tail(i + 2));
      }
      if (starts_with(w, "-vS")) return split_env_s(w.substr(3), tail(i + 1));
      if (starts_with(w, "-S")) return split_env_s(w.substr(2), tail(i + 1));
      if (starts_with(w, "--split-string=")) return split_env_s(w.substr(w.find('=') + 1), tail(i + 1));
      if (w == "--split-string") {
        if (i + 1 >= n) return {};
        return split_env_s(words[i + 1], tail(i + 2));
      }
    }
    // These options take the next word as their operand. It must be skipped too, or "-u HOME
    // python3" would yield HOME as the command.
    if (w == "--argv0" || w == "--chdir" || w == "--unset" || w == "-C" || w == "-P" || w == "-a" || w == "-u") {
      if (i + 1 >= n) return {};
      ++i;
      continue;
    }
    if (w.size() > 2 && !starts_with(w, "--") &&
        (starts_with(w, "-u") || starts_with(w, "-C") || starts_with(w, "-P") || starts_with(w, "-a")))
      continue;
    if (starts_with(w, "--unset=") || starts_with(w, "--chdir=") || starts_with(w, "--argv0=")) continue;
    if (w == "-0" || w == "-i" || w == "-v" || w == "--null" || w == "--debug" || w == "--ignore-environment" ||
        w == "--list-signal-handling" || w == "-")
      continue;
    if (starts_with(w, "--default-signal") || starts_with(w, "--ignore-signal") || starts_with(w, "--block-signal"))
      continue;
    if (starts_with(w, "-")) return {};  // an unknown option is not guessed at
    // An assignment. Words starting with a dash have been dealt with above, so an unknown "--x=y"
    // is refused and not mistaken for one.
    if (w.find('=') != std::string::npos) continue;
    return tail(i);
  }
  return {};
}

// Gives the bare name of the program in the shebang line: "#!/bin/bash -e" gives "bash", and
// "#!/usr/bin/env python3" gives "python3" by looking past env. Only the first line within
// SHEBANG_READ_BYTES is considered.
std::optional<std::string> shebang_interpreter(const std::string& path) {
  auto head = read_head(path, SHEBANG_READ_BYTES);
  if (!head || !support::starts_with(*head, "#!")) return std::nullopt;
  std::string_view line(*head);
  if (std::size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  // The marker is two ASCII bytes, so it is still the first two after sanitising. A carriage
  // return left from a CRLF line end counts as a blank and does not reach the name.
  std::string text = support::utf8_sanitize(line).substr(2);
  auto words = shell_split(support::strip(text));
  if (!words || words->empty()) return std::nullopt;
  std::string name = last_component(words->front());
  if (name == "env") {
    std::vector<std::string> rest(words->begin() + 1, words->end());
    std::vector<std::string> command = env_command_args(rest);
    if (command.empty()) return std::nullopt;
    name = last_component(command.front());
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<FileType> shebang_file_type(const std::string& path) {
  auto name = shebang_interpreter(path);
  if (name && table_contains(SHEBANG_CODE_INTERPRETERS, *name)) return FileType::CODE;
  return std::nullopt;
}

// Counts patterns, not occurrences: ten citations such as "[3]" still add one.
int paper_signal_count(std::string_view sample) {
  int hits = 0;
  for (const Regex& re : paper_signals())
    if (re.search(sample)) ++hits;
  return hits;
}

// An unreadable file is not a paper, so classify_file reports it as a plain document.
bool looks_like_paper(const std::string& path) {
  auto sample = read_text_sample(path, PAPER_SAMPLE_CHARS);
  if (!sample) return false;
  return paper_signal_count(*sample) >= PAPER_SIGNAL_THRESHOLD;
}

// Prefix and suffix are both required; a bare ".env" lacks the dot after it and does not qualify.
bool is_env_template(const std::string& name_or_path) {
  std::string lower = lower_name(support::path_name(name_or_path));
  return any_of_table_suffix(lower, ENV_TEMPLATE_SUFFIXES) &&
         (support::starts_with(lower, ".env.") || support::starts_with(lower, ".envrc."));
}

// A keyword that ends the stem is a hit at any length, as in "user-api-token". Elsewhere it counts
// only in a stem of at most two words: "token_list" is a hit, "token_usage_report" with its three
// words is not.
bool generic_keyword_hit(const std::string& name_or_path) {
  const std::string stem = keyword_stem(name_or_path);
  for (const Regex& re : generic_keyword_patterns()) {
    std::vector<support::RegexMatch> found = re.find_all(stem);
    if (found.empty()) continue;
    for (const auto& m : found)
      if (m.end() == stem.size()) return true;
    if (word_count(stem) <= 2) return true;
  }
  return false;
}

// For a suffix in PROSE_EXTS, a stem that is nothing but a keyword, such as "passwords", is not a
// note, while "token-design" is.
bool is_prose_note(const std::string& name_or_path) {
  if (!table_contains(PROSE_EXTS, lower_suffix(support::path_name(name_or_path)))) return false;
  const std::string stem = keyword_stem(name_or_path);
  for (const Regex& re : generic_keyword_patterns())
    if (re.fullmatch(stem)) return false;
  return true;
}

bool is_graphable_source(const std::string& path) {
  auto type = classify_file(path);
  return type == FileType::CODE && !table_contains(SECRET_PRONE_DATA_EXTS, lower_suffix(path));
}

bool is_sensitive(const std::string& path) {
  std::vector<std::string> folders = folder_components(path);
  bool ambiguous_folder = false;
  for (const auto& part : folders) {
    std::string lower = lower_name(part);
    if (table_contains(CREDENTIAL_STORE_DIRS, lower)) return true;
    // Only remembered, since a later component may still be a credential store, which decides
    // without looking at the file type.
    if (table_contains(AMBIGUOUS_SENSITIVE_DIRS, lower)) ambiguous_folder = true;
  }
  if (ambiguous_folder && !is_graphable_source(path)) return true;

  const std::string name = support::path_name(path);
  for (const Regex& re : sensitive_patterns()) {
    if (re.search(name)) {
      // A template name ends the pattern search but not the check: the keyword test below still
      // applies.
      if (!is_env_template(name)) return true;
      break;
    }
  }
  // A keyword alone does not condemn source code or prose, whose names often mention the subject
  // they deal with.
  if (generic_keyword_hit(name)) return !(is_graphable_source(path) || is_prose_note(name));
  return false;
}

}  // namespace detail

// The order of the tests matters: manifest names and ".blade.php" are matched on the whole lowered
// name, before the last suffix alone is looked at. A suffix found in no table gives none.
std::optional<FileType> classify_file(const std::string& path) {
  const std::string name = support::path_name(path);
  const std::string lower = detail::lower_name(name);
  if (detail::is_package_manifest_name(lower)) return FileType::CODE;
  if (support::ends_with(lower, ".blade.php")) return FileType::CODE;
  const std::string suffix = detail::lower_suffix(name);
  // Passes the full path, because the file has to be opened. Without a known interpreter the file
  // has no type.
  if (suffix.empty()) return detail::shebang_file_type(path);
  if (table_contains(CODE_EXTENSIONS, suffix)) return FileType::CODE;
  if (suffix == ".pdf") {
    // Tests the components of the absolute path, so an asset folder at any depth, even above the
    // scanned one, keeps the PDF from being taken as a paper.
    for (const auto& part : absolute_parts(path))
      if (any_of_table_suffix(part, detail::ASSET_DIR_MARKERS)) return std::nullopt;
    return FileType::PAPER;
  }
  if (table_contains(IMAGE_EXTENSIONS, suffix)) return FileType::IMAGE;
  if (table_contains(DOC_EXTENSIONS, suffix))
    return detail::looks_like_paper(path) ? FileType::PAPER : FileType::DOCUMENT;
  if (table_contains(OFFICE_EXTENSIONS, suffix)) return FileType::DOCUMENT;
  if (table_contains(GOOGLE_WORKSPACE_EXTENSIONS, suffix)) return FileType::DOCUMENT;
  if (table_contains(VIDEO_EXTENSIONS, suffix)) return FileType::VIDEO;
  return std::nullopt;
}

}  // namespace kelvora::foundation
