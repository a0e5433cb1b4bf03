#pragma once
// The unit of a request chunk: a file path, or a slice (a character range) of an
// oversized document that stands for its parent file. Offsets count code points
// of the unit text, which is exactly the text a request carries.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::semantic {

// A path's last suffix in lower case: ".md" for "A.MD".
std::string lower_suffix(std::string_view path);

struct FileSlice {
  std::string path;  // the real file on disk
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t index = 0;  // informational: number among its file's slices
  std::size_t total = 1;
  bool operator==(const FileSlice&) const = default;
};

using Unit = std::variant<std::string, FileSlice>;

inline constexpr std::size_t FILE_CHAR_CAP = 20000;

// The file a unit belongs to: the path itself, or the slice's parent file.
const std::string& unit_path(const Unit& unit);
// A PDF's extracted text (cached by path, size and modification time); any other
// file decoded as UTF-8 (bad bytes as U+FFFD) with "\r\n" and "\r" made "\n".
// An unreadable plain file raises its OSError.
std::string unit_source_text(const std::string& path);
// Code points [start, end) of the parent file's unit text.
std::string read_slice_text(const FileSlice& slice);
bool is_splittable_text(std::string_view path);

// A unit from JSON: a path text, or {"path", "start", "end", "index", "total"}; ValueError otherwise.
Unit unit_from_json(const Json& value);
Json unit_to_json(const Unit& unit);

// Extracted PDF text by file identity (path, size, modification time in ns),
// safe under concurrent use; emptied wholesale when it reaches `max_entries`.
class PdfTextCache {
 public:
  PdfTextCache(std::size_t max_entries, bool convert_unstatable);
  // A file whose status fails is converted uncached, or reads empty when
  // `convert_unstatable` is off.
  std::string text(const std::string& path);
  void clear();

 private:
  using Key = std::tuple<std::string, long long, long long>;
  std::size_t max_entries_;
  bool convert_unstatable_;
  std::mutex mutex_;
  std::map<Key, std::string> entries_;
};

namespace detail {
inline constexpr std::size_t CONVERTED_TEXT_CACHE_MAX = 64;
void clear_converted_text_cache();
}  // namespace detail

}  // namespace kelvora::semantic
