#pragma once
// One source file for a language's walk and the lines expected of it.
#include <string>
#include <vector>

#include "kelvora/extraction/languages.hpp"

namespace kelvora::testing {

struct SourceCase {
  const char* what;
  const extraction::LanguageConfig& (*config)();
  const char* path;
  const char* source;
  std::vector<std::string> expected;
};

}  // namespace kelvora::testing
