// The ignore-pattern matcher: the input is an ignore file, then a line "---",
// then paths (one a line, relative to the workspace). Every path is judged by
// the rules, and every pattern is matched against every path as a wildcard.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kelvora/foundation/ignore.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    out.emplace_back(text.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvora::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fd = kelvora::foundation::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find("\n---\n");
  const std::string_view rules_text = split == std::string_view::npos ? text : text.substr(0, split);
  const std::string_view paths_text = split == std::string_view::npos ? std::string_view() : text.substr(split + 5);
  const std::string root = "/ws";
  kelvora::foundation::IgnoreRules rules;
  std::vector<std::string> patterns;
  for (const std::string& raw : lines_of(rules_text)) {
    std::string pattern = fd::parse_gitignore_line(raw);
    if (pattern.empty()) continue;
    patterns.push_back(pattern);
    rules.emplace_back(root, std::move(pattern));
  }
  for (const std::string& rel : lines_of(paths_text)) {
    if (rel.empty()) continue;
    (void)fd::is_ignored(root + "/" + rel, root, rules);
    for (const std::string& p : patterns) {
      (void)fd::fnmatch(rel, p);
      (void)fd::match_anchored_ignore_pattern(rel, p);
    }
  }
  fd::reset_ignore_state_for_tests();  // the pattern cache would otherwise grow for the whole run
  return 0;
}
