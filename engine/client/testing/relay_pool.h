#pragma once
// DHT nodes that offer relaying and answer one client in process, for tests and
// benchmarks that need the client to know relays (mailbox holders) without a
// network: the client pings them, they answer, and it lists them as relays.
#include <cstdint>
#include <map>
#include <vector>

#include "client/client.h"
#include "client/testing/simnet.h"
#include "overlay/dht.h"

namespace wxr::client::testing {

class RelayPool {
 public:
  // self: the client's address as the pool's nodes see it.
  explicit RelayPool(SocketAddr self) : self_(self) {}

  // A relay-offering DHT node at address, its id and randomness drawn from seed.
  void add(const SocketAddr& address, std::uint8_t seed) {
    dht::NodeId id{};
    id.fill(seed);
    auto [it, fresh] = nodes_.try_emplace(address, id, seed, seeded_random(1000 + seed));
    it->second.set_relay_offer(true);
  }
  [[nodiscard]] std::vector<SocketAddr> addresses() const {
    std::vector<SocketAddr> out;
    for (const auto& [a, d] : nodes_) out.push_back(a);
    return out;
  }
  // Pings every node of the pool; their answers come through route.
  void learn(Client& c, std::uint64_t now) { c.dht_bootstrap(now, addresses()); }
  // A datagram the client sent: handled, and answered at once, when it is DHT
  // traffic to a node of the pool; false otherwise.
  bool route(Client& c, std::uint64_t now, const SocketAddr& to, ByteView d) {
    const auto it = nodes_.find(to);
    if (it == nodes_.end() || d.size() < 2 || d[1] != node::kind::kDht) return false;
    it->second.handle(now, self_, d.subspan(2));
    while (auto o = it->second.poll_transmit()) c.handle(now, to, o->datagram);
    return true;
  }

 private:
  SocketAddr self_;
  std::map<SocketAddr, dht::Dht> nodes_;
};

}  // namespace wxr::client::testing
