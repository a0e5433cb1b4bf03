// Compiles patterns with PCRE2 and runs them over byte strings, giving matches as offset pairs
// into the subject. A Regex holds a shared compiled pattern; match, fullmatch, search and find_all
// pick a compiled form, pass it to run_match and get back a RegexMatch, while sub hands the whole
// replacement to PCRE2. Bad patterns and replacements throw ValueError, but a match that hits a
// resource limit counts as no match. Match contexts belong to a thread and match data to a call,
// so threads can share one Regex. The width macro must precede pcre2.h, which uses it to choose
// the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "kelvora/support/regex.hpp"

#include <pcre2.h>

#include <mutex>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"

namespace kelvora::support {

namespace {

// PCRE2 returns a negative length for an unknown code or a message that does not fit in the
// buffer; the bare number is then used.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// One match context and JIT stack per thread: the default 32 KiB JIT stack is too
// small for ordinary patterns over long lines.
struct ThreadMatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  // The stack grows from 32 KiB up to 8 MiB. Assigned with a null callback, it serves each JIT
  // match run with this context, so it must live as long as the context does. If either allocation
  // fails, matching goes on with PCRE2's defaults.
  ThreadMatchContext() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadMatchContext() {
    if (context != nullptr) pcre2_match_context_free(context);
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
  // Both pointers are owned, so a copy would free them twice.
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
};

// May be null when creation failed; PCRE2 takes a null context as its defaults.
pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchContext ctx;
  return ctx.context;
}

enum class Anchor { None = 0, Start = 1, Full = 2 };

}  // namespace

struct Regex::Impl {
  // Kept after compiling because the anchored variants are compiled from it later and error
  // messages quote it.
  std::string pattern;
  uint32_t options = 0;
  CodePtr code;  // unanchored
  // Indexed by group number, with an empty string for an unnamed group; the vector itself is empty
  // when the pattern names no group.
  std::vector<std::string> names;
  // Anchored variants compiled on first use: anchoring at match time would bypass JIT.
  mutable std::once_flag once[2];
  mutable CodePtr anchored[2];

  static CodePtr compile(const std::string& pattern, uint32_t options) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &err, &offset, nullptr);
    if (c == nullptr) {
      throw ValueError("invalid regular expression " + support::quoted(pattern) + ": " +
                       pcre2_message(err) + " at offset " + std::to_string(offset));
    }
    // JIT is an optimisation only; without it the interpreter runs.
    (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
    return CodePtr(c);
  }

  // The first caller compiles the variant while other threads wait on the same flag. If compile
  // throws, the flag stays unset and the next call tries again.
  const pcre2_code* code_for(Anchor a) const {
    if (a == Anchor::None) return code.get();
    int k = a == Anchor::Start ? 0 : 1;
    std::call_once(once[k], [&] {
      // The end anchor takes part in backtracking: "a|ab" against "ab" first finds "a", is refused
      // there and goes on to "ab". Checking the end of an ordinary match afterwards would miss
      // that.
      uint32_t extra = a == Anchor::Start ? PCRE2_ANCHORED : (PCRE2_ANCHORED | PCRE2_ENDANCHORED);
      anchored[k] = compile(pattern, options | extra);
    });
    return anchored[k].get();
  }
};

namespace {

// Runs one match; any failure other than a match (no match, match or depth limits
// reached by catastrophic backtracking, ...) is reported as no match.
std::optional<RegexMatch> run_match(const pcre2_code* code, const std::vector<std::string>& names,
                                    std::string_view subject, size_t pos, uint32_t opts) {
  // PCRE2 reports an offset past the end as an error; at the end itself an empty match is still
  // possible.
  if (pos > subject.size()) pos = subject.size();
  MatchDataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!md) return std::nullopt;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       opts, md.get(), thread_match_context());
  if (rc < 0) return std::nullopt;
  // The match data was sized from the pattern, so this is the capture count plus one, and groups
  // that took no part still get a span.
  uint32_t pairs = pcre2_get_ovector_count(md.get());
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  RegexMatch m;
  m.subject = subject;
  m.names = names;
  m.spans.reserve(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    PCRE2_SIZE s = ov[2 * i], e = ov[2 * i + 1];
    if (s == PCRE2_UNSET) {
      m.spans.emplace_back(std::string::npos, std::string::npos);
    } else {
      m.spans.emplace_back(static_cast<size_t>(s), static_cast<size_t>(e));
    }
  }
  // \K can report a start after the end; keep spans well-formed.
  if (m.spans[0].first > m.spans[0].second) m.spans[0].first = m.spans[0].second;
  return m;
}

}  // namespace

bool RegexMatch::matched(size_t g) const {
  return g < spans.size() && spans[g].first != std::string::npos;
}

std::string RegexMatch::group(size_t g) const {
  if (g >= spans.size()) throw ValueError("no such group: " + std::to_string(g));
  // A group that exists but took no part gives an empty text; only a number out of range throws.
  if (!matched(g)) return {};
  return std::string(subject.substr(spans[g].first, spans[g].second - spans[g].first));
}

std::string RegexMatch::group(std::string_view name) const {
  size_t first = std::string::npos;
  for (size_t i = 0; i < names.size(); ++i) {
    // Unnamed groups are stored as empty strings, so an empty name must not match them.
    if (names[i] != name || name.empty()) continue;
    if (matched(i)) return group(i);  // duplicate names: the one that took part
    if (first == std::string::npos) first = i;
  }
  if (first == std::string::npos) throw ValueError("no such group: " + support::quoted(name));
  return {};
}

size_t RegexMatch::start(size_t g) const {
  return g < spans.size() ? spans[g].first : std::string::npos;
}

size_t RegexMatch::end(size_t g) const {
  return g < spans.size() ? spans[g].second : std::string::npos;
}

Regex::Regex(std::string_view pattern, unsigned flags) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  uint32_t opts = 0;
  // Without BYTES, characters are UTF-8 with Unicode classes, and invalid sequences in a subject
  // are matched around instead of failing the call.
  if ((flags & BYTES) == 0) opts |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & ICASE) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & EXTENDED) opts |= PCRE2_EXTENDED;
  impl->options = opts;
  impl->code = Impl::compile(impl->pattern, opts);

  uint32_t capture_count = 0, name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &capture_count);
  pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMECOUNT, &name_count);
  if (name_count > 0) {
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_NAMETABLE, &table);
    // Slot 0 stands for the whole match: "(a)(?<x>b)" gives {"", "", "x"}.
    impl->names.assign(capture_count + 1, std::string());
    for (uint32_t i = 0; i < name_count; ++i) {
      PCRE2_SPTR entry = table + static_cast<size_t>(i) * entry_size;
      // A table entry starts with the group number in two bytes, high byte first, followed by the
      // zero-terminated name.
      uint32_t number = (static_cast<uint32_t>(entry[0]) << 8) | entry[1];
      if (number < impl->names.size()) {
        impl->names[number] = reinterpret_cast<const char*>(entry + 2);
      }
    }
  }
  impl_ = std::move(impl);
}

// Copies share the compiled code, which is immutable; a moved-from value stays usable.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
// Copies the pointer instead of taking it, so the source never holds null; copying a shared_ptr
// cannot throw.
Regex::Regex(Regex&& other) noexcept : impl_(other.impl_) {}
Regex& Regex::operator=(Regex&& other) noexcept {
  impl_ = other.impl_;
  return *this;
}
Regex::~Regex() = default;

// The whole subject is passed with an offset, so a lookbehind can see the text before pos, and "^"
// does not match at a later pos just because the match starts there.
std::optional<RegexMatch> Regex::match(std::string_view subject, size_t pos) const {
  return run_match(impl_->code_for(Anchor::Start), impl_->names, subject, pos, 0);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  return run_match(impl_->code_for(Anchor::Full), impl_->names, subject, 0, 0);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t pos) const {
  return run_match(impl_->code.get(), impl_->names, subject, pos, 0);
}

// For "a*" over "ba" the spans are (0,0), (1,2) and (2,2): after the empty match at 0 the search
// moves on to the "a", and after the one at 2 nothing is left.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  bool last_empty = false;
  while (pos <= subject.size()) {
    // After an empty match the next one may start at the same place only if it is not
    // empty; PCRE2 then moves on by one character (not byte) by itself.
    auto m = run_match(impl_->code.get(), impl_->names, subject, pos,
                       last_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    size_t s = m->start(), e = m->end();
    if (e < pos || (e == pos && last_empty && s == pos)) break;  // no progress: stop, never spin
    last_empty = s == e;
    pos = e;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement) const {
  const uint32_t opts = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED |
                        PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  MatchDataPtr md(pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr));
  if (!md) return std::string(subject);
  // A first guess that also leaves room for the terminating zero PCRE2 writes: a subject of 10 and
  // a replacement of 3 give 77 bytes.
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    int rc = pcre2_substitute(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                              subject.size(), 0, opts, md.get(), thread_match_context(),
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
    if (rc >= 0) {
      // On success out_len excludes the terminating zero, so this trims the spare room.
      out.resize(out_len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(out_len, '\0');  // OVERFLOW_LENGTH reported the size needed
      continue;
    }
    switch (rc) {
      case PCRE2_ERROR_MATCHLIMIT:
      case PCRE2_ERROR_DEPTHLIMIT:
      case PCRE2_ERROR_HEAPLIMIT:
      case PCRE2_ERROR_JIT_STACKLIMIT:
        // Replacements already made in this call are dropped with the buffer.
        return std::string(subject);  // treated as no match
      default:
        throw ValueError("invalid replacement " + support::quoted(replacement) + " for regular expression " +
                         support::quoted(impl_->pattern) + ": " + pcre2_message(rc));
    }
  }
  return std::string(subject);
}

const std::string& Regex::pattern() const { return impl_->pattern; }

}  // namespace kelvora::support
