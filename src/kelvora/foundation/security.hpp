#pragma once
// The guards between the system and untrusted input: the URL check and the
// guarded fetch (no local files, no internal addresses, also after a redirect
// or a second DNS answer), the graph-file size cap, the graph-path check, and
// the sanitising of labels and metadata.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::foundation {

namespace detail {

inline constexpr std::array<std::string_view, 2> ALLOWED_SCHEMES{"http", "https"};
inline constexpr std::size_t MAX_FETCH_BYTES = 52'428'800;          // 50 MiB
inline constexpr std::size_t MAX_TEXT_BYTES = 10'485'760;           // 10 MiB
inline constexpr std::uint64_t MAX_GRAPH_FILE_BYTES = 536'870'912;  // 512 MiB
// The instance-metadata service of one cloud provider: its internal name and its public alias.
inline constexpr std::array<std::string_view, 2> BLOCKED_HOSTS{"metadata.google.internal", "metadata.goog"};
inline constexpr std::string_view CGN_NETWORK = "100.64.0.0/10";
inline constexpr std::string_view NAT64_WKP = "64:ff9b::/96";
inline constexpr std::size_t MAX_LABEL_LEN = 256;
inline constexpr std::size_t METADATA_MAX_VALUE_LEN = 512;
inline constexpr std::size_t METADATA_MAX_LIST_ITEMS = 50;

// U+0000 to U+001F and U+007F. Neither byte range occurs inside a multi-byte
// UTF-8 sequence, so the test works on bytes.
constexpr bool is_control_char(unsigned char c) { return c < 0x20 || c == 0x7F; }

// An IPv4 or IPv6 address; IPv4 lives in the first four bytes.
struct IpAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;  // IPv6 zone, 0 when none
};
// Dotted-quad IPv4 or IPv6 text (with an optional "%zone"); nothing for other text.
std::optional<IpAddress> parse_ip(std::string_view text);
// Private, reserved, loopback or link-local by the special-purpose registries, or
// carrier-grade NAT space; a NAT64 well-known-prefix address is judged by its IPv4 part.
bool ip_is_blocked(const IpAddress& ip);

// One answer of the resolver: AF_INET or AF_INET6 and the address text.
struct ResolvedAddress {
  int family = 0;
  std::string address;
  bool operator==(const ResolvedAddress&) const = default;
};
// A failed resolution; what() is the resolver's error text ("[Errno -2] Name or service not known").
struct ResolutionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// host and optional port (service) in, answers in the resolver's order out; throws ResolutionError.
using Resolver =
    std::function<std::vector<ResolvedAddress>(const std::string& host, const std::optional<std::string>& port)>;
// True when the address may not be contacted. `host` is the name it was resolved
// from, empty when the name is not known (an address libcurl found itself).
using AddressPolicy = std::function<bool(const std::string& address, const std::string& host)>;

// getaddrinfo with any family and stream sockets; non-ASCII names go through IDNA first.
std::vector<ResolvedAddress> system_resolve(const std::string& host, const std::optional<std::string>& port);
// The production policy: the address text parsed and judged by ip_is_blocked; text that
// is not an IP address is not blocked (callers skip it).
bool default_address_blocked(const std::string& address, const std::string& host);

// Connect-time check: resolve host and port; the first answer holding an IP address
// decides. Blocked: OSError "SSRF blocked: IP {addr} resolved from '{host}' is
// private/reserved"; none usable: OSError "SSRF blocked: no usable address resolved
// from '{host}'". Resolution errors pass on as ResolutionError.
ResolvedAddress resolve_and_validate(const std::string& host, int port);

// The graph-file cap: $KELVORA_MAX_GRAPH_BYTES (bytes, "<N>MB" or "<N>GB") read on every
// call, the default for an absent or unusable value.
std::uint64_t max_graph_file_bytes();

// Test seams, process-wide. An empty function (or nothing) restores the production one.
void set_resolver_for_tests(Resolver resolver);
void set_address_policy_for_tests(AddressPolicy policy);
// A CA bundle to verify servers against instead of the system's store.
void set_ca_file_for_tests(std::optional<std::string> ca_file);
// Restores all three seams as they were when it was made.
class ScopedFetchSeams {
 public:
  ScopedFetchSeams();
  ~ScopedFetchSeams();
  ScopedFetchSeams(const ScopedFetchSeams&) = delete;
  ScopedFetchSeams& operator=(const ScopedFetchSeams&) = delete;

 private:
  Resolver resolver_;
  AddressPolicy policy_;
  std::optional<std::string> ca_file_;
};

}  // namespace detail

// Returns the URL unchanged when it may be fetched; ValueError otherwise. Resolves the host.
std::string validate_url(const std::string& url);

// The body of a 2xx response. ValueError: URL or redirect target refused; HttpError: status
// outside 200..299; UrlError: resolution or connection failure (also a connection refused by
// the connect-time check) or a time limit; OSError: body over max_bytes. timeout in seconds,
// for the connection and for every wait on the server.
std::string safe_fetch(const std::string& url, std::size_t max_bytes = detail::MAX_FETCH_BYTES, double timeout = 30);
// safe_fetch decoded as UTF-8, invalid sequences replaced by U+FFFD.
std::string safe_fetch_text(const std::string& url, std::size_t max_bytes = detail::MAX_TEXT_BYTES,
                            double timeout = 15);

// ValueError when the file is larger than the cap; a size that cannot be read passes.
void check_graph_file_size_cap(const std::string& path);

// The resolved path when it lies inside the output folder (base, else the nearest
// ancestor named like the output folder, else the output-folder setting).
std::string validate_graph_path(const std::string& path, const std::optional<std::string>& base = std::nullopt);

// Control characters removed, at most 256 characters.
std::string sanitize_label(std::string_view text);
std::string sanitize_label(const std::string& text);
std::string sanitize_label(const char* text);
// Null gives ""; a non-text value is taken in its text form.
std::string sanitize_label(const Json& value);

// A sanitised copy of a map: keys and texts stripped of control characters,
// HTML-escaped and cut to 512 characters, lists cut to 50 items, maps recursively;
// empty keys dropped. Null (or anything but a map) gives an empty map.
Json sanitize_metadata(const Json& metadata);

}  // namespace kelvora::foundation
