// Node costs: complete handshakes through two nodes (message 1 to the first session
// packet), and the dispatch cost of the datagrams a node drops cheaply: unknown
// kinds, short bodies, session packets for no connection, message 1 with an unknown
// PSK tag, and a session packet on a live connection. Then how message 1 and the
// timers scale with 10 to 10,000 installed PSKs and connections: a contact's
// message 1 (its id's hint names the PSK), a stranger's (the open invites, or every
// PSK while full scans are allowed: what every message 1 cost before the hints),
// and next_timeout and an idle timer pass over n connections.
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
  const Bytes payload(1000, 0x42);
  for (auto _ : state) {
    state.PauseTiming();
    a.conn_ref(id)->conn.send_datagram(1, payload);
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

// ---- Scaling with the number of PSKs and connections ----

node::PskId wide_id(std::uint32_t i) {
  node::PskId id{};
  for (std::size_t k = 0; k < 4; ++k) id[k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  id[15] = 0xee;
  return id;
}

Secret<32> wide_psk(std::uint32_t i) {
  ByteArray<32> k{};
  for (std::size_t j = 0; j < 4; ++j) k[j] = static_cast<std::uint8_t>(i >> (24 - 8 * j));
  k[31] = 0xee;
  return Secret<32>(k);
}

// A responder with n contact PSKs and 3 open invites.
Node responder_with(std::size_t n, NodeConfig config = {}) {
  config.max_conns = 20'000;
  Node b(std::move(config), identity(2));
  for (std::uint32_t i = 0; i < n; ++i) {
    b.install_psk(wide_id(i), wide_psk(i), PskKind{.kind = PskKind::Contact});
  }
  for (std::uint8_t i = 0; i < 3; ++i) {
    b.install_psk(psk_id(200 + i), psk(200 + i),
                  PskKind{.kind = PskKind::OneTime, .stamp = kEpoch / 1'000'000});
  }
  return b;
}

Bytes unknown_msg1(std::uint64_t id) {
  wire::Writer w = wire::prefix(node::kind::kMsg1);
  w.put_u64(id).put(ByteArray<32>{}).put(Bytes(1200, 1));
  return std::move(w).finish();
}

// A stranger's message 1 (a tag nobody installed). full_scans: whether every one
// may look through all PSKs (as every message 1 did before the hints).
void BM_Msg1Stranger(benchmark::State& state, bool full_scans) {
  NodeConfig c;
  c.psk_full_scans = full_scans ? UINT32_MAX : 4;
  c.cookie_threshold = UINT64_MAX;
  Node b = responder_with(static_cast<std::size_t>(state.range(0)), c);
  std::uint64_t id = 1;
  const std::uint64_t tags = b.counters().psk_tags;
  for (auto _ : state) {
    b.handle(kEpoch, kA, unknown_msg1(id++));
    drain(b);
  }
  state.counters["tags"] = benchmark::Counter(static_cast<double>(b.counters().psk_tags - tags) /
                                              static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Msg1Stranger, hinted, false)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_Msg1Stranger, every_psk, true)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// A contact's whole message 1, message 2 included (public-key work dominates
// where the PSK is found in one step).
void BM_Msg1Contact(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  NodeConfig c;
  c.cookie_threshold = UINT64_MAX;
  Node b = responder_with(n, c);
  Node a(NodeConfig{}, identity(1));
  const std::uint32_t who = n / 2;
  const Secret<32> key = wide_psk(who);
  std::uint64_t now = kEpoch;
  const std::uint64_t tags = b.counters().psk_tags;
  std::uint16_t port = 1;
  for (auto _ : state) {
    state.PauseTiming();
    (void)a.connect(now, Path::direct(kB), wide_id(who), key);
    std::optional<std::pair<SocketAddr, Bytes>> m1 = a.poll_transmit(now);
    a.stop_dialing(wide_id(who));
    now += 40'000'000;  // the last one's half-handshake has expired
    b.on_timeout(now);
    state.ResumeTiming();
    b.handle(now, SocketAddr::v4({127, 0, 0, 1}, port++), m1->second);
    state.PauseTiming();
    drain(b);
    while (b.poll_transmit(now)) {
    }
    state.ResumeTiming();
  }
  state.counters["tags"] = benchmark::Counter(static_cast<double>(b.counters().psk_tags - tags) /
                                              static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Msg1Contact)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// n established connections on b (all from one initiator, through real handshakes).
struct Connected {
  Node a{NodeConfig{.max_conns = 20'000}, identity(1)};
  Node b;
  std::uint64_t now = kEpoch;
  explicit Connected(std::size_t n)
      : b(responder_with(1, NodeConfig{.cookie_threshold = UINT64_MAX})) {
    for (std::size_t i = 0; i < n; ++i) {
      (void)a.connect(now, Path::direct(kB), wide_id(0), wide_psk(0));
      while (pump(a, kA, b, now) + pump(b, kB, a, now) > 0) {
      }
      now += 10'000;
      a.on_timeout(now);
      b.on_timeout(now);
      drain(a);
      drain(b);
    }
  }
};

void BM_NextTimeout(benchmark::State& state) {
  Connected c(static_cast<std::size_t>(state.range(0)));
  if (c.b.conn_count() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("not all connected");
  }
  for (auto _ : state) benchmark::DoNotOptimize(c.b.next_timeout());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextTimeout)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// A timer pass with nothing due, then draining poll_transmit (nothing to send).
void BM_IdleTimerPass(benchmark::State& state) {
  Connected c(static_cast<std::size_t>(state.range(0)));
  std::uint64_t now = c.now;
  for (auto _ : state) {
    c.b.on_timeout(now);
    while (c.b.poll_transmit(now)) {
    }
    drain(c.b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTimerPass)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
