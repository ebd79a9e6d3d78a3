#pragma once
// The own DHT as the node's service for kind 0x20: the node hands it every own-DHT
// datagram and its timers and sends what the DHT queues (through the own relay
// while one is set). Answers to requests this node forwarded for a peer go back to
// that peer first. The DHT's events wait here for the node's owner, which also
// feeds in the DHT replies that came back through its own relay.
//
// Installed with Node::set_service(node::kind::kDht, ...); the owner keeps a
// pointer to reach the DHT. Not thread-safe: the node's owner drives it.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "overlay/dht.h"
#include "overlay/forward.h"
#include "overlay/node.h"

namespace wxr {

class DhtService : public NodeService {
 public:
  // forward: the node's forwarding service (kind 0x30), which must outlive this
  // one; null when the node forwards nothing.
  explicit DhtService(dht::Dht dht, ForwardService* forward = nullptr)
      : dht_(std::move(dht)), forward_(forward) {}

  void handle(Node& node, std::uint64_t now, const SocketAddr& from, ByteView datagram) override;
  void on_timeout(Node& node, std::uint64_t now) override;
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const override {
    return dht_.next_timeout();
  }
  [[nodiscard]] std::optional<std::pair<SocketAddr, Bytes>> poll_dht() override;

  // Hands the DHT every own-DHT reply that came back through the own relay; their
  // observed-address reports are dropped (they name the relay's view, not a peer's).
  void drain_forwarded(std::uint64_t now);
  // The DHT's events, oldest first. At most dht::EVENTS_MAX wait; newer ones are
  // dropped until the owner drains.
  [[nodiscard]] std::optional<dht::DhtEvent> poll_event();

  [[nodiscard]] dht::Dht& dht() { return dht_; }
  [[nodiscard]] const dht::Dht& dht() const { return dht_; }

 private:
  void collect(bool keep_observed);

  dht::Dht dht_;
  ForwardService* forward_;
  std::deque<dht::DhtEvent> events_;
};

}  // namespace wxr
