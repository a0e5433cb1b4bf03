#pragma once
// The host and port of a database URI's authority ("user:pw@host:port", "[::1]:port").
#include <string>
#include <string_view>

namespace kelvora::graphdb {

struct Endpoint {
  std::string host;  // "localhost" when the authority names none
  int port = 0;
};

// Everything before the last "@" is ignored here. ValueError naming `uri` for a
// malformed host or port.
Endpoint parse_endpoint(std::string_view authority, int default_port, const std::string& uri);

}  // namespace kelvora::graphdb
