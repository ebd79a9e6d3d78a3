// Reliable connection throughput: goodput on the simulated link as a fraction of
// its capacity, CPU time per packet, two connections over real loopback UDP
// sockets (driven by hand, and as two real nodes each on its own network task)
// next to kernel TCP on the same loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "overlay/testing/node_client.h"
#include "transport/conn.h"
#include "transport/testing/conn_pair.h"
#include "transport/testing/net_engine.h"

namespace {

using namespace wxr;
using testing::ConnPair;
using testing::LinkConfig;

double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Runs one transfer of n bytes on stream 0 from A to B; returns whether it finished.
bool transfer(ConnPair& pair, std::size_t n, std::uint64_t limit_us) {
  static const Bytes data(64 << 20, 0x5a);
  std::size_t received = 0;
  pair.on_event([&](ConnPair::Side side, ConnEvent& e, Conn& c) {
    if (side == ConnPair::B && std::holds_alternative<ConnEvent::StreamReadable>(e.v)) {
      received += c.stream_read(0).size();
    }
  });
  pair.a().stream_send(0, ByteView(data).first(n));
  return pair.run_until([&] { return received == n; }, pair.now() + limit_us);
}

// 100 Mbit/s (12.5 bytes per us), 40 ms RTT, a one-BDP bottleneck buffer.
void BM_SimGoodput(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const std::size_t n = 64 << 20;
  double fraction = 0, seconds = 0;
  for (auto _ : state) {
    ConnPair pair(
        11, LinkConfig{.delay_us = 20'000, .loss = loss, .rate = 12.5, .queue_bytes = 500'000});
    if (!transfer(pair, n, 600'000'000)) state.SkipWithError("transfer did not finish");
    seconds = static_cast<double>(pair.now()) / 1e6;
    fraction = static_cast<double>(n) / (static_cast<double>(pair.now()) * 12.5);
    state.counters["lost_pkts"] = static_cast<double>(pair.a().stats().packets_lost);
  }
  state.counters["goodput_of_capacity"] = fraction;
  state.counters["virtual_s"] = seconds;
  state.counters["goodput_Mbit"] = static_cast<double>(n) * 8 / seconds / 1e6;
}
BENCHMARK(BM_SimGoodput)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU cost of poll_transmit + recv per data packet (both sides' work, acks included),
// on a link with no loss so every packet is a full one.
void BM_CpuPerPacket(benchmark::State& state) {
  const std::size_t n = 16 << 20;
  std::uint64_t packets = 0;
  double cpu_us = 0;
  for (auto _ : state) {
    ConnPair pair(5, LinkConfig{.delay_us = 1000, .rate = 1000.0}, {},
                  Suite{static_cast<std::uint16_t>(state.range(0))});
    const double start = process_cpu_us();
    if (!transfer(pair, n, 600'000'000)) state.SkipWithError("transfer did not finish");
    cpu_us += process_cpu_us() - start;
    packets += pair.a().stats().packets_sent;
  }
  // Per data packet: the sender's poll_transmit and the receiver's recv, plus the
  // acknowledgements going back and the simulated link's own bookkeeping.
  state.counters["cpu_us_per_packet"] = cpu_us / static_cast<double>(packets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CpuPerPacket)->Arg(Suite::kChaCha)->Arg(Suite::kAesGcm)->Unit(benchmark::kMillisecond);

// ---- real loopback sockets ----

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

int udp_socket(sockaddr_in& bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

SocketAddr to_addr(const sockaddr_in& s) {
  ByteArray<4> ip;
  std::memcpy(ip.data(), &s.sin_addr.s_addr, 4);
  return SocketAddr::v4(ip, ntohs(s.sin_port));
}

sockaddr_in to_sockaddr(const SocketAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  std::memcpy(&s.sin_addr.s_addr, a.ip.data(), 4);
  s.sin_port = htons(a.port);
  return s;
}

// One end: its socket, its connection and the buffers it reuses for every packet.
struct UdpSide {
  int fd;
  SocketAddr self;
  std::optional<Conn> conn;
  Bytes datagram = Bytes(2048);
  Bytes read;
};

void flush(UdpSide& s, std::uint64_t now) {
  while (auto path = s.conn->poll_transmit_into(now, s.datagram)) {
    const sockaddr_in to = to_sockaddr(std::get<Path::Direct>(path->v).addr);
    // A full socket buffer is loss, as on a real network.
    (void)sendto(s.fd, s.datagram.data(), s.datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

bool receive(UdpSide& s, std::uint64_t now, std::size_t& received_b, bool is_b) {
  bool any = false;
  std::uint8_t buf[2048];
  for (int i = 0; i < 256; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    any = true;
    (void)s.conn->recv(now, Path::direct(to_addr(from)),
                       ByteView(buf, static_cast<std::size_t>(n)));
    while (auto e = s.conn->poll_event()) {
      if (is_b && std::holds_alternative<ConnEvent::StreamReadable>(e->v)) {
        s.conn->stream_read_into(0, s.read);
        received_b += s.read.size();
      }
    }
  }
  return any;
}

// Both ends in this thread over the existing socket calls (one datagram per system
// call); cpu_us_per_packet is the process CPU time over the data packets A sent.
void BM_LoopbackUdpConn(benchmark::State& state) {
  const std::size_t n = 64 << 20;
  double cpu_us = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    sockaddr_in sa, sb;
    UdpSide a{udp_socket(sa), {}, {}}, b{udp_socket(sb), {}, {}};
    a.self = to_addr(sa);
    b.self = to_addr(sb);
    auto [ka, kb] = testing::session_pair(1, Suite{static_cast<std::uint16_t>(state.range(0))});
    const double cpu_start = process_cpu_us();
    const std::uint64_t start = now_us();
    a.conn.emplace(std::move(ka), Path::direct(b.self), start);
    b.conn.emplace(std::move(kb), Path::direct(a.self), start);
    a.conn->stream_send(0, Bytes(n, 0x33));
    std::size_t received = 0;
    while (received < n) {
      std::uint64_t now = now_us();
      for (UdpSide* s : {&a, &b}) {
        if (auto t = s->conn->next_timeout(); t && *t <= now) s->conn->on_timeout(now);
        flush(*s, now);
      }
      const bool got = receive(a, now_us(), received, false) | receive(b, now_us(), received, true);
      if (!got) {
        now = now_us();
        std::uint64_t wake = now + 1000;
        for (UdpSide* s : {&a, &b}) {
          if (auto t = s->conn->next_timeout()) wake = std::min(wake, *t);
        }
        pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        const int ms = wake > now ? static_cast<int>((wake - now) / 1000) : 0;
        poll(fds, 2, ms);
      }
      if (now_us() - start > 60'000'000) {
        state.SkipWithError("loopback transfer stalled");
        break;
      }
    }
    cpu_us += process_cpu_us() - cpu_start;
    packets += a.conn->stats().packets_sent;
    state.counters["lost_pkts"] = static_cast<double>(a.conn->stats().packets_lost);
    close(a.fd);
    close(b.fd);
  }
  state.counters["cpu_us_per_packet"] = cpu_us / static_cast<double>(packets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(state.range(0) == Suite::kAesGcm ? "aes-256-gcm" : "chacha20-poly1305");
}
BENCHMARK(BM_LoopbackUdpConn)
    ->Arg(Suite::kAesGcm)
    ->Arg(Suite::kChaCha)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two real nodes, each with its own network task on its own runtime (so its own
// worker thread), handshake over 127.0.0.1, then 64 MiB from A to B on stream 0.
// cpu_us_per_packet is the process CPU time (both workers, the kernel's work for
// their sockets, this thread's waiting) over the packets A's connection sent;
// pkts_per_segmented_call is A's packets over A's segmented sends (an upper bound
// on the train length), coalesced_receives B's receives that carried several.
void BM_NetTaskConn(benchmark::State& state) {
  using NodeEngine = testing::NetEngine<testing::NodeClient>;
  const std::size_t n = 64 << 20;
  const Suite suite{static_cast<std::uint16_t>(state.range(0))};
  static const Bytes data(n, 0x5a);
  double cpu_us = 0;
  std::uint64_t packets = 0, lost = 0, segmented = 0, coalesced = 0;
  const auto make = [&](std::uint8_t k) {
    NodeConfig config;
    config.suites = {suite};
    ByteArray<32> seed{};
    seed.fill(k);
    return std::make_unique<testing::NodeClient>(
        Node(config, crypto::Identity::from_seed(Secret<32>(seed)), testing::counter_random(k)),
        false);
  };
  for (auto _ : state) {
    auto b_client = make(2);
    const testing::NodeClient& sink = *b_client;  // lives as long as b
    NodeEngine a(make(1)), b(std::move(b_client));
    node::PskId psk_id{};
    psk_id.fill(3);
    Secret<32> psk(ByteArray<32>{3});
    b.call([&](testing::NodeClient& c, std::uint64_t) {
      c.node().install_psk(psk_id, psk.clone(), PskKind{});
    });
    const ByteArray<32> b_key = b.call(
        [](testing::NodeClient& c, std::uint64_t) { return c.node().identity().public_key(); });
    const SocketAddr to = b.local4();
    const std::uint64_t id = a.call([&](testing::NodeClient& c, std::uint64_t now) {
      return c.node().connect(now, Path::direct(to), psk_id, psk, b_key);
    });
    if (!a.next_event(
            [](const NodeEvent& e) { return std::holds_alternative<NodeEvent::Connected>(e.v); })) {
      state.SkipWithError("no handshake");
      break;
    }
    const auto sent_packets = [&] {
      return a.call([id](testing::NodeClient& c, std::uint64_t) {
        const ConnEntry* e = c.node().conn_ref(id);
        return e ? std::pair{e->conn.stats().packets_sent, e->conn.stats().packets_lost}
                 : std::pair<std::uint64_t, std::uint64_t>{};
      });
    };
    const std::uint64_t packets_before = sent_packets().first;
    const std::uint64_t seg_before = a.stats().segmented_sends.load();
    const std::uint64_t coal_before = b.stats().recv->coalesced.load();
    const double cpu_start = process_cpu_us();
    const auto start = std::chrono::steady_clock::now();
    a.call([id](testing::NodeClient& c, std::uint64_t) {
      c.node().conn_ref(id)->conn.stream_send(0, data);
    });
    while (sink.stream_bytes.load(std::memory_order_relaxed) < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
        state.SkipWithError("transfer stalled");
        break;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_us += process_cpu_us() - cpu_start;
    state.SetIterationTime(seconds);
    const auto [sent, lost_now] = sent_packets();
    packets += sent - packets_before;
    lost += lost_now;
    segmented += a.stats().segmented_sends.load() - seg_before;
    coalesced += b.stats().recv->coalesced.load() - coal_before;
    if (a.call([id](testing::NodeClient& c, std::uint64_t) {
          return c.node().conn_ref(id)->conn.session().suite();
        }) != suite) {
      state.SkipWithError("another suite was negotiated");
    }
  }
  const auto iters = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_packet"] = cpu_us / static_cast<double>(packets);
  state.counters["lost_pkts"] = static_cast<double>(lost) / iters;
  state.counters["pkts_per_segmented_call"] =
      segmented ? static_cast<double>(packets) / static_cast<double>(segmented) : 0;
  state.counters["coalesced_receives"] = static_cast<double>(coalesced) / iters;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(suite.uses_aes() ? "aes-256-gcm" : "chacha20-poly1305");
}
BENCHMARK(BM_NetTaskConn)
    ->Arg(Suite::kAesGcm)
    ->Arg(Suite::kChaCha)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_LoopbackKernelTcp(benchmark::State& state) {
  const std::size_t n = 64 << 20;
  for (auto _ : state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    std::thread writer([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      const Bytes chunk(64 << 10, 0x44);
      for (std::size_t sent = 0; sent < n;) {
        const ssize_t w = write(fd, chunk.data(), std::min(chunk.size(), n - sent));
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      close(fd);
    });
    int fd = accept(listener, nullptr, nullptr);
    std::vector<std::uint8_t> buf(64 << 10);
    std::size_t got = 0;
    while (true) {
      const ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    writer.join();
    close(fd);
    close(listener);
    if (got != n) state.SkipWithError("short TCP transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LoopbackKernelTcp)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
