#pragma once
// Lazarus (".lfm") and Delphi (".dfm") form files: which component classes
// nest in which, and which handler procedures their event lines name. One
// line scan for both; a binary Delphi form is refused with its own message.
#include <string>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_lazarus_form(const std::string& path);
FileRecord extract_delphi_form(const std::string& path);

}  // namespace kelvora::extractors
