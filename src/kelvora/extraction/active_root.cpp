/*
 * Keeps one process-wide State, holding the current root and an ordered list of named callbacks,
 * behind a few free functions that register, run, read and set.
 */
#include "kelvora/extraction/active_root.hpp"

#include <vector>

namespace kelvora::extraction {

namespace {

struct ResetHook {
  std::string name;
  std::function<void()> reset;
};

struct State {
  std::optional<std::string> active_root;
  std::vector<ResetHook> reset_hooks;
};

// Built on first use, so hooks can be registered during static initialisation, whatever the order
// of the source files.
State& state() {
  static State s;
  return s;
}

}  // namespace

void register_per_run_cache_reset(const std::string& name, std::function<void()> reset) {
  for (auto& hook : state().reset_hooks) {
    if (hook.name == name) {
      // Replaced in place, so the hook keeps its original position in the order.
      hook.reset = std::move(reset);
      return;
    }
  }
  state().reset_hooks.push_back({name, std::move(reset)});
}

namespace detail {

void run_per_run_cache_resets() {
  for (const auto& hook : state().reset_hooks)
    if (hook.reset) hook.reset();
}

const std::optional<std::string>& xaml_active_extract_root() { return state().active_root; }

void set_xaml_active_extract_root(std::optional<std::string> root) { state().active_root = std::move(root); }

}  // namespace detail

}  // namespace kelvora::extraction
