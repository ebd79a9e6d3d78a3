// Messages through the engine API: "send" → "message" latency between two driver
// engines (p50/p99) beside a plain loopback UDP ping-pong in the same run; the
// "send" rate of in-process engines from 1 and 8 threads; and the network-task
// time of one 1,000-entry "messages" page. Everything runs in a network namespace
// of this process's own with only loopback; without root it is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "api/methods/conversations.h"
#include "api/testing/engine_process.h"
#include "base/wire.h"
#include "bench_engine.h"
#include "loopback_udp.h"

namespace {

using namespace wxr;
using api::Json;
using api::testing::EngineProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void percentiles(benchmark::State& state, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
}

ConvId conv_of(const std::string& text) {
  const auto v = api::unhex<16>(text);
  return v ? *v : ConvId{};
}

double since_ns(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Two driver processes that became contacts through an invite.
struct DriverPair {
  bench::Profile profile;
  std::optional<EngineProcess> a, b;
  std::string chat, ida;
  std::int64_t id = 0;

  Json result(EngineProcess& p, const std::string& method, const Json& params) {
    const auto r = p.request(++id, method, params);
    return r && r->contains("result") ? (*r)["result"] : Json();
  }
  // The next event of p for which pred holds; nothing within the timeout.
  template <class P>
  static std::optional<Json> event(EngineProcess& p, P pred, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      const auto line = p.next(200ms);
      if (line && line->contains("event") && pred((*line)["event"])) return (*line)["event"];
    }
    return std::nullopt;
  }

  std::string start() {
    const auto config = [](int own, int other) {
      return R"({"ipHideDefault":"off","port":)" + std::to_string(own) +
             R"(,"bootstrap":["127.0.0.1:)" + std::to_string(other) + R"("]})";
    };
    EngineProcess::write_key_file(profile.dir + "/ka", std::string(64, 'a'));
    EngineProcess::write_key_file(profile.dir + "/kb", std::string(64, 'b'));
    a = EngineProcess::start(profile.dir + "/a", profile.dir + "/ka", config(42001, 42002),
                             {"--events"});
    b = EngineProcess::start(profile.dir + "/b", profile.dir + "/kb", config(42002, 42001),
                             {"--events"});
    if (!a || !b || !a->ready() || !b->ready()) return "drivers did not start";
    ida = result(*a, "info", Json::object()).value("identity", "");
    const Json inv = result(*a, "invite.create", Json::object());
    const Json red = result(*b, "invite.redeem", {{"link", inv.value("link", "")}});
    chat = red.value("chatId", "");
    if (chat.empty()) return "invite not redeemed";
    const auto connected = [&](const Json& e) { return e.value("type", "") == "connected"; };
    if (!event(*b, connected, 20s)) return "not connected";
    return "";
  }
};

void BM_SendToMessageLatency(benchmark::State& state) {
  if (!bench::private_network()) return state.SkipWithError("needs root for a network namespace");
  DriverPair p;
  if (auto e = p.start(); !e.empty()) return state.SkipWithError(e.c_str());
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Json sent = p.result(*p.b, "send", {{"conv", p.chat}, {"body", "ping"}, {"peer", p.ida}});
    const std::string mid = sent.value("id", "");
    const auto got = DriverPair::event(
        *p.a, [&](const Json& e) { return e.value("type", "") == "message" && e["id"] == mid; },
        10s);
    if (!got) return state.SkipWithError("a message did not arrive");
    ns.push_back(since_ns(t0));
  }
  percentiles(state, ns);
}
BENCHMARK(BM_SendToMessageLatency)->UseRealTime()->Iterations(200);

// One datagram there and back between two sockets of this thread.
void BM_LoopbackUdpPingPong(benchmark::State& state) {
  if (!bench::private_network()) return state.SkipWithError("needs root for a network namespace");
  sockaddr_in sa{}, sb{};
  const int a = bench::udp_socket(sa), b = bench::udp_socket(sb);
  std::uint8_t buf[64] = {1};
  const auto bounce = [&](int from, int to, const sockaddr_in& dest) {
    (void)sendto(from, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    pollfd pf{to, POLLIN, 0};
    (void)poll(&pf, 1, 1000);
    (void)recv(to, buf, sizeof buf, 0);
  };
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bounce(a, b, sb);
    bounce(b, a, sa);
    ns.push_back(since_ns(t0));
  }
  percentiles(state, ns);
  close(a);
  close(b);
}
BENCHMARK(BM_LoopbackUdpPingPong)->UseRealTime();

// Two in-process engines, contacts of each other, shared by the rate benchmarks.
struct InProcess {
  bench::Profile profile;
  std::shared_ptr<api::Engine> a, b;
  std::string chat, idb;
  bool ok = false;

  InProcess() {
    bench::EnginePair p = bench::contact_pair(profile.dir, 42011, 1);
    a = std::move(p.a);
    b = std::move(p.b);
    chat = std::move(p.chat);
    idb = std::move(p.idb);
    ok = p.ok;
  }
};

InProcess* in_process() {
  static InProcess* p = bench::private_network() ? new InProcess : nullptr;
  return p;
}

void BM_SendRate(benchmark::State& state) {
  InProcess* p = in_process();
  if (!p || !p->ok) return state.SkipWithError("in-process engines did not connect");
  const std::string params = Json{{"conv", p->chat}, {"body", "rate"}}.dump();
  for (auto _ : state) {
    auto r = p->a->request("send", params);
    if (!r) return state.SkipWithError(r.error().shown().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRate)->UseRealTime()->Threads(1)->Threads(8)->Iterations(200);

// The client work of one "send" on the network task, and a job that does nothing.
void BM_SendTaskTime(benchmark::State& state) {
  InProcess* p = in_process();
  if (!p || !p->ok) return state.SkipWithError("in-process engines did not connect");
  const auto conv = conv_of(p->chat);
  std::vector<double> ns;
  for (auto _ : state) {
    const double task_ns = p->a->call([&](Client& c, std::uint64_t now) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(c.send_message(now, conv, as_bytes("task")));
      return since_ns(t0);
    });
    ns.push_back(task_ns);
  }
  percentiles(state, ns);
}
BENCHMARK(BM_SendTaskTime)->UseRealTime()->Iterations(200);

void BM_EmptyJob(benchmark::State& state) {
  InProcess* p = in_process();
  if (!p || !p->a) return state.SkipWithError("no engine");
  std::vector<double> ns;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    p->a->call([](Client&, std::uint64_t) {});
    ns.push_back(since_ns(t0));
  }
  percentiles(state, ns);
}
BENCHMARK(BM_EmptyJob)->UseRealTime()->Iterations(200);

// A conversation of 1,000 entries of 120 bytes, every other one this device's.
ConvId filled_conv(api::Engine& e) {
  return e.call([](Client& c, std::uint64_t) {
    const ConvId id{0x42};
    auto& log = c.tables().logs[id];
    for (std::uint64_t i = log.size(); i < 1000; ++i) {
      MessageId mid{};
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), sizeof i, mid.begin());
      (void)log.append(Entry{Bytes(120, 'x'), mid, i % 2 ? c.id() : ByteArray<32>{9}, i + 1,
                             1'700'000'000'000 + i});
    }
    return id;
  });
}

// The job of one "messages" page of 1,000 entries, timed on the network task.
void BM_MessagesPage1000TaskTime(benchmark::State& state) {
  InProcess* p = in_process();
  if (!p || !p->a) return state.SkipWithError("no engine");
  const ConvId conv = filled_conv(*p->a);
  std::vector<double> ns;
  for (auto _ : state) {
    const double task_ns = p->a->call([&](Client& c, std::uint64_t) {
      const auto t0 = Clock::now();
      const Json page = api::conv::messages_page(c, conv, std::nullopt, 1000);
      benchmark::DoNotOptimize(page.size());
      return since_ns(t0);
    });
    ns.push_back(task_ns);
  }
  percentiles(state, ns);
}
BENCHMARK(BM_MessagesPage1000TaskTime)->UseRealTime();

// The same page as the whole request: parsing, the job and the answer's text.
void BM_MessagesPage1000Request(benchmark::State& state) {
  InProcess* p = in_process();
  if (!p || !p->a) return state.SkipWithError("no engine");
  const ConvId conv = filled_conv(*p->a);
  const std::string params = Json{{"conv", hex_lower(conv)}, {"limit", 1000}}.dump();
  for (auto _ : state) benchmark::DoNotOptimize(p->a->request("messages", params));
}
BENCHMARK(BM_MessagesPage1000Request)->UseRealTime();

}  // namespace
