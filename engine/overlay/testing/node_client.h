#pragma once
// A thin client engine around a real Node, for driving nodes with real network
// tasks in tests and benchmarks. Stream bytes are read as soon as the node reports
// them, so that the connection's window keeps moving; everything else the node
// reports is passed on as its event.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "overlay/node.h"
#include "transport/net_client.h"
#include "transport/testing/fake_net_client.h"

namespace wxr::testing {

// A deterministic random source for nodes in fuzz targets and benchmarks.
inline Node::RandomSource counter_random(std::uint64_t seed) {
  return [state = seed](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
}

class NodeClient : public QuietNetParts {
 public:
  using Event = NodeEvent;

  explicit NodeClient(Node node) : node_(std::move(node)) {}

  void start(std::uint64_t) {}
  int dht_warm(std::uint64_t) { return 0; }
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const { return node_.next_timeout(); }
  void on_timeout(std::uint64_t now) { node_.on_timeout(now); }
  void handle(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
    node_.handle(now, from, datagram);
  }
  std::optional<std::pair<SocketAddr, Bytes>> poll_transmit(std::uint64_t now) {
    return node_.poll_transmit(now);
  }
  std::optional<NodeEvent> poll_event() {
    auto e = node_.poll_event();
    if (!e) return e;
    if (const auto* c = std::get_if<NodeEvent::Conn>(&e->v)) {
      if (const auto* r = std::get_if<ConnEvent::StreamReadable>(&c->event.v)) {
        if (ConnEntry* entry = node_.conn_ref(c->id)) {
          const Bytes part = entry->conn.stream_read(r->id);
          Bytes& sink = received[{c->id, r->id}];
          sink.insert(sink.end(), part.begin(), part.end());
        }
      }
    }
    return e;
  }
  void network_changed(std::uint64_t) { net_.wake_request = true; }
  [[nodiscard]] std::vector<SocketAddr> peer_paths() const {
    std::vector<SocketAddr> out;
    for (const std::uint64_t id : node_.conn_ids()) {
      if (auto p = node_.conn_path(id)) out.push_back(node::path_addr(*p));
    }
    return out;
  }
  [[nodiscard]] std::uint16_t aux_wanted() const { return node_.aux_wanted(); }
  std::optional<udp::AuxSend> poll_aux() { return std::nullopt; }
  [[nodiscard]] bool lan_after_internet() const { return true; }

  Node& node() { return node_; }
  // Stream bytes read so far, by (connection id, stream id).
  std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> received;

 private:
  Node node_;
};

static_assert(udp::NetClient<NodeClient>);

}  // namespace wxr::testing
