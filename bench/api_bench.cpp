// The engine API: a blocking job round trip through Engine::call with 1, 8 and 64
// callers (p50/p99 and jobs per second) beside a bare condition-variable ping-pong
// (compare BM_JobRoundTrip of runtime_bench), and "bridge.stats" in process and
// through the driver's pipes. Engines run in a network namespace of this process's
// own with only loopback; without root the engine benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/testing/engine_process.h"
#include "bench_engine.h"

namespace {

using namespace wxr;

using bench::Profile;
using bench::private_network;

struct Shared {
  Profile profile;
  std::shared_ptr<api::Engine> engine;
};

Shared* shared_engine() {
  static Shared* s = [] {
    auto* sh = new Shared;
    api::EngineOptions o;
    o.net.stun.servers.clear();
    auto e = api::Engine::create(sh->profile.dir + "/p", Bytes(32, 7), "{}", std::move(o));
    if (e) sh->engine = std::move(*e);
    return sh;
  }();
  return s;
}

api::Engine* engine_or_skip(benchmark::State& state) {
  if (!private_network()) {
    state.SkipWithError("needs root for a network namespace");
    return nullptr;
  }
  api::Engine* e = shared_engine()->engine.get();
  if (!e) state.SkipWithError("engine did not start");
  return e;
}

void percentiles(benchmark::State& state, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
}

// Engine::call of a trivial job; range(0) callers share 4,000 calls per iteration.
void BM_EngineCall(benchmark::State& state) {
  api::Engine* e = engine_or_skip(state);
  if (!e) return;
  const int callers = static_cast<int>(state.range(0));
  const int per = 4000 / callers;
  std::vector<double> ns;
  std::mutex m;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int c = 0; c < callers; ++c) {
      ts.emplace_back([&] {
        std::vector<double> mine;
        mine.reserve(per);
        for (int i = 0; i < per; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(e->call([](Client&, std::uint64_t now) { return now; }));
          mine.push_back(
              std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
        std::lock_guard lk(m);
        ns.insert(ns.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(state.iterations() * per * callers);
  percentiles(state, ns);
}
BENCHMARK(BM_EngineCall)->Arg(1)->Arg(8)->Arg(64)->Iterations(5)->UseRealTime();

// The floor of any blocking hand-over: two threads passing a turn through one
// mutex and two condition variables.
void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable to_server, to_client;
  bool request = false, reply = false, stop = false;
  std::thread server([&] {
    std::unique_lock lk(m);
    for (;;) {
      to_server.wait(lk, [&] { return request || stop; });
      if (stop) return;
      request = false;
      reply = true;
      to_client.notify_one();
    }
  });
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_lock lk(m);
    request = true;
    to_server.notify_one();
    to_client.wait(lk, [&] { return reply; });
    reply = false;
    lk.unlock();
    ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  {
    std::lock_guard lk(m);
    stop = true;
  }
  to_server.notify_one();
  server.join();
  percentiles(state, ns);
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

void BM_BridgeStatsInProcess(benchmark::State& state) {
  api::Engine* e = engine_or_skip(state);
  if (!e) return;
  for (auto _ : state) benchmark::DoNotOptimize(e->request("bridge.stats", ""));
}
BENCHMARK(BM_BridgeStatsInProcess)->UseRealTime();

// One request line to a driver process and its answer line back.
void BM_BridgeStatsThroughDriver(benchmark::State& state) {
  if (!private_network()) return state.SkipWithError("needs root for a network namespace");
  Profile p;
  api::testing::EngineProcess::write_key_file(p.dir + "/key", std::string(64, 'c'));
  auto proc = api::testing::EngineProcess::start(p.dir + "/d", p.dir + "/key", "{}");
  if (!proc || !proc->ready()) return state.SkipWithError("driver did not start");
  std::int64_t id = 0;
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!proc->request(++id, "bridge.stats")) return state.SkipWithError("no answer");
    ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  percentiles(state, ns);
  proc->close_input();
  (void)proc->wait_exit();
}
BENCHMARK(BM_BridgeStatsThroughDriver)->UseRealTime();

}  // namespace
