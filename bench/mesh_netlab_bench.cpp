// Store-carry-forward on the multi-host test network: the delivery delay of room
// bundles over a 5-hop chain whose links are up 4 s in every 12 s, staggered by 2 s
// (link k up from 2k s to 2k + 4 s of each 12 s period), 100 bundles sent 0.6 s
// apart from the first host; median and p95 next to the schedule's own lower bound
// (each bundle crossing every link at the first moment it is up); with no delay
// added, and with 50 ms per hop (vde2 wirefilters). Needs root; each run about 70 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "mesh/node.h"
#include "mesh/testing/netlab.h"

namespace {

using namespace wxr;
using namespace wxr::mesh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHops = 5;
constexpr double kPeriod = 12.0, kUp = 4.0, kStagger = 2.0, kGap = 0.6;
constexpr std::size_t kBundles = 100;
constexpr std::uint16_t kPort = 47'900;

bool link_up(std::size_t k, double t) {
  const double phase = std::fmod(t - kStagger * static_cast<double>(k) + 10 * kPeriod, kPeriod);
  return phase < kUp;
}
// When the bundle sent at t could reach the end, crossing each link as soon as it is up.
double bound(double t) {
  for (std::size_t k = 0; k < kHops; ++k) {
    const double phase = std::fmod(t - kStagger * static_cast<double>(k) + 10 * kPeriod, kPeriod);
    if (phase >= kUp) t += kPeriod - phase;
  }
  return t;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void IntermittentChain(benchmark::State& state) {
  std::string why_not;
  // The wirefilters of both ends each hold a frame half the hop's delay.
  const auto per_host = static_cast<unsigned>(state.range(0) / 2);
  auto lab = mesh::testing::Netlab::make(kHops + 1, why_not, {.delay_ms = per_host});
  if (!lab) {
    state.SkipWithError(why_not.c_str());
    return;
  }
  std::mutex m;
  std::map<Id16, Clock::time_point> arrived;
  std::vector<MeshNode> nodes;
  ByteArray<32> k;
  k.fill(0x99);
  const Id16 room{1};
  for (std::size_t i = 0; i <= kHops; ++i) {
    EventHandler h;
    if (i == kHops) {
      h = [&](const Event& e) {
        if (!e.is<Event::Message>()) return;
        std::lock_guard lk(m);
        arrived.emplace(e.as<Event::Message>().id, Clock::now());
      };
    }
    auto n = lab->runtime(i).block_on(MeshNode::start(kPort, {}, h, {}, {}));
    if (!n || !*n) {
      state.SkipWithError("node did not start");
      return;
    }
    nodes.push_back(std::move(**n));
    ByteArray<32> seed{};
    seed[0] = static_cast<std::uint8_t>(i + 1);
    const auto id = crypto::Identity::from_seed(Secret<32>(seed));
    std::vector<ScopeEntry> scopes;
    scopes.push_back({Scope::Conversation{room}, ScopeKey{2, Secret<32>(k)}});
    nodes.back().with(
        [&](Router& r) { r.set_scopes(std::move(scopes), id.public_key(), now_ms()); });
  }
  ByteArray<32> seed0{};
  seed0[0] = 1;
  const auto me = crypto::Identity::from_seed(Secret<32>(seed0));

  for (auto _ : state) {
    std::vector<std::uint64_t> links(kHops, 0);
    std::map<Id16, double> sent_at;
    const auto t0 = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::size_t sent = 0;
    while (true) {
      const double t = since();
      for (std::size_t h = 0; h < kHops; ++h) {
        const bool want = link_up(h, t);
        if (want && links[h] == 0) {
          auto r = lab->runtime(h).block_on(
              nodes[h].connect(mesh::testing::Netlab::addr(h + 1, kPort), "ip"));
          links[h] = r && *r ? **r : 0;
        } else if (!want && links[h] != 0) {
          nodes[h].drop_link(links[h]);
          links[h] = 0;
        }
      }
      if (sent < kBundles && t >= kGap * static_cast<double>(sent)) {
        auto id = nodes[0].with([&](Router& r) {
          return r.send(Scope::Conversation{room}, Bytes{static_cast<std::uint8_t>(sent)}, &me,
                        me.public_key(), now_ms(), 3600);
        });
        if (id) sent_at[*id] = since();
        ++sent;
      }
      {
        std::lock_guard lk(m);
        if (sent == kBundles && arrived.size() >= sent_at.size()) break;
      }
      if (t > kGap * kBundles + 3 * kPeriod) break;
      std::this_thread::sleep_for(10ms);
    }
    std::vector<double> delay, lower;
    std::lock_guard lk(m);
    for (const auto& [id, at] : sent_at) {
      auto it = arrived.find(id);
      if (it == arrived.end()) continue;
      delay.push_back(std::chrono::duration<double>(it->second - t0).count() - at);
      lower.push_back(bound(at) - at);
    }
    if (delay.empty()) {
      state.SkipWithError("nothing arrived");
      break;
    }
    state.counters["delivered"] = static_cast<double>(delay.size());
    state.counters["median_s"] = quantile(delay, 0.5);
    state.counters["p95_s"] = quantile(delay, 0.95);
    state.counters["bound_median_s"] = quantile(lower, 0.5);
    state.counters["bound_p95_s"] = quantile(lower, 0.95);
  }
  for (auto& n : nodes) n.stop();
  nodes.clear();
}
BENCHMARK(IntermittentChain)
    ->Arg(0)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
