#pragma once
// Reply recovery: the text of one model reply becomes an extraction fragment as
// far as the reply allows (reasoning blocks dropped, fenced blocks and balanced
// objects tried in a fixed order), its lists forced into a walkable shape, and a
// reply that gave nothing usable marked hollow so it is retried whole.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

inline constexpr std::size_t MAX_REPLY_BYTES = 10'485'760;

namespace detail {

inline constexpr std::size_t CANDIDATE_WINDOW_CHARS = 200;
inline constexpr std::size_t CANDIDATE_STARTS_PER_GROUP = 64;

// {"nodes": [], "edges": [], "hyperedges": []}
Json empty_fragment();

// Never fails: an oversized or unusable reply gives the empty fragment and a message.
Json parse_llm_json(std::string_view text);
// Keeps only the object entries of the three lists (a non-list becomes []; absent
// or null stay), then coerces each hyperedge's member list. In place.
Json& sanitize_fragment(Json& fragment);

// The shortest balanced object beginning at the "{" at `start`; nothing when it never balances.
std::optional<std::string_view> balanced_object(std::string_view text, std::size_t start);
// Start positions: the preferred group (a fragment key quoted within the window) then the rest.
std::vector<std::size_t> json_object_candidates(std::string_view text);
// Calls `take` with each candidate text in order until it returns true.
void json_fragment_candidates(std::string_view text, const std::function<bool(std::string_view)>& take);

std::optional<std::string> anthropic_response_text(const Json& content,
                                                   std::optional<std::string> fallback = std::nullopt);
std::string bedrock_response_text(const Json& response, std::string fallback = "");

bool response_is_hollow(const std::optional<std::string>& text, const Json& fragment);
Json& mark_hollow(Json& fragment, const std::optional<std::string>& text,
                  const std::optional<std::string>& backend = std::nullopt);

}  // namespace detail

}  // namespace kelvora::semantic
