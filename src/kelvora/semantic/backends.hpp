#pragma once
// The registry of language-model back ends and the settings every request reads.
//
// The registry is built once, on first use: the nine built-in entries, then the
// custom providers of the providers files. Entries are JSON objects with the
// fields requests read (`base_url`, `default_model`, `env_keys`, `env_key`,
// `model_env_key`, `pricing`, `temperature`, `max_tokens`, `max_completion_tokens`,
// `reasoning_effort`, `vision`, `extra_body`). After that it is only read, from
// any thread, without a lock. The settings are read from the environment at
// every use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

inline constexpr std::string_view DEFAULT_OLLAMA_BASE_URL = "http://localhost:11434/v1";
inline constexpr long long DEFAULT_MAX_TOKENS = 16384;
inline constexpr long long CUSTOM_PROVIDER_MAX_TOKENS = 8192;

// The registry: back-end name to entry, in registry order.
const Json& BACKENDS();
bool is_backend(std::string_view name);

// The first non-empty of the back end's key variables; empty when none.
std::string get_backend_api_key(std::string_view name);
// Its key variable names joined by " or "; "AWS_PROFILE or AWS_REGION" when it has none.
std::string format_backend_env_keys(std::string_view name);
// `model_env_key`'s non-empty value, else `default_model` (empty when the entry has none).
std::string default_model_for_backend(std::string_view name);
// US dollars for the tokens; 0.0 for a name that is not registered.
double estimate_cost(std::string_view name, long long input_tokens, long long output_tokens);

// Every key variable of every back end in registry order, then the endpoint,
// AWS and local-server variables, each once.
std::vector<std::string> backend_detection_env_vars();
// The back end the environment points at, nothing when none. A local-server
// address that is link-local or metadata fails with ValueError.
std::optional<std::string> detect_backend();

bool provider_base_url_ok(std::string_view base_url, std::string_view name);

namespace detail {

std::string resolve_ollama_base_url(std::string_view default_url);
// $HOME/.kelvora/providers.json, or the project file ".kelvora/providers.json".
std::string custom_providers_path(bool global = true);
Json load_custom_providers();

long long resolve_max_tokens(long long fallback);
bool model_requires_default_temperature(std::string_view model);
// Nothing: the request carries no temperature.
std::optional<double> resolve_temperature(std::optional<double> fallback, std::string_view model = "");
Json bedrock_inference_config(long long max_tokens, std::string_view model);
double resolve_api_timeout(double fallback = 600.0);
long long resolve_max_retries(long long fallback = 6);
long long resolve_max_retry_depth(long long fallback = 3);
bool thinking_disabled_via_env();

std::vector<std::string> backend_env_keys(std::string_view name);
// The message of a missing-component error for a client library.
std::string backend_pkg_hint(std::string_view library, std::string_view feature);

bool ollama_host_is_link_local_or_metadata(std::string_view host);
// Refuses a link-local or metadata host (ValueError); warns about other risky addresses.
void validate_ollama_base_url(std::string_view base_url);
bool claude_cli_available();

// Settings text: the variable's value with blanks trimmed; nothing when unset.
std::optional<std::string> env_setting(const char* name);
// Strict ASCII decimal numbers: an optional sign and digits (with a fraction and
// exponent for the real form); never inf or nan.
std::optional<long long> parse_decimal_integer(std::string_view text);
std::optional<double> parse_decimal_number(std::string_view text);

// The entry's temperature as a request default: absent gives 0, null none.
std::optional<double> entry_temperature(const Json& entry);

// Builds the registry again from the environment (tests only: references to the
// old one become invalid).
void reload_backends_for_tests();

}  // namespace detail

}  // namespace kelvora::semantic
