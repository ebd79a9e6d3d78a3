// Push-to-talk. The cost of one received packet in a joined session (tag check,
// open, floor, forward to the page with a non-blocking send), the capture path per
// frame (receive from the page's socket, seal, post the connection job) next to a
// bare Channel::seal, at 160 and 640 payload bytes; and mouth-to-ear latency
// between two engines, page A -> engine A -> engine B -> page B, at 50 frames a
// second, over a mesh link with the engines' connection cut and over their
// connection with offline mode off, first in two namespaces over veth, then both
// in the process's own namespace over loopback, each next to half the round trip
// of a bare UDP echo over the same path in the same run.
// WXR_PTT_SECONDS sets the length of a latency run (default 20).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "api/testing/ptt_peers.h"
#include "bench_engine.h"
#include "mesh/offline.h"
#include "mesh/ptt_methods.h"
#include "mesh/testing/netlab.h"
#include "mesh/testing/quiet_host.h"

namespace wxr::mesh {
namespace {

using Udp = asio::ip::udp;
constexpr std::uint64_t kNow = 1'790'000'000'000;
const ByteArray<32> kMe{0xA1}, kB{0xB2};

class Host final : public testing::QuietHost {
 public:
  explicit Host(runtime::Executor ex) : QuietHost(std::move(ex)) {}
  // A queue push, as the network task's poster does.
  void post_datagrams(std::vector<ByteArray<32>> targets, Bytes datagram) override {
    std::lock_guard lk(m_);
    if (queued_.size() > 1'024) queued_.clear();
    queued_.emplace_back(std::move(targets), std::move(datagram));
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::vector<ByteArray<32>>, Bytes>> queued_;
};

Secret<32> secret() { return Secret<32>(ByteArray<32>{0x42}); }

// A joined session of kMe in the group {kMe, kB} with a page socket beside it; the
// session's socket is the fixture's own, read by the benchmark instead of a task.
struct Session {
  runtime::Runtime rt;
  asio::io_context io;
  std::shared_ptr<Udp::socket> socket =
      std::make_shared<Udp::socket>(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  Udp::socket page{io, Udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  OfflineRef ref{std::make_shared<Offline>(), std::make_shared<Host>(rt.executor())};

  Session() {
    ref.state->clock = [] { return kNow; };
    page.non_blocking(true);
    join();
  }
  void join() {
    PttGroup g{{0x16}, secret(), {kMe, kB}, std::nullopt};
    auto live = std::make_unique<PttLive>(Ptt(g, "umum", false, kMe), socket);
    live->core.frontend = SocketAddr::v4({127, 0, 0, 1}, page.local_endpoint().port());
    std::lock_guard lk(ref.state->ptt.m);
    ref.state->ptt.value = std::move(live);
  }
  void drain_page() {
    std::array<std::uint8_t, 2'048> buf{};
    std::error_code ec;
    while (page.receive(asio::buffer(buf), 0, ec), !ec) {
    }
  }
};

// Batches small enough for a socket's default receive buffer keep the page's socket
// from filling (a full one makes the forward an early failure) without a pause per
// packet.
constexpr std::uint32_t kBatch = 64;

void BM_PttReceive(benchmark::State& st) {
  Session s;
  const Channel b(secret(), as_bytes("umum"));
  const auto size = static_cast<std::size_t>(st.range(0));
  std::vector<Bytes> packets;
  std::uint32_t seq = 0;
  std::size_t next = 0;
  for (auto _ : st) {
    if (next == packets.size()) {
      st.PauseTiming();
      s.drain_page();
      packets.clear();
      for (std::uint32_t i = 0; i < kBatch; ++i) {
        packets.push_back(
            b.seal(PttMsg{Bytes(size, 0x5a), kB, kNow - 20, ++seq, PttKind::Audio, 1}));
      }
      next = 0;
      st.ResumeTiming();
    }
    s.ref.on_ptt(packets[next++], &kB);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PttReceive)->Arg(160)->Arg(640);

void BM_PttCapture(benchmark::State& st) {
  Session s;
  (void)[&] {
    std::lock_guard lk(s.ref.state->ptt.m);
    return s.ref.state->ptt.value->core.press(kNow);
  }();
  Bytes frame(8 + static_cast<std::size_t>(st.range(0)), 0x5a);
  const Udp::endpoint to = s.socket->local_endpoint();
  std::array<std::uint8_t, 4'096> buf{};
  std::uint32_t waiting = 0;
  for (auto _ : st) {
    if (waiting == 0) {
      st.PauseTiming();
      std::error_code ec;
      for (waiting = 0; waiting < kBatch / 2; ++waiting) s.page.send_to(asio::buffer(frame), to, 0, ec);
      st.ResumeTiming();
    }
    --waiting;
    Udp::endpoint from;
    const std::size_t n = s.socket->receive_from(asio::buffer(buf), from);
    std::lock_guard lk(s.ref.state->ptt.m);
    PttLive& live = *s.ref.state->ptt.value;
    const Ptt::Out out = live.core.on_frontend(ByteView(buf.data(), n), udp::from_endpoint(from),
                                               s.ref.state->now());
    if (out.packet) ptt_send(s.ref, live.core, *out.packet);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PttCapture)->Arg(160)->Arg(640);

void BM_BareChannelSeal(benchmark::State& st) {
  const Channel ch(secret(), as_bytes("umum"));
  const Bytes payload(static_cast<std::size_t>(st.range(0)), 0x5a);
  std::uint32_t seq = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ch.seal(PttMsg{payload, kMe, kNow, ++seq, PttKind::Audio, 1}));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareChannelSeal)->Arg(160)->Arg(640);

}  // namespace
}  // namespace wxr::mesh

namespace wxr::api {
namespace {

using namespace wxr::api::testing;
using Clock = std::chrono::steady_clock;
using Udp = asio::ip::udp;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Where the two engines run: host 0 (A) and host 1 (B), one namespace or two.
struct Placement {
  std::function<bool(std::size_t, const std::function<void()>&)> in;  // runs f on host i
  std::function<SocketAddr(std::size_t, std::uint16_t)> addr;         // host i's address
  std::function<bool(const std::string&)> sh;                         // on every host
};

Placement one_namespace() {
  return {[](std::size_t, const std::function<void()>& f) {
            f();
            return true;
          },
          [](std::size_t, std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); },
          [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; }};
}

Placement two_namespaces(mesh::testing::Netlab& lab) {
  return {[&lab](std::size_t i, const std::function<void()>& f) { return lab.in(i, f); },
          [](std::size_t i, std::uint16_t port) { return mesh::testing::Netlab::addr(i, port); },
          [&lab](const std::string& cmd) {
            // A shell forked from a thread inside a namespace runs in it.
            bool ok = true;
            for (std::size_t i = 0; i < 2; ++i) {
              lab.in(i, [&] { ok = ok && std::system(cmd.c_str()) == 0; });
            }
            return ok;
          }};
}

// Half the median round trip of 1,000 bare UDP echoes from host 0 to host 1, in µs.
double echo_half_rtt_us(const Placement& at) {
  asio::io_context io;
  std::optional<Udp::socket> a, b;
  at.in(0, [&] { a.emplace(io, Udp::endpoint(Udp::v4(), 0)); });
  at.in(1, [&] { b.emplace(io, Udp::endpoint(Udp::v4(), 0)); });
  const Udp::endpoint to = udp::to_endpoint<Udp>(at.addr(1, b->local_endpoint().port()));
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::array<std::uint8_t, 2'048> buf{};
    while (!stop) {
      Udp::endpoint from;
      std::error_code ec;
      const std::size_t n = b->receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec && n > 1) b->send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
  });
  std::vector<double> rtts;
  const Bytes ping(200, 1);
  std::array<std::uint8_t, 2'048> buf{};
  for (int i = 0; i < 1'000; ++i) {
    const auto t0 = Clock::now();
    a->send_to(asio::buffer(ping), to);
    (void)a->receive(asio::buffer(buf));
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  a->send_to(asio::buffer(Bytes(1, 0)), to);  // wakes the echo thread
  echo.join();
  return percentile(rtts, 0.5) / 2;
}

double run_seconds() {
  const char* s = std::getenv("WXR_PTT_SECONDS");
  const double v = s ? std::atof(s) : 20.0;
  return v > 0 ? v : 20.0;
}

// A talks for the run at 50 frames a second; arrival minus send time at B's page.
void mouth_to_ear(benchmark::State& st, const Placement& at, bool mesh) {
  const auto size = static_cast<std::size_t>(st.range(0));
  PttGroup g;
  std::string err;
  at.in(0, [&] { err = g.a.start(); });
  if (err.empty()) at.in(1, [&] { err = g.b.start(); });
  if (err.empty()) err = g.make_at(at.addr(0, g.a.engine->port()), at.addr(1, g.b.engine->port()));
  if (!err.empty()) {
    st.SkipWithError(err.c_str());
    return;
  }
  if (mesh) {
    const Json sa = g.a.ask("offline.start");
    (void)g.b.ask("offline.start");
    const std::uint16_t mesh_port = sa["meshPort"].get<std::uint16_t>();
    (void)g.b.ask("offline.connect", {{"addr", at.addr(0, mesh_port).to_string()}});
    if (!at.sh(cut_command(g.a, g.b))) {
      st.SkipWithError("nft failed");
      return;
    }
  }
  const Json join = {{"conv", g.conv}};
  std::optional<PttPage> pa, pb;
  at.in(0, [&] { pa.emplace(); });
  at.in(1, [&] { pb.emplace(); });
  pa->port = g.a.ask("ptt.join", join)["port"].get<std::uint16_t>();
  pb->port = g.b.ask("ptt.join", join)["port"].get<std::uint16_t>();
  const std::uint8_t one[] = {0};
  pb->send(now_ms(), one);
  (void)g.a.ask("ptt.press");
  (void)g.b.log->wait([](const Json& e) { return e["type"] == "ptt.floor"; }, 20s);

  for (auto _ : st) {
    const auto frames = static_cast<std::size_t>(run_seconds() * 50);
    std::vector<Clock::time_point> sent(frames), heard(frames);
    std::vector<bool> got(frames, false);
    std::thread ear([&] {
      for (std::size_t k = 0; k < frames; ++k) {
        const auto d = pb->receive(2s);
        if (!d) break;
        const auto h = PttHeard::parse(*d);
        if (!h || h->seq < 2 || h->seq - 2 >= frames) continue;
        heard[h->seq - 2] = Clock::now();
        got[h->seq - 2] = true;
      }
    });
    const Bytes payload(size, 0x5a);
    auto due = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(due);
      sent[i] = Clock::now();
      pa->send(now_ms(), payload);
      due += std::chrono::milliseconds(20);
    }
    ear.join();
    std::vector<double> lat;
    for (std::size_t i = 0; i < frames; ++i) {
      if (got[i]) lat.push_back(std::chrono::duration<double, std::micro>(heard[i] - sent[i]).count());
    }
    st.counters["p50_us"] = percentile(lat, 0.50);
    st.counters["p95_us"] = percentile(lat, 0.95);
    st.counters["p99_us"] = percentile(lat, 0.99);
    st.counters["lost"] = static_cast<double>(frames - lat.size());
    st.counters["echo_half_rtt_us"] = echo_half_rtt_us(at);
  }
  if (mesh) (void)at.sh("nft delete table inet cut");
}

// Two namespaces joined over veth (a netlab of two hosts); before the runs below
// move the process into a namespace of its own.
void veth(benchmark::State& st, bool mesh) {
  std::string why;
  auto lab = mesh::testing::Netlab::make(2, why);
  if (!lab) {
    st.SkipWithError(why.c_str());
    return;
  }
  mouth_to_ear(st, two_namespaces(*lab), mesh);
}

void loopback(benchmark::State& st, bool mesh) {
  if (!bench::private_network()) {
    st.SkipWithError("needs root for a private network namespace");
    return;
  }
  if (mesh && !wxr::testing::have_tool("nft")) {
    st.SkipWithError("needs nft to cut the engines' connection");
    return;
  }
  mouth_to_ear(st, one_namespace(), mesh);
}

void BM_PttMouthToEarVethMesh(benchmark::State& st) { veth(st, true); }
void BM_PttMouthToEarVethConnection(benchmark::State& st) { veth(st, false); }
void BM_PttMouthToEarMesh(benchmark::State& st) { loopback(st, true); }
void BM_PttMouthToEarConnection(benchmark::State& st) { loopback(st, false); }
BENCHMARK(BM_PttMouthToEarVethMesh)->Arg(160)->Arg(640)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PttMouthToEarVethConnection)
    ->Arg(160)
    ->Arg(640)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PttMouthToEarMesh)->Arg(160)->Arg(640)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PttMouthToEarConnection)
    ->Arg(160)
    ->Arg(640)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace wxr::api
