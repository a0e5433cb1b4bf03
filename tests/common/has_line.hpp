#pragma once
// Whether any captured line starts with a given text.
#include <string>
#include <vector>

namespace kelvora::testing {

inline bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace kelvora::testing
