#pragma once
// Shared pieces of the fuzz harnesses: a scratch folder per process, writing
// an input to a file, and silencing the diagnostics the inputs provoke.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvora::fuzz {

// A folder of this process under TMPDIR, made on first use and removed at exit.
const std::string& scratch_dir();
// Writes the bytes to `path` (folders above it made as needed).
void write_input(const std::string& path, const std::uint8_t* data, std::size_t size);
// Replaces the diagnostics sink by one that drops every line.
void silence_diagnostics();

}  // namespace kelvora::fuzz
