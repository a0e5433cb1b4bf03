/*
 * Splits the authority part of a database URI into host and port, discarding credentials first, so
 * that a ":" inside them is not mistaken for the port separator.
 */
#include "kelvora/graphdb/endpoint.hpp"

#include <fmt/format.h>

#include "kelvora/support/errors.hpp"

namespace kelvora::graphdb {

Endpoint parse_endpoint(std::string_view authority, int default_port, const std::string& uri) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  Endpoint out;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw ValueError(fmt::format("Invalid address in URI '{}'", uri));
    // For "[::1]:7000" close is 4, so the host is "::1" and the port text starts two places later,
    // at "7000".
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) out.host = "localhost";
  out.port = default_port;
  if (!port.empty()) {
    // At most five digits reach std::stoi, so it cannot overflow; 65536 is then refused by value.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
      throw ValueError(fmt::format("Invalid port in URI '{}'", uri));
    }
    out.port = std::stoi(std::string(port));
  }
  return out;
}

}  // namespace kelvora::graphdb
