#pragma once
// DM sources and asset files. No DM grammar is linked, so DM sources give the
// missing-grammar record; icon sheets list their states from the PNG's
// Description text, maps the type paths their tile dictionary places, and
// interface files their windows and elements.
#include <string>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

inline constexpr std::size_t DMI_DESCRIPTION_MAX_BYTES = 1048576;
inline constexpr std::size_t DMM_MAX_BYTES = 52428800;

FileRecord extract_dm(const std::string& path);
FileRecord extract_dmi(const std::string& path);
FileRecord extract_dmm(const std::string& path);
FileRecord extract_dmf(const std::string& path);

namespace dm {
// The Description text of a PNG, or empty. A damaged compressed text throws.
std::string read_dmi_description(const std::string& bytes);
// A tile's entry list split at top-level commas, each part trimmed.
std::vector<std::string> split_dmm_tile(const std::string& list);
// The entry's text before its first "{", trimmed.
std::string dmm_type_path(const std::string& entry);
}  // namespace dm

}  // namespace kelvora::extractors
