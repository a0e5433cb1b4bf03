/*
 * Checks outbound HTTP fetches, graph-file paths and sizes, and text bound for labels and
 * metadata. safe_fetch validates a URL, then for each hop resolves the host again, judges the
 * chosen address, pins libcurl to it and checks once more as a socket is opened. Redirects are
 * followed here and not by libcurl, so that a target goes through validate_url before it is
 * requested. Resolver, address policy and CA file sit in one mutex-guarded store and are copied
 * out before use. The sanitisers and the graph-file checks work apart from the network part.
 */
#include "kelvora/foundation/security.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/url.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

// Changes a to z alone, whatever the locale, so the bytes of multi-byte characters pass unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sanitisers

constexpr bool needs_html_escape(unsigned char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

// Control characters removed, at most `limit` characters. An ill-formed UTF-8
// subpart counts as one character and is kept as it is.
std::string strip_controls_and_cut(std::string_view s, std::size_t limit) {
  // Fast path: a text within the limit in bytes is within it in characters too. Non-ASCII text
  // also leaves this path, because its bytes lie above 0x7F, and is counted properly in the loop
  // below.
  bool clean = s.size() <= limit;
  for (std::size_t i = 0; clean && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x7F || c < 0x20) clean = false;
  }
  if (clean) return std::string(s);

  std::string out;
  // A UTF-8 character takes at most four bytes, so this covers the longest result without asking
  // for more than the input needs.
  out.reserve(std::min(s.size(), limit * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < limit;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // A dropped control character does not count towards the limit, so the text behind it can
      // still fill the result.
      if (!detail::is_control_char(c)) {
        out.push_back(static_cast<char>(c));
        ++count;
      }
      ++i;
      continue;
    }
    // The whole step is appended in one go, so the cut cannot fall inside a multi-byte character.
    const std::size_t len = support::utf8_step(s, i).len;
    out.append(s.substr(i, len));
    ++count;
    i += len;
  }
  return out;
}

// Control characters removed, HTML-escaped with quotes, then cut to 512 characters
// (the cut may fall inside an escape).
std::string sanitize_string(std::string_view s) {
  constexpr std::size_t limit = detail::METADATA_MAX_VALUE_LEN;
  // A character that needs escaping must leave the fast path as well, even in a short text, since
  // its replacement is longer and may reach the limit.
  bool clean = s.size() <= limit;
  for (std::size_t i = 0; clean && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x7F || c < 0x20 || needs_html_escape(c)) clean = false;
  }
  if (clean) return std::string(s);

  std::string out;
  out.reserve(std::min(s.size() + 16, limit * 4));
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < limit;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (detail::is_control_char(c)) continue;
      std::string_view piece;
      switch (c) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&#x27;"; break;
        default:
          out.push_back(static_cast<char>(c));
          ++count;
          continue;
      }
      // The limit counts the escaped text and not the source character. With 510 characters
      // already out, "&" may add two more, so "&amp;" is cut to "&a" and the loop ends.
      const std::size_t take = std::min(piece.size(), limit - count);
      out.append(piece.substr(0, take));
      count += take;
      continue;
    }
    const std::size_t len = support::utf8_step(s, i).len;
    out.append(s.substr(i, len));
    ++count;
    i += len;
  }
  return out;
}


// ---------------------------------------------------------------------------
// Address table

using detail::IpAddress;

// A CIDR block. The base may carry bits beyond the prefix, because in_network masks both sides
// before it compares them.
struct Network {
  IpAddress base;
  int prefix;
};

// Expects a well-formed literal with a slash, as the built-in lists give it, because the parsed
// address is dereferenced directly.
Network net(std::string_view cidr) {
  const auto slash = cidr.find('/');
  auto ip = detail::parse_ip(cidr.substr(0, slash));
  return Network{*ip, std::atoi(std::string(cidr.substr(slash + 1)).c_str())};
}

bool in_network(const IpAddress& ip, const Network& n) {
  if (ip.v4 != n.base.v4) return false;
  int bits = n.prefix;
  for (std::size_t k = 0; bits > 0; ++k, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((ip.bytes[k] & mask) != (n.base.bytes[k] & mask)) return false;
  }
  return true;
}

// The two lists overlap by design, so ip_is_blocked has to search `allowed` first; in the other
// order the wider block would win and the holes would have no effect.
struct BlockTable {
  std::vector<Network> blocked;
  std::vector<Network> allowed;  // globally reachable holes inside blocked blocks
};

// Built on first use and constant from then on. The language makes concurrent first callers wait
// for the initialisation, so later reads need no lock.
const BlockTable& block_table() {
  static const BlockTable table = [] {
    BlockTable t;
    for (std::string_view cidr : std::initializer_list<std::string_view>{
             // IPv4: private-use, loopback, link-local, "this network", protocol
             // assignments, documentation, benchmarking, reserved, broadcast.
             "0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
             "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
             "255.255.255.255/32", detail::CGN_NETWORK,
             // IPv6: loopback, unspecified, IPv4-mapped, local-use NAT64, discard-only,
             // IETF protocol assignments, documentation, 6to4, unique-local, link-local.
             "::1/128", "::/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64", "2001::/23", "2001:db8::/32",
             "2002::/16", "3fff::/20", "fc00::/7", "fe80::/10",
             // IPv6 blocks reserved by the IETF, site-local among them.
             "::/8", "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "4000::/3", "6000::/3", "8000::/3",
             "a000::/3", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9", "fec0::/10"}) {
      t.blocked.push_back(net(cidr));
    }
    for (std::string_view cidr :
         std::initializer_list<std::string_view>{"192.0.0.9/32", "192.0.0.10/32", "2001:1::1/128", "2001:1::2/128",
                                                 "2001:3::/32", "2001:4:112::/48", "2001:20::/28", "2001:30::/28"}) {
      t.allowed.push_back(net(cidr));
    }
    return t;
  }();
  return table;
}

// A non-zero IPv6 scope is written after a percent sign, as the interface's name or, when the
// index has no interface now, as the number. parse_ip accepts either form.
std::string format_ip(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!ip.v4 && ip.scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out += if_indextoname(ip.scope_id, name) ? std::string(name) : std::to_string(ip.scope_id);
  }
  return out;
}

// Gives an empty string for a family other than IPv4 and IPv6. Callers take that as unusable:
// system_resolve drops the entry and on_open_socket refuses the connection.
std::string sockaddr_text(const sockaddr* sa) {
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in4->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v4 = false;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    ip.scope_id = in6->sin6_scope_id;
  } else {
    return {};
  }
  return format_ip(ip);
}

// The -1 for other families equals no real port, so the comparison in on_open_socket fails for
// them.
int sockaddr_port(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return -1;
}

// Compares bytes and not text, since one IPv6 address has several spellings, such as "::1" and
// "0:0:0:0:0:0:0:1". The zone is left out of the comparison, and text that does not parse equals
// nothing, not even itself.
bool same_address(const std::string& a, const std::string& b) {
  const auto x = detail::parse_ip(a);
  const auto y = detail::parse_ip(b);
  return x && y && x->v4 == y->v4 && x->bytes == y->bytes;
}

// ---------------------------------------------------------------------------
// Seams

struct Seams {
  // An empty function stands for the built-in default. current_seams fills it in, so code that
  // works on a snapshot may call both functions without a test.
  detail::Resolver resolver;
  detail::AddressPolicy policy;
  std::optional<std::string> ca_file;
};

// Must be held for every access to seams_store. Both are function-local statics, so they exist on
// first use whatever the order of static initialisation.
std::mutex& seams_mutex() {
  static std::mutex m;
  return m;
}

Seams& seams_store() {
  static Seams s;
  return s;
}

// Copies the store under the lock and releases it before a resolver or policy runs, so a slow DNS
// lookup holds nobody up and a callback may itself change the seams without a deadlock.
Seams current_seams() {
  Seams s;
  {
    std::lock_guard<std::mutex> lock(seams_mutex());
    s = seams_store();
  }
  // Defaults go into the copy alone. The store keeps its "not set" state, which ScopedFetchSeams
  // can then save and restore exactly.
  if (!s.resolver) s.resolver = detail::system_resolve;
  if (!s.policy) s.policy = detail::default_address_blocked;
  return s;
}


// Relative reference resolution as the HTTP client does it for a redirect target.
std::string join_url(const std::string& base, const std::string& ref) {
  if (base.empty()) return ref;
  if (ref.empty()) return base;
  const SplitUrl b = split_url(base);
  SplitUrl r = split_url(ref);
  if (r.scheme.empty()) r.scheme = b.scheme;
  // A reference with another scheme, or one that is not HTTP, comes back unchanged; safe_fetch
  // passes the result to validate_url, which decides on it.
  if (r.scheme != b.scheme || (r.scheme != "http" && r.scheme != "https")) return ref;
  if (!r.netloc.empty()) return unsplit_url(r);
  r.netloc = b.netloc;
  // A reference such as "?page=2" has no path: it keeps the base's path, and takes over the base's
  // query just when it brings none of its own.
  if (r.path.empty()) {
    r.path = b.path;
    if (r.query.empty()) r.query = b.query;
    return unsplit_url(r);
  }
  std::vector<std::string> segments;
  if (r.path.front() == '/') {
    segments = support::split(r.path, "/");
  } else {
    std::vector<std::string> base_parts = support::split(b.path, "/");
    // A non-empty last segment is the document that the reference replaces. For base /a/b and
    // reference c the parts are "", "a", "c"; for base /a/ they are "", "a", "", "c", and the step
    // below drops the inner empty one, so both give /a/c.
    if (!base_parts.empty() && !base_parts.back().empty()) base_parts.pop_back();
    std::vector<std::string> rel = support::split(r.path, "/");
    segments = std::move(base_parts);
    segments.insert(segments.end(), rel.begin(), rel.end());
    // Empty inner segments would give doubled slashes once joined.
    if (segments.size() > 2) {
      std::vector<std::string> kept{segments.front()};
      for (std::size_t k = 1; k + 1 < segments.size(); ++k) {
        if (!segments[k].empty()) kept.push_back(segments[k]);
      }
      kept.push_back(segments.back());
      segments = std::move(kept);
    }
  }
  std::vector<std::string> resolved;
  for (const std::string& seg : segments) {
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored and not treated as an error.
      if (!resolved.empty()) resolved.pop_back();
    } else if (seg != ".") {
      resolved.push_back(seg);
    }
  }
  // A path that ends in a dot segment names a folder, and the added empty segment keeps its
  // closing slash: /a/b/.. leaves "", "a" and becomes /a/ instead of /a.
  if (!segments.empty() && (segments.back() == "." || segments.back() == "..")) resolved.emplace_back();
  r.path = support::join(resolved, "/");
  if (r.path.empty()) r.path = "/";
  return unsplit_url(r);
}

// Bytes that may not stand in a request line are percent-encoded, as the client does
// with a redirect target.
std::string quote_unsafe_bytes(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The percent sign is in the kept range, so text that is already encoded is not encoded twice.
    // A space becomes %20, and the two bytes of "é" become %C3%A9.
    if (c > 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string redirect_target(const std::string& current, std::string_view location) {
  const std::string loc = support::strip_chars(location, " \t\r\n");
  SplitUrl parts = split_url(loc);
  if (parts.path.empty() && !parts.netloc.empty()) parts.path = "/";
  return join_url(current, quote_unsafe_bytes(unsplit_url(parts)));
}

// The ASCII (IDNA) form of a host name; non-ASCII names only.
std::optional<std::string> ascii_host(const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return host;
  }
  // Opened once and kept for the whole run; if ICU cannot open it, non-ASCII names are turned
  // down. The non-transitional mode keeps letters such as "ß", which the transitional one would
  // turn into "ss" and so into a different host name.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &err);
  }();
  if (!idna || host.size() > 4096) return std::nullopt;
  std::string out(1024, '\0');
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t len = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
  // ICU reports problems with the name itself in info.errors while `err` may still show success,
  // so both have to be tested.
  if (U_FAILURE(err) || info.errors != 0 || len <= 0 || len > static_cast<int32_t>(out.size())) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Returns the first answer that parses, because one address is all the caller pins. If that one is
// blocked the call throws and does not try the next: a private address followed by a public one
// still fails. Answers that are not IP text are skipped, and an empty or unusable list throws too.
detail::ResolvedAddress resolve_and_validate_with(const Seams& seams, const std::string& host, int port) {
  const std::vector<detail::ResolvedAddress> answers = seams.resolver(host, std::to_string(port));
  for (const auto& a : answers) {
    if (!detail::parse_ip(a.address)) continue;
    if (seams.policy(a.address, host)) {
      throw OSError(fmt::format("SSRF blocked: IP {} resolved from '{}' is private/reserved", a.address, host));
    }
    return a;
  }
  throw OSError(fmt::format("SSRF blocked: no usable address resolved from '{}'", host));
}

// ---------------------------------------------------------------------------
// One request over libcurl

void curl_init_once() {
  // libcurl's global set-up has to precede the first handle, and call_once keeps two threads that
  // fetch for the first time from running it together.
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The proxy libcurl would take from the environment for this scheme.
std::optional<std::string> proxy_from_environment(const std::string& scheme) {
  const auto env = [](const std::string& name) -> const char* { return std::getenv(name.c_str()); };
  std::string name = scheme + "_proxy";
  const char* v = env(name);
  // An upper-case HTTP_PROXY is ignored: a CGI server sets it from a request header.
  if (!v && scheme != "http") v = env(ascii_upper(name));
  if (!v) v = env("all_proxy");
  if (!v) v = env("ALL_PROXY");
  // A variable that is set but empty ends the search and means no proxy, since just an unset one
  // moves on to the next name. So an empty https_proxy switches off a proxy named in ALL_PROXY.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Gives the proxy's host in lower case and without IPv6 brackets, as the name under which
// on_open_socket asks the policy. Text that libcurl cannot parse is used whole.
std::string proxy_host_of(const std::string& proxy) {
  std::string host = proxy;
  CURLU* u = curl_url();
  if (!u) return host;
  // Proxies are often written without a scheme, as in "proxy:3128", which the first flag accepts;
  // the second admits schemes that this libcurl does not support itself.
  if (curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    curl_free(h);
  }
  curl_url_cleanup(u);
  return support::ascii_lower(host);
}

// State of one request, shared with the libcurl callbacks through a plain pointer, so it must
// outlive curl_easy_perform. Exceptions must not pass through libcurl's C code; the callbacks
// therefore record what went wrong here, and fetch_hop throws once the transfer has returned.
struct Transfer {
  // Connection guard
  std::string host;
  // The address that passed the policy before the transfer; on_open_socket accepts it for `host`
  // together with `port`.
  std::string pinned;
  int port = 0;
  // Set when the environment names a proxy; without it on_open_socket refuses an address other
  // than the pinned one.
  std::optional<std::string> proxy_host;
  detail::AddressPolicy policy;
  // Why on_open_socket turned a connection down; reported in place of libcurl's general connection
  // error.
  std::optional<std::string> refused;
  // Response
  std::size_t max_bytes = 0;
  // Read from the status line in on_header, because on_body needs it while the transfer is still
  // running.
  long status = 0;
  std::string reason;
  std::optional<std::string> location;
  // Stands in for the redirect target when the response has no Location header.
  std::optional<std::string> uri;
  std::string body;
  bool over_cap = false;
  bool discarded = false;
};

// The prefix must be given in lower case, since just `s` is lowered before the comparison.
bool ci_starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && support::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

std::string header_value(std::string_view line, std::size_t name_len) {
  return support::strip_chars(line.substr(name_len), " \t\r\n");
}

// Receives one header line per call, without a terminating null, hence the view with an explicit
// length. Returning anything but the full size would make libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (an interim 1xx one precedes the final one).
    t->status = 0;
    t->reason.clear();
    t->location.reset();
    t->uri.reset();
    // For "HTTP/1.1 301 Moved" the space is at 8, the code is read from 9 to 11 and the reason
    // from 12 on. A line too short or without three digits leaves the status at 0, and on_body
    // then discards the body.
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      const std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t->status = std::atol(std::string(code).c_str());
        t->reason = support::strip_chars(line.substr(sp + 4), " \t\r\n");
      }
    }
  } else if (ci_starts_with(line, "location:")) {
    // The first of several Location headers wins.
    if (!t->location) t->location = header_value(line, 9);
  } else if (ci_starts_with(line, "uri:")) {
    if (!t->uri) t->uri = header_value(line, 4);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->status < 200 || t->status > 299) {
    // Not a body the caller gets: stop reading it.
    t->discarded = true;
    // A count below the bytes offered makes libcurl stop with CURLE_WRITE_ERROR; `discarded` tells
    // fetch_hop that this stop was intended and the response is still usable.
    return 0;
  }
  // The subtraction cannot wrap, because the body never grows beyond max_bytes. With a limit of 10
  // and 8 bytes held, a chunk of 2 is accepted and a chunk of 3 stops the transfer before anything
  // of it is stored.
  if (n > t->max_bytes - t->body.size()) {
    t->over_cap = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Runs before every connection libcurl opens: the address must be the one checked
// for the URL's host (or the proxy's, when one is in use) and pass the policy.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const std::string addr = sockaddr_text(&address->addr);
  if (addr.empty()) {
    t->refused = fmt::format("SSRF blocked: no usable address resolved from '{}'", t->host);
    return CURL_SOCKET_BAD;
  }
  std::string name;
  // A proxy may share the address but not the port of the checked endpoint.
  if (same_address(addr, t->pinned) && sockaddr_port(&address->addr) == t->port) {
    name = t->host;
  } else if (t->proxy_host) {
    name = *t->proxy_host;
  } else {
    t->refused = fmt::format("SSRF blocked: IP {} is not the address checked for '{}'", addr, t->host);
    return CURL_SOCKET_BAD;
  }
  // Stays blocked unless the policy returns an answer: an exception from it must not travel
  // through libcurl and counts as a refusal.
  bool blocked = true;
  try {
    blocked = t->policy(addr, name);
  } catch (...) {
  }
  if (blocked) {
    t->refused = fmt::format("SSRF blocked: IP {} resolved from '{}' is private/reserved", addr, name);
    return CURL_SOCKET_BAD;
  }
  // Reached after the checks have passed, so a refused address never gets a socket. libcurl takes
  // over the descriptor and closes it.
  return ::socket(address->family, address->socktype, address->protocol);
}

// Frees the handle and its list on each way out of fetch_hop, exceptions included. The handle goes
// first because libcurl does not copy the list and refers to it until then.
struct CurlEasy {
  CURL* h = curl_easy_init();
  curl_slist* resolve = nullptr;
  ~CurlEasy() {
    if (h) curl_easy_cleanup(h);
    if (resolve) curl_slist_free_all(resolve);
  }
};

// The outcome of one request with no redirect followed. `body` is filled for 2xx statuses alone,
// since on_body discards the others.
struct HopResult {
  long status = 0;
  std::string reason;
  std::optional<std::string> location;
  std::string body;
};

int parse_port(const std::optional<std::string>& text, const std::string& scheme) {
  if (!text) return scheme == "https" ? 443 : 80;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw ValueError(fmt::format("nonnumeric port: '{}'", *text));
  }
  // Leading zeros are dropped so that they do not count in the length test: "00080" becomes "80".
  // For "000" no other digit is found, and the bound on the position keeps the last zero.
  const std::string digits = text->substr(std::min(text->find_first_not_of('0'), text->size() - 1));
  // The length test comes first, so the conversion never meets a number too large for it.
  if (digits.size() > 5 || std::stol(digits) > 65535) throw ValueError("Port out of range 0-65535");
  return static_cast<int>(std::stol(digits));
}

// The limit is shown in whole binary megabytes, rounded down: 52428800 bytes give 50 MB.
[[noreturn]] void size_limit_exceeded(const std::string& url, std::size_t max_bytes) {
  throw OSError(fmt::format("Response from {} exceeds size limit ({} MB). Aborting download.", support::quoted(url),
                            max_bytes / 1'048'576));
}

// Makes one GET request: takes the URL apart, resolves and judges the host, sets libcurl up, then
// turns the state left by the callbacks into a result or an exception. A redirect or an error
// status is returned as an ordinary result for safe_fetch to judge. `original_url` serves the
// size-limit message alone, which names the URL the caller asked for even after redirects.
HopResult fetch_hop(const Seams& seams, const std::string& url, const std::string& original_url, std::size_t max_bytes,
                    double timeout) {
  const SplitUrl u = split_url(url);
  const HostInfo hi = host_info(u.netloc);
  if (u.scheme != "http" && u.scheme != "https") throw UrlError(fmt::format("unknown url type: {}", u.scheme));
  if (!hi.hostname) throw UrlError("no host given");
  const std::string& host = *hi.hostname;
  const int port = parse_port(hi.port, u.scheme);

  std::string selector = u.path.empty() ? "/" : u.path;
  if (!u.query.empty()) selector += "?" + u.query;
  // Must run before the encoding below, which would turn a space or line break into an escape and
  // hide it from this test. After it, non-ASCII bytes are all that is left to encode.
  for (char ch : selector) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      throw ValueError(fmt::format("URL can't contain control characters. {} (found at least {})",
                                   support::quoted(selector), support::quoted(std::string(1, ch))));
    }
  }
  selector = quote_unsafe_bytes(selector);

  const auto literal = detail::parse_ip(host);
  std::string url_host;
  if (literal && !literal->v4) {
    // An IPv6 literal needs brackets in a URL, and the percent sign before its zone must itself be
    // escaped: fe80::1%eth0 becomes [fe80::1%25eth0].
    url_host = "[" + support::replace_all(host, "%", "%25") + "]";
  } else if (auto ascii = ascii_host(host)) {
    url_host = *ascii;
  } else {
    throw UrlError(fmt::format("invalid host name: '{}'", host));
  }

  Transfer t;
  t.host = host;
  t.policy = seams.policy;
  t.max_bytes = max_bytes;
  t.port = port;
  // A failed lookup and a refused address both leave as UrlError, the type also used for libcurl's
  // own connection failures.
  try {
    t.pinned = resolve_and_validate_with(seams, host, port).address;
  } catch (const detail::ResolutionError& e) {
    throw UrlError(e.what());
  } catch (const OSError& e) {
    throw UrlError(e.what());
  }

  curl_init_once();
  // Declared after `t`, so the handle is cleaned up before the state its callbacks point to goes
  // away. curl_init_once has to come first, because constructing this object already creates the
  // handle.
  CurlEasy c;
  if (!c.h) throw UrlError("could not start an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  // Built from the parts examined above and not copied from `url`, so libcurl reads the same host
  // and port that were checked. The port appears when the URL gave one.
  const std::string target = u.scheme + "://" + url_host + (hi.port ? ":" + std::to_string(port) : "") + selector;
  // The resolved, checked address is the only one libcurl may use for this name,
  // so a second DNS answer cannot move the connection; TLS still sees the name.
  if (!literal) {
    // libcurl expects host:port:address with an IPv6 address in brackets, as in
    // example.com:443:[2001:db8::1]. The host must be spelt as in `target`, or the entry would not
    // apply. A literal address needs no entry, as there is no name to look up.
    const auto pin_ip = detail::parse_ip(t.pinned);
    const std::string pin_addr = pin_ip && !pin_ip->v4 ? "[" + t.pinned + "]" : t.pinned;
    c.resolve = curl_slist_append(nullptr, fmt::format("{}:{}:{}", url_host, port, pin_addr).c_str());
  }
  // Looked up here and not left to libcurl, because on_open_socket has to know the proxy's name.
  const std::optional<std::string> proxy = proxy_from_environment(u.scheme);
  if (proxy) t.proxy_host = proxy_host_of(*proxy);
  const char* no_proxy = std::getenv("no_proxy");
  if (!no_proxy) no_proxy = std::getenv("NO_PROXY");

  // The clamp keeps the conversions in range: NaN and infinity give 1e7 seconds, zero and negative
  // values one millisecond. A timeout of 2.5 gives 2500 ms for connecting and 3 s for an idle
  // transfer. Neither may become 0, which libcurl would read as its default or as no limit.
  const double limit = std::isfinite(timeout) ? std::clamp(timeout, 0.001, 1e7) : 1e7;
  const long connect_ms = std::max(1L, static_cast<long>(std::llround(limit * 1000)));
  const long idle_s = std::max(1L, static_cast<long>(std::ceil(limit)));
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "Mozilla/5.0 kelvora/1.0");
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // Every wait on the server is bounded: less than a byte per second for `timeout` aborts.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, idle_s);
  // The certificate chain must verify, and the value 2 below also requires the certificate to
  // carry the host's name.
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (seams.ca_file) curl_easy_setopt(c.h, CURLOPT_CAINFO, seams.ca_file->c_str());
  // The empty string turns proxies off. With the option left unset libcurl would search the
  // environment itself, and on_open_socket would refuse a proxy it was not told about.
  curl_easy_setopt(c.h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  if (no_proxy) curl_easy_setopt(c.h, CURLOPT_NOPROXY, no_proxy);
  // Keeps a proxy's answer to CONNECT out of on_header, so the status recorded there is the
  // server's own.
  curl_easy_setopt(c.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (c.resolve) curl_easy_setopt(c.h, CURLOPT_RESOLVE, c.resolve);
  curl_easy_setopt(c.h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c.h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
  if (curl_easy_setopt(c.h, CURLOPT_URL, target.c_str()) != CURLE_OK) {
    throw UrlError(fmt::format("invalid URL: {}", support::quoted(target)));
  }

  const CURLcode rc = curl_easy_perform(c.h);
  // Tested before `rc`: both kinds of stop also make libcurl return a general error, which would
  // hide the real cause.
  if (t.over_cap) size_limit_exceeded(original_url, max_bytes);
  if (t.refused) throw UrlError(*t.refused);
  // A write error caused by on_body discarding a non-2xx body is expected and leaves the status
  // and headers usable; other failures are reported, by libcurl's detailed text when it wrote one.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.discarded)) {
    if (rc == CURLE_OPERATION_TIMEDOUT) throw UrlError("timed out");
    throw UrlError(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  HopResult r;
  long code = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
  r.status = code ? code : t.status;
  r.reason = std::move(t.reason);
  r.location = t.location ? t.location : t.uri;
  r.body = std::move(t.body);
  return r;
}

// Statuses such as 300 and 304 are not followed, so safe_fetch reports them as an HttpError.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---------------------------------------------------------------------------
// Graph-file cap helpers

std::string group_digits(std::uint64_t n) {
  // An underscore goes in wherever the digits still to come make whole groups of three: 1234567
  // becomes 1_234_567. None is put before the first digit.
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) out.push_back('_');
    out.push_back(digits[k]);
  }
  return out;
}

// Tests by division, because the product itself would already have wrapped. The test for zero
// keeps the division defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool path_inside(const std::string& path, const std::string& base) {
  std::string rest;
  return support::relative_to(path, base, rest);
}

// Follows symbolic links, and counts a path as absent whenever it cannot be examined, for instance
// for lack of permission on a parent folder.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// detail

namespace detail {

// A colon decides the family and inet_pton does the strict parsing, so a short form such as
// "127.1" is rejected. Host names give no value, which is how fetch_hop tells a name from a
// literal address.
std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 255) return std::nullopt;
  IpAddress ip;
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  ip.v4 = false;
  const auto pct = s.find('%');
  const std::string addr = s.substr(0, pct);
  if (inet_pton(AF_INET6, addr.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  if (pct != std::string::npos) {
    const std::string zone = s.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    // Nine digits at most keep the number within 32 bits. Other zones are looked up as interface
    // names, and an unknown name gives 0, the same as no zone.
    if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) && zone.size() <= 9) {
      ip.scope_id = static_cast<std::uint32_t>(std::stoul(zone));
    } else {
      ip.scope_id = if_nametoindex(zone.c_str());
    }
  }
  return ip;
}

bool ip_is_blocked(const IpAddress& address) {
  IpAddress ip = address;
  static const auto nat64 = net(NAT64_WKP);
  if (!ip.v4 && in_network(ip, nat64)) {
    // Public IPv4 traffic through a NAT64 gateway: judge the embedded address.
    IpAddress v4;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    ip = v4;
  }
  const BlockTable& t = block_table();
  for (const Network& n : t.allowed) {
    if (in_network(ip, n)) return false;
  }
  for (const Network& n : t.blocked) {
    if (in_network(ip, n)) return true;
  }
  return false;
}

std::vector<ResolvedAddress> system_resolve(const std::string& host, const std::optional<std::string>& port) {
  const auto name = ascii_host(host);
  // getaddrinfo takes a C string, so a name with a null byte inside would be cut there and a
  // different host looked up.
  if (!name || name->empty() || name->find('\0') != std::string::npos) {
    throw ResolutionError(fmt::format("[Errno {}] {}", EAI_NONAME, gai_strerror(EAI_NONAME)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type fixed, an address is not repeated for each type the system offers.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name->c_str(), port ? port->c_str() : nullptr, &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, which has to be read before another call can
    // change it.
    const std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    throw ResolutionError(fmt::format("[Errno {}] {}", rc, text));
  }
  std::vector<ResolvedAddress> out;
  // Keeps the system's order, which matters because resolve_and_validate_with takes the first
  // usable answer.
  for (addrinfo* p = res; p; p = p->ai_next) {
    const std::string text = sockaddr_text(p->ai_addr);
    if (!text.empty()) out.push_back({p->ai_family, text});
  }
  freeaddrinfo(res);
  return out;
}

// Text that is no IP address counts as not blocked, so callers have to sort such text out
// beforehand, as validate_url and resolve_and_validate_with do. The host name plays no part in the
// default policy.
bool default_address_blocked(const std::string& address, const std::string&) {
  const auto ip = parse_ip(address);
  return ip && ip_is_blocked(*ip);
}

ResolvedAddress resolve_and_validate(const std::string& host, int port) {
  return resolve_and_validate_with(current_seams(), host, port);
}

// Reads the environment on each call. "2 gb" is upper-cased, loses its suffix and the space, and
// gives 2 * 1073741824 = 2147483648. An unset, blank, zero or malformed value, a negative one or
// one with another suffix included, falls back to the default cap.
std::uint64_t max_graph_file_bytes() {
  const char* env = std::getenv("KELVORA_MAX_GRAPH_BYTES");
  if (!env) return MAX_GRAPH_FILE_BYTES;
  std::string raw = ascii_upper(support::strip(env));
  if (raw.empty()) return MAX_GRAPH_FILE_BYTES;
  std::uint64_t multiplier = 1;
  if (support::ends_with(raw, "GB")) {
    multiplier = 1'073'741'824;
    raw = support::rstrip(std::string_view(raw).substr(0, raw.size() - 2));
  } else if (support::ends_with(raw, "MB")) {
    multiplier = 1'048'576;
    raw = support::rstrip(std::string_view(raw).substr(0, raw.size() - 2));
  }
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return MAX_GRAPH_FILE_BYTES;
  }
  std::uint64_t n = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;  // beyond any file size: no cap
  }
  if (n == 0) return MAX_GRAPH_FILE_BYTES;
  return saturating_mul(n, multiplier);
}

// An empty function brings the default back. A fetch already under way keeps the snapshot it took
// for its hops.
void set_resolver_for_tests(Resolver resolver) {
  std::lock_guard<std::mutex> lock(seams_mutex());
  seams_store().resolver = std::move(resolver);
}

void set_address_policy_for_tests(AddressPolicy policy) {
  std::lock_guard<std::mutex> lock(seams_mutex());
  seams_store().policy = std::move(policy);
}

// Without a value fetch_hop leaves the option alone, and libcurl uses its own CA settings.
void set_ca_file_for_tests(std::optional<std::string> ca_file) {
  std::lock_guard<std::mutex> lock(seams_mutex());
  seams_store().ca_file = std::move(ca_file);
}

// Saves all three settings together, and the destructor puts them back even when a test leaves by
// an exception. Nested objects must end in reverse order, as ordinary scopes do, or an older state
// would be overwritten.
ScopedFetchSeams::ScopedFetchSeams() {
  std::lock_guard<std::mutex> lock(seams_mutex());
  resolver_ = seams_store().resolver;
  policy_ = seams_store().policy;
  ca_file_ = seams_store().ca_file;
}

ScopedFetchSeams::~ScopedFetchSeams() {
  std::lock_guard<std::mutex> lock(seams_mutex());
  seams_store().resolver = std::move(resolver_);
  seams_store().policy = std::move(policy_);
  seams_store().ca_file = std::move(ca_file_);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public guards

std::string validate_url(const std::string& url) {
  // The checks run from cheap to costly: scheme, listed host names, then DNS, so a URL refused by
  // its text causes no lookup.
  const SplitUrl u = split_url(url);
  if (std::find(detail::ALLOWED_SCHEMES.begin(), detail::ALLOWED_SCHEMES.end(), u.scheme) ==
      detail::ALLOWED_SCHEMES.end()) {
    throw ValueError(fmt::format("Blocked URL scheme '{}' - only http and https are allowed. Got: {}", u.scheme,
                                 support::quoted(url)));
  }
  const HostInfo hi = host_info(u.netloc);
  // A URL without a host passes here; fetch_hop turns it down with its own error.
  if (!hi.hostname) return url;
  const std::string& hostname = *hi.hostname;
  if (std::find(detail::BLOCKED_HOSTS.begin(), detail::BLOCKED_HOSTS.end(), hostname) != detail::BLOCKED_HOSTS.end()) {
    throw ValueError(fmt::format("Blocked cloud metadata endpoint '{}'. Got: {}", hostname, support::quoted(url)));
  }
  const Seams seams = current_seams();
  std::vector<detail::ResolvedAddress> answers;
  try {
    answers = seams.resolver(hostname, std::nullopt);
  } catch (const detail::ResolutionError& e) {
    throw ValueError(
        fmt::format("DNS resolution failed for '{}': {}. Got: {}", hostname, e.what(), support::quoted(url)));
  }
  // Judges all answers and not just the first, so one blocked address among several refuses the
  // URL. A list with no usable address passes here and fails later in resolve_and_validate_with.
  for (const auto& a : answers) {
    if (!detail::parse_ip(a.address)) continue;
    if (seams.policy(a.address, hostname)) {
      throw ValueError(fmt::format("Blocked private/internal IP {} (resolved from '{}'). Got: {}", a.address, hostname,
                                   support::quoted(url)));
    }
  }
  return url;
}

std::string safe_fetch(const std::string& url, std::size_t max_bytes, double timeout) {
  validate_url(url);
  // One snapshot serves the hops of the whole redirect chain, while validate_url takes its own on
  // each call.
  const Seams seams = current_seams();
  static constexpr int MAX_REPEATS = 4;
  static constexpr std::size_t MAX_REDIRECTIONS = 10;
  std::map<std::string, int> visited;
  bool redirected = false;
  std::string current = url;
  for (;;) {
    HopResult r = fetch_hop(seams, current, url, max_bytes, timeout);
    if (r.status >= 200 && r.status <= 299) return std::move(r.body);
    // A redirect status without a target falls through to the HttpError below.
    if (is_followed_redirect(r.status) && r.location) {
      const std::string next = redirect_target(current, *r.location);
      validate_url(next);
      // The first redirect is not tested. A page that redirects to itself is counted up to 4, and
      // its fifth redirect throws. With different targets ten are recorded and the eleventh
      // redirect throws, even if it leads to one seen before.
      if (redirected) {
        const auto it = visited.find(next);
        if ((it != visited.end() && it->second >= MAX_REPEATS) || visited.size() >= MAX_REDIRECTIONS) {
          throw HttpError(static_cast<int>(r.status),
                          fmt::format("HTTP Error {}: The HTTP server returned a redirect error that would lead to "
                                      "an infinite loop.\nThe last 30x error message was:\n{}",
                                      r.status, r.reason));
        }
      }
      redirected = true;
      ++visited[next];
      current = next;
      continue;
    }
    // The server's own wording is used from status 400 up, when there is any; a 304 is reported as
    // "HTTP 304".
    const std::string reason = r.status >= 400 && !r.reason.empty() ? r.reason : fmt::format("HTTP {}", r.status);
    throw HttpError(static_cast<int>(r.status), fmt::format("HTTP Error {}: {}", r.status, reason));
  }
}

// The size limit applies to the bytes received, before the text is made valid UTF-8.
std::string safe_fetch_text(const std::string& url, std::size_t max_bytes, double timeout) {
  return support::utf8_sanitize(safe_fetch(url, max_bytes, timeout));
}

void check_graph_file_size_cap(const std::string& path) {
  const std::uint64_t cap = detail::max_graph_file_bytes();
  struct stat st {};
  // A file that cannot be examined passes, since this check is about size alone. A file exactly as
  // large as the cap passes too.
  if (::stat(path.c_str(), &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) {
    throw ValueError(
        fmt::format("graph file {} is {} bytes, exceeds {}-byte cap\n"
                    "(set KELVORA_MAX_GRAPH_BYTES=<bytes> or KELVORA_MAX_GRAPH_BYTES=<N>GB to raise the limit)",
                    path, group_digits(size), group_digits(cap)));
  }
}

std::string validate_graph_path(const std::string& path, const std::optional<std::string>& base) {
  const std::string resolved = support::resolve_path(path);
  std::string chosen;
  if (base) {
    chosen = *base;
  } else {
    const std::string& out_name = KELVORA_OUT_NAME();
    // Climbs from the path to the root and takes the nearest component named like the output
    // folder: by default /work/kelvora-out/graph.json gives /work/kelvora-out. The name is tested
    // before the root ends the loop. Without a match the configured folder is the base.
    for (std::string p = resolved;; p = support::path_parent(p)) {
      if (!out_name.empty() && support::path_name(p) == out_name) {
        chosen = p;
        break;
      }
      if (p == "/") break;
    }
    if (chosen.empty()) chosen = KELVORA_OUT();
  }
  // The base is resolved like the path itself, so that the containment test compares two paths of
  // the same form.
  const std::string base_dir = support::resolve_path(chosen);
  if (!exists(base_dir)) {
    throw ValueError(
        fmt::format("Graph base directory does not exist: {}. Run /kelvora first to build the graph.", base_dir));
  }
  if (!path_inside(resolved, base_dir)) {
    throw ValueError(
        fmt::format("Path {} escapes the allowed directory {}. Only paths inside kelvora-out/ are permitted.",
                    support::quoted(path), base_dir));
  }
  // Tested last, so a path outside the base gets the same error whether or not the file exists.
  if (!exists(resolved)) throw OSError(fmt::format("Graph file not found: {}", resolved), ErrorKind::FileNotFound);
  return resolved;
}

// Unlike sanitize_string, this does not escape HTML characters; text headed for a page still needs
// that.
std::string sanitize_label(std::string_view text) { return strip_controls_and_cut(text, detail::MAX_LABEL_LEN); }
std::string sanitize_label(const std::string& text) { return sanitize_label(std::string_view(text)); }
std::string sanitize_label(const char* text) { return text ? sanitize_label(std::string_view(text)) : std::string(); }

// Null becomes an empty label and not the word "null"; other values that are not strings go
// through their plain text.
std::string sanitize_label(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return sanitize_label(std::string_view(value.get_ref<const std::string&>()));
  return sanitize_label(std::string_view(support::plain_text(value)));
}

// Builds a new object and leaves the source alone: keys and strings go through sanitize_string,
// numbers and booleans are copied, and longer arrays are cut to METADATA_MAX_LIST_ITEMS. Input
// that is not an object gives an empty one. The loop advances the top frame by one member, and
// `place` fills that member's slot or opens a frame for it.
Json sanitize_metadata(const Json& metadata) {
  Json out = Json::object();
  if (!metadata.is_object()) return out;

  // Iterative so that any depth of nesting is safe. A frame's destination lives
  // inside its parent's storage, which does not change while the frame is open.
  struct Frame {
    const Json* src;
    Json* dst;
    // Objects advance through `it`, arrays through `index` up to `end`.
    Json::const_iterator it;
    std::size_t index;
    std::size_t end;
    // Key positions of a large map: the ordered map's own lookup is a linear scan.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> keys;
  };
  constexpr std::size_t indexed_from = 32;
  std::vector<Frame> stack;

  // The slot must already hold an empty container of the same kind as `v`, which `place` and the
  // initial value of `out` provide.
  const auto open = [&stack](const Json& v, Json& slot) {
    Frame f{&v, &slot, v.cbegin(), 0, 0, nullptr};
    if (v.is_array()) {
      f.end = std::min(v.size(), detail::METADATA_MAX_LIST_ITEMS);
      slot.get_ref<Json::array_t&>().reserve(f.end);
    } else if (v.size() >= indexed_from) {
      f.keys = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    }
    stack.push_back(std::move(f));
  };
  // Fills `slot` with a scalar's sanitised value, or prepares a container and opens its frame.
  const auto place = [&open](const Json& v, Json& slot) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::boolean:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float: slot = v; break;
      case Json::value_t::string: slot = sanitize_string(v.get_ref<const std::string&>()); break;
      case Json::value_t::object:
        slot = Json::object();
        open(v, slot);
        break;
      case Json::value_t::array:
        slot = Json::array();
        open(v, slot);
        break;
      default: slot = sanitize_string(support::plain_text(v)); break;
    }
  };

  open(metadata, out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.src->is_object()) {
      if (f.it == f.src->cend()) {
        stack.pop_back();
        continue;
      }
      std::string key = sanitize_string(f.it.key());
      const Json& value = f.it.value();
      // Advanced before `place` is called, which may push a frame and reallocate the stack,
      // leaving `f` dangling. `value` stays valid because it refers to the source.
      ++f.it;
      // A key made up of control characters alone is empty by now, and its member is dropped with
      // it.
      if (key.empty()) continue;
      // A key met again keeps the first member's position: the later value wins there.
      Json* slot;
      if (f.keys) {
        auto& members = static_cast<Json::object_t::Container&>(f.dst->get_ref<Json::object_t&>());
        // A new key is recorded with the present member count, the position it takes when appended
        // on the next line. Appending to the container directly avoids the map's linear lookup.
        // The index copies the key, so it can be moved afterwards.
        const auto [pos, fresh] = f.keys->try_emplace(key, members.size());
        if (fresh) members.emplace_back(std::move(key), Json());
        slot = &members[pos->second].second;
      } else {
        slot = &(*f.dst)[key];
      }
      place(value, *slot);
    } else {
      if (f.index >= f.end) {
        stack.pop_back();
        continue;
      }
      const Json& value = (*f.src)[f.index++];
      // The null holds the place, so that `place` has a slot inside the array to fill or to open a
      // frame on.
      f.dst->push_back(Json());
      place(value, f.dst->back());
    }
  }
  return out;
}

}  // namespace kelvora::foundation
