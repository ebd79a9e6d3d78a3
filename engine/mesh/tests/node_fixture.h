#pragma once
// Real mesh nodes on one runtime over loopback TCP, an event recorder, a bare TCP
// peer that reads the node's frames, and a polling wait.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mesh/node.h"
#include "transport/udp.h"

namespace wxr::mesh::testing {

// Polls `done` every 5 ms until it holds or `limit` passes.
template <class P>
bool eventually(P done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Recorder {
  mutable std::mutex m;
  std::vector<Event> events;

  EventHandler handler() {
    return [this](const Event& e) {
      std::lock_guard lk(m);
      events.push_back(e);
    };
  }
  template <class T>
  std::vector<T> of() const {
    std::lock_guard lk(m);
    std::vector<T> out;
    for (const Event& e : events) {
      if (e.is<T>()) out.push_back(e.as<T>());
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lk(m);
    return events.size();
  }
};

inline SocketAddr loop4(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }
inline SocketAddr loop6(std::uint16_t port) {
  ByteArray<16> ip{};
  ip[15] = 1;
  return SocketAddr::v6(ip, port);
}
// ::ffff:127.0.0.1
inline SocketAddr mapped_loop(std::uint16_t port) { return loop4(port).mapped(); }

inline MeshNode start_node(runtime::Runtime& rt, Recorder* rec = nullptr, AcceptFilter filter = {},
                           NodeOptions options = {}, RouterConfig config = {},
                           std::uint16_t port = 0) {
  auto node = rt.block_on(MeshNode::start(port, config, rec ? rec->handler() : EventHandler{},
                                          std::move(filter), std::move(options)));
  return std::move(node.value().value());
}

inline std::expected<std::uint64_t, NodeError> connect(runtime::Runtime& rt, MeshNode& node,
                                                       const SocketAddr& to,
                                                       std::string name = "ip") {
  return rt.block_on(node.connect(to, std::move(name))).value();
}

// A plain blocking TCP client standing in for a peer.
class BarePeer {
 public:
  explicit BarePeer(const SocketAddr& to) {
    sockaddr_storage ss{};
    const socklen_t len = udp::to_sockaddr(to, ss);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
  }
  BarePeer(BarePeer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  ~BarePeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool connected() const { return connected_; }

  // Bytes received within `limit`: empty with `eof` set when the node closed the
  // connection, empty without it when nothing came.
  Bytes read(std::chrono::milliseconds limit, bool* eof = nullptr) {
    if (eof) *eof = false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    Bytes buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      if (eof) *eof = true;
      return {};
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // True when the node admitted the connection (its Hello arrives), false when it
  // closed it.
  bool admitted(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool eof = false;
    return !read(limit, &eof).empty();
  }
  bool write(ByteView bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The local port, to find this peer in a node's link table.
  [[nodiscard]] std::uint16_t local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    auto a = udp::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    return a ? a->port : 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace wxr::mesh::testing
