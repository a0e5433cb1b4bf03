#pragma once
// Whole-file reads.
#include <string>

namespace kelvora::support {

// Every byte of the file. Opened non-blocking, so a named pipe without a writer
// reads as empty instead of stalling. Failures throw OSError of the errno's kind
// with the quoted path in the message.
std::string read_file_bytes(const std::string& path);

// At most `max_bytes` bytes from the start of the file, same failures; a file
// is never read past that point.
std::string read_file_prefix(const std::string& path, size_t max_bytes);

}  // namespace kelvora::support
