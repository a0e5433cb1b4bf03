#pragma once
// The request paths: one extraction request to each kind of model service
// (OpenAI-compatible chat completions, Anthropic Messages, Azure OpenAI, Bedrock
// Converse, and the Claude Code command-line tool as a child process), each
// giving the recovered fragment stamped with token counts, model and finish
// reason; and the plain-prompt call, a prompt in and the reply text out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/semantic/request.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic::detail {

inline constexpr long long PATH_MAX_TOKENS = 8192;

// The JSON schema the command-line tool is given when it accepts one.
inline constexpr std::string_view CLAUDE_CLI_SCHEMA =
    R"({"type": "object", "properties": {"nodes": {"type": "array", "items": {"type": "object"}}, "edges": {"type": "array", "items": {"type": "object"}}, "hyperedges": {"type": "array", "items": {"type": "object"}}}, "required": ["nodes", "edges"]})";

struct OpenAiOptions {
  std::string backend;
  bool deep = false;
  std::vector<ImageRef> images;
  std::optional<Json> extra_body;
};

Json call_openai_compat(const std::string& base_url, const std::string& api_key, const std::string& model,
                        const std::string& message, std::optional<double> temperature = 0.0,
                        std::optional<std::string> reasoning_effort = std::nullopt,
                        long long max_tokens = PATH_MAX_TOKENS, const OpenAiOptions& options = {});
Json call_claude(const std::string& api_key, const std::string& model, const std::string& message,
                 long long max_tokens = PATH_MAX_TOKENS, bool deep = false, const std::vector<ImageRef>& images = {});
Json call_claude_cli(const std::string& message, long long max_tokens = PATH_MAX_TOKENS, bool deep = false,
                     const std::vector<ImageRef>& images = {});
Json call_azure(const std::string& api_key, const std::string& endpoint, const std::string& model,
                const std::string& message, std::optional<double> temperature = 0.0,
                long long max_tokens = PATH_MAX_TOKENS, bool deep = false);
Json call_bedrock(const std::string& model, const std::string& message, long long max_tokens = PATH_MAX_TOKENS,
                  bool deep = false, const std::vector<ImageRef>& images = {});

// The first JSON object or array that decodes at a "[" or "{", ignoring what follows.
std::optional<Json> envelope_after_preamble(std::string_view out);
Json claude_cli_envelope(std::string_view out);
// The tool's own error text; empty when it reports none.
std::string claude_cli_error(std::string_view out);
// Whether `command --help` mentions "--json-schema"; remembered per command.
bool claude_cli_supports_json_schema(const std::string& command);
void forget_json_schema_answers_for_tests();

// A prompt to the back end, the reply text back. `usage`, when given, is an
// object whose "input" and "output" counts grow by what the service reports.
std::string call_llm(const std::string& prompt, const std::string& backend, long long max_tokens = 200,
                     const std::optional<std::string>& model = std::nullopt, Json* usage = nullptr);

}  // namespace kelvora::semantic::detail
