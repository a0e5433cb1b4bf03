/*
 * Sends prompts to the model back ends and reads their differing replies. The call_ functions for
 * extraction build a request in the provider's shape and pass the reply text, token counts and
 * stop reason to finish_fragment, which returns one common fragment; call_llm takes a bare prompt,
 * picks the back end by name and returns plain text. HTTP back ends end up in http_post, through
 * post_json or, for Bedrock, bedrock_converse with signing, while the Claude CLI runs as a child
 * process. The shared state kept here is a mutex-guarded record of which CLI commands accept a
 * JSON schema.
 */
#include "kelvora/semantic/llm.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <istream>
#include <streambuf>

#include "kelvora/semantic/aws.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/errors.hpp"
#include "kelvora/semantic/http.hpp"
#include "kelvora/semantic/recovery.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic::detail {

namespace {

// Placed between the system prompt and the sources, because the CLI receives all of them as one
// input text.
constexpr std::string_view CLI_INSTRUCTION =
    "Now extract the knowledge graph from the following source file(s) and output ONLY the JSON object "
    "described above. No prose, no preamble, no markdown fences.";
constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
constexpr std::string_view AZURE_API_VERSION = "2024-12-01-preview";
// Limits only the connection phase, so an unreachable endpoint fails early while a slow answer may
// still use the whole time-out.
constexpr double BEDROCK_CONNECT_TIMEOUT = 10.0;

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one holding only blanks both read as empty.
  return v ? support::strip(v) : std::string();
}

// Trailing slashes are dropped so that a base written as "/v1/" or "/v1" joins to the same URL.
std::string join_url(std::string base, std::string_view tail) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(tail);
}

std::string dump_body(const Json& body) {
  support::JsonStyle style;
  style.compact = true;
  style.ensure_ascii = false;
  return support::dump_json(body, style);
}

// The service's JSON reply; a reply that is no JSON object is the service's failure.
Json response_json(const HttpResponse& response) {
  // The status is checked first, so a failed request is reported with its status and body and not
  // as a JSON problem. A parse error and a reply of another JSON type then share the throw at the
  // end.
  raise_for_status(response);
  try {
    Json value = support::parse_json(response.body);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  throw RuntimeError("the service returned a reply that is not a JSON object (status " +
                     std::to_string(response.status) + ")");
}

Json post_json(const std::string& url, std::vector<std::string> headers, const Json& body, long long retries,
               double timeout) {
  HttpRequest request;
  request.url = url;
  headers.emplace_back("Content-Type: application/json");
  headers.emplace_back("Accept: application/json");
  request.headers = std::move(headers);
  request.body = dump_body(body);
  request.timeout_seconds = timeout;
  request.max_retries = retries;
  // By this point http_post has used up the retries, so a bad status that reaches response_json is
  // final.
  return response_json(http_post(request));
}

long long count_of(const Json& object, std::string_view key) {
  // Usage may be null, absent or partly filled in a reply; each such case counts as 0 and does not
  // fail the call.
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<long long>() : 0;
}

std::optional<std::string> text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Keeps "no text at all" distinct from an empty string, a difference finish_fragment passes on
  // to mark_hollow.
  return std::nullopt;
}

// The fragment of a reply text, stamped and hollow-checked.
Json finish_fragment(const std::optional<std::string>& text, long long input_tokens, long long output_tokens,
                     const std::string& model, Json finish_reason, const std::string& backend) {
  // Empty or missing text is parsed as "{}", so the fields below always have a fragment to go
  // into.
  Json fragment = parse_llm_json(text && !text->empty() ? *text : std::string("{}"));
  fragment["input_tokens"] = input_tokens;
  fragment["output_tokens"] = output_tokens;
  fragment["model"] = model;
  fragment["finish_reason"] = std::move(finish_reason);
  // Runs last, on the stamped fragment, and gets the text as it was received, not the "{}" put in
  // its place.
  mark_hollow(fragment, text, backend);
  return fragment;
}

// Maps the stop reasons of Anthropic, Bedrock and the CLI to the words chat-completions replies
// use, so fragments read alike. Anything but "max_tokens", null included, becomes "stop".
std::string length_or_stop(const Json& reason) { return reason == "max_tokens" ? "length" : "stop"; }

// The first choice's message of a chat-completions reply; ValueError when there is none.
const Json& first_message(const Json& response, const Json*& choice, const char* empty_message) {
  const auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    throw ValueError(empty_message);
  }
  // Both this pointer and the returned reference point into the response, so the caller must keep
  // the response alive and unchanged while using them. Passing a temporary would leave them
  // dangling.
  choice = &(*choices)[0];
  const auto message = choice->find("message");
  if (message == choice->end() || !message->is_object()) throw ValueError(empty_message);
  return *message;
}

void add_usage(Json* usage, long long input, long long output) {
  // Callers that do not track usage pass null, and nothing is recorded for them.
  if (!usage || !usage->is_object()) return;
  const auto add = [&](const char* key, long long n) {
    const auto it = usage->find(key);
    // Adds to what is there, so one object can collect several calls: an "input" of 100 plus 20
    // becomes 120. A missing or non-numeric entry starts from 0.
    const long long before = it != usage->end() && it->is_number() ? it->get<long long>() : 0;
    (*usage)[key] = before + n;
  };
  add("input", input);
  add("output", output);
}

// The thinking switch of OpenAI-compatible requests that carry no extra body of their own.
std::optional<Json> thinking_switch(const std::string& base_url) {
  // Either condition is enough: the base URL contains "moonshot", or the environment turns
  // thinking off.
  if (base_url.find("moonshot") != std::string::npos || thinking_disabled_via_env()) {
    return Json{{"thinking", {{"type", "disabled"}}}};
  }
  return std::nullopt;
}

Json ollama_options(const std::string& message, long long max_tokens) {
  // Estimates four characters per token plus 400. A message of 40,000 characters gives 10,400;
  // with max_tokens at 8,192 and a margin of 2,000 the window is 20,592, which lies within the
  // bounds of 8,192 and 131,072.
  const long long estimated = static_cast<long long>(support::utf8_length(message) / 4) + 400;
  const long long automatic = std::max<long long>(8192, std::min<long long>(131072, estimated + max_tokens + 2000));
  long long num_ctx = automatic;
  if (const std::string text = trimmed_env("KELVORA_OLLAMA_NUM_CTX"); !text.empty()) {
    const std::optional<long long> n = parse_decimal_integer(text);
    if (n) {
      num_ctx = *n;
      // The user's number is used even when it is too small; only a warning is printed. With 8,000
      // against an estimate of 10,400 the advice is a budget of 2,666, a third of the setting and
      // at least 1,024.
      if (*n < estimated) {
        support::err_line("[kelvora] warning: KELVORA_OLLAMA_NUM_CTX=" + std::to_string(*n) +
                          " is smaller than the estimated chunk input (~" + std::to_string(estimated) +
                          " tokens). Ollama will silently truncate the prompt and return empty responses. "
                          "Try --token-budget " +
                          std::to_string(std::max<long long>(1024, *n / 3)) + " or increase NUM_CTX.");
      }
    } else {
      support::diag("KELVORA_OLLAMA_NUM_CTX='" + text + "' is not a valid integer; using auto-derived value (" +
                    std::to_string(automatic) + ").");
    }
  }
  const char* keep_alive = std::getenv("KELVORA_OLLAMA_KEEP_ALIVE");
  // A set variable is passed on as text without a check; "30m" applies only when it is unset.
  return Json{{"options", {{"num_ctx", num_ctx}}}, {"keep_alive", keep_alive ? keep_alive : "30m"}};
}

Json chat_request(const std::string& model, Json messages, long long max_tokens, bool with_stream,
                  std::optional<double> temperature) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["max_completion_tokens"] = max_tokens;
  // The OpenAI-compatible calls state "stream": false explicitly, and the Azure calls leave the
  // field out.
  if (with_stream) body["stream"] = false;
  // Without a value the field is left out, so the service applies its own default.
  if (temperature) body["temperature"] = *temperature;
  return body;
}

Json anthropic_post(const std::string& api_key, const Json& body) {
  // The base URL is read from the backend table at each call, so a changed entry takes effect on
  // the next request.
  const Json& entry = BACKENDS()["claude"];
  return post_json(join_url(entry.value("base_url", std::string()), "/v1/messages"),
                   {"x-api-key: " + api_key, "anthropic-version: " + std::string(ANTHROPIC_VERSION)}, body,
                   resolve_max_retries(), resolve_api_timeout());
}

std::string azure_url(const std::string& endpoint, const std::string& model) {
  std::string version = trimmed_env("AZURE_OPENAI_API_VERSION");
  if (!std::getenv("AZURE_OPENAI_API_VERSION")) version = AZURE_API_VERSION;
  // For Azure the model name is the deployment and part of the path, so it is encoded like the
  // version.
  return join_url(endpoint, "/openai/deployments/" + aws_uri_encode(model, false) +
                                "/chat/completions?api-version=" + aws_uri_encode(version, false));
}

Json azure_post(const std::string& api_key, const std::string& endpoint, const std::string& model, const Json& body) {
  return post_json(azure_url(endpoint, model), {"api-key: " + api_key}, body, resolve_max_retries(),
                   resolve_api_timeout(600.0));
}

// A Bedrock service error: its code and message as the service reports them.
struct BedrockClientError : RuntimeError {
  // The base class is initialised before the members, so the message is built from both strings
  // before they are moved from.
  BedrockClientError(std::string c, std::string m)
      : RuntimeError("An error occurred (" + c + ") when calling the Converse operation: " + m),
        code(std::move(c)),
        message(std::move(m)) {}
  // Kept apart from the full message so that call_bedrock can word its own error from code and
  // text.
  std::string code;
  std::string message;
};

Json bedrock_converse(const std::string& model, const Json& body) {
  const std::string region = aws_region();
  const std::optional<AwsCredentials> credentials = aws_credentials();
  // Checked before the request is built, so missing keys fail at once and without retries.
  if (!credentials) {
    throw RuntimeError(
        "No AWS credentials found for Bedrock. Set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and "
        "AWS_SESSION_TOKEN for temporary keys), or AWS_PROFILE naming a profile with keys in ~/.aws/credentials "
        "or ~/.aws/config. SSO, container and instance-metadata credentials are not supported.");
  }
  HttpRequest request;
  request.url = bedrock_endpoint(region) + "/model/" + aws_uri_encode(model, false) + "/converse";
  request.headers = {"Content-Type: application/json", "Accept: application/json"};
  request.body = dump_body(body);
  request.timeout_seconds = resolve_api_timeout();
  request.connect_timeout_seconds = BEDROCK_CONNECT_TIMEOUT;
  request.max_retries = resolve_max_retries();
  // Replaces the default time-out error of http_post, so a Bedrock time-out reaches the caller as
  // its own type.
  request.raise_timeout = [](const std::string& m) { throw AwsReadTimeoutError(m); };
  // http_post's attempts call this anew each time, so every retry carries a current date. The
  // captures are copies, and the optional can be dereferenced because the check above has passed.
  request.sign = [credentials, region](const HttpRequest& r) {
    SigV4Request sig;
    sig.url = r.url;
    // These must match request.headers by name and value, since the signature covers what is
    // listed here and the service compares it with what arrives.
    sig.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    sig.body = r.body;
    return sigv4_headers(sig, *credentials, region, "bedrock", amz_date_now());
  };
  const HttpResponse response = http_post(request);
  // Handled here and not by raise_for_status, because the error code sits in a header or in the
  // JSON body and has to be picked out.
  if (response.status < 200 || response.status >= 300) {
    // Stays an empty object when the body is not JSON; the message is then the raw body.
    Json error = Json::object();
    try {
      error = support::parse_json(response.body);
    } catch (const std::exception&) {
    }
    std::string code = response.header("x-amzn-errortype");
    // Cuts the code down in steps: "ThrottlingException:more" loses what follows the colon, and
    // "ns#ThrottlingException" loses what precedes the hash. With no header the body's "__type" is
    // used, and failing that the status number, such as "503".
    code = code.substr(0, code.find(':'));
    if (code.empty() && error.is_object()) code = error.value("__type", std::string());
    if (const std::size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
    if (code.empty()) code = std::to_string(response.status);
    std::string message = response.body;
    if (error.is_object()) {
      // Both spellings are tried, and "Message" wins when both hold a string.
      for (const char* key : {"message", "Message"}) {
        if (error.contains(key) && (*error.find(key)).is_string()) message = (*error.find(key)).get<std::string>();
      }
    }
    throw BedrockClientError(code, message);
  }
  // The status is known to be 2xx here, so only the check for a JSON object can still fail.
  return response_json(response);
}

std::string find_claude_command(bool with_hint) {
  // Only presence is tested; the bare name is returned and is looked up again when the process
  // starts. It is also the key under which the schema answer is remembered.
  if (!support::which("claude").empty()) return "claude";
  if (!with_hint) throw RuntimeError("Claude Code CLI not found on $PATH");
  throw RuntimeError(
      "Claude Code CLI not found on $PATH. Install it from https://docs.anthropic.com/en/docs/claude-code "
      "and run `claude` once to authenticate.");
}

// Runs the tool; a time-out, a non-zero status or an error envelope raise.
std::string run_claude(const std::vector<std::string>& argv, const std::string& input) {
  support::ProcessOptions options;
  options.argv = argv;
  options.input = input;
  options.timeout_seconds = resolve_api_timeout();
  support::ProcessResult r = support::run_process(options);
  // A time-out is tested before the other outcomes, so a command stopped for running too long is
  // not reported as a plain failed exit.
  if (r.timed_out) {
    throw ProcessTimeoutError("Command '" + argv[0] + " -p' timed out after " +
                              support::format_double(options.timeout_seconds) + " seconds");
  }
  if (!r.started) throw RuntimeError("claude -p could not be started: " + r.error);
  // The output may hold invalid UTF-8, which would make the JSON parser reject it or spoil an
  // error message.
  const std::string out = support::utf8_sanitize(r.out);
  const std::string err = support::utf8_sanitize(r.err);
  // Worked out before the exit code is looked at, because a failing run may explain itself on
  // stdout only; that text stands in when stderr is blank.
  const std::string error_text = claude_cli_error(out);
  if (r.exit_code != 0) {
    std::string detail = support::strip(err);
    if (detail.empty()) detail = error_text;
    if (detail.empty()) detail = "(no stderr, no error envelope)";
    // A run ended by a signal is shown as a negative number: signal 9 gives -9.
    const int status = r.signal ? -r.signal : r.exit_code;
    throw RuntimeError("claude -p exited " + std::to_string(status) + ": " + support::utf8_prefix(detail, 500));
  }
  // An exit code of 0 does not prove success, as the envelope can still carry an error flag.
  if (!error_text.empty()) throw RuntimeError("claude -p reported an error: " + support::utf8_prefix(error_text, 500));
  return out;
}

// The directories of the images, each once, in order of first appearance.
std::vector<std::string> image_dirs(const std::vector<ImageRef>& images) {
  std::vector<std::string> dirs;
  for (const ImageRef& image : images) {
    const std::string dir = std::filesystem::path(image.path).parent_path().string();
    // A linear search is enough for a short list and keeps the order, which a set would lose.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

long long cli_input_tokens(const Json& usage) {
  // Cached input is reported apart from fresh input, so the three are added: 100 fresh, 2,000 read
  // from the cache and 300 written to it make 2,400.
  return count_of(usage, "input_tokens") + count_of(usage, "cache_read_input_tokens") +
         count_of(usage, "cache_creation_input_tokens");
}

std::string envelope_result(const Json& envelope) {
  const auto it = envelope.find("result");
  // A missing or non-text result reads as empty, so callers need no separate check.
  return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a text in place, so the preamble scan copies nothing per candidate.
struct ViewBuffer : std::streambuf {
  explicit ViewBuffer(std::string_view text) {
    // The cast only satisfies setg, which wants a char pointer; reading does not write to the
    // text. The viewed text must outlive the buffer.
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// One JSON value at the start of `text`, what follows ignored.
std::optional<Json> leading_value(std::string_view text) {
  ViewBuffer buffer(text);
  std::istream in(&buffer);
  try {
    // The stream operator stops after one complete value, where a full parse would fail on the
    // text behind it.
    Json value;
    in >> value;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Guards schema_answers; hold it for every access to that map. Being a function-local static, it
// is created on first use, even when threads race for it.
std::mutex& schema_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, bool>& schema_answers() {
  static std::map<std::string, bool> answers;
  return answers;
}

}  // namespace

Json call_openai_compat(const std::string& base_url, const std::string& api_key, const std::string& model,
                        const std::string& message, std::optional<double> temperature,
                        std::optional<std::string> reasoning_effort, long long max_tokens,
                        const OpenAiOptions& options) {
  long long retries = resolve_max_retries();
  // Ollama requests are not repeated unless KELVORA_MAX_RETRIES is set; other back ends use the
  // resolved count as it is.
  if (options.backend == "ollama" && trimmed_env("KELVORA_MAX_RETRIES").empty()) retries = 0;
  Json messages = Json::array({Json{{"role", "system"}, {"content", extraction_system(options.deep)}},
                               Json{{"role", "user"}, {"content", openai_content(message, options.images)}}});
  Json body = chat_request(model, std::move(messages), max_tokens, true, temperature);
  if (reasoning_effort) body["reasoning_effort"] = *reasoning_effort;
  // A body given by the caller comes first. Without one, the thinking switch is chosen and then,
  // for Ollama, replaced by the context options.
  std::optional<Json> extra = options.extra_body ? options.extra_body : thinking_switch(base_url);
  if (options.backend == "ollama" && !options.extra_body) extra = ollama_options(message, max_tokens);
  if (extra && extra->is_object()) {
    // Merged last, so an extra key overrides a field of the same name set above, such as
    // "temperature".
    for (const auto& [key, value] : extra->items()) body[key] = value;
  }
  const Json response = post_json(join_url(base_url, "/chat/completions"), {"Authorization: Bearer " + api_key},
                                  body, retries, resolve_api_timeout());
  // Filled in by first_message; the finish reason sits on the choice, beside the message.
  const Json* choice = nullptr;
  const Json& reply = first_message(response, choice, "LLM returned empty or filtered response");
  const Json usage = response.value("usage", Json(nullptr));
  Json fragment = finish_fragment(text_of(reply.value("content", Json(nullptr))), count_of(usage, "prompt_tokens"),
                                  count_of(usage, "completion_tokens"), model,
                                  choice->value("finish_reason", Json(nullptr)), options.backend);
  // Fewer than 50 output tokens only triggers a hint; the fragment is still returned. A reply
  // without usage counts as 0 and so warns too.
  if (options.backend == "ollama" && fragment["output_tokens"].get<long long>() < 50) {
    support::err_line(
        "[kelvora] warning: ollama returned very few tokens — likely causes: (1) VRAM pressure: check "
        "`nvidia-smi` and reduce chunk size with --token-budget (e.g. --token-budget 4096) or set "
        "KELVORA_OLLAMA_NUM_CTX to a smaller value; (2) model too small for JSON instruction following — try a "
        "larger model with --model (e.g. --model qwen2.5-coder:14b).");
  }
  return fragment;
}

Json call_claude(const std::string& api_key, const std::string& model, const std::string& message,
                 long long max_tokens, bool deep, const std::vector<ImageRef>& images) {
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  // The Messages API takes the system prompt as a field of its own, not as a message with a system
  // role.
  body["system"] = extraction_system(deep);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", anthropic_content(message, images)}}});
  const Json response = anthropic_post(api_key, body);
  const Json usage = response.value("usage", Json(nullptr));
  // A reply without "content" is read as an empty list of blocks.
  return finish_fragment(anthropic_response_text(response.value("content", Json::array())),
                         count_of(usage, "input_tokens"), count_of(usage, "output_tokens"), model,
                         length_or_stop(response.value("stop_reason", Json(nullptr))), "claude");
}

// The token limit is accepted but unused, as the command line built here passes none.
Json call_claude_cli(const std::string& message, long long, bool deep, const std::vector<ImageRef>& images) {
  const std::string command = find_claude_command(true);
  const std::string user = images.empty() ? message : with_image_notes(message, images, true);
  std::vector<std::string> argv{command, "-p", "--output-format", "json", "--no-session-persistence"};
  // Images reach the CLI as notes in the prompt and not as data, so it needs access to the folders
  // that hold them.
  for (const std::string& dir : image_dirs(images)) {
    argv.emplace_back("--add-dir");
    argv.push_back(dir);
  }
  if (const std::string model = trimmed_env("KELVORA_CLAUDE_CLI_MODEL"); !model.empty()) {
    argv.emplace_back("--model");
    argv.push_back(model);
  }
  // The flag is added only when the command's help text lists it, because a release that does not
  // know it would reject the call.
  if (claude_cli_supports_json_schema(command)) {
    argv.emplace_back("--json-schema");
    argv.emplace_back(CLAUDE_CLI_SCHEMA);
  }
  const std::string input = extraction_system(deep) + "\n\n---\n" + std::string(CLI_INSTRUCTION) + "\n\n" + user;
  // run_claude has already raised for a failed exit or an error envelope, so this envelope belongs
  // to a successful run.
  const Json envelope = claude_cli_envelope(run_claude(argv, input));
  std::string text;
  const auto structured = envelope.find("structured_output");
  if (structured != envelope.end() && structured->is_object()) {
    // Turned back into text so that a structured answer and a plain one go through the same
    // parsing and hollow check.
    text = support::dump_json(*structured);
  } else {
    text = envelope_result(envelope);
  }
  const Json usage = envelope.value("usage", Json(nullptr));
  std::string model = "claude-code-plan";
  const auto model_usage = envelope.find("modelUsage");
  if (model_usage != envelope.end() && model_usage->is_object() && !model_usage->empty()) {
    // Names the first model listed in the usage record; "claude-code-plan" remains when there is
    // none.
    model = model_usage->begin().key();
  }
  return finish_fragment(text, cli_input_tokens(usage), count_of(usage, "output_tokens"), model,
                         length_or_stop(envelope.value("stop_reason", Json(nullptr))), "claude-cli");
}

Json call_azure(const std::string& api_key, const std::string& endpoint, const std::string& model,
                const std::string& message, std::optional<double> temperature, long long max_tokens, bool deep) {
  // Takes no images: the user content is the plain message.
  Json messages = Json::array({Json{{"role", "system"}, {"content", extraction_system(deep)}},
                               Json{{"role", "user"}, {"content", message}}});
  const Json response =
      azure_post(api_key, endpoint, model, chat_request(model, std::move(messages), max_tokens, false, temperature));
  const Json* choice = nullptr;
  const Json& reply = first_message(response, choice, "Azure OpenAI returned empty or filtered response");
  const Json usage = response.value("usage", Json(nullptr));
  return finish_fragment(text_of(reply.value("content", Json(nullptr))), count_of(usage, "prompt_tokens"),
                         count_of(usage, "completion_tokens"), model, choice->value("finish_reason", Json(nullptr)),
                         "azure");
}

Json call_bedrock(const std::string& model, const std::string& message, long long max_tokens, bool deep,
                  const std::vector<ImageRef>& images) {
  Json body = Json::object();
  body["system"] = Json::array({Json{{"text", extraction_system(deep)}}});
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", bedrock_content(message, images)}}});
  body["inferenceConfig"] = bedrock_inference_config(max_tokens, model);
  Json response;
  try {
    response = bedrock_converse(model, body);
  } catch (const BedrockClientError& e) {
    // Rewords the service's error from its code and message; time-outs and missing credentials are
    // other types and pass through.
    throw RuntimeError("Bedrock API error (" + e.code + "): " + e.message);
  }
  const Json usage = response.value("usage", Json(nullptr));
  return finish_fragment(bedrock_response_text(response, "{}"), count_of(usage, "inputTokens"),
                         count_of(usage, "outputTokens"), model,
                         length_or_stop(response.value("stopReason", Json(nullptr))), "bedrock");
}

std::optional<Json> envelope_after_preamble(std::string_view out) {
  // Tries each bracket in turn until one starts a complete value. In `[info] ready
  // {"type":"result"}` the first try fails because `info` is no JSON value, and the object after
  // it is returned.
  for (std::size_t i = out.find_first_of("[{"); i != std::string_view::npos; i = out.find_first_of("[{", i + 1)) {
    std::optional<Json> value = leading_value(out.substr(i));
    if (value && (value->is_object() || value->is_array())) return value;
  }
  return std::nullopt;
}

Json claude_cli_envelope(std::string_view out) {
  Json value;
  try {
    value = support::parse_json(out);
  } catch (const std::exception& e) {
    // The scan runs only when the output as a whole is not JSON. If it finds nothing, the error
    // quotes the first parse failure and the start of the output.
    std::optional<Json> found = envelope_after_preamble(out);
    if (!found) {
      throw RuntimeError(std::string("claude -p produced unparseable JSON envelope: ") + e.what() +
                         "; first 500 chars of stdout: " + support::quoted(support::utf8_prefix(out, 500)));
    }
    value = std::move(*found);
  }
  if (value.is_array()) {
    // An array is a list of events. Searching from the end finds the last "result"; without one, a
    // final element that is an object stands in for it.
    for (auto it = value.rbegin(); it != value.rend(); ++it) {
      if (it->is_object() && it->value("type", Json(nullptr)) == "result") return *it;
    }
    if (!value.empty() && value.back().is_object()) return value.back();
    throw RuntimeError("claude -p returned a JSON array with no result object; first 500 chars of stdout: " +
                       support::quoted(support::utf8_prefix(out, 500)));
  }
  if (!value.is_object()) {
    throw RuntimeError("claude -p produced unparseable JSON envelope: not an object or array; first 500 chars of "
                       "stdout: " +
                       support::quoted(support::utf8_prefix(out, 500)));
  }
  return value;
}

std::string claude_cli_error(std::string_view out) {
  Json envelope;
  try {
    envelope = claude_cli_envelope(out);
  } catch (const std::exception&) {
    // Unreadable output is no error report, so it gives an empty string. The caller parses the
    // same output again and gets the detailed exception there.
    return {};
  }
  // Only a JSON true counts; a missing flag or the text "true" does not.
  if (envelope.value("is_error", Json(nullptr)) != true) return {};
  const std::string result = support::strip(envelope_result(envelope));
  // An error without a text still yields a non-empty string, because run_claude takes an empty one
  // to mean success.
  return result.empty() ? "unspecified error" : result;
}

bool claude_cli_supports_json_schema(const std::string& command) {
  {
    // The lock is released before the command runs, so a slow help call does not block other
    // threads. Two threads may then both ask, and the later answer is stored over the earlier one.
    std::lock_guard<std::mutex> lock(schema_mutex());
    const auto it = schema_answers().find(command);
    if (it != schema_answers().end()) return it->second;
  }
  support::ProcessOptions options;
  options.argv = {command, "--help"};
  options.timeout_seconds = 30;
  const support::ProcessResult r = support::run_process(options);
  // A command that cannot start, or times out after 30 s, counts as not accepting the flag. That
  // answer is remembered as well, until the record is cleared.
  const bool accepts = r.started && !r.timed_out && r.out.find("--json-schema") != std::string::npos;
  std::lock_guard<std::mutex> lock(schema_mutex());
  schema_answers()[command] = accepts;
  return accepts;
}

void forget_json_schema_answers_for_tests() {
  std::lock_guard<std::mutex> lock(schema_mutex());
  schema_answers().clear();
}

std::string call_llm(const std::string& prompt, const std::string& backend, long long max_tokens,
                     const std::optional<std::string>& model, Json* usage) {
  // Must come before the table lookup below, which expects a known name.
  if (!is_backend(backend)) throw ValueError("Unknown backend " + support::quoted(backend));
  const Json& entry = BACKENDS()[backend];
  std::string key = get_backend_api_key(backend);
  if (backend == "ollama" && key.empty()) {
    validate_ollama_base_url(resolve_ollama_base_url(entry.value("base_url", std::string())));
    // Ollama may be used without a key; this fills the bearer header, and it also gets past the
    // missing-key check below.
    key = "ollama";
  }
  // Bedrock brings AWS credentials and the CLI its own login, so neither needs a key here.
  if (key.empty() && backend != "bedrock" && backend != "claude-cli") {
    throw ValueError("No API key for backend '" + backend + "'. Set " + format_backend_env_keys(backend) + ".");
  }
  const std::string chosen = model ? *model : default_model_for_backend(backend);
  const Json user_prompt = Json::array({Json{{"role", "user"}, {"content", prompt}}});

  if (backend == "claude") {
    Json body = Json::object();
    body["model"] = chosen;
    body["max_tokens"] = max_tokens;
    body["messages"] = user_prompt;
    const Json response = anthropic_post(key, body);
    const Json u = response.value("usage", Json(nullptr));
    // Usage is added only when the reply carries a usage object, so a reply without one leaves the
    // caller's totals as they were.
    if (u.is_object()) add_usage(usage, count_of(u, "input_tokens"), count_of(u, "output_tokens"));
    return anthropic_response_text(response.value("content", Json::array()), std::string()).value_or("");
  }
  if (backend == "claude-cli") {
    std::vector<std::string> argv{find_claude_command(false), "-p", "--output-format", "json",
                                  "--no-session-persistence"};
    // Only a model named by the caller is passed on; otherwise the CLI picks its own, and the
    // default chosen above is not used.
    if (model) {
      argv.emplace_back("--model");
      argv.push_back(*model);
    }
    const Json envelope = claude_cli_envelope(run_claude(argv, prompt));
    const Json u = envelope.value("usage", Json(nullptr));
    if (u.is_object() && !u.empty()) add_usage(usage, cli_input_tokens(u), count_of(u, "output_tokens"));
    return envelope_result(envelope);
  }
  if (backend == "bedrock") {
    Json body = Json::object();
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"text", prompt}}})}}});
    body["inferenceConfig"] = bedrock_inference_config(max_tokens, chosen);
    // Service errors leave here as BedrockClientError, a RuntimeError, without the rewording
    // call_bedrock does.
    const Json response = bedrock_converse(chosen, body);
    const Json u = response.value("usage", Json(nullptr));
    if (u.is_object()) add_usage(usage, count_of(u, "inputTokens"), count_of(u, "outputTokens"));
    return bedrock_response_text(response, "");
  }
  // Used by the chat-completions back ends only; the branches above have returned by now.
  const std::optional<double> temperature = resolve_temperature(entry_temperature(entry), chosen);
  // Declared outside the branches because the message and choice read further down point into it.
  Json response;
  const char* empty_message = "LLM returned empty or filtered response";
  if (backend == "azure") {
    const std::string endpoint = trimmed_env("AZURE_OPENAI_ENDPOINT");
    if (endpoint.empty()) throw ValueError("Azure OpenAI backend requires AZURE_OPENAI_ENDPOINT to be set.");
    empty_message = "Azure OpenAI returned empty or filtered response";
    response = azure_post(key, endpoint, chosen, chat_request(chosen, user_prompt, max_tokens, false, temperature));
  } else {
    const std::string base_url = entry.value("base_url", std::string());
    Json body = chat_request(chosen, user_prompt, max_tokens, true, temperature);
    const std::string effort = entry.value("reasoning_effort", std::string());
    if (!effort.empty()) body["reasoning_effort"] = effort;
    const auto given = entry.find("extra_body");
    // An "extra_body" in the table entry replaces the thinking switch, even when it is null; a
    // value that is not an object then adds nothing.
    std::optional<Json> extra = given != entry.end() ? std::optional<Json>(*given) : thinking_switch(base_url);
    if (extra && extra->is_object()) {
      for (const auto& [k, v] : extra->items()) body[k] = v;
    }
    response = post_json(join_url(base_url, "/chat/completions"), {"Authorization: Bearer " + key}, body,
                         resolve_max_retries(), resolve_api_timeout());
  }
  const Json* choice = nullptr;
  // Throws when there is no usable choice, so such a reply adds nothing to the usage totals.
  const Json& reply = first_message(response, choice, empty_message);
  const Json u = response.value("usage", Json(nullptr));
  if (u.is_object()) add_usage(usage, count_of(u, "prompt_tokens"), count_of(u, "completion_tokens"));
  // A null or non-text content becomes an empty string and not an error.
  return text_of(reply.value("content", Json(nullptr))).value_or("");
}

}  // namespace kelvora::semantic::detail
