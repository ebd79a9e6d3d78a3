// Invites: from a link to Connected in SimNet (virtual time and the connect-progress
// stages as counters) and over two network tasks on 127.0.0.1, and a thousand
// joiners of one multi-invite through the join gate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "client/client.h"
#include "client/derive.h"
#include "client/testing/simnet.h"
#include "store/store.h"
#include "transport/testing/net_engine.h"

namespace {

using namespace wxr;
using client::testing::SimNet;

const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);

bool connected(const std::vector<ClientEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const ClientEvent& e) {
    return std::holds_alternative<ClientEvent::Connected>(e.v);
  });
}

// The milliseconds of a progress stage the acceptor noted, as a counter.
void stage_counter(benchmark::State& state, const ClientEvent& e) {
  if (const auto* p = std::get_if<ClientEvent::ConnectProgress>(&e.v)) {
    state.counters["ms_" + std::string(p->stage)] = static_cast<double>(p->ms);
  }
}

void BM_SimNetLinkToConnected(benchmark::State& state) {
  std::uint64_t seed = 1;
  double virtual_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SimNet net(seed++);
    const std::size_t a = net.add_client(kA);
    const std::size_t b = net.add_client(kB);
    std::string link;
    net.post(a, [&](Client& c, std::uint64_t now) {
      link = c.create_invite_with(now, 600, 0).to_link();
    });
    net.run_for(1000);
    state.ResumeTiming();
    const std::uint64_t start = net.now();
    net.post(b, [&](Client& c, std::uint64_t now) { (void)c.accept_invite(now, link); });
    while (!connected(net.client_events(b)) && net.now() < start + 30'000'000) net.run_for(1000);
    virtual_ms += static_cast<double>(net.now() - start) / 1000;
    state.PauseTiming();
    for (const ClientEvent& e : net.client_events(b)) stage_counter(state, e);
    state.ResumeTiming();
  }
  state.counters["virtual_ms"] = benchmark::Counter(virtual_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SimNetLinkToConnected)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LoopbackLinkToConnected(benchmark::State& state) {
  using Engine = wxr::testing::NetEngine<Client>;
  const auto make = [] {
    ClientConfig config = ClientConfig::defaults();
    config.lan_after_internet = true;  // no port mapping
    auto c = Client::open(std::make_unique<MemStore>(), config);
    auto e = std::make_unique<Engine>(std::make_unique<Client>(std::move(*c)));
    // Announce only the loopback address, so nothing is ever dialled elsewhere.
    e->call([at = e->local4()](Client& c, std::uint64_t) { c.net().local_candidates = {at}; });
    return e;
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto a = make();
    auto b = make();
    const std::string link = a->call(
        [](Client& c, std::uint64_t now) { return c.create_invite_with(now, 600, 0).to_link(); });
    state.ResumeTiming();
    b->call([&](Client& c, std::uint64_t now) { (void)c.accept_invite(now, link); });
    const auto up = b->next_event([&](const ClientEvent& e) {
      stage_counter(state, e);
      return std::holds_alternative<ClientEvent::Connected>(e.v);
    });
    state.PauseTiming();
    if (!up) {
      state.SkipWithError("no connection");
      return;
    }
    a.reset();
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoopbackLinkToConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A thousand distinct joiners, one session each, through the gate of one
// unlimited multi-invite: the cost of admitting them as contact requests.
void BM_ThousandJoinersThroughTheGate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto c = Client::open(std::make_unique<MemStore>(), ClientConfig::defaults(),
                          client::testing::seeded_random(3));
    const std::uint64_t now = client::testing::kSimStart;
    const auto inv = c->create_multi_invite(now, 3, client::Id16{1}, 3600, 0, false);
    const client::Id16 id = client::invite_key<16>(inv->secret, "psk-id").array();
    state.ResumeTiming();
    for (std::uint32_t j = 0; j < 1000; ++j) {
      client::Id32 peer{};
      std::memcpy(peer.data(), &j, sizeof j);
      c->on_connected(now, NodeEvent::Connected{.id = j + 1,
                                                .path = Path::direct(kB),
                                                .peer = peer,
                                                .exporter = Secret<32>(peer),
                                                .psk_id = id,
                                                .initiator = false});
    }
    benchmark::DoNotOptimize(c->multi_invite_info(id)->uses);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandJoinersThroughTheGate)->Unit(benchmark::kMillisecond);

}  // namespace
