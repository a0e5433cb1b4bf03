/*
 * Gives a harness a scratch folder that lasts as long as the process, a checked way to put input
 * bytes into a file, and a sink that drops diagnostic lines.
 */
#include "fuzz/fuzz_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "kelvora/support/diagnostics.hpp"

namespace kelvora::fuzz {

namespace fs = std::filesystem;

const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvo-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    // The exit handler captures nothing, so it needs the path in a static. Being constructed
    // before the atexit call, `made` is destroyed after the handler has run.
    static std::string made = pattern;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return pattern;
  }();
  return dir;
}

void write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void silence_diagnostics() {
  support::set_line_sink([](support::Channel, std::string_view) {});
}

}  // namespace kelvora::fuzz
