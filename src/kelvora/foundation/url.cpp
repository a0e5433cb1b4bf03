/*
 * Splits a URL into its parts, reads host and port out of the network part, and joins the parts
 * again. The netloc from split_url goes to host_info, whose port text url_port turns into a
 * number; unsplit_url is the way back from a split URL. Nothing is shared between calls, and
 * malformed brackets or ports are reported as ValueError. The way back is not exact, since
 * split_url drops some characters and unsplit_url leaves out empty query and fragment marks.
 */
#include "kelvora/foundation/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "kelvora/foundation/security.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(unsigned char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

[[noreturn]] void invalid_ipv6_url() { throw ValueError("Invalid IPv6 URL"); }

void check_bracketed_netloc(std::string_view netloc) {
  const auto at = netloc.rfind('@');
  const std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  const auto open = hostport.find('[');
  if (open != std::string_view::npos) {
    if (open != 0) invalid_ipv6_url();
    const std::string_view bracketed = hostport.substr(open + 1);
    const auto close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view rest = bracketed.substr(close + 1);
      if (!rest.empty() && rest.front() != ':') invalid_ipv6_url();
    }
  } else {
    // Here the brackets stood in the user info. A host cut at its first colon cannot be IPv6 text,
    // so the test below refuses it.
    host = hostport.substr(0, hostport.find(':'));
  }
  const auto ip = detail::parse_ip(host);
  if (!ip || ip->v4) invalid_ipv6_url();
}

}  // namespace

SplitUrl split_url(std::string_view raw) {
  std::string s;
  s.reserve(raw.size());
  std::size_t b = 0;
  while (b < raw.size() && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  for (std::size_t i = b; i < raw.size(); ++i) {
    if (raw[i] != '\t' && raw[i] != '\r' && raw[i] != '\n') s.push_back(raw[i]);
  }

  SplitUrl u;
  std::string_view rest = s;
  const auto colon = rest.find(':');
  // A colon counts as the end of a scheme only after a letter and permitted characters. "1a:b"
  // stays a path, while "localhost:80" gives scheme "localhost" and path "80".
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(static_cast<unsigned char>(rest[0])) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return is_scheme_char(static_cast<unsigned char>(c)); })) {
    u.scheme = support::ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    // The search starts behind the two slashes, and a path is not required: "//h?q" gives netloc
    // "h", an empty path and query "q".
    const auto delim = rest.find_first_of("/?#", 2);
    u.netloc = std::string(rest.substr(2, delim == std::string_view::npos ? std::string_view::npos : delim - 2));
    rest = delim == std::string_view::npos ? std::string_view{} : rest.substr(delim);
    const bool has_open = u.netloc.find('[') != std::string::npos;
    const bool has_close = u.netloc.find(']') != std::string::npos;
    if (has_open != has_close) invalid_ipv6_url();
    if (has_open) check_bracketed_netloc(u.netloc);
  }
  // The fragment is cut off before the query is looked for, so a question mark after "#" belongs
  // to the fragment: "a#b?c" has no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

// Picks the parts out without validating them. The last "@" ends the user info, so "a@b@c" has
// host "c", and "h:" counts as having no port.
HostInfo host_info(std::string_view netloc) {
  HostInfo h;
  const auto at = netloc.rfind('@');
  const std::string_view info = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host, port;
  if (const auto open = info.find('['); open != std::string_view::npos) {
    const std::string_view bracketed = info.substr(open + 1);
    const auto close = bracketed.find(']');
    host = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view after = bracketed.substr(close + 1);
      if (const auto c = after.find(':'); c != std::string_view::npos) port = after.substr(c + 1);
    }
  } else {
    const auto c = info.find(':');
    host = info.substr(0, c);
    if (c != std::string_view::npos) port = info.substr(c + 1);
  }
  if (!host.empty()) {
    // A zone name is case-sensitive; only the address part is lower-cased.
    const auto pct = host.find('%');
    const std::string_view addr = host.substr(0, pct);
    std::string name = support::is_valid_utf8(addr) ? support::to_lower(addr) : support::ascii_lower(addr);
    // The zone is put back as written: "[FE80::1%Eth0]" gives "fe80::1%Eth0".
    if (pct != std::string_view::npos) name.append(host.substr(pct));
    h.hostname = std::move(name);
  }
  if (!port.empty()) h.port = std::string(port);
  return h;
}

std::string unsplit_url(const SplitUrl& u) {
  std::string url = u.path;
  static constexpr std::array<std::string_view, 12> uses_netloc{"http",   "https", "ftp",  "file", "gopher", "nntp",
                                                                "telnet", "imap",  "wais", "ws",   "wss",    "sftp"};
  const bool netloc_scheme =
      !u.scheme.empty() && std::find(uses_netloc.begin(), uses_netloc.end(), u.scheme) != uses_netloc.end();
  if (!u.netloc.empty() || (netloc_scheme && url.substr(0, 2) != "//")) {
    // Without this slash the path would run into the host: "h" and "p" must give "//h/p".
    if (!url.empty() && url.front() != '/') url.insert(url.begin(), '/');
    url = "//" + u.netloc + url;
  }
  if (!u.scheme.empty()) url = u.scheme + ":" + url;
  if (!u.query.empty()) url += "?" + u.query;
  if (!u.fragment.empty()) url += "#" + u.fragment;
  return url;
}

std::optional<int> url_port(const HostInfo& host) {
  if (!host.port) return std::nullopt;
  const std::string& text = *host.port;
  // The limit of five digits also keeps std::stoi within range; "99999" gets through and fails the
  // range test below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ValueError("Port could not be cast to integer value as '" + text + "'");
  const int port = std::stoi(text);
  if (port > 65535) throw ValueError("Port out of range 0-65535");
  return port;
}

}  // namespace kelvora::foundation
