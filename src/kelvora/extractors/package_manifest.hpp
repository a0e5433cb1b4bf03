#pragma once
// Package manifests of five ecosystems: one package node keyed by the
// package's name alone and "depends_on" edges to the ids of its dependencies.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

inline constexpr std::size_t MAX_MANIFEST_BYTES = 2000000;

// Whether the lower-cased file name is a package-manifest name.
bool is_package_manifest_path(const std::string& path);
FileRecord extract_package_manifest(const std::string& path);

struct ParsedManifest {
  std::string name;
  std::optional<std::string> version;
  std::vector<std::string> deps;
};

std::string pkg_id(const std::string& name);
// The package name of a requirement: cut before white space or any of "<>=!~;[(".
std::string pep508_name(const std::string& requirement);

// The parsers; nothing when the manifest names no package. Failures throw.
std::optional<ParsedManifest> parse_apm(const std::string& text);
std::optional<ParsedManifest> parse_apm_fallback(const std::string& text);
std::optional<ParsedManifest> parse_pyproject(const std::string& text);
std::optional<ParsedManifest> parse_cargo(const std::string& text);
std::optional<ParsedManifest> parse_gomod(const std::string& text);
std::optional<ParsedManifest> parse_pom(const std::string& text);

// Tests: read apm manifests as if no YAML reader were present.
void set_yaml_reader_absent_for_tests(bool absent);

}  // namespace kelvora::extractors
