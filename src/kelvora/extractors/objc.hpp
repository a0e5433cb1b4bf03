#pragma once
// The Objective-C extractor: one ".m", ".mm" or marked ".h" file into its
// classes, categories, protocols, methods, includes and calls, raw calls for
// every message to a named receiver, and the two typing tables that the
// cross-file Objective-C member-call resolver reads.
#include <string>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_objc(const std::string& path);

// The stem a category file shares with its class (extraction/base.hpp).
using extraction::objc_category_base_stem;

const Vocabulary& objc_vocabulary();

}  // namespace kelvora::extractors
