#pragma once
// Collects the lines the library writes through the diagnostics sink while in scope.
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/diagnostics.hpp"

namespace kelvora::testing {

class LineCapture {
 public:
  LineCapture() {
    support::set_line_sink([this](support::Channel, std::string_view line) { lines.emplace_back(line); });
  }
  ~LineCapture() { support::reset_line_sink(); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  std::vector<std::string> lines;
};

}  // namespace kelvora::testing
