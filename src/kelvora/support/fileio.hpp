#pragma once
// Whole-file reads.
#include <string>

namespace kelvora::support {

// Every byte of the file. Opened non-blocking, so a named pipe without a writer
// reads as empty instead of stalling. Failures throw OSError of the errno's kind
// with the quoted path in the message.
std::string read_file_bytes(const std::string& path);

}  // namespace kelvora::support
