// kelvora-call: one library function by name. `kelvora-call FUNCTION [ARGS.json]
// [--out FILE]` reads the arguments as one JSON object (absent: every default) and
// writes the result as JSON indented by two spaces (bare text for a report) to FILE
// or standard output. Whatever the function prints itself goes where it always goes.
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "kelvora/calls.hpp"
#include "kelvora/semantic/service.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"

namespace {

// Runs one library function chosen on the command line and writes its result. main sorts the words
// into function, argument file and output file, looks the function up, reads its arguments and
// calls it; write_result then prints to either destination. Problems with the command line or the
// argument file go through usage_error and end with 2, while an exception from the call or the
// writing ends with 1.
constexpr const char* USAGE = "Usage: kelvora-call FUNCTION [ARGS.json] [--out FILE]";

int usage_error(const std::string& message) {
  std::cerr << "kelvora-call: " << message << "\n" << USAGE << std::endl;
  return 2;
}

void write_result(std::ostream& out, const kelvora::calls::CallResult& result) {
  // Text is written as it is, without an added newline; JSON gets one.
  if (result.is_text) {
    out << result.text;
    return;
  }
  kelvora::support::JsonStyle style;
  style.indent = 2;
  kelvora::support::write_json(out, result.value, style);
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> function;
  std::optional<std::string> args_path;
  std::optional<std::string> out_path;
  // --out may stand anywhere and takes the next word, the last one given winning. Of the rest, the
  // first is the function and the second the argument file.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--out") {
      if (i + 1 >= argc) return usage_error("--out needs a file");
      out_path = argv[++i];
    } else if (word == "-h" || word == "--help") {
      std::cout << USAGE << "\nFunctions:";
      for (std::string_view name : kelvora::calls::call_names()) std::cout << " " << name;
      std::cout << std::endl;
      return 0;
    } else if (!function) {
      function = word;
    } else if (!args_path) {
      args_path = word;
    } else {
      return usage_error("unexpected argument '" + word + "'");
    }
  }
  if (!function) return usage_error("no function named");
  kelvora::semantic::install_semantic_service();
  const kelvora::calls::CallEntry* entry = kelvora::calls::find_call(*function);
  if (!entry) return usage_error("unknown function '" + *function + "' (--help lists them)");

  kelvora::Json args = kelvora::Json::object();
  if (args_path) {
    try {
      args = kelvora::support::parse_json(kelvora::support::read_file_bytes(*args_path));
    } catch (const std::exception& e) {
      return usage_error("cannot read arguments from '" + *args_path + "': " + e.what());
    }
    if (!args.is_object()) return usage_error("the arguments in '" + *args_path + "' are not a JSON object");
  }

  try {
    // The function runs before the output file is opened, so when it throws, an existing file is
    // not truncated.
    const kelvora::calls::CallResult result = entry->fn(args);
    if (out_path) {
      std::ofstream out(*out_path, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write '" + *out_path + "'");
      write_result(out, result);
      // Buffered bytes may be written out only on closing, so the stream is checked again
      // afterwards to catch a failed write.
      out.close();
      if (!out) throw std::runtime_error("cannot write '" + *out_path + "'");
    } else {
      write_result(std::cout, result);
      std::cout.flush();
    }
  } catch (const std::exception& e) {
    std::cerr << "kelvora-call: error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
