#pragma once
// A whole file's bytes by absolute path; empty when it cannot be read.
#include <fstream>
#include <iterator>
#include <string>

namespace kelvora::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvora::testing
