#pragma once
// MCP server configurations: per server its command, the package it runs and
// the names of the environment variables it needs. No argument other than a
// recognised package name, and no variable value, reaches the record.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

// File names of MCP configurations, compared exactly (case included).
inline constexpr std::array<std::string_view, 4> MCP_CONFIG_FILENAMES = {"mcp.json", ".mcp.json", "mcp_servers.json",
                                                                         "claude_desktop_config.json"};
inline constexpr std::size_t MCP_MAX_BYTES = 1048576;
inline constexpr std::size_t MCP_MAX_SERVERS_PER_FILE = 200;

bool is_mcp_config_name(std::string_view file_name);
bool is_mcp_config_path(const std::string& path);
FileRecord extract_mcp_config(const std::string& path);

// The first argument that names a package (a scoped name without its version,
// or a name of the MCP naming forms), or nothing.
std::optional<std::string> detect_package_from_args(const Json& args);
std::string strip_version(const std::string& scoped);

}  // namespace kelvora::extractors
