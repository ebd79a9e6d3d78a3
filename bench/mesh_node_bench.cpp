// The mesh node over loopback TCP: the time two nodes take to sync 1,000 and 10,000
// carried bundles of 1 KiB, next to a bare TCP stream and iperf3 moving the same
// bytes over the same loopback; and a Ping/Pong round trip on a link next to a
// bare TCP echo.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mesh/node.h"
#include "mesh/tests/node_fixture.h"

namespace {

using namespace wxr;
using namespace wxr::mesh;
using namespace std::chrono_literals;

constexpr std::size_t kBody = 1024;

crypto::Identity identity(std::uint8_t fill) {
  ByteArray<32> s;
  s.fill(fill);
  return crypto::Identity::from_seed(Secret<32>(s));
}

// Encoded bundles of a scope neither node holds.
std::vector<Bytes> bundles(std::size_t n) {
  const auto who = identity(7);
  ByteArray<32> k;
  k.fill(0x77);
  const ScopeKey key{1, Secret<32>(k)};
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(
        Bundle::create(key, who.public_key(), &who, Bytes(kBody, 0x61), now_ms(), 3600, 12, 8)
            ->encode());
  }
  return out;
}

std::size_t wire_bytes(const std::vector<Bytes>& bs) {
  std::size_t n = 0;
  for (const auto& b : bs) n += Frame::encoded_size(Frame::Bundle{b});
  return n;
}

void NodeSync(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto bs = bundles(n);
  RouterConfig config;
  config.budget = 64 << 20;
  runtime::Runtime rt;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = testing::start_node(rt, nullptr, {}, {}, config);
    auto b = testing::start_node(rt, nullptr, {}, {}, config);
    a.with([&](Router& r) {
      for (const auto& bytes : bs) r.on_frame(0, Frame::Bundle{bytes}, now_ms());
    });
    state.ResumeTiming();
    (void)testing::connect(rt, a, testing::loop6(b.port()));
    // Polled finely: the test helper's 5 ms steps would blur the smaller run.
    bool done = false;
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         !done && std::chrono::steady_clock::now() < end;) {
      done = b.with([](Router& r) { return r.held().size(); }) == n;
      if (!done) std::this_thread::sleep_for(100us);
    }
    state.PauseTiming();
    if (!done) state.SkipWithError("sync did not finish");
    a.stop();
    b.stop();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire_bytes(bs)));
}
BENCHMARK(NodeSync)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listening socket on [::1]:0; its port.
int listen_loop(std::uint16_t& port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin6_port);
  return fd;
}

// The same bytes over one bare loopback TCP stream, written in 64 KiB pieces.
void BareTcpStream(benchmark::State& state) {
  const auto total = wire_bytes(bundles(static_cast<std::size_t>(state.range(0))));
  std::uint16_t port = 0;
  const int lfd = listen_loop(port);
  const Bytes chunk(65536, 0x61);
  for (auto _ : state) {
    std::thread sink([&] {
      const int c = ::accept(lfd, nullptr, nullptr);
      Bytes buf(65536);
      std::size_t got = 0;
      while (got < total) {
        const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      ::close(c);
    });
    testing::BarePeer out(testing::loop6(port));
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(chunk.size(), total - sent);
      out.write(ByteView(chunk.data(), n));
      sent += n;
    }
    sink.join();
  }
  ::close(lfd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BareTcpStream)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// iperf3 moving the same bytes over [::1] (its own process pair).
void Iperf3(benchmark::State& state) {
  if (std::system("command -v iperf3 >/dev/null 2>&1") != 0) {
    state.SkipWithError("iperf3 not installed");
    return;
  }
  const auto total = wire_bytes(bundles(static_cast<std::size_t>(state.range(0))));
  const std::string port = "52" + std::to_string(100 + ::getpid() % 800);
  for (auto _ : state) {
    state.PauseTiming();
    std::system(("iperf3 -s -1 -D -B ::1 -p " + port + " >/dev/null 2>&1").c_str());
    std::this_thread::sleep_for(200ms);
    state.ResumeTiming();
    const int rc = std::system(
        ("iperf3 -c ::1 -p " + port + " -n " + std::to_string(total) + " >/dev/null 2>&1").c_str());
    if (rc != 0) state.SkipWithError("iperf3 client failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(Iperf3)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Ping frame to a node's link and its Pong back.
void LinkPingPong(benchmark::State& state) {
  runtime::Runtime rt;
  auto a = testing::start_node(rt);
  testing::BarePeer peer(testing::loop6(a.port()));
  Splitter split;
  (void)split.feed(peer.read(5s));  // the node's Hello
  std::uint64_t v = 0;
  for (auto _ : state) {
    peer.write(Frame::encode(Frame::Ping{++v}));
    bool got = false;
    while (!got) {
      auto frames = split.feed(peer.read(5s));
      if (!frames) break;
      for (const auto& f : *frames)
        got = got || (f.is<Frame::Pong>() && f.as<Frame::Pong>().value == v);
    }
    if (!got) {
      state.SkipWithError("no pong");
      break;
    }
  }
  a.stop();
}
BENCHMARK(LinkPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same 13-byte round trip through a bare TCP echo thread.
void BareTcpEcho(benchmark::State& state) {
  std::uint16_t port = 0;
  const int lfd = listen_loop(port);
  std::thread echo([&] {
    const int c = ::accept(lfd, nullptr, nullptr);
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint8_t buf[64];
    for (ssize_t r; (r = ::recv(c, buf, sizeof buf, 0)) > 0;)
      ::send(c, buf, static_cast<std::size_t>(r), 0);
    ::close(c);
  });
  {
    testing::BarePeer peer(testing::loop6(port));
    const Bytes ping = Frame::encode(Frame::Ping{1});
    for (auto _ : state) {
      peer.write(ping);
      std::size_t got = 0;
      while (got < ping.size()) {
        const auto r = peer.read(5s);
        if (r.empty()) break;
        got += r.size();
      }
    }
  }
  echo.join();
  ::close(lfd);
}
BENCHMARK(BareTcpEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
