/*
 * Turns a unit, a whole file or a slice of one, into the text a request carries, and converts
 * units to and from JSON. read_slice_text loads the parent through unit_source_text, so offsets
 * count code points after decoding and line-break unification, not bytes on disk. PDFs go through
 * one process-wide cache, which can spare a document cut into many slices a fresh conversion per
 * slice.
 */
#include "kelvora/semantic/file_slice.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>

#include "kelvora/foundation/documents.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

std::string lower_suffix(std::string_view path) { return support::ascii_lower(support::path_suffix(path)); }

namespace {

// The size must equal the number of suffixes: a larger one would pad the array with empty views,
// and those match an empty suffix.
constexpr std::array<std::string_view, 11> SPLITTABLE_SUFFIXES{
    ".md", ".mdx", ".qmd", ".rst", ".txt", ".yml", ".yaml", ".html", ".skill", ".markdown", ".pdf"};

PdfTextCache& converted_text_cache() {
  static PdfTextCache cache(detail::CONVERTED_TEXT_CACHE_MAX, true);
  return cache;
}

// The sign is tested before the cast, since -1 would otherwise wrap to a huge offset.
std::size_t json_offset(const Json& value, const char* field) {
  const auto it = value.find(field);
  if (it == value.end() || !it->is_number_integer() || it->get<long long>() < 0)
    throw ValueError(std::string("a slice needs a non-negative integer '") + field + "'");
  return static_cast<std::size_t>(it->get<long long>());
}

}  // namespace

const std::string& unit_path(const Unit& unit) {
  return std::holds_alternative<std::string>(unit) ? std::get<std::string>(unit) : std::get<FileSlice>(unit).path;
}

std::string unit_source_text(const std::string& path) {
  if (lower_suffix(path) != ".pdf") return support::unify_line_breaks(support::utf8_sanitize(support::read_file_bytes(path)));
  return converted_text_cache().text(path);
}

PdfTextCache::PdfTextCache(std::size_t max_entries, bool convert_unstatable)
    : max_entries_(max_entries), convert_unstatable_(convert_unstatable) {}

std::string PdfTextCache::text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return convert_unstatable_ ? foundation::extract_pdf_text(path) : "";
  // An edited file gets a new key through its size or time; 5 s and 7 ns make 5000000007. The old
  // entry stays until the cache is emptied.
  const Key key{path, static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  // Converted without the lock, so a slow PDF does not hold up other threads. Two threads that
  // miss on the same file both convert it, and the later one overwrites the entry.
  std::string converted = foundation::extract_pdf_text(path);
  std::lock_guard<std::mutex> lock(mutex_);
  // a full cache is emptied wholesale: conversions repeat only after many files
  if (entries_.size() >= max_entries_) entries_.clear();
  entries_[key] = converted;
  return converted;
}

void PdfTextCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

std::string read_slice_text(const FileSlice& slice) {
  const std::string text = unit_source_text(slice.path);
  // code points [start, end) as byte offsets
  std::size_t byte = 0, cp = 0, from = text.size(), to = text.size();
  // For "aéb" and the slice [1, 2), from becomes byte 1, the two-byte é moves byte to 3, and to
  // becomes 3. An offset beyond the text keeps its initial value, the text's end.
  while (byte < text.size()) {
    if (cp == slice.start) from = byte;
    if (cp == slice.end) {
      to = byte;
      break;
    }
    // At least one byte per step, or a zero length would loop forever.
    byte += std::max<std::size_t>(1, support::utf8_step(text, byte).len);
    ++cp;
  }
  // An end before the start stops the loop with from still at the text's end; such a slice reads
  // as empty.
  if (from > to) return "";
  return text.substr(from, to - from);
}

bool is_splittable_text(std::string_view path) {
  const std::string suffix = lower_suffix(path);
  for (std::string_view s : SPLITTABLE_SUFFIXES) {
    if (s == suffix) return true;
  }
  return false;
}

Unit unit_from_json(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || !value.contains("path") || !value["path"].is_string())
    throw ValueError("a unit is a path or an object with 'path', 'start', 'end', 'index' and 'total'");
  FileSlice slice;
  slice.path = value["path"].get<std::string>();
  slice.start = json_offset(value, "start");
  slice.end = json_offset(value, "end");
  // Index and total may be left out, but a present one must still be a non-negative integer.
  slice.index = value.contains("index") ? json_offset(value, "index") : 0;
  slice.total = value.contains("total") ? json_offset(value, "total") : 1;
  return slice;
}

Json unit_to_json(const Unit& unit) {
  if (const auto* path = std::get_if<std::string>(&unit)) return *path;
  const FileSlice& s = std::get<FileSlice>(unit);
  return Json{{"path", s.path}, {"start", s.start}, {"end", s.end}, {"index", s.index}, {"total", s.total}};
}

namespace detail {
void clear_converted_text_cache() { converted_text_cache().clear(); }
}  // namespace detail

}  // namespace kelvora::semantic
