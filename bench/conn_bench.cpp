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

#include "loopback_udp.h"
#include "overlay/testing/node_client.h"
#include "transport/conn.h"
#include "transport/testing/conn_pair.h"
#include "transport/testing/net_engine.h"

namespace {

using namespace wxr;
using testing::ConnPair;
using testing::LinkConfig;

using bench::process_cpu_us;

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

// Two nodes in this thread, datagrams handed across directly with virtual time:
// the node's own per-packet work (dispatch, its connection schedule, events) on top
// of the connection's, without sockets or threads, so that an instruction count
// under callgrind is the same from run to run. 16 MiB on stream 0, written at most
// 4 MiB ahead of what B has read.
void BM_NodeCpuPerPacket(benchmark::State& state) {
  const std::size_t n = 16 << 20;
  static const Bytes data(n, 0x5a);
  const Suite suite{static_cast<std::uint16_t>(state.range(0))};
  const SocketAddr a_addr = SocketAddr::v4({127, 0, 0, 1}, 1000);
  const SocketAddr b_addr = SocketAddr::v4({127, 0, 0, 2}, 2000);
  const auto make = [&](std::uint8_t k) {
    NodeConfig config;
    config.suites = {suite};
    ByteArray<32> seed{};
    seed.fill(k);
    return Node(config, crypto::Identity::from_seed(Secret<32>(seed)), testing::counter_random(k));
  };
  // Moves every datagram from one node to the other; how many moved.
  const auto pump = [](Node& from, const SocketAddr& from_addr, Node& to, std::uint64_t now) {
    std::size_t moved = 0;
    for (Bytes d; from.poll_transmit_into(now, d); ++moved) to.handle(now, from_addr, d);
    return moved;
  };
  double cpu_us = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    Node a = make(1), b = make(2);
    node::PskId psk_id{};
    psk_id.fill(3);
    const Secret<32> psk(ByteArray<32>{3});
    b.install_psk(psk_id, psk.clone(), PskKind{});
    std::uint64_t now = 1'800'000'000'000'000;
    const std::uint64_t id =
        a.connect(now, Path::direct(b_addr), psk_id, psk, b.identity().public_key());
    bool connected = false;
    for (int round = 0; round < 100 && !connected; ++round, now += 10) {
      pump(a, a_addr, b, now);
      pump(b, b_addr, a, now);
      while (auto ev = a.poll_event()) {
        connected = connected || std::holds_alternative<NodeEvent::Connected>(ev->v);
      }
    }
    if (!connected) {
      state.SkipWithError("no handshake");
      break;
    }
    std::size_t written = 0, received = 0;
    const double start = process_cpu_us();
    while (received < n) {
      ConnEntry* e = a.conn_ref(id);
      if (!e) break;
      while (written < n && written - received < (4u << 20)) {
        const std::size_t piece = std::min<std::size_t>(1 << 20, n - written);
        e->conn.stream_send(0, ByteView(data).subspan(written, piece));
        written += piece;
      }
      const std::size_t moved = pump(a, a_addr, b, now) + pump(b, b_addr, a, now);
      while (auto ev = b.poll_event()) {
        const auto* c = std::get_if<NodeEvent::Conn>(&ev->v);
        if (c && std::holds_alternative<ConnEvent::StreamReadable>(c->event.v)) {
          received += b.conn_ref(c->id)->conn.stream_read(0).size();
        }
      }
      while (a.poll_event()) {
      }
      std::optional<std::uint64_t> due = a.next_timeout();
      if (const auto t = b.next_timeout(); t && (!due || *t < *due)) due = t;
      now = moved > 0 || !due ? now + 10 : std::max(now + 1, *due);
      if (auto t = a.next_timeout(); t && *t <= now) a.on_timeout(now);
      if (auto t = b.next_timeout(); t && *t <= now) b.on_timeout(now);
    }
    cpu_us += process_cpu_us() - start;
    if (received < n) state.SkipWithError("transfer did not finish");
    if (const ConnEntry* e = a.conn_ref(id)) packets += e->conn.stats().packets_sent;
  }
  state.counters["cpu_us_per_packet"] = cpu_us / static_cast<double>(packets);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_NodeCpuPerPacket)
    ->Arg(Suite::kAesGcm)
    ->Arg(Suite::kChaCha)
    ->Unit(benchmark::kMillisecond);

// Both ends in this thread over the existing socket calls (one datagram per system
// call); cpu_us_per_packet is the process CPU time over the data packets A sent.
void BM_LoopbackUdpConn(benchmark::State& state) {
  const std::size_t n = 64 << 20;
  double cpu_us = 0;
  std::uint64_t packets = 0;
  for (auto _ : state) {
    const bench::LoopbackRun run =
        bench::loopback_conn_transfer(n, Suite{static_cast<std::uint16_t>(state.range(0))});
    if (!run.finished) {
      state.SkipWithError("loopback transfer stalled");
      break;
    }
    cpu_us += run.cpu_us;
    packets += run.packets;
    state.counters["lost_pkts"] = static_cast<double>(run.lost);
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
// worker thread), handshake over 127.0.0.1, then 64 MiB from A to B on stream 0,
// written in 1 MiB pieces at most 8 MiB ahead of what B has read.
// cpu_us_per_packet is the process CPU time (both workers, the kernel's work for
// their sockets, this thread's waiting) over the packets A's connection sent;
// pkts_per_segmented_call is A's packets over A's segmented sends (an upper bound
// on the train length), coalesced_receives B's receives that carried several,
// queue_drops datagrams B's receive tasks dropped on a full queue; cwnd_kB,
// min_rtt_us, srtt_us and bw_MBps are A's connection at the end of the transfer.
void BM_NetTaskConn(benchmark::State& state) {
  using NodeEngine = testing::NetEngine<testing::NodeClient>;
  const std::size_t n = 64 << 20;
  const Suite suite{static_cast<std::uint16_t>(state.range(0))};
  static const Bytes data(n, 0x5a);
  double cpu_us = 0;
  std::uint64_t packets = 0, lost = 0, segmented = 0, coalesced = 0, queue_drops = 0;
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
    // Written as the receiver takes it, at most kAhead beyond what B has read, as a
    // file transfer feeds its stream (and as the TCP anchor writes into its socket):
    // queuing all 64 MiB at once would mostly measure the page faults of a 64 MiB
    // send buffer.
    constexpr std::size_t kPiece = 1 << 20, kAhead = 8 << 20;
    std::size_t written = 0;
    while (sink.stream_bytes.load(std::memory_order_relaxed) < n) {
      while (written < n &&
             written - sink.stream_bytes.load(std::memory_order_relaxed) < kAhead) {
        const ByteView piece = ByteView(data).subspan(written, std::min(kPiece, n - written));
        a.call([id, piece](testing::NodeClient& c, std::uint64_t) {
          c.node().conn_ref(id)->conn.stream_send(0, piece);
        });
        written += piece.size();
      }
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
    a.call([&](testing::NodeClient& c, std::uint64_t) {
      const Conn& conn = c.node().conn_ref(id)->conn;
      state.counters["cwnd_kB"] = static_cast<double>(conn.cwnd()) / 1e3;
      state.counters["min_rtt_us"] = static_cast<double>(conn.bbr().min_rtt());
      state.counters["srtt_us"] = static_cast<double>(conn.srtt());
      state.counters["bw_MBps"] = conn.bbr().bandwidth();
    });
    packets += sent - packets_before;
    lost += lost_now;
    segmented += a.stats().segmented_sends.load() - seg_before;
    coalesced += b.stats().recv->coalesced.load() - coal_before;
    queue_drops += b.stats().recv->dropped.load();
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
  state.counters["queue_drops"] = static_cast<double>(queue_drops) / iters;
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
