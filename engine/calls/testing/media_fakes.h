#pragma once
// Test doubles for the media objects: a poster that records the jobs it is given, a
// client that records what those jobs send, and a front-end made of a real loopback
// UDP socket. Header-only; used by the call library's tests, fuzz targets and
// benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <vector>

#include "calls/media_client.h"

namespace wxr::calls::testing {

// A device id of one repeated byte.
inline PeerId pid(std::uint8_t b) {
  PeerId p;
  p.fill(b);
  return p;
}

struct Sent {
  PeerId peer;
  Bytes datagram;
  int tag;  // 10 meeting media, 7 the proxy, 6 / 9 meeting messages (reliable / not)
};

class RecordingClient final : public MediaClient {
 public:
  bool meet_media_send(const PeerId& peer, ByteView d) override {
    sent.push_back({peer, Bytes(d.begin(), d.end()), 10});
    return true;
  }
  bool media_send(const PeerId& peer, ByteView d) override {
    sent.push_back({peer, Bytes(d.begin(), d.end()), 7});
    return true;
  }
  // Meeting messages (tag 6 reliable, 9 unreliable) to the peers in connected; the
  // others are refused. Unacknowledged bytes come from unacked (0 when unnamed).
  bool meet_send(const PeerId& peer, ByteView d, bool reliable) override {
    if (!connected.contains(peer)) return false;
    sent.push_back({peer, Bytes(d.begin(), d.end()), reliable ? 6 : 9});
    return true;
  }
  std::optional<std::uint64_t> meet_unacked(const PeerId& peer) override {
    if (!connected.contains(peer)) return std::nullopt;
    const auto it = unacked.find(peer);
    return it == unacked.end() ? 0 : it->second;
  }
  bool has_conn(const PeerId& peer) override { return connected.contains(peer); }
  void connect_contact(const PeerId& peer) override { dialled.push_back(peer); }

  std::vector<Sent> sent;
  std::set<PeerId> connected;
  std::map<PeerId, std::uint64_t> unacked;
  std::vector<PeerId> dialled;
};

class RecordingPoster final : public MediaPoster {
 public:
  bool post(MediaJob job) const override {
    {
      std::lock_guard lk(m_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
  }
  // The jobs posted so far, taken out.
  std::vector<MediaJob> take() {
    std::lock_guard lk(m_);
    return std::exchange(jobs_, {});
  }
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lk(m_);
    return jobs_.size();
  }
  // Waits until at least n jobs are pending; false when the deadline passes first.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return jobs_.size() >= n; });
  }
  // Runs every pending job against c; how many ran.
  std::size_t run(MediaClient& c) {
    auto jobs = take();
    for (auto& j : jobs) j(c, 0);
    return jobs.size();
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::vector<MediaJob> jobs_;
  bool closed_ = false;
};

// A front-end: a non-blocking UDP socket on 127.0.0.1.
class FrontEnd {
 public:
  explicit FrontEnd(int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FrontEnd() { ::close(fd_); }
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }

  void send(std::uint16_t to, ByteView bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, waiting up to limit.
  std::optional<Bytes> recv(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    return try_recv();
  }
  std::optional<Bytes> try_recv() const {
    Bytes b(70000);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // Everything queued now.
  std::vector<Bytes> drain() const {
    std::vector<Bytes> out;
    while (auto b = try_recv()) out.push_back(std::move(*b));
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Polls pred every millisecond until it holds or limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(1000);
  }
  return true;
}

}  // namespace wxr::calls::testing
