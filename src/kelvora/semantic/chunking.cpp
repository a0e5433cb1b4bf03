/*
 * Turns paths into chunks of units: long splittable texts are cut into slices, each unit gets a
 * token estimate, and units are gathered until a chunk is full. Slice positions count code points
 * while the searches run on bytes, so a table of code point offsets translates between the two.
 * The estimate counts with the tokenizer when there is one and goes by sizes otherwise. The cache
 * of extracted PDF text is the state this code keeps between calls.
 */
#include "kelvora/semantic/chunking.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "kelvora/foundation/documents.hpp"
#include "kelvora/semantic/file_slice.hpp"
#include "kelvora/semantic/tokenizer.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

constexpr std::array<std::string_view, 5> IMAGE_SUFFIXES{".png", ".jpg", ".jpeg", ".gif", ".webp"};

bool is_image_path(std::string_view path) {
  const std::string suffix = lower_suffix(path);
  return std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix) != IMAGE_SUFFIXES.end();
}

// Byte offset of every code point, plus the text's size at the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  std::size_t byte = 0;
  while (byte < text.size()) {
    offsets.push_back(byte);
    byte += std::max<std::size_t>(1, support::utf8_step(text, byte).len);
  }
  // The end entry makes offsets[length] valid, so a text's length is size() - 1: "aé\n" gives {0,
  // 1, 3, 4} and length 3.
  offsets.push_back(text.size());
  return offsets;
}

// Cut in code points within [start, end) of a text given by its code point offsets.
std::size_t best_cut_at(std::string_view text, const std::vector<std::size_t>& offsets, std::size_t start,
                        std::size_t end) {
  const std::string_view window = text.substr(offsets[start], offsets[end] - offsets[start]);
  const auto to_cp = [&](std::size_t window_byte) {
    const std::size_t byte = offsets[start] + window_byte;
    // The result is a position in the whole text, not in the window, because the search covers the
    // full table.
    return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin());
  };
  // a heading begins the next slice; a blank line or line break ends this one
  constexpr std::array<std::pair<std::string_view, std::size_t>, 3> separators{
      {{"\n#", 1}, {"\n\n", 2}, {"\n", 1}}};
  // Tried in order of preference, so the last heading wins over a later blank line. In "a\n\n#
  // b\nc" the heading matches at 2 and the cut is 3, which leaves "# b" to the next slice. A match
  // at 0 is passed over, since next to nothing would stand before the cut.
  for (const auto& [separator, keep] : separators) {
    const std::size_t at = window.rfind(separator);
    if (at != std::string_view::npos && at > 0) return to_cp(at + keep);
  }
  return end;
}

PdfTextCache& estimate_cache() {
  static PdfTextCache cache(detail::PDF_ESTIMATE_CACHE_MAX, false);
  return cache;
}

// The cap applies before the overhead is added, and the division rounds down: 10 characters give
// (10 + 160) / 4 = 42 tokens, and none give 40.
long long chars_to_tokens(std::size_t chars) {
  return static_cast<long long>((std::min(chars, FILE_CHAR_CAP) + PER_FILE_OVERHEAD_CHARS) / CHARS_PER_TOKEN);
}

// Directory components of a unit's file, for grouping and ordering.
std::vector<std::string> parent_components(const std::string& path) {
  std::vector<std::string> parts;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return parts;
  if (path[0] == '/') parts.emplace_back("/");
  std::size_t from = 0;
  while (from < slash) {
    std::size_t next = path.find('/', from);
    if (next == std::string::npos || next > slash) next = slash;
    const std::string part = path.substr(from, next - from);
    // Empty and "." parts are dropped, so "a//b/x" and "a/./b/x" share the group {"a", "b"}; ".."
    // is kept as it stands.
    if (!part.empty() && part != ".") parts.push_back(part);
    from = next + 1;
  }
  return parts;
}

}  // namespace

std::vector<CharRange> slice_boundaries(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) throw ValueError("max_chars must be positive, got 0");
  const std::vector<std::size_t> offsets = code_point_offsets(text);
  const std::size_t length = offsets.size() - 1;
  // A text that fits, the empty one included, yields one range, so the result has at least one
  // entry.
  if (length <= max_chars) return {{0, length}};
  std::vector<CharRange> ranges;
  std::size_t position = 0;
  while (position < length) {
    const std::size_t hard = std::min(position + max_chars, length);
    // The last range runs to the end without looking for a separator. With a limit of 10, 25
    // characters without line breaks give [0, 10), [10, 20) and [20, 25).
    std::size_t cut = hard == length ? hard : best_cut_at(text, offsets, position, hard);
    if (cut <= position) cut = hard;
    ranges.emplace_back(position, cut);
    position = cut;
  }
  return ranges;
}

// Files that are not splittable, cannot be read or fit the limit stay plain paths; the others
// become slices in text order, each with its index and the number of slices.
std::vector<Unit> expand_oversized_files(const std::vector<std::string>& paths, std::size_t max_chars) {
  std::vector<Unit> out;
  for (const std::string& path : paths) {
    if (!is_splittable_text(path)) {
      out.emplace_back(path);
      continue;
    }
    std::string text;
    try {
      text = unit_source_text(path);
    } catch (const Error&) {
      out.emplace_back(path);  // the request builder skips it later
      continue;
    }
    const std::vector<CharRange> ranges = slice_boundaries(text, max_chars);
    if (ranges.size() <= 1) {
      out.emplace_back(path);
      continue;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i)
      out.emplace_back(FileSlice{path, ranges[i].first, ranges[i].second, i, ranges.size()});
  }
  return out;
}

std::optional<std::pair<FileSlice, FileSlice>> bisect_slice(const FileSlice& slice) {
  if (slice.end <= slice.start + 1) return std::nullopt;
  std::string text;
  try {
    text = unit_source_text(slice.path);
  } catch (const Error&) {
    return std::nullopt;
  }
  const std::vector<std::size_t> offsets = code_point_offsets(text);
  const std::size_t length = offsets.size() - 1;
  const std::size_t mid = (slice.start + slice.end) / 2;
  std::size_t cut = mid;
  // The file is read afresh and may now be shorter than the slice, hence the check against length.
  // For [0, 10) the middle is 5: a newline at 6 moves the cut to 7, while one at 9 would empty the
  // right half, so the cut stays at 5.
  for (std::size_t p = mid; p < slice.end && p < length; ++p) {
    if (text[offsets[p]] == '\n') {
      if (p + 1 > slice.start && p + 1 < slice.end) cut = p + 1;
      break;
    }
  }
  if (cut <= slice.start || cut >= slice.end) return std::nullopt;
  FileSlice left = slice, right = slice;
  left.end = cut;
  right.start = cut;
  return std::make_pair(left, right);
}

// With the cl100k_base encoder the estimate counts the tokens of the first
// FILE_CHAR_CAP characters a request carries; without it, characters (or bytes).
long long estimate_file_tokens(const Unit& unit) {
  const Tokenizer* tokenizer = get_tokenizer();
  const auto tokens_of = [&](const std::string& text) {
    return static_cast<long long>(tokenizer->count(support::utf8_prefix(text, FILE_CHAR_CAP))) +
           static_cast<long long>(PER_FILE_OVERHEAD_CHARS / CHARS_PER_TOKEN);
  };
  if (const auto* slice = std::get_if<FileSlice>(&unit)) {
    // The range gives the size without reading the file; a reversed range counts as 0 instead of
    // wrapping around.
    if (tokenizer == nullptr) return chars_to_tokens(slice->end > slice->start ? slice->end - slice->start : 0);
    try {
      return tokens_of(read_slice_text(*slice));
    } catch (const Error&) {
      // A failed read costs 0 and raises nothing, so packing goes on with the unit still in its
      // chunk.
      return 0;
    }
  }
  const std::string& path = std::get<std::string>(unit);
  if (is_image_path(path)) return IMAGE_TOKEN_ESTIMATE;
  if (lower_suffix(path) == ".pdf") {
    try {
      const std::string text = detail::pdf_text_for_estimate(path);
      return tokenizer ? tokens_of(text) : chars_to_tokens(support::utf8_length(text));
    } catch (const std::exception&) {
      return 0;
    }
  }
  if (tokenizer != nullptr) {
    try {
      // FILE_CHAR_CAP code points never take more than four bytes each
      return tokens_of(support::unify_line_breaks(
          support::utf8_sanitize(support::read_file_prefix(path, FILE_CHAR_CAP * 4))));
    } catch (const Error&) {
      return 0;
    }
  }
  // Without a tokenizer the byte size stands for the character count, so non-ASCII text below the
  // cap is priced above its real length.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return chars_to_tokens(static_cast<std::size_t>(std::max<off_t>(0, st.st_size)));
}

std::vector<Chunk> pack_chunks_by_tokens(const std::vector<Unit>& units, long long token_budget) {
  if (token_budget <= 0) throw ValueError("token_budget must be positive, got " + std::to_string(token_budget));
  // The map orders directories component by component, and members keep their input order. The
  // pointers refer into `units`, which must not change during packing.
  std::map<std::vector<std::string>, std::vector<const Unit*>> groups;
  for (const Unit& unit : units) groups[parent_components(unit_path(unit))].push_back(&unit);
  std::vector<Chunk> chunks;
  Chunk current;
  long long tokens = 0;
  std::size_t images = 0;
  for (const auto& [dir, members] : groups) {
    for (const Unit* unit : members) {
      const long long cost = estimate_file_tokens(*unit);
      const bool image = std::holds_alternative<std::string>(*unit) && is_image_path(unit_path(*unit));
      // The chunk is closed before the unit that would overflow it: with a budget of 100, costs of
      // 60, 30 and 20 give {60, 30} and {20}. The emptiness check lets a unit dearer than the
      // budget form a chunk alone. A new directory does not close a chunk, so small directories
      // can share one.
      if (!current.empty() && (tokens + cost > token_budget || (image && images >= MAX_IMAGES_PER_CHUNK))) {
        chunks.push_back(std::move(current));
        // A moved-from vector has no guaranteed content, so it is emptied before reuse.
        current.clear();
        tokens = 0;
        images = 0;
      }
      current.push_back(*unit);
      tokens += cost;
      images += image ? 1 : 0;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::vector<Chunk> split_fixed_size(const std::vector<Unit>& units, std::size_t chunk_size) {
  if (chunk_size == 0) throw ValueError("chunk_size must be positive, got 0");
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < units.size(); i += chunk_size)
    chunks.emplace_back(units.begin() + static_cast<std::ptrdiff_t>(i),
                        units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), i + chunk_size)));
  return chunks;
}

namespace detail {

std::size_t best_cut(std::string_view text, std::size_t start, std::size_t end) {
  const std::vector<std::size_t> offsets = code_point_offsets(text);
  const std::size_t length = offsets.size() - 1;
  // Clamping keeps both positions inside the offset table; an empty window returns its end.
  end = std::min(end, length);
  start = std::min(start, end);
  return best_cut_at(text, offsets, start, end);
}

std::string pdf_text_for_estimate(const std::string& path) { return estimate_cache().text(path); }

void clear_pdf_estimate_cache() { estimate_cache().clear(); }

}  // namespace detail

}  // namespace kelvora::semantic
