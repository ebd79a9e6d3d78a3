#pragma once
// What the tests against independent implementations share: starting a peer
// program as a child process (stopped when the handle goes), and plain blocking UDP
// sockets for the test's own probes. Every test runs inside a network namespace of
// its own (transport/tests/netns.h), so nothing it starts can reach past loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"

namespace wxr::interop {

// A child process; SIGTERM and a wait when the handle goes.
class Child {
 public:
  Child() = default;
  // Starts argv[0] (looked up on PATH) with its output appended to `log`.
  static Child start(const std::vector<std::string>& argv, const std::string& log = "/dev/null",
                     const std::string& dir = "") {
    Child c;
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return c;
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }
  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::copy_n(a.ip.begin(), 4, reinterpret_cast<std::uint8_t*>(&s->sin_addr));
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::copy_n(a.ip.begin(), 16, reinterpret_cast<std::uint8_t*>(&s->sin6_addr));
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

inline SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    ByteArray<4> o;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&s->sin_addr), 4, o.begin());
    return SocketAddr::v4(o, ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  ByteArray<16> o;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&s->sin6_addr), 16, o.begin());
  return SocketAddr::v6(o, ntohs(s->sin6_port)).unmapped();
}

// A child process spoken to in lines: the test writes to its stdin and reads its
// stdout; its stderr goes to `log`.
class LineChild {
 public:
  bool start(const std::vector<std::string>& argv, const std::string& dir,
             const std::string& log = "/dev/null") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0;
  }
  LineChild() = default;
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() {
    if (to_ >= 0) ::close(to_);  // end of input: the child exits on its own
    for (int i = 0; pid_ > 0 && i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  [[nodiscard]] int out_fd() const { return from_; }
  void send_line(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // Reads what is available; a complete line when one has arrived.
  std::optional<std::string> take_line() {
    char b[4096];
    pollfd p{from_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) break;
      buf_.append(b, static_cast<std::size_t>(n));
    }
    const auto eol = buf_.find('\n');
    if (eol == std::string::npos) return std::nullopt;
    std::string line = buf_.substr(0, eol);
    buf_.erase(0, eol + 1);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

// A blocking UDP socket bound to one address (port 0: any free port).
class Udp {
 public:
  explicit Udp(const SocketAddr& bind_to) {
    fd_ = ::socket(bind_to.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    const sockaddr_storage ss = to_sockaddr(bind_to, len);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] SocketAddr local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return from_sockaddr(ss);
  }
  void send(const SocketAddr& to, ByteView data) const {
    socklen_t len = 0;
    const sockaddr_storage ss = to_sockaddr(to, len);
    (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
  }
  // One datagram within `wait`, with its source; nothing on time-out.
  std::optional<std::pair<SocketAddr, Bytes>> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{from_sockaddr(ss), std::move(buf)};
  }

 private:
  int fd_ = -1;
};

}  // namespace wxr::interop
