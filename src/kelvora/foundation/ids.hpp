#pragma once
// The one recipe for node ids: every producer and the graph assembler use it,
// so that one entity never splits into several nodes.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::foundation {

// Canonical id of a text: case-folded and NFKC-normalised until stable (at most
// six rounds), runs of non-word characters and "_" turned into one "_", "_"
// trimmed at both ends. Idempotent and caseless-stable.
std::string normalize_id(std::string_view text);

// Empty parts dropped, each part stripped of "_" and "." at both ends, joined
// with "_" and normalised.
std::string make_id(const std::vector<std::string>& parts);
std::string make_id(std::initializer_list<std::string_view> parts);

namespace detail {
// The full Unicode recipe, without the ASCII shortcut (tests compare the two).
std::string normalize_id_unicode(std::string_view text);
// The ASCII shortcut; only valid for pure-ASCII input.
std::string normalize_id_ascii(std::string_view text);
}  // namespace detail

}  // namespace kelvora::foundation
