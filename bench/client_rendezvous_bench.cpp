// Rendezvous slots: the rendezvous step's CPU and own-DHT lookups with many
// contact slots, Mainline datagrams while contact slots need it, the virtual time
// from a found slot payload to Connected in SimNet (open hosts, and through NAT
// boxes) next to a direct dial to a known address, and how often spray and
// auxiliary sockets open a random-symmetric box.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/testing/simnet.h"
#include "client/testing/simnet_mainline.h"
#include "store/store.h"

namespace {

using namespace wxr;
using client::testing::SimNet;

const SocketAddr kA = SocketAddr::v4({203, 0, 113, 10}, 4000);
const SocketAddr kB = SocketAddr::v4({203, 0, 113, 20}, 4000);
const std::vector<SocketAddr> kDhtNodes = {SocketAddr::v4({198, 51, 100, 1}, 4000),
                                           SocketAddr::v4({198, 51, 100, 2}, 4000),
                                           SocketAddr::v4({198, 51, 100, 3}, 4000)};

Secret<32> secret_of(std::uint64_t k) {
  Secret<32> s;
  for (std::size_t i = 0; i < 8; ++i) s.span()[i] = static_cast<std::uint8_t>(k >> (8 * i));
  return s;
}

ByteArray<32> peer_of(std::uint64_t k) {
  ByteArray<32> p{};
  for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(k >> (8 * i));
  p[31] = 0x5a;
  return p;
}

Client open_with_contacts(std::size_t n, bool foreground) {
  auto c = Client::open(std::make_unique<MemStore>(), ClientConfig::defaults(),
                        client::testing::seeded_random(7));
  c->set_mainline_bootstrap({});
  c->start(client::testing::kSimStart);
  c->set_foreground(client::testing::kSimStart, foreground);
  for (std::size_t k = 0; k < n; ++k) {
    Secret<32> s = secret_of(k + 1);
    c->install_contact(peer_of(k + 1), s);
    c->rendezvous_keys(client::testing::kSimStart, peer_of(k + 1));
  }
  return std::move(*c);
}

// CPU of one rendezvous step once a second, and the own-DHT lookups it starts per
// minute, with n contact slots.
void BM_TickMl(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool fg = state.range(1) != 0;
  Client c = open_with_contacts(n, fg);
  std::uint64_t now = client::testing::kSimStart;
  c.tick_ml(now);  // the first step publishes and looks up every slot
  std::uint64_t lookups = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    now += kSecond;
    c.tick_ml(now);
    lookups += c.tables().ml.lookups.size();
    c.tables().ml.lookups.clear();
    ++steps;
    while (c.poll_transmit(now)) {
    }
  }
  state.counters["lookups_per_min"] =
      static_cast<double>(lookups) * 60.0 / static_cast<double>(steps);
}
BENCHMARK(BM_TickMl)->Args({100, 1})->Args({100, 0})->Args({1000, 1})->Args({1000, 0});

// Mainline datagrams per minute while n unconnected contact slots need the
// Mainline DHT in tier 0, joined to a 50-node simulated swarm.
void BM_MainlineDatagrams(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  double per_min = 0;
  for (auto _ : state) {
    SimNet net(3, wxr::testing::LinkConfig{.delay_us = 20'000});
    client::testing::MainlineSwarm swarm(net, 50, 3);
    const std::size_t a = net.add_client(kA);
    net.post(a, [&](Client& c, std::uint64_t now) {
      c.set_foreground(now, true);
      for (std::size_t k = 0; k < n; ++k) {
        Secret<32> s = secret_of(k + 1);
        c.install_contact(peer_of(k + 1), s);
        c.rendezvous_keys(now, peer_of(k + 1));
      }
    });
    net.run_for(60 * kSecond);  // join and settle
    const std::uint64_t before = net.client(a).mainline()->sent();
    net.run_for(60 * kSecond);
    per_min += static_cast<double>(net.client(a).mainline()->sent() - before);
  }
  state.counters["ml_datagrams_per_min"] =
      benchmark::Counter(per_min, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MainlineDatagrams)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

bool connected(const Client& c, const ByteArray<32>& peer) {
  return c.tables().connection_index.contains(peer);
}

// Two contacts on open hosts meeting through their slots in the own DHT: virtual
// time from the first "found" to Connected (20 ms one way), against a direct dial
// of a known address.
void BM_SlotFoundToConnected(benchmark::State& state) {
  const bool direct = state.range(0) != 0;
  std::uint64_t seed = 1;
  std::vector<double> ms;
  for (auto _ : state) {
    SimNet net(seed++, wxr::testing::LinkConfig{.delay_us = 20'000});
    for (const SocketAddr& d : kDhtNodes) net.add_node(d);
    const std::size_t a = net.add_client(kA);
    const std::size_t b = net.add_client(kB);
    const ByteArray<32> ida = net.client(a).id();
    const ByteArray<32> idb = net.client(b).id();
    for (const auto& [i, peer] : {std::pair{a, idb}, std::pair{b, ida}}) {
      net.post(i, [peer = peer, direct](Client& c, std::uint64_t now) {
        c.dht_bootstrap(now, kDhtNodes);
        Secret<32> s = secret_of(99);
        c.install_contact(peer, s);
        if (!direct) c.rendezvous_keys(now, peer);
      });
    }
    std::uint64_t start = 0;
    if (direct) {
      net.run_for(kSecond);
      start = net.now();
      net.post(a, [&](Client& c, std::uint64_t now) {
        const auto& s = c.tables().contacts.at(idb).secret;
        (void)c.node().connect(now, Path::direct(kB), client::contact_key<16>(s, "psk-id").array(),
                               client::contact_key<32>(s, "psk"), idb);
      });
    }
    for (std::uint64_t t = 0;
         t < 120'000 && !(connected(net.client(a), idb) && connected(net.client(b), ida)); ++t) {
      net.run_for(1'000);
      if (!direct && start == 0) {
        for (std::size_t i : {a, b}) {
          const auto& st = net.client(i).tables().progress_stages;
          if (std::any_of(st.begin(), st.end(), [](const auto& p) { return p.first == "found"; }))
            start = net.now();
        }
      }
    }
    ms.push_back(static_cast<double>(net.now() - start) / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_virtual_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}
BENCHMARK(BM_SlotFoundToConnected)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(9);

using client::testing::NatBox;
using client::testing::NatKind;

const std::vector<SocketAddr> kStun = {SocketAddr::v4({192, 0, 2, 1}, 3478),
                                       SocketAddr::v4({192, 0, 2, 2}, 3478),
                                       SocketAddr::v4({192, 0, 2, 3}, 3478)};
const SocketAddr kHelper = SocketAddr::v4({198, 51, 100, 50}, 4000);

// Virtual µs from the first "found" to Connected for two slot contacts behind NAT
// boxes of the given kinds (own-DHT nodes that do not relay, STUN responders and,
// with a helper, a third client relaying for both); none when they do not connect
// within a minute.
std::optional<std::uint64_t> nat_meeting(std::uint64_t seed, NatKind ka, NatKind kb, bool helper) {
  SimNet net(seed, wxr::testing::LinkConfig{.delay_us = 20'000});
  NodeConfig quiet = client::testing::helper_node_config();
  quiet.help_others = false;
  for (const SocketAddr& d : kDhtNodes) net.add_node(d, quiet);
  for (const SocketAddr& s : kStun) net.add_stun(s);
  ClientConfig config = ClientConfig::defaults();
  if (helper) {
    ClientConfig host = ClientConfig::defaults();
    host.help_others = true;
    net.post(net.add_client(kHelper, host), [](Client& c, std::uint64_t now) {
      c.dht_bootstrap(now, kDhtNodes);
      c.set_mapped(now, kHelper);
      c.dht().set_relay_offer(true);
    });
    config.relay = kHelper;
  }
  std::size_t ends[2];
  const NatKind kinds[2] = {ka, kb};
  for (std::uint8_t k = 0; k < 2; ++k) {
    const ByteArray<4> ip{203, 0, 113, static_cast<std::uint8_t>(101 + k)};
    const std::size_t box = net.add_nat(NatBox(kinds[k], ip, 40'000, 1, seed * 2 + k));
    ends[k] = net.add_client_behind(box, SocketAddr::v4({192, 168, ip[3], 2}, 4000), config);
    net.post(ends[k], [](Client& c, std::uint64_t now) {
      c.dht_bootstrap(now, kDhtNodes);
      (void)c.stun_probe(now, kStun);
    });
  }
  net.run_for(2 * kSecond);
  const ByteArray<32> ids[2] = {net.client(ends[0]).id(), net.client(ends[1]).id()};
  for (std::size_t k = 0; k < 2; ++k) {
    net.post(ends[k], [peer = ids[1 - k]](Client& c, std::uint64_t now) {
      Secret<32> s = secret_of(77);
      c.install_contact(peer, s);
      c.rendezvous_keys(now, peer);
    });
  }
  std::optional<std::uint64_t> found;
  for (std::uint64_t t = 0; t < 60'000; ++t) {
    if (connected(net.client(ends[0]), ids[1]) && connected(net.client(ends[1]), ids[0])) {
      return found ? std::optional(net.now() - *found) : std::nullopt;
    }
    net.run_for(1'000);
    for (const std::size_t i : ends) {
      const auto& st = net.client(i).tables().progress_stages;
      if (!found &&
          std::any_of(st.begin(), st.end(), [](const auto& p) { return p.first == "found"; }))
        found = net.now();
    }
  }
  return std::nullopt;
}

// Found to Connected through NAT boxes, median over 9 seeds: (1) cone and cone,
// direct after the punch; (2) cone and random-symmetric, direct through spray and
// auxiliary sockets; (3) random-symmetric on both sides, through a third client.
void BM_NatFoundToConnected(benchmark::State& state) {
  const auto scenario = state.range(0);
  const NatKind kb = scenario == 1 ? NatKind::PortRestrictedCone : NatKind::SymmetricRandom;
  const NatKind ka = scenario == 3 ? NatKind::SymmetricRandom : NatKind::PortRestrictedCone;
  std::uint64_t seed = 1;
  std::vector<double> ms;
  for (auto _ : state) {
    if (const auto us = nat_meeting(seed++, ka, kb, scenario == 3))
      ms.push_back(static_cast<double>(*us) / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_virtual_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
  state.counters["connected"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_NatFoundToConnected)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// How often cone against random-symmetric connects over 100 seeds.
void BM_SprayAuxSuccessRate(benchmark::State& state) {
  std::uint64_t seed = 1'000;
  double ok = 0;
  for (auto _ : state) {
    if (nat_meeting(seed++, NatKind::PortRestrictedCone, NatKind::SymmetricRandom, false)) ++ok;
  }
  state.counters["success_rate"] = benchmark::Counter(ok, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SprayAuxSuccessRate)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
