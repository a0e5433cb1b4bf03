/*
 * Serves canned HTTP replies from a loopback port on one background thread, and builds the raw
 * responses and short-lived certificates that go with it. The thread accepts a connection, reads
 * the request head, records it, asks the handler for a reply and writes its pieces, then relays
 * bytes if the reply names a tunnel port. Connections are handled strictly one after another, so a
 * slow reply holds up the next client. A wake pipe is polled wherever the thread waits for a
 * connection, a delay or tunnel data; its byte is never read, so once the destructor writes it,
 * later polls see it too.
 */
#include "foundation/security_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "kelvora/support/process.hpp"

namespace kelvora::testing {

std::string security_http_response(int status, std::string_view reason, std::string_view body,
                                   const std::vector<std::string>& headers, bool close_delimited) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!close_delimited) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::optional<SecurityTlsFiles> security_make_certificate(const std::string& dir, const std::string& name) {
  if (support::which("openssl").empty()) return std::nullopt;
  SecurityTlsFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  support::ProcessOptions opts;
  // The arguments are passed as a list, one element each. -nodes leaves the key file unencrypted,
  // so the server can load it without a passphrase.
  opts.argv = {"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:prime256v1",
               "-nodes",
               "-keyout",
               files.key,
               "-out",
               files.cert,
               "-days",
               "2",
               "-subj",
               "/CN=" + name,
               "-addext",
               "subjectAltName=DNS:" + name};
  opts.timeout_seconds = 60;
  if (!support::run_process(opts).ok()) return std::nullopt;
  return files;
}

SecurityTestServer::SecurityTestServer(Handler handler, std::optional<SecurityTlsFiles> tls)
    : handler_(std::move(handler)) {
  // A client that stops reading (a refused oversized body) must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("TLS set-up of the test server failed");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below then overwrites addr with the real
  // one, which port() reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(wake_) != 0) {
    throw std::runtime_error("test server socket set-up failed");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last because run() uses the TLS context, the listening socket and the pipe
  // without a lock.
  thread_ = std::thread([this] { run(); });
}

SecurityTestServer::~SecurityTestServer() {
  // The flag is set before the byte is written, so a thread woken by the pipe already sees it. The
  // descriptors are closed only after the join, since the thread still polls them until then.
  stop_ = true;
  const char b = 'x';
  [[maybe_unused]] auto w = ::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<std::string> SecurityTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Returns true only if the whole delay passed: 0.25 seconds polls for 250 ms and a result of 0
// means nothing woke it. A wake byte or a poll error gives false, and the caller gives up the
// reply.
bool SecurityTestServer::wait_or_stop(double seconds) {
  pollfd p{wake_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0 && !stop_;
}

void SecurityTestServer::run() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the TLS handshake, so a client that rejects the certificate still shows up in
    // connections() although it leaves no entry in requests().
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

// Copies bytes both ways between the client and a local port until one side closes, a send falls
// short, 10 seconds pass without traffic or the server stops. Bytes in pending were already read
// from the client and must reach the upstream first.
void SecurityTestServer::relay(int fd, int port, const std::string& pending) {
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (up >= 0) ::close(up);
    return;
  }
  if (!pending.empty()) ::send(up, pending.data(), pending.size(), MSG_NOSIGNAL);
  char buf[1 << 14];
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {up, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, 10000) <= 0 || (fds[2].revents & POLLIN)) break;
    bool closed = false;
    for (int k = 0; k < 2 && !closed; ++k) {
      // A hang-up or error also leads to recv, whose result of 0 or less then ends the relay.
      // Index 1 - k is the opposite side: data from fd (0) goes to up (1) and the reverse.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fds[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
    }
    if (closed) break;
  }
  ::close(up);
}

void SecurityTestServer::serve(int fd) {
  // Five-second limits keep a silent client from blocking the only thread, and with it the
  // destructor's join, for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
  }
  const auto recv_some = [&](char* buf, int n) -> int {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  };
  const auto send_all = [&](const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      const int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 16));
      // SSL_write takes no MSG_NOSIGNAL flag, so the TLS path depends on SIGPIPE being ignored by
      // the constructor.
      const int n = ssl ? SSL_write(ssl, data.data() + off, chunk)
                        : static_cast<int>(::send(fd, data.data() + off, static_cast<size_t>(chunk), MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };

  std::string head;
  char buf[4096];
  // The whole head is searched after each read because the blank line can be split between two
  // reads. The limit is tested before reading, so head can exceed 65536 bytes by almost one
  // buffer, and it may also hold the start of a body.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 16)) {
    const int n = recv_some(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (!head.empty()) {
    {
      // The request is stored before any reply byte is sent, so a test that has its reply finds it
      // in requests(). The lock ends before the handler runs, which may therefore call requests()
      // itself.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(head);
    }
    const SecurityReply reply = handler_(head);
    bool sent = true;
    for (const auto& [delay, bytes] : reply.pieces) {
      // A zero delay skips the wait. A stop or failed write drops the remaining pieces and also
      // the tunnel.
      if ((delay > 0 && !wait_or_stop(delay)) || !send_all(bytes)) {
        sent = false;
        break;
      }
    }
    if (sent && reply.tunnel_port && !ssl) relay(fd, reply.tunnel_port, head.substr(head.find("\r\n\r\n") + 4));
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kelvora::testing
