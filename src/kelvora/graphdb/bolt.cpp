/*
 * Opens a Bolt session over plain TCP or TLS and exchanges PackStream messages cut into
 * length-prefixed chunks. The constructor parses the URI, connects, starts TLS if asked, agrees a
 * version and logs in, in that order, because each step uses the socket state left by the one
 * before. After that, a request goes out through send, and summary reads replies through receive
 * until one ends the request. Replies carry no request id here, so they must be read in the order
 * the requests were sent. The session owns its socket and TLS state through io_; a FAILURE,
 * IGNORED or unexpected reply resets it, and later sends then throw.
 */
#include "kelvora/graphdb/bolt.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvora/graphdb/endpoint.hpp"
#include "kelvora/graphdb/packstream.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graphdb {

namespace {

constexpr std::uint8_t HELLO = 0x01, GOODBYE = 0x02, RUN = 0x10, PULL = 0x3F, LOGON = 0x6A;
constexpr std::uint8_t SUCCESS = 0x70, RECORD = 0x71, IGNORED = 0x7E, FAILURE = 0x7F;
// Limits each single wait for the socket, not a whole message or query: a server that keeps
// sending bytes can take longer in total.
constexpr int IO_TIMEOUT_MS = 60000;
constexpr const char* USER_AGENT = "kelvora/1.0";

}  // namespace

BoltUri parse_bolt_uri(const std::string& uri) {
  BoltUri out;
  const auto sep = uri.find("://");
  if (sep == std::string::npos) throw ValueError(fmt::format("Invalid Bolt URI '{}'", uri));
  std::string scheme = uri.substr(0, sep);
  // The suffix sets the TLS flags and is then cut off, so "neo4j+ssc" becomes "neo4j" with tls
  // true and verify false. Only the bare scheme is compared below, while the error message quotes
  // the scheme as it was given.
  if (support::ends_with(scheme, "+ssc")) {
    out.tls = true, out.verify = false, scheme.resize(scheme.size() - 4);
  } else if (support::ends_with(scheme, "+s")) {
    out.tls = true, scheme.resize(scheme.size() - 2);
  }
  if (scheme != "bolt" && scheme != "neo4j") throw ValueError(fmt::format("Unsupported URI scheme '{}'", uri.substr(0, sep)));
  out.scheme = scheme;
  std::string authority = uri.substr(sep + 3);
  // Path, query and fragment are dropped before parsing: "host:7688/db" passes on "host:7688".
  // With none of these characters, find_first_of gives npos and substr keeps the whole authority.
  const Endpoint endpoint = parse_endpoint(authority.substr(0, authority.find_first_of("/?#")), 7687, uri);
  out.host = endpoint.host;
  out.port = endpoint.port;
  return out;
}

struct BoltSession::Io {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  // The SSL object goes before its context and the descriptor last. SSL_set_fd does not hand over
  // ownership of the descriptor, so it is closed here. Because Io holds all three, a constructor
  // that throws halfway still releases what was opened.
  ~Io() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Throws on timeout or a real poll error. An interrupted poll returns as if ready, and the
  // caller's send or recv then does the waiting.
  void wait(short events) const {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, IO_TIMEOUT_MS);
    if (r == 0) throw TimeoutError("Bolt: the server did not answer in time");
    if (r < 0 && errno != EINTR) throw_os_error(errno, "Bolt: poll");
  }

  void write_all(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      if (ssl) {
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) throw UrlError("Bolt: TLS write failed");
        done += static_cast<std::size_t>(n);
        continue;
      }
      // One send may take only part of the data, so the loop resumes at done. MSG_NOSIGNAL turns a
      // write to a closed peer into an error instead of a SIGPIPE that would end the process.
      wait(POLLOUT);
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw UrlError(fmt::format("Bolt: connection lost ({})", std::strerror(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
  }

  void read_exact(char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n;
      if (ssl) {
        // Bytes already decrypted sit inside the SSL object, where poll cannot see them; waiting
        // on the socket then could time out although data is at hand.
        if (SSL_pending(ssl) == 0) wait(POLLIN);
        n = SSL_read(ssl, out + done, static_cast<int>(size - done));
        if (n <= 0) {
          const int err = SSL_get_error(ssl, static_cast<int>(n));
          if (err == SSL_ERROR_WANT_READ) continue;
          throw UrlError("Bolt: the server closed the connection");
        }
      } else {
        wait(POLLIN);
        n = ::recv(fd, out + done, size - done, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A recv result of 0 means the peer closed the stream; size bytes are still owed, so it is
        // an error here.
        if (n <= 0) throw UrlError("Bolt: the server closed the connection");
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

namespace {

int connect_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw UrlError(fmt::format("Cannot resolve address {}:{} ({})", host, port, gai_strerror(rc)));
  }
  int fd = -1;
  int last = 0;
  // Tries the resolved addresses, IPv4 or IPv6, in the resolver's order and keeps the first that
  // connects. A failed one is closed and fd goes back to -1, which is how the check after the loop
  // recognises total failure.
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    last = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw UrlError(fmt::format("Couldn't connect to {}:{} ({})", host, port, std::strerror(last)));
  // The TLS handshake and SSL_write do not call wait, so these socket timeouts of 60 seconds are
  // what bounds them.
  timeval tv{IO_TIMEOUT_MS / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void start_tls(BoltSession::Io& io, const BoltUri& uri) {
  io.ctx = SSL_CTX_new(TLS_client_method());
  if (!io.ctx) throw UrlError("Bolt: cannot set up TLS");
  SSL_CTX_set_min_proto_version(io.ctx, TLS1_2_VERSION);
  if (uri.verify) {
    SSL_CTX_set_default_verify_paths(io.ctx);
    SSL_CTX_set_verify(io.ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(io.ctx, SSL_VERIFY_NONE, nullptr);
  }
  io.ssl = SSL_new(io.ctx);
  SSL_set_fd(io.ssl, io.fd);
  SSL_set_tlsext_host_name(io.ssl, uri.host.c_str());
  // Chain verification alone would accept a valid certificate issued for another host; this ties
  // it to the URI's host and must be set before the handshake.
  if (uri.verify) SSL_set1_host(io.ssl, uri.host.c_str());
  if (SSL_connect(io.ssl) != 1) {
    // The verify result tells a rejected certificate from any other handshake failure, so the
    // message can name the reason.
    const long verify = SSL_get_verify_result(io.ssl);
    throw UrlError(verify != X509_V_OK
                       ? fmt::format("Bolt: TLS certificate of {} refused ({})", uri.host,
                                     X509_verify_cert_error_string(verify))
                       : fmt::format("Bolt: TLS handshake with {} failed", uri.host));
  }
}

std::string version_label(BoltVersion v) { return fmt::format("{}.{}", v.major, v.minor); }

}  // namespace

BoltSession::BoltSession(const std::string& uri, const std::string& user, const std::string& password)
    : io_(std::make_unique<Io>()) {
  const BoltUri target = parse_bolt_uri(uri);
  io_->fd = connect_tcp(target.host, target.port);
  if (target.tls) start_tls(*io_, target);
  // Magic, then 5.4 with a range of 4 (down to 5.0), then 4.4.
  io_->write_all(std::string("\x60\x60\xB0\x17" "\x00\x04\x04\x05" "\x00\x00\x04\x04" "\x00\x00\x00\x00" "\x00\x00\x00\x00", 20));
  char agreed[4];
  io_->read_exact(agreed, 4);
  // The reply ends with minor, then major: 00 00 04 05 means 5.4. Four zero bytes mean no common
  // version, reported below as major 0.
  version_ = {static_cast<unsigned char>(agreed[3]), static_cast<unsigned char>(agreed[2])};
  const bool supported = (version_.major == 5 && version_.minor <= 4) || (version_.major == 4 && version_.minor == 4);
  if (!supported) {
    throw UrlError(version_.major == 0 ? "Bolt: the server offers none of the protocol versions asked for"
                                       : "Bolt: the server chose an unsupported version " + version_label(version_));
  }
  const Json auth = {{"scheme", "basic"}, {"principal", user}, {"credentials", password}};
  Json hello = {{"user_agent", USER_AGENT}};
  // From 5.1 on, credentials travel in a separate LOGON after HELLO; 5.0 and 4.4 expect them
  // inside HELLO itself.
  const bool logon = version_.major == 5 && version_.minor >= 1;
  if (!logon) {
    for (const auto& [k, v] : auth.items()) hello[k] = v;
  }
  if (version_.major == 5 && version_.minor >= 3) hello["bolt_agent"] = {{"product", USER_AGENT}};
  send(HELLO, Json::array({hello}));
  summary(nullptr);
  if (logon) {
    send(LOGON, Json::array({auth}));
    summary(nullptr);
  }
}

BoltSession::~BoltSession() {
  try {
    close();
  } catch (...) {
  }
}

// Safe to repeat: once io_ is empty, the call returns at once. GOODBYE is a courtesy, so a failure
// to send it is swallowed and the connection is dropped anyway.
void BoltSession::close() {
  if (!io_ || io_->fd < 0) return;
  try {
    send(GOODBYE, Json::array());
  } catch (...) {
  }
  io_.reset();
}

void BoltSession::send(std::uint8_t tag, const Json& fields) {
  if (!io_) throw UrlError("Bolt: the session is closed");
  std::string body;
  PackStruct s{tag, {}};
  for (const Json& f : fields) s.fields.push_back(f);
  pack_struct(body, s);
  std::string framed;
  // A chunk length is two big-endian bytes, so 65535 is the largest chunk. A body of 70000 bytes
  // goes out as chunks of 65535 and 4465, and the zero length after the loop ends the message.
  for (std::size_t at = 0; at < body.size(); at += 0xFFFF) {
    const std::size_t n = std::min<std::size_t>(0xFFFF, body.size() - at);
    framed += static_cast<char>(n >> 8), framed += static_cast<char>(n & 0xff);
    framed.append(body, at, n);
  }
  framed.append("\x00\x00", 2);
  io_->write_all(framed);
}

std::string BoltSession::receive() {
  std::string message;
  for (;;) {
    unsigned char head[2];
    io_->read_exact(reinterpret_cast<char*>(head), 2);
    const std::size_t n = (std::size_t{head[0]} << 8) | head[1];
    if (n == 0) {
      if (message.empty()) continue;  // a no-op chunk between messages
      return message;
    }
    const std::size_t at = message.size();
    message.resize(at + n);
    io_->read_exact(message.data() + at, n);
  }
}

// Returns the metadata of the SUCCESS that ends one request; records met on the way are appended,
// or discarded when records is null. Every other ending resets io_ and throws, so no leftover
// reply can be taken for the answer to a later request.
Json BoltSession::summary(Json* records) {
  for (;;) {
    const std::string message = receive();
    Unpacker reader(message);
    const PackStruct msg = reader.structure();
    const Json meta = msg.fields.empty() ? Json::object() : msg.fields[0];
    switch (msg.tag) {
      case RECORD:
        if (records) records->push_back(meta);
        continue;
      case SUCCESS:
        return meta;
      case FAILURE: {
        const std::string code = meta.is_object() && meta.contains("code") && meta["code"].is_string()
                                     ? meta["code"].get<std::string>()
                                     : "Neo.DatabaseError.General.UnknownError";
        const std::string text = meta.is_object() && meta.contains("message") && meta["message"].is_string()
                                     ? meta["message"].get<std::string>()
                                     : "";
        // The connection is left in a failed state: drop it.
        io_.reset();
        throw BoltFailure(code, text);
      }
      case IGNORED:
        io_.reset();
        throw BoltFailure("Neo.ClientError.Request.Ignored", "The request was ignored by the server");
      default:
        io_.reset();
        throw UrlError(fmt::format("Bolt: unexpected message 0x{:02X}", msg.tag));
    }
  }
}

Json BoltSession::run(const std::string& query, const Json& parameters) {
  // Both requests are sent before any reply is read, which saves a round trip. The first summary
  // takes RUN's reply, the second PULL's records and closing SUCCESS; n = -1 asks for all records.
  // If RUN fails, the first summary throws and PULL's reply goes with the dropped connection.
  send(RUN, Json::array({query, parameters, Json::object()}));
  send(PULL, Json::array({Json{{"n", -1}}}));
  summary(nullptr);
  Json records = Json::array();
  summary(&records);
  return records;
}

}  // namespace kelvora::graphdb
