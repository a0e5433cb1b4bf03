/*
 * Plays an HTTP server for client tests. start() opens the listener and a wake pipe, run() polls
 * both, and serve() takes one connection from its request bytes to the reply. serve() runs on the
 * accepting thread for a script and on a new thread for a responder, so the request list and the
 * stop flag are shared under mu_. Shutdown sets the flag, wakes both kinds of waiting thread,
 * joins them and only then closes the descriptors.
 */
#pragma once
// A fake HTTP/1.1 service on 127.0.0.1 (ephemeral port) that records every
// request (request line, headers, body) and answers from a script: the replies
// in order, the last one repeated, one connection at a time; or from a responder
// that looks at each request, every connection on a thread of its own. Closed
// after each reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  // A repeated header keeps its last value here; header_lines keeps each one.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::pair<std::string, std::string>> header_lines;  // as sent, in order
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  double delay_seconds = 0;  // held back this long (cut short when the service stops)
  static FakeReply json(std::string body, int status = 200, std::vector<std::string> headers = {}) {
    return FakeReply{status, std::move(body), std::move(headers)};
  }
};

class FakeHttpService {
 public:
  using Responder = std::function<FakeReply(const FakeRequest&)>;
  explicit FakeHttpService(std::vector<FakeReply> script) : script_(std::move(script)) {
    // serve() picks a reply with script_.size() - 1, which would wrap round for an empty script.
    if (script_.empty()) throw std::runtime_error("empty script");
    start();
  }
  // Called on the connection's thread, concurrently for concurrent requests.
  explicit FakeHttpService(Responder responder) : responder_(std::move(responder)) { start(); }
  ~FakeHttpService() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    // Ends a delay that serve() is sitting out, so the joins below need not wait for its full
    // length.
    stopped_.notify_all();
    // poll() in run() has no timeout; this byte is what wakes it.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    thread_.join();
    // No lock is needed: the accepting thread, which adds to this list, has been joined above.
    for (std::thread& t : connections_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Gives a copy, so a test can walk it while other connections still add requests.
  std::vector<FakeRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  FakeRequest last() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (requests_.empty()) throw std::runtime_error("no request received");
    return requests_.back();
  }

 private:
  void start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::pipe(wake_) != 0) {
      throw std::runtime_error("fake service cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      // The pipe is checked before the listener, so a connection still queued at shutdown is not
      // accepted.
      if (fds[1].revents) return;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      if (responder_) {
        connections_.emplace_back([this, fd] {
          serve(fd);
          ::close(fd);
        });
        continue;
      }
      serve(fd);
      ::close(fd);
    }
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serve(int fd) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    // The head may come in several reads, and the last of them may already hold the start of the
    // body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A client that closes before its head is complete leaves no entry in requests_.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    FakeRequest req;
    const std::string head = data.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    const std::string request_line = head.substr(0, pos);
    const std::size_t sp1 = request_line.find(' ');
    // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, so 6 characters are taken from position 4.
    const std::size_t sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos && pos < head.size()) {
      // pos stands on the CRLF before the line to be read, hence the + 2. On the last header next
      // is npos: the line takes the rest of the head and the loop ends.
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.header_lines.emplace_back(line.substr(0, colon), value);
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = next;
    }
    std::size_t length = 0;
    // Without this header length stays 0, and the body is whatever arrived along with the head.
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    FakeReply reply;
    // Called without mu_ held, so responders can run side by side and may themselves call
    // requests() or last().
    if (responder_) reply = responder_(req);
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The number of requests recorded so far is the index. With two replies, the third request
      // gives min(2, 1) = 1, the last reply again.
      if (!responder_) reply = script_[std::min(requests_.size(), script_.size() - 1)];
      // Recorded before the delay and the send, so a client that has its reply can count on
      // finding its request here.
      requests_.push_back(std::move(req));
      // The wait gives up mu_ while it sleeps, so requests() stays usable during a delay. If the
      // service stops meanwhile, the connection is closed with no reply.
      if (reply.delay_seconds > 0 &&
          stopped_.wait_for(lock, std::chrono::duration<double>(reply.delay_seconds), [this] { return stop_; }))
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
    for (const std::string& h : reply.headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a write to a client that hung up into an error return instead of a
      // SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::vector<FakeReply> script_;
  Responder responder_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  bool stop_ = false;  // under mu_
  std::condition_variable stopped_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only
};

}  // namespace kelvora::testing
