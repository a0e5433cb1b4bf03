#pragma once
// URL splitting by the rules of the HTTP client's URL parser: one splitter for
// the fetch guard and for the model back ends' addresses.
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::foundation {

struct SplitUrl {
  std::string scheme;  // lower-case
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
};

struct HostInfo {
  std::optional<std::string> hostname;  // lower-case, brackets removed, zone kept
  std::optional<std::string> port;      // text after the host's ":", nothing when empty
};

// Leading blanks and control characters dropped, tabs and line breaks removed;
// a bracketed host that is not an IPv6 address fails with ValueError "Invalid IPv6 URL".
SplitUrl split_url(std::string_view raw);
// Host name and port text of an authority ("user@host:port").
HostInfo host_info(std::string_view netloc);
// The port as a number: nothing when absent; ValueError when it is not decimal
// digits or lies outside 0..65535.
std::optional<int> url_port(const HostInfo& host);
std::string unsplit_url(const SplitUrl& u);

}  // namespace kelvora::foundation
