// The live relay tree: hellos a core node admits per second on one core (decode,
// X25519, HKDF, sealing six epochs of keys, the welcome) against the 400 hellos a
// second that a core node answers at most, with the bare X25519 beside it; the
// node's state estimate at 16 and 40 children; and whole trees in the simulation
// at 50, 200 and 1,000 viewers over 20 ms links: join latency (virtual ms from
// join to the first Welcomed), repair time (virtual ms from a relay's death until
// its last orphan is welcomed again, over 20 kills) and wall time per simulated
// second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "calls/edgenode.h"
#include "calls/edgewire.h"
#include "calls/testing/edgesim.h"
#include "calls/util.h"
#include "keys/crypto.h"

namespace {

using namespace wxr::calls;
using edgewire::Msg;

constexpr const char* kMeeting = "bench";

const util::Identity& root() {
  static const util::Identity id = util::Identity::from_seed(wxr::Bytes(32, 9));
  return id;
}

wxr::Secret<32> secret_of(std::uint32_t n) {
  wxr::ByteArray<32> s{};
  for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
  s[31] = 0x40;
  return wxr::Secret<32>(s);
}

std::string id_of(std::uint32_t n) {
  return util::hex(util::sha256(wxr::as_bytes(std::to_string(n))));
}

// A core source holding a card and six epochs of two keys each.
edgenode::EdgeNode core_source(bool super_relay) {
  edgenode::EdgeConfig c;
  c.me = id_of(0);
  c.meeting = kMeeting;
  c.host_sig_pub = root().public_key();
  c.upload_kbps = 1e7;
  c.core = true;
  c.super_relay = super_relay;
  edgenode::EdgeNode n(std::move(c), edgewire::Dh::from_secret(secret_of(0)));
  n.set_source(testing::signed_card(root(), kMeeting, 1), {}, testing::sim_keys(1, 6, 2), {});
  (void)n.drain();
  return n;
}

void BM_HelloAdmit(benchmark::State& state) {
  auto node = core_source(false);
  constexpr std::uint32_t kJoiners = 64;
  std::vector<std::string> ids;
  std::vector<wxr::Bytes> hellos;
  for (std::uint32_t i = 1; i <= kJoiners; ++i) {
    ids.push_back(id_of(i));
    const auto dh = edgewire::Dh::from_secret(secret_of(i));
    hellos.push_back(Msg{Msg::Hello{util::b64(dh.public_key()), 1, false, false}}.encode());
  }
  std::uint64_t now = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    now += 3;  // 333 a second: under the core node's limit, so every hello is admitted
    node.on_frame(now, ids[k], hellos[k]);
    auto out = node.drain();
    benchmark::DoNotOptimize(out);
    node.link_closed(now, ids[k]);
    k = (k + 1) % kJoiners;
  }
  if (node.child_count() != 0) state.SkipWithError("a hello was not admitted");
  state.SetItemsProcessed(state.iterations());
  state.counters["core_cap_per_s"] = edgenode::kHellosPerWindowCore;
}
BENCHMARK(BM_HelloAdmit)->Unit(benchmark::kMicrosecond);

void BM_X25519(benchmark::State& state) {
  const auto a = wxr::crypto::DhSecret::generate();
  const auto b = wxr::crypto::DhSecret::generate().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(a.dh(b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519)->Unit(benchmark::kMicrosecond);

// state_bytes with 16 or 40 children (a super relay), six epochs and a card.
void BM_StateBytes(benchmark::State& state) {
  const auto children = static_cast<std::uint32_t>(state.range(0));
  auto node = core_source(children > 16);
  for (std::uint32_t i = 1; i <= children; ++i) {
    const auto dh = edgewire::Dh::from_secret(secret_of(i));
    node.on_frame(i * 10, id_of(i),
                  Msg{Msg::Hello{util::b64(dh.public_key()), 1, false, false}}.encode());
  }
  (void)node.drain();
  if (node.child_count() != children) state.SkipWithError("not every child was admitted");
  for (auto _ : state) benchmark::DoNotOptimize(node.state_bytes());
  state.counters["state_bytes"] = static_cast<double>(node.state_bytes());
}
BENCHMARK(BM_StateBytes)->Arg(16)->Arg(40);

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A core host of 20,000 kbps and n viewers joining within 2 s over 20 ms links.
struct Tree {
  testing::EdgeSim sim{42, 20, 20};
  std::size_t host;
  std::vector<std::size_t> viewers;
  explicit Tree(std::size_t n) {
    host = sim.add_host(root(), kMeeting, 20000, testing::signed_card(root(), kMeeting, 1),
                        testing::sim_keys(1, 3));
    viewers = sim.join_viewers(host, n, 2000);
  }
  // The first Welcomed of node i at or after t, if any.
  std::optional<std::uint64_t> welcomed_after(std::size_t i, std::uint64_t t) const {
    for (const auto& e : sim.log()) {
      if (e.node == i && e.at >= t &&
          std::holds_alternative<edgenode::EdgeEvent::Welcomed>(e.event.kind)) {
        return e.at;
      }
    }
    return std::nullopt;
  }
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_EdgeSimJoin(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kRunMs = 20000;
  std::vector<double> latency;
  double wall = 0;
  std::size_t unwelcomed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Tree tree(n);
    tree.sim.run_until(kRunMs);
    wall += ms_since(t0);
    for (auto v : tree.viewers) {
      const auto at = tree.welcomed_after(v, tree.sim.joined_at(v));
      if (at) {
        latency.push_back(static_cast<double>(*at - tree.sim.joined_at(v)));
      } else {
        ++unwelcomed;
      }
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["join_p50_ms"] = percentile(latency, 0.5);
  state.counters["join_p99_ms"] = percentile(latency, 0.99);
  state.counters["never_welcomed"] = static_cast<double>(unwelcomed) / runs;
  state.counters["wall_ms_per_sim_s"] = wall / runs / (kRunMs / 1000.0);
}
BENCHMARK(BM_EdgeSimJoin)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_EdgeSimRepair(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr int kKills = 20;
  constexpr std::uint64_t kSettleMs = 8000;
  std::vector<double> repair;
  std::size_t unrepaired = 0;
  double wall = 0;
  double simulated = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Tree tree(n);
    tree.sim.run_until(10000);
    util::Mulberry32 pick(7);
    for (int k = 0; k < kKills; ++k) {
      std::vector<std::size_t> relays;
      for (auto v : tree.viewers) {
        if (tree.sim.alive(v) && tree.sim.node(v).child_count() > 0) relays.push_back(v);
      }
      if (relays.empty()) break;
      const std::size_t dead = relays[pick.next_u32() % relays.size()];
      std::vector<std::size_t> orphans;
      for (const auto& [id, child] : tree.sim.node(dead).children()) {
        orphans.push_back(*tree.sim.index(id));
      }
      const std::uint64_t at = tree.sim.now();
      tree.sim.kill(dead);
      tree.sim.run_for(kSettleMs);
      std::uint64_t last = at;
      bool all = true;
      for (auto o : orphans) {
        const auto w = tree.welcomed_after(o, at);
        if (w) {
          last = std::max(last, *w);
        } else {
          all = false;
        }
      }
      if (all) {
        repair.push_back(static_cast<double>(last - at));
      } else {
        ++unrepaired;
      }
    }
    wall += ms_since(t0);
    simulated += static_cast<double>(tree.sim.now()) / 1000.0;
  }
  state.counters["repair_p50_ms"] = percentile(repair, 0.5);
  state.counters["repair_p99_ms"] = percentile(repair, 0.99);
  state.counters["kills_unrepaired"] = static_cast<double>(unrepaired);
  state.counters["wall_ms_per_sim_s"] = wall / simulated;
}
BENCHMARK(BM_EdgeSimRepair)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
