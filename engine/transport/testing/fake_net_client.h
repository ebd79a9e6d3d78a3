#pragma once
// A small client engine for driving the network task in tests and benchmarks. It
// records what it is handed, sends what a test queues, can echo every datagram back
// and can pump a numbered exchange (with resends) toward a peer.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "transport/net_client.h"

namespace wxr::testing {

// The parts of a test client that never reach the network: no STUN, no mapped
// address, the shared state and the IP-protection flag kept as they are set.
class QuietNetParts {
 public:
  void set_ip_protect(std::uint64_t, bool on) { ip_protect_ = on; }
  udp::NetShared& net() { return net_; }
  bool stun_allowed() { return false; }
  std::uint64_t next_stun_probe() { return 0; }
  void stun_probe(std::uint64_t, std::vector<SocketAddr>) {}
  bool ip_protect() { return ip_protect_; }
  void set_mapped(std::uint64_t, std::optional<SocketAddr>) {}

 protected:
  udp::NetShared net_;
  bool ip_protect_ = false;
};

struct FakeEvent {
  std::uint64_t n = 0;
};

class FakeNetClient : public QuietNetParts {
 public:
  using Event = FakeEvent;

  // Numbered datagrams to a peer that echoes them: at most `window` unanswered,
  // each resent when unanswered for 200 ms.
  struct Pump {
    SocketAddr peer;
    std::uint64_t total = 0;
    std::size_t window = 64;
    std::size_t size = 64;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::uint64_t> outstanding;  // seq -> sent at
    std::set<std::uint64_t> done;
  };

  FakeNetClient() = default;
  explicit FakeNetClient(std::shared_ptr<std::atomic<bool>> destroyed)
      : destroyed_(std::move(destroyed)) {}
  FakeNetClient(const FakeNetClient&) = delete;
  ~FakeNetClient() {
    if (destroyed_) destroyed_->store(true);
  }

  // --- what the network task calls --------------------------------------------
  void start(std::uint64_t) { ++starts; }
  std::size_t dht_warm(std::uint64_t) {
    ++warms;
    return 0;
  }
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const {
    if (pump && !pump->outstanding.empty()) return pump->outstanding.begin()->second + kResend;
    return timeout;
  }
  void on_timeout(std::uint64_t now) {
    ++timeouts;
    if (timeout && *timeout <= now) timeout.reset();
    if (!pump) return;
    for (auto& [seq, at] : pump->outstanding) {
      if (at + kResend <= now) {
        at = now;
        out.emplace_back(pump->peer, numbered(seq));
      }
    }
  }
  void handle(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
    ++handled;
    last_from = from;
    last = Bytes(datagram.begin(), datagram.end());
    if (echo) out.emplace_back(from, last);
    if (pump && datagram.size() >= 8) {
      std::uint64_t seq = 0;
      for (int i = 0; i < 8; ++i) seq = (seq << 8) | datagram[i];
      if (pump->outstanding.erase(seq)) pump->done.insert(seq);
      fill(now);
    }
  }
  std::optional<SocketAddr> poll_transmit_into(std::uint64_t, Bytes& datagram) {
    if (out.empty()) return std::nullopt;
    const SocketAddr to = out.front().first;
    datagram = std::move(out.front().second);
    out.pop_front();
    ++transmitted;
    return to;
  }
  std::optional<FakeEvent> poll_event() {
    if (events.empty()) return std::nullopt;
    auto e = events.front();
    events.pop_front();
    return e;
  }
  void network_changed(std::uint64_t) {
    ++network_changes;
    net_.wake_request = true;
  }
  [[nodiscard]] std::vector<SocketAddr> peer_paths() const { return peers; }
  [[nodiscard]] std::uint16_t aux_wanted() const { return aux_want; }
  std::optional<udp::AuxSend> poll_aux() {
    if (auxq.empty()) return std::nullopt;
    auto d = std::move(auxq.front());
    auxq.pop_front();
    return d;
  }
  [[nodiscard]] bool lan_after_internet() const { return lan_only; }

  // --- what tests set and read ------------------------------------------------
  void start_pump(std::uint64_t now, Pump p) {
    pump = std::move(p);
    fill(now);
  }
  static Bytes numbered(std::uint64_t seq, std::size_t size = 64) {
    Bytes b(std::max<std::size_t>(size, 8), 0x5a);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    return b;
  }

  static constexpr std::uint64_t kResend = 200'000;

  std::deque<std::pair<SocketAddr, Bytes>> out;
  std::deque<FakeEvent> events;
  std::deque<udp::AuxSend> auxq;
  std::vector<SocketAddr> peers;
  std::optional<std::uint64_t> timeout;
  std::optional<Pump> pump;
  std::uint16_t aux_want = 0;
  bool echo = false;
  bool lan_only = true;
  std::uint64_t starts = 0;
  std::uint64_t warms = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t handled = 0;
  std::uint64_t transmitted = 0;
  std::uint64_t network_changes = 0;
  SocketAddr last_from;
  Bytes last;

 private:
  void fill(std::uint64_t now) {
    while (pump->next < pump->total && pump->outstanding.size() < pump->window) {
      const std::uint64_t seq = pump->next++;
      pump->outstanding.emplace(seq, now);
      out.emplace_back(pump->peer, numbered(seq, pump->size));
    }
  }

  std::shared_ptr<std::atomic<bool>> destroyed_;
};

static_assert(udp::NetClient<FakeNetClient>);

}  // namespace wxr::testing
