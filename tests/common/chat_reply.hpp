#pragma once
// The body of a chat-completions reply with one choice, as the fake services send it.
#include <string>

#include "kelvora/support/json.hpp"

namespace kelvora::testing {

inline std::string chat_reply(const Json& content, const Json& finish = "stop", bool with_usage = true) {
  Json reply{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", finish}}})}};
  if (with_usage) reply["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 7}};
  return support::dump_json(reply);
}

}  // namespace kelvora::testing
