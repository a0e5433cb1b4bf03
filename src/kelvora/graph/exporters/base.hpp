#pragma once
// What every exporter shares: the community palette, the node-to-community map,
// text attributes and the HTML escape.
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graph::exporters {

// The colour of community c is COMMUNITY_COLORS[c mod 10].
inline constexpr std::array<std::string_view, 10> COMMUNITY_COLORS{
    "#4E79A7", "#F28E2B", "#E15759", "#76B7B2", "#59A14F", "#EDC948", "#B07AA1", "#FF9DA7", "#9C755F", "#BAB0AC"};
std::string_view community_color(long long community);

// Node id -> community id; a node listed twice keeps the later id.
using NodeCommunity = std::unordered_map<std::string, int>;
NodeCommunity node_communities(const CommunityMap& communities);

// The attribute as text: "" when absent or null, a text as is, anything else its JSON text.
std::string text_of(const Json& attrs, std::string_view key);
std::string text_of(const Record& attrs, std::string_view key);
// The attribute when it is non-empty text, else `fallback`.
std::string text_or(const Json& attrs, std::string_view key, std::string_view fallback);
std::string text_or(const Record& attrs, std::string_view key, std::string_view fallback);
// The node's `label`, its id when absent or null.
std::string node_label(const KnowledgeGraph& G, NodeIndex n);

// Ampersand, angle brackets and both quote marks as entities.
std::string html_escape(std::string_view text);

// Writes the file in place (not atomically); OSError on failure.
void write_text_in_place(const std::string& path, const std::string& text);

// The community's label, or its placeholder.
std::string community_name(const CommunityLabels* labels, int community);

}  // namespace kelvora::graph::exporters
