#pragma once
// A Mainline DHT swarm inside a SimNet: n bare Mainline nodes at 198.18.x.y:6881
// (the benchmarking range, never routed) that know each other and answer what
// the clients send them. The SimNet's Mainline bootstrap table becomes the first
// eight nodes, so a client's Mainline client joins this swarm and nothing else.
#include <cstdint>
#include <memory>
#include <vector>

#include "client/testing/simnet.h"
#include "overlay/mainline.h"
#include "overlay/testing/mainline_net.h"

namespace wxr::client::testing {

class MainlineSwarm {
 public:
  static constexpr std::size_t kBootstrap = 8;

  MainlineSwarm(SimNet& net, std::size_t n = 50, std::uint64_t seed = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      nodes_.push_back(
          std::make_unique<mainline::Mainline>(mainline::testing::seeded(seed * 1'000'003 + i)));
      addrs_.push_back(address(i));
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (i != j) nodes_[i]->learn(nodes_[j]->node_id(), addrs_[j], net.now(), true);
      }
      mainline::Mainline* node = nodes_[i].get();
      net.add_responder(addrs_[i], [node](std::uint64_t now, const SocketAddr& from, ByteView data,
                                          SimNet::Outbox& out) {
        node->handle(now, from, data);
        node->on_timeout(now);
        while (auto o = node->poll_transmit()) out.emplace_back(o->to, std::move(o->data));
      });
    }
    net.set_mainline_table({addrs_.begin(), addrs_.begin() + std::min(n, kBootstrap)});
  }

  [[nodiscard]] static SocketAddr address(std::size_t i) {
    return SocketAddr::v4(
        {198, 18, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)},
        6881);
  }
  [[nodiscard]] const std::vector<SocketAddr>& addrs() const { return addrs_; }
  [[nodiscard]] mainline::Mainline& node(std::size_t i) { return *nodes_.at(i); }
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  // Items the swarm stores, over all nodes.
  [[nodiscard]] std::size_t items() const {
    std::size_t n = 0;
    for (const auto& m : nodes_) n += m->item_count();
    return n;
  }

 private:
  std::vector<std::unique_ptr<mainline::Mainline>> nodes_;
  std::vector<SocketAddr> addrs_;
};

}  // namespace wxr::client::testing
