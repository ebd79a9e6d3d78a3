// Offline mode: handling one received beacon (key derivation for every contact, then
// recognition) next to bare recognition with the keys already derived, at 1, 160
// and 1,000 contacts; and "offline.status" with 32 live links. The beacon comes
// from a stranger under the restriction, so every contact is tried and no reply,
// connect or dial follows. And the share of the runtime's one thread that the
// beacon receive task takes while 50 senders beacon every 3 s (in a network
// namespace of the process's own, as root; skipped otherwise).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "mesh/beacon.h"
#include "mesh/offline.h"
#include "mesh/offline_methods.h"
#include "mesh/testing/quiet_host.h"
#include "mesh/tests/node_fixture.h"
#include "own_netns.h"

namespace wxr::mesh {
namespace {

// IP protection on: beacons are read but nothing is answered.
class Host final : public testing::QuietHost {
 public:
  explicit Host(runtime::Executor ex) : QuietHost(std::move(ex), true) {}
};

std::vector<NearbyContact> contacts(std::size_t n) {
  std::vector<NearbyContact> out;
  for (std::size_t i = 0; i < n; ++i) {
    ByteArray<32> id{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    out.push_back({id, Secret<32>(id)});
  }
  return out;
}

void BM_OnBeacon(benchmark::State& st) {
  runtime::Runtime rt;
  const OfflineRef ref{std::make_shared<Offline>(), std::make_shared<Host>(rt.executor())};
  ref.state->restrict_inbound = true;
  ref.state->keys.value.contacts = contacts(static_cast<std::size_t>(st.range(0)));
  const Bytes beacon = beacon::build(1, 2, {}, 0);
  const SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 0);
  for (auto _ : st) ref.on_beacon(beacon, from);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OnBeacon)->Arg(1)->Arg(160)->Arg(1'000);

void BM_BareRecognise(benchmark::State& st) {
  std::vector<Secret<32>> keys;
  for (const NearbyContact& c : contacts(static_cast<std::size_t>(st.range(0)))) {
    keys.push_back(beacon::key(c.nearby_secret, c.id));
  }
  const auto b = beacon::parse(beacon::build(1, 2, {}, 0));
  for (auto _ : st) benchmark::DoNotOptimize(beacon::recognise(*b, keys));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareRecognise)->Arg(1)->Arg(160)->Arg(1'000);

void BM_StatusWith32Links(benchmark::State& st) {
  constexpr std::size_t kLinks = 32;
  runtime::Runtime rt;
  const OfflineRef ref{std::make_shared<Offline>(), std::make_shared<Host>(rt.executor())};
  MeshNode node = testing::start_node(rt);
  ref.state->mesh.value = node;
  std::vector<testing::BarePeer> peers;
  // Over ::1: loopback links are outside the per-address bound.
  for (std::size_t i = 0; i < kLinks; ++i) peers.emplace_back(testing::loop6(node.port()));
  if (!testing::eventually([&] { return node.links().size() == kLinks; })) {
    st.SkipWithError(("links up: " + std::to_string(node.links().size())).c_str());
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(offline_dispatch(ref, "offline.status", {}));
  node.stop();
}
BENCHMARK(BM_StatusWith32Links)->Unit(benchmark::kMicrosecond);

// CPU time of the runtime's worker thread, in seconds.
double worker_cpu(runtime::Runtime& rt) {
  auto r = rt.run([] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  });
  return r ? *r : 0.0;
}

// One iteration is one 3 s round in which each of 50 sockets sends a stranger's
// beacon to the engine's beacon port, evenly spread; the engine is restricted with
// range(0) contacts, so each beacon is tried against every contact and dropped.
void BM_BeaconRxShare50Senders(benchmark::State& st) {
  if (const std::string& why = bench::own_netns(); !why.empty()) {
    st.SkipWithError(why.c_str());
    return;
  }
  constexpr int kSenders = 50;
  constexpr auto kRound = std::chrono::seconds(3);
  runtime::Runtime rt;
  const OfflineRef ref{std::make_shared<Offline>(), std::make_shared<Host>(rt.executor())};
  ref.state->restrict_inbound = true;
  ref.state->keys.value.contacts = contacts(static_cast<std::size_t>(st.range(0)));
  start_beacon(ref);
  if (!testing::eventually([&] {
        std::lock_guard lk(ref.state->beacon_socket.m);
        return ref.state->beacon_socket.value != nullptr;
      })) {
    st.SkipWithError("no beacon socket");
    return;
  }
  std::vector<int> fds;
  for (int i = 0; i < kSenders; ++i) fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(beacon::kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes b = beacon::build(1, 2, {}, 0);
  double cpu = 0, wall = 0;
  std::uint64_t sent = 0;
  for (auto _ : st) {
    const double c0 = worker_cpu(rt);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSenders; ++i) {
      std::this_thread::sleep_until(t0 + kRound * i / kSenders);
      if (::sendto(fds[static_cast<std::size_t>(i)], b.data(), b.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
        ++sent;
      }
    }
    std::this_thread::sleep_until(t0 + kRound);
    cpu += worker_cpu(rt) - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  for (int fd : fds) ::close(fd);
  stop_beacon(*ref.state);
  st.counters["cpu_share_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
  st.counters["beacons_per_s"] = wall > 0 ? static_cast<double>(sent) / wall : 0.0;
}
BENCHMARK(BM_BeaconRxShare50Senders)
    ->Arg(160)
    ->Arg(1'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace wxr::mesh
