// The request paths against fake services on 127.0.0.1 and a fake command-line
// tool first on PATH: what each back end is sent, how its replies are read,
// retries, time-outs and errors, and the plain-prompt call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/chat_reply.hpp"
#include "common/backend_env.hpp"
#include "common/http_fake.hpp"
#include "kelvora/semantic/errors.hpp"
#include "kelvora/semantic/extract.hpp"
#include "kelvora/semantic/http.hpp"
#include "kelvora/semantic/llm.hpp"
#include "kelvora/semantic/request.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {
namespace {

using testing::chat_reply;
using testing::BackendEnv;
using testing::FakeHttpService;
using testing::FakeReply;
using testing::FakeRequest;

constexpr const char* FRAGMENT =
    R"({"nodes": [{"id": "app_run", "label": "run", "file_type": "document", "source_file": "app.md"}], "edges": []})";

std::string anthropic_reply(const std::string& text, const std::string& stop = "end_turn") {
  return support::dump_json(Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                                 {"stop_reason", stop},
                                 {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}});
}

std::string converse_reply(const Json& content, const std::string& stop = "end_turn") {
  return support::dump_json(Json{{"output", {{"message", {{"role", "assistant"}, {"content", content}}}}},
                                 {"stopReason", stop},
                                 {"usage", {{"inputTokens", 9}, {"outputTokens", 4}}}});
}

Json body_of(const FakeRequest& r) { return support::parse_json(r.body); }

// A port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Paths : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    doc_ = home_.write("work/app.md", "# App\n\nThe run step starts everything.\n");
  }
  Json extract(const std::string& backend) {
    reload();
    return extract_files_direct({Unit(doc_)}, backend, std::nullopt, std::nullopt, home_.path("work"));
  }
  std::string user_message() { return detail::read_files({Unit(doc_)}, home_.path("work")); }
  bool printed(const std::string& needle) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  std::string doc_;
};

// Every OpenAI-compatible back end: address, key header, body fields in order.
TEST_F(Paths, OpenAiCompatibleBackEnds) {
  struct Case {
    std::string backend;
    const char* url_var;
    std::string path;  // appended to the fake's address
    const char* key_var;
    std::string model;
    std::vector<std::string> keys;  // body keys in order
    Json extra;                     // fields beyond the common ones
  };
  const Case cases[] = {
      {"openai", "OPENAI_BASE_URL", "/v1", "OPENAI_API_KEY", "gpt-4.1-mini",
       {"model", "messages", "max_completion_tokens", "stream", "temperature"}, Json::object()},
      {"kimi", "KIMI_BASE_URL", "/moonshot/v1", "MOONSHOT_API_KEY", "kimi-k2.6",
       {"model", "messages", "max_completion_tokens", "stream", "thinking"},
       Json{{"thinking", {{"type", "disabled"}}}}},
      {"gemini", "GEMINI_BASE_URL", "/v1beta/openai/", "GEMINI_API_KEY", "gemini-3-flash-preview",
       {"model", "messages", "max_completion_tokens", "stream", "temperature", "reasoning_effort"},
       Json{{"reasoning_effort", "low"}}},
      {"deepseek", "DEEPSEEK_BASE_URL", "", "DEEPSEEK_API_KEY", "deepseek-v4-flash",
       {"model", "messages", "max_completion_tokens", "stream", "temperature"}, Json::object()},
      {"ollama", "OLLAMA_BASE_URL", "/v1", "OLLAMA_API_KEY", "qwen2.5-coder:7b",
       {"model", "messages", "max_completion_tokens", "stream", "temperature", "options", "keep_alive"},
       Json{{"keep_alive", "30m"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    FakeHttpService fake({FakeReply::json(chat_reply(FRAGMENT))});
    set({{c.url_var, fake.url(c.path).c_str()}, {c.key_var, "k-123"}});
    const Json fragment = extract(c.backend);
    const FakeRequest r = fake.last();
    std::string expected_target = c.path;
    while (!expected_target.empty() && expected_target.back() == '/') expected_target.pop_back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, expected_target + "/chat/completions");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer k-123");
    const Json body = body_of(r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["max_completion_tokens"], 16384);
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", detail::extraction_system(false)}}));
    EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", user_message()}}));
    for (const auto& [k, v] : c.extra.items()) EXPECT_EQ(body[k], v) << k;
    if (c.backend == "ollama") {
      const long long estimated = static_cast<long long>(support::utf8_length(user_message()) / 4) + 400;
      EXPECT_EQ(body["options"]["num_ctx"], std::max<long long>(8192, estimated + 16384 + 2000));
    }
    EXPECT_EQ(fragment["nodes"][0]["id"], "app_run");
    EXPECT_EQ(fragment["input_tokens"], 11);
    EXPECT_EQ(fragment["output_tokens"], 7);
    EXPECT_EQ(fragment["model"], c.model);
    EXPECT_EQ(fragment["finish_reason"], "stop");
  }
}

TEST_F(Paths, CustomProviderSendsItsExtraBodyAndThinkingSwitchRules) {
  FakeHttpService fake({FakeReply::json(chat_reply(FRAGMENT))});
  home_.write("home/.kelvora/providers.json",
              Json{{"mine", {{"base_url", fake.url("/api")}, {"default_model", "m1"}, {"env_key", "MINE_KEY"},
                             {"extra_body", {{"top_k", 3}}}}}}
                  .dump());
  set({{"MINE_KEY", "mk"}, {"KELVORA_DISABLE_THINKING", "yes"}});
  const Json fragment = extract("mine");
  const Json body = body_of(fake.last());
  EXPECT_EQ(fake.last().target, "/api/chat/completions");
  EXPECT_EQ(body["top_k"], 3);
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_EQ(body["max_completion_tokens"], 8192);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(fragment["model"], "m1");

  // The switch alone puts thinking off on a plain OpenAI-compatible request.
  FakeHttpService plain({FakeReply::json(chat_reply(FRAGMENT))});
  set({{"OPENAI_BASE_URL", plain.url("/v1").c_str()}, {"OPENAI_API_KEY", "k"}});
  extract("openai");
  EXPECT_EQ(body_of(plain.last())["thinking"], (Json{{"type", "disabled"}}));
}

TEST_F(Paths, LocalServerContextWindowAndRetries) {
  struct Case {
    std::size_t chars;
    const char* num_ctx_env;
    long long sent;
    std::string line;  // a printed line that must appear ("" for none)
  };
  const Case cases[] = {
      {40000, nullptr, 28784, ""},
      {4000, nullptr, 19784, ""},
      {40000, "4096", 4096, "Try --token-budget 1365 or increase NUM_CTX."},
      {4000, " lots ", 19784, "[kelvora] KELVORA_OLLAMA_NUM_CTX='lots' is not a valid integer; using auto-derived "
                              "value (19784)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    FakeHttpService fake({FakeReply::json(chat_reply(FRAGMENT))});
    set({{"KELVORA_OLLAMA_NUM_CTX", c.num_ctx_env}});
    lines_.clear();
    detail::OpenAiOptions options;
    options.backend = "ollama";
    detail::call_openai_compat(fake.url("/v1"), "ollama", "q", std::string(c.chars, 'x'), 0.0, std::nullopt, 16384,
                               options);
    EXPECT_EQ(body_of(fake.last())["options"]["num_ctx"], c.sent);
    if (!c.line.empty()) {
      EXPECT_TRUE(printed(c.line));
    }
    EXPECT_TRUE(printed("[kelvora] warning: ollama returned very few tokens"));
  }
  // No client retries for the local server unless the variable asks for them.
  for (const char* retries : {static_cast<const char*>(nullptr), "2"}) {
    FakeHttpService fake({FakeReply::json("{}", 503, {"Retry-After: 0"})});
    set({{"KELVORA_MAX_RETRIES", retries}});
    detail::OpenAiOptions options;
    options.backend = "ollama";
    EXPECT_THROW(detail::call_openai_compat(fake.url("/v1"), "ollama", "q", "m", 0.0, std::nullopt, 100, options),
                 HttpError);
    EXPECT_EQ(fake.requests().size(), retries ? 3u : 1u);
  }
}

TEST_F(Paths, RetriesStatusErrorsAndTimeOuts) {
  set({{"KELVORA_MAX_RETRIES", "2"}});
  {  // A retryable status, then success.
    FakeHttpService fake({FakeReply::json("{}", 503, {"Retry-After: 0"}), FakeReply::json(chat_reply(FRAGMENT))});
    EXPECT_EQ(detail::call_openai_compat(fake.url("/v1"), "k", "m", "hi")["nodes"].size(), 1u);
    EXPECT_EQ(fake.requests().size(), 2u);
  }
  for (const int status : {408, 409, 429, 500}) {  // retried until the count runs out
    FakeHttpService fake({FakeReply::json(R"({"error": "busy"})", status, {"Retry-After-Ms: 0"})});
    try {
      detail::call_openai_compat(fake.url("/v1"), "k", "m", "hi");
      ADD_FAILURE() << status;
    } catch (const HttpError& e) {
      EXPECT_EQ(std::string(e.what()), "Error code: " + std::to_string(status) + R"( - {"error": "busy"})");
    }
    EXPECT_EQ(fake.requests().size(), 3u);
  }
  {  // Other statuses are not retried; the service's message is in the error.
    FakeHttpService fake({FakeReply::json(R"({"error": "prompt is too long"})", 400)});
    EXPECT_THROW(
        try { detail::call_openai_compat(fake.url("/v1"), "k", "m", "hi"); } catch (const HttpError& e) {
          EXPECT_NE(std::string(e.what()).find("prompt is too long"), std::string::npos);
          throw;
        },
        HttpError);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
  set({{"KELVORA_MAX_RETRIES", "0"}});
  EXPECT_THROW(detail::call_openai_compat("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", "k", "m", "hi"),
               UrlError);
  // A server that takes the connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  set({{"KELVORA_API_TIMEOUT", "0.3"}});
  try {
    detail::call_openai_compat("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1", "k", "m", "hi");
    ADD_FAILURE();
  } catch (const NamedTimeoutError& e) {
    EXPECT_EQ(e.type_name(), "APITimeoutError");
  }
  ::close(fd);
}

TEST_F(Paths, EmptyAndHollowReplies) {
  FakeHttpService hollow({FakeReply::json(chat_reply(""))});
  const Json fragment = detail::call_openai_compat(hollow.url("/v1"), "k", "m", "hi");
  EXPECT_EQ(fragment["finish_reason"], "hollow");
  EXPECT_FALSE(fragment.contains("nodes") && !fragment["nodes"].empty());

  FakeHttpService none({FakeReply::json(R"({"choices": []})")});
  try {
    detail::call_openai_compat(none.url("/v1"), "k", "m", "hi");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "LLM returned empty or filtered response");
  }
}

TEST_F(Paths, AnthropicMessages) {
  FakeHttpService fake({FakeReply::json(anthropic_reply(FRAGMENT, "max_tokens"))});
  set({{"ANTHROPIC_BASE_URL", fake.url().c_str()}, {"ANTHROPIC_API_KEY", "ak"}, {"KELVORA_MAX_OUTPUT_TOKENS", "900"}});
  const Json fragment = extract("claude");
  const FakeRequest r = fake.last();
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.headers.at("x-api-key"), "ak");
  EXPECT_EQ(r.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  const Json body = body_of(r);
  EXPECT_EQ(body, (Json{{"model", "claude-sonnet-4-6"},
                        {"max_tokens", 900},
                        {"system", detail::extraction_system(false)},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", user_message()}}})}}));
  EXPECT_EQ(fragment["finish_reason"], "length");
  EXPECT_EQ(fragment["input_tokens"], 5);
  EXPECT_EQ(fragment["nodes"].size(), 1u);
}

TEST_F(Paths, AzureDeployment) {
  FakeHttpService fake({FakeReply::json(chat_reply(FRAGMENT))});
  set({{"AZURE_OPENAI_API_KEY", "zk"}});
  reload();
  try {
    extract("azure");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Azure OpenAI backend requires AZURE_OPENAI_ENDPOINT to be set "
                           "(e.g. https://my-resource.openai.azure.com).");
  }
  set({{"AZURE_OPENAI_ENDPOINT", (" " + fake.url("/") + " ").c_str()}, {"AZURE_OPENAI_DEPLOYMENT", "dep-1"}});
  const Json fragment = extract("azure");
  const FakeRequest r = fake.last();
  EXPECT_EQ(r.target, "/openai/deployments/dep-1/chat/completions?api-version=2024-12-01-preview");
  EXPECT_EQ(r.headers.at("api-key"), "zk");
  std::vector<std::string> keys;
  const Json body = body_of(r);
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_completion_tokens", "temperature"}));
  EXPECT_EQ(fragment["model"], "dep-1");
}

// Bedrock's signature, recomputed by botocore from what the fake received.
std::string botocore_signature(const FakeRequest& r, const std::string& url, const std::string& secret,
                               const std::string& region) {
  const std::string auth = r.headers.at("authorization");
  const std::size_t sh = auth.find("SignedHeaders=");
  const std::string names = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
  Json headers = Json::object();
  for (const auto& [name, value] : r.header_lines) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "host" && (";" + names + ";").find(";" + lower + ";") != std::string::npos) headers[name] = value;
  }
  const std::string access = auth.substr(auth.find("Credential=") + 11, auth.find('/') - auth.find("Credential=") - 11);
  const Json input{{"url", url},           {"body", r.body},       {"headers", headers},
                   {"ak", access},         {"sk", secret},         {"region", region},
                   {"token", r.headers.count("x-amz-security-token") ? r.headers.at("x-amz-security-token") : ""},
                   {"amz_date", r.headers.at("x-amz-date")}};
  support::ProcessOptions opts;
  opts.argv = {"python3", "-c",
               "import json,sys\n"
               "from botocore.auth import SigV4Auth\n"
               "from botocore.awsrequest import AWSRequest\n"
               "from botocore.credentials import Credentials\n"
               "d=json.load(sys.stdin)\n"
               "req=AWSRequest(method='POST',url=d['url'],data=d['body'].encode(),headers=d['headers'])\n"
               "req.context['timestamp']=d['amz_date']\n"
               "a=SigV4Auth(Credentials(d['ak'],d['sk'],d['token'] or None),'bedrock',d['region'])\n"
               "print(a.signature(a.string_to_sign(req,a.canonical_request(req)),req))\n"};
  opts.input = input.dump();
  const support::ProcessResult p = support::run_process(opts);
  EXPECT_TRUE(p.ok()) << p.err;
  std::string sig = p.out;
  while (!sig.empty() && sig.back() == '\n') sig.pop_back();
  return sig;
}

bool have_botocore() {
  support::ProcessOptions opts;
  opts.argv = {"python3", "-c", "import botocore"};
  return support::run_process(opts).ok();
}

TEST_F(Paths, BedrockConverseSignedAndRead) {
  FakeHttpService fake({FakeReply::json(
      converse_reply(Json::array({Json{{"reasoningContent", {{"text", "hmm"}}}}, Json{{"text", FRAGMENT}}}),
                     "max_tokens"))});
  const std::string endpoint = fake.url();
  set({{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", endpoint.c_str()}, {"AWS_REGION", "eu-west-3"}});
  reload();
  // No credentials anywhere: a run-time error that says what to set.
  try {
    extract("bedrock");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("AWS_ACCESS_KEY_ID"), std::string::npos);
  }
  EXPECT_TRUE(fake.requests().empty());

  struct Case {
    std::string label;
    testing::Env env;
    std::string credentials_file;
    std::string secret;
  };
  const Case cases[] = {
      {"environment", {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                       {"AWS_SESSION_TOKEN", "tok+/="}}, "", "envsecret"},
      {"profile", {{"AWS_ACCESS_KEY_ID", nullptr}, {"AWS_SECRET_ACCESS_KEY", nullptr}, {"AWS_SESSION_TOKEN", nullptr},
                   {"AWS_PROFILE", "dev"}},
       "[default]\naws_access_key_id = AKIDDEF\naws_secret_access_key = defsecret\n"
       "[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = devsecret\n",
       "devsecret"},
  };
  const bool botocore = have_botocore();
  if (!botocore) std::cerr << "python3 has no botocore: Bedrock signatures not checked against it\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set(c.env);
    if (!c.credentials_file.empty()) home_.write("home/.aws/credentials", c.credentials_file);
    const Json fragment = extract("bedrock");
    const FakeRequest r = fake.last();
    EXPECT_EQ(r.target, "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/converse");
    EXPECT_EQ(fragment["nodes"].size(), 1u);
    EXPECT_EQ(fragment["finish_reason"], "length");
    EXPECT_EQ(fragment["input_tokens"], 9);
    const Json body = body_of(r);
    EXPECT_EQ(body["system"], Json::array({Json{{"text", detail::extraction_system(false)}}}));
    EXPECT_EQ(body["messages"][0]["content"], Json::array({Json{{"text", user_message()}}}));
    EXPECT_EQ(body["inferenceConfig"], (Json{{"maxTokens", 16384}, {"temperature", 0}}));
    const std::string auth = r.headers.at("authorization");
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=" + std::string(c.label == "profile" ? "AKIDDEV" : "AKIDENV") +
                             "/" + r.headers.at("x-amz-date").substr(0, 8) + "/eu-west-3/bedrock/aws4_request",
                         0),
              0u)
        << auth;
    if (botocore) {
      EXPECT_EQ(auth.substr(auth.find("Signature=") + 10),
                botocore_signature(r, endpoint + r.target, c.secret, "eu-west-3"));
    }
  }
}

TEST_F(Paths, BedrockServiceErrorsAndHollowReply) {
  FakeHttpService fake({FakeReply::json(R"({"message": "bad model"})", 400,
                                        {"x-amzn-ErrorType: ValidationException:http://internal.amazon.com/"}),
                        FakeReply::json(converse_reply(Json::array()))});
  set({{"AWS_ENDPOINT_URL", fake.url().c_str()}, {"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "S"}});
  reload();
  try {
    extract("bedrock");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Bedrock API error (ValidationException): bad model");
  }
  const Json fragment = extract("bedrock");
  EXPECT_EQ(fragment["finish_reason"], "hollow");
  EXPECT_TRUE(printed("no nodes/edges"));
}

TEST_F(Paths, PrintedAddressesHideTheirUserPart) {
  FakeHttpService fake({FakeReply::json(chat_reply(FRAGMENT))});
  const std::string url = "http://u:s3cret@127.0.0.1:" + std::to_string(fake.port()) + "/v1";
  set({{"OLLAMA_BASE_URL", url.c_str()}});
  const Json fragment = extract("ollama");
  EXPECT_EQ(fragment["nodes"].size(), 1u);
  EXPECT_EQ(fake.last().target, "/v1/chat/completions");
  EXPECT_TRUE(printed("sending corpus to http://***@127.0.0.1:"));
  for (const std::string& line : lines_) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  lines_.clear();
  detail::validate_ollama_base_url("http://u:s3cret@[::1");
  ASSERT_FALSE(lines_.empty());
  for (const std::string& line : lines_) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

  EXPECT_EQ(redact_url("https://a:b@host:1/p@q"), "https://***@host:1/p@q");
  EXPECT_EQ(redact_url("https://host/p@q"), "https://host/p@q");
}

TEST_F(Paths, ExtractionConfigurationErrorsAndEvidence) {
  reload();
  const auto message_of = [&](const std::optional<std::string>& backend) {
    try {
      extract_files_direct({Unit(doc_)}, backend, std::nullopt, std::nullopt, home_.path("work"));
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message_of(std::nullopt).rfind("No LLM backend configured. Set one of: GEMINI_API_KEY,", 0), 0u);
  EXPECT_EQ(message_of("nope"), "Unknown backend 'nope'. Available: ['azure', 'bedrock', 'claude', 'claude-cli', "
                                "'deepseek', 'gemini', 'kimi', 'ollama', 'openai']");
  EXPECT_EQ(message_of("gemini"), "No API key for backend 'gemini'. Set GEMINI_API_KEY or GOOGLE_API_KEY or pass api_key=.");

  // An explicit key, a detected back end, and a node the text never names.
  FakeHttpService fake({FakeReply::json(chat_reply(
      R"({"nodes": [{"id": "x", "label": "ghost_fn", "file_type": "code", "source_file": "app.md"}], "edges": []})"))});
  set({{"DEEPSEEK_BASE_URL", fake.url().c_str()}, {"DEEPSEEK_API_KEY", "env-key"}});
  reload();
  const Json fragment = extract_files_direct({Unit(doc_)}, std::nullopt, "given", std::nullopt, home_.path("work"));
  EXPECT_EQ(fake.last().headers.at("authorization"), "Bearer given");
  EXPECT_EQ(fragment["nodes"][0]["verification"], "unverified");
  EXPECT_TRUE(printed("[kelvora] 1 semantic node(s) had no evidence in the source and were flagged "
                      "verification=unverified"));
}

// The fake command-line tool: records its arguments and input, answers from files.
class CliPaths : public Paths {
 protected:
  void SetUp() override {
    Paths::SetUp();
    bin_ = home_.mkdir("bin");
    home_.write("bin/claude",
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "if [ \"$1\" = \"--help\" ]; then echo x >> \"$d/help_calls\"; cat \"$d/help.txt\"; exit 0; fi\n"
                "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                "cat > \"$d/stdin\"\n"
                "cat \"$d/out.txt\"\n"
                "[ -f \"$d/err.txt\" ] && cat \"$d/err.txt\" >&2\n"
                "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    ::chmod((bin_ + "/claude").c_str(), 0755);
    home_.write("bin/help.txt", "Usage: claude [options]\n  --json-schema <schema>\n");
    const std::string path = bin_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    set({{"PATH", path.c_str()}});
    detail::forget_json_schema_answers_for_tests();
  }
  void answer(const std::string& out, int status = 0, const std::string& err = "") {
    home_.write("bin/out.txt", out);
    home_.write("bin/status", std::to_string(status));
    if (!err.empty()) home_.write("bin/err.txt", err);
  }
  std::vector<std::string> args() { return support::splitlines(read("bin/args")); }
  std::string read(const std::string& rel) {
    std::ifstream in(home_.path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string run_error(const std::string& out, int status, const std::string& err = "") {
    answer(out, status, err);
    try {
      detail::call_claude_cli("m");
    } catch (const RuntimeError& e) {
      return e.what();
    }
    return "(no error)";
  }
  std::string bin_;
};

TEST_F(CliPaths, ExtractionThroughTheTool) {
  const std::string envelope = R"({"type": "result", "is_error": false, "structured_output": )" +
                               std::string(FRAGMENT) +
                               R"(, "usage": {"input_tokens": 3, "cache_read_input_tokens": 4,
                                 "cache_creation_input_tokens": null, "output_tokens": 6},
                                 "modelUsage": {"claude-opus-x": {}, "other": {}}, "stop_reason": "end_turn"})";
  answer("warming up [1/2]\n" + envelope);
  set({{"KELVORA_CLAUDE_CLI_MODEL", " sonnet "}});
  const std::string image_a = home_.write("work/img/a.png", "\x89PNG\r\n");
  const std::string image_b = home_.write("work/img/b.png", "\x89PNG\r\n");
  reload();
  const Json fragment = extract_files_direct({Unit(doc_), Unit(image_a), Unit(image_b)}, "claude-cli", std::nullopt,
                                             std::nullopt, home_.path("work"));
  EXPECT_EQ(args(), (std::vector<std::string>{"-p", "--output-format", "json", "--no-session-persistence",
                                              "--add-dir", home_.path("work/img"), "--model", "sonnet",
                                              "--json-schema", std::string(detail::CLAUDE_CLI_SCHEMA)}));
  const std::string input = read("bin/stdin");
  EXPECT_EQ(input.rfind(detail::extraction_system(false) + "\n\n---\nNow extract the knowledge graph", 0), 0u);
  EXPECT_NE(input.find("path: " + image_a), std::string::npos);
  EXPECT_EQ(fragment["nodes"][0]["id"], "app_run");
  EXPECT_EQ(fragment["input_tokens"], 7);
  EXPECT_EQ(fragment["output_tokens"], 6);
  EXPECT_EQ(fragment["model"], "claude-opus-x");
  EXPECT_EQ(fragment["finish_reason"], "stop");

  // The probe ran once; later calls reuse its answer.
  answer(R"([{"type": "system"}, {"type": "result", "result": "{}", "stop_reason": "max_tokens"}, {"type": "x"}])");
  const Json again = detail::call_claude_cli("m");
  EXPECT_EQ(again["finish_reason"], "length");
  EXPECT_EQ(again["model"], "claude-code-plan");
  EXPECT_EQ(read("bin/help_calls"), "x\n");
}

TEST_F(CliPaths, ToolFailures) {
  home_.write("bin/help.txt", "Usage: claude\n");
  EXPECT_EQ(run_error("", 1), "claude -p exited 1: (no stderr, no error envelope)");
  EXPECT_EQ(run_error(R"({"is_error": true, "result": " Rate limit reached "})", 0),
            "claude -p reported an error: Rate limit reached");
  EXPECT_EQ(run_error(R"({"is_error": true, "result": ""})", 2), "claude -p exited 2: unspecified error");
  EXPECT_EQ(run_error(R"({"is_error": true})", 3, "  login needed \n"), "claude -p exited 3: login needed");
  EXPECT_EQ(run_error("no json here", 0).rfind("claude -p produced unparseable JSON envelope: ", 0), 0u);
  EXPECT_NE(run_error("no json here", 0).find("; first 500 chars of stdout: 'no json here'"), std::string::npos);
  EXPECT_EQ(run_error("[1, 2]", 0),
            "claude -p returned a JSON array with no result object; first 500 chars of stdout: '[1, 2]'");
  const std::vector<std::string> sent = args();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "--json-schema"), 0);
  set({{"PATH", "/nonexistent"}});
  EXPECT_EQ(run_error("", 0).rfind("Claude Code CLI not found on $PATH. ", 0), 0u);
}

TEST_F(CliPaths, PlainPromptCall) {
  answer(R"({"result": "yes", "usage": {"input_tokens": 2, "cache_read_input_tokens": 1, "output_tokens": 1}})");
  set({{"KELVORA_CLAUDE_CLI_MODEL", "sonnet"}});
  reload();
  Json usage{{"input", 10}};
  EXPECT_EQ(detail::call_llm("Same?", "claude-cli", 200, std::nullopt, &usage), "yes");
  EXPECT_EQ(args(), (std::vector<std::string>{"-p", "--output-format", "json", "--no-session-persistence"}));
  EXPECT_EQ(read("bin/stdin"), "Same?");
  EXPECT_EQ(usage, (Json{{"input", 13}, {"output", 1}}));
  detail::call_llm("Same?", "claude-cli", 200, "haiku");
  EXPECT_EQ(args().back(), "haiku");
}

TEST_F(Paths, PlainPromptCall) {
  reload();
  const auto error_of = [](const std::string& backend) {
    try {
      detail::call_llm("p", backend);
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error_of("nope"), "Unknown backend 'nope'");
  EXPECT_EQ(error_of("gemini"), "No API key for backend 'gemini'. Set GEMINI_API_KEY or GOOGLE_API_KEY.");
  set({{"AZURE_OPENAI_API_KEY", "z"}});
  EXPECT_EQ(error_of("azure"), "Azure OpenAI backend requires AZURE_OPENAI_ENDPOINT to be set.");

  FakeHttpService fake({FakeReply::json(chat_reply("yes", "stop", false)), FakeReply::json(chat_reply("no"))});
  set({{"KIMI_BASE_URL", fake.url("/moonshot/v1").c_str()}, {"MOONSHOT_API_KEY", "mk"}});
  reload();
  Json usage = Json::object();
  EXPECT_EQ(detail::call_llm("Same?", "kimi", 200, std::nullopt, &usage), "yes");
  EXPECT_EQ(usage, Json::object());  // no usage reported, nothing added
  EXPECT_EQ(body_of(fake.last()), (Json{{"model", "kimi-k2.6"},
                                        {"messages", Json::array({Json{{"role", "user"}, {"content", "Same?"}}})},
                                        {"max_completion_tokens", 200},
                                        {"stream", false},
                                        {"thinking", {{"type", "disabled"}}}}));
  EXPECT_EQ(detail::call_llm("Same?", "kimi", 50, "k2", &usage), "no");
  EXPECT_EQ(usage, (Json{{"input", 11}, {"output", 7}}));

  FakeHttpService anthropic({FakeReply::json(anthropic_reply("sure"))});
  set({{"ANTHROPIC_BASE_URL", anthropic.url().c_str()}, {"ANTHROPIC_API_KEY", "ak"}});
  reload();
  EXPECT_EQ(detail::call_llm("Hi", "claude"), "sure");
  EXPECT_EQ(body_of(anthropic.last()),
            (Json{{"model", "claude-sonnet-4-6"}, {"max_tokens", 200},
                  {"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})}}));
}

}  // namespace
}  // namespace kelvora::semantic
