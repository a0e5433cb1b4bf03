#pragma once
// Whether python3 can import networkx, for the tests that check the files it reads.
#include "kelvora/support/process.hpp"

namespace kelvora::testing {

inline bool networkx_available() {
  static const bool available = [] {
    support::ProcessOptions probe;
    probe.argv = {"python3", "-c", "import networkx"};
    return support::run_process(probe).ok();
  }();
  return available;
}

}  // namespace kelvora::testing
