#pragma once
// Whole-file and streamed reads, bounded by the size the file had when opened.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvora::support {

// No read goes past this many bytes unless its caller names a larger limit:
// far above any source, document or graph file worth reading whole.
inline constexpr std::uint64_t READ_CEILING_BYTES = std::uint64_t{1} << 30;
// What a source without a size (pipe, device, a file of /proc) may give at most:
// nothing we read comes from one but by a link a scanned tree planted.
inline constexpr std::uint64_t UNSIZED_READ_CEILING_BYTES = std::uint64_t{64} << 20;

// Every byte of the file up to the size it had when opened, so a file that grows
// meanwhile is not chased. A non-regular file (pipe, device) or one that reports no
// size (of /proc) is read to its end, up to UNSIZED_READ_CEILING_BYTES. Either way
// more than `limit` bytes fail with OSError "File too large" (EFBIG). Opened
// non-blocking, so a named pipe without a writer reads as empty instead of
// stalling. Failures throw OSError of the errno's kind with the quoted path in the
// message.
std::string read_file_bytes(const std::string& path, std::uint64_t limit = READ_CEILING_BYTES);

// The same for a file that must be a regular one (a graph file a user names):
// anything else fails with OSError "'path': not a regular file" before a byte is read.
std::string read_regular_file_bytes(const std::string& path, std::uint64_t limit = READ_CEILING_BYTES);

// A whole file's bytes in a block of their own, followed by `room` bytes that
// are the reader's to read but hold nothing. Not cleared before the read: for a
// text that a reader parses where it lies, too large to write twice.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(std::unique_ptr<char[]> data, std::size_t size) noexcept : data_(std::move(data)), size_(size) {}
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  void reset() noexcept {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// read_file_bytes and read_regular_file_bytes into a FileBytes.
FileBytes read_file_with_room(const std::string& path, std::size_t room, std::uint64_t limit = READ_CEILING_BYTES);
FileBytes read_regular_file_with_room(const std::string& path, std::size_t room,
                                      std::uint64_t limit = READ_CEILING_BYTES);

// The same bytes handed to `sink` in pieces of at most `chunk` bytes, for readers
// that need not hold the whole file: a regular file is streamed to the size it had
// when opened however large it is, anything else to at most UNSIZED_READ_CEILING_BYTES.
void read_file_chunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                      std::size_t chunk = std::size_t{1} << 16);

// At most `max_bytes` bytes from the start of the file, same failures; a file
// is never read past that point.
std::string read_file_prefix(const std::string& path, size_t max_bytes);

}  // namespace kelvora::support
