#pragma once
// What the driver sets for the extractors below it: the active scan root while
// one file is extracted, and the resets of module-wide per-run caches that
// every extraction run calls at its start. Extractors include this, never the
// driver.
#include <functional>
#include <optional>
#include <string>

namespace kelvora::extraction {

// Modules with per-run caches register a reset here; every run calls each reset
// at its start, in registration order. A second registration under one name
// replaces the first.
void register_per_run_cache_reset(const std::string& name, std::function<void()> reset);

namespace detail {

// Calls every registered reset, in registration order.
void run_per_run_cache_resets();

// The resolved anchor root of the run while one file is extracted; none outside.
// The XAML and Markdown extractors read it.
const std::optional<std::string>& xaml_active_extract_root();
// The driver's setter: the root for one extraction, none after it.
void set_xaml_active_extract_root(std::optional<std::string> root);

}  // namespace detail

}  // namespace kelvora::extraction
