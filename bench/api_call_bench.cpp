// Meeting media through real engines in one process, in a namespace of its own with
// only loopback: join latency ("meet.join" up to the first packet delivered at every
// other member's page, p50 and p99) for meshes of 2 and 8 members, and packets per
// second through a relay engine (A -> B -> C) at the signed maxPayload with B's
// "hotNsPerPacket". Without root the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/call_members.h"
#include "api/testing/engine_peers.h"
#include "bench_engine.h"

namespace {

using namespace wxr;
using namespace wxr::api;
using namespace wxr::api::testing;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string hex_key(int i) { return std::string(64, "0123456789abcdef"[i % 16]); }

void BM_MeetJoinToFirstPacket(benchmark::State& state) {
  if (!bench::private_network()) return state.SkipWithError("needs root for a namespace");
  const int n = static_cast<int>(state.range(0));
  auto peers = connected_peers(n);
  if (peers.empty()) return state.SkipWithError("engines did not connect");
  std::vector<double> ms;
  int round = 0;
  for (auto _ : state) {
    char meeting[16];
    std::snprintf(meeting, sizeof meeting, "cafe%04x", round++);
    const auto start = Clock::now();
    std::vector<std::unique_ptr<MeetMember>> m;
    for (int i = 0; i < n; ++i) {
      m.push_back(std::make_unique<MeetMember>());
    }
    bool ok = true;
    for (int i = 0; i < n; ++i) {
      m[i]->engine = peers[i]->engine.get();
      m[i]->hex = peers[i]->hex;
      m[i]->index = static_cast<std::uint64_t>(i + 1);
      m[i]->base_key = hex_key(i + round);
      ok = ok && m[i]->open(meeting);
    }
    for (int i = 0; i < n; ++i) {
      std::vector<const MeetMember*> others;
      for (int j = 0; j < n; ++j) {
        if (j != i) others.push_back(m[j].get());
      }
      ok = ok && m[i]->admit(others, others);
    }
    if (!ok) return state.SkipWithError("meeting setup failed");
    // Member 0 sends until every other page has a packet.
    std::vector<bool> got(n, false);
    got[0] = true;
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (std::uint32_t seq = 0; std::count(got.begin(), got.end(), true) < n; ++seq) {
      if (Clock::now() > until) return state.SkipWithError("no packet arrived");
      m[0]->page.send(m[0]->port, media_packet(seq, 1, 200));
      for (int i = 1; i < n; ++i) {
        if (!got[i] && m[i]->page.recv(std::chrono::milliseconds(1))) got[i] = true;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    for (auto& x : m) x->ask("meet.media.close");
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_MeetJoinToFirstPacket)->Arg(2)->Arg(8)->Iterations(30)->Unit(benchmark::kMillisecond);

// A sends signed packets of the largest payload to B only; B forwards them to C.
void BM_RelayEngineAtMaxPayload(benchmark::State& state) {
  if (!bench::private_network()) return state.SkipWithError("needs root for a namespace");
  auto peers = connected_peers(3);
  if (peers.empty()) return state.SkipWithError("engines did not connect");
  MeetMember a, b, c;
  MeetMember* ms[] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    ms[i]->engine = peers[i]->engine.get();
    ms[i]->hex = peers[i]->hex;
    ms[i]->index = static_cast<std::uint64_t>(i + 1);
    ms[i]->base_key = hex_key(i + 7);
    if (!ms[i]->open("beef")) return state.SkipWithError("open failed");
  }
  if (!a.admit({}, {&b}) || !b.admit({&a}, {&a, &c}) || !c.admit({&a}, {&b})) {
    return state.SkipWithError("admit failed");
  }
  constexpr std::uint32_t kBurst = 40;  // 20,000 packets a second offered
  std::uint32_t seq = 0;
  std::uint64_t received = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kBurst; ++i) a.page.send(a.port, media_packet(seq++, 1, 1063));
    while (c.page.recv(std::chrono::milliseconds(0))) ++received;
    // Paced so that the connection's own limits, not socket buffers, set the rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (c.page.recv(std::chrono::milliseconds(200))) ++received;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["sent"] = seq;
  state.counters["delivered_at_c"] = static_cast<double>(received);
  state.counters["pps_at_c"] = static_cast<double>(received) / secs;
  state.counters["sent_a"] = static_cast<double>(a.stat("sent"));
  state.counters["delivered_b"] = static_cast<double>(b.stat("delivered"));
  state.counters["forwarded_b"] = static_cast<double>(b.stat("forwarded"));
  state.counters["hotNsPerPacket_b"] = static_cast<double>(b.stat("hotNsPerPacket"));
  const double hot = static_cast<double>(b.stat("hotNsPerPacket"));
  state.counters["pps_per_core_b"] = hot > 0 ? 1e9 / hot : 0;
}
BENCHMARK(BM_RelayEngineAtMaxPayload)->Iterations(100)->Unit(benchmark::kMillisecond);

// Tree repair of an 8-member meeting: from the end of an inner forwarder's engine
// until every remaining member hears every other on the plan without it.
void BM_TreeRepair8(benchmark::State& state) {
  if (!bench::private_network()) return state.SkipWithError("needs root for a namespace");
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    TreeMeeting t;
    if (!t.start(8, "beefcafe").empty() || !t.hear_all(5, std::chrono::seconds(20))) {
      return state.SkipWithError("meeting setup failed");
    }
    const std::string gone = t.inner_forwarder();
    if (gone.empty()) return state.SkipWithError("no inner forwarder");
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!t.drop(gone) || !t.hear_all(1, std::chrono::seconds(20))) {
      return state.SkipWithError("not repaired");
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    t = TreeMeeting();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_TreeRepair8)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
