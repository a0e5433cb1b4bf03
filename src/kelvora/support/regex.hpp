#pragma once
// PCRE2 (UTF + UCP, JIT when available) behind one small value type.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::support {

struct RegexMatch {
  // Group 0 is the whole match; unset groups have npos start.
  std::vector<std::pair<size_t, size_t>> spans;  // byte offsets [start, end)
  std::vector<std::string> names;                // name of each group ("" when unnamed)
  std::string_view subject;
  bool matched(size_t group) const;
  std::string group(size_t g = 0) const;
  std::string group(std::string_view name) const;
  size_t start(size_t g = 0) const;
  size_t end(size_t g = 0) const;
};

class Regex {
 public:
  enum Flags : unsigned {
    NONE = 0,
    ICASE = 1,
    MULTILINE = 2,
    DOTALL = 4,
    EXTENDED = 8,
    BYTES = 16,  // no UTF/UCP: match raw bytes
  };
  // Throws ValueError naming the pattern and PCRE2's message when it does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Match anchored at the start (like re.match).
  std::optional<RegexMatch> match(std::string_view subject, size_t pos = 0) const;
  // Match the whole subject (like re.fullmatch).
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // First match anywhere at or after pos (like re.search).
  std::optional<RegexMatch> search(std::string_view subject, size_t pos = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replace matches; replacement uses $1 / ${name} (PCRE2 extended substitution),
  // an unset group stands for "". A bad replacement throws ValueError.
  // Throughout, a match that hits PCRE2's match limit (runaway backtracking) counts as none.
  std::string sub(std::string_view subject, std::string_view replacement) const;
  const std::string& pattern() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kelvora::support
