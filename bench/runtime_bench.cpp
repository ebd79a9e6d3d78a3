// The runtime layer on loopback: datagrams from a receive task into the network
// task's queue, the queue's drop at 4,096, job round trips, and the TCP fallback
// plane next to a plain TCP stream.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "runtime/clock.h"
#include "transport/jobs.h"
#include "transport/tcp.h"
#include "runtime/tests/wait.h"
#include "transport/udp.h"

namespace {

using namespace std::chrono_literals;
using namespace wxr;
using runtime::Runtime;
using runtime::Task;

using wxr::testing::eventually;

sockaddr_in loop4(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

Task<void> drain(runtime::Receiver<udp::Datagram> rx, std::shared_ptr<std::atomic<std::uint64_t>> n,
                 std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  while (auto d = co_await rx.recv()) {
    bytes->fetch_add(d->bytes.size(), std::memory_order_relaxed);
    n->fetch_add(1, std::memory_order_relaxed);
  }
}

// A bound [::]:0 socket with its receive task feeding a 4,096-entry queue, and a
// plain IPv4 socket that sends to it.
struct UdpRig {
  UdpRig() {
    auto sock = udp::bind_udp(rt.executor(), *SocketAddr::parse("[::]:0"));
    to = loop4(udp::local_address(**sock)->port);
    auto [tx, r] =
        runtime::make_bounded<udp::Datagram>(runtime::Notify(rt.executor()), udp::kDatagramQueue);
    rx.emplace(std::move(r));
    task = rt.spawn_abortable(udp::recv_loop(*sock, 0, tx, counters));
  }
  ~UdpRig() { task.abort(); }
  void send(const void* p, std::size_t n) const {
    ::sendto(out.get(), p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  Runtime rt;
  sockaddr_in to{};
  std::optional<runtime::Receiver<udp::Datagram>> rx;
  std::shared_ptr<udp::RecvCounters> counters = std::make_shared<udp::RecvCounters>();
  runtime::TaskHandle task;
  udp::Fd out{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};

// Datagrams per second from a receive task into a drained queue. The sender keeps
// at most `window` datagrams in flight so that the kernel never drops.
void BM_RecvLoopIntoQueue(benchmark::State& state) {
  constexpr std::uint64_t kWindow = 128;
  const auto size = static_cast<std::size_t>(state.range(0));
  UdpRig rig;
  auto& counters = rig.counters;
  auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  rig.rt.spawn(drain(std::move(*rig.rx), taken, bytes));
  std::vector<std::uint8_t> payload(size, 0x11);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) {
      while (sent - counters->received.load(std::memory_order_relaxed) >= kWindow) {
        std::this_thread::yield();
      }
      rig.send(payload.data(), payload.size());
      ++sent;
    }
  }
  eventually([&] { return taken->load() + counters->dropped.load() == sent; });
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));
  state.counters["dropped"] = static_cast<double>(counters->dropped.load());
}
BENCHMARK(BM_RecvLoopIntoQueue)->Arg(64)->Arg(1200)->UseRealTime();

// A burst of 5,000 datagrams with the consumer paused: 4,096 are queued, the rest
// dropped, and the receive task keeps going.
void BM_RecvLoopBurstPausedConsumer(benchmark::State& state) {
  constexpr std::uint64_t kBurst = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    UdpRig rig;
    auto& counters = rig.counters;
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < kBurst; ++i) {
      while (i - counters->received.load(std::memory_order_relaxed) >= 128)
        std::this_thread::yield();
      rig.send("burst", 5);
    }
    eventually([&] { return counters->received.load() == kBurst; });
    state.PauseTiming();
    state.counters["queued"] = static_cast<double>(rig.rx->size());
    state.counters["dropped"] = static_cast<double>(counters->dropped.load());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecvLoopBurstPausedConsumer)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct Client {
  std::uint64_t n = 0;
};

Task<void> serve(runtime::Receiver<udp::Job<Client>> rx, std::shared_ptr<Client> c) {
  while (auto job = co_await rx.recv()) (*job)(*c, now_us());
}

// A blocking job call from another thread to the network task and back.
void BM_JobRoundTrip(benchmark::State& state) {
  Runtime rt;
  auto [poster, rx] = udp::make_job_channel<Client>(runtime::Notify(rt.executor()));
  rt.spawn(serve(std::move(rx), std::make_shared<Client>()));
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = runtime::Clock::now();
    auto r = udp::call_blocking(poster, [](Client& c, std::uint64_t) { return ++c.n; });
    ns.push_back(std::chrono::duration<double, std::nano>(runtime::Clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
    state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000;
  }
}
BENCHMARK(BM_JobRoundTrip)->UseRealTime();

// Datagrams of 1,200 bytes from one TCP plane to another over loopback, with at
// most `window` in flight so that no queue drops.
void BM_TcpPlaneThroughput(benchmark::State& state) {
  constexpr std::uint64_t kWindow = 512;
  constexpr std::size_t kSize = 1200;
  Runtime ra;
  Runtime rb;
  auto [atx, arx] = runtime::make_bounded<udp::Datagram>(runtime::Notify(ra.executor()), 4096);
  auto [btx, brx] = runtime::make_bounded<udp::Datagram>(runtime::Notify(rb.executor()), 4096);
  runtime::Notify wake_a(ra.executor());
  runtime::Notify wake_b(rb.executor());
  auto a = *ra.run([&] {
    return std::make_unique<tcp::TcpPlane>(
        tcp::TcpPlane::start(ra.executor(), *SocketAddr::parse("0.0.0.0:0"), false, atx, wake_a));
  });
  auto b = *rb.run([&] {
    return std::make_unique<tcp::TcpPlane>(
        tcp::TcpPlane::start(rb.executor(), *SocketAddr::parse("0.0.0.0:0"), false, btx, wake_b));
  });
  const auto to_b = SocketAddr::v4({127, 0, 0, 1}, b->listen_address()->port);
  auto got = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  rb.spawn(drain(std::move(brx), got, bytes));
  const Bytes d(kSize, 0x42);
  std::uint64_t sent = 0;
  auto send_batch = [&](int n) {
    ra.run([&] {
      while (auto ev = a->events().try_recv()) a->on_stream(std::move(*ev));
      for (int i = 0; i < n; ++i) a->send(now_us(), to_b, d, true);
    });
    sent += static_cast<std::uint64_t>(n);
  };
  send_batch(1);
  eventually([&] {
    send_batch(0);
    return *ra.run([&] { return a->state(to_b) == tcp::PeerState::Connected; });
  });
  eventually([&] { return got->load() == 1; });
  for (auto _ : state) {
    for (int k = 0; k < 16; ++k) {
      while (sent - got->load(std::memory_order_relaxed) >= kWindow) std::this_thread::yield();
      send_batch(64);
    }
  }
  eventually([&] { return got->load() == sent; });
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes->load()));
  state.SetItemsProcessed(static_cast<std::int64_t>(got->load()));
  ra.run([&] { a.reset(); });
  rb.run([&] { b.reset(); });
}
BENCHMARK(BM_TcpPlaneThroughput)->UseRealTime();

// The same bytes as 1,200-byte writes on a plain loopback TCP stream.
void BM_RawTcpThroughput(benchmark::State& state) {
  constexpr std::size_t kSize = 1200;
  udp::Fd lst(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto at = loop4(0);
  ::bind(lst.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(lst.get(), 1);
  socklen_t len = sizeof at;
  ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&at), &len);
  udp::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::connect(c.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  udp::Fd s(::accept(lst.get(), nullptr, nullptr));
  std::atomic<std::uint64_t> got{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    for (ssize_t n; (n = ::read(s.get(), buf.data(), buf.size())) > 0;)
      got += static_cast<std::uint64_t>(n);
  });
  const std::vector<std::uint8_t> d(kSize, 0x42);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) {
      (void)!::write(c.get(), d.data(), d.size());
      sent += kSize;
    }
  }
  ::shutdown(c.get(), SHUT_WR);
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(got.load()));
  state.SetItemsProcessed(static_cast<std::int64_t>(sent / kSize));
}
BENCHMARK(BM_RawTcpThroughput)->UseRealTime();

}  // namespace
