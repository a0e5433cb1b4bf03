/*
 * Isolates tests that touch the process-wide environment, working folder, line sink and back-end
 * registry. SetUp overrides the variables and enters the work folder; a test then calls set() for
 * its own variables and reload() so that the registry reads them. Lines the library emits gather
 * in lines_, and TearDown resets the sink and the folder before it reloads the registry.
 */
#pragma once
// A test fixture with the model back ends' environment cleared, HOME and the
// working folder in an empty temporary tree, and the library's lines captured.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_tree.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/support/diagnostics.hpp"

namespace kelvora::testing {

using Env = std::vector<std::pair<std::string, const char*>>;

// Every variable the registry, the settings and detection read, cleared, with
// HOME and the working folder in an empty temporary tree.
class BackendEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "MOONSHOT_API_KEY", "KIMI_BASE_URL",
          "OLLAMA_API_KEY", "OLLAMA_BASE_URL", "OLLAMA_HOST", "OLLAMA_MODEL", "KELVORA_OLLAMA_VISION",
          "GEMINI_API_KEY", "GOOGLE_API_KEY", "GEMINI_BASE_URL", "KELVORA_GEMINI_MODEL", "OPENAI_API_KEY",
          "OPENAI_BASE_URL", "OPENAI_MODEL", "KELVORA_OPENAI_MODEL", "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL",
          "KELVORA_DEEPSEEK_MODEL", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_DEPLOYMENT",
          "KELVORA_AZURE_MODEL", "KELVORA_BEDROCK_MODEL", "AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION",
          "KELVORA_ALLOW_LOCAL_PROVIDERS", "KELVORA_MAX_OUTPUT_TOKENS", "KELVORA_LLM_TEMPERATURE",
          "KELVORA_API_TIMEOUT", "KELVORA_MAX_RETRIES", "KELVORA_MAX_RETRY_DEPTH", "KELVORA_DISABLE_THINKING",
          "KELVORA_OLLAMA_NUM_CTX", "KELVORA_OLLAMA_KEEP_ALIVE", "KELVORA_CLAUDE_CLI_MODEL",
          "AZURE_OPENAI_API_VERSION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "AWS_ACCESS_KEY_ID",
          "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"})
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    cleared_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path("home").c_str()));
    // Writing a file creates its folder, and work must exist before current_path can enter it.
    home_.write("home/.keep", "");
    home_.write("work/.keep", "");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(home_.path("work"));
    // The sink captures this, so it must be reset before the fixture is destroyed.
    support::set_line_sink([this](support::Channel, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    support::reset_line_sink();
    // The folder is left before home_ is destroyed, so the process does not stay in a removed
    // folder. The reload comes after the overrides are dropped, or the registry would be rebuilt
    // from the test's variables.
    std::filesystem::current_path(old_cwd_);
    cleared_.clear();
    semantic::detail::reload_backends_for_tests();
  }
  // A nullptr value clears the variable. The overrides are held until TearDown, and the registry
  // sees them after reload().
  void set(const Env& env) {
    for (const auto& [name, value] : env) cleared_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  void reload() {
    // Cleared first, so lines_ then holds what the reload itself reports.
    lines_.clear();
    semantic::detail::reload_backends_for_tests();
  }

  TempTree home_;
  std::filesystem::path old_cwd_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::vector<std::string> lines_;
};

}  // namespace kelvora::testing
