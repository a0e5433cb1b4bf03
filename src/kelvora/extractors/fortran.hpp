#pragma once
// The Fortran extractor. No Fortran grammar is linked into this build, so every
// Fortran file reports the missing grammar through the same registry path as
// any other missing grammar. Sources with a capital suffix are run through the
// C preprocessor before parsing.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

extraction::FileRecord extract_fortran(const std::string& path);

// Suffixes preprocessed before parsing, compared exactly.
inline constexpr std::array<std::string_view, 5> FORTRAN_CPP_EXTS{".F", ".F03", ".F08", ".F90", ".F95"};
bool fortran_needs_preprocess(const std::string& path);

// The bytes to parse: the output of "cpp" when it is on PATH, exits 0 within
// the time limit and prints something; otherwise the file's own bytes, with
// nothing reported. Throws OSError when the file cannot be read.
std::string cpp_preprocess(const std::string& path, double timeout_seconds = 30);

}  // namespace kelvora::extractors
