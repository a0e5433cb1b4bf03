// kelvora-extract: the extraction module as a command. Every argument is a file
// or a folder; the files that have an extractor are extracted in one run and the
// extraction record is printed as JSON indented by two spaces.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "kelvora/extraction/collect.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/support/json.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: kelvora-extract <file_or_dir> ..." << std::endl;
    return 1;
  }
  try {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
      std::vector<std::string> found = kelvora::extraction::collect_files(argv[i]);
      paths.insert(paths.end(), found.begin(), found.end());
    }
    const kelvora::Json record = kelvora::extraction::extract(paths);
    kelvora::support::JsonStyle style;
    style.indent = 2;
    kelvora::support::write_json(std::cout, record, style);
    std::cout << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "kelvora-extract: error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
