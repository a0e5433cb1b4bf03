#pragma once
// Sets KELVORA_OUT for a scope; the setting is read once, so it is reloaded both ways.
#include <optional>

#include "common/temp_tree.hpp"
#include "kelvora/foundation/paths.hpp"

namespace kelvora::testing {

class ScopedOut {
 public:
  explicit ScopedOut(const char* value) : env_(std::in_place, "KELVORA_OUT", value) {
    foundation::reload_kelvora_out_for_tests();
  }
  ~ScopedOut() {
    env_.reset();
    foundation::reload_kelvora_out_for_tests();
  }
  ScopedOut(const ScopedOut&) = delete;
  ScopedOut& operator=(const ScopedOut&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace kelvora::testing
