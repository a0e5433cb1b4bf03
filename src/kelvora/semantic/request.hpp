#pragma once
// Request building: the fixed system prompt, the user message that wraps each
// document of a chunk as untrusted data, image references and their per-service
// content shapes, and the evidence binding run on every reply.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/semantic/file_slice.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

inline constexpr std::size_t INLINE_IMAGE_LIMIT = 5'242'880;

namespace detail {

// One image bound for a request.
struct ImageRef {
  std::string path;  // absolute, links resolved
  std::string rel;   // relative to the corpus root in "/" form, else the path as passed
  std::string media_type;
  std::optional<std::string> raw;  // nothing: not read, unreadable or over the limit

  std::string b64() const;
  std::string bedrock_format() const;
  bool operator==(const ImageRef&) const = default;
};

std::string extraction_system(bool deep = false);
// A PDF's text, else the file decoded as UTF-8 (bad bytes as U+FFFD); read errors raise.
std::string file_to_text(const std::string& path);
// Absolute with links resolved when it lies inside the root; nothing otherwise or on a link loop.
std::optional<std::string> resolve_under_root(const std::string& path, const std::string& root);
std::string neutralise_injection_sentinels(std::string_view text);
// The untrusted_source block; the path attribute's &, ", < and > as character references.
std::string wrap_untrusted(std::string_view rel, std::string_view content);
std::string read_files(const std::vector<Unit>& units, const std::string& root);

std::vector<std::string> label_identifiers(std::string_view label);
// Resolved path to the lower-cased text (capped per unit) the request carried.
std::vector<std::pair<std::string, std::string>> dispatched_source_text(const std::vector<Unit>& units,
                                                                          const std::string& root);
// Flags code nodes whose names occur nowhere in the text sent; returns how many.
std::size_t bind_node_evidence(Json& fragment, const std::vector<Unit>& units, const std::string& root);

bool is_vision_image(std::string_view path);
std::pair<std::vector<Unit>, std::vector<std::string>> partition_semantic_files(const std::vector<Unit>& units);
std::vector<ImageRef> build_image_refs(const std::vector<std::string>& images, const std::string& root,
                                       bool read_bytes = true);
std::vector<ImageRef> strip_pixels(const std::vector<ImageRef>& images);
bool backend_supports_vision(std::string_view backend);
std::string image_notes(const std::vector<ImageRef>& images, bool with_paths = false);
std::string with_image_notes(std::string_view message, const std::vector<ImageRef>& images, bool with_paths = false);
// Text when no image has bytes, else the service's block list.
Json anthropic_content(std::string_view message, const std::vector<ImageRef>& images);
Json openai_content(std::string_view message, const std::vector<ImageRef>& images);
// Image blocks carry their bytes as Base64 text, the form the service takes on the wire.
Json bedrock_content(std::string_view message, const std::vector<ImageRef>& images);

}  // namespace detail

}  // namespace kelvora::semantic
