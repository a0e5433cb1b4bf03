#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 (plain or TLS) that serves canned replies,
// one connection at a time, for the guarded-fetch tests.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kelvora::testing {

// Bytes written in order, each piece after its delay (seconds). With a tunnel
// port the connection is then relayed to 127.0.0.1:tunnel_port (a CONNECT proxy).
struct SecurityReply {
  std::vector<std::pair<double, std::string>> pieces;
  int tunnel_port = 0;
  static SecurityReply of(std::string raw) { return SecurityReply{{{0.0, std::move(raw)}}}; }
};

// "HTTP/1.1 {status} {reason}" with the extra header lines, a Content-Length unless
// `close_delimited` (then the body ends when the connection closes), and the body.
std::string security_http_response(int status, std::string_view reason, std::string_view body,
                                   const std::vector<std::string>& headers = {}, bool close_delimited = false);

struct SecurityTlsFiles {
  std::string cert;
  std::string key;
};

// A self-signed certificate for DNS name `name` made with the openssl command line
// in `dir`; nothing when the program is missing or fails.
std::optional<SecurityTlsFiles> security_make_certificate(const std::string& dir, const std::string& name);

class SecurityTestServer {
 public:
  // Gets the request head (request line and headers), returns the reply.
  using Handler = std::function<SecurityReply(const std::string& request)>;
  explicit SecurityTestServer(Handler handler, std::optional<SecurityTlsFiles> tls = std::nullopt);
  ~SecurityTestServer();
  SecurityTestServer(const SecurityTestServer&) = delete;
  SecurityTestServer& operator=(const SecurityTestServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

 private:
  void run();
  void serve(int fd);
  bool wait_or_stop(double seconds);
  void relay(int fd, int port, const std::string& pending);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kelvora::testing
