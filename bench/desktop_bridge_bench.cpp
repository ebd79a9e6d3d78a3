// The engine bridge and the UDP bridge. A request through `engine_request` (awaited
// by the shell's runtime, carried out on the engine's side) against the same
// request made straight from the calling thread, with 1 and 8 callers, p50 and p99
// in microseconds; `udp_send` with batches of 32 records of 1,133 bytes against a raw
// sendto loop on loopback; and the reader's delivery rate to a fake channel. The
// request pair runs on an engine that answers at once (the bridge alone) and on the
// embedded engine in a loopback-only namespace.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "bench_engine.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/engine_adapter.h"
#include "desktop/testing/fake_keystore.h"
#include "desktop/testing/fake_platform.h"
#include "desktop/udpbridge.h"

namespace {

using namespace wxr::desktop;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecord = 1133;
constexpr int kBatch = 32;

// An engine that answers at once and keeps nothing, so only the bridge is measured.
class EchoEngine final : public ShellEngine {
 public:
  std::expected<std::string, std::string> request(std::string_view, std::string_view) override {
    return std::string(R"({"ok":true})");
  }
  void request_async(EngineHandle self, std::string, nlohmann::json, ReplyDone done) override {
    done(nlohmann::json{{"ok", true}});
  }
  void set_listener(std::shared_ptr<EngineListener>) override {}
};

struct Shell {
  explicit Shell(bool real) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wxr-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    platform = std::make_unique<testing::FakePlatform>(root);
    app = std::make_shared<App>(*platform, keys, ShellOptions{});
    if (real) {
      wxr::api::EngineOptions quiet;
      quiet.net.stun.servers.clear();
      // Made on a thread of its own, as the shell makes engines.
      std::thread([&] {
        auto made = embedded_engine_factory(quiet)(
            (root / "profile").string(), wxr::Secret<32>(wxr::ByteArray<32>{}), engine_config(""));
        if (made) engine = std::move(*made);
      }).join();
    } else {
      engine = std::make_shared<EchoEngine>();
    }
    app->engine_slot.value = engine;
  }
  ~Shell() {
    app->engine_slot.value = nullptr;
    // An engine's shutdown joins its threads: not on the main thread.
    std::thread([e = std::move(engine)]() mutable { e.reset(); }).join();
    app->shutdown();
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root;
  testing::FakeKeyStore keys;
  std::unique_ptr<testing::FakePlatform> platform;
  std::shared_ptr<App> app;
  EngineHandle engine;
  std::shared_ptr<Bridges> bridges = std::make_shared<Bridges>();
};

Shell& shell() {
  static Shell s(false);
  return s;
}

// The embedded engine, in a namespace of the process's own with only loopback;
// null when that is not allowed.
Shell* real_shell() {
  static std::unique_ptr<Shell> s = [] {
    std::unique_ptr<Shell> made;
    if (wxr::bench::private_network()) made = std::make_unique<Shell>(true);
    return made && made->engine ? std::move(made) : nullptr;
  }();
  return s.get();
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)],
                                                benchmark::Counter::kAvgThreads);
}

template <class F>
void timed(benchmark::State& state, F f) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, us);
}

void BM_EngineRequestThroughBridge(benchmark::State& state) {
  Shell& s = shell();
  timed(state, [&] {
    auto r =
        s.app->rt().block_on(engine_request(bridge_parts(s.app), s.bridges, "info", nlohmann::json::object()));
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_EngineRequestThroughBridge)->Threads(1)->Threads(8)->UseRealTime();

void BM_EngineRequestFromPlainThread(benchmark::State& state) {
  Shell& s = shell();
  timed(state, [&] {
    auto r = s.engine->request("info", "{}");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_EngineRequestFromPlainThread)->Threads(1)->Threads(8)->UseRealTime();

// The same pair on the embedded engine: its "info" is one job on the network task.
void BM_RealEngineRequestThroughBridge(benchmark::State& state) {
  Shell* s = real_shell();
  if (!s) return state.SkipWithError("needs root for a network namespace");
  timed(state, [&] {
    auto r =
        s->app->rt().block_on(engine_request(bridge_parts(s->app), s->bridges, "info", nlohmann::json::object()));
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RealEngineRequestThroughBridge)->Threads(1)->Threads(8)->UseRealTime();

void BM_RealEngineRequestFromPlainThread(benchmark::State& state) {
  Shell* s = real_shell();
  if (!s) return state.SkipWithError("needs root for a network namespace");
  timed(state, [&] {
    auto r = s->engine->request("info", "{}");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RealEngineRequestFromPlainThread)->Threads(1)->Threads(8)->UseRealTime();

int udp_socket(std::uint16_t port, sockaddr_in* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = a;
  return fd;
}

void BM_UdpSendBatch(benchmark::State& state) {
  sockaddr_in sink_addr{};
  const int sink = udp_socket(0, &sink_addr);
  Bridges b;
  note_ports(b, "meet.media.open", nlohmann::json{{"port", ntohs(sink_addr.sin_port)}});
  auto id = udp_open(b, ntohs(sink_addr.sin_port), false, std::make_shared<testing::FakeChannel>());
  const auto bridge = id->get<std::uint32_t>();
  wxr::Bytes body;
  for (int i = 0; i < kBatch; ++i) {
    body.push_back(kRecord >> 8);
    body.push_back(kRecord & 0xFF);
    body.insert(body.end(), kRecord, 0xA5);
  }
  for (auto _ : state) benchmark::DoNotOptimize(udp_send(b, bridge, body));
  state.SetItemsProcessed(state.iterations() * kBatch);
  udp_close(b, bridge);
  ::close(sink);
}
BENCHMARK(BM_UdpSendBatch);

void BM_RawSendtoLoop(benchmark::State& state) {
  sockaddr_in sink_addr{};
  const int sink = udp_socket(0, &sink_addr);
  const int fd = udp_socket(0);
  const std::vector<std::uint8_t> record(kRecord, 0xA5);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(::sendto(fd, record.data(), record.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&sink_addr),
                                        sizeof sink_addr));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(fd);
  ::close(sink);
}
BENCHMARK(BM_RawSendtoLoop);

// Datagrams from the engine port to the page: each iteration sends 64 and waits
// until the reader handed them over (or 1 s passed: loopback may drop under load).
void BM_ReaderToChannel(benchmark::State& state) {
  sockaddr_in engine_addr{};
  const int engine = udp_socket(0, &engine_addr);
  Bridges b;
  const std::uint16_t port = ntohs(engine_addr.sin_port);
  note_ports(b, "ptt.join", nlohmann::json{{"port", port}});
  auto ch = std::make_shared<testing::FakeChannel>();
  const auto bridge = udp_open(b, port, true, ch)->get<std::uint32_t>();
  sockaddr_in from{};
  socklen_t len = sizeof from;
  std::uint8_t hello[4];
  ::recvfrom(engine, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&from), &len);
  const std::vector<std::uint8_t> record(kRecord, 0x5A);
  std::int64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      ::sendto(engine, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    const auto until = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      std::lock_guard lk(ch->m);
      if (ch->messages.size() >= 64 || Clock::now() > until) {
        delivered += static_cast<std::int64_t>(ch->messages.size());
        ch->messages.clear();
        break;
      }
    }
  }
  state.SetItemsProcessed(delivered);
  udp_close(b, bridge);
  ::close(engine);
}
BENCHMARK(BM_ReaderToChannel)->UseRealTime();

}  // namespace
