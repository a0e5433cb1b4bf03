/*
 * Accepts loopback connections on a background thread and passes each client descriptor to the
 * handler, closing it once the handler returns or throws. The constructor is already listening
 * before it starts the thread, so a client may connect to port() at once. The two free functions
 * let a handler move a whole block over a stream socket, where one call may transfer only part of
 * it.
 */
#pragma once
// A test server on 127.0.0.1 with a port of the system's choosing: one thread hands
// each connection in turn to a handler until the server goes out of scope.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelvora::testing {

class FakePeer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit FakePeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // An exception that left the thread function would end the process, so it is dropped here
        // and the next connection is still served.
        try {
          handler_(client);
        } catch (...) {
        }
        ::close(client);
      }
    });
  }
  // The shutdown makes the blocked accept() fail, which ends the loop. A handler still at work
  // holds up the join until it returns.
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

inline bool read_exact(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, out + done, n - done, 0);
    // Zero means the other side closed early; out may then be partly filled.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

inline void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace kelvora::testing
