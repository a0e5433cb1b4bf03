#pragma once
// The standard-error lines the library writes while in scope.
#include "common/captured_lines.hpp"

namespace kelvora::testing {

struct LineCapture : CapturedLines {
  LineCapture() : CapturedLines(support::Channel::Stderr) {}
};

}  // namespace kelvora::testing
