#pragma once
// A thin client engine around a real Node, for driving nodes with real network
// tasks in tests and benchmarks. Stream bytes are read as soon as the node reports
// them, so that the connection's window keeps moving, and kept (or, for a
// benchmark, only counted); everything else the node reports is passed on as its
// event.
#include <atomic>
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

  explicit NodeClient(Node node, bool keep_bytes = true)
      : node_(std::move(node)), keep_bytes_(keep_bytes) {}

  void start(std::uint64_t) {}
  int dht_warm(std::uint64_t) { return 0; }
  [[nodiscard]] std::optional<std::uint64_t> next_timeout() const { return node_.next_timeout(); }
  void on_timeout(std::uint64_t now) { node_.on_timeout(now); }
  void handle(std::uint64_t now, const SocketAddr& from, ByteView datagram) {
    node_.handle(now, from, datagram);
  }
  std::optional<SocketAddr> poll_transmit_into(std::uint64_t now, Bytes& datagram) {
    return node_.poll_transmit_into(now, datagram);
  }
  std::optional<NodeEvent> poll_event() {
    for (;;) {
      auto e = node_.poll_event();
      if (!e || !take_stream_bytes(*e)) return e;
    }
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

  // Stream bytes read so far, by (connection id, stream id); empty unless kept.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> received;
  // How many stream bytes were read, over every stream; any thread may read it.
  std::atomic<std::uint64_t> stream_bytes{0};

 private:
  // Reads the bytes a StreamReadable event announces; false for any other event.
  bool take_stream_bytes(const NodeEvent& e) {
    const auto* c = std::get_if<NodeEvent::Conn>(&e.v);
    const auto* r = c ? std::get_if<ConnEvent::StreamReadable>(&c->event.v) : nullptr;
    if (!r) return false;
    if (ConnEntry* entry = node_.conn_ref(c->id)) {
      entry->conn.stream_read_into(r->id, part_);
      stream_bytes.fetch_add(part_.size(), std::memory_order_relaxed);
      if (keep_bytes_) {
        Bytes& sink = received[{c->id, r->id}];
        sink.insert(sink.end(), part_.begin(), part_.end());
      }
    }
    return true;
  }

  Node node_;
  bool keep_bytes_;
  Bytes part_;  // reused for every read
};

static_assert(udp::NetClient<NodeClient>);

}  // namespace wxr::testing
