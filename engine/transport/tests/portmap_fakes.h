/*
 * Lets a test play the router's side of port mapping. A derived start() binds a socket, stores the
 * handler and passes serve() a callback, which the polling thread runs for each datagram or
 * connection. The callback records the request under the mutex, then calls the handler without it
 * and sends the result. Tests read copies of the records through locking getters. The thread uses
 * members of the derived object, so it has to be joined before they go away.
 */
#pragma once
// Loopback stand-ins for a home router: a UDP responder (PCP, NAT-PMP or SSDP) and a
// small HTTP server (the IGD description and its SOAP control). Each runs its own
// thread on a socket bound to a 127.x address and records what it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/addr.h"
#include "transport/udp.h"

namespace wxr::testing {

// Returns a descriptor the caller owns, or -1. A failed socket() also ends up there, since bind()
// then fails on the bad descriptor. The address must be IPv4 to match AF_INET.
inline int bound_socket(int type, const SocketAddr& at) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  const socklen_t len = udp::to_sockaddr(at, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells which port the kernel picked after a bind to port 0. The descriptor must be a bound
// socket, because the converted address is dereferenced unchecked.
inline std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return udp::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port;
}

inline void send_udp(int fd, ByteView b, const SocketAddr& to) {
  sockaddr_storage ss{};
  const socklen_t len = udp::to_sockaddr(to, ss);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// A thread that polls one socket until stopped.
class Serving {
 public:
  Serving() = default;
  // The thread captures this, so the object must stay where it is; deleting the copy also rules
  // out moves.
  Serving(const Serving&) = delete;
  ~Serving() { stop(); }
  // Joins before closing, so the thread never polls a descriptor number that has been closed and
  // perhaps reused. A second call finds nothing left to do, which lets both the derived and the
  // base destructor call it. Calling it from a handler would make the thread join itself.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 protected:
  // The descriptor and port are set before the thread starts, so the thread reads them without a
  // lock and port() is valid once start() has returned true. An earlier thread must be stopped
  // first: assigning over a joinable std::thread ends the program.
  void serve(int fd, std::function<void(int)> on_ready) {
    stop_ = false;
    fd_ = fd;
    port_ = port_of(fd);
    thread_ = std::thread([this, on_ready = std::move(on_ready)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 10 ms timeout bounds how long an idle thread takes to notice stop_.
        if (::poll(&p, 1, 10) == 1) on_ready(fd_);
      }
    });
  }
  // Guards the records that the serving thread writes and the test reads.
  std::mutex m_;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers each datagram with what the handler returns (nothing: silence).
class FakeUdp : public Serving {
 public:
  using Handler = std::function<std::vector<Bytes>(const Bytes& request, std::size_t nth,
                                                   const SocketAddr& from)>;
  // The serving thread reads this object's members: stop it before they are destroyed.
  ~FakeUdp() { stop(); }
  // Binds `ip` with `port` (0: any).
  bool start(const std::string& ip, std::uint16_t port, Handler h) {
    const int fd = bound_socket(SOCK_DGRAM, *SocketAddr::parse(ip + ":" + std::to_string(port)));
    if (fd < 0) return false;
    // Must come before serve(), as a datagram can reach the handler as soon as the thread runs.
    handler_ = std::move(h);
    serve(fd, [this](int s) { on_datagram(s); });
    return true;
  }
  std::vector<Bytes> received() {
    std::lock_guard lk(m_);
    return received_;
  }
  std::optional<SocketAddr> last_source() {
    std::lock_guard lk(m_);
    return last_;
  }

 private:
  void on_datagram(int s) {
    // A datagram longer than 4096 bytes is cut to that size; an empty one still counts as a
    // request.
    Bytes buf(4096);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const auto n = ::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return;
    buf.resize(static_cast<std::size_t>(n));
    const SocketAddr from = *udp::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    std::size_t nth;
    {
      std::lock_guard lk(m_);
      received_.push_back(buf);
      last_ = from;
      nth = received_.size() - 1;
    }
    // The handler runs unlocked, so it may call received() itself, which already includes this
    // request. nth counts from 0.
    for (const auto& reply : handler_(buf, nth, from)) send_udp(s, reply, from);
  }
  Handler handler_;
  std::vector<Bytes> received_;
  std::optional<SocketAddr> last_;
};

// Reads one request per connection (headers and a Content-Length body), answers with
// the handler's text and closes.
class FakeHttp : public Serving {
 public:
  using Handler = std::function<std::string(const std::string& request)>;
  ~FakeHttp() { stop(); }
  bool start(const std::string& ip, Handler h) {
    const int fd = bound_socket(SOCK_STREAM, *SocketAddr::parse(ip + ":0"));
    if (fd < 0 || ::listen(fd, 8) != 0) return false;
    handler_ = std::move(h);
    serve(fd, [this](int s) { on_connection(s); });
    return true;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  static std::string read_request(int c) {
    std::string req;
    char buf[4096];
    for (;;) {
      // Searches everything read so far, because the blank line may be split between two reads.
      const auto head_end = req.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body = 0;
        if (auto cl = req.find("Content-Length: "); cl != std::string::npos) {
          // 16 is the length of "Content-Length: ", matched in exactly this spelling. With the
          // headers ending at offset 100 and a length of 20, the request is complete at 124 bytes.
          body = std::stoul(req.substr(cl + 16));
        }
        if (req.size() >= head_end + 4 + body) return req;
      }
      pollfd p{c, POLLIN, 0};
      // The two seconds apply to each wait, not to the whole request. On a timeout or an early
      // close the part read so far is returned, and it is still recorded and answered.
      if (::poll(&p, 1, 2000) != 1) return req;
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return req;
      req.append(buf, static_cast<std::size_t>(n));
    }
  }
  void on_connection(int s) {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const std::string req = read_request(c);
    {
      std::lock_guard lk(m_);
      requests_.push_back(req);
    }
    const std::string answer = handler_(req);
    std::size_t off = 0;
    while (off < answer.size()) {
      // send() may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up into an error instead of a SIGPIPE that would kill the test process.
      const auto n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
  Handler handler_;
  std::vector<std::string> requests_;
};

}  // namespace wxr::testing
