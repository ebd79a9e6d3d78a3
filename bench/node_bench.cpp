// Node costs: complete handshakes through two nodes (message 1 to the first session
// packet), and the dispatch cost of the datagrams a node drops cheaply: unknown
// kinds, short bodies, session packets for no connection, message 1 with an unknown
// PSK tag (one HKDF per installed PSK), and a session packet on a live connection.
#include <benchmark/benchmark.h>

#include <optional>

#include "keys/crypto.h"
#include "base/wire.h"
#include "overlay/node.h"

namespace {

using namespace wxr;

constexpr std::uint64_t kEpoch = 1'800'000'000'000'000;

crypto::Identity identity(std::uint8_t n) {
  ByteArray<32> seed{};
  seed.fill(n);
  return crypto::Identity::from_seed(Secret<32>(seed));
}

node::PskId psk_id(std::uint8_t n) {
  node::PskId id{};
  id.fill(n);
  return id;
}

Secret<32> psk(std::uint8_t n) {
  ByteArray<32> k{};
  k.fill(n);
  return Secret<32>(k);
}

const SocketAddr kA = SocketAddr::v4({127, 0, 0, 1}, 1000);
const SocketAddr kB = SocketAddr::v4({127, 0, 0, 2}, 2000);

// Hands every queued datagram of from to to; returns how many moved.
int pump(Node& from, const SocketAddr& from_addr, Node& to, std::uint64_t now) {
  int moved = 0;
  while (auto t = from.poll_transmit(now)) {
    to.handle(now, from_addr, t->second);
    ++moved;
  }
  return moved;
}

void drain(Node& n) {
  while (n.poll_event()) {
  }
}

// One whole handshake per iteration, on both nodes, with the confirmation datagram.
void BM_HandshakeThroughNodes(benchmark::State& state) {
  Node a(NodeConfig{}, identity(1));
  Node b(NodeConfig{}, identity(2));
  b.install_psk(psk_id(7), psk(7), PskKind{});
  const Secret<32> key = psk(7);
  std::uint64_t now = kEpoch;
  for (auto _ : state) {
    const std::uint64_t id = a.connect(now, Path::direct(kB), psk_id(7), key);
    while (pump(a, kA, b, now) + pump(b, kB, a, now) > 0) {
    }
    if (!a.conn_ref(id) || a.conn_ref(id)->pending_msg3) state.SkipWithError("no connection");
    a.conn_ref(id)->conn.close(0);
    b.conn_ref(b.conn_ids().front())->conn.close(0);
    while (pump(a, kA, b, now) + pump(b, kB, a, now) > 0) {
    }
    now += 1000;
    a.on_timeout(now);
    b.on_timeout(now);
    drain(a);
    drain(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeThroughNodes)->Unit(benchmark::kMicrosecond);

Bytes datagram(std::initializer_list<std::uint8_t> head, std::size_t body) {
  Bytes d(head);
  d.resize(d.size() + body, 0);
  return d;
}

void BM_DispatchDrop(benchmark::State& state, Bytes d, int psks) {
  Node n(NodeConfig{}, identity(1));
  for (int i = 0; i < psks; ++i) {
    n.install_psk(psk_id(static_cast<std::uint8_t>(i)), psk(static_cast<std::uint8_t>(i)),
                  PskKind{});
  }
  for (auto _ : state) {
    n.handle(kEpoch, kA, d);
    drain(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_DispatchDrop, unknown_kind, datagram({0x01, 0x07}, 100), 0);
BENCHMARK_CAPTURE(BM_DispatchDrop, short_msg1, datagram({0x01, 0x01}, 39), 0);
BENCHMARK_CAPTURE(BM_DispatchDrop, session_no_conn, datagram({0x01, 0x10}, 100), 0);
BENCHMARK_CAPTURE(BM_DispatchDrop, msg1_unknown_psk_of_1, datagram({0x01, 0x01}, 1300), 1);
BENCHMARK_CAPTURE(BM_DispatchDrop, msg1_unknown_psk_of_16, datagram({0x01, 0x01}, 1300), 16);

// A datagram on a live connection: open, parse, acknowledge bookkeeping.
void BM_SessionPacketToConnection(benchmark::State& state) {
  Node a(NodeConfig{}, identity(1));
  Node b(NodeConfig{}, identity(2));
  b.install_psk(psk_id(7), psk(7), PskKind{});
  std::uint64_t now = kEpoch;
  const std::uint64_t id = a.connect(now, Path::direct(kB), psk_id(7), psk(7));
  while (pump(a, kA, b, now) + pump(b, kB, a, now) > 0) {
  }
  Conn& conn = a.conn_ref(id)->conn;
  const Bytes payload(1000, 0x42);
  for (auto _ : state) {
    state.PauseTiming();
    conn.send_datagram(1, payload);
    std::optional<std::pair<SocketAddr, Bytes>> t = a.poll_transmit(now);
    state.ResumeTiming();
    if (t) b.handle(now, kA, t->second);
    state.PauseTiming();
    drain(b);
    while (b.poll_transmit(now)) {
    }
    now += 100;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionPacketToConnection);

}  // namespace
