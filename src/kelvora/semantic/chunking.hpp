#pragma once
// Preparing a corpus for chunked requests: oversized documents become contiguous
// slices that cover their whole unit text, each unit gets a prompt-token estimate,
// and units are packed into chunks under a token budget, directories kept together.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvora/semantic/file_slice.hpp"

namespace kelvora::semantic {

inline constexpr std::size_t PER_FILE_OVERHEAD_CHARS = 160;
inline constexpr std::size_t CHARS_PER_TOKEN = 4;
inline constexpr long long IMAGE_TOKEN_ESTIMATE = 1600;
inline constexpr std::size_t MAX_IMAGES_PER_CHUNK = 20;
inline constexpr long long DEFAULT_TOKEN_BUDGET = 60000;
inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 20;

using CharRange = std::pair<std::size_t, std::size_t>;
using Chunk = std::vector<Unit>;

// Ranges [start, end) in code points that cover `text`, each at most `max_chars`
// long, ending where possible just before a heading line or after a blank line or
// line break. ValueError for a `max_chars` of 0.
std::vector<CharRange> slice_boundaries(std::string_view text, std::size_t max_chars);
// `paths` with every splittable file longer than `max_chars` replaced, in place, by its slices.
std::vector<Unit> expand_oversized_files(const std::vector<std::string>& paths, std::size_t max_chars);
// The two halves of a slice (cut after the first newline past its middle), or none.
std::optional<std::pair<FileSlice, FileSlice>> bisect_slice(const FileSlice& slice);

// Prompt tokens a unit is expected to cost, wrapper included.
long long estimate_file_tokens(const Unit& unit);
// Chunks under `token_budget` tokens, directories in component order; ValueError for a budget <= 0.
std::vector<Chunk> pack_chunks_by_tokens(const std::vector<Unit>& units, long long token_budget);
// Consecutive runs of `chunk_size` units in list order.
std::vector<Chunk> split_fixed_size(const std::vector<Unit>& units, std::size_t chunk_size = DEFAULT_CHUNK_SIZE);

namespace detail {
inline constexpr std::size_t PDF_ESTIMATE_CACHE_MAX = 512;
// Where a slice ending before the text's end is cut inside the window [start, end).
std::size_t best_cut(std::string_view text, std::size_t start, std::size_t end);
// A PDF's extracted text through the estimate cache (empty when its status fails).
std::string pdf_text_for_estimate(const std::string& path);
void clear_pdf_estimate_cache();
}  // namespace detail

}  // namespace kelvora::semantic
