// Drives two nodes with a script read from the input: raw datagrams into either
// node from the peer's or a stranger's address, real handshakes between them,
// deliveries of their queued datagrams (each possibly corrupted by one byte), timer
// calls at times from the input and stream sends. Every datagram a node sends must
// pass the node's own form check.
//
// Between inputs it keeps only the nodes' settings, addresses and PSK, built before the
// first input and only read; both nodes, with their random sources, are made per input.
// The handshakes the script asks for run in full every time: a node cannot be copied,
// so an established pair cannot be kept and handed out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "node_fuzz_common.h"
#include "overlay/node.h"

namespace {

using namespace wxr;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool take(std::size_t k, ByteView& out) {
    if (n < k) return false;
    out = ByteView(p, k);
    p += k;
    n -= k;
    return true;
  }
  std::optional<std::uint16_t> u16() {
    ByteView b;
    if (!take(2, b)) return std::nullopt;
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  }
};

constexpr std::uint64_t kEpoch = 1'800'000'000'000'000;

struct Fixture {
  NodeConfig config;
  SocketAddr addrs[2] = {SocketAddr::v4({10, 0, 0, 1}, 1000), SocketAddr::v4({10, 0, 0, 2}, 2000)};
  SocketAddr stranger = SocketAddr::v4({10, 0, 0, 3}, 3000);
  node::PskId psk_id{};
  Secret<32> psk;
  Fixture() {
    config.cookie_threshold = 2;  // reach the cookie paths with few handshakes
    psk_id.fill(7);
    ByteArray<32> bytes{};
    bytes.fill(9);
    psk = Secret<32>(bytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fuzzing::built_once<Fixture>();
  const auto& addrs = f.addrs;
  const SocketAddr& stranger = f.stranger;
  const node::PskId& psk_id = f.psk_id;
  const Secret<32>& psk = f.psk;
  Node nodes[2] = {Node(f.config, fuzzing::identity(1), fuzzing::counter_random(1)),
                   Node(f.config, fuzzing::identity(2), fuzzing::counter_random(2))};
  nodes[1].install_psk(psk_id, psk.clone(),
                       PskKind{.kind = PskKind::MultiUse, .stamp = kEpoch / 1'000'000});
  nodes[0].install_psk(psk_id, psk.clone(),
                       PskKind{.kind = PskKind::OneTime, .stamp = kEpoch / 1'000'000});

  std::uint64_t now = kEpoch;
  int connects = 0;
  Input in{data, size};
  ByteView op;
  while (in.take(1, op)) {
    const std::uint8_t code = op[0];
    const int side = code >> 7;
    Node& n = nodes[side];
    switch (code % 7) {
      case 0: {  // a raw datagram
        auto len = in.u16();
        ByteView body;
        if (!len || !in.take(std::min<std::size_t>(*len % 1400, in.n), body)) return 0;
        n.handle(now, (code & 0x40) ? stranger : addrs[1 - side], body);
        break;
      }
      case 1: {  // time passes
        auto d = in.u16();
        if (!d) return 0;
        now += std::uint64_t{*d} * ((code & 0x40) ? 1000 : 1);
        break;
      }
      case 2:
        if (connects++ < 4) n.connect(now, Path::direct(addrs[1 - side]), psk_id, psk);
        break;
      case 3: {  // deliver what this node queued, one byte possibly corrupted
        ByteView m;
        if (!in.take(2, m)) return 0;
        int k = 0;
        while (auto t = n.poll_transmit(now)) {
          if (!node::well_formed(t->second)) std::abort();
          if (m[0] != 0 && k++ == m[0] % 8) t->second[m[1] % t->second.size()] ^= m[0];
          const int to = t->first == addrs[0] ? 0 : t->first == addrs[1] ? 1 : -1;
          if (to >= 0) nodes[to].handle(now, addrs[side], t->second);
        }
        break;
      }
      case 4:
        n.on_timeout(now);
        break;
      case 5:
        for (std::uint64_t id : n.conn_ids()) {
          if (ConnEntry* e = n.conn_ref(id)) e->conn.stream_send(code & 3, ByteView(data, size));
        }
        break;
      case 6:
        while (n.poll_event()) {
        }
        break;
    }
  }
  return 0;
}
