#pragma once
// Project files of .NET and Lazarus code bases: what a solution (".sln" text,
// ".slnx" XML) lists, what an MSBuild project (".csproj", ".fsproj",
// ".vbproj") targets and depends on, and what a Lazarus package (".lpk")
// requires and holds. The XML readers share one size cap and one screen
// against document-type and entity declarations.
#include <string>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_sln(const std::string& path);
FileRecord extract_slnx(const std::string& path);
FileRecord extract_csproj(const std::string& path);
FileRecord extract_lazarus_package(const std::string& path);

namespace project_files {

// The project path as written, resolved against `dir`: "\" read as "/", made
// absolute with links resolved; the "/" form of the written path when that fails.
std::string resolve_project_path(const std::string& dir, const std::string& written);

}  // namespace project_files

}  // namespace kelvora::extractors
