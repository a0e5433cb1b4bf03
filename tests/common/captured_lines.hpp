#pragma once
// Collects the lines the diagnostics sink gets on one channel for the scope.
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/diagnostics.hpp"

namespace kelvora::testing {

class CapturedLines {
 public:
  explicit CapturedLines(support::Channel channel) {
    support::set_line_sink([this, channel](support::Channel ch, std::string_view line) {
      if (ch == channel) lines.emplace_back(line);
    });
  }
  ~CapturedLines() { support::reset_line_sink(); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  std::vector<std::string> lines;
};

}  // namespace kelvora::testing
