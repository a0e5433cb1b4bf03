#pragma once
// Names the source writes fully qualified: Kotlin imports re-pointed at the one
// node their dotted path denotes in a package of the run, and Kotlin and C#
// calls written through their package or namespace bound to the one callable
// they name. A unique match is exact, so everything made here is "EXTRACTED".
#include <map>
#include <string>
#include <vector>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

using extraction::FileRecord;

// Package name -> the per-file records that declare it, in record order; records
// without a `kotlin_package` text are left out.
std::map<std::string, std::vector<FileRecord*>> kotlin_package_index(std::vector<FileRecord>& per_file);

void resolve_kotlin_import_targets_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_kotlin_qualified_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);
void resolve_csharp_qualified_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges);

}  // namespace kelvora::resolution
